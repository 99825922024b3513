// JSON builders of the memo, image memo, contest and consultation history tools.
#include "agent/mcp/KolvaAgent2McpMemoResults.h"

#include "agent/core/KolvaAgent2Formatters.h"
#include "agent/mcp/KolvaAgent2McpNodeResults.h"
#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "core/KolvaGuidText.h"

using nlohmann::json;
using Mcp = KolvaAgent2McpProvider;

namespace {

// Shared by the unresolved-orders and memo-tree results, which differ only in the key their
// entries go under: "orders" or "nodes".
json s_memoTreePageToJson(const Mcp::AiMemoTreePage& page, const char* listKey)
{
    json result = s_makeOkResult();
    result["noHit"] = page.noHit;
    result["noHitReason"] = page.noHitReason;
    s_addAwaitingApprovalFields(result, page.permission);
    result["revision"] = s_nodeRefToJson(page.revision);
    s_addPageFields(result, page);
    result[listKey] = s_aiMemoEntriesToJson(page.entries);
    return result;
}

// The node a status belongs to, the status and when it was set: every memo or work status
// result carries the three.
template <class Status>
void s_addStatusFields(json& result, const Status& status)
{
    result["node"] = s_nodeRefToJson(status.node);
    result["status"] = status.status;
    result["statusUpdatedAt"] = s_fileTimeToIsoLocal(status.statusUpdatedAt);
}

} // namespace

// parentNodeId is JSON null for an entry with no parent, otherwise the identifier as text; the
// time goes out as local ISO text through s_fileTimeToIsoLocal.
json s_aiMemoEntryToJson(const Mcp::AiMemoEntry& entry)
{
    return json{{"node", s_nodeRefToJson(entry.node)},
                {"parentNodeId", entry.parentNodeId ? json(s_guidToString(*entry.parentNodeId)) : json(nullptr)},
                {"anchor", s_nodeRefToJson(entry.anchor)},
                {"status", entry.status},
                {"statusUpdatedAt", s_fileTimeToIsoLocal(entry.statusUpdatedAt)},
                {"anchorPath", s_nodeRefsToJson(entry.anchorPath)}};
}

json s_aiMemoEntriesToJson(const std::vector<Mcp::AiMemoEntry>& entries)
{
    return s_jsonArrayOf(entries, s_aiMemoEntryToJson);
}

// The reading result puts the body's window fields after the status fields; hidden is given by
// both this and the status result.
json s_aiMemoContentToJson(const Mcp::AiMemoContent& content)
{
    json result = s_makeOkResult();
    result["hidden"] = content.hidden;
    s_addStatusFields(result, content);
    result["content"] = content.content;
    result["nextLineOffset"] = content.nextLineOffset;
    result["hasMore"] = content.hasMore;
    return result;
}

json s_aiMemoStatusToJson(const Mcp::AiMemoStatus& status)
{
    json result = s_makeOkResult();
    result["hidden"] = status.hidden;
    s_addStatusFields(result, status);
    return result;
}

// Carries the permission info fields of s_addPermissionInfoFields, where the page results carry
// the awaiting-approval fields instead.
json s_nodeAiWorkStatusToJson(const Mcp::NodeAiWorkStatus& status)
{
    json result = s_makeOkResult();
    s_addPermissionInfoFields(result, status.permission);
    s_addStatusFields(result, status);
    return result;
}

json s_memoCreatedToJson(const Mcp::CreatedMemo& created)
{
    json result = s_makeOkResult();
    s_addPermissionInfoFields(result, created.permission);
    result["node"] = s_nodeRefToJson(created.node);
    return result;
}

json s_aiMemoSearchToJson(const Mcp::AiMemoSearchPage& page)
{
    json result = s_makeOkResult();
    result["noHit"] = page.noHit;
    result["noHitReason"] = page.noHitReason;
    s_addAwaitingApprovalFields(result, page.permission);
    result["base"] = s_nodeRefToJson(page.base);
    result["query"] = page.query;
    s_addPageFields(result, page);
    result["matches"] = s_aiMemoEntriesToJson(page.matches);
    return result;
}

json s_unresolvedAiOrdersToJson(const Mcp::AiMemoTreePage& page)
{
    return s_memoTreePageToJson(page, "orders");
}

json s_aiMemoTreeToJson(const Mcp::AiMemoTreePage& page)
{
    return s_memoTreePageToJson(page, "nodes");
}

// A set errorCode replaces the whole answer with s_makeToolErrorResult; no node, media identifier
// or permission fields are written then.
json s_imageMemoCreatedToJson(const Mcp::CreatedImageMemo& created)
{
    if (!created.errorCode.empty())
        return s_makeToolErrorResult(created.errorCode, created.errorMessage);
    json result = s_makeOkResult();
    s_addPermissionInfoFields(result, created.permission);
    result["node"] = s_nodeRefToJson(created.node);
    result["mediaId"] = s_guidToString(created.mediaId);
    return result;
}

