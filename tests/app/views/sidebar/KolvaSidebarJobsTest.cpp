// The sidebar's jobs in the running application over a real vault: imports of a Markdown
// folder and an OPML file chosen from the import menu (with the real importers, the busy
// flag and the progress window), the export preparation (the editors' answers, the options
// modal, the settings it stores, the archive warnings) and the exports' end messages.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "core/KolvaLiveFiles.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/IOutlineObserver.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaProcLocks.h"
#include "support/KolvaTestTempDir.h"
#include "views/sidebar/KolvaSidebarView.h"
#include "webview/KolvaModalView.h"

#include <gtest/gtest.h>

#include <QTest>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using Button = KolvaSidebarButton;

// Records, with each message box, whether a modal was still up when it was shown.
class KolvaModalAwareDialogs : public KolvaRecordingDialogs {
public:
    // Stores the modal token current at the moment of each box before the box is recorded, so
    // tokenAtMessage[i] lines up with shown[i]; with no frame set the entry is 0, the same value
    // as "no modal up".
    KolvaMessageBoxAnswer messageBox(QWidget* owner, const std::string& text, const std::string& caption,
                                     KolvaMessageBoxStyle style) override
    {
        tokenAtMessage.push_back(frame ? frame->currentModalToken() : 0);
        return KolvaRecordingDialogs::messageBox(owner, text, caption, style);
    }
    KolvaMainFrame* frame = nullptr;
    std::vector<uint64_t> tokenAtMessage;
};

// Counts outline-change notices so a test can check how many were sent while the session was busy.
class CountingObserver : public IOutlineObserver {
public:
    void onOutlineChanged(uint32_t) override { ++calls; }
    int calls = 0;
};

// Creates any missing parent folders first, so callers can write deep paths under a fresh
// temporary root in one call.
void s_write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class KolvaSidebarJobsTest : public KolvaRunningAppTest {
protected:
    void SetUp() override
    {
        KolvaRunningAppTest::SetUp();
        startApp();
        if (HasFatalFailure())
            return;
        dialogs.frame = frame;
        vaultFolder = root() / "vault";
        openVault(vaultFolder);
        if (HasFatalFailure())
            return;
        sidebar = frame->sidebarView();
        ASSERT_NE(sidebar, nullptr);
        EXPECT_TRUE(sidebar->isVisible());
        EXPECT_EQ(sidebar->width(), KolvaMainFrame::kSidebarWidth);
        // The chooser ignores the offered items and returns whatever id the test put in
        // nextChoice, so each choose() call decides which menu command runs.
        sidebar->setMenuChooser([this](const std::vector<KolvaTreeMenuItem>&, const QPoint&) { return nextChoice; });
        // The editors answer as the test says: how many were asked, and later their answers.
        app->setEditorSaveRequester([this](uint64_t requestId, KolvaWindowHandle) {
            saveRequests.push_back(requestId);
            return editorsToAsk;
        });
    }
    void TearDown() override
    {
        // Jobs run past the end of a test body, so they are awaited here before the base class
        // tears down the app and vault they use.
        if (sidebar)
            sidebar->waitForJobs();
        KolvaRunningAppTest::TearDown();
    }
    void choose(Button button, uint32_t choice)
    {
        nextChoice = choice;
        // Clicks the button's centre, computed with the same geometry the sidebar uses for hit
        // testing.
        const QPoint centre = KolvaSidebarView::s_buttonRect(button, sidebar->size()).center().toPoint();
        QTest::mouseClick(sidebar, Qt::LeftButton, {}, centre);
    }
    template <class T>
    void answer(uint32_t message, T payload)
    {
        KolvaMessageParam param = KolvaMessageParam::make<T>(std::move(payload));
        // Delivers the message straight to the sidebar, the way the modal page or an editor would
        // post its answer, without a real page in between.
        sidebar->handleMessage(message, 0, param);
    }
    void editorAnswers(bool succeeded, const std::string& message = {})
    {
        // Always answers the most recent save request id, so a test needing several answers sends
        // them in order after one request.
        answer(WM_KOLVA_SAVE_IF_DIRTY_RESULT, KolvaSaveIfDirtyResult{saveRequests.back(), succeeded, message, false});
    }
    bool waitForJobsToEnd()
    {
        // The result is asserted by the tests, so a job that never ends fails the test instead of
        // hanging it.
        return s_waitFor([&] { return !sidebar->isImportRunning() && !sidebar->isExportRunning(); });
    }
    uint64_t pending(KolvaModalKind kind) const { return frame->modalView()->pendingToken(kind); }
    KolvaOutlineState& outline() { return *app->session()->outlineState(); }
    // The names of the general outline's last child's children.
    std::vector<std::string> lastImportChildren()
    {
        const KolvaOutlineNode generic = outline().genericRootNode();
        // Each import adds its node as the generic root's last child, so the latest import's root
        // is found here. Its children are the imported top-level items.
        const KolvaOutlineNode importRoot = outline().getNode(generic.children().back());
        std::vector<std::string> names;
        for (uint32_t child : importRoot.children())
            names.push_back(outline().getNode(child).name());
        return names;
    }

    KolvaModalAwareDialogs dialogs;
    KolvaSidebarView* sidebar = nullptr;
    fs::path vaultFolder;
    uint32_t nextChoice = 0;
    uint64_t editorsToAsk = 0;
    std::vector<uint64_t> saveRequests;
};

} // namespace

