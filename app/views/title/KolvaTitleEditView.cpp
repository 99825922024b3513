// The title strip: creation, the posts to its page, the dispatcher of the page's
// messages, the height limits, the native context menu and the lost-focus rule.
#include "views/title/KolvaTitleEditView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "platform/KolvaClipboard.h"
#include "platform/KolvaDialogs.h"
#include "views/editor/KolvaDictionaryMessage.h"
#include "webview/KolvaPageHelpers.h"

#include "core/KolvaFailureCause.h"
#include "core/KolvaGuidText.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QApplication>
#include <QFocusEvent>
#include <QMenu>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Thrown by postOpen and sendDictionaries when the browser does not exist yet.
constexpr const char* kNoWebView = "WebView is not initialized.";

// Colour numbers of the strip's background: the side pane's title row, the page colour
// elsewhere.
int s_backgroundColorNumber(KolvaTitleEditSurfaceRole role)
{
    return role == KolvaTitleEditSurfaceRole::Side ? 7 : 30;
}

// For example, the Side role gives "title-side".
std::string s_hostName(KolvaTitleEditSurfaceRole role)
{
    return std::string("title-") + KolvaTitleEditView::s_roleName(role);
}

// A JSON number as a double; nothing for anything else.
std::optional<double> s_number(const nlohmann::json& object, const char* key)
{
    // A missing key or a non-number value, such as the string "12", gives nothing. An integer
    // comes back as a double.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

// A page coordinate as a client coordinate: CSS pixels are Qt's logical pixels, so the
// point is only rounded; nothing when it does not fit a coordinate.
std::optional<int> s_clientCoordinate(double value)
{
    // The comparison is written negated, so NaN fails it too. For example, 12.6 gives 13, and 3e9
    // gives nothing.
    const double rounded = std::round(value);
    if (!(rounded >= static_cast<double>(INT_MIN) && rounded <= static_cast<double>(INT_MAX)))
        return std::nullopt;
    return static_cast<int>(rounded);
}

} // namespace

// ---- creation ----

KolvaTitleEditView::KolvaTitleEditView(KolvaApp* app, KolvaTitleEditSurfaceRole role, QWidget* parent,
                                       std::string pageName)
    : KolvaWebViewBase(app, parent, s_hostName(role), std::move(pageName)),
      m_surfaceRole(role)
{
}

KolvaTitleEditView::~KolvaTitleEditView()
{
    // The browser goes with the base; no handler may run while it does.
    m_onTitleChanged = nullptr;
    m_onLostFocus = nullptr;
    m_onSubmit = nullptr;
    m_onCancel = nullptr;
    m_onHeightChanged = nullptr;
}

std::unique_ptr<KolvaTitleEditView> KolvaTitleEditView::createInstance(KolvaApp* app, KolvaTitleEditSurfaceRole role,
                                                                       QWidget* parent)
{
    // The theme is applied before the browser exists, so only the widget background is set and no
    // posts go out. setupWebView runs after show, and the clipboard attribute needs the browser it
    // created.
    std::unique_ptr<KolvaTitleEditView> view(new KolvaTitleEditView(app, role, parent, "title"));
    view->setCursor(Qt::ArrowCursor);
    view->applyTheme();
    view->show();
    view->setupWebView();
    // Cut, copy and "URLをコピー" write the clipboard from the page itself; reading it
    // (paste) goes through the view.
    view->webView()->page()->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    return view;
}

// Every role other than Side and Address is named "main".
const char* KolvaTitleEditView::s_roleName(KolvaTitleEditSurfaceRole role)
{
    switch (role) {
    case KolvaTitleEditSurfaceRole::Side:
        return "side";
    case KolvaTitleEditSurfaceRole::Address:
        return "address";
    default:
        return "main";
    }
}

// Address heights are clamped to 30..96 and all other roles to 42..320. For example, Address 120
// becomes 96 and Main 10 becomes 42.
int KolvaTitleEditView::s_clampHeight(KolvaTitleEditSurfaceRole role, int64_t height)
{
    const bool address = role == KolvaTitleEditSurfaceRole::Address;
    const int64_t low = address ? 30 : 42;
    const int64_t high = address ? 96 : 320;
    return static_cast<int>(std::clamp(height, low, high));
}

// ---- posts ----

void KolvaTitleEditView::_post(const std::string& text)
{
    postReportedMessage(text);
}

void KolvaTitleEditView::_postJson(const nlohmann::json& payload)
{
    _post(toWebMessageString(payload));
}

