// The provider base's tool side: the dispatcher (name and arguments checks, the request
// table, the out-of-scope handling and the notices), the approval wait around it, and the
// Agent Memory approval prompt. The approval table it parks calls in is the base's own
// (core/KolvaAgent2ProviderBase.cpp), which knows nothing of the tools.
//
// The request table is compared in order, exactly and case-sensitively; a name not in it
// answers "unknown_tool".
#include "agent/core/KolvaAgent2ProviderBase.h"

#include "agent/core/IKolvaAgent2Callback.h"
#include "agent/core/KolvaAgent2Formatters.h"
#include "agent/mcp/KolvaAgent2McpMemoResults.h"
#include "agent/mcp/KolvaAgent2McpNodeResults.h"
#include "agent/mcp/KolvaAgent2McpPermissions.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "agent/mcp/KolvaAgent2McpToolResults.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "core/KolvaGuidText.h"
#include "platform/KolvaDebugOutput.h"

#include <optional>
#include <stdexcept>
#include <string_view>

using nlohmann::json;

namespace {

using Mcp = KolvaAgent2McpProvider;

// A memo a row has created: the history item and the view's notice that follow it.
struct CreatedMemoFollowUp {
    // Goes into the history's saved-memo message built in dispatchMcpTool.
    const char* label = nullptr; // "AIメモ", "AIタスクメモ", "AI画像メモ"
    KolvaAgent2McpNodeRef node;
    // When set, dispatchMcpTool records an image-memo action instead of a plain memo action.
    std::optional<GUID> mediaId; // image memos
    // Chooses onAgentTaskAdded over onAgentMemoAdded for the view's notice.
    bool task = false;
};

// What a row hands back besides its result: the permission request of the out-of-scope
// handling (empty object for the rows that carry none) and a created memo's follow-up.
struct RowOutcome {
    // Rows build this by aggregate initialisation in member order (result, permission request,
    // memo, record-status flag). A row that gives only the result keeps the empty permission
    // request and no follow-up.
    json result;
    json permissionRequest = json::object();
    std::optional<CreatedMemoFollowUp> createdMemo = std::nullopt;
    // The memo and work status tools write the record's status under "status", where other
    // results say "ok": their finished notice is decided on the call's own status instead.
    bool statusIsRecordField = false;
};

// Holds only references and pointers for the length of one dispatch. arguments is the dispatcher's
// own object, and callback may be null, so a row must check it before calling.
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
    // Without a rule provider, or with empty extra text, the built-in rule is returned alone. With
    // extra "X" the result is the built-in text, "\n\n", then "X".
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
    // The id is taken from "skillId" or, failing that, "name"; one of the two is required.
    request.skillId = s_readRequiredAlternativeStringArgument(c.arguments, {"skillId", "name"});
    return {s_skillToJson(c.mcp.getSkill(request.type, request.skillId))};
}

RowOutcome s_rowRecallMemory(RowContext& c)
{
    Mcp::RecallRequest request;
    request.query = s_readOptionalStringArgument(c.arguments, "query").value_or(std::string());
    // An absent limit asks for 20 entries.
    request.limit = s_readUInt32Argument(c.arguments, "limit", 20);
    return {s_agentMemoryRecallToJson(c.mcp.recallAgentMemory(request))};
}

