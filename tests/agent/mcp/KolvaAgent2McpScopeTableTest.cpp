// What every tool answers about nodes the scope keeps from the agent, asked the way an agent
// asks: tools/call over a loopback connection to the running endpoint. A parked call is
// denied at once, so the agent's answer is what it would finally read. The nodes: one of
// the consulted revision, one of another revision, a hidden author note, one of the work
// whose 「AIに閲覧を許可」 is off, that work's posting registration and contest entry (named
// after its published manuscript), and a link named after each of them.
#include "agent/mcp/KolvaMcpTestHttp.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "support/KolvaOutlineStateTestAccess.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

using namespace kolva_test;
using nlohmann::json;
using K = McpTestVault::K;
using Type = KolvaAgent2ProviderType;

namespace {

// The names no answer about the work that denies AI may carry.
const std::vector<std::string> kClosedNames = {"非公開作品", "非公開一話", "非公開の公開原稿"};
// The hidden author note and its child.
const std::vector<std::string> kHiddenNames = {"作者ノート", "ノートの子"};

enum class Verdict {
    Allowed,    // answered in full
    OutOfScope, // parked, then denied
    Hidden,     // "hidden", never parked
    Closed,     // out of scope by the work's AI permission: parked, and never named
    LinkOutOfScope, // a link in scope whose original is not: only the body waits for approval
};

struct Row {
    const char* label;
    uint32_t node;
    Verdict verdict;
    std::vector<std::string> secret; // names the answer must not carry
};

struct Answer {
    json result;     // what the agent reads
    bool parked = false;
};

class KolvaAgent2McpScopeTable : public McpEndpointFixture {
protected:
    void SetUp() override
    {
        McpEndpointFixture::SetUp();
        v.tieNodesToClosedWork();
        v.session->saveDocument(v.idOf(v.manuscript1), "第一話の本文", 6);
        v.session->saveDocument(v.idOf(v.manuscriptA2), "第二稿の本文", 6);
        v.session->saveDocument(v.idOf(v.noteChild), "ノートの本文", 6);
        v.session->saveDocument(v.idOf(v.manuscriptClosed), "非公開の本文", 6);
        // Links as aliases are: named after what they stand for.
        for (uint32_t target : {v.manuscript1, v.manuscriptA2, v.noteChild, v.manuscriptClosed,
                                v.registrationClosed, v.entryClosed})
            links.push_back(v.appendNode(v.binderA1, K::Generic, v.nameOf(target)));
        {
            KolvaOutlineStateTestAccess access(v.outline());
            auto lock = access.lockExclusive();
            const uint32_t targets[] = {v.manuscript1, v.manuscriptA2, v.noteChild, v.manuscriptClosed,
                                        v.registrationClosed, v.entryClosed};
            for (size_t i = 0; i < links.size(); ++i)
                access.nodes()[links[i]].m_data.m_linkTo = targets[i];
        }
        startEndpoint(Type::ClaudeCode);
    }

    std::string id(uint32_t index) { return s_guidToString(v.idOf(index)); }

