// The outline tree over a real vault: pixel probes of its picture (row pitch, the current
// row's colours, a theme change), the input table (expander zones, the drag threshold,
// drop targets checked with the sqlite3 tool, modifier keys mid-drag, keyboard moves, the
// wheel, auto-scroll), labels, the tooltip, the icon set, and failures that reach the error
// box instead of leaving an event handler.
#include "app/KolvaAppTestSupport.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "platform/KolvaPngResource.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaViewState.h"
#include "support/KolvaOutlineStateTestAccess.h"
#include "views/tree/KolvaMainTreeView.h"

#include <QCursor>
#include <QImage>
#include <QMouseEvent>
#include <QProcess>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using K = KolvaNodeKind::Value;
// Fixed node indices of two top-level outlines, used as parents for appended nodes; the graph
// tests also append under works + 7 and works + 10 without naming what those slots hold.
constexpr uint32_t kWorksRoot = 4;
constexpr uint32_t kGenericRoot = 7;
// The host and the tree share this size, so with the 36-pixel row pitch about sixteen rows fit;
// the tests that scroll append 40 or 60 rows to exceed that.
constexpr int kWidth = 400;
constexpr int kHeight = 600;

// The pane stand-in: records the messages and side-button releases the tree hands it.
class Host : public KolvaWindowBase {
public:
    // A null parent makes the host a top-level window, which SetUp moves, sizes and shows so the
    // tree inside it gets real exposure and real paint.
    Host() : KolvaWindowBase(nullptr) {}
    // Records each message in arrival order and answers 0; the tab test compares the whole vector,
    // so any extra message the tree sends would fail it.
    intptr_t handleMessage(uint32_t message, uintptr_t, KolvaMessageParam&) override
    {
        messages.push_back(message);
        return 0;
    }
    std::vector<uint32_t> messages;
    // Filled by mouseReleaseEvent below; it only ever sees releases that reached the host itself,
    // which in Qt happens when the child tree leaves the event unaccepted.
    std::vector<Qt::MouseButton> releasedButtons;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override { releasedButtons.push_back(event->button()); }
};

// Builds a user-type record with a fresh GUID, so two records with the same name and kind are
// still distinct nodes; linkTo stays kNoNodeIndex unless an alias target is given.
KolvaOutlineNodeData s_record(uint32_t kind, const std::string& name, uint32_t linkTo = kNoNodeIndex)
{
    KolvaOutlineNodeData record(KolvaNodeType::User, kind, s_newGuid(), false, name);
    record.m_linkTo = linkTo;
    return record;
}

// Compares through QColor so test failures print readable colours; QImage::pixel returns ARGB and
// the alpha takes part in the comparison.
QColor s_pixel(const QImage& image, int x, int y)
{
    return QColor(image.pixel(x, y));
}

// Palette entries are addressed only by number here; the tests take 9 as the plain background and
// 10 as the current row's fill, as the assertions show.
QColor s_paletteColor(const KolvaThemePalette& palette, int number)
{
    return QColor::fromRgb(palette.color(number));
}