// Replaces the default only with a non-empty string.
void s_readUnlessEmpty(const json& arguments, const char* name, std::string& field)
{
    // An empty or absent argument leaves the field's preset default in place, so "" cannot clear a
    // default.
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
    // An absent id becomes the null GUID; buildMemoryApprovalPrompt leaves out the target line for
    // it.
    request.supersedesMemoryId = s_readOptionalUuidArgument(c.arguments, "supersedesMemoryId").value_or(GUID{});
    const Mcp::AgentMemoryProposalResult stored = c.mcp.proposeAgentMemory(request);
    // The result is built from the stored record before the approval notice, so the agent's answer
    // describes the memory as it was saved.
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
    // The roots' permission info becomes the row's permission request, which the dispatcher passes
    // to the permission-required notice.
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
    // Zero limit and empty cursor are passed through as given; the provider decides what they
    // mean.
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

// Shared by the title, kind and text searches. Only the name of the required query argument
// differs: "query" for title and text, "kind" for kind.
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

RowOutcome s_rowConsultationHistory(RowContext& c)
{
    Mcp::HistoryRequest request;
    request.limit = s_readUInt32Argument(c.arguments, "limit", 0);
    request.cursor = s_readStringArgumentOrEmpty(c.arguments, "cursor");
    request.userMaxChars = s_readUInt32Argument(c.arguments, "userMaxChars", 0);
    request.assistantMaxChars = s_readUInt32Argument(c.arguments, "assistantMaxChars", 0);
    request.includeFullLastAssistant = s_readBoolArgument(c.arguments, "includeFullLastAssistant");
    // The history writer fills a result that already carries the ok status, instead of building
    // its own.
    json result = s_makeOkResult();
    s_consultationHistoryToJson(result, c.mcp.getRecentConsultationHistory(request));
    return {std::move(result)};
}

// Unlike s_readNodeSearch, the query is optional here: an absent one is read as an empty string.
Mcp::NodeSearchRequest s_readMemoSearch(const json& arguments)
{
    Mcp::NodeSearchRequest request;
    request.baseNodeId = s_readRequiredUuidArgument(arguments, "baseNodeId");
    request.query = s_readStringArgumentOrEmpty(arguments, "query");
    request.limit = s_readUInt32Argument(arguments, "limit", 0);
    request.cursor = s_readStringArgumentOrEmpty(arguments, "cursor");
    return request;
}

RowOutcome s_rowFindAiMemos(RowContext& c)
{
    return {s_aiMemoSearchToJson(c.mcp.findAiMemos(s_readMemoSearch(c.arguments)))};
}

RowOutcome s_rowFindAiTasks(RowContext& c)
{
    return {s_aiMemoSearchToJson(c.mcp.findAiTasks(s_readMemoSearch(c.arguments)))};
}

RowOutcome s_rowAiMemo(RowContext& c)
{
    Mcp::NodeContentRequest request;
    request.nodeId = s_readRequiredUuidArgument(c.arguments, "nodeId");
    request.lineOffset = s_readUInt32Argument(c.arguments, "lineOffset", 0);
    request.maxLines = s_readUInt32Argument(c.arguments, "maxLines", 0);
    request.maxCharacters = s_readUInt32Argument(c.arguments, "maxCharacters", 0);
    // The final true marks the "status" field as the record's status, so the finished notice is
    // decided by the dispatcher's own rule.
    return {s_aiMemoContentToJson(c.mcp.getAiMemo(request)), json::object(), std::nullopt, true};
}

RowOutcome s_rowAiMemoStatus(RowContext& c)
{
    return {s_aiMemoStatusToJson(c.mcp.getAiMemoStatus(s_readRequiredUuidArgument(c.arguments, "nodeId"))), json::object(), std::nullopt, true};
}

Mcp::StatusUpdateRequest s_readStatusUpdate(const json& arguments)
{
    Mcp::StatusUpdateRequest request;
    request.nodeId = s_readRequiredUuidArgument(arguments, "nodeId");
    request.status = s_readRequiredStringArgument(arguments, "status");
    return request;
}

RowOutcome s_rowUpdateAiMemoStatus(RowContext& c)
{
    return {s_aiMemoStatusToJson(c.mcp.updateAiMemoStatus(s_readStatusUpdate(c.arguments))), json::object(), std::nullopt, true};
}

RowOutcome s_rowNodeAiWorkStatus(RowContext& c)
{
    return {s_nodeAiWorkStatusToJson(c.mcp.getNodeAiWorkStatus(s_readRequiredUuidArgument(c.arguments, "nodeId"))), json::object(), std::nullopt, true};
}

RowOutcome s_rowUpdateNodeAiWorkStatus(RowContext& c)
{
    return {s_nodeAiWorkStatusToJson(c.mcp.updateNodeAiWorkStatus(s_readStatusUpdate(c.arguments))), json::object(), std::nullopt, true};
}

RowOutcome s_rowUnresolvedAiOrders(RowContext& c)
{
    Mcp::AiOrdersRequest request;
    request.revision = s_readOptionalUuidArgument(c.arguments, "revisionNodeId");
    request.limit = s_readUInt32Argument(c.arguments, "limit", 0);
    request.cursor = s_readStringArgumentOrEmpty(c.arguments, "cursor");
    return {s_unresolvedAiOrdersToJson(c.mcp.getUnresolvedAiOrders(request))};
}

RowOutcome s_rowAiMemoTree(RowContext& c)
{
    Mcp::AiMemoTreeRequest request;
    request.revision = s_readOptionalUuidArgument(c.arguments, "revisionNodeId");
    request.maxNodes = s_readUInt32Argument(c.arguments, "maxNodes", 0);
    request.cursor = s_readStringArgumentOrEmpty(c.arguments, "cursor");
    request.includePaths = s_readBoolArgument(c.arguments, "includePaths");
    return {s_aiMemoTreeToJson(c.mcp.getAiMemoTree(request))};
}

Mcp::MemoRequest s_readMemo(const json& arguments)
{
    Mcp::MemoRequest request;
    // The parent is read from "parentNodeId" or, failing that, "nodeId"; one of them must name a
    // node.
    request.parent = s_readRequiredNodeIdArgument(arguments, {"parentNodeId", "nodeId"});
    request.displayName = s_readRequiredStringArgument(arguments, "displayName");
    request.body = s_readRequiredStringArgument(arguments, "body");
    return request;
}

// The follow-up only for a memo that was made: not hidden, not waiting for approval.
std::optional<CreatedMemoFollowUp> s_followUpOf(const KolvaAgent2McpPermissionInfo& permission,
                                                const KolvaAgent2McpNodeRef& node, const char* label, bool task)
{
    // A memo that is hidden or still needs permission produces no history item and no view notice.
    if (permission.hidden || permission.permissionRequired)
        return std::nullopt;
    return CreatedMemoFollowUp{label, node, std::nullopt, task};
}

RowOutcome s_rowPutMemo(RowContext& c)
{
    const Mcp::CreatedMemo created = c.mcp.putMemo(s_readMemo(c.arguments));
    return {s_memoCreatedToJson(created), s_permissionRequestOf(created.permission),
            s_followUpOf(created.permission, created.node, "AIメモ", false)};
}

RowOutcome s_rowPutAiTask(RowContext& c)
{
    const Mcp::CreatedMemo created = c.mcp.putAiTask(s_readMemo(c.arguments));
    return {s_memoCreatedToJson(created), s_permissionRequestOf(created.permission),
            s_followUpOf(created.permission, created.node, "AIタスクメモ", true)};
}

RowOutcome s_rowPutImageMemo(RowContext& c)
{
    Mcp::ImageMemoRequest request;
    request.parent = s_readRequiredNodeIdArgument(c.arguments, {"parentNodeId", "nodeId"});
    request.displayName = s_readRequiredStringArgument(c.arguments, "displayName");
    request.generatedImagePath = s_readRequiredStringArgument(c.arguments, "generatedImagePath");
    request.body = s_readStringArgumentOrEmpty(c.arguments, "body");
    request.prompt = s_readStringArgumentOrEmpty(c.arguments, "prompt");
    const Mcp::CreatedImageMemo created = c.mcp.putImageMemo(request);
    RowOutcome outcome{s_imageMemoCreatedToJson(created), s_permissionRequestOf(created.permission)};
    // An image memo that reports an error code gets no follow-up, even when its permission info
    // would allow one. The media id is attached only after the follow-up exists.
    if (created.errorCode.empty()) {
        outcome.createdMemo = s_followUpOf(created.permission, created.node, "AI画像メモ", false);
        if (outcome.createdMemo)
            outcome.createdMemo->mediaId = created.mediaId;
    }
    return outcome;
}

RowOutcome s_rowKobos(RowContext& c)
{
    Mcp::PageRequest request;
    request.limit = s_readUInt32Argument(c.arguments, "limit", 0);
    request.cursor = s_readStringArgumentOrEmpty(c.arguments, "cursor");
    return {s_kobosToJson(c.mcp.getKobos(request))};
}

RowOutcome s_rowKobo(RowContext& c)
{
    return {s_koboToJson(c.mcp.getKobo(s_readRequiredUuidArgument(c.arguments, "koboNodeId")))};
}

RowOutcome s_rowKoboEvents(RowContext& c)
{
    return {s_koboEventsToJson(c.mcp.getKoboEvents(s_readRequiredUuidArgument(c.arguments, "koboNodeId")))};
}

// "events": absent reads nothing; otherwise an array of objects, each read as its own
// arguments object.
std::vector<Mcp::KoboEventInput> s_readKoboEvents(const json& arguments)
{
    std::vector<Mcp::KoboEventInput> events;
    const json* value = s_findToolArgument(arguments, "events");
    if (value == nullptr)
        return events;
    // Any malformed element aborts the whole request before createKobo runs, so nothing is
    // created. For example, events [{"eventName":"x"}, 5] fails on the second element with
    // "events[] はobjectで指定してください。".
    if (!value->is_array())
        throw std::invalid_argument("events はarrayで指定してください。");
    for (const json& element : *value) {
        if (!element.is_object())
            throw std::invalid_argument("events[] はobjectで指定してください。");
        Mcp::KoboEventInput input;
        input.eventName = s_readRequiredStringArgument(element, "eventName");
        input.timingText = s_readOptionalStringArgument(element, "timingText");
        input.rangeStartDate = s_readOptionalStringArgument(element, "rangeStartDate");
        input.rangeEndDate = s_readOptionalStringArgument(element, "rangeEndDate");
        events.push_back(std::move(input));
    }
    return events;
}

RowOutcome s_rowCreateKobo(RowContext& c)
{
    Mcp::KoboCreateRequest request;
    request.displayName = s_readRequiredStringArgument(c.arguments, "displayName");
    request.entryRoute = s_readOptionalStringArgument(c.arguments, "entryRoute");
    request.postingSiteNodeId = s_readOptionalUuidArgument(c.arguments, "postingSiteNodeId");
    request.entryStartAt = s_readOptionalStringArgument(c.arguments, "entryStartAt");
    request.entryEndAt = s_readOptionalStringArgument(c.arguments, "entryEndAt");
    request.requirementMinCharCount = s_readOptionalInt64Argument(c.arguments, "requirementMinCharCount");
    request.requirementMaxCharCount = s_readOptionalInt64Argument(c.arguments, "requirementMaxCharCount");
    request.requirementText = s_readOptionalStringArgument(c.arguments, "requirementText");
    request.koboUrl = s_readOptionalStringArgument(c.arguments, "koboUrl");
    request.announcementUrl = s_readOptionalStringArgument(c.arguments, "announcementUrl");
    request.events = s_readKoboEvents(c.arguments);
    // The events list is read last among the arguments, but any argument error stops the call
    // before the provider is reached.
    return {s_createdKoboToJson(c.mcp.createKobo(request))};
}

RowOutcome s_rowUpdateKoboEventPeriod(RowContext& c)
{
    Mcp::KoboEventPeriodRequest request;
    request.koboNodeId = s_readRequiredUuidArgument(c.arguments, "koboNodeId");
    request.eventId = s_readRequiredStringArgument(c.arguments, "eventId");
    request.rangeStartDate = s_readRequiredStringArgument(c.arguments, "rangeStartDate");
    request.rangeEndDate = s_readRequiredStringArgument(c.arguments, "rangeEndDate");
    return {s_koboEventPeriodToJson(c.mcp.updateKoboEventPeriod(request))};
}

struct Row {
    std::string_view name;
    RowHandler handler;
};

// Searched front to back with exact, case-sensitive comparison of the name after the "sorvandel."
// prefix is removed. The tool guide is built from KolvaAgent2McpProvider::listTools, not from this
// table.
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
    {"get_recent_consultation_history", s_rowConsultationHistory},
    {"get_metrics", s_rowMetrics},
    {"get_node_relation", s_rowNodeRelation},
    {"find_node_by_title", s_rowFindByTitle},
    {"find_node_by_kind", s_rowFindByKind},
    {"find_ai_memos", s_rowFindAiMemos},
    {"find_ai_tasks", s_rowFindAiTasks},
    {"search_text", s_rowSearchText},
    {"get_ai_memo", s_rowAiMemo},
    {"get_ai_memo_status", s_rowAiMemoStatus},
    {"update_ai_memo_status", s_rowUpdateAiMemoStatus},
    {"get_node_ai_work_status", s_rowNodeAiWorkStatus},
    {"update_node_ai_work_status", s_rowUpdateNodeAiWorkStatus},
    {"get_unresolved_ai_orders", s_rowUnresolvedAiOrders},
    {"get_ai_memo_tree", s_rowAiMemoTree},
    {"put_memo", s_rowPutMemo},
    {"put_image_memo", s_rowPutImageMemo},
    {"put_ai_task", s_rowPutAiTask},
    {"get_posting_sites", s_rowPostingSites},
    {"get_posting_site_publications", s_rowPostingSitePublications},
    {"get_posting_site_publication", s_rowPostingSitePublication},
    {"get_kobos", s_rowKobos},
    {"get_kobo", s_rowKobo},
    {"get_kobo_events", s_rowKoboEvents},
    {"create_kobo", s_rowCreateKobo},
    {"update_kobo_event_period", s_rowUpdateKoboEventPeriod},
};

