// The bus machine's two timings on a clock the test moves and a serial line that records what it
// is given: no thread, no port. Classic timing keeps the passes of the worker thread it replaces,
// each expiry of its deadline one of that thread's 50 ms sleeps; event timing writes once the
// line has been quiet for the gap, resends when the reply timeout has run from the write, waits
// for what a hold waits for, and leaves nothing pending that nobody needs.

#include "Builders.h"
#include "BusFakes.h"
#include "Exchange.h"

#include <QTest>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace {

const QByteArray Req = Hex("01 03 00 10");
const QString ReqResend = QStringLiteral("*04 01 03 00 10 ");

QString HexText(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' '));
}

// A write that went out, as a step shows it.
QString Out(const QByteArray& bytes) {
    return QStringLiteral("=>") + HexText(bytes);
}

// A classic pass that did something: "<expiries so far>:<what it did>".
QString Step(int expiries, const QStringList& events) {
    return QString::number(expiries) + QLatin1Char(':') + events.join(QLatin1Char('|'));
}

// A write on the timeline: "<µs since the rig was made> <bytes>".
QString Sent(qint64 atUs, const QByteArray& bytes) {
    return QString::number(atUs) + QLatin1Char(' ') + HexText(bytes);
}

// The serial line, telling of each write as it is tried, so writes and log lines keep their
// order.
class RecordingLine : public TestLine {
public:
    QString Write(const QByteArray& bytes) override {
        QString refused = TestLine::Write(bytes);
        if (Tried) Tried(bytes, refused.isEmpty());
        return refused;
    }
    std::function<void(const QByteArray& bytes, bool written)> Tried;
};

// Where the worker stands when something else happens.
enum class Moment {
    Idle,                  // nothing queued
    WaitingForGap,         // a request waits for the line to be quiet
    AwaitingReply,         // a request written, its resend due at the reply timeout
    HoldingForLateAnswers, // a request waits for the guard of a hold
    WaitingForPort,        // a request refused by a closed port
    Flushed,               // a request flushed while its answer may be on its way
    // Classic timing.
    BetweenPasses,    // a request written, the next pass one pause away
    BeforeFirstWrite, // a request taken, its first write one pause away
};

Timing TimingAt(Moment m) {
    return m == Moment::BetweenPasses || m == Moment::BeforeFirstWrite ? Timing::Classic
                                                                       : Timing::Event;
}

// An exchange and its worker on the test's line and clock. A character takes 2 ms on the line
// and the gap is 3.5 characters; times are microseconds since the rig was made.
struct Rig {
    static constexpr qint64 CharUs = 2000;
    static constexpr qint64 GapUs = 7000;
    static constexpr qint64 PauseUs = qint64(BusMachine::PassMs) * 1000;
    // More expiries than this without the clock reaching its goal is a worker that never rests.
    static constexpr int MaxExpiries = 10000;

    explicit Rig(Timing timing = Timing::Classic) : X(Line, Clock, timing) {
        X.Bus().CharUs = CharUs;
        X.Bus().GapUs = GapUs;
        Line.Tried = [this](const QByteArray& bytes, bool written) {
            if (!written) {
                RefusedAt << Now();
                return;
            }
            Events << Out(bytes);
            Writes << Sent(Now(), bytes);
            WriteTimes << Now();
        };
        // A refused write's line names the port: "!" is enough here.
        X.OnLog = [this](const QString& line) {
            Events << (line.startsWith(QLatin1Char('!')) ? QStringLiteral("!") : line);
        };
        X.Router.SendTo = [this](uint32_t, uint16_t port, const QByteArray& datagram) {
            Replies << QString::number(port) + QLatin1Char(' ') + HexText(datagram);
            return QString();
        };
    }

    qint64 Now() const { return Clock.Now - T0; }
    // The worker's pending deadline, -1 when none.
    qint64 Due() const { return Clock.Due ? *Clock.Due - T0 : -1; }

    // Moves the clock to atUs, firing each deadline on the way at its time.
    void At(qint64 atUs) {
        const qint64 end = T0 + atUs;
        for (int fired = 0; Clock.Due && *Clock.Due <= end; ++fired) {
            if (fired == MaxExpiries) {
                Runaway = true;
                break;
            }
            Clock.Fire();
        }
        Clock.Now = std::max<int64_t>(Clock.Now, end);
    }

    // A request straight into the queue (of any length), its reply going to port.
    void Push(const QByteArray& payload, uint16_t port) {
        Request r;
        r.Payload = payload;
        r.Target = {"127.0.0.1", port, 0x7F000001};
        r.ArrivedUs = Clock.NowUs();
        X.Queue().Push(std::move(r));
    }
    // A request datagram from 127.0.0.1, its reply going to port.
    void Ask(const QByteArray& payload, uint16_t port = 5000) {
        X.Intake(RequestDatagram("127.0.0.1", port, payload), 0x7F000001);
    }
    // The device answers with data.
    void Answer(const QByteArray& data) { X.Receive(DeviceFrame(data)); }
    // What a client gets on port for the device's answer data.
    static QString ReplyTo(uint16_t port, const QByteArray& data) {
        return QString::number(port) + QLatin1Char(' ') +
               HexText(ReplyDatagram(GatewayFrame(data)));
    }

