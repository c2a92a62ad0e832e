#pragma once

#include <QPlainTextEdit>
#include <QStringList>

// The debug log: one whole line appended at a time, at the end; bounded to the newest
// MaxLines lines (up to TrimLines more between two cuts). Lines appended during one pass of the
// event loop are shown together, in order, which keeps a busy log cheap.
class LogView : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int MaxLines = 20000;
    // The log holds up to this many lines more before it drops back to MaxLines.
    static constexpr int TrimLines = 1000;

    explicit LogView(QWidget* parent = nullptr);

    void Append(const QString& line);
    void Append(const QStringList& lines);
    // Empties the log, including lines not yet shown.
    void Clear();
    // The lines as the log holds them once everything appended so far is shown.
    QStringList Lines();
    // Shows what has been appended but not shown yet.
    void Flush();

signals:
    void DoubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void DropOldest();

    QStringList Pending;
    bool FlushQueued = false;
};
