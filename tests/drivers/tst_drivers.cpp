// The gateway on real serial drivers: a Linux guest under QEMU (tests/support/DriverRig.h) with
// an FTDI USB-serial adapter (ftdi_sio, /dev/ttyUSB0) and a 16550 UART (8250, /dev/ttyS1). The
// gateway (quorvaned) and its client (quorvane-send) of this build run in the guest; the test
// plays the devices on the host ends of the two ports and pulls the adapter out and plugs it in
// again through QEMU's monitor. One guest serves every case, each with a gateway of its own.
//
// Emulation shows what the drivers and the system do (the nodes, their names and links, the
// errors, the line settings the drivers take); it cannot show bit timing on the wire, parity
// bits, or the adapter's latency timer at work.

#include "Builders.h"
#include "DriverRig.h"
#include "Wait.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>

namespace {

// Boot once for the whole executable.
GuestVm* Vm = nullptr;

const QString ById = QStringLiteral("/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_%1-if00-port0");

QString ByIdOf(const QString& serial) {
    return ById.arg(serial);
}

ChardevDevice& DeviceFor(const QString& path) {
    return path == QLatin1String("/dev/ttyS1") ? Vm->Uart() : Vm->Usb();
}

// The reply quorvane-send prints for payload: the echo frame in hex.
QString EchoLine(const QByteArray& payload) {
    QByteArray frame("\x02", 1);
    frame += char(payload.size() + 2);
    frame += payload;
    return QString::fromLatin1(frame.toHex(' ').toUpper());
}

QStringList HexWords(const QByteArray& payload) {
    QStringList words;
    for (char c : payload)
        words << QString::fromLatin1(QByteArray(1, c).toHex().toUpper());
    return words;
}

// Sends payload from a client in the guest, returns what it printed.
GuestResult Ask(const QByteArray& payload, int timeoutMs = 3000) {
    return GuestSend(*Vm, QStringList{QStringLiteral("--timeout"), QString::number(timeoutMs)} +
                              HexWords(payload));
}

bool IsOpenAgain(const QString& line, const QString& path) {
    return WithoutTime(line) == QStringLiteral("! Serial port %1 is open again").arg(path);
}

// Waits in the guest until the node at path is there (or gone).
bool WaitNode(const QString& path, bool there, int timeoutMs = 20000) {
    return WaitUntil(
        [&] {
            const int status = Vm->Run(QStringLiteral("[ -e %1 ]").arg(ShellQuote(path))).Status;
            if ((status == 0) == there) return true;
            RunLoopFor(100);
            return false;
        },
        timeoutMs);
}

// A watcher in the guest that notes (in guest time, ms since the epoch) when path appears:
// Python, started before the adapter comes back, looks every 5 ms; a shell loop, which starts a
// process for each look, is late by more than the gateway's first retry under emulation.
void WatchForNode(const QString& path) {
    Vm->Run(QStringLiteral(
                "rm -f /run/rig/appeared /run/rig/watching; ( python3 -c 'import os, sys, time\n"
                "open(\"/run/rig/watching\", \"w\").close()\n"
                "while not os.path.exists(sys.argv[1]): time.sleep(0.005)\n"
                "t = int(time.time() * 1000)\n"
                "open(\"/run/rig/appeared\", \"w\").write(str(t))' %1 ) >/dev/null 2>&1 &\n"
                "while [ ! -e /run/rig/watching ]; do sleep 0.05; done")
                .arg(ShellQuote(path)));
}

qint64 NodeAppearedMs() {
    const GuestResult r = Vm->Run(QStringLiteral("cat /run/rig/appeared"));
    return r.Status == 0 ? r.Text().trimmed().toLongLong() : -1;
}

// From the node's return to the gateway's port open again and to its first reply sent after
// it, read from the gateway's log (--log-time on): the figures for bench/results.md.
struct Return {
    qint64 OpenMs = -1;
    qint64 ReplyMs = -1;
};

Return ReturnFigures(GuestGateway& gw, const QString& path, qint64 appearedMs) {
    Return r;
    const QStringList out = gw.Out();
    qsizetype open = -1;
    for (qsizetype i = out.size() - 1; i >= 0; --i)
        if (IsOpenAgain(out[i], path)) {
            open = i;
            break;
        }
    if (open < 0 || appearedMs < 0) return r;
    r.OpenMs = LineTimeMs(out[open]) - appearedMs;
    static const QRegularExpression sent(QStringLiteral("^>> \\S+ \\d+ 02 "));
    for (qsizetype i = open + 1; i < out.size(); ++i)
        if (sent.match(WithoutTime(out[i])).hasMatch()) {
            r.ReplyMs = LineTimeMs(out[i]) - appearedMs;
            break;
        }
    return r;
}

// The cases about the port itself (its reopening, the adapter's identity, the driver's answers)
// go through no code of the bus timing: they run in the classic timing only, to keep the rig's
// time down.
bool EventTiming() {
    return qEnvironmentVariable("QUORVANE_TEST_TIMING") == QLatin1String("event");
}

#define CLASSIC_TIMING_ONLY()                                                                      \
    if (EventTiming()) QSKIP("the serial port's own handling, the same in both bus timings")

} // namespace

