#pragma once

#include <QStringList>
#include <QWidget>

class QSizeGrip;

// A status bar of fixed-width panels; the last panel runs to the bar's right end. A mouse
// press anywhere on the bar, its size grip included, is reported with its x position from the
// bar's left edge.
class TStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit TStatusBar(QWidget* parent = nullptr);

    void AddPanel(int width, const QString& text);
    int PanelCount() const { return int(Texts.size()); }
    QString PanelText(int index) const { return Texts.value(index); }
    void SetPanelText(int index, const QString& text);

signals:
    void MouseDown(Qt::MouseButton button, int x, int y);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QList<int> Widths;
    QStringList Texts;
    QSizeGrip* Grip;
};
