// The provider base's tool dispatcher: name and arguments checks, the request table, the
// out-of-scope handling and the notices; and the Agent Memory approval prompt.
//
// The request table is compared in order, exactly and case-sensitively. Tools whose rows
// are not in it yet answer "unknown_tool".
#include "agent/core/KolvaAgent2ProviderBase.h"

#include "agent/core/IKolvaAgent2Callback.h"
#include "agent/core/KolvaAgent2Formatters.h"
#include "agent/mcp/KolvaAgent2McpNodeResults.h"
#include "agent/mcp/KolvaAgent2McpPermissions.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "agent/mcp/KolvaAgent2McpToolResults.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "core/KolvaGuidText.h"

#include <stdexcept>
#include <string_view>

using nlohmann::json;

namespace {

using Mcp = KolvaAgent2McpProvider;

// What a row hands back besides its result: the permission request of the out-of-scope
// handling (empty object for the rows that carry none).
struct RowOutcome {
    json result;
    json permissionRequest = json::object();
};

struct RowContext {
    IKolvaAgent2Callback* callback;
    IKolvaAgent2* provider;
    Mcp& mcp;
    const json& arguments;
};

using RowHandler = RowOutcome (*)(RowContext&);

RowOutcome s_rowUserGuidance(RowContext& c)
{
    return {s_userGuidanceToJson(c.mcp.getUserGuidance())};
}

RowOutcome s_rowGrandRule(RowContext& c)
{
    const KolvaAgent2RuleType type = s_readRuleTypeArgument(c.arguments);
    // The same text getGrandRule gives: built-in rule, then the view's extra text.
    std::string text = s_builtInGrandRule(type);
    const std::string extra = c.mcp.ruleProvider() != nullptr ? c.mcp.ruleProvider()->extraRuleText() : std::string();
    if (!extra.empty())
        text += "\n\n" + extra;
    return {s_grandRuleToJson(text)};
}

RowOutcome s_rowSkillList(RowContext& c)
{
    return {s_skillListToJson(c.mcp.listSkills(s_readRuleTypeArgument(c.arguments)))};
}

RowOutcome s_rowSkill(RowContext& c)
{
    Mcp::SkillRequest request;
    request.type = s_readRuleTypeArgument(c.arguments);
    request.skillId = s_readRequiredAlternativeStringArgument(c.arguments, {"skillId", "name"});
    return {s_skillToJson(c.mcp.getSkill(request.type, request.skillId))};
}

RowOutcome s_rowRecallMemory(RowContext& c)
{
    Mcp::RecallRequest request;
    request.query = s_readOptionalStringArgument(c.arguments, "query").value_or(std::string());
    request.limit = s_readUInt32Argument(c.arguments, "limit", 20);
    return {s_agentMemoryRecallToJson(c.mcp.recallAgentMemory(request))};
}

// Replaces the default only with a non-empty string.
void s_readUnlessEmpty(const json& arguments, const char* name, std::string& field)
{
    std::string value = s_readStringArgumentOrEmpty(arguments, name);
    if (!value.empty())
        field = std::move(value);
}

RowOutcome s_rowProposeMemory(RowContext& c)
{
    Mcp::AgentMemoryProposal request;
    request.displayName = s_readRequiredStringArgument(c.arguments, "displayName");
    request.body = s_unescapeAgentText(s_readRequiredStringArgument(c.arguments, "body"));
    s_readUnlessEmpty(c.arguments, "memoryType", request.memoryType);
    request.category = s_readStringArgumentOrEmpty(c.arguments, "category");
    s_readUnlessEmpty(c.arguments, "scope", request.scope);
    s_readUnlessEmpty(c.arguments, "priority", request.priority);
    s_readUnlessEmpty(c.arguments, "confidence", request.confidence);
    s_readUnlessEmpty(c.arguments, "source", request.source);
    request.sourceRef = s_readStringArgumentOrEmpty(c.arguments, "sourceRef");
    request.targetProviders = s_readTargetProvidersArgument(c.arguments);
    s_readUnlessEmpty(c.arguments, "pendingAction", request.pendingAction);
    request.supersedesMemoryId = s_readOptionalUuidArgument(c.arguments, "supersedesMemoryId").value_or(GUID{});
    const Mcp::AgentMemoryProposalResult stored = c.mcp.proposeAgentMemory(request);
    RowOutcome outcome{s_agentMemoryProposalToJson(stored)};
    KolvaAgent2ProviderBase::handleProposeAgentMemory(c.callback, c.provider, stored.memory);
    return outcome;
}

RowOutcome s_rowSessionFilterMemory(RowContext& c)
{
    Mcp::MemoryFilterRequest request;
    request.memoryIds = s_readMemoryIdsArgument(c.arguments);
    request.reason = s_readStringArgumentOrEmpty(c.arguments, "reason");
    return {s_memoryFilterResultToJson(c.mcp.sessionFilterAgentMemory(request))};
}

RowOutcome s_rowSummary(RowContext& c)
{
    const GUID nodeId = s_readOptionalUuidArgument(c.arguments, "nodeId").value_or(GUID{});
    return {s_consultationSummaryToJson(c.mcp.getSummary(nodeId))};
}

RowOutcome s_rowCurrentNodeDisplayName(RowContext& c)
{
    return {s_currentNodeDisplayNameToJson(c.mcp.getCurrentNodeDisplayName())};
}

RowOutcome s_rowCurrentWork(RowContext& c)
{
    return {s_currentWorkToJson(c.mcp.getCurrentWork())};
}

RowOutcome s_rowWorksList(RowContext& c)
{
    return {s_worksListToJson(c.mcp.getWorksList())};
}

RowOutcome s_rowRevisionList(RowContext& c)
{
    return {s_revisionListToJson(c.mcp.getRevisionList(s_readOptionalUuidArgument(c.arguments, "workNodeId")))};
}

RowOutcome s_rowRevisionRoots(RowContext& c)
{
    const Mcp::RevisionRoots roots = c.mcp.getRevisionRoots(s_readOptionalUuidArgument(c.arguments, "revisionNodeId"));
    return {s_revisionRootsToJson(roots), s_permissionRequestOf(roots.permission)};
}

RowOutcome s_rowPrevRevision(RowContext& c)
{
    const Mcp::AdjacentRevision adjacent =
        c.mcp.getPrevRevision(s_readOptionalUuidArgument(c.arguments, "revisionNodeId"));
    return {s_adjacentRevisionToJson(adjacent), s_permissionRequestOf(adjacent.permission)};
}

RowOutcome s_rowNextRevision(RowContext& c)
{
    const Mcp::AdjacentRevision adjacent =
        c.mcp.getNextRevision(s_readOptionalUuidArgument(c.arguments, "revisionNodeId"));
    return {s_adjacentRevisionToJson(adjacent), s_permissionRequestOf(adjacent.permission)};
}

RowOutcome s_rowChildren(RowContext& c)
{
    Mcp::ChildrenRequest request;
    // parentNodeId only when nodeId is absent or null: a malformed nodeId fails whatever follows.
    request.parent = s_readOptionalUuidArgument(c.arguments, "nodeId");
    if (!request.parent)
        request.parent = s_readOptionalUuidArgument(c.arguments, "parentNodeId");
    request.limit = s_readUInt32Argument(c.arguments, "limit", 0);
    request.cursor = s_readStringArgumentOrEmpty(c.arguments, "cursor");
    request.refresh = s_readBoolArgument(c.arguments, "refresh");
    return {s_childrenPageToJson(c.mcp.getChildren(request))};
}

RowOutcome s_rowSubtree(RowContext& c)
{
    Mcp::SubtreeRequest request;
    request.nodeId = s_readOptionalUuidArgument(c.arguments, "nodeId");
    request.maxDepth = s_readUInt32Argument(c.arguments, "maxDepth", 0);
    request.limit = s_readUInt32Argument(c.arguments, "limit", 0);
    return {s_subtreeToJson(c.mcp.getSubtree(request))};
}

RowOutcome s_rowNodeSummary(RowContext& c)
{
    return {s_nodeSummaryToJson(c.mcp.getNodeSummary(s_readRequiredUuidArgument(c.arguments, "nodeId")))};
}

RowOutcome s_rowNodeContent(RowContext& c)
{
    Mcp::NodeContentRequest request;
    request.nodeId = s_readRequiredUuidArgument(c.arguments, "nodeId");
    request.lineOffset = s_readUInt32Argument(c.arguments, "lineOffset", 0);
    request.maxLines = s_readUInt32Argument(c.arguments, "maxLines", 0);
    request.maxCharacters = s_readUInt32Argument(c.arguments, "maxCharacters", 0);
    return {s_nodeContentToJson(c.mcp.getNodeContent(request))};
}

RowOutcome s_rowOpenNode(RowContext& c)
{
    Mcp::OpenNodeRequest request;
    request.nodeId = s_readRequiredUuidArgument(c.arguments, "nodeId");
    request.line = s_readOptionalInt64Argument(c.arguments, "line");
    request.column = s_readOptionalInt64Argument(c.arguments, "column");
    const Mcp::OpenNodeResult opened = c.mcp.openNode(request);
    RowOutcome outcome{s_openNodeResultToJson(opened)};
    // The view checks the position and throws std::invalid_argument for a bad one.
    if (opened.requested && !opened.permission.hidden && !opened.permission.permissionRequired &&
        c.callback != nullptr)
        c.callback->onOpenNodeRequest(c.provider, opened.node.nodeId, opened.line, opened.column);
    return outcome;
}

RowOutcome s_rowMetrics(RowContext& c)
{
    const Mcp::MetricsReport report = c.mcp.getMetrics(s_readOptionalUuidArgument(c.arguments, "nodeId"));
    return {s_metricsToJson(report)};
}

RowOutcome s_rowNodeRelation(RowContext& c)
{
    return {s_nodeRelationToJson(c.mcp.getNodeRelation(s_readRequiredUuidArgument(c.arguments, "nodeId")))};
}

Mcp::NodeSearchRequest s_readNodeSearch(const json& arguments, const char* queryName)
{
    Mcp::NodeSearchRequest request;
    request.baseNodeId = s_readRequiredUuidArgument(arguments, "baseNodeId");
    request.query = s_readRequiredStringArgument(arguments, queryName);
    request.limit = s_readUInt32Argument(arguments, "limit", 0);
    request.cursor = s_readStringArgumentOrEmpty(arguments, "cursor");
    return request;
}

RowOutcome s_rowFindByTitle(RowContext& c)
{
    return {s_titleSearchToJson(c.mcp.findNodeByTitle(s_readNodeSearch(c.arguments, "query")))};
}

RowOutcome s_rowFindByKind(RowContext& c)
{
    return {s_kindSearchToJson(c.mcp.findNodeByKind(s_readNodeSearch(c.arguments, "kind")))};
}

RowOutcome s_rowPostingSites(RowContext& c)
{
    Mcp::PageRequest request;
    request.limit = s_readUInt32Argument(c.arguments, "limit", 0);
    request.cursor = s_readStringArgumentOrEmpty(c.arguments, "cursor");
    return {s_postingSitesToJson(c.mcp.getPostingSites(request))};
}

RowOutcome s_rowPostingSitePublications(RowContext& c)
{
    Mcp::PublicationsRequest request;
    request.postingSiteNodeId = s_readRequiredUuidArgument(c.arguments, "postingSiteNodeId");
    request.limit = s_readUInt32Argument(c.arguments, "limit", 0);
    request.cursor = s_readStringArgumentOrEmpty(c.arguments, "cursor");
    return {s_postingSitePublicationsToJson(c.mcp.getPostingSitePublications(request))};
}

RowOutcome s_rowPostingSitePublication(RowContext& c)
{
    Mcp::PublicationRequest request;
    request.postingSiteNodeId = s_readRequiredUuidArgument(c.arguments, "postingSiteNodeId");
    request.publishedRevisionNodeId = s_readRequiredUuidArgument(c.arguments, "publishedRevisionNodeId");
    return {s_postingSitePublicationToJson(c.mcp.getPostingSitePublication(request))};
}

RowOutcome s_rowSearchText(RowContext& c)
{
    return {s_textSearchToJson(c.mcp.searchText(s_readNodeSearch(c.arguments, "query")))};
}

struct Row {
    std::string_view name;
    RowHandler handler;
};

const Row kRows[] = {
    {"get_user_guidance", s_rowUserGuidance},
    {"get_grand_rule", s_rowGrandRule},
    {"get_skill_list", s_rowSkillList},
    {"get_skill", s_rowSkill},
    {"recall_agent_memory", s_rowRecallMemory},
    {"propose_agent_memory", s_rowProposeMemory},
    {"session_filter_agent_memory", s_rowSessionFilterMemory},
    {"get_summary", s_rowSummary},
    {"get_current_node_display_name", s_rowCurrentNodeDisplayName},
    {"get_current_work", s_rowCurrentWork},
    {"get_works_list", s_rowWorksList},
    {"get_revision_list", s_rowRevisionList},
    {"get_revision_roots", s_rowRevisionRoots},
    {"get_prev_revision", s_rowPrevRevision},
    {"get_next_revision", s_rowNextRevision},
    {"get_children", s_rowChildren},
    {"get_subtree", s_rowSubtree},
    {"get_node_summary", s_rowNodeSummary},
    {"get_node_content", s_rowNodeContent},
    {"open_node", s_rowOpenNode},
    {"get_metrics", s_rowMetrics},
    {"get_node_relation", s_rowNodeRelation},
    {"find_node_by_title", s_rowFindByTitle},
    {"find_node_by_kind", s_rowFindByKind},
    {"search_text", s_rowSearchText},
    {"get_posting_sites", s_rowPostingSites},
    {"get_posting_site_publications", s_rowPostingSitePublications},
    {"get_posting_site_publication", s_rowPostingSitePublication},
};

RowHandler s_findRow(const std::string& name)
{
    for (const Row& row : kRows) {
        if (row.name == name)
            return row.handler;
    }
    return nullptr;
}

} // namespace