class TestDrivers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void roundTripThroughEachDriver_data();
    void roundTripThroughEachDriver();
    void replugOfTheSameAdapter_data();
    void replugOfTheSameAdapter();
    void longAbsence();
    void heldDescriptorRenamesTheNode();
    void requestsFlowThroughAReplug();
    void anotherAdapterAtThePath();
    void rs485RefusedByTheDriver_data();
    void rs485RefusedByTheDriver();
    void lineSettingsReadBack_data();
    void lineSettingsReadBack();

private:
    QElapsedTimer Clock;
    double CpuAtStart = 0;
};

void TestDrivers::initTestCase() {
    const QString why = GuestVm::Unavailable();
    if (!why.isEmpty()) QSKIP(qPrintable(QStringLiteral("no guest for the driver rig: ") + why));
    Vm = new GuestVm;
    QVERIFY2(Vm->Boot(), qPrintable(Vm->Why()));
    qInfo("guest up %.1f s after QEMU's start (%.1f s of QEMU's CPU)", Vm->BootSeconds(),
          Vm->CpuSeconds());
    // The adapter's by-id link, made by udev in the guest.
    QVERIFY2(
        WaitNode(ByIdOf(QLatin1String(GuestVm::AdapterSerial)), true),
        qPrintable(
            Vm->Run(QStringLiteral("ls -l /dev/serial/by-id; cat /run/rig/udevd.log")).Text()));
}

void TestDrivers::cleanupTestCase() {
    delete Vm;
    Vm = nullptr;
}

void TestDrivers::init() {
    Vm->Usb().Clear();
    Vm->Uart().Clear();
    Vm->Usb().Echo = true;
    Vm->Uart().Echo = true;
    // Each case starts with the first adapter plugged in at ttyUSB0, held by nobody.
    Vm->Run(QStringLiteral("[ -e /run/rig/holder ] && kill $(cat /run/rig/holder); "
                           "rm -f /run/rig/holder"));
    if (Vm->Run(QStringLiteral("readlink -f %1")
                    .arg(ShellQuote(ByIdOf(QLatin1String(GuestVm::AdapterSerial)))))
            .Text()
            .trimmed() != QLatin1String("/dev/ttyUSB0")) {
        QVERIFY(Vm->Unplug());
        QVERIFY(WaitNode(QStringLiteral("/dev/ttyUSB0"), false));
        QVERIFY(WaitNode(QStringLiteral("/dev/ttyUSB1"), false));
        QVERIFY(Vm->Plug());
        QVERIFY(WaitNode(ByIdOf(QLatin1String(GuestVm::AdapterSerial)), true));
    }
    Clock.start();
    CpuAtStart = Vm->CpuSeconds();
}

// What each case cost, for bench/results.md: the wall time and QEMU's CPU time.
void TestDrivers::cleanup() {
    qInfo("case took %.1f s, %.1f s of QEMU's CPU", double(Clock.elapsed()) / 1000,
          Vm->CpuSeconds() - CpuAtStart);
}

