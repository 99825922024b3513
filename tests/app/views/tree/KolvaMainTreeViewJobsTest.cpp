// The tree's background jobs and dialog commands in the real program (frame, modal page,
// a vault on disk): every job waiting for the editors to save first, duplicating under a
// progress window with the busy flag and the closing refusal, the trash jobs and their refusals, deleting registrations through the confirm
// dialog, the Narou merge behind the save gate with the editors told of the merged text,
// and the clone-options reply.
#include "app/KolvaModalKindTestSupport.h"

#include "model/outline/KolvaFixedNodeId.h"
#include "store/session/IKolvaNodeEditor.h"
#include "store/view/KolvaViewState.h"
#include "views/tree/KolvaMainTreeView.h"
#include "webview/KolvaModalRecords.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTest>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace C = KolvaTreeCommand;

class Host : public KolvaWindowBase {
public:
    Host() : KolvaWindowBase(nullptr) {}
    intptr_t handleMessage(uint32_t, uintptr_t, KolvaMessageParam&) override { return 0; }
};

// An editor that only records what the registry tells it.
struct RecordingEditor : IKolvaNodeEditor {
    void onNodeLocked(uint32_t) override {}
    void onNodeUpdated(uint32_t node, const std::string& body) override { updates.emplace_back(node, body); }
    void onNodeUnlocked(uint32_t) override {}
    std::vector<std::pair<uint32_t, std::string>> updates;
};

class KolvaMainTreeViewJobsTest : public KolvaModalKindTest {
protected:
    void SetUp() override
    {
        KolvaModalKindTest::SetUp();
        host = std::make_unique<Host>();
        host->resize(400, 900);
        state = KolvaViewState::create(&session(), &outline(), "main-view-state");
        tree = KolvaMainTreeView::createInstance(app.get(), state.get(), host.get(), 0, 0, 400, 900);
        session().addOutlineObserver(tree.get());
        tree->setContextMenuChooser([this](const std::vector<KolvaTreeMenuItem>&, const QPoint&) { return nextChoice; });
        host->show();
        // These trees stand beside panes that show no node: no editor is asked to save, so a
        // job starts at once (the save gate before a job has a test of its own).
        app->setEditorSaveRequester([](uint64_t, KolvaWindowHandle) { return uint64_t{0}; });
    }
    void TearDown() override
    {
        if (tree && app->session())
            session().removeOutlineObserver(tree.get());
        tree.reset();
        state.reset();
        host.reset();
        KolvaModalKindTest::TearDown();
    }

    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name, uint32_t linkTo = kNoNodeIndex)
    {
        const uint32_t index = insert(parent, kind, name, linkTo);
        session().setExpanded(parent, true);
        state->rebuild();
        return index;
    }
    uint32_t rowOf(uint32_t node)
    {
        state->rebuild();
        for (size_t r = 0; r < state->rowCount(); ++r)
            if (state->row(r).nodeIndex == node)
                return static_cast<uint32_t>(r);
        ADD_FAILURE() << "no row shows node " << node;
        return 0;
    }
    void choose(uint32_t node, uint32_t command)
    {
        nextChoice = command;
        state->setCurrentNode(node);
        tree->showContextMenu(static_cast<int>(rowOf(node)), QPoint(10, 10));
    }
    bool waitJobEnd() { return s_waitFor([&] { return !tree->hasRunningJob(); }); }
    uint32_t generic() { return outline().genericRootNode().m_data.m_index; }
    uint32_t trash() { return outline().indexOf(KolvaFixedNodeId::Trash); }
    std::string hex(uint32_t node)
    {
        const GUID id = outline().getNode(node).m_data.m_nodeId;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&id);
        static const char digits[] = "0123456789ABCDEF";
        std::string out = "x'";
        for (size_t i = 0; i < sizeof(GUID); ++i) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
        }
        return out + "'";
    }

    std::unique_ptr<Host> host;
    std::unique_ptr<KolvaViewState> state;
    std::unique_ptr<KolvaMainTreeView> tree;
    uint32_t nextChoice = 0;
};