void KolvaTitleEditView::postOpen()
{
    if (!webView())
        throw std::runtime_error(kNoWebView);
    // The page receives the node id as text, the stripped title and the editable flag.
    _postJson({{"type", "title:open"}, {"nodeId", m_nodeIdText}, {"title", m_title}, {"editable", m_editable}});
}

void KolvaTitleEditView::postFocus(bool selectAll)
{
    _postJson({{"type", "title:focus"}, {"selectAll", selectAll}});
}

void KolvaTitleEditView::postTheme()
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    // With no palette, the page is told "light".
    _postJson({{"type", "ui:theme"}, {"themeKind", palette ? palette->name : "light"}});
}

void KolvaTitleEditView::postSurface()
{
    _postJson({{"type", "title:surface"}, {"surfaceRole", s_roleName(m_surfaceRole)}});
}

void KolvaTitleEditView::postPaste(const QString& text)
{
    _postJson({{"type", "title:paste"}, {"text", text.toStdString()}});
}

void KolvaTitleEditView::postContextCommand(const std::string& command)
{
    _postJson({{"type", "title:context-command"}, {"command", command}});
}

void KolvaTitleEditView::applyEditorSettings()
{
    // This does nothing until a browser exists and a font family has been set.
    if (!webView() || m_fontFamily.empty())
        return;
    _postJson({{"type", "editor:settings"}, {"fontFamily", m_fontFamily}});
}

// ---- operations of the owners ----

void KolvaTitleEditView::openNode(const GUID& nodeId, const std::string& titleUtf8, bool editable)
{
    // The state is always stored. Before the page is ready it is only kept, and _onReady posts it.
    m_nodeId = nodeId;
    m_nodeIdText = s_guidToString(nodeId);
    m_title = s_stripControlChars(titleUtf8);
    m_editable = editable;
    if (m_pageReady)
        postOpen();
}

void KolvaTitleEditView::clear()
{
    m_nodeId = GUID{};
    m_nodeIdText.clear();
    m_title.clear();
    m_editable = false;
    // The dictionary index is reset so that _onReady sends no dictionaries for the node that was
    // cleared.
    m_dictionaryNodeIndex = kNoNodeIndex;
    if (m_pageReady)
        postOpen();
}

void KolvaTitleEditView::focus(bool selectAll)
{
    // The focus goes to the browser when there is one, otherwise to the view itself. The page
    // hears about it only once it is ready.
    if (webView()) {
        if (!webView()->hasFocus())
            webView()->setFocus(Qt::OtherFocusReason);
    } else if (!hasFocus()) {
        setFocus(Qt::OtherFocusReason);
    }
    if (m_pageReady)
        postFocus(selectAll);
}

void KolvaTitleEditView::applyTheme()
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    // With no palette the background is white. The mask drops any bits above the 24 colour bits
    // before QColor reads them.
    const uint32_t rgb = palette ? palette->color(s_backgroundColorNumber(m_surfaceRole)) : 0xFFFFFF;
    setBackgroundColor(rgb);
    if (webView())
        webView()->page()->setBackgroundColor(QColor::fromRgb(rgb & 0xFFFFFFu));
    // Before the page is ready, only the colours change; _onReady posts the theme and surface
    // later.
    if (!m_pageReady)
        return;
    postTheme();
    postSurface();
}

void KolvaTitleEditView::sendDictionaries(uint32_t nodeIndex)
{
    if (!webView())
        throw std::runtime_error(kNoWebView);
    // With no node, this returns quietly, but only after the browser check.
    if (nodeIndex == kNoNodeIndex)
        return;
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    // A link offers the words of what it finally stands for.
    const KolvaOutlineState* outline = session->outlineState();
    uint32_t node = nodeIndex;
    // The target replaces the node only when a link resolves and its target is alive. Otherwise
    // the node's own words are sent.
    if (const uint32_t target = outline->resolveLink(nodeIndex); target != kNoNodeIndex && outline->isAlive(target))
        node = target;
    _post(s_dictionariesMessage(*session, node));
}

// ---- window ----

intptr_t KolvaTitleEditView::handleMessage(uint32_t, uintptr_t, KolvaMessageParam&)
{
    // Every window message is answered with 0; the page's messages arrive through
    // onWebMessageReceived instead.
    return 0;
}

void KolvaTitleEditView::focusInEvent(QFocusEvent* event)
{
    KolvaWebViewBase::focusInEvent(event);
    // Focus coming to the view is passed on to the browser, without selecting all.
    focus(false);
}

void KolvaTitleEditView::focusOutEvent(QFocusEvent* event)
{
    KolvaWebViewBase::focusOutEvent(event);
    _onFocusLeft();
}

