// The JSON-RPC service of the three agent flavours, reached through a running loopback
// endpoint over the shared test vault.
#include "agent/mcp/KolvaAgent2McpJsonRpcService.h"

#include "agent/mcp/KolvaMcpTestHttp.h"
#include "core/KolvaGuidText.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <thread>

using namespace kolva_test;
using nlohmann::json;
using Type = KolvaAgent2ProviderType;

namespace {

// Fixture for the JSON-RPC tests: it inherits a running loopback endpoint and `rpc` from
// McpEndpointFixture. It adds `trace` and `traced`, which record what the service reports, and
// small helpers for building `tools/call` requests and reading the JSON inside a tool result.
class KolvaAgent2McpJsonRpcServiceTest : public McpEndpointFixture {
protected:
    // Every exchange the service traces, as "phase state".
    void recordTrace()
    {
        // The trace callback can be invoked on the endpoint's thread while the test thread reads
        // `trace`, so both vectors are touched only under `traceMutex`. Each exchange adds one
        // "phase state" line to `trace` and the matching message to `traced`, at the same index.
        endpoint->service.setTrace([this](const char* phase, const char* state, const json& message) {
            std::lock_guard lock(traceMutex);
            trace.push_back(std::string(phase) + " " + state);
            traced.push_back(message);
        });
    }
    // Wraps `params` in a complete 2.0 `tools/call` envelope; every request made through this
    // helper carries id 1 unless another id is passed.
    json callTool(const json& params, int id = 1)
    {
        return rpc({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}});
    }
    // A tool's own JSON comes back serialised as the text of the first content item. This
    // re-parses that text so tests can compare fields such as `status` or `errorCode`; it throws
    // if the response has no such item.
    static json toolText(const json& response) { return json::parse(response["result"]["content"][0]["text"].get<std::string>()); }

    // Guards `trace` and `traced`, which the endpoint thread writes and the test thread reads.
    std::mutex traceMutex;
    std::vector<std::string> trace;
    std::vector<json> traced;
};

