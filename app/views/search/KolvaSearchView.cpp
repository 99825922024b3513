// The search tab's view: message dispatch, the search run, opening a result and the focus
// request.
#include "views/search/KolvaSearchView.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"

#include "core/KolvaFailureCause.h"
#include "core/KolvaGuidText.h"
#include "platform/KolvaDebugOutput.h"
#include "store/search/KolvaSearchRunner.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QWebEngineView>

#include <stdexcept>

KolvaSearchView::KolvaSearchView(KolvaApp* app, QWidget* parent, std::string pageName)
    : KolvaWebViewBase(app, parent, "search", std::move(pageName))
{
    // Each page message "type" selects one handler here; a null entry lists the type without doing
    // anything for it, and search:fetch-more runs the same search as search:request with append
    // set to true.
    setMessageTable({
        .label = "SEARCH",
        .errorType = "search:error",
        .handlers =
            {
                {"ready", [this](const nlohmann::json&) { _ready(); }},
                {"search:request", [this](const nlohmann::json& message) { _runSearch(message, false); }},
                {"search:fetch-more", [this](const nlohmann::json& message) { _runSearch(message, true); }},
                // Every search ends inside the handler that started it, so a cancel always
                // comes after the answer it meant: there is nothing left to stop.
                {"search:cancel",
                 [this](const nlohmann::json& message) {
                     // The searchId is echoed back as a string, or "" when the cancel carried
                     // none.
                     _postWebJsonMessage(
                         {{"type", "search:cancelled"}, {"searchId", message.value("searchId", std::string())}});
                 }},
                {"search:open-result", [this](const nlohmann::json& message) { _openResult(message); }},
                // The page's own menu needs nothing of the host.
                {"menu:request", nullptr},
                {"menu:action", nullptr},
            },
    });
}

KolvaSearchView::~KolvaSearchView() = default;

std::unique_ptr<KolvaSearchView> KolvaSearchView::createInstance(KolvaApp* app, QWidget* parent)
{
    // "search" names the page this factory loads; the protected constructor lets another page name
    // be given.
    std::unique_ptr<KolvaSearchView> view(new KolvaSearchView(app, parent, "search"));
    // Without a theme palette the background colour is left unset here; either way it is set
    // before the view is shown and its web view set up.
    if (const KolvaThemePalette* palette = app->currentThemePalette())
        view->setBackgroundColor(palette->color(30));
    view->show();
    view->setupWebView();
    return view;
}

void KolvaSearchView::focusQuery(const std::string& query)
{
    // The widget takes focus before the web view; with no web view yet the call returns after that
    // and posts nothing.
    if (!hasFocus())
        setFocus(Qt::OtherFocusReason);
    if (!webView())
        return;
    webView()->setFocus(Qt::OtherFocusReason);
    nlohmann::json message{{"type", "search:focus-query"}};
    if (KolvaWorkspaceSession* session = m_app->session()) {
        // A negative current node index becomes kNoNodeIndex, so the default scope is computed
        // with no current node; without a session the message carries no scope at all.
        const int32_t current = m_app->currentNodeIndex();
        message["scope"] = KolvaSearchRunner::s_scopeText(KolvaSearchRunner::s_defaultSearchScope(
            session->outlineState(), current < 0 ? kNoNodeIndex : static_cast<uint32_t>(current)));
    }
    // An empty query is left out of the message.
    if (!query.empty())
        message["query"] = query;
    // A failed post is thrown to the caller as runtime_error rather than reported to the page.
    if (!postWebMessage(toWebMessageString(message)))
        throw std::runtime_error("WebView is not initialized.");
}

void KolvaSearchView::_ready()
{
    s_debugOutput("\nSEARCH VIEW READY!!\n");
    // A theme failure is reported to the page but stops nothing else: the web view is still shown
    // and readiness still reported.
    try {
        applyPaletteTheme(0xFCF8EF);
    } catch (const std::exception& e) {
        _postWebJsonMessage({{"type", "search:error"}, {"text", s_failureText("検索画面を表示できませんでした。", e)}});
    }
    if (webView())
        webView()->show();
    reportReady();
}

void KolvaSearchView::_runSearch(const nlohmann::json& request, bool append)
{
    // A searchId of another type throws here: the failure is reported without one.
    const std::string searchId = request.value("searchId", std::string());
    // Without a session an error carrying the request's searchId is posted and no search runs.
    KolvaWorkspaceSession* session = m_app->session();
    if (!session) {
        _postWebJsonMessage({{"type", "search:error"}, {"searchId", searchId}, {"text", "保管庫が開かれていません。"}});
        return;
    }
    const int32_t current = m_app->currentNodeIndex();
    // A runner is made per request over the session's vault and outline state, so nothing from
    // earlier searches is kept here; the request's own parameters and the current node decide the
    // answer.
    const KolvaSearchRunner runner(*session->vault(), *session->outlineState());
    _postWebJsonMessage(runner.run(request, current < 0 ? kNoNodeIndex : static_cast<uint32_t>(current), append));
}

void KolvaSearchView::_openResult(const nlohmann::json& request)
{
    // An empty or missing nodeId is reported as an error with the request's searchId, and nothing
    // is opened.
    const std::string nodeId = KolvaSearchRunner::s_readSearchString(request, "nodeId");
    if (nodeId.empty()) {
        _postWebJsonMessage({{"type", "search:error"},
                             {"searchId", KolvaSearchRunner::s_readSearchString(request, "searchId")},
                             {"text", "検索結果のnodeIdが空です。"}});
        return;
    }
    const GUID id = s_guidFromString(nodeId);
    const std::string query = KolvaSearchRunner::s_readSearchString(request, "query");
    // Without an owner callback the result is parsed and then dropped.
    if (m_onOpenResult)
        m_onOpenResult(id, query);
}
