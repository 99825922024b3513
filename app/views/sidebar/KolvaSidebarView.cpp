// The sidebar's strip: geometry, painting, hover and tooltip, and the three menus with the
// commands they run.
#include "views/sidebar/KolvaSidebarView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaPngResource.h"
#include "store/session/KolvaWorkspaceSession.h"

#include "platform/KolvaDebugOutput.h"

#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <cstdio>
#include <ctime>

namespace {

using Button = KolvaSidebarButton;
using Item = KolvaTreeMenuItem;

// Settings-menu command ids. 0 stays free for "nothing chosen", which _chooseFromMenu returns for
// a dismissed menu and which the disabled backup placeholders also carry; ids from
// kFirstBackupItem up are looked up in the actions map instead.
constexpr uint32_t kSettingsAbout = 2;
constexpr uint32_t kSettingsEditor = 3;
constexpr uint32_t kSettingsInspect = 4;
constexpr uint32_t kSettingsVacuum = 5;
constexpr uint32_t kSettingsBackup = 6;
constexpr uint32_t kSettingsClose = 7;
// Backup items are numbered from here, restore items first, each id mapped to its entry.
constexpr uint32_t kFirstBackupItem = 1000;

// Index of a button's icon in the device resources.
int s_iconSlot(Button button)
{
    // The slot is the enumerator's value minus one; m_icons has four slots, so each of the four
    // drawn buttons needs a value from 1 to 4, and only those four are ever passed here.
    return static_cast<int>(button) - 1;
}

// enabled false greys the item in s_fillMenu, as done for the backup placeholders.
Item s_command(uint32_t id, const char* text, bool enabled = true)
{
    Item item;
    item.type = Item::Type::Command;
    item.id = id;
    item.text = text;
    item.enabled = enabled;
    return item;
}

Item s_separator()
{
    Item item;
    item.type = Item::Type::Separator;
    return item;
}

// The children are moved in; s_fillMenu recurses into them.
Item s_submenu(const char* text, std::vector<Item> children)
{
    Item item;
    item.type = Item::Type::Submenu;
    item.text = text;
    item.children = std::move(children);
    return item;
}

// Turns the item tree into QActions: each command's id is stored as a quint32 in the action's
// data, which _chooseFromMenu reads back, and submenus are filled recursively to any depth.
void s_fillMenu(QMenu* menu, const std::vector<Item>& items)
{
    for (const Item& item : items) {
        switch (item.type) {
        case Item::Type::Separator:
            menu->addSeparator();
            break;
        case Item::Type::Submenu: {
            QMenu* sub = menu->addMenu(QString::fromStdString(item.text));
            s_fillMenu(sub, item.children);
            break;
        }
        case Item::Type::Command: {
            QAction* action = menu->addAction(QString::fromStdString(item.text));
            action->setData(QVariant::fromValue<quint32>(item.id));
            action->setEnabled(item.enabled);
            break;
        }
        }
    }
}

} // namespace

KolvaSidebarView::KolvaSidebarView(KolvaApp* app, QWidget* parent)
    : KolvaWindowBase(app, parent)
{
}

std::unique_ptr<KolvaSidebarView> KolvaSidebarView::createInstance(KolvaApp* app, QWidget* parent)
{
    // The view is opaque because paintEvent fills its whole rect, and tracks the mouse so move
    // events arrive without a pressed button, which hover highlighting and tooltips rely on.
    std::unique_ptr<KolvaSidebarView> view(new KolvaSidebarView(app, parent));
    view->setObjectName(QStringLiteral("KolvaSidebarView"));
    view->setMouseTracking(true);
    view->setAttribute(Qt::WA_OpaquePaintEvent);
    view->setFocusPolicy(Qt::TabFocus);
    return view;
}

KolvaSidebarView::~KolvaSidebarView()
{
    // Any tooltip this view showed is hidden before waitForJobs is called.
    _hideTooltip();
    waitForJobs();
}

KolvaWorkspaceSession* KolvaSidebarView::_session() const
{
    return m_app ? m_app->session() : nullptr;
}

// ---- geometry ----

