// The tree's context menu and its commands over a real vault: the menu model read
// unopened for each kind of node, right clicks and Ctrl+Space reaching the menu, commands
// checked with the sqlite3 tool, the node-structure copy on the clipboard, the delete key,
// and the save gate in front of review-state changes.
#include "app/KolvaAppTestSupport.h"

#include "KolvaApp.h"
#include "KolvaWindowMessages.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaViewState.h"
#include "views/tree/KolvaMainTreeView.h"

#include <nlohmann/json.hpp>

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace {

using K = KolvaNodeKind::Value;
namespace C = KolvaTreeCommand;
// Indices of the outline nodes the tests use as parents: works go under kWorksRoot and generic
// nodes under kGenericRoot.
constexpr uint32_t kWorksRoot = 4;
constexpr uint32_t kGenericRoot = 7;

// A bare top-level window that parents the tree and answers every message with 0.
class Host : public KolvaWindowBase {
public:
    Host() : KolvaWindowBase(nullptr) {}
    intptr_t handleMessage(uint32_t, uintptr_t, KolvaMessageParam&) override { return 0; }
};

// What a test looks for in a menu: the item's text, or for a submenu its title.
struct Expect {
    const char* text;
    // The id is compared only for command items, so submenus can leave it at 0.
    uint32_t id;   // 0 for submenus and plain disabled items
    bool enabled;
    bool checked;
};

class KolvaMainTreeViewCommandsTest : public KolvaAppTest {
protected:
    // The order matters: the app gets a session on a fresh vault folder before the view state and
    // tree are built over it. The tree observes the outline so it hears of nodes the session
    // changes.
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        app = KolvaApp::create();
        m_vaultFolder = root() / "vault";
        std::filesystem::create_directories(m_vaultFolder);
        app->installSession(KolvaWorkspaceSession::open(m_vaultFolder, "Sorvandel"));
        host = std::make_unique<Host>();
        host->resize(400, 900);
        state = KolvaViewState::create(&session(), &outline(), "main-view-state");
        tree = KolvaMainTreeView::createInstance(app.get(), state.get(), host.get(), 0, 0, 400, 900);
        session().addOutlineObserver(tree.get());
        // The chooser stands in for the real menu. It records what would be shown and where, and
        // returns nextChoice as the picked command.
        tree->setContextMenuChooser([this](const std::vector<KolvaTreeMenuItem>& items, const QPoint& at) {
            shownMenus.push_back(items);
            menuPoints.push_back(at);
            return nextChoice;
        });
        host->show();
        // Clicks and mapToGlobal need the host to be on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }
    // Teardown runs in the reverse order of setup, so the tree never outlives the state, host or
    // app it refers to.
    void TearDown() override
    {
        tree.reset();
        state.reset();
        host.reset();
        app.reset();
        KolvaAppTest::TearDown();
    }

    KolvaWorkspaceSession& session() { return *app->session(); }
    KolvaOutlineState& outline() { return *session().outlineState(); }
    // Each node gets a fresh GUID and an optional link target. Its parent is expanded and the rows
    // rebuilt, so the new node has a row that rowOf can find at once.
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name, uint32_t linkTo = kNoNodeIndex)
    {
        KolvaOutlineNodeData record(KolvaNodeType::User, kind, s_newGuid(), false, name);
        record.m_linkTo = linkTo;
        const uint32_t index = session().appendChild(parent, record);
        session().setExpanded(parent, true);
        state->rebuild();
        return index;
    }
    // Scans indices upward from `from`, skipping dead nodes, and fails the test if no node of the
    // kind is found.
    uint32_t firstOfKind(uint32_t from, uint32_t kind)
    {
        for (uint32_t i = from; i < outline().nodeCount(); ++i)
            if (outline().isAlive(i) && outline().getNode(i).kind() == kind)
                return i;
        ADD_FAILURE() << "no node of kind " << kind;
        return kNoNodeIndex;
    }
    // The rows are rebuilt first, because nodes added or moved since the last rebuild would
    // otherwise be missing. After a failure it returns row 0 so that the test can go on.
    uint32_t rowOf(uint32_t node)
    {
        state->rebuild();
        for (size_t r = 0; r < state->rowCount(); ++r)
            if (state->row(r).nodeIndex == node)
                return static_cast<uint32_t>(r);
        ADD_FAILURE() << "no row shows node " << node;
        return 0;
    }
    std::vector<KolvaTreeMenuItem> menuOf(uint32_t node)
    {
        // The node is made current before the model is read, so the menu reflects the state the
        // tree would have after a real right click.
        state->setCurrentNode(node);
        return tree->contextMenuModel(rowOf(node));
    }
    // Items are found by their whole text. Each expected item must exist, and its id is checked
    // only when it is a command.
    void expectMenu(const std::vector<KolvaTreeMenuItem>& menu, const std::vector<Expect>& expected)
    {
        for (const Expect& e : expected) {
            SCOPED_TRACE(e.text);
            const KolvaTreeMenuItem* item = KolvaTreeContextMenu::findText(menu, e.text);
            ASSERT_NE(item, nullptr);
            if (item->type == KolvaTreeMenuItem::Type::Command) {
                EXPECT_EQ(item->id, e.id);
            }
            EXPECT_EQ(item->enabled, e.enabled);
            EXPECT_EQ(item->checked, e.checked);
        }
    }
    // Chooses the command at the node's row through a real right-button release.
    void rightClick(uint32_t node, uint32_t choice)
    {
        nextChoice = choice;
        // Rows are 36 pixels tall: a point 10 pixels into the node's visible row, 60 pixels from
        // the left, measured against the current scroll row.
        const QPoint point(60, (static_cast<int>(rowOf(node)) - tree->scrollRow()) * 36 + 10);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(point), QPointF(tree->mapToGlobal(point)),
                            Qt::RightButton, Qt::NoButton, Qt::NoModifier);
        // Only the release is sent, since the menu opens on the right-button release.
        QCoreApplication::sendEvent(tree.get(), &release);
    }
    // Reads the vault database through the external sqlite3 tool, so each check sees what was
    // actually written to the file. Output is trimmed of its trailing newline.
    std::string sqlite(const std::string& sql)
    {
        QProcess process;
        process.start("sqlite3", {QString::fromStdString((m_vaultFolder / ".Sorvandel" / "Sorvandel.db").string()),
                                  QString::fromStdString(sql)});
        EXPECT_TRUE(process.waitForFinished(kTestWaitLimitMs)) << "sqlite3 must be installed";
        return process.readAllStandardOutput().trimmed().toStdString();
    }
    std::string hexId(uint32_t node) { return "x'" + s_guidHex(outline().getNode(node).m_data.m_nodeId) + "'"; }
    // Writes the GUID's bytes in memory order as two upper-case hex digits each, for example byte
    // 0x3A as "3A". This matches the form of SQL blob literals and of sqlite's hex().
    static std::string s_guidHex(const GUID& g)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&g);
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (size_t i = 0; i < sizeof(GUID); ++i) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
        }
        return out;
    }

    // Declared first, so it is destroyed after every other member, including the app.
    KolvaRecordingDialogs dialogs;
    std::unique_ptr<KolvaApp> app;
    std::filesystem::path m_vaultFolder;
    std::unique_ptr<Host> host;
    std::unique_ptr<KolvaViewState> state;
    std::unique_ptr<KolvaMainTreeView> tree;
    std::vector<std::vector<KolvaTreeMenuItem>> shownMenus;
    std::vector<QPoint> menuPoints;
    uint32_t nextChoice = 0;
};

} // namespace

