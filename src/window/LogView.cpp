#include "LogView.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    // The log is trimmed by Flush, not by the document's own block limit, which lays out every
    // line it drops. Without that limit the undo history would keep every line ever shown.
    document()->setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void LogView::Append(const QString& line) {
    Pending.append(line);
    if (!FlushQueued) {
        FlushQueued = true;
        QMetaObject::invokeMethod(this, &LogView::Flush, Qt::QueuedConnection);
    }
}

void LogView::Append(const QStringList& lines) {
    Pending.append(lines);
    if (!FlushQueued) {
        FlushQueued = true;
        QMetaObject::invokeMethod(this, &LogView::Flush, Qt::QueuedConnection);
    }
}

void LogView::Flush() {
    FlushQueued = false;
    if (Pending.isEmpty()) return;
    // Only the newest lines can survive the bound; skip the rest before building the text.
    if (Pending.size() > MaxLines) Pending.erase(Pending.begin(), Pending.end() - MaxLines);
    appendPlainText(Pending.join(QLatin1Char('\n')));
    Pending.clear();
    DropOldest();
}

void LogView::DropOldest() {
    QTextDocument* doc = document();
    // Cut in steps: every cut shapes the line it leaves first, so cutting a line at a time
    // would pay that for every line appended.
    if (doc->blockCount() <= MaxLines + TrimLines) return;
    const int excess = doc->blockCount() - MaxLines;
    // Selecting by position finds the cut without laying out the lines in between.
    QTextCursor cut(doc);
    cut.setPosition(doc->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    cut.removeSelectedText();
}

void LogView::Clear() {
    Pending.clear();
    clear();
}

QStringList LogView::Lines() {
    Flush();
    if (document()->isEmpty()) return {};
    return toPlainText().split(QLatin1Char('\n'));
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event) {
    QPlainTextEdit::mouseDoubleClickEvent(event);
    emit DoubleClicked();
}
