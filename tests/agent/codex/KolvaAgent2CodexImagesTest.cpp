// Generated images of the Codex provider through its real endpoint: items remembered from a
// turn of the scripted app-server, put_image_memo by id (stored, then the PNG deleted),
// refused placeholder, outside, linked and folder paths, salvage of the thread's folder.
#include "agent/codex/KolvaAgent2Codex.h"

#include "agent/codex/KolvaAgent2CodexLaunch.h"
#include "agent/codex/KolvaCodexFakeAppServer.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "agent/mcp/KolvaMcpTestHttp.h"
#include "core/KolvaGuidText.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using nlohmann::json;

namespace {

// Hex digits that s_writePng turns into file bytes, two digits per byte.
const char* const kPngHex = "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8"
                            "cfc0f01f0005000201a3fb5b6c0000000049454e44ae426082";

// Writes the decoded bytes at path, creating its parent folders first, then sets both the access
// and the modification time to mtime so a test can fix which files count as newer.
void s_writePng(const std::filesystem::path& path, time_t mtime)
{
    std::filesystem::create_directories(path.parent_path());
    std::string bytes;
    // The loop stops at the terminating NUL, or when only one digit is left, so it never reads
    // past the end of the text.
    for (size_t i = 0; kPngHex[i] && kPngHex[i + 1]; i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(kPngHex + i, 2), nullptr, 16)));
    s_writeTextFile(path, bytes);
    // The salvage test relies on these modification times (1000, 2000, 3000) to fix the order of
    // its images.
    const utimbuf times{mtime, mtime};
    ::utime(path.c_str(), &times);
}

// On top of the MCP agent fixture, adds a scripted app-server rooted in a temporary folder and the
// paths the provider is expected to use; each test builds the provider itself, either through
// startWithImageTurn or directly.
class KolvaAgent2CodexImagesTest : public kolva_test::McpAgentFixture {
protected:
    void SetUp() override
    {
        // The base SetUp runs first because mcp, history, callback and v, used below and in the
        // tests, are not declared in this class.
        McpAgentFixture::SetUp();
        fake = std::make_unique<KolvaCodexFakeAppServer>(temp.path());
        // s_getCodexHomeFolder puts the home beside the tools folder as codex-home, so this is the
        // folder that $CODEX_HOME in a scripted savedPath points into.
        home = s_getCodexHomeFolder(fake->toolsRoot());
        // The folder of the default savedPath in startWithImageTurn, and the one salvage reads.
        threadFolder = home / "generated_images" / "th_1";
    }

