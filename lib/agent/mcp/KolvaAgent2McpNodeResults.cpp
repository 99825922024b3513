// The node tools' JSON builders.
#include "agent/mcp/KolvaAgent2McpNodeResults.h"

#include "agent/core/KolvaAgent2Formatters.h"
#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "core/KolvaGuidText.h"

using nlohmann::json;

namespace {

// Turns the results of the node, posting-site, metrics and search tools into the JSON objects the
// tools return, one builder per result struct. Results start from s_makeOkResult, some with the
// permission fields added through s_okWith; the revision list and adjacent revision add only the
// awaiting-approval fields, paged site results go through s_makePageResult, and text search writes
// its status itself. Optional values become JSON null rather than being left out, and list
// builders map their elements through s_jsonArrayOf. hasMore is derived from whether a next cursor
// is present instead of being stored.
json s_optionalTime(const std::optional<int64_t>& time)
{
    // An absent time becomes null; a present one is formatted by s_fileTimeToIsoLocal.
    return time ? s_fileTimeToIsoLocal(*time) : json(nullptr);
}

json s_optionalInt(const std::optional<int64_t>& value)
{
    // An absent value becomes null, so the key still appears.
    return value ? json(*value) : json(nullptr);
}

// "hidden", "awaitingApproval" and the permission fields.
json s_okWith(const KolvaAgent2McpPermissionInfo& permission)
{
    json result = s_makeOkResult();
    s_addPermissionInfoFields(result, permission);
    return result;
}

} // namespace

json s_permissionRequestOf(const KolvaAgent2McpPermissionInfo& permission)
{
    // Builds the permission request from the scope, error code and target recorded in the
    // permission info.
    return s_makePermissionRequest(permission.requiredScope, permission.errorCode, permission.target);
}

json s_consultationSummaryToJson(const KolvaAgent2McpProvider::ConsultationSummary& summary)
{
    // Unset created, updated and write times become null; the char count is always written.
    json result = s_okWith(summary.permission);
    result["node"] = s_nodeRefToJson(summary.node);
    result["workNodeId"] = s_guidToString(summary.workNodeId);
    result["revisionNodeId"] = s_guidToString(summary.revisionNodeId);
    result["pathComponents"] = s_stringsToJson(summary.pathComponents);
    result["createdAt"] = s_optionalTime(summary.createdAt);
    result["updatedAt"] = s_optionalTime(summary.updatedAt);
    result["writeBeginAt"] = s_optionalTime(summary.writeBeginAt);
    result["writeEndAt"] = s_optionalTime(summary.writeEndAt);
    result["charCount"] = summary.charCount;
    return result;
}

json s_currentNodeDisplayNameToJson(const KolvaAgent2McpProvider::CurrentNodeDisplayName& name)
{
    // Carries hidden as its own flag rather than the permission fields s_okWith would add.
    json result = s_makeOkResult();
    result["hidden"] = name.hidden;
    result["node"] = s_nodeRefToJson(name.node);
    return result;
}

json s_allowedRootsToJson(const std::vector<KolvaAgent2McpProvider::AllowedRoot>& roots)
{
    return s_jsonArrayOf(roots, [](const KolvaAgent2McpProvider::AllowedRoot& root) {
        return json{{"role", root.role}, {"node", s_nodeRefToJson(root.node)}};
    });
}

json s_currentWorkToJson(const KolvaAgent2McpProvider::CurrentWork& work)
{
    json result = s_makeOkResult();
    result["work"] = s_nodeRefToJson(work.work);
    result["revision"] = s_optionalNodeRefToJson(work.revision);
    result["allowedRoots"] = s_allowedRootsToJson(work.allowedRoots);
    // The instruction key is written only when there is text, unlike the optional fields that
    // become null.
    if (!work.assistantInstruction.empty())
        result["assistantInstruction"] = work.assistantInstruction;
    return result;
}

json s_worksListToJson(const std::vector<KolvaAgent2McpNodeRef>& works)
{
    json result = s_makeOkResult();
    result["works"] = s_nodeRefsToJson(works);
    return result;
}

json s_revisionListToJson(const KolvaAgent2McpProvider::RevisionList& list)
{
    json result = s_makeOkResult();
    // Adds only the awaiting-approval fields, not the full permission fields from s_okWith; the
    // adjacent revision result below does the same.
    s_addAwaitingApprovalFields(result, list.permission);
    result["work"] = s_nodeRefToJson(list.work);
    result["draft"] = s_nodeRefToJson(list.draft);
    result["revisions"] = s_nodeRefsToJson(list.revisions);
    return result;
}

