/*
 * Measures a font once in the constructor, then scales dialog units to whole pixels with the two
 * stored base sizes.
 */
#include "app/dialog_units.h"

#include <QApplication>
#include <QFontMetrics>

namespace ostrel {

namespace {
// a * b / c rounded half away from zero, for positive c.
int MulDiv(int a, int b, int c)
{
    // With c = 4, 35 gives (35 + 2) / 4 = 9 and -35 gives -9.
    const long long product = static_cast<long long>(a) * b;
    return static_cast<int>(product >= 0 ? (product + c / 2) / c : (product - c / 2) / c);
}
} // namespace

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Averages 52 letters with rounding: 364 pixels give (14 + 1) / 2 = 7.
    baseX = (letters / 26 + 1) / 2;
    baseY = metrics.height();
}

int DialogUnits::X(int units) const
{
    return MulDiv(units, baseX, 4);
}

int DialogUnits::Y(int units) const
{
    return MulDiv(units, baseY, 8);
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const
{
    return QRect(X(x), Y(y), X(width), Y(height));
}

QFont TemplateFont(int pointSize)
{
    QFont font = QApplication::font();
    font.setPointSize(pointSize);
    return font;
}

} // namespace ostrel
