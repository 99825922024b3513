// The posting-site (投稿サイト) page: shown in place of the editor while the pane's node is
// the posting-site root, a posting site, a registration, or a contest entry made through a
// posting site. The page protocol and the vault work are KolvaPostingSitePageHandler's;
// this view carries the page, created hidden.
//
// Threads: UI thread only.
#pragma once

#include "io/posting/KolvaPostingSitePageHandler.h"
#include "views/posting/KolvaPostingPageViewBase.h"

#include <memory>

class KolvaPostingSiteView : public KolvaPostingPageViewBase {
    Q_OBJECT

public:
    // The page's own host name; the side pane's copy gets "posting-site-side".
    static std::unique_ptr<KolvaPostingSiteView> createInstance(KolvaApp* app, QWidget* parent,
                                                                std::string host = "posting-site");
    ~KolvaPostingSiteView() override;

    void setNodeIndex(uint32_t nodeIndex) { m_handler.setNodeIndex(nodeIndex); }
    uint32_t nodeIndex() const { return m_handler.nodeIndex(); }
    void showDashboard() { m_handler.showDashboard(); }
    void postStatus(const std::string& message) { m_handler.postStatus(message); }
    void postError(const std::string& message) { m_handler.postError(message); }
    KolvaPostingSitePageHandler& handler() { return m_handler; }

protected:
    KolvaPostingSiteView(KolvaApp* app, QWidget* parent, std::string host);
    void onWebMessageReceived(const std::string& text) override;
    bool _requestPageFlush(uint64_t requestId) override { return m_handler.requestFlush(requestId); }
    void _postPageReset() override { m_handler.postReset(); }
    std::string _storePageDraft() override { return m_handler.storeDraft(); }
    bool _pageHoldsDraft() const override { return m_handler.hasDraft(); }
    const char* _pageTitle() const override { return "投稿サイト"; }

private:
    KolvaPostingSitePageHandler m_handler;
};