// Each malformed request must still come back in a 2.0 envelope that carries the caller's id. The
// error code picks out which check failed: -32600 for a bad envelope, -32602 for bad `tools/call`
// params, -32601 for an unknown method.
TEST_F(KolvaAgent2McpJsonRpcServiceTest, EnvelopesAndErrorCodesCarryTheRequestId)
{
    startEndpoint(Type::ClaudeCode);
    recordTrace();
    // One row per request shape; `code` is the expected JSON-RPC error code.
    struct Case {
        const char* name;
        json request;
        int code; // 0: a result
    };
    const std::vector<Case> cases = {
        {"no method", {{"jsonrpc", "2.0"}, {"id", 41}}, -32600},
        {"method not a string", {{"id", "s"}, {"method", 5}}, -32600},
        {"tools/call without params", {{"id", 42}, {"method", "tools/call"}}, -32602},
        {"tools/call with a numeric name", {{"id", 43}, {"method", "tools/call"}, {"params", {{"name", 7}}}}, -32602},
        {"tools/call with params not an object", {{"id", 44}, {"method", "tools/call"}, {"params", json::array()}},
         -32602},
        {"client notification sent with an id", {{"id", 45}, {"method", "notifications/initialized"}}, -32601},
        {"method names are case-sensitive", {{"id", 46}, {"method", "Ping"}}, -32601},
        {"ping", {{"id", 47}, {"method", "ping"}}, 0},
        {"null id", {{"id", nullptr}, {"method", "ping"}}, 0},
        // The "jsonrpc" member is ignored (null here: no "jsonrpc" member at all); the answer is
        // still a 2.0 envelope.
        {"version 1.0", {{"jsonrpc", "1.0"}, {"id", 48}, {"method", "ping"}}, 0},
        {"version as a number", {{"jsonrpc", 2.0}, {"id", 49}, {"method", "ping"}}, 0},
        {"no version", {{"jsonrpc", nullptr}, {"id", 50}, {"method", "ping"}}, 0},
        {"no version, no method", {{"jsonrpc", nullptr}, {"id", 51}}, -32600},
    };
    // The trace is cleared for each case, so the receive/send pair asserted below belongs to this
    // request alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(traceMutex);
            trace.clear();
        }
        // Rows without a "jsonrpc" member get "2.0" added, while a null member is removed
        // entirely. This lets the table state version cases explicitly and leave every other row
        // short.
        json request = c.request;
        if (!request.contains("jsonrpc"))
            request["jsonrpc"] = "2.0";
        else if (request["jsonrpc"].is_null())
            request.erase("jsonrpc");
        // `rpc` sends the request through the running endpoint and returns the parsed response
        // body.
        const json response = rpc(request);
        EXPECT_EQ(response["jsonrpc"], "2.0");
        EXPECT_EQ(response["id"], c.request["id"]);
        if (c.code == 0) {
            EXPECT_EQ(response["result"], json::object());
            EXPECT_FALSE(response.contains("error"));
        } else {
            EXPECT_EQ(response["error"]["code"], c.code) << response.dump();
            EXPECT_FALSE(response.contains("result"));
        }
        // A request answered with a result is traced as "handled" on both receive and send; one
        // answered with an error is traced as "unhandled" on both.
        const char* state = c.code == 0 ? "handled" : "unhandled";
        std::lock_guard lock(traceMutex);
        EXPECT_EQ(trace, (std::vector<std::string>{std::string("mcp/receive ") + state, std::string("mcp/send ") + state}));
    }
    // An id that is not a valid JSON-RPC id type, here an array, is emitted as null in the error
    // envelope.
    EXPECT_EQ(s_makeJsonRpcError(json::array(), -32600, "Invalid Request")["id"], nullptr);

    // A body that is neither an object nor a batch is no request: "Invalid Request", id null.
    for (const json& value : {json("ping"), json(7), json(nullptr), json(true)}) {
        SCOPED_TRACE(value.dump());
        // Each of these bodies is a JSON scalar: a string, a number, null or a boolean. None can
        // carry an id, so the reply's id is null and the whole response is compared exactly.
        const json response = rpc(value);
        EXPECT_EQ(response, (json{{"jsonrpc", "2.0"}, {"id", nullptr},
                                  {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}));
    }
}

// `protocolVersion` is echoed only when it is a string. A number, missing params, and params that
// are themselves a string all fall back to "2024-11-05". The rest of the initialize result is
// fixed.
TEST_F(KolvaAgent2McpJsonRpcServiceTest, InitializeEchoesAStringProtocolVersionOnly)
{
    startEndpoint(Type::Codex);
    // Each pair is the `params` value to send (null means the member is left out) and the version
    // expected back.
    for (const auto& [params, expected] : std::vector<std::pair<json, std::string>>{
             {json{{"protocolVersion", "2099-01-01"}}, "2099-01-01"},
             {json{{"protocolVersion", 20250618}}, "2024-11-05"},
             {json(), "2024-11-05"},
             {json("2025-06-18"), "2024-11-05"}}) {
        json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
        if (!params.is_null())
            request["params"] = params;
        const json response = rpc(request);
        EXPECT_EQ(response["result"], (json{{"protocolVersion", expected},
                                            {"capabilities", {{"tools", json::object()}}},
                                            {"serverInfo", {{"name", "sorvandel"}, {"version", "agent2"}}}}))
            << params.dump();
    }
}

