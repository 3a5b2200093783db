#pragma once
#include <QFont>
#include <QRect>

namespace ostrel {

// The dialog units of a window font: a horizontal unit is a quarter of the font's average
// character width, a vertical unit an eighth of its height. Templates give their controls'
// places in these units; this turns them into pixels.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    int X(int units) const;
    int Y(int units) const;
    QRect Rect(int x, int y, int width, int height) const;

    int BaseX() const { return baseX; }
    int BaseY() const { return baseY; }

private:
    int baseX;
    int baseY;
};

// The font of a dialog template: the desktop's font at the template's point size.
QFont TemplateFont(int pointSize);

} // namespace ostrel
