// The precise timer that runs the bus's deadlines on the gateway's event loop: a deadline fires
// once and not before its time, a later StartAt replaces the pending one, Stop cancels, and a
// deadline already past fires at the next pass of the loop.

#include "PreciseTimer.h"

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <cstdint>

namespace {

// When the timer fired, on its own clock.
struct Firings {
    explicit Firings(PreciseTimer& timer) {
        timer.Expired = [this] { At << PreciseTimer::NowUs(); };
    }
    QList<int64_t> At;
};

// Runs the passes of the event loop that what is ready now asks for, without waiting.
void RunPendingPasses() {
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents();
}

// Runs the event loop until the clock has passed dueUs, then the passes that were due by then:
// a deadline of dueUs or earlier has been handled when this returns.
bool RunPast(int64_t dueUs) {
    const bool passed = QTest::qWaitFor([dueUs] { return PreciseTimer::NowUs() > dueUs; }, 60000);
    RunPendingPasses();
    return passed;
}

// Lets the clock pass dueUs without running the event loop, as a pass busy elsewhere does.
void BusyUntilPast(int64_t dueUs) {
    while (PreciseTimer::NowUs() <= dueUs) {
    }
}

constexpr qint64 Ms = 1000;
// How long after a deadline a second firing would have shown.
constexpr qint64 Afterwards = 50 * Ms;

} // namespace

class TestPreciseTimer : public QObject {
    Q_OBJECT
private slots:
    void firesOnceNotBeforeItsTime();
    void laterStartAtReplaces_data();
    void laterStartAtReplaces();
    void stopCancels_data();
    void stopCancels();
    void pastDeadlineFiresAtOnce_data();
    void pastDeadlineFiresAtOnce();
};

void TestPreciseTimer::firesOnceNotBeforeItsTime() {
    PreciseTimer timer;
    Firings fired(timer);
    const int64_t due = PreciseTimer::NowUs() + 5 * Ms;
    timer.StartAt(due);
    QVERIFY(fired.At.isEmpty()); // never inside the call
    QTRY_COMPARE_WITH_TIMEOUT(fired.At.size(), 1, 10000);
    QVERIFY2(fired.At[0] >= due, qPrintable(QStringLiteral("%1 us early").arg(due - fired.At[0])));
    QVERIFY(RunPast(fired.At[0] + Afterwards));
    QCOMPARE(fired.At.size(), 1);
}

void TestPreciseTimer::laterStartAtReplaces_data() {
    // The two deadlines, from now, both set before the loop runs.
    QTest::addColumn<qint64>("firstUs");
    QTest::addColumn<qint64>("secondUs");
    QTest::newRow("a later deadline") << 5 * Ms << 40 * Ms;
    QTest::newRow("an earlier deadline") << 3'600'000 * Ms << 5 * Ms;
    // The first has passed but the loop has not handled it yet: it is forgotten.
    QTest::newRow("after a deadline already past") << -1 * Ms << 40 * Ms;
}

// Only the deadline of the last StartAt fires, once.
void TestPreciseTimer::laterStartAtReplaces() {
    QFETCH(qint64, firstUs);
    QFETCH(qint64, secondUs);
    PreciseTimer timer;
    Firings fired(timer);
    const int64_t now = PreciseTimer::NowUs();
    timer.StartAt(now + firstUs);
    timer.StartAt(now + secondUs);
    QTRY_COMPARE_WITH_TIMEOUT(fired.At.size(), 1, 10000);
    QVERIFY2(fired.At[0] >= now + secondUs,
             qPrintable(QStringLiteral("%1 us early").arg(now + secondUs - fired.At[0])));
    QVERIFY(
        RunPast(std::max<int64_t>(fired.At[0], now + std::min(firstUs, secondUs)) + Afterwards));
    QCOMPARE(fired.At.size(), 1);
}

void TestPreciseTimer::stopCancels_data() {
    QTest::addColumn<QString>("when");
    QTest::newRow("before the deadline") << "pending";
    // The loop was busy elsewhere when the deadline passed: Stop still cancels it.
    QTest::newRow("after the deadline, before the loop sees it") << "passed";
    // As the bus worker does: its handler sets the next deadline, which Stop cancels.
    QTest::newRow("a deadline set by its own firing") << "rearmed";
}

// A stopped timer does not fire, and starts again as ever.
void TestPreciseTimer::stopCancels() {
    QFETCH(QString, when);
    PreciseTimer timer;
    QList<int64_t> fired;
    int64_t due = PreciseTimer::NowUs() + 5 * Ms;
    int expected = 0;
    if (when == QLatin1String("rearmed")) {
        timer.Expired = [&] {
            fired << PreciseTimer::NowUs();
            // Far enough ahead that the loop is back with the test long before.
            if (fired.size() == 1) {
                due = PreciseTimer::NowUs() + 300 * Ms;
                timer.StartAt(due);
            }
        };
        timer.StartAt(PreciseTimer::NowUs() - 1);
        RunPendingPasses();
        QCOMPARE(fired.size(), 1);
        expected = 1;
    } else {
        timer.Expired = [&] { fired << PreciseTimer::NowUs(); };
        timer.StartAt(due);
        if (when == QLatin1String("passed")) BusyUntilPast(due);
    }
    timer.Stop();
    QVERIFY(RunPast(due + Afterwards));
    QCOMPARE(fired.size(), expected);

    timer.Expired = [&] { fired << PreciseTimer::NowUs(); };
    const int64_t again = PreciseTimer::NowUs() + 2 * Ms;
    timer.StartAt(again);
    QTRY_COMPARE_WITH_TIMEOUT(fired.size(), expected + 1, 10000);
    QVERIFY(fired.last() >= again);
}

void TestPreciseTimer::pastDeadlineFiresAtOnce_data() {
    // The deadline, from now; or, with absolute, on the clock itself.
    QTest::addColumn<qint64>("dueUs");
    QTest::addColumn<bool>("absolute");
    QTest::newRow("a microsecond ago") << qint64(-1) << false;
    QTest::newRow("a second ago") << -1000 * Ms << false;
    QTest::newRow("now") << qint64(0) << false;
    // Zero would disarm a timer of the system rather than fire it.
    QTest::newRow("the clock's zero") << qint64(0) << true;
    QTest::newRow("before the clock's zero") << qint64(-5) << true;
}

// A deadline that has already passed fires at the next pass of the loop, without waiting, and
// once.
void TestPreciseTimer::pastDeadlineFiresAtOnce() {
    QFETCH(qint64, dueUs);
    QFETCH(bool, absolute);
    PreciseTimer timer;
    Firings fired(timer);
    const int64_t now = PreciseTimer::NowUs();
    timer.StartAt(absolute ? dueUs : now + dueUs);
    RunPendingPasses();
    QCOMPARE(fired.At.size(), 1);
    QVERIFY(RunPast(now + Afterwards));
    QCOMPARE(fired.At.size(), 1);
}

QTEST_GUILESS_MAIN(TestPreciseTimer)
#include "tst_precisetimer.moc"