TEST_F(KolvaMainTreeViewJobsTest, DuplicateRunsOnAWorkerUnderItsProgressWindow)
{
    const uint32_t big = append(generic(), K::Generic, "大");
    {
        auto bulk = session().beginBulk();
        for (int i = 0; i < 3000; ++i)
            session().appendChild(big, KolvaOutlineNodeData(KolvaNodeType::User, K::Note, s_newGuid(), false, "子"));
        bulk.commit();
    }
    choose(big, C::Duplicate);
    ASSERT_TRUE(tree->hasRunningJob()) << (dialogs.texts().empty() ? "" : dialogs.texts().back());
    EXPECT_TRUE(session().isBusy());
    const uint64_t token = frame->currentModalToken();
    EXPECT_NE(token, 0u);
    EXPECT_EQ(modal->progressToken(), token);

    // Until its end is finished here, a second copy and closing the vault are refused (the
    // refusal of the copy told once the loop runs again, which may also finish the job).
    choose(big, C::Duplicate);
    try {
        app->closeVault();
        ADD_FAILURE() << "the vault closed under a running job";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "処理中のため、保管庫を閉じられません。");
    }
    ASSERT_NE(app->session(), nullptr);
    ASSERT_TRUE(s_boxesShown());
    ASSERT_FALSE(dialogs.texts().empty());
    EXPECT_EQ(dialogs.texts().back(), "ノード複製処理を実行中です。");

    ASSERT_TRUE(waitJobEnd());
    EXPECT_FALSE(session().isBusy());
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_EQ(modal->progressToken(), 0u);
    const uint32_t copy = state->currentNodeIndex();
    EXPECT_NE(copy, big);
    EXPECT_EQ(outline().getNode(copy).name(), "大のコピー");
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '子';"), "6000");
    ASSERT_TRUE(s_boxesShown());
    EXPECT_EQ(dialogs.texts().size(), 1u);
}