class KolvaMainTreeViewTest : public KolvaAppTest {
protected:
    // Each test gets its own app, vault folder and session, so the node indices and the database
    // rows from one test never reach another.
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        app = KolvaApp::create();
        m_vaultFolder = root() / "vault";
        std::filesystem::create_directories(m_vaultFolder);
        app->installSession(KolvaWorkspaceSession::open(m_vaultFolder, "Sorvandel"));
        // Puts the real pointer at the screen corner, away from the host at 300,300, so only the
        // synthetic events below drive the tree's hover and drag state.
        QCursor::setPos(0, 0);
        host = std::make_unique<Host>();
        host->move(300, 300);
        host->resize(kWidth, kHeight);
        makeTree();
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }
    // Objects are released in reverse dependence: the tree holds the state and was created inside
    // the host, and the state holds pointers into the app's session.
    void TearDown() override
    {
        tree.reset();
        state.reset();
        host.reset();
        app.reset();
        KolvaAppTest::TearDown();
    }
    // Safe to call more than once: the old tree goes before the old state it points at, then both
    // are made again and the new tree subscribes to three kinds of session change.
    void makeTree()
    {
        tree.reset();
        state.reset();
        state = KolvaViewState::create(&session(), &outline(), "main-view-state");
        tree = KolvaMainTreeView::createInstance(app.get(), state.get(), host.get(), 0, 0, kWidth, kHeight);
        // Without these observer registrations the tree would not hear of appended, moved or
        // expanded nodes, and its rows would stay as they were at creation.
        session().addOutlineObserver(tree.get());
        session().addPostingSummaryObserver(tree.get());
        session().addKoboSummaryObserver(tree.get());
    }

    KolvaWorkspaceSession& session() { return *app->session(); }
    KolvaOutlineState& outline() { return *session().outlineState(); }
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name, uint32_t linkTo = kNoNodeIndex)
    {
        // Returns the index of the new node, which the tests then use both as a parent and as a
        // row to aim at.
        return session().appendChild(parent, s_record(kind, name, linkTo));
    }
    // The visible row of a node; fails the test when none shows it.
    uint32_t rowOf(uint32_t node)
    {
        // A linear scan of the view state's visible rows; a collapsed parent hides its children,
        // so most tests expand the parent first.
        for (size_t r = 0; r < state->rowCount(); ++r) {
            if (state->row(r).nodeIndex == node)
                return static_cast<uint32_t>(r);
        }
        // Reports the failure but returns row 0 so the test keeps running; the following pixel
        // checks then probe the wrong row rather than crash.
        ADD_FAILURE() << "no row shows node " << node;
        return 0;
    }
    // Window y of a row's top edge. For example, row 5 with scrollRow 2 gives (5 - 2) * 36 = 108;
    // rows above the scroll row give negative values.
    int rowTop(uint32_t node) { return (static_cast<int>(rowOf(node)) - tree->scrollRow()) * 36; }
    // grab() renders the widget into a pixmap, so the pixel tests read what paint produced for the
    // current state, including lazily made device resources.
    QImage picture() { return tree->grab().toImage(); }

    void sendMouse(QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons,
                   Qt::KeyboardModifiers modifiers = {})
    {
        // The global position comes from mapToGlobal so code that reads screen coordinates agrees
        // with the local point; sendEvent delivers synchronously, so state can be checked right
        // after.
        QMouseEvent event(type, QPointF(pos), QPointF(tree->mapToGlobal(pos)), button, buttons, modifiers);
        QCoreApplication::sendEvent(tree.get(), &event);
    }
    void press(QPoint pos, Qt::KeyboardModifiers modifiers = {})
    {
        sendMouse(QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton, modifiers);
    }
    void dragTo(QPoint pos, Qt::KeyboardModifiers modifiers = {})
    {
        // A move carries no button of its own but reports the left button as held, which is what
        // the tree must see to treat the move as part of a press.
        sendMouse(QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton, modifiers);
    }
    void release(QPoint pos, Qt::KeyboardModifiers modifiers = {})
    {
        sendMouse(QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton, modifiers);
    }
    void key(int code, Qt::KeyboardModifiers modifiers = {}, QEvent::Type type = QEvent::KeyPress)
    {
        // Sent straight to the tree, skipping focus handling; a key release is sent only when a
        // caller passes QEvent::KeyRelease.
        QKeyEvent event(type, code, modifiers);
        QCoreApplication::sendEvent(tree.get(), &event);
    }
    // Drags node from its row to the point and drops it there.
    void dragNode(uint32_t node, QPoint target, Qt::KeyboardModifiers modifiers = {})
    {
        // x 120 lies right of the icon and expander at shallow depth, and +18 is the middle of the
        // 36-pixel row, where a press selects the node rather than toggling it.
        const QPoint start(120, rowTop(node) + 18);
        press(start, modifiers);
        // A 10-pixel move is past the 4-pixel threshold in ThreePixelsAreAClickAndFourADrag, so
        // the drag starts here and the next move only picks the target.
        dragTo(start + QPoint(0, 10), modifiers);
        dragTo(target, modifiers);
        release(target, modifiers);
    }

    // The sqlite3 tool's answer (trimmed) on the vault database.
    std::string sqlite(const std::string& sql)
    {
        QProcess process;
        // Reads the database file the session keeps under the vault's hidden folder, so the checks
        // see what was written to disk and not the in-memory outline.
        process.start("sqlite3", {QString::fromStdString((m_vaultFolder / ".Sorvandel" / "Sorvandel.db").string()),
                                  QString::fromStdString(sql)});
        // When the tool is missing or stalls this records a failure, and the function then returns
        // whatever output there was, usually an empty string.
        EXPECT_TRUE(process.waitForFinished(kTestWaitLimitMs)) << "sqlite3 must be installed";
        return process.readAllStandardOutput().trimmed().toStdString();
    }
    // The children of the named node as the vault stores them, names joined by ",".
    std::string storedChildren(const std::string& parentName)
    {
        // The parent's children column is compared as hex; a 16-byte node id is 32 hex digits, so
        // a match at position 1, 33, 65 and so on (position % 32 = 1) is an id boundary, and
        // ordering by that position gives the stored child order.
        return sqlite("select group_concat(displayName, ',') from (select n.displayName from nodes n, nodes p "
                      "where p.displayName = '" + parentName + "' and instr(hex(p.children), hex(n.nodeId)) % 32 = 1 "
                      "order by instr(hex(p.children), hex(n.nodeId)));");
    }

    std::unique_ptr<KolvaApp> app;
    std::unique_ptr<Host> host;
    std::unique_ptr<KolvaViewState> state;
    std::unique_ptr<KolvaMainTreeView> tree;
    // Collects the message boxes the app would show; the tests read shown for their count, style
    // and text instead of seeing real dialogs.
    KolvaRecordingDialogs dialogs;
    std::filesystem::path m_vaultFolder;
};

} // namespace

TEST_F(KolvaMainTreeViewTest, RowsAreThirtySixApartAndTheCurrentRowTakesPaletteColourTen)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t a = append(kGenericRoot, K::Note, "甲");
    const uint32_t b = append(kGenericRoot, K::Note, "乙");
    const KolvaThemePalette& light = *app->currentThemePalette();
    for (uint32_t node : {a, b}) {
        SCOPED_TRACE(node);
        ASSERT_TRUE(state->setCurrentNode(node));
        const QImage image = picture();
        const int top = rowTop(node);
        // Probed at the right end of the row, clear of text, icons and the dashed focus frame.
        EXPECT_EQ(s_pixel(image, kWidth - 30, top + 3), s_paletteColor(light, 10));
        EXPECT_EQ(s_pixel(image, kWidth - 30, top + 32), s_paletteColor(light, 10));
        EXPECT_EQ(s_pixel(image, kWidth - 30, top + 37), s_paletteColor(light, 9)) << "the next row starts at +36";
        EXPECT_EQ(s_pixel(image, kWidth - 30, top - 2), s_paletteColor(light, 9));
    }
}

TEST_F(KolvaMainTreeViewTest, ATheme_ChangeShowsAtTheNextPaintWithTheDarkIcons)
{
    // The first paint creates the device resources, so the assertion after it can see them before
    // the theme changes.
    picture();
    ASSERT_TRUE(tree->hasDeviceResources());
    EXPECT_FALSE(tree->icons().isDark());
    session().setUiThemeMode("kuro");
    app->applyVaultSettings();
    // applyTheme only drops the resources; the assertion below shows that nothing is rebuilt until
    // the next picture() paints again.
    tree->applyTheme();
    EXPECT_FALSE(tree->hasDeviceResources()) << "made again at the next paint";
    const QImage image = picture();
    const KolvaThemePalette& kuro = *app->currentThemePalette();
    ASSERT_TRUE(kuro.isDark);
    // The bottom right corner lies below the few rows of a fresh vault, so it shows the plain
    // background in the dark palette.
    EXPECT_EQ(s_pixel(image, kWidth - 30, kHeight - 5), s_paletteColor(kuro, 9));
    EXPECT_TRUE(tree->icons().isDark());
}

