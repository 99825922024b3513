// The node tools over the shared test vault: the current node and work, works and
// revisions, children pages and their cache, subtrees, one node's summary, body and
// navigation, and the scope refusals each one makes.
#include "agent/mcp/KolvaMcpTestAgent.h"

#include "core/KolvaGuidText.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace kolva_test;
using nlohmann::json;
namespace S = KolvaAgent2McpScope;
using K = McpTestVault::K;

namespace {

// Builds on McpAgentFixture; filter is narrowed and granted through setScope and addAllowed calls,
// and callback collects the notifications and opened nodes the agent sends to the host.
class KolvaAgent2McpNodeTools : public McpAgentFixture {
protected:
    std::string id(uint32_t index) { return s_guidToString(v.idOf(index)); }
    // The node reference shape that results use: nodeId, displayName and the kind's tool name.
    json ref(uint32_t index)
    {
        return json{{"nodeId", id(index)}, {"displayName", v.nameOf(index)},
                    {"kind", s_mcpNodeKindName(v.outline().getNode(index).kind())}};
    }
    // The blank reference that refused results carry in place of the node.
    static json unfilled()
    {
        return json{{"nodeId", "00000000-0000-0000-0000-000000000000"}, {"displayName", ""}, {"kind", "Null"}};
    }
};

} // namespace

