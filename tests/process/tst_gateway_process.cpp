// The gateway binary run as people run it without a display: single-instance start, signals,
// the log on standard output, and reopening a device that came back. The device is the
// quorvane-sim binary on a pseudo-terminal; clients are UDP sockets on loopback.

#include "Builders.h"
#include "Processes.h"
#include "TestHttp.h"
#include "TestPty.h"
#include "UdpClient.h"
#include "Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>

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
    void signalDuringStartUpEndsCleanly_data();
    void signalDuringStartUpEndsCleanly();
    void logLinesGoToStdout();
    void usr1FlushStopsResends();
    void hupReopensDeviceThatCameBack();
    void portZeroWithoutDisplayEndsAtStart_data();
    void portZeroWithoutDisplayEndsAtStart();
    void pseudoTerminalTakesLineSettings_data();
    void pseudoTerminalTakesLineSettings();
    void startLineShowsTheLineHeld_data();
    void startLineShowsTheLineHeld();
    void oneAndAHalfStopBitsEndTheStart();
    void refusedSenderNamedOnStandardError();
    void lockedDeviceNamesItsHolder();
    void helpAndVersionLeaveTheLockAlone_data();
    void helpAndVersionLeaveTheLockAlone();
    void eachProgramNamesItself_data();
    void eachProgramNamesItself();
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
    // One line says which gateway runs, so a start that did nothing is not a mystery.
    const QString lock =
        (privateDir ? runtime.Path() : runtime.StatePath()) + QStringLiteral("/quorvane.lock");
    QCOMPARE(second.Err(), QStringList{QStringLiteral("quorvane: instance \"default\" already runs "
                                                      "as PID %1 (lock %2); this start ends and "
                                                      "leaves it alone")
                                           .arg(first.Pid())
                                           .arg(lock)});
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
        QTRY_VERIFY_WITH_TIMEOUT(sim.Requests() >= 1, Deadline(10000));
    }
    if (phase >= 2) QTRY_VERIFY_WITH_TIMEOUT(Resends(gw) >= 1, Deadline(10000));

    // The bound only catches a shut-down that hangs (a worker and the UI thread waiting for
    // each other); how fast it ends is the benchmarks' business.
    gw.Signal(signal);
    QCOMPARE(gw.WaitExit(GatewayStartMs), 0);
    QCOMPARE(gw.Errors(), QStringList());
}

void TestGatewayProcess::signalDuringStartUpEndsCleanly_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// A signal that comes while the settings file is still being read (here 300,000 comment lines)
// ends the start with status 0 and nothing started. The signal goes as soon as the gateway's
// program catches it (its SigCgt mask says so), so it cannot come before the gateway could act
// on it.
void TestGatewayProcess::signalDuringStartUpEndsCleanly() {
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("long.conf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray comments;
    for (int i = 0; i < 300000; ++i)
        comments += ";\n";
    QVERIFY(file.write(comments + "baud = 9600\n") > 0);
    file.close();
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + dir.filePath(QStringLiteral("absent")),
                      QStringLiteral("--config"), path}));
    // Until its exec the child is a copy of this test, with this test's handlers.
    const QString program = QFileInfo(BuiltBinary("src/quorvane")).canonicalFilePath();
    const auto caught = [&] {
        const QString proc = QStringLiteral("/proc/%1/").arg(gw.Pid());
        if (QFileInfo(proc + QStringLiteral("exe")).canonicalFilePath() != program) return false;
        QFile status(proc + QStringLiteral("status"));
        if (!status.open(QIODevice::ReadOnly)) return false;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("SigCgt:"))
                return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1) & 1) != 0;
        return false;
    };
    QVERIFY(WaitUntil(caught, GatewayStartMs));
    gw.Signal(signal);
    QCOMPARE(gw.WaitExit(GatewayStartMs), 0);
    QCOMPARE(gw.Err(), QStringList());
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
    QTRY_COMPARE_WITH_TIMEOUT(gw.Out(), expected, Deadline(10000));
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
    QTRY_VERIFY_WITH_TIMEOUT(sim.Requests() >= 2, Deadline(10000));

    gw.Signal(SIGUSR1);
    // Standard error tells what the signal did; the log has no line of its own for it.
    QVERIFY(gw.WaitErr(
        [](const QString& l) {
            return l ==
                   QLatin1String("quorvane: SIGUSR1: request queue flushed, 1 request dropped");
        },
        10000));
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
    QTRY_COMPARE_WITH_TIMEOUT(sim.Requests(), written + 1, Deadline(10000));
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
    QVERIFY(gw.WaitErr(
        [&link](const QString& l) {
            return l == QStringLiteral("quorvane: SIGHUP: serial port %1 open again, UDP server "
                                       "listening on 0.0.0.0:3776")
                            .arg(link);
        },
        10000));

    QCOMPARE(client.Receive(15000).value_or(QByteArray()), ReplyDatagram(Hex("02 05 01 10 20")));
    QVERIFY(Resends(gw) > resendsBefore);
    // The UDP server was restarted as well and takes requests.
    QCOMPARE(Ask(client, Hex("0A")), ReplyDatagram(Hex("02 03 0A")));
}

