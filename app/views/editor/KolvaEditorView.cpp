// The editor view: creation and the dispatcher of page messages, opening, saving and the
// node-edit lock, images, menu actions, dictionaries and the small posts.
#include "views/editor/KolvaEditorView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "platform/KolvaClipboard.h"
#include "platform/KolvaDialogs.h"
#include "views/editor/KolvaDictionaryMessage.h"
#include "views/editor/KolvaEditorMessage.h"
#include "views/metrics/KolvaManuscrptsMetricsView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/editor/KolvaVerticalPreviewView.h"
#include "views/consultation/KolvaConsultationView2.h"
#include "views/workspace/KolvaSideView.h"

#include "core/KolvaBase64.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"
#include "core/KolvaMediaExtension.h"
#include "model/outline/KolvaBuiltinGuideText.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "model/records/KolvaMedia.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaKnownFolders.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/vault/KolvaVault.h"

#include <QKeyEvent>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineView>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr const char* kNoWebView = "WebView is not initialized.";
constexpr const char* kUnsavedBodyText = "編集中の本文を保存できませんでした。";
constexpr const char* kSilentEditorText =
    "「本文エディター」のページが応答しないため、編集中の本文を保存できませんでした。しばらく待ってから、もう一度お試しください。";
constexpr const char* kConflictText = "編集中の本文を保存できませんでした。ほかの編集状態と競合しています。";
// What follows kUnsavedBodyText and a line feed when a text could not be stored: the program's
// own words as they are, anything else as its cause, so that the two read as the text and
// "\n\n原因：<cause>".
std::string s_unsavedBodyReason(const std::exception& failure)
{
    if (s_isOwnFailure(failure))
        return failure.what();
    return std::string(kCauseLead + 1) + s_failureCause(failure);
}

constexpr const char* kMediaSavePendingFailedText = "画像を一時保存できませんでした。";
constexpr const char* kMediaSaveFailedText = "画像を保存できませんでした。";

bool s_startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string s_boolText(bool value)
{
    return value ? "true" : "false";
}

// Whether two texts are one as the editor holds them: a CR LF or a lone CR is one LF there.
bool s_sameText(std::string_view a, std::string_view b)
{
    const auto next = [](std::string_view text, size_t& at) -> int {
        if (at >= text.size())
            return -1;
        const char c = text[at++];
        if (c != '\r')
            return static_cast<unsigned char>(c);
        if (at < text.size() && text[at] == '\n')
            ++at;
        return '\n';
    };
    size_t i = 0;
    size_t j = 0;
    for (;;) {
        const int x = next(a, i);
        if (x != next(b, j))
            return false;
        if (x < 0)
            return true;
    }
}

} // namespace

struct KolvaEditorView::FoundMedia {
    GUID mediaId{};
    KolvaMedia media;
};

// ---- creation ----

KolvaEditorView::KolvaEditorView(KolvaApp* app, IKolvaEditorBehavior* behavior, QWidget* parent, std::string pageName)
    : KolvaWebViewBase(app, parent, std::string("editor-") + behavior->surfaceName(), std::move(pageName)),
      m_behavior(behavior)
{
}

KolvaEditorView::~KolvaEditorView() = default;

std::unique_ptr<KolvaEditorView> KolvaEditorView::createInstance(KolvaApp* app, IKolvaEditorBehavior* behavior,
                                                                 QWidget* parent, int x, int y, int width, int height)
{
    std::unique_ptr<KolvaEditorView> view(new KolvaEditorView(app, behavior, parent, "editor"));
    view->setGeometry(x, y, width, height);
    view->applyTheme();
    view->show();
    view->setupWebView();
    return view;
}

bool KolvaEditorView::s_isEditableKind(uint32_t kind)
{
    namespace K = KolvaNodeKind;
    switch (kind) {
    case K::Dictionary:
    case K::Universe:
    case K::Works:
    case K::Revision:
    case K::LinkedUniverse:
    case K::LedgerCategory:
    case K::LedgerEntity:
    case K::GraphAlias:
    case K::Manuscript:
    case K::Note:
    case K::Generic:
    case K::ManuscriptsFolder:
    case K::GraphContext:
    case K::AgentsNote:
    case K::AgentsTask:
    case K::AgentsOrder:
        return true;
    default:
        return false;
    }
}

bool KolvaEditorView::s_isStorableImageType(std::string_view mimeType)
{
    // Raster types only: an SVG or an HTML document stored as an "image" could carry script.
    return mimeType == "image/png" || mimeType == "image/jpeg" || mimeType == "image/gif" ||
           mimeType == "image/webp" || mimeType == "image/bmp";
}

// ---- posts ----

void KolvaEditorView::_post(const std::string& text)
{
    postReportedMessage(text);
}

void KolvaEditorView::_postRequired(const std::string& text)
{
    if (!webView())
        throw std::runtime_error(kNoWebView);
    _post(text);
}

void KolvaEditorView::_postJsonRequired(const nlohmann::json& payload)
{
    _postRequired(toWebMessageString(payload));
}

void KolvaEditorView::applyTheme()
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    const uint32_t rgb = palette ? palette->color(30) : 0xFFFFFF;
    setBackgroundColor(rgb);
    if (m_pageReady)
        KolvaWebViewBase::applyTheme(rgb);
}

void KolvaEditorView::postTheme()
{
    if (!webView())
        return;
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    _post(toWebMessageString({{"type", "ui:theme"}, {"themeKind", palette ? palette->name : "light"}}));
}

void KolvaEditorView::applyEditorSettings()
{
    if (!webView() || m_fontFamily.empty())
        return;
    _post(toWebMessageString({{"type", "editor:settings"}, {"fontFamily", m_fontFamily}, {"fontSizePx", m_fontSizePx}}));
}

void KolvaEditorView::showSearchQuery(uint32_t nodeIndex, const std::string& query)
{
    if (nodeIndex != m_currentNodeIndex)
        throw std::runtime_error("ノード不一致");
    if (query.empty())
        throw std::runtime_error("検索語が空です。");
    _postRequired("search-result-query:" + query);
}

