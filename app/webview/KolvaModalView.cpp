// The modal view: opening, the token rules, the page's answers, Escape, the frame's
// picture and closing.
#include "webview/KolvaModalView.h"

#include "KolvaApp.h"
#include "KolvaAppImage.h"
#include "KolvaWindowMessages.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDialogs.h"
#include "webview/KolvaWebView2RuntimeSelection.h"

#include "platform/KolvaDebugOutput.h"

#include <QBuffer>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineView>

#include <memory>
#include <stdexcept>

namespace {

// Indexed by the kind's integer value in s_modalKindName, so the entries follow the enumerators'
// order; each name is the "kind" sent in modal:open and forms the "modal:<name>:error" type used
// by _reportKindFailure.
constexpr std::array<const char*, KOLVA_MODAL_KIND_COUNT> kKindNames = {
    "progress",
    "register-word",
    "choose-linked-universe",
    "choose-graph-alias-target",
    "clone-node-options",
    "choose-published-revision",
    "markdown-export-options",
    "markdown-import-options",
    "confirm-dialog",
    "editor-settings",
    "work-settings",
    "image-crop",
    "about",
};

// A token as the page sends it; anything but a non-negative integer reads as 0.
uint64_t s_readToken(const nlohmann::json& message)
{
    auto it = message.find("token");
    if (it == message.end())
        return 0;
    // Unsigned is tried first so a token above INT64_MAX keeps all its bits. A negative integer, a
    // float such as 3.5 or a string such as "7" all read as 0, and 0 never matches a pending
    // token.
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return static_cast<uint64_t>(it->get<int64_t>());
    return 0;
}

// A flag of a payload: the default when absent; anything but a boolean is refused.
bool s_readFlag(const nlohmann::json& payload, const char* key, bool fallback, const char* refusal)
{
    // For example, cloneSetting absent reads as true, while "cloneSetting": "yes" raises the given
    // refusal, which the guarded handler turns into the dialog's error line.
    auto it = payload.find(key);
    if (it == payload.end())
        return fallback;
    if (!it->is_boolean())
        throw std::runtime_error(refusal);
    return it->get<bool>();
}

// An absent key reads as the empty string, so an import option the page leaves out means no
// front-matter key. A present non-string value is refused.
std::string s_readText(const nlohmann::json& payload, const char* key, const char* refusal)
{
    auto it = payload.find(key);
    if (it == payload.end())
        return "";
    if (!it->is_string())
        throw std::runtime_error(refusal);
    return it->get<std::string>();
}

// Every submit first needs the "payload" object. A missing or non-object payload raises the
// caller's refusal before any member is read.
const nlohmann::json& s_payloadObject(const nlohmann::json& message, const char* refusal)
{
    auto it = message.find("payload");
    if (it == message.end() || !it->is_object())
        throw std::runtime_error(refusal);
    return *it;
}

// The record travels as the heap payload of the posted message. The result is the post's outcome,
// and every caller closes the dialog and raises when it is false.
template <class Record>
bool s_postRecord(KolvaWindowHandle target, uint32_t message, std::unique_ptr<Record> record)
{
    return KolvaWindowBase::s_postMessage(target, message, 0, KolvaMessageParam::fromPayload(std::move(record)));
}

// The Escape-closable kinds and the reply each gets; the others keep Escape for the page
// (the import options and the image crop) or have none (progress).
bool s_closesOnEscape(KolvaModalKind kind)
{
    // Each case listed here keeps Escape from closing the dialog. Every other kind, including ones
    // added later, closes on Escape unless it is added here.
    switch (kind) {
    case KolvaModalKind::Progress:
    case KolvaModalKind::MarkdownImportOptions:
    case KolvaModalKind::ImageCrop:
        return false;
    default:
        return true;
    }
}

} // namespace

// No range check is made: kind must be an enumerator below KOLVA_MODAL_KIND_COUNT, or the array is
// read out of bounds.
const char* s_modalKindName(KolvaModalKind kind)
{
    return kKindNames[static_cast<int>(kind)];
}

