// The line at the top of each workspace pane that shows where the pane's current node
// lies: its ancestors' names from the top of the outline down to the node, joined by
// " > ", the node's own name in bold. The text wraps; when the whole path would need more
// than 60 pixels, leading names give way to "..." one at a time. It takes no input and
// tells its pane how tall it wants to be for a width. UI thread only.
#pragma once

#include "KolvaWindowBase.h"

#include <QFont>
#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class KolvaBreadcrumbsView : public KolvaWindowBase {
    Q_OBJECT

public:
    // Text box limits and margins, in logical pixels.
    static constexpr int kFontPixelSize = 14;
    static constexpr int kInsetX = 8;
    static constexpr int kInsetY = 4;
    static constexpr int kMinTextHeight = 20;
    static constexpr int kMaxTextHeight = 60;
    static constexpr int kVerticalAllowance = 8 + 3;

    static std::unique_ptr<KolvaBreadcrumbsView> createInstance(KolvaApp* app, QWidget* parent);
    ~KolvaBreadcrumbsView() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // Rebuilds the path of the node in the open vault's outline. Raises the outline's
    // errors ("invalid node index", "node has been deleted.").
    void setPath(uint32_t nodeIndex);
    // The height the pane gives the view at that width.
    int preferredHeight(int widthPx) const;
    // The family of the text; empty means the application's UI family. Neither repaints
    // nor relayouts: the pane does.
    void applyFonts(const std::string& fontFamily);
    const std::string& fontFamily() const { return m_fontFamily; }
    // Drops what was drawn with the old palette (the pane repaints).
    void refresh();
    void setBackgroundRgb(uint32_t rgb);
    uint32_t backgroundRgb() const { return m_backgroundColor; }

    const std::deque<QString>& segments() const { return m_segments; }
    // The text shown at a text-box width, and the number of its last characters in bold.
    QString displayText(int width) const;
    int boldLength(const QString& text) const;
    // The wrapped height of a text at a width, at least 20.
    int measureTextHeight(const QString& text, int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KolvaBreadcrumbsView(KolvaApp* app, QWidget* parent);

    QString _joinSegments(size_t first, bool ellipsis) const;

    uint32_t m_backgroundColor = 0xFCF5E4;
    std::deque<QString> m_segments;
    QFont m_font;
    std::string m_fontFamily;
};
