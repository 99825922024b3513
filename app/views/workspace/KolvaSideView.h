// The right workspace pane: a main pane (KolvaMainView) with a tab strip on top. Tab 0
// shows the pane's own tree over a filtered view state derived from the main pane's rows,
// around the main pane's current node (the context); tabs 1 to 8 each fill the pane below
// the strip with a tool page once that page exists. The tool pages work on the main pane's
// current node.
//
// Settings: "side-view.splitter.pos" and "side-view-state.editorRowsCols", as the main
// pane's.
//
// UI thread only.
#pragma once

#include "views/workspace/KolvaMainView.h"

#include <memory>
#include <string>

class KolvaFilteredViewState;
class KolvaSearchView;
class KolvaSideViewHeader;

// "No node" for the tab strip's browser tab.
inline constexpr uint32_t kNoSideNodeIndex = ~0u;

class KolvaSideView : public KolvaMainView {
    Q_OBJECT

public:
    static std::unique_ptr<KolvaSideView> createInstance(KolvaApp* app, QWidget* parent, const QRect& rect);
    ~KolvaSideView() override;

    void attachWorkspace() override;
    void detachWorkspace() override;
    void closeWorkspace() override;
    void applyFonts(const std::string& uiFontFamily) override;
    void applyTheme() override;
    void layout() override;
    void syncContextNode(uint32_t nodeIndex) override;
    void onOutlineChanged(uint32_t flags) override;
    const char* surfaceName() const override { return "side"; }

    // The main pane's current node becomes the context of the filtered rows.
    void setContextNode(uint32_t nodeIndex);
    uint32_t contextNodeIndex() const { return m_contextNodeIndex; }
    // The main pane's view state, set by the frame before the attach.
    void setSourceViewState(IKolvaTreeViewState* source) { m_sourceViewState = source; }
    // Changes the filter only when it differs.
    void setDisplayMode(KolvaViewStateDisplayMode mode);
    // Makes the main pane's current node current here ("メインビューと同期").
    void syncWithMainView();
    // The main pane's current node (none without a main pane).
    uint32_t mainCurrentNodeIndex() const;

    // The nine tabs' show operations.
    void showTreeTab();
    void showSearchTab(const std::string& query);
    void showPublicationSearchTab();
    void showMetricsTab();
    void showProofreadingTab();
    void showConsultationTab();
    void showVerticalPreviewTab();
    void showManuscriptOutputTab(uint32_t nodeIndex, const std::string& format);
    void showBrowserTab(const std::string& url, uint32_t nodeIndex);

    KolvaSideViewHeader* tabStrip() const { return m_tabStrip.get(); }
    KolvaSearchView* searchView() const { return m_searchView.get(); }
    bool metricsActive() const { return m_metricsActive; }
    bool proofreadingActive() const { return m_proofreadingActive; }
    bool verticalPreviewActive() const { return m_verticalPreviewActive; }
    // Whether the tree tab's children (breadcrumbs and the tree) are shown.
    bool treeTabShown() const { return m_treeTabShown; }

private:
    KolvaSideView(KolvaApp* app, QWidget* parent);

    KolvaFilteredViewState* _filteredViewState() const;
    // The common start of the tool tabs; false when nothing may happen.
    bool _beginToolTab(uint32_t index, bool needsPage, bool hasPage);
    void _setTreeTabChildrenVisible(bool visible);
    void _disableVerticalPreview();

    std::unique_ptr<KolvaSideViewHeader> m_tabStrip;
    // The tool pages: shown one at a time below the tab strip.
    std::unique_ptr<KolvaSearchView> m_searchView;
    uint32_t m_contextNodeIndex = kNoNodeIndex;
    IKolvaTreeViewState* m_sourceViewState = nullptr;
    bool m_verticalPreviewActive = false;
    bool m_metricsActive = false;
    bool m_proofreadingActive = false;
    bool m_treeTabShown = true;
};
