// Replays the tool-call case files of tests/data/agent/mcp/cases (format in the README
// there) through the approval wait and the dispatcher, one fresh vault per file: once by
// direct calls, once as JSON-RPC requests through a running loopback endpoint.
#include "agent/mcp/KolvaMcpTestAgent.h"
#include "agent/mcp/KolvaMcpTestHttp.h"

#include "core/KolvaGuidText.h"
#include "support/KolvaTestPaths.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

using namespace kolva_test;
using nlohmann::json;
namespace S = KolvaAgent2McpScope;

namespace {

// Replays each JSON case file in the cases directory twice: once calling the provider's MCP tool
// directly, once as JSON-RPC through a loopback endpoint started for the ClaudeCode provider type.
// Every file gets its own CaseReplay, whose run brackets the replay with SetUp and TearDown and
// installs a steady clock. A case may first apply setup (conversation, current node, scope flags,
// grants, document bodies), then expands $id: and $ref: placeholders against the vault's named
// nodes, sends the request, optionally answers the approval it raises, and matches the reply
// against the expectation. When the endpoint runs, a case's throughEndpoint block replaces its
// plain expectation and notices.
const std::filesystem::path kCasesDir = std::filesystem::path(KolvaTestPaths::dataDir()) / "agent/mcp/cases";

class CaseReplay : public McpEndpointFixture {
public:
    // gtest's Test declares TestBody pure virtual; the empty override lets s_replayEveryFile
    // construct one fixture per file and drive SetUp and TearDown itself.
    void TestBody() override {}

    void run(const std::filesystem::path& file, bool throughEndpoint)
    {
        // SetUp runs before the endpoint starts and before the clock is set, so each file begins
        // from the fixture's fresh state.
        SetUp();
        if (throughEndpoint)
            startEndpoint(KolvaAgent2ProviderType::ClaudeCode);
        // A call that parks where the file expects none ends within a second, not nine minutes.
        provider->setMcpSteadyClock([] {
            using namespace std::chrono;
            // Microseconds since the steady clock's epoch: 2.5 s after the epoch gives 2500000.
            return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
        });
        replay(file);
        // An ASSERT failing inside replay only returns from replay, so TearDown is still reached.
        TearDown();
    }

private:
    void replay(const std::filesystem::path& file)
    {
        std::ifstream in(file);
        // A missing or malformed file makes parse throw, and that escapes run since only per-case
        // calls are caught. A file without "cases" yields null from the non-const lookup, and
        // empty() on null is true, so the assertion below names the file.
        const json cases = json::parse(in)["cases"];
        ASSERT_FALSE(cases.empty()) << file;
        for (const json& c : cases) {
            // Each failure is labelled with the file name and the case's name, or nothing after
            // the colon when the case has none.
            SCOPED_TRACE(file.filename().string() + ": " + c.value("name", std::string()));
            try {
                // An unknown node name, an unknown scope flag or a JSON type mismatch throws out
                // of the case; catching it fails only that case and the next one still runs.
                replayCase(c);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "case threw: " << e.what();
            }
        }
    }

    // Setup is never undone between cases, so scope, grants, documents and conversation set by one
    // case stay in force for the later cases of the same file.
    void replayCase(const json& c)
    {
        {
            if (c.contains("setup"))
                applySetup(c["setup"]);
            {
                std::lock_guard lock(callback.mutex);
                // Cleared before the request so the notices compared below are those of this call
                // alone.
                callback.phases.clear();
            }
            const json request = expand(c["request"]);
            const json reply = c.contains("approval") ? replyWithApproval(request, c["approval"]) : replyTo(request);
            // With server set the case is being replayed through the endpoint, so its
            // throughEndpoint block, when present, gives the expected reply.
            const json& expect = server && c.contains("throughEndpoint") ? c["throughEndpoint"]["expect"] : c["expect"];
            EXPECT_EQ(reply["isError"], expect["isError"]) << reply.dump();
            // The tool result travels as JSON text in the first content item; it is parsed back
            // before matching.
            const json result = json::parse(reply["content"][0]["text"].get<std::string>());
            // The match is a subset one: the actual result may carry keys the case does not list.
            expectMatches(expand(expect["result"]), result, "result");
            const json& owner = server && c.contains("throughEndpoint") ? c["throughEndpoint"] : c;
            if (owner.contains("notices")) {
                // Notices are compared whole and in order, and only for cases that list them.
                EXPECT_EQ(json(takePhases()), owner["notices"]);
            }
        }
    }

