// The MCP JSON-RPC service of the agent providers; see the header.
#include "agent/mcp/KolvaAgent2McpJsonRpcService.h"

#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "platform/KolvaDebugOutput.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <string_view>

using nlohmann::json;

namespace {

// s_makeAgent2PublicToolName adds this prefix and s_stripAgent2PublicToolPrefix removes it before
// a name is compared with the bare names below, e.g. "sorvandel.get_summary" against
// "get_summary".
constexpr std::string_view kPublicPrefix = "sorvandel.";

// The exposed tools of LM Studio, in the order its chat request lists them.
constexpr std::array<std::string_view, 12> kLmStudioTools = {
    "get_summary",      "get_current_work",   "get_recent_consultation_history",
    "get_revision_roots", "get_children",     "get_node_summary",
    "get_node_content", "find_node_by_title", "search_text",
    "get_ai_memo_tree", "get_ai_memo",        "put_memo"};

// Accepts any object with any members. Every provider tool but search_text gets it, and so does
// every Codex entry built by s_makeCodexMcpToolEntry.
json s_openSchema()
{
    return json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", true}};
}

// destructiveHint is false for every tool, read-only or not. readOnlyHint comes from
// ToolInfo::readOnly, and the two hand-written Codex image tools pass false.
json s_annotations(const std::string& publicName, bool readOnly)
{
    return json{{"title", publicName}, {"readOnlyHint", readOnly}, {"destructiveHint", false}};
}

// A described string property, shared by the hand-written input schemas below.
json s_describedString(const char* description)
{
    return json{{"type", "string"}, {"description", description}};
}

// A whole number of "maxCharacters" as the caller may give it: a non-negative integer, or a
// non-empty string of decimal digits, up to 2^63-1. Anything else counts as not given.
bool s_readWholeNumber(const json& value, uint64_t& out)
{
    // The cap keeps every accepted value within int64_t, so the digit string "9223372036854775808"
    // is refused while "9223372036854775807" is accepted.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // nlohmann stores a non-negative parsed integer as unsigned, so most JSON integers take this
    // branch and only those above kMax fail.
    if (value.is_number_unsigned()) {
        out = value.get<uint64_t>();
        return out <= kMax;
    }
    // Reached by values stored as signed, such as negatives: -5 returns false and the caller
    // treats maxCharacters as not given.
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number < 0)
            return false;
        out = static_cast<uint64_t>(number);
        return true;
    }
    // Floats such as 3.0 or 3.5, booleans, null, arrays and objects all end here as not given.
    if (!value.is_string())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty())
        return false;
    uint64_t number = 0;
    // Any sign, space or other non-digit refuses the whole string, while leading zeros are
    // accepted: "007" gives 7.
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // The check runs before the multiply, so overflow never happens. number*10+digit stays
        // within kMax exactly when number <= (kMax-digit)/10. For example, at 922337203685477580 a
        // following digit 7 passes and gives kMax, but 8 is refused.
        if (number > (kMax - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    out = number;
    return true;
}

} // namespace

// --- Envelopes and entries --------------------------------------------------------------------

