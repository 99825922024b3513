// The AI memo tools through the dispatcher over the shared test vault on disk: new memos
// and their follow-up, statuses, work marks, searches, orders, the memo tree pages and
// the scope rules for bases and anchors outside the consulted revision.
#include "agent/mcp/KolvaMcpTestAgent.h"

#include "core/KolvaGuidText.h"
#include "model/text/KolvaManuscriptText.h"
#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <gtest/gtest.h>

#include <tuple>

using namespace kolva_test;
using nlohmann::json;
namespace S = KolvaAgent2McpScope;
using K = KolvaNodeKind::Value;

namespace {

// The fixture helpers turn a vault node index into the GUID text the tools take. They also query
// the vault's database, whose text output ends each row with a newline, and collect the
// displayName of each listed entry's node.
class McpMemoTools : public McpAgentFixture {
protected:
    std::string id(uint32_t index) { return s_guidToString(v.idOf(index)); }
    std::string sql(const std::string& query) { return sqliteOut(databaseOf(v.dir.path()), query); }
    std::vector<std::string> names(const json& entries)
    {
        std::vector<std::string> out;
        for (const json& entry : entries)
            out.push_back(entry["node"]["displayName"]);
        return out;
    }
    // What the view's refresh does: the tree learns of the session's changes.
    void refreshTree() { memoTree->onOutlineChanged(0); }
    // This is the first node of kind VirtualAgentRoot that the vault finds from revisionA1, the
    // fixed "AIメモ" node that ordinary memos may not be added under.
    uint32_t aiMemoRoot() { return v.firstOfKind(v.revisionA1, K::VirtualAgentRoot); }
};

// A new memo is appended as the parent's last child, of kind AgentsNote and expanded, with its
// name kept exactly, spaces included. One system message is logged, and only the memo callback
// fires.
TEST_F(McpMemoTools, PutMemoAddsTheLastExpandedChildWithItsBodyAndLogsIt)
{
    const GUID conversation = startConversation();
    const json result = call("sorvandel.put_memo", {{"nodeId", id(v.manuscript2)},
                                                    {"displayName", " 題 名 "}, {"body", "一行目\n二行目"}});
    ASSERT_EQ(result["status"], "ok") << result.dump();
    EXPECT_EQ(result["hidden"], false);
    EXPECT_EQ(result["awaitingApproval"], false);
    const GUID memoId = s_guidFromString(result["node"]["nodeId"]);
    const uint32_t memo = v.outline().indexOf(memoId);
    const KolvaOutlineNode parent = v.outline().getNode(v.manuscript2);
    ASSERT_FALSE(parent.children().empty());
    EXPECT_EQ(parent.children().back(), memo);
    EXPECT_EQ(v.outline().getNode(memo).kind(), static_cast<uint32_t>(K::AgentsNote));
    EXPECT_TRUE(v.outline().getNode(memo).m_data.m_isExpand);
    EXPECT_EQ(v.nameOf(memo), " 題 名 ");
    // The stored charCount must match s_countManuscriptChars over the same body, so it follows
    // that counting rule and not the byte length.
    EXPECT_EQ(sql("select body || '|' || charCount from documents where nodeId = " + blobLiteral(memoId) + ";"),
              "一行目\n二行目|" + std::to_string(s_countManuscriptChars(u"一行目\n二行目")) + "\n");
    EXPECT_EQ(sql("select displayName from nodes where nodeId = " + blobLiteral(memoId) + ";"), " 題 名 \n");

    const auto log = history->readThreadLogLocked(conversation);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].m_role, "system");
    // The log line is the header, then "- " plus the name, and the name's own leading space gives
    // the double space.
    EXPECT_EQ(log.messages[0].m_message, "AIメモを保存しました。\n-  題 名 ");
    EXPECT_EQ(log.messages[0].metadata["kind"], "memoCreated");
    ASSERT_EQ(log.messages[0].metadata["actions"].size(), 1u);
    EXPECT_EQ(log.messages[0].metadata["actions"][0]["type"], "openNode");
    EXPECT_EQ(callback.memosAdded, std::vector<GUID>{memoId});
    EXPECT_TRUE(callback.tasksAdded.empty());
}