void KolvaEditorView::jumpToProofreadingDiagnostic(uint32_t line, uint32_t endLine, uint32_t focusLine,
                                                   uint32_t focusColumn, uint32_t focusEndLine, uint32_t focusEndColumn)
{
    _postJsonRequired({{"type", "proofreading:jump"},
                       {"line", line},
                       {"endLine", endLine},
                       {"focusLine", focusLine},
                       {"focusColumn", focusColumn},
                       {"focusEndLine", focusEndLine},
                       {"focusEndColumn", focusEndColumn}});
}

void KolvaEditorView::restorePosition(uint32_t line, uint32_t column)
{
    if (!webView())
        return;
    _post(toWebMessageString({{"type", "editor:restore-position"}, {"line", line}, {"column", column}}));
}

void KolvaEditorView::postEditable(bool editable)
{
    _postRequired("set-editable:" + s_boolText(editable));
}

void KolvaEditorView::postSystemPreview(bool enabled)
{
    _postJsonRequired({{"type", "editor:system-preview"}, {"enabled", enabled}});
}

void KolvaEditorView::postPasteText(const std::string& text)
{
    if (!webView())
        return;
    _post(toWebMessageString({{"type", "editor:paste-text"}, {"text", text}}));
}

void KolvaEditorView::postVerticalPreviewEnabled(bool enabled)
{
    _postRequired(std::string("vertical-preview:enabled:") + s_boolText(enabled));
}

void KolvaEditorView::requestVerticalPreviewSnapshot()
{
    _postRequired("vertical-preview:snapshot-request");
}

void KolvaEditorView::_showError(const std::string& text)
{
    m_app->tellAfterEvent(text, KolvaMessageBoxStyle::Error);
}

void KolvaEditorView::_tellSaveFailure(const GUID& nodeId, const std::string& text)
{
    // An autosave, a save before a job and the user's own save of the same text all fail alike
    // on a full disk: the first one is told.
    if (m_toldSaveFailure && m_toldSaveFailure->nodeId == nodeId && m_toldSaveFailure->text == text) {
        s_debugOutput("\nsave failed again (told before): " + text + "\n");
        return;
    }
    m_toldSaveFailure = ToldSaveFailure{nodeId, text};
    _showError(text);
}

// ---- window ----

intptr_t KolvaEditorView::handleMessage(uint32_t, uintptr_t, KolvaMessageParam&)
{
    return 0;
}

void KolvaEditorView::focusInEvent(QFocusEvent* event)
{
    KolvaWebViewBase::focusInEvent(event);
    if (webView())
        webView()->setFocus(Qt::TabFocusReason);
}

bool KolvaEditorView::acceptOwnNavigation(const QUrl& url, bool) const
{
    // Stored images are served on this origin too; only the page itself may be a document
    // here, so an image (an SVG above all) never runs as one.
    return url.toString(QUrl::FullyEncoded).toStdString() == hostUrl() + "/index.html";
}

bool KolvaEditorView::onAcceleratorKeyPressed(QKeyEvent* event)
{
    if (KolvaWebViewBase::onAcceleratorKeyPressed(event))
        return true;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    if (event->key() != Qt::Key_F5 || modifiers != Qt::NoModifier)
        return false;
    if (auto* parent = dynamic_cast<KolvaWindowBase*>(parentWidget()))
        parent->postMessage(WM_KOLVA_EDITOR_F5, handle());
    return true;
}

// ---- dispatcher ----

void KolvaEditorView::onWebMessageReceived(const std::string& text)
{
    if (text == "ready") {
        s_debugOutput("\nREADY!!\n");
        // A new document of the page: it holds nothing the view opened before.
        m_draft.clear();
        _post(std::string("config:") + m_behavior->surfaceName());
        return;
    }
    if (text == "config ready") {
        s_debugOutput("\nCONFIG READY!!\n");
        _onConfigReady();
        return;
    }
    if (text == "config error") {
        s_debugOutput("\nCONFIG ERROR!!\n");
        if (webView())
            webView()->show();
        reportReady();
        return;
    }
    if (s_startsWith(text, "save-if-dirty-result:")) {
        _onSaveIfDirtyResult(text);
        return;
    }
    if (s_startsWith(text, "editor-position:")) {
        _onEditorPosition(text);
        return;
    }
    if (s_startsWith(text, "vertical-preview-snapshot:")) {
        _onVerticalPreviewSnapshot(text.substr(std::string_view("vertical-preview-snapshot:").size()));
        return;
    }
    if (!text.empty() && text.front() == '{') {
        bool handled = false;
        try {
            const nlohmann::json message = parseJsonText(text);
            if (message.is_object() && message.value("type", nlohmann::json()) == "editor:open-search") {
                const auto query = message.find("query");
                m_app->showSearch(query != message.end() && query->is_string() ? query->get<std::string>() : "");
                handled = true;
            }
        } catch (const std::exception& e) {
            s_debugOutput("\nEDITOR OPEN SEARCH MESSAGE ERROR!!\n" + std::string(e.what()) + "\n");
            return;
        }
        if (handled)
            return;
    }
    if (s_startsWith(text, "web-error:")) {
        s_debugOutput("\nWEB ERROR!!\n" + text + "\n");
        return;
    }
    auto* parent = dynamic_cast<KolvaWindowBase*>(parentWidget());
    if (text == "move-prev" || text == "move-next") {
        if (parent)
            parent->postMessage(text == "move-prev" ? WM_KOLVA_FOCUS_PREV_PANE : WM_KOLVA_FOCUS_NEXT_PANE, handle());
        return;
    }
    if (s_startsWith(text, "menu:")) {
        _onMenu(text.substr(5));
        return;
    }
    if (s_startsWith(text, "getUUID:")) {
        _onGetUuid(text);
        return;
    }
    if (s_startsWith(text, "media-save-pending:")) {
        _onMediaSave(text, true);
        return;
    }
    if (s_startsWith(text, "media-save:")) {
        _onMediaSave(text, false);
        return;
    }
    if (s_startsWith(text, "media-read:")) {
        _onMediaRead(text);
        return;
    }
    if (s_startsWith(text, "lock:")) {
        _onLock(text);
        return;
    }
    if (s_startsWith(text, "unlock:")) {
        _onUnlock(text);
        return;
    }
    if (s_startsWith(text, "body:")) {
        _onBody(text);
        return;
    }
    if (s_startsWith(text, "draft:") || s_startsWith(text, "draft-open:") || s_startsWith(text, "draft-changes:") ||
        s_startsWith(text, "draft-base:")) {
        _onDraft(text);
        return;
    }
    if (s_startsWith(text, "aside:")) {
        _onAside(text);
        return;
    }
    s_debugOutput("[漏れ]\n" + text + "\n");
}