void TestDrivers::roundTripThroughEachDriver_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("ftdi_sio, /dev/ttyUSB0") << "/dev/ttyUSB0";
    QTest::newRow("8250, /dev/ttyS1") << "/dev/ttyS1";
    // The simulator on a pseudo-terminal in the guest: the round trip beside the drivers'.
    QTest::newRow("pseudo-terminal, quorvane-sim") << "pty";
}

// A request from a client in the guest reaches the device whole through the driver, and the
// device's answer reaches the client whole: a short one and one of 100 bytes, more than one
// USB packet's and the UART's FIFO's worth.
void TestDrivers::roundTripThroughEachDriver() {
    QFETCH(QString, path);
    const bool pty = path == QLatin1String("pty");
    if (pty) {
        const GuestResult sim = Vm->Run(
            QStringLiteral("rm -f /run/rig/sim.out; %1 --baud 115200 >/run/rig/sim.out 2>&1 "
                           "</dev/null & echo $! >/run/rig/sim.pid\n"
                           "while [ ! -s /run/rig/sim.out ]; do sleep 0.05; done; "
                           "head -n 1 /run/rig/sim.out")
                .arg(ShellQuote(GuestBinary("tools/sim/quorvane-sim"))));
        QCOMPARE(sim.Status, 0);
        path = sim.Text().trimmed();
        QVERIFY2(path.startsWith(QLatin1String("/dev/pts/")), qPrintable(path));
    }
    auto endSim = qScopeGuard([&] {
        if (pty) Vm->Run(QStringLiteral("kill $(cat /run/rig/sim.pid)"));
    });
    ChardevDevice& device = DeviceFor(path);
    GuestGateway gw(*Vm, QStringLiteral("roundtrip"));
    QVERIFY(
        gw.Start({QStringLiteral("-c") + path, QStringLiteral("--baud"), QStringLiteral("115200"),
                  QStringLiteral("--log-time"), QStringLiteral("on")}));
    QVERIFY2(gw.WaitBound(20000), qPrintable(gw.Err().join('\n')));
    GuestResult r = Ask(Hex("01 10 20"));
    QCOMPARE(r.Status, 0);
    QCOMPARE(r.Lines(), QStringList{EchoLine(Hex("01 10 20"))});
    if (!pty) QCOMPARE(device.Requests(), QList<QByteArray>{Hex("01 10 20")});

    QByteArray longer;
    for (int i = 0; i < 100; ++i)
        longer += char(i * 7 + 1);
    device.QuietMs = 40;
    r = Ask(longer);
    device.QuietMs = 15;
    QCOMPARE(r.Status, 0);
    QCOMPARE(r.Lines(), QStringList{EchoLine(longer)});
    if (!pty) QCOMPARE(device.Requests().last(), longer);

    // The round trip at this rate, for bench/results.md: the median of 20 and the longest.
    r = GuestSend(*Vm, {QStringLiteral("--count"), QStringLiteral("20"), QStringLiteral("0A")});
    QCOMPARE(r.Status, 0);
    QList<double> times;
    static const QRegularExpression time(QStringLiteral("time=([0-9.]+) ms"));
    for (const QString& l : r.Lines())
        if (const QRegularExpressionMatch m = time.match(l); m.hasMatch())
            times << m.captured(1).toDouble();
    QCOMPARE(times.size(), 20);
    std::sort(times.begin(), times.end());
    qInfo("%s at 115200 baud: round trip median %.1f ms, shortest %.1f ms, longest %.1f ms",
          qPrintable(path), (times[9] + times[10]) / 2, times.first(), times.last());
    QCOMPARE(gw.Stop(), 0);
}

void TestDrivers::replugOfTheSameAdapter_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("by path") << "/dev/ttyUSB0";
    QTest::newRow("by id") << ByIdOf(QLatin1String(GuestVm::AdapterSerial));
}

