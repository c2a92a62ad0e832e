#include "CommThread.h"
#include "MyMsgQueue.h"
#include "SerialBus.h"
#include "TestPty.h"
#include "platform/LogView.h"
#include "platform/SerialPort.h"
#include "platform/UiStep.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <climits>
#include <memory>

namespace {

QByteArray Hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

const QByteArray Request = Hex("01 03 00 10");
const QString RequestResend = QStringLiteral("*04 01 03 00 10 ");

QByteArray Counting(int n) {
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        out[i] = char(i + 1);
    return out;
}

// The worker, run on its own thread as in the gateway, with a sleep that only counts. Each
// UI-thread step it hands over is recorded as "<sleeps so far>:<log lines it wrote>", so tick
// k of the reply timeout shows as the step after sleep k + 1 (sleep 1 is the one between
// taking a request and writing it). A refused write's line is recorded as "!".
class WorkerRun {
public:
    explicit WorkerRun(TLogView* log) : Log(log) {
        Worker.Sleep = [this](int ms) {
            if (ms != TCommThread::TickMs) BadSleep = true;
            const int n = ++Sleeps;
            if (OnSleep) OnSleep(n);
            if (n >= StopAt) Worker.requestInterruption();
        };
        Worker.OnUiThread = [this](const std::function<void()>& step) {
            RunOnUiThread([&] {
                const qsizetype before = Log->Lines().size();
                step();
                QStringList lines = Log->Lines().mid(before);
                for (QString& line : lines)
                    if (line.startsWith(QLatin1Char('!'))) line = QStringLiteral("!");
                Steps << QString::number(Sleeps) + QLatin1Char(':') + lines.join(QLatin1Char('|'));
            });
        };
    }

    // Runs until the stop request made in sleep stopAt has ended the worker's pass.
    bool Run(int stopAt) {
        StopAt = stopAt;
        Worker.start();
        if (QTest::qWaitFor([this] { return Worker.isFinished(); }, 60000)) {
            Worker.wait();
            return true;
        }
        Worker.requestInterruption();
        JoinKeepingUiAlive(&Worker);
        return false;
    }

    TCommThread Worker{ExchangeState};
    TLogView* Log;
    std::atomic<int> Sleeps{0};
    std::atomic<bool> BadSleep{false};
    int StopAt = 0;
    // Runs on the worker thread inside sleep n, after it has been counted.
    std::function<void(int n)> OnSleep;
    QStringList Steps;
};

QString Step(int sleeps, const QString& lines = {}) {
    return QString::number(sleeps) + QLatin1Char(':') + lines;
}

} // namespace

class TestCommThread : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void firstResend_data();
    void firstResend();
    void replyWithinFirstTick();
    void timeoutChange_data();
    void timeoutChange();
    void resendLine_data();
    void resendLine();
    void refusedWrite_data();
    void refusedWrite();
    void stopLeavesQueuedRequests();

private:
    void Queue(const QByteArray& payload, int peer);

    std::unique_ptr<TestPty> Pty;
    std::unique_ptr<TSerialPort> Port;
    std::unique_ptr<TSerialBus> Bus;
    std::unique_ptr<TLogView> Log;
    std::unique_ptr<TSimpleMsgQueue> Requests;
};

void TestCommThread::init() {
    Pty = std::make_unique<TestPty>();
    QVERIFY(Pty->IsOpen());
    Port = std::make_unique<TSerialPort>();
    Port->DevicePath = Pty->DevicePath();
    QVERIFY_THROWS_NO_EXCEPTION(Port->SetOpen(true));
    Log = std::make_unique<TLogView>();
    Requests = std::make_unique<TSimpleMsgQueue>();

    // The exchange state as start-up leaves it.
    Bus = std::make_unique<TSerialBus>(*Port);
    ExchangeState.Reset();
    ExchangeState.MsgQueue = Requests.get();
    ExchangeState.ComPort = Bus.get();
    ExchangeState.BusFree = true;
    ExchangeState.ReplyTimeout = 1000;
    ExchangeState.LogMemo = [this](const QString& line) { Log->Append(line); };
}

void TestCommThread::cleanup() {
    ExchangeState.Reset();
    Bus.reset();
    Requests.reset();
    Log.reset();
    Port.reset();
    Pty.reset();
}

void TestCommThread::Queue(const QByteArray& payload, int peer) {
    auto m = std::make_unique<TMyMsg>(int32_t(payload.size()));
    m->SetData(payload);
    m->ClientIndex = peer;
    Requests->Push(std::move(m));
}

