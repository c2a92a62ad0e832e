// The gateway binary run as people run it without a display: single-instance start, signals,
// the log on standard output, and reopening a device that came back. The device is the
// quorvane-sim binary on a pseudo-terminal; clients are UDP sockets on loopback.

#include "Builders.h"
#include "Processes.h"
#include "TestPty.h"
#include "UdpClient.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray Ask(UdpClient& client, const QByteArray& payload) {
    client.SendRequest(payload);
    return client.Receive(10000).value_or(QByteArray());
}

int Resends(GatewayProcess& gw) {
    return gw.CountOut(IsResendLine);
}

bool IsOpenError(const QString& line) {
    return line.contains(QLatin1String("Cannot open"));
}

// Whether the runtime directory that the system keeps for this user would take the lock of a
// gateway whose own runtime directory is unfit; the gateway has no way to be told otherwise.
bool SystemRuntimeDirFit() {
    struct stat st = {};
    const QByteArray path = "/run/user/" + QByteArray::number(::geteuid());
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A runtime directory for the gateway: private to this user, or one that anybody may write
// to, as /tmp, where the guard must not put its lock and takes a directory in the user's state
// directory instead. That is one of the test's own, for the gateways it starts and for itself.
struct RuntimeDir {
    explicit RuntimeDir(bool privateToUser) : SavedState(qgetenv("XDG_STATE_HOME")) {
        if (!privateToUser) QFile::setPermissions(Dir.path(), QFileDevice::Permissions(0x7777));
        qputenv("XDG_STATE_HOME", QFile::encodeName(State.path()));
    }
    ~RuntimeDir() {
        if (SavedState.isNull())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", SavedState);
    }
    QString Path() const { return Dir.path(); }
    // Where the lock goes when the runtime directory is unfit.
    QString StatePath() const { return State.path() + QStringLiteral("/quorvane"); }
    QTemporaryDir Dir, State;
    QByteArray SavedState;
};

// Rows for the two places the lock can live; the column tells whether it is in the runtime
// directory.
void LockPlaces() {
    QTest::addColumn<bool>("privateDir");
    QTest::newRow("lock file in the private runtime directory") << true;
    QTest::newRow("lock file in the state directory, runtime directory writable by all") << false;
}

} // namespace

class TestGatewayProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void secondStartEndsAtOnceAndFirstKeepsServing_data() { LockPlaces(); }
    void secondStartEndsAtOnceAndFirstKeepsServing();
    void startAfterKillRuns_data() { LockPlaces(); }
    void startAfterKillRuns();
    void lockThatCannotBeOpenedEndsWithError_data();
    void lockThatCannotBeOpenedEndsWithError();
    void signalEndsPromptly_data();
    void signalEndsPromptly();
    void termAfterHupBurstEnds();
    void logLinesGoToStdout();
    void usr1FlushStopsResends();
    void hupReopensDeviceThatCameBack();
    void helpAndVersionLeaveTheLockAlone_data();
    void helpAndVersionLeaveTheLockAlone();
};

void TestGatewayProcess::initTestCase() {
    for (const char* bin : {"src/quorvane", "tools/sim/quorvane-sim"})
        QVERIFY2(QFile::exists(BuiltBinary(bin)), qPrintable("missing " + BuiltBinary(bin)));
}

void TestGatewayProcess::secondStartEndsAtOnceAndFirstKeepsServing() {
    QFETCH(bool, privateDir);
    if (!privateDir && SystemRuntimeDirFit()) QSKIP("/run/user/<uid> would take the lock");
    const RuntimeDir runtime(privateDir);
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess first;
    QVERIFY(StartServing(first, sim, runtime.Path()));
    QCOMPARE(QFile::exists(runtime.Path() + QStringLiteral("/quorvane.lock")), privateDir);
    QCOMPARE(QFile::exists(runtime.StatePath() + QStringLiteral("/quorvane.lock")), !privateDir);
    const int requestsBefore = sim.Requests();

    GatewayProcess second;
    QVERIFY(second.Start({QStringLiteral("-c") + sim.Device}, runtime.Path()));
    QCOMPARE(second.WaitExit(GatewayStartMs), 0);
    QCOMPARE(second.Out(), QStringList());
    QCOMPARE(second.Err(), QStringList());
    QVERIFY(!second.Bound());

    UdpClient client;
    QCOMPARE(Ask(client, Hex("01 10 20")), ReplyDatagram(Hex("02 05 01 10 20")));
    QVERIFY(first.Running());
    // Only the first gateway wrote to the bus: the probe's request and this one.
    QCOMPARE(sim.Requests(), requestsBefore + 1);
}