// The adapter pulled out and plugged in again at once: the gateway says the port failed, opens
// it again by itself and serves; the figures from the node's return to the port open again and
// to the first reply come from the gateway's log.
void TestDrivers::replugOfTheSameAdapter() {
    QFETCH(QString, path);
    GuestGateway gw(*Vm, QStringLiteral("replug"));
    QVERIFY(gw.Start(
        {QStringLiteral("-c") + path, QStringLiteral("--log-time"), QStringLiteral("on")}));
    QVERIFY(gw.WaitBound(20000));
    QCOMPARE(Ask(Hex("01")).Status, 0);

    QVERIFY(Vm->Unplug());
    QVERIFY(WaitNode(path, false));
    // One line for the lost port, with the path as given and the cause in plain words.
    const QString lost = QStringLiteral("Serial port %1 failed: device removed").arg(path);
    QVERIFY2(gw.WaitErr([&](const QString& l) { return l == QStringLiteral("quorvane: ") + lost; },
                        10000),
             qPrintable(gw.Err().join('\n')));
    QCOMPARE(gw.CountOut([&](const QString& l) {
        return WithoutTime(l) ==
               QStringLiteral("! ") + lost + QStringLiteral("; waiting for it to come back");
    }),
             1);
    WatchForNode(path);
    QVERIFY(Vm->Plug());
    QVERIFY(gw.WaitOut([&](const QString& l) { return IsOpenAgain(l, path); }, 20000));
    const GuestResult r = Ask(Hex("02 03"));
    QCOMPARE(r.Status, 0);
    QCOMPARE(r.Lines(), QStringList{EchoLine(Hex("02 03"))});
    // The first reply here waits for the test's request; requestsFlowThroughAReplug has a
    // client asking all along.
    const Return figures = ReturnFigures(gw, path, NodeAppearedMs());
    qInfo("%s: open again %lld ms after the node's return", qPrintable(path), figures.OpenMs);
    QVERIFY(figures.OpenMs != -1);
    QCOMPARE(gw.Stop(), 0);
}

// Away long enough for the gateway's retries to have slowed to one every 5 s: it still opens
// the port again by itself. How long after the node's return it does is recorded, not asserted.
void TestDrivers::longAbsence() {
    CLASSIC_TIMING_ONLY();
    const QString path = QStringLiteral("/dev/ttyUSB0");
    GuestGateway gw(*Vm, QStringLiteral("absence"));
    QVERIFY(gw.Start(
        {QStringLiteral("-c") + path, QStringLiteral("--log-time"), QStringLiteral("on")}));
    QVERIFY(gw.WaitBound(20000));
    QCOMPARE(Ask(Hex("01")).Status, 0);
    QVERIFY(Vm->Unplug());
    // Retries 0.5, 1.5, 3.5 and 7.5 s after the loss, then one every 5 s.
    RunLoopFor(9000);
    WatchForNode(path);
    QVERIFY(Vm->Plug());
    QVERIFY(gw.WaitOut([&](const QString& l) { return IsOpenAgain(l, path); }, 20000));
    QCOMPARE(Ask(Hex("04")).Status, 0);
    const Return figures = ReturnFigures(gw, path, NodeAppearedMs());
    qInfo("after 9 s away: open again %lld ms after the node's return", figures.OpenMs);
    QCOMPARE(gw.Stop(), 0);
}