// A linear scan that returns the first match, or nullptr for an unknown name.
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
    // These checks run before the "started" notice, so a call rejected for its arguments or its
    // prefix sends no progress notice at all.
    if (!arguments.is_object())
        return s_makeToolErrorResult("invalid_arguments", "MCP tool argumentsはobjectで指定してください。");
    if (rawToolName.rfind("sorvandel_", 0) == 0)
        return s_makeToolErrorResult("invalid_tool_name",
                                     "Agent2 MCP tool名に古いsorvandel_ prefixは使えません。公開名はsorvandel.<toolName>形式です。");
    // The public prefix is removed: "sorvandel.get_kobo" becomes "get_kobo", and a name without
    // the prefix is used as it stands.
    const std::string toolName = rawToolName.rfind("sorvandel.", 0) == 0 ? rawToolName.substr(10) : rawToolName;
    // Sent before the table lookup, so an unknown tool still produces "started" and then the
    // finished notice.
    notifyMcpToolProgress(m_callback, this, toolName, "started", s_mcpToolStartedMessage(toolName));

    json result;
    bool completedWithRecordStatus = false;
    const RowHandler handler = s_findRow(toolName);
    if (handler == nullptr) {
        result = s_makeToolErrorResult("unknown_tool", "未対応のSorvandel MCP toolです。");
        return notifyMcpToolFinished(m_callback, this, toolName, std::move(result));
    }
    try {
        // A missing provider raises std::runtime_error, which the general catch below turns into
        // "tool_error".
        if (m_mcpProvider == nullptr)
            throw std::runtime_error("Agent2 MCP Providerがありません。");
        RowContext context{m_callback, this, *m_mcpProvider, arguments};
        RowOutcome outcome = handler(context);
        result = std::move(outcome.result);
        // Called with an empty approval id because nothing is parked here. Rows without a request
        // pass the empty object.
        s_notifyPermissionRequired(m_callback, this, toolName, result, outcome.permissionRequest, std::string());
        if (outcome.createdMemo) {
            const CreatedMemoFollowUp& memo = *outcome.createdMemo;
            // Without a conversation no history item is written, but the view is still told about
            // the new memo or task.
            if (!m_conversationId.isNull()) {
                json action = memo.mediaId ? s_makeImageMemoCreatedAction(memo.node, *memo.mediaId)
                                           : s_makeMemoCreatedAction(memo.node);
                // The memo is stored whatever happens here: a failed history write must not
                // turn into a tool error that makes the agent write the memo twice.
                try {
                    appendHistoryItem("system", s_makeMemoSavedMessage(memo.node, memo.label), std::move(action));
                } catch (const std::exception& e) {
                    s_debugOutput(std::string("[Agent2 MCP] a created memo could not be recorded in the history: ") +
                                  e.what());
                }
            }
            if (m_callback != nullptr) {
                if (memo.task)
                    m_callback->onAgentTaskAdded(this, memo.node.nodeId);
                else
                    m_callback->onAgentMemoAdded(this, memo.node.nodeId);
            }
        }
        // Set only when the row returns normally. An exception leaves it false, so error results
        // always go through notifyMcpToolFinished.
        completedWithRecordStatus = outcome.statusIsRecordField;
    } catch (const std::invalid_argument& e) {
        result = s_makeToolErrorResult("invalid_arguments", s_toolErrorMessage(e));
    } catch (const std::exception& e) {
        result = s_makeToolErrorResult("tool_error", s_toolErrorMessage(e));
    }
    if (completedWithRecordStatus) {
        // The same failed/completed rule as every other tool, on the status the call would
        // carry: a call parked awaiting the user's approval did not do what was asked.
        const json callStatus{{"status", s_isAwaitingApproval(result) ? "permission_required" : "ok"}};
        const bool failed = s_isFailedMcpToolResult(callStatus);
        notifyMcpToolProgress(m_callback, this, toolName, failed ? "failed" : "completed",
                              failed ? s_mcpToolFailedMessage(toolName) : s_mcpToolCompletedMessage(toolName));
        // Returned directly: this path has already sent its notice and does not call
        // notifyMcpToolFinished.
        return result;
    }
    return notifyMcpToolFinished(m_callback, this, toolName, std::move(result));
}