void TestGatewayProcess::startAfterKillRuns() {
    QFETCH(bool, privateDir);
    if (!privateDir && SystemRuntimeDirFit()) QSKIP("/run/user/<uid> would take the lock");
    const RuntimeDir runtime(privateDir);
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess first;
    QVERIFY(first.Start({QStringLiteral("-c") + sim.Device}, runtime.Path()));
    QVERIFY(first.WaitBound(GatewayStartMs));
    first.Signal(SIGKILL);
    QCOMPARE(first.WaitExit(GatewayStartMs), 128 + SIGKILL);
    // The kernel dropped the lock with the process.
    QVERIFY(WaitLockFree(runtime.Path(), GatewayStartMs));

    // The killed gateway left its pseudo-terminal in exclusive use, which the simulator's own
    // hold on it keeps up; a device of its own shows what this is about, the lock.
    SimProcess other;
    QVERIFY(other.Start({}));
    GatewayProcess again;
    QVERIFY(StartServing(again, other, runtime.Path()));
    UdpClient client;
    QCOMPARE(Ask(client, Hex("0A")), ReplyDatagram(Hex("02 03 0A")));
}

void TestGatewayProcess::lockThatCannotBeOpenedEndsWithError_data() {
    QTest::addColumn<QString>("lockKind");
    QTest::newRow("lock is a directory") << "directory";
    QTest::newRow("lock is a dangling symbolic link") << "dangling";
    // A runtime directory anybody may write to and no state directory: nowhere for a lock that
    // no other user can take.
    QTest::newRow("no private directory") << "nowhere";
}

// A lock the gateway cannot open, or no place for one, is an error with a reason, not another
// gateway running.
void TestGatewayProcess::lockThatCannotBeOpenedEndsWithError() {
    QFETCH(QString, lockKind);
    const bool nowhere = lockKind == QLatin1String("nowhere");
    if (nowhere && SystemRuntimeDirFit()) QSKIP("/run/user/<uid> would take the lock");
    const RuntimeDir runtime(!nowhere);
    const QString lock = runtime.Path() + QStringLiteral("/quorvane.lock");
    if (lockKind == QLatin1String("directory")) QVERIFY(QDir().mkdir(lock));
    if (lockKind == QLatin1String("dangling"))
        QVERIFY(QFile::link(runtime.Path() + QStringLiteral("/absent"), lock));
    TestPty device;
    GatewayProcess gw;
    if (nowhere)
        gw.ExtraEnv.insert(QStringLiteral("XDG_STATE_HOME"), runtime.StatePath() + "/missing");
    QVERIFY(gw.Start({device.Argument()}, runtime.Path()));
    QCOMPARE(gw.WaitExit(GatewayStartMs), 1);
    QCOMPARE(gw.Out(), QStringList());
    const QStringList err = gw.Err();
    QCOMPARE(err.size(), 1);
    if (nowhere)
        QCOMPARE(err.first(), QStringLiteral("quorvane: no private directory for the instance "
                                             "lock: set XDG_RUNTIME_DIR to a directory only you "
                                             "can write to"));
    else
        QVERIFY2(err.first().startsWith(QLatin1String("quorvane: ")) && err.first().contains(lock),
                 qPrintable(err.first()));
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
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("--silent")}));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient client;
    if (phase >= 1) {
        QVERIFY(SendUntilLogged(gw, client, Hex("01 03 00 10")));
        QTRY_VERIFY_WITH_TIMEOUT(sim.Requests() >= 1, 10000);
    }
    if (phase >= 2) QTRY_VERIFY_WITH_TIMEOUT(Resends(gw) >= 1, 10000);

    // The bound only catches a shut-down that hangs (a worker and the UI thread waiting for
    // each other); how fast it ends is the benchmarks' business.
    gw.Signal(signal);
    QCOMPARE(gw.WaitExit(GatewayStartMs), 0);
    QCOMPARE(gw.Errors(), QStringList());
}