void KolvaEditorView::_onConfigReady()
{
    try {
        m_pageReady = true;
        if (webView())
            webView()->show();
        applyEditorSettings();
        postTheme();
        _post(std::string("vertical-preview:enabled:") + s_boolText(m_verticalPreviewEnabled));
        openPendingNode();
    } catch (const std::exception& e) {
        _showError(s_failureText("エディターを表示できませんでした。", e));
    }
    reportReady();
}

void KolvaEditorView::_onEditorPosition(const std::string& text)
{
    const KolvaEditorMessage::Position position = KolvaEditorMessage::readPosition(text);
    if (position.fault == KolvaEditorMessage::Position::Fault::Malformed) {
        s_debugOutput("\nEDITOR POSITION ERROR: invalid message.\n");
        return;
    }
    if (position.fault == KolvaEditorMessage::Position::Fault::BadNumber) {
        s_debugOutput("\nEDITOR POSITION ERROR: invalid line or column number.\n");
        return;
    }
    if (!position.nodeId || !(*position.nodeId == m_currentNodeId) || position.line == 0 || position.column == 0)
        return;
    m_currentLine = position.line;
    m_currentColumn = position.column;
}

void KolvaEditorView::_onVerticalPreviewSnapshot(const std::string& json)
{
    // Only the main pane's editor feeds the preview, and only while its tab is shown.
    if (std::string_view(m_behavior->surfaceName()) != "main")
        return;
    KolvaMainFrame* frame = m_app->mainFrame();
    KolvaSideView* side = frame ? frame->sideView() : nullptr;
    if (!side || !side->verticalPreviewActive() || !side->verticalPreviewView())
        return;
    try {
        const nlohmann::json snapshot = parseJsonText(json);
        const auto isUnsigned = [&](const char* key) {
            const auto member = snapshot.find(key);
            return member != snapshot.end() && member->is_number_unsigned();
        };
        const auto isString = [&](const char* key) {
            const auto member = snapshot.find(key);
            return member != snapshot.end() && member->is_string();
        };
        if (!snapshot.is_object() || !isString("nodeId") || !isString("body") || !isUnsigned("charCount") ||
            !isUnsigned("currentLine"))
            throw std::runtime_error("invalid vertical preview snapshot message.");
        const std::optional<GUID> nodeId = KolvaEditorMessage::guid(snapshot["nodeId"].get<std::string>());
        if (!nodeId || !(*nodeId == m_currentNodeId))
            return;
        const uint64_t line = snapshot["currentLine"].get<uint64_t>();
        m_currentLine = static_cast<uint32_t>(std::clamp<uint64_t>(line, 1, UINT32_MAX));
        KolvaMainView* main = frame->mainView();
        if (!main || main->editorView() != this || !side->verticalPreviewActive())
            return;
        KolvaWorkspaceSession* session = m_app->session();
        if (!session || !session->outlineState()->isAlive(m_currentNodeIndex))
            throw std::runtime_error("選択ノードが見つかりません。");
        const KolvaOutlineNode node = session->outlineState()->getNode(m_currentNodeIndex);
        side->verticalPreviewView()->showText(m_currentNodeIndex, node.name(), snapshot["body"].get<std::string>(),
                                              snapshot["charCount"].get<uint64_t>(), m_currentLine);
    } catch (const std::exception& e) {
        s_debugOutput("\nVERTICAL PREVIEW SNAPSHOT ERROR!!\n" + std::string(e.what()) + "\n");
    }
}

// ---- opening and the lock ----

bool KolvaEditorView::_holdsLock() const
{
    KolvaWorkspaceSession* session = m_app->session();
    return m_pageReady && session && m_currentNodeIndex != kNoNodeIndex &&
           session->nodeEditRegistry().isOwner(const_cast<KolvaEditorView*>(this), m_currentNodeIndex);
}

void KolvaEditorView::openNode(uint32_t nodeIndex, const GUID& nodeId, const std::string* bodyUtf8, bool editable)
{
    const bool holdsLock = _holdsLock();
    m_pendingOpen.active = true;
    m_pendingOpen.nodeIndex = nodeIndex;
    m_pendingOpen.nodeId = nodeId;
    m_pendingOpen.editable = editable;
    m_pendingOpen.useGivenBody = !holdsLock && bodyUtf8;
    m_pendingOpen.body = m_pendingOpen.useGivenBody ? *bodyUtf8 : std::string();
    m_pendingOpen.afterOpen = nullptr;
    if (!m_pageReady)
        return;
    if (!holdsLock) {
        openPendingNode();
        return;
    }
    // The page holds unsaved text of the current node: it saves first, and the open
    // follows its "save-ok:" (reading the body then, as the save may have changed it).
    _postRequired("save");
}

