// The debug log keeps the newest lines up to its bound, in order, however they are batched:
// line by line or as the lists of lines that one pass of the event loop gathers.

#include "LogView.h"

#include <QTest>

#include <algorithm>

namespace {

// Lines "0", "1", ... in order, the newest kept: all of them, or at least the bound and at most
// a cutting step more.
void CheckNewest(const QStringList& lines, int total) {
    const int kept = int(lines.size());
    QVERIFY(kept >= std::min(total, int(LogView::MaxLines)));
    QVERIFY(kept <= std::min(total, LogView::MaxLines + LogView::TrimLines));
    QCOMPARE(lines.first(), QString::number(total - kept));
    QCOMPARE(lines.last(), QString::number(total - 1));
    for (int i = 1; i < lines.size(); ++i)
        QCOMPARE(lines[i].toInt(), lines[i - 1].toInt() + 1);
}

} // namespace

class TestLogView : public QObject {
    Q_OBJECT
private slots:
    void keepsNewestLines_data();
    void keepsNewestLines();
    void listsShowLikeSingleLines_data();
    void listsShowLikeSingleLines();
    void listIsShownAtTheEndOfThePass();
    void clearDropsLinesNotYetShown();
};

void TestLogView::keepsNewestLines_data() {
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("batch");
    const int max = LogView::MaxLines;
    QTest::newRow("under the bound") << 10 << 3;
    QTest::newRow("exactly the bound, one pass") << max << max;
    QTest::newRow("one over, one pass") << max + 1 << max + 1;
    QTest::newRow("far over, one pass") << 2 * max + 7 << 2 * max + 7;
    QTest::newRow("over, many passes") << max + 2500 << 1000;
    QTest::newRow("over, line by line at the end") << max + 5 << 1;
    QTest::newRow("past a cutting step, line by line") << max + LogView::TrimLines + 5 << 1;
}

void TestLogView::keepsNewestLines() {
    QFETCH(int, total);
    QFETCH(int, batch);
    LogView log;
    for (int i = 0; i < total; ++i) {
        log.Append(QString::number(i));
        if ((i + 1) % batch == 0) log.Flush();
    }
    CheckNewest(log.Lines(), total);
    if (QTest::currentTestFailed()) return;
    QVERIFY(!log.document()->isUndoRedoEnabled());
}

void TestLogView::listsShowLikeSingleLines_data() {
    // What is appended, step by step: "L<n>" a list of n lines, "S" one line alone, "F" the end
    // of a pass (what waits is shown).
    QTest::addColumn<QStringList>("steps");
    const int max = LogView::MaxLines;
    const auto list = [](int n) { return QStringLiteral("L%1").arg(n); };
    QTest::newRow("one list") << QStringList{list(5)};
    QTest::newRow("lists and single lines in one pass")
        << QStringList{"S", list(3), "S", "S", list(2), "S"};
    QTest::newRow("an empty list adds nothing")
        << QStringList{list(3), list(0), "F", list(0), "F", list(2)};
    QTest::newRow("one list over the bound") << QStringList{list(max + 7)};
    QTest::newRow("one list twice the bound") << QStringList{list(2 * max + 7)};
    QTest::newRow("lists over the bound, across passes")
        << QStringList{list(max - 5), "F", list(10), "F", "S", list(2500)};
    QTest::newRow("past a cutting step, list by list")
        << QStringList{list(max), "F", list(LogView::TrimLines), "F", list(1), "F", list(4)};
}

// The log fed lists shows the same lines as a log fed the same lines one at a time, passes
// ending at the same points.
void TestLogView::listsShowLikeSingleLines() {
    QFETCH(QStringList, steps);
    LogView byList;
    LogView byLine;
    int total = 0;
    for (const QString& step : steps) {
        if (step == QLatin1String("F")) {
            byList.Flush();
            byLine.Flush();
            continue;
        }
        const int n = step == QLatin1String("S") ? 1 : step.mid(1).toInt();
        QStringList lines;
        for (int i = 0; i < n; ++i)
            lines << QString::number(total + i);
        total += n;
        if (step == QLatin1String("S"))
            byList.Append(lines.first());
        else
            byList.Append(lines);
        for (const QString& line : lines)
            byLine.Append(line);
    }
    const QStringList shown = byList.Lines();
    CheckNewest(shown, total);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(shown, byLine.Lines());
}

// A list waits for the end of the pass like a single line, and shows after the lines appended
// before it, each a line of its own.
void TestLogView::listIsShownAtTheEndOfThePass() {
    LogView log;
    log.Append(QStringLiteral("first"));
    log.Append(QStringList{QStringLiteral("second"), QString(), QStringLiteral("fourth")});
    QTRY_COMPARE(log.toPlainText(), QStringLiteral("first\nsecond\n\nfourth"));
    QCOMPARE(log.document()->blockCount(), 4);

    // A list alone is shown all the same.
    log.Append(QStringList{QStringLiteral("fifth"), QStringLiteral("sixth")});
    QTRY_COMPARE(log.document()->blockCount(), 6);
    QCOMPARE(log.Lines().mid(4), (QStringList{"fifth", "sixth"}));
}

void TestLogView::clearDropsLinesNotYetShown() {
    LogView log;
    log.Append(QStringLiteral("shown"));
    log.Flush();
    log.Append(QStringLiteral("pending"));
    log.Append(QStringList{QStringLiteral("pending too")});
    log.Clear();
    QVERIFY(log.Lines().isEmpty());
    log.Append(QStringLiteral("after"));
    QCOMPARE(log.Lines(), QStringList{QStringLiteral("after")});
}

QTEST_MAIN(TestLogView)
#include "tst_logview.moc"
