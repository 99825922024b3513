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

class KolvaConsultationView2;
class KolvaFilteredViewState;
class KolvaManuscrptsMetricsView;
class KolvaManuscriptOutputView;
class KolvaPostingSiteBrowserView;
class KolvaProofreadingView;
class KolvaPublicationSearchView;
class KolvaSearchView;
class KolvaSideViewHeader;
class KolvaVerticalPreviewView;

// "No node" for the tab strip's browser tab.
inline constexpr uint32_t kNoSideNodeIndex = ~0u;

class KolvaSideView : public KolvaMainView {
    Q_OBJECT

public:
    static std::unique_ptr<KolvaSideView> createInstance(KolvaApp* app, QWidget* parent, const QRect& rect);
    ~KolvaSideView() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;
    void attachWorkspace() override;
    void detachWorkspace() override;
    void closeWorkspace() override;
    void applyFonts(const std::string& fontFamily, const std::string& uiFontFamily, const std::string& fixedFontFamily,
                    uint32_t fontSizePx) override;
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

    // While the proofreading tab is shown: the node and its ManuscriptsRoot become the
    // proofreading page's context.
    void updateProofreadingContext(uint32_t nodeIndex);

    KolvaSideViewHeader* tabStrip() const { return m_tabStrip.get(); }
    KolvaVerticalPreviewView* verticalPreviewView() const { return m_verticalPreviewView.get(); }
    KolvaManuscrptsMetricsView* metricsView() const { return m_metricsView.get(); }
    // The main pane's current node changed (force false) or its writing period was edited
    // (force true): the metrics page follows while its tab is shown.
    void followMainNodeInMetrics(uint32_t nodeIndex, bool force);
    KolvaManuscriptOutputView* manuscriptOutputView() const { return m_manuscriptOutputView.get(); }
    KolvaProofreadingView* proofreadingView() const { return m_proofreadingView.get(); }
    KolvaSearchView* searchView() const { return m_searchView.get(); }
    KolvaPublicationSearchView* publicationSearchView() const { return m_publicationSearchView.get(); }
    KolvaPostingSiteBrowserView* browserView() const { return m_browserView.get(); }
    // Null while the consultation page is not part of the build.
    KolvaConsultationView2* consultationView() const { return m_consultationView.get(); }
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
    // Hides every tool page but the one of shownTab (kNoToolTab: all of them).
    void _hideToolPages(uint32_t shownTab);
    KolvaEditorView* _mainEditor() const;

    static constexpr uint32_t kMetricsTab = 3;
    static constexpr uint32_t kVerticalPreviewTab = 6;
    static constexpr uint32_t kNoToolTab = ~0u;

    std::unique_ptr<KolvaSideViewHeader> m_tabStrip;
    std::unique_ptr<KolvaVerticalPreviewView> m_verticalPreviewView;
    std::unique_ptr<KolvaManuscrptsMetricsView> m_metricsView;
    // Shows the manuscript tool page of the tab (output 7, proofreading 4) and hides the other.
    void _showManuscriptToolPages(uint32_t index);
    uint32_t _proofreadingRootOf(uint32_t nodeIndex) const;

    std::unique_ptr<KolvaManuscriptOutputView> m_manuscriptOutputView;
    std::unique_ptr<KolvaProofreadingView> m_proofreadingView;
    // The tool pages: shown one at a time below the tab strip.
    std::unique_ptr<KolvaSearchView> m_searchView;
    std::unique_ptr<KolvaPublicationSearchView> m_publicationSearchView;
    std::unique_ptr<KolvaPostingSiteBrowserView> m_browserView;
    std::unique_ptr<KolvaConsultationView2> m_consultationView;
    uint32_t m_contextNodeIndex = kNoNodeIndex;
    IKolvaTreeViewState* m_sourceViewState = nullptr;
    bool m_verticalPreviewActive = false;
    bool m_metricsActive = false;
    bool m_proofreadingActive = false;
    bool m_treeTabShown = true;
};