// Tools are listed per provider type, checked against the shared catalog from
// `KolvaAgent2McpProvider::listTools`. `Type::Codex` gets the whole catalog plus two image tools.
// `Type::ClaudeCode` gets exactly the catalog. `Type::LmStudio` gets only its exposed subset.
TEST_F(KolvaAgent2McpJsonRpcServiceTest, EachFlavourListsItsOwnTools)
{
    const std::vector<KolvaAgent2McpProvider::ToolInfo> catalog = KolvaAgent2McpProvider::listTools();
    auto names = [](const json& tools) {
        std::vector<std::string> out;
        for (const json& tool : tools)
            out.push_back(tool["name"]);
        return out;
    };

    startEndpoint(Type::Codex);
    // The cursor is accepted and ignored: the whole list comes back in one page, with no
    // `nextCursor`.
    const json codex = rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}, {"params", {{"cursor", "x"}}}})["result"];
    EXPECT_FALSE(codex.contains("nextCursor"));
    // The two extra entries are appended after the catalog: `put_image_memo` at index
    // `catalog.size()`, and `salvage_generated_images` last.
    ASSERT_EQ(codex["tools"].size(), catalog.size() + 2);
    EXPECT_EQ(codex["tools"][0], s_makeCodexMcpToolEntry(catalog[0]));
    EXPECT_EQ(codex["tools"][0]["annotations"],
              (json{{"title", "sorvandel." + catalog[0].name}, {"readOnlyHint", catalog[0].readOnly}, {"destructiveHint", false}}));
    // The first extra entry is checked through its input schema: which path it accepts and which
    // two arguments it requires.
    const json& put = codex["tools"][catalog.size()];
    EXPECT_EQ(put["name"], "sorvandel.put_image_memo");
    EXPECT_EQ(put["inputSchema"]["properties"]["generatedImagePath"]["description"],
              "Exact full path of a PNG. Do not pass placeholder or guessed names.");
    EXPECT_EQ(put["inputSchema"]["required"], json({"parentNodeId", "displayName"}));
    EXPECT_EQ(codex["tools"].back()["name"], "sorvandel.salvage_generated_images");
    EXPECT_EQ(codex["tools"].back()["inputSchema"]["properties"]["limit"]["type"], "integer");
    // The same catalog tool gets a schema with `additionalProperties` true under `Type::Codex` but
    // false under `Type::ClaudeCode`, as checked further down.
    for (const json& tool : codex["tools"]) {
        if (tool["name"] == "sorvandel.search_text") {
            EXPECT_EQ(tool["inputSchema"]["additionalProperties"], true) << "Codex gets the open schema";
        }
    }

    // Calling `startEndpoint` again replaces the endpoint, so the following requests reach a
    // `Type::ClaudeCode` service.
    startEndpoint(Type::ClaudeCode);
    const json claude = rpc({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}})["result"]["tools"];
    // Here the list must match the catalog entry for entry, in order, as built by
    // `s_makeMcpToolEntry`.
    ASSERT_EQ(claude.size(), catalog.size());
    for (size_t i = 0; i < catalog.size(); ++i)
        EXPECT_EQ(claude[i], s_makeMcpToolEntry(catalog[i]));
    for (const json& tool : claude) {
        if (tool["name"] != "sorvandel.search_text")
            continue;
        EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
        EXPECT_EQ(tool["inputSchema"]["required"], json({"baseNodeId", "query"}));
        EXPECT_EQ(tool["inputSchema"]["properties"]["limit"],
                  (json{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}));
    }

    // `Type::LmStudio` exposes only the tools for which `s_isLmStudioExposedTool` is true, kept in
    // catalog order.
    startEndpoint(Type::LmStudio);
    const json lmStudio = rpc({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}})["result"]["tools"];
    // The 12 exposed tools, listed in catalog order (the chat request's own list has its own).
    std::vector<std::string> exposedInCatalogOrder;
    // Builds the expected names by filtering the catalog and adding the "sorvandel." prefix,
    // mirroring how the listing names tools.
    for (const auto& tool : catalog)
        if (s_isLmStudioExposedTool(tool.name))
            exposedInCatalogOrder.push_back("sorvandel." + tool.name);
    EXPECT_EQ(names(lmStudio), exposedInCatalogOrder);
    // The allowed list holds the same twelve names as the listing but in its own order. Both are
    // sorted before they are compared, while its own first and last entries are checked as they
    // stand.
    std::vector<std::string> allowed = s_makeLmStudioAllowedTools();
    std::sort(allowed.begin(), allowed.end());
    std::sort(exposedInCatalogOrder.begin(), exposedInCatalogOrder.end());
    EXPECT_EQ(exposedInCatalogOrder, allowed);
    EXPECT_EQ(s_makeLmStudioAllowedTools().size(), 12u);
    EXPECT_EQ(s_makeLmStudioAllowedTools().front(), "sorvandel.get_summary");
    EXPECT_EQ(s_makeLmStudioAllowedTools().back(), "sorvandel.put_memo");
}