TEST_F(KolvaMainTreeViewCommandsTest, MenuModelFollowsTheKindAndTheStoredStates)
{
    const uint32_t generic = append(kGenericRoot, K::Generic, "汎用");
    const uint32_t works = append(kWorksRoot, K::Works, "物語");
    const uint32_t manuscripts = firstOfKind(works, K::ManuscriptsRoot);
    const uint32_t folder = append(manuscripts, K::ManuscriptsFolder, "第一部");
    const uint32_t episode = append(manuscripts, K::Manuscript, "第1話");
    // The generic node stores "analyzed", so its AI-analyzed item is the checked one. The episode
    // stores "ready", so its ready item is checked.
    KolvaNodeAiWorkStatus started;
    started.status = "analyzed";
    session().setNodeAiWorkStatus(generic, started);
    KolvaManuscriptReviewStatus ready;
    ready.status = "ready";
    session().setManuscriptReviewStatus({episode}, ready);

    struct Case {
        const char* name;
        uint32_t node;
        std::vector<Expect> present;
        std::vector<const char*> absent;
    };
    // Texts are matched whole. The manuscripts root lacks "推敲待ち" even though it offers "推敲待ちにする",
    // and works lacks "ODTで原稿出力" even though generic nodes show a longer text that starts with it.
    const Case cases[] = {
        {"generic under a root",
         generic,
         {{"このノードにフォーカス", C::FocusNode, true, false},
          {"AI着手状態", 0, true, false},
          {"未着手", C::AiNotStarted, true, false},
          {"AI分析済み", C::AiAnalyzed, true, true},
          {"ODTで原稿出力（原稿ツリー内で使用）", C::OutputOdt, false, false},
          {"ノード変換", 0, true, false},
          {"複製", C::Duplicate, true, false},
          {"兄弟ノードを追加", 0, true, false},
          {"ノードを削除", C::Delete, true, false}},
         {"フォーカスを解除", "作品設定", "AIメモ状態", "原稿レビュー状態", "完全に削除", "リンク先を表示"}},
        {"a fixed root at the top",
         kGenericRoot,
         {{"ノードを削除", C::Delete, false, false}},
         {"兄弟ノードを追加", "AI着手状態"}},
        {"works",
         works,
         {{"作品設定", C::WorkSettings, true, false}},
         {"ODTで原稿出力"}},
        {"manuscripts root of a revision",
         manuscripts,
         {{"ODTで原稿出力", C::OutputOdt, true, false},
          {"ePubで原稿出力", C::OutputEpub, true, false},
          {"配下の原稿レビュー状態を一括変更", 0, true, false},
          {"推敲待ちにする", C::BulkReviewReady, true, false},
          {"新規原稿を追加", 49, true, false}},
         {"推敲待ち"}},
        {"empty manuscripts folder",
         folder,
         {{"配下の原稿レビュー状態を一括変更", 0, false, false}, {"推敲済みにする", C::BulkReviewReviewed, false, false}},
         {}},
        {"manuscript",
         episode,
         {{"原稿レビュー状態", 0, true, false},
          {"執筆中", C::ReviewWriting, true, false},
          {"推敲待ち", C::ReviewReady, true, true},
          {"新規原稿を追加", 49 | KolvaTreeCommand::kSiblingFlag, true, false}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<KolvaTreeMenuItem> menu = menuOf(c.node);
        expectMenu(menu, c.present);
        for (const char* text : c.absent)
            EXPECT_EQ(KolvaTreeContextMenu::findText(menu, text), nullptr) << text;
    }
    // An add item for a kind the table does not know is shown disabled.
    const KolvaTreeMenuItem unknown = KolvaTreeContextMenu::addItem(K::Dictionary, 0);
    EXPECT_EQ(unknown.text, "???を追加");
    EXPECT_FALSE(unknown.enabled);
    EXPECT_EQ(unknown.id, 0u);
}

TEST_F(KolvaMainTreeViewCommandsTest, TrashAndTrashedNodesOfferOnlyWhatIsLeft)
{
    // An empty trash offers its single item disabled.
    const uint32_t trash = outline().indexOf(KolvaFixedNodeId::Trash);
    std::vector<KolvaTreeMenuItem> menu = menuOf(trash);
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].text, "ゴミ箱を空にする");
    EXPECT_FALSE(menu[0].enabled);

    const uint32_t works = append(kWorksRoot, K::Works, "物語");
    const uint32_t episode = append(firstOfKind(works, K::ManuscriptsRoot), K::Manuscript, "第1話");
    // Trashing the manuscript and expanding the trash makes the same single item enabled, with the
    // empty-trash command.
    session().moveToTrash(episode);
    session().setExpanded(trash, true);
    menu = menuOf(trash);
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].id, static_cast<uint32_t>(C::EmptyTrash));
    EXPECT_TRUE(menu[0].enabled);

    // A trashed manuscript keeps its review submenu but disabled. It offers purge instead of
    // delete, and its conversion submenu is disabled.
    menu = menuOf(episode);
    expectMenu(menu, {{"原稿レビュー状態", 0, false, false},
                      {"推敲済み", C::ReviewReviewed, false, false},
                      {"完全に削除", C::Purge, true, false},
                      {"ノード変換", 0, false, false}});
    EXPECT_EQ(KolvaTreeContextMenu::findText(menu, "ノードを削除"), nullptr);
    EXPECT_EQ(KolvaTreeContextMenu::findText(menu, "メモに変換"), nullptr);
}