// Another program holds the old node open while the adapter is away: its number stays taken,
// and the adapter comes back as ttyUSB1. Its by-id link follows, and so does a gateway that
// names it.
void TestDrivers::heldDescriptorRenamesTheNode() {
    CLASSIC_TIMING_ONLY();
    const QString link = ByIdOf(QLatin1String(GuestVm::AdapterSerial));
    GuestGateway gw(*Vm, QStringLiteral("held"));
    QVERIFY(gw.Start(
        {QStringLiteral("-c") + link, QStringLiteral("--log-time"), QStringLiteral("on")}));
    QVERIFY(gw.WaitBound(20000));
    QCOMPARE(Ask(Hex("01")).Status, 0);
    QCOMPARE(Vm->Run(QStringLiteral("sleep 600 </dev/ttyUSB0 >/dev/null 2>&1 & echo $! "
                                    ">/run/rig/holder"))
                 .Status,
             0);
    QVERIFY(Vm->Unplug());
    QVERIFY(WaitNode(QStringLiteral("/dev/ttyUSB0"), false));
    WatchForNode(link);
    QVERIFY(Vm->Plug());
    QVERIFY(WaitNode(QStringLiteral("/dev/ttyUSB1"), true));
    QVERIFY(!WaitNode(QStringLiteral("/dev/ttyUSB0"), true, 1));
    QVERIFY(WaitUntil(
        [&] {
            return Vm->Run(QStringLiteral("readlink -f %1").arg(ShellQuote(link)))
                       .Text()
                       .trimmed() == QLatin1String("/dev/ttyUSB1");
        },
        10000));
    QVERIFY(gw.WaitOut([&](const QString& l) { return IsOpenAgain(l, link); }, 20000));
    const GuestResult r = Ask(Hex("05 06"));
    QCOMPARE(r.Status, 0);
    QCOMPARE(r.Lines(), QStringList{EchoLine(Hex("05 06"))});
    const Return figures = ReturnFigures(gw, link, NodeAppearedMs());
    qInfo("as ttyUSB1: open again %lld ms after the link's return", figures.OpenMs);
    QCOMPARE(gw.Stop(), 0);

    // The holder lets go; pulled out and plugged in again, the adapter is ttyUSB0 once more.
    Vm->Run(QStringLiteral("kill $(cat /run/rig/holder); rm -f /run/rig/holder"));
    QVERIFY(Vm->Unplug());
    QVERIFY(WaitNode(QStringLiteral("/dev/ttyUSB1"), false));
    QVERIFY(Vm->Plug());
    QVERIFY(WaitNode(QStringLiteral("/dev/ttyUSB0"), true));
}

// Two clients keep asking while the adapter is pulled out and plugged in again: each reply that
// comes reaches the client that asked (none is lost to the other), and the service resumes.
void TestDrivers::requestsFlowThroughAReplug() {
    const QString path = QStringLiteral("/dev/ttyUSB0");
    GuestGateway gw(*Vm, QStringLiteral("flow"));
    QVERIFY(gw.Start({QStringLiteral("-c") + path, QStringLiteral("--log-time"),
                      QStringLiteral("on"), QStringLiteral("--reply-timeout"),
                      QStringLiteral("300"), QStringLiteral("--max-writes"), QStringLiteral("3")}));
    QVERIFY(gw.WaitBound(20000));
    const QString send = ShellQuote(GuestBinary("tools/send/quorvane-send"));
    QCOMPARE(Vm->Run(QStringLiteral("for c in A B; do ( %1 --count 40 --timeout 1000 0$c 0$c "
                                    ">/run/rig/client$c 2>&1; echo $? >/run/rig/client$c.status"
                                    " ) >/dev/null 2>&1 & done")
                         .arg(send))
                 .Status,
             0);
    // Some requests answered, then the adapter goes and comes back.
    QVERIFY(WaitUntil([] { return Vm->Usb().Requests().size() >= 6; }, 20000));
    QVERIFY(Vm->Unplug());
    RunLoopFor(1000);
    WatchForNode(path);
    QVERIFY(Vm->Plug());
    QVERIFY(gw.WaitOut([&](const QString& l) { return IsOpenAgain(l, path); }, 20000));
    QVERIFY(WaitUntil(
        [] {
            const bool done = Vm->Run(QStringLiteral("[ -e /run/rig/clientA.status ] && "
                                                     "[ -e /run/rig/clientB.status ]"))
                                  .Status == 0;
            if (!done) RunLoopFor(200);
            return done;
        },
        120000));
    for (const QString& c : {QStringLiteral("A"), QStringLiteral("B")}) {
        const QStringList lines = Vm->Run(QStringLiteral("cat /run/rig/client") + c).Lines();
        const QString own = EchoLine(Hex(QByteArray("0" + c.toLatin1() + "0" + c.toLatin1())));
        int replies = 0;
        for (const QString& l : lines) {
            if (l.startsWith(QLatin1String("02 "))) {
                QVERIFY2(l.startsWith(own + QLatin1String("  time=")) || l == own,
                         qPrintable(c + QStringLiteral(": ") + l));
                ++replies;
            }
        }
        qInfo("client %s: %d of 40 replies, all its own", qPrintable(c), replies);
        QVERIFY(replies > 0);
    }
    const Return figures = ReturnFigures(gw, path, NodeAppearedMs());
    qInfo("through a replug with two clients: open again %lld ms after the node's return, first "
          "reply after %lld ms",
          figures.OpenMs, figures.ReplyMs);
    QCOMPARE(gw.Stop(), 0);
}

