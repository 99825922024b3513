// The publication search tab (投稿検索) of the side pane: a search over every registration
// of the vault's posting sites. The page protocol and the search are
// KolvaPublicationSearchPageHandler's; this view carries the page, created visible.
//
// Threads: UI thread only.
#pragma once

#include "io/posting/KolvaPublicationSearchPageHandler.h"
#include "views/posting/KolvaPostingPageViewBase.h"

#include <memory>

class KolvaPublicationSearchView : public KolvaPostingPageViewBase {
    Q_OBJECT

public:
    static std::unique_ptr<KolvaPublicationSearchView> createInstance(KolvaApp* app, QWidget* parent);
    ~KolvaPublicationSearchView() override;

    // Keyboard focus into the page's search field, after refreshing the site list.
    void focusQuery();
    void postOptions() { m_handler.postOptions(); }
    KolvaPublicationSearchPageHandler& handler() { return m_handler; }

protected:
    KolvaPublicationSearchView(KolvaApp* app, QWidget* parent);
    void onWebMessageReceived(const std::string& text) override;
    // The search form stores nothing: there is nothing to flush.
    bool _requestPageFlush(uint64_t) override { return false; }
    void _postPageReset() override;
    const char* _pageTitle() const override { return "投稿検索"; }

private:
    KolvaPublicationSearchPageHandler m_handler;
};