// --- The approval wait around the dispatcher ----------------------------------------------

json KolvaAgent2ProviderBase::_dispatchInsideApprovalWait(const std::string& toolName, const json& arguments)
{
    // Restores the old value on every way out, so a nested call never clears an outer one.
    struct FlagScope {
        // The member initialiser runs before the constructor body, so it captures the outer value
        // before it is overwritten with true.
        bool old = s_isMcpDispatchInsideApprovalWait();
        FlagScope() { s_setMcpDispatchInsideApprovalWait(true); }
        ~FlagScope() { s_setMcpDispatchInsideApprovalWait(old); }
    } flag;
    // The activity tick is stamped on both sides of the dispatch, and only while a turn runs, so a
    // long tool call is not taken for an idle turn.
    if (m_turnRunning.load())
        m_lastActivityTick = s_tickCount64();
    json result = dispatchMcpTool(toolName, arguments);
    if (m_turnRunning.load())
        m_lastActivityTick = s_tickCount64();
    return result;
}

json KolvaAgent2ProviderBase::callMcpTool(const std::string& toolName, const json& arguments,
                                          const KolvaManualResetEvent* abortEvent)
{
    // Parked even when abortEvent is set already: the wait below ends it at once. The wait
    // reads the clock itself, from its start.
    McpToolStart start = _beginMcpTool(toolName, arguments, nullptr, false);
    // A result that needs no approval, or one already cancelled, is returned without waiting.
    if (!start.parked)
        return std::move(start.result);
    ParkedMcpCall& call = *start.parked;
    // Removes the pending approval on every way out, including an exception from the wait;
    // _endParkedMcpTool also removes it on the normal path.
    struct Unpark {
        KolvaAgent2ProviderBase* self;
        std::string id;
        ~Unpark() { self->removePendingMcpApproval(id); }
    } unpark{this, call.approval->approvalId};
    std::function<uint64_t()> clock = [this] { return _mcpApprovalNow(); };
    // The wait ends on a decision, the abort event or kMcpApprovalTimeoutMs measured by the clock
    // above. Its outcome picks the answer or triggers the rerun.
    return _endParkedMcpTool(call, _awaitMcpApproval(*call.approval, abortEvent, kMcpApprovalTimeoutMs, clock));
}

