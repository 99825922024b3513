// Node references and the permission information every tool result record carries, their
// JSON, and the permission notice sent when a tool result waits for the user's approval.
// The notice is skipped while the thread-local dispatch flag is set: the approval wait
// around the dispatcher sets it and reports parked calls itself.
#pragma once

#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "platform/KolvaGuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class IKolvaAgent2;
class IKolvaAgent2Callback;

// How tools name a node to the agent. An unfilled reference is the null GUID, "" and Null.
struct KolvaAgent2McpNodeRef {
    GUID nodeId;
    std::string displayName;
    uint32_t kind = 0;
};

// Why a node was refused; part of every tool result record.
struct KolvaAgent2McpPermissionInfo {
    bool hidden = false;
    bool permissionRequired = false;
    std::string requiredScope;
    std::string errorCode;
    std::optional<KolvaAgent2McpNodeRef> target;
};

// The kind's name, "Unknown" above 42: the text of every "kind" member.
const char* s_mcpNodeKindName(uint32_t kind);

nlohmann::json s_nodeRefToJson(const KolvaAgent2McpNodeRef& ref);
nlohmann::json s_optionalNodeRefToJson(const std::optional<KolvaAgent2McpNodeRef>& ref);
nlohmann::json s_nodeRefsToJson(const std::vector<KolvaAgent2McpNodeRef>& refs);
nlohmann::json s_stringsToJson(const std::vector<std::string>& strings);
// The reference of a live node; throws as KolvaOutlineState::getNode does.
KolvaAgent2McpNodeRef s_nodeRefOf(const KolvaOutlineState* outline, uint32_t index);

// The refused node as a permission names it. A node closed by its work's AI permission
// (required scope "work_ai_permission") keeps its identifier and kind but not its name:
// no grant opens it, and its name is the work's material (a registration's name is the
// manuscript's).
KolvaAgent2McpNodeRef s_mcpPermissionTarget(const KolvaAgent2McpNodeRef& node, const std::string& requiredScope);

// Fills requiredScope, errorCode and target of an out-of-scope node's permission: the scope
// the filter's base scope lacks (its temporary revision grant is not added: the name says
// what the base scope lacks), that scope's reason code, and the node as the permission
// names it (s_mcpPermissionTarget).
void s_fillPermissionInfo(KolvaAgent2McpPermissionInfo& permission, const KolvaAgent2McpFilterState& filter,
                          const KolvaAgent2McpNodeChain& current, const KolvaAgent2McpNodeChain& requested,
                          const KolvaAgent2McpNodeRef& target, KolvaAgent2McpVaultFacts& facts);

// The verdict of one requested node, with its permission information filled when refused.
struct KolvaAgent2McpJudgement {
    KolvaAgent2McpAccess access = KolvaAgent2McpAccess::OutOfScope;
    KolvaAgent2McpPermissionInfo permission;
};
// The whole pattern of a reading tool for one node: verdict, then for OutOfScope the
// required scope, reason and target; for Hidden the flag. Chains are copied under the
// outline's shared lock, the vault facts read after it is released.
KolvaAgent2McpJudgement s_judgeMcpNode(const KolvaAgent2McpFilterState& filter, const KolvaOutlineState* outline,
                                       uint32_t currentNode, uint32_t requestedNode, KolvaAgent2McpVaultFacts& facts);

// Adds "hidden", "awaitingApproval" and, when present, "requiredScope", "permissionReason"
// and "permissionTargetNode".
void s_addPermissionInfoFields(nlohmann::json& result, const KolvaAgent2McpPermissionInfo& permission);
// The same without "hidden": the refusal of a page whose base or revision needs the user's
// approval (a hidden one is left out of the page instead).
void s_addAwaitingApprovalFields(nlohmann::json& result, const KolvaAgent2McpPermissionInfo& permission);
void s_addPermissionFields(nlohmann::json& result, const std::string& requiredScope,
                           const std::string& permissionReason, const std::optional<KolvaAgent2McpNodeRef>& target);
nlohmann::json s_makePermissionRequest(const std::string& requiredScope, const std::string& reason,
                                       const std::optional<KolvaAgent2McpNodeRef>& target);
// True only for an object whose "awaitingApproval" is the boolean true.
bool s_isAwaitingApproval(const nlohmann::json& result);
void s_addOutOfScopeInstruction(nlohmann::json& result);
void s_notifyPermissionRequired(IKolvaAgent2Callback* callback, IKolvaAgent2* provider, const std::string& toolName,
                                nlohmann::json& result, const nlohmann::json& permissionRequest,
                                const std::string& approvalId);

// The approval wait sets the flag on its thread while it runs the dispatcher.
bool s_isMcpDispatchInsideApprovalWait();
void s_setMcpDispatchInsideApprovalWait(bool inside);