TEST_F(KolvaMainTreeViewTest, TheExpanderZoneLiesStrictlyBetweenEightAndTwentyOne)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t folder = append(kGenericRoot, K::Generic, "フォルダー");
    append(folder, K::Note, "中身");
    const uint32_t depth = state->row(rowOf(folder)).depth;
    struct Case {
        int offset;
        bool toggles;
    };
    // Offsets are from depth * 18: 8 and 21 miss and 9 and 20 toggle, so the zone is the open
    // interval (8, 21); for depth 1 that is x 27 to 38 inclusive.
    for (const Case& c : {Case{8, false}, Case{9, true}, Case{20, true}, Case{21, false}}) {
        SCOPED_TRACE(c.offset);
        const bool before = outline().getNode(folder).m_data.m_isExpand != 0;
        const QPoint point(static_cast<int>(depth) * 18 + c.offset, rowTop(folder) + 18);
        press(point);
        release(point);
        // Each case compares against the state read just before its click, so the cases stay valid
        // however many earlier clicks toggled the folder.
        EXPECT_EQ(outline().getNode(folder).m_data.m_isExpand != 0, c.toggles ? !before : before);
    }
    // The zone moves with the horizontal offset: content x, not window x.
    ASSERT_EQ(tree->scrollX(), 0);
}

TEST_F(KolvaMainTreeViewTest, CollapsingAnAncestorOfTheCurrentNodeMakesItCurrent)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t folder = append(kGenericRoot, K::Generic, "フォルダー");
    const uint32_t inner = append(folder, K::Note, "中身");
    session().setExpanded(folder, true);
    ASSERT_TRUE(state->setCurrentNode(inner));
    const uint32_t depth = state->row(rowOf(folder)).depth;
    // 15 lies inside the 9 to 20 expander zone, so this click collapses the folder whose child is
    // current.
    const QPoint point(static_cast<int>(depth) * 18 + 15, rowTop(folder) + 18);
    press(point);
    release(point);
    EXPECT_EQ(state->currentNodeIndex(), folder);
}

TEST_F(KolvaMainTreeViewTest, ExpandingAboveTheTopRowKeepsTheTopNode)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t folder = append(kGenericRoot, K::Generic, "上");
    for (int i = 0; i < 5; ++i)
        append(folder, K::Note, "子" + std::to_string(i));
    std::vector<uint32_t> below;
    for (int i = 0; i < 40; ++i)
        below.push_back(append(kGenericRoot, K::Note, "下" + std::to_string(i)));
    // Scrolls so that below[10] is the top row; the folder with its five hidden children sits
    // above it.
    tree->setScrollRow(static_cast<int>(rowOf(below[10])));
    const uint32_t top = state->row(static_cast<size_t>(tree->scrollRow())).nodeIndex;
    // Expanding adds five rows above the top row; the scroll row has to grow by five so the same
    // node stays on top.
    session().setExpanded(folder, true);
    EXPECT_EQ(state->row(static_cast<size_t>(tree->scrollRow())).nodeIndex, top);
}

TEST_F(KolvaMainTreeViewTest, ThreePixelsAreAClickAndFourADrag)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t a = append(kGenericRoot, K::Note, "甲");
    struct Case {
        QPoint move;
        bool drags;
    };
    // The threshold is per axis, not a distance: (3, 3) is about 4.24 pixels away but stays a
    // click, while 4 along either axis, up or down, starts a drag.
    for (const Case& c : {Case{{3, 0}, false}, Case{{0, 3}, false}, Case{{3, 3}, false}, Case{{4, 0}, true},
                          Case{{0, -4}, true}}) {
        SCOPED_TRACE(testing::Message() << c.move.x() << "," << c.move.y());
        const QPoint start(150, rowTop(a) + 18);
        press(start);
        // A press alone only marks a pending press; whether it becomes a click or a drag is
        // decided on the next move.
        EXPECT_TRUE(tree->isPressPending());
        dragTo(start + c.move);
        EXPECT_EQ(tree->isDragging(), c.drags);
        release(start + c.move);
        EXPECT_FALSE(tree->isDragging());
    }
}

