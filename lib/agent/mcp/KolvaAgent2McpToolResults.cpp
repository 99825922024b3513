// Tool-result JSON of the guidance, rule, skill and Agent Memory tools, and the tool guide.
#include "agent/mcp/KolvaAgent2McpToolResults.h"

#include "agent/core/KolvaAgent2Formatters.h"
#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "core/KolvaGuidText.h"

using nlohmann::json;

// Members are copied as given. Nothing here blanks context, description or content when hidden is
// true, so the result shows whatever the guidance holds.
json s_userGuidanceToJson(const KolvaAgent2McpProvider::UserGuidance& guidance)
{
    json result = s_makeOkResult();
    result["hidden"] = guidance.hidden;
    result["currentNode"] = s_nodeRefToJson(guidance.currentNode);
    result["context"] = guidance.context;
    result["description"] = guidance.description;
    result["content"] = guidance.content;
    result["recommendedSkills"] = s_stringsToJson(guidance.recommendedSkills);
    return result;
}

// The rule text goes out whole under content, with no paging or trimming.
json s_grandRuleToJson(const std::string& content)
{
    json result = s_makeOkResult();
    result["content"] = content;
    return result;
}

// Each entry writes skillId under both skillId and name, so a client can pass either back to
// get_skill, whose reader accepts both names. Entries keep the vector's order, and an empty vector
// gives "skills":[].
json s_skillListToJson(const std::vector<KolvaAgent2McpProvider::SkillListEntry>& skills)
{
    json result = s_makeOkResult();
    json list = json::array();
    for (const auto& skill : skills)
        list.push_back({{"skillId", skill.skillId}, {"name", skill.skillId}, {"description", skill.description}});
    result["skills"] = std::move(list);
    return result;
}

// Like a list entry, name repeats skillId; the skill's body is written under content, not under a
// body member.
json s_skillToJson(const KolvaAgent2McpProvider::SkillInfo& skill)
{
    json result = s_makeOkResult();
    result["skillId"] = skill.skillId;
    result["name"] = skill.skillId;
    result["description"] = skill.description;
    result["content"] = skill.body;
    return result;
}

// Recall, proposal and proposal-payload results all share this record, so a change to its shape
// reaches all three.
json s_agentMemoryRecordToJson(const KolvaAgentMemory& memory)
{
    json record{{"memoryId", s_guidToString(memory.memoryId)},
                {"displayName", memory.displayName},
                {"body", memory.body},
                {"memoryType", memory.memoryType},
                {"category", memory.category},
                {"scope", memory.scope},
                {"status", memory.status},
                {"priority", memory.priority},
                {"confidence", memory.confidence},
                {"source", s_memorySourceToJson(memory.source)}};
    // Only the exact text "none" is left out; an empty or any other value is written as given.
    if (memory.pendingAction != "none")
        record["pendingAction"] = memory.pendingAction;
    // Written only when isNull() is false, so a record without a predecessor has no such member at
    // all.
    if (!memory.supersedesMemoryId.isNull())
        record["supersedesMemoryId"] = s_guidToString(memory.supersedesMemoryId);
    // Zero or a negative value leaves the member out; a positive time is formatted by
    // s_fileTimeToIsoLocal.
    if (memory.expiresAt > 0)
        record["expiresAt"] = s_fileTimeToIsoLocal(memory.expiresAt);
    return record;
}

json s_agentMemoryRecallToJson(const KolvaAgent2McpProvider::RecallResult& recall)
{
    json result = s_makeOkResult();
    // The count is copied from recall as is, with no link to how many records follow in memories.
    result["pendingMemoryCount"] = recall.pendingMemoryCount;
    json memories = json::array();
    // Records keep the order that recall.memories gives.
    for (const KolvaAgentMemory& memory : recall.memories)
        memories.push_back(s_agentMemoryRecordToJson(memory));
    result["memories"] = std::move(memories);
    return result;
}