// Another adapter (another serial number) plugged in where the first was: the gateway refuses it,
// says so once, and keeps trying; the first one back is served again.
void TestDrivers::anotherAdapterAtThePath() {
    CLASSIC_TIMING_ONLY();
    const QString path = QStringLiteral("/dev/ttyUSB0");
    GuestGateway gw(*Vm, QStringLiteral("other"));
    QVERIFY(gw.Start(
        {QStringLiteral("-c") + path, QStringLiteral("--log-time"), QStringLiteral("on")}));
    QVERIFY(gw.WaitBound(20000));
    QCOMPARE(Ask(Hex("01")).Status, 0);
    QVERIFY(Vm->Unplug());
    QVERIFY(WaitNode(path, false));
    QVERIFY(Vm->Plug(QStringLiteral("OTHER0002")));
    QVERIFY(WaitNode(path, true));
    const QString refused =
        QStringLiteral("Serial port %1: a different adapter is there now (0403:6001 serial "
                       "\"OTHER0002\", not 0403:6001 serial \"%2\"); name the adapter by its "
                       "/dev/serial/by-id/ path")
            .arg(path, QLatin1String(GuestVm::AdapterSerial));
    // The other adapter gets no request.
    const int before = Vm->Usb().Requests().size();
    QCOMPARE(Ask(Hex("07"), 1500).Status, 1);
    QCOMPARE(Vm->Usb().Requests().size(), before);
    // Said once, on standard error and in the log, while the retries go on quietly.
    QVERIFY2(
        gw.WaitErr([&](const QString& l) { return l == QStringLiteral("quorvane: ") + refused; },
                   15000),
        qPrintable(gw.Err().join('\n') + '\n' + gw.Out().join('\n')));
    RunLoopFor(3000);
    const QStringList err = gw.Err();
    QCOMPARE(std::count_if(err.begin(), err.end(),
                           [&](const QString& l) { return l.contains(refused); }),
             1);
    QCOMPARE(gw.CountOut([&](const QString& l) {
        return WithoutTime(l) == QStringLiteral("! ") + refused;
    }),
             1);
    QVERIFY(Vm->Unplug());
    QVERIFY(WaitNode(path, false));
    QVERIFY(Vm->Plug());
    QVERIFY(gw.WaitOut([&](const QString& l) { return IsOpenAgain(l, path); }, 20000));
    QCOMPARE(Ask(Hex("08")).Status, 0);
    QCOMPARE(gw.Stop(), 0);
}

void TestDrivers::rs485RefusedByTheDriver_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("ftdi_sio, /dev/ttyUSB0") << "/dev/ttyUSB0";
    QTest::newRow("8250, /dev/ttyS1") << "/dev/ttyS1";
}

// Neither driver switches an RS-485 transceiver by itself: rs485 on is refused with the
// driver's answer, as on a pseudo-terminal.
void TestDrivers::rs485RefusedByTheDriver() {
    CLASSIC_TIMING_ONLY();
    QFETCH(QString, path);
    GuestGateway gw(*Vm, QStringLiteral("rs485"));
    QVERIFY(
        gw.Start({QStringLiteral("-c") + path, QStringLiteral("--rs485"), QStringLiteral("on")}));
    const QString error =
        QStringLiteral("Serial port %1: its driver does not do RS-485 direction control "
                       "(TIOCSRS485: Inappropriate ioctl for device); leave rs485 off and switch "
                       "the direction in the adapter")
            .arg(path);
    QVERIFY2(gw.WaitErr([&](const QString& l) { return l.contains(error); }, 15000),
             qPrintable(gw.Err().join('\n')));
    qInfo("%s", qPrintable(gw.Err().join(QLatin1String(" | "))));
    gw.Stop();
}

