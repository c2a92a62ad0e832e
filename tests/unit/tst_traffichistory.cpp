// What the gateway keeps for its status page: the traffic second by second from the gateway's
// round-trip histogram, and the last "!" lines of the log, each within its bound.

#include "TrafficHistory.h"

#include <QTest>

class TestTrafficHistory : public QObject {
    Q_OBJECT
private slots:
    void aSecondTakesOnlyItsOwnReplies_data();
    void aSecondTakesOnlyItsOwnReplies();
    void keepsTenMinutes();
    void keepsTheLastFiftyWarnings();
};

void TestTrafficHistory::aSecondTakesOnlyItsOwnReplies_data() {
    QTest::addColumn<QList<int>>("beforeUs"); // round trips before the interval
    QTest::addColumn<QList<int>>("duringUs"); // and in it
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("p50");
    QTest::addColumn<int>("p99");
    QTest::addColumn<double>("rate");

    // A second's percentiles are histogram_quantile's over the replies of that second: the
    // times taken as spread evenly over their bucket, and past the last bound the last bound.
    QTest::newRow("nothing") << QList<int>{} << QList<int>{} << 1000 << -1 << -1 << 0.0;
    QTest::newRow("nothing new after slow ones")
        << QList<int>{900000, 900000} << QList<int>{} << 1000 << -1 << -1 << 0.0;
    QTest::newRow("one") << QList<int>{} << QList<int>{3000} << 1000 << 3500 << 4970 << 1.0;
    // The slow replies of earlier seconds do not raise this second's percentiles.
    QTest::newRow("fast after slow")
        << QList<int>{900000, 900000, 900000} << QList<int>{800, 800} << 1000 << 750 << 995 << 2.0;
    QTest::newRow("one slow in a hundred")
        << QList<int>{} << QList<int>(99, 400) + QList<int>{300000} << 1000 << 253 << 500 << 100.0;
    QTest::newRow("two slow in a hundred")
        << QList<int>{} << QList<int>(98, 400) + QList<int>{300000, 300000} << 1000 << 255 << 350000
        << 100.0;
    QTest::newRow("past the last bound")
        << QList<int>{} << QList<int>{60000000} << 1000 << 10000000 << 10000000 << 1.0;
    // A loaded loop samples late: the rate is over the time that passed.
    QTest::newRow("a late sample")
        << QList<int>{} << QList<int>(4, 3000) << 2000 << 3500 << 4970 << 2.0;
}

void TestTrafficHistory::aSecondTakesOnlyItsOwnReplies() {
    QFETCH(QList<int>, beforeUs);
    QFETCH(QList<int>, duringUs);
    QFETCH(int, intervalMs);
    QFETCH(int, p50);
    QFETCH(int, p99);
    QFETCH(double, rate);
    Histogram roundTrip;
    TrafficHistory history;
    for (const int us : beforeUs)
        roundTrip.Add(us);
    history.Sample(roundTrip, 50000);
    // The first sample only marks where counting starts.
    QVERIFY(history.Seconds().empty());
    for (const int us : duringUs)
        roundTrip.Add(us);
    history.Sample(roundTrip, 50000 + intervalMs);
    QCOMPARE(history.Seconds().size(), size_t(1));
    const TrafficHistory::Second& s = history.Seconds().front();
    QCOMPARE(s.EndMs, int64_t(50000 + intervalMs));
    QCOMPARE(s.IntervalMs, int64_t(intervalMs));
    QCOMPARE(s.Transactions, uint64_t(duringUs.size()));
    QCOMPARE(s.RoundTripP50Us, int64_t(p50));
    QCOMPARE(s.RoundTripP99Us, int64_t(p99));
    QCOMPARE(s.Rate(), rate);
}

// Ten minutes of seconds and no more: the oldest goes first.
void TestTrafficHistory::keepsTenMinutes() {
    Histogram roundTrip;
    TrafficHistory history;
    for (int64_t second = 0; second <= int64_t(TrafficHistory::Capacity) + 5; ++second) {
        roundTrip.Add(1000);
        history.Sample(roundTrip, second * 1000);
    }
    QCOMPARE(history.Seconds().size(), TrafficHistory::Capacity);
    QCOMPARE(history.Seconds().front().EndMs, int64_t(6000));
    QCOMPARE(history.Seconds().back().EndMs, int64_t(TrafficHistory::Capacity + 5) * 1000);
    for (const TrafficHistory::Second& s : history.Seconds())
        QCOMPARE(s.Transactions, uint64_t(1));
}

void TestTrafficHistory::keepsTheLastFiftyWarnings() {
    RecentNotes notes;
    for (int i = 1; i <= int(RecentNotes::Capacity) + 3; ++i)
        notes.Add(int64_t(i) * 1000, QStringLiteral("! note %1").arg(i));
    QCOMPARE(notes.Notes().size(), RecentNotes::Capacity);
    QCOMPARE(notes.Notes().front().Line, QStringLiteral("! note 53"));
    QCOMPARE(notes.Notes().front().AtMs, int64_t(53000));
    QCOMPARE(notes.Notes().back().Line, QStringLiteral("! note 4"));
}

QTEST_GUILESS_MAIN(TestTrafficHistory)
#include "tst_traffichistory.moc"