// Both the bare and the "sorvandel."-prefixed name reach the same tool. Whatever the tool returns
// is wrapped into an MCP result with a text content item; a failing tool still yields a result,
// not a JSON-RPC error.
TEST_F(KolvaAgent2McpJsonRpcServiceTest, ToolCallsReachTheToolLayerAndWrapItsResult)
{
    startEndpoint(Type::ClaudeCode);
    recordTrace();
    // The same tool is called twice, once by bare name with explicit empty arguments and once by
    // prefixed name with no arguments, so the two outputs can be compared.
    const json bare = callTool({{"name", "get_summary"}, {"arguments", json::object()}});
    const json prefixed = callTool({{"name", "sorvandel.get_summary"}});
    EXPECT_EQ(bare["result"]["isError"], false);
    EXPECT_EQ(toolText(bare)["status"], "ok");
    EXPECT_EQ(toolText(bare), toolText(prefixed)) << "one tool behind both names";
    EXPECT_EQ(bare["result"]["content"][0]["type"], "text");
    // Arguments that are not an object reach the tool as {} (the dispatcher refuses a
    // non-object, so an "ok" shows they were replaced).
    EXPECT_EQ(toolText(callTool({{"name", "get_summary"}, {"arguments", json::array({1})}}))["status"], "ok");
    EXPECT_EQ(toolText(callTool({{"name", "get_summary"}, {"arguments", "text"}}))["status"], "ok");
    // A tool failure is a result with isError, never a JSON-RPC error.
    const json unknown = callTool({{"name", "sorvandel.no_such_tool"}});
    // `isError` is set on the wrapped result, while the tool's own `errorCode` stays inside the
    // text payload.
    EXPECT_EQ(unknown["result"]["isError"], true);
    EXPECT_EQ(toolText(unknown)["errorCode"], "unknown_tool");
    // Every exchange in this test, including the unknown tool, was traced as "handled", because
    // each one got a result.
    std::lock_guard lock(traceMutex);
    for (const std::string& line : trace)
        EXPECT_NE(line.find(" handled"), std::string::npos) << line;

    // One row: a raw tool result and the `isError` flag expected after wrapping.
    struct Wrap {
        json result;
        bool isError;
    };
    // Only an object whose `status` is exactly the string "error" is flagged. Other statuses, a
    // non-string status, an array that contains such an object, and an empty object all stay
    // `isError` false.
    for (const Wrap& c : std::vector<Wrap>{{{{"status", "error"}, {"errorCode", "x"}}, true},
                                           {{{"status", "permission_required"}}, false},
                                           {{{"status", "limited"}}, false},
                                           {{{"status", "ok"}}, false},
                                           {{{"status", 1}}, false},
                                           {json::array({{{"status", "error"}}}), false},
                                           {json::object(), false}}) {
        // Wrapping keeps the payload intact: the text round-trips through `json::parse` back to
        // the original result.
        const json wrapped = s_wrapMcpToolResult(c.result);
        EXPECT_EQ(wrapped["isError"], c.isError) << c.result.dump();
        EXPECT_EQ(json::parse(wrapped["content"][0]["text"].get<std::string>()), c.result);
    }
}

