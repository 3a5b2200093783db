// Draws the application icon: a router with two antennas on a blue tile, and a green arrow
// that goes down into it. Run once per size; the PNGs it writes are kept in this folder.
//   ostrel_paint_icon 48 ostrel-48.png
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstdlib>

namespace {

void PaintIcon(QPainter& painter)
{
    // Drawn on a 48 by 48 grid; the painter is scaled to the image's size.
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient tile(0, 0, 0, 48);
    tile.setColorAt(0, QColor(0x3d, 0x7e, 0xd6));
    tile.setColorAt(1, QColor(0x1c, 0x4a, 0x8f));
    painter.setPen(Qt::NoPen);
    painter.setBrush(tile);
    painter.drawRoundedRect(QRectF(1, 1, 46, 46), 8, 8);

    // Antennas, then the router's case with three lamps.
    painter.setPen(QPen(QColor(0xe8, 0xee, 0xf6), 2.4, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(12, 30), QPointF(9, 17));
    painter.drawLine(QPointF(36, 30), QPointF(39, 17));
    painter.setPen(QPen(QColor(0x0f, 0x2a, 0x52), 1.2));
    painter.setBrush(QColor(0xf4, 0xf6, 0xfa));
    painter.drawRoundedRect(QRectF(6, 29, 36, 12), 3, 3);
    painter.setPen(Qt::NoPen);
    const QColor lamps[] = {QColor(0x2e, 0xc2, 0x4f), QColor(0x2e, 0xc2, 0x4f), QColor(0xf5, 0xa6, 0x23)};
    for (int i = 0; i < 3; ++i) {
        painter.setBrush(lamps[i]);
        painter.drawEllipse(QPointF(12 + 5.5 * i, 35), 1.9, 1.9);
    }
    painter.setBrush(QColor(0x9a, 0xa8, 0xbc));
    painter.drawRect(QRectF(30, 34, 8, 2));

    // The arrow: the new image going into the router's flash.
    QPainterPath arrow;
    arrow.moveTo(20.5, 5);
    arrow.lineTo(27.5, 5);
    arrow.lineTo(27.5, 15);
    arrow.lineTo(33, 15);
    arrow.lineTo(24, 26);
    arrow.lineTo(15, 15);
    arrow.lineTo(20.5, 15);
    arrow.closeSubpath();
    painter.setPen(QPen(QColor(0x0c, 0x4a, 0x1d), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(QColor(0x3c, 0xd0, 0x5f));
    painter.drawPath(arrow);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIZE OUTPUT.png\n", argv[0]);
        return 2;
    }
    const int size = std::atoi(argv[1]);
    if (size < 16 || size > 1024) {
        std::fprintf(stderr, "size must be 16 to 1024 pixels\n");
        return 2;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.scale(size / 48.0, size / 48.0);
        PaintIcon(painter);
    }
    if (!image.convertToFormat(QImage::Format_ARGB32).save(argv[2], "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
