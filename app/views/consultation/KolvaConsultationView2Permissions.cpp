// The consultation page's permission and Agent Memory requests: approving or denying a held
// tool call, the temporary scope grant in the consulted revision, allowing another work or
// another revision of the same work, and the Agent Memory list, decisions and archiving.
//
// A grant or approval that names a held call (an approval id) must match the notice the
// view forwarded for that call: the same provider, the same required scope, and for another
// work or revision the work or revision of the node the agent asked for. Otherwise nothing
// is granted and the call keeps waiting, so a page message cannot widen the agent's access
// beyond what the agent asked and the user saw.
//
// Threads: UI thread, except onPermissionNoticeForwarded (a provider's endpoint thread). The
// filter's writers take its own lock; a held call is woken only after its grant is written.
#include "views/consultation/KolvaConsultationView2.h"

#include "KolvaApp.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/rules/KolvaAgentMemory.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "views/consultation/KolvaConsultationViewText.h"

#include <stdexcept>
#include <string>

using namespace KolvaConsultationText;
using nlohmann::json;

namespace {

const char* const kGrantMismatch = "許可要求と一致しない許可操作です。";

bool s_alive(const KolvaOutlineState* outline, uint32_t index)
{
    return outline && index != kNoNodeIndex && index < outline->nodeCount() && outline->isAlive(index);
}

// The node of a request's GUID text, or ~0u when the outline has no live node of that id.
uint32_t s_liveIndexOf(const KolvaOutlineState* outline, const GUID& nodeId)
{
    const uint32_t index = outline->indexOf(nodeId);
    return s_alive(outline, index) ? index : kNoNodeIndex;
}

// The nearest live ancestor-or-self of that kind, ~0u when there is none.
uint32_t s_liveAncestorOfKind(const KolvaOutlineState* outline, uint32_t index, uint32_t kind)
{
    if (!s_alive(outline, index))
        return kNoNodeIndex;
    const uint32_t found = outline->findAncestorOfKind(index, kind);
    return s_alive(outline, found) ? found : kNoNodeIndex;
}

// The provider text a notice was recorded under ("codex", "claude", "lmstudio").
std::string s_providerKey(const std::string& provider)
{
    return s_providerTypeToJsonString(s_providerTypeFromId(provider));
}

KolvaWorkspaceSession* s_requireSession(KolvaApp* app, const char* message)
{
    KolvaWorkspaceSession* session = app->session();
    if (!session)
        throw std::runtime_error(message);
    return session;
}

// One memory as the page's list shows it.
json s_agentMemoryToJson(const KolvaAgentMemory& memory)
{
    return json{{"memoryId", s_uuidToJsonString(memory.memoryId)},
                {"status", memory.status},
                {"pendingAction", memory.pendingAction},
                {"displayName", memory.displayName},
                {"body", memory.body},
                {"updatedAtUnix", KolvaConsultationText::s_fileTimeToUnixSeconds(memory.updatedAt)}};
}

} // namespace

void KolvaConsultationView2::onPermissionNoticeForwarded(KolvaAgent2ProviderType type, const json& detail)
{
    m_approvalBook.record(s_providerTypeToJsonString(type), detail);
}

void KolvaConsultationView2::onPermissionDecision(const json& message, bool approved)
{
    const std::string approvalId = s_jsonStringOrEmpty(message, "approvalId");
    if (approvalId.empty())
        return;
    const std::string provider = s_requireJsonString(message, "provider", "AIプロバイダが指定されていません。");
    const KolvaAgent2ProviderType type = s_providerTypeFromId(provider);
    const std::string key = s_providerTypeToJsonString(type);
    // Only a call the user was shown may be let through; a denial is always safe.
    if (approved && !m_approvalBook.find(key, approvalId))
        throw std::runtime_error(kGrantMismatch);
    if (IKolvaAgent2* agent = providerAgent(type)) {
        // False for a call no longer held (decided, timed out): nothing left to do.
        if (approved)
            agent->approvePendingMcpApproval(approvalId);
        else
            agent->denyPendingMcpApproval(approvalId);
    }
    m_approvalBook.forget(key, approvalId);
}

