/*
 * Shows log lines in a view that keeps at most MaxLines lines and never wraps, and can also echo
 * each line to standard output. Append gathers lines in Pending and queues one Flush per
 * event-loop pass, so a burst goes in as one block of text. Lines flushes first, so it sees what
 * is still pending.
 */
#include "LogView.h"

#include <cstdio>

TLogView::TLogView(QWidget* parent) : QPlainTextEdit(parent) {
    setMaximumBlockCount(MaxLines);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void TLogView::Append(const QString& line) {
    if (EchoToStdout) {
        const QByteArray bytes = line.toLocal8Bit();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    Pending.append(line);
    if (!FlushQueued) {
        FlushQueued = true;
        // Queued, so Flush runs after the current pass; FlushQueued keeps it to one pending call,
        // however many lines arrive.
        QMetaObject::invokeMethod(this, &TLogView::Flush, Qt::QueuedConnection);
    }
}

void TLogView::Flush() {
    FlushQueued = false;
    if (Pending.isEmpty()) return;
    // Only the newest lines can survive the bound; skip the rest before building the text.
    if (Pending.size() > MaxLines) Pending.erase(Pending.begin(), Pending.end() - MaxLines);
    appendPlainText(Pending.join(QLatin1Char('\n')));
    Pending.clear();
}

void TLogView::Clear() {
    Pending.clear();
    clear();
}

QStringList TLogView::Lines() {
    Flush();
    // Splitting an empty text would give one empty line rather than none.
    if (document()->isEmpty()) return {};
    return toPlainText().split(QLatin1Char('\n'));
}

void TLogView::mouseDoubleClickEvent(QMouseEvent* event) {
    QPlainTextEdit::mouseDoubleClickEvent(event);
    emit DoubleClicked();
}