TEST_F(KolvaSidebarJobsTest, ImportsFromTheMenuRunOneAtATimeAndNotifyOnceAtTheEnd)
{
    const fs::path markdown = root() / "原稿フォルダ";
    s_write(markdown / "第一章" / "一話.md", "---\nwritten: 2025-01-02\n---\n本文です。\n");
    s_write(markdown / "序.md", "はじめに\n");
    CountingObserver observer;
    app->session()->addOutlineObserver(&observer);

    dialogs.folderToPick = markdown;
    choose(Button::Import, 4);
    ASSERT_NE(pending(KolvaModalKind::MarkdownImportOptions), 0u) << "the options come first";
    // Closed by hand because the answer below reaches the sidebar directly, not through the
    // modal's page, and the progress window must be able to take its place.
    frame->modalView()->close();
    KolvaMarkdownImportOptionsAnswer options;
    options.options.removeFrontMatter = true;
    answer(WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT, options);
    // Submitting the options is what starts the job, and the progress window becomes the frame's
    // current modal.
    ASSERT_TRUE(sidebar->isImportRunning());
    EXPECT_EQ(frame->currentModalToken(), sidebar->importProgressToken());
    EXPECT_TRUE(app->session()->isBusy());
    // Notices sent while the job was starting are discarded, so the count checked at the end
    // covers only the busy period.
    observer.calls = 0;

    // A second import while the first has not ended is refused and changes nothing.
    choose(Button::Import, 3);
    // The refusal is the only message so far, which means a running import does not report
    // anything as it starts.
    ASSERT_EQ(dialogs.texts().size(), 1u);
    EXPECT_EQ(dialogs.texts()[0], "インポート処理を実行中です。");
    EXPECT_TRUE(sidebar->isImportRunning());

    ASSERT_TRUE(waitForJobsToEnd());
    // The busy flag holds notices back during the import and sends them as a single notice when it
    // clears.
    EXPECT_EQ(observer.calls, 1) << "the notices held back by the busy flag go out once";
    EXPECT_FALSE(app->session()->isBusy());
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_EQ(lastImportChildren(), std::vector<std::string>{"原稿フォルダ"});
    // Still one text: a successful Markdown import shows no completion message of its own.
    EXPECT_EQ(dialogs.texts().size(), 1u) << dialogs.texts().back();

    // An OPML file with ample free space starts without a warning.
    const fs::path opml = root() / "in" / "構想.opml";
    s_write(opml, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<opml version=\"1.0\"><head><title>構想</title></head>"
                  "<body><outline text=\"第一部\" _note=\"あらすじ\"><outline text=\"場面\"/></outline></body></opml>\n");
    dialogs.openFileToPick = opml;
    // Choice 5 opens the OPML file picker, as the picker title checked next shows.
    choose(Button::Import, 5);
    EXPECT_EQ(dialogs.pickerTitles.back(), "Scrivener OPMLを選択");
    ASSERT_EQ(dialogs.pickerFilters.back().size(), 2u);
    EXPECT_EQ(dialogs.pickerFilters.back()[0].name, "OPMLファイル (*.opml)");
    EXPECT_EQ(pending(KolvaModalKind::ConfirmDialog), 0u);
    ASSERT_TRUE(waitForJobsToEnd());
    EXPECT_EQ(lastImportChildren(), std::vector<std::string>{"構想"});
    // The import folder stored for the next picker is the folder of the OPML file, not the file
    // itself.
    EXPECT_EQ(app->session()->getSetting("kolva.import.defaultPath"), opml.parent_path().string());

    // Without room the warning asks first; going on reports into the same window.
    sidebar->setOpmlImportFreeSpace({true, 0});
    choose(Button::Import, 5);
    const uint64_t warning = pending(KolvaModalKind::ConfirmDialog);
    ASSERT_NE(warning, 0u);
    answer(WM_KOLVA_MODAL_CONFIRM_SUBMIT, KolvaConfirmDialogAnswer{warning, "opml-import-storage"});
    // The progress reuses the confirm window's token, so no second window opens after the warning
    // is answered.
    EXPECT_EQ(sidebar->importProgressToken(), warning);
    EXPECT_EQ(frame->currentModalToken(), warning) << "no second modal";
    ASSERT_TRUE(waitForJobsToEnd());
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_EQ(dialogs.texts().size(), 1u) << dialogs.texts().back();
    app->session()->removeOutlineObserver(&observer);
}