KolvaModalView::KolvaModalView(KolvaApp* app, QWidget* parent)
    : KolvaWebViewBase(app, parent, "modal", "modal")
{
    // The widget is not marked opaque, because paintEvent draws the frame's picture only while the
    // page is covered and leaves everything else to the base class.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

KolvaModalView::~KolvaModalView() = default;

void KolvaModalView::setBackgroundBitmap(QByteArray bmp)
{
    // The raw bytes are what /modal-background.bmp serves to the page. The decoded image is what
    // paintEvent draws while the page is covered. Empty bytes give a null image, so the base
    // painting is used.
    m_backgroundBitmap = std::move(bmp);
    m_backgroundImage = m_backgroundBitmap.isEmpty() ? QImage() : QImage::fromData(m_backgroundBitmap, "BMP");
    // The next modal:open URL changes, for example from "?v=3" to "?v=4", so the page fetches the
    // new picture instead of one it already loaded.
    ++m_backgroundVersion;
}

void KolvaModalView::_coverPage(bool cover)
{
    // paintEvent and resizeEvent read this flag: while it is set, the window shows the frame's
    // picture instead of the page.
    m_pageCovered = cover;
    if (QWebEngineView* view = webView()) {
        // Moved aside within this window, not hidden: the page goes on drawing.
        if (cover)
            view->setGeometry(QRect(QPoint(-width() - 64, 0), size()));
        else
            resizeWebView();
    }
    // A repaint is requested so the picture appears, or disappears, at once.
    update();
}

void KolvaModalView::paintEvent(QPaintEvent* event)
{
    // The picture is drawn only while covered and only when there is one to draw. Otherwise the
    // base class paints as usual.
    if (!m_pageCovered || m_backgroundImage.isNull()) {
        KolvaWebViewBase::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.drawImage(rect(), m_backgroundImage);
}

void KolvaModalView::resizeEvent(QResizeEvent* event)
{
    KolvaWebViewBase::resizeEvent(event);
    // The page is moved aside again using the new width, so a resize never brings a covered page
    // back into view.
    if (m_pageCovered)
        _coverPage(true);
}

void KolvaModalView::placeOver(const QRect& area, bool show)
{
    m_area = area;
    // When showing, the cover goes on before the window is revealed, so the frame's picture shows
    // first. _onInteractiveReady takes the cover away for a progress window once its page has
    // drawn.
    if (show) {
        _coverPage(true);
        _reveal();
    } else {
        _park();
    }
}

void KolvaModalView::setArea(const QRect& area)
{
    m_area = area;
    // While parked, the window keeps the area's size just left of the screen. For example, an
    // 800x600 area at top 40 parks at x = -864, y = 40.
    if (m_shown)
        setGeometry(area);
    else
        setGeometry(QRect(QPoint(-area.width() - 64, area.top()), area.size()));
}

void KolvaModalView::_park()
{
    // Same size as where it will appear, so the page never lays out again on showing.
    const QRect area = m_area.isValid() ? m_area : geometry();
    // The window stays visible and only moves, so the page keeps running. An invalid area falls
    // back to the current geometry.
    setGeometry(QRect(QPoint(-area.width() - 64, area.top()), area.size()));
    if (!isVisible())
        show();
    // The page is uncovered while parked, so it is not drawn off to the left a second time.
    _coverPage(false);
    m_shown = false;
}

void KolvaModalView::_reveal()
{
    // With no valid area, the window is raised where it already is.
    if (m_area.isValid())
        setGeometry(m_area);
    if (!isVisible())
        show();
    raise();
    m_shown = true;
}

nlohmann::json KolvaModalView::_openMessage(KolvaModalKind kind, uint64_t token) const
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    std::string backgroundUrl;
    // Without a picture the dialog shows over the plain overlay rather than not at all.
    if (!m_backgroundBitmap.isEmpty())
        backgroundUrl = hostUrl() + "/modal-background.bmp?v=" + std::to_string(m_backgroundVersion);
    // Without a theme palette the page is told "light". The token is sent so the page can echo it
    // with every answer.
    return {{"type", "modal:open"},
            {"token", token},
            {"kind", s_modalKindName(kind)},
            {"backgroundUrl", backgroundUrl},
            {"themeKind", palette ? palette->name : "light"}};
}

void KolvaModalView::_post(const nlohmann::json& message)
{
    // A failed post raises to the open* or handler that called. Every state the caller stored for
    // the kind before this call stays set.
    if (!_postWebJsonMessage(message))
        throw std::runtime_error("hr");
}

void KolvaModalView::_clearAllKinds()
{
    // Zeroing every token makes currentToken read 0, and each later answer is treated as stale by
    // the pending checks.
    m_tokens.fill(0);
    // Only the crop dialog's copy button may write the clipboard from the shared page.
    if (webView())
        webView()->page()->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    m_cloneRevisionIndex = KOLVA_NO_NODE;
    m_confirmKind.clear();
    m_progressTitle.clear();
    m_progressText.clear();
    m_progressOpen = nullptr;
    m_continueWithProgress = false;
    m_registerWordNode = KOLVA_NO_NODE;
    m_offeredDictionaries.clear();
    m_currentUniverse = KOLVA_NO_NODE;
    m_linkedUniverseRoot = KOLVA_NO_NODE;
    m_linkedUniversePosition = 0;
    m_publishedRoot = KOLVA_NO_NODE;
    m_publishedRevision = KOLVA_NO_NODE;
    m_publishedPosition = 0;
    m_graphSetting = KOLVA_NO_NODE;
    m_graphAliasParent = KOLVA_NO_NODE;
    m_graphAlias = KOLVA_NO_NODE;
    m_graphPosition = 0;
    m_workIndex = KOLVA_NO_NODE;
    m_cropSource = GUID{};
}

// openProgress is the only opener that clears every kind first, so a progress window replaces any
// dialog. The other openers add their token beside the ones already set.
void KolvaModalView::openProgress(uint64_t token, const std::string& title, const std::string& text,
                                  KolvaWindowHandle notify)
{
    if (!webView())
        return;
    _clearAllKinds();
    m_tokens[static_cast<int>(KolvaModalKind::Progress)] = token;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::Progress, token);
    message["title"] = title;
    message["text"] = text;
    message["current"] = 0;
    message["maximum"] = 0;
    // This opening message is replayed when the page reports "ready" again while this progress
    // token is still pending.
    m_progressOpen = message;
    _post(message);
}