    // Maps a case-file node name to a McpTestVault member pointer; applying it to v gives that
    // node's index in this file's vault.
    uint32_t node(const std::string& name)
    {
        static const std::map<std::string, uint32_t McpTestVault::*> kNodes = {
            {"workA", &McpTestVault::workA}, {"draftA", &McpTestVault::draftA},
            {"revisionA1", &McpTestVault::revisionA1}, {"manuscriptsA1", &McpTestVault::manuscriptsA1},
            {"settingA1", &McpTestVault::settingA1}, {"binderA1", &McpTestVault::binderA1},
            {"manuscript1", &McpTestVault::manuscript1}, {"manuscript2", &McpTestVault::manuscript2},
            {"settingEntry", &McpTestVault::settingEntry}, {"binderItem", &McpTestVault::binderItem},
            {"note", &McpTestVault::note}, {"noteChild", &McpTestVault::noteChild}, {"memo", &McpTestVault::memo},
            {"hiddenTask", &McpTestVault::hiddenTask}, {"underHidden", &McpTestVault::underHidden},
            {"memoChild", &McpTestVault::memoChild}, {"memoInRevision", &McpTestVault::memoInRevision},
            {"memoInNote", &McpTestVault::memoInNote}, {"revisionA2", &McpTestVault::revisionA2},
            {"manuscriptsA2", &McpTestVault::manuscriptsA2}, {"manuscriptA2", &McpTestVault::manuscriptA2},
            {"workB", &McpTestVault::workB}, {"manuscriptB", &McpTestVault::manuscriptB},
            {"workClosed", &McpTestVault::workClosed}, {"manuscriptClosed", &McpTestVault::manuscriptClosed},
            {"postingSite", &McpTestVault::postingSite}, {"kobo", &McpTestVault::kobo},
            {"generic", &McpTestVault::generic}};
        const auto it = kNodes.find(name);
        if (it == kNodes.end())
            throw std::runtime_error("case file names an unknown node: " + name);
        return v.*(it->second);
    }
    json expand(const json& value)
    {
        if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            // rfind with position 0 is a prefix test: "$id:note" becomes the GUID string of the
            // note node.
            if (text.rfind("$id:", 0) == 0)
                return s_guidToString(v.idOf(node(text.substr(4))));
            // "$ref:memo" becomes the node reference object with id, display name and kind name,
            // the shape tool results use for nodes.
            if (text.rfind("$ref:", 0) == 0) {
                const uint32_t index = node(text.substr(5));
                return json{{"nodeId", s_guidToString(v.idOf(index))}, {"displayName", v.nameOf(index)},
                            {"kind", s_mcpNodeKindName(v.outline().getNode(index).kind())}};
            }
            return value;
        }
        // Arrays and objects are copied and each value expanded recursively; object keys are kept
        // as written.
        if (value.is_structured()) {
            json copy = value;
            for (auto& [key, member] : copy.items())
                member = expand(member);
            return copy;
        }
        return value;
    }
    // Reads allowedWorks and allowedRevisions from any object, missing arrays counting as empty;
    // the grants only add to the filter's allowed set.
    void applyGrants(const json& grants)
    {
        for (const json& name : grants.value("allowedWorks", json::array()))
            filter->addAllowedWork(v.idOf(node(name)));
        for (const json& name : grants.value("allowedRevisions", json::array()))
            filter->addAllowedRevision(v.idOf(node(name)));
    }
    void applySetup(const json& setup)
    {
        if (setup.contains("conversation")) {
            // Conversation names get a GUID on first use within the file, so later cases naming
            // the same conversation rebind to the same id.
            GUID& conversation = m_conversations[setup["conversation"].get<std::string>()];
            if (conversation.isNull())
                conversation = s_newGuid();
            mcp->setConversationId(conversation);
            provider->bind(conversation);
        }
        if (setup.contains("currentNode"))
            mcp->setCurrentNode(setup["currentNode"].is_null() ? kNoNodeIndex : node(setup["currentNode"]));
        if (setup.contains("scope")) {
            static const std::map<std::string, uint32_t> kFlags = {
                {"CurrentNode", S::CurrentNode}, {"CurrentSubtree", S::CurrentSubtree},
                {"RevisionAll", S::RevisionAll}, {"Manuscripts", S::Manuscripts}, {"Settings", S::Settings},
                {"Binder", S::Binder}, {"UserNotes", S::UserNotes}};
            uint32_t scope = S::None;
            // The named flags are ORed together: ["Manuscripts", "Settings"] gives S::Manuscripts
            // | S::Settings, and an empty list leaves S::None.
            for (const json& flag : setup["scope"])
                scope |= kFlags.at(flag.get<std::string>());
            filter->setScope(scope);
        }
        // Grants may sit directly in the setup object as well as in an approval block.
        applyGrants(setup);
        const json documents = setup.value("documents", json::object());
        for (const auto& [name, body] : documents.items())
            v.session->saveDocument(v.idOf(node(name)), body.get<std::string>(), 0);
    }
    // The endpoint's answer: the MCP result around the tool result text.
    static json wrap(const json& result)
    {
        return json{{"content", json::array({{{"type", "text"}, {"text", s_dumpToolResult(result)}}})},
                    {"isError", result.value("status", "") == "error"}};
    }
    // Through the endpoint the JSON-RPC id must be echoed and the result member is the reply; the
    // direct path wraps the tool result so both paths compare the same shape.
    json replyTo(const json& request)
    {
        if (server) {
            const json response = rpc(request);
            EXPECT_EQ(response["id"], request["id"]);
            return response["result"];
        }
        return wrap(provider->callMcpTool(request["params"]["name"], request["params"]["arguments"], nullptr));
    }
    json replyWithApproval(const json& request, const json& approval)
    {
        // The count taken now lets the loop below read only the notification this call raises.
        size_t seen = 0;
        {
            std::lock_guard lock(callback.mutex);
            seen = callback.notifications.size();
        }
        provider->setMcpSteadyClock({}); // the real clock while the user decides
        // The call blocks until the approval is decided, so it runs on another thread; request and
        // this are captured by reference and stay alive because pending.get runs before returning.
        auto pending = std::async(std::launch::async, [&] { return replyTo(request); });
        std::string approvalId;
        const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
        // Polls every 2 ms for the notification carrying the approval id, giving up at
        // kTestWaitLimit with an empty id, which the next check reports.
        while (approvalId.empty() && std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(callback.mutex);
                if (callback.notifications.size() > seen)
                    approvalId = json::parse(callback.notifications[seen].payloadJson).value("approvalId", "");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(approvalId, approval["approvalId"]);
        applyGrants(approval.value("grant", json::object()));
        const std::string decision = approval["decision"];
        if (decision == "approve")
            EXPECT_TRUE(provider->approvePendingMcpApproval(approvalId));
        else if (decision == "deny")
            EXPECT_TRUE(provider->denyPendingMcpApproval(approvalId));
        else
            provider->resetSession();
        // get rethrows anything replyTo threw, so it becomes a case failure in replay.
        json reply = pending.get();
        // The fast steady clock from run is put back for the later cases of the file.
        provider->setMcpSteadyClock([] {
            using namespace std::chrono;
            return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
        });
        return reply;
    }
    // Objects need every expected key to exist and match, extra actual keys ignored; arrays must
    // have equal length and match element by element; anything else must be equal.
    static void expectMatches(const json& expected, const json& actual, const std::string& where)
    {
        if (expected.is_object()) {
            ASSERT_TRUE(actual.is_object()) << where << ": " << actual.dump();
            for (const auto& [key, member] : expected.items()) {
                ASSERT_TRUE(actual.contains(key)) << where << "." << key << " missing in " << actual.dump();
                expectMatches(member, actual[key], where + "." + key);
            }
            return;
        }
        if (expected.is_array()) {
            ASSERT_TRUE(actual.is_array()) << where;
            ASSERT_EQ(actual.size(), expected.size()) << where << ": " << actual.dump();
            for (size_t i = 0; i < expected.size(); ++i)
                expectMatches(expected[i], actual[i], where + "[" + std::to_string(i) + "]");
            return;
        }
        EXPECT_EQ(actual, expected) << where;
    }

    std::map<std::string, GUID> m_conversations;
};

// Directory order is unspecified, so files must not depend on each other; each gets a fresh
// CaseReplay, and a directory with no .json files fails the count check.
void s_replayEveryFile(bool throughEndpoint)
{
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kCasesDir)) {
        if (entry.path().extension() != ".json")
            continue;
        ++files;
        CaseReplay replay;
        replay.run(entry.path(), throughEndpoint);
    }
    EXPECT_GT(files, 0u) << kCasesDir;
}

} // namespace

TEST(KolvaAgent2McpCaseFiles, EveryCaseFileReplays)
{
    s_replayEveryFile(false);
}

TEST(KolvaAgent2McpCaseFiles, EveryCaseFileReplaysThroughTheLoopbackEndpoint)
{
    s_replayEveryFile(true);
}