// Under `Type::LmStudio`, a catalog tool that is not exposed is refused before dispatch, so no
// activity phase is emitted for it. An exposed tool still runs and does emit phases.
TEST_F(KolvaAgent2McpJsonRpcServiceTest, LmStudioRefusesToolsItDoesNotExposeWithoutRunningThem)
{
    startEndpoint(Type::LmStudio);
    // Drains any phases left over from endpoint startup, so the emptiness check below sees only
    // what this call produced.
    takePhases();
    const json refused = callTool({{"name", "sorvandel.get_metrics"}, {"arguments", json::object()}});
    EXPECT_EQ(refused["result"]["isError"], true);
    // The refusal body is exactly what `s_makeLmStudioToolNotAllowedResult` builds for
    // "tool_not_allowed".
    EXPECT_EQ(toolText(refused), s_makeLmStudioToolNotAllowedResult("tool_not_allowed"));
    EXPECT_EQ(toolText(refused)["message"], "LM StudioにはこのSorvandel MCP toolを公開していません。");
    EXPECT_TRUE(takePhases().empty()) << "no tool ran, so no activity notice";

    // Sent by bare name: the exposure check accepts unprefixed names too.
    const json allowed = callTool({{"name", "get_summary"}});
    EXPECT_EQ(allowed["result"]["isError"], false);
    EXPECT_FALSE(takePhases().empty());
}

// `s_limitLmStudioToolArguments` caps `maxCharacters` for the node-content and memo tools at three
// quarters of the context, which is 6144 for 8192. Absent, negative, fractional, non-numeric and
// exactly-6000 values become that cap. Fitting values are kept as given, and `maxLines` is always
// removed.
TEST(KolvaAgent2McpLmStudioLimits, NodeContentAndMemoAreBoundedByTheContext)
{
    struct Case {
        const char* name;
        int64_t context;
        json arguments;
        json expected;
    };
    const json base{{"nodeId", "n"}};
    // Returns `base` merged with `extra`, so each row states only the arguments that differ.
    auto with = [&](json extra) {
        json args = base;
        args.update(extra);
        return args;
    };
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Worked bounds: a context of 1 gives 3/4 rounded down to 0, which is raised to a minimum of
    // 1. The maximum int64 context is clamped at 4294967295. A context of 0 applies no cap at all
    // and only drops `maxLines`.
    const std::vector<Case> cases = {
        {"none given", 8192, base, with({{"maxCharacters", 6144u}})},
        {"the common 6000 default", 8192, with({{"maxCharacters", 6000}}), with({{"maxCharacters", 6144u}})},
        {"over three quarters", 8192, with({{"maxCharacters", 10000}}), with({{"maxCharacters", 6144u}})},
        {"a fitting number is kept", 8192, with({{"maxCharacters", 2000}}), with({{"maxCharacters", 2000}})},
        {"a fitting digit string stays a string", 8192, with({{"maxCharacters", "2000"}}),
         with({{"maxCharacters", "2000"}})},
        {"exactly three quarters is kept", 8192, with({{"maxCharacters", 6144}}), with({{"maxCharacters", 6144}})},
        {"negative counts as not given", 8192, with({{"maxCharacters", -5}}), with({{"maxCharacters", 6144u}})},
        {"a fraction counts as not given", 8192, with({{"maxCharacters", 20.5}}), with({{"maxCharacters", 6144u}})},
        {"other text counts as not given", 8192, with({{"maxCharacters", "20a"}}), with({{"maxCharacters", 6144u}})},
        {"maxLines always goes", 8192, with({{"maxLines", 10}, {"maxCharacters", 100}}),
         with({{"maxCharacters", 100}})},
        {"no context: only maxLines goes", 0, with({{"maxLines", 10}, {"maxCharacters", 6000}}),
         with({{"maxCharacters", 6000}})},
        {"a tiny context still allows one", 1, base, with({{"maxCharacters", 1u}})},
        {"a huge context stops at 2^32-1", kMax, base, with({{"maxCharacters", 4294967295u}})},
    };
    // Both capped tools get the same treatment for every row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* tool : {"get_node_content", "get_ai_memo"})
            EXPECT_EQ(s_limitLmStudioToolArguments(c.context, tool, c.arguments), c.expected) << tool;
    }
    const json args = with({{"maxLines", 3}});
    // Other tools get their arguments back unchanged, `maxLines` included.
    EXPECT_EQ(s_limitLmStudioToolArguments(8192, "get_children", args), args) << "other tools are untouched";
    // Arguments that are not an object come back as an empty object, even for tools that are
    // otherwise untouched.
    EXPECT_EQ(s_limitLmStudioToolArguments(8192, "get_children", json::array()), json::object());
}