void KolvaModalView::openCloneNodeOptions(uint64_t token, uint32_t revisionIndex, KolvaWindowHandle notify)
{
    if (!webView())
        return;
    m_tokens[static_cast<int>(KolvaModalKind::CloneNodeOptions)] = token;
    m_cloneRevisionIndex = revisionIndex;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::CloneNodeOptions, token);
    // All three parts start checked; _submitCloneOptions refuses an answer with the settings
    // unchecked.
    message["cloneSetting"] = true;
    message["cloneManuscripts"] = true;
    message["cloneBinder"] = true;
    _post(message);
}

void KolvaModalView::openMarkdownExportOptions(uint64_t token, bool createTimestampRoot, bool syncFolder,
                                               bool skipSyncBackup, const std::string& previousSyncTargetPath,
                                               KolvaWindowHandle notify)
{
    if (!webView())
        return;
    m_tokens[static_cast<int>(KolvaModalKind::MarkdownExportOptions)] = token;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::MarkdownExportOptions, token);
    message["createTimestampRoot"] = createTimestampRoot;
    // Sync is offered only without a timestamp root, matching the submit's refusal. For example,
    // createTimestampRoot true with syncFolder true reaches the page as syncFolder false.
    message["syncFolder"] = syncFolder && !createTimestampRoot;
    message["skipSyncBackup"] = skipSyncBackup;
    message["canUsePreviousSyncTarget"] = !previousSyncTargetPath.empty();
    message["previousSyncTargetPath"] = previousSyncTargetPath;
    _post(message);
}

void KolvaModalView::openMarkdownImportOptions(uint64_t token, KolvaWindowHandle notify)
{
    if (!webView())
        return;
    m_tokens[static_cast<int>(KolvaModalKind::MarkdownImportOptions)] = token;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::MarkdownImportOptions, token);
    // The import options always open empty: no begin or end front-matter key, and the front matter
    // kept.
    message["writeBeginAtFrontMatterKey"] = "";
    message["writeEndAtFrontMatterKey"] = "";
    message["removeFrontMatter"] = false;
    _post(message);
}

