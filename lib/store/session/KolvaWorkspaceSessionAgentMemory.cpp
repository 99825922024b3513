// The session's agent personalization and agent memories: saves, the approval of proposed
// memories, and the memory prompt and lists per agent. These write the vault directly through
// the store's write gate (the persistence lock, refused once writes stopped), never through the
// journal or a bulk, and send no notice.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaTime.h"

#include <optional>

namespace {

// Ends a pending memory's approval step: no action left, touched now.
void s_settle(KolvaAgentMemory& memory, const char* status, int64_t now)
{
    memory.status = status;
    memory.pendingAction = "none";
    memory.updatedAt = now;
}

} // namespace

std::string KolvaWorkspaceSession::loadAgentPersonalization()
{
    std::lock_guard lock(m_store->persistenceLock());
    return m_store->vault()->fetchAgentPersonalizationBody();
}

void KolvaWorkspaceSession::saveAgentPersonalization(const std::string& body)
{
    s_validateAgentPersonalizationBody(body);
    m_store->writeVault()->storeAgentPersonalization(body, s_fileTimeNow());
}

std::vector<KolvaAgentMemory> KolvaWorkspaceSession::loadAgentMemories()
{
    std::lock_guard lock(m_store->persistenceLock());
    return m_store->vault()->fetchAgentMemories();
}

void KolvaWorkspaceSession::saveAgentMemory(const KolvaAgentMemory& memory)
{
    s_validateAgentMemory(memory);
    KolvaJournaledStore::VaultWrite vault = m_store->writeVault();
    KolvaAgentMemory stored = memory;
    const int64_t now = s_fileTimeNow();
    if (stored.createdAt < 1) {
        // A save without its creation time keeps the one it was first stored with.
        const KolvaAgentMemory previous = vault->fetchAgentMemory(stored.memoryId);
        stored.createdAt = previous.exists ? previous.createdAt : now;
    }
    stored.updatedAt = now;
    stored.exists = true;
    vault->storeAgentMemory(stored);
}

void KolvaWorkspaceSession::approvePendingAgentMemory(const GUID& memoryId)
{
    KolvaJournaledStore::VaultWrite vault = m_store->writeVault();
    KolvaAgentMemory proposal = vault->fetchAgentMemory(memoryId);
    if (!proposal.exists || proposal.status != "pending_approval")
        s_throwRuntimeError("承認待ちAgent Memoryが見つかりません。");
    const int64_t now = s_fileTimeNow();
    const KolvaAgentMemoryAction action = s_agentMemoryAction(proposal.pendingAction);

    // The memory an update or a forget acts on.
    const auto target = [&](const char* missingId, const char* missingTarget) {
        if (proposal.supersedesMemoryId.isNull())
            s_throwRuntimeError(missingId);
        KolvaAgentMemory found = vault->fetchAgentMemory(proposal.supersedesMemoryId);
        if (!found.exists)
            s_throwRuntimeError(missingTarget);
        found.lastModifiedByProvider = proposal.lastModifiedByProvider;
        return found;
    };

    std::optional<KolvaAgentMemory> actedOn;
    if (action == KolvaAgentMemoryAction::Remember) {
        s_settle(proposal, "active", now);
    } else if (action == KolvaAgentMemoryAction::Update) {
        actedOn = target("更新Agent Memoryには置換元IDが必要です。", "更新元Agent Memoryが見つかりません。");
        s_settle(*actedOn, "archived", now);
        s_validateAgentMemory(*actedOn);
        s_settle(proposal, "active", now);
    } else if (action == KolvaAgentMemoryAction::ForgetForProvider) {
        actedOn = target("provider別forgetには対象Memory IDが必要です。", "forget対象Agent Memoryが見つかりません。");
        actedOn->targetProviders = s_targetProvidersWithout(actedOn->targetProviders, proposal.targetProviders);
        const std::string status = actedOn->targetProviders.empty() ? "archived" : actedOn->status;
        s_settle(*actedOn, status.c_str(), now);
        // An archived memory may keep an empty target list.
        if (actedOn->status != "archived")
            s_validateAgentMemory(*actedOn);
        s_settle(proposal, "archived", now);
    } else if (action == KolvaAgentMemoryAction::ForgetGlobally) {
        actedOn = target("全体forgetには対象Memory IDが必要です。", "forget対象Agent Memoryが見つかりません。");
        s_settle(*actedOn, "archived", now);
        s_validateAgentMemory(*actedOn);
        s_settle(proposal, "archived", now);
    } else {
        s_throwRuntimeError("Agent Memory承認操作が不正です。");
    }
    // Both records are checked before either is written, and written together: a memory
    // archived for a replacement that then stays pending would vanish from every prompt.
    s_validateAgentMemory(proposal);
    std::optional<KolvaVault::Transaction> transaction;
    if (m_store->bulkDepth() == 0)
        transaction.emplace(*vault);
    if (actedOn)
        vault->storeAgentMemory(*actedOn);
    vault->storeAgentMemory(proposal);
    if (transaction)
        transaction->commit();
}

void KolvaWorkspaceSession::discardPendingAgentMemory(const GUID& memoryId)
{
    KolvaJournaledStore::VaultWrite vault = m_store->writeVault();
    KolvaAgentMemory proposal = vault->fetchAgentMemory(memoryId);
    if (!proposal.exists || proposal.status != "pending_approval")
        s_throwRuntimeError("破棄対象の承認待ちAgent Memoryが見つかりません。");
    s_settle(proposal, "archived", s_fileTimeNow());
    s_validateAgentMemory(proposal);
    vault->storeAgentMemory(proposal);
}

void KolvaWorkspaceSession::archiveActiveAgentMemory(const GUID& memoryId)
{
    // Fetch, check and store under one lock, so a proposal tool cannot slip in between.
    KolvaJournaledStore::VaultWrite vault = m_store->writeVault();
    KolvaAgentMemory memory = vault->fetchAgentMemory(memoryId);
    if (!memory.exists || memory.status != "active")
        s_throwRuntimeError("アーカイブ対象の有効Agent Memoryが見つかりません。");
    s_settle(memory, "archived", s_fileTimeNow());
    memory.lastModifiedByProvider = "user";
    s_validateAgentMemory(memory);
    vault->storeAgentMemory(memory);
}

KolvaAgentMemoryPrompt KolvaWorkspaceSession::buildAgentMemoryPrompt(const std::string& provider)
{
    if (!s_isValidAgentProvider(provider) || provider == "all")
        s_throwRuntimeError("Agent Memory注入providerが不正です。");
    std::lock_guard lock(m_store->persistenceLock());
    const std::string body = m_store->vault()->fetchAgentPersonalizationBody();
    const std::vector<KolvaAgentMemory> memories = m_store->vault()->fetchAgentMemories();
    return s_composeAgentMemoryPrompt(provider, body, memories, s_fileTimeNow());
}

KolvaAgentMemoryList KolvaWorkspaceSession::listAgentMemoriesForProvider(const std::string& provider)
{
    // "user" stands for the author, who has no list of their own in the consultation view.
    if (!s_isValidAgentProvider(provider) || provider == "user")
        s_throwRuntimeError("Agent Memory表示providerが不正です。");
    // The consultation page asks for its list from the UI thread: a job's bulk must not hold
    // it (and the window with it) until the job ends.
    const std::vector<KolvaAgentMemory> memories = m_store->vault()->fetchCommittedAgentMemories();
    return s_selectAgentMemoriesForProvider(provider, memories, s_fileTimeNow());
}
