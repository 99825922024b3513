// The side pane's tool view base: set-up, posts, fonts, the worker and the page messages
// both tool pages share.
#include "views/manuscript/KolvaSideToolViewBase.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"

#include "platform/KolvaDebugOutput.h"

#include <stdexcept>

namespace {

// The background used when the app has no theme palette; it is also the fallback passed to
// applyPaletteTheme on ready.
constexpr uint32_t kPageColor = 0xF5F1E8;

} // namespace

KolvaSideToolViewBase::KolvaSideToolViewBase(KolvaApp* app, QWidget* parent, const Page& page,
                                             std::map<std::string, MessageTable::Handler> handlers)
    : KolvaWebViewBase(app, parent, page.name, page.name)
    , m_name(page.name)
    , m_sendFailedText(page.sendFailedText)
{
    // The trace prefix is built once and copied into the lambda, so the lambda does not need this.
    const std::string pageErrorLine = "\n" + page.label + " PAGE ERROR!!\n";
    const auto tracePageError = [pageErrorLine](const nlohmann::json& message) {
        s_debugOutput(pageErrorLine + message.dump() + "\n");
    };
    // emplace leaves an existing key alone, so a view that registers one of these types keeps its
    // own handler. The null menu handlers make those messages accepted and ignored instead of
    // invalid.
    handlers.emplace("menu:request", nullptr);
    handlers.emplace("menu:action", nullptr);
    handlers.emplace("web-error", tracePageError);
    handlers.emplace("web-unhandledrejection", tracePageError);
    setMessageTable({
        .label = page.label,
        .invalidText = page.invalidText,
        .errorType = page.failureReply.empty() ? std::string() : m_name + ":error",
        .errorMember = "message",
        .errorText = page.failureReply,
        .ready = [this] { _onReady(); },
        .handlers = std::move(handlers),
    });
}

KolvaSideToolViewBase::~KolvaSideToolViewBase()
{
    // Joining here keeps the worker from outliving the view that holds its handle.
    _joinWorker();
}

void KolvaSideToolViewBase::setUpView()
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    setBackgroundColor(palette ? palette->color(30) : kPageColor);
    setCursor(Qt::ArrowCursor);
    setupWebView();
}

void KolvaSideToolViewBase::_post(const nlohmann::json& payload)
{
    // With no browser the post is dropped; a post that fails throws, so callers in a page handler
    // turn it into the table's error handling.
    if (!webView())
        return;
    if (!postReportedJson(payload))
        throw std::runtime_error(m_sendFailedText);
}

void KolvaSideToolViewBase::_postError(const std::string& message)
{
    _post({{"type", m_name + ":error"}, {"message", message}});
}

void KolvaSideToolViewBase::postEmpty(const std::string& message)
{
    _post({{"type", m_name + ":empty"}, {"message", message}});
}

void KolvaSideToolViewBase::postFont()
{
    if (!webView() || m_fontFamily.empty() || m_fixedFontFamily.empty())
        return;
    _post({{"type", "ui:font"}, {"fontFamily", m_fontFamily}, {"fixedFontFamily", m_fixedFontFamily}});
}

void KolvaSideToolViewBase::waitForJob()
{
    _joinWorker();
}

void KolvaSideToolViewBase::_joinWorker()
{
    if (m_workerThread)
        m_workerThread.join();
}

void KolvaSideToolViewBase::_onReady()
{
    // Theme and fonts go out before the view's own onPageReady, so the page has its look before
    // its first context arrives.
    applyPaletteTheme(kPageColor);
    postFont();
    showPageReady();
    onPageReady();
}
