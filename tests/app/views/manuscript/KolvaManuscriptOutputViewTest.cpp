// The manuscript output tab of the running application with its real page: the context
// shown for a node, the run checks and clamps, the wait for the editors' saves, the written
// book, and that only the file written last and its folder are opened.
#include "views/manuscript/KolvaManuscriptOutputView.h"

#include "KolvaWindowMessages.h"
#include "app/views/manuscript/KolvaManuscriptToolTestSupport.h"
#include "io/KolvaOutputTestSupport.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/tree/KolvaTreeContextMenu.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideViewHeader.h"

#include <QTest>

namespace fs = std::filesystem;
using K = KolvaNodeKind::Value;
using kolva_test::listFolder;

namespace {

class KolvaManuscriptOutputViewTest : public KolvaManuscriptEpisodeTest {
protected:
    void SetUp() override
    {
        if (!setUpEpisode("「こんにちは」\n漢字《かんじ》の本文。"))
            return;
        const uint32_t otherWorks = append(worksRoot(), K::Works, "別作品");
        otherEpisode = append(firstOfKind(otherWorks, K::ManuscriptsRoot), K::Manuscript, "別の話");
        view = side->manuscriptOutputView();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(s_waitFor([&] { return view->isPageReady(); }));
    }
    std::string status() { return js(view, "document.querySelector('.status-line').textContent"); }
    bool waitForStatus(const std::string& expected)
    {
        return waitForText(view, "document.querySelector('.status-line').textContent", expected);
    }
    nlohmann::json runMessage(const nlohmann::json& root, const nlohmann::json& target, const nlohmann::json& options = {},
                              const char* format = "epub")
    {
        return {{"type", "manuscript-output:run"}, {"rootNodeIndex", root}, {"targetNodeIndex", target},
                {"format", format}, {"options", options.is_null() ? nlohmann::json::object() : options}};
    }
    void answerSave(uint64_t requestId, bool ok, const std::string& message = {})
    {
        auto result = std::make_unique<KolvaSaveIfDirtyResult>();
        result->requestId = requestId;
        result->succeeded = ok;
        result->message = message;
        view->postMessage(WM_KOLVA_SAVE_IF_DIRTY_RESULT, 0, KolvaMessageParam::fromPayload(std::move(result)));
    }

    uint32_t otherEpisode = kNoNodeIndex;
    KolvaManuscriptOutputView* view = nullptr;
};

TEST_F(KolvaManuscriptOutputViewTest, ChecksRunsWaitsForTheEditorsAndOpensOnlyWhatItWrote)
{
    // Before any context the run button is disabled and reads "ODTで出力".
    EXPECT_EQ(js(view, "document.querySelector('.run-button').textContent"), "ODTで出力");
    EXPECT_EQ(js(view, "String(document.querySelector('.run-button').disabled)"), "true");

    // The tree's "ePubで原稿出力" on a manuscript: the output tab with the manuscript as target.
    app->showManuscriptOutput(episode, "epub");
    EXPECT_EQ(side->tabStrip()->selectedTab(), 7u);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->rootNodeIndex(), root);
    EXPECT_EQ(view->targetNodeIndex(), episode);
    ASSERT_TRUE(waitForText(view, "document.querySelector('.run-button').textContent", "ePubで出力"));
    EXPECT_EQ(js(view, "String(document.querySelector('[data-option=epubVerticalWriting]').disabled)"), "false");
    EXPECT_EQ(js(view, "document.querySelector('.target-path').textContent"), name(root) + " / 第一部 / 第1話");
    EXPECT_EQ(js(view, "[...document.querySelectorAll('.target-row')].map((b) => b.textContent).join(',')"),
              "ルート" + name(root) + ",フォルダ第一部");
    EXPECT_EQ(js(view, "document.querySelector('.context-list code').textContent"), (vaultFolder / "publish").string());

    // Refused run requests, each with its message on the page.
    struct Refusal {
        nlohmann::json message;
        const char* text;
    };
    const Refusal refusals[] = {
        {runMessage(-1, episode), "原稿出力対象が不正です。"},
        {runMessage("x", episode), "原稿出力対象が不正です。"},
        {runMessage(root, 1.5), "原稿出力対象が不正です。"},
        {runMessage(folder, episode), "原稿出力対象が更新されています。もう一度実行してください。"},
        {runMessage(root, 1u << 30), "原稿出力対象が見つかりません。"},
        {runMessage(root, otherEpisode), "原稿出力対象が原稿本文ツリーの外にあります。"},
        {runMessage(root, episode, {}, "pdf"), "原稿出力形式が不正です。"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.message.dump());
        js(view, "document.querySelector('.status-line').textContent = ''");
        sendFromPage(view, r.message);
        EXPECT_TRUE(waitForStatus(r.text));
    }