json s_makeJsonRpcResult(const json& request, json result)
{
    // The id is echoed whatever its type. A request without one, or a request that is not an
    // object, gets an envelope with id null.
    const json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The error envelope uses the same id rule as s_makeJsonRpcResult. code and message go into the
// standard JSON-RPC error member.
json s_makeJsonRpcError(const json& request, int code, const char* message)
{
    const json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The whole tool result is serialised by s_dumpToolResult into one text content item, and isError
// is the only structured signal of failure.
json s_makeMcpToolCallResult(const json& toolResult, bool isError)
{
    return json{{"content", json::array({{{"type", "text"}, {"text", s_dumpToolResult(toolResult)}}})},
                {"isError", isError}};
}

json s_wrapMcpToolResult(const json& toolResult)
{
    // Only a string status equal to "error" marks the call as failed. A missing status, or a
    // status of another type, counts as success.
    const bool isError = toolResult.is_object() && toolResult.contains("status") &&
                         toolResult["status"].is_string() && toolResult["status"].get_ref<const std::string&>() == "error";
    return s_makeMcpToolCallResult(toolResult, isError);
}

std::string s_makeAgent2PublicToolName(const std::string& name)
{
    return std::string(kPublicPrefix) + name;
}

std::string s_stripAgent2PublicToolPrefix(const std::string& name)
{
    // compare(0, n, prefix) is well defined for names shorter than the prefix. A name without the
    // prefix comes back unchanged, so bare names work too.
    if (name.compare(0, kPublicPrefix.size(), kPublicPrefix) == 0)
        return name.substr(kPublicPrefix.size());
    return name;
}

json s_makeMcpToolInputSchema(const std::string& bareName)
{
    // Only search_text gets a closed schema, with baseNodeId and query required and limit bounded
    // to 1..100. Other tools stay open.
    if (bareName != "search_text")
        return s_openSchema();
    return json{{"type", "object"},
                {"additionalProperties", false},
                {"required", {"baseNodeId", "query"}},
                {"properties",
                 {{"baseNodeId", s_describedString("UUID of the base node returned by Sorvandel tools.")},
                  {"query", s_describedString("Body text search query.")},
                  {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
                  {"cursor", s_describedString("Opaque cursor returned by a previous search_text call.")}}}};
}

// Codex entries always get the open schema, even for search_text, unlike s_makeMcpToolEntry.
json s_makeCodexMcpToolEntry(const KolvaAgent2McpProvider::ToolInfo& tool)
{
    const std::string name = s_makeAgent2PublicToolName(tool.name);
    return json{{"name", name},
                {"description", tool.description},
                {"annotations", s_annotations(name, tool.readOnly)},
                {"inputSchema", s_openSchema()}};
}

json s_makeMcpToolEntry(const KolvaAgent2McpProvider::ToolInfo& tool)
{
    const std::string name = s_makeAgent2PublicToolName(tool.name);
    return json{{"name", name},
                {"description", tool.description},
                {"annotations", s_annotations(name, tool.readOnly)},
                {"inputSchema", s_makeMcpToolInputSchema(tool.name)}};
}

// This entry is not in listTools. _toolsList appends it only for the Codex flavour. The schema
// requires only parentNodeId and displayName, so it demands neither imageGenerationId nor
// generatedImagePath.
json s_makeCodexPutImageMemoToolEntry()
{
    const std::string name = s_makeAgent2PublicToolName("put_image_memo");
    return json{
        {"name", name},
        {"description",
         "Codex-only image handoff. Prefer imageGenerationId from a Codex imageGeneration item; do not guess "
         "filenames such as _image_id_.png. generatedImagePath is only for an exact PNG path. If Codex imagegen "
         "succeeded but no imageGenerationId or exact path is visible to you, call "
         "sorvandel.salvage_generated_images in the same turn."},
        {"annotations", s_annotations(name, false)},
        {"inputSchema",
         {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"parentNodeId", "displayName"}},
          {"properties",
           {{"parentNodeId", s_describedString("Visible UUID of the parent node that will receive the AI memo.")},
            {"displayName", s_describedString("AI memo title.")},
            {"imageGenerationId",
             s_describedString("Exact imageGeneration id such as ig_... from the Codex imageGeneration item. Use "
                               "this for Codex imagegen results.")},
            {"generatedImagePath",
             s_describedString("Exact full path of a PNG. Do not pass placeholder or guessed names.")},
            {"body", s_describedString("Optional memo body text placed below the image.")},
            {"prompt", s_describedString("Optional generation prompt note placed below the memo body.")}}}}}};
}

// Also Codex-only. _startCodexTool answers it through m_codexImages.salvage when that is set;
// otherwise the call goes to the provider like any other name.
json s_makeCodexSalvageImagesToolEntry()
{
    const std::string name = s_makeAgent2PublicToolName("salvage_generated_images");
    return json{
        {"name", name},
        {"description",
         "Codex-only generated image salvage. Use after Codex imagegen when imageGenerationId or an exact PNG path "
         "is not visible. Save unconsumed PNGs from the current Codex generated_images thread folder as Sorvandel "
         "AI image memos, then delete only files that were saved successfully."},
        {"annotations", s_annotations(name, false)},
        {"inputSchema",
         {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"parentNodeId"}},
          {"properties",
           {{"parentNodeId",
             s_describedString("Visible UUID of the parent node that will receive the recovered AI image memo(s).")},
            {"displayNamePrefix",
             s_describedString("Optional memo title prefix. Multiple images receive a numeric suffix.")},
            {"body", s_describedString("Optional memo body text placed below each recovered image.")},
            {"limit",
             {{"type", "integer"}, {"description", "Optional maximum number of newest PNGs to recover."}}}}}}}};
}