void TestGatewayProcess::portZeroWithoutDisplayEndsAtStart_data() {
    QTest::addColumn<QString>("binary");
    QTest::newRow("desktop program without a display") << "src/quorvane";
    QTest::newRow("service") << "src/quorvaned";
}

// Port 0 asks for a port in a dialog; without one to show, nobody can choose, and a gateway that
// ran on would only say at every resend that no port is open: it ends as at a bad setting.
void TestGatewayProcess::portZeroWithoutDisplayEndsAtStart() {
    QFETCH(QString, binary);
    const QByteArray path = binary.toLatin1();
    GatewayProcess gw(BuiltBinary(path.constData()));
    QVERIFY(gw.Start({QStringLiteral("-c0")}));
    QCOMPARE(gw.WaitExit(GatewayStartMs), 2);
    QCOMPARE(gw.Err(), QStringList{QStringLiteral(
                           "quorvane: Port 0 asks for a port in a dialog, which needs a display; "
                           "name the device instead, for instance -c/dev/ttyUSB0")});
    QCOMPARE(gw.Out(), QStringList());
    // It ended before it took the instance's lock.
    QVERIFY(!QFile::exists(gw.RuntimeDir() + QStringLiteral("/quorvane.lock")));
}

void TestGatewayProcess::pseudoTerminalTakesLineSettings_data() {
    QTest::addColumn<QStringList>("line");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("inEffect");
    QTest::newRow("even parity") << QStringList{"--parity", "even"} << "4800 8E1"
                                 << "4800 8N1";
    QTest::newRow("7 data bits, odd parity, 2 stop bits")
        << QStringList{"--data-bits", "7", "--parity", "odd", "--stop-bits", "2"} << "4800 7O2"
        << "4800 8N2";
    QTest::newRow("5 data bits") << QStringList{"--data-bits", "5"} << "4800 5N1"
                                 << "4800 8N1";
}

// Settings meant for the real line can be tried on the simulator's pseudo-terminal, which has
// no wire for a parity bit or a shorter character: the gateway runs, says once (on standard
// error and in the log) what it does not apply there, and not again when the port is reopened.
void TestGatewayProcess::pseudoTerminalTakesLineSettings() {
    QFETCH(QStringList, line);
    QFETCH(QString, asked);
    QFETCH(QString, inEffect);
    SimProcess sim;
    QVERIFY(sim.Start(line));
    GatewayProcess gw;
    QVERIFY(gw.Start(QStringList{QStringLiteral("-c") + sim.Device} + line));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient client;
    QVERIFY(SendUntilLogged(gw, client, Hex("01 10 20")));
    QCOMPARE(client.Receive(10000).value_or(QByteArray()), ReplyDatagram(Hex("02 05 01 10 20")));

    const QString warning =
        QStringLiteral("Serial port %1 is a pseudo-terminal: parity and character size are not "
                       "applied there (%2 asked, %3 in effect)")
            .arg(sim.Device, asked, inEffect);
    QCOMPARE(gw.Errors(), QStringList{QStringLiteral("quorvane: ") + warning});
    QCOMPARE(gw.CountOut([&](const QString& l) { return l == QStringLiteral("! ") + warning; }), 1);

    // Reopened: the same line, nothing said again but what the signal did.
    gw.Signal(SIGHUP);
    QVERIFY(
        gw.WaitErr([](const QString& l) { return l.contains(QLatin1String("SIGHUP")); }, 10000));
    QVERIFY(SendUntilLogged(gw, client, Hex("0A")));
    QCOMPARE(client.Receive(10000).value_or(QByteArray()), ReplyDatagram(Hex("02 03 0A")));
    // Standard error holds the warning and the line of what the signal did, and no more.
    QCOMPARE(gw.Errors(), QStringList{QStringLiteral("quorvane: ") + warning});
    const QStringList err = gw.Err();
    QCOMPARE(std::count_if(err.begin(), err.end(),
                           [](const QString& l) {
                               return l.startsWith(QLatin1String("quorvane: SIGHUP: "));
                           }),
             1);
    QCOMPARE(gw.CountOut([](const QString& l) { return l.contains(QLatin1String("pseudo")); }), 1);
}