    // Classic timing as the worker thread's steps showed it: the worker starts, then its
    // deadline fires expiries times, during(n) running in the pause before expiry n as the rest
    // of the gateway would. Each expiry that did something (0: the start) is a step; a take of
    // the oldest request shows as "take". Every pause is noted in PausesUs.
    QStringList Passes(int expiries, const std::function<void(int n)>& during = {}) {
        QStringList steps;
        const auto step = [&](int n, int queued) {
            QStringList events = std::exchange(Events, {});
            if (X.Queue().Count() < queued) events << QStringLiteral("take");
            if (!events.isEmpty()) steps << Step(n, events);
        };
        Events.clear();
        int queued = X.Queue().Count();
        X.Start();
        step(0, queued);
        for (int n = 1; n <= expiries; ++n) {
            if (during) during(n);
            queued = X.Queue().Count();
            PausesUs << (Clock.Due ? *Clock.Due - Clock.Now : -1);
            if (!Clock.Fire()) break;
            step(n, queued);
        }
        return steps;
    }

    // Brings the worker to a moment (the rig made with its timing); the reply timeout is 100 ms.
    void Bring(Moment m) {
        X.SetReplyTimeout(100);
        switch (m) {
        case Moment::Idle:
            X.Start();
            return;
        case Moment::WaitingForGap:
            X.Start();
            X.Receive(Hex("00"));
            Ask(Hex("B1"));
            return;
        case Moment::AwaitingReply:
            X.Start();
            Ask(Hex("A1"));
            return;
        case Moment::HoldingForLateAnswers:
            // Written at 0 and 100 ms, answered at 150 ms: the bus holds until 400 ms.
            X.Start();
            Ask(Hex("A1"));
            At(150000);
            Answer(Hex("A1"));
            At(200000);
            Ask(Hex("B1"));
            return;
        case Moment::WaitingForPort:
            Line.Closed = true;
            X.Start();
            Ask(Hex("A1"));
            return;
        case Moment::Flushed:
            X.Start();
            Ask(Hex("A1"));
            X.Flush();
            return;
        case Moment::BetweenPasses:
            Push(Hex("A1"), 5000);
            X.Start();
            Clock.Fire();
            return;
        case Moment::BeforeFirstWrite:
            Push(Hex("A1"), 5000);
            X.Start();
            return;
        }
    }

    RecordingLine Line;
    ManualTimer Clock;
    Exchange X;
    const qint64 T0 = Clock.Now;
    // What the worker did, in order: writes that went out ("=>" and the bytes) and log lines.
    QStringList Events;
    // The writes that went out, with their times, and their times alone.
    QStringList Writes;
    QList<qint64> WriteTimes;
    // When the line refused a write.
    QList<qint64> RefusedAt;
    // The reply datagrams sent: "<port> <bytes>".
    QStringList Replies;
    // Classic: each pause before an expiry (-1: no deadline was set).
    QList<qint64> PausesUs;
    bool Runaway = false;
};

QList<qint64> Pauses(int n) {
    return QList<qint64>(n, Rig::PauseUs);
}

} // namespace

Q_DECLARE_METATYPE(Moment)
Q_DECLARE_METATYPE(Timing)

class TestBusTiming : public QObject {
    Q_OBJECT
private slots:
    // Classic timing: the worker thread's passes, exactly.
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

    // Event timing.
    void writeWaitsForQuietLine_data();
    void writeWaitsForQuietLine();
    void resendAfterTheTimeout_data();
    void resendAfterTheTimeout();
    void holdForLateAnswers_data();
    void holdForLateAnswers();
    void replyArmsTheGapOnce();
    void flushHoldsForTheAnswer();
    void noWakeForQueuedRequests_data();
    void noWakeForQueuedRequests();

    // What the worker thread got wrong, in both timings where it applies.
    void stopLeavesNothingPending_data();
    void stopLeavesNothingPending();
    void closedPortWaitsForItsOpening();
    void fullBufferRetry_data();
    void fullBufferRetry();
    void reopenedPortAnsweredFirst_data();
    void reopenedPortAnsweredFirst();
};

void TestBusTiming::firstResend_data() {
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("ticks"); // pauses from a write to its resend
    QTest::newRow("1000") << 1000 << 21;
    QTest::newRow("1049") << 1049 << 21;
    QTest::newRow("1050") << 1050 << 22;
    QTest::newRow("49") << 49 << 1;
    QTest::newRow("50") << 50 << 2;
    QTest::newRow("0") << 0 << 1;
    QTest::newRow("-1") << -1 << 1;
    QTest::newRow("most negative") << INT32_MIN << 1;
}