// The open vault's own database picked in the OPML file dialog, as a user browsing the vault
// folder might: a clear refusal, and SQLite keeps its locks, so an outside sqlite3 read
// afterwards leaves the session's -wal where it was.
TEST_F(KolvaSidebarJobsTest, PickingTheOpenVaultsDatabaseAsOpmlIsRefused)
{
    const fs::path db = vaultFolder / ".Sorvandel" / "Sorvandel.db";
    const fs::path wal = db.string() + "-wal";
    // The open session holds the database lock before the pick, and it must still hold it after
    // both the refusal and the outside read.
    ASSERT_TRUE(kolva_test::sqliteLockHeld(db));
    const uint32_t nodesBefore = outline().nodeCount();

    dialogs.openFileToPick = db;
    choose(Button::Import, 5);
    // The refusal arrives through the job's end, so the test waits for the job and then for its
    // message.
    ASSERT_TRUE(waitForJobsToEnd());
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.texts().empty(); }));
    EXPECT_EQ(dialogs.texts().back(), KolvaLiveFiles::Refused().what());
    EXPECT_EQ(outline().nodeCount(), nodesBefore);
    EXPECT_TRUE(kolva_test::sqliteLockHeld(db));

    // Measured now: the pick itself stores the import folder in the vault.
    std::error_code ec;
    // The size is taken after the refused pick because the pick itself writes the import folder
    // setting into the vault.
    const uintmax_t walBefore = fs::file_size(wal, ec);
    ASSERT_FALSE(ec) << "the session's log is there";
    // The outside sqlite3 process reads the same database while the session keeps it open. An
    // unchanged -wal size afterwards means the reader did not checkpoint or remove the session's
    // log.
    const std::string command = "sqlite3 '" + db.string() + "' 'select count(*) from nodes;' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(fs::file_size(wal, ec), walBefore);
    EXPECT_FALSE(ec) << "the outside reader deleted the session's log";
    EXPECT_TRUE(kolva_test::sqliteLockHeld(db));
}