void KolvaEditorView::openPendingNode()
{
    if (!m_pendingOpen.active)
        return;
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    KolvaOutlineState* outline = session->outlineState();
    const PendingOpen pending = m_pendingOpen;
    const uint32_t index = outline->indexOf(pending.nodeId);
    const KolvaOutlineNode node = outline->getNode(index);
    if (const std::optional<std::string> guide = s_builtinGuideText(node.m_data.m_nodeId, node.kind())) {
        setCurrentNode(kNoNodeIndex);
        _postRequired("open:" + s_guidToString(pending.nodeId) + ":" + *guide);
        m_draft.opened(std::nullopt, {});
        sendDictionaries(pending.nodeIndex);
        postEditable(pending.editable);
        postSystemPreview(true);
    } else if (const uint32_t target = outline->resolveLink(index); target == kNoNodeIndex) {
        std::string body = pending.useGivenBody ? pending.body : session->loadDocument(pending.nodeIndex).body;
        _postRequired("open:" + s_guidToString(pending.nodeId) + ":" + body);
        setCurrentNode(pending.nodeIndex);
        m_draft.opened(pending.nodeId, body);
        sendDictionaries(pending.nodeIndex);
        postEditable(pending.editable);
        postSystemPreview(false);
    } else {
        // A link edits and saves its target, under the target's identifier.
        const KolvaOutlineNode targetNode = outline->getNode(target);
        const KolvaDocument document = session->loadDocument(target);
        _postRequired("open:" + s_guidToString(targetNode.m_data.m_nodeId) + ":" + document.body);
        setCurrentNode(target);
        m_draft.opened(targetNode.m_data.m_nodeId, document.body);
        sendDictionaries(target);
        postEditable(node.kind() != KolvaNodeKind::PostingSitePublication && s_isEditableKind(targetNode.kind()));
        postSystemPreview(false);
    }
    m_pendingOpen = PendingOpen{};
    m_shownOpen = PendingOpen{.active = true,
                              .nodeIndex = pending.nodeIndex,
                              .nodeId = pending.nodeId,
                              .useGivenBody = false,
                              .body = {},
                              .editable = pending.editable,
                              .afterOpen = nullptr};
    if (pending.afterOpen)
        pending.afterOpen();
}

bool KolvaEditorView::runAfterPendingOpen(uint32_t nodeIndex, std::function<void()> action)
{
    if (!m_pendingOpen.active || m_pendingOpen.nodeIndex != nodeIndex)
        return false;
    m_pendingOpen.afterOpen = std::move(action);
    return true;
}

void KolvaEditorView::setCurrentNode(uint32_t nodeIndex)
{
    if (nodeIndex == m_currentNodeIndex)
        return;
    KolvaWorkspaceSession* session = m_app->session();
    if (session && m_currentNodeIndex != kNoNodeIndex)
        session->nodeEditRegistry().release(this, m_currentNodeIndex);
    m_currentNodeIndex = nodeIndex;
    m_currentNodeId = GUID{};
    // Whatever the page held of the node it leaves was saved before it moved on, or cannot be.
    m_draft.forget();
    m_currentLine = 1;
    m_currentColumn = 1;
    if (nodeIndex == kNoNodeIndex || !session)
        return;
    m_currentNodeId = session->outlineState()->getNode(nodeIndex).m_data.m_nodeId;
    session->nodeEditRegistry().watch(this, nodeIndex);
}

void KolvaEditorView::leaveWorkspace()
{
    setCurrentNode(kNoNodeIndex);
    m_keptAside.reset();
    m_pendingOpen = PendingOpen{};
    m_shownOpen = PendingOpen{};
}

uint32_t KolvaEditorView::nodeIndexFromId(const GUID& nodeId) const
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    KolvaOutlineState* outline = session->outlineState();
    const uint32_t index = outline->indexOf(nodeId);
    (void)outline->getNode(index); // raises for an unknown or deleted node
    const uint32_t target = outline->resolveLink(index);
    return target == kNoNodeIndex ? index : target;
}

void KolvaEditorView::_onLock(const std::string& text)
{
    const KolvaEditorMessage::Lock lock = KolvaEditorMessage::readLock(text);
    if (!lock.wellFormed) {
        s_debugOutput("\nLOCK ERROR: invalid message.\n");
        return;
    }
    if (!lock.nodeId)
        return;
    try {
        const uint32_t target = nodeIndexFromId(*lock.nodeId);
        m_app->session()->nodeEditRegistry().claim(this, target);
    } catch (const std::exception& e) {
        _showError(s_failureText("本文の編集を始められませんでした。", e));
    }
}

void KolvaEditorView::_onUnlock(const std::string& text)
{
    const KolvaEditorMessage::Lock lock = KolvaEditorMessage::readLock(text);
    if (!lock.wellFormed) {
        s_debugOutput("\nUNLOCK ERROR: invalid message.\n");
        return;
    }
    KolvaWorkspaceSession* session = m_app->session();
    if (!lock.nodeId || !session)
        return;
    // The page's text is the stored one again (typed and undone): the node is free for the
    // other editor, and nothing was saved for it to take.
    try {
        const uint32_t target = nodeIndexFromId(*lock.nodeId);
        KolvaNodeEditRegistry& registry = session->nodeEditRegistry();
        if (registry.isOwner(this, target))
            registry.commit(this, target, nullptr);
    } catch (const std::exception& e) {
        s_debugOutput("\nUNLOCK ERROR: " + std::string(e.what()) + "\n");
    }
}