QRectF KolvaSidebarView::s_buttonRect(Button button, const QSizeF& client)
{
    // Buttons are squares as wide as the strip. For a client 40 wide and 500 high, if
    // kBottomMargin were 8 and kButtonGap 4, Settings (place 0) spans y 452 to 492 and Export
    // (place 1) ends at 500 - 8 - 44 = 448, spanning 408 to 448.
    const double w = client.width();
    // Stacked upwards from the bottom: Settings lowest, then Export, Import, ImageCrop.
    int place = 0;
    switch (button) {
    case Button::Settings:
        place = 0;
        break;
    case Button::Export:
        place = 1;
        break;
    case Button::Import:
        place = 2;
        break;
    case Button::ImageCrop:
        place = 3;
        break;
    // None gets an empty rect; s_hitTest only tests the four real buttons, so it is never matched.
    case Button::None:
        return {};
    }
    const double bottom = client.height() - kBottomMargin - place * (w + kButtonGap);
    return QRectF(0, bottom - w, w, w);
}

KolvaSidebarButton KolvaSidebarView::s_hitTest(const QSizeF& client, const QPointF& point)
{
    // Returns the first button whose half-open rect holds the point; points in the gaps, in the
    // bottom margin or above ImageCrop give Button::None.
    for (Button button : {Button::ImageCrop, Button::Settings, Button::Export, Button::Import}) {
        const QRectF r = s_buttonRect(button, client);
        // Right and bottom edges lie outside.
        if (point.x() >= r.left() && point.x() < r.right() && point.y() >= r.top() && point.y() < r.bottom())
            return button;
    }
    return Button::None;
}

std::string KolvaSidebarView::s_tooltipText(Button button)
{
    switch (button) {
    case Button::ImageCrop:
        return "画像切り抜き";
    case Button::Import:
        return "インポート";
    case Button::Export:
        return "エクスポート";
    case Button::Settings:
        return "設定";
    case Button::None:
        break;
    }
    return {};
}

uint32_t KolvaSidebarView::s_iconId(Button button, bool dark)
{
    // Resource ids for each button's light and dark icon; None yields 0, which is never loaded
    // because only the four buttons are iterated.
    switch (button) {
    case Button::ImageCrop:
        return dark ? 269 : 268;
    case Button::Import:
        return dark ? 213 : 163;
    case Button::Export:
        return dark ? 212 : 162;
    case Button::Settings:
        return dark ? 211 : 161;
    case Button::None:
        break;
    }
    return 0;
}

// ---- painting ----

void KolvaSidebarView::discardDeviceResources()
{
    // Clearing m_resourcesMade makes the next paint reload colours and icons from whatever palette
    // is current then; update() schedules that paint.
    m_resourcesMade = false;
    for (QPixmap& icon : m_icons)
        icon = QPixmap();
    update();
}

// Returns true once both colours and all four icons are made; a failing icon leaves m_icons and
// m_resourcesMade unchanged, so paintEvent falls back to a plain fill and retries on its next
// call.
bool KolvaSidebarView::_makeDeviceResources()
{
    if (m_resourcesMade)
        return true;
    if (!m_app)
        return false;
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    m_background = QColor::fromRgb(palette->color(21));
    m_highlight = QColor::fromRgb(palette->color(22));
    // The highlight is the palette colour at kHighlightOpacity, blended over the background when
    // the rounded square is filled.
    m_highlight.setAlphaF(kHighlightOpacity);
    // Icons load into a local array and replace m_icons only after all four succeed.
    std::array<QPixmap, 4> icons;
    for (Button button : {Button::Export, Button::Import, Button::Settings, Button::ImageCrop}) {
        const HRESULT hr = s_loadPngResourceBitmap(s_iconId(button, palette->isDark), &icons[s_iconSlot(button)]);
        if (FAILED(hr)) {
            // Nothing half made is drawn: the next paint tries again from the start.
            s_debugOutput("sidebar icon " + std::to_string(s_iconId(button, palette->isDark)) + " not loaded");
            return false;
        }
    }
    m_icons = std::move(icons);
    m_resourcesMade = true;
    return true;
}

