// Node references, permission fields and the permission notice of the MCP tools.
#include "agent/mcp/KolvaAgent2McpPermissions.h"

#include "agent/core/IKolvaAgent2Callback.h"
#include "core/KolvaGuidText.h"
#include "model/outline/KolvaNodeKind.h"

using nlohmann::json;

namespace {

// Each thread has its own copy of this flag. While it is true, s_notifyPermissionRequired returns
// before it touches the result or sends anything.
thread_local bool t_dispatchInsideApprovalWait = false;

// This text goes both into the tool result and into the notification payload.
// s_addOutOfScopeInstruction finds it by substring, so a result never carries it twice.
constexpr const char* kOutOfScopeInstruction =
    "The requested Sorvandel MCP action is outside the current consultation scope. Do not retry this MCP tool call "
    "in the same turn. Tell the user that permission or scope expansion is required, then end the current reply. "
    "After the user grants permission or changes scope, retry only if it is still needed.";

// This notice is used only when the result has no non-empty string "message".
constexpr const char* kDefaultNoticeText = "相談相手が現在の相談範囲外を参照しようとしました。";

} // namespace

const char* s_mcpNodeKindName(uint32_t kind)
{
    return s_nodeKindName(kind);
}

// The GUID is written as text and the kind as its name, so the agent never sees the raw kind
// number.
json s_nodeRefToJson(const KolvaAgent2McpNodeRef& ref)
{
    return json{{"nodeId", s_guidToString(ref.nodeId)}, {"displayName", ref.displayName},
                {"kind", s_mcpNodeKindName(ref.kind)}};
}

// An absent reference becomes JSON null, so the member is still present rather than left out.
json s_optionalNodeRefToJson(const std::optional<KolvaAgent2McpNodeRef>& ref)
{
    return ref ? s_nodeRefToJson(*ref) : json(nullptr);
}

json s_nodeRefsToJson(const std::vector<KolvaAgent2McpNodeRef>& refs)
{
    // Starting from an explicit array means an empty vector gives [] instead of null.
    json array = json::array();
    for (const KolvaAgent2McpNodeRef& ref : refs)
        array.push_back(s_nodeRefToJson(ref));
    return array;
}

json s_stringsToJson(const std::vector<std::string>& strings)
{
    // As above, no strings gives [] rather than null.
    json array = json::array();
    for (const std::string& text : strings)
        array.push_back(text);
    return array;
}

KolvaAgent2McpNodeRef s_nodeRefOf(const KolvaOutlineState* outline, uint32_t index)
{
    // The node is copied by value, so the reference does not depend on the outline after this
    // returns.
    const KolvaOutlineNode node = outline->getNode(index);
    return KolvaAgent2McpNodeRef{node.m_data.m_nodeId, node.name(), node.kind()};
}

KolvaAgent2McpNodeRef s_mcpPermissionTarget(const KolvaAgent2McpNodeRef& node, const std::string& requiredScope)
{
    KolvaAgent2McpNodeRef target = node;
    // Only this exact scope string clears the name; any other scope, including an empty one, keeps
    // the full reference.
    if (requiredScope == "work_ai_permission")
        target.displayName.clear();
    return target;
}

void s_fillPermissionInfo(KolvaAgent2McpPermissionInfo& permission, const KolvaAgent2McpFilterState& filter,
                          const KolvaAgent2McpNodeChain& current, const KolvaAgent2McpNodeChain& requested,
                          const KolvaAgent2McpNodeRef& target, KolvaAgent2McpVaultFacts& facts)
{
    // The order matters: errorCode and target are both derived from the scope name computed here.
    permission.requiredScope = s_mcpRequiredScopeName(current, requested, filter.scope, facts);
    permission.errorCode = s_mcpScopeReasonCode(permission.requiredScope);
    permission.target = s_mcpPermissionTarget(target, permission.requiredScope);
}