TEST_F(KolvaSidebarJobsTest, AFailingImportClosesItsWindowBeforeItsOwnMessage)
{
    const fs::path markdown = root() / "壊れた";
    // Bytes 0xFF 0xFE cannot start valid UTF-8, so the importer fails on this file.
    s_write(markdown / "a.md", std::string("\xff\xfe not utf-8"));
    const uint32_t nodesBefore = outline().nodeCount();
    dialogs.folderToPick = markdown;
    choose(Button::Import, 4);
    frame->modalView()->close();
    answer(WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT, KolvaMarkdownImportOptionsAnswer{});
    ASSERT_TRUE(waitForJobsToEnd());
    ASSERT_EQ(dialogs.texts().size(), 1u);
    EXPECT_EQ(dialogs.texts()[0], "MarkdownファイルはUTF-8として読み込める必要があります。");
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Error);
    // Recorded by KolvaModalAwareDialogs: a 0 token means no modal was up when the error box
    // appeared.
    EXPECT_EQ(dialogs.tokenAtMessage[0], 0u) << "the progress window was closed first";
    EXPECT_FALSE(app->session()->isBusy());
    // The generic root still has no children, so the failed import added no node at all.
    EXPECT_EQ(outline().getNode(outline().genericRootNode().m_data.m_index).children().size(), 0u);
    (void)nodesBefore;
}

TEST_F(KolvaSidebarJobsTest, ExportsWaitForTheEditorsAndReportTheirResult)
{
    // Two editors asked: only the second answer opens the options.
    editorsToAsk = 2;
    // With two editors to ask, a single save request goes out and two answers must come back for
    // it.
    choose(Button::Export, 2);
    ASSERT_EQ(saveRequests.size(), 1u);
    editorAnswers(true);
    // After one of the two answers, the options modal has still not opened.
    EXPECT_EQ(pending(KolvaModalKind::MarkdownExportOptions), 0u);
    editorAnswers(true);
    ASSERT_NE(pending(KolvaModalKind::MarkdownExportOptions), 0u);
    frame->modalView()->close();
    const fs::path out = root() / "書き出し";
    fs::create_directories(out);
    dialogs.folderToPick = out;
    KolvaMarkdownExportOptionsAnswer timestamped;
    timestamped.createTimestampRoot = true;
    timestamped.syncFolder = true;
    answer(WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT, timestamped);
    // The answer asked for both a timestamp root and sync, but the stored sync setting is false.
    EXPECT_EQ(app->session()->getSetting("kolva.export.markdown.syncFolder"), "false")
        << "a timestamp root never synchronises";
    // Exports hold no busy flag: the user may go on editing.
    EXPECT_FALSE(app->session()->isBusy());
    ASSERT_TRUE(waitForJobsToEnd());
    ASSERT_EQ(dialogs.texts().size(), 1u);
    const std::string done = dialogs.texts()[0];
    const std::string prefix = "Markdownエクスポートが完了しました。\n\n";
    ASSERT_TRUE(done.starts_with(prefix)) << done;
    // The completion text ends with the export root. Its parent being the chosen folder shows that
    // the timestamp root is a new subfolder of that folder.
    const fs::path exportRoot = done.substr(prefix.size());
    EXPECT_EQ(exportRoot.parent_path(), out);
    EXPECT_TRUE(fs::is_directory(exportRoot / "assets"));
    EXPECT_EQ(frame->currentModalToken(), 0u);

    // A locked editor stops the export with its own message.
    editorsToAsk = 1;
    choose(Button::Export, 1);
    editorAnswers(false, "編集中の本文を保存できませんでした。ほかの編集状態と競合しています。");
    EXPECT_EQ(dialogs.texts().back(), "編集中の本文を保存できませんでした。ほかの編集状態と競合しています。");
    // A failed editor save clears the pending export target, so a later answer cannot start this
    // export.
    EXPECT_EQ(sidebar->markdownExportTarget(), KolvaExportTarget::None);
    EXPECT_EQ(pending(KolvaModalKind::MarkdownExportOptions), 0u);

    // The previous sync target is for whole exports only; the answer's settings stay stored.
    editorsToAsk = 0;
    choose(Button::Export, 1);
    // With no editors to ask, the options modal opens at once after the click.
    ASSERT_NE(pending(KolvaModalKind::MarkdownExportOptions), 0u);
    frame->modalView()->close();
    KolvaMarkdownExportOptionsAnswer previous;
    previous.usePreviousSyncTarget = true;
    previous.skipSyncBackup = true;
    answer(WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT, previous);
    EXPECT_EQ(dialogs.texts().back(), "前回の同期先を使えるのは全体エクスポートだけです。");
    // The refused answer's options are stored anyway, so they are offered again next time.
    EXPECT_EQ(app->session()->getSetting("kolva.export.markdown.createTimestampRoot"), "false");
    EXPECT_EQ(app->session()->getSetting("kolva.export.markdown.syncFolder"), "true");
    EXPECT_EQ(app->session()->getSetting("kolva.export.markdown.skipSyncBackup"), "true");

    // OPML: the save picker, then the job.
    dialogs.saveFileToPick = root() / "全体.opml";
    choose(Button::Export, 4);
    EXPECT_EQ(dialogs.pickerTitles.back(), "Scrivener OPMLの保存先を選択 .opml");
    EXPECT_EQ(dialogs.offeredSaveNames.back(), "sorvandel.opml");
    ASSERT_TRUE(waitForJobsToEnd());
    EXPECT_EQ(dialogs.texts().back(), "Scrivener OPMLエクスポートが完了しました。\n\n" + (root() / "全体.opml").string());
    EXPECT_TRUE(fs::is_regular_file(root() / "全体.opml"));
    // The stored export folder is the folder of the saved OPML file.
    EXPECT_EQ(app->session()->getSetting("kolva.export.defaultPath"), root().string());
}