// The log counts refused requests as it always did; standard error names the sender, the first
// at once and then at most once a minute, so a flood of them cannot flood the journal.
void TestGatewayProcess::startLineShowsTheLineHeld_data() {
    QTest::addColumn<QStringList>("line");
    QTest::addColumn<QString>("held");
    QTest::newRow("a custom rate, even parity, 2 stop bits")
        << QStringList{"--baud", "250000", "--parity", "even", "--stop-bits", "2"} << "250000 8N2";
    QTest::newRow("low latency, which a pseudo-terminal refuses")
        << QStringList{"--low-latency", "on"} << "4800 8N1, low latency refused";
}

// The start line says what runs as the driver holds it, read back once the port is open: a
// pseudo-terminal keeps 8 bits without parity, and has no low latency to give.
void TestGatewayProcess::startLineShowsTheLineHeld() {
    QFETCH(QStringList, line);
    QFETCH(QString, held);
    SimProcess sim;
    QVERIFY(sim.Start(line.contains(QStringLiteral("--low-latency")) ? QStringList() : line));
    GatewayProcess gw;
    QVERIFY(gw.Start(QStringList{QStringLiteral("-c") + sim.Device, QStringLiteral("--metrics"),
                                 QStringLiteral("127.0.0.1:9776")} +
                     line));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    QVERIFY(gw.WaitErr([](const QString&) { return true; }, 10000));
    const QString start = gw.Err().first();
    const QString runs =
        QStringLiteral("quorvane " QUORVANE_VERSION " on %1 %2, UDP 0.0.0.0:3776; set: ")
            .arg(sim.Device, held);
    QVERIFY2(start.startsWith(runs), qPrintable(start));
    UdpClient client;
    QVERIFY(SendUntilLogged(gw, client, Hex("01 10 20")));
    QCOMPARE(client.Receive(10000).value_or(QByteArray()), ReplyDatagram(Hex("02 05 01 10 20")));
    // The status page says the same.
    if (!HaveCurl()) return;
    const std::optional<HttpAnswer> answer =
        Curl({QStringLiteral("http://127.0.0.1:9776/status.json")});
    QVERIFY(answer && answer->Status == 200);
    const QJsonObject status = QJsonDocument::fromJson(answer->Body).object();
    QCOMPARE(status[u"gateway"][u"line"].toString(), held);
}

// termios has no 1.5 stop bits: the start ends as at a bad setting, with one line that says so.
void TestGatewayProcess::oneAndAHalfStopBitsEndTheStart() {
    TestPty pty;
    GatewayProcess gw;
    QVERIFY(gw.Start({pty.Argument(), QStringLiteral("--stop-bits"), QStringLiteral("1.5")}));
    QCOMPARE(gw.WaitExit(GatewayStartMs), 2);
    QCOMPARE(gw.Err(), QStringList{QStringLiteral("quorvane: Serial port %1 cannot hold 1.5 stop "
                                                  "bits: this system's serial drivers (termios) "
                                                  "have 1 or 2; set stop-bits to 1 or 2")
                                       .arg(pty.DevicePath())});
    QCOMPARE(gw.Out(), QStringList());
}