TEST_F(KolvaMainTreeViewTest, DropsAtTenFiftyAndNinetyPercentGoBeforeIntoAndAfter)
{
    struct Case {
        double fraction;
        std::vector<int> generic; // the general outline's children after the drop (0 甲, 1 乙, 2 丙)
        std::vector<int> underA;  // 甲's children
    };
    // With the 36-pixel pitch the y offsets are lround(3.6) = 4, 18 and lround(32.4) = 32: 4 puts
    // 丙 before 甲, 18 puts it into 甲 and 32 puts it after 甲.
    const Case cases[] = {
        {0.10, {2, 0, 1}, {}},
        {0.50, {0, 1}, {2}},
        {0.90, {0, 2, 1}, {}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        // A fresh general outline per case, with names of its own.
        const std::vector<uint32_t> old = outline().getNode(kGenericRoot).children();
        for (uint32_t child : old)
            session().moveToTrash(child);
        session().setExpanded(kGenericRoot, true);
        const std::string suffix = std::to_string(round++);
        const std::vector<std::string> names = {"甲" + suffix, "乙" + suffix, "丙" + suffix};
        const uint32_t a = append(kGenericRoot, K::Generic, names[0]);
        append(kGenericRoot, K::Generic, names[1]);
        const uint32_t third = append(kGenericRoot, K::Generic, names[2]);
        auto joined = [&](const std::vector<int>& order) {
            std::string text;
            for (int i : order)
                text += (text.empty() ? "" : ",") + names[static_cast<size_t>(i)];
            return text;
        };
        // rowTop(a) is re-read each round because trashing and appending change which row 甲 shows
        // on.
        const int y = rowTop(a) + static_cast<int>(std::lround(c.fraction * 36));
        dragNode(third, QPoint(150, y));
        // The general outline's root is looked up in the database by the display name stored for
        // it.
        EXPECT_EQ(storedChildren("汎用アウトライン"), joined(c.generic));
        EXPECT_EQ(storedChildren(names[0]), joined(c.underA));
    }
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(KolvaMainTreeViewTest, TopLevelRowsAcceptOnlyInto)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t a = append(kGenericRoot, K::Generic, "甲");
    // The general outline root sits at depth 0; the drag then probes its own row at the same
    // offsets 4, 18 and 32 used for ordinary rows.
    const int top = rowTop(kGenericRoot);
    ASSERT_EQ(state->row(rowOf(kGenericRoot)).depth, 0u);
    const QPoint start(150, rowTop(a) + 18);
    press(start);
    dragTo(start + QPoint(0, 10));
    struct Case {
        int dy;
        bool accepted;
    };
    // At a depth-0 row only the middle is accepted: a drop before or after a top-level root is
    // refused rather than moved to another place.
    for (const Case& c : {Case{4, false}, Case{18, true}, Case{32, false}}) {
        SCOPED_TRACE(c.dy);
        dragTo(QPoint(150, top + c.dy));
        const KolvaTreeDropTarget& target = tree->dropTarget();
        EXPECT_EQ(target.valid && target.allowed, c.accepted);
    }
    // Released at dy 4, which was refused, so the drop leaves 甲 where it was, as the stored
    // children show.
    release(QPoint(150, top + 4));
    EXPECT_EQ(storedChildren("汎用アウトライン"), "甲");
}

TEST_F(KolvaMainTreeViewTest, CtrlPressedMidDragChangesTheModeAndTargetWithoutAMove)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t a = append(kGenericRoot, K::Generic, "甲");
    const uint32_t b = append(kGenericRoot, K::Generic, "乙");
    const QPoint start(150, rowTop(b) + 18);
    press(start);
    const QPoint over(150, rowTop(a) + 18);
    dragTo(start + QPoint(0, 10));
    dragTo(over);
    ASSERT_TRUE(tree->isDragging());
    EXPECT_EQ(tree->dropTarget().mode, KolvaTreeDropMode::Move);
    // A real key event through QTest; the tree re-evaluates the mode and the current target
    // without any mouse move.
    QTest::keyPress(tree.get(), Qt::Key_Control);
    EXPECT_EQ(tree->dragMode(), KolvaTreeDropMode::Clone);
    EXPECT_EQ(tree->dropTarget().mode, KolvaTreeDropMode::Clone);
    EXPECT_TRUE(tree->dropTarget().valid);
    EXPECT_EQ(storedChildren("汎用アウトライン"), "甲,乙") << "a key alone moves nothing";
    // The drop copies: the original stays, the copy lands where the target said.
    const KolvaTreeDropTarget target = tree->dropTarget();
    // The release itself must carry the Ctrl modifier for the copy to run; the target was saved
    // just before so its placement can be checked after the drag ends.
    release(over, Qt::ControlModifier);
    EXPECT_FALSE(tree->isDragging());
    // The copy runs as a job; its end selects it.
    ASSERT_TRUE(s_waitUntil([&] { return !tree->hasRunningJob(); }));
    ASSERT_EQ(target.placement, KolvaTreeDropPlacement::Into);
    EXPECT_EQ(storedChildren("汎用アウトライン"), "甲,乙");
    EXPECT_EQ(storedChildren("甲"), "乙のコピー");
    // The copy, not the dragged original, becomes current once the job ends.
    EXPECT_NE(state->currentNodeIndex(), b);
    EXPECT_EQ(outline().getNode(state->currentNodeIndex()).name(), "乙のコピー");
}

TEST_F(KolvaMainTreeViewTest, CtrlShiftDropOfAnAliasOntoAnAliasClonesItIntoANewContext)
{
    const uint32_t works = append(kWorksRoot, K::Works, "物語");
    session().setExpanded(kWorksRoot, true);
    // These two aliases both link to the same entity, so the drag is from one alias onto another
    // alias of the same thing.
    const uint32_t entity = append(works + 7, K::LedgerEntity, "主人公");
    const uint32_t a = append(works + 10, K::GraphAlias, "甲", entity);
    const uint32_t b = append(works + 10, K::GraphAlias, "乙", entity);
    session().expandAncestors(static_cast<int32_t>(b));
    session().setExpanded(works + 10, true);
    state->rebuild();
    // Two rows of margin above 甲 keep both alias rows on screen, since the works subtree adds many
    // rows above them.
    tree->setScrollRow(static_cast<int>(rowOf(a)) - 2);
    const QPoint start(150, rowTop(a) + 18);
    const QPoint over(150, rowTop(b) + 18);
    const Qt::KeyboardModifiers both = Qt::ControlModifier | Qt::ShiftModifier;
    press(start, both);
    dragTo(start + QPoint(0, 10), both);
    dragTo(over, both);
    // With or without the setting, a copy onto an alias goes into a new context.
    ASSERT_TRUE(tree->dropTarget().mode == KolvaTreeDropMode::CloneGraphAliasIntoAutoContext ||
                tree->dropTarget().mode == KolvaTreeDropMode::CloneGraphAliasIntoAutoContextWithoutSetting);
    ASSERT_TRUE(tree->dropTarget().allowed);
    // New nodes take slots at or past the current node count, so a current index at least this
    // large must be a node made by the drop.
    const uint32_t slotsBefore = outline().nodeCount();
    release(over, both);
    ASSERT_TRUE(s_waitUntil([&] { return !tree->hasRunningJob(); }));
    const uint32_t clone = state->currentNodeIndex();
    ASSERT_GE(clone, slotsBefore);
    EXPECT_EQ(outline().getNode(clone).kind(), static_cast<uint32_t>(K::GraphAlias));
    const KolvaOutlineNode context = outline().getNode(outline().getNode(clone).m_data.m_parent);
    EXPECT_EQ(context.name(), "新規文脈");
    EXPECT_EQ(context.kind(), static_cast<uint32_t>(K::GraphContext));
    // The counts are read from the stored rows by kind number, so they check what the job wrote to
    // disk as well as the in-memory outline.
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '新規文脈' and kind = 26;"), "1");
    EXPECT_EQ(sqlite("select count(*) from nodes where kind = 17;"), "3");
}