// The result decides the consumed flag given to settleImageMemo. It is true only for status "ok"
// with a non-empty string node.nodeId, and only when neither hidden nor awaitingApproval is true.
bool s_isImageMemoCreated(const json& toolResult)
{
    if (!toolResult.is_object() || toolResult.value("status", json()) != "ok")
        return false;
    // value() on an object returns a copy of the member, or null when the member is absent, and
    // null fails the is_object check.
    const json node = toolResult.value("node", json());
    if (!node.is_object() || !node.contains("nodeId") || !node["nodeId"].is_string() ||
        node["nodeId"].get_ref<const std::string&>().empty())
        return false;
    return toolResult.value("hidden", json()) != true && toolResult.value("awaitingApproval", json()) != true;
}

// --- LM Studio exposure -------------------------------------------------------------------

bool s_isLmStudioExposedTool(const std::string& bareName)
{
    // An exact match on the bare name, so a prefixed name must be stripped first, as _startTool
    // does.
    for (const std::string_view tool : kLmStudioTools)
        if (bareName == tool)
            return true;
    return false;
}

// The same twelve names with the public prefix added, in kLmStudioTools order.
std::vector<std::string> s_makeLmStudioAllowedTools()
{
    std::vector<std::string> names;
    names.reserve(kLmStudioTools.size());
    for (const std::string_view tool : kLmStudioTools)
        names.push_back(s_makeAgent2PublicToolName(std::string(tool)));
    return names;
}

// This is shaped as a tool result, not a JSON-RPC error. Its "error" status makes
// s_wrapMcpToolResult set isError.
json s_makeLmStudioToolNotAllowedResult(const std::string& errorCode)
{
    return json{{"status", "error"},
                {"errorCode", errorCode},
                {"message", "LM StudioにはこのSorvandel MCP toolを公開していません。"}};
}

// Only get_node_content and get_ai_memo are limited. Arguments of every other tool come back as
// given, and non-object arguments become an empty object.
json s_limitLmStudioToolArguments(int64_t contextLength, const std::string& bareName, const json& arguments)
{
    json args = arguments.is_object() ? arguments : json::object();
    if (bareName != "get_node_content" && bareName != "get_ai_memo")
        return args;
    // maxLines is dropped for these two tools even when the context length is unknown.
    args.erase("maxLines");
    // A context length of zero or less leaves maxCharacters exactly as the caller gave it.
    if (contextLength < 1)
        return args;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The limit is three quarters of the context length, with a floor of 1. Lengths above kMax/3
    // skip the multiply so it cannot overflow, and the result is then capped at 2^32-1. For
    // example, 8192 gives 6144, and 1 gives 0, raised to 1.
    int64_t limit = contextLength > kMax / 3 ? kMax : std::max<int64_t>(contextLength * 3 / 4, 1);
    limit = std::min<int64_t>(limit, 4294967295LL);
    uint64_t given = 0;
    // 6000 is a common model default rather than a choice fitted to this context.
    const bool keep = args.contains("maxCharacters") && s_readWholeNumber(args["maxCharacters"], given) &&
                      given != 6000 && given <= static_cast<uint64_t>(limit);
    if (!keep)
        args["maxCharacters"] = static_cast<uint64_t>(limit);
    return args;
}

// The bearer token is referred to by environment-variable name rather than placed in the config.
// An empty url throws before anything is built.
json s_makeCodexMcpServerConfig(const std::string& url, bool enabled)
{
    if (url.empty())
        throw std::runtime_error("Agent2 Codex MCP server URLが空です。");
    return json{{"enabled", enabled},
                {"url", url},
                {"bearer_token_env_var", "SORVANDEL_MCP_TOKEN"},
                {"startup_timeout_sec", 3},
                {"tool_timeout_sec", 600},
                {"default_tools_approval_mode", "approve"}};
}