KolvaAgent2McpJudgement s_judgeMcpNode(const KolvaAgent2McpFilterState& filter, const KolvaOutlineState* outline,
                                       uint32_t currentNode, uint32_t requestedNode, KolvaAgent2McpVaultFacts& facts)
{
    struct Copied {
        KolvaAgent2McpNodeChain current;
        KolvaAgent2McpNodeChain requested;
        KolvaAgent2McpNodeRef target;
    };
    // Both chains and the target are copied inside the callback, so nothing refers to the node
    // store once readNodes returns.
    Copied copied = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        Copied c{s_mcpNodeChain(nodes, currentNode), s_mcpNodeChain(nodes, requestedNode), {}};
        // An empty chain is taken to mean the node is absent, so the node store is indexed only
        // when the requested chain was found.
        if (!c.requested.empty()) {
            const KolvaOutlineNodeData& data = nodes[requestedNode].m_data;
            c.target = KolvaAgent2McpNodeRef{data.m_nodeId, data.m_name, data.m_kind};
        }
        return c;
    });
    // A missing node is reported as an exception, not as a verdict.
    if (copied.current.empty())
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    if (copied.requested.empty())
        throw std::runtime_error("要求ノードが見つかりません。");

    KolvaAgent2McpJudgement judgement;
    // This overwrites the OutOfScope default, so every path below starts from the filter's actual
    // answer.
    judgement.access = s_computeMcpAccess(filter, copied.current, copied.requested, facts);
    switch (judgement.access) {
    case KolvaAgent2McpAccess::Allowed:
        // Allowed leaves the permission at its defaults: both flags false, empty strings and no
        // target.
        break;
    case KolvaAgent2McpAccess::Hidden:
        judgement.permission.hidden = true;
        break;
    case KolvaAgent2McpAccess::OutOfScope:
        judgement.permission.permissionRequired = true;
        s_fillPermissionInfo(judgement.permission, filter, copied.current, copied.requested, copied.target, facts);
        break;
    default:
        // Any access value other than the three handled is treated as a broken filter, not as a
        // refusal.
        throw std::runtime_error("Agent2 MCP SecurityFilterの判定結果が不正です。");
    }
    return judgement;
}

void s_addPermissionFields(json& result, const std::string& requiredScope, const std::string& permissionReason,
                           const std::optional<KolvaAgent2McpNodeRef>& target)
{
    // Empty strings and an absent target leave the member out instead of writing "" or null.
    if (!requiredScope.empty())
        result["requiredScope"] = requiredScope;
    if (!permissionReason.empty())
        result["permissionReason"] = permissionReason;
    if (target)
        result["permissionTargetNode"] = s_nodeRefToJson(*target);
}

void s_addPermissionInfoFields(json& result, const KolvaAgent2McpPermissionInfo& permission)
{
    // "hidden" is always written, even when false.
    result["hidden"] = permission.hidden;
    s_addAwaitingApprovalFields(result, permission);
}

void s_addAwaitingApprovalFields(json& result, const KolvaAgent2McpPermissionInfo& permission)
{
    // "awaitingApproval" is always written. errorCode appears in the result under the name
    // "permissionReason".
    result["awaitingApproval"] = permission.permissionRequired;
    s_addPermissionFields(result, permission.requiredScope, permission.errorCode, permission.target);
}

json s_makePermissionRequest(const std::string& requiredScope, const std::string& reason,
                             const std::optional<KolvaAgent2McpNodeRef>& target)
{
    // The request uses the keys "reason" and "targetNode", which are the keys
    // s_notifyPermissionRequired reads. With everything empty it returns {}.
    json request = json::object();
    if (!requiredScope.empty())
        request["requiredScope"] = requiredScope;
    if (!reason.empty())
        request["reason"] = reason;
    if (target)
        request["targetNode"] = s_nodeRefToJson(*target);
    return request;
}

bool s_isAwaitingApproval(const json& result)
{
    if (!result.is_object())
        return false;
    auto it = result.find("awaitingApproval");
    // A string "true" or the number 1 gives false; only a JSON boolean counts.
    return it != result.end() && it->is_boolean() && it->get<bool>();
}

