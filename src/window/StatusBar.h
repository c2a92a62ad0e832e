#pragma once

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <optional>

class QSizeGrip;

// A status bar of fixed-width panels; the last panel runs to the bar's right end. A mouse
// press anywhere on the bar, its size grip included, is reported with its x position from the
// bar's left edge.
class StatusBar : public QWidget {
    Q_OBJECT
public:
    explicit StatusBar(QWidget* parent = nullptr);

    void AddPanel(int width, const QString& text);
    int PanelCount() const { return int(Texts.size()); }
    QString PanelText(int index) const;
    void SetPanelText(int index, const QString& text);
    // Shows "caption number" in a panel that AddPanel gave its caption. The text is made when the
    // bar is painted, so a number raised many times between two paints costs almost nothing.
    void SetPanelNumber(int index, int64_t number);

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
    QList<std::optional<int64_t>> Numbers;
    QSizeGrip* Grip;
};
