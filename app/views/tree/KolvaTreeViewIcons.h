// The icon set of the outline tree: the 24 x 24 picture left of every row's text. Most
// icons are PNG images of our own in the Qt resources, in a light and a dark variant; the
// four contest folder and sheet icons are line art drawn here, and the AI task icon is the
// AI note image with a check mark over it. The set is a device resource of the tree: it
// is loaded for the palette's lightness and released when the tree discards its
// resources (a theme change).
// UI thread only.
#pragma once

#include "platform/KolvaHresult.h"

#include <QColor>
#include <QPixmap>

#include <array>
#include <cstdint>
#include <optional>

class KolvaOutlineNode;
class QPainter;
class QRectF;

class KolvaTreeViewIcons {
public:
    // The pictures, in load order.
    enum class Icon : uint32_t {
        Default,
        NovelRoot,
        GenericOutline,
        Trash,
        Dictionary,
        UniverseRoot,
        Universe,
        Setting,
        LinkedUniverseRoot,
        LinkedUniverse,
        LedgerRoot,
        LedgerCategory,
        LedgerEntity,
        GraphRoot,
        GraphContext,
        GraphAlias,
        WorksRoot,
        Works,
        Draft,
        Revision,
        ManuscriptsRoot,
        ManuscriptsFolder,
        Manuscript,
        Note,
        AgentsNote,
        AgentRoot,
        AgentMemoFolder,
        AgentsOrder,
        Published,
        PublishedRevision,
        PostingSiteRoot,
        PostingSite,
        PostingRegistration,
        KoboRoot,
        Kobo,
        Binder,
        Count,
    };
    // What draw shows for a node besides a plain picture.
    enum class Art : uint32_t { Bitmap, TaskCheck, KoboEntriesFolder, KoboEventsFolder, KoboEntry, KoboEvent };
    struct Choice {
        Icon icon = Icon::Default; // the picture (for the AI task: the note under the check)
        Art art = Art::Bitmap;
    };

    static constexpr size_t kBitmapCount = static_cast<size_t>(Icon::Count);
    // The resource numbers of a picture's light and dark image.
    static uint32_t s_resourceId(Icon icon, bool dark);
    // Which picture a node gets: the fixed roots by identifier first, then by kind; every
    // other node (a Generic node, a Trash-kind node that is not the fixed trash) the default.
    static Choice s_choose(const KolvaOutlineNode& node);

    // Nothing to prepare on this platform; kept so the tree's construction reads as before.
    HRESULT initialize() { return S_OK; }
    // Decodes every picture of the light or dark set, scaled once for the screen's pixel
    // ratio, and sets the two line colours; the first failure is returned at once (what was
    // loaded stays until release).
    HRESULT load(bool dark, qreal devicePixelRatio);
    // Forgets every picture and both colours.
    void release();
    bool isLoaded() const { return m_loaded; }
    bool isDark() const { return m_dark; }
    // The loaded picture (null before load or after release).
    const QPixmap& bitmap(Icon icon) const { return m_bitmaps[static_cast<size_t>(icon)]; }

    // Draws the node's icon into box at the opacity; nothing when its picture or colour is
    // not loaded.
    void draw(QPainter& painter, const QRectF& box, const KolvaOutlineNode& node, qreal opacity) const;

private:
    void _drawTaskCheck(QPainter& painter, const QRectF& box, qreal opacity) const;
    void _drawKoboArt(QPainter& painter, const QRectF& box, Art art, qreal opacity) const;

    std::array<QPixmap, kBitmapCount> m_bitmaps;
    std::optional<QColor> m_taskCheckColor;
    std::optional<QColor> m_koboLineColor;
    bool m_loaded = false;
    bool m_dark = false;
};
