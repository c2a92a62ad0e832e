// The test support that every process, reliability and net test relies on: the bus timing of a
// NAME_event run reaches the gateway, exit codes say how a child ended, a wait asks its
// condition no more once it held, and the suite's patience stretches every wait's deadline. A
// fault here would pass the suite in one timing twice.

#include "Processes.h"
#include "TestPty.h"
#include "Wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <csignal>

namespace {

// The arguments a running process was started with.
QStringList CommandLine(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList args;
    for (const QByteArray& a : f.readAll().split('\0'))
        if (!a.isEmpty()) args << QString::fromLocal8Bit(a);
    return args.mid(1);
}

} // namespace

class TestSupport : public QObject {
    Q_OBJECT
private slots:
    void gatewayGetsTheSuitesTiming_data();
    void gatewayGetsTheSuitesTiming();
    void exitCodeSaysHowItEnded_data();
    void exitCodeSaysHowItEnded();
    void waitAsksNoMoreOnceItHeld();
    void waitGivesUpAtItsStretchedDeadline();
};

void TestSupport::gatewayGetsTheSuitesTiming_data() {
    QTest::addColumn<QString>("suite");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("timing");
    QTest::newRow("default") << QString() << QStringList() << QStringList();
    QTest::newRow("event run") << "event" << QStringList() << QStringList{"--timing", "event"};
    QTest::newRow("the test names its own")
        << "event" << QStringList{"--timing", "classic"} << QStringList{"--timing", "classic"};
}

void TestSupport::gatewayGetsTheSuitesTiming() {
    QFETCH(QString, suite);
    QFETCH(QStringList, args);
    QFETCH(QStringList, timing);
    const QByteArray saved = qgetenv("QUORVANE_TEST_TIMING");
    if (suite.isEmpty())
        qunsetenv("QUORVANE_TEST_TIMING");
    else
        qputenv("QUORVANE_TEST_TIMING", suite.toUtf8());
    TestPty device;
    GatewayProcess gw;
    const bool started = gw.Start(QStringList{device.Argument()} + args);
    if (saved.isNull())
        qunsetenv("QUORVANE_TEST_TIMING");
    else
        qputenv("QUORVANE_TEST_TIMING", saved);
    QVERIFY(started);
    QVERIFY(gw.WaitBound(GatewayStartMs));
    QCOMPARE(CommandLine(gw.Pid()), QStringList{device.Argument()} + timing);
}

void TestSupport::exitCodeSaysHowItEnded_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("code");
    QTest::newRow("exit 0") << "exit 0" << 0;
    QTest::newRow("exit 3") << "exit 3" << 3;
    QTest::newRow("killed") << "kill -KILL $$" << 128 + SIGKILL;
}

void TestSupport::exitCodeSaysHowItEnded() {
    QFETCH(QString, script);
    QFETCH(int, code);
    ChildProcess sh(QStringLiteral("/bin/sh"));
    QVERIFY(sh.Start({QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; ") + script}));
    QCOMPARE(sh.WaitExit(30000), code);
    QCOMPARE(sh.Out(), QStringList{"out"});
    QCOMPARE(sh.Err(), QStringList{"err"});
}

// A condition may take what it found: asked again, it would find nothing.
void TestSupport::waitAsksNoMoreOnceItHeld() {
    int asked = 0;
    QVERIFY(WaitUntil([&] { return ++asked == 3; }, 10000));
    QCOMPARE(asked, 3);
    asked = 0;
    QVERIFY(PollUntil([&] { return ++asked == 3; }, 10000, 100));
    QCOMPARE(asked, 3);
}

// A wait whose condition never holds gives up at its deadline stretched by the suite's
// patience, not at the number the test wrote: QUORVANE_TEST_PATIENCE (5 here, from
// CMakeLists.txt) reaches every wait.
void TestSupport::waitGivesUpAtItsStretchedDeadline() {
    QCOMPARE(qEnvironmentVariableIntValue("QUORVANE_TEST_PATIENCE"), 5);
    QCOMPARE(Patience() % 5, 0);
    QCOMPARE(Deadline(40), 40 * Patience());
    QElapsedTimer waited;
    waited.start();
    QVERIFY(!WaitUntil([] { return false; }, 40));
    QVERIFY2(waited.elapsed() >= Deadline(40), qPrintable(QString::number(waited.elapsed())));
    waited.restart();
    QVERIFY(!PollUntil([] { return false; }, 40));
    QVERIFY2(waited.elapsed() >= Deadline(40), qPrintable(QString::number(waited.elapsed())));
}

QTEST_GUILESS_MAIN(TestSupport)
#include "tst_support.moc"