json s_revisionRootsToJson(const KolvaAgent2McpProvider::RevisionRoots& roots)
{
    json result = s_okWith(roots.permission);
    result["work"] = s_nodeRefToJson(roots.work);
    result["revision"] = s_nodeRefToJson(roots.revision);
    result["childCount"] = roots.childCount;
    return result;
}

json s_adjacentRevisionToJson(const KolvaAgent2McpProvider::AdjacentRevision& adjacent)
{
    json result = s_makeOkResult();
    s_addAwaitingApprovalFields(result, adjacent.permission);
    result["work"] = s_nodeRefToJson(adjacent.work);
    result["draft"] = s_nodeRefToJson(adjacent.draft);
    result["targetRevision"] = s_nodeRefToJson(adjacent.targetRevision);
    result["revision"] = s_optionalNodeRefToJson(adjacent.revision);
    return result;
}

json s_childEntryToJson(const KolvaAgent2McpProvider::ChildEntry& child)
{
    // displayName and kind become null when absent; the kind goes out as its name, not its number.
    return json{{"nodeId", s_guidToString(child.nodeId)},
                {"awaitingApproval", child.awaitingApproval},
                {"displayName", child.displayName ? json(*child.displayName) : json(nullptr)},
                {"kind", child.kind ? json(s_mcpNodeKindName(*child.kind)) : json(nullptr)}};
}

json s_childEntriesToJson(const std::vector<KolvaAgent2McpProvider::ChildEntry>& children)
{
    return s_jsonArrayOf(children, s_childEntryToJson);
}

json s_childrenPageToJson(const KolvaAgent2McpProvider::ChildrenPage& page)
{
    json result = s_okWith(page.permission);
    result["parentNodeId"] = s_guidToString(page.parentNodeId);
    result["children"] = s_childEntriesToJson(page.children);
    result["nextCursor"] = page.nextCursor;
    // hasMore is true exactly when nextCursor is non-empty, so an empty cursor marks the last
    // page.
    result["hasMore"] = !page.nextCursor.empty();
    result["refreshed"] = page.refreshed;
    result["sourceVersion"] = page.sourceVersion;
    // The visibility status goes out as its name.
    result["visibilityStatus"] = s_mcpVisibilityStatusName(page.visibilityStatus);
    if (!page.assistantInstruction.empty())
        result["assistantInstruction"] = page.assistantInstruction;
    return result;
}

json s_subtreeToJson(const KolvaAgent2McpProvider::Subtree& tree)
{
    json result = s_okWith(tree.permission);
    result["truncated"] = tree.truncated;
    result["nodes"] = s_nodeRefsToJson(tree.nodes);
    return result;
}

json s_nodeSummaryToJson(const KolvaAgent2McpProvider::NodeSummary& summary)
{
    json result = s_okWith(summary.permission);
    result["node"] = s_nodeRefToJson(summary.node);
    result["childCount"] = summary.childCount;
    return result;
}

json s_nodeContentToJson(const KolvaAgent2McpProvider::NodeContent& content)
{
    json result = s_okWith(content.permission);
    result["node"] = s_nodeRefToJson(content.node);
    result["content"] = content.content;
    result["nextLineOffset"] = content.nextLineOffset;
    // Here hasMore is copied from the struct, not derived from the offset.
    result["hasMore"] = content.hasMore;
    return result;
}

json s_openNodeResultToJson(const KolvaAgent2McpProvider::OpenNodeResult& open)
{
    json result = s_okWith(open.permission);
    result["requested"] = open.requested;
    result["node"] = s_nodeRefToJson(open.node);
    // Line and column are optional and become null when absent.
    result["line"] = s_optionalInt(open.line);
    result["column"] = s_optionalInt(open.column);
    return result;
}

namespace {

// Shared by title and kind search; only the key holding the query text differs, "query" for titles
// and "kind" for kinds.
json s_nodeSearchToJson(const KolvaAgent2McpProvider::NodeSearchPage& page, const char* queryKey)
{
    json result = s_okWith(page.permission);
    result["limited"] = page.limited;
    result["base"] = s_nodeRefToJson(page.base);
    result[queryKey] = page.query;
    result["matches"] = s_nodeRefsToJson(page.matches);
    result["nextCursor"] = page.nextCursor;
    result["hasMore"] = !page.nextCursor.empty();
    return result;
}

} // namespace

