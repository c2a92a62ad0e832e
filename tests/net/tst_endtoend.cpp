// The gateway end to end in one process: clients on UDP loopback send requests to port 3776, a
// real window runs intake, the bus worker and the receiver, and the test plays the device on the
// master side of a pseudo-terminal that the gateway opens as its serial port.

#include "BusDevice.h"
#include "CommThread.h"
#include "Exchange.h"
#include "MyMsgQueue.h"
#include "Quorvane1.h"
#include "TestPty.h"
#include "TestUdp.h"
#include "platform/ErrorReport.h"
#include "platform/LogView.h"
#include "platform/SerialPort.h"
#include "platform/SpinEdit.h"
#include "platform/StatusBar.h"

#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/resource.h>

namespace {

const QByteArray Request = Hex("011020");
const QByteArray DeviceAnswer = Hex("00164116 0205AABBCC 55");
const QByteArray Frame = Hex("0205AABBCC");

// A running gateway with its device and one client.
struct Gateway {
    Gateway() : Form({Pty.Argument()}), Device(Pty) {}
    ~Gateway() { Form.close(); }

    int LinesStartingWith(QChar c) const {
        int n = 0;
        for (const QString& line : Form.DebugLog->Lines())
            n += line.startsWith(c) ? 1 : 0;
        return n;
    }

    TestPty Pty;
    TForm1 Form;
    BusDevice Device;
    TestClient Client;
};

// Collects what the gateway hands to the default error report while it lives.
struct ReportWatch {
    ReportWatch() {
        SetErrorReportHook([this](const QString& m) { Reports << m; });
    }
    ~ReportWatch() { SetErrorReportHook({}); }
    QStringList Reports;
};

// Ends the run with a message when the UI thread stays blocked too long: a deadlocked shut-down
// could not report its own failure.
class Watchdog {
public:
    explicit Watchdog(int ms)
        : Thread([this, ms] {
              std::unique_lock lock(Mutex);
              if (!Wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Done; }))
                  qFatal("The UI thread was still blocked after %d ms: shut-down deadlocked", ms);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(Mutex);
            Done = true;
        }
        Wake.notify_one();
        Thread.join();
    }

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
    void shutDownWhileWorkerWaitsForUiStep();
    void zeroBytesAreWrittenUnchanged();
    void stoploopEndsResendsAndDropsQueue();
};

void TestEndToEnd::workedExample() {
    Gateway g;
    const quint16 port = g.Client.Port();

    g.Client.SendRequest(Request);
    QCOMPARE(g.Device.Take(3, 5000), Request);
    g.Device.Answer(DeviceAnswer);

    const auto reply = g.Client.Receive(5000);
    QVERIFY(reply);
    QCOMPARE(*reply, Hex("3132372E302E302E31 00 C10E 00 0205AABBCC"));
    QCOMPARE(*reply, ReplyFor(Frame));
    QVERIFY(ExchangeState.BusFree.load());
    QCOMPARE(g.Form.DebugLog->Lines(),
             (QStringList{"<< 127.0.0.1 3777 01 10 20 ", ">> 01 10 20 ", "<< 02 05 AA BB CC ",
                          QStringLiteral(">> 127.0.0.1 %1 02 05 AA BB CC ").arg(port)}));
    QCOMPARE(g.Form.StatusBar1->PanelText(1), QStringLiteral("RxRec 1"));
    QCOMPARE(g.Form.StatusBar1->PanelText(3), QStringLiteral("PortTx 1"));
}

// Two requests queued at once: the second goes on the bus only once the first is answered, and
// each answer goes back to the client that asked.
void TestEndToEnd::twoClientsEachGetTheirReply() {
    Gateway g;
    TestClient a, b;
    const QByteArray ra = Hex("0A01"), rb = Hex("0B02");

    a.SendRequest(ra);
    b.SendRequest(rb);
    QCOMPARE(g.Device.Take(2, 5000), ra);
    // Room for a worker that does not wait for the reply to write the second request early.
    QVERIFY(!g.Device.WaitFor(1, 300));

    g.Device.Answer("\x16" + FrameFor(ra));
    QCOMPARE(a.Receive(5000), ReplyFor(FrameFor(ra)));
    QCOMPARE(g.Device.Take(2, 5000), rb);
    g.Device.Answer("\x16" + FrameFor(rb));
    QCOMPARE(b.Receive(5000), ReplyFor(FrameFor(rb)));
    QCOMPARE(a.Receive(200), std::nullopt);
}

// With no answer the request goes out again about every 1.05 s, each time right after a "*"
// line; an answer ends it.
void TestEndToEnd::silentDeviceIsResentUntilItAnswers() {
    Gateway g;
    g.Client.SendRequest(Request);
    QCOMPARE(g.Device.Take(3, 5000), Request);
    QElapsedTimer sinceWrite;
    sinceWrite.start();
    QCOMPARE(g.LinesStartingWith('*'), 0);

    for (int resend = 1; resend <= 2; ++resend) {
        QCOMPARE(g.Device.Take(3, 5000), Request);
        const qint64 interval = sinceWrite.restart();
        QVERIFY2(interval >= 800 && interval <= 2500, qPrintable(QString::number(interval)));
        QCOMPARE(g.LinesStartingWith('*'), resend);
        QCOMPARE(g.Form.DebugLog->Lines().constLast(), QStringLiteral("*03 01 10 20 "));
    }

    g.Device.Answer(DeviceAnswer);
    QCOMPARE(g.Client.Receive(5000), ReplyFor(Frame));
    QVERIFY(!g.Device.WaitFor(1, 2500));
    QCOMPARE(g.LinesStartingWith('*'), 2);
    QCOMPARE(g.Form.Exchange->TxSentCount, 1);
}