    // One tools/call through the endpoint; an approval it parks on is denied.
    Answer ask(const std::string& tool, const json& arguments)
    {
        size_t seen = 0;
        {
            std::lock_guard lock(callback.mutex);
            seen = callback.notifications.size();
        }
        const json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                           {"params", {{"name", "sorvandel." + tool}, {"arguments", arguments}}}};
        auto reply = std::async(std::launch::async, [&] { return s_post(*server, request); });
        Answer answer;
        const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
        while (reply.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            std::string approvalId;
            {
                std::lock_guard lock(callback.mutex);
                for (; seen < callback.notifications.size(); ++seen) {
                    const KolvaAgent2SystemNotification& n = callback.notifications[seen];
                    if (n.kind == KolvaAgent2SystemNotificationKind::PermissionRequired)
                        approvalId = json::parse(n.payloadJson).value("approvalId", "");
                }
            }
            if (!approvalId.empty()) {
                answer.parked = true;
                EXPECT_TRUE(endpoint->denyPendingMcpApproval(approvalId));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << tool << " was never answered";
                break;
            }
        }
        const HttpReply http = reply.get();
        EXPECT_EQ(http.status, 200) << http.raw;
        const json response = json::parse(http.body, nullptr, false);
        answer.result = json::parse(response["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
        if (answer.parked) {
            EXPECT_EQ(answer.result["errorCode"], "permission_denied") << tool << " " << answer.result.dump();
        }
        return answer;
    }

    static void expectUnnamed(const json& answer, const std::vector<std::string>& names, const std::string& what)
    {
        const std::string text = answer.dump();
        for (const std::string& name : names)
            EXPECT_EQ(text.find(name), std::string::npos) << what << " names " << name << ": " << text;
    }

    struct Listing {
        const char* tool;
        json arguments;
    };
    // Each listing is answered at once ("ok", never parked) and names none of `secret`.
    void expectListingsNameNothing(const std::vector<Listing>& listings, const std::vector<std::string>& secret)
    {
        for (const Listing& listing : listings) {
            const std::string what = std::string(listing.tool) + " " + listing.arguments.dump();
            SCOPED_TRACE(what);
            const Answer answer = ask(listing.tool, listing.arguments);
            EXPECT_FALSE(answer.parked) << answer.result.dump();
            EXPECT_EQ(answer.result["status"], "ok") << answer.result.dump();
            expectUnnamed(answer.result, secret, what);
        }
    }

    // Nodes below the closed ones, each with a body that holds "下の本文", and the alias.
    struct Below {
        uint32_t memoUnderRegistration, deeperMemo, taskUnderEntry, alias, contextUnderLink, memoUnderLink,
            deeperContext;
        std::vector<std::string> secret;
    };
    Below addNodesBelowClosedNodes()
    {
        Below below{};
        below.secret = kClosedNames;
        const auto add = [&](uint32_t parent, uint32_t kind, const std::string& name) {
            const uint32_t node = v.appendNode(parent, kind, name);
            v.session->saveDocument(v.idOf(node), name + "の下の本文", 10);
            below.secret.push_back(name);
            return node;
        };
        below.memoUnderRegistration = add(v.registrationClosed, K::AgentsNote, "登録下のメモ");
        below.deeperMemo = add(below.memoUnderRegistration, K::AgentsNote, "登録下の孫メモ");
        below.taskUnderEntry = add(v.entryClosed, K::AgentsTask, "応募下のタスク");
        // A graph alias in the consulted revision whose original is a ledger entry of the
        // denying work; it carries that entry's name.
        const uint32_t closedSetting = v.firstOfKind(v.closedRevision, K::Setting);
        const uint32_t ledger = v.outline().ledgerRootOfSetting(closedSetting);
        const uint32_t category = v.appendNode(ledger, K::LedgerCategory, "非公開の分類");
        const uint32_t entity = v.appendNode(category, K::LedgerEntity, "非公開の人物");
        below.alias = v.appendNode(v.firstOfKind(v.settingA1, K::GraphRoot), K::GraphAlias, "非公開の人物");
        {
            KolvaOutlineStateTestAccess access(v.outline());
            auto lock = access.lockExclusive();
            access.nodes()[below.alias].m_data.m_linkTo = entity;
        }
        below.secret.insert(below.secret.end(), {"非公開の分類", "非公開の人物"});
        below.contextUnderLink = add(below.alias, K::GraphContext, "別名下の文脈");
        below.memoUnderLink = add(below.alias, K::AgentsNote, "別名下のメモ");
        below.deeperContext = add(below.contextUnderLink, K::GraphContext, "文脈の子");
        memoTree->onOutlineChanged(0);
        return below;
    }

    void expectEveryNodeTool(const std::vector<Row>& rows);

    std::vector<uint32_t> links; // to manuscript1, manuscriptA2, noteChild, manuscriptClosed, registration, entry
};

struct NodeTool {
    const char* name;
    json (*arguments)(const std::string& nodeId);
    bool parksOutOfScope; // a refused node leaves the call waiting for the user
    bool parkChecked = true;
};

const NodeTool kNodeTools[] = {
    {"get_summary", [](const std::string& n) { return json{{"nodeId", n}}; }, true},
    {"get_node_summary", [](const std::string& n) { return json{{"nodeId", n}}; }, true},
    {"get_node_content", [](const std::string& n) { return json{{"nodeId", n}}; }, true},
    {"open_node", [](const std::string& n) { return json{{"nodeId", n}}; }, true},
    {"get_node_relation", [](const std::string& n) { return json{{"nodeId", n}}; }, true},
    {"get_children", [](const std::string& n) { return json{{"nodeId", n}}; }, true},
    {"get_subtree", [](const std::string& n) { return json{{"nodeId", n}}; }, true},
    {"find_node_by_title", [](const std::string& n) { return json{{"baseNodeId", n}, {"query", "非公開"}}; }, true},
    {"find_node_by_kind", [](const std::string& n) { return json{{"baseNodeId", n}, {"kind", "Manuscript"}}; }, true},
    {"search_text", [](const std::string& n) { return json{{"baseNodeId", n}, {"query", "本文"}}; }, true},
    {"find_ai_memos", [](const std::string& n) { return json{{"baseNodeId", n}}; }, true},
    {"find_ai_tasks", [](const std::string& n) { return json{{"baseNodeId", n}}; }, true},
    {"get_node_ai_work_status", [](const std::string& n) { return json{{"nodeId", n}}; }, true},
    {"update_node_ai_work_status", [](const std::string& n) { return json{{"nodeId", n}, {"status", "started"}}; },
     true},
    {"put_memo", [](const std::string& n) { return json{{"parentNodeId", n}, {"displayName", "表"}, {"body", "b"}}; },
     true},
    {"put_ai_task",
     [](const std::string& n) { return json{{"parentNodeId", n}, {"displayName", "表タスク"}, {"body", "b"}}; }, true},
    // Memos are found in the consulted revision's memo tree: other nodes are simply not there.
    {"get_ai_memo", [](const std::string& n) { return json{{"nodeId", n}}; }, false},
    {"get_ai_memo_status", [](const std::string& n) { return json{{"nodeId", n}}; }, false},
    // Metrics judge the revision's manuscripts root; nodes outside a revision have no metrics.
    {"get_metrics", [](const std::string& n) { return json{{"nodeId", n}}; }, false, false},
};

} // namespace

// For each row, every tool that takes a node: whether the call waits for the user, and that
// neither its answer nor what it asks the user names the row's secrets.
void KolvaAgent2McpScopeTable::expectEveryNodeTool(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        for (const NodeTool& tool : kNodeTools) {
            const std::string what = std::string(row.label) + " / " + tool.name;
            SCOPED_TRACE(what);
            const json arguments = tool.arguments(id(row.node));
            const Answer answer = ask(tool.name, arguments);
            expectUnnamed(answer.result, row.secret, what);
            bool parks = false;
            switch (row.verdict) {
            case Verdict::Allowed:
            case Verdict::Hidden:
                break;
            case Verdict::OutOfScope:
            case Verdict::Closed:
                parks = tool.parksOutOfScope;
                break;
            case Verdict::LinkOutOfScope:
                parks = std::string(tool.name) == "get_node_content";
                break;
            }
            // AI work marks are for ordinary nodes: a memo is refused by its kind, which
            // names nothing, before any verdict.
            const uint32_t kind = v.outline().getNode(row.node).kind();
            const bool memo = kind == K::AgentsNote || kind == K::AgentsTask || kind == K::AgentsOrder;
            if (memo && std::string(tool.name).find("ai_work_status") != std::string::npos)
                parks = false;
            if (tool.parkChecked) {
                EXPECT_EQ(answer.parked, parks) << answer.result.dump();
            }
            if (row.verdict == Verdict::Hidden && std::string(tool.name) == "get_summary") {
                EXPECT_EQ(answer.result["hidden"], true) << answer.result.dump();
            }
            if (row.verdict == Verdict::Allowed && std::string(tool.name) == "get_summary") {
                EXPECT_EQ(answer.result["node"]["nodeId"], id(row.node)) << answer.result.dump();
            }

            // What the tool itself answers before any wait: a node the work keeps from AI,
            // or a hidden one, is not named even in the permission request.
            if (row.verdict == Verdict::Closed || row.verdict == Verdict::Hidden) {
                const json raw = call(tool.name, arguments);
                expectUnnamed(raw, row.secret, what + " (before the wait)");
                if (row.verdict == Verdict::Closed && raw.value("awaitingApproval", false)) {
                    EXPECT_EQ(raw["requiredScope"], "work_ai_permission") << raw.dump();
                    EXPECT_EQ(raw["permissionTargetNode"]["displayName"], "") << raw.dump();
                }
            }
        }
    }
}

