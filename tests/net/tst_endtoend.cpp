// The gateway end to end in one process: clients on UDP loopback send requests to port 3776, the
// gateway runs intake, the bus worker and the receiver on its event loop, and the test plays the
// device on the master side of a pseudo-terminal that the gateway opens as its serial port.

#include "Builders.h"
#include "BusDevice.h"
#include "Gateway.h"
#include "GatewayThread.h"
#include "Processes.h"
#include "TestPty.h"
#include "UdpClient.h"
#include "Wait.h"

#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/resource.h>

namespace {

const QByteArray Payload = Hex("011020");
const QByteArray DeviceAnswer = Hex("00164116 0205AABBCC 55");
const QByteArray Frame = Hex("0205AABBCC");

Settings OnDevice(const QString& device, int replyTimeoutMs = 1000) {
    // The bus timing the suite runs in (NAME_event runs it in the event timing).
    Settings s =
        ParseSettings(QStringList{QStringLiteral("-c") + device} + TestTimingArguments()).Values;
    s.ReplyTimeoutMs = replyTimeoutMs;
    return s;
}

// The gateway's log as its lines come, its counters and the errors it reports, for as long as
// the watch lives (the gateway says its last lines when it is destroyed).
struct Watch {
    explicit Watch(Gateway& gateway) : Errors(&gateway, &Gateway::Error) {
        QObject::connect(&gateway, &Gateway::LogLines, &Alive,
                         [this](const QStringList& lines) { Lines += lines; });
        QObject::connect(&gateway, &Gateway::CountersChanged, &Alive,
                         [this](TrafficCounters c) { Counters = c; });
    }

    int LinesStartingWith(QChar c) const {
        int n = 0;
        for (const QString& line : Lines)
            n += line.startsWith(c) ? 1 : 0;
        return n;
    }

    QObject Alive;
    QStringList Lines;
    TrafficCounters Counters;
    QSignalSpy Errors;
};

// A running gateway with its device and one client.
struct Rig {
    explicit Rig(int replyTimeoutMs = 1000, const QString& device = {})
        : TheGateway(OnDevice(device.isEmpty() ? Pty.DevicePath() : device, replyTimeoutMs)),
          Log(TheGateway), Device(Pty) {
        TheGateway.Start();
    }

    const Exchange& Core() const { return TheGateway.Core(); }

    TestPty Pty;
    Gateway TheGateway;
    Watch Log;
    BusDevice Device;
    UdpClient Client;
};

// Ends the run with a message when the test's thread stays blocked too long: a deadlocked
// shut-down could not report its own failure.
class Watchdog {
public:
    explicit Watchdog(int ms)
        : Thread([this, ms] {
              std::unique_lock lock(Mutex);
              if (!Wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Done; }))
                  qFatal("The test's thread was still blocked after %d ms: shut-down deadlocked",
                         ms);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(Mutex);
            Done = true;
        }
        Wake.notify_one();
        Thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Done = false;
    std::thread Thread;
};

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The frame with which the device answers a request: STX, LEN, then the request's bytes echoed.
QByteArray FrameFor(const QByteArray& payload) {
    return QByteArray("\x02", 1) + char(2 + payload.size()) + payload;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void workedExample();
    void twoClientsEachGetTheirReply();
    void silentDeviceIsResentUntilItAnswers();
    void refusedWriteIsTriedAgainAfterReopen();
    void unpluggedDeviceIsReportedOnce();
    void shutDownWhileResendingEveryPass_data();
    void shutDownWhileResendingEveryPass();
    void zeroBytesAreWrittenUnchanged();
    void stoploopEndsResendsAndDropsQueue();
    void twoGatewaysInOneProcess();
};

void TestEndToEnd::workedExample() {
    Rig g;
    const quint16 port = g.Client.Port();

    g.Client.SendRequest(Payload);
    QCOMPARE(g.Device.Take(3, 5000), Payload);
    g.Device.Answer(DeviceAnswer);

    const auto reply = g.Client.Receive(5000);
    QVERIFY(reply);
    QCOMPARE(*reply, Hex("3132372E302E302E31 00 C10E 00 0205AABBCC"));
    QCOMPARE(*reply, ReplyDatagram(Frame));
    QCOMPARE(g.Core().Bus().State(), BusState::Idle);
    const QStringList lines{"<< 127.0.0.1 3777 01 10 20 ", ">> 01 10 20 ", "<< 02 05 AA BB CC ",
                            QStringLiteral(">> 127.0.0.1 %1 02 05 AA BB CC ").arg(port)};
    QVERIFY(WaitUntil([&] { return g.Log.Lines.size() >= lines.size(); }));
    QCOMPARE(g.Log.Lines, lines);
    QCOMPARE(g.Log.Counters, (TrafficCounters{1, 1, 1, 1}));
    QVERIFY(g.Log.Errors.isEmpty());
}