void TestCommThread::firstResend_data() {
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("ticks"); // ticks from a write to its resend
    QTest::newRow("1000") << 1000 << 21;
    QTest::newRow("1049") << 1049 << 21;
    QTest::newRow("1050") << 1050 << 22;
    QTest::newRow("49") << 49 << 1;
    QTest::newRow("50") << 50 << 2;
    QTest::newRow("0") << 0 << 1;
    QTest::newRow("-1") << -1 << 1;
    QTest::newRow("most negative") << INT32_MIN << 1;
}

// The request goes out one sleep after it is taken, then again each time the count of ticks
// passes the reply timeout, each resend announced by its line; the receiver is re-armed by the
// first write (what came before it is dropped), never by a resend.
void TestCommThread::firstResend() {
    QFETCH(int, timeout);
    QFETCH(int, ticks);
    ExchangeState.ReplyTimeout = timeout;
    Queue(Request, 7);
    ExchangeState.RxState = 3; // resting after the previous request's reply
    ExchangeState.RxFrame = Str255(Hex("02 03 01"));

    WorkerRun run(Log.get());
    std::atomic<bool> armedByWrite{false};
    run.OnSleep = [&](int n) {
        if (n == 1) RunOnUiThread([] { ExchangeState.RxState = 2; }); // before the write
        if (n != 2) return;
        RunOnUiThread([&] {
            armedByWrite = ExchangeState.RxState == 0 && ExchangeState.RxFrame.IsEmpty() &&
                           ExchangeState.Awaiting;
            ExchangeState.RxState = 2; // a reply frame has begun to arrive
        });
    };
    QVERIFY(run.Run(1 + 2 * ticks));

    QCOMPARE(run.Steps, QStringList({Step(0), Step(1), Step(1 + ticks, RequestResend),
                                     Step(1 + 2 * ticks, RequestResend)}));
    QVERIFY(!run.BadSleep);
    QVERIFY(armedByWrite);
    QCOMPARE(ExchangeState.RxState, 2);
    QCOMPARE(ExchangeState.CurrentPeer.load(), 7);
    QVERIFY(!ExchangeState.BusFree);
    QCOMPARE(ExchangeState.TxFrame.ToByteArray(), Request);
    QCOMPARE(Requests->Count(), 0);
    QCOMPARE(ReadOnMaster(*Pty, 3 * Request.size()).toHex(' '),
             (Request + Request + Request).toHex(' '));
}

// The receiver frees the bus within the first tick: nothing is resent, and the next request
// is taken in the next pass.
void TestCommThread::replyWithinFirstTick() {
    Queue(Request, 1);
    Queue(Hex("02 03"), 2);
    WorkerRun run(Log.get());
    run.OnSleep = [](int n) {
        if (n == 2) ExchangeState.BusFree = true;
    };
    QVERIFY(run.Run(3 + 21));

    QCOMPARE(run.Steps, QStringList({Step(0), Step(1), Step(2), Step(3), Step(24, "*02 02 03 ")}));
    QCOMPARE(ExchangeState.CurrentPeer.load(), 2);
    QCOMPARE(ReadOnMaster(*Pty, 8).toHex(' '), Hex("01 03 00 10 02 03 02 03").toHex(' '));
}

void TestCommThread::timeoutChange_data() {
    QTest::addColumn<int>("newTimeout");
    QTest::addColumn<int>("firstResend");  // sleeps before the first resend
    QTest::addColumn<int>("secondResend"); // and before the second
    // Changed in sleep 12, after ten ticks have been counted against 1000 ms.
    QTest::newRow("lowered below the ticks counted") << 200 << 12 << 17;
    QTest::newRow("lowered") << 700 << 16 << 31;
    QTest::newRow("raised") << 2000 << 42 << 83;
}

// A new reply timeout applies from the next tick, to the request already on the bus, and the
// ticks counted so far still count.
void TestCommThread::timeoutChange() {
    QFETCH(int, newTimeout);
    QFETCH(int, firstResend);
    QFETCH(int, secondResend);
    Queue(Request, 0);
    WorkerRun run(Log.get());
    run.OnSleep = [&](int n) {
        if (n == 12) ExchangeState.ReplyTimeout = newTimeout;
    };
    QVERIFY(run.Run(secondResend));
    QCOMPARE(run.Steps, QStringList({Step(0), Step(1), Step(firstResend, RequestResend),
                                     Step(secondResend, RequestResend)}));
}