TEST_F(KolvaSidebarJobsTest, ManyBackupArchivesWarnAndTheExportStillRuns)
{
    const fs::path archives = vaultFolder / "exports" / "backups";
    struct Case {
        int count;
        const char* limit;
    };
    // Each case writes one archive more than the limit named in the warning: 21 over 20, and 51
    // over 50.
    for (const Case c : {Case{21, "20"}, Case{51, "50"}}) {
        fs::create_directories(archives);
        for (int i = 0; i < c.count; ++i)
            s_write(archives / ("old " + std::to_string(i) + ".7z"), "7z");
        const fs::path target = root() / ("同期先" + std::to_string(c.count));
        fs::create_directories(target);
        dialogs.folderToPick = target;
        // Cleared so that shown[0] is this round's first box. The warning comes before the
        // completion message and does not stop the job.
        dialogs.shown.clear();
        choose(Button::Export, 2);
        frame->modalView()->close();
        KolvaMarkdownExportOptionsAnswer sync;
        sync.createTimestampRoot = false;
        sync.syncFolder = true;
        sync.skipSyncBackup = false;
        answer(WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT, sync);
        ASSERT_GE(dialogs.shown.size(), 1u) << c.count;
        EXPECT_EQ(dialogs.shown[0].text, std::string("Markdownエクスポートのバックアップが") + c.limit +
                                             "個を超えています。\n\n$vault/exports/backups を確認してください。"
                                             "自動削除は行いません。");
        EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Warning);
        ASSERT_TRUE(waitForJobsToEnd());
        EXPECT_EQ(dialogs.texts().back(), "Markdownエクスポートが完了しました。\n\n" + target.string()) << c.count;
        // The archives are removed so the next round counts only its own files.
        fs::remove_all(archives);
    }
}