TEST_F(KolvaMainTreeViewCommandsTest, RightClickAndCtrlSpaceReachTheMenu)
{
    const uint32_t a = append(kGenericRoot, K::Generic, "甲");
    append(kGenericRoot, K::Generic, "乙");
    // The chooser picks FocusNode, so the clicked node becomes both the focus root and the current
    // node. The menu is closed once the command has run.
    rightClick(a, C::FocusNode);
    ASSERT_EQ(shownMenus.size(), 1u);
    EXPECT_TRUE(state->hasFocusRoot());
    EXPECT_EQ(state->focusRootNodeIndex(), a);
    EXPECT_EQ(state->currentNodeIndex(), a);
    EXPECT_FALSE(tree->isContextMenuOpen());

    // With a focus root the menu offers to clear it.
    state->setCurrentNode(a);
    // Ctrl+Space opens the menu for the current row without any click.
    QTest::keyClick(tree.get(), Qt::Key_Space, Qt::ControlModifier);
    ASSERT_EQ(shownMenus.size(), 2u);
    EXPECT_NE(KolvaTreeContextMenu::find(shownMenus.back(), C::ClearFocus), nullptr);
    // The keyboard's menu opens where the current row's text starts, half way down the row.
    const uint32_t depth = state->row(rowOf(a)).depth;
    // x = depth × 18 + 52 and y = visible row × 36 + 18. For example, depth 1 at visible row 3
    // gives (70, 126) before mapping to global.
    EXPECT_EQ(menuPoints.back(),
              tree->mapToGlobal(QPoint(static_cast<int>(depth) * 18 + 52,
                                       (static_cast<int>(rowOf(a)) - tree->scrollRow()) * 36 + 18)));

    // Below the last row: no menu, and the secondary highlight goes.
    state->clearFocusRoot();
    state->setSelectedRow(0);
    // At y = 880 there are far fewer rows than would reach that depth, so the release lands on no
    // row.
    const QPoint below(60, 880);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(below), QPointF(tree->mapToGlobal(below)),
                        Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree.get(), &release);
    EXPECT_EQ(shownMenus.size(), 2u);
    uint32_t selected = 0;
    EXPECT_FALSE(state->getSelectedRow(&selected));
}

