// Image memos over the shared test vault: a generated PNG inside the back-end's folder
// becomes media and a memo; every other path (relative, not PNG, a folder, a link leading
// out, a FIFO, no folder at all) is refused and stores nothing. The clean-up obeys the
// same rules.
#include "agent/mcp/KolvaMcpTestAgent.h"

#include "core/KolvaGuidText.h"
#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

using namespace kolva_test;
using nlohmann::json;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-bytes";

class McpImageMemo : public McpAgentFixture {
protected:
    void SetUp() override
    {
        McpAgentFixture::SetUp();
        root = v.dir.path() / "codex-home" / "generated_images";
        std::filesystem::create_directories(root / "thread");
        mcp->setGeneratedImageRoot(root);
    }
    static void write(const std::filesystem::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    json put(const std::string& path, const json& extra = json::object())
    {
        json arguments{{"parentNodeId", s_guidToString(v.idOf(v.manuscript2))},
                       {"displayName", "挿絵"},
                       {"generatedImagePath", path}};
        arguments.update(extra);
        return call("put_image_memo", arguments);
    }
    std::string sql(const std::string& query) { return sqliteOut(databaseOf(v.dir.path()), query); }

    std::filesystem::path root;
};

TEST_F(McpImageMemo, APngInsideTheRootBecomesMediaAndAMemo)
{
    const GUID conversation = startConversation();
    write(root / "thread" / "ig_1.PNG", kPng);
    const json result = put((root / "thread" / "ig_1.PNG").string(), {{"body", "説明"}, {"prompt", "夜の港"}});
    ASSERT_EQ(result["status"], "ok") << result.dump();
    const std::string mediaId = result["mediaId"];
    const GUID memoId = s_guidFromString(result["node"]["nodeId"]);
    EXPECT_NE(mediaId, s_guidToString(memoId));
    EXPECT_EQ(result["node"]["kind"], "AgentsNote");

    std::string hex;
    for (unsigned char byte : kPng) {
        static const char* kDigits = "0123456789ABCDEF";
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    EXPECT_EQ(sql("select mimeType || '|' || hex(bytes) from media;"), "image/png|" + hex + "\n");
    EXPECT_EQ(sql("select body from documents where nodeId = " + blobLiteral(memoId) + ";"),
              "<img src=\"" + mediaId + "\">\n\n説明\n\n生成プロンプト:\n夜の港\n");
    EXPECT_TRUE(std::filesystem::exists(root / "thread" / "ig_1.PNG")); // neither moved nor deleted

    const auto log = history->readThreadLogLocked(conversation);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].m_message, "AI画像メモを保存しました。\n- 挿絵");
    EXPECT_EQ(log.messages[0].metadata["kind"], "imageMemoCreated");
    EXPECT_EQ(log.messages[0].metadata["thumbnail"]["mediaId"], mediaId);
    EXPECT_EQ(callback.memosAdded, std::vector<GUID>{memoId});
}

TEST_F(McpImageMemo, BodyWithPromptOnly)
{
    write(root / "a.png", kPng);
    const json result = put((root / "a.png").string(), {{"prompt", "p"}});
    ASSERT_EQ(result["status"], "ok") << result.dump();
    const GUID memoId = s_guidFromString(result["node"]["nodeId"]);
    EXPECT_EQ(sql("select body from documents where nodeId = " + blobLiteral(memoId) + ";"),
              "<img src=\"" + result["mediaId"].get<std::string>() + "\">\n\n生成プロンプト:\np\n");
}

