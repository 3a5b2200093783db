/*
 * Draws a sunken frame with a tab strip along its top and leaves the area below to the owner's
 * pages. The contents margins hold the frame's width, so ClientRect, the strip's place and the
 * painted pane all derive from one rectangle. Inserting a tab or resizing the control places the
 * strip again, and a change of tab goes out as SelChange.
 */
#include "app/tab_control.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <qdrawutil.h>

namespace ostrel {

namespace {
constexpr int kClientEdge = 2;
constexpr int kStripHeight = 22; // the pages begin 24 pixels down the client area
} // namespace

TabControl::TabControl(QWidget* parent) : QWidget(parent), bar(this)
{
    setContentsMargins(kClientEdge, kClientEdge, kClientEdge, kClientEdge);
    bar.setDrawBase(false);
    bar.setExpanding(false);
    bar.setElideMode(Qt::ElideNone);
    bar.setUsesScrollButtons(true);
    connect(&bar, &QTabBar::currentChanged, this, &TabControl::SelChange);
}

void TabControl::InsertItem(int index, const QString& text)
{
    bar.insertTab(index, text);
    PlaceBar();
}

int TabControl::GetCurSel() const
{
    return bar.currentIndex();
}

QRect TabControl::ClientRect() const
{
    return contentsRect();
}

void TabControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    PlaceBar();
}

void TabControl::PlaceBar()
{
    const QRect client = ClientRect();
    // The strip takes its natural width but leaves 2 pixels free at each side: at most 296 in a
    // client 300 wide, and 0, not a negative width, in one narrower than 4.
    const int width = std::min(bar.sizeHint().width(), std::max(0, client.width() - 4));
    bar.setGeometry(client.x() + 2, client.y(), width, kStripHeight);
}

void TabControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    qDrawWinPanel(&painter, rect(), palette(), true); // the sunken client edge

    const QRect client = ClientRect();
    QStyleOptionTabWidgetFrame pane;
    pane.initFrom(this);
    pane.rect = client.adjusted(0, kStripHeight - 1, 0, 0);
    pane.shape = bar.shape();
    pane.tabBarSize = bar.size();
    pane.tabBarRect = bar.geometry().translated(0, -pane.rect.y());
    pane.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &pane, &painter, this);
}

} // namespace ostrel