// Two requests queued at once: the second goes on the bus only once the first is answered, and
// each answer goes back to the client that asked.
void TestEndToEnd::twoClientsEachGetTheirReply() {
    Rig g;
    UdpClient a, b;
    const QByteArray ra = Hex("0A01"), rb = Hex("0B02");

    a.SendRequest(ra);
    b.SendRequest(rb);
    QCOMPARE(g.Device.Take(2, 5000), ra);
    // Room for a worker that does not wait for the reply to write the second request early.
    QVERIFY(!g.Device.WaitFor(1, 300));

    g.Device.Answer("\x16" + FrameFor(ra));
    QCOMPARE(a.Receive(5000), ReplyDatagram(FrameFor(ra)));
    QCOMPARE(g.Device.Take(2, 5000), rb);
    g.Device.Answer("\x16" + FrameFor(rb));
    QCOMPARE(b.Receive(5000), ReplyDatagram(FrameFor(rb)));
    QCOMPARE(a.Receive(200), std::nullopt);
}

// With no answer the request goes out again about every 1.05 s, each time right after a "*"
// line; an answer ends it.
void TestEndToEnd::silentDeviceIsResentUntilItAnswers() {
    Rig g;
    g.Client.SendRequest(Payload);
    QCOMPARE(g.Device.Take(3, 5000), Payload);
    QElapsedTimer sinceWrite;
    sinceWrite.start();
    QCOMPARE(g.Log.LinesStartingWith('*'), 0);

    for (int resend = 1; resend <= 2; ++resend) {
        QCOMPARE(g.Device.Take(3, 5000), Payload);
        const qint64 interval = sinceWrite.restart();
        QVERIFY2(interval >= 800 && interval <= 2500, qPrintable(QString::number(interval)));
        // The line goes out with the pass that wrote.
        QVERIFY(WaitUntil([&] { return g.Log.LinesStartingWith('*') >= resend; }));
        QCOMPARE(g.Log.LinesStartingWith('*'), resend);
        QCOMPARE(g.Log.Lines.constLast(), QStringLiteral("*03 01 10 20 "));
    }

    g.Device.Answer(DeviceAnswer);
    QCOMPARE(g.Client.Receive(5000), ReplyDatagram(Frame));
    QVERIFY(!g.Device.WaitFor(1, 2500));
    QCOMPARE(g.Log.LinesStartingWith('*'), 2);
    QCOMPARE(g.Core().TxSentCount, 1);
}

// A write that the closed port refuses is logged; once the port is open again the request goes
// out, and its answer reaches the client. The device is reached through a link (as adapters are
// by their /dev/serial/by-id/ names) that leads nowhere at first. The reply timeout is long, so
// the only write after the refused one is the one the opening brings.
void TestEndToEnd::refusedWriteIsTriedAgainAfterReopen() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("bus"));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), link));
    Rig g(60000, link);
    QVERIFY(!g.TheGateway.PortOpen());
    QCOMPARE(g.Log.Errors.size(), 1);

    g.Client.SendRequest(Payload);
    QVERIFY(WaitUntil([&] { return g.Log.LinesStartingWith('!') >= 1; }));
    QCOMPARE(g.Log.Lines.filter(QStringLiteral("!")),
             QStringList{QStringLiteral("! Serial port %1 is not open").arg(link)});
    QVERIFY(g.Device.Received().isEmpty());

    // The device is back; the port is opened again at once (the window's "set").
    QVERIFY(QFile::remove(link));
    QVERIFY(QFile::link(g.Pty.DevicePath(), link));
    g.TheGateway.ReopenPort();
    QVERIFY(g.TheGateway.PortOpen());
    QCOMPARE(g.Device.Take(3, 5000), Payload);
    QVERIFY(WaitUntil([&] { return g.Log.LinesStartingWith('*') >= 1; }));
    QCOMPARE(g.Log.LinesStartingWith('*'), 1);
    g.Device.Answer(DeviceAnswer);
    QCOMPARE(g.Client.Receive(5000), ReplyDatagram(Frame));
    QCOMPARE(g.Log.Errors.size(), 1);
}