TEST_F(McpImageMemo, RefusedPathsStoreNothing)
{
    startConversation();
    const auto outside = v.dir.path() / "outside.png";
    write(outside, kPng);
    write(root / "b.png", "not a png at all");
    write(root / "x.txt", kPng);
    std::filesystem::create_directories(root / "folder.png");
    std::filesystem::create_symlink(outside, root / "escape.png");
    std::filesystem::create_symlink(v.dir.path(), root / "up");
    ASSERT_EQ(::mkfifo((root / "c.png").c_str(), 0600), 0);
    // A sibling whose name starts with the root's: inside by text, outside by components.
    std::filesystem::create_directories(root.parent_path() / "generated_images_other");
    write(root.parent_path() / "generated_images_other" / "a.png", kPng);

    struct Case {
        std::string path;
        const char* message;
    };
    const Case cases[] = {
        {"", "生成画像pathが空です。"},
        {"generated_images/a.png", "生成画像pathは絶対pathで指定してください。"},
        {"\\\\server\\share\\a.png", "生成画像pathは絶対pathで指定してください。"},
        {(root / "x.txt").string(), "生成画像はPNGで指定してください。"},
        {(root / "folder.png").string(), "生成画像ファイルが見つかりません。"},
        {(root / "missing.png").string(), "生成画像ファイルが見つかりません。"},
        {(root / "b.png").string(), "生成画像ファイルはPNGで指定してください。"},
        {outside.string(), "生成画像pathが不正です。"},
        {(root / ".." / ".." / "outside.png").string(), "生成画像pathが不正です。"},
        {(root / "escape.png").string(), "生成画像pathが不正です。"},
        {(root / "up" / "outside.png").string(), "生成画像pathが不正です。"},
        {(root.string() + "/../generated_images_other/a.png"), "生成画像pathが不正です。"},
        {(root / "c.png").string(), "生成画像ファイルが見つかりません。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A FIFO must answer at once, not wait for a writer.
        auto pending = std::async(std::launch::async, [&] { return put(c.path); });
        ASSERT_EQ(pending.wait_for(kTestWaitLimit), std::future_status::ready);
        const json result = pending.get();
        EXPECT_EQ(result["status"], "error");
        EXPECT_EQ(result["errorCode"], "invalid_arguments");
        EXPECT_EQ(result["message"], c.message);
    }
    // No folder of generated images: every path is refused.
    write(root / "ok.png", kPng);
    mcp->setGeneratedImageRoot({});
    EXPECT_EQ(put((root / "ok.png").string())["message"], "生成画像pathが不正です。");

    EXPECT_EQ(sql("select count(*) from media;"), "0\n");
    EXPECT_TRUE(callback.memosAdded.empty());
    EXPECT_TRUE(history->readThreadLogLocked(mcp->conversationId()).messages.empty());
}

TEST_F(McpImageMemo, HiddenAndOutOfScopeParentsAreAnsweredLikePutMemo)
{
    write(root / "a.png", kPng);
    json result = put((root / "a.png").string(), {{"parentNodeId", s_guidToString(v.idOf(v.noteChild))}});
    EXPECT_EQ(result["hidden"], true);
    result = put((root / "a.png").string(), {{"parentNodeId", s_guidToString(v.idOf(v.manuscriptClosed))}});
    EXPECT_EQ(result["awaitingApproval"], true);
    EXPECT_EQ(sql("select count(*) from media;"), "0\n");
}

TEST_F(McpImageMemo, CleanupDeletesOnlyRegularPngFilesInsideTheRoot)
{
    const auto outside = v.dir.path() / "outside.png";
    write(outside, kPng);
    write(root / "a.png", kPng);
    write(root / "a.txt", kPng);
    std::filesystem::create_symlink(outside, root / "escape.png");
    ASSERT_EQ(::mkfifo((root / "c.png").c_str(), 0600), 0);
    for (const auto& path : {root, root / "a.txt", root / "escape.png", root / "c.png", outside})
        mcp->deleteGeneratedImage(path.string());
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_TRUE(std::filesystem::exists(root / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::is_symlink(root / "escape.png"));
    EXPECT_TRUE(std::filesystem::is_fifo(root / "c.png"));
    mcp->deleteGeneratedImage("relative/a.png");
    mcp->deleteGeneratedImage((root / "a.png").string());
    EXPECT_FALSE(std::filesystem::exists(root / "a.png"));
}

} // namespace