TEST_F(KolvaMainTreeViewTest, CtrlArrowsMoveTheCurrentNodeOnlyWhereTheOutlineAllows)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t a = append(kGenericRoot, K::Generic, "甲");
    const uint32_t b = append(kGenericRoot, K::Generic, "乙");
    ASSERT_TRUE(state->setCurrentNode(a));
    // The key helper sends straight to the tree, so Ctrl+arrow is handled whether or not the tree
    // has focus.
    key(Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(storedChildren("汎用アウトライン"), "甲,乙") << "Ctrl+Up on a first child does nothing";
    key(Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(storedChildren("汎用アウトライン"), "甲,乙") << "a first child has no previous sibling";
    ASSERT_TRUE(state->setCurrentNode(b));
    key(Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(storedChildren("汎用アウトライン"), "甲");
    EXPECT_EQ(storedChildren("甲"), "乙");
    // Indenting under a new parent expands it, and the next check shows this is saved to the
    // database too.
    EXPECT_NE(outline().getNode(a).m_data.m_isExpand, 0) << "the new parent opens";
    EXPECT_EQ(sqlite("select isExpand from nodes where displayName = '甲';"), "1");
    // Ctrl+Left moves 乙 out of 甲 and back into the general outline, directly after its former
    // parent.
    key(Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(storedChildren("汎用アウトライン"), "甲,乙");
    EXPECT_TRUE(dialogs.shown.empty());
}

// The arrow keys walk down to a deep row in a narrow tree: the tree moves sideways until
// the row's icon and the first 72 DIPs of its name show, and stays put when they already
// do; a row left of the window comes back to its icon's left edge.
TEST_F(KolvaMainTreeViewTest, ADeepRowWhoseNameIsCutScrollsSidewaysUntilItsNameShows)
{
    session().setExpanded(kGenericRoot, true);
    uint32_t parent = kGenericRoot;
    for (int level = 0; level < 8; ++level) {
        parent = append(parent, K::Generic, "階層" + std::to_string(level));
        session().setExpanded(parent, true);
    }
    // A name far wider than the tree, so the tree can scroll sideways as far as any case needs.
    const uint32_t deep = append(parent, K::Note, "とても深いところにある、とても長い名前の付いたメモ書きの一枚目");
    // The row depth is read after all eight levels are expanded, so it is the depth the arrow key
    // will land on.
    const int depth = static_cast<int>(state->row(rowOf(deep)).depth);
    // The icon box's left edge in content coordinates; the name starts 24 to its right.
    const int iconLeft = depth * KolvaMainTreeView::kIndent + 28;
    struct Case {
        const char* name;
        int width;
        int scrollBefore;
        int scrollAfter;
    };
    // Scroll targets follow from the widths: with the name cut at 30 the tree scrolls 72 - 30 =
    // 42; with the icon cut at width iconLeft + 12 it must show up to iconLeft + 96, so 96 - 12 =
    // 84.
    const Case cases[] = {
        // Icon whole, 30 DIPs of the name: moved to show 72.
        {"name cut", iconLeft + 24 + 30, 0, 42},
        {"name cut, already moved a little", iconLeft + 24 + 30, 10, 42},
        // The icon cut as well.
        {"icon cut", iconLeft + 12, 0, 84},
        // The icon and 72 DIPs of the name show: nothing moves.
        {"name shows", iconLeft + 96, 0, 0},
        {"name shows, moved", iconLeft + 96 + 10, 10, 10},
        // The row's icon is left of the window: back to its edge.
        {"left of the window", iconLeft + 96, iconLeft + 30, iconLeft},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resizes the tree itself, not the host, to the width under test.
        tree->setGeometry(0, 0, c.width, kHeight);
        ASSERT_TRUE(state->setCurrentNode(parent));
        // The starting offset of 10 in the second case still ends at 42, so the result is an
        // absolute position, not a step added to the old one.
        tree->setScrollX(c.scrollBefore);
        ASSERT_EQ(tree->scrollX(), c.scrollBefore) << "the tree scrolls that far sideways";
        // Down from the last level lands on the deep note, the one row in the loop whose position
        // is checked.
        key(Qt::Key_Down);
        ASSERT_EQ(state->currentNodeIndex(), deep);
        EXPECT_EQ(tree->scrollX(), c.scrollAfter);
    }
}

TEST_F(KolvaMainTreeViewTest, AWheelNotchScrollsThreeRows)
{
    session().setExpanded(kGenericRoot, true);
    for (int i = 0; i < 60; ++i)
        append(kGenericRoot, K::Note, "行" + std::to_string(i));
    struct Case {
        int delta;
        int expected;
    };
    // Scroll rows accumulate across cases: -120 gives 3, -240 adds 6 for 9, -60 (half a notch)
    // leaves 9, and +120 comes back 3 to 6.
    for (const Case& c : {Case{-120, 3}, Case{-240, 9}, Case{-60, 9}, Case{120, 6}}) {
        SCOPED_TRACE(c.delta);
        QWheelEvent wheel(QPointF(100, 100), QPointF(tree->mapToGlobal(QPoint(100, 100))), QPoint(),
                          QPoint(0, c.delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(tree.get(), &wheel);
        // A negative angle delta, wheel toward the user, scrolls down the list, raising the scroll
        // row.
        EXPECT_EQ(tree->scrollRow(), c.expected);
    }
}

// A touchpad sends small steps; they add up to notches, and a turn of direction starts afresh.
TEST_F(KolvaMainTreeViewTest, SmallWheelStepsAddUpToNotches)
{
    session().setExpanded(kGenericRoot, true);
    for (int i = 0; i < 60; ++i)
        append(kGenericRoot, K::Note, "行" + std::to_string(i));
    auto wheel = [&](int delta) {
        // Also carries a pixel delta of delta / 8 and the ScrollUpdate phase, as a touchpad would;
        // the expected rows follow the angle delta sums traced below.
        QWheelEvent event(QPointF(100, 100), QPointF(tree->mapToGlobal(QPoint(100, 100))), QPoint(0, delta / 8),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false);
        QCoreApplication::sendEvent(tree.get(), &event);
    };
    struct Step {
        int delta;
        int times;
        int expected;
    };
    // Five steps of -24 make one notch; ten more make two; a 40 up does not undo the 24 down
    // already gathered, it starts its own count; three of them make a notch up.
    for (const Step& step : {Step{-24, 4, 0}, Step{-24, 1, 3}, Step{-24, 10, 9}, Step{-24, 2, 9},
                             Step{40, 2, 9}, Step{40, 1, 6}}) {
        SCOPED_TRACE(std::to_string(step.delta) + " x" + std::to_string(step.times));
        for (int i = 0; i < step.times; ++i)
            wheel(step.delta);
        EXPECT_EQ(tree->scrollRow(), step.expected);
    }
}

TEST_F(KolvaMainTreeViewTest, AutoScrollStepsOneRowPerTickUntilTheFirstRow)
{
    session().setExpanded(kGenericRoot, true);
    std::vector<uint32_t> rows;
    for (int i = 0; i < 60; ++i)
        rows.push_back(append(kGenericRoot, K::Note, "行" + std::to_string(i)));
    // Four rows of room above the top: auto-scroll has to stop after exactly four steps.
    tree->setScrollRow(4);
    ASSERT_EQ(tree->scrollRow(), 4);
    const QPoint start(150, rowTop(rows[20]) + 18);
    press(start);
    dragTo(start + QPoint(0, 10));
    // y 20 lies inside the first visible row, near the top edge, which starts the timer instead of
    // scrolling at once.
    dragTo(QPoint(150, 20));
    EXPECT_TRUE(tree->isAutoScrollTimerActive());
    EXPECT_EQ(tree->scrollRow(), 4) << "the first step waits for the timer";
    EXPECT_TRUE(s_waitUntil([&] { return tree->scrollRow() == 3; }));
    // At row 0 there is nowhere left to go, so the timer stops itself while the drag is still
    // held.
    EXPECT_TRUE(s_waitUntil([&] { return tree->scrollRow() == 0 && !tree->isAutoScrollTimerActive(); }));
    release(QPoint(150, 20));
}

TEST_F(KolvaMainTreeViewTest, LabelsOfAGraphAliasAndTheFadedHiddenMemo)
{
    const uint32_t works = append(kWorksRoot, K::Works, "作品");
    const uint32_t entity = append(works + 7, K::LedgerEntity, "主人公");
    const uint32_t alias = append(works + 10, K::GraphAlias, "別名", entity);
    session().expandAncestors(static_cast<int32_t>(alias));
    state->rebuild();
    // An alias row's label is its target entity's name, not its own name 別名.
    EXPECT_EQ(tree->rowLabel(state->row(rowOf(alias))).toStdString(), "主人公");

    // Two AI memos side by side; the one hidden from AI is drawn at 80 %.
    session().setExpanded(kGenericRoot, true);
    const uint32_t memos = append(kGenericRoot, K::Generic, "メモ");
    session().setExpanded(memos, true);
    const uint32_t shown = append(memos, K::AgentsNote, "見える");
    const uint32_t hidden = append(memos, K::AgentsNote, "見えない");
    KolvaAgentMemoAttribute attribute;
    // Only this memo gets the status; the other keeps the default attribute and serves as the
    // full-strength reference.
    attribute.status = "hiddenFromAi";
    session().setAgentMemoAttribute(hidden, attribute);
    // Scrolling to the shown memo puts both memo rows in the picture, and the alias is made
    // current so neither memo row has the current-row fill.
    tree->setScrollRow(static_cast<int>(rowOf(shown)));
    state->setCurrentNode(alias);
    const QImage image = picture();
    const QColor background = s_paletteColor(*app->currentThemePalette(), 9);
    const int depth = static_cast<int>(state->row(rowOf(shown)).depth);
    // The most inked pixel of the normal icon, and the same pixel of the hidden one.
    int bestX = 0, bestY = 0, bestInk = -1;
    // Scans the 24 by 24 icon box at depth * 18 + 28 for the pixel farthest from the background,
    // summed over the three channels.
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            const QColor c = s_pixel(image, depth * 18 + 28 + x, rowTop(shown) + y);
            const int ink = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                            std::abs(c.blue() - background.blue());
            if (ink > bestInk) {
                bestInk = ink;
                bestX = x;
                bestY = y;
            }
        }
    }
    // A strongly inked pixel makes the blend measurable; near the background the 80 % and 100 %
    // colours would lie within the tolerance of each other.
    ASSERT_GT(bestInk, 150);
    const QColor full = s_pixel(image, depth * 18 + 28 + bestX, rowTop(shown) + bestY);
    const QColor faded = s_pixel(image, depth * 18 + 28 + bestX, rowTop(hidden) + bestY);
    // Expected blend of full colour f over background b at 80 %: for f = 0 and b = 255 this is 255
    // - 204 = 51, and the checks allow 4 either way.
    auto expect = [&](int f, int b) { return b + 0.8 * (f - b); };
    EXPECT_NEAR(faded.red(), expect(full.red(), background.red()), 4);
    EXPECT_NEAR(faded.green(), expect(full.green(), background.green()), 4);
    EXPECT_NEAR(faded.blue(), expect(full.blue(), background.blue()), 4);
}

TEST_F(KolvaMainTreeViewTest, TheTooltipShowsOnlyATruncatedNameAndNeverInADrag)
{
    session().setExpanded(kGenericRoot, true);
    // 150 characters are far wider than the 400-pixel tree, so this name is cut; the short name
    // fits and gets no tooltip.
    const std::string longName(150, 'x');
    const uint32_t shortNode = append(kGenericRoot, K::Note, "短い");
    const uint32_t longNode = append(kGenericRoot, K::Note, longName);
    const int depth = static_cast<int>(state->row(rowOf(longNode)).depth);
    // Text starts 52 past depth * 18: the 24 box width plus 28, so 5 to its left is still over the
    // icon.
    const int textX = depth * 18 + 52;
    // Moves with no button held are hover moves, which update the tooltip without starting a
    // press.
    auto hover = [&](uint32_t node, int x) { sendMouse(QEvent::MouseMove, QPoint(x, rowTop(node) + 10), Qt::NoButton, {}); };
    hover(shortNode, textX + 5);
    EXPECT_TRUE(tree->tooltipText().isEmpty());
    hover(longNode, textX - 5);
    EXPECT_TRUE(tree->tooltipText().isEmpty()) << "left of the text";
    hover(longNode, textX + 5);
    EXPECT_EQ(tree->tooltipText().toStdString(), longName);
    hover(longNode, textX + 40);
    EXPECT_EQ(tree->tooltipText().toStdString(), longName) << "kept while on the same node";
    const QPoint start(textX + 5, rowTop(longNode) + 10);
    // A press clears the tooltip right away, before any move.
    press(start);
    EXPECT_TRUE(tree->tooltipText().isEmpty());
    dragTo(start + QPoint(0, 10));
    // After the threshold move the drag continues even though this point is back within 2 pixels
    // of the start.
    dragTo(start + QPoint(0, 2));
    EXPECT_TRUE(tree->isDragging());
    EXPECT_TRUE(tree->tooltipText().isEmpty());
    release(start);
}

TEST_F(KolvaMainTreeViewTest, TabKeysAndSideButtonsGoToThePane)
{
    // The second focusable widget is a sibling of the tree, so Qt's focus chain would have a
    // target; the tree still hands Tab and Backtab to the pane.
    QWidget other(host.get());
    other.setFocusPolicy(Qt::StrongFocus);
    other.show();
    tree->setFocus();
    QTest::keyClick(tree.get(), Qt::Key_Tab);
    QTest::keyClick(tree.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    // The messages may arrive later than the key events, so the test waits until both are in, then
    // checks their order.
    EXPECT_TRUE(s_waitUntil([&] { return host->messages.size() == 2; }));
    EXPECT_EQ(host->messages, (std::vector<uint32_t>{WM_KOLVA_FOCUS_NEXT_PANE, WM_KOLVA_FOCUS_PREV_PANE}));
    // The tree leaves the back and forward buttons to its parent; only their releases reach the
    // host's handler.
    QTest::mouseClick(tree.get(), Qt::BackButton, {}, QPoint(100, 100));
    QTest::mouseClick(tree.get(), Qt::ForwardButton, {}, QPoint(100, 100));
    EXPECT_EQ(host->releasedButtons, (std::vector<Qt::MouseButton>{Qt::BackButton, Qt::ForwardButton}));
}

TEST_F(KolvaMainTreeViewTest, LosingTheFocusEndsAPressAndADrag)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t a = append(kGenericRoot, K::Note, "甲");
    for (int i = 0; i < 30; ++i)
        append(kGenericRoot, K::Note, "行" + std::to_string(i));
    QWidget other(host.get());
    other.setFocusPolicy(Qt::StrongFocus);
    other.show();
    // The host is activated so the focus-out below matches a real loss of focus in an active
    // window.
    host->activateWindow();
    const QPoint start(150, rowTop(a) + 18);
    press(start);
    dragTo(start + QPoint(0, 10));
    dragTo(QPoint(150, kHeight - 10));
    ASSERT_TRUE(tree->isDragging());
    ASSERT_TRUE(tree->isAutoScrollTimerActive());
    // The focus-out alone, sent synchronously, must clear the drag, the pending press and the
    // auto-scroll timer.
    QFocusEvent focusOut(QEvent::FocusOut, Qt::PopupFocusReason);
    QCoreApplication::sendEvent(tree.get(), &focusOut);
    EXPECT_FALSE(tree->isDragging());
    EXPECT_FALSE(tree->isPressPending());
    EXPECT_FALSE(tree->isAutoScrollTimerActive());
    press(start);
    // An ungrab from Qt also ends a press that never became a drag.
    QEvent ungrab(QEvent::UngrabMouse);
    QCoreApplication::sendEvent(tree.get(), &ungrab);
    EXPECT_FALSE(tree->isPressPending());
}

// A vault another process holds locked: the move, the drop and the expander toggle fail,
// and each shows its text in the error box instead of leaving the handler.
TEST_F(KolvaMainTreeViewTest, FailuresOfMovesDropsAndTogglesReachTheErrorBox)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t folder = append(kGenericRoot, K::Generic, "甲");
    append(folder, K::Note, "中身");
    const uint32_t b = append(kGenericRoot, K::Generic, "乙");
    // The current node is stored as a setting: chosen before the vault is locked.
    ASSERT_TRUE(state->setCurrentNode(b));
    // A second sqlite3 process holds an exclusive transaction on the same file, so every write the
    // session tries fails.
    QProcess locker;
    locker.start("sqlite3", {QString::fromStdString((m_vaultFolder / ".Sorvandel" / "Sorvandel.db").string())});
    ASSERT_TRUE(locker.waitForStarted(kTestWaitLimitMs)) << "sqlite3 must be installed";
    locker.write("begin exclusive;\nselect 'locked';\n");
    // Waits for the echo of 'locked', printed only after begin exclusive ran, so the lock is held
    // before the first action.
    ASSERT_TRUE(s_waitUntil([&] {
        locker.waitForReadyRead(50);
        return locker.readAllStandardOutput().contains("locked");
    }));

    // Each failure is told once its event is over.
    key(Qt::Key_Right, Qt::ControlModifier);
    ASSERT_TRUE(s_boxesShown());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Error);
    // The failed move leaves the folder with its one child in memory.
    EXPECT_EQ(outline().getNode(folder).children().size(), 1u);

    // Aimed at the folder's row middle, so this is a drop into the folder, which fails on the lock
    // like the keyboard move.
    dragNode(b, QPoint(150, rowTop(folder) + 18));
    ASSERT_TRUE(s_boxesShown());
    EXPECT_EQ(dialogs.shown.size(), 2u);
    EXPECT_FALSE(tree->isDragging());

    // x = depth * 18 + 15 is in the expander zone, so this click tries to toggle the folder, which
    // also writes to the vault.
    const QPoint expander(static_cast<int>(state->row(rowOf(folder)).depth) * 18 + 15, rowTop(folder) + 18);
    press(expander);
    release(expander);
    ASSERT_TRUE(s_boxesShown());
    EXPECT_EQ(dialogs.shown.size(), 3u);
    for (const auto& shown : dialogs.shown)
        EXPECT_FALSE(shown.text.empty());

    // After rollback the stored order is still 甲,乙: none of the three failures wrote anything.
    locker.write("rollback;\n.quit\n");
    locker.closeWriteChannel();
    EXPECT_TRUE(locker.waitForFinished(kTestWaitLimitMs));
    EXPECT_EQ(storedChildren("汎用アウトライン"), "甲,乙");
}

// A node linking to a slot that died under it (a damaged outline): building its label
// raises, and the row is drawn with its name and icon and an empty second line.
TEST_F(KolvaMainTreeViewTest, ARowWhoseLabelRaisesIsDrawnWithoutIt)
{
    session().setExpanded(kGenericRoot, true);
    const uint32_t gone = append(kGenericRoot, K::Note, "消える");
    const uint32_t linking = append(kGenericRoot, K::Note, "リンク元");
    const uint32_t after = append(kGenericRoot, K::Note, "次の行");
    {
        KolvaOutlineStateTestAccess access(outline());
        // Each block takes the exclusive lock and drops it at its closing brace, before the
        // outline is read through normal calls again.
        auto lock = access.lockExclusive();
        access.nodes()[linking].m_data.m_linkTo = gone;
    }
    // The row index is taken between the two edits, after the link is set and before the target
    // dies.
    const size_t row = rowOf(linking);
    {
        KolvaOutlineStateTestAccess access(outline());
        auto lock = access.lockExclusive();
        access.nodes()[gone].m_alive = 0;
    }
    // getNode rejects a slot that is not alive by throwing, which is what the label built for the
    // linking row meets.
    EXPECT_THROW(outline().getNode(gone), std::runtime_error);
    EXPECT_TRUE(tree->rowLabel(state->row(row)).isEmpty());
    const QImage image = picture();
    const QColor background = s_paletteColor(*app->currentThemePalette(), 9);
    const int depth = static_cast<int>(state->row(row).depth);
    const int top = rowTop(linking);
    // Scans from the text start to 200 pixels right of it for any non-background pixel between two
    // window rows.
    auto inked = [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            for (int x = depth * 18 + 52; x < depth * 18 + 200; ++x) {
                if (s_pixel(image, x, y) != background)
                    return true;
            }
        }
        return false;
    };
    // Rows 2 to 18 hold the first line, the name; 21 to 34 hold the second line, where the label
    // would go.
    EXPECT_TRUE(inked(top + 2, top + 19)) << "the name is drawn";
    EXPECT_FALSE(inked(top + 21, top + 35)) << "the label is left out";
    EXPECT_TRUE(inked(rowTop(after) + 21, rowTop(after) + 35)) << "the next row keeps its label";
    EXPECT_TRUE(dialogs.shown.empty()) << "painting shows no error box";
}