void TestCommThread::resendLine_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("line");
    QTest::newRow("request") << Request << RequestResend;
    QTest::newRow("one zero byte") << Hex("00") << "*01 00 ";

    // Payload bytes 01, 02, ...: the line ends with the 84th byte's digits from 84 bytes on.
    const auto longLine = [](int n) {
        QString line = QString::asprintf("*%02X ", n);
        for (int i = 1; i <= n; ++i)
            line += QString::asprintf("%02X ", i);
        return line.left(255);
    };
    QTest::newRow("83 bytes, 253 characters") << Counting(83) << longLine(83);
    QTest::newRow("84 bytes, 255 characters") << Counting(84) << longLine(84);
    QTest::newRow("85 bytes, cut") << Counting(85) << longLine(85);
    QTest::newRow("124 bytes, cut") << Counting(124) << longLine(124);
    QTest::newRow("255 bytes, cut") << Counting(255) << longLine(255);
}

// The resend line shows at most 255 characters; the resend itself writes the whole payload.
void TestCommThread::resendLine() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, line);
    QCOMPARE(line.size(), std::min<qsizetype>(1 + 3 * (payload.size() + 1), 255));
    if (payload.size() >= 84) QVERIFY(line.endsWith(QStringLiteral("53 54")));

    ExchangeState.ReplyTimeout = 0;
    Queue(payload, 0);
    WorkerRun run(Log.get());
    QVERIFY(run.Run(2));
    QCOMPARE(run.Steps, QStringList({Step(0), Step(1), Step(2, line)}));
    QCOMPARE(ResendLine(Str255(payload)), line);
    QCOMPARE(ReadOnMaster(*Pty, 2 * int(payload.size())).toHex(' '),
             (payload + payload).toHex(' '));
}

void TestCommThread::refusedWrite_data() {
    QTest::addColumn<bool>("noPort");
    QTest::addColumn<bool>("reopen"); // the operator reopens the port before the first resend
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("written");
    const QString refusedResend = RequestResend + QStringLiteral("|!");
    QTest::newRow("no port") << true << false
                             << QStringList({Step(0), Step(1, "!"), Step(4, refusedResend),
                                             Step(7, refusedResend), Step(8), Step(9, "!")})
                             << QByteArray();
    QTest::newRow("closed port") << false << false
                                 << QStringList({Step(0), Step(1, "!"), Step(4, refusedResend),
                                                 Step(7, refusedResend), Step(8), Step(9, "!")})
                                 << QByteArray();
    QTest::newRow("closed port, reopened")
        << false << true
        << QStringList({Step(0), Step(1, "!"), Step(4, RequestResend), Step(7, RequestResend),
                        Step(8), Step(9)})
        << Request + Request + Hex("55");
}

// A write that the port refuses is logged with a "!" line and does not end the worker: the
// request goes out again at the next timeout, and the queue is served on.
void TestCommThread::refusedWrite() {
    QFETCH(bool, noPort);
    QFETCH(bool, reopen);
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, written);
    ExchangeState.ReplyTimeout = 100; // a resend every third tick
    if (noPort)
        ExchangeState.ComPort = nullptr;
    else
        Port->SetOpen(false);
    Queue(Request, 0);
    Queue(Hex("55"), 1);

    WorkerRun run(Log.get());
    run.OnSleep = [&](int n) {
        if (n == 2 && reopen) RunOnUiThread([&] { Port->SetOpen(true); });
        if (n == 8) ExchangeState.BusFree = true; // the reply to the first request
    };
    QVERIFY(run.Run(9));
    QCOMPARE(run.Steps, steps);
    QCOMPARE(ExchangeState.CurrentPeer.load(), 1);
    QCOMPARE(Requests->Count(), 0);
    if (!Port->Open()) Port->SetOpen(true);
    QCOMPARE(ReadOnMaster(*Pty, int(written.size())).toHex(' '), written.toHex(' '));
}

// The worker ends after the pass in which it sees the stop request; what is still queued stays.
void TestCommThread::stopLeavesQueuedRequests() {
    Queue(Request, 1);
    Queue(Hex("55"), 2);
    WorkerRun run(Log.get());
    QVERIFY(run.Run(1));
    QCOMPARE(run.Steps, QStringList({Step(0), Step(1)}));
    QCOMPARE(run.Sleeps.load(), 2);
    QCOMPARE(Requests->Count(), 1);
    QCOMPARE(Requests->First()->ClientIndex, 2);
    QCOMPARE(ReadOnMaster(*Pty, Request.size()).toHex(' '), Request.toHex(' '));
}

QTEST_MAIN(TestCommThread)
#include "tst_commthread.moc"