// --- The service ----------------------------------------------------------------------------

KolvaAgent2McpJsonRpcService::KolvaAgent2McpJsonRpcService(KolvaAgent2ProviderBase& provider,
                                                           KolvaAgent2ProviderType flavour)
    : m_provider(provider), m_flavour(flavour)
{
}

// The flavour filters the provider's list. LmStudio keeps only its twelve tools; Codex keeps every
// tool with an open schema and appends the two image tools last; other flavours list every tool
// with its schema.
json KolvaAgent2McpJsonRpcService::_toolsList() const
{
    json tools = json::array();
    for (const KolvaAgent2McpProvider::ToolInfo& tool : KolvaAgent2McpProvider::listTools()) {
        switch (m_flavour) {
        case KolvaAgent2ProviderType::Codex:
            tools.push_back(s_makeCodexMcpToolEntry(tool));
            break;
        case KolvaAgent2ProviderType::LmStudio:
            if (s_isLmStudioExposedTool(tool.name))
                tools.push_back(s_makeMcpToolEntry(tool));
            break;
        default:
            tools.push_back(s_makeMcpToolEntry(tool));
            break;
        }
    }
    if (m_flavour == KolvaAgent2ProviderType::Codex) {
        tools.push_back(s_makeCodexPutImageMemoToolEntry());
        tools.push_back(s_makeCodexSalvageImagesToolEntry());
    }
    return json{{"tools", std::move(tools)}};
}

// This does nothing when prepareImageMemo named no path or no settle callback is set. consumed
// says whether a memo really took the image.
void KolvaAgent2McpJsonRpcService::_settleImage(const std::string& imagePath, bool consumed)
{
    if (!imagePath.empty() && m_codexImages.settleImageMemo)
        m_codexImages.settleImageMemo(imagePath, consumed);
}

// The request and the response are traced under the same handled or unhandled tag.
void KolvaAgent2McpJsonRpcService::_trace(const json& request, const json& response, bool handled)
{
    if (!m_trace)
        return;
    const char* state = handled ? "handled" : "unhandled";
    m_trace("mcp/receive", state, request);
    m_trace("mcp/send", state, response);
}

// Without mayPark the provider call blocks and always yields a result. With it, beginMcpTool may
// instead hand back a parked call, leaving result to be produced later.
KolvaAgent2McpJsonRpcService::ToolStart
KolvaAgent2McpJsonRpcService::_startProviderTool(const std::string& name, const json& arguments,
                                                 const KolvaManualResetEvent* abortEvent, bool mayPark)
{
    ToolStart start;
    if (!mayPark) {
        start.result = m_provider.callMcpTool(name, arguments, abortEvent);
        return start;
    }
    KolvaAgent2ProviderBase::McpToolStart begun = m_provider.beginMcpTool(name, arguments, abortEvent);
    start.result = std::move(begun.result);
    start.parked = std::move(begun.parked);
    return start;
}

KolvaAgent2McpJsonRpcService::ToolStart
KolvaAgent2McpJsonRpcService::_startCodexTool(const std::string& name, const json& arguments,
                                              const KolvaManualResetEvent* abortEvent, bool mayPark)
{
    // Both prefixed and bare names reach the same comparisons.
    const std::string bare = s_stripAgent2PublicToolPrefix(name);
    // Salvage bypasses the provider and never parks, even when mayPark is true.
    if (bare == "salvage_generated_images" && m_codexImages.salvage)
        return {m_codexImages.salvage(arguments), nullptr, {}};
    if (bare != "put_image_memo" || !m_codexImages.prepareImageMemo)
        return _startProviderTool(name, arguments, abortEvent, mayPark);

    // prepareImageMemo may rewrite the arguments and name an image path. A non-null errorResult
    // answers the call directly, and the provider is never called.
    CodexImageTools::Prepared prepared = m_codexImages.prepareImageMemo(arguments);
    if (!prepared.errorResult.is_null())
        return {prepared.errorResult, nullptr, {}};
    ToolStart start;
    // If the provider throws, the prepared image is settled as not consumed before the exception
    // continues.
    try {
        start = _startProviderTool(name, prepared.arguments, abortEvent, mayPark);
    } catch (...) {
        _settleImage(prepared.imagePath, false);
        throw;
    }
    // A parked call settles its image when it ends.
    if (start.parked)
        start.imagePath = prepared.imagePath;
    else
        _settleImage(prepared.imagePath, s_isImageMemoCreated(start.result));
    return start;
}