TEST_F(KolvaMainTreeViewCommandsTest, CommandsReachTheVault)
{
    const uint32_t works = append(kWorksRoot, K::Works, "物語");
    const uint32_t manuscripts = firstOfKind(works, K::ManuscriptsRoot);
    const uint32_t first = append(manuscripts, K::Manuscript, "第01話");
    append(manuscripts, K::Manuscript, "第07話");
    const uint32_t note = append(kGenericRoot, K::Generic, "覚え書き");

    // A sibling add right after 第01話 looks only at the manuscripts before it.
    rightClick(first, 49 | KolvaTreeCommand::kSiblingFlag);
    const uint32_t added = state->currentNodeIndex();
    EXPECT_EQ(outline().getNode(added).name(), "第02話");
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '第02話' and kind = 19;"), "1");
    // Adding under the root looks at every manuscript, so the highest, 第07話, gives 第08話.
    rightClick(manuscripts, 49);
    EXPECT_EQ(outline().getNode(state->currentNodeIndex()).name(), "第08話");

    rightClick(note, C::AiStarted);
    EXPECT_EQ(sqlite("select status from node_ai_work_statuses where nodeId = " + hexId(note) + ";"), "started");
    // Returning to not-started deletes the stored row instead of storing a status, so the table
    // ends up empty.
    rightClick(note, C::AiNotStarted);
    EXPECT_EQ(sqlite("select count(*) from node_ai_work_statuses;"), "0");
    rightClick(note, C::ConvertNote);
    EXPECT_EQ(sqlite("select kind from nodes where nodeId = " + hexId(note) + ";"), std::to_string(K::Note));

    // Publishing the work's revision adds a published manuscript at the end.
    const uint32_t revision = firstOfKind(works, K::Revision);
    // Publishing makes the new published manuscript the current node. One matching row is then
    // found in the database.
    rightClick(revision, C::PublishRevision);
    EXPECT_EQ(outline().getNode(state->currentNodeIndex()).kind(), static_cast<uint32_t>(K::PublishedRevision));
    EXPECT_EQ(sqlite("select count(*) from nodes where kind = 34;"), "1");
    // texts().front() is evaluated only when the check fails, so an empty list is never read.
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.texts().front();
}