json s_titleSearchToJson(const KolvaAgent2McpProvider::NodeSearchPage& page)
{
    return s_nodeSearchToJson(page, "query");
}

json s_kindSearchToJson(const KolvaAgent2McpProvider::NodeSearchPage& page)
{
    return s_nodeSearchToJson(page, "kind");
}

json s_displayPathEntryToJson(const KolvaAgent2McpProvider::DisplayPathEntry& entry)
{
    // currentPathIndex becomes null when the entry has none.
    return json{{"node", s_nodeRefToJson(entry.node)},
                {"displayPath", s_stringsToJson(entry.displayPath)},
                {"displayPathText", entry.displayPathText},
                {"currentPathIndex", entry.currentPathIndex ? json(*entry.currentPathIndex) : json(nullptr)}};
}

json s_displayPathEntriesToJson(const std::vector<KolvaAgent2McpProvider::DisplayPathEntry>& entries)
{
    return s_jsonArrayOf(entries, s_displayPathEntryToJson);
}

json s_nodeRelationToJson(const KolvaAgent2McpProvider::NodeRelation& relation)
{
    json result = s_okWith(relation.permission);
    result["node"] = s_nodeRefToJson(relation.node);
    // A missing link target becomes null, while the three lists are always arrays, possibly empty.
    result["linkTo"] = relation.linkTo ? s_displayPathEntryToJson(*relation.linkTo) : json(nullptr);
    result["linkFrom"] = s_displayPathEntriesToJson(relation.linkFrom);
    result["relationTo"] = s_displayPathEntriesToJson(relation.relationTo);
    result["relationFrom"] = s_displayPathEntriesToJson(relation.relationFrom);
    return result;
}

json s_postingSiteSummaryToJson(const KolvaAgent2McpProvider::PostingSiteInfo& site)
{
    // A flat object without an ok status, used both as a list element and as the site header of a
    // publication page.
    return json{{"node", s_nodeRefToJson(site.node)},
                {"publicationCount", site.publicationCount},
                {"manuscriptCount", site.manuscriptCount},
                {"charCount", site.charCount},
                {"uniqueWorkCount", site.uniqueWorkCount},
                {"uniqueRevisionCount", site.uniqueRevisionCount},
                {"uniqueRevisionManuscriptCount", site.uniqueRevisionManuscriptCount},
                {"uniqueRevisionCharCount", site.uniqueRevisionCharCount}};
}

json s_publicationToJson(const KolvaAgent2McpProvider::PublicationInfo& publication)
{
    // firstPublishedAt is always formatted, not treated as optional; the published revision fields
    // are added afterwards.
    json result{{"publicationNode", s_optionalNodeRefToJson(publication.publicationNode)},
                {"synopsis", publication.synopsis},
                {"tagsJson", publication.tagsJson},
                {"publicationState", publication.publicationState},
                {"firstPublishedAt", s_fileTimeToIsoLocal(publication.firstPublishedAt)}};
    s_addPublishedRevisionFields(result, publication);
    return result;
}

json s_postingSitesToJson(const KolvaAgent2McpProvider::PostingSitePage& page)
{
    // The posting site root rides beside the list and becomes null when absent.
    return s_makePageResult(page, "postingSites", s_jsonArrayOf(page.postingSites, s_postingSiteSummaryToJson),
                            "postingSiteRoot", s_optionalNodeRefToJson(page.postingSiteRoot));
}

json s_postingSitePublicationsToJson(const KolvaAgent2McpProvider::PublicationPage& page)
{
    // Same page shape, with the site's own summary beside its publications.
    return s_makePageResult(page, "publications", s_jsonArrayOf(page.publications, s_publicationToJson),
                            "postingSite", s_postingSiteSummaryToJson(page.postingSite));
}

json s_postingSitePublicationToJson(const KolvaAgent2McpProvider::PublicationInfo& publication)
{
    json result = s_makeOkResult();
    result["publication"] = s_publicationToJson(publication);
    return result;
}