void KolvaConsultationView2::onScopePermission(const json& message)
{
    ensureAgentCore();
    if (!m_securityFilter)
        throw std::runtime_error("相談範囲の一時許可には保管庫が必要です。");
    const std::string requiredScope =
        s_requireJsonString(message, "requiredScope", "一時許可する相談範囲が指定されていません。");
    const uint32_t flags = s_requiredScopeToFlags(requiredScope);
    if (flags == 0)
        throw std::runtime_error("この相談範囲は一時許可できません。");
    const std::string approvalId = s_jsonStringOrEmpty(message, "approvalId");
    if (!approvalId.empty()) {
        const std::string provider = s_requireJsonString(message, "provider", "AIプロバイダが指定されていません。");
        const auto notice = m_approvalBook.find(s_providerKey(provider), approvalId);
        if (!notice || notice->requiredScope != requiredScope)
            throw std::runtime_error(kGrantMismatch);
    }

    // Outside every revision nothing is granted: the call is let through and asks again.
    const KolvaOutlineState* outline = m_securityFilter->outline();
    const uint32_t revision = s_liveAncestorOfKind(outline, m_consultationNodeIndex, KolvaNodeKind::Revision);
    if (revision != kNoNodeIndex)
        m_securityFilter->grantRevisionScope(outline->getNode(revision).m_data.m_nodeId, flags);
    onPermissionDecision(message, true);
}

void KolvaConsultationView2::onExternalWorkPermission(const json& message)
{
    ensureAgentCore();
    const char* const noVault = "別作品の参照許可には保管庫が必要です。";
    KolvaWorkspaceSession* session = s_requireSession(m_app, noVault);
    const KolvaOutlineState* outline = session->outlineState();
    if (!outline || !m_securityFilter)
        throw std::runtime_error(noVault);
    const GUID targetId = s_guidFromRequestText(
        s_requireJsonString(message, "targetNodeId", "別作品参照許可の対象ノードIDが指定されていません。"));
    const uint32_t target = s_liveIndexOf(outline, targetId);
    if (target == kNoNodeIndex)
        throw std::runtime_error("別作品参照許可の対象ノードが見つかりません。");
    const uint32_t work = s_liveAncestorOfKind(outline, target, KolvaNodeKind::Works);
    if (work == kNoNodeIndex)
        throw std::runtime_error("別作品参照許可の対象作品が見つかりません。");

    const std::string approvalId = s_jsonStringOrEmpty(message, "approvalId");
    if (!approvalId.empty()) {
        const std::string provider = s_requireJsonString(message, "provider", "AIプロバイダが指定されていません。");
        const auto notice = m_approvalBook.find(s_providerKey(provider), approvalId);
        uint32_t askedWork = kNoNodeIndex;
        if (notice && !notice->targetNodeId.empty()) {
            try {
                askedWork = s_liveAncestorOfKind(outline, s_liveIndexOf(outline, s_guidFromRequestText(notice->targetNodeId)),
                                                 KolvaNodeKind::Works);
            } catch (const std::exception&) {
                askedWork = kNoNodeIndex;
            }
        }
        if (!notice || notice->requiredScope != "external_work" || askedWork != work)
            throw std::runtime_error(kGrantMismatch);
    }

    if (!session->loadWorkSettings(work).allowAi)
        throw std::runtime_error("AI閲覧を許可していない作品は相談対象に追加できません。");
    m_securityFilter->addAllowedWork(outline->getNode(work).m_data.m_nodeId);
    onPermissionDecision(message, true);
}