TEST_F(KolvaMainTreeViewCommandsTest, StructureCopyOnTheClipboard)
{
    const uint32_t ledger = append(kGenericRoot, K::Generic, "台帳");
    const uint32_t entity = append(ledger, K::Generic, "主人公「蒼」");
    const uint32_t branch = append(kGenericRoot, K::Generic, "枝");
    // 葉 links to a node outside its own subtree, while 内側 links to a sibling inside the ledger.
    // Copying from each root therefore sees one external link and one internal link.
    append(branch, K::Generic, "葉", entity);
    append(ledger, K::Generic, "内側", entity);

    struct Case {
        const char* name;
        uint32_t node;
        int count;
        bool external;
    };
    // Copy sets of 1, 2 and 3 nodes. An external link carries a display name instead of an id, and
    // an internal link carries the id of the copied node it points to.
    for (const Case c : {Case{"leaf", entity, 1, false}, Case{"outside target", branch, 2, true},
                         Case{"inside target", ledger, 3, false}}) {
        SCOPED_TRACE(c.name);
        rightClick(c.node, C::CopyStructure);
        const std::string text = QGuiApplication::clipboard()->text().toStdString();
        EXPECT_NE(text.find("主人公「蒼」"), std::string::npos) << "Japanese is written unescaped";
        const nlohmann::json doc = nlohmann::json::parse(text);
        EXPECT_EQ(doc["format"], "sorvandel-node-structure");
        EXPECT_EQ(doc["nodeCount"], c.count);
        EXPECT_EQ(doc["root"], "n1");
        EXPECT_EQ(doc["nodes"][0]["id"], "n1");
        for (const auto& node : doc["nodes"]) {
            if (!node.contains("linkTo"))
                continue;
            EXPECT_EQ(node["linkTo"]["external"], c.external);
            EXPECT_EQ(node["linkTo"].contains("id"), !c.external);
            EXPECT_EQ(node["linkTo"].contains("displayName"), c.external);
        }
    }
    // Each successful copy reports itself once, which gives three identical confirmations.
    EXPECT_EQ(dialogs.texts(), std::vector<std::string>(3, "ノード構造JSONをクリップボードへコピーしました。"));

    // 1001 nodes: the size message, the clipboard as it was.
    const uint32_t big = append(kGenericRoot, K::Generic, "大");
    {
        // The 1000 children are appended inside one bulk operation. With the parent they make 1001
        // nodes, which is over the copy limit.
        auto bulk = session().beginBulk();
        for (int i = 0; i < 1000; ++i)
            session().appendChild(big, KolvaOutlineNodeData(KolvaNodeType::User, K::Generic, s_newGuid(), false, "子"));
        bulk.commit();
    }
    QGuiApplication::clipboard()->setText("kept");
    rightClick(big, C::CopyStructure);
    // An oversized copy leaves the clipboard untouched and reports the size instead.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
    ASSERT_TRUE(s_boxesShown());
    EXPECT_EQ(dialogs.texts().back(),
              "ノード構造JSONのコピー対象が大きすぎます。対象ノードを絞るか、本文なしOPMLを使ってください。");
}