json KolvaAgent2ProviderBase::dispatchMcpTool(const std::string& rawToolName, const json& arguments)
{
    if (!arguments.is_object())
        return s_makeToolErrorResult("invalid_arguments", "MCP tool argumentsはobjectで指定してください。");
    if (rawToolName.rfind("sorvandel_", 0) == 0)
        return s_makeToolErrorResult("invalid_tool_name",
                                     "Agent2 MCP tool名に古いsorvandel_ prefixは使えません。公開名はsorvandel.<toolName>形式です。");
    const std::string toolName = rawToolName.rfind("sorvandel.", 0) == 0 ? rawToolName.substr(10) : rawToolName;
    notifyMcpToolProgress(m_callback, this, toolName, "started", s_mcpToolStartedMessage(toolName));

    json result;
    const RowHandler handler = s_findRow(toolName);
    if (handler == nullptr) {
        result = s_makeToolErrorResult("unknown_tool", "未対応のSorvandel MCP toolです。");
        return notifyMcpToolFinished(m_callback, this, toolName, std::move(result));
    }
    try {
        if (m_mcpProvider == nullptr)
            throw std::runtime_error("Agent2 MCP Providerがありません。");
        RowContext context{m_callback, this, *m_mcpProvider, arguments};
        RowOutcome outcome = handler(context);
        result = std::move(outcome.result);
        s_notifyPermissionRequired(m_callback, this, toolName, result, outcome.permissionRequest, std::string());
    } catch (const std::invalid_argument& e) {
        result = s_makeToolErrorResult("invalid_arguments", e.what());
    } catch (const std::exception& e) {
        result = s_makeToolErrorResult("tool_error", e.what());
    }
    return notifyMcpToolFinished(m_callback, this, toolName, std::move(result));
}

