// Tree icons: the choice by node, the load of one set, and the drawing of a row's icon.
#include "views/tree/KolvaTreeViewIcons.h"

#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineNode.h"
#include "platform/KolvaPngResource.h"

#include <QLineF>
#include <QPainter>
#include <QPen>
#include <QRectF>

#include <algorithm>
#include <cmath>

namespace {

using Icon = KolvaTreeViewIcons::Icon;

// A light and a dark resource number for one picture; s_resourceId picks one of the two by the
// palette's lightness.
struct ResourcePair {
    uint32_t light;
    uint32_t dark;
};

// Light and dark resource numbers, in the order of KolvaTreeViewIcons::Icon.
constexpr std::array<ResourcePair, KolvaTreeViewIcons::kBitmapCount> kResources = {{
    {133, 186}, {134, 187}, {135, 188}, {136, 189}, {137, 190}, {138, 191}, {141, 193}, {142, 194}, {143, 195},
    {144, 196}, {145, 197}, {146, 198}, {147, 199}, {150, 202}, {149, 201}, {148, 200}, {139, 192}, {153, 205},
    {151, 203}, {152, 204}, {156, 208}, {154, 206}, {155, 207}, {157, 209}, {232, 233}, {262, 263}, {266, 267},
    {264, 265}, {158, 210}, {234, 239}, {235, 240}, {236, 241}, {260, 261}, {237, 242}, {238, 243}, {170, 214},
}};

} // namespace

// Looks the pair up by the icon's position in the enum, so kResources must list its pairs in
// exactly the Icon order; Icon::Count, or any value past the table, makes std::array::at throw
// std::out_of_range instead of reading past the end.
uint32_t KolvaTreeViewIcons::s_resourceId(Icon icon, bool dark)
{
    const ResourcePair& pair = kResources.at(static_cast<size_t>(icon));
    return dark ? pair.dark : pair.light;
}

KolvaTreeViewIcons::Choice KolvaTreeViewIcons::s_choose(const KolvaOutlineNode& node)
{
    // The fixed identifiers are tested before the kind switch, so a fixed root keeps its own
    // picture whatever kind it carries; the generic root alone also matches by kind, so every node
    // of that kind gets the outline picture.
    const GUID& id = node.m_data.m_nodeId;
    if (id == KolvaFixedNodeId::NovelRoot)
        return {Icon::NovelRoot};
    if (id == KolvaFixedNodeId::GenericRoot || node.kind() == KolvaNodeKind::GenericRoot)
        return {Icon::GenericOutline};
    if (id == KolvaFixedNodeId::Trash)
        return {Icon::Trash};
    if (id == KolvaFixedNodeId::UniverseRoot)
        return {Icon::UniverseRoot};
    if (id == KolvaFixedNodeId::WorksRoot)
        return {Icon::WorksRoot};
    switch (node.kind()) {
    case KolvaNodeKind::Dictionary: return {Icon::Dictionary};
    case KolvaNodeKind::Universe: return {Icon::Universe};
    case KolvaNodeKind::Setting: return {Icon::Setting};
    case KolvaNodeKind::LinkedUniverseRoot: return {Icon::LinkedUniverseRoot};
    case KolvaNodeKind::LinkedUniverse: return {Icon::LinkedUniverse};
    case KolvaNodeKind::LedgerRoot: return {Icon::LedgerRoot};
    case KolvaNodeKind::LedgerCategory: return {Icon::LedgerCategory};
    case KolvaNodeKind::LedgerEntity: return {Icon::LedgerEntity};
    case KolvaNodeKind::GraphRoot: return {Icon::GraphRoot};
    case KolvaNodeKind::GraphContext: return {Icon::GraphContext};
    case KolvaNodeKind::GraphAlias: return {Icon::GraphAlias};
    case KolvaNodeKind::Works: return {Icon::Works};
    case KolvaNodeKind::Draft: return {Icon::Draft};
    case KolvaNodeKind::Revision: return {Icon::Revision};
    case KolvaNodeKind::ManuscriptsRoot: return {Icon::ManuscriptsRoot};
    case KolvaNodeKind::ManuscriptsFolder: return {Icon::ManuscriptsFolder};
    case KolvaNodeKind::Manuscript: return {Icon::Manuscript};
    case KolvaNodeKind::Note: return {Icon::Note};
    case KolvaNodeKind::VirtualAgentRoot: return {Icon::AgentRoot};
    case KolvaNodeKind::VirtualAgentMemoFolder: return {Icon::AgentMemoFolder};
    case KolvaNodeKind::AgentsNote: return {Icon::AgentsNote};
    // The AI task reuses the AI note picture and asks draw for a check drawn over it.
    case KolvaNodeKind::AgentsTask: return {Icon::AgentsNote, Art::TaskCheck};
    case KolvaNodeKind::AgentsOrder: return {Icon::AgentsOrder};
    case KolvaNodeKind::Published: return {Icon::Published};
    case KolvaNodeKind::PublishedRevision: return {Icon::PublishedRevision};
    case KolvaNodeKind::PostingSiteRoot: return {Icon::PostingSiteRoot};
    case KolvaNodeKind::PostingSite: return {Icon::PostingSite};
    case KolvaNodeKind::PostingSitePublication: return {Icon::PostingRegistration};
    case KolvaNodeKind::KoboRoot: return {Icon::KoboRoot};
    case KolvaNodeKind::Kobo: return {Icon::Kobo};
    // The four contest folder and sheet kinds name Icon::Default only to fill the field; draw sees
    // their art and paints lines without reading any picture.
    case KolvaNodeKind::KoboEntriesFolder: return {Icon::Default, Art::KoboEntriesFolder};
    case KolvaNodeKind::KoboEventsFolder: return {Icon::Default, Art::KoboEventsFolder};
    case KolvaNodeKind::KoboEntry: return {Icon::Default, Art::KoboEntry};
    case KolvaNodeKind::KoboEvent: return {Icon::Default, Art::KoboEvent};
    case KolvaNodeKind::Binder: return {Icon::Binder};
    // Every kind not listed, Generic nodes and Trash-kind nodes other than the fixed trash among
    // them, falls back to the default picture.
    default: return {Icon::Default};
    }
}