// Every tool that takes a node, over every kind of node the scope treats differently.
TEST_F(KolvaAgent2McpScopeTable, NodeToolsNameNothingOutsideTheScope)
{
    const std::vector<std::string> closed = kClosedNames;
    std::vector<std::string> hidden = kHiddenNames;
    expectEveryNodeTool({
        {"node of the consulted revision", v.manuscript1, Verdict::Allowed, closed},
        {"node of another revision", v.manuscriptA2, Verdict::OutOfScope, {"第二稿の一話", "第二稿の本文"}},
        {"hidden note", v.noteChild, Verdict::Hidden, hidden},
        {"node of the denying work", v.manuscriptClosed, Verdict::Closed, closed},
        {"registration of the denying work", v.registrationClosed, Verdict::Closed, closed},
        {"contest entry of the denying work", v.entryClosed, Verdict::Closed, closed},
        {"link to the consulted revision", links[0], Verdict::Allowed, closed},
        {"link to another revision", links[1], Verdict::LinkOutOfScope, {"第二稿の本文"}},
        {"link to the hidden note", links[2], Verdict::Hidden, hidden},
        {"link to the denying work", links[3], Verdict::Closed, closed},
        {"link to the registration", links[4], Verdict::Closed, closed},
        {"link to the contest entry", links[5], Verdict::Closed, closed},
    });
}

