#pragma once
#include <QRect>
#include <QString>
#include <QTabBar>
#include <QWidget>

namespace ostrel {

// A tab strip over a framed client area in which its owner places and shows the pages
// itself: the pages are this control's children, not managed by it.
class TabControl : public QWidget {
    Q_OBJECT
public:
    explicit TabControl(QWidget* parent);

    void InsertItem(int index, const QString& text);
    int GetCurSel() const;
    // The client rectangle, inside the sunken edge, in this control's coordinates.
    QRect ClientRect() const;
    QTabBar& Bar() { return bar; }

signals:
    void SelChange();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void PlaceBar();

    QTabBar bar;
};

} // namespace ostrel
