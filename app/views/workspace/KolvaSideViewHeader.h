// The row of tabs at the top of the side pane. It chooses what the pane shows below it:
// the filtered outline tree ("ツリー", whose "▼" button opens the tree's filter menu) or
// one of eight tool pages. When the pane is too narrow for all tabs, scroll buttons appear
// at both ends and the tabs scroll sideways. Nothing of it is stored. UI thread only.
#pragma once

#include "KolvaWindowBase.h"

#include <QFont>
#include <QRect>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class KolvaSideView;

class KolvaSideViewHeader : public KolvaWindowBase {
    Q_OBJECT

public:
    static constexpr int kHeight = 24;
    static constexpr int kTabHeight = 22;
    static constexpr int kTabGap = 4;
    static constexpr int kMenuButtonWidth = 20;
    static constexpr int kContentWidth = 692;
    static constexpr uint32_t kTabCount = 9;
    // Tab indexes in the order the tabs stand, left to right; also the order of the
    // frame's tab cycling.
    static constexpr std::array<uint32_t, kTabCount> kTabOrder{0, 6, 1, 2, 3, 4, 7, 8, 5};

    // The filter menu's choices (0: dismissed).
    enum MenuCommand : int { MenuNone = 0, MenuContextFilter = 1, MenuShowAll = 2, MenuSyncWithMain = 3 };

    static std::unique_ptr<KolvaSideViewHeader> createInstance(KolvaApp* app, KolvaSideView* owner);
    ~KolvaSideViewHeader() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // Empty means the application's UI family.
    void applyFonts(const std::string& fontFamily);
    const std::string& fontFamily() const { return m_fontFamily; }
    void refresh();

    // Highlights the tab and shows its page through the side pane (indexes 0 to 8).
    void selectTab(uint32_t index);
    // Highlights the tab and scrolls it into view; the side pane is not told.
    void setSelectedTab(uint32_t index);
    uint32_t selectedTab() const { return m_selectedTab; }
    void showContextFilterMenu();
    // The menu runner (tests answer without a popup): gets the menu's checked command
    // (1 or 2) and the global point to open at, returns the chosen command.
    void setMenuRunnerForTesting(std::function<int(int checked, const QPoint& at)> runner)
    {
        m_menuRunner = std::move(runner);
    }

    // Geometry after a layout, in client pixels.
    struct Layout {
        bool overflow = false;
        QRect visibleArea;
        QRect scrollLeft;
        QRect scrollRight;
        QRect menuButton;
        std::array<QRect, kTabCount> tabs; // by tab index
        int scrollOffset = 0;
    };
    // The layout of a strip that size at a scroll offset (clamped into the result).
    static Layout s_layoutTabs(const QSize& client, int scrollOffset);
    static const char* s_tabLabel(uint32_t index);
    static int s_tabWidth(uint32_t index);
    // The step of a scroll-button click.
    static int s_scrollStep(const Layout& layout);
    Layout currentLayout() const { return s_layoutTabs(size(), m_scrollOffset); }
    int scrollOffset() const { return m_scrollOffset; }
    // Whether a scroll button can still move (the other is drawn faded).
    static bool s_canScrollLeft(const Layout& layout);
    static bool s_canScrollRight(const Layout& layout);
    void clickAt(const QPoint& pos);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    KolvaSideViewHeader(KolvaApp* app, KolvaSideView* owner);

    void _ensureSelectedTabVisible();
    void _callOwner(uint32_t index);

    KolvaSideView* m_owner;
    uint32_t m_selectedTab = 0;
    int m_scrollOffset = 0;
    QFont m_font;
    std::string m_fontFamily;
    std::function<int(int, const QPoint&)> m_menuRunner;
};