// No conversation is started here, so no thread log is written: agents_logs is empty or absent.
// The view is still told once per node, with tasks and memos kept in separate lists. The tool
// names also work without the "sorvandel." prefix.
TEST_F(McpMemoTools, PutMemoWithoutConversationStillTellsTheView)
{
    const json task =
        call("put_ai_task", {{"parentNodeId", id(v.manuscript2)}, {"displayName", "タスク"}, {"body", ""}});
    ASSERT_EQ(task["status"], "ok") << task.dump();
    EXPECT_EQ(task["node"]["kind"], "AgentsTask");
    EXPECT_EQ(callback.tasksAdded, std::vector<GUID>{s_guidFromString(task["node"]["nodeId"])});
    EXPECT_TRUE(callback.memosAdded.empty());

    const json memo = call("put_memo", {{"nodeId", id(v.manuscript2)}, {"displayName", "メモ"}, {"body", "本文"}});
    ASSERT_EQ(memo["status"], "ok") << memo.dump();
    EXPECT_EQ(memo["node"]["kind"], "AgentsNote");
    EXPECT_EQ(callback.memosAdded, std::vector<GUID>{s_guidFromString(memo["node"]["nodeId"])});
    EXPECT_EQ(callback.tasksAdded.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(v.dir.path() / "agents_logs") ||
                !std::filesystem::exists(v.dir.path() / "agents_logs"));
}

TEST_F(McpMemoTools, PutMemoRefusalsCreateNothing)
{
    startConversation();
    // These counts are taken before the refusals, so that the end of the test can show that none
    // of the four calls added a node in memory or on disk.
    const std::string before = sql("select count(*) from nodes;");
    const uint32_t nodeCount = v.outline().nodeCount();

    // The outline refuses an ordinary memo under the fixed "AIメモ" node.
    json result = call("put_memo", {{"nodeId", id(aiMemoRoot())}, {"displayName", "x"}, {"body", "y"}});
    // This refusal comes back as a tool error with the outline's message, unlike the hidden and
    // approval answers below.
    EXPECT_EQ(result["errorCode"], "tool_error");
    EXPECT_EQ(result["message"], "AIメモrootへ追加できるのはAIオーダーメモだけです。");
    // A parent identifier of no node: hidden, nothing else.
    result = call("put_memo", {{"nodeId", s_guidToString(s_newGuid())}, {"displayName", "x"}, {"body", "y"}});
    EXPECT_EQ(result["hidden"], true);
    // A parent inside an author note is hidden.
    result = call("put_memo", {{"nodeId", id(v.noteChild)}, {"displayName", "x"}, {"body", "y"}});
    EXPECT_EQ(result["hidden"], true);
    // Outside the scope: waits for approval, names the scope and the target.
    result = call("put_ai_task", {{"nodeId", id(v.manuscriptClosed)}, {"displayName", "x"}, {"body", "y"}});
    EXPECT_EQ(result["awaitingApproval"], true);
    EXPECT_EQ(result["requiredScope"], "work_ai_permission");
    EXPECT_EQ(result["permissionTargetNode"]["nodeId"], id(v.manuscriptClosed));

    // A refused, hidden or parked call leaves the outline, the database, both callback lists and
    // the conversation log untouched.
    EXPECT_EQ(v.outline().nodeCount(), nodeCount);
    EXPECT_EQ(sql("select count(*) from nodes;"), before);
    EXPECT_TRUE(callback.memosAdded.empty());
    EXPECT_TRUE(callback.tasksAdded.empty());
    EXPECT_TRUE(history->readThreadLogLocked(mcp->conversationId()).messages.empty());
}

// With parentNodeId pointing at an order memo, the answer is appended under the order. After a
// refresh the tree lists it with the order as its parentNodeId.
TEST_F(McpMemoTools, MemoUnderAnOrderIsTheOrdersChildInTheTree)
{
    const json result =
        call("put_memo", {{"parentNodeId", id(v.memoInRevision)}, {"displayName", "回答"}, {"body", "本文"}});
    ASSERT_EQ(result["status"], "ok") << result.dump();
    EXPECT_EQ(v.outline().getNode(v.memoInRevision).children().back(),
              v.outline().indexOf(s_guidFromString(result["node"]["nodeId"])));
    // The tree only learns of the new node through the outline-changed notice, so the answer would
    // not be listed without this call.
    refreshTree();
    const json tree = call("get_ai_memo_tree", json::object());
    bool found = false;
    for (const json& node : tree["nodes"]) {
        if (node["node"]["displayName"] == "回答") {
            found = true;
            EXPECT_EQ(node["parentNodeId"], id(v.memoInRevision));
        }
    }
    EXPECT_TRUE(found) << tree.dump();
}