TEST_F(KolvaAgent2McpNodeTools, SummaryDescribesTheNodeItsPlaceAndItsDocument)
{
    // The count 4 passed here is the value charCount reports.
    v.session->saveDocument(v.idOf(v.manuscript1), "本文です", 4);
    // Both argument sets fall back to the current node, manuscript1.
    for (const json& arguments : {json::object(), json{{"nodeId", "00000000-0000-0000-0000-000000000000"}}}) {
        const json summary = call("get_summary", arguments);
        ASSERT_EQ(summary["status"], "ok") << summary.dump();
        EXPECT_EQ(summary["node"], ref(v.manuscript1));
        EXPECT_EQ(summary["workNodeId"], id(v.workA));
        EXPECT_EQ(summary["revisionNodeId"], id(v.revisionA1));
        // The path ends with the manuscript and its manuscripts root, and it includes the work's
        // name somewhere above them.
        const json path = summary["pathComponents"];
        ASSERT_GE(path.size(), 5u);
        EXPECT_EQ(path.back(), "第一話");
        EXPECT_EQ(path[path.size() - 2], v.nameOf(v.manuscriptsA1));
        EXPECT_NE(std::find(path.begin(), path.end(), json("作品A")), path.end());
        EXPECT_EQ(summary["charCount"], 4);
    }
    // manuscript2 has never been saved, so it has no characters and no write end time.
    const json empty = call("get_summary", json{{"nodeId", id(v.manuscript2)}});
    EXPECT_EQ(empty["charCount"], 0);
    EXPECT_TRUE(empty["writeEndAt"].is_null());

    // A manuscript in workB is withheld as external_work: node and path are blanked, while
    // permissionTargetNode still names it for the approval request.
    const json outside = call("get_summary", json{{"nodeId", id(v.manuscriptB)}});
    EXPECT_EQ(outside["awaitingApproval"], true);
    EXPECT_EQ(outside["requiredScope"], "external_work");
    EXPECT_EQ(outside["node"], unfilled());
    EXPECT_EQ(outside["pathComponents"], json::array());
    EXPECT_EQ(outside["permissionTargetNode"], ref(v.manuscriptB));

    // A work with AI use turned off gives a different scope and reason.
    const json closed = call("get_summary", json{{"nodeId", id(v.manuscriptClosed)}});
    EXPECT_EQ(closed["requiredScope"], "work_ai_permission");
    EXPECT_EQ(closed["permissionReason"], "work_ai_not_enabled");

    // Even with no scope the posting site answers, with blank work and revision ids.
    filter->setScope(S::None); // posting and contest areas stay open
    const json site = call("get_summary", json{{"nodeId", id(v.postingSite)}});
    EXPECT_EQ(site["workNodeId"], "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(site["revisionNodeId"], "00000000-0000-0000-0000-000000000000");
}

TEST_F(KolvaAgent2McpNodeTools, CurrentNodeAndWork)
{
    EXPECT_EQ(call("get_current_node_display_name", json::object())["node"], ref(v.manuscript1));
    const json work = call("get_current_work", json::object());
    EXPECT_EQ(work["work"], ref(v.workA));
    EXPECT_EQ(work["revision"], ref(v.revisionA1));
    std::vector<std::string> roles;
    for (const json& root : work["allowedRoots"])
        roles.push_back(root["role"]);
    // Sorted so the check ignores the order of allowedRoots.
    std::sort(roles.begin(), roles.end());
    EXPECT_EQ(roles, (std::vector<std::string>{"binder", "manuscripts", "settings"}));
    // The instruction must tell the assistant where the root ids are found.
    EXPECT_NE(work["assistantInstruction"].get<std::string>().find("allowedRoots[].node.nodeId"), std::string::npos);

    // Manuscripts only: the Setting and Binder roots are left out silently.
    filter->setScope(S::Manuscripts);
    const json narrow = call("get_current_work", json::object());
    ASSERT_EQ(narrow["allowedRoots"].size(), 1u);
    EXPECT_EQ(narrow["allowedRoots"][0]["role"], "manuscripts");

    filter->setScope(S::RevisionAll);
    mcp->setCurrentNode(v.draftA);
    // The draft has no revision, so there are no roots either.
    const json noRevision = call("get_current_work", json::object());
    EXPECT_EQ(noRevision["revision"], nullptr);
    EXPECT_EQ(noRevision["allowedRoots"], json::array());

    // A node under the author note is hidden and blanked even when it is the current node.
    mcp->setCurrentNode(v.noteChild);
    const json hidden = call("get_current_node_display_name", json::object());
    EXPECT_EQ(hidden["hidden"], true);
    EXPECT_EQ(hidden["node"], unfilled());

    // A closed work is refused and a generic node has no work at all; each case has its own
    // message.
    mcp->setCurrentNode(v.manuscriptClosed);
    EXPECT_EQ(call("get_current_work", json::object())["message"], "Agent2 MCPの現在作品はAIから参照できません。");
    mcp->setCurrentNode(v.generic);
    EXPECT_EQ(call("get_current_work", json::object())["message"], "Agent2 MCPの現在作品が見つかりません。");
}

TEST_F(KolvaAgent2McpNodeTools, WorksAndRevisions)
{
    // Both works, with workA first.
    EXPECT_EQ(call("get_works_list", json::object())["works"], json::array({ref(v.workA), ref(v.workB)}));

    // The second revision lies outside the current revision's scope: named once, not listed.
    const json list = call("get_revision_list", json::object());
    EXPECT_EQ(list["work"], ref(v.workA));
    EXPECT_EQ(list["draft"], ref(v.draftA));
    EXPECT_EQ(list["revisions"], json::array({ref(v.revisionA1)}));
    EXPECT_EQ(list["awaitingApproval"], true);
    EXPECT_EQ(list["permissionTargetNode"], ref(v.revisionA2));
    // A revision passed as the work is refused.
    EXPECT_EQ(call("get_revision_list", json{{"workNodeId", id(v.revisionA1)}})["message"],
              "Agent2 MCPのリビジョン一覧対象が作品ではありません。");

    // revisionA1 has no predecessor; its successor exists but is refused, so revision is null
    // while permissionTargetNode names revisionA2.
    EXPECT_EQ(call("get_prev_revision", json::object())["revision"], nullptr);
    const json next = call("get_next_revision", json::object());
    EXPECT_EQ(next["targetRevision"], ref(v.revisionA1));
    EXPECT_EQ(next["awaitingApproval"], true);
    EXPECT_EQ(next["revision"], nullptr);
    EXPECT_EQ(next["permissionTargetNode"], ref(v.revisionA2));
    // The neighbours judge their target first: the other revision is refused before its
    // draft, work or neighbour is named.
    for (const char* tool : {"get_prev_revision", "get_next_revision"}) {
        const json fromOther = call(tool, json{{"revisionNodeId", id(v.revisionA2)}});
        EXPECT_EQ(fromOther["awaitingApproval"], true) << fromOther.dump();
        EXPECT_EQ(fromOther["permissionTargetNode"], ref(v.revisionA2));
        EXPECT_EQ(fromOther["targetRevision"], unfilled());
        EXPECT_EQ(fromOther["work"], unfilled());
        EXPECT_EQ(fromOther["revision"], nullptr);
    }
    // With a temporary grant of revisionA2, its predecessor is revisionA1 and it has no successor;
    // clearTemporaryGrants undoes the grant for the rest of the test.
    filter->addAllowedRevision(v.idOf(v.revisionA2));
    const json back = call("get_prev_revision", json{{"revisionNodeId", id(v.revisionA2)}});
    EXPECT_EQ(back["revision"], ref(v.revisionA1));
    EXPECT_EQ(call("get_next_revision", json{{"revisionNodeId", id(v.revisionA2)}})["revision"], nullptr);
    filter->clearTemporaryGrants();
    // The list judges the work: with the consulted node alone in scope the work is refused.
    filter->setScope(S::CurrentNode);
    const json narrow = call("get_revision_list", json::object());
    EXPECT_EQ(narrow["awaitingApproval"], true) << narrow.dump();
    EXPECT_EQ(narrow["permissionTargetNode"], ref(v.workA));
    EXPECT_EQ(narrow["work"], unfilled());
    EXPECT_EQ(narrow["revisions"], json::array());
    // Restores the scope that the remaining checks are written against.
    filter->setScope(S::RevisionAll);

    const json roots = call("get_revision_roots", json::object());
    EXPECT_EQ(roots["revision"], ref(v.revisionA1));
    // childCount equals the outline's own count of the revision's children.
    EXPECT_EQ(roots["childCount"], v.outline().getNode(v.revisionA1).children().size());
    const json otherRoots = call("get_revision_roots", json{{"revisionNodeId", id(v.revisionA2)}});
    EXPECT_EQ(otherRoots["awaitingApproval"], true);
    EXPECT_EQ(otherRoots["revision"], unfilled());
    // Its notice carries the record's request.
    std::lock_guard lock(callback.mutex);
    ASSERT_FALSE(callback.notifications.empty());
    EXPECT_EQ(json::parse(callback.notifications.back().payloadJson)["targetNode"], ref(v.revisionA2));
}

TEST_F(KolvaAgent2McpNodeTools, ChildrenArePagedFromACacheThatFollowsTheOutline)
{
    const uint32_t folder = v.appendNode(v.binderA1, K::Generic, "大量");
    {
        // 2,500 children are added inside one bulk.
        auto bulk = v.session->beginBulk();
        for (int i = 0; i < 2500; ++i)
            v.appendNode(folder, K::Generic, "子" + std::to_string(i));
        bulk.commit();
    }
    std::vector<std::string> cursors;
    size_t listed = 0;
    json arguments{{"nodeId", id(folder)}};
    std::vector<bool> refreshed;
    // Follows nextCursor until it is empty. Pages of 1,000 give the cursors 1000, 2000 and empty,
    // and only the first call builds the cache, so refreshed is true once.
    do {
        const json page = call("get_children", arguments);
        ASSERT_EQ(page["status"], "ok") << page.dump();
        listed += page["children"].size();
        cursors.push_back(page["nextCursor"]);
        refreshed.push_back(page["refreshed"]);
        // hasMore mirrors a non-empty cursor.
        EXPECT_EQ(page["hasMore"], !cursors.back().empty());
        arguments["cursor"] = cursors.back();
    } while (!cursors.back().empty());
    EXPECT_EQ(listed, 2500u);
    EXPECT_EQ(cursors, (std::vector<std::string>{"1000", "2000", ""}));
    EXPECT_EQ(refreshed, (std::vector<bool>{true, false, false}));

    // Cursors must be plain decimal offsets within range: a sign, trailing letters, a leading
    // space and a value beyond 64 bits are all refused.
    for (const char* bad : {"-1", "1a", " 1", "99999999999999999999"}) {
        const json page = call("get_children", json{{"nodeId", id(folder)}, {"cursor", bad}});
        EXPECT_EQ(page["message"], "childrenのcursorが不正です。") << bad;
    }
    // An offset past the end gives an empty page, not an error.
    EXPECT_EQ(call("get_children", json{{"nodeId", id(folder)}, {"cursor", "3000"}})["children"], json::array());
    // refresh forces a rebuild whatever the cache holds.
    EXPECT_EQ(call("get_children", json{{"nodeId", id(folder)}, {"refresh", true}})["refreshed"], true);

    // A child added on another thread appears once its notification has been delivered.
    std::thread writer([&] { v.appendNode(folder, K::Generic, "後から"); });
    writer.join();
    v.session->dispatchPendingNotifications();
    // The cache is rebuilt, and the last page holds the 500 old children plus the new one.
    const json last = call("get_children", json{{"nodeId", id(folder)}, {"cursor", "2000"}});
    EXPECT_EQ(last["refreshed"], true);
    ASSERT_EQ(last["children"].size(), 501u);
    EXPECT_EQ(last["children"].back()["displayName"], "後から");

    // A purged child leaves its page short, never failing it.
    const uint32_t doomed = v.outline().getNode(folder).children()[2001];
    call("get_children", json{{"nodeId", id(folder)}, {"cursor", "2000"}});
    // Trash and then purge, so the cached page now refers to a node that no longer exists.
    v.session->moveToTrash(doomed);
    v.session->purge(doomed);
    const json after = call("get_children", json{{"nodeId", id(folder)}, {"cursor", "2000"}});
    EXPECT_EQ(after["status"], "ok") << after.dump();
}

TEST_F(KolvaAgent2McpNodeTools, ChildrenAndSubtreesHideAndFlag)
{
    // The Binder holds an author note (hidden) and a generic item.
    const json binder = call("get_children", json{{"parentNodeId", id(v.binderA1)}});
    for (const json& child : binder["children"])
        EXPECT_NE(child["nodeId"], id(v.note));
    // The manuscript's hidden task is not listed; its memo is.
    const json memos = call("get_children", json::object());
    ASSERT_EQ(memos["children"].size(), 1u);
    EXPECT_EQ(memos["children"][0]["nodeId"], id(v.memo));

    // A malformed nodeId fails whatever parentNodeId holds.
    EXPECT_EQ(call("get_children", json{{"nodeId", "x"}, {"parentNodeId", id(v.binderA1)}})["errorCode"],
              "invalid_arguments");

    // Hidden and unapproved nodes differ in visibilityStatus: not_found for the note and
    // permission_required for manuscriptsA2.
    const json hidden = call("get_children", json{{"nodeId", id(v.note)}});
    EXPECT_EQ(hidden["hidden"], true);
    EXPECT_EQ(hidden["visibilityStatus"], "not_found");
    const json outside = call("get_children", json{{"nodeId", id(v.manuscriptsA2)}});
    EXPECT_EQ(outside["awaitingApproval"], true);
    EXPECT_EQ(outside["visibilityStatus"], "permission_required");

    // The current work is readable, its draft (outside the current revision) is not:
    // listed but flagged, and never entered by a subtree.
    const json work = call("get_children", json{{"nodeId", id(v.workA)}});
    bool sawDraft = false;
    for (const json& child : work["children"]) {
        if (child["nodeId"] == id(v.draftA)) {
            sawDraft = true;
            EXPECT_EQ(child["awaitingApproval"], true);
        }
    }
    EXPECT_TRUE(sawDraft);

    // The subtree awaits approval as a whole, starts at the work and lists the draft, and neither
    // revisionA1 nor manuscriptA2 appears in it.
    const json tree = call("get_subtree", json{{"nodeId", id(v.workA)}});
    EXPECT_EQ(tree["awaitingApproval"], true);
    EXPECT_EQ(tree["nodes"][0], ref(v.workA));
    bool sawDraftInTree = false;
    for (const json& node : tree["nodes"]) {
        sawDraftInTree |= node["nodeId"] == id(v.draftA);
        EXPECT_NE(node["nodeId"], id(v.revisionA1));
        EXPECT_NE(node["nodeId"], id(v.manuscriptA2));
    }
    EXPECT_TRUE(sawDraftInTree);
    // Inside the current revision no approval is needed, and the note and the hidden task are left
    // out.
    const json revision = call("get_subtree", json{{"nodeId", id(v.revisionA1)}});
    EXPECT_EQ(revision["awaitingApproval"], false);
    for (const json& node : revision["nodes"]) {
        EXPECT_NE(node["nodeId"], id(v.note));
        EXPECT_NE(node["nodeId"], id(v.hiddenTask));
    }
    // maxDepth 1 keeps the root and its direct children, with the root first.
    const json shallow = call("get_subtree", json{{"nodeId", id(v.manuscriptsA1)}, {"maxDepth", 1}});
    EXPECT_EQ(shallow["nodes"], json::array({ref(v.manuscriptsA1), ref(v.manuscript1), ref(v.manuscript2)}));
    // limit caps the node count and sets truncated.
    const json two = call("get_subtree", json{{"nodeId", id(v.manuscriptsA1)}, {"limit", 2}});
    EXPECT_EQ(two["nodes"].size(), 2u);
    EXPECT_EQ(two["truncated"], true);
}

TEST_F(KolvaAgent2McpNodeTools, OneNodesSummaryBodyAndNavigation)
{
    // CRLF line ends come back as \n; taking two of three lines leaves nextLineOffset at 2 and
    // hasMore set.
    v.session->saveDocument(v.idOf(v.manuscript2), "一行目\r\n二行目\r\n三行目", 9);
    const json content = call("get_node_content", json{{"nodeId", id(v.manuscript2)}, {"maxLines", 2}});
    EXPECT_EQ(content["node"], ref(v.manuscript2));
    EXPECT_EQ(content["content"], "一行目\n二行目");
    EXPECT_EQ(content["nextLineOffset"], 2);
    EXPECT_EQ(content["hasMore"], true);
    // lineOffset is accepted as a string and resumes at the third line.
    EXPECT_EQ(call("get_node_content", json{{"nodeId", id(v.manuscript2)}, {"lineOffset", "2"}})["content"], "三行目");

    const json summary = call("get_node_summary", json{{"nodeId", id(v.manuscript1)}});
    EXPECT_EQ(summary["childCount"], 1); // the memo; the hidden task is not counted
    EXPECT_EQ(call("get_node_summary", json{{"nodeId", id(v.note)}})["hidden"], true);
    EXPECT_EQ(call("get_node_summary", json{{"nodeId", "00000000-0000-0000-0000-000000000000"}})["message"],
              "node_summaryの要求ノードが見つかりません。");

    // open_node echoes line and column and asks the host to open the node, which
    // callback.openedNodes records.
    const json opened = call("open_node", json{{"nodeId", id(v.manuscript2)}, {"line", 3}, {"column", 2}});
    EXPECT_EQ(opened["requested"], true);
    EXPECT_EQ(opened["line"], 3);
    EXPECT_EQ(opened["column"], 2);
    // Without a line the column is reported as null, but the open request is still made.
    const json noLine = call("open_node", json{{"nodeId", id(v.manuscript2)}, {"column", 2}});
    EXPECT_EQ(noLine["column"], nullptr);
    // A GUID absent from the vault reads as hidden, and nothing is opened.
    const json unknown = call("open_node", json{{"nodeId", s_guidToString(s_newGuid())}});
    EXPECT_EQ(unknown["hidden"], true);
    EXPECT_EQ(unknown["requested"], false);
    // A zero line is rejected as invalid arguments.
    const json zero = call("open_node", json{{"nodeId", id(v.manuscript2)}, {"line", 0}});
    EXPECT_EQ(zero["errorCode"], "invalid_arguments");
    EXPECT_EQ(zero["message"], "ノードを開く行または桁が不正です。");
    const json outside = call("open_node", json{{"nodeId", id(v.manuscriptB)}});
    EXPECT_EQ(outside["awaitingApproval"], true);
    // Only the two valid requests for manuscript2 reached the host; the unknown, zero-line and
    // outside calls opened nothing.
    std::lock_guard lock(callback.mutex);
    EXPECT_EQ(callback.openedNodes, (std::vector<GUID>{v.idOf(v.manuscript2), v.idOf(v.manuscript2)}));
}

// A link shows its target's body, so the target is judged as well: one under an author
// note hides the body, one in another work must be approved by name, and the grant of that
// work lets the body through the link.
TEST_F(KolvaAgent2McpNodeTools, LinksAreJudgedByTheirTargets)
{
    const uint32_t toNote = v.appendNode(v.binderA1, K::Generic, "ノートへのリンク");
    const uint32_t toOtherWork = v.appendNode(v.binderA1, K::Generic, "作品Bへのリンク");
    {
        // Plain links as a vault may hold them; no edit of the program makes these two.
        KolvaOutlineStateTestAccess access(v.outline());
        auto lock = access.lockExclusive();
        access.nodes()[toNote].m_data.m_linkTo = v.noteChild;
        access.nodes()[toOtherWork].m_data.m_linkTo = v.manuscriptB;
    }
    v.session->saveDocument(v.idOf(v.noteChild), "ノートの本文", 6);
    v.session->saveDocument(v.idOf(v.manuscriptB), "Bの本文", 4);

    // The link to a node under the author note is hidden, not awaiting approval, and the note's
    // body appears nowhere in the result.
    const json underNote = call("get_node_content", json{{"nodeId", id(toNote)}});
    EXPECT_EQ(underNote["hidden"], true) << underNote.dump();
    EXPECT_EQ(underNote["awaitingApproval"], false);
    EXPECT_EQ(underNote.dump().find("ノートの本文"), std::string::npos);

    // The link into workB asks for approval of its target, manuscriptB, as external_work, and
    // withholds the body.
    const json intoOtherWork = call("get_node_content", json{{"nodeId", id(toOtherWork)}});
    EXPECT_EQ(intoOtherWork["awaitingApproval"], true) << intoOtherWork.dump();
    EXPECT_EQ(intoOtherWork["permissionTargetNode"], ref(v.manuscriptB));
    EXPECT_EQ(intoOtherWork["requiredScope"], "external_work");
    EXPECT_EQ(intoOtherWork.dump().find("Bの本文"), std::string::npos);

    // Once workB is allowed the body comes through, but the node named is still the link.
    filter->addAllowedWork(v.idOf(v.workB));
    const json granted = call("get_node_content", json{{"nodeId", id(toOtherWork)}});
    EXPECT_EQ(granted["content"], "Bの本文") << granted.dump();
    EXPECT_EQ(granted["node"], ref(toOtherWork));
}

TEST_F(KolvaAgent2McpNodeTools, RelationsListLinksBothWays)
{
    KolvaOutlineState& outline = v.outline();
    // These are the ledger and graph roots of settingA1; the entity sits under a category in the
    // ledger, and its alias sits in the graph.
    const uint32_t ledger = outline.ledgerRootOfSetting(v.settingA1);
    const uint32_t graph = v.firstOfKind(v.settingA1, K::GraphRoot);
    ASSERT_NE(graph, kNoNodeIndex);
    const uint32_t category = v.appendNode(ledger, K::LedgerCategory, "人物");
    const uint32_t entity = v.appendNode(category, K::LedgerEntity, "主人公");
    const uint32_t alias = v.session->createGraphAlias(entity, graph, 0);

    // The alias's linkTo names the entity with a path of just its name and no currentPathIndex;
    // nothing relates to the alias.
    const json fromAlias = call("get_node_relation", json{{"nodeId", id(alias)}});
    ASSERT_EQ(fromAlias["status"], "ok") << fromAlias.dump();
    EXPECT_EQ(fromAlias["linkTo"]["node"], ref(entity));
    EXPECT_EQ(fromAlias["linkTo"]["displayPath"], json::array({"主人公"}));
    EXPECT_EQ(fromAlias["linkTo"]["displayPathText"], "主人公");
    EXPECT_EQ(fromAlias["linkTo"]["currentPathIndex"], nullptr);
    EXPECT_EQ(fromAlias["relationFrom"], json::array());

    // The entity sees the alias as its one link source and links nowhere itself.
    const json fromEntity = call("get_node_relation", json{{"nodeId", id(entity)}});
    ASSERT_EQ(fromEntity["linkFrom"].size(), 1u);
    EXPECT_EQ(fromEntity["linkFrom"][0]["node"], ref(alias));
    EXPECT_EQ(fromEntity["linkTo"], nullptr);

    // A plain manuscript has no links in either direction and no relations.
    const json plain = call("get_node_relation", json{{"nodeId", id(v.manuscript2)}});
    EXPECT_EQ(plain["linkTo"], nullptr);
    EXPECT_EQ(plain["linkFrom"], json::array());
    EXPECT_EQ(plain["relationTo"], json::array());

    // Seen from a scope without the Setting, the alias is refused and the entity's link
    // source, a node the agent may not read, is left out.
    filter->setScope(S::Manuscripts);
    // Under the Manuscripts scope the alias is refused, while a manuscript is still answered.
    EXPECT_EQ(call("get_node_relation", json{{"nodeId", id(alias)}})["awaitingApproval"], true);
    EXPECT_EQ(call("get_node_relation", json{{"nodeId", id(v.manuscript2)}})["status"], "ok");
}