// Thousands of SIGHUPs, then SIGTERM: the termination is not lost behind them, and the
// reopening they ask for is done before the gateway ends. The device is missing, so every
// reopening says so on standard error and can be counted. (The kernel merges a signal that
// is still pending with the next, so how often the work runs is checked in tst_signalbridge,
// where each signal is delivered before the next is sent.)
void TestGatewayProcess::termAfterHupBurstEnds() {
    constexpr int Burst = 10000;
    QTemporaryDir links;
    const QString missing = links.filePath(QStringLiteral("absent"));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + missing}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    QVERIFY(gw.WaitErr(IsOpenError, GatewayStartMs));

    for (int i = 0; i < Burst; ++i)
        ::kill(pid_t(gw.Pid()), SIGHUP);
    ::kill(pid_t(gw.Pid()), SIGTERM);
    QCOMPARE(gw.WaitExit(GatewayStartMs), 0);

    const QStringList err = gw.Errors();
    const int reopened = int(std::count_if(err.begin(), err.end(), IsOpenError)) - 1;
    qInfo("%d SIGHUPs: the port was reopened %d times", Burst, reopened);
    QVERIFY(reopened >= 1);
}

void TestGatewayProcess::logLinesGoToStdout() {
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("--reply"), QStringLiteral("AABBCC"),
                       QStringLiteral("--noise"), QStringLiteral("3")}));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient client;
    QVERIFY(SendUntilLogged(gw, client, Hex("01 10 20")));
    QCOMPARE(client.Receive(10000).value_or(QByteArray()), ReplyDatagram(Hex("02 05 AA BB CC")));

    const QStringList expected{
        RequestLine("01 10 20"),
        BusLine("01 10 20"),
        QStringLiteral("<< 02 05 AA BB CC "),
        QStringLiteral(">> 127.0.0.1 %1 02 05 AA BB CC ").arg(client.Port()),
    };
    QTRY_COMPARE_WITH_TIMEOUT(gw.Out(), expected, 10000);
    QCOMPARE(gw.Errors(), QStringList());
}

void TestGatewayProcess::usr1FlushStopsResends() {
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("--silent")}));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient client;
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

    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + link}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    QVERIFY(gw.WaitErr([](const QString& l) { return l.contains(QLatin1String("Cannot open")); },
                       10000));
    UdpClient client;
    QVERIFY(SendUntilLogged(gw, client, Hex("01 10 20")));
    QVERIFY(gw.WaitOut([](const QString& l) { return l.startsWith(QLatin1String("! ")); }, 10000));

    SimProcess sim;
    QVERIFY(sim.Start({}));
    const QString fresh = links.filePath(QStringLiteral("bus.new"));
    QVERIFY(QFile::link(sim.Device, fresh));
    QVERIFY(std::rename(QFile::encodeName(fresh).constData(),
                        QFile::encodeName(link).constData()) == 0);
    const int resendsBefore = Resends(gw);
    gw.Signal(SIGHUP);

    QCOMPARE(client.Receive(15000).value_or(QByteArray()), ReplyDatagram(Hex("02 05 01 10 20")));
    QVERIFY(Resends(gw) > resendsBefore);
    // The UDP server was restarted as well and takes requests.
    QCOMPARE(Ask(client, Hex("0A")), ReplyDatagram(Hex("02 03 0A")));
}

void TestGatewayProcess::helpAndVersionLeaveTheLockAlone_data() {
    QTest::addColumn<QString>("arg");
    QTest::addColumn<QString>("firstLine");

    QTest::newRow("--help") << "--help"
                            << "Usage: quorvane [-cN | -c/dev/DEVICE] [--config FILE] [OPTIONS]";
    QTest::newRow("-h") << "-h"
                        << "Usage: quorvane [-cN | -c/dev/DEVICE] [--config FILE] [OPTIONS]";
    QTest::newRow("--version") << "--version"
                               << "quorvane " QUORVANE_VERSION;
}

// Asked while a gateway holds the lock: an answer at all shows the lock was not taken first.
void TestGatewayProcess::helpAndVersionLeaveTheLockAlone() {
    QFETCH(QString, arg);
    QFETCH(QString, firstLine);
    TestPty device;
    GatewayProcess running;
    QVERIFY(running.Start({device.Argument()}));
    QVERIFY(running.WaitBound(GatewayStartMs));

    GatewayProcess asked;
    QVERIFY(asked.Start({arg}, running.RuntimeDir()));
    QCOMPARE(asked.WaitExit(10000), 0);
    QVERIFY(!asked.Out().isEmpty());
    QCOMPARE(asked.Out().first(), firstLine);
    QVERIFY(running.Running());
}

QTEST_GUILESS_MAIN(TestGatewayProcess)
#include "tst_gateway_process.moc"