// A device that vanishes mid-exchange is reported once; intake goes on and the process does
// not spin on the dead line.
void TestEndToEnd::unpluggedDeviceIsReportedOnce() {
    Rig g;
    QSignalSpy portState(&g.TheGateway, &Gateway::PortStateChanged);
    g.Client.SendRequest(Payload);
    QCOMPARE(g.Device.Take(3, 5000), Payload);

    g.Device.Unplug();
    QVERIFY(WaitUntil([&] { return g.Log.Errors.size() == 1; }, 5000));
    QVERIFY(!g.TheGateway.PortOpen());
    QCOMPARE(portState.size(), 1);
    QCOMPARE(portState[0].value(0).toBool(), false);
    // The worker goes on trying at each timeout; the port refuses, the log says so.
    QVERIFY(WaitUntil([&] { return g.Log.LinesStartingWith('!') >= 1; }, 5000));

    g.Client.SendRequest(Hex("02"));
    QVERIFY(WaitUntil([&] { return g.Core().PortRecCount == 2; }, 5000));

    const double before = CpuSeconds();
    RunLoopFor(1000);
    const double used = CpuSeconds() - before;
    QVERIFY2(used < 0.3, qPrintable(QStringLiteral("%1 s of CPU in 1 s").arg(used)));
    QCOMPARE(g.Log.Errors.size(), 1);
}

void TestEndToEnd::shutDownWhileResendingEveryPass_data() {
    QTest::addColumn<bool>("ownThread");
    QTest::newRow("on the test's thread") << false;
    QTest::newRow("on a thread of its own") << true;
}

// With a reply timeout of 0 the worker writes the request again at every pass. Stopping the
// gateway then ends the worker at once, closes the port, and nothing more is written; on a
// thread of its own, the shut-down waits for that thread without deadlocking against it.
void TestEndToEnd::shutDownWhileResendingEveryPass() {
    QFETCH(bool, ownThread);
    for (int round = 0; round < 10; ++round) {
        TestPty pty;
        // The lines the gateway says, counted where it says them: every write after the first is
        // announced by a resend line.
        std::atomic<int> said{0};
        std::atomic<int> resendLines{0};
        const Settings settings = OnDevice(pty.DevicePath(), 0);
        std::unique_ptr<Gateway> here;
        std::unique_ptr<GatewayThread> apart;
        Gateway* gateway = nullptr;
        if (ownThread) {
            apart = std::make_unique<GatewayThread>(settings);
            gateway = apart->Get();
            QVERIFY(apart->Start());
        } else {
            here = std::make_unique<Gateway>(settings);
            gateway = here.get();
            QVERIFY(gateway->Start());
        }
        QObject::connect(
            gateway, &Gateway::LogLines, gateway,
            [&](const QStringList& lines) {
                said += int(lines.size());
                resendLines += int(std::count_if(lines.begin(), lines.end(), [](const QString& l) {
                    return l.startsWith(QLatin1Char('*'));
                }));
            },
            Qt::DirectConnection);
        // Read on the gateway's own thread.
        const auto onGateway = [&](const std::function<void()>& f) {
            if (ownThread)
                QMetaObject::invokeMethod(gateway, f, Qt::BlockingQueuedConnection);
            else
                f();
        };
        int timeout = -1;
        onGateway([&] { timeout = gateway->Core().Bus().ReplyTimeoutMs; });
        QCOMPARE(timeout, 0);
        UdpClient client;
        client.SendRequest(Payload);
        // Written and written again.
        QByteArray seen = ownThread ? pty.ReadExactly(6, 5000) : ReadOnMaster(pty, 6);
        QVERIFY(seen.startsWith(Payload + Payload));

        QElapsedTimer timer;
        timer.start();
        {
            Watchdog watchdog(30000);
            if (ownThread)
                apart->Stop();
            else
                gateway->Stop();
        }
        const qint64 ms = timer.elapsed();
        QVERIFY2(ms < 2000, qPrintable(QStringLiteral("round %1: %2 ms").arg(round).arg(ms)));
        bool running = true;
        bool open = true;
        int writes = 0;
        onGateway([&] {
            running = gateway->Core().Running();
            open = gateway->PortOpen();
            writes = gateway->Core().Bus().Writes();
        });
        QVERIFY(!running);
        QVERIFY(!open);
        const int saidAtStop = said;
        QCOMPARE(resendLines.load(), writes - 1);
        // Every write made before the stop reaches the device, and a few passes later nothing
        // more has come, nor been tried.
        while (seen.size() < writes * Payload.size()) {
            const QByteArray more = pty.Read(5000);
            if (more.isEmpty()) break;
            seen += more;
        }
        if (!ownThread) RunLoopFor(200);
        seen += pty.Read(ownThread ? 200 : 0);
        QCOMPARE(seen, Payload.repeated(writes));
        QCOMPARE(said.load(), saidAtStop);
    }
}