// The request goes out one pause after it is taken, then again each time the count of ticks
// passes the reply timeout, each resend announced by its line; every pause is 50 ms. The first
// write re-arms the receiver and drops what came before it; a resend re-arms nothing: a frame
// still coming as it goes out is left to complete.
void TestBusTiming::firstResend() {
    QFETCH(int, timeout);
    QFETCH(int, ticks);
    Rig rig;
    rig.X.SetReplyTimeout(timeout);
    rig.Push(Req, 7);
    const FrameAssembler& receiver = rig.X.Bus().Receiver();
    rig.X.Receive(DeviceFrame(Hex("01"))); // a frame nobody asked for: the receiver rests
    QVERIFY(receiver.Resting());
    rig.Events.clear();

    bool armedByWrite = false;
    const QStringList steps = rig.Passes(1 + 2 * ticks, [&](int n) {
        if (n == 1) rig.Line.Arrived = Hex("16 02 05"); // a frame begun before the write, unread
        if (n == 2)
            armedByWrite = receiver.At() == FrameAssembler::Step::Hunting &&
                           receiver.Frame().IsEmpty() && rig.Line.Arrived.isEmpty() &&
                           rig.X.Bus().State() == BusState::AwaitingReply;
        // A reply frame is arriving as the last resend goes out.
        if (n == 1 + 2 * ticks) rig.X.Receive(Hex("16 02 05"));
    });

    QCOMPARE(steps, QStringList({Step(0, {"take"}), Step(1, {Out(Req)}),
                                 Step(1 + ticks, {ReqResend, Out(Req)}),
                                 Step(1 + 2 * ticks, {ReqResend, Out(Req)})}));
    QCOMPARE(rig.PausesUs, Pauses(1 + 2 * ticks));
    QVERIFY(armedByWrite);
    QCOMPARE(receiver.At(), FrameAssembler::Step::Collecting);
    QVERIFY(!receiver.Resting());
    QCOMPARE(rig.X.Bus().State(), BusState::AwaitingReply);
    QVERIFY(rig.X.Bus().OnBus());
    QCOMPARE(int(rig.X.Bus().OnBus()->Target.Port), 7);
    QCOMPARE(rig.X.Bus().OnBus()->Payload, Req);
    QCOMPARE(rig.X.Queue().Count(), 0);
    QCOMPARE(rig.Line.Written, QStringList({HexText(Req), HexText(Req), HexText(Req)}));
}

// The reply frees the bus within the first tick: nothing is resent, and the next request is
// taken in the next pass.
void TestBusTiming::replyWithinFirstTick() {
    Rig rig;
    rig.Push(Req, 1);
    rig.Push(Hex("02 03"), 2);
    const QStringList steps = rig.Passes(3 + 21, [&](int n) {
        if (n == 2) rig.Answer(Hex("0A"));
    });

    QCOMPARE(steps, QStringList({Step(0, {"take"}), Step(1, {Out(Req)}), Step(2, {"take"}),
                                 Step(3, {Out(Hex("02 03"))}),
                                 Step(24, {"*02 02 03 ", Out(Hex("02 03"))})}));
    QCOMPARE(rig.PausesUs, Pauses(24));
    QCOMPARE(rig.Replies, QStringList({Rig::ReplyTo(1, Hex("0A"))}));
    QVERIFY(rig.X.Bus().OnBus());
    QCOMPARE(int(rig.X.Bus().OnBus()->Target.Port), 2);
    QCOMPARE(rig.Line.Written, QStringList({"01 03 00 10", "02 03", "02 03"}));
}

void TestBusTiming::timeoutChange_data() {
    QTest::addColumn<int>("newTimeout");
    QTest::addColumn<int>("firstResend");  // expiries before the first resend
    QTest::addColumn<int>("secondResend"); // and before the second
    // Changed in the pause before expiry 12, after ten ticks have been counted against 1000 ms.
    QTest::newRow("lowered below the ticks counted") << 200 << 12 << 17;
    QTest::newRow("lowered") << 700 << 16 << 31;
    QTest::newRow("raised") << 2000 << 42 << 83;
}

// A new reply timeout applies from the next tick, to the request already on the bus, and the
// ticks counted so far still count.
void TestBusTiming::timeoutChange() {
    QFETCH(int, newTimeout);
    QFETCH(int, firstResend);
    QFETCH(int, secondResend);
    Rig rig;
    rig.Push(Req, 0);
    const QStringList steps = rig.Passes(secondResend, [&](int n) {
        if (n == 12) rig.X.SetReplyTimeout(newTimeout);
    });
    QCOMPARE(steps, QStringList({Step(0, {"take"}), Step(1, {Out(Req)}),
                                 Step(firstResend, {ReqResend, Out(Req)}),
                                 Step(secondResend, {ReqResend, Out(Req)})}));
    QCOMPARE(rig.PausesUs, Pauses(secondResend));
}

