// The full-text search tab of the side pane: a web view over the search page. The page sends
// one request per result page; the view answers it at once, on the UI thread, through
// KolvaSearchRunner (scope from the main pane's current node, the vault search, rows with
// snippets), opens a chosen result through its owner and pre-fills the page when a search
// starts from the title strip, the editor or the tree.
//
// Page protocol (JSON object texts with a string "type"):
//   page -> view: "ready", "search:request" / "search:fetch-more" (KolvaSearchRunner.h),
//     "search:cancel" {searchId}, "search:open-result" {searchId, nodeId, query, index},
//     "menu:request" / "menu:action" (ignored)
//   view -> page: "ui:theme", "search:results" / "search:append", "search:cancelled"
//     {searchId}, "search:error" {searchId?, text}, "search:focus-query" {scope?, query?}
// The view keeps no search state: every request carries its parameters and cursor.
//
// Threads: UI thread only.
#pragma once

#include "webview/KolvaWebViewBase.h"

#include "platform/KolvaGuid.h"

#include <functional>
#include <memory>
#include <string>

class KolvaSearchView : public KolvaWebViewBase {
    Q_OBJECT

public:
    static std::unique_ptr<KolvaSearchView> createInstance(KolvaApp* app, QWidget* parent);
    ~KolvaSearchView() override;

    // Puts the keyboard focus into the page's query field, with the query (when not empty)
    // and the main pane's default scope (while a vault is open). The search is not started.
    void focusQuery(const std::string& query);

    // Asked to open a result (identifier, query of a body search or ""); set by the owner.
    std::function<void(const GUID& nodeId, const std::string& query)> m_onOpenResult;

protected:
    // pageName: "search"; tests may give a scripted page.
    KolvaSearchView(KolvaApp* app, QWidget* parent, std::string pageName);

private:
    void _ready();
    void _runSearch(const nlohmann::json& request, bool append);
    void _openResult(const nlohmann::json& request);
};