// The server config written for `Type::Codex` names the environment variable that holds the bearer
// token, never the token itself. It also fixes the timeouts and the approval mode, and `enabled`
// follows the flag.
TEST(KolvaAgent2McpCodexConfig, ServerEntryNamesTheTokenVariableNeverTheToken)
{
    EXPECT_EQ(s_makeCodexMcpServerConfig("http://127.0.0.1:5/mcp", true),
              (json{{"enabled", true},
                    {"url", "http://127.0.0.1:5/mcp"},
                    {"bearer_token_env_var", "SORVANDEL_MCP_TOKEN"},
                    {"startup_timeout_sec", 3},
                    {"tool_timeout_sec", 600},
                    {"default_tools_approval_mode", "approve"}}));
    EXPECT_EQ(s_makeCodexMcpServerConfig("u", false)["enabled"], false);
    // An empty URL throws `std::runtime_error`; reaching the `FAIL` line means nothing was thrown.
    try {
        s_makeCodexMcpServerConfig("", true);
        FAIL() << "an empty URL is refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Agent2 Codex MCP server URLが空です。");
    }
    // Only the exact "sorvandel." prefix is removed. A bare "sorvandel" with no dot, or another
    // namespace, is returned unchanged.
    EXPECT_EQ(s_stripAgent2PublicToolPrefix("sorvandel.get_summary"), "get_summary");
    EXPECT_EQ(s_stripAgent2PublicToolPrefix("sorvandel"), "sorvandel");
    EXPECT_EQ(s_stripAgent2PublicToolPrefix("other.get_summary"), "other.get_summary");
}

