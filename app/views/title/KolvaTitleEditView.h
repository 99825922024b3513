// The title strip: a one-line web page above a pane's editor that shows the node the pane
// shows and lets the user rename it, or, in the posting-site browser, a read-only address
// bar. The strip never writes the vault: it keeps the edited text and tells its owner that
// the text changed, was submitted (Enter), cancelled (Escape) or that the keyboard focus
// left the strip; the owner decides what becomes of the edit.
//
// Page protocol (JSON objects as compact text unless marked plain):
//   page -> view: "ready", "move-prev", "move-next" (plain); "title:changed" {nodeId, title},
//     "title:submit", "title:cancel", "title:open-search" {query}, "title:paste-text",
//     "title:context-menu" {x, y, devicePixelRatio, items}, "title:height" {height}
//   view -> page: "title:open" {nodeId, title, editable}, "title:focus" {selectAll},
//     "title:surface" {surfaceRole}, "title:paste" {text}, "title:context-command"
//     {command}, "editor:settings" {fontFamily}, "ui:theme" {themeKind}, and the plain
//     "set-dictionaries-json:" followed by {"dictionaries": [...]}.
//
// The focus leaves the strip when the view or its page's input widget loses it to a
// widget outside the view; moving between the view and the browser's own widgets is not
// leaving. Both may report one change; the owners' handler tolerates that.
//
// Threads: UI thread only.
#pragma once

#include "webview/KolvaWebViewBase.h"

#include "model/outline/KolvaOutlineNode.h"
#include "platform/KolvaGuid.h"

#include <QPoint>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Which strip this is; decides colours, height limits and what the page lets the user do.
enum class KolvaTitleEditSurfaceRole : uint32_t { Main = 0, Side = 1, Address = 2 };

class KolvaTitleEditView : public KolvaWebViewBase {
    Q_OBJECT

public:
    using Handler = std::function<void()>;

    // One entry of the native context menu.
    struct ContextMenuItem {
        QString label;
        std::string command;
        bool enabled = true;
    };
    // What a context-menu request asks for: the entries in order and the client point.
    struct ContextMenuPlan {
        std::vector<ContextMenuItem> items;
        QPoint clientPoint;
    };
    // Shows the entries at the global point and answers the chosen one (1-based), 0 for none.
    using MenuRunner = std::function<int(const std::vector<ContextMenuItem>& items, const QPoint& globalPoint)>;

    static constexpr int kInitialHeight = 42;

    static std::unique_ptr<KolvaTitleEditView> createInstance(KolvaApp* app, KolvaTitleEditSurfaceRole role,
                                                              QWidget* parent);
    ~KolvaTitleEditView() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // Shows the node (the browser passes a null identifier and the address); the title is
    // kept without control characters. Reaches the page at once when it is ready.
    void openNode(const GUID& nodeId, const std::string& titleUtf8, bool editable);
    // No node, empty read-only strip.
    void clear();
    // Keyboard focus into the page; selectAll selects the whole title.
    void focus(bool selectAll);
    void applyTheme();
    // Posts the node's dictionaries (a link node's final target's) for completion.
    // "WebView is not initialized." before the browser exists.
    void sendDictionaries(uint32_t nodeIndex);
    // Posts the title font when a family is set.
    void applyEditorSettings();

    void setHeightChangedHandler(Handler handler) { m_onHeightChanged = std::move(handler); }
    void setTitleChangedHandler(Handler handler) { m_onTitleChanged = std::move(handler); }
    void setLostFocusHandler(Handler handler) { m_onLostFocus = std::move(handler); }
    void setSubmitHandler(Handler handler) { m_onSubmit = std::move(handler); }
    void setCancelHandler(Handler handler) { m_onCancel = std::move(handler); }
    // The page's renderer has ended: the title last reported is all the strip will have.
    void setRendererGoneHandler(Handler handler) { m_onRendererGone = std::move(handler); }
    // Replaces the QMenu (tests); an empty runner restores it.
    void setMenuRunnerForTesting(MenuRunner runner) { m_menuRunner = std::move(runner); }

    KolvaTitleEditSurfaceRole role() const { return m_surfaceRole; }
    bool pageReady() const { return m_pageReady; }
    const std::string& title() const { return m_title; }
    const std::string& nodeIdText() const { return m_nodeIdText; }
    const GUID& nodeId() const { return m_nodeId; }
    bool editable() const { return m_editable; }
    // The height the page asked for, clamped to the role's limits; the owners use it as is.
    int titleHeight() const { return m_height; }
    uint32_t dictionaryNodeIndex() const { return m_dictionaryNodeIndex; }
    // Whether the keyboard focus is in the strip (the view or its browser's widgets).
    bool containsFocus() const;
    // The node whose dictionaries the page gets at its next "ready".
    void setDictionaryNodeIndex(uint32_t nodeIndex) { m_dictionaryNodeIndex = nodeIndex; }

    // The role's text form: "main", "side", "address" (any other value "main").
    static const char* s_roleName(KolvaTitleEditSurfaceRole role);
    // The height limits of a role: address 30 to 96, main and side 42 to 320.
    static int s_clampHeight(KolvaTitleEditSurfaceRole role, int64_t height);
    // The menu a "title:context-menu" request asks for; nothing when the request is not
    // usable (bad coordinates or scale, no entry with a label).
    static std::optional<ContextMenuPlan> s_contextMenuPlan(const nlohmann::json& request);

    // CSS font-family list of the title text.
    std::string m_fontFamily;

protected:
    // pageName: the page folder in the resources ("title"; tests give a scripted one).
    KolvaTitleEditView(KolvaApp* app, KolvaTitleEditSurfaceRole role, QWidget* parent, std::string pageName);

    void onWebMessageReceived(const std::string& text) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void onRendererGone() override;

private:
    void _post(const std::string& text);
    void _postJson(const nlohmann::json& payload);
    void _onReady();
    void _onJsonMessage(const std::string& text);
    void _onTitleChanged(const nlohmann::json& message);
    void _onHeight(const nlohmann::json& message);
    void _showContextMenu(const nlohmann::json& request);
    void _onFocusLeft();
    void _call(const Handler& handler);
    void _showError(const std::string& text);

    void postOpen();
    void postFocus(bool selectAll);
    void postTheme();
    void postSurface();
    void postPaste(const QString& text);
    void postContextCommand(const std::string& command);

    KolvaTitleEditSurfaceRole m_surfaceRole;
    bool m_pageReady = false;
    GUID m_nodeId{};
    std::string m_nodeIdText;
    std::string m_title;
    bool m_editable = false;
    int m_height = kInitialHeight;
    uint32_t m_dictionaryNodeIndex = kNoNodeIndex;
    Handler m_onTitleChanged;
    Handler m_onLostFocus;
    Handler m_onSubmit;
    Handler m_onCancel;
    Handler m_onHeightChanged;
    Handler m_onRendererGone;
    MenuRunner m_menuRunner;
};
