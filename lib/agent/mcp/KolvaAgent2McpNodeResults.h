// The JSON builders of the node tools' results (current node and work, works and
// revisions, children and subtrees, one node). Pure functions of their records; every
// key is written in every case, refused nodes as the unfilled reference.
#pragma once

#include "agent/mcp/KolvaAgent2McpProvider.h"

#include <nlohmann/json.hpp>

#include <vector>

nlohmann::json s_consultationSummaryToJson(const KolvaAgent2McpProvider::ConsultationSummary& summary);
nlohmann::json s_currentNodeDisplayNameToJson(const KolvaAgent2McpProvider::CurrentNodeDisplayName& name);
nlohmann::json s_allowedRootsToJson(const std::vector<KolvaAgent2McpProvider::AllowedRoot>& roots);
nlohmann::json s_currentWorkToJson(const KolvaAgent2McpProvider::CurrentWork& work);
nlohmann::json s_worksListToJson(const std::vector<KolvaAgent2McpNodeRef>& works);
nlohmann::json s_revisionListToJson(const KolvaAgent2McpProvider::RevisionList& list);
nlohmann::json s_revisionRootsToJson(const KolvaAgent2McpProvider::RevisionRoots& roots);
nlohmann::json s_adjacentRevisionToJson(const KolvaAgent2McpProvider::AdjacentRevision& adjacent);
nlohmann::json s_childEntryToJson(const KolvaAgent2McpProvider::ChildEntry& child);
nlohmann::json s_childEntriesToJson(const std::vector<KolvaAgent2McpProvider::ChildEntry>& children);
nlohmann::json s_childrenPageToJson(const KolvaAgent2McpProvider::ChildrenPage& page);
nlohmann::json s_subtreeToJson(const KolvaAgent2McpProvider::Subtree& tree);
nlohmann::json s_nodeSummaryToJson(const KolvaAgent2McpProvider::NodeSummary& summary);
nlohmann::json s_nodeContentToJson(const KolvaAgent2McpProvider::NodeContent& content);
nlohmann::json s_openNodeResultToJson(const KolvaAgent2McpProvider::OpenNodeResult& result);
nlohmann::json s_displayPathEntryToJson(const KolvaAgent2McpProvider::DisplayPathEntry& entry);
nlohmann::json s_displayPathEntriesToJson(const std::vector<KolvaAgent2McpProvider::DisplayPathEntry>& entries);
nlohmann::json s_nodeRelationToJson(const KolvaAgent2McpProvider::NodeRelation& relation);
nlohmann::json s_postingSiteSummaryToJson(const KolvaAgent2McpProvider::PostingSiteInfo& site);
// The members a contest entry and a posting-site publication share: the posting site, the
// published revision and the revision it was made from, each with its display name, and
// the published revision's manuscript and character counts.
template <typename Row>
void s_addPublishedRevisionFields(nlohmann::json& result, const Row& row)
{
    result.update(nlohmann::json{{"postingSite", s_optionalNodeRefToJson(row.postingSite)},
                                 {"postingSiteDisplayName", row.postingSiteDisplayName},
                                 {"publishedRevision", s_nodeRefToJson(row.publishedRevision)},
                                 {"publishedDisplayName", row.publishedDisplayName},
                                 {"revision", s_optionalNodeRefToJson(row.revision)},
                                 {"revisionDisplayName", row.revisionDisplayName},
                                 {"manuscriptCount", row.manuscriptCount},
                                 {"charCount", row.charCount}});
}
nlohmann::json s_publicationToJson(const KolvaAgent2McpProvider::PublicationInfo& publication);
nlohmann::json s_postingSitesToJson(const KolvaAgent2McpProvider::PostingSitePage& page);
nlohmann::json s_postingSitePublicationsToJson(const KolvaAgent2McpProvider::PublicationPage& page);
nlohmann::json s_postingSitePublicationToJson(const KolvaAgent2McpProvider::PublicationInfo& publication);
nlohmann::json s_metricsSummaryToJson(const KolvaAgent2McpProvider::MetricsSummary& summary);
nlohmann::json s_metricsManuscriptRowToJson(const KolvaAgent2McpProvider::MetricsManuscriptRow& row);
nlohmann::json s_structureAnalysisRowToJson(const KolvaAgent2McpProvider::StructureAnalysisRow& row);
nlohmann::json s_dailyCharCountToJson(const KolvaAgent2McpProvider::DailyCharCount& day);
nlohmann::json s_metricsToJson(const KolvaAgent2McpProvider::MetricsReport& report);
nlohmann::json s_textSearchMatchToJson(const KolvaAgent2McpProvider::TextSearchMatch& match);
nlohmann::json s_textSearchToJson(const KolvaAgent2McpProvider::TextSearchPage& page);
nlohmann::json s_titleSearchToJson(const KolvaAgent2McpProvider::NodeSearchPage& page);
nlohmann::json s_kindSearchToJson(const KolvaAgent2McpProvider::NodeSearchPage& page);
// The request the permission notice carries for a refused record.
nlohmann::json s_permissionRequestOf(const KolvaAgent2McpPermissionInfo& permission);
