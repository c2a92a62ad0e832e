// The signal bridge with real signals. raise() runs the handler on this thread before it
// returns, so a whole burst has arrived before the event loop sees any of it.

#include "SignalBridge.h"

#include <QCoreApplication>
#include <QTest>

#include <csignal>

namespace {

// What the bridge asked for, in the order it asked.
class Heard {
public:
    explicit Heard(SignalBridge& bridge) {
        QObject::connect(&bridge, &SignalBridge::ReloadAsked, &bridge,
                         [this] { Asked << QStringLiteral("reload"); });
        QObject::connect(&bridge, &SignalBridge::FlushAsked, &bridge,
                         [this] { Asked << QStringLiteral("flush"); });
        QObject::connect(&bridge, &SignalBridge::EndAsked, &bridge,
                         [this] { Asked << QStringLiteral("end"); });
    }
    QStringList Asked;
};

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
    void burstIsAskedOncePerSignal_data();
    void burstIsAskedOncePerSignal();
    void signalDuringTheWorkGetsAPassOfItsOwn();
};

void TestSignalBridge::burstIsAskedOncePerSignal_data() {
    QTest::addColumn<QList<int>>("raised");
    QTest::addColumn<int>("times");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("SIGHUPs, then SIGTERM")
        << QList<int>{SIGHUP, SIGTERM} << 10000 << QStringList{"reload", "end"};
    // Whatever the order of arrival, the gateway ends after the other work is done.
    QTest::newRow("SIGINTs, then SIGUSR1s")
        << QList<int>{SIGINT, SIGUSR1} << 10000 << QStringList{"flush", "end"};
    // Both ask for the same end, which is asked for once.
    QTest::newRow("SIGTERMs and SIGINTs")
        << QList<int>{SIGTERM, SIGINT} << 100 << QStringList{"end"};
    QTest::newRow("one of each") << QList<int>{SIGTERM, SIGINT, SIGUSR1, SIGHUP} << 1
                                 << QStringList{"reload", "flush", "end"};
}

void TestSignalBridge::burstIsAskedOncePerSignal() {
    QFETCH(QList<int>, raised);
    QFETCH(int, times);
    QFETCH(QStringList, expected);
    SignalBridge bridge;
    Heard heard(bridge);
    for (int signal : raised)
        for (int i = 0; i < times; ++i)
            std::raise(signal);
    QTRY_VERIFY(!heard.Asked.isEmpty());
    RunPendingPasses();
    QCOMPARE(heard.Asked, expected);
}

// A signal that comes while the bridge emits another, after the flags it has already
// looked at, must wake a further pass rather than wait for the next signal.
void TestSignalBridge::signalDuringTheWorkGetsAPassOfItsOwn() {
    SignalBridge bridge;
    Heard heard(bridge);
    bool raisedOnce = false;
    connect(&bridge, &SignalBridge::FlushAsked, this, [&] {
        if (!raisedOnce) {
            raisedOnce = true;
            std::raise(SIGHUP);
        }
    });
    std::raise(SIGUSR1);
    QTRY_COMPARE(heard.Asked, (QStringList{"flush", "reload"}));
    RunPendingPasses();
    QCOMPARE(heard.Asked.size(), 2);
}

QTEST_GUILESS_MAIN(TestSignalBridge)
#include "tst_signalbridge.moc"