void TestBusTiming::resendLine_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("line");
    QTest::newRow("request") << Req << ReqResend;
    QTest::newRow("one zero byte") << Hex("00") << "*01 00 ";

    // Payload bytes 01, 02, ...: the line ends with the 84th byte's digits from 84 bytes on.
    const auto longLine = [](int n) {
        QString line = QString::asprintf("*%02X ", n);
        for (int i = 1; i <= n; ++i)
            line += QString::asprintf("%02X ", i);
        return line.left(255);
    };
    QTest::newRow("83 bytes, 253 characters") << Counting(83, 1) << longLine(83);
    QTest::newRow("84 bytes, 255 characters") << Counting(84, 1) << longLine(84);
    QTest::newRow("85 bytes, cut") << Counting(85, 1) << longLine(85);
    QTest::newRow("124 bytes, cut") << Counting(124, 1) << longLine(124);
    QTest::newRow("255 bytes, cut") << Counting(255, 1) << longLine(255);
}

// The resend line shows at most 255 characters; the resend itself writes the whole payload.
void TestBusTiming::resendLine() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, line);
    QCOMPARE(line.size(), std::min<qsizetype>(1 + 3 * (payload.size() + 1), 255));
    if (payload.size() >= 84) QVERIFY(line.endsWith(QStringLiteral("53 54")));

    Rig rig;
    rig.X.SetReplyTimeout(0);
    rig.Push(payload, 0);
    QCOMPARE(rig.Passes(2), QStringList({Step(0, {"take"}), Step(1, {Out(payload)}),
                                         Step(2, {line, Out(payload)})}));
    QCOMPARE(rig.PausesUs, Pauses(2));
    QCOMPARE(ResendLine(payload), line);
    QCOMPARE(rig.Line.Written, QStringList({HexText(payload), HexText(payload)}));
}

namespace {
// What becomes of the closed port in the pause before expiry 2.
enum class Reopen { No, LineOnly, Told };
} // namespace

void TestBusTiming::refusedWrite_data() {
    QTest::addColumn<int>("reopen");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("written");
    const QString refused = QStringLiteral("!");
    // A resend every third tick; the first request leaves the bus in the pause before expiry 8.
    QTest::newRow("closed port") << int(Reopen::No)
                                 << QStringList({Step(0, {"take"}), Step(1, {refused}),
                                                 Step(4, {ReqResend, refused}),
                                                 Step(7, {ReqResend, refused}), Step(8, {"take"}),
                                                 Step(9, {refused})})
                                 << QStringList();
    // The line takes writes again; the gateway is not told.
    // The flush holds the bus for the answers to the two writes: a reply timeout after the last.
    QTest::newRow("closed port, reopened")
        << int(Reopen::LineOnly)
        << QStringList({Step(0, {"take"}), Step(1, {refused}), Step(4, {ReqResend, Out(Req)}),
                        Step(7, {ReqResend, Out(Req)}), Step(9, {"take"}),
                        Step(10, {Out(Hex("55"))})})
        << QStringList({HexText(Req), HexText(Req), "55"});
    // The gateway hears of the opening: the request goes out at the end of that pause, and its
    // ticks start again from there.
    QTest::newRow("closed port, reopened and told")
        << int(Reopen::Told)
        << QStringList({Step(0, {"take"}), Step(1, {refused}), Step(2, {ReqResend, Out(Req)}),
                        Step(5, {ReqResend, Out(Req)}), Step(8, {"take"}),
                        Step(9, {Out(Hex("55"))})})
        << QStringList({HexText(Req), HexText(Req), "55"});
}

// A write that the port refuses is logged with a "!" line and does not stop the bus: the
// request goes out again at the next timeout, and the queue is served on once it is flushed.
void TestBusTiming::refusedWrite() {
    QFETCH(int, reopen);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, written);
    Rig rig;
    rig.X.SetReplyTimeout(100);
    rig.Line.Closed = true;
    rig.Push(Req, 0);
    rig.Push(Hex("55"), 1);

    QCOMPARE(rig.Passes(10,
                        [&](int n) {
                            if (n == 2 && reopen != int(Reopen::No)) {
                                rig.Line.Closed = false;
                                if (reopen == int(Reopen::Told)) rig.X.PortOpened();
                            }
                            // The first request is flushed; the next is queued again.
                            if (n == 8) {
                                rig.X.Flush();
                                rig.Push(Hex("55"), 1);
                            }
                        }),
             steps);
    QCOMPARE(rig.PausesUs, Pauses(10));
    QVERIFY(rig.X.Bus().OnBus());
    QCOMPARE(int(rig.X.Bus().OnBus()->Target.Port), 1);
    QCOMPARE(rig.X.Queue().Count(), 0);
    QCOMPARE(rig.Line.Written, written);
}