bool KolvaTitleEditView::eventFilter(QObject* watched, QEvent* event)
{
    // The browser's own widgets (its input widget above all) losing the focus.
    if (event->type() == QEvent::FocusOut && watched != this)
        _onFocusLeft();
    return KolvaWebViewBase::eventFilter(watched, event);
}

bool KolvaTitleEditView::containsFocus() const
{
    const QWidget* now = QApplication::focusWidget();
    // True when the current focus widget is this view or lies inside it.
    return now && (now == this || isAncestorOf(now));
}

void KolvaTitleEditView::_onFocusLeft()
{
    // Qt names the new focus widget before it tells the old one; a move within the view
    // (the view handing the focus to its browser, or a popup of our own) is not leaving.
    if (containsFocus())
        return;
    _call(m_onLostFocus);
}

void KolvaTitleEditView::_call(const Handler& handler)
{
    // A handler that is not set is skipped. A thrown std::exception is shown as an error and not
    // passed on, so it never reaches Qt's event handling.
    if (!handler)
        return;
    try {
        handler();
    } catch (const std::exception& e) {
        _showError(s_withoutForeignText(kOperationFailedText, e));
    }
}

void KolvaTitleEditView::onRendererGone()
{
    _call(m_onRendererGone);
}

void KolvaTitleEditView::_showError(const std::string& text)
{
    // Found in a focus change or a page's message: told once that is over.
    m_app->tellAfterEvent(text, KolvaMessageBoxStyle::Error);
}

// ---- dispatcher ----

void KolvaTitleEditView::onWebMessageReceived(const std::string& text)
{
    // "ready" and the two move texts are plain strings. Anything else is handled only if it starts
    // with '{'.
    if (text == "ready") {
        _onReady();
        return;
    }
    if (text == "move-prev" || text == "move-next") {
        // A move is posted only when the parent is a KolvaWindowBase; otherwise it is dropped.
        if (auto* parent = dynamic_cast<KolvaWindowBase*>(parentWidget()))
            parent->postMessage(text == "move-prev" ? WM_KOLVA_FOCUS_PREV_PANE : WM_KOLVA_FOCUS_NEXT_PANE, handle());
        return;
    }
    if (text.empty() || text.front() != '{')
        return;
    try {
        _onJsonMessage(text);
    } catch (const std::exception& e) {
        _showError(s_withoutForeignText(kOperationFailedText, e));
    }
}

void KolvaTitleEditView::_onReady()
{
    // The flag is set before the try, and reportReady is called after it, so a failing post still
    // leaves the page marked ready and reported.
    m_pageReady = true;
    try {
        if (webView())
            webView()->show();
        // The page receives its surface and theme first, then the font, then the node, then the
        // dictionaries when an index is waiting.
        postSurface();
        postTheme();
        applyEditorSettings();
        postOpen();
        if (m_dictionaryNodeIndex != kNoNodeIndex)
            sendDictionaries(m_dictionaryNodeIndex);
    } catch (const std::exception& e) {
        _showError(s_withoutForeignText(kOperationFailedText, e));
    }
    reportReady();
}

void KolvaTitleEditView::_onJsonMessage(const std::string& text)
{
    const nlohmann::json message = parseJsonText(text);
    // A message that is not an object, or lacks a string "type", is ignored, as is any unknown
    // type.
    if (!message.is_object())
        return;
    const auto typeMember = message.find("type");
    if (typeMember == message.end() || !typeMember->is_string())
        return;
    const std::string& type = typeMember->get_ref<const std::string&>();
    if (type == "title:changed") {
        _onTitleChanged(message);
    } else if (type == "title:submit") {
        _call(m_onSubmit);
    } else if (type == "title:cancel") {
        _call(m_onCancel);
    } else if (type == "title:open-search") {
        const auto query = message.find("query");
        // A missing or non-string query opens the search with empty text.
        m_app->showSearch(query != message.end() && query->is_string() ? query->get<std::string>() : std::string());
    } else if (type == "title:paste-text") {
        postPaste(KolvaClipboard::readText(this));
    } else if (type == "title:context-menu") {
        // The menu is shown after the page message has been handled, and the request is captured
        // by copy for that later call.
        runAfterPageMessage([this, message] { _showContextMenu(message); });
    } else if (type == "title:height") {
        _onHeight(message);
    }
}

void KolvaTitleEditView::_onTitleChanged(const nlohmann::json& message)
{
    // An edit of a node no longer shown (sent just before another node opened) is dropped.
    if (readJsonString(message, "nodeId") != m_nodeIdText)
        return;
    const auto title = message.find("title");
    if (title == message.end() || !title->is_string())
        return;
    // The title is stored stripped, as in openNode. The handler takes no arguments and reads
    // m_title.
    m_title = s_stripControlChars(title->get<std::string>());
    _call(m_onTitleChanged);
}