// The proposal's message plus its full record, under status ok.
json s_agentMemoryProposalToJson(const KolvaAgent2McpProvider::AgentMemoryProposalResult& proposal)
{
    json result = s_makeOkResult();
    result["message"] = proposal.message;
    result["memory"] = s_agentMemoryRecordToJson(proposal.memory);
    return result;
}

// Only the number of filtered memories is returned; the ids themselves are not echoed.
json s_memoryFilterResultToJson(uint32_t filteredCount)
{
    json result = s_makeOkResult();
    result["filteredCount"] = filteredCount;
    return result;
}

// Only three values have their own label. Anything else, including "none", an empty text or a
// misspelling, gets the label for saving as a new Memory.
std::string s_memoryPendingActionLabel(const std::string& pendingAction)
{
    if (pendingAction == "update")
        return "既存Memoryの更新";
    if (pendingAction == "forgetForProvider")
        return "このproviderへの配信停止";
    if (pendingAction == "forgetGlobally")
        return "Memoryのアーカイブ";
    return "新しいMemoryとして保存";
}

// Source is checked before confidence, so source "ai_proposed" with confidence "user_stated" is
// labelled as an AI proposal. Confidence decides only for other sources: source "import" with
// "ai_inferred" gives the AI-inferred label rather than "import".
std::string s_memorySourceLabel(const std::string& source, const std::string& confidence)
{
    // Only the agent says the user stated it: the prompt shows it as the agent's claim.
    if (source == "user_explicit" || source == "user")
        return "ユーザー明示（AIの申告）";
    if (source == "ai_proposed")
        return "AI提案";
    if (confidence == "user_stated")
        return "ユーザー明示（AIの申告）";
    if (confidence == "ai_inferred")
        return "AI推測";
    // An unrecognised source with unrecognised confidence is shown verbatim. The unknown label
    // appears only when source is empty and confidence matches neither text.
    if (!source.empty())
        return source;
    return "不明";
}

json s_agentMemoryProposalPayloadToJson(const KolvaAgentMemory& memory, const std::string& prompt)
{
    // Status is "agent_memory_proposal", not "ok", so this differs from every result built on
    // s_makeOkResult. The prompt goes under message, and the tool name is fixed to
    // propose_agent_memory.
    return json{{"status", "agent_memory_proposal"},
                {"tool", "propose_agent_memory"},
                {"message", prompt},
                {"memory", s_agentMemoryRecordToJson(memory)}};
}

std::string s_makeMemoSavedMessage(const KolvaAgent2McpNodeRef& node, const char* label)
{
    // Label "X" and a node named "Ch1" give the line "Xを保存しました。" followed by a second line "-
    // Ch1".
    return std::string(label) + "を保存しました。\n- " + node.displayName;
}

json s_makeMemoCreatedAction(const KolvaAgent2McpNodeRef& node)
{
    // The node id is sent in its text form, and the action's label puts a fixed open text before
    // the display name.
    json action{{"type", "openNode"}, {"nodeId", s_guidToString(node.nodeId)}, {"label", "開く: " + node.displayName}};
    // The actions array holds exactly this one action.
    return json{{"kind", "memoCreated"}, {"actions", json::array({action})}};
}

json s_makeImageMemoCreatedAction(const KolvaAgent2McpNodeRef& node, const GUID& mediaId)
{
    // Built on the memo action, so the openNode action stays identical; only kind is overwritten,
    // and a thumbnail holding the media id is added.
    json created = s_makeMemoCreatedAction(node);
    created["kind"] = "imageMemoCreated";
    created["thumbnail"] = json{{"mediaId", s_guidToString(mediaId)}};
    return created;
}