    // Two editors hold unsaved text: the run waits for both answers. The request keeps the
    // clamped options meanwhile.
    std::vector<uint64_t> asked;
    app->setEditorSaveRequester([&](uint64_t requestId, KolvaWindowHandle notify) -> uint64_t {
        EXPECT_EQ(notify, view->handle());
        asked.push_back(requestId);
        return 2;
    });
    sendFromPage(view, runMessage(root, folder,
                                  {{"pageCharacters", 5}, {"pageLines", 100}, {"softSceneChangeLines", 99}, {"author", ""}}));
    ASSERT_TRUE(s_waitFor([&] { return view->pendingSaveCount() == 2; }));
    EXPECT_EQ(view->targetNodeIndex(), folder);
    EXPECT_EQ(view->pendingRequest().pageCharacters, 20u);
    EXPECT_EQ(view->pendingRequest().pageLines, 60u);
    EXPECT_EQ(view->pendingRequest().softSceneChangeLines, 20u);
    EXPECT_EQ(view->pendingRequest().author, "");
    // A second run while the saves are awaited.
    sendFromPage(view, runMessage(root, folder));
    EXPECT_TRUE(waitForStatus("原稿出力処理を実行中です。"));
    // One editor cannot save (its node is locked): the run is cancelled with its message.
    answerSave(asked.back(), true);
    answerSave(asked.back(), false, "編集中の本文を保存できませんでした。ほかの編集状態と競合しています。");
    EXPECT_TRUE(waitForStatus("編集中の本文を保存できませんでした。ほかの編集状態と競合しています。"));
    EXPECT_EQ(view->pendingSaveCount(), 0u);
    EXPECT_FALSE(view->isBusy());
    EXPECT_TRUE(listFolder(vaultFolder / "publish").empty());

    // A float and a string fall back to the defaults; no author or marker: the vault's.
    sendFromPage(view, runMessage(root, folder, {{"pageCharacters", 42.5}, {"pageLines", "x"}}));
    ASSERT_TRUE(s_waitFor([&] { return view->pendingSaveCount() == 2; }));
    EXPECT_EQ(view->pendingRequest().pageCharacters, 42u);
    EXPECT_EQ(view->pendingRequest().pageLines, 34u);
    EXPECT_EQ(view->pendingRequest().sceneChangeMarker, session().loadOwnerSettings().sceneChangeMarker);
    EXPECT_EQ(view->pendingRequest().author, session().loadOwnerSettings().author);
    answerSave(asked.back() - 1, true); // an answer to an older request changes nothing
    answerSave(asked.back(), true);
    ASSERT_TRUE(s_waitFor([&] { return view->pendingSaveCount() == 1; }));
    EXPECT_TRUE(listFolder(vaultFolder / "publish").empty());
    answerSave(asked.back(), true);
    ASSERT_TRUE(waitForStatus("EPUB出力が完了しました。"));

    const std::vector<std::string> written = listFolder(vaultFolder / "publish");
    ASSERT_EQ(written.size(), 1u);
    const fs::path book = vaultFolder / "publish" / written.front();
    EXPECT_EQ(book.extension(), ".epub");
    EXPECT_NE(written.front().find(" 第一部.epub"), std::string::npos) << written.front();
    const auto members = kolva_test::zipContents(book);
    ASSERT_TRUE(members.count("EPUB/text/chapter-0001.xhtml"));
    EXPECT_NE(members.at("EPUB/text/chapter-0001.xhtml").find("こんにちは"), std::string::npos);
    EXPECT_EQ(js(view, "document.querySelector('.result-path').textContent"), book.string());

    // The page's buttons open the file and its folder.
    js(view, "document.querySelectorAll('.open-buttons button')[0].click()");
    js(view, "document.querySelectorAll('.open-buttons button')[1].click()");
    ASSERT_TRUE(s_waitFor([&] { return dialogs.openedFiles.size() == 1 && dialogs.openedFolders.size() == 1; }));
    EXPECT_EQ(dialogs.openedFiles.front(), book);
    EXPECT_EQ(dialogs.openedFolders.front(), vaultFolder / "publish");
    // Any other path the page names is not opened.
    sendFromPage(view, {{"type", "manuscript-output:open-file"}, {"filePath", "/etc/passwd"}});
    EXPECT_TRUE(waitForStatus("出力ファイルを開けませんでした。"));
    sendFromPage(view, {{"type", "manuscript-output:open-folder"}, {"folderPath", "/"}});
    EXPECT_TRUE(waitForStatus("出力先フォルダを開けませんでした。"));
    EXPECT_EQ(dialogs.openedFiles.size(), 1u);
    EXPECT_EQ(dialogs.openedFolders.size(), 1u);
}