// Stopped in the pause between a take and its write, the worker still writes the request it
// took, then nothing more; what is still queued stays.
void TestBusTiming::stopLeavesQueuedRequests() {
    Rig rig;
    rig.Push(Req, 1);
    rig.Push(Hex("55"), 2);
    rig.X.Start();
    QCOMPARE(rig.X.Bus().State(), BusState::Taken);
    QVERIFY(rig.Events.isEmpty());
    QCOMPARE(rig.Due(), Rig::PauseUs);

    rig.X.Stop();
    QCOMPARE(rig.Events, QStringList({Out(Req)}));
    QCOMPARE(rig.Due(), qint64(-1));
    rig.At(10000000);
    QCOMPARE(rig.Events, QStringList({Out(Req)}));
    QCOMPARE(rig.X.Queue().Count(), 1);
    const std::optional<Request> left = rig.X.Queue().Pop();
    QVERIFY(left);
    QCOMPARE(left->Payload, Hex("55"));
    QCOMPARE(int(left->Target.Port), 2);
}

void TestBusTiming::writeWaitsForQuietLine_data() {
    QTest::addColumn<QByteArray>("before"); // written at 0 and flushed at once (empty: none)
    QTest::addColumn<int>("rxAt");          // a byte arrives from the line (-1: none)
    QTest::addColumn<int>("askAt");         // the request is queued
    QTest::addColumn<int>("writeAt");       // and goes out
    // A character takes 2 ms; the gap is 7 ms.
    QTest::newRow("quiet line") << QByteArray() << -1 << 0 << 0;
    QTest::newRow("a byte just received") << QByteArray() << 100000 << 100000 << 107000;
    QTest::newRow("a byte received 1 us short of the gap")
        << QByteArray() << 100000 << 106999 << 107000;
    QTest::newRow("a byte received a gap ago") << QByteArray() << 100000 << 107000 << 107000;
    QTest::newRow("right after a 4-byte write") << Req << -1 << 0 << 15000;
    QTest::newRow("in the gap after a 4-byte write") << Req << -1 << 10000 << 15000;
    QTest::newRow("a 4-byte write's gap over") << Req << -1 << 15000 << 15000;
    QTest::newRow("right after a 40-byte write") << Counting(40, 1) << -1 << 0 << 87000;
    QTest::newRow("a byte received in the gap after a write") << Req << 12000 << 12000 << 19000;
    QTest::newRow("a byte received while a write is on the line") << Req << 5000 << 5000 << 15000;
}

// In event timing a write waits until the line has been quiet for the gap, after the last byte
// received and after the last byte written; on a quiet line and a free bus the request goes out
// in the call that queues it, on no deadline.
void TestBusTiming::writeWaitsForQuietLine() {
    QFETCH(QByteArray, before);
    QFETCH(int, rxAt);
    QFETCH(int, askAt);
    QFETCH(int, writeAt);
    Rig rig(Timing::Event);
    rig.X.Start();
    QStringList sent;
    if (!before.isEmpty()) {
        // With a reply timeout of 0 the flush holds nothing back for answers.
        rig.X.SetReplyTimeout(0);
        rig.Ask(before);
        rig.X.Flush();
        sent << Sent(0, before);
    }
    if (rxAt >= 0) {
        rig.At(rxAt);
        rig.X.Receive(Hex("00"));
    }
    rig.At(askAt);
    rig.Ask(Hex("B1"));
    QCOMPARE(rig.Writes.size() > sent.size(), writeAt == askAt);
    rig.At(writeAt);
    QCOMPARE(rig.Writes, sent << Sent(writeAt, Hex("B1")));
}

void TestBusTiming::resendAfterTheTimeout_data() {
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("noiseAt"); // a byte arrives from the line (-1: none)
    QTest::addColumn<int>("until");   // the clock runs until then
    QTest::addColumn<QList<qint64>>("writes");
    QTest::newRow("1000 ms") << 1000 << Req << -1 << 2999999
                             << QList<qint64>({0, 1000000, 2000000});
    QTest::newRow("100 ms") << 100 << Req << -1 << 399999
                            << QList<qint64>({0, 100000, 200000, 300000});
    QTest::newRow("a byte long before the timeout")
        << 100 << Req << 50000 << 299999 << QList<qint64>({0, 100000, 200000});
    QTest::newRow("a byte 1 ms before the timeout")
        << 100 << Req << 99000 << 305999 << QList<qint64>({0, 106000, 206000});
    // 10 bytes take 20 ms, and the gap 7 ms more.
    QTest::newRow("a timeout shorter than the write and the gap")
        << 10 << Counting(10, 1) << -1 << 100000 << QList<qint64>({0, 27000, 54000, 81000});
    QTest::newRow("0 ms") << 0 << Req << -1 << 59999 << QList<qint64>({0, 15000, 30000, 45000});
}