KolvaAgent2McpJsonRpcService::ToolStart
KolvaAgent2McpJsonRpcService::_startTool(const std::string& name, const json& arguments,
                                         const KolvaManualResetEvent* abortEvent, bool mayPark)
{
    // Flavours other than Codex and LmStudio pass names and arguments to the provider untouched.
    switch (m_flavour) {
    case KolvaAgent2ProviderType::Codex:
        return _startCodexTool(name, arguments, abortEvent, mayPark);
    case KolvaAgent2ProviderType::LmStudio: {
        const std::string bare = s_stripAgent2PublicToolPrefix(name);
        // An unexposed tool gets an error tool result rather than a JSON-RPC error, and the
        // provider never sees the call.
        if (!s_isLmStudioExposedTool(bare))
            return {s_makeLmStudioToolNotAllowedResult("tool_not_allowed"), nullptr, {}};
        // Without a context-length callback the length is 0, so s_limitLmStudioToolArguments
        // leaves maxCharacters alone.
        const int64_t context = m_contextLength ? m_contextLength() : 0;
        return _startProviderTool(name, s_limitLmStudioToolArguments(context, bare, arguments), abortEvent, mayPark);
    }
    default:
        return _startProviderTool(name, arguments, abortEvent, mayPark);
    }
}

// One tools/call parked for the user's approval, as the endpoint keeps it.
class KolvaAgent2McpJsonRpcService::ParkedToolCall final : public IKolvaAgent2McpParkedRequest {
public:
    // The constructor keeps its own copy of the request so resume and withdraw can build and trace
    // the answer later. It moves in the parked call and the image path from start.
    ParkedToolCall(KolvaAgent2McpJsonRpcService& service, const json& request, ToolStart start,
                   const KolvaManualResetEvent* abortEvent)
        : m_service(service), m_request(request), m_call(std::move(start.parked)),
          m_imagePath(std::move(start.imagePath)), m_abortEvent(abortEvent)
    {
    }
    // Destroying an unfinished call withdraws it. Because this is a destructor, a throw from
    // withdraw is only logged.
    ~ParkedToolCall() override
    {
        if (m_ended)
            return;
        try {
            withdraw();
        } catch (...) {
            s_debugOutput("[Agent2 MCP] a parked tool call could not be withdrawn.");
        }
    }

    // The endpoint's wake callback is handed to the provider for this parked call.
    void setWake(std::function<void()> wake) override
    {
        KolvaAgent2ProviderBase::s_setMcpToolWake(*m_call, std::move(wake));
    }
    // This asks the provider, with the abort event of the original request, whether the call can
    // now be finished.
    bool isDue() override { return m_service.m_provider.isMcpToolDue(*m_call, m_abortEvent); }
    json& resume(json& response) override
    {
        // m_ended is set before finishing, so the destructor never withdraws a call that resume
        // has already taken, even if finishMcpTool throws.
        m_ended = true;
        json result;
        try {
            result = m_service.m_provider.finishMcpTool(*m_call, m_abortEvent);
        } catch (...) {
            // Ends without an answer: out of the table, whatever step failed.
            m_service.m_provider.withdrawMcpTool(*m_call);
            m_service._settleImage(m_imagePath, false);
            throw;
        }
        // The image counts as consumed only when the finished result passes s_isImageMemoCreated.
        m_service._settleImage(m_imagePath, s_isImageMemoCreated(result));
        response = s_makeJsonRpcResult(m_request, s_wrapMcpToolResult(result));
        m_service._trace(m_request, response, true);
        return response;
    }
    // This can be called directly or from the destructor. Either way the call leaves the provider
    // and its image is settled as not consumed.
    void withdraw() override
    {
        m_ended = true;
        m_service.m_provider.withdrawMcpTool(*m_call);
        m_service._settleImage(m_imagePath, false);
        // The answer nobody receives, as a stopped wait would have given it.
        const json cancelled = s_makeApprovalCancelledResult();
        m_service._trace(m_request, s_makeJsonRpcResult(m_request, s_wrapMcpToolResult(cancelled)), true);
    }

private:
    KolvaAgent2McpJsonRpcService& m_service;
    const json m_request;
    // This is never null here, because _answer builds a ParkedToolCall only after checking
    // start.parked.
    const std::shared_ptr<KolvaAgent2ProviderBase::ParkedMcpCall> m_call;
    const std::string m_imagePath;
    const KolvaManualResetEvent* const m_abortEvent;
    // This guards against a second withdrawal, by the destructor, after resume or withdraw has
    // run.
    bool m_ended = false;
};