void TestDrivers::lineSettingsReadBack_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("line");
    // "in effect" rows: the line as the start line shows it; "refused" rows: a pattern of the
    // one line of the exit with status 2.
    QTest::addColumn<QString>("inEffect");
    QTest::addColumn<QString>("refused");
    const QString usb = QStringLiteral("/dev/ttyUSB0");
    const QString uart = QStringLiteral("/dev/ttyS1");
    const auto row = [](const char* name, const QString& path, const QStringList& line,
                        const QString& inEffect, const QString& refused = QString()) {
        QTest::newRow(name) << path << line << inEffect << refused;
    };
    const auto opt = [](const char* name, const char* value) {
        return QStringList{QLatin1String("--") + QLatin1String(name), QLatin1String(value)};
    };
    // ftdi_sio on QEMU's FT232B: its baud rates from the 3 MHz clock, 250000 among them.
    row("ftdi_sio: 4800 8N1", usb, {}, "4800 8N1");
    row("ftdi_sio: 115200", usb, opt("baud", "115200"), "115200 8N1");
    row("ftdi_sio: 250000 (custom)", usb, opt("baud", "250000"), "250000 8N1");
    row("ftdi_sio: 3000000", usb, opt("baud", "3000000"), "3000000 8N1");
    // CS5 stays in the driver's termios though the chip refused it (the kernel's log says
    // "ftdi_set_termios FAILED to set databits/stopbits/parity"): read back, it is in effect.
    row("ftdi_sio: 5 data bits", usb, opt("data-bits", "5"), "4800 5N1");
    // CS6 the driver puts back to what it held before, and says "requested CSIZE setting not
    // supported"; QSerialPort, which reads the line back itself, calls that "Invalid argument",
    // and the gateway names what the driver holds (8, or what it held before).
    row("ftdi_sio: 6 data bits", usb, opt("data-bits", "6"), {},
        "holds \\d data bits, not 6 as asked");
    row("ftdi_sio: 7 data bits", usb, opt("data-bits", "7"), "4800 7N1");
    row("ftdi_sio: even parity", usb, opt("parity", "even"), "4800 8E1");
    row("ftdi_sio: odd parity", usb, opt("parity", "odd"), "4800 8O1");
    row("ftdi_sio: mark parity", usb, opt("parity", "mark"), "4800 8M1");
    row("ftdi_sio: space parity", usb, opt("parity", "space"), "4800 8S1");
    row("ftdi_sio: 2 stop bits", usb, opt("stop-bits", "2"), "4800 8N2");
    row("ftdi_sio: 1.5 stop bits", usb, opt("stop-bits", "1.5"), {}, "cannot hold 1.5 stop bits");
    row("ftdi_sio: low latency", usb, opt("low-latency", "on"), "4800 8N1, low latency");
    // 8250 on QEMU's 16550A: a 1.8432 MHz clock, 115200 baud at most.
    row("8250: 115200", uart, opt("baud", "115200"), "115200 8N1");
    // Out of its range the serial core falls back to the rate it had, or to 9600.
    row("8250: 250000 (custom)", uart, opt("baud", "250000"), {},
        "holds \\d+ baud, not 250000 as asked");
    row("8250: 5 data bits", uart, opt("data-bits", "5"), "4800 5N1");
    row("8250: 6 data bits", uart, opt("data-bits", "6"), "4800 6N1");
    row("8250: 7 data bits", uart, opt("data-bits", "7"), "4800 7N1");
    row("8250: even parity", uart, opt("parity", "even"), "4800 8E1");
    row("8250: odd parity", uart, opt("parity", "odd"), "4800 8O1");
    row("8250: mark parity", uart, opt("parity", "mark"), "4800 8M1");
    row("8250: space parity", uart, opt("parity", "space"), "4800 8S1");
    row("8250: 2 stop bits", uart, opt("stop-bits", "2"), "4800 8N2");
    row("8250: 1.5 stop bits", uart, opt("stop-bits", "1.5"), {}, "cannot hold 1.5 stop bits");
}