void KolvaTitleEditView::_onHeight(const nlohmann::json& message)
{
    const auto member = message.find("height");
    // Only integers are taken, so a height such as 40.5 is ignored.
    if (member == message.end() || !member->is_number_integer())
        return;
    // A huge unsigned value is simply very tall, never a negative one.
    const int64_t requested = member->is_number_unsigned()
                                  ? static_cast<int64_t>(std::min<uint64_t>(member->get<uint64_t>(),
                                                                            std::numeric_limits<int64_t>::max()))
                                  : member->get<int64_t>();
    // For example, an unsigned 2^64-1 becomes INT64_MAX, then 320 for the main role, while -5
    // becomes 42.
    const int height = s_clampHeight(m_surfaceRole, requested);
    // The handler runs only when the clamped height actually changed.
    if (height == m_height)
        return;
    m_height = height;
    _call(m_onHeightChanged);
}

// ---- context menu ----

std::optional<KolvaTitleEditView::ContextMenuPlan> KolvaTitleEditView::s_contextMenuPlan(const nlohmann::json& request)
{
    if (!request.is_object())
        return std::nullopt;
    const std::optional<double> x = s_number(request, "x");
    const std::optional<double> y = s_number(request, "y");
    const auto items = request.find("items");
    if (!x || !y || items == request.end() || !items->is_array())
        return std::nullopt;
    // The ratio is checked as a sign of a sane request, but page points are already
    // logical pixels and are not scaled by it.
    const double scale = s_number(request, "devicePixelRatio").value_or(1.0);
    // The ratio defaults to 1.0 when absent or not a number. It must be finite and positive, and x
    // and y must be finite.
    if (!std::isfinite(scale) || scale <= 0 || !std::isfinite(*x) || !std::isfinite(*y))
        return std::nullopt;
    const std::optional<int> clientX = s_clientCoordinate(*x);
    const std::optional<int> clientY = s_clientCoordinate(*y);
    if (!clientX || !clientY)
        return std::nullopt;

    ContextMenuPlan plan;
    plan.clientPoint = QPoint(*clientX, *clientY);
    // Items are skipped when they are not objects, have no string command, or have a command
    // s_contextCommandLabel gives no label for. An item is disabled only by an explicit false, so
    // {"enabled":"no"} stays enabled.
    for (const nlohmann::json& item : *items) {
        if (!item.is_object())
            continue;
        const auto command = item.find("command");
        if (command == item.end() || !command->is_string())
            continue;
        const char16_t* label = s_contextCommandLabel(command->get<std::string>());
        if (!label)
            continue;
        const auto enabled = item.find("enabled");
        ContextMenuItem entry;
        entry.label = QString::fromUtf16(label);
        entry.command = command->get<std::string>();
        entry.enabled = !(enabled != item.end() && enabled->is_boolean() && !enabled->get<bool>());
        plan.items.push_back(std::move(entry));
    }
    // Without any usable item, no menu is shown.
    if (plan.items.empty())
        return std::nullopt;
    return plan;
}

void KolvaTitleEditView::_showContextMenu(const nlohmann::json& request)
{
    const std::optional<ContextMenuPlan> plan = s_contextMenuPlan(request);
    if (!plan)
        return;
    const QPoint global = mapToGlobal(plan->clientPoint);
    // The choice is 1-based, and 0 means nothing was chosen.
    int chosen = 0;
    // When m_menuRunner is set it replaces QMenu and must return the same 1-based choice.
    if (m_menuRunner) {
        chosen = m_menuRunner(plan->items, global);
    } else {
        QMenu menu(this);
        std::vector<QAction*> actions;
        for (const ContextMenuItem& item : plan->items) {
            QAction* action = menu.addAction(item.label);
            action->setEnabled(item.enabled);
            actions.push_back(action);
        }
        const QAction* picked = menu.exec(global);
        const auto it = std::find(actions.begin(), actions.end(), picked);
        // The picked action's position plus one. For example, the second action gives 2, and a
        // dismissed menu gives 0.
        chosen = picked && it != actions.end() ? static_cast<int>(it - actions.begin()) + 1 : 0;
    }
    // A choice outside 1..item count posts nothing.
    if (chosen < 1 || chosen > static_cast<int>(plan->items.size()))
        return;
    postContextCommand(plan->items[static_cast<size_t>(chosen) - 1].command);
}