void KolvaEditorView::_onBody(const std::string& text)
{
    KolvaEditorMessage::Body message = KolvaEditorMessage::readBody(text);
    const std::string& idText = message.idText;
    switch (message.fault) {
    case KolvaEditorMessage::Body::Fault::None:
        break;
    case KolvaEditorMessage::Body::Fault::Malformed:
        return;
    case KolvaEditorMessage::Body::Fault::NoCount:
        _post("save-error:" + idText);
        return;
    case KolvaEditorMessage::Body::Fault::BadNodeId:
        _showError("本文保存メッセージのnodeIdが不正です。");
        _post("save-error:" + idText);
        return;
    case KolvaEditorMessage::Body::Fault::BadCount:
        _showError("本文保存メッセージの文字数が不正です。");
        _post("save-error:" + idText);
        return;
    }
    const std::string body = std::move(message.text);

    KolvaWorkspaceSession* session = m_app->session();
    uint32_t target = kNoNodeIndex;
    try {
        target = nodeIndexFromId(message.nodeId);
    } catch (const std::exception& e) {
        s_debugOutput("\n本文保存対象ノードを解決できませんでした。\n" + std::string(e.what()) + "\n");
        _post("save-error:" + idText);
        return;
    }
    KolvaNodeEditRegistry& registry = session->nodeEditRegistry();
    const bool sameNode = message.nodeId == m_currentNodeId;
    if (!registry.isOwner(this, target) && !registry.claim(this, target)) {
        if (!sameNode)
            registry.release(this, target);
        // The refused text is the view's copy now: should the program end before the user
        // chooses, it is kept beside the node.
        else
            m_draft.refused(message.nodeId, body);
        _post("save-locked:" + idText);
        return;
    }

    const GUID targetId = session->outlineState()->getNode(target).m_data.m_nodeId;
    try {
        session->saveDocument(targetId, body, message.charCount);
    } catch (const std::exception& e) {
        // Nothing was stored. A node that is not this editor's own is let go; the current
        // node keeps its claim so that the page may simply save again.
        if (!sameNode && registry.isOwner(this, target))
            registry.commit(this, target, nullptr);
        if (!sameNode)
            registry.release(this, target);
        _post("save-error:" + idText);
        _tellSaveFailure(message.nodeId, s_failureText(kUnsavedBodyText, e));
        return;
    }
    if (m_toldSaveFailure && m_toldSaveFailure->nodeId == message.nodeId)
        m_toldSaveFailure.reset();

    // What the view holds of the page's text is unsaved only if the page changed it since.
    m_draft.saved(message.nodeId, body);
    // The text is stored: from here on a failure is shown but the save stays a success,
    // or the page would report a stored body as lost.
    try {
        registry.commit(this, target, &body);
        if (!sameNode)
            registry.release(this, target);
    } catch (const std::exception& e) {
        _showError(s_failureText("本文は保存しましたが、編集状態を更新できませんでした。", e));
    }
    _post("save-ok:" + idText);
    try {
        _afterSave(target);
        openPendingNode();
    } catch (const std::exception& e) {
        _showError(s_failureText("本文は保存しましたが、保存後の表示を更新できませんでした。", e));
    }
}

void KolvaEditorView::_afterSave(uint32_t nodeIndex)
{
    KolvaMainFrame* frame = m_app->mainFrame();
    if (!frame)
        return;
    if (KolvaMainView* main = frame->mainView())
        main->onNodeMetaChanged(nodeIndex);
    KolvaSideView* side = frame->sideView();
    if (side)
        side->onNodeMetaChanged(nodeIndex);
    if (side && side->metricsActive() && side->metricsView())
        side->metricsView()->onManuscriptSaved(nodeIndex);
    frame->updateProofreadingContext(nodeIndex);
    // The consultation view hears of the save here too (before the vertical preview).
    if (side && side->consultationView())
        side->consultationView()->setConsultationNode(nodeIndex);
    KolvaMainView* main = frame->mainView();
    if (main && side && main->currentNodeIndex() == nodeIndex && side->verticalPreviewActive() &&
        side->verticalPreviewView()) {
        const KolvaEditorView* mainEditor = main->editorView();
        const uint32_t line = mainEditor && mainEditor->currentLine() != 0 ? mainEditor->currentLine() : 1;
        side->verticalPreviewView()->showNode(nodeIndex, line);
    }
}

// ---- registry notifications ----

void KolvaEditorView::onNodeLocked(uint32_t nodeIndex)
{
    if (nodeIndex != m_currentNodeIndex || !webView())
        return;
    _post("node-locked:" + s_guidToString(m_currentNodeId));
}

void KolvaEditorView::onNodeUpdated(uint32_t nodeIndex, const std::string& bodyUtf8)
{
    if (nodeIndex != m_currentNodeIndex || !webView())
        return;
    _post("node-updated:" + s_guidToString(m_currentNodeId) + ":" + bodyUtf8);
}

void KolvaEditorView::onNodeUnlocked(uint32_t nodeIndex)
{
    if (nodeIndex != m_currentNodeIndex || !webView())
        return;
    _post("node-unlocked:" + s_guidToString(m_currentNodeId));
}

// ---- save if dirty ----

bool KolvaEditorView::saveIfDirty(uint64_t requestId, KolvaWindowHandle notify)
{
    if (!s_isWindow(notify))
        throw std::runtime_error("保存結果の通知先が不正です。");
    if (!m_pageReady || !webView())
        return false;
    m_saveIfDirtyRequests[requestId] = notify;
    // A page whose renderer has just ended answers nothing: the view stores its copy of the
    // page's text and answers in its place.
    if (!ensureRendererAlive())
        return true;
    try {
        _postRequired("save-if-dirty:" + std::to_string(requestId));
    } catch (...) {
        m_saveIfDirtyRequests.erase(requestId);
        throw;
    }
    watchForAnswers(true);
    return true;
}

void KolvaEditorView::_onDraft(const std::string& text)
{
    KolvaEditorMessage::Draft draft = KolvaEditorMessage::readDraft(text);
    if (!draft.wellFormed || !draft.nodeId) {
        s_debugOutput("\nDRAFT ERROR: invalid message.\n");
        return;
    }
    KolvaEditorDraft::Outcome outcome = KolvaEditorDraft::Outcome::Ignored;
    switch (draft.kind) {
    case KolvaEditorMessage::Draft::Kind::Open:
        outcome = m_draft.pageOpened(*draft.nodeId, draft.seq);
        break;
    case KolvaEditorMessage::Draft::Kind::Whole:
        outcome = m_draft.whole(*draft.nodeId, draft.seq, draft.text);
        break;
    case KolvaEditorMessage::Draft::Kind::Changes:
        outcome = m_draft.changes(*draft.nodeId, draft.seq, draft.lengthBefore, draft.lengthAfter, draft.text);
        break;
    case KolvaEditorMessage::Draft::Kind::Base:
        outcome = m_draft.base(*draft.nodeId, draft.seq, draft.text);
        break;
    }
    // A change missing or not fitting the copy: the copy stays as it was, and the page sends
    // its whole text.
    if (outcome == KolvaEditorDraft::Outcome::OutOfStep && webView())
        _post("draft-resend:" + s_guidToString(*draft.nodeId));
}