void KolvaSidebarView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Without resources only the background colour is filled, so no partial set of icons is drawn.
    if (!_makeDeviceResources()) {
        if (m_app)
            painter.fillRect(rect(), QColor::fromRgb(m_app->currentThemePalette()->color(21)));
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), m_background);
    const QSizeF client = size();
    // A pressed button keeps its highlight even when the cursor hovers another one, as happens
    // while its menu is open.
    const Button active = m_pressedButton != Button::None ? m_pressedButton : m_hoverButton;
    if (active != Button::None) {
        // The highlight is the button square shrunk by kHighlightInset on each side, with rounded
        // corners.
        const QRectF square = s_buttonRect(active, client)
                                  .adjusted(kHighlightInset, kHighlightInset, -kHighlightInset, -kHighlightInset);
        QPainterPath path;
        path.addRoundedRect(square, kHighlightRadius, kHighlightRadius);
        painter.fillPath(path, m_highlight);
    }
    // Each icon is scaled from its full pixmap rect into the button square.
    for (Button button : {Button::ImageCrop, Button::Settings, Button::Export, Button::Import})
        painter.drawPixmap(s_buttonRect(button, client), m_icons[s_iconSlot(button)],
                           QRectF(m_icons[s_iconSlot(button)].rect()));
}

// ---- hover and tooltip ----

void KolvaSidebarView::_setHover(Button button, bool repaintNow)
{
    // A change of button moves the highlight: repaintNow paints at once (mouse moves pass true),
    // otherwise the paint is only scheduled (_updateHover passes false).
    if (button != m_hoverButton) {
        m_hoverButton = button;
        _showTooltip(button);
        if (repaintNow)
            repaint();
        else
            update();
        return;
    }
    // The same button: the tooltip only follows the cursor.
    _showTooltip(button);
}

void KolvaSidebarView::mouseMoveEvent(QMouseEvent* event)
{
    _setHover(s_hitTest(size(), event->position()), true);
    KolvaWindowBase::mouseMoveEvent(event);
}

void KolvaSidebarView::leaveEvent(QEvent* event)
{
    // Leaving the strip clears hover and tooltip; a pressed highlight held in m_pressedButton is
    // left as it is.
    if (m_hoverButton != Button::None) {
        m_hoverButton = Button::None;
        update();
    }
    _hideTooltip();
    KolvaWindowBase::leaveEvent(event);
}

void KolvaSidebarView::resizeEvent(QResizeEvent* event)
{
    // Button rects depend on the size, so a tooltip shown for the old geometry is dropped.
    _hideTooltip();
    update();
    KolvaWindowBase::resizeEvent(event);
}

void KolvaSidebarView::hideEvent(QHideEvent* event)
{
    _hideTooltip();
    KolvaWindowBase::hideEvent(event);
}

void KolvaSidebarView::_updateHover()
{
    // Hover is recomputed from the global cursor position, since after a modal menu no move event
    // reports where the cursor went; a hidden view or a cursor outside the rect counts as no
    // button.
    const QPoint local = mapFromGlobal(QCursor::pos());
    const Button button = rect().contains(local) && isVisible() ? s_hitTest(size(), local) : Button::None;
    if (button == Button::None) {
        _hideTooltip();
        if (m_hoverButton != Button::None) {
            m_hoverButton = Button::None;
            update();
        }
        return;
    }
    _setHover(button, false);
}

void KolvaSidebarView::_showTooltip(Button button)
{
    if (button == Button::None) {
        _hideTooltip();
        return;
    }
    const std::string text = s_tooltipText(button);
    m_tooltipButton = button;
    m_tooltipText = text;
    // The text is recorded even while hidden, but a tip is only shown for a visible view, 14 by 18
    // pixels below-right of the cursor.
    if (isVisible())
        QToolTip::showText(QCursor::pos() + QPoint(14, 18), QString::fromStdString(text), this);
}

void KolvaSidebarView::_hideTooltip()
{
    // QToolTip is application-wide, so hideText is called only when this view showed the current
    // tip; otherwise another widget's tip is left alone.
    if (m_tooltipButton != Button::None)
        QToolTip::hideText();
    m_tooltipButton = Button::None;
    m_tooltipText.clear();
}

// ---- clicks and menus ----

void KolvaSidebarView::mouseReleaseEvent(QMouseEvent* event)
{
    // Only a left release acts, and it is not passed on to the base even when it hits no button.
    if (event->button() != Qt::LeftButton) {
        KolvaWindowBase::mouseReleaseEvent(event);
        return;
    }
    const Button button = s_hitTest(size(), event->position());
    if (button != Button::None)
        _click(button);
}