void TestGatewayProcess::refusedSenderNamedOnStandardError() {
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device, QStringLiteral("--allow"),
                      QStringLiteral("127.0.0.2")}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    UdpClient stranger;
    stranger.SendRequest(Hex("01"));
    const QString named =
        QStringLiteral("quorvane: request from 127.0.0.1 refused: sender not allowed");
    QVERIFY(gw.WaitErr([&](const QString& l) { return l == named; }, 10000));
    QVERIFY(gw.WaitOut(
        [](const QString& l) {
            return l == QLatin1String("! 1 request refused: sender not allowed");
        },
        10000));
    for (int i = 0; i < 20; ++i)
        stranger.SendRequest(Hex("02"));
    // An allowed sender's request comes after them and is answered: they have all been seen.
    UdpClient allowed(QHostAddress(QStringLiteral("127.0.0.2")));
    allowed.Send(RequestDatagram("127.0.0.2", allowed.Port(), Hex("0A")));
    QCOMPARE(allowed.Receive(10000).value_or(QByteArray()), ReplyDatagram(Hex("02 03 0A")));
    QCOMPARE(gw.Errors(), QStringList{named});
}

// A device that another program holds through its lock file (as QSerialPort, minicom and the
// like write one) cannot be opened; the line beside the error names the program to stop.
void TestGatewayProcess::lockedDeviceNamesItsHolder() {
    TestPty device;
    QSerialPort holder(device.DevicePath());
    if (!holder.open(QIODevice::ReadWrite))
        QSKIP(qPrintable("no lock file can be taken here: " + holder.errorString()));
    QString lock = device.DevicePath().mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
    lock = QStringLiteral("LCK..") + lock;
    QString lockPath;
    for (const char* dir : {"/var/lock", "/run/lock", "/tmp", "/var/tmp"})
        if (QFile::exists(QLatin1String(dir) + QLatin1Char('/') + lock)) {
            lockPath = QLatin1String(dir) + QLatin1Char('/') + lock;
            break;
        }
    QVERIFY2(!lockPath.isEmpty(), qPrintable(lock));
    QFile comm(QStringLiteral("/proc/self/comm"));
    QVERIFY(comm.open(QIODevice::ReadOnly));
    const QString name = QString::fromLocal8Bit(comm.readAll().trimmed());

    GatewayProcess gw;
    QVERIFY(gw.Start({device.Argument()}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    const QString holderLine =
        QStringLiteral("quorvane: Serial port %1 is locked by process %2 (%3): %4")
            .arg(device.DevicePath())
            .arg(QCoreApplication::applicationPid())
            .arg(name, lockPath);
    QVERIFY(gw.WaitErr([&](const QString& l) { return l == holderLine; }, 10000));
    const QStringList errors = gw.Errors();
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors.first(), QStringLiteral("quorvane: Cannot open serial port %1: Permission "
                                            "error while locking the device")
                                 .arg(device.DevicePath()));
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

void TestGatewayProcess::eachProgramNamesItself_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("dialog");
    QTest::newRow("the desktop program") << "src/quorvane"
                                         << "quorvane"
                                         << "without a window: quorvaned (in sbin/" << true;
    QTest::newRow("the service") << "src/quorvaned"
                                 << "quorvaned"
                                 << "with its operator window: quorvane (in bin/" << false;
}

// Each program's help and version name that program; the service's leaves out the port dialog,
// which it cannot show, and each says in one line where the other is.
void TestGatewayProcess::eachProgramNamesItself() {
    QFETCH(QString, program);
    QFETCH(QString, name);
    QFETCH(QString, other);
    QFETCH(bool, dialog);
    GatewayProcess help(BuiltBinary(program.toLatin1().constData()));
    QVERIFY(help.Start({QStringLiteral("--help")}));
    QCOMPARE(help.WaitExit(10000), 0);
    const QStringList text = help.Out();
    QVERIFY(!text.isEmpty());
    QCOMPARE(text.first(), "Usage: " + name + " [-cN | -c/dev/DEVICE] [--config FILE] [OPTIONS]");
    QCOMPARE(text.filter(other).size(), 1);
    QCOMPARE(!text.filter(QStringLiteral("-c0 ")).isEmpty(), dialog);
    QCOMPARE(!text.filter(QStringLiteral("dialog")).isEmpty(), dialog);

    GatewayProcess version(BuiltBinary(program.toLatin1().constData()));
    QVERIFY(version.Start({QStringLiteral("--version")}));
    QCOMPARE(version.WaitExit(10000), 0);
    QCOMPARE(version.Out(), QStringList{name + QStringLiteral(" " QUORVANE_VERSION)});
}

QTEST_GUILESS_MAIN(TestGatewayProcess)
#include "tst_gateway_process.moc"