// With parked null, _startTool gets mayPark false, so every call is answered before this returns.
json& KolvaAgent2McpJsonRpcService::handleMcpRequest(json& response, const json& request,
                                                     const KolvaManualResetEvent* abortEvent)
{
    return _answer(response, request, abortEvent, nullptr);
}

// The result is non-null only for a tools/call that parked. In that case response is left
// untouched and nothing is traced until resume or withdraw.
std::unique_ptr<IKolvaAgent2McpParkedRequest>
KolvaAgent2McpJsonRpcService::startMcpRequest(json& response, const json& request,
                                              const KolvaManualResetEvent* abortEvent)
{
    std::unique_ptr<IKolvaAgent2McpParkedRequest> parked;
    _answer(response, request, abortEvent, &parked);
    return parked;
}

json& KolvaAgent2McpJsonRpcService::_answer(json& response, const json& request, const KolvaManualResetEvent* abortEvent,
                                            std::unique_ptr<IKolvaAgent2McpParkedRequest>* parked)
{
    // Activity is noted for every request, including malformed ones.
    m_provider.noteMcpActivity();
    bool handled = true;
    const auto answer = [&]() -> json {
        // The "jsonrpc" member is not looked at: agents that leave it out or write another
        // version still get their answer, always as a 2.0 envelope.
        if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
            handled = false;
            return s_makeJsonRpcError(request, -32600, "Invalid Request");
        }
        const std::string& method = request["method"].get_ref<const std::string&>();
        const json params = request.value("params", json());
        // The client's protocolVersion is echoed when it is a string; otherwise 2024-11-05 is
        // answered.
        if (method == "initialize") {
            std::string version = "2024-11-05";
            if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string())
                version = params["protocolVersion"].get<std::string>();
            return s_makeJsonRpcResult(request, json{{"protocolVersion", version},
                                                     {"capabilities", {{"tools", json::object()}}},
                                                     {"serverInfo", {{"name", "sorvandel"}, {"version", "agent2"}}}});
        }
        if (method == "tools/list")
            return s_makeJsonRpcResult(request, _toolsList());
        if (method == "tools/call") {
            // A missing or non-string name gets JSON-RPC's Invalid params code. Missing or
            // non-object arguments become an empty object instead.
            if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
                handled = false;
                return s_makeJsonRpcError(request, -32602, "Invalid params");
            }
            const json arguments =
                params.contains("arguments") && params["arguments"].is_object() ? params["arguments"] : json::object();
            // Parking is allowed only on the startMcpRequest path, where parked points at the
            // caller's slot.
            ToolStart start = _startTool(params["name"].get<std::string>(), arguments, abortEvent, parked != nullptr);
            if (start.parked) {
                *parked = std::make_unique<ParkedToolCall>(*this, request, std::move(start), abortEvent);
                // This placeholder is discarded, because the check below returns before answered
                // is used.
                return json();
            }
            return s_makeJsonRpcResult(request, s_wrapMcpToolResult(start.result));
        }
        if (method == "ping")
            return s_makeJsonRpcResult(request, json::object());
        // Any other method, notifications included, gets a Method not found error with the id rule
        // above.
        handled = false;
        return s_makeJsonRpcError(request, -32601, "Method not found");
    };
    json answered = answer();
    // A parked call is traced once it ends.
    if (parked != nullptr && *parked)
        return response;
    response = std::move(answered);
    _trace(request, response, handled);
    return response;
}
