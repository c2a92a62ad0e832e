// The gateway binary run as people run it without a display: single-instance start, signals,
// the log on standard output, and reopening a device that came back. The device is the
// quorvane-sim binary on a pseudo-terminal; clients are UDP sockets on loopback.

#include "Processes.h"
#include "TestPty.h"
#include "TestUdp.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>

namespace {

QByteArray Ask(TestClient& client, const QByteArray& payload) {
    client.SendRequest(payload);
    return client.Receive(10000).value_or(QByteArray());
}

int Resends(Gateway& gw) {
    return gw.CountOut(IsResendLine);
}

} // namespace

class TestGatewayProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void secondStartEndsAtOnceAndFirstKeepsServing();
    void startAfterKillRuns();
    void signalEndsPromptly_data();
    void signalEndsPromptly();
    void logLinesGoToStdout();
    void usr1FlushStopsResends();
    void hupReopensDeviceThatCameBack();
    void helpAndVersionLeaveTheLockAlone_data();
    void helpAndVersionLeaveTheLockAlone();
};

void TestGatewayProcess::initTestCase() {
    for (const char* bin : {"src/quorvane", "tools/sim/quorvane-sim"})
        QVERIFY2(QFile::exists(Binary(bin)), qPrintable("missing " + Binary(bin)));
}

void TestGatewayProcess::secondStartEndsAtOnceAndFirstKeepsServing() {
    Sim sim;
    QVERIFY(sim.Start({}));
    Gateway first;
    QVERIFY(StartServing(first, sim));
    // The lock lives in the runtime directory the gateway was given.
    QVERIFY(QFile::exists(first.RuntimeDir() + QStringLiteral("/quorvane.lock")));
    const int requestsBefore = sim.Requests();

    Gateway second;
    QVERIFY(second.Start({QStringLiteral("-c") + sim.Device}, first.RuntimeDir()));
    QCOMPARE(second.WaitExit(10000), 0);
    QCOMPARE(second.Out(), QStringList());
    QCOMPARE(second.Err(), QStringList());
    QVERIFY(!second.Bound());

    TestClient client;
    QCOMPARE(Ask(client, Hex("01 10 20")), ReplyFor(Hex("02 05 01 10 20")));
    QVERIFY(first.Running());
    // Only the first gateway wrote to the bus: the probe's request and this one.
    QCOMPARE(sim.Requests(), requestsBefore + 1);
}

void TestGatewayProcess::startAfterKillRuns() {
    Sim sim;
    QVERIFY(sim.Start({}));
    Gateway first;
    QVERIFY(first.Start({QStringLiteral("-c") + sim.Device}));
    QVERIFY(first.WaitBound(20000));
    first.P.kill();
    QVERIFY(first.P.waitForFinished(10000));
    QCOMPARE(first.P.exitStatus(), QProcess::CrashExit);

    Gateway again;
    QVERIFY(StartServing(again, sim, first.RuntimeDir()));
    TestClient client;
    QCOMPARE(Ask(client, Hex("0A")), ReplyFor(Hex("02 03 0A")));
}

void TestGatewayProcess::signalEndsPromptly_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("phase"); // 0: idle, 1: request on the bus, 2: being resent

    QTest::newRow("SIGTERM idle") << int(SIGTERM) << 0;
    QTest::newRow("SIGTERM awaiting the reply") << int(SIGTERM) << 1;
    QTest::newRow("SIGTERM while resending") << int(SIGTERM) << 2;
    QTest::newRow("SIGTERM while resending, again") << int(SIGTERM) << 2;
    QTest::newRow("SIGTERM while resending, third time") << int(SIGTERM) << 2;
    QTest::newRow("SIGINT while resending") << int(SIGINT) << 2;
}

void TestGatewayProcess::signalEndsPromptly() {
    QFETCH(int, signal);
    QFETCH(int, phase);
    Sim sim;
    QVERIFY(sim.Start({QStringLiteral("--silent")}));
    Gateway gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device}));
    QVERIFY(gw.WaitBound(20000));
    TestClient client;
    if (phase >= 1) {
        QVERIFY(SendUntilLogged(gw, client, Hex("01 03 00 10")));
        QTRY_VERIFY_WITH_TIMEOUT(sim.Requests() >= 1, 10000);
    }
    if (phase >= 2) QTRY_VERIFY_WITH_TIMEOUT(Resends(gw) >= 1, 10000);

    QElapsedTimer timer;
    timer.start();
    gw.Signal(signal);
    QCOMPARE(gw.WaitExit(5000), 0);
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(gw.Err(), QStringList());
}