// A write that the closed port refuses is logged; once the port is open again the request goes
// out at the next timeout and its answer reaches the client.
void TestEndToEnd::refusedWriteIsTriedAgainAfterReopen() {
    Gateway g;
    g.Form.sp->SetOpen(false);

    g.Client.SendRequest(Request);
    QTRY_COMPARE_WITH_TIMEOUT(g.LinesStartingWith('!'), 1, 5000);
    QVERIFY(g.Device.Received().isEmpty());

    g.Form.ComPortSetBtnClick();
    QVERIFY(g.Form.sp->Open());
    QCOMPARE(g.Device.Take(3, 5000), Request);
    QCOMPARE(g.LinesStartingWith('*'), 1);
    g.Device.Answer(DeviceAnswer);
    QCOMPARE(g.Client.Receive(5000), ReplyFor(Frame));
}

// A device that vanishes mid-exchange is reported once; intake goes on and the process does
// not spin on the dead line.
void TestEndToEnd::unpluggedDeviceIsReportedOnce() {
    ReportWatch watch;
    Gateway g;
    g.Client.SendRequest(Request);
    QCOMPARE(g.Device.Take(3, 5000), Request);

    g.Device.Unplug();
    QTRY_COMPARE_WITH_TIMEOUT(watch.Reports.size(), 1, 5000);
    QVERIFY(!g.Form.sp->Open());
    // The worker goes on trying at each timeout; the port refuses, the log says so.
    QTRY_VERIFY_WITH_TIMEOUT(g.LinesStartingWith('!') >= 1, 5000);

    g.Client.SendRequest(Hex("02"));
    QTRY_COMPARE_WITH_TIMEOUT(g.Form.Exchange->PortRecCount, 2, 5000);

    const double before = CpuSeconds();
    QTest::qWait(1000);
    const double used = CpuSeconds() - before;
    QVERIFY2(used < 0.3, qPrintable(QStringLiteral("%1 s of CPU in 1 s").arg(used)));
    QCOMPARE(watch.Reports.size(), 1);
}

// With a timeout of 0 the worker hands the UI thread a resend every pass. Closing while such a
// step is pending must run it and end the worker, not deadlock against it.
void TestEndToEnd::shutDownWhileWorkerWaitsForUiStep() {
    for (int round = 0; round < 10; ++round) {
        Gateway g;
        g.Form.Timeoutspin->SetValue(0);
        QCOMPARE(ExchangeState.ReplyTimeout.load(), 0);
        g.Client.SendRequest(Request);
        QVERIFY(g.Device.WaitFor(6, 5000));

        // Keep the UI thread away from its events long enough for the worker to block on a step.
        QThread::msleep(120);
        QElapsedTimer timer;
        timer.start();
        {
            Watchdog watchdog(30000);
            g.Form.close();
        }
        const qint64 ms = timer.elapsed();
        QVERIFY2(ms < 2000, qPrintable(QStringLiteral("round %1: %2 ms").arg(round).arg(ms)));
        QVERIFY(BusWorker->isFinished());
        QVERIFY(!g.Form.sp->Open());
    }
}

void TestEndToEnd::zeroBytesAreWrittenUnchanged() {
    Gateway g;
    const QByteArray payload = Hex("00 00 01 00 16 02 00");
    g.Client.SendRequest(payload);
    QCOMPARE(g.Device.Take(payload.size(), 5000), payload);
}

// Flushing while one request is being resent and more wait: nothing more of them is written,
// and the next request goes out alone.
void TestEndToEnd::stoploopEndsResendsAndDropsQueue() {
    Gateway g;
    g.Form.Timeoutspin->SetValue(200);
    g.Client.SendRequest(Hex("0A01"));
    g.Client.SendRequest(Hex("0B02"));
    g.Client.SendRequest(Hex("0C03"));
    QCOMPARE(g.Device.Take(2, 5000), Hex("0A01"));
    QCOMPARE(g.Device.Take(2, 5000), Hex("0A01"));
    QCOMPARE(g.Form.Exchange->Queue().Count(), 2);

    g.Form.stoploopClick();
    QCOMPARE(g.Form.Exchange->Queue().Count(), 0);
    // A resend that the worker had already handed over still goes out; nothing after it.
    QTest::qWait(100);
    g.Device.Take(0, 0);
    const int resends = g.LinesStartingWith('*');
    QVERIFY(!g.Device.WaitFor(1, 1000));
    QCOMPARE(g.LinesStartingWith('*'), resends);

    g.Client.SendRequest(Hex("0D04"));
    QCOMPARE(g.Device.Take(2, 5000), Hex("0D04"));
    g.Device.Answer("\x16" + FrameFor(Hex("0D04")));
    QCOMPARE(g.Client.Receive(5000), ReplyFor(FrameFor(Hex("0D04"))));
    QVERIFY(!g.Device.WaitFor(1, 500));
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