TEST_F(KolvaManuscriptOutputViewTest, ThePageClampsWhatIsTypedAndEmptiesWhenTheVaultCloses)
{
    side->showManuscriptOutputTab(folder, "odt");
    ASSERT_TRUE(waitForText(view, "document.querySelector('.status-line').textContent", "出力設定を確認してください。"));
    const std::string type = "(() => { const i = document.querySelector('[data-option=pageCharacters]'); i.value = '%s';"
                             " i.dispatchEvent(new Event('change')); return i.value; })()";
    auto typeCharacters = [&](const std::string& text) {
        std::string script = type;
        script.replace(script.find("%s"), 2, text);
        return js(view, script);
    };
    EXPECT_EQ(typeCharacters("200"), "80");
    EXPECT_EQ(typeCharacters(""), "20");
    EXPECT_EQ(typeCharacters("33.9"), "33");
    // The format select redraws the run button.
    js(view, "(() => { const s = document.querySelector('[data-option=format]'); s.value = 'epub';"
             " s.dispatchEvent(new Event('change')); })()");
    EXPECT_EQ(js(view, "document.querySelector('.run-button').textContent"), "ePubで出力");
    // Choosing the root row shows the root alone as the path.
    js(view, "document.querySelector('.target-row').click()");
    EXPECT_EQ(js(view, "document.querySelector('.target-path').textContent"), name(root));

    // The tree tab hides the page; the output tab shows it again.
    side->showTreeTab();
    EXPECT_FALSE(view->isVisible());
    side->tabStrip()->selectTab(7);
    EXPECT_TRUE(view->isVisible());

    app->closeVault();
    EXPECT_TRUE(waitForText(view, "document.querySelector('.status-line').textContent",
                            "原稿出力対象のノードが選択されていません。"));
    EXPECT_EQ(js(view, "String(document.querySelector('.run-button').disabled)"), "true");
}

// 「ePubで原稿出力」 from the main tree's menu: the page names EPUB in its save note and in the
// heading option's help, and ODT again once ODT is chosen on the page.
TEST_F(KolvaManuscriptOutputViewTest, ThePageNamesTheChosenFormatInItsNotes)
{
    KolvaMainView* main = frame->mainView();
    KolvaMainTreeView* tree = main->treeView();
    ASSERT_TRUE(main->selectNode(episode));
    // The menu as the user sees it, answered with the item of that text.
    std::string shown;
    tree->setContextMenuChooser([&](const std::vector<KolvaTreeMenuItem>& items, const QPoint&) -> uint32_t {
        std::function<uint32_t(const std::vector<KolvaTreeMenuItem>&)> find = [&](const std::vector<KolvaTreeMenuItem>& list) -> uint32_t {
            for (const KolvaTreeMenuItem& item : list) {
                if (item.text == "ePubで原稿出力" && item.enabled)
                    return item.id;
                if (const uint32_t id = find(item.children))
                    return id;
            }
            return 0;
        };
        const uint32_t id = find(items);
        shown = id ? "ePubで原稿出力" : "";
        return id;
    });
    uint32_t row = 0;
    while (row < main->viewState()->rowCount() && main->viewState()->row(row).nodeIndex != episode)
        ++row;
    ASSERT_LT(row, main->viewState()->rowCount());
    const QPoint point(60, (static_cast<int>(row) - tree->scrollRow()) * KolvaMainTreeView::kRowHeight + 10);
    QTest::mouseClick(tree, Qt::RightButton, {}, point);
    ASSERT_EQ(shown, "ePubで原稿出力");
    ASSERT_EQ(side->tabStrip()->selectedTab(), 7u);

    const std::string saveNote = "document.querySelector('.save-note').textContent";
    const std::string headingNote = "document.querySelector('[data-option=writeHeadings]').closest('.field')"
                                    ".querySelector('.field-note').textContent";
    ASSERT_TRUE(waitForText(view, "document.querySelector('.run-button').textContent", "ePubで出力"));
    EXPECT_EQ(js(view, saveNote), "出力前に開いている本文を保存し、最新の内容からEPUBを作成します。");
    EXPECT_EQ(js(view, headingNote), "出力対象以下のフォルダ/原稿名をH1/H2/H3としてEPUBへ書き出します。");

    js(view, "(() => { const s = document.querySelector('[data-option=format]'); s.value = 'odt';"
             " s.dispatchEvent(new Event('change')); })()");
    EXPECT_EQ(js(view, "document.querySelector('.run-button').textContent"), "ODTで出力");
    EXPECT_EQ(js(view, saveNote), "出力前に開いている本文を保存し、最新の内容からODTを作成します。");
    EXPECT_EQ(js(view, headingNote), "出力対象以下のフォルダ/原稿名をH1/H2/H3としてODTへ書き出します。");
}

} // namespace
