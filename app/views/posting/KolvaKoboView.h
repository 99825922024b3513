// The contest (公募) page: shown in place of the editor while the pane's node belongs to the
// contest tree (KoboRoot, Kobo, its two folders, KoboEntry made without a posting site,
// KoboEvent). The page protocol and the vault work are KolvaKoboPageHandler's; this view
// carries the page, created hidden, and reports ready like every own page.
//
// Threads: UI thread only.
#pragma once

#include "io/posting/KolvaKoboPageHandler.h"
#include "views/posting/KolvaPostingPageViewBase.h"

#include <memory>

class KolvaKoboView : public KolvaPostingPageViewBase {
    Q_OBJECT

public:
    // The page's own host name; the side pane's copy gets "kobo-side".
    static std::unique_ptr<KolvaKoboView> createInstance(KolvaApp* app, QWidget* parent, std::string host = "kobo");
    ~KolvaKoboView() override;

    void setNodeIndex(uint32_t nodeIndex) { m_handler.setNodeIndex(nodeIndex); }
    uint32_t nodeIndex() const { return m_handler.nodeIndex(); }
    // Posts the dashboard of the node (nothing before the page exists or without a node).
    void showDashboard() { m_handler.showDashboard(); }
    void postStatus(const std::string& message) { m_handler.postStatus(message); }
    void postError(const std::string& message) { m_handler.postError(message); }
    KolvaKoboPageHandler& handler() { return m_handler; }

protected:
    KolvaKoboView(KolvaApp* app, QWidget* parent, std::string host);
    void onWebMessageReceived(const std::string& text) override;
    bool _requestPageFlush(uint64_t requestId) override { return m_handler.requestFlush(requestId); }
    void _postPageReset() override { m_handler.postReset(); }
    std::string _storePageDraft() override { return m_handler.storeDraft(); }
    bool _pageHoldsDraft() const override { return m_handler.hasDraft(); }
    const char* _pageTitle() const override { return "公募"; }

private:
    KolvaKoboPageHandler m_handler;
};
