// The publication search page's view.
#include "views/posting/KolvaPublicationSearchView.h"

#include <QWebEngineView>

#include <stdexcept>

// The base is given "publication-search" as both host and page name; the handler is bound to this
// view.
KolvaPublicationSearchView::KolvaPublicationSearchView(KolvaApp* app, QWidget* parent)
    : KolvaPostingPageViewBase(app, parent, "publication-search", "publication-search")
    , m_handler(*this)
{
}

KolvaPublicationSearchView::~KolvaPublicationSearchView() = default;

std::unique_ptr<KolvaPublicationSearchView> KolvaPublicationSearchView::createInstance(KolvaApp* app,
                                                                                       QWidget* parent)
{
    std::unique_ptr<KolvaPublicationSearchView> view(new KolvaPublicationSearchView(app, parent));
    // setupWebView runs while the view is shown, and the view is not hidden afterwards.
    view->show();
    view->setupWebView();
    return view;
}

void KolvaPublicationSearchView::focusQuery()
{
    // Focus moves to this widget first; with no web view yet the call stops there and nothing is
    // posted to the page.
    if (!hasFocus())
        setFocus(Qt::OtherFocusReason);
    if (!webView())
        return;
    webView()->setFocus(Qt::OtherFocusReason);
    // The options are posted before the focus request, so the page refreshes its site list first;
    // a failed focus post throws runtime_error to the caller.
    m_handler.postOptions();
    if (!postToPage({{"type", "publication-search:focus-query"}}))
        throw std::runtime_error("PostWebMessageAsString failed.");
}

void KolvaPublicationSearchView::onWebMessageReceived(const std::string& text)
{
    m_handler.handleMessage(text);
}

void KolvaPublicationSearchView::_postPageReset()
{
    // The sites, the query and the results belonged to the vault that closed.
    if (webView() && isPageReady())
        postToPage({{"type", "publication-search:reset"}});
}