uint32_t KolvaSidebarView::_chooseFromMenu(const std::vector<Item>& items, Button button)
{
    // The menu opens beside the strip, upwards from the button's lower-right corner.
    const QRectF square = s_buttonRect(button, size());
    // The anchor is the button's lower-right corner in global coordinates.
    const QPoint corner = mapToGlobal(QPoint(static_cast<int>(square.right()), static_cast<int>(square.bottom())));
    // When m_menuChooser is set it chooses instead of a QMenu, given the same items and anchor,
    // and its return value is used as the chosen id.
    if (m_menuChooser)
        return m_menuChooser(items, corner);
    QMenu menu(this);
    s_fillMenu(&menu, items);
    // Moving the menu up by its own height puts its bottom edge at the button's bottom; a
    // dismissed menu gives 0.
    const QAction* chosen = menu.exec(QPoint(corner.x(), corner.y() - menu.sizeHint().height()));
    return chosen ? chosen->data().value<quint32>() : 0;
}

void KolvaSidebarView::_showError(const std::string& text)
{
    // With an app the message goes through its message box; otherwise a dialog is shown over the
    // top-level window with the app title.
    if (m_app) {
        m_app->messageBox(text, KolvaMessageBoxStyle::Error);
        return;
    }
    s_dialogs().messageBox(window(), text, KolvaApp::appTitle(), KolvaMessageBoxStyle::Error);
}

void KolvaSidebarView::_click(Button button)
{
    // The pressed highlight stays while the menu or the modal is being opened.
    m_pressedButton = button;
    // repaint() rather than update() draws the pressed highlight before the blocking menu or modal
    // starts.
    repaint();
    try {
        switch (button) {
        case Button::ImageCrop:
            // ImageCrop clears its own pressed state and re-reads hover right after opening the
            // modal; the menu runners do the same as soon as their menu closes.
            if (m_app)
                m_app->showImageCropModal(handle());
            m_pressedButton = Button::None;
            update();
            _updateHover();
            break;
        case Button::Settings:
            _runSettingsMenu();
            break;
        case Button::Export:
            _runExportMenu();
            break;
        case Button::Import:
            _runImportMenu();
            break;
        case Button::None:
            break;
        }
    } catch (const std::exception& e) {
        m_pressedButton = Button::None;
        update();
        // The text is built by s_withoutForeignText from kOperationFailedText and the exception,
        // and shown after the pressed state is cleared.
        _showError(s_withoutForeignText(kOperationFailedText, e));
    }
    // Reached on every path, so the pressed highlight never outlasts the click handling.
    m_pressedButton = Button::None;
    update();
}

std::vector<KolvaTreeMenuItem> KolvaSidebarView::_buildSettingsMenu(std::map<uint32_t, SettingsAction>& actions)
{
    // Fills actions with one entry per backup item id and returns the menu tree; with no open
    // vault the list stays empty and both submenus show the disabled "バックアップなし" item.
    std::vector<KolvaBackupEntry> entries;
    bool unreadable = false;
    if (KolvaWorkspaceSession* session = _session()) {
        try {
            entries = m_app->listBackups(session->vaultFolder());
        } catch (const std::exception& e) {
            // A damaged catalogue only greys the submenus; the other items keep working.
            s_debugOutput(std::string("backup.json not read: ") + e.what());
            unreadable = true;
        }
    }
    std::vector<Item> restore;
    std::vector<Item> remove;
    // Both placeholders have id 0, the same as no choice, and are disabled as well.
    if (unreadable || entries.empty()) {
        const char* text = unreadable ? "backup.json を読み込めません" : "バックアップなし";
        restore.push_back(s_command(0, text, false));
        remove.push_back(s_command(0, text, false));
    } else {
        // Restore items take ids first and delete items continue from there: with three backups,
        // restore gets 1000 to 1002 and delete 1003 to 1005, each delete id mapped to the entry at
        // the same position.
        uint32_t id = kFirstBackupItem;
        for (const KolvaBackupEntry& entry : entries) {
            Item item = s_command(id, "", true);
            item.text = s_formatBackupMenuLabel(entry);
            restore.push_back(item);
            actions.emplace(id++, SettingsAction{SettingsAction::Kind::Restore, entry});
        }
        for (const KolvaBackupEntry& entry : entries) {
            Item item = s_command(id, "", true);
            item.text = s_formatBackupMenuLabel(entry);
            remove.push_back(item);
            actions.emplace(id++, SettingsAction{SettingsAction::Kind::Delete, entry});
        }
    }
    return {
        s_command(kSettingsAbout, "バージョン情報(&A)..."),
        s_command(kSettingsEditor, "設定"),
        s_separator(),
        s_command(kSettingsInspect, "保管庫を点検する"),
        s_command(kSettingsVacuum, "データベースを最適化する"),
        s_command(kSettingsBackup, "データベースをバックアップする"),
        s_submenu("バックアップから復元する", std::move(restore)),
        s_submenu("バックアップを削除する", std::move(remove)),
        s_separator(),
        s_command(kSettingsClose, "保管庫を閉じる"),
    };
}