// An unanswered request goes out again exactly when the reply timeout has run from its last
// write, announced by its resend line, and never before the line has been quiet for the gap.
void TestBusTiming::resendAfterTheTimeout() {
    QFETCH(int, timeout);
    QFETCH(QByteArray, payload);
    QFETCH(int, noiseAt);
    QFETCH(int, until);
    QFETCH(QList<qint64>, writes);
    Rig rig(Timing::Event);
    rig.X.SetReplyTimeout(timeout);
    rig.X.Start();
    rig.Ask(payload);
    if (noiseAt >= 0) {
        rig.At(noiseAt);
        rig.X.Receive(Hex("00"));
    }
    rig.At(until);
    QCOMPARE(rig.WriteTimes, writes);
    QCOMPARE(rig.Events.count(ResendLine(payload)), writes.size() - 1);
    QVERIFY(!rig.Runaway);
}

void TestBusTiming::holdForLateAnswers_data() {
    QTest::addColumn<int>("askAt");  // the next request is queued
    QTest::addColumn<int>("lateAt"); // the answer to the resend comes (-1: never)
    QTest::addColumn<int>("writeAt");
    // Written at 0 and 100 ms, answered at 150 ms: the answer to the resend may come until
    // 400 ms (the last write, the time the device took, and a reply timeout more).
    QTest::newRow("the guard, queued in the hold") << 200000 << -1 << 400000;
    QTest::newRow("the guard, queued before the hold") << 50000 << -1 << 400000;
    QTest::newRow("the late answer, then the gap") << 200000 << 250000 << 257000;
    QTest::newRow("the late answer before the request") << 200000 << 180000 << 200000;
    QTest::newRow("the late answer just before the guard") << 200000 << 399000 << 406000;
}

// After a request answered only after its resend, the next waits until the answer to the resend
// is in (and the gap after it), or until the hold's guard has passed.
void TestBusTiming::holdForLateAnswers() {
    QFETCH(int, askAt);
    QFETCH(int, lateAt);
    QFETCH(int, writeAt);
    Rig rig(Timing::Event);
    rig.X.SetReplyTimeout(100);
    rig.X.Start();
    rig.Ask(Hex("A1"), 5001);
    const auto ask = [&] {
        rig.At(askAt);
        rig.Ask(Hex("B1"), 5002);
    };
    const auto late = [&] {
        rig.At(lateAt);
        rig.Answer(Hex("A1"));
    };
    if (askAt < 150000) ask();
    rig.At(150000);
    rig.Answer(Hex("A1"));
    QCOMPARE(rig.X.Bus().State(), BusState::HoldingForLateAnswers);
    if (lateAt >= 0 && lateAt < askAt) late();
    if (askAt >= 150000) ask();
    if (lateAt >= askAt) late();
    rig.At(writeAt);
    QCOMPARE(rig.Writes,
             QStringList({Sent(0, Hex("A1")), Sent(100000, Hex("A1")), Sent(writeAt, Hex("B1"))}));
    // The late answer is nobody's reply.
    QCOMPARE(rig.Replies, QStringList({Rig::ReplyTo(5001, Hex("A1"))}));
}

// A reply frees the bus and arms, once, the deadline of the next request's write: the gap after
// the reply's last byte.
void TestBusTiming::replyArmsTheGapOnce() {
    Rig rig(Timing::Event);
    rig.X.Start();
    rig.Ask(Hex("A1"), 5001);
    rig.At(10000);
    rig.Ask(Hex("B1"), 5002);
    rig.At(50000);
    const int starts = rig.Clock.Starts;
    rig.Answer(Hex("0A"));
    QCOMPARE(rig.X.Bus().State(), BusState::Idle);
    QCOMPARE(rig.Writes, QStringList({Sent(0, Hex("A1"))}));
    QCOMPARE(rig.Due(), qint64(57000));
    QCOMPARE(rig.Clock.Starts, starts + 1);
    rig.At(57000);
    QCOMPARE(rig.Writes, QStringList({Sent(0, Hex("A1")), Sent(57000, Hex("B1"))}));
    QCOMPARE(rig.Replies, QStringList({Rig::ReplyTo(5001, Hex("0A"))}));
}

// A flush empties the queue and abandons the request on the bus, whose answer may be on its
// way: the bus holds for it until a reply timeout after its write, then has no deadline at all;
// the next request goes out as on a free bus.
void TestBusTiming::flushHoldsForTheAnswer() {
    Rig rig(Timing::Event);
    rig.X.Start();
    rig.Ask(Hex("A1"), 5001);
    rig.At(10000);
    rig.Ask(Hex("B1"), 5002);
    rig.At(50000);
    rig.X.Flush();
    QCOMPARE(rig.X.Bus().State(), BusState::HoldingForLateAnswers);
    QCOMPARE(rig.X.Queue().Count(), 0);
    QCOMPARE(rig.Due(), qint64(1000000));
    rig.At(1000000);
    QCOMPARE(rig.X.Bus().State(), BusState::Idle);
    QCOMPARE(rig.Due(), qint64(-1));
    rig.At(10050000);
    rig.Ask(Hex("C1"), 5003);
    QCOMPARE(rig.Writes, QStringList({Sent(0, Hex("A1")), Sent(10050000, Hex("C1"))}));
}