HRESULT KolvaTreeViewIcons::load(bool dark, qreal devicePixelRatio)
{
    // Cleared first so that a load failing part way leaves isLoaded false, even though the
    // pictures decoded before the failure stay in m_bitmaps.
    m_loaded = false;
    m_dark = dark;
    // A zero or negative ratio is treated as 1.0, which keeps both the scaled side and the
    // pixmap's device ratio positive.
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // The rows always show 24 x 24; scaling once here keeps painting a plain blit.
    const int side = std::max(1, static_cast<int>(std::lround(24 * ratio)));
    // Example: at ratio 1.5 the side is lround(36) = 36 device pixels, and
    // setDevicePixelRatio(1.5) makes that pixmap measure 24 logical pixels, so draw can blit it
    // into a 24 x 24 box without rescaling; at ratio 1.25 the side is 30.
    for (size_t i = 0; i < kBitmapCount; ++i) {
        QPixmap source;
        const HRESULT hr = s_loadPngResourceBitmap(s_resourceId(static_cast<Icon>(i), dark), &source);
        // The first resource that fails ends the load with its HRESULT; the colours already set
        // stay set as well.
        if (FAILED(hr))
            return hr;
        // IgnoreAspectRatio forces a square even from a source that is not square; the smooth
        // filtering is paid once here instead of at every paint.
        QPixmap scaled = source.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(ratio);
        m_bitmaps[i] = std::move(scaled);
        // The task check colour follows the AI note in load order, as the set is listed.
        if (static_cast<Icon>(i) == Icon::AgentsOrder)
            m_taskCheckColor = QColor(dark ? 0x7FD38D : 0x1F9D55);
        // The contest line colour is set together with the Kobo picture; _drawKoboArt draws
        // nothing until it is set, so a load that fails before that picture leaves the contest art
        // blank.
        if (static_cast<Icon>(i) == Icon::Kobo)
            m_koboLineColor = QColor(dark ? 0xD6D0B8 : 0x5E5442);
    }
    m_loaded = true;
    return S_OK;
}