TEST_F(McpMemoTools, StatusUpdatesFollowTheSessionsVocabulary)
{
    struct Case {
        const char* status;
        // A non-null error means the status is refused, and a refused status leaves nothing to
        // check but the message. timed says whether statusUpdatedAt comes back as a string.
        const char* error; // null when accepted
        bool timed;
    };
    const Case cases[] = {
        {"done", nullptr, true},       {"rejected", nullptr, true}, {"corrected", nullptr, true},
        {"active", nullptr, false},    {"closed", "AIメモ属性状態設定が不正です。", false},
        {"", "AIメモ属性状態設定が不正です。", false}, {"hiddenFromAi", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Refreshing before each call lets the tree see the status the previous row stored.
        refreshTree();
        const json result = call("update_ai_memo_status", {{"nodeId", id(v.memo)}, {"status", c.status}});
        if (c.error != nullptr) {
            EXPECT_EQ(result["errorCode"], "tool_error");
            EXPECT_EQ(result["message"], c.error);
            continue;
        }
        // The record's status is the result's "status"; the call still counts as completed.
        EXPECT_EQ(result["status"], c.status) << result.dump();
        EXPECT_EQ(result["hidden"], false);
        EXPECT_EQ(result["node"]["nodeId"], id(v.memo));
        // Every accepted status, including "done" or "rejected", still ends with the completed
        // notice.
        EXPECT_EQ(takePhases().back(), "update_ai_memo_status:completed");
        EXPECT_EQ(result["statusUpdatedAt"].is_string(), c.timed) << result.dump();
        const std::string stored =
            sql("select status from agent_memo_attributes where nodeId = " + blobLiteral(v.idOf(v.memo)) + ";");
        // For "active" the query prints nothing, which means no row at all; a row with an empty
        // status would print a lone newline. So setting "active" removes the stored status, and it
        // carries no time.
        EXPECT_EQ(stored, std::string(c.status) == "active" ? "" : std::string(c.status) + "\n");
    }
    // After the notification the hidden memo and everything below it are gone.
    refreshTree();
    EXPECT_EQ(call("get_ai_memo", {{"nodeId", id(v.memo)}})["hidden"], true);
    EXPECT_EQ(call("get_ai_memo_status", {{"nodeId", id(v.memoChild)}})["hidden"], true);
    EXPECT_EQ(call("update_ai_memo_status", {{"nodeId", id(v.memo)}, {"status", "active"}})["hidden"], true);
    const json tree = call("get_ai_memo_tree", json::object());
    // Of the memos, only the order is left listed, because the hidden memo took its child with it.
    EXPECT_EQ(names(tree["nodes"]), std::vector<std::string>{"AIオーダー"});
}

TEST_F(McpMemoTools, MemoBodiesAndUnknownNodes)
{
    v.session->saveDocument(v.idOf(v.memo), "a\r\nb\nc", 0);
    refreshTree();
    const json content = call("get_ai_memo", {{"nodeId", id(v.memo)}, {"lineOffset", 1}, {"maxLines", 1}});
    EXPECT_EQ(content["content"], "b");
    EXPECT_EQ(content["nextLineOffset"], 2);
    EXPECT_EQ(content["hasMore"], true);
    // The memo has no stored status after the refresh, so it reports "active" with a null time.
    EXPECT_EQ(content["status"], "active");
    EXPECT_TRUE(content["statusUpdatedAt"].is_null());
    // Not memos of the tree: an ordinary node, a memo in a note, a memo below a hidden one.
    for (uint32_t node : {v.manuscript1, v.memoInNote, v.underHidden})
        EXPECT_EQ(call("get_ai_memo_status", {{"nodeId", id(node)}})["hidden"], true) << v.nameOf(node);
    // For an unknown node the two read tools each give their own not-found message, while the
    // update answers hidden instead.
    const std::string nobody = s_guidToString(s_newGuid());
    EXPECT_EQ(call("get_ai_memo_status", {{"nodeId", nobody}})["message"], "AIメモstatusの要求ノードが見つかりません。");
    EXPECT_EQ(call("get_ai_memo", {{"nodeId", nobody}})["message"], "AIメモ本文の要求ノードが見つかりません。");
    EXPECT_EQ(call("update_ai_memo_status", {{"nodeId", nobody}, {"status", "done"}})["hidden"], true);
}

TEST_F(McpMemoTools, WorkMarksOnOrdinaryNodes)
{
    // Setting a work mark stores it with a time and sends the started and completed notices in
    // that order.
    json result = call("update_node_ai_work_status", {{"nodeId", id(v.manuscript2)}, {"status", "started"}});
    EXPECT_EQ(result["status"], "started") << result.dump();
    EXPECT_EQ(result["hidden"], false);
    EXPECT_TRUE(result["statusUpdatedAt"].is_string());
    EXPECT_EQ(takePhases(), (std::vector<std::string>{"update_node_ai_work_status:started",
                                                      "update_node_ai_work_status:completed"}));
    result = call("get_node_ai_work_status", {{"nodeId", id(v.manuscript2)}});
    EXPECT_EQ(result["node"]["nodeId"], id(v.manuscript2));
    EXPECT_EQ(result["awaitingApproval"], false);
    EXPECT_EQ(sql("select status from node_ai_work_statuses;"), "started\n");
    // An empty status deletes the row, so the time comes back null and the table count drops to 0.
    result = call("update_node_ai_work_status", {{"nodeId", id(v.manuscript2)}, {"status", ""}});
    EXPECT_TRUE(result["statusUpdatedAt"].is_null());
    EXPECT_EQ(sql("select count(*) from node_ai_work_statuses;"), "0\n");

    // Memo nodes are refused with separate read and update messages, and an unknown status word is
    // refused as well.
    EXPECT_EQ(call("get_node_ai_work_status", {{"nodeId", id(v.memo)}})["message"],
              "AI作業statusは通常ノードに対して取得してください。");
    EXPECT_EQ(call("update_node_ai_work_status", {{"nodeId", id(v.memo)}, {"status", "started"}})["message"],
              "AI作業statusは通常ノードに対して更新してください。");
    EXPECT_EQ(call("update_node_ai_work_status", {{"nodeId", id(v.manuscript2)}, {"status", "x"}})["message"],
              "AI着手状態設定が不正です。");
    // The work that denies AI parks the update awaiting approval, and nothing is stored. A node
    // inside an author note answers hidden instead.
    result = call("update_node_ai_work_status", {{"nodeId", id(v.manuscriptClosed)}, {"status", "started"}});
    EXPECT_EQ(result["awaitingApproval"], true);
    EXPECT_EQ(sql("select count(*) from node_ai_work_statuses;"), "0\n");
    EXPECT_EQ(call("get_node_ai_work_status", {{"nodeId", id(v.noteChild)}})["hidden"], true);
}

// The memo and work status tools keep the record's status under "status"; their finished
// notice still follows the rule of every tool: failed for an error and for a call parked
// awaiting the user's approval, completed otherwise (a hidden answer included).
TEST_F(McpMemoTools, StatusToolNoticesFollowTheCallNotTheRecord)
{
    // The refresh makes the memo tree know v.memo, so the memo rows below answer from the tree.
    refreshTree();
    struct Case {
        const char* tool;
        json arguments;
        const char* finished;
    };
    const Case cases[] = {
        {"update_node_ai_work_status", {{"nodeId", id(v.manuscript2)}, {"status", "started"}}, "completed"},
        {"get_node_ai_work_status", {{"nodeId", id(v.manuscript2)}}, "completed"},
        {"update_node_ai_work_status", {{"nodeId", id(v.manuscript2)}, {"status", ""}}, "completed"},
        {"get_node_ai_work_status", {{"nodeId", id(v.manuscriptB)}}, "failed"},
        {"update_node_ai_work_status", {{"nodeId", id(v.manuscriptClosed)}, {"status", "started"}}, "failed"},
        {"get_node_ai_work_status", {{"nodeId", id(v.noteChild)}}, "completed"},
        {"update_node_ai_work_status", {{"nodeId", id(v.memo)}, {"status", "started"}}, "failed"},
        {"get_ai_memo_status", {{"nodeId", id(v.memo)}}, "completed"},
        {"get_ai_memo", {{"nodeId", id(v.memo)}}, "completed"},
        {"update_ai_memo_status", {{"nodeId", id(v.memo)}, {"status", "done"}}, "completed"},
        {"update_ai_memo_status", {{"nodeId", id(v.memo)}, {"status", "closed"}}, "failed"},
        {"get_ai_memo_status", {{"nodeId", id(v.manuscript1)}}, "completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
        // Clearing the notices first means the check sees only this call's started and finished
        // pair.
        takePhases();
        const json result = call(c.tool, c.arguments);
        EXPECT_EQ(takePhases(), (std::vector<std::string>{std::string(c.tool) + ":started",
                                                          std::string(c.tool) + ":" + c.finished}))
            << result.dump();
    }
}

TEST_F(McpMemoTools, SearchesByKindPlaceAndTitle)
{
    // From the revision, the search lists the memo and then its child in tree order, with the
    // default limit of 1000. The child's anchor is manuscript1, the ordinary node the memo hangs
    // under.
    json result = call("find_ai_memos", {{"baseNodeId", id(v.revisionA1)}});
    EXPECT_EQ(result["noHit"], false);
    EXPECT_EQ(names(result["matches"]), (std::vector<std::string>{"検討", "検討の子"}));
    EXPECT_EQ(result["limit"], 1000);
    EXPECT_EQ(result["base"]["nodeId"], id(v.revisionA1));
    EXPECT_EQ(result["matches"][1]["parentNodeId"], id(v.memo));
    EXPECT_EQ(result["matches"][1]["anchor"]["nodeId"], id(v.manuscript1));

    result = call("find_ai_memos", {{"baseNodeId", id(v.revisionA1)}, {"query", "子"}, {"limit", 1}});
    EXPECT_EQ(names(result["matches"]), std::vector<std::string>{"検討の子"});
    // The cursor is the index of the next match as text: with a limit of 1, one match is served
    // and the next cursor is "1".
    result = call("find_ai_memos", {{"baseNodeId", id(v.revisionA1)}, {"limit", 1}});
    EXPECT_EQ(result["nextCursor"], "1");
    EXPECT_EQ(result["hasMore"], true);
    // Searching from the memo itself starts with that memo, so cursor "1" skips to its child.
    result = call("find_ai_memos", {{"baseNodeId", id(v.memo)}, {"cursor", "1"}});
    EXPECT_EQ(names(result["matches"]), std::vector<std::string>{"検討の子"});
    EXPECT_EQ(call("find_ai_tasks", {{"baseNodeId", id(v.revisionA1)}})["matches"], json::array()); // hidden task
    // A search limit above 1000 is refused, whereas the tree and the orders clamp a larger
    // maxNodes or limit down to 1000.
    EXPECT_EQ(call("find_ai_memos", {{"baseNodeId", id(v.revisionA1)}, {"limit", 1001}})["message"],
              "AIメモ検索のlimitが不正です。");
    // A negative cursor and an unknown base each get the task search's own message.
    EXPECT_EQ(call("find_ai_tasks", {{"baseNodeId", id(v.revisionA1)}, {"cursor", "-1"}})["message"],
              "AIタスク検索のcursorが不正です。");
    EXPECT_EQ(call("find_ai_tasks", {{"baseNodeId", s_guidToString(s_newGuid())}})["message"],
              "AIタスク検索の起点ノードが見つかりません。");
}

TEST_F(McpMemoTools, BasesOutsideTheConsultedRevisionPassTheFilter)
{
    // The work denying AI: approval needed, no entries.
    json result = call("find_ai_memos", {{"baseNodeId", id(v.manuscriptClosed)}});
    // The parked search still answers with an empty matches array rather than leaving the field
    // out.
    EXPECT_EQ(result["awaitingApproval"], true) << result.dump();
    EXPECT_EQ(result["requiredScope"], "work_ai_permission");
    EXPECT_EQ(result["matches"], json::array());
    // The other revision of the same work is out of a RevisionAll scope until granted.
    result = call("get_ai_memo_tree", {{"revisionNodeId", id(v.revisionA2)}});
    EXPECT_EQ(result["awaitingApproval"], true) << result.dump();
    EXPECT_EQ(result["nodes"], json::array());
    // Once the second revision is allowed, the same call returns its tree and names that revision.
    filter->addAllowedRevision(v.idOf(v.revisionA2));
    result = call("get_ai_memo_tree", {{"revisionNodeId", id(v.revisionA2)}});
    EXPECT_EQ(result["awaitingApproval"], false);
    EXPECT_EQ(result["noHit"], false);
    EXPECT_EQ(result["revision"]["nodeId"], id(v.revisionA2));

    // Consulting the second revision: the first one's author note is hidden.
    mcp->setCurrentNode(v.manuscriptA2);
    filter->addAllowedRevision(v.idOf(v.revisionA1));
    result = call("find_ai_memos", {{"baseNodeId", id(v.note)}});
    EXPECT_EQ(result["noHit"], true);
    EXPECT_EQ(result["noHitReason"], "要求ノードが見つかりません。");
    EXPECT_EQ(result["matches"], json::array());
}

TEST_F(McpMemoTools, AnchorsTheFilterRefusesAreWrittenUnfilled)
{
    // This is the entry a refused node is written as.
    const json unfilled{{"nodeId", "00000000-0000-0000-0000-000000000000"}, {"displayName", ""}, {"kind", "Null"}};
    // Under CurrentNode scope, consulting manuscript2 puts the memo anchored at manuscript1 out of
    // scope. Its anchor comes back unfilled, and its anchor path is empty.
    filter->setScope(S::CurrentNode);
    mcp->setCurrentNode(v.manuscript2); // same revision: its memos stay readable
    json result = call("get_ai_memo_tree", {{"includePaths", true}});
    ASSERT_EQ(result["noHit"], false) << result.dump();
    ASSERT_EQ(result["nodes"].size(), 3u);
    EXPECT_EQ(result["nodes"][0]["anchor"], unfilled); // 検討 under 第一話
    EXPECT_EQ(result["nodes"][0]["anchorPath"], json::array());

    // Consulting manuscript1 instead fills that anchor, while the revision at the head of its path
    // stays out of scope and is written unfilled.
    mcp->setCurrentNode(v.manuscript1);
    result = call("get_ai_memo_tree", {{"includePaths", true}});
    EXPECT_EQ(result["nodes"][0]["anchor"]["nodeId"], id(v.manuscript1));
    // The path runs from the revision down to the anchor; the steps out of scope are unfilled.
    const json& path = result["nodes"][0]["anchorPath"];
    ASSERT_EQ(path.size(), 3u) << path.dump();
    EXPECT_EQ(path[0], unfilled);
    EXPECT_EQ(path[2]["nodeId"], id(v.manuscript1));
}

TEST_F(McpMemoTools, TreePagesAndOrders)
{
    {
        // The bulk guard stores the 997 new memos, m1 to m997, together on commit. With the
        // vault's three tree memos and m0 below, the tree holds 1001 memos: one full page of 1000
        // and a page of one.
        KolvaBulkPersistenceGuard bulk = v.session->beginBulk();
        for (int i = 1; i < 1001 - 3; ++i)
            v.appendNode(v.manuscript2, K::AgentsNote, "m" + std::to_string(i));
        bulk.commit();
    }
    {
        // The outline takes no memo directly under a revision; one that is there (an older
        // vault's) is anchored at the revision itself.
        KolvaOutlineStateTestAccess access(v.outline());
        auto lock = access.lockExclusive();
        // The test access skips the outline's rule against memos directly under a revision, and
        // capacity is reserved before appending while the exclusive lock is held.
        KolvaOutlineState::s_reserveNodeCapacity(access.nodes());
        const uint32_t memo = access.appendNode(KolvaOutlineNode(McpTestVault::record(K::AgentsNote, "m0")));
        access.linkChild(v.revisionA1, memo);
    }
    refreshTree();
    // maxNodes 5000 is clamped to the 1000 limit, and the next cursor is the index just past the
    // page.
    json page = call("get_ai_memo_tree", {{"maxNodes", 5000}, {"includePaths", true}});
    EXPECT_EQ(page["limit"], 1000);
    EXPECT_EQ(page["nodes"].size(), 1000u);
    EXPECT_EQ(page["hasMore"], true);
    EXPECT_EQ(page["nextCursor"], "1000");
    EXPECT_EQ(page["nodes"][0]["anchorPath"].size(), 3u); // revision, manuscripts, the manuscript
    // Without includePaths, each anchor path comes back as an empty array.
    EXPECT_EQ(call("get_ai_memo_tree", json::object())["nodes"][0]["anchorPath"], json::array());
    // The last memo in tree order is the one directly under the revision: the revision is
    // its whole anchor path.
    page = call("get_ai_memo_tree", {{"cursor", "1000"}, {"includePaths", true}});
    ASSERT_EQ(page["nodes"].size(), 1u);
    EXPECT_EQ(page["hasMore"], false);
    EXPECT_EQ(page["nextCursor"], "");
    const json& last = page["nodes"][0];
    EXPECT_EQ(last["node"]["displayName"], "m0");
    EXPECT_EQ(last["anchor"]["nodeId"], id(v.revisionA1));
    ASSERT_EQ(last["anchorPath"].size(), 1u);
    EXPECT_EQ(last["anchorPath"][0]["nodeId"], id(v.revisionA1));
    // A cursor past the end yields an empty page, not an error.
    EXPECT_EQ(call("get_ai_memo_tree", {{"cursor", "5000"}})["nodes"], json::array());

    // The orders limit is clamped the same way, and only the one order is unresolved.
    json orders = call("get_unresolved_ai_orders", {{"limit", 5000}});
    EXPECT_EQ(orders["limit"], 1000);
    EXPECT_EQ(names(orders["orders"]), std::vector<std::string>{"AIオーダー"});
    // Once the order is marked done and the tree is refreshed, nothing is unresolved. A work node
    // given as the revision is refused.
    call("update_ai_memo_status", {{"nodeId", id(v.memoInRevision)}, {"status", "done"}});
    refreshTree();
    EXPECT_EQ(call("get_unresolved_ai_orders", json::object())["orders"], json::array());
    EXPECT_EQ(call("get_unresolved_ai_orders", {{"revisionNodeId", id(v.workA)}})["message"],
              "未解決AIオーダー取得のリビジョンが見つかりません。");
    EXPECT_EQ(call("get_ai_memo_tree", {{"cursor", "x"}})["message"], "AIメモツリー取得のcursorが不正です。");

    // With the consulted node outside any revision, the tree has no target, and this comes back as
    // a no-hit with a reason rather than an error.
    mcp->setCurrentNode(v.generic); // outside any revision
    page = call("get_ai_memo_tree", json::object());
    EXPECT_EQ(page["noHit"], true);
    EXPECT_EQ(page["noHitReason"], "AIメモ仮想ツリーの対象リビジョンが見つかりません。");
}

// The orders, the memo tree and the searches share one page course: each still refuses a
// bad cursor, limit or revision with its own text.
TEST_F(McpMemoTools, EachMemoPageRefusesInItsOwnWords)
{
    // tool, arguments, the complaint
    const std::tuple<const char*, json, const char*> cases[] = {
        {"get_unresolved_ai_orders", {{"cursor", "1x"}}, "未解決AIオーダー取得のcursorが不正です。"},
        {"get_unresolved_ai_orders", {{"revisionNodeId", id(v.workA)}}, "未解決AIオーダー取得のリビジョンが見つかりません。"},
        {"get_ai_memo_tree", {{"cursor", "-1"}}, "AIメモツリー取得のcursorが不正です。"},
        {"get_ai_memo_tree", {{"revisionNodeId", id(v.workA)}}, "AIメモツリー取得のリビジョンが見つかりません。"},
        {"find_ai_memos", {{"baseNodeId", id(v.revisionA1)}, {"cursor", "x"}}, "AIメモ検索のcursorが不正です。"},
        {"find_ai_tasks", {{"baseNodeId", id(v.revisionA1)}, {"limit", 1001}}, "AIタスク検索のlimitが不正です。"},
    };
    // Each row must come back with status "error" and its tool's own message. "1x" shows that a
    // cursor with trailing text is refused rather than read as 1.
    for (const auto& [tool, arguments, message] : cases) {
        SCOPED_TRACE(std::string(tool) + " " + arguments.dump());
        const json result = call(tool, arguments);
        EXPECT_EQ(result["status"], "error") << result.dump();
        EXPECT_EQ(result["message"], message);
    }
}

} // namespace