// Each line setting on each driver: in effect, and the start line says so with the line as the
// driver holds it; or refused at the start with exit status 2 and one line naming the setting
// and what the driver holds. Low latency on the adapter is taken and read back (its latency
// timer at 1 ms).
void TestDrivers::lineSettingsReadBack() {
    CLASSIC_TIMING_ONLY();
    static const bool readBack =
        Vm->Run(ShellQuote(GuestBinary("src/quorvaned")) + QStringLiteral(" --help"))
            .Text()
            .contains(QLatin1String("--low-latency"));
    if (!readBack) QSKIP("this gateway does not read the line back yet (branch drivers)");
    QFETCH(QString, path);
    QFETCH(QStringList, line);
    QFETCH(QString, inEffect);
    QFETCH(QString, refused);
    // One command in the guest a row, the rows being many: the gateway started, until its start
    // line or its end, the adapter's latency timer read meanwhile, then asked to end. Its exit
    // status, "ended" when it ended by itself, the timer and its standard error come back.
    QStringList words{ShellQuote(GuestBinary("src/quorvaned")), ShellQuote("-c" + path)};
    for (const QString& w : line)
        words << ShellQuote(w);
    const GuestResult r = Vm->Run(
        QStringLiteral(
            "d=/run/rig/line; rm -rf $d; mkdir -p $d/rt; chmod 700 $d/rt\n"
            "XDG_RUNTIME_DIR=$d/rt QT_QPA_PLATFORM=offscreen %1 >$d/out 2>$d/err </dev/null &\n"
            "pid=$!; i=0\n"
            "while kill -0 $pid 2>/dev/null && ! grep -q '^quorvane [0-9]' $d/err && "
            "[ $i -lt 300 ]; do sleep 0.05; i=$((i + 1)); done\n"
            "timer=$(cat /sys/class/tty/ttyUSB0/device/latency_timer)\n"
            "ended=ended; kill -0 $pid 2>/dev/null && { ended=ran; kill -TERM $pid; }\n"
            "wait $pid; echo \"$? $ended $timer\"; cat $d/err")
            .arg(words.join(QLatin1Char(' '))),
        60000);
    QCOMPARE(r.Status, 0);
    QStringList lines = r.Lines();
    QVERIFY(!lines.isEmpty());
    const QStringList outcome = lines.takeFirst().split(QLatin1Char(' '));
    QCOMPARE(outcome.size(), 3);
    if (!refused.isEmpty()) {
        QCOMPARE(outcome[0] + QLatin1Char(' ') + outcome[1], QStringLiteral("2 ended"));
        QVERIFY2(
            lines.size() == 1 &&
                lines.first().startsWith(QStringLiteral("quorvane: Serial port %1").arg(path)) &&
                lines.first().contains(QRegularExpression(refused)),
            qPrintable(lines.join('\n')));
        qInfo("%s", qPrintable(lines.first()));
        return;
    }
    QCOMPARE(outcome[0] + QLatin1Char(' ') + outcome[1], QStringLiteral("0 ran"));
    const QString start = QStringLiteral("quorvane %1 on %2 %3, ")
                              .arg(QStringLiteral(QUORVANE_VERSION), path, inEffect);
    QVERIFY2(!lines.isEmpty() && lines.first().startsWith(start), qPrintable(lines.join('\n')));
    qInfo("%s", qPrintable(lines.first()));
    // Low latency read back: the adapter's latency timer at 1 ms.
    if (line.contains(QLatin1String("--low-latency"))) QCOMPARE(outcome[2], QStringLiteral("1"));
}

QTEST_GUILESS_MAIN(TestDrivers)
#include "tst_drivers.moc"