void KolvaConsultationView2::onExternalRevisionPermission(const json& message)
{
    ensureAgentCore();
    const char* const noVault = "別リビジョンの参照許可には保管庫が必要です。";
    KolvaWorkspaceSession* session = s_requireSession(m_app, noVault);
    const KolvaOutlineState* outline = session->outlineState();
    if (!outline || !m_securityFilter)
        throw std::runtime_error(noVault);
    const GUID targetId = s_guidFromRequestText(
        s_requireJsonString(message, "targetNodeId", "別リビジョン参照許可の対象ノードIDが指定されていません。"));
    const uint32_t target = s_liveIndexOf(outline, targetId);
    if (target == kNoNodeIndex)
        throw std::runtime_error("別リビジョン参照許可の対象ノードが見つかりません。");
    const uint32_t targetRevision = s_liveAncestorOfKind(outline, target, KolvaNodeKind::Revision);
    const uint32_t currentRevision = s_liveAncestorOfKind(outline, m_consultationNodeIndex, KolvaNodeKind::Revision);
    if (targetRevision == kNoNodeIndex || currentRevision == kNoNodeIndex || targetRevision == currentRevision)
        throw std::runtime_error("別リビジョン参照許可の対象リビジョンが見つかりません。");
    const uint32_t targetWork = s_liveAncestorOfKind(outline, targetRevision, KolvaNodeKind::Works);
    const uint32_t currentWork = s_liveAncestorOfKind(outline, currentRevision, KolvaNodeKind::Works);
    if (targetWork == kNoNodeIndex || targetWork != currentWork)
        throw std::runtime_error("別作品のリビジョンは作品参照として許可してください。");

    const std::string approvalId = s_jsonStringOrEmpty(message, "approvalId");
    if (!approvalId.empty()) {
        const std::string provider = s_requireJsonString(message, "provider", "AIプロバイダが指定されていません。");
        const auto notice = m_approvalBook.find(s_providerKey(provider), approvalId);
        uint32_t askedRevision = kNoNodeIndex;
        if (notice && !notice->targetNodeId.empty()) {
            try {
                askedRevision = s_liveAncestorOfKind(
                    outline, s_liveIndexOf(outline, s_guidFromRequestText(notice->targetNodeId)), KolvaNodeKind::Revision);
            } catch (const std::exception&) {
                askedRevision = kNoNodeIndex;
            }
        }
        if (!notice || notice->requiredScope != "external_revision" || askedRevision != targetRevision)
            throw std::runtime_error(kGrantMismatch);
    }

    m_securityFilter->addAllowedRevision(outline->getNode(targetRevision).m_data.m_nodeId);
    onPermissionDecision(message, true);
}

void KolvaConsultationView2::onAgentMemoryListRequest(const json& message)
{
    std::string providerFilter = s_jsonStringOrEmpty(message, "providerFilter");
    if (providerFilter.empty())
        providerFilter = "current";
    KolvaWorkspaceSession* session = s_requireSession(m_app, "保管庫が開かれていません。");
    const KolvaAgent2ProviderType type = s_providerTypeFromId(m_currentProvider);
    const std::string currentProvider = s_providerTypeToMemoryProviderId(type);
    const std::string resolvedProvider = s_parseMemoryProviderFilter(providerFilter, type);
    const KolvaAgentMemoryList lists = session->listAgentMemoriesForProvider(resolvedProvider);
    json memories = json::array();
    for (const KolvaAgentMemory& memory : lists.activeMemories)
        memories.push_back(s_agentMemoryToJson(memory));
    for (const KolvaAgentMemory& memory : lists.pendingMemories)
        memories.push_back(s_agentMemoryToJson(memory));
    _postToPage({{"type", "consultation:agent-memory-list"},
                 {"providerFilter", providerFilter},
                 {"resolvedProvider", resolvedProvider},
                 {"currentProvider", currentProvider},
                 {"counts", {{"active", lists.activeMemories.size()}, {"pending", lists.pendingMemories.size()}}},
                 {"memories", std::move(memories)}});
}

void KolvaConsultationView2::onAgentMemoryDecision(const json& message, bool approved)
{
    KolvaWorkspaceSession* session = s_requireSession(m_app, "Agent Memoryを操作するには保管庫が必要です。");
    const GUID memoryId =
        s_guidFromRequestText(s_requireJsonString(message, "memoryId", "Agent Memory候補IDが指定されていません。"));
    if (approved)
        session->approvePendingAgentMemory(memoryId);
    else
        session->discardPendingAgentMemory(memoryId);
    // The next turn's rules carry the changed set.
    applyAgentMemoryProvider(s_providerTypeFromId(m_currentProvider));
}

void KolvaConsultationView2::onAgentMemoryArchived(const json& message)
{
    KolvaWorkspaceSession* session = s_requireSession(m_app, "Agent Memoryを操作するには保管庫が必要です。");
    const GUID memoryId =
        s_guidFromRequestText(s_requireJsonString(message, "memoryId", "Agent Memory IDが指定されていません。"));
    session->archiveActiveAgentMemory(memoryId);
    applyAgentMemoryProvider(s_providerTypeFromId(m_currentProvider));
}
