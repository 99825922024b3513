// One proofreading run over a real vault: pre-order walk, what counts as scanned, the
// paths and fields of the findings, and the refusals.
#include "io/KolvaProofreadingRun.h"

#include "io/KolvaIoTestSupport.h"

#include <gtest/gtest.h>

using namespace kolva_test;
using K = KolvaNodeKind::Value;

namespace {

// Builds one work whose manuscripts root holds the folder 第一部 (with 第1話, the bodiless 空の話 and 第2話)
// and, beside it, 第3話, so that the pre-order order and the scanned count can be checked.
class KolvaProofreadingRunTest : public KolvaIoSessionTest {
protected:
    void SetUp() override
    {
        KolvaIoSessionTest::SetUp();
        const uint32_t work = append(4, "物語", K::Works);
        // The search starts at the new work's index, so a live ManuscriptsRoot with a lower index
        // is never chosen.
        for (uint32_t i = work; i < outline().nodeCount(); ++i) {
            if (outline().isAlive(i) && outline().getNode(i).kind() == K::ManuscriptsRoot) {
                m_root = i;
                break;
            }
        }
        // Stops SetUp here, so no test runs with kNoNodeIndex as its root.
        ASSERT_NE(m_root, kNoNodeIndex);
        m_folder = append(m_root, "第一部", K::ManuscriptsFolder);
        m_first = appendBody(m_folder, "第1話", K::Manuscript, "「開いたまま\n\n地の文。");
        // Has no body, so it must not add to scannedNodeCount.
        m_empty = append(m_folder, "空の話", K::Manuscript);
        // 𩸽 lies outside the BMP, and the expected columns 3 to 4 of this node's finding count it
        // as two units.
        m_second = appendBody(m_folder, "第2話", K::Manuscript, "𩸽―");
        // Closed dialogue: scanned, yet it yields no finding.
        m_clean = appendBody(m_root, "第3話", K::Manuscript, "「閉じた」");
    }
    uint32_t appendBody(uint32_t parent, const std::string& name, uint32_t kind, const std::string& body)
    {
        const uint32_t index = append(parent, name, kind);
        setBody(index, body);
        return index;
    }

    uint32_t m_root = kNoNodeIndex;
    uint32_t m_folder = kNoNodeIndex;
    uint32_t m_first = kNoNodeIndex;
    uint32_t m_empty = kNoNodeIndex;
    uint32_t m_second = kNoNodeIndex;
    uint32_t m_clean = kNoNodeIndex;
};

TEST_F(KolvaProofreadingRunTest, WalksThePreOrderAndCountsBodies)
{
    // The folder's own body is checked first (a node before its children).
    setBody(m_folder, "…");
    const nlohmann::json update = KolvaProofreadingRun::run(&session(), m_root, m_root, KolvaProofreadingOptions{});
    EXPECT_EQ(update["type"], "proofreading:update");
    EXPECT_EQ(update["rootNodeIndex"], m_root);
    EXPECT_EQ(update["targetNodeIndex"], m_root);
    EXPECT_EQ(update["title"], at(m_root).m_name.str());
    // Folder, 第1話, 第2話 and 第3話; the empty manuscript is not counted.
    EXPECT_EQ(update["scannedNodeCount"], 4u);
    const nlohmann::json& d = update["diagnostics"];
    // On failure, the dump shows every finding that came back.
    ASSERT_EQ(d.size(), 3u) << d.dump(1);

    EXPECT_EQ(d[0]["nodeIndex"], m_folder);
    EXPECT_EQ(d[0]["type"], "unknown");
    EXPECT_EQ(d[0]["message"], "三点リーダー「…」の連続数が奇数です（行 1）");

    EXPECT_EQ(d[1]["nodeIndex"], m_first);
    EXPECT_EQ(d[1]["title"], "第1話");
    EXPECT_EQ(d[1]["pathSegments"], nlohmann::json::array({at(m_root).m_name, "第一部", "第1話"}));
    EXPECT_EQ(d[1]["type"], "unclosed_dialogue_blank_line");
    EXPECT_EQ(d[1]["message"], "未閉じの台詞・モノローグが空行で途切れています（行 1 から 2）");
    EXPECT_EQ(d[1]["line"], 1);
    EXPECT_EQ(d[1]["endLine"], 2);
    EXPECT_EQ(d[1]["focusLine"], 1);
    // 「開いたまま is six characters, so column 7 is one past the line's end. The focus is empty there,
    // since its end column is also 7.
    EXPECT_EQ(d[1]["focusColumn"], 7);
    EXPECT_EQ(d[1]["focusEndLine"], 1);
    EXPECT_EQ(d[1]["focusEndColumn"], 7);
    EXPECT_EQ(d[1]["rawSnippet"], "1: 「開いたまま\n2: ");

    EXPECT_EQ(d[2]["nodeIndex"], m_second);
    EXPECT_EQ(d[2]["type"], "unknown");
    EXPECT_EQ(d[2]["focusColumn"], 3);
    EXPECT_EQ(d[2]["focusEndColumn"], 4);
}

TEST_F(KolvaProofreadingRunTest, TheTargetAloneAndMergingOff)
{
    KolvaProofreadingOptions perLine;
    perLine.mergeDialogueLines = false;
    // With m_first as the target, the path segments begin at the target rather than at the root.
    const nlohmann::json update = KolvaProofreadingRun::run(&session(), m_root, m_first, perLine);
    EXPECT_EQ(update["scannedNodeCount"], 1u);
    ASSERT_EQ(update["diagnostics"].size(), 1u);
    EXPECT_EQ(update["diagnostics"][0]["pathSegments"], nlohmann::json::array({"第1話"}));
    // With merging off, the same unclosed bracket is reported at its own line end instead of
    // across the blank line.
    EXPECT_EQ(update["diagnostics"][0]["type"], "unclosed_dialogue_line_end");

    // A subtree without any body: nothing scanned, nothing found.
    const uint32_t bare = append(m_root, "空", K::ManuscriptsFolder);
    append(bare, "空の原稿", K::Manuscript);
    const nlohmann::json none = KolvaProofreadingRun::run(&session(), m_root, bare, {});
    EXPECT_EQ(none["scannedNodeCount"], 0u);
    EXPECT_TRUE(none["diagnostics"].empty());
}

TEST_F(KolvaProofreadingRunTest, RefusesMissingNodes)
{
    EXPECT_EQ(exceptionText([&] { KolvaProofreadingRun::run(nullptr, m_root, m_root, {}); }), "保管庫が開かれていません。");
    // An index far past the node count is refused with the same message as a missing root.
    EXPECT_EQ(exceptionText([&] { KolvaProofreadingRun::run(&session(), m_root, 1u << 30, {}); }),
              "校正対象のノードが見つかりません。");
    EXPECT_EQ(exceptionText([&] { KolvaProofreadingRun::run(&session(), kNoNodeIndex, m_first, {}); }),
              "校正対象のノードが見つかりません。");
}

} // namespace