// Every job that takes the vault starts only once the editors and the form pages have stored
// what was typed: a refusal drops it with the editor's message (and ends the window a dialog had
// become), an answer starts it.
TEST_F(KolvaMainTreeViewJobsTest, AJobStartsOnlyOnceTheEditorsHaveSaved)
{
    const uint32_t big = append(generic(), K::Generic, "大");
    const uint32_t trashed = append(generic(), K::Note, "不要");
    session().moveToTrash(trashed);
    state->rebuild();
    std::vector<uint64_t> asked;
    app->setEditorSaveRequester([&](uint64_t id, KolvaWindowHandle) {
        asked.push_back(id);
        return uint64_t{1};
    });
    auto answer = [&](bool saved) {
        auto result = std::make_unique<KolvaSaveIfDirtyResult>();
        result->requestId = asked.back();
        result->succeeded = saved;
        result->message = saved ? "" : "編集中の本文を保存できませんでした。";
        KolvaMessageParam param = KolvaMessageParam::fromPayload(std::move(result));
        frame->handleMessage(WM_KOLVA_SAVE_IF_DIRTY_RESULT, 0, param);
    };
    struct Case {
        const char* name;
        std::function<void()> start;
        uint64_t givenWindow;
    };
    uint64_t window = 0;
    const Case cases[] = {
        {"duplicate", [&] { choose(big, C::Duplicate); }, 0},
        {"copy drop", [&] { tree->startCloneNode(big, KolvaOutlineCloneOptions{}, 0, generic(), 0); }, 0},
        {"clone options reply",
         [&] {
             window = frame->beginProgressModal("ノード複製", "選択ノードと子孫を複製しています。", tree->handle());
             tree->startCloneNode(big, KolvaOutlineCloneOptions{}, window, kNoNodeIndex, 0);
         },
         1},
        {"empty the trash", [&] { choose(trash(), C::EmptyTrash); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool saved : {false, true}) {
            const size_t before = asked.size();
            const size_t shown = dialogs.texts().size();
            c.start();
            ASSERT_EQ(asked.size(), before + 1) << "the editors were not asked first";
            EXPECT_FALSE(tree->hasRunningJob());
            EXPECT_FALSE(session().isBusy());
            answer(saved);
            if (!saved) {
                EXPECT_FALSE(tree->hasRunningJob());
                ASSERT_TRUE(s_boxesShown());
                ASSERT_EQ(dialogs.texts().size(), shown + 1);
                EXPECT_EQ(dialogs.texts().back(), "編集中の本文を保存できませんでした。");
                EXPECT_EQ(frame->currentModalToken(), 0u) << "the window the dialog had become stays";
                continue;
            }
            ASSERT_TRUE(tree->hasRunningJob()) << (dialogs.texts().empty() ? "" : dialogs.texts().back());
            if (c.givenWindow) {
                EXPECT_EQ(frame->currentModalToken(), window);
            }
            ASSERT_TRUE(waitJobEnd());
            ASSERT_TRUE(s_boxesShown());
            EXPECT_EQ(dialogs.texts().size(), shown);
        }
    }
}

TEST_F(KolvaMainTreeViewJobsTest, TrashJobsRefuseALinkedTrashAndPurgeOnlyAfterYes)
{
    const Work work = makeWork("物語");
    const uint32_t entity = append(work.ledger, K::LedgerEntity, "主人公");
    const uint32_t alias = append(work.graph, K::GraphAlias, "主人公", entity);
    // Trashed together, then the alias taken back out: it links into the trash from outside.
    session().moveToTrash(alias);
    session().moveToTrash(entity);
    session().moveNode(alias, work.graph, 0);
    session().setExpanded(trash(), true);
    const std::string trashChildren = "select hex(children) from nodes where nodeId = " + hex(trash()) + ";";
    const std::string before = sqlite(trashChildren);
    ASSERT_FALSE(before.empty());

    // An alias outside still links into the trash: the job fails with the link text.
    choose(trash(), C::EmptyTrash);
    ASSERT_TRUE(waitJobEnd());
    ASSERT_TRUE(s_boxesShown());
    ASSERT_EQ(dialogs.texts().size(), 1u);
    EXPECT_EQ(dialogs.texts().back(), "削除対象外のノードから削除対象ノードへのリンクが残っています。"
                                      "リンクを解除してからゴミ箱を空にしてください。");
    EXPECT_EQ(sqlite(trashChildren), before);
    EXPECT_FALSE(session().isBusy());
    EXPECT_EQ(frame->currentModalToken(), 0u);

    // A purge answered No changes nothing, not even the current node.
    const uint32_t note = append(generic(), K::Note, "不要");
    session().moveToTrash(note);
    state->rebuild();
    choose(note, C::Purge);
    EXPECT_FALSE(tree->hasRunningJob());
    EXPECT_EQ(state->currentNodeIndex(), note);
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '不要';"), "1");

    dialogs.yesNoAnswer = KolvaMessageBoxAnswer::Yes;
    choose(note, C::Purge);
    ASSERT_TRUE(waitJobEnd());
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '不要';"), "0");
    EXPECT_FALSE(outline().isAlive(note));
    EXPECT_NE(state->currentNodeIndex(), note);
}

TEST_F(KolvaMainTreeViewJobsTest, DeletingRegistrationsAsksThroughTheConfirmDialog)
{
    const Work work = makeWork("物語");
    const uint32_t publishedFolder = childOfKind(work.works, K::Published);
    const uint32_t site =
        append(outline().indexOf(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "小説サイト");
    for (int i = 1; i <= 7; ++i) {
        const uint32_t published = session().addPublishedRevision(publishedFolder, work.revision, 0);
        outline().registerToPostingSite(site, published);
        outline().rename(published, "公開" + std::to_string(i));
    }
    const std::string registrations = "select count(*) from nodes where kind = 35;";
    ASSERT_EQ(sqlite(registrations), "7");

    choose(site, C::Delete);
    ASSERT_TRUE(waitShown());
    EXPECT_TRUE(tree->hasPendingDelete());
    auto dd = [&](int i) {
        return text(QStringLiteral("document.querySelectorAll('#confirm-dialog-details dd')[%1].textContent").arg(i));
    };
    EXPECT_EQ(dd(0), QStringLiteral("小説サイト"));
    EXPECT_EQ(dd(1), QStringLiteral("7 件"));
    EXPECT_TRUE(dd(2).startsWith(QStringLiteral("小説サイト / 公開"))) << dd(2).toStdString();
    EXPECT_TRUE(dd(2).endsWith(QStringLiteral(" / 公開予定"))) << dd(2).toStdString();
    const int rows = js("document.querySelectorAll('#confirm-dialog-details dd').length").toInt();
    EXPECT_EQ(rows, 8);
    EXPECT_EQ(dd(rows - 1), QStringLiteral("ほか 2 件の投稿登録があります。"));
    // A second delete while the dialog is up is refused.
    choose(site, C::Delete);
    ASSERT_TRUE(s_boxesShown());
    ASSERT_FALSE(dialogs.texts().empty());
    EXPECT_EQ(dialogs.texts().back(), "投稿登録を含むノードの削除確認中です。");

    // Cancel keeps everything and allows asking again.
    sendFromPage({{"type", "modal:confirm-dialog:cancel"}});
    ASSERT_TRUE(s_waitFor([&] { return !tree->hasPendingDelete(); }));
    EXPECT_EQ(sqlite(registrations), "7");
    EXPECT_EQ(outline().findAncestorById(site, KolvaFixedNodeId::Trash), kNoNodeIndex);

    choose(site, C::Delete);
    ASSERT_TRUE(waitShown());
    sendFromPage({{"type", "modal:confirm-dialog:submit"}, {"confirmKind", "delete-posting-site-publication"}});
    ASSERT_TRUE(s_waitFor([&] { return outline().findAncestorById(site, KolvaFixedNodeId::Trash) != kNoNodeIndex; }));
    EXPECT_FALSE(tree->hasPendingDelete());
    EXPECT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));
}