void s_addOutOfScopeInstruction(json& result)
{
    auto it = result.find("assistantInstruction");
    // There are three cases. Text already containing the instruction stays unchanged. Other
    // non-empty text gets the instruction after a newline. A missing, non-string or empty member
    // is replaced outright.
    if (it != result.end() && it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        if (text.find(kOutOfScopeInstruction) != std::string::npos)
            return;
        if (!text.empty()) {
            *it = text + "\n" + kOutOfScopeInstruction;
            return;
        }
    }
    result["assistantInstruction"] = kOutOfScopeInstruction;
}

void s_notifyPermissionRequired(IKolvaAgent2Callback* callback, IKolvaAgent2* provider, const std::string& toolName,
                                json& result, const json& permissionRequest, const std::string& approvalId)
{
    // This returns before any change, so the result is modified only when it awaits approval
    // outside the approval wait.
    if (t_dispatchInsideApprovalWait || !s_isAwaitingApproval(result))
        return;
    s_addOutOfScopeInstruction(result);
    std::string notice = kDefaultNoticeText;
    if (auto it = result.find("message"); it != result.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        notice = it->get<std::string>();

    // These are the fallbacks. The empty requiredScope is a placeholder that the steps below try
    // to fill.
    json payload{{"ok", false},
                 {"status", "permission_required"},
                 {"tool", toolName},
                 {"requiredScope", ""},
                 {"reason", "out_of_scope"},
                 {"message", notice},
                 {"assistantInstruction", kOutOfScopeInstruction}};
    if (!approvalId.empty())
        payload["approvalId"] = approvalId;
    // The request's members take precedence over the result's for requiredScope and targetNode.
    // Members that are not strings, or not objects for targetNode, are ignored.
    if (permissionRequest.is_object()) {
        for (const char* key : {"requiredScope", "reason"}) {
            if (auto it = permissionRequest.find(key); it != permissionRequest.end() && it->is_string())
                payload[key] = *it;
        }
        if (auto it = permissionRequest.find("targetNode"); it != permissionRequest.end() && it->is_object())
            payload["targetNode"] = *it;
    }
    // The result's requiredScope is used only if the request gave none. For example, a request
    // without requiredScope and a result with "requiredScope":"x" gives "x".
    if (payload["requiredScope"].get_ref<const std::string&>().empty()) {
        if (auto it = result.find("requiredScope"); it != result.end() && it->is_string())
            payload["requiredScope"] = *it;
    }
    // The result's permissionReason overrides the reason unconditionally. Precedence is
    // permissionReason, then the request's reason, then "out_of_scope".
    if (auto it = result.find("permissionReason"); it != result.end() && it->is_string())
        payload["reason"] = *it;
    // The target is chosen in order from the request's targetNode, the result's
    // permissionTargetNode, and the result's "node".
    if (!payload.contains("targetNode")) {
        if (auto it = result.find("permissionTargetNode"); it != result.end() && it->is_object())
            payload["targetNode"] = *it;
        else if (auto node = result.find("node"); node != result.end() && node->is_object())
            payload["targetNode"] = *node;
    }
    // Without a callback the result has already received the instruction, but no notification is
    // sent.
    if (callback == nullptr)
        return;
    // The payload is dumped compactly, and the replace handler substitutes invalid UTF-8 instead
    // of throwing during the dump.
    callback->onSystemNotification(
        provider, KolvaAgent2SystemNotification{KolvaAgent2SystemNotificationKind::PermissionRequired, notice,
                                                payload.dump(-1, ' ', false, json::error_handler_t::replace), false});
}

bool s_isMcpDispatchInsideApprovalWait()
{
    return t_dispatchInsideApprovalWait;
}

void s_setMcpDispatchInsideApprovalWait(bool inside)
{
    // This affects only the calling thread; other threads keep their own value.
    t_dispatchInsideApprovalWait = inside;
}
