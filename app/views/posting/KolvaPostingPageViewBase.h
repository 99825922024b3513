// What the contest, posting-site and publication-search views share: each carries one of
// the program's own pages and lends its page handler (lib/io/posting) the page, the
// session, the clipboard, the owning pane's node history and the URL openers. The handlers
// hold the protocol; this class only carries it out on the window side.
//
// URLs leave only as http or https, parsed here whatever the vault stored; anything else is
// refused with "URLをブラウザーで開けませんでした。".
//
// Threads: UI thread only.
#pragma once

#include "io/posting/IKolvaPostingPageHost.h"
#include "webview/KolvaWebViewBase.h"

#include <QUrl>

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
    void postMouseNavigation(bool back) override;
    void traceLine(const std::string& line) override;

    // The CSS font families of the text and of fixed-pitch text; set by the owning pane before postFont.
    std::string m_uiFontFamily;
    std::string m_fixedFontFamily;

protected:
    KolvaPostingPageViewBase(KolvaApp* app, QWidget* parent, std::string host, std::string pageName);
};