    // A provider whose first turn reports the image ig_1 (saved as ig_1.png in the thread's
    // folder, unless told otherwise) twice: started without a path, completed with it.
    void startWithImageTurn(const std::string& savedPath = "$CODEX_HOME/generated_images/th_1/ig_1.png")
    {
        // The started form lacks savedPath, so the provider must keep a single record for ig_1 and
        // add the path when the completed form arrives.
        const json item = {{"type", "imageGeneration"}, {"id", "ig_1"}, {"result", "QUJD"}};
        json completed = item;
        completed["savedPath"] = savedPath;
        completed["revisedPrompt"] = "a cat";
        // Scripted answer to turn/start, in order: the reply with the turn id, a png action that
        // writes the file at savedPath, the image's started and completed items, an agent message
        // delta and the turn's completion.
        const json actions = json::array({
            {{"reply", {{"turn", {{"id", "tu"}}}}}},
            {{"png", savedPath}},
            {{"notify", {{"method", "item/started"}, {"params", {{"item", item}}}}}},
            {{"notify", {{"method", "item/completed"}, {"params", {{"item", completed}}}}}},
            {{"notify", {{"method", "item/agentMessage/delta"}, {"params", {{"delta", "描きました"}}}}}},
            {{"notify", {{"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}}}},
        });
        fake->setScenario(json{{"script", {{"turn/start", actions}}}});
        codex = std::make_unique<KolvaAgent2Codex>(fake->toolsRoot(), &callback, mcp.get(), history.get());
        codex->setup(&ready);
        // An ASSERT here returns only from this helper, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
        codex->sendTurn(conversation, "猫を描いて", {});
        // Waits for at least two messages in the thread log; the reply delta comes after both
        // image items in the script, so by then the image has been reported.
        ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil(
            [&] { return history->readThreadLogLocked(conversation).messages.size() >= 2; }));
    }

    // One tools/call through the endpoint, as the agent makes it; the tool's result.
    json callTool(const std::string& name, const json& arguments)
    {
        // A JSON-RPC tools/call as an MCP client sends it, posted with the provider's token to the
        // provider's own port.
        const json request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                              {"params", {{"name", name}, {"arguments", arguments}}}};
        const kolva_test::HttpReply reply =
            kolva_test::s_exchange(codex->mcpPort(), {kolva_test::s_mcpPost(codex->mcpToken(), request.dump())});
        EXPECT_EQ(reply.status, 200) << reply.raw;
        // The tool's payload is JSON text inside the first content item, so it is parsed twice; if
        // the status check above failed and the body is not JSON, parse throws and the test fails.
        const json body = json::parse(reply.body);
        return json::parse(body["result"]["content"][0]["text"].get<std::string>());
    }

    // Holds the fake's files and every file the tests write.
    KolvaTestTempDir temp;
    std::unique_ptr<KolvaCodexFakeAppServer> fake;
    std::filesystem::path home;
    std::filesystem::path threadFolder;
    KolvaManualResetEvent ready;
    // Each fixture instance gets a fresh conversation id.
    GUID conversation = s_newGuid();
    // Declared last, so by member destruction order it goes before the fake and the temporary
    // folder.
    std::unique_ptr<KolvaAgent2Codex> codex;
};

} // namespace

TEST_F(KolvaAgent2CodexImagesTest, PutImageMemoByIdStoresTheImageThenDeletesThePng)
{
    ASSERT_NO_FATAL_FAILURE(startWithImageTurn());
    const std::filesystem::path png = threadFolder / "ig_1.png";
    // The script's png action wrote the file at the saved path.
    ASSERT_TRUE(std::filesystem::exists(png));
    std::string saved;
    ASSERT_TRUE(codex->findGeneratedImagePath("ig_1", &saved)); // two arrivals, one record with the path
    EXPECT_EQ(saved, png.string());

    // Only the id is given; the provider resolves ig_1 to the path checked above.
    const json result = callTool("sorvandel.put_image_memo", {{"parentNodeId", s_guidToString(v.idOf(v.manuscript1))},
                                                              {"displayName", "猫"},
                                                              {"imageGenerationId", "ig_1"}});
    ASSERT_EQ(result.value("status", ""), "ok") << result.dump();
    EXPECT_EQ(result["node"]["displayName"], "猫");
    // Once the image is stored, its file is gone and no deletion is left waiting.
    EXPECT_FALSE(std::filesystem::exists(png));
    EXPECT_TRUE(codex->pendingImageDeletions().empty());

    // A new conversation forgets the image ids of the old one.
    codex->resetSession();
    // nullptr as the out-parameter asks only whether the id is known.
    EXPECT_FALSE(codex->findGeneratedImagePath("ig_1", nullptr));
}

TEST_F(KolvaAgent2CodexImagesTest, GuessedOutsideLinkedAndFolderPathsAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(startWithImageTurn());
    // A file outside the Codex home, reached below directly, through a link in the thread folder
    // and through .. segments.
    const std::filesystem::path outside = temp.path() / "private.png";
    s_writePng(outside, 1000);
    std::filesystem::create_symlink(outside, threadFolder / "link.png");
    // A folder whose name ends in .png, so only its type can refuse it.
    std::filesystem::create_directories(threadFolder / "folder.png");
    // A real file inside generated_images but in another thread's folder.
    s_writePng(home / "generated_images" / "th_other" / "other.png", 1000);

    const std::string parent = s_guidToString(v.idOf(v.manuscript1));
    // Each path is paired with the start of the message expected; the first is refused for its
    // name alone, matched without regard to case since the input is uppercase, and the rest get
    // the same generatedImagePath message whatever the reason.
    const struct {
        std::string path;
        const char* messageStart;
    } cases[] = {
        {"/x/_IMAGE_ID_.PNG", "_image_id_.pngのような推測ファイル名は使えません。"},
        {outside.string(), "generatedImagePathは"},
        {(threadFolder / "link.png").string(), "generatedImagePathは"},
        {(threadFolder / "folder.png").string(), "generatedImagePathは"},
        {(home / "generated_images" / "th_other" / "other.png").string(), "generatedImagePathは"},
        {(threadFolder / ".." / ".." / ".." / ".." / "private.png").string(), "generatedImagePathは"},
    };
    for (const auto& c : cases) {
        const json result =
            callTool("sorvandel.put_image_memo", {{"parentNodeId", parent}, {"displayName", "x"}, {"generatedImagePath", c.path}});
        EXPECT_EQ(result.value("errorCode", ""), "invalid_arguments") << c.path;
        // rfind at position 0 tests only for a prefix, so the message may go on with details.
        EXPECT_EQ(result.value("message", "").rfind(c.messageStart, 0), 0u) << c.path << " " << result.dump();
    }
    // No refusal may touch the outside file.
    EXPECT_TRUE(std::filesystem::exists(outside));
    // An id never reported in this session is refused as well.
    const json unknown = callTool("sorvandel.put_image_memo",
                                  {{"parentNodeId", parent}, {"displayName", "x"}, {"imageGenerationId", "ig_none"}});
    EXPECT_EQ(unknown.value("errorCode", ""), "invalid_arguments");
}

// The image root is the generated-images folder, not the whole Codex home: an image the
// back-end reports saved elsewhere in its home is neither stored nor deleted.
TEST_F(KolvaAgent2CodexImagesTest, AnImageSavedOutsideTheGeneratedImagesFolderIsRefused)
{
    // savedPath stays inside the Codex home but outside generated_images.
    ASSERT_NO_FATAL_FAILURE(startWithImageTurn("$CODEX_HOME/elsewhere/ig_1.png"));
    const std::filesystem::path png = home / "elsewhere" / "ig_1.png";
    ASSERT_TRUE(std::filesystem::exists(png));
    // The id is still remembered; the refusal comes when the path is checked at store time.
    ASSERT_TRUE(codex->findGeneratedImagePath("ig_1", nullptr));
    const json result = callTool("sorvandel.put_image_memo", {{"parentNodeId", s_guidToString(v.idOf(v.manuscript1))},
                                                              {"displayName", "猫"},
                                                              {"imageGenerationId", "ig_1"}});
    EXPECT_EQ(result.value("errorCode", ""), "invalid_arguments") << result.dump();
    EXPECT_EQ(result.value("message", ""), "生成画像pathが不正です。");
    EXPECT_TRUE(std::filesystem::exists(png));
    // A direct deletion request leaves the file too, since its path is not under generated_images.
    mcp->deleteGeneratedImage(png.string());
    EXPECT_TRUE(std::filesystem::exists(png));
}

TEST_F(KolvaAgent2CodexImagesTest, SalvageStoresTheThreadsPngsNewestFirstAndDeletesThem)
{
    // Before any thread, a limit of 0 answers at once.
    fake->setScenario(json::object());
    codex = std::make_unique<KolvaAgent2Codex>(fake->toolsRoot(), &callback, mcp.get(), history.get());
    codex->setup(&ready);
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    const std::string parent = s_guidToString(v.idOf(v.manuscript1));
    // The whole result is compared, so a missing or extra field fails.
    EXPECT_EQ(callTool("sorvandel.salvage_generated_images", {{"parentNodeId", parent}, {"limit", 0}}),
              json::parse(R"({"status":"ok","createdCount":0,"deletedCount":0,"awaitingApproval":false,"images":[]})"));
    // A negative, a fractional and a string limit all get the same message, so only non-negative
    // integer numbers pass.
    for (const json& limit : {json(-1), json(1.5), json("2")})
        EXPECT_EQ(callTool("sorvandel.salvage_generated_images", {{"parentNodeId", parent}, {"limit", limit}})
                      .value("message", ""),
                  "limitは0以上の整数で指定してください。");
    // Without a limit the missing thread id is reported, so the limit-0 answer comes before the
    // thread check.
    EXPECT_EQ(callTool("sorvandel.salvage_generated_images", {{"parentNodeId", parent}}).value("message", ""),
              "Codex thread idが未設定です。");
    // Drops this provider before startWithImageTurn builds a new one.
    codex.reset();

    ASSERT_NO_FATAL_FAILURE(startWithImageTurn());
    // Rewrites ig_1.png with time 2000, between old (1000) and new (3000).
    s_writePng(threadFolder / "ig_1.png", 2000);
    // An uppercase extension still counts as an image.
    s_writePng(threadFolder / "old.PNG", 1000);
    s_writePng(threadFolder / "new.png", 3000);
    // A folder named like an image is neither stored nor deleted.
    std::filesystem::create_directories(threadFolder / "dir.png");
    const json result = callTool("sorvandel.salvage_generated_images", {{"parentNodeId", parent}});
    ASSERT_EQ(result.value("status", ""), "ok") << result.dump();
    EXPECT_EQ(result["createdCount"], 3);
    EXPECT_EQ(result["deletedCount"], 3);
    ASSERT_EQ(result["images"].size(), 3u);
    // Newest first by modification time: 3000, 2000, 1000.
    const std::vector<std::string> order{"new.png", "ig_1.png", "old.PNG"};
    for (size_t i = 0; i < 3; ++i) {
        const json& entry = result["images"][i];
        EXPECT_EQ(std::filesystem::path(entry["generatedImagePath"].get<std::string>()).filename(), order[i]);
        // Display names follow the result order with a leading 0 here: 01, 02, 03.
        EXPECT_EQ(entry["response"]["node"]["displayName"], "AI画像メモ 0" + std::to_string(i + 1));
        EXPECT_TRUE(entry["deleted"].get<bool>());
    }
    EXPECT_TRUE(std::filesystem::is_directory(threadFolder / "dir.png"));
}