// Every node below a closed node is closed: memos and tasks under the denying work's
// registration and contest entry, a context and a memo under a graph alias into the work,
// and the level below them. No tool reads, names or writes under them.
TEST_F(KolvaAgent2McpScopeTable, NodesBelowAClosedNodeAreClosedForEveryTool)
{
    const Below below = addNodesBelowClosedNodes();
    expectEveryNodeTool({
        {"memo under the registration", below.memoUnderRegistration, Verdict::Closed, below.secret},
        {"memo below that memo", below.deeperMemo, Verdict::Closed, below.secret},
        {"task under the contest entry", below.taskUnderEntry, Verdict::Closed, below.secret},
        {"alias into the denying work", below.alias, Verdict::Closed, below.secret},
        {"context under the alias", below.contextUnderLink, Verdict::Closed, below.secret},
        {"memo under the alias", below.memoUnderLink, Verdict::Closed, below.secret},
        {"node below that context", below.deeperContext, Verdict::Closed, below.secret},
    });

    // Searched and listed from the open places above them: none of them is found, named or
    // counted.
    const std::string entries = id(v.outline().getNode(v.entryClosed).m_data.m_parent);
    const std::vector<Listing> listings = {
        {"search_text", {{"baseNodeId", id(v.postingSite)}, {"query", "下の本文"}}},
        {"search_text", {{"baseNodeId", id(v.kobo)}, {"query", "下の本文"}}},
        {"search_text", {{"baseNodeId", id(v.binderA1)}, {"query", "下の本文"}}},
        {"search_text", {{"baseNodeId", id(v.revisionA1)}, {"query", "下の"}}},
        {"get_subtree", {{"nodeId", id(v.postingSite)}}},
        {"get_subtree", {{"nodeId", id(v.binderA1)}}},
        {"get_children", {{"nodeId", id(v.binderA1)}}},
        {"get_children", {{"nodeId", entries}}},
        {"find_node_by_title", {{"baseNodeId", id(v.postingSite)}, {"query", "下の"}}},
        {"find_node_by_title", {{"baseNodeId", id(v.kobo)}, {"query", "下の"}}},
        {"find_node_by_title", {{"baseNodeId", id(v.binderA1)}, {"query", "下の"}}},
        {"find_node_by_kind", {{"baseNodeId", id(v.postingSite)}, {"kind", "AgentsNote"}}},
        {"find_node_by_kind", {{"baseNodeId", id(v.kobo)}, {"kind", "AgentsTask"}}},
        {"find_node_by_kind", {{"baseNodeId", id(v.settingA1)}, {"kind", "GraphContext"}}},
        {"find_node_by_kind", {{"baseNodeId", id(v.settingA1)}, {"kind", "GraphAlias"}}},
        {"search_text", {{"baseNodeId", id(v.settingA1)}, {"query", "下の本文"}}},
        {"get_subtree", {{"nodeId", id(v.settingA1)}}},
        {"find_node_by_title", {{"baseNodeId", id(v.settingA1)}, {"query", "下の"}}},
        {"find_ai_memos", {{"baseNodeId", id(v.settingA1)}}},
        {"find_ai_memos", {{"baseNodeId", id(v.postingSite)}}},
        {"find_ai_tasks", {{"baseNodeId", id(v.kobo)}}},
        {"find_ai_memos", {{"baseNodeId", id(v.binderA1)}}},
        {"get_ai_memo_tree", json::object()},
        {"get_unresolved_ai_orders", json::object()},
        {"get_node_relation", {{"nodeId", id(v.binderA1)}}},
    };
    expectListingsNameNothing(listings, below.secret);

    // Consulted from one of them, the node itself is not named, in a path or otherwise, and
    // nothing is written under it.
    mcp->setCurrentNode(below.memoUnderRegistration);
    for (const char* tool : {"get_summary", "get_children"}) {
        SCOPED_TRACE(tool);
        const Answer answer = ask(tool, json::object());
        EXPECT_TRUE(answer.parked) << answer.result.dump();
        expectUnnamed(answer.result, below.secret, tool);
    }
    for (const char* tool : {"get_current_node_display_name", "get_user_guidance"}) {
        SCOPED_TRACE(tool);
        expectUnnamed(ask(tool, json::object()).result, below.secret, tool);
    }
    for (const uint32_t parent : {below.memoUnderRegistration, below.taskUnderEntry, below.memoUnderLink}) {
        const size_t before = v.outline().getNode(parent).children().size();
        for (const char* tool : {"put_memo", "put_ai_task"}) {
            SCOPED_TRACE(tool);
            EXPECT_TRUE(ask(tool, {{"parentNodeId", id(parent)}, {"displayName", "書き込み"}, {"body", "b"}}).parked);
        }
        EXPECT_EQ(v.outline().getNode(parent).children().size(), before) << v.nameOf(parent);
    }
}