void KolvaModalView::openConfirmDialog(uint64_t token, const KolvaConfirmDialogRequest& request,
                                       KolvaWindowHandle notify)
{
    if (!webView())
        return;
    m_tokens[static_cast<int>(KolvaModalKind::ConfirmDialog)] = token;
    // The kind, progress texts and follow-on flag are kept here instead of being taken back from
    // the page, because _submitConfirm and the cancel paths build the answer from them.
    m_confirmKind = request.confirmKind;
    m_progressTitle = request.progressTitle;
    m_progressText = request.progressText;
    m_continueWithProgress = request.continueWithProgress;
    m_notifyWindow = notify;
    nlohmann::json details = nlohmann::json::array();
    for (const auto& detail : request.details)
        details.push_back({{"label", detail.label}, {"value", detail.value}});
    nlohmann::json message = _openMessage(KolvaModalKind::ConfirmDialog, token);
    message["confirmKind"] = request.confirmKind;
    message["title"] = request.title;
    message["message"] = request.message;
    message["details"] = std::move(details);
    message["primaryButtonLabel"] = request.primaryButtonLabel;
    message["secondaryButtonLabel"] = request.secondaryButtonLabel;
    message["danger"] = request.danger;
    _post(message);
}

void KolvaModalView::openAbout(uint64_t token, KolvaWindowHandle notify)
{
    if (!webView())
        return;
    m_tokens[static_cast<int>(KolvaModalKind::About)] = token;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::About, token);
    message["appName"] = "Sorvandel";
    message["version"] = s_formatExeVersion();
    message["copyright"] = kCopyright;
    message["iconUrl"] = hostUrl() + "/favicon.png";
    _post(message);
}

QByteArray KolvaModalView::s_captureClientAreaBmp(QWidget* window)
{
    // An empty result means no picture; setBackgroundBitmap then clears the image and _openMessage
    // sends an empty backgroundUrl.
    if (!window || window->width() < 1 || window->height() < 1)
        return {};
    const QImage image = window->grab().toImage();
    if (image.isNull())
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "BMP"))
        return {};
    return bytes;
}

uint64_t KolvaModalView::currentToken() const
{
    // The first non-zero token is returned, in the array's order, so with several kinds pending
    // only one of them is reported here.
    for (uint64_t token : m_tokens) {
        if (token != 0)
            return token;
    }
    return 0;
}

void KolvaModalView::close()
{
    // The handle and token are read before _clearAllKinds and the reset below erase them. The
    // closed handler still gets the token (0 when nothing was pending), and focus goes back to the
    // window that asked.
    const KolvaWindowHandle notify = m_notifyWindow;
    const uint64_t token = currentToken();
    if (webView() && token != 0)
        _postWebJsonMessage({{"type", "modal:close"}, {"token", token}});
    _clearAllKinds();
    m_notifyWindow = 0;
    _park();
    if (m_closedHandler)
        m_closedHandler(token);
    if (KolvaWindowBase* window = KolvaWindowBase::s_fromHandle(notify))
        window->setFocus(Qt::OtherFocusReason);
}

void KolvaModalView::setProgress(uint64_t token, uint64_t current, uint64_t maximum)
{
    if (!webView())
        return;
    // The token is passed through for the page to match, and a failed post raises through _post.
    _post({{"type", "modal:progress"}, {"token", token}, {"current", current}, {"maximum", maximum}});
}

void KolvaModalView::setProgressDescription(uint64_t token, const std::string& text)
{
    if (!webView())
        return;
    _post({{"type", "modal:progress-description"}, {"token", token}, {"text", text}});
}

void KolvaModalView::setProgressNotice(uint64_t token, const std::string& text)
{
    if (!webView())
        return;
    // Unlike its neighbours, this call goes through postReportedJson instead of _post.
    postReportedJson({{"type", "modal:progress-notice"}, {"token", token}, {"text", text}});
}

void KolvaModalView::applyTheme()
{
    if (!webView())
        return;
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    _post({{"type", "ui:theme"}, {"themeKind", palette ? palette->name : "light"}});
}