void TestGatewayProcess::logLinesGoToStdout() {
    Sim sim;
    QVERIFY(sim.Start({QStringLiteral("--reply"), QStringLiteral("AABBCC"),
                       QStringLiteral("--noise"), QStringLiteral("3")}));
    Gateway gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device}));
    QVERIFY(gw.WaitBound(20000));
    TestClient client;
    QVERIFY(SendUntilLogged(gw, client, Hex("01 10 20")));
    QCOMPARE(client.Receive(10000).value_or(QByteArray()), ReplyFor(Hex("02 05 AA BB CC")));

    const QStringList expected{
        RequestLine("01 10 20"),
        BusLine("01 10 20"),
        QStringLiteral("<< 02 05 AA BB CC "),
        QStringLiteral(">> 127.0.0.1 %1 02 05 AA BB CC ").arg(client.Port()),
    };
    QTRY_COMPARE_WITH_TIMEOUT(gw.Out(), expected, 10000);
    QCOMPARE(gw.Err(), QStringList());
}

void TestGatewayProcess::usr1FlushStopsResends() {
    Sim sim;
    QVERIFY(sim.Start({QStringLiteral("--silent")}));
    Gateway gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device}));
    QVERIFY(gw.WaitBound(20000));
    TestClient client;
    QVERIFY(SendUntilLogged(gw, client, Hex("01 03 00 10")));
    // The resend line has no trace switch and shows the length byte first.
    QVERIFY(
        gw.WaitOut([](const QString& l) { return l == QLatin1String("*04 01 03 00 10 "); }, 10000));
    QTRY_VERIFY_WITH_TIMEOUT(sim.Requests() >= 2, 10000);

    gw.Signal(SIGUSR1);
    // A resend already handed to the UI thread when the signal came may still go out.
    QTest::qWait(300);
    const int resends = Resends(gw);
    const int written = sim.Requests();
    // Over two reply timeouts, nothing more is resent or written.
    QTest::qWait(2500);
    QCOMPARE(Resends(gw), resends);
    QCOMPARE(sim.Requests(), written);

    // The bus is free again: the next request goes out at once.
    QVERIFY(SendUntilLogged(gw, client, Hex("0A")));
    QTRY_COMPARE_WITH_TIMEOUT(sim.Requests(), written + 1, 10000);
    QVERIFY(gw.Running());
}

// The device is missing at start (a symbolic link that points nowhere); a request waits with
// its writes refused. Then the device appears behind the link, and SIGHUP reopens the port:
// the waiting request is written at its next timeout and answered.
void TestGatewayProcess::hupReopensDeviceThatCameBack() {
    QTemporaryDir links;
    QVERIFY(links.isValid());
    const QString link = links.filePath(QStringLiteral("bus"));
    QVERIFY(QFile::link(links.filePath(QStringLiteral("absent")), link));

    Gateway gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + link}));
    QVERIFY(gw.WaitBound(20000));
    QVERIFY(gw.WaitErr([](const QString& l) { return l.contains(QLatin1String("Cannot open")); },
                       10000));
    TestClient client;
    QVERIFY(SendUntilLogged(gw, client, Hex("01 10 20")));
    QVERIFY(gw.WaitOut([](const QString& l) { return l.startsWith(QLatin1String("! ")); }, 10000));

    Sim sim;
    QVERIFY(sim.Start({}));
    const QString fresh = links.filePath(QStringLiteral("bus.new"));
    QVERIFY(QFile::link(sim.Device, fresh));
    QVERIFY(std::rename(QFile::encodeName(fresh).constData(),
                        QFile::encodeName(link).constData()) == 0);
    const int resendsBefore = Resends(gw);
    gw.Signal(SIGHUP);

    QCOMPARE(client.Receive(15000).value_or(QByteArray()), ReplyFor(Hex("02 05 01 10 20")));
    QVERIFY(Resends(gw) > resendsBefore);
    // The UDP server was restarted as well and takes requests.
    QCOMPARE(Ask(client, Hex("0A")), ReplyFor(Hex("02 03 0A")));
}

void TestGatewayProcess::helpAndVersionLeaveTheLockAlone_data() {
    QTest::addColumn<QString>("arg");
    QTest::addColumn<QString>("firstLine");

    QTest::newRow("--help") << "--help"
                            << "Usage: quorvane [-cN | -c/dev/DEVICE]";
    QTest::newRow("-h") << "-h"
                        << "Usage: quorvane [-cN | -c/dev/DEVICE]";
    QTest::newRow("--version") << "--version"
                               << "quorvane " QUORVANE_VERSION;
}

// Asked while a gateway holds the lock: an answer at all shows the lock was not taken first.
void TestGatewayProcess::helpAndVersionLeaveTheLockAlone() {
    QFETCH(QString, arg);
    QFETCH(QString, firstLine);
    TestPty device;
    Gateway running;
    QVERIFY(running.Start({device.Argument()}));
    QVERIFY(running.WaitBound(20000));

    Gateway asked;
    QVERIFY(asked.Start({arg}, running.RuntimeDir()));
    QCOMPARE(asked.WaitExit(10000), 0);
    QVERIFY(!asked.Out().isEmpty());
    QCOMPARE(asked.Out().first(), firstLine);
    QVERIFY(running.Running());
}

QTEST_GUILESS_MAIN(TestGatewayProcess)
#include "tst_gateway_process.moc"
