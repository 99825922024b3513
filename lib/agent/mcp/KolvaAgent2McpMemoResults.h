// The JSON builders of the memo, image memo, contest and consultation history tools. Pure
// functions of their records; every key is written in every case, times as local time
// text with the zone offset (null when unset), unfilled references as the null GUID.
#pragma once

#include "agent/mcp/KolvaAgent2McpProvider.h"

#include <nlohmann/json.hpp>

#include <vector>

nlohmann::json s_aiMemoEntryToJson(const KolvaAgent2McpProvider::AiMemoEntry& entry);
nlohmann::json s_aiMemoEntriesToJson(const std::vector<KolvaAgent2McpProvider::AiMemoEntry>& entries);
nlohmann::json s_aiMemoContentToJson(const KolvaAgent2McpProvider::AiMemoContent& content);
nlohmann::json s_aiMemoStatusToJson(const KolvaAgent2McpProvider::AiMemoStatus& status);
nlohmann::json s_nodeAiWorkStatusToJson(const KolvaAgent2McpProvider::NodeAiWorkStatus& status);
nlohmann::json s_memoCreatedToJson(const KolvaAgent2McpProvider::CreatedMemo& created);
// A refused base writes "awaitingApproval" and the permission fields beside the page.
nlohmann::json s_aiMemoSearchToJson(const KolvaAgent2McpProvider::AiMemoSearchPage& page);
nlohmann::json s_unresolvedAiOrdersToJson(const KolvaAgent2McpProvider::AiMemoTreePage& page);
nlohmann::json s_aiMemoTreeToJson(const KolvaAgent2McpProvider::AiMemoTreePage& page);
// The error result when the image was refused, else the created memo and its media.
nlohmann::json s_imageMemoCreatedToJson(const KolvaAgent2McpProvider::CreatedImageMemo& created);

nlohmann::json s_koboSummaryToJson(const KolvaAgent2McpProvider::KoboSummary& summary);
nlohmann::json s_koboEntryToJson(const KolvaAgent2McpProvider::KoboEntryRow& entry);
nlohmann::json s_koboEventToJson(const KolvaAgent2McpProvider::KoboEventRow& event);
nlohmann::json s_kobosToJson(const KolvaAgent2McpProvider::KoboPage& page);
nlohmann::json s_koboToJson(const KolvaAgent2McpProvider::KoboDetail& detail);
nlohmann::json s_koboEventsToJson(const KolvaAgent2McpProvider::KoboEvents& events);
nlohmann::json s_createdKoboToJson(const KolvaAgent2McpNodeRef& node);
nlohmann::json s_koboEventPeriodToJson(const KolvaAgent2McpProvider::KoboEventUpdate& update);

nlohmann::json s_historyMessagesToJson(const KolvaAgent2McpProvider::ConsultationHistoryPage& page);
void s_consultationHistoryToJson(nlohmann::json& result, const KolvaAgent2McpProvider::ConsultationHistoryPage& page);