// Not an ok result of its own: it is embedded under "kobo" by the detail, events and period
// results, and is each element of the page's "kobos" list.
json s_koboSummaryToJson(const Mcp::KoboSummary& summary)
{
    json result = json::object();
    result["node"] = s_nodeRefToJson(summary.node);
    result["entryRoute"] = summary.entryRoute;
    result["postingSite"] = s_optionalNodeRefToJson(summary.postingSite);
    result["entryStartAt"] = s_fileTimeToIsoLocal(summary.entryStartAt);
    result["entryEndAt"] = s_fileTimeToIsoLocal(summary.entryEndAt);
    result["requirementMinCharCount"] = s_optionalInt64ToJson(summary.requirementMinCharCount);
    result["requirementMaxCharCount"] = s_optionalInt64ToJson(summary.requirementMaxCharCount);
    result["requirementText"] = s_optionalStringToJson(summary.requirementText);
    result["entryPeriodStatus"] = summary.entryPeriodStatus;
    result["eventCount"] = summary.eventCount;
    result["entryCount"] = summary.entryCount;
    result["manuscriptCount"] = summary.manuscriptCount;
    result["charCount"] = summary.charCount;
    return result;
}

// Only the entry node and entry status are set here; the row's other fields are added by
// s_addPublishedRevisionFields.
json s_koboEntryToJson(const Mcp::KoboEntryRow& entry)
{
    json result{{"entryNode", s_optionalNodeRefToJson(entry.entryNode)}, {"entryStatus", entry.entryStatus}};
    s_addPublishedRevisionFields(result, entry);
    return result;
}

// The event identifier goes out as text even when eventNode is empty; both range times go out
// through s_fileTimeToIsoLocal.
json s_koboEventToJson(const Mcp::KoboEventRow& event)
{
    json result = json::object();
    result["eventId"] = s_guidToString(event.eventId);
    result["eventNode"] = s_optionalNodeRefToJson(event.eventNode);
    result["eventName"] = event.eventName;
    result["timingText"] = event.timingText;
    result["rangeStartAt"] = s_fileTimeToIsoLocal(event.rangeStartAt);
    result["rangeEndAt"] = s_fileTimeToIsoLocal(event.rangeEndAt);
    result["active"] = event.active;
    return result;
}

// The page fields come from s_makePageResult, with the list under "kobos" and the contest root
// under "koboRoot", which getKobos leaves unset when the outline has none.
json s_kobosToJson(const Mcp::KoboPage& page)
{
    return s_makePageResult(page, "kobos", s_jsonArrayOf(page.kobos, s_koboSummaryToJson), "koboRoot",
                            s_optionalNodeRefToJson(page.koboRoot));
}

// entries holds only the rows getKobo kept, so its length can be below the summary's entryCount.
json s_koboToJson(const Mcp::KoboDetail& detail)
{
    json result = s_makeOkResult();
    result["kobo"] = s_koboSummaryToJson(detail.kobo);
    result["entries"] = s_jsonArrayOf(detail.entries, s_koboEntryToJson);
    return result;
}

json s_koboEventsToJson(const Mcp::KoboEvents& events)
{
    json result = s_makeOkResult();
    result["kobo"] = s_koboSummaryToJson(events.kobo);
    result["events"] = s_jsonArrayOf(events.events, s_koboEventToJson);
    return result;
}

json s_createdKoboToJson(const KolvaAgent2McpNodeRef& node)
{
    json result = s_makeOkResult();
    result["node"] = s_nodeRefToJson(node);
    return result;
}

// The answer of updateKoboEventPeriod: the contest's summary read after the write, and the updated
// event's row.
json s_koboEventPeriodToJson(const Mcp::KoboEventUpdate& update)
{
    json result = s_makeOkResult();
    result["kobo"] = s_koboSummaryToJson(update.kobo);
    result["event"] = s_koboEventToJson(update.event);
    return result;
}

// utcTimestamp is cast to a signed 64-bit JSON number; truncated and fullLastAssistant are passed
// on as the page gives them.
json s_historyMessagesToJson(const Mcp::ConsultationHistoryPage& page)
{
    return s_jsonArrayOf(page.messages, [](const Mcp::ConsultationHistoryMessage& message) {
        return json{{"utcTimestamp", static_cast<int64_t>(message.utcTimestamp)},
                    {"role", message.role},
                    {"text", message.text},
                    {"truncated", message.truncated},
                    {"fullLastAssistant", message.fullLastAssistant}};
    });
}

// Writes into a result the caller has already built, unlike the other builders here, which each
// return a new one.
void s_consultationHistoryToJson(json& result, const Mcp::ConsultationHistoryPage& page)
{
    result["messages"] = s_historyMessagesToJson(page);
    s_addPageFields(result, page);
}