void TestEndToEnd::zeroBytesAreWrittenUnchanged() {
    Rig g;
    const QByteArray payload = Hex("00 00 01 00 16 02 00");
    g.Client.SendRequest(payload);
    QCOMPARE(g.Device.Take(int(payload.size()), 5000), payload);
}

// Flushing while one request is being resent and more wait: nothing more of them is written;
// the bus holds for the flushed request's answer a reply timeout, and the next request then
// goes out alone.
void TestEndToEnd::stoploopEndsResendsAndDropsQueue() {
    Rig g(200);
    g.Client.SendRequest(Hex("0A01"));
    g.Client.SendRequest(Hex("0B02"));
    g.Client.SendRequest(Hex("0C03"));
    QCOMPARE(g.Device.Take(2, 5000), Hex("0A01"));
    QCOMPARE(g.Device.Take(2, 5000), Hex("0A01"));
    QCOMPARE(g.Core().Queue().Count(), 2);
    const int writes = g.Core().Bus().Writes();
    QVERIFY(writes >= 2);

    g.TheGateway.Flush();
    QCOMPARE(g.Core().Queue().Count(), 0);
    QVERIFY(!g.Core().Bus().OnBus());
    // What was written before the flush reaches the line, each resend after its line; nothing
    // goes after it.
    QCOMPARE(g.Device.Take(2 * (writes - 2), 5000), Hex("0A01").repeated(writes - 2));
    QVERIFY(!g.Device.WaitFor(1, 1000));
    QCOMPARE(g.Log.LinesStartingWith('*'), writes - 1);

    g.Client.SendRequest(Hex("0D04"));
    QCOMPARE(g.Device.Take(2, 5000), Hex("0D04"));
    g.Device.Answer("\x16" + FrameFor(Hex("0D04")));
    QCOMPARE(g.Client.Receive(5000), ReplyDatagram(FrameFor(Hex("0D04"))));
    QVERIFY(!g.Device.WaitFor(1, 500));
}

// Nothing of a gateway is the process's: two of them, each on a device and a UDP port of its
// own, serve their clients side by side, and a flush of one leaves the other's request alone.
void TestEndToEnd::twoGatewaysInOneProcess() {
    TestPty ptyA, ptyB;
    Settings second = OnDevice(ptyB.DevicePath());
    second.Port = 3780;
    Gateway a(OnDevice(ptyA.DevicePath())), b(second);
    Watch logA(a), logB(b);
    BusDevice deviceA(ptyA), deviceB(ptyB);
    QVERIFY(a.Start());
    QVERIFY(b.Start());
    UdpClient clientA, clientB;

    clientA.SendRequest(Hex("A1"));
    clientB.Send(RequestDatagram("127.0.0.1", clientB.Port(), Hex("B2")), 3780);
    QCOMPARE(deviceA.Take(1, 5000), Hex("A1"));
    QCOMPARE(deviceB.Take(1, 5000), Hex("B2"));
    // A's request is flushed; B's stays on its bus and is answered.
    QMetaObject::invokeMethod(&a, &Gateway::Flush);
    QVERIFY(WaitUntil([&] { return a.Core().Bus().State() == BusState::Idle; }));
    QCOMPARE(b.Core().Bus().State(), BusState::AwaitingReply);
    deviceA.Answer(DeviceFrame(Hex("AA")));
    deviceB.Answer(DeviceFrame(Hex("BB")));
    QCOMPARE(clientB.Receive(5000), ReplyDatagram(GatewayFrame(Hex("BB"))));
    QCOMPARE(clientA.Receive(300), std::nullopt);

    QVERIFY(WaitUntil([&] { return logB.Counters.PortTx == 1 && logA.Counters.RxRec == 1; }));
    QCOMPARE(logA.Counters, (TrafficCounters{1, 1, 1, 0}));
    QCOMPARE(logB.Counters, (TrafficCounters{1, 1, 1, 1}));
    QVERIFY(logA.Errors.isEmpty() && logB.Errors.isEmpty());
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
