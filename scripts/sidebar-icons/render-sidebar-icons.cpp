// Draws the sidebar's four button icons (settings, export, import, image crop) as 256 x 256
// PNGs, a light-theme and a dark-theme variant each, into the folder given as the only
// argument. Simple line art made here with QPainter; the names are the numbers the strip
// loads them by.
// Build and run: bash scripts/sidebar-icons/render-sidebar-icons.sh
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

using Draw = std::function<void(QPainter&, const QColor&)>;

struct Icon {
    int lightId;
    int darkId;
    Draw draw;
};

QPen s_pen(const QColor& ink, double width = 16)
{
    QPen pen(ink, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// An open tray: the sides and the bottom of a box.
void s_tray(QPainter& p, const QColor& ink)
{
    QPainterPath tray;
    tray.moveTo(48, 140);
    tray.lineTo(48, 208);
    tray.lineTo(208, 208);
    tray.lineTo(208, 140);
    p.setPen(s_pen(ink));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tray);
}

void s_arrow(QPainter& p, const QColor& ink, bool up)
{
    p.setPen(s_pen(ink));
    const double tip = up ? 44 : 164;
    const double tail = up ? 164 : 44;
    const double wing = up ? 40 : -40;
    p.drawLine(QPointF(128, tail), QPointF(128, tip));
    p.drawLine(QPointF(128, tip), QPointF(128 - 40, tip + wing));
    p.drawLine(QPointF(128, tip), QPointF(128 + 40, tip + wing));
}

void s_gear(QPainter& p, const QColor& ink)
{
    constexpr int kTeeth = 8;
    constexpr double kPi = 3.14159265358979323846;
    QPainterPath gear;
    for (int i = 0; i < kTeeth * 4; ++i) {
        // Each tooth: two points on the outer radius, two on the inner one.
        const double angle = (i / 4.0) * 2 * kPi / kTeeth + ((i % 4) - 1.5) * 2 * kPi / kTeeth / 5.0;
        const double radius = (i % 4 == 1 || i % 4 == 2) ? 100 : 78;
        const QPointF point(128 + radius * std::cos(angle), 128 + radius * std::sin(angle));
        if (i == 0)
            gear.moveTo(point);
        else
            gear.lineTo(point);
    }
    gear.closeSubpath();
    p.setPen(s_pen(ink, 14));
    p.setBrush(Qt::NoBrush);
    p.drawPath(gear);
    p.drawEllipse(QPointF(128, 128), 30, 30);
}

void s_crop(QPainter& p, const QColor& ink)
{
    p.setPen(s_pen(ink));
    p.setBrush(Qt::NoBrush);
    // Two interlocking corner marks, as the usual crop symbol.
    QPainterPath first;
    first.moveTo(76, 28);
    first.lineTo(76, 180);
    first.lineTo(228, 180);
    QPainterPath second;
    second.moveTo(28, 76);
    second.lineTo(180, 76);
    second.lineTo(180, 228);
    p.drawPath(first);
    p.drawPath(second);
}

bool s_write(const std::string& folder, int id, const QColor& ink, const Draw& draw)
{
    QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter, ink);
    painter.end();
    const std::string path = folder + "/" + std::to_string(id) + ".png";
    if (!image.save(QString::fromStdString(path), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const QColor light(0x4a, 0x4f, 0x57);
    const QColor dark(0xd6, 0xd9, 0xde);
    const std::vector<Icon> icons = {
        {161, 211, s_gear},
        {162, 212, [](QPainter& p, const QColor& ink) { s_tray(p, ink); s_arrow(p, ink, true); }},
        {163, 213, [](QPainter& p, const QColor& ink) { s_tray(p, ink); s_arrow(p, ink, false); }},
        {268, 269, s_crop},
    };
    for (const Icon& icon : icons) {
        if (!s_write(folder, icon.lightId, light, icon.draw) || !s_write(folder, icon.darkId, dark, icon.draw))
            return 1;
    }
    return 0;
}