// Under `Type::Codex`, the two image tools are handed to callbacks installed through
// `setCodexImageTools`. Salvage goes straight to its callback. `put_image_memo` runs its prepare
// callback first, then the tool, and then reports to the settle callback whether the image was
// consumed.
TEST_F(KolvaAgent2McpJsonRpcServiceTest, CodexImageToolsGoThroughTheProvidersHandOff)
{
    startEndpoint(Type::Codex);
    std::vector<std::pair<std::string, bool>> settled;
    std::vector<json> salvaged;
    KolvaAgent2McpJsonRpcService::CodexImageTools tools;
    // Records the arguments salvage received and answers with a fixed ok result of 0 saved images.
    tools.salvage = [&](const json& arguments) {
        salvaged.push_back(arguments);
        return json{{"status", "ok"}, {"saved", 0}};
    };
    // Refuses when `imageGenerationId` is absent. It always sets `generatedImagePath` to a file
    // that does not exist, so a call that gets past preparation fails inside the tool.
    tools.prepareImageMemo = [&](const json& arguments) {
        KolvaAgent2McpJsonRpcService::CodexImageTools::Prepared prepared;
        if (!arguments.contains("imageGenerationId"))
            prepared.errorResult = json{{"status", "error"}, {"errorCode", "invalid_arguments"}, {"message", "no id"}};
        prepared.arguments = arguments;
        prepared.arguments["generatedImagePath"] = (v.dir.path() / "missing.png").string();
        prepared.imagePath = prepared.arguments["generatedImagePath"];
        return prepared;
    };
    // Records each settled path together with its consumed flag.
    tools.settleImageMemo = [&](const std::string& path, bool consumed) { settled.emplace_back(path, consumed); };
    endpoint->service.setCodexImageTools(tools);
    takePhases();

    // Salvage gets the caller's arguments unchanged, and its result is wrapped like any tool
    // result.
    const json salvage = callTool({{"name", "sorvandel.salvage_generated_images"}, {"arguments", {{"parentNodeId", "p"}}}});
    EXPECT_EQ(toolText(salvage)["saved"], 0);
    ASSERT_EQ(salvaged.size(), 1u);
    EXPECT_EQ(salvaged[0], (json{{"parentNodeId", "p"}}));
    EXPECT_TRUE(takePhases().empty()) << "salvage does not pass through the tool dispatcher";

    // With no `imageGenerationId`, prepare returns an error result. That result is answered
    // directly: nothing is settled and no tool runs.
    const json refused = callTool({{"name", "put_image_memo"}, {"arguments", {{"displayName", "x"}}}});
    EXPECT_EQ(toolText(refused)["errorCode"], "invalid_arguments");
    EXPECT_TRUE(settled.empty());
    EXPECT_TRUE(takePhases().empty()) << "a refused hand-off runs nothing";

    // A real manuscript serves as parent, so that of the checks covered here only the missing
    // image file makes the call fail.
    const std::string parent = s_guidToString(v.idOf(v.manuscript1));
    const json failed = callTool({{"name", "sorvandel.put_image_memo"},
                                  {"arguments", {{"parentNodeId", parent}, {"displayName", "絵"}, {"imageGenerationId", "ig_1"}}}});
    EXPECT_EQ(failed["result"]["isError"], true) << failed.dump();
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].first, (v.dir.path() / "missing.png").string());
    EXPECT_FALSE(settled[0].second) << "a memo not created leaves the image not consumed";

    // A memo counts as created only if all of these hold: status is "ok", `node.nodeId` is
    // non-empty, it is not awaiting approval, and it is not hidden.
    EXPECT_TRUE(s_isImageMemoCreated({{"status", "ok"}, {"node", {{"nodeId", "x"}}}, {"hidden", false}}));
    EXPECT_FALSE(s_isImageMemoCreated({{"status", "ok"}, {"node", {{"nodeId", ""}}}}));
    EXPECT_FALSE(s_isImageMemoCreated({{"status", "ok"}, {"node", {{"nodeId", "x"}}}, {"awaitingApproval", true}}));
    EXPECT_FALSE(s_isImageMemoCreated({{"status", "ok"}, {"node", {{"nodeId", "x"}}}, {"hidden", true}}));
    EXPECT_FALSE(s_isImageMemoCreated({{"status", "limited"}, {"node", {{"nodeId", "x"}}}}));
}