std::string KolvaEditorView::storeDraft()
{
    const std::optional<KolvaEditorDraft::Unsaved> draft = m_draft.unsaved();
    if (!draft)
        return {};
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        return {};
    uint32_t target = kNoNodeIndex;
    try {
        target = nodeIndexFromId(draft->nodeId);
    } catch (const std::exception& e) {
        // The node went meanwhile: there is nothing to store its text into.
        s_debugOutput("\n本文の控えを保存するノードがありません。\n" + std::string(e.what()) + "\n");
        return {};
    }
    KolvaNodeEditRegistry& registry = session->nodeEditRegistry();
    // The copy goes into its node unless another editor holds the node now, or saved it after
    // the text the copy grew from (typed against another editor's text, or not yet weighed
    // against it): the other editor's text stands then, and this one goes beside it. A view
    // that let go of the node and was its last writer (its own store at a quit, then one more
    // key) claims it again.
    bool intoNode = registry.isOwner(this, target);
    if (!intoNode && !registry.hasOwner(target)) {
        try {
            intoNode = m_draft.grewFrom(session->loadDocument(target).body) && registry.claim(this, target);
        } catch (const std::exception& e) {
            return s_unsavedBodyReason(e);
        }
    }
    if (!intoNode) {
        const std::string failure = _keepAside(target, draft->text, draft->charCount, &m_draft.baseText());
        if (failure.empty())
            m_draft.keptAside();
        return failure;
    }
    const GUID targetId = session->outlineState()->getNode(target).m_data.m_nodeId;
    try {
        session->saveDocument(targetId, draft->text, draft->charCount);
    } catch (const std::exception& e) {
        return s_unsavedBodyReason(e);
    }
    m_draft.stored();
    try {
        registry.commit(this, target, &draft->text);
        _afterSave(target);
    } catch (const std::exception& e) {
        s_debugOutput("\n本文の控えの保存後: " + std::string(e.what()) + "\n");
    }
    s_debugOutput("\nthe editor's copy of the page's text was stored\n");
    return {};
}

void KolvaEditorView::_onAside(const std::string& text)
{
    const KolvaEditorMessage::Body aside = KolvaEditorMessage::readAside(text);
    if (aside.fault != KolvaEditorMessage::Body::Fault::None) {
        s_debugOutput("\nASIDE ERROR: invalid message.\n");
        return;
    }
    uint32_t target = kNoNodeIndex;
    try {
        target = nodeIndexFromId(aside.nodeId);
    } catch (const std::exception& e) {
        _showError(kUnsavedBodyText + ("\n" + s_unsavedBodyReason(e)));
        return;
    }
    // The page lets go of that text: the view's copy of it goes to the note as well.
    if (m_draft.holdsUnsaved(aside.nodeId))
        m_draft.keptAside();
    if (const std::string failure = _keepAside(target, aside.text, aside.charCount, nullptr); !failure.empty())
        _showError(kUnsavedBodyText + ("\n" + failure));
}

std::string KolvaEditorView::_keepAside(uint32_t nodeIndex, const std::string& text, uint64_t charCount,
                                        const std::u16string* grewFrom)
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        return "保管庫が開かれていません。";
    try {
        const KolvaOutlineNode node = session->outlineState()->getNode(nodeIndex);
        const GUID nodeId = node.m_data.m_nodeId;
        // The text the node holds (typed and undone, or the very text the other editor saved)
        // is nobody's loss.
        if (s_sameText(session->loadDocument(nodeIndex).body, text))
            return {};
        if (m_keptAside && m_keptAside->nodeId == nodeId) {
            if (m_keptAside->text == text)
                return {};
            if (_keepInLastNote(text, charCount, grewFrom))
                return {};
        }
        const uint32_t note =
            session->keepTextBeside(nodeIndex, "「" + std::string(node.name()) + "」の競合した編集内容", text, charCount);
        m_keptAside = KeptAside{nodeId, session->outlineState()->getNode(note).m_data.m_nodeId, text,
                                grewFrom ? std::optional<std::u16string>(*grewFrom) : std::nullopt};
    } catch (const std::exception& e) {
        return s_unsavedBodyReason(e);
    }
    s_debugOutput("\nconflicting text kept beside its node\n");
    return {};
}

bool KolvaEditorView::_keepInLastNote(const std::string& text, uint64_t charCount, const std::u16string* grewFrom)
{
    // Only the same conflict: the copy still grew from the text it grew from when the note was
    // made. A text typed after the page took another text, or saved its own, is another one,
    // and the note of the earlier stays as it is.
    if (!grewFrom || !m_keptAside->grewFrom || *m_keptAside->grewFrom != *grewFrom)
        return false;
    KolvaWorkspaceSession* session = m_app->session();
    KolvaOutlineState* outline = session->outlineState();
    const uint32_t note = outline->indexOf(m_keptAside->noteId);
    // The note the user deleted, is editing, or changed is theirs: a new note keeps the text.
    if (note == kNoNodeIndex || !outline->isAlive(note) ||
        outline->findAncestorById(note, KolvaFixedNodeId::Trash) != kNoNodeIndex)
        return false;
    KolvaNodeEditRegistry& registry = session->nodeEditRegistry();
    if (registry.hasOwner(note) || !s_sameText(session->loadDocument(note).body, m_keptAside->text))
        return false;
    session->saveDocument(m_keptAside->noteId, text, charCount);
    m_keptAside->text = text;
    // An editor showing the note follows it.
    registry.publishBody(note, text);
    s_debugOutput("\nthe note of the same conflict took the newer text\n");
    return true;
}

bool KolvaEditorView::_holdsUnsavedText() const
{
    return _holdsLock() || m_draft.holdsUnsaved();
}

void KolvaEditorView::_answerAllSaveRequests(bool succeeded, const std::string& message, bool unanswered)
{
    watchForAnswers(false);
    const auto requests = std::exchange(m_saveIfDirtyRequests, {});
    for (const auto& [requestId, notify] : requests) {
        auto result = std::make_unique<KolvaSaveIfDirtyResult>();
        result->requestId = requestId;
        result->succeeded = succeeded;
        result->message = message;
        result->unanswered = unanswered;
        s_postMessage(notify, WM_KOLVA_SAVE_IF_DIRTY_RESULT, 0, KolvaMessageParam::fromPayload(std::move(result)));
    }
}