// Returns a string literal with static storage, so callers may keep the pointer. The tool and
// argument names inside are plain text, not taken from the tool list or the argument readers, so
// renaming a tool or argument needs this text changed by hand.
const char* s_mcpToolGuideText()
{
    return R"(## Sorvandel MCP Tool Guide

Public tool names are `sorvandel.<toolName>`; never use the old `sorvandel_` prefix. Arguments are JSON objects. Every `*NodeId` value is a UUID returned by an earlier tool result, never a display name, title or guessed phrase. For paged results pass `nextCursor` back as `cursor` without changing the other parameters. Read long bodies with `lineOffset`, `maxLines` and `maxCharacters`. If a result has `hidden`, `awaitingApproval`, `permission_required`, or an `errorCode`, stop and ask/report honestly instead of inventing hidden content.

### First Moves

- Current context: `sorvandel.get_summary` with `{}`.
- References to a previous answer: `sorvandel.get_recent_consultation_history` with `{"includeFullLastAssistant":true}`.
- Current work and scope roots: `sorvandel.get_current_work`; use `allowedRoots[].node.nodeId` as bases.
- Structure: `sorvandel.get_revision_roots`, then paged `sorvandel.get_children`.
- Title lookup: `sorvandel.find_node_by_title`.
- Body search: `sorvandel.search_text` with a specific `baseNodeId`, a small `limit` and the returned `cursor`.
- Broad AI memo questions: `sorvandel.get_ai_memo_tree`.
- Durable notes: `sorvandel.put_memo`, `sorvandel.put_ai_task`.
- Durable preferences: `sorvandel.recall_agent_memory`, `sorvandel.propose_agent_memory`; proposed Memory is not active until the user approves it.

### Common Recipes

- Current context: `sorvandel.get_summary` -> `sorvandel.get_current_work`.
- Read a manuscript: `sorvandel.get_revision_roots` -> `sorvandel.get_children` -> `sorvandel.get_node_content`.
- Find by title: `sorvandel.find_node_by_title` -> `sorvandel.get_node_summary`.
- Search body text: `sorvandel.search_text` -> `sorvandel.get_node_content`.
- Inspect AI memos: `sorvandel.get_ai_memo_tree` with `maxNodes` around 20-50 -> `sorvandel.get_ai_memo`.
- Save the last answer: `sorvandel.get_recent_consultation_history` -> `sorvandel.put_memo`.
- Create a follow-up task: `sorvandel.put_ai_task` -> `sorvandel.put_memo` under it.
- Remember a preference: `sorvandel.recall_agent_memory` -> `sorvandel.propose_agent_memory` with `source`/`confidence` `user`/`user_stated` when the user said it, `ai_proposed`/`ai_inferred` otherwise.
- Review progress: `sorvandel.get_metrics`.
- Posting sites: `sorvandel.get_posting_sites` -> `sorvandel.get_posting_site_publications` -> `sorvandel.get_posting_site_publication`.
- Contests: `sorvandel.get_kobos` -> `sorvandel.get_kobo` -> `sorvandel.get_kobo_events`.

### Common Argument Shapes

- `get_summary`: `{}` for the current node, or `{"nodeId":"<nodeId>"}`.
- `get_user_guidance`, `get_current_node_display_name`, `get_current_work` and `get_works_list`: `{}`.
- `get_grand_rule` and `get_skill_list`: `{"type":"detail"}`; `{"type":"simple"}` gives the compact rule and no skills.
- `get_skill`: `{"type":"detail","skillId":"sorvandel-memo"}`.
- `get_revision_list`: `{"workNodeId":"<workNodeId>"}`, or `{}` for the current work.
- `get_revision_roots`: `{"revisionNodeId":"<revisionNodeId>"}`, or `{}` for the current revision.
- `get_prev_revision` and `get_next_revision`: `{"revisionNodeId":"<revisionNodeId>"}`.
- `get_children`: `{"nodeId":"<nodeId>","limit":50,"cursor":"<nextCursor>"}`.
- `get_subtree`: `{"nodeId":"<nodeId>","maxDepth":2,"limit":100}`.
- `get_node_summary` and `get_node_relation`: `{"nodeId":"<nodeId>"}`.
- `get_node_content`: `{"nodeId":"<nodeId>","lineOffset":0,"maxLines":1000}`.
- `open_node`: `{"nodeId":"<nodeId>","line":1,"column":1}`.
- `get_recent_consultation_history`: `{"includeFullLastAssistant":true}`, or `{"limit":10,"cursor":"<nextCursor>","userMaxChars":500,"assistantMaxChars":2000}`.
- `get_metrics`: `{}` for the current revision, or `{"nodeId":"<revisionNodeId>"}`.
- `find_node_by_title`: `{"baseNodeId":"<nodeId>","query":"<text>","limit":20}`.
- `find_node_by_kind`: `{"baseNodeId":"<nodeId>","kind":"Manuscript"}`.
- `search_text`: `{"baseNodeId":"<nodeId>","query":"<text>","limit":20}`.
- `find_ai_memos` and `find_ai_tasks`: `{"baseNodeId":"<nodeId>","query":"<text>","limit":20}`.
- `get_ai_memo`: `{"nodeId":"<memoNodeId>","lineOffset":0,"maxLines":1000}`.
- `get_ai_memo_status`: `{"nodeId":"<memoNodeId>"}`.
- `update_ai_memo_status`: `{"nodeId":"<nodeId>","status":"done"}` with "active", "done", "rejected", "corrected" or "hiddenFromAi".
- `get_node_ai_work_status`: `{"nodeId":"<nodeId>"}`.
- `update_node_ai_work_status`: `{"nodeId":"<nodeId>","status":"started"}` with "started" or "analyzed".
- `get_unresolved_ai_orders`: `{"revisionNodeId":"<revisionNodeId>","limit":20}`.
- `get_ai_memo_tree`: `{"revisionNodeId":"<nodeId>","maxNodes":30,"includePaths":false}`; keep `maxNodes` around 20-50.
- `put_memo` and `put_ai_task`: `{"parentNodeId":"<nodeId>","displayName":"<title>","body":"<text>"}`.
- `recall_agent_memory`: `{"query":"<text>","limit":10}`.
- `propose_agent_memory`: `{"displayName":"<name>","body":"<text>","source":"user","confidence":"user_stated"}` when the user said it; `{"displayName":"<name>","body":"<text>","source":"ai_proposed","confidence":"ai_inferred"}` otherwise.
- `session_filter_agent_memory`: `{"memoryIds":["<memoryId>"],"reason":"noise for this session"}`.
- `get_posting_sites`: `{"limit":20,"cursor":"<nextCursor>"}`.
- `get_posting_site_publications`: `{"postingSiteNodeId":"<postingSiteNodeId>","limit":20}`.
- `get_posting_site_publication`: `{"postingSiteNodeId":"<postingSiteNodeId>","publishedRevisionNodeId":"<publishedRevisionNodeId>"}`.
- `get_kobos`: `{"limit":20,"cursor":"<nextCursor>"}`.
- `get_kobo` and `get_kobo_events`: `{"koboNodeId":"<koboNodeId>"}`.
- `create_kobo`: `{"displayName":"<name>","entryRoute":"unpublished","entryStartAt":"2026-04-01T00:00:00+09:00","entryEndAt":"2026-06-30T23:59:59+09:00","events":[{"eventName":"<eventName>","timingText":"<timingText>","rangeStartDate":"2026-08-21","rangeEndDate":"2026-08-31"}]}`.
- `update_kobo_event_period`: `{"koboNodeId":"<nodeId>","eventId":"<eventId>","rangeStartDate":"2026-04-01","rangeEndDate":"2026-04-30"}`.
)";
}

void s_appendToolGuideLine(std::string& guide, const KolvaAgent2McpProvider::ToolInfo& row)
{
    // Appends one Markdown bullet. A row named get_summary, read-only, described as X becomes "-
    // `sorvandel.get_summary` (read-only): X" plus a newline; name and description are inserted as
    // they stand.
    guide += "- `sorvandel.";
    guide += row.name;
    guide += "` ";
    // Any row with readOnly false is labelled write.
    guide += row.readOnly ? "(read-only): " : "(write): ";
    guide += row.description;
    guide += "\n";
}
