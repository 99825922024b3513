// The posting-site page's view.
#include "views/posting/KolvaPostingSiteView.h"

KolvaPostingSiteView::KolvaPostingSiteView(KolvaApp* app, QWidget* parent, std::string host)
    : KolvaPostingPageViewBase(app, parent, std::move(host), "posting-site")
    , m_handler(*this)
{
}

KolvaPostingSiteView::~KolvaPostingSiteView() = default;

std::unique_ptr<KolvaPostingSiteView> KolvaPostingSiteView::createInstance(KolvaApp* app, QWidget* parent,
                                                                           std::string host)
{
    std::unique_ptr<KolvaPostingSiteView> view(new KolvaPostingSiteView(app, parent, std::move(host)));
    // The page starts while the window is shown once; the owning pane shows it for its nodes.
    view->show();
    view->setupWebView();
    view->hide();
    return view;
}

void KolvaPostingSiteView::onWebMessageReceived(const std::string& text)
{
    m_handler.handleMessage(text);
}