// The Delete key checks that the node may go to the trash before anything asks: on the
// fixed posting root that holds registrations nothing is asked and nothing reported; on a
// site it still asks through the confirm dialog.
TEST_F(KolvaMainTreeViewJobsTest, DeleteKeyOnTheFixedPostingRootAsksNothing)
{
    const Work work = makeWork("物語");
    const uint32_t postingRoot = outline().indexOf(KolvaFixedNodeId::PostingSiteRoot);
    const uint32_t site = append(postingRoot, K::PostingSite, "小説サイト");
    const uint32_t published = session().addPublishedRevision(childOfKind(work.works, K::Published), work.revision, 0);
    outline().registerToPostingSite(site, published);
    state->rebuild();

    ASSERT_TRUE(state->setCurrentNode(postingRoot));
    tree->setFocus();
    QTest::keyClick(tree.get(), Qt::Key_Delete);
    // What the key set going (a question, a modal) was posted before this.
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_FALSE(tree->hasPendingDelete());
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_TRUE(dialogs.texts().empty()) << dialogs.texts().front();
    EXPECT_EQ(outline().findAncestorById(postingRoot, KolvaFixedNodeId::Trash), kNoNodeIndex);

    ASSERT_TRUE(state->setCurrentNode(site));
    QTest::keyClick(tree.get(), Qt::Key_Delete);
    ASSERT_TRUE(waitShown());
    EXPECT_TRUE(tree->hasPendingDelete());
    sendFromPage({{"type", "modal:confirm-dialog:cancel"}});
    ASSERT_TRUE(s_waitFor([&] { return !tree->hasPendingDelete(); }));
}

// Two jobs of two trees overlap: the first one's end leaves the session busy for the
// second, and closing the vault between their ends is refused.
TEST_F(KolvaMainTreeViewJobsTest, OverlappingJobsHoldTheVaultOpenUntilTheLastEnds)
{
    const uint32_t first = append(generic(), K::Generic, "一");
    const uint32_t second = append(generic(), K::Generic, "二");
    auto otherHost = std::make_unique<Host>();
    otherHost->resize(400, 900);
    auto otherState = KolvaViewState::create(&session(), &outline(), "side-view-state");
    auto other = KolvaMainTreeView::createInstance(app.get(), otherState.get(), otherHost.get(), 0, 0, 400, 900);
    session().addOutlineObserver(other.get());
    otherHost->show();

    KolvaOutlineCloneOptions options;
    // Both windows are "already open" (a token given), so the two jobs need no second modal.
    tree->startCloneNode(first, options, 101, kNoNodeIndex, 0);
    other->startCloneNode(second, options, 102, kNoNodeIndex, 0);
    ASSERT_TRUE(tree->hasRunningJob());
    ASSERT_TRUE(other->hasRunningJob());

    // Only the first tree hears of its job's end; the second job's end stays queued.
    QElapsedTimer waited;
    waited.start();
    while (tree->hasRunningJob() && waited.elapsed() < kTestWaitLimitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCoreApplication::sendPostedEvents(tree.get(), 0);
    }
    ASSERT_FALSE(tree->hasRunningJob());
    EXPECT_TRUE(other->hasRunningJob());
    EXPECT_TRUE(session().isBusy()) << "the first job's end cleared the second job's hold";
    try {
        app->closeVault();
        ADD_FAILURE() << "the vault closed under a running job";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "処理中のため、保管庫を閉じられません。");
    }
    ASSERT_NE(app->session(), nullptr);

    ASSERT_TRUE(s_waitFor([&] { return !other->hasRunningJob(); }));
    EXPECT_FALSE(session().isBusy());
    session().removeOutlineObserver(other.get());
    other.reset();
    otherState.reset();
    otherHost.reset();
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName in ('一のコピー', '二のコピー');"), "2");
}