TEST(KolvaTreeViewIconsTest, EveryIconOfBothSetsLoads)
{
    s_testApplication();
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        KolvaTreeViewIcons icons;
        // Loads the whole set at scale 1.0, the scale that gives the 24-pixel bitmaps checked
        // below.
        ASSERT_EQ(icons.load(dark, 1.0), S_OK);
        for (size_t i = 0; i < KolvaTreeViewIcons::kBitmapCount; ++i) {
            const auto icon = static_cast<KolvaTreeViewIcons::Icon>(i);
            QPixmap source;
            EXPECT_EQ(s_loadPngResourceBitmap(KolvaTreeViewIcons::s_resourceId(icon, dark), &source), S_OK) << i;
            // Every source image is 256 by 256 and is scaled down to 24 by 24 in the loaded set.
            EXPECT_EQ(source.size(), QSize(256, 256)) << i;
            EXPECT_EQ(icons.bitmap(icon).size(), QSize(24, 24)) << i;
        }
        // After release the bitmaps are gone, so a default icon query returns a null pixmap.
        icons.release();
        EXPECT_TRUE(icons.bitmap(KolvaTreeViewIcons::Icon::Default).isNull());
    }
    QPixmap none;
    // A resource id with no image gives the not-found result, and a null out-pointer is refused
    // with E_INVALIDARG.
    EXPECT_EQ(s_loadPngResourceBitmap(999, &none), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(s_loadPngResourceBitmap(133, nullptr), E_INVALIDARG);
}