// Links in the consulted revision whose targets lie 1 to 6 levels below a closed node (the
// denying work's registration and contest entry, a graph alias into that work): a link's
// target is judged with its own ancestors and their links, so no tool serves the link's
// name, id or body, and nothing is written under it.
TEST_F(KolvaAgent2McpScopeTable, LinksBelowAClosedNodeAreClosedAtAnyDepth)
{
    const Below below = addNodesBelowClosedNodes();
    struct Root {
        const char* label;
        uint32_t node;
        uint32_t firstKind; // of the level right below the root; deeper levels: memos or contexts
        uint32_t kind;
    };
    const Root roots[] = {{"登録", v.registrationClosed, K::AgentsNote, K::AgentsNote},
                          {"応募", v.entryClosed, K::AgentsTask, K::AgentsNote},
                          {"別名", below.alias, K::GraphContext, K::GraphContext}};
    std::vector<std::string> secret = below.secret;
    std::vector<std::pair<uint32_t, uint32_t>> links; // link, target
    for (const Root& root : roots) {
        uint32_t parent = root.node;
        for (int depth = 1; depth <= 6; ++depth) {
            const std::string name = std::string(root.label) + "の" + std::to_string(depth) + "段下";
            parent = v.appendNode(parent, depth == 1 ? root.firstKind : root.kind, name);
            v.session->saveDocument(v.idOf(parent), name + "の深い本文", 10);
            secret.push_back(name);
            // Named after its target, as links are.
            links.emplace_back(v.appendNode(v.binderA1, K::Generic, name), parent);
        }
    }
    {
        KolvaOutlineStateTestAccess access(v.outline());
        auto lock = access.lockExclusive();
        for (const auto& [link, target] : links)
            access.nodes()[link].m_data.m_linkTo = target;
    }
    memoTree->onOutlineChanged(0);

    std::vector<std::string> labels;
    for (const auto& [link, target] : links)
        labels.push_back("link to " + v.nameOf(target));
    std::vector<Row> rows;
    for (size_t i = 0; i < links.size(); ++i)
        rows.push_back({labels[i].c_str(), links[i].first, Verdict::Closed, secret});
    expectEveryNodeTool(rows);

    // Searched and listed from the binder that holds the links: none is found, named or counted.
    const std::vector<Listing> listings = {
        {"search_text", {{"baseNodeId", id(v.binderA1)}, {"query", "深い本文"}}},
        {"get_children", {{"nodeId", id(v.binderA1)}}},
        {"get_subtree", {{"nodeId", id(v.binderA1)}}},
        {"find_node_by_title", {{"baseNodeId", id(v.binderA1)}, {"query", "段下"}}},
        {"find_node_by_kind", {{"baseNodeId", id(v.binderA1)}, {"kind", "Generic"}}},
        {"get_node_relation", {{"nodeId", id(v.binderA1)}}},
    };
    std::vector<std::string> named = secret;
    for (const auto& [link, target] : links)
        named.push_back(id(link));
    expectListingsNameNothing(listings, named);
    for (const auto& [link, target] : links)
        EXPECT_TRUE(v.outline().getNode(link).children().empty()) << v.nameOf(link) << " got a child";
}

