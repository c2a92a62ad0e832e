// How often a line on standard error may tell of something any remote sender can cause: the
// first time at once, then at most once a minute with how many times since the last line.

#include "NoticeThrottle.h"

#include <QList>
#include <QTest>

class TestNoticeThrottle : public QObject {
    Q_OBJECT
private slots:
    void oneLineAMinute_data();
    void oneLineAMinute();
};

void TestNoticeThrottle::oneLineAMinute_data() {
    QTest::addColumn<QList<qint64>>("atMs");
    // For each time: 0 when no line is due, otherwise how many times the line tells of.
    QTest::addColumn<QList<qint64>>("told");

    QTest::newRow("the first at once") << QList<qint64>{5} << QList<qint64>{1};
    QTest::newRow("a flood within the minute: one line")
        << QList<qint64>{0, 1, 2, 30000, 59999} << QList<qint64>{1, 0, 0, 0, 0};
    QTest::newRow("a minute after the last line, with the count")
        << QList<qint64>{0, 10, 20, 60000} << QList<qint64>{1, 0, 0, 3};
    QTest::newRow("the minute counts from the last line, not the last time")
        << QList<qint64>{0, 60000, 60001, 119999, 120000} << QList<qint64>{1, 1, 0, 0, 3};
    QTest::newRow("a clock that starts at 0 is no special case")
        << QList<qint64>{0, 0} << QList<qint64>{1, 0};
}

void TestNoticeThrottle::oneLineAMinute() {
    QFETCH(QList<qint64>, atMs);
    QFETCH(QList<qint64>, told);
    NoticeThrottle throttle;
    QList<qint64> got;
    for (const qint64 at : atMs)
        got << throttle.Happened(at).value_or(0);
    QCOMPARE(got, told);
    QCOMPARE(throttle.Count(), atMs.size());
    QCOMPARE(throttle.Lines(), told.size() - told.count(0));
}

QTEST_APPLESS_MAIN(TestNoticeThrottle)
#include "tst_noticethrottle.moc"