void KolvaSidebarView::_runSettingsMenu()
{
    std::map<uint32_t, SettingsAction> actions;
    const std::vector<Item> menu = _buildSettingsMenu(actions);
    const uint32_t choice = _chooseFromMenu(menu, Button::Settings);
    // The pressed state is cleared before any command runs, so a modal opened by the command does
    // not show the button still pressed.
    m_pressedButton = Button::None;
    update();
    _updateHover();
    // 0 means the menu was dismissed; without an app no command can run.
    if (choice == 0 || !m_app)
        return;
    switch (choice) {
    case kSettingsAbout:
        m_app->showAboutModal();
        return;
    case kSettingsEditor:
        m_app->showEditorSettingsModal(handle());
        return;
    case kSettingsInspect:
        m_app->inspectVaultIntegrity();
        return;
    case kSettingsVacuum:
        m_app->vacuumVault();
        return;
    case kSettingsBackup:
        m_app->backupVault();
        return;
    case kSettingsClose:
        // The editors save first (a refusal keeps the vault open with the editor's message).
        if (!_session())
            return;
        // The release is posted rather than run here, so it takes place after this menu handling
        // has returned; without a main frame nothing happens.
        if (KolvaMainFrame* frame = m_app->mainFrame())
            frame->postMessage(WM_KOLVA_RELEASE_VAULT);
        return;
    default:
        break;
    }
    // Ids outside the fixed set are backup items; an id not in actions, such as one a chooser made
    // up, is ignored.
    const auto found = actions.find(choice);
    if (found == actions.end())
        return;
    const SettingsAction& action = found->second;
    // Restore runs at once, while deletion asks first and only goes ahead on Yes; both act on the
    // entry's dbFile.
    if (action.kind == SettingsAction::Kind::Restore) {
        m_app->restoreVaultFromBackup(action.entry.dbFile);
        return;
    }
    const std::string question = "このバックアップを削除しますか？\n\n" + s_formatBackupMenuLabel(action.entry);
    if (m_app->messageBox(question, KolvaMessageBoxStyle::WarningYesNo) == KolvaMessageBoxAnswer::Yes)
        m_app->deleteBackup(action.entry.dbFile);
}

std::vector<KolvaTreeMenuItem> KolvaSidebarView::s_exportMenu()
{
    // Ids 1 to 4, in the order shown; _runExportMenu maps the same ids.
    return {
        s_command(1, "Markdownで現在ノードをエクスポート"),
        s_command(2, "Markdownで全体をエクスポート"),
        s_separator(),
        s_command(3, "Scrivener OPMLで現在ノードをエクスポート"),
        s_command(4, "Scrivener OPMLで全体をエクスポート"),
    };
}

std::vector<KolvaTreeMenuItem> KolvaSidebarView::s_importMenu()
{
    // Ids start at 2; _runImportMenu ignores anything outside 2 to 5.
    return {
        s_command(2, "StoryEditor（SEPファイル）インポート"),
        s_command(3, "小説家になろう形式のテキストファイルをフォルダでインポート"),
        s_command(4, "Markdownフォルダをインポート"),
        s_command(5, "Scrivener OPMLをインポート"),
    };
}

