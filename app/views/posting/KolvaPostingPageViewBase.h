// What the contest, posting-site and publication-search views share: each carries one of
// the program's own pages and lends its page handler (lib/io/posting) the page, the
// session, the clipboard, the owning pane's node history and the URL openers. The handlers
// hold the protocol; this class only carries it out on the window side.
//
// The form pages are asked to flush before the window, the vault or the pane's node goes
// (flushForms, beside the editors' save gate): the answer reaches the asker as
// WM_KOLVA_SAVE_IF_DIRTY_RESULT like an editor's. A busy page is waited for as long as its
// renderer runs; a page whose renderer ends has its fields stored from the copy its view
// holds ("<area>:draft") and counts as answered; one that stays silent past the page limit
// is answered unanswered, naming the page, when its view holds a copy of unsaved fields (else
// as saved: every page on a renderer falls silent when one of them hangs).
//
// URLs leave only as http or https, parsed here whatever the vault stored; anything else is
// refused with "URLをブラウザーで開けませんでした。".
//
// Threads: UI thread only.
#pragma once

#include "io/posting/IKolvaPostingPageHost.h"
#include "webview/KolvaWebViewBase.h"

#include <QUrl>

#include <map>
#include <string>

class KolvaPostingPageViewBase : public KolvaWebViewBase, public IKolvaPostingPageHost {
    Q_OBJECT

public:
    ~KolvaPostingPageViewBase() override;

    // Posts "ui:font" when the page exists and both families are set.
    void postFont();

    // The http or https URL the text names; "URLをブラウザーで開けませんでした。" otherwise.
    static QUrl s_webUrlOrThrow(const std::string& url);

    // ---- IKolvaPostingPageHost ----
    KolvaWorkspaceSession* pageSession() override;
    bool hasPage() const override { return webView() != nullptr; }
    bool postToPage(const nlohmann::json& message) override;
    void applyPageThemeAndFont() override;
    void finishPageReady() override;
    void openNodeFromPage(uint32_t nodeIndex) override;
    void openUrlInBrowserPane(const std::string& url, uint32_t nodeIndex) override;
    void openUrlExternally(const std::string& url) override;
    void copyTextToClipboard(const std::string& text) override;
    std::string readClipboardText() override;
    void traceLine(const std::string& line) override;
    void onFlushAnswered(uint64_t requestId, const std::string& failure) override;

    // Asks the page to save every field typed since its last confirmed save; the answer goes
    // to notify (for a page whose renderer has just ended, the outcome of storing the view's
    // copy of its fields). False when the page is not ready (nothing to save, nothing awaited).
    bool flushForms(uint64_t requestId, KolvaWindowHandle notify);
    // Stores the fields the page last said were typed and not saved (best effort); "" when
    // stored or none, else the first failure.
    std::string storeDraft();
    // The vault closed: the page forgets its dashboard and whatever was typed for it.
    void resetPage();

    // The CSS font families of the text and of fixed-pitch text; set by the owning pane before postFont.
    std::string m_uiFontFamily;
    std::string m_fixedFontFamily;

protected:
    KolvaPostingPageViewBase(KolvaApp* app, QWidget* parent, std::string host, std::string pageName);

    // The page handler's flush request and reset (pages without a form save nothing).
    virtual bool _requestPageFlush(uint64_t requestId) = 0;
    virtual void _postPageReset() = 0;
    // The page handler's store of the page's copy of its unsaved fields, and whether it holds any.
    virtual std::string _storePageDraft() { return {}; }
    virtual bool _pageHoldsDraft() const { return false; }
    // The page's name in the user's words ("公募"), for the message of a page that stopped answering.
    virtual const char* _pageTitle() const = 0;

    void onRendererGone() override;
    void onPageSilent() override;

private:
    // Posts the answer of one awaited flush and forgets it; nothing when it was answered.
    void _answerFlush(uint64_t requestId, const std::string& failure, bool unanswered = false);
    void _answerAllFlushes(const std::string& failure, bool unanswered);

    // Flushes asked of the page and not answered yet, with whom to tell.
    std::map<uint64_t, KolvaWindowHandle> m_pendingFlushes;
};