TEST_F(KolvaMainTreeViewJobsTest, NarouMergeWaitsForTheEditorsThenTellsThemTheMergedText)
{
    const Work work = makeWork("作品");
    const uint32_t site = append(outline().indexOf(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "サイト");
    const uint32_t published = session().addPublishedRevision(childOfKind(work.works, K::Published), work.revision, 0);
    outline().registerToPostingSite(site, published);
    outline().rename(published, "星の話");
    const uint32_t episode = append(outline().manuscriptsRootOf(work.revision), K::Manuscript, "一話");
    session().saveDocument(node(episode).m_nodeId, "古い一話", 4);
    const std::filesystem::path source = root() / "source";
    std::filesystem::create_directories(source);
    std::ofstream(source / "星.txt") << "【タイトル】\n星の話\n【エピソードタイトル】\n一話\n【本文】\n新しい一話\n";
    dialogs.folderToPick = source;

    RecordingEditor editor;
    session().nodeEditRegistry().watch(&editor, episode);
    std::vector<uint64_t> asked;
    app->setEditorSaveRequester([&](uint64_t id, KolvaWindowHandle) {
        asked.push_back(id);
        return uint64_t{1};
    });
    auto answer = [&](bool saved, const std::string& message) {
        auto result = std::make_unique<KolvaSaveIfDirtyResult>();
        result->requestId = asked.back();
        result->succeeded = saved;
        result->message = message;
        KolvaMessageParam param = KolvaMessageParam::fromPayload(std::move(result));
        tree->handleMessage(WM_KOLVA_SAVE_IF_DIRTY_RESULT, 0, param);
    };

    // An editor that cannot save drops the merge with its message.
    choose(site, C::MergeNarou);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(tree->hasPendingNarouTextMerge());
    choose(site, C::MergeNarou);
    ASSERT_TRUE(s_boxesShown());
    ASSERT_FALSE(dialogs.texts().empty());
    EXPECT_EQ(dialogs.texts().back(), "なろう形式マージの保存待ちです。");
    answer(false, "保存に失敗しました。");
    EXPECT_FALSE(tree->hasPendingNarouTextMerge());
    EXPECT_FALSE(tree->hasRunningJob());
    ASSERT_TRUE(s_boxesShown());
    EXPECT_EQ(dialogs.texts().back(), "保存に失敗しました。");
    EXPECT_EQ(session().loadDocument(episode).body, "古い一話");
    EXPECT_EQ(session().importDefaultPath(), source);

    // Saved: the merge runs, and the editor showing the episode hears the merged text.
    choose(site, C::MergeNarou);
    ASSERT_EQ(asked.size(), 2u);
    answer(true, "");
    ASSERT_TRUE(tree->hasRunningJob());
    ASSERT_TRUE(waitJobEnd());
    EXPECT_EQ(session().loadDocument(episode).body, "新しい一話");
    ASSERT_EQ(editor.updates.size(), 1u);
    EXPECT_EQ(editor.updates[0], std::make_pair(episode, std::string("新しい一話")));
    EXPECT_EQ(frame->currentModalToken(), 0u);
    session().nodeEditRegistry().release(&editor, episode);
}

TEST_F(KolvaMainTreeViewJobsTest, CloneOptionsReplyCopiesTheRevisionOrClosesItsWindowWhenRefused)
{
    const Work work = makeWork("物語");
    append(outline().manuscriptsRootOf(work.revision), K::Manuscript, "第1話");
    // A revision asks what to take along first.
    choose(work.revision, C::Duplicate);
    ASSERT_TRUE(waitShown());
    EXPECT_NE(modal->pendingToken(KolvaModalKind::CloneNodeOptions), 0u);
    EXPECT_FALSE(tree->hasRunningJob());
    sendFromPage({{"type", "modal:clone-node-options:submit"},
                  {"payload", {{"cloneSetting", true}, {"cloneManuscripts", false}, {"cloneBinder", true}}}});
    ASSERT_TRUE(s_waitFor([&] { return state->currentNodeIndex() != work.revision && !tree->hasRunningJob(); }));
    const uint32_t copy = state->currentNodeIndex();
    EXPECT_EQ(outline().getNode(copy).kind(), static_cast<uint32_t>(K::Revision));
    EXPECT_TRUE(outline().getNode(outline().manuscriptsRootOf(copy)).children().empty()) << "manuscripts left out";
    EXPECT_EQ(frame->currentModalToken(), 0u);

    // A reply whose start is refused closes the progress window it had become.
    const uint32_t big = append(generic(), K::Generic, "大");
    {
        auto bulk = session().beginBulk();
        for (int i = 0; i < 2000; ++i)
            session().appendChild(big, KolvaOutlineNodeData(KolvaNodeType::User, K::Note, s_newGuid(), false, "子"));
        bulk.commit();
    }
    choose(big, C::Duplicate);
    ASSERT_TRUE(tree->hasRunningJob());
    const uint64_t jobToken = frame->currentModalToken();
    const uint64_t replyToken = frame->beginProgressModal("ノード複製", "選択ノードと子孫を複製しています。", tree->handle());
    auto request = std::make_unique<KolvaCloneNodeRequest>();
    request->nodeIndex = work.revision;
    request->progressToken = replyToken;
    KolvaMessageParam param = KolvaMessageParam::fromPayload(std::move(request));
    tree->handleMessage(WM_KOLVA_MODAL_CLONE_OPTIONS_SUBMIT, 0, param);
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_NE(jobToken, replyToken);
    ASSERT_TRUE(s_boxesShown());
    ASSERT_FALSE(dialogs.texts().empty());
    EXPECT_EQ(dialogs.texts().back(), "ノード複製処理を実行中です。");
    // The running copy's progress no longer has a window; its end still finishes it.
    ASSERT_TRUE(waitJobEnd());
    EXPECT_FALSE(session().isBusy());
}

TEST_F(KolvaMainTreeViewJobsTest, ATreeDestroyedMidJobWaitsForItAndFreesTheSession)
{
    const uint32_t big = append(generic(), K::Generic, "大");
    {
        auto bulk = session().beginBulk();
        for (int i = 0; i < 3000; ++i)
            session().appendChild(big, KolvaOutlineNodeData(KolvaNodeType::User, K::Note, s_newGuid(), false, "子"));
        bulk.commit();
    }
    choose(big, C::Duplicate);
    ASSERT_TRUE(tree->hasRunningJob());
    session().removeOutlineObserver(tree.get());
    tree.reset();
    // The job ended inside the destructor: nothing holds the session, so it may close.
    EXPECT_FALSE(session().isBusy());
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '子';"), "6000");
    state.reset();
    EXPECT_NO_THROW(app->closeVault());
    EXPECT_EQ(app->session(), nullptr);
}


TEST_F(KolvaMainTreeViewJobsTest, DialogCommandsOpenTheirKindsAndTheRepliesReachTheVault)
{
    const Work work = makeWork("物語");
    const uint32_t draft = outline().draftOf(work.works);
    const uint32_t second = append(draft, K::Revision, "改稿");
    const uint32_t publishedFolder = childOfKind(work.works, K::Published);
    const uint32_t kobo = append(outline().indexOf(KolvaFixedNodeId::KoboRoot), K::Kobo, "新人賞");
    const uint32_t published = session().addPublishedRevision(publishedFolder, work.revision, 0);
    outline().applyToKobo(kobo, kNoNodeIndex, published);
    makeUniverse("世界");
    state->rebuild();

    struct Case {
        const char* what;
        uint32_t node;
        uint32_t command;
        KolvaModalKind kind;
    };
    const Case cases[] = {
        {"work settings", work.works, C::WorkSettings, KolvaModalKind::WorkSettings},
        {"published revision", published, C::ChangePublishedRevision, KolvaModalKind::ChoosePublishedRevision},
        {"new published manuscript", publishedFolder, 50, KolvaModalKind::ChoosePublishedRevision},
        {"new link node inside a setting", work.graph, 45, KolvaModalKind::ChooseGraphAliasTarget},
        {"linked universe", work.linkedRoot, 46, KolvaModalKind::ChooseLinkedUniverse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session().expandAncestors(static_cast<int32_t>(c.node));
        choose(c.node, c.command);
        ASSERT_TRUE(s_waitFor([&] { return modal->pendingToken(c.kind) != 0; })) << dialogs.texts().size();
        EXPECT_EQ(modal->notifyWindow(), tree->handle());
        modal->close();
        frame->endProgressModal(frame->currentModalToken());
    }
    // Outside any setting the new link node has nothing to choose from: nothing opens.
    choose(generic(), 45);
    EXPECT_EQ(frame->currentModalToken(), 0u);

    auto send = [&](uint32_t message, auto payload) {
        KolvaMessageParam param = KolvaMessageParam::fromPayload(std::move(payload));
        tree->handleMessage(message, 0, param);
    };
    // Replacing the published revision moves its contest entry with it.
    auto retarget = std::make_unique<KolvaPublishedRevisionAnswer>();
    retarget->publishedRootIndex = publishedFolder;
    retarget->publishedRevisionIndex = published;
    retarget->revisionIndex = second;
    send(WM_KOLVA_MODAL_PUBLISHED_REVISION_SUBMIT, std::move(retarget));
    EXPECT_EQ(node(published).m_linkTo, second);
    EXPECT_EQ(sqlite("select revisionNodeId = " + hex(second) + " from kobo_entries;"), "1");
    EXPECT_EQ(state->currentNodeIndex(), published);
    // Adding one puts it at the position asked for and selects it.
    auto add = std::make_unique<KolvaPublishedRevisionAnswer>();
    add->publishedRootIndex = publishedFolder;
    add->revisionIndex = second;
    add->position = 1;
    send(WM_KOLVA_MODAL_PUBLISHED_REVISION_SUBMIT, std::move(add));
    EXPECT_EQ(node(publishedFolder).m_children.size(), 2u);
    EXPECT_EQ(state->currentNodeIndex(), node(publishedFolder).m_children[1]);
    // A target that is not a published manuscript is refused; no payload is refused too.
    auto wrong = std::make_unique<KolvaPublishedRevisionAnswer>();
    wrong->publishedRootIndex = publishedFolder;
    wrong->publishedRevisionIndex = work.revision;
    wrong->revisionIndex = second;
    send(WM_KOLVA_MODAL_PUBLISHED_REVISION_SUBMIT, std::move(wrong));
    ASSERT_TRUE(s_boxesShown());
    ASSERT_FALSE(dialogs.texts().empty());
    EXPECT_EQ(dialogs.texts().back(), "投稿サイトへ登録する公開原稿を選択してください。");
    KolvaMessageParam none;
    tree->handleMessage(WM_KOLVA_MODAL_PUBLISHED_REVISION_SUBMIT, 0, none);
    ASSERT_TRUE(s_boxesShown());
    EXPECT_EQ(dialogs.texts().back(), "公開原稿の追加要求が不正です。");

    auto settings = std::make_unique<KolvaWorkSettingsAnswer>();
    settings->workNodeIndex = work.works;
    settings->settings.author = "山田";
    settings->settings.goalChars = 120000;
    send(WM_KOLVA_MODAL_WORK_SETTINGS_SUBMIT, std::move(settings));
    EXPECT_EQ(session().loadWorkSettings(work.works).author, "山田");
    EXPECT_EQ(session().loadWorkSettings(work.works).goalChars, 120000);
}

} // namespace