void KolvaSidebarView::_runExportMenu()
{
    const uint32_t choice = _chooseFromMenu(s_exportMenu(), Button::Export);
    m_pressedButton = Button::None;
    update();
    _updateHover();
    // Ids 1 and 3 export the current node, 2 and 4 the whole vault; 0 or any other id does
    // nothing.
    switch (choice) {
    case 1:
        requestMarkdownExport(KolvaExportTarget::CurrentNode, UINT32_MAX);
        return;
    case 2:
        requestMarkdownExport(KolvaExportTarget::WholeVault, UINT32_MAX);
        return;
    case 3:
        requestOpmlExport(KolvaExportTarget::CurrentNode, UINT32_MAX, true);
        return;
    case 4:
        requestOpmlExport(KolvaExportTarget::WholeVault, UINT32_MAX, true);
        return;
    default:
        return;
    }
}

void KolvaSidebarView::_runImportMenu()
{
    const uint32_t choice = _chooseFromMenu(s_importMenu(), Button::Import);
    m_pressedButton = Button::None;
    update();
    _updateHover();
    // A dismissed menu (0) or any id outside the four import items returns before any dialog
    // opens.
    if (choice < 2 || choice > 5 || !m_app)
        return;
    KolvaWorkspaceSession* session = _session();
    std::filesystem::path defaultFolder;
    if (session) {
        try {
            // A failure to read the remembered folder is only logged; the dialog then opens with
            // no start folder.
            defaultFolder = session->importDefaultPath();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("no import folder to start in: ") + e.what());
        }
        std::error_code ec;
        // The error_code form of exists does not throw; a remembered folder that no longer exists,
        // or cannot be checked, is dropped.
        if (!defaultFolder.empty() && !std::filesystem::exists(defaultFolder, ec))
            defaultFolder.clear();
    }
    // OPML is the only choice that picks a file; its parent folder becomes the next default, then
    // _checkOpmlImport takes the file.
    if (choice == 5) {
        const std::optional<std::filesystem::path> file =
            m_app->pickOpenFile(this, defaultFolder, s_opmlFileDialogFilter(), "Scrivener OPMLを選択");
        if (!file)
            return;
        if (session)
            session->setImportDefaultPath(file->parent_path());
        _checkOpmlImport(*file);
        return;
    }
    const std::optional<std::filesystem::path> folder = m_app->pickFolder(this, defaultFolder);
    if (!folder)
        return;
    // The picked folder is remembered before the import starts, whatever the import's outcome.
    if (session)
        session->setImportDefaultPath(*folder);
    switch (choice) {
    case 2:
        _startSepImport(*folder);
        return;
    case 3:
        _startNarouTextImport(*folder);
        return;
    case 4:
        // Markdown waits for its options modal: the folder is kept until the submit or cancel
        // message for that modal reaches handleMessage, and the cancel clears it.
        m_pendingMarkdownImportFolder = *folder;
        m_app->showMarkdownImportOptionsModal(handle());
        return;
    default:
        return;
    }
}