TEST_F(KolvaMainTreeViewCommandsTest, DeleteKeyTrashesAndMovesTheCurrentNode)
{
    const uint32_t a = append(kGenericRoot, K::Generic, "甲");
    const uint32_t b = append(kGenericRoot, K::Generic, "乙");
    state->setCurrentNode(a);
    tree->setFocus();
    QTest::keyClick(tree.get(), Qt::Key_Delete);
    // After the current node is trashed, the next node becomes current.
    EXPECT_EQ(state->currentNodeIndex(), b);
    EXPECT_TRUE(outline().findAncestorById(a, KolvaFixedNodeId::Trash) != kNoNodeIndex);
    // Checks the file, not only memory: the trash node's children blob must contain the trashed
    // node's GUID bytes.
    EXPECT_EQ(sqlite("select count(*) from nodes p where p.nodeId = " + hexId(outline().indexOf(KolvaFixedNodeId::Trash)) +
                     " and instr(hex(p.children), '" + s_guidHex(outline().getNode(a).m_data.m_nodeId) + "') > 0;"),
              "1");
    // A fixed root is not offered for deletion (the menu leaves the item out): the key
    // neither asks nor reports, and nothing moves.
    state->setCurrentNode(kGenericRoot);
    QTest::keyClick(tree.get(), Qt::Key_Delete);
    EXPECT_TRUE(dialogs.texts().empty());
    EXPECT_EQ(outline().findAncestorById(kGenericRoot, KolvaFixedNodeId::Trash), kNoNodeIndex);
}