// Empty pixmaps make bitmap() return a null pixmap and draw skip the picture; resetting the
// optionals makes both line-art helpers return at once until the next load.
void KolvaTreeViewIcons::release()
{
    for (QPixmap& bitmap : m_bitmaps)
        bitmap = QPixmap();
    m_taskCheckColor.reset();
    m_koboLineColor.reset();
    m_loaded = false;
}

void KolvaTreeViewIcons::draw(QPainter& painter, const QRectF& box, const KolvaOutlineNode& node,
                              qreal opacity) const
{
    // The choice is made again at each paint from the node itself, so a node whose kind or
    // identifier changes shows its new icon on the next repaint with no cache to clear.
    const Choice choice = s_choose(node);
    switch (choice.art) {
    case Art::KoboEntriesFolder:
    case Art::KoboEventsFolder:
    case Art::KoboEntry:
    case Art::KoboEvent:
        // Contest art replaces the picture entirely: the function returns before any bitmap is
        // read.
        _drawKoboArt(painter, box, choice.art, opacity);
        return;
    case Art::Bitmap:
    case Art::TaskCheck:
        break;
    }
    const QPixmap& bitmap = m_bitmaps[static_cast<size_t>(choice.icon)];
    // A null picture (before load, after release, or a slot never reached by a failed load) draws
    // nothing, and for the AI task skips the check as well.
    if (bitmap.isNull())
        return;
    // The painter's own opacity is multiplied, not replaced, so an opacity the caller already set
    // still applies; it is put back afterwards so later row drawing is unaffected.
    const qreal saved = painter.opacity();
    painter.setOpacity(saved * opacity);
    // The source rectangle spans the whole pixmap in device pixels, so the picture fills box
    // exactly whatever ratio it was scaled for.
    painter.drawPixmap(box, bitmap, QRectF(QPointF(0, 0), QSizeF(bitmap.size())));
    painter.setOpacity(saved);
    // The check is drawn after the opacity is restored because it carries the opacity in its own
    // colour's alpha instead.
    if (choice.art == Art::TaskCheck)
        _drawTaskCheck(painter, box, opacity);
}

void KolvaTreeViewIcons::_drawTaskCheck(QPainter& painter, const QRectF& box, qreal opacity) const
{
    // Without the colour the check is left out, while the note picture underneath has already been
    // drawn.
    if (!m_taskCheckColor)
        return;
    QColor color = *m_taskCheckColor;
    // The alpha is set, not multiplied, from the clamped opacity: 0.5 gives a half-transparent
    // check and 1.7 is held to 1.0.
    color.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    // save and restore keep the antialiasing hint and the pen from leaking into the row painting
    // that follows.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2));
    const qreal bw = box.width(), bh = box.height();
    // The points are fractions of the box, so the tick scales with it; in a 24 x 24 box at the
    // origin they fall at (5.76, 13.44), (10.56, 17.76) and (19.2, 6.72), a short stroke down then
    // a long one up. The pen stays 2 wide whatever the box size.
    const QPointF a(box.left() + 0.24 * bw, box.top() + 0.56 * bh);
    const QPointF b(box.left() + 0.44 * bw, box.top() + 0.74 * bh);
    const QPointF c(box.left() + 0.8 * bw, box.top() + 0.28 * bh);
    painter.drawLine(a, b);
    painter.drawLine(b, c);
    painter.restore();
}

