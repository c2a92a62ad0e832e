/*
 * Draws the bar's panels side by side from the widths and texts AddPanel collects, reports a mouse
 * press on the bar as MouseDown, and keeps the size grip in the bottom right corner.
 */
#include "StatusBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSizeGrip>
#include <qdrawutil.h>

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent), Grip(new QSizeGrip(this)) {}

void TStatusBar::AddPanel(int width, const QString& text) {
    Widths.append(width);
    Texts.append(text);
    update();
}

void TStatusBar::SetPanelText(int index, const QString& text) {
    // An index out of range is ignored, and an unchanged text spares a repaint.
    if (index < 0 || index >= Texts.size() || Texts[index] == text) return;
    Texts[index] = text;
    update();
}

void TStatusBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    int left = 0;
    for (int i = 0; i < Texts.size(); ++i) {
        const bool last = i == Texts.size() - 1;
        // The last panel's own width is not used. With widths 100 and 80 on a bar 300 wide, the
        // panels span 0–100 and 100–300.
        const int right = last ? width() : left + Widths[i];
        // Each panel leaves two pixels free to its right and above it.
        const QRect panel(left, 2, right - left - 2, height() - 2);
        qDrawShadePanel(&painter, panel, palette(), true, 1);
        painter.drawText(panel.adjusted(3, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft, Texts[i]);
        left = right;
    }
}

void TStatusBar::mousePressEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    emit MouseDown(event->button(), p.x(), p.y());
}

void TStatusBar::resizeEvent(QResizeEvent*) {
    const QSize grip = Grip->sizeHint();
    Grip->setGeometry(width() - grip.width(), height() - grip.height(), grip.width(),
                      grip.height());
}