bool KolvaModalView::onWebResourceRequested(QWebEngineUrlRequestJob* job)
{
    if (KolvaWebViewBase::onWebResourceRequested(job))
        return true;
    const std::string url = requestUrlText(job);
    // Any "?v=" query: the picture is always the newest one.
    const std::string background = hostUrl() + "/modal-background.bmp";
    // Any query matches the prefix, so "/modal-background.bmp?v=5" is served, while
    // "/modal-background.bmpx" is not. With no bytes stored, the request is left unanswered here.
    if (url.compare(0, background.size(), background) == 0 &&
        (url.size() == background.size() || url[background.size()] == '?')) {
        if (m_backgroundBitmap.isEmpty())
            return false;
        return respondWithBytes(job, m_backgroundBitmap, "image/bmp");
    }
    // The crop source is tried before the icon; each handler claims only the URLs it recognises.
    if (_serveImageCropSource(job, url))
        return true;
    if (url == hostUrl() + "/favicon.png") {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (s_applicationImage().isNull() || !s_applicationImage().save(&buffer, "PNG"))
            return false;
        return respondWithBytes(job, png, "image/png");
    }
    return false;
}

bool KolvaModalView::onAcceleratorKeyPressed(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Escape)
        return false;
    bool pending = false;
    // Escape is taken only when at least one pending kind closes on it. For example, with only the
    // import options pending, false is returned and the key reaches the page.
    for (int i = 0; i < KOLVA_MODAL_KIND_COUNT; ++i)
        pending = pending || (m_tokens[i] != 0 && s_closesOnEscape(static_cast<KolvaModalKind>(i)));
    if (!pending)
        return false;
    _cancelPending();
    return true;
}

void KolvaModalView::_cancelPending()
{
    // The cancels go out before close, because close clears the tokens and the notify handle that
    // _postCancels reads.
    _postCancels();
    close();
}

void KolvaModalView::onRendererGone()
{
    // Nobody can answer a dialog whose page has gone: it ends as if cancelled, and the frame
    // is not left behind a cover with nothing on it. A progress window stays with its job.
    if (currentToken() != 0 && progressToken() == 0)
        _cancelPending();
}

bool KolvaModalView::cancelDialogs()
{
    // A running job blocks this: with a progress token pending, nothing is cancelled and false is
    // returned.
    bool open = false;
    for (int i = 0; i < KOLVA_MODAL_KIND_COUNT; ++i)
        open = open || (m_tokens[i] != 0 && static_cast<KolvaModalKind>(i) != KolvaModalKind::Progress);
    if (!open || progressToken() != 0)
        return false;
    _postCancels();
    // The import cancel is sent only here, because _postCancels leaves it out and the Escape path
    // never closes import options.
    if (pendingToken(KolvaModalKind::MarkdownImportOptions) != 0 && KolvaWindowBase::s_isWindow(m_notifyWindow))
        KolvaWindowBase::s_postMessage(m_notifyWindow, WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_CANCEL);
    close();
    return true;
}

void KolvaModalView::_postCancels()
{
    const KolvaWindowHandle notify = m_notifyWindow;
    // With no live window to tell, no cancel is sent, although the caller still closes.
    if (!KolvaWindowBase::s_isWindow(notify))
        return;
    // Only these kinds receive a cancel message; clone options, about and the kinds handled
    // elsewhere close without one.
    if (pendingToken(KolvaModalKind::MarkdownExportOptions) != 0)
        KolvaWindowBase::s_postMessage(notify, WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_CANCEL);
    if (const uint64_t token = pendingToken(KolvaModalKind::ConfirmDialog)) {
        auto answer = std::make_unique<KolvaConfirmDialogAnswer>();
        answer->token = token;
        answer->confirmKind = m_confirmKind;
        s_postRecord(notify, WM_KOLVA_MODAL_CONFIRM_CANCEL, std::move(answer));
    }
    if (pendingToken(KolvaModalKind::EditorSettings) != 0)
        KolvaWindowBase::s_postMessage(notify, WM_KOLVA_MODAL_EDITOR_SETTINGS_CANCEL);
    if (pendingToken(KolvaModalKind::WorkSettings) != 0)
        KolvaWindowBase::s_postMessage(notify, WM_KOLVA_MODAL_WORK_SETTINGS_CANCEL);
    if (pendingToken(KolvaModalKind::ChoosePublishedRevision) != 0)
        KolvaWindowBase::s_postMessage(notify, WM_KOLVA_MODAL_PUBLISHED_REVISION_CANCEL);
}