std::string KolvaSidebarView::s_formatBackupMenuLabel(const KolvaBackupEntry& entry)
{
    // FILETIME ticks (100 ns since 1601) to local calendar time.
    constexpr int64_t kTicksPerSecond = 10'000'000;
    constexpr int64_t kUnixEpochSeconds = 11'644'473'600;
    // Worked example: 116,444,736,010,000,000 ticks divided by 10,000,000 is 11,644,473,601
    // seconds, and subtracting kUnixEpochSeconds leaves 1 second after the Unix epoch, which
    // localtime_r then turns into local calendar fields.
    const std::time_t seconds = static_cast<std::time_t>(entry.createdAt / kTicksPerSecond - kUnixEpochSeconds);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[96];
    // std::tm counts years from 1900 and months from 0, hence the + 1900 and + 1.
    std::snprintf(buffer, sizeof buffer, "%04d年%02d月%02d日 %02d時%02d分%02d秒 作成 - ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // An empty comment is shown as "（コメントなし）"; the same label serves restore items, delete items
    // and the delete question.
    return std::string(buffer) + (entry.comment.empty() ? std::string("（コメントなし）") : entry.comment);
}

std::vector<KolvaFileFilter> KolvaSidebarView::s_opmlFileDialogFilter()
{
    // Each filter pairs a label with its pattern; the second lets any file be picked.
    return {{"OPMLファイル (*.opml)", "*.opml"}, {"すべてのファイル (*.*)", "*.*"}};
}

bool KolvaSidebarView::_isCurrentToken(uint64_t token) const
{
    const KolvaMainFrame* frame = m_app ? m_app->mainFrame() : nullptr;
    // Token 0 never counts as current; any other token is current only while it equals the main
    // frame's currentModalToken, and without an app or frame none is.
    return token != 0 && frame && frame->currentModalToken() == token;
}

intptr_t KolvaSidebarView::handleMessage(uint32_t message, uintptr_t, KolvaMessageParam& lParam)
{
    // Every handler runs under the boundary rule: a failure is shown, never thrown on.
    try {
        switch (message) {
        case WM_KOLVA_IMPORT_PROGRESS:
            // Progress goes to the token held in m_importProgressToken or m_exportProgressToken;
            // import and export keep separate tokens.
            _forwardProgress(m_importProgressToken, lParam);
            return 0;
        case WM_KOLVA_IMPORT_PROGRESS_TEXT:
            _forwardProgressText(m_importProgressToken, lParam);
            return 0;
        case WM_KOLVA_EXPORT_PROGRESS:
            _forwardProgress(m_exportProgressToken, lParam);
            return 0;
        case WM_KOLVA_EXPORT_PROGRESS_TEXT:
            _forwardProgressText(m_exportProgressToken, lParam);
            return 0;
        case WM_KOLVA_IMPORT_DONE:
            _finishImport();
            return 0;
        case WM_KOLVA_IMPORT_FAILED:
            _onImportFailed(lParam);
            return 0;
        case WM_KOLVA_MARKDOWN_EXPORT_DONE:
            // Both exports share _finishExport: success with its message and true, failure with an
            // empty text and false.
            _finishExport("Markdownエクスポートが完了しました。", true, lParam);
            return 0;
        case WM_KOLVA_OPML_EXPORT_DONE:
            _finishExport("Scrivener OPMLエクスポートが完了しました。", true, lParam);
            return 0;
        case WM_KOLVA_MARKDOWN_EXPORT_FAILED:
        case WM_KOLVA_OPML_EXPORT_FAILED:
            _finishExport("", false, lParam);
            return 0;
        case WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT:
            _onMarkdownImportOptions(lParam);
            return 0;
        case WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_CANCEL:
            m_pendingMarkdownImportFolder.clear();
            return 0;
        case WM_KOLVA_MODAL_CONFIRM_SUBMIT:
            _onOpmlImportConfirmed(lParam);
            return 0;
        case WM_KOLVA_MODAL_CONFIRM_CANCEL: {
            // A cancel without payload, or of the OPML storage confirmation, drops the pending
            // OPML file; cancels of other confirmations leave it.
            const auto* answer = lParam.payload<KolvaConfirmDialogAnswer>();
            if (!answer || answer->confirmKind == "opml-import-storage")
                m_pendingOpmlImportFile.clear();
            return 0;
        }
        case WM_KOLVA_SAVE_IF_DIRTY_RESULT:
            _onSaveIfDirtyResult(lParam);
            return 0;
        case WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT:
            _onMarkdownExportOptions(lParam);
            return 0;
        case WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_CANCEL:
            // Cancelling export options discards the pending Markdown export state in m_markdown.
            m_markdown.reset();
            return 0;
        case WM_KOLVA_MODAL_EDITOR_SETTINGS_SUBMIT:
            // A submit without a KolvaEditorSettingsAnswer payload is ignored.
            if (const auto* answer = lParam.payload<KolvaEditorSettingsAnswer>())
                applyEditorSettings(*answer);
            return 0;
        case WM_KOLVA_MODAL_EDITOR_SETTINGS_CANCEL:
            return 0;
        default:
            // Unknown messages are answered 0, like handled ones.
            return 0;
        }
    } catch (const std::exception& e) {
        // A failure in any handler is shown in a message box, and the message still returns 0.
        _showError(s_withoutForeignText(kOperationFailedText, e));
    }
    return 0;
}