void KolvaEditorView::onRendererGone()
{
    m_pageReady = false;
    // Nothing more will come from the page: what the view holds of its text is all there is.
    // A failure goes to whoever waited (the close shows it).
    const std::string failure = storeDraft();
    if (!failure.empty())
        s_debugOutput("\n本文の控えを保存できませんでした: " + failure + "\n");
    _answerAllSaveRequests(failure.empty(), failure.empty() ? std::string() : kUnsavedBodyText + ("\n" + failure), false);
    // Whatever the page held beyond that copy went with it: the node is free for the other
    // editor again, and a page loaded again starts from the stored text.
    KolvaWorkspaceSession* session = m_app->session();
    if (session && m_currentNodeIndex != kNoNodeIndex && session->nodeEditRegistry().isOwner(this, m_currentNodeIndex))
        session->nodeEditRegistry().commit(this, m_currentNodeIndex, nullptr);
}

void KolvaEditorView::onPageReloading()
{
    // The page opens again what it showed, read from the vault (where the view's copy of the
    // page's text went), with the caret where it was; unless the pane asked for another node
    // meanwhile.
    if (m_pendingOpen.active || !m_shownOpen.active)
        return;
    m_pendingOpen = m_shownOpen;
    const uint32_t line = m_currentLine;
    const uint32_t column = m_currentColumn;
    m_pendingOpen.afterOpen = [this, line, column] { restorePosition(line, column); };
}

void KolvaEditorView::onPageSilent()
{
    // When one page's script hangs, every page on its renderer falls silent: only a page whose
    // view knows of unsaved text holds the asker up (and is named); this one has nothing to lose.
    if (!_holdsUnsavedText()) {
        s_debugOutput("\nthe editor page is silent and holds nothing unsaved\n");
        _answerAllSaveRequests(true, {}, false);
        return;
    }
    _answerAllSaveRequests(false, kSilentEditorText, true);
}

void KolvaEditorView::_onSaveIfDirtyResult(const std::string& text)
{
    const auto fields = KolvaEditorMessage::splitFields(text, 4);
    if (!fields) {
        s_debugOutput("\nSAVE IF DIRTY RESULT ERROR: invalid message.\n");
        return;
    }
    const std::optional<uint64_t> requestId = KolvaEditorMessage::wholeUnsigned((*fields)[1]);
    if (!requestId) {
        s_debugOutput("\nSAVE IF DIRTY RESULT ERROR: invalid request id.\n");
        return;
    }
    const auto it = m_saveIfDirtyRequests.find(*requestId);
    if (it == m_saveIfDirtyRequests.end())
        return;
    const KolvaWindowHandle notify = it->second;
    m_saveIfDirtyRequests.erase(it);
    if (m_saveIfDirtyRequests.empty())
        watchForAnswers(false);
    auto result = std::make_unique<KolvaSaveIfDirtyResult>();
    result->requestId = *requestId;
    const std::string& answer = (*fields)[2];
    result->succeeded = answer == "ok" || answer == "clean";
    if (answer == "locked") {
        // The page's text stands against another editor's (it handed its copy just before).
        // A quit cannot wait for the user's choice: the copy goes beside the node and the quit
        // goes on. Anyone else hears the conflict; the choice stays the user's.
        KolvaMainFrame* frame = m_app->mainFrame();
        if (frame && frame->isQuitting()) {
            const std::string failure = storeDraft();
            result->succeeded = failure.empty();
            result->message = failure.empty() ? std::string() : kUnsavedBodyText + ("\n" + failure);
        } else {
            result->message = kConflictText;
            result->conflict = true;
        }
    } else if (!result->succeeded) {
        result->message = kUnsavedBodyText;
    }
    // A window gone by now frees the payload with the failed post.
    s_postMessage(notify, WM_KOLVA_SAVE_IF_DIRTY_RESULT, 0, KolvaMessageParam::fromPayload(std::move(result)));
}

// ---- dictionaries ----

void KolvaEditorView::sendDictionaries(uint32_t nodeIndex)
{
    if (!webView())
        throw std::runtime_error(kNoWebView);
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    _post(s_dictionariesMessage(*session, nodeIndex));
}

// ---- images ----

void KolvaEditorView::_onGetUuid(const std::string& text)
{
    const auto fields = KolvaEditorMessage::splitFields(text, 2);
    if (!fields) {
        s_debugOutput("\nGET UUID ERROR: invalid message.\n");
        return;
    }
    const std::string id = s_newGuidString();
    if (webView())
        _post("getUUID-result:" + (*fields)[1] + ":" + id);
}

void KolvaEditorView::_onMediaSave(const std::string& text, bool pending)
{
    const auto fields = KolvaEditorMessage::splitFields(text, 5);
    if (!fields) {
        s_debugOutput(pending ? "\nMEDIA SAVE PENDING ERROR: invalid message.\n" : "\nMEDIA SAVE ERROR: invalid message.\n");
        return;
    }
    const std::string& requestId = (*fields)[1];
    const std::string& idText = (*fields)[2];
    const std::string answerPrefix = pending ? "media-save-pending-result:" : "media-save-result:";
    const auto answer = [&](bool ok) {
        if (webView())
            _post(answerPrefix + requestId + (ok ? ":ok:" : ":error:") + idText);
    };
    const std::optional<GUID> mediaId = KolvaEditorMessage::guid(idText);
    if (!mediaId) {
        _showError(pending ? "画像一時保存メッセージのmediaIdが不正です。" : "画像保存メッセージのmediaIdが不正です。");
        answer(false);
        return;
    }
    try {
        KolvaWorkspaceSession* session = m_app->session();
        if (!session)
            throw std::runtime_error("ワークスペースが開かれていません。");
        const std::string& mimeType = (*fields)[3];
        if (!s_isStorableImageType(mimeType))
            throw std::runtime_error("この形式の画像は保存できません（PNG・JPEG・GIF・WebP・BMPのみ）。");
        const std::vector<uint8_t> bytes = s_base64Decode((*fields)[4]);
        if (pending)
            session->saveTempImage(*mediaId, mimeType, bytes);
        else
            session->commitTempImage(*mediaId, mimeType, bytes);
    } catch (const std::exception& e) {
        _showError(s_failureText(pending ? kMediaSavePendingFailedText : kMediaSaveFailedText, e));
        answer(false);
        return;
    }
    answer(true);
}