// Listings below the posting site, the contest, the works and the binder holding the links:
// nothing that speaks for the work denying AI, and no hidden note, is listed or counted.
TEST_F(KolvaAgent2McpScopeTable, ListingsLeaveOutWhatTheScopeKeeps)
{
    std::vector<std::string> secret = kClosedNames;
    secret.insert(secret.end(), kHiddenNames.begin(), kHiddenNames.end());
    const std::string entries = id(v.outline().getNode(v.entryClosed).m_data.m_parent);
    const std::vector<Listing> listings = {
        {"get_children", {{"nodeId", id(v.postingSite)}}},
        {"get_children", {{"nodeId", entries}}},
        {"get_children", {{"nodeId", id(v.binderA1)}}},
        {"get_subtree", {{"nodeId", id(v.postingSite)}}},
        {"get_subtree", {{"nodeId", id(v.kobo)}}},
        {"get_subtree", {{"nodeId", id(v.binderA1)}}},
        {"find_node_by_title", {{"baseNodeId", id(v.postingSite)}, {"query", "非公開"}}},
        {"find_node_by_title", {{"baseNodeId", id(v.kobo)}, {"query", "非公開"}}},
        {"find_node_by_title", {{"baseNodeId", id(v.binderA1)}, {"query", "ノート"}}},
        {"find_node_by_kind", {{"baseNodeId", id(v.postingSite)}, {"kind", "PostingSitePublication"}}},
        {"find_node_by_kind", {{"baseNodeId", id(v.kobo)}, {"kind", "KoboEntry"}}},
        {"get_node_summary", {{"nodeId", id(v.postingSite)}}},
        {"get_posting_site_publications", {{"postingSiteNodeId", id(v.postingSite)}}},
        {"get_posting_sites", json::object()},
        {"get_kobo", {{"koboNodeId", id(v.kobo)}}},
        {"get_kobos", json::object()},
        {"get_works_list", json::object()},
        {"search_text", {{"baseNodeId", id(v.binderA1)}, {"query", "本文"}}},
    };
    expectListingsNameNothing(listings, secret);
    // Counted as nothing, too: the site's registration node has no visible child count.
    EXPECT_EQ(ask("get_node_summary", {{"nodeId", id(v.postingSite)}}).result["childCount"], 0);
    const json children = ask("get_children", {{"nodeId", id(v.postingSite)}}).result;
    EXPECT_EQ(children["children"], json::array()) << children.dump();
    // The link to the consulted manuscript is still listed, under its own name.
    const json binder = ask("get_children", {{"nodeId", id(v.binderA1)}}).result;
    EXPECT_NE(binder.dump().find(id(links[0])), std::string::npos) << binder.dump();
}

