// The window side of the posting and contest pages.
#include "views/posting/KolvaPostingPageViewBase.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "platform/KolvaClipboard.h"
#include "platform/KolvaDialogs.h"

#include "platform/KolvaDebugOutput.h"

#include <QWebEngineView>

#include <stdexcept>

namespace {

constexpr const char* kUrlOpenFailed = "URLをブラウザーで開けませんでした。";

} // namespace

KolvaPostingPageViewBase::KolvaPostingPageViewBase(KolvaApp* app, QWidget* parent, std::string host,
                                                   std::string pageName)
    : KolvaWebViewBase(app, parent, std::move(host), std::move(pageName))
{
    const KolvaThemePalette* palette = app->currentThemePalette();
    setBackgroundColor(palette ? palette->color(30) : 0xFFFFFF);
    setCursor(Qt::ArrowCursor);
}

KolvaPostingPageViewBase::~KolvaPostingPageViewBase() = default;

void KolvaPostingPageViewBase::postFont()
{
    if (!webView() || m_uiFontFamily.empty() || m_fixedFontFamily.empty())
        return;
    if (!postToPage({{"type", "ui:font"}, {"fontFamily", m_uiFontFamily}, {"fixedFontFamily", m_fixedFontFamily}}))
        throw std::runtime_error("PostWebMessageAsString failed.");
}

QUrl KolvaPostingPageViewBase::s_webUrlOrThrow(const std::string& url)
{
    // Stored URLs are kept as typed; only what is opened must be a web address.
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        parsed.host().isEmpty())
        throw std::runtime_error(kUrlOpenFailed);
    return parsed;
}

KolvaWorkspaceSession* KolvaPostingPageViewBase::pageSession()
{
    return m_app->session();
}

bool KolvaPostingPageViewBase::postToPage(const nlohmann::json& message)
{
    return postReportedJson(message);
}

void KolvaPostingPageViewBase::applyPageThemeAndFont()
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    applyTheme(palette ? palette->color(30) : 0xFFFFFF);
    postFont();
}

void KolvaPostingPageViewBase::finishPageReady()
{
    if (webView())
        webView()->setVisible(true);
    reportReady();
}

void KolvaPostingPageViewBase::openNodeFromPage(uint32_t nodeIndex)
{
    m_app->openNode(nodeIndex);
}

void KolvaPostingPageViewBase::openUrlInBrowserPane(const std::string& url, uint32_t nodeIndex)
{
    const QUrl checked = s_webUrlOrThrow(url);
    m_app->openPostingSiteBrowser(checked.toString(QUrl::FullyEncoded).toStdString(), nodeIndex);
}

void KolvaPostingPageViewBase::openUrlExternally(const std::string& url)
{
    const QUrl checked = s_webUrlOrThrow(url);
    if (!s_dialogs().openExternalUrl(checked.toString(QUrl::FullyEncoded).toStdString()))
        throw std::runtime_error(kUrlOpenFailed);
}

void KolvaPostingPageViewBase::copyTextToClipboard(const std::string& text)
{
    KolvaClipboard::writeText(this, text);
}

std::string KolvaPostingPageViewBase::readClipboardText()
{
    return KolvaClipboard::readText(this).toStdString();
}

bool KolvaPostingPageViewBase::flushForms(uint64_t requestId, KolvaWindowHandle notify)
{
    if (!s_isWindow(notify))
        throw std::runtime_error("保存結果の通知先が不正です。");
    if (!isPageReady() || !webView())
        return false;
    m_pendingFlushes[requestId] = notify;
    // A page whose renderer has just ended answers nothing: the view stores its copy of the
    // page's fields and answers in its place.
    if (!ensureRendererAlive())
        return true;
    if (!_requestPageFlush(requestId)) {
        m_pendingFlushes.erase(requestId);
        return false;
    }
    watchForAnswers(true);
    return true;
}

std::string KolvaPostingPageViewBase::storeDraft()
{
    return _storePageDraft();
}

void KolvaPostingPageViewBase::onFlushAnswered(uint64_t requestId, const std::string& failure)
{
    _answerFlush(requestId, failure);
}

void KolvaPostingPageViewBase::_answerFlush(uint64_t requestId, const std::string& failure, bool unanswered)
{
    const auto it = m_pendingFlushes.find(requestId);
    if (it == m_pendingFlushes.end())
        return;
    const KolvaWindowHandle notify = it->second;
    m_pendingFlushes.erase(it);
    if (m_pendingFlushes.empty())
        watchForAnswers(false);
    auto result = std::make_unique<KolvaSaveIfDirtyResult>();
    result->requestId = requestId;
    result->succeeded = failure.empty();
    result->message = failure;
    result->unanswered = unanswered;
    // A window gone by now frees the payload with the failed post.
    s_postMessage(notify, WM_KOLVA_SAVE_IF_DIRTY_RESULT, 0, KolvaMessageParam::fromPayload(std::move(result)));
}

void KolvaPostingPageViewBase::_answerAllFlushes(const std::string& failure, bool unanswered)
{
    while (!m_pendingFlushes.empty())
        _answerFlush(m_pendingFlushes.begin()->first, failure, unanswered);
}

void KolvaPostingPageViewBase::onRendererGone()
{
    // Nothing more will come from the page: the fields it last said were typed are stored
    // from the view's copy, and whoever waited hears the outcome.
    _answerAllFlushes(storeDraft(), false);
}

void KolvaPostingPageViewBase::onPageSilent()
{
    // Pages on one renderer fall silent together when one of them hangs: only the page that
    // said it has fields not yet stored holds the asker up, and is the one named.
    if (!_pageHoldsDraft()) {
        traceLine(std::string(_pageTitle()) + ": the page is silent and holds nothing unsaved");
        _answerAllFlushes(std::string(), false);
        return;
    }
    _answerAllFlushes(std::string("「") + _pageTitle() +
                          "」のページが応答しないため、入力した内容を保存できませんでした。しばらく待ってから、もう一度お試しください。",
                      true);
}

void KolvaPostingPageViewBase::resetPage()
{
    // Askers still waiting hear a pass: the fields they waited for belonged to that vault.
    _answerAllFlushes(std::string(), false);
    _postPageReset();
}

void KolvaPostingPageViewBase::traceLine(const std::string& line)
{
    s_debugOutput(line);
}
