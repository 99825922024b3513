// Draws the outline tree's icon set: every icon as a 256 x 256 PNG, a light and a dark
// variant, into the folder given as the only argument. The art is simple line drawing
// made here with QPainter; the PNG names are the numbers the tree loads them by.
// Build and run: bash scripts/tree-icons/render-tree-icons.sh
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Colours handed to every draw function: line strokes outlines and paints solid marks, and fill
// paints enclosed areas. s_write builds one from the variant's line colour and s_fillFor, so the
// table never lists fill colours.
struct Ink {
    QColor line;
    QColor fill;
};

using Draw = std::function<void(QPainter&, const Ink&)>;

// One table entry. draw runs once per variant with a different Ink, so both PNGs share the same
// geometry and a draw function must take every colour from its Ink, never from a constant.
struct Icon {
    // File name of the light PNG, and also the number main reports when either variant of this
    // icon fails to save.
    int lightId;
    // File name of the dark PNG.
    int darkId;
    QColor lightLine; // the icon's own colour on light palettes
    QColor darkLine;  // and on dark ones
    // Gets a fresh painter from s_write for each image. Within one icon, though, the pen and brush
    // a helper leaves set carry over to the next call, and several entries rely on that.
    Draw draw;
};

// Width is in pixels of the 256 x 256 canvas. Round caps and joins give every stroke soft ends and
// corners.
QPen s_pen(const Ink& ink, double width = 14)
{
    QPen pen(ink.line, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Outlines a sheet whose top-right corner is cut off by fold along both edges. With r = (56, 28,
// 144, 200) and fold 48, the cut runs from (152, 28) to (200, 76). Leaves the 14-wide pen and the
// fill brush set for the caller.
void s_page(QPainter& p, const Ink& ink, QRectF r, double fold = 48)
{
    QPainterPath path;
    path.moveTo(r.left(), r.top());
    path.lineTo(r.right() - fold, r.top());
    path.lineTo(r.right(), r.top() + fold);
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    // Closing back to the top-left corner strokes the left edge and makes the filled area one
    // closed shape.
    path.closeSubpath();
    p.setPen(s_pen(ink));
    p.setBrush(ink.fill);
    p.drawPath(path);
    // The crease strokes are painted after the fill so they lie on top of it. Together they form
    // an L from the cut's top end, down and then across to its bottom end.
    p.drawLine(QPointF(r.right() - fold, r.top()), QPointF(r.right() - fold, r.top() + fold));
    p.drawLine(QPointF(r.right() - fold, r.top() + fold), QPointF(r.right(), r.top() + fold));
}

// Draws count lines step apart, starting at top. Every line spans left to right except the last,
// which stops at the midpoint. s_lines(p, i, 72, 184, 132, 2, 36) gives y 132 from 72 to 184 and y
// 168 from 72 to 128. A count of 1 yields only a half line and a count of 0 draws nothing. The
// brush is left as it was.
void s_lines(QPainter& p, const Ink& ink, double left, double right, double top, int count, double step = 30)
{
    p.setPen(s_pen(ink, 12));
    for (int i = 0; i < count; ++i)
        p.drawLine(QPointF(left, top + i * step), QPointF(i == count - 1 ? (left + right) / 2 : right, top + i * step));
}

// The folder outline is fixed, not scaled. The left edge runs the full height from y 64 to 208;
// the tab ends at x 100 and slopes down to (124, 88), where the body's top runs on to x 228.
// Callers place their contents inside the body from these numbers.
void s_folder(QPainter& p, const Ink& ink)
{
    QPainterPath path;
    path.moveTo(28, 64);
    path.lineTo(100, 64);
    path.lineTo(124, 88);
    path.lineTo(228, 88);
    path.lineTo(228, 208);
    path.lineTo(28, 208);
    path.closeSubpath();
    p.setPen(s_pen(ink));
    p.setBrush(ink.fill);
    p.drawPath(path);
}

void s_book(QPainter& p, const Ink& ink, QRectF r)
{
    p.setPen(s_pen(ink));
    p.setBrush(ink.fill);
    p.drawRoundedRect(r, 10, 10);
    p.drawLine(QPointF(r.left() + 28, r.top()), QPointF(r.left() + 28, r.bottom()));
}

// Each quadTo runs from one tip to the next with its control point at the centre c, so every edge
// bows inward and the four tips end s pixels from c. The star is filled with the line colour
// rather than the fill, so it shows as a solid mark over filled shapes.
void s_sparkle(QPainter& p, const Ink& ink, QPointF c, double s)
{
    QPainterPath star;
    star.moveTo(c.x(), c.y() - s);
    star.quadTo(c.x(), c.y(), c.x() + s, c.y());
    star.quadTo(c.x(), c.y(), c.x(), c.y() + s);
    star.quadTo(c.x(), c.y(), c.x() - s, c.y());
    star.quadTo(c.x(), c.y(), c.x(), c.y() - s);
    p.setPen(s_pen(ink, 8));
    p.setBrush(ink.line);
    p.drawPath(star);
}

// Circle filled with the fill colour. Drawn after its connecting lines, it hides their ends inside
// the circle.
void s_node(QPainter& p, const Ink& ink, QPointF c, double r)
{
    p.setPen(s_pen(ink, 12));
    p.setBrush(ink.fill);
    p.drawEllipse(c, r, r);
}

// Builds the table in the order main writes it. The ids are not sorted, and each entry names its
// own light and dark line colour.
std::vector<Icon> s_icons()
{
    // Pairs of line colours: the plain name is for light palettes and the D name for dark ones.
    // The fill colours come from s_fillFor.
    const QColor slate("#475569"), slateD("#CBD5E1");
    const QColor indigo("#4338CA"), indigoD("#A5B4FC");
    const QColor teal("#0F766E"), tealD("#5EEAD4");
    const QColor amber("#B45309"), amberD("#FCD34D");
    const QColor rose("#BE123C"), roseD("#FDA4AF");
    const QColor green("#15803D"), greenD("#86EFAC");
    const QColor violet("#7E22CE"), violetD("#D8B4FE");
    const QColor sky("#0369A1"), skyD("#7DD3FC");
    return {
        {133, 186, slate, slateD, [](QPainter& p, const Ink& i) { s_page(p, i, QRectF(56, 28, 144, 200)); }},
        {134, 187, indigo, indigoD, [](QPainter& p, const Ink& i) {
             // These two strokes reuse the pen s_book left set. They start at x 112, to the right
             // of the spine at x 76.
             s_book(p, i, QRectF(48, 28, 160, 200));
             p.drawLine(QPointF(112, 84), QPointF(176, 84));
             p.drawLine(QPointF(112, 120), QPointF(160, 120));
         }},
        {135, 188, teal, tealD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             p.drawRoundedRect(QRectF(36, 36, 184, 184), 24, 24);
             // The brush switches to the line colour so the bullets are solid; drawLine ignores
             // the brush.
             p.setBrush(i.line);
             for (int k = 0; k < 3; ++k) {
                 // Rows sit at y 84, 128 and 172. The middle row is indented to x 104, and each
                 // bar starts 26 past its bullet's centre to leave a gap.
                 const double y = 84 + k * 44, x = k == 1 ? 104 : 76;
                 p.drawEllipse(QPointF(x, y), 8, 8);
                 p.drawLine(QPointF(x + 26, y), QPointF(188, y));
             }
         }},
        {136, 189, slate, slateD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             // The path is left open at the top. The fill still covers the implicitly closed area,
             // but only the sides and bottom are stroked; the lid line below draws the top.
             QPainterPath can;
             can.moveTo(64, 76);
             can.lineTo(80, 224);
             can.lineTo(176, 224);
             can.lineTo(192, 76);
             p.drawPath(can);
             // The lid, then the handle as three strokes above it.
             p.drawLine(QPointF(44, 68), QPointF(212, 68));
             p.drawLine(QPointF(104, 68), QPointF(108, 36));
             p.drawLine(QPointF(108, 36), QPointF(148, 36));
             p.drawLine(QPointF(148, 36), QPointF(152, 68));
             // Two grooves that lean slightly toward each other.
             p.drawLine(QPointF(108, 108), QPointF(112, 192));
             p.drawLine(QPointF(148, 108), QPointF(144, 192));
         }},
        {137, 190, amber, amberD, [](QPainter& p, const Ink& i) {
             s_book(p, i, QRectF(48, 28, 160, 200));
             QPainterPath ribbon;
             // The band hangs from the book's top edge at y 28 and has a notch at (160, 92). It is
             // filled with the line colour and left open along the top, which the book's outline
             // already strokes.
             ribbon.moveTo(140, 28);
             ribbon.lineTo(140, 108);
             ribbon.lineTo(160, 92);
             ribbon.lineTo(180, 108);
             ribbon.lineTo(180, 28);
             p.setBrush(i.line);
             p.drawPath(ribbon);
         }},
        {138, 191, sky, skyD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             p.drawEllipse(QPointF(128, 128), 92, 92);
             // There is no brush from here on, so the inner ellipse and the line add strokes only.
             p.setBrush(Qt::NoBrush);
             // The inner ellipse has the circle's height (radius 92) but is only 40 wide. The line
             // spans x 36 to 220, the circle's full width through its centre.
             p.drawEllipse(QPointF(128, 128), 40, 92);
             p.drawLine(QPointF(36, 128), QPointF(220, 128));
         }},
        {141, 193, sky, skyD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             p.drawEllipse(QPointF(128, 128), 64, 64);
             p.setBrush(Qt::NoBrush);
             // The rotation is kept between save and restore so that only the ring is tilted,
             // about the sphere's centre. Qt's positive angles turn clockwise on a y-down image,
             // so -20 tilts the ring counterclockwise. The ring is 112 wide and reaches past the
             // sphere's radius of 64.
             p.save();
             p.translate(128, 128);
             p.rotate(-20);
             p.drawEllipse(QPointF(0, 0), 112, 32);
             p.restore();
         }},
        {142, 194, green, greenD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             QPainterPath m;
             // One closed outline with peaks at (96, 76) and (172, 108) and a dip at (140, 152).
             // The circle at the top right uses the same pen and fill.
             m.moveTo(24, 208);
             m.lineTo(96, 76);
             m.lineTo(140, 152);
             m.lineTo(172, 108);
             m.lineTo(232, 208);
             m.closeSubpath();
             p.drawPath(m);
             p.drawEllipse(QPointF(188, 56), 20, 20);
         }},
        {143, 195, violet, violetD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             p.drawRoundedRect(QRectF(28, 44, 200, 168), 20, 20);
             // With no brush, the two circles (48 apart, radius 40) overlap as outlines only.
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(104, 128), 40, 40);
             p.drawEllipse(QPointF(152, 128), 40, 40);
         }},
        {144, 196, violet, violetD, [](QPainter& p, const Ink& i) {
             // A thicker 18-wide pen and no brush, so only outlines show.
             p.setPen(s_pen(i, 18));
             p.setBrush(Qt::NoBrush);
             p.save();
             p.translate(128, 128);
             p.rotate(-45);
             // Both rectangles are 68 high with corner radius 34, half their height, so each end
             // is a full semicircle. They overlap from x -20 to 20 and are turned 45 degrees
             // counterclockwise about the image centre.
             p.drawRoundedRect(QRectF(-100, -34, 120, 68), 34, 34);
             p.drawRoundedRect(QRectF(-20, -34, 120, 68), 34, 34);
             p.restore();
         }},
        {145, 197, amber, amberD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             // Two upright bars, then a third turned 14 degrees about its own centre at (188,
             // 130). Its rectangle is centred on the origin so that the turn happens about its
             // middle.
             p.drawRect(QRectF(40, 44, 44, 172));
             p.drawRect(QRectF(96, 44, 44, 172));
             p.save();
             p.translate(188, 130);
             p.rotate(14);
             p.drawRect(QRectF(-22, -84, 44, 168));
             p.restore();
         }},
        {146, 198, amber, amberD, [](QPainter& p, const Ink& i) {
             s_folder(p, i);
             // Two lines at y 132 and 168, inside the folder body. The second line ends at x 128.
             s_lines(p, i, 72, 184, 132, 2, 36);
         }},
        {147, 199, amber, amberD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             // Head circle of radius 48 around (128, 84).
             p.drawEllipse(QPointF(128, 84), 48, 48);
             QPainterPath body;
             body.moveTo(40, 228);
             // The curve rises from (40, 228) toward control points at y 148 and comes back down
             // to (216, 228). Closing the path adds the straight bottom edge.
             body.cubicTo(40, 148, 216, 148, 216, 228);
             body.closeSubpath();
             p.drawPath(body);
         }},
        {150, 202, rose, roseD, [](QPainter& p, const Ink& i) {
             // Only the pen is set for the edges. The three nodes drawn after them cover the line
             // ends at their centres.
             p.setPen(s_pen(i, 12));
             p.drawLine(QPointF(64, 72), QPointF(192, 96));
             p.drawLine(QPointF(64, 72), QPointF(112, 196));
             p.drawLine(QPointF(192, 96), QPointF(112, 196));
             s_node(p, i, QPointF(64, 72), 34);
             s_node(p, i, QPointF(192, 96), 34);
             s_node(p, i, QPointF(112, 196), 34);
         }},
        {149, 201, rose, roseD, [](QPainter& p, const Ink& i) {
             QPen dashed = s_pen(i, 12);
             dashed.setStyle(Qt::DashLine);
             p.setPen(dashed);
             p.setBrush(i.fill);
             p.drawRoundedRect(QRectF(24, 40, 208, 176), 28, 28);
             // The dashed pen is replaced so the connector and the nodes are solid.
             p.setPen(s_pen(i, 12));
             // The connector runs from x 88 to 168, while the nodes are centred at 84 and 172 with
             // radius 30, so both of its ends are hidden inside them.
             p.drawLine(QPointF(88, 128), QPointF(168, 128));
             s_node(p, i, QPointF(84, 128), 30);
             s_node(p, i, QPointF(172, 128), 30);
         }},
        {148, 200, rose, roseD, [](QPainter& p, const Ink& i) {
             // s_node leaves a 12-wide pen set, so the arrow sets the default 14-wide pen again.
             s_node(p, i, QPointF(92, 148), 52);
             p.setPen(s_pen(i));
             // The shaft runs from the circle toward (212, 36), and two strokes from that tip form
             // the head.
             p.drawLine(QPointF(136, 104), QPointF(212, 36));
             p.drawLine(QPointF(212, 36), QPointF(164, 36));
             p.drawLine(QPointF(212, 36), QPointF(212, 84));
         }},
        {139, 192, indigo, indigoD, [](QPainter& p, const Ink& i) {
             s_book(p, i, QRectF(36, 40, 60, 180));
             s_book(p, i, QRectF(100, 40, 60, 180));
             // The third book is turned 12 degrees about (196, 132). Its rectangle is centred on
             // the origin so the turn happens about its middle.
             p.save();
             p.translate(196, 132);
             p.rotate(12);
             s_book(p, i, QRectF(-30, -88, 60, 176));
             p.restore();
         }},
        {153, 205, indigo, indigoD, [](QPainter& p, const Ink& i) {
             s_book(p, i, QRectF(56, 28, 144, 200));
             // The sparkle is drawn over the cover, centred at (144, 112).
             s_sparkle(p, i, QPointF(144, 112), 36);
         }},
        {151, 203, green, greenD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             p.save();
             p.translate(128, 128);
             // The pencil is drawn upright around the origin, from its top at y -104 to its tip at
             // y 112. The 45 degree rotation then leans it across the image.
             p.rotate(45);
             QPainterPath pencil;
             pencil.moveTo(-24, -104);
             pencil.lineTo(24, -104);
             pencil.lineTo(24, 64);
             pencil.lineTo(0, 112);
             pencil.lineTo(-24, 64);
             pencil.closeSubpath();
             p.drawPath(pencil);
             // Two cross strokes at y -64 and 64 divide the body; the second sits where the point
             // begins.
             p.drawLine(QPointF(-24, -64), QPointF(24, -64));
             p.drawLine(QPointF(-24, 64), QPointF(24, 64));
             p.restore();
         }},
        {152, 204, green, greenD, [](QPainter& p, const Ink& i) {
             s_page(p, i, QRectF(44, 24, 140, 184));
             p.setPen(s_pen(i, 14));
             p.setBrush(Qt::NoBrush);
             // drawArc takes angles in sixteenths of a degree. This arc starts at 30 degrees and
             // sweeps 280 counterclockwise, leaving an 80 degree gap. Its centre is (168, 180) and
             // its radius 48.
             p.drawArc(QRectF(120, 132, 96, 96), 30 * 16, 280 * 16);
             // The head sits near the arc's start, which lies at about (210, 156).
             p.drawLine(QPointF(210, 140), QPointF(210, 172));
             p.drawLine(QPointF(210, 172), QPointF(180, 168));
         }},
        {156, 208, sky, skyD, [](QPainter& p, const Ink& i) {
             // Each page is 36 to the right of and 16 higher than the one before it, and later
             // pages paint over earlier ones.
             s_page(p, i, QRectF(28, 56, 132, 176), 36);
             s_page(p, i, QRectF(64, 40, 132, 176), 36);
             s_page(p, i, QRectF(100, 24, 132, 176), 36);
         }},
        {154, 206, sky, skyD, [](QPainter& p, const Ink& i) {
             s_folder(p, i);
             // A small page inside the folder body, with a smaller fold of 24.
             s_page(p, i, QRectF(100, 112, 72, 84), 24);
         }},
        {155, 207, sky, skyD, [](QPainter& p, const Ink& i) {
             s_page(p, i, QRectF(56, 28, 144, 200));
             // Three lines at y 108, 142 and 176. The last ends at x 128, halfway between 88 and
             // 168.
             s_lines(p, i, 88, 168, 108, 3, 34);
         }},
        {157, 209, amber, amberD, [](QPainter& p, const Ink& i) {
             // A note whose bottom-right corner is cut between (220, 164) and (164, 220).
             QPainterPath note;
             note.moveTo(36, 36);
             note.lineTo(220, 36);
             note.lineTo(220, 164);
             note.lineTo(164, 220);
             note.lineTo(36, 220);
             note.closeSubpath();
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             p.drawPath(note);
             // The two crease strokes draw the turned-up corner inside the cut.
             p.drawLine(QPointF(164, 220), QPointF(164, 164));
             p.drawLine(QPointF(164, 164), QPointF(220, 164));
             // Two text lines at y 88 and 128, above the turned corner.
             s_lines(p, i, 72, 184, 88, 2, 40);
         }},
        {232, 233, violet, violetD, [](QPainter& p, const Ink& i) {
             QPainterPath bubble;
             bubble.addRoundedRect(QRectF(28, 36, 200, 148), 36, 36);
             QPainterPath tail;
             tail.moveTo(72, 176);
             tail.lineTo(60, 228);
             tail.lineTo(116, 180);
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             // united merges the bubble and the tail into one outline, so no stroke is drawn where
             // they join. The boolean operation treats the open tail as a closed triangle.
             p.drawPath(bubble.united(tail));
             s_sparkle(p, i, QPointF(184, 76), 26);
         }},
        {262, 263, violet, violetD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             p.drawEllipse(QPointF(128, 128), 96, 96);
             // A large sparkle inside the circle and a small one at its upper right.
             s_sparkle(p, i, QPointF(120, 136), 52);
             s_sparkle(p, i, QPointF(176, 76), 20);
         }},
        {266, 267, violet, violetD, [](QPainter& p, const Ink& i) {
             s_folder(p, i);
             // The sparkle is centred at (128, 148), inside the folder body.
             s_sparkle(p, i, QPointF(128, 148), 40);
         }},
        {264, 265, violet, violetD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             p.drawRoundedRect(QRectF(48, 40, 160, 188), 16, 16);
             // The tab is drawn after the board, so it covers the board's top edge between x 92
             // and 164.
             p.drawRoundedRect(QRectF(92, 24, 72, 36), 10, 10);
             s_lines(p, i, 80, 176, 100, 2, 36);
             s_sparkle(p, i, QPointF(164, 184), 26);
         }},
        {158, 210, teal, tealD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(Qt::NoBrush);
             // Both arcs are centred on (128, 104), the dot's centre, and run from 30 to 150
             // degrees across the top of each circle.
             p.drawArc(QRectF(56, 32, 144, 144), 30 * 16, 120 * 16);
             p.drawArc(QRectF(88, 64, 80, 80), 30 * 16, 120 * 16);
             // The dot is solid in the line colour; the tower then goes back to the fill.
             p.setBrush(i.line);
             p.drawEllipse(QPointF(128, 104), 12, 12);
             p.setBrush(i.fill);
             QPainterPath tower;
             tower.moveTo(128, 120);
             // The tower is a triangle from just below the dot down to a base at y 228.
             tower.lineTo(88, 228);
             tower.lineTo(168, 228);
             tower.closeSubpath();
             p.drawPath(tower);
         }},
        {234, 239, teal, tealD, [](QPainter& p, const Ink& i) {
             s_page(p, i, QRectF(40, 24, 144, 200));
             p.setPen(s_pen(i, 16));
             // The check is drawn with a thicker pen. It crosses the page's right edge at x 184
             // and ends at x 224.
             p.drawLine(QPointF(132, 176), QPointF(160, 204));
             p.drawLine(QPointF(160, 204), QPointF(224, 128));
         }},
        {235, 240, teal, tealD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             QPainterPath house;
             // The roof is an open two-segment path, so its stroke has no base. Its implicit fill
             // is painted over by the body rectangle drawn next.
             house.moveTo(32, 112);
             house.lineTo(128, 32);
             house.lineTo(224, 112);
             p.drawPath(house);
             p.drawRect(QRectF(56, 108, 144, 116));
             // The door rectangle sits on the body's bottom edge at y 224.
             p.drawRect(QRectF(108, 156, 40, 68));
         }},
        {236, 241, teal, tealD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             p.drawRoundedRect(QRectF(24, 44, 208, 168), 16, 16);
             p.drawLine(QPointF(24, 88), QPointF(232, 88));
             p.setBrush(i.line);
             p.drawEllipse(QPointF(56, 66), 6, 6);
             p.drawEllipse(QPointF(84, 66), 6, 6);
         }},
        {260, 261, teal, tealD, [](QPainter& p, const Ink& i) {
             s_page(p, i, QRectF(48, 24, 160, 208));
             p.setPen(s_pen(i, 16));
             p.drawLine(QPointF(128, 196), QPointF(128, 96));
             p.drawLine(QPointF(128, 96), QPointF(92, 132));
             p.drawLine(QPointF(128, 96), QPointF(164, 132));
         }},
        {237, 242, amber, amberD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             QPainterPath cup;
             // The cup's rim is straight. Two cubics bring the sides down to the point (128, 152),
             // where the stem starts.
             cup.moveTo(72, 36);
             cup.lineTo(184, 36);
             cup.cubicTo(184, 120, 160, 148, 128, 152);
             cup.cubicTo(96, 148, 72, 120, 72, 36);
             p.drawPath(cup);
             p.setBrush(Qt::NoBrush);
             // For the handles, the left arc takes the left half of its ellipse (90 to 270
             // degrees) and the right arc the right half (-90 to 90).
             p.drawArc(QRectF(32, 48, 56, 64), 90 * 16, 180 * 16);
             p.drawArc(QRectF(168, 48, 56, 64), -90 * 16, 180 * 16);
             p.drawLine(QPointF(128, 152), QPointF(128, 196));
             p.drawLine(QPointF(84, 216), QPointF(172, 216));
         }},
        {238, 243, amber, amberD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             QPainterPath ribbon;
             ribbon.moveTo(84, 24);
             // The ribbon's V is filled as an implicit triangle. Its point at (128, 104) lies
             // inside the medal drawn next, whose top is at y 88, so the point is hidden.
             ribbon.lineTo(128, 104);
             ribbon.lineTo(172, 24);
             p.drawPath(ribbon);
             p.drawEllipse(QPointF(128, 156), 68, 68);
             s_sparkle(p, i, QPointF(128, 156), 32);
         }},
        {170, 214, slate, slateD, [](QPainter& p, const Ink& i) {
             p.setPen(s_pen(i));
             p.setBrush(i.fill);
             p.drawRoundedRect(QRectF(56, 24, 156, 208), 14, 14);
             p.setBrush(Qt::NoBrush);
             // Three half circles centred on the board's left edge at x 56, at y 72, 128 and 184.
             // Each takes the left half of its circle (90 to 270 degrees), so it shows outside the
             // board.
             for (int k = 0; k < 3; ++k)
                 p.drawArc(QRectF(36, 52 + k * 56, 40, 40), 90 * 16, 180 * 16);
         }},
    };
}