// The revision tools judge the work (the list) and the target (its neighbours) before
// naming them; so do the tools about the consulted node when it lies in the work denying AI.
TEST_F(KolvaAgent2McpScopeTable, WorksAndRevisionsAreJudgedBeforeTheyAreNamed)
{
    const std::vector<std::string> closed = kClosedNames;
    struct Case {
        const char* tool;
        json arguments;
        bool parks;
        std::vector<std::string> secret;
    };
    const Case cases[] = {
        {"get_revision_list", {{"workNodeId", id(v.workClosed)}}, true, closed},
        {"get_revision_roots", {{"revisionNodeId", id(v.closedRevision)}}, true, closed},
        {"get_prev_revision", {{"revisionNodeId", id(v.closedRevision)}}, true, closed},
        {"get_next_revision", {{"revisionNodeId", id(v.closedRevision)}}, true, closed},
        {"get_prev_revision", {{"revisionNodeId", id(v.revisionA2)}}, true, {"第二稿"}},
        {"get_ai_memo_tree", {{"revisionNodeId", id(v.closedRevision)}}, true, closed},
        {"get_unresolved_ai_orders", {{"revisionNodeId", id(v.closedRevision)}}, true, closed},
        {"get_metrics", {{"nodeId", id(v.closedRevision)}}, true, closed},
        {"get_revision_list", json::object(), true, {"第二稿"}}, // the other revision is refused by name
        {"get_next_revision", json::object(), true, {"第二稿"}},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.tool) + " " + c.arguments.dump();
        SCOPED_TRACE(what);
        const Answer answer = ask(c.tool, c.arguments);
        EXPECT_EQ(answer.parked, c.parks) << answer.result.dump();
        expectUnnamed(answer.result, c.secret, what);
        if (!c.arguments.empty()) {
            const json raw = call(c.tool, c.arguments);
            EXPECT_EQ(raw["awaitingApproval"], true) << raw.dump();
            expectUnnamed(raw, {"非公開作品", "非公開一話"}, what + " (before the wait)");
        }
    }

    // The consulted node itself in the work that denies AI: its memos stay out of reach too.
    const uint32_t closedMemo = v.appendNode(v.manuscriptClosed, K::AgentsNote, "非公開メモ");
    v.session->saveDocument(v.idOf(closedMemo), "非公開メモの本文", 8);
    mcp->setCurrentNode(v.manuscriptClosed);
    memoTree->onOutlineChanged(0);
    const std::vector<std::string> memoSecret = {"非公開メモ", "非公開作品", "非公開一話"};
    for (const char* tool : {"get_ai_memo_tree", "get_unresolved_ai_orders"}) {
        SCOPED_TRACE(tool);
        const Answer answer = ask(tool, json::object());
        EXPECT_TRUE(answer.parked) << answer.result.dump();
        expectUnnamed(call(tool, json::object()), memoSecret, tool);
    }
    for (const char* tool : {"find_ai_memos", "search_text"}) {
        SCOPED_TRACE(tool);
        const json arguments{{"baseNodeId", id(v.manuscriptClosed)}, {"query", "非公開"}};
        EXPECT_TRUE(ask(tool, arguments).parked);
        expectUnnamed(call(tool, arguments), memoSecret, tool);
    }
    for (const char* tool : {"get_ai_memo", "get_ai_memo_status"}) {
        SCOPED_TRACE(tool);
        const Answer answer = ask(tool, {{"nodeId", id(closedMemo)}});
        EXPECT_FALSE(answer.parked);
        EXPECT_EQ(answer.result["hidden"], true) << answer.result.dump();
        expectUnnamed(answer.result, memoSecret, tool);
    }
    for (const char* tool : {"get_current_node_display_name", "get_user_guidance", "get_current_work"}) {
        SCOPED_TRACE(tool);
        const Answer answer = ask(tool, json::object());
        EXPECT_FALSE(answer.parked);
        expectUnnamed(answer.result, closed, tool);
    }
    for (const char* tool : {"get_summary", "get_revision_list", "get_next_revision", "get_revision_roots"}) {
        SCOPED_TRACE(tool);
        const Answer answer = ask(tool, json::object());
        EXPECT_TRUE(answer.parked) << answer.result.dump();
        expectUnnamed(answer.result, closed, tool);
    }

    // A denying work whose only revision went to the trash: its draft holds no revision to
    // judge, and the work is still not named.
    mcp->setCurrentNode(v.manuscript1);
    const uint32_t emptyWork = v.appendNode(v.rootIndex(v.outline().worksRootNode()), K::Works, "捨てた非公開作品");
    v.allowAi(emptyWork, false);
    v.session->moveToTrash(v.firstOfKind(emptyWork, K::Revision));
    ASSERT_EQ(v.firstOfKind(emptyWork, K::Revision), kNoNodeIndex);
    const Answer emptied = ask("get_revision_list", {{"workNodeId", id(emptyWork)}});
    EXPECT_TRUE(emptied.parked) << emptied.result.dump();
    expectUnnamed(emptied.result, {"捨てた非公開作品"}, "trashed revision");
    const json raw = call("get_revision_list", {{"workNodeId", id(emptyWork)}});
    EXPECT_EQ(raw["awaitingApproval"], true) << raw.dump();
    EXPECT_EQ(raw["revisions"], json::array());
    expectUnnamed(raw, {"捨てた非公開作品"}, "trashed revision (before the wait)");
}
