// The debug log keeps the newest lines up to its bound, in order, however they are batched.

#include "platform/LogView.h"

#include <QtTest>

class TestLogView : public QObject {
    Q_OBJECT
private slots:
    void keepsNewestLines_data();
    void keepsNewestLines();
    void clearDropsLinesNotYetShown();
};

void TestLogView::keepsNewestLines_data() {
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("batch");
    const int max = TLogView::MaxLines;
    QTest::newRow("under the bound") << 10 << 3;
    QTest::newRow("exactly the bound, one pass") << max << max;
    QTest::newRow("one over, one pass") << max + 1 << max + 1;
    QTest::newRow("far over, one pass") << 2 * max + 7 << 2 * max + 7;
    QTest::newRow("over, many passes") << max + 2500 << 1000;
    QTest::newRow("over, line by line at the end") << max + 5 << 1;
    QTest::newRow("past a cutting step, line by line") << max + TLogView::TrimLines + 5 << 1;
}

void TestLogView::keepsNewestLines() {
    QFETCH(int, total);
    QFETCH(int, batch);
    TLogView log;
    for (int i = 0; i < total; ++i) {
        log.Append(QString::number(i));
        if ((i + 1) % batch == 0) log.Flush();
    }
    const QStringList lines = log.Lines();
    // The newest lines: all of them, or at least the bound and at most a cutting step more.
    const int kept = int(lines.size());
    QVERIFY(kept >= std::min(total, int(TLogView::MaxLines)));
    QVERIFY(kept <= std::min(total, TLogView::MaxLines + TLogView::TrimLines));
    QCOMPARE(lines.first(), QString::number(total - kept));
    QCOMPARE(lines.last(), QString::number(total - 1));
    for (int i = 1; i < lines.size(); ++i)
        QCOMPARE(lines[i].toInt(), lines[i - 1].toInt() + 1);
    QVERIFY(!log.document()->isUndoRedoEnabled());
}

void TestLogView::clearDropsLinesNotYetShown() {
    TLogView log;
    log.Append(QStringLiteral("shown"));
    log.Flush();
    log.Append(QStringLiteral("pending"));
    log.Clear();
    QVERIFY(log.Lines().isEmpty());
    log.Append(QStringLiteral("after"));
    QCOMPARE(log.Lines(), QStringList{QStringLiteral("after")});
}

QTEST_MAIN(TestLogView)
#include "tst_logview.moc"
