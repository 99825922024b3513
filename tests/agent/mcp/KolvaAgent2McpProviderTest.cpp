// The MCP provider's catalog and state: the setters that steer it, the memo tree's
// retargeting, the conversation's clean-up, and the generated-image clean-up's path rules.
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "agent/mcp/KolvaMcpTestVault.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace kolva_test;
namespace S = KolvaAgent2McpScope;

TEST(KolvaAgent2McpProvider, CatalogHoldsTheFortyFiveToolsInOrder)
{
    const auto tools = KolvaAgent2McpProvider::listTools();
    // 45 tools, of which exactly 8 are not read-only. No name may repeat or carry the "sorvandel"
    // prefix that the endpoint tests add in front of tool names.
    ASSERT_EQ(tools.size(), 45u);
    EXPECT_EQ(tools.front().name, "get_user_guidance");
    EXPECT_EQ(tools.back().name, "update_kobo_event_period");
    EXPECT_EQ(tools[35].name, "put_memo");
    EXPECT_EQ(tools[36].name, "put_ai_task");
    std::set<std::string> names;
    size_t writers = 0;
    for (const auto& tool : tools) {
        EXPECT_TRUE(names.insert(tool.name).second) << tool.name;
        EXPECT_EQ(tool.name.find("sorvandel"), std::string::npos);
        writers += tool.readOnly ? 0 : 1;
    }
    EXPECT_EQ(writers, 8u);
    EXPECT_FALSE(names.count("put_image_memo"));
    // A kind index past 42 gets the name "Unknown".
    EXPECT_STREQ(s_mcpNodeKindName(43), "Unknown");
    EXPECT_STREQ(s_mcpNodeKindName(42), "AgentsOrder");
}

TEST(KolvaAgent2McpProvider, SettersRetargetTheMemoTreeAndDropConversationState)
{
    McpTestVault v;
    KolvaAgent2RuleProvider rules;
    KolvaAgent2McpSecurityFilter filter(&v.outline(), S::Manuscripts);
    KolvaAgent2VirtualAgentMemoTree tree(v.session.get());
    // A null memo tree is refused with invalid_argument, while the null fourth argument on the
    // next line is accepted.
    EXPECT_THROW(KolvaAgent2McpProvider(v.session.get(), &rules, &filter, nullptr, nullptr), std::invalid_argument);
    KolvaAgent2McpProvider mcp(v.session.get(), &rules, &filter, nullptr, &tree);
    EXPECT_EQ(mcp.providerName(), "codex");

    // setCurrentNode points the memo tree at the revision holding the node. A node in no revision
    // sets it to kNoNodeIndex.
    mcp.setCurrentNode(v.manuscript1);
    EXPECT_EQ(tree.targetRevision(), v.revisionA1);
    // Reading builds the tree, so isDirty can show whether a later retarget dropped the build.
    tree.read(v.revisionA1, [](const auto&) { return 0; });
    mcp.setCurrentNode(v.manuscript2); // same revision: the tree stays built
    EXPECT_FALSE(tree.isDirty());
    mcp.setCurrentNode(v.manuscriptA2);
    EXPECT_EQ(tree.targetRevision(), v.revisionA2);
    EXPECT_TRUE(tree.isDirty());
    mcp.setCurrentNode(v.generic);
    EXPECT_EQ(tree.targetRevision(), kNoNodeIndex);

    const GUID conversation = s_newGuid();
    mcp.setConversationId(conversation);
    filter.addAllowedWork(v.idOf(v.workB));
    // Hides one agent memory id for the session, so the checks below can see whether conversation
    // state was dropped.
    mcp.sessionFilterAgentMemory({{s_newGuid()}, ""});
    // Setting the same conversation id again keeps the allowed works and hidden ids. A new id
    // clears both, while the filter's scope is kept.
    mcp.setConversationId(conversation); // the same one: nothing dropped
    EXPECT_EQ(filter.snapshot().allowedWorkIds.size(), 1u);
    EXPECT_EQ(mcp.sessionHiddenMemoryIds().size(), 1u);
    mcp.setConversationId(s_newGuid());
    EXPECT_TRUE(filter.snapshot().allowedWorkIds.empty());
    EXPECT_TRUE(mcp.sessionHiddenMemoryIds().empty());
    EXPECT_EQ(filter.snapshot().scope, static_cast<uint32_t>(S::Manuscripts));
}

TEST(KolvaAgent2McpProvider, GeneratedImageCleanupDeletesOnlyPlainPngFilesUnderItsRoot)
{
    McpTestVault v;
    KolvaAgent2VirtualAgentMemoTree tree(v.session.get());
    // Null rule provider and filter are accepted when a memo tree is given.
    KolvaAgent2McpProvider mcp(v.session.get(), nullptr, nullptr, nullptr, &tree);
    const auto root = v.dir.path() / "images";
    const auto outside = v.dir.path() / "outside.png";
    // A directory with a .png name, to check that only regular files are deleted.
    std::filesystem::create_directories(root / "folder.png");
    for (const auto& path : {root / "a.png", root / "a.txt", outside})
        std::ofstream(path) << "x";
    // A .png symlink inside the root that points to a file outside it.
    std::filesystem::create_symlink(outside, root / "link.png");

    // Until a root is set, no path is deleted.
    mcp.deleteGeneratedImage((root / "a.png").string()); // no root yet
    EXPECT_TRUE(std::filesystem::exists(root / "a.png"));
    mcp.setGeneratedImageRoot(root);
    // Each of these is left alone: a non-png file, a directory, a missing file, a path that leaves
    // the root through "..", a symlink, and a file outside the root.
    for (const auto& path : {root / "a.txt", root / "folder.png", root / "missing.png", root / ".." / "outside.png",
                             root / "link.png", outside})
        mcp.deleteGeneratedImage(path.string());
    EXPECT_TRUE(std::filesystem::exists(root / "a.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "folder.png"));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::is_symlink(root / "link.png"));
    // Only a regular .png file directly under the set root is deleted.
    mcp.deleteGeneratedImage((root / "a.png").string());
    EXPECT_FALSE(std::filesystem::exists(root / "a.png"));
}