void TestBusTiming::noWakeForQueuedRequests_data() {
    QTest::addColumn<Moment>("moment");
    QTest::newRow("awaiting a reply") << Moment::AwaitingReply;
    QTest::newRow("waiting for the gap") << Moment::WaitingForGap;
    QTest::newRow("holding for late answers") << Moment::HoldingForLateAnswers;
    QTest::newRow("waiting for the port") << Moment::WaitingForPort;
    QTest::newRow("classic, between passes") << Moment::BetweenPasses;
    QTest::newRow("classic, before the first write") << Moment::BeforeFirstWrite;
}

// Requests queued behind one that waits cost the worker nothing: no deadline is set or moved
// for them, and nothing is written.
void TestBusTiming::noWakeForQueuedRequests() {
    QFETCH(Moment, moment);
    Rig rig(TimingAt(moment));
    rig.Bring(moment);
    const int starts = rig.Clock.Starts;
    const qint64 due = rig.Due();
    const QStringList events = rig.Events;
    const int queued = rig.X.Queue().Count();
    for (uint16_t port = 6000; port < 6100; ++port)
        rig.Ask(Hex("C1"), port);
    QCOMPARE(rig.X.Queue().Count(), queued + 100);
    QCOMPARE(rig.Clock.Starts, starts);
    QCOMPARE(rig.Due(), due);
    QCOMPARE(rig.Events, events);
}

void TestBusTiming::stopLeavesNothingPending_data() {
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<QStringList>("atStop"); // what the stop itself does
    QTest::newRow("idle") << Moment::Idle << QStringList();
    QTest::newRow("waiting for the gap") << Moment::WaitingForGap << QStringList();
    QTest::newRow("awaiting a reply") << Moment::AwaitingReply << QStringList();
    QTest::newRow("holding for late answers") << Moment::HoldingForLateAnswers << QStringList();
    QTest::newRow("waiting for the port") << Moment::WaitingForPort << QStringList();
    QTest::newRow("flushed") << Moment::Flushed << QStringList();
    QTest::newRow("classic, between passes") << Moment::BetweenPasses << QStringList();
    QTest::newRow("classic, before the first write")
        << Moment::BeforeFirstWrite << QStringList({Out(Hex("A1"))});
}

// Once stopped, the worker has no deadline and writes nothing more, whatever comes after: an
// expiry already on its way, requests, a reply, the port's opening, a new reply timeout, time.
void TestBusTiming::stopLeavesNothingPending() {
    QFETCH(Moment, moment);
    QFETCH(QStringList, atStop);
    Rig rig(TimingAt(moment));
    rig.Bring(moment);
    rig.Events.clear();
    rig.X.Stop();
    QVERIFY(!rig.X.Running());
    QCOMPARE(rig.Events, atStop);
    QCOMPARE(rig.Due(), qint64(-1));

    const qsizetype written = rig.Writes.size();
    rig.Clock.Expired();
    rig.Ask(Hex("C1"), 6001);
    rig.Answer(Hex("A1"));
    rig.Ask(Hex("C2"), 6002);
    rig.Line.Closed = false;
    rig.X.PortOpened();
    rig.X.SetReplyTimeout(0);
    rig.At(rig.Now() + 10000000);
    QCOMPARE(rig.Due(), qint64(-1));
    QCOMPARE(rig.Writes.size(), written);
    QCOMPARE(rig.RefusedAt.size(), qsizetype(moment == Moment::WaitingForPort ? 1 : 0));
    QCOMPARE(
        rig.X.Queue().Count(),
        2 + (moment == Moment::HoldingForLateAnswers || moment == Moment::WaitingForGap ? 1 : 0));
}