void KolvaModalView::onWebMessageReceived(const std::string& text)
{
    nlohmann::json message;
    std::string type;
    try {
        message = parseJsonText(text);
        type = readJsonString(message, "type");
    } catch (const std::exception& e) {
        s_debugOutput(std::string("modal message not read: ") + e.what());
        // A message that is not JSON or has no readable type raises instead of reaching any kind.
        throw std::runtime_error("invalid launcher message.");
    }

    if (type == "ready") {
        s_debugOutput("\nMODAL VIEW READY!!\n");
        // The theme goes first so a reloaded page shows the current palette before any dialog.
        applyTheme();
        // A page loaded again while a job runs shows its progress window again; the job's
        // next report brings the counts.
        if (progressToken() != 0 && !m_progressOpen.is_null())
            _post(m_progressOpen);
        reportReady();
        return;
    }
    if (type == "modal:interactive-ready") {
        // This is handled before the kind handlers, because it only moves and focuses the window
        // and never touches a kind's state.
        _onInteractiveReady(s_readToken(message));
        return;
    }
    try {
        if (_handleKindMessage(type, message))
            return;
    } catch (const std::exception& e) {
        s_debugOutput("\nMODAL MESSAGE ERROR!!\n" + std::string(e.what()) + "\n");
        _postWebJsonMessage({{"type", "modal:error"}, {"text", s_withoutForeignText(kOperationFailedText, e)}});
        return;
    }
    // Any type that no handler claims is only logged.
    s_debugOutput("[漏れ]\n" + text + "\n");
}

void KolvaModalView::_onInteractiveReady(uint64_t token)
{
    // For the running progress window, the page's first drawing removes the cover and nothing else
    // changes.
    if (token != 0 && token == progressToken()) {
        // The progress window is up already; its page has now drawn the panel.
        _coverPage(false);
        return;
    }
    // A dialog is revealed only for the token currently shown, and never while a progress window
    // runs.
    if (token == 0 || token != currentToken() || progressToken() != 0)
        return;
    _reveal();
    // Both this widget and the page's view take focus, so keys reach the dialog at once.
    setFocus(Qt::OtherFocusReason);
    if (webView())
        webView()->setFocus(Qt::OtherFocusReason);
}

// A refusal inside a kind's answer is shown to the user and written into the dialog's
// error line; the dialog stays unless a failed post has closed it.
void KolvaModalView::_reportKindFailure(KolvaModalKind kind, const std::string& text)
{
    // Found in the dialog page's message: the box opens once that is handled.
    s_tellAfterEvent(parentWidget(), text, KolvaApp::appTitle(), KolvaMessageBoxStyle::Error);
    // The error type is built from the kind, for example "modal:confirm-dialog:error", so only
    // that dialog's page shows the text.
    _postWebJsonMessage({{"type", std::string("modal:") + s_modalKindName(kind) + ":error"}, {"text", text}});
}

void KolvaModalView::_guarded(KolvaModalKind kind, uint64_t token, const std::function<void()>& action)
{
    // This is the same rule as the guarded lambda in _handleKindMessage: token 0 or any token
    // other than the kind's pending one is ignored.
    if (token == 0 || token != pendingToken(kind))
        return; // stale, closed or another kind's: nothing happens and nothing is sent
    try {
        action();
    } catch (const std::exception& e) {
        _reportKindFailure(kind, s_withoutForeignText(kOperationFailedText, e));
    }
}

