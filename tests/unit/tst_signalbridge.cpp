// The signal bridge with real signals. raise() runs the handler on this thread before it
// returns, so a whole burst has arrived before the event loop sees any of it.

#include "platform/SignalBridge.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>

namespace {

QList<int> Emitted(const QSignalSpy& spy) {
    QList<int> out;
    for (const QList<QVariant>& call : spy)
        out << call.first().toInt();
    return out;
}

// Runs the passes that the wake-ups written so far ask for; any pending wake-up makes the
// pipe readable at once, so nothing is left behind after these rounds.
void RunPendingPasses() {
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents();
}

} // namespace

class TestSignalBridge : public QObject {
    Q_OBJECT
private slots:
    void burstIsEmittedOncePerSignal_data();
    void burstIsEmittedOncePerSignal();
    void signalDuringTheWorkGetsAPassOfItsOwn();
};

void TestSignalBridge::burstIsEmittedOncePerSignal_data() {
    QTest::addColumn<QList<int>>("raised");
    QTest::addColumn<int>("times");
    QTest::addColumn<QList<int>>("expected");

    QTest::newRow("SIGHUPs, then SIGTERM")
        << QList<int>{SIGHUP, SIGTERM} << 10000 << QList<int>{SIGHUP, SIGTERM};
    // Whatever the order of arrival, the gateway ends after the other work is done.
    QTest::newRow("SIGINTs, then SIGUSR1s")
        << QList<int>{SIGINT, SIGUSR1} << 10000 << QList<int>{SIGUSR1, SIGINT};
    QTest::newRow("one of each") << QList<int>{SIGTERM, SIGINT, SIGUSR1, SIGHUP} << 1
                                 << QList<int>{SIGHUP, SIGUSR1, SIGINT, SIGTERM};
}

void TestSignalBridge::burstIsEmittedOncePerSignal() {
    QFETCH(QList<int>, raised);
    QFETCH(int, times);
    QFETCH(QList<int>, expected);
    TSignalBridge bridge;
    QSignalSpy spy(&bridge, &TSignalBridge::Received);
    for (int signal : raised)
        for (int i = 0; i < times; ++i)
            std::raise(signal);
    QTRY_VERIFY(!spy.isEmpty());
    RunPendingPasses();
    QCOMPARE(Emitted(spy), expected);
}

// A signal that comes while the bridge emits another, after the flags it has already
// looked at, must wake a further pass rather than wait for the next signal.
void TestSignalBridge::signalDuringTheWorkGetsAPassOfItsOwn() {
    TSignalBridge bridge;
    QSignalSpy spy(&bridge, &TSignalBridge::Received);
    bool raisedOnce = false;
    connect(&bridge, &TSignalBridge::Received, this, [&](int signal) {
        if (signal == SIGUSR1 && !raisedOnce) {
            raisedOnce = true;
            std::raise(SIGHUP);
        }
    });
    std::raise(SIGUSR1);
    QTRY_COMPARE(Emitted(spy), (QList<int>{SIGUSR1, SIGHUP}));
    RunPendingPasses();
    QCOMPARE(spy.size(), 2);
}

QTEST_GUILESS_MAIN(TestSignalBridge)
#include "tst_signalbridge.moc"