void KolvaEditorView::_onMediaRead(const std::string& text)
{
    const auto fields = KolvaEditorMessage::splitFields(text, 3);
    if (!fields) {
        s_debugOutput("\nMEDIA READ ERROR: invalid message.\n");
        return;
    }
    const std::string& requestId = (*fields)[1];
    const std::string& idText = (*fields)[2];
    const std::string failure = "media-read-result:" + requestId + ":error:" + idText + "::";
    const std::optional<GUID> mediaId = KolvaEditorMessage::guid(idText);
    KolvaWorkspaceSession* session = m_app->session();
    if (!mediaId || !session) {
        _post(failure);
        return;
    }
    try {
        KolvaMedia media = session->fetchMedia(*mediaId);
        if (!media.found)
            media = session->loadMedia(*mediaId);
        if (!media.found) {
            _post(failure);
            return;
        }
        if (webView())
            _post("media-read-result:" + requestId + ":ok:" + idText + ":" + media.mimeType + ":" +
                  s_base64Encode(media.bytes));
    } catch (const std::exception& e) {
        _showError(s_failureText("画像を読み込めませんでした。", e));
        _post(failure);
    }
}

bool KolvaEditorView::onWebResourceRequested(QWebEngineUrlRequestJob* job)
{
    if (KolvaWebViewBase::onWebResourceRequested(job))
        return true;
    const std::string url = requestUrlText(job);
    const std::string prefix = hostUrl() + "/";
    if (!s_startsWith(url, prefix))
        return false;
    std::string rest = url.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::optional<GUID> mediaId = KolvaEditorMessage::guid(rest);
    KolvaWorkspaceSession* session = m_app->session();
    if (!mediaId || !session)
        return false;
    KolvaMedia media = session->fetchMedia(*mediaId);
    if (!media.found)
        media = session->loadMedia(*mediaId);
    // Only images: the page shows them through <img>, where no script runs (an SVG of an
    // older vault included). Anything else stays unanswered, and the page shows its fallback.
    if (!media.found || !s_startsWith(media.mimeType, "image/"))
        return false;
    return respondWithBytes(job, QByteArray(reinterpret_cast<const char*>(media.bytes.data()),
                                            static_cast<qsizetype>(media.bytes.size())),
                            QByteArray::fromStdString(media.mimeType));
}

// ---- menu actions ----

KolvaEditorView::FoundMedia KolvaEditorView::_findMenuImage(const nlohmann::json& message)
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("ワークスペースが開かれていません。");
    const auto member = message.find("mediaId");
    const std::optional<GUID> mediaId =
        member != message.end() && member->is_string() ? KolvaEditorMessage::guid(member->get<std::string>()) : std::nullopt;
    if (!mediaId)
        throw std::runtime_error("画像IDが不正です。");
    FoundMedia found;
    found.mediaId = *mediaId;
    found.media = session->fetchMedia(*mediaId);
    if (!found.media.found)
        found.media = session->loadMedia(*mediaId);
    if (!found.media.found)
        throw std::runtime_error("画像が見つかりません。");
    return found;
}

void KolvaEditorView::_openImageInDefaultApp(const nlohmann::json& message)
{
    const FoundMedia found = _findMenuImage(message);
    if (found.media.bytes.empty())
        throw std::runtime_error("開く対象の画像が見つかりません。");
    // A file of our own, made new in the private temporary folder (no link followed), and
    // only that file is handed to the desktop.
    const std::filesystem::path folder = s_privateTempFolder();
    const std::filesystem::path path = folder / (s_newGuidString() + s_mediaExtensionFromMimeType(found.media.mimeType));
    KolvaFile::Descriptor descriptor;
    if (const int error = KolvaFile::openNew(path, 0600, descriptor))
        s_throwErrnoWithCause("画像一時ファイルの保存先を作成できません。", error, __FILE__, __LINE__);
    if (const int error = KolvaFile::writeFully(descriptor.get(), found.media.bytes.data(), found.media.bytes.size())) {
        descriptor.close();
        ::unlink(path.c_str());
        s_throwErrnoWithCause("画像一時ファイルの保存先を作成できません。", error, __FILE__, __LINE__);
    }
    descriptor.close();
    if (!s_dialogs().openLocalFile(path))
        throw std::runtime_error("画像をデフォルトアプリケーションで開けませんでした。");
}

void KolvaEditorView::_onMenu(const std::string& json)
{
    std::string action;
    nlohmann::json message;
    try {
        message = parseJsonText(json);
        if (!message.is_object() || !message.contains("type") || !message["type"].is_string())
            throw std::runtime_error("invalid editor menu message.");
        if (message["type"] != "menu:action")
            return;
        action = message.value("action", std::string());
        if (action == "register-word") {
            std::string word;
            if (const auto selection = message.find("selection"); selection != message.end() && selection->is_object()) {
                if (const auto textMember = selection->find("text"); textMember != selection->end() && textMember->is_string())
                    word = textMember->get<std::string>();
            }
            m_app->showRegisterWordModalFromEditor(this, word);
            return;
        }
        if (action == "paste-text") {
            postPasteText(KolvaClipboard::readText(this).toStdString());
            return;
        }
    } catch (const std::exception& e) {
        s_debugOutput("\nEDITOR MENU MESSAGE ERROR!!\n" + std::string(e.what()) + "\n");
        return;
    }
    try {
        if (action == "copy-media-image") {
            const FoundMedia found = _findMenuImage(message);
            KolvaClipboard::writeImage(this, found.media.mimeType, found.media.bytes);
            return;
        }
        if (action == "crop-media-image") {
            if (!m_app->session()) {
                s_debugOutput("\nEDITOR MENU MESSAGE ERROR!!\nワークスペースが開かれていません。\n");
                return;
            }
            const FoundMedia found = _findMenuImage(message);
            m_app->showImageCropModalForSource(found.mediaId, handle());
            return;
        }
        if (action == "open-media-default-app")
            _openImageInDefaultApp(message);
    } catch (const std::exception& e) {
        _showError(s_failureText("画像を操作できませんでした。", e));
    }
}