std::string KolvaAgent2ProviderBase::buildMemoryApprovalPrompt(const KolvaAgentMemory& memory)
{
    std::string prompt = "相談相手がAgent Memoryの承認を求めています。";
    prompt += "\n操作: " + s_memoryPendingActionLabel(memory.pendingAction);
    prompt += "\n名前: " + memory.displayName;
    if (!memory.memoryType.empty())
        prompt += "\n種別: " + memory.memoryType;
    if (!memory.category.empty())
        prompt += "\n分類: " + memory.category;
    prompt += "\n由来: " + s_memorySourceLabel(memory.source, memory.confidence);
    if (!memory.supersedesMemoryId.isNull())
        prompt += "\n対象Memory ID: " + s_guidToString(memory.supersedesMemoryId);
    prompt += "\n\n内容:\n" + memory.body;
    return prompt;
}

void KolvaAgent2ProviderBase::handleProposeAgentMemory(IKolvaAgent2Callback* callback, IKolvaAgent2* provider,
                                                       const KolvaAgentMemory& stored)
{
    const std::string prompt = buildMemoryApprovalPrompt(stored);
    const json payload = s_agentMemoryProposalPayloadToJson(stored, prompt);
    if (callback == nullptr)
        return;
    callback->onSystemNotification(
        provider, KolvaAgent2SystemNotification{KolvaAgent2SystemNotificationKind::AgentMemoryProposal, prompt,
                                                s_dumpToolResult(payload), false});
}

std::string KolvaAgent2ProviderBase::buildMcpToolGuide()
{
    std::string guide = s_mcpToolGuideText();
    guide += "\n### Full Tool List\n\n";
    for (const KolvaAgent2McpProvider::ToolInfo& row : KolvaAgent2McpProvider::listTools())
        s_appendToolGuideLine(guide, row);
    return guide;
}
