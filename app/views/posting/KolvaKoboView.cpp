// The contest page's view.
#include "views/posting/KolvaKoboView.h"

KolvaKoboView::KolvaKoboView(KolvaApp* app, QWidget* parent, std::string host)
    : KolvaPostingPageViewBase(app, parent, std::move(host), "kobo")
    , m_handler(*this)
{
}

KolvaKoboView::~KolvaKoboView() = default;

std::unique_ptr<KolvaKoboView> KolvaKoboView::createInstance(KolvaApp* app, QWidget* parent, std::string host)
{
    std::unique_ptr<KolvaKoboView> view(new KolvaKoboView(app, parent, std::move(host)));
    // The page starts while the window is shown once; the owning pane shows it for its nodes.
    view->show();
    view->setupWebView();
    view->hide();
    return view;
}

void KolvaKoboView::onWebMessageReceived(const std::string& text)
{
    m_handler.handleMessage(text);
}