json s_metricsSummaryToJson(const KolvaAgent2McpProvider::MetricsSummary& summary)
{
    // targetDeadlineAt is always formatted. Remaining count, estimate, progress and average become
    // null when getMetrics leaves them unset: without a positive goal, or, for the average and
    // estimate, without manuscripts that have text.
    return json{{"elapsedMinutes", summary.elapsedMinutes},
                {"workMinutes", summary.workMinutes},
                {"utilizationRate", summary.utilizationRate},
                {"totalCharCount", summary.totalCharCount},
                {"goalChars", summary.goalChars},
                {"targetDeadlineAt", s_fileTimeToIsoLocal(summary.targetDeadlineAt)},
                {"remainingCharCount", s_optionalInt(summary.remainingCharCount)},
                {"remainingEpisodeEstimate", s_optionalDoubleToJson(summary.remainingEpisodeEstimate)},
                {"progressPercent", s_optionalDoubleToJson(summary.progressPercent)},
                {"averageManuscriptChars", s_optionalDoubleToJson(summary.averageManuscriptChars)},
                {"charsPerHour", summary.charsPerHour},
                {"manuscriptCount", summary.manuscriptCount},
                {"timedManuscriptCount", summary.timedManuscriptCount}};
}

json s_metricsManuscriptRowToJson(const KolvaAgent2McpProvider::MetricsManuscriptRow& row)
{
    // Folder section rows use the same keys as manuscript rows, keeping defaults for their time
    // figures.
    return json{{"section", row.section},
                {"node", s_nodeRefToJson(row.node)},
                {"charCount", row.charCount},
                {"workMinutes", row.workMinutes},
                {"charsPerHour", row.charsPerHour},
                {"simpleWorkMinutes", row.simpleWorkMinutes},
                {"overlapExcludedWorkMinutes", row.overlapExcludedWorkMinutes},
                {"simpleCharsPerHour", row.simpleCharsPerHour},
                {"overlapExcludedCharsPerHour", row.overlapExcludedCharsPerHour}};
}

json s_structureAnalysisRowToJson(const KolvaAgent2McpProvider::StructureAnalysisRow& row)
{
    // depth counts nesting below the manuscripts root, 0 for its direct children.
    return json{{"section", row.section},
                {"node", s_nodeRefToJson(row.node)},
                {"depth", row.depth},
                {"totalCharCount", row.totalCharCount},
                {"sceneCount", row.sceneCount},
                {"narrativeCharCount", row.narrativeCharCount},
                {"dialogueCharCount", row.dialogueCharCount}};
}

json s_dailyCharCountToJson(const KolvaAgent2McpProvider::DailyCharCount& day)
{
    return json{{"date", day.date}, {"charCount", day.charCount}};
}

json s_metricsToJson(const KolvaAgent2McpProvider::MetricsReport& report)
{
    json result = s_okWith(report.permission);
    // Every key is written even on a miss or a refusal, so revision, root and summary then carry
    // their defaults.
    result["noHit"] = report.noHit;
    result["noHitReason"] = report.noHitReason;
    result["targetNode"] = s_optionalNodeRefToJson(report.targetNode);
    result["revision"] = s_nodeRefToJson(report.revision);
    result["manuscriptsRoot"] = s_nodeRefToJson(report.manuscriptsRoot);
    result["title"] = report.title;
    result["summary"] = s_metricsSummaryToJson(report.summary);
    result["manuscripts"] = s_jsonArrayOf(report.manuscripts, s_metricsManuscriptRowToJson);
    result["structureAnalysis"] = s_jsonArrayOf(report.structureAnalysis, s_structureAnalysisRowToJson);
    result["daily"] = s_jsonArrayOf(report.daily, s_dailyCharCountToJson);
    return result;
}

json s_textSearchMatchToJson(const KolvaAgent2McpProvider::TextSearchMatch& match)
{
    const json fragments = s_jsonArrayOf(match.fragments, [](const KolvaAgent2McpProvider::TextSearchFragment& fragment) {
        // Each fragment pairs its text with whether it belongs to a hit.
        return json{{"text", fragment.text}, {"hit", fragment.hit}};
    });
    return json{{"node", s_nodeRefToJson(match.node)}, {"snippet", match.snippet}, {"fragments", fragments}};
}

json s_textSearchToJson(const KolvaAgent2McpProvider::TextSearchPage& page)
{
    // Starts from an empty object: the status is the result code, not "ok".
    json result = json::object();
    result["status"] = s_mcpResultCodeToString(page.status);
    result["errorCode"] = page.errorCode;
    result["message"] = page.message;
    result["assistantInstruction"] = page.assistantInstruction;
    s_addPermissionInfoFields(result, page.permission);
    result["base"] = s_nodeRefToJson(page.base);
    result["query"] = page.query;
    s_addPageFields(result, page);
    result["matches"] = s_jsonArrayOf(page.matches, s_textSearchMatchToJson);
    // scannedCount is written whatever the status.
    result["scannedCount"] = page.scannedCount;
    return result;
}
