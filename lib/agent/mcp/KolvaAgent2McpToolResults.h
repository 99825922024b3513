// The JSON builders of the tool results served here (guidance, rules, skills, Agent
// Memory), the memory record as agents and the page see it, the approval-prompt labels,
// and the created-memo history records. Pure functions of their records.
#pragma once

#include "agent/mcp/KolvaAgent2McpProvider.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

nlohmann::json s_userGuidanceToJson(const KolvaAgent2McpProvider::UserGuidance& guidance);
nlohmann::json s_grandRuleToJson(const std::string& content);
nlohmann::json s_skillListToJson(const std::vector<KolvaAgent2McpProvider::SkillListEntry>& skills);
nlohmann::json s_skillToJson(const KolvaAgent2McpProvider::SkillInfo& skill);
nlohmann::json s_agentMemoryRecallToJson(const KolvaAgent2McpProvider::RecallResult& recall);
nlohmann::json s_agentMemoryProposalToJson(const KolvaAgent2McpProvider::AgentMemoryProposalResult& proposal);
nlohmann::json s_memoryFilterResultToJson(uint32_t filteredCount);

// One memory: pendingAction only when not "none", supersedesMemoryId only when set,
// expiresAt only when > 0; the source "user_explicit" is written "user".
nlohmann::json s_agentMemoryRecordToJson(const KolvaAgentMemory& memory);
std::string s_memoryPendingActionLabel(const std::string& pendingAction);
std::string s_memorySourceLabel(const std::string& source, const std::string& confidence);
nlohmann::json s_agentMemoryProposalPayloadToJson(const KolvaAgentMemory& memory, const std::string& prompt);

// The created-memo history item and its action.
std::string s_makeMemoSavedMessage(const KolvaAgent2McpNodeRef& node, const char* label);
nlohmann::json s_makeMemoCreatedAction(const KolvaAgent2McpNodeRef& node);
nlohmann::json s_makeImageMemoCreatedAction(const KolvaAgent2McpNodeRef& node, const GUID& mediaId);

// The fixed tool-guide text, without the generated tool list.
const char* s_mcpToolGuideText();
// "- `sorvandel.<name>` (read-only): <description>\n" or "(write): ".
void s_appendToolGuideLine(std::string& guide, const KolvaAgent2McpProvider::ToolInfo& row);