KolvaAgent2ProviderBase::McpToolStart KolvaAgent2ProviderBase::beginMcpTool(const std::string& toolName,
                                                                           const json& arguments,
                                                                           const KolvaManualResetEvent* abortEvent)
{
    // Unlike callMcpTool, this path passes its abort event and stamps parkedAt, since no thread
    // waits here and the endpoint's due checks need a start time.
    return _beginMcpTool(toolName, arguments, abortEvent, true);
}

KolvaAgent2ProviderBase::McpToolStart KolvaAgent2ProviderBase::_beginMcpTool(const std::string& toolName,
                                                                            const json& arguments,
                                                                            const KolvaManualResetEvent* abortEvent,
                                                                            bool stampClock)
{
    McpToolStart start;
    start.result = _dispatchInsideApprovalWait(toolName, arguments);
    // Only a result that awaits approval is parked; any other result, success or error, is the
    // final answer.
    if (!s_isAwaitingApproval(start.result))
        return start;
    // Nobody would take the answer: the user is not asked about it.
    if (abortEvent && abortEvent->isSet()) {
        start.result = s_makeApprovalCancelledResult();
        return start;
    }

    auto call = std::make_shared<ParkedMcpCall>();
    // This registers the approval in the base's table. The try below removes it again if stamping
    // or the notice throws, so a failed start leaves nothing pending.
    call->approval = _parkMcpApproval(toolName, arguments);
    call->toolName = toolName;
    call->arguments = arguments;
    try {
        if (stampClock)
            call->parkedAt = _mcpApprovalNow();
        // The notice works on a copy: what the agent finally receives is not this result.
        json noticeCopy = start.result;
        // The approval's own tool name and id go into the notice, so the user's decision can be
        // matched to this parked call.
        s_notifyPermissionRequired(m_callback, this, call->approval->toolName, noticeCopy, json::object(),
                                   call->approval->approvalId);
    } catch (...) {
        removePendingMcpApproval(call->approval->approvalId);
        throw;
    }
    // The parked call is handed over only after the notice succeeds; start.result still holds the
    // awaiting-approval answer.
    start.parked = std::move(call);
    return start;
}

