#include "StatusBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSizeGrip>
#include <qdrawutil.h>

StatusBar::StatusBar(QWidget* parent) : QWidget(parent), Grip(new QSizeGrip(this)) {
    Grip->installEventFilter(this);
}

void StatusBar::AddPanel(int width, const QString& text) {
    Widths.append(width);
    Texts.append(text);
    Numbers.append(std::nullopt);
    update();
}

QString StatusBar::PanelText(int index) const {
    if (index < 0 || index >= Texts.size()) return QString();
    if (!Numbers[index]) return Texts[index];
    return Texts[index] + QLatin1Char(' ') + QString::number(*Numbers[index]);
}

void StatusBar::SetPanelText(int index, const QString& text) {
    if (index < 0 || index >= Texts.size() || (Texts[index] == text && !Numbers[index])) return;
    Texts[index] = text;
    Numbers[index].reset();
    update();
}

void StatusBar::SetPanelNumber(int index, int64_t number) {
    if (index < 0 || index >= Texts.size() || Numbers[index] == number) return;
    Numbers[index] = number;
    update();
}

void StatusBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    int left = 0;
    for (int i = 0; i < Texts.size(); ++i) {
        const bool last = i == Texts.size() - 1;
        const int right = last ? width() : left + Widths[i];
        const QRect panel(left, 2, right - left - 2, height() - 2);
        qDrawShadePanel(&painter, panel, palette(), true, 1);
        painter.drawText(panel.adjusted(3, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         PanelText(i));
        left = right;
    }
}

void StatusBar::mousePressEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    emit MouseDown(event->button(), p.x(), p.y());
}

// The grip sits over the right end of the last panel, where a press must still count as a
// press on the bar. The grip keeps the left button for resizing the window; other buttons it
// would pass on to the bar, which would report them a second time, so they stop here.
bool StatusBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched != Grip || event->type() != QEvent::MouseButtonPress)
        return QWidget::eventFilter(watched, event);
    auto* press = static_cast<QMouseEvent*>(event);
    const QPoint p = Grip->mapToParent(press->position().toPoint());
    emit MouseDown(press->button(), p.x(), p.y());
    return press->button() != Qt::LeftButton;
}

void StatusBar::resizeEvent(QResizeEvent*) {
    const QSize grip = Grip->sizeHint();
    Grip->setGeometry(width() - grip.width(), height() - grip.height(), grip.width(),
                      grip.height());
}