TEST_F(KolvaMainTreeViewCommandsTest, ReviewChangesWaitForTheEditorsToSave)
{
    const uint32_t works = append(kWorksRoot, K::Works, "物語");
    const uint32_t episode = append(firstOfKind(works, K::ManuscriptsRoot), K::Manuscript, "第1話");
    const std::string stored = "select ifnull(max(status), 'none') from manuscript_review_statuses;";

    // No editor to ask: the change applies at once.
    rightClick(episode, C::ReviewReady);
    EXPECT_EQ(sqlite(stored), "ready");

    // With a frame the editors are asked; the tree waits for every answer.
    app->initialize();
    std::vector<uint64_t> asked;
    // The requester records each request id. Its return of 2 makes the tree wait for two answers,
    // as the steps below show.
    app->setEditorSaveRequester([&](uint64_t id, KolvaWindowHandle) {
        asked.push_back(id);
        return uint64_t{2};
    });
    // Builds a save result for the latest request and delivers it straight to the tree, as the
    // editors' answer would arrive.
    auto answer = [&](bool saved, const std::string& message) {
        auto result = std::make_unique<KolvaSaveIfDirtyResult>();
        result->requestId = asked.back();
        result->succeeded = saved;
        result->message = message;
        KolvaMessageParam param = KolvaMessageParam::fromPayload(std::move(result));
        tree->handleMessage(WM_KOLVA_SAVE_IF_DIRTY_RESULT, 0, param);
    };
    rightClick(episode, C::ReviewReviewed);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(tree->hasPendingReviewStatus());
    answer(true, "");
    EXPECT_EQ(sqlite(stored), "ready") << "one of two editors answered";
    answer(true, "");
    EXPECT_FALSE(tree->hasPendingReviewStatus());
    EXPECT_EQ(sqlite(stored), "reviewed");

    rightClick(episode, C::ReviewWriting);
    ASSERT_EQ(asked.size(), 2u);
    // One failed answer ends the wait at once. The old status stays stored, and the editor's own
    // message is shown.
    answer(false, "保存に失敗しました（ロック中）。");
    EXPECT_FALSE(tree->hasPendingReviewStatus());
    EXPECT_EQ(sqlite(stored), "reviewed");
    ASSERT_TRUE(s_boxesShown());
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_EQ(dialogs.texts().back(), "保存に失敗しました（ロック中）。");
    // A late answer to the dropped request changes nothing.
    answer(true, "");
    EXPECT_EQ(sqlite(stored), "reviewed");
}

// A right click whose command makes a row current that shows its icon and the start of
// its name leaves the tree where the user had it: the tree moves sideways only to bring
// the row's icon and the first 72 DIPs of its name into view.
TEST_F(KolvaMainTreeViewCommandsTest, ARightClickKeepsTheTreeFromJumpingSideways)
{
    const uint32_t works = append(kWorksRoot, K::Works, "物語");
    const uint32_t manuscripts = firstOfKind(works, K::ManuscriptsRoot);
    const uint32_t first = append(manuscripts, K::Manuscript, "第01話");
    append(manuscripts, K::Manuscript, "第07話　長い題名の付いた回");
    // As narrow as a tree whose deep rows show their icon and the start of their name.
    const int depth = static_cast<int>(state->row(rowOf(first)).depth);
    // The icon's left edge: depth × kIndent + 28. A width of iconLeft + 96 shows the icon and the
    // start of the name but not the whole of the long names.
    const int iconLeft = depth * KolvaMainTreeView::kIndent + 28;
    tree->setGeometry(0, 0, iconLeft + 96, 900);
    tree->setScrollX(0);
    ASSERT_GT(tree->contentWidth(), tree->width()) << "the tree scrolls sideways";

    nextChoice = 49 | KolvaTreeCommand::kSiblingFlag;
    const QPoint point(20, (static_cast<int>(rowOf(first)) - tree->scrollRow()) * 36 + 10);
    // A full click at x = 20 adds a sibling through the chooser. The new row 第02話 becomes current
    // with the scroll position unchanged.
    QTest::mouseClick(tree.get(), Qt::RightButton, {}, point);
    ASSERT_EQ(shownMenus.size(), 1u);
    ASSERT_EQ(outline().getNode(state->currentNodeIndex()).name(), "第02話");
    EXPECT_EQ(tree->scrollX(), 0);

    // Scrolled sideways, the same: the new row's icon and the start of its name show.
    tree->setScrollX(10);
    QTest::mouseClick(tree.get(), Qt::RightButton, {}, point);
    ASSERT_EQ(shownMenus.size(), 2u);
    EXPECT_EQ(tree->scrollX(), 10);

    // A row whose icon is cut off still comes into view.
    tree->setGeometry(0, 0, iconLeft + 12, 900);
    tree->setScrollX(0);
    state->setCurrentNode(first);
    tree->scrollCurrentRowIntoView();
    EXPECT_GT(tree->scrollX(), 0);
}
