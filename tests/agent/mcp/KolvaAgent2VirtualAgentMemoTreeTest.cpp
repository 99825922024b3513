// The virtual AI memo tree over a real vault: pre-order, parents and anchors, memos left
// out (hidden status, author notes), one rebuild per change, and the failure texts.
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"

#include "agent/mcp/KolvaMcpTestVault.h"

#include <gtest/gtest.h>

using namespace kolva_test;
using Tree = KolvaAgent2VirtualAgentMemoTree;

namespace {

// One memo entry turned into node names, so expectations can be written as plain strings.
struct Listed {
    std::string name;
    std::string parent; // "" for a root
    std::string anchor;
    std::string status;
};

// Reads the tree at the given revision through its view callback, copying lastError out when
// asked, and maps each entry's node, parent entry and anchor to names in the order
// s_collectMemoEntriesInOrder returns; kNoEntry as the parent gives "".
std::vector<Listed> s_list(McpTestVault& v, Tree& tree, uint32_t revision, std::string* error = nullptr)
{
    return tree.read(revision, [&](const Tree::View& view) {
        if (error != nullptr)
            *error = view.lastError;
        std::vector<Listed> out;
        for (uint64_t position : s_collectMemoEntriesInOrder(view)) {
            const Tree::Entry& e = (*view.entries)[position];
            out.push_back({v.nameOf(e.nodeIndex),
                           e.parentEntry == Tree::kNoEntry ? "" : v.nameOf((*view.entries)[e.parentEntry].nodeIndex),
                           v.nameOf(e.anchorIndex), e.status});
        }
        return out;
    });
}

} // namespace

TEST(KolvaAgent2VirtualAgentMemoTree, ListsVisibleMemosInPreOrderWithParentsAndAnchors)
{
    McpTestVault v;
    Tree tree(v.session.get());
    KolvaAgentMemoAttribute done;
    done.nodeId = v.idOf(v.memoChild);
    done.status = "done";
    // The status is set before the first read, so the first build already sees "done" on the child
    // memo.
    v.session->setAgentMemoAttribute(v.memoChild, done);

    // Three memos: 検討, its child, and the order under the revision's virtual root.
    const std::vector<Listed> listed = s_list(v, tree, v.revisionA1);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "検討");
    EXPECT_EQ(listed[0].parent, "");
    EXPECT_EQ(listed[0].anchor, "第一話");
    EXPECT_EQ(listed[0].status, "active");
    EXPECT_EQ(listed[1].name, "検討の子");
    EXPECT_EQ(listed[1].parent, "検討");
    EXPECT_EQ(listed[1].anchor, "第一話"); // the nearest ordinary node, across the parent memo
    EXPECT_EQ(listed[1].status, "done");
    EXPECT_EQ(listed[2].name, "AIオーダー");
    EXPECT_EQ(listed[2].anchor, "AIメモ");
    // Absent: the hidden task, the memo below it, the memo inside the author note.
}

TEST(KolvaAgent2VirtualAgentMemoTree, RebuildsOncePerChangeAndPerRevision)
{
    McpTestVault v;
    Tree tree(v.session.get());
    s_list(v, tree, v.revisionA1);
    s_list(v, tree, v.revisionA1);
    // Two reads of an unchanged revision build only once.
    EXPECT_EQ(tree.rebuildCount(), 1u);

    // Setting the target revision marks the tree dirty even when it is the same revision.
    tree.setTargetRevision(v.revisionA1);
    EXPECT_TRUE(tree.isDirty());
    tree.setTargetRevision(v.revisionA1);
    // The two sets before this read cost one rebuild, not two.
    s_list(v, tree, v.revisionA1);
    EXPECT_EQ(tree.rebuildCount(), 2u);

    // A memo added under the second manuscript marks the tree dirty, and the next read sees four
    // entries.
    v.appendNode(v.manuscript2, McpTestVault::K::AgentsNote, "新しいメモ");
    EXPECT_TRUE(tree.isDirty());
    EXPECT_EQ(s_list(v, tree, v.revisionA1).size(), 4u);
    s_list(v, tree, v.revisionA1);
    EXPECT_EQ(tree.rebuildCount(), 3u);

    // Revision A2 holds no memos, yet switching to it still costs a rebuild.
    EXPECT_TRUE(s_list(v, tree, v.revisionA2).empty());
    EXPECT_EQ(tree.rebuildCount(), 4u);
}

TEST(KolvaAgent2VirtualAgentMemoTree, FailuresNameTheirReason)
{
    McpTestVault v;
    Tree tree(v.session.get());
    struct Case {
        uint32_t revision;
        const char* error;
    };
    // Each bad target yields an empty list and its own lastError: no node at all, or a node that
    // is a manuscript, not a revision.
    const Case cases[] = {
        {kNoNodeIndex, "AIメモ仮想ツリーの対象リビジョンが見つかりません。"},
        {v.manuscript1, "AIメモ仮想ツリーの対象がリビジョンではありません。"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_TRUE(s_list(v, tree, c.revision, &error).empty());
        EXPECT_EQ(error, c.error);
    }
    // Construction without a session throws instead of building a tree.
    EXPECT_THROW(Tree(nullptr), std::invalid_argument);
}