bool KolvaModalView::_handleKindMessage(const std::string& type, const nlohmann::json& message)
{
    // The token is read once and shared by every handler. A missing or malformed token reads as 0,
    // and 0 is never pending.
    const uint64_t token = s_readToken(message);
    // Each sub-handler returns true when it owns the type, whatever its outcome. The first that
    // claims it ends the search.
    if (_handleSelectionMessage(type, message, token) || _handleGraphAliasMessage(type, message, token) ||
        _handleSettingsMessage(type, message, token) || _handleImageCropMessage(type, message, token))
        return true;
    // A token equal to another kind's pending token does not count, so an answer cannot act on a
    // dialog of a different kind.
    auto isPending = [&](KolvaModalKind kind) { return token != 0 && token == pendingToken(kind); };
    auto guarded = [&](KolvaModalKind kind, auto&& action) {
        if (!isPending(kind))
            return; // stale, closed or another kind's: nothing happens and nothing is sent
        try {
            action();
        } catch (const std::exception& e) {
            _reportKindFailure(kind, s_withoutForeignText(kOperationFailedText, e));
        }
    };

    if (type == "modal:clone-node-options:submit") {
        guarded(KolvaModalKind::CloneNodeOptions, [&] { _submitCloneOptions(message); });
        return true;
    }
    if (type == "modal:clone-node-options:cancel") {
        guarded(KolvaModalKind::CloneNodeOptions, [&] { close(); });
        return true;
    }
    if (type == "modal:markdown-export-options:submit") {
        guarded(KolvaModalKind::MarkdownExportOptions, [&] { _submitMarkdownExportOptions(message); });
        return true;
    }
    if (type == "modal:markdown-export-options:cancel") {
        guarded(KolvaModalKind::MarkdownExportOptions, [&] {
            if (KolvaWindowBase::s_isWindow(m_notifyWindow))
                KolvaWindowBase::s_postMessage(m_notifyWindow, WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_CANCEL);
            close();
        });
        return true;
    }
    if (type == "modal:markdown-import-options:submit") {
        guarded(KolvaModalKind::MarkdownImportOptions, [&] { _submitMarkdownImportOptions(message); });
        return true;
    }
    if (type == "modal:markdown-import-options:cancel") {
        guarded(KolvaModalKind::MarkdownImportOptions, [&] {
            if (KolvaWindowBase::s_isWindow(m_notifyWindow))
                KolvaWindowBase::s_postMessage(m_notifyWindow, WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_CANCEL);
            close();
        });
        return true;
    }
    if (type == "modal:confirm-dialog:submit") {
        guarded(KolvaModalKind::ConfirmDialog, [&] { _submitConfirm(); });
        return true;
    }
    if (type == "modal:confirm-dialog:cancel") {
        guarded(KolvaModalKind::ConfirmDialog, [&] { _cancelConfirm(); });
        return true;
    }
    if (type == "modal:about:close") {
        // The about box closes only under its own token; a stale close is claimed and dropped.
        if (isPending(KolvaModalKind::About))
            close();
        return true;
    }
    return false;
}

void KolvaModalView::_submitCloneOptions(const nlohmann::json& message)
{
    const nlohmann::json& payload = s_payloadObject(message, "invalid clone node options payload.");
    KolvaCloneNodeOptions options;
    options.cloneSetting = s_readFlag(payload, "cloneSetting", true, "invalid clone option.");
    options.cloneManuscripts = s_readFlag(payload, "cloneManuscripts", true, "invalid clone option.");
    options.cloneBinder = s_readFlag(payload, "cloneBinder", true, "invalid clone option.");
    // The settings are always copied, so the page's unchecked box is refused and the dialog stays
    // open with the reason on its error line.
    if (!options.cloneSetting)
        throw std::runtime_error("リビジョンの設定は保持する必要があります。");
    if (m_cloneRevisionIndex == KOLVA_NO_NODE)
        throw std::runtime_error("複製対象ノードが不正です。");
    const KolvaWindowHandle notify = m_notifyWindow;
    if (!KolvaWindowBase::s_isWindow(notify))
        throw std::runtime_error("複製先ビューが見つかりません。");

    // The token must be read before openProgress, because that call clears every kind and then
    // stores this same value as the progress token.
    const uint64_t token = pendingToken(KolvaModalKind::CloneNodeOptions);
    auto request = std::make_unique<KolvaCloneNodeRequest>();
    request->nodeIndex = m_cloneRevisionIndex;
    request->progressToken = token;
    request->options = options;
    // The dialog becomes the job's progress window under the same token; the receiver
    // ends it when the job ends.
    openProgress(token, "ノード複製", "選択ノードと子孫を複製しています。", notify);
    // If the post fails, the progress window just opened is closed and the refusal is raised to
    // the guarded handler.
    if (!s_postRecord(notify, WM_KOLVA_MODAL_CLONE_OPTIONS_SUBMIT, std::move(request))) {
        close();
        throw std::runtime_error("ノード複製処理の開始に失敗しました。");
    }
}