TEST_F(KolvaSidebarJobsTest, AnImportAndAnExportRunSideBySide)
{
    const fs::path markdown = root() / "並行";
    s_write(markdown / "a.md", "一\n");
    dialogs.saveFileToPick = root() / "並行.opml";
    choose(Button::Export, 4);
    ASSERT_TRUE(sidebar->isExportRunning() || !dialogs.texts().empty());
    // The export's progress token, read before the import starts, so the two tokens can be
    // compared.
    const uint64_t exportToken = sidebar->exportProgressToken();
    dialogs.folderToPick = markdown;
    choose(Button::Import, 4);
    frame->modalView()->close();
    answer(WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT, KolvaMarkdownImportOptionsAnswer{});
    // The import gets its own progress window, distinct from the export's.
    EXPECT_NE(sidebar->importProgressToken(), exportToken);
    // A second export meanwhile is refused.
    choose(Button::Export, 4);
    ASSERT_TRUE(waitForJobsToEnd());
    std::vector<std::string> texts = dialogs.texts();
    // The order of the export's end and the refusal is not fixed, so the texts are sorted before
    // comparing.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"Scrivener OPMLエクスポートが完了しました。\n\n" +
                                                   (root() / "並行.opml").string(),
                                               "エクスポート処理を実行中です。"}));
    EXPECT_EQ(lastImportChildren(), std::vector<std::string>{"並行"});
    EXPECT_EQ(frame->currentModalToken(), 0u);
}

// The universes lie under the novel root: a whole export writes them there, once, and no
// second copy beside it — in a Markdown folder, in a synchronised one, and in OPML.
TEST_F(KolvaSidebarJobsTest, AWholeExportWritesEachNodeOnce)
{
    const std::string universes = outline().universeRootNode().name();
    const std::string novels = outline().novelRootNode().name();
    // Collects, relative to top, every folder with the given name at any depth. A duplicate copy
    // of the universes would show up as a second entry.
    auto foldersNamed = [](const fs::path& top, const std::string& name) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            if (entry.is_directory() && entry.path().filename() == name)
                found.push_back(fs::relative(entry.path(), top).string());
        }
        return found;
    };

    const fs::path out = root() / "全体";
    fs::create_directories(out);
    dialogs.folderToPick = out;
    KolvaMarkdownExportOptionsAnswer sync;
    sync.createTimestampRoot = false;
    sync.syncFolder = true;
    sync.skipSyncBackup = true;
    // The second run syncs into the folder the first run filled, which checks that a synchronised
    // re-export also writes no extra copy.
    for (int run = 0; run < 2; ++run) {
        choose(Button::Export, 2);
        ASSERT_NE(pending(KolvaModalKind::MarkdownExportOptions), 0u);
        frame->modalView()->close();
        answer(WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT, sync);
        ASSERT_TRUE(waitForJobsToEnd());
        ASSERT_EQ(dialogs.texts().back(), "Markdownエクスポートが完了しました。\n\n" + out.string());
        // The only universes folder lies under the novel root folder, for example
        // "<novels>/<universes>".
        EXPECT_EQ(foldersNamed(out, universes), std::vector<std::string>{(fs::path(novels) / universes).string()})
            << "run " << run;
        EXPECT_FALSE(fs::exists(out / universes)) << "run " << run;
    }

    dialogs.saveFileToPick = root() / "全体.opml";
    choose(Button::Export, 4);
    ASSERT_TRUE(waitForJobsToEnd());
    ASSERT_EQ(dialogs.texts().back(), "Scrivener OPMLエクスポートが完了しました。\n\n" + (root() / "全体.opml").string());
    const std::string opml = s_readTextFile(root() / "全体.opml");
    const std::string attribute = "text=\"" + universes + "\"";
    size_t count = 0;
    // Counts each occurrence of text="<universes name>". The search restarts one character past
    // each match, so every occurrence is counted.
    for (size_t at = opml.find(attribute); at != std::string::npos; at = opml.find(attribute, at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
}