void KolvaTreeViewIcons::_drawKoboArt(QPainter& painter, const QRectF& box, Art art, qreal opacity) const
{
    if (!m_koboLineColor)
        return;
    QColor color = *m_koboLineColor;
    color.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    // QRectF's right and bottom are left plus width and top plus height, so w and h are the box's
    // full size and every coordinate below is a fraction of it.
    const qreal L = box.left(), T = box.top(), R = box.right(), B = box.bottom();
    const qreal w = R - L, h = B - T;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen grows with the box but never thins below 1.2: a 24-pixel box gives 1.92, a 12-pixel
    // box 1.2.
    painter.setPen(QPen(color, std::max(0.08 * w, 1.2)));
    // No brush, so rectangles and circles are outlines and the row background shows through them.
    painter.setBrush(Qt::NoBrush);
    auto line = [&](qreal x1, qreal y1, qreal x2, qreal y2) { painter.drawLine(QPointF(x1, y1), QPointF(x2, y2)); };
    switch (art) {
    // A tab outline along the top, the body as a rectangle starting just below the tab's base, and
    // two inner lines of unequal length.
    case Art::KoboEntriesFolder: {
        const qreal l = L + 0.12 * w, r = R - 0.12 * w;
        line(l, T + 0.34 * h, l + 0.18 * w, T + 0.34 * h);
        line(l + 0.18 * w, T + 0.34 * h, l + 0.28 * w, T + 0.18 * h);
        line(l + 0.28 * w, T + 0.18 * h, L + 0.52 * w, T + 0.18 * h);
        line(L + 0.52 * w, T + 0.18 * h, L + 0.6 * w, T + 0.34 * h);
        painter.drawRect(QRectF(QPointF(l, T + 0.26 * h), QPointF(r, B - 0.16 * h)));
        line(l + 0.2 * w, T + 0.5 * h, r - 0.16 * w, T + 0.5 * h);
        line(l + 0.2 * w, T + 0.66 * h, r - 0.26 * w, T + 0.66 * h);
        break;
    }
    // A rectangle with a rule near its top, two short posts rising above it, then a small circle
    // followed by a line as one row inside.
    case Art::KoboEventsFolder: {
        const qreal l = L + 0.12 * w, r = R - 0.12 * w, t = T + 0.22 * h;
        painter.drawRect(QRectF(QPointF(l, t), QPointF(r, B - 0.16 * h)));
        line(l, t + 0.2 * h, r, t + 0.2 * h);
        line(l + 0.22 * w, T + 0.14 * h, l + 0.22 * w, t + 0.1 * h);
        line(r - 0.22 * w, T + 0.14 * h, r - 0.22 * w, t + 0.1 * h);
        painter.drawEllipse(QPointF(l + 0.3 * w, t + 0.42 * h), 0.05 * w, 0.05 * h);
        line(l + 0.45 * w, t + 0.42 * h, r - 0.2 * w, t + 0.42 * h);
        break;
    }
    // A sheet with its top right corner cut by f = 0.2 w: five outer edges, the two inner edges of
    // the fold, and two text lines of unequal length.
    case Art::KoboEntry: {
        const qreal left = L + 0.2 * w, right = R - 0.16 * w, t = T + 0.12 * h, b = B - 0.12 * h, f = 0.2 * w;
        line(left, t, right - f, t);
        line(right - f, t, right, t + f);
        line(right, t + f, right, b);
        line(right, b, left, b);
        line(left, b, left, t);
        line(right - f, t, right - f, t + f);
        line(right - f, t + f, right, t + f);
        line(left + 0.16 * w, t + 0.34 * h, right - 0.16 * w, t + 0.34 * h);
        line(left + 0.16 * w, t + 0.5 * h, right - 0.28 * w, t + 0.5 * h);
        break;
    }
    // A framed box with a rule and two posts at its top, and a small circle with a stem under it,
    // centred horizontally.
    case Art::KoboEvent: {
        painter.drawRect(QRectF(QPointF(L + 0.16 * w, T + 0.16 * h), QPointF(R - 0.16 * w, B - 0.16 * h)));
        line(L + 0.16 * w, T + 0.38 * h, R - 0.16 * w, T + 0.38 * h);
        line(L + 0.36 * w, T + 0.1 * h, L + 0.36 * w, T + 0.28 * h);
        line(R - 0.36 * w, T + 0.1 * h, R - 0.36 * w, T + 0.28 * h);
        const qreal cx = (L + R) / 2;
        painter.drawEllipse(QPointF(cx, T + 0.66 * h), 0.08 * w, 0.08 * h);
        line(cx, T + 0.74 * h, cx, B - 0.3 * h);
        break;
    }
    // Bitmap and TaskCheck never reach here from draw; they are listed so the switch names every
    // Art value.
    case Art::Bitmap:
    case Art::TaskCheck:
        break;
    }
    painter.restore();
}