// The endpoint's activity tick is stamped by requests only while `turnRunning` is true; a ping
// with no running turn leaves it at 0.
TEST_F(KolvaAgent2McpJsonRpcServiceTest, RequestsDuringATurnStampTheActivityTick)
{
    startEndpoint(Type::ClaudeCode);
    rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
    EXPECT_EQ(endpoint->lastActivityTick(), 0u) << "no turn, no stamp";
    // The flag is reset at the end, so the endpoint is not left inside a turn.
    endpoint->turnRunning() = true;
    rpc({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
    EXPECT_NE(endpoint->lastActivityTick(), 0u);
    endpoint->turnRunning() = false;
}

// The endpoint's stop event is the tool call's abort event: a stop ends a wait for the
// user's approval as cancelled, and stop itself does not wait for the user.
TEST_F(KolvaAgent2McpJsonRpcServiceTest, StopEndsAnApprovalWaitAsCancelled)
{
    // Stores body text for manuscriptB, so that `get_node_content` on it asks for the user's
    // approval and parks instead of answering at once.
    v.session->saveDocument(v.idOf(v.manuscriptB), "Bの本文", 4);
    startEndpoint(Type::ClaudeCode);
    recordTrace();
    const std::string request =
        json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
             {"params", {{"name", "sorvandel.get_node_content"}, {"arguments", {{"nodeId", s_guidToString(v.idOf(v.manuscriptB))}}}}}}
            .dump();
    // The call blocks while approval is pending, so it runs on another thread and the test thread
    // stays free to stop the server.
    auto pending = std::async(std::launch::async, [&] { return s_exchange(server->port(), {s_mcpPost(server->bearerToken(), request)}); });
    const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
    // Polls every 2 ms until the approval request shows up among the callback's notifications,
    // failing once `kTestWaitLimit` has passed.
    for (;;) {
        {
            std::lock_guard lock(callback.mutex);
            if (!callback.notifications.empty())
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the call never parked";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Stopping while the call waits is meant to end the wait as cancelled without any user input.
    server->stop();
    EXPECT_EQ(pending.get().status, 0) << "a stopping endpoint sends nothing more";
    std::lock_guard lock(traceMutex);
    // The two traced messages are the received request and the response the service built. The
    // response carries the cancellation, even though the stopped server never delivers it.
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(toolText(traced[1])["errorCode"], "permission_cancelled");
}


// Tool calls run on the endpoint's accept thread while the view's setters and bulk edits
// run on two others: every call is answered and nothing waits for ever (and the run is
// clean under ThreadSanitizer).
TEST_F(KolvaAgent2McpJsonRpcServiceTest, ToolCallsOnTheAcceptThreadRunBesideSettersAndBulkEdits)
{
    // `startConversation` comes before any thread starts, so the setters and the tool calls all
    // act on a running conversation.
    startEndpoint(Type::ClaudeCode);
    startConversation();
    const std::string parent = s_guidToString(v.idOf(v.manuscriptsA1));
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    // Keeps changing the current node, scope, allowed work and conversation id, racing the tool
    // calls.
    std::thread setters([&] {
        for (int i = 0; !stop; ++i) {
            mcp->setCurrentNode(i % 2 ? v.manuscript1 : v.manuscript2);
            filter->setScope(KolvaAgent2McpScope::RevisionAll);
            filter->addAllowedWork(v.idOf(v.workA));
            mcp->setConversationId(s_newGuid());
            std::this_thread::yield();
        }
    });
    // Each round makes four calls, which read children, search titles and add a task. Every answer
    // must be "ok", and `calls` counts the completed rounds.
    std::thread client([&] {
        for (int i = 0; !stop; ++i) {
            EXPECT_EQ(toolText(callTool({{"name", "sorvandel.get_user_guidance"}}))["status"], "ok");
            EXPECT_EQ(toolText(callTool({{"name", "sorvandel.get_children"},
                                         {"arguments", {{"nodeId", parent}, {"refresh", i % 2 == 0}}}}))["status"],
                      "ok");
            EXPECT_EQ(toolText(callTool({{"name", "sorvandel.find_node_by_title"},
                                         {"arguments", {{"baseNodeId", parent}, {"query", "追加"}}}}))["status"],
                      "ok");
            EXPECT_EQ(toolText(callTool({{"name", "sorvandel.put_ai_task"},
                                         {"arguments", {{"parentNodeId", s_guidToString(v.idOf(v.manuscript2))},
                                                        {"displayName", "タスク" + std::to_string(i)},
                                                        {"body", ""}}}}))["status"],
                      "ok");
            ++calls;
        }
    });
    // Runs at least 40 bulk edits that add nodes and toggle AI permission for workB. It keeps
    // going past 40, for up to 4000 iterations, until the client has finished two rounds, so the
    // threads overlap even on a slow machine.
    for (int i = 0; i < 40 || (calls.load() < 2 && i < 4000); ++i) {
        auto bulk = v.session->beginBulk();
        v.appendNode(v.manuscriptsA1, McpTestVault::K::Manuscript, "追加" + std::to_string(i));
        v.allowAi(v.workB, i % 2 == 0);
        bulk.commit();
    }
    stop = true;
    setters.join();
    client.join();
    // Two completed rounds show that calls were answered while edits ran.
    EXPECT_GE(calls.load(), 2);
}

} // namespace