json KolvaAgent2ProviderBase::finishMcpTool(ParkedMcpCall& call, const KolvaManualResetEvent* abortEvent)
{
    // Asked before it was due (never by the endpoint): nothing is left to wait with.
    const McpApprovalOutcome outcome = _dueOutcome(call, abortEvent).value_or(McpApprovalOutcome::Cancelled);
    return _endParkedMcpTool(call, outcome);
}

json KolvaAgent2ProviderBase::_endParkedMcpTool(ParkedMcpCall& call, McpApprovalOutcome outcome)
{
    // Removed before any outcome is handled, so no return path leaves the approval pending.
    removePendingMcpApproval(call.approval->approvalId);
    switch (outcome) {
    case McpApprovalOutcome::Approved:
        break;
    case McpApprovalOutcome::TimedOut:
        return s_makeToolErrorResult("permission_timeout", "MCP承認待機がタイムアウトしました。");
    case McpApprovalOutcome::Cancelled:
        return s_makeApprovalCancelledResult();
    case McpApprovalOutcome::Denied:
        return s_makeToolErrorResult("permission_denied", "ユーザーがMCPスコープ許可を拒否しました。");
    }
    // After approval the tool runs again from the start with the saved name and arguments; the
    // first result is not reused.
    json rerun = _dispatchInsideApprovalWait(call.toolName, call.arguments);
    if (!s_isAwaitingApproval(rerun))
        return rerun;
    // A rerun that still asks for approval is not parked a second time. It ends with this error
    // instead.
    return s_makeToolErrorResult("permission_still_required", "承認後もMCPスコープ許可が不足しています。");
}

// --- Agent Memory proposals and the tool guide -------------------------------------------

std::string KolvaAgent2ProviderBase::buildMemoryApprovalPrompt(const KolvaAgentMemory& memory)
{
    // Optional lines (type, category, target memory) are left out when empty. The body always
    // comes last, after a blank line.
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
    // The prompt and payload are built before the null check, so a null callback only skips the
    // notification.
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
    // Each tool row that listTools returns adds one line after the heading, in the order listTools
    // gives.
    for (const KolvaAgent2McpProvider::ToolInfo& row : KolvaAgent2McpProvider::listTools())
        s_appendToolGuideLine(guide, row);
    return guide;
}
