// What the page handlers of the contest, posting-site and publication-search pages need of
// the view that carries their page. The handlers hold the protocol and the vault work; the
// view supplies the page, the window-side effects and the session, so the handlers run and
// are tested without a browser.
//
// Threads: UI thread only, like the views.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

class KolvaWorkspaceSession;

class IKolvaPostingPageHost {
public:
    virtual ~IKolvaPostingPageHost() = default;

    // The open vault's session; null while none is open.
    virtual KolvaWorkspaceSession* pageSession() = 0;
    // Whether the page's browser exists (posts do nothing before).
    virtual bool hasPage() const = 0;
    // Posts one message as compact JSON text; false when it could not be posted.
    virtual bool postToPage(const nlohmann::json& message) = 0;
    // First half of the ready handshake: the theme ("ui:theme") and the fonts ("ui:font").
    virtual void applyPageThemeAndFont() = 0;
    // Last half: the page becomes visible and the start-up gate hears that it is ready.
    virtual void finishPageReady() = 0;
    // Selects the node (all ones allowed) in the main pane and focuses its page.
    virtual void openNodeFromPage(uint32_t nodeIndex) = 0;
    // The routing decision is the handler's; these only open. Each refuses anything but an
    // http or https URL with "URLをブラウザーで開けませんでした。".
    virtual void openUrlInBrowserPane(const std::string& url, uint32_t nodeIndex) = 0;
    virtual void openUrlExternally(const std::string& url) = 0;
    // The clipboard bridge (UTF-8 text).
    virtual void copyTextToClipboard(const std::string& text) = 0;
    virtual std::string readClipboardText() = 0;
    // A diagnostic line for the developer.
    virtual void traceLine(const std::string& line) = 0;
    // The page answered a flush the handler asked for: failure is empty when every field it
    // held was stored, else the first failure's text.
    virtual void onFlushAnswered(uint64_t requestId, const std::string& failure)
    {
        (void)requestId;
        (void)failure;
    }
};