void KolvaModalView::_submitMarkdownExportOptions(const nlohmann::json& message)
{
    const char* refusal = "invalid markdown export option.";
    const nlohmann::json& payload = s_payloadObject(message, "invalid markdown export options payload.");
    auto answer = std::make_unique<KolvaMarkdownExportOptionsAnswer>();
    answer->token = pendingToken(KolvaModalKind::MarkdownExportOptions);
    answer->usePreviousSyncTarget = s_readFlag(payload, "usePreviousSyncTarget", false, refusal);
    // The previous target forces sync without a timestamp root, and the page's other two flags are
    // not read at all.
    if (answer->usePreviousSyncTarget) {
        answer->createTimestampRoot = false;
        answer->syncFolder = true;
    } else {
        answer->createTimestampRoot = s_readFlag(payload, "createTimestampRoot", true, refusal);
        answer->syncFolder = s_readFlag(payload, "syncFolder", false, refusal);
    }
    // The skip flag is read only when syncing. For example, with syncFolder false, even a
    // malformed skipSyncBackup value is not refused.
    answer->skipSyncBackup = answer->syncFolder && s_readFlag(payload, "skipSyncBackup", false, refusal);
    if (answer->createTimestampRoot && answer->syncFolder)
        throw std::runtime_error("フォルダー同期はタイムスタンプ付きフォルダーを作成しない場合だけ有効です。");
    if (!KolvaWindowBase::s_isWindow(m_notifyWindow))
        throw std::runtime_error("エクスポート元ビューが見つかりません。");
    if (!s_postRecord(m_notifyWindow, WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT, std::move(answer))) {
        close();
        throw std::runtime_error("Markdownエクスポート処理の開始に失敗しました。");
    }
    // The answer already carries its token, so clearing the dialog here does not affect the
    // receiver.
    close();
}

void KolvaModalView::_submitMarkdownImportOptions(const nlohmann::json& message)
{
    const char* refusal = "invalid markdown import option.";
    const nlohmann::json& payload = s_payloadObject(message, "invalid markdown import options payload.");
    // The target window is checked before any option is read, so a missing receiver is reported
    // first.
    if (!KolvaWindowBase::s_isWindow(m_notifyWindow))
        throw std::runtime_error("インポート元ビューが見つかりません。");
    auto answer = std::make_unique<KolvaMarkdownImportOptionsAnswer>();
    answer->token = pendingToken(KolvaModalKind::MarkdownImportOptions);
    answer->options.writeBeginAtFrontMatterKey = s_readText(payload, "writeBeginAtFrontMatterKey", refusal);
    answer->options.writeEndAtFrontMatterKey = s_readText(payload, "writeEndAtFrontMatterKey", refusal);
    answer->options.removeFrontMatter = s_readFlag(payload, "removeFrontMatter", false, refusal);
    if (!s_postRecord(m_notifyWindow, WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT, std::move(answer))) {
        close();
        throw std::runtime_error("Markdownインポート処理の開始に失敗しました。");
    }
    close();
}

void KolvaModalView::_submitConfirm()
{
    const KolvaWindowHandle notify = m_notifyWindow;
    if (!KolvaWindowBase::s_isWindow(notify))
        throw std::runtime_error("確認元ビューが見つかりません。");
    // The token is read before openProgress can clear it. Without continueWithProgress, the
    // confirm dialog stays pending under this token for the receiver to end.
    const uint64_t token = pendingToken(KolvaModalKind::ConfirmDialog);
    auto answer = std::make_unique<KolvaConfirmDialogAnswer>();
    answer->token = token;
    answer->confirmKind = m_confirmKind; // the page's copy is not trusted
    if (m_continueWithProgress) {
        // Copies: opening the progress window clears the confirm dialog's state.
        const std::string title = m_progressTitle;
        const std::string text = m_progressText;
        openProgress(token, title, text, notify);
    }
    if (!s_postRecord(notify, WM_KOLVA_MODAL_CONFIRM_SUBMIT, std::move(answer))) {
        close();
        throw std::runtime_error("確認後の処理開始に失敗しました。");
    }
    // The receiver owns the modal under this token from now on and ends it.
}

void KolvaModalView::_cancelConfirm()
{
    auto answer = std::make_unique<KolvaConfirmDialogAnswer>();
    // The token is read before close clears it. A failed post or a missing window is not reported,
    // and the dialog closes regardless.
    answer->token = pendingToken(KolvaModalKind::ConfirmDialog);
    answer->confirmKind = m_confirmKind;
    if (KolvaWindowBase::s_isWindow(m_notifyWindow))
        s_postRecord(m_notifyWindow, WM_KOLVA_MODAL_CONFIRM_CANCEL, std::move(answer));
    close();
}