TEST(KolvaTreeViewIconsTest, NodesGetTheirIconByFixedIdentifierThenKind)
{
    using Icon = KolvaTreeViewIcons::Icon;
    using Art = KolvaTreeViewIcons::Art;
    // Each call gets a fresh GUID unless a fixed identifier is passed, so only the two fixed-id
    // cases can match a fixed node.
    auto node = [](uint32_t kind, GUID id = s_newGuid()) {
        return KolvaOutlineNode(KolvaOutlineNodeData(KolvaNodeType::User, kind, id, false, "n"));
    };
    struct Case {
        const char* what;
        KolvaOutlineNode node;
        Icon icon;
        Art art;
    };
    // Fixed identifiers are checked before kinds: the Trash and NovelRoot kinds get the default
    // icon unless the node carries the fixed id, while the GenericRoot kind maps by kind alone.
    const Case cases[] = {
        {"a Generic node", node(K::Generic), Icon::Default, Art::Bitmap},
        {"a Trash-kind node that is not the fixed one", node(K::Trash), Icon::Default, Art::Bitmap},
        {"the fixed trash", node(K::Trash, KolvaFixedNodeId::Trash), Icon::Trash, Art::Bitmap},
        {"a notebook", node(K::GenericRoot), Icon::GenericOutline, Art::Bitmap},
        {"the fixed general outline", node(K::GenericRoot, KolvaFixedNodeId::GenericRoot), Icon::GenericOutline,
         Art::Bitmap},
        {"a NovelRoot-kind node that is not the fixed one", node(K::NovelRoot), Icon::Default, Art::Bitmap},
        {"an AI task", node(K::AgentsTask), Icon::AgentsNote, Art::TaskCheck},
        {"an AI note", node(K::AgentsNote), Icon::AgentsNote, Art::Bitmap},
        {"a contest entry", node(K::KoboEntry), Icon::Default, Art::KoboEntry},
        {"a graph alias", node(K::GraphAlias), Icon::GraphAlias, Art::Bitmap},
        {"an unknown kind", node(77), Icon::Default, Art::Bitmap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // s_choose is static and takes a bare node, so no tree or loaded icon set is needed to
        // test the choice.
        const auto choice = KolvaTreeViewIcons::s_choose(c.node);
        EXPECT_EQ(choice.icon, c.icon);
        EXPECT_EQ(choice.art, c.art);
    }
}