// A pale version of the line colour fills the shapes (light), or a deep one (dark).
QColor s_fillFor(const QColor& line, bool dark)
{
    // Keeps the hue, scales the saturation down, and fixes the lightness at 0.93 for light fills
    // or 0.22 for dark ones. A line colour with saturation 0.8 gives a light fill with saturation
    // 0.48.
    QColor c = line;
    // Qt reports a hue of -1 for achromatic colours, and it is replaced by 0 here. That changes
    // nothing, because such a colour's saturation, and so its fill's, is 0.
    if (dark)
        return QColor::fromHslF(c.hslHueF() < 0 ? 0 : c.hslHueF(), c.hslSaturationF() * 0.5, 0.22, 1.0);
    return QColor::fromHslF(c.hslHueF() < 0 ? 0 : c.hslHueF(), c.hslSaturationF() * 0.6, 0.93, 1.0);
}

// Renders one variant into its own image and saves it as <folder>/<id>.png; the first table entry
// gives 133.png for light and 186.png for dark. It returns the result of QImage::save, so a
// failure shows only as false.
bool s_write(const Icon& icon, bool dark, const std::string& folder)
{
    // The image is filled with transparent before drawing, so only the drawn shapes become opaque.
    QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor line = dark ? icon.darkLine : icon.lightLine;
    icon.draw(painter, Ink{line, s_fillFor(line, dark)});
    // The painter is ended before saving so the image is no longer being painted on.
    painter.end();
    const std::string path = folder + "/" + std::to_string(dark ? icon.darkId : icon.lightId) + ".png";
    return image.save(QString::fromStdString(path), "PNG");
}

} // namespace

// Takes exactly one argument, the output folder. Exits with 2 on misuse, with 1 at the first icon
// that fails to save, and with 0 once every icon is written.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // The application object exists before any image is painted and lives until main returns.
    QGuiApplication app(argc, argv);
    for (const Icon& icon : s_icons()) {
        // Light is written before dark, and if the light save fails the dark one is not tried.
        // Icons already written stay in the folder. The message names the light id even when it
        // was the dark file that failed.
        if (!s_write(icon, false, argv[1]) || !s_write(icon, true, argv[1])) {
            std::fprintf(stderr, "could not write icon %d\n", icon.lightId);
            return 1;
        }
    }
    return 0;
}