// Event timing, reply timeout 0, the port closed: the write is refused once, with one "!" line,
// and the bus then has no deadline at all (no loop of refused writes) until the port opens;
// then the request goes out at once, and the queue is served on.
void TestBusTiming::closedPortWaitsForItsOpening() {
    Rig rig(Timing::Event);
    rig.X.SetReplyTimeout(0);
    rig.Line.Closed = true;
    rig.X.Start();
    rig.Ask(Hex("A1"), 5001);
    QCOMPARE(rig.Events, QStringList({"!"}));
    QCOMPARE(rig.Due(), qint64(-1));
    rig.Ask(Hex("B1"), 5002);
    rig.At(1000000);
    // Asked to look again, it finds nothing to do before the port opens.
    rig.X.SetReplyTimeout(0);
    rig.At(10000000);
    QCOMPARE(rig.Due(), qint64(-1));
    QCOMPARE(rig.Events, QStringList({"!"}));
    QCOMPARE(rig.RefusedAt, QList<qint64>({0}));
    QVERIFY(!rig.Runaway);

    rig.Line.Closed = false;
    rig.X.PortOpened();
    QCOMPARE(rig.Writes, QStringList({Sent(10000000, Hex("A1"))}));
    QCOMPARE(rig.Events, QStringList({"!", "*01 A1 ", Out(Hex("A1"))}));

    // Answered before its resend (the write's 2 ms and the gap); the next goes the gap after.
    rig.At(10005000);
    rig.Answer(Hex("0A"));
    rig.At(10012000);
    QCOMPARE(rig.Writes, QStringList({Sent(10000000, Hex("A1")), Sent(10012000, Hex("B1"))}));
    QCOMPARE(rig.Replies, QStringList({Rig::ReplyTo(5001, Hex("0A"))}));
}

void TestBusTiming::fullBufferRetry_data() {
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("retryUs"); // from one try to the next
    QTest::newRow("0 ms") << 0 << int(BusMachine::RefusedRetryUs);
    QTest::newRow("20 ms") << 20 << int(BusMachine::RefusedRetryUs);
    QTest::newRow("200 ms") << 200 << 200000;
}

// A write refused for a full output buffer is tried again after the reply timeout, never sooner
// than BusMachine::RefusedRetryUs, each try a resend line and a "!" line; once the buffer takes it,
// it goes out at the next try.
void TestBusTiming::fullBufferRetry() {
    QFETCH(int, timeout);
    QFETCH(int, retryUs);
    Rig rig(Timing::Event);
    rig.X.SetReplyTimeout(timeout);
    rig.Line.Full = true;
    rig.X.Start();
    rig.Ask(Hex("A1"));
    QCOMPARE(rig.Due(), qint64(retryUs));
    rig.At(1010000);
    QList<qint64> tries;
    for (qint64 at = 0; at <= 1010000; at += retryUs)
        tries << at;
    QCOMPARE(rig.RefusedAt, tries);
    QCOMPARE(rig.Events.count(QStringLiteral("!")), tries.size());
    QCOMPARE(rig.Events.count(QStringLiteral("*01 A1 ")), tries.size() - 1);

    rig.Line.Full = false;
    const qint64 next = tries.last() + retryUs;
    rig.At(next);
    QCOMPARE(rig.Writes, QStringList({Sent(next, Hex("A1"))}));
}

void TestBusTiming::reopenedPortAnsweredFirst_data() {
    QTest::addColumn<Timing>("timing");
    QTest::addColumn<int>("reopenAt");     // the port opens again, and the reply comes right after
    QTest::addColumn<QStringList>("sent"); // until the next request's timeout
    QTest::addColumn<int>("resendAt");     // the next request's resend
    // Classic: the first request taken at 0 and written a pause later; the next taken at the
    // pass after the reply, written a pause later, then again after 21 ticks.
    QTest::newRow("classic") << Timing::Classic << 120000
                             << QStringList({Sent(50000, Hex("A1")), Sent(200000, Hex("B1"))})
                             << 1250000;
    // Event: the request goes out again at the opening. The reply right after may answer the
    // write on the old line, whose answer could still come, as well as that one: the bus holds
    // for the other answer as after any resend (the reply's 20 ms again, and a reply timeout).
    QTest::newRow("event") << Timing::Event << 20000
                           << QStringList({Sent(0, Hex("A1")), Sent(20000, Hex("A1")),
                                           Sent(1040000, Hex("B1"))})
                           << 2040000;
}

// The port opens again while a request awaits its reply, and the reply comes right after: the
// wish to write that request again goes with it, and the next request is written once, then
// again only at its own timeout.
void TestBusTiming::reopenedPortAnsweredFirst() {
    QFETCH(Timing, timing);
    QFETCH(int, reopenAt);
    QFETCH(QStringList, sent);
    QFETCH(int, resendAt);
    Rig rig(timing);
    rig.Ask(Hex("A1"), 5001);
    rig.X.Start();
    rig.At(10000);
    rig.Ask(Hex("B1"), 5002);
    rig.At(reopenAt);
    QCOMPARE(rig.X.Bus().State(), BusState::AwaitingReply);
    rig.X.PortOpened();
    rig.Answer(Hex("0A"));
    QCOMPARE(rig.Replies, QStringList({Rig::ReplyTo(5001, Hex("0A"))}));

    rig.At(resendAt - 1);
    QCOMPARE(rig.Writes, sent);
    rig.At(resendAt);
    QCOMPARE(rig.Writes, sent << Sent(resendAt, Hex("B1")));
}

QTEST_GUILESS_MAIN(TestBusTiming)
#include "tst_bustiming.moc"
