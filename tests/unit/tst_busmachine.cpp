// The bus machine through the exchange, on a clock the test moves: its transitions one by one,
// and scenarios of imperfect devices (answers late, twice, in part, never; noise; flushes; a
// port that goes and comes back) written as timelines, each checking that every reply reaches
// the client that asked, whole, and that the bus goes on.

#include "Builders.h"
#include "BusFakes.h"
#include "Exchange.h"

#include <QTest>

#include <cstdint>
#include <utility>

namespace {

QString HexText(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' '));
}

// An exchange on the test's line and clock, the bus started. A character takes 2 ms on the line
// and the gap is 3.5 characters (7 ms); times are milliseconds since the rig was made.
struct Rig {
    explicit Rig(Timing timing, int timeoutMs = 1000, int maxWrites = 0) : X(Line, Clock, timing) {
        X.Bus().CharUs = 2000;
        X.Bus().GapUs = 7000;
        X.Bus().MaxWrites = maxWrites;
        X.Bus().ReplyTimeoutMs = timeoutMs;
        X.TxTraceOn = X.RxTraceOn = X.PortTraceOn = true;
        X.OnLog = [this](const QString& line) { Log << line; };
        X.Router.SendTo = [this](uint32_t, uint16_t port, const QByteArray& datagram) {
            const QByteArray prefix = ReplyDatagram({});
            Replies << QString::number(port) + QLatin1Char(' ') +
                           HexText(datagram.mid(prefix.size()));
            return QString();
        };
        X.Start();
    }

    qint64 Ms() const { return (Clock.Now - T0) / 1000; }
    // Moves the clock to ms, firing each deadline on the way at its time; the line's writes are
    // noted with the time they went.
    void At(qint64 ms) {
        const int64_t end = T0 + ms * 1000;
        for (int fired = 0; Clock.Due && *Clock.Due <= end && fired < 100000; ++fired) {
            Clock.Fire();
            NoteWrites();
        }
        Clock.Now = std::max<int64_t>(Clock.Now, end);
    }
    void NoteWrites() {
        for (; Noted < Line.Written.size(); ++Noted)
            Writes << QStringLiteral("%1 %2").arg(Ms()).arg(Line.Written[Noted]);
    }

    // One step of a timeline: "<ms> <what> ...".
    //   ask PORT HEX    a request from 127.0.0.1 whose reply goes to PORT
    //   dev HEX         bytes from the device
    //   flush           the operator's flush
    //   lost / opened   the port goes, and comes back
    void Step(const QString& step) {
        const QStringList w = step.split(QLatin1Char(' '));
        At(w[0].toLongLong());
        const QString what = w.value(1);
        const QByteArray hex = w.mid(what == QLatin1String("ask") ? 3 : 2).join(u' ').toLatin1();
        if (what == QLatin1String("ask")) {
            X.Intake(RequestDatagram("127.0.0.1", quint16(w[2].toUInt()), Hex(hex.constData())),
                     0x7F000001);
        } else if (what == QLatin1String("dev")) {
            X.Receive(Hex(hex.constData()));
        } else if (what == QLatin1String("flush")) {
            X.Flush();
        } else if (what == QLatin1String("lost")) {
            Line.Closed = true;
            X.PortLost();
        } else if (what == QLatin1String("opened")) {
            Line.Closed = false;
            X.PortOpened();
        } else {
            QTest::qFail(qPrintable(QStringLiteral("unknown step ") + step), __FILE__, __LINE__);
        }
        NoteWrites();
    }
    void Run(const QStringList& steps, qint64 untilMs) {
        for (const QString& s : steps)
            Step(s);
        At(untilMs);
    }

    ManualTimer Clock;
    TestLine Line;
    Exchange X;
    const int64_t T0 = Clock.Now;
    QStringList Log;
    QStringList Replies; // "<port> <frame>"
    QStringList Writes;  // "<ms> <bytes>"
    qsizetype Noted = 0;
};

} // namespace

Q_DECLARE_METATYPE(Timing)
Q_DECLARE_METATYPE(BusState)

class TestBusMachine : public QObject {
    Q_OBJECT
private slots:
    void transitions_data();
    void transitions();
    void devices_data();
    void devices();
    void ordinaryResendIsNoLateAnswer();
    void strayFrameAfterSilence_data();
    void strayFrameAfterSilence();
    void writeTimesAreBounded();
    void answerArrivingWhenTheHoldStarts();
};

void TestBusMachine::transitions_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("atMs");       // when the state is read
    QTest::addColumn<BusState>("state"); // then
    QTest::addColumn<int>("dueMs");      // the deadline armed (-1: none)
    // Event timing, reply timeout 1000 ms; A1 is written at 0 and takes 2 ms on the line.
    QTest::newRow("idle, nothing queued") << QStringList{} << 0 << BusState::Idle << -1;
    QTest::newRow("queued on a quiet line: written, its resend armed")
        << QStringList{"0 ask 5001 A1"} << 0 << BusState::AwaitingReply << 1000;
    QTest::newRow("queued while a byte just came: waits for the gap")
        << QStringList{"0 dev 00", "1 ask 5001 A1"} << 1 << BusState::Idle << 7;
    QTest::newRow("the reply: idle, nothing armed")
        << QStringList{"0 ask 5001 A1", "20 dev 16 02 03 0A"} << 20 << BusState::Idle << -1;
    QTest::newRow("the reply with another queued: its write at the gap")
        << QStringList{"0 ask 5001 A1", "5 ask 5002 B1", "20 dev 16 02 03 0A"} << 20
        << BusState::Idle << 27;
    QTest::newRow("the reply timeout: written again, the next resend armed")
        << QStringList{"0 ask 5001 A1"} << 1000 << BusState::AwaitingReply << 2000;
    QTest::newRow("answered after a resend: holds")
        << QStringList{"0 ask 5001 A1", "1100 dev 16 02 03 0A"} << 1100
        << BusState::HoldingForLateAnswers << 1100 + 1100 + 1000;
    QTest::newRow("the hold's guard: idle")
        << QStringList{"0 ask 5001 A1", "1100 dev 16 02 03 0A"} << 3200 << BusState::Idle << -1;
    QTest::newRow("the late answer ends the hold")
        << QStringList{"0 ask 5001 A1", "1100 dev 16 02 03 0A", "2150 dev 16 02 03 0A"} << 2150
        << BusState::Idle << -1;
    QTest::newRow("flushed while awaiting: holds for its answer")
        << QStringList{"0 ask 5001 A1", "100 flush"} << 100 << BusState::HoldingForLateAnswers
        << 1000;
    QTest::newRow("flushed while holding: the hold goes on")
        << QStringList{"0 ask 5001 A1", "1100 dev 16 02 03 0A", "1200 flush"} << 1200
        << BusState::HoldingForLateAnswers << 3200;
    QTest::newRow("the port closed: waits for it, nothing armed")
        << QStringList{"0 lost", "10 ask 5001 A1"} << 10 << BusState::WaitingForPort << -1;
    QTest::newRow("the port opens: written at once")
        << QStringList{"0 lost", "10 ask 5001 A1", "500 opened"} << 500 << BusState::AwaitingReply
        << 1500;
}

// Each state arms its one deadline on entry; what an event does to the state it finds.
void TestBusMachine::transitions() {
    QFETCH(QStringList, steps);
    QFETCH(int, atMs);
    QFETCH(BusState, state);
    QFETCH(int, dueMs);
    Rig rig(Timing::Event);
    rig.Run(steps, atMs);
    QCOMPARE(rig.X.Bus().State(), state);
    const std::optional<int64_t> armed = rig.X.Bus().ArmedUs();
    QCOMPARE(armed ? qint64((*armed - rig.T0) / 1000) : -1, qint64(dueMs));
    QCOMPARE(rig.Clock.Due.has_value(), armed.has_value());
}

void TestBusMachine::devices_data() {
    QTest::addColumn<Timing>("timing");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("maxWrites");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("untilMs");
    QTest::addColumn<QStringList>("replies"); // "<port> <frame>", in order

    for (const Timing timing : {Timing::Classic, Timing::Event}) {
        const char* t = timing == Timing::Classic ? "classic: " : "event: ";
        const auto row = [t](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(QLatin1String(t) + QLatin1String(name)));
        };
        // A's device answers 300 ms after the write; the operator flushes before. B asks
        // meanwhile: it waits for A's answer, and gets its own.
        row("a flush while the answer is on its way")
            << timing << 1000 << 0
            << QStringList{"0 ask 5001 A1", "100 flush", "150 ask 5002 B2", "350 dev 16 02 03 A1",
                           "700 dev 16 02 03 B2"}
            << 2000 << QStringList{"5002 02 03 b2"};
        // The device gives up half way and answers the resend whole: the client gets the whole
        // frame, never the half glued to it.
        row("a partial frame, then the answer to the resend")
            << timing << 200 << 0
            << QStringList{"0 ask 5001 A1", "120 dev 16 02 0E 61 6E 73 77",
                           "400 dev 16 02 05 A1 A2 A3"}
            << 1000 << QStringList{"5001 02 05 a1 a2 a3"};
        // Line noise whose length byte is below 3 is dropped; the whole frame after it counts.
        row("noise with a short length, then the reply")
            << timing << 1000 << 0
            << QStringList{"0 ask 5001 A1", "160 dev 16 02 01", "161 dev 00 16 02 02 16 02 00",
                           "180 dev 16 02 03 A1"}
            << 1000 << QStringList{"5001 02 03 a1"};
        // Written at about 0 and 200 ms: the first write's answer comes late and twice, the
        // resend's 60 ms after that. B waits for the resend's answer.
        row("a late answer sent twice")
            << timing << 200 << 0
            << QStringList{"0 ask 5001 A1", "100 ask 5002 B2", "260 dev 16 02 03 A1 16 02 03 A1",
                           "320 dev 16 02 03 A1", "600 dev 16 02 03 B2"}
            << 2000 << QStringList{"5001 02 03 a1", "5002 02 03 b2"};
        // One write allowed: A is dropped at its reply timeout, its answer comes about two reply
        // timeouts after its write. B waits for it.
        row("a write limit and an answer two timeouts late")
            << timing << 200 << 1
            << QStringList{"0 ask 5001 A1", "100 ask 5002 B2", "390 dev 16 02 03 A1",
                           "480 dev 16 02 03 B2"}
            << 2000 << QStringList{"5002 02 03 b2"};
        // The port goes with A's answer half read, and comes back: A goes out again at once
        // and is answered; the half frame is not part of its reply.
        row("the port lost in the middle of a frame")
            << timing << 1000 << 0 << QStringList{"0 ask 5001 A1",       "100 ask 5002 B2",
                                                  "120 dev 16 02 05 A1", "130 lost",
                                                  "2000 opened",         "2100 dev 16 02 03 A1",
                                                  "2300 dev 16 02 03 B2"}
            << 3000 << QStringList{"5001 02 03 a1", "5002 02 03 b2"};
    }
    // A slow device pauses in the middle of a frame as the resend goes out: the frame completes
    // after it.
    QTest::newRow("event: a frame straddling the resend")
        << Timing::Event << 200 << 0
        << QStringList{"0 ask 5001 A1", "150 dev 16 02 05 A1", "201 dev A2 A3"} << 1000
        << QStringList{"5001 02 05 a1 a2 a3"};
    // The first bytes after the resend begin a new frame (SYN, STX): the one in progress was
    // given up.
    QTest::newRow("event: a new frame right after the resend")
        << Timing::Event << 200 << 0
        << QStringList{"0 ask 5001 A1", "150 dev 16 02 05 A1", "205 dev 16 16 02 04 A9 AA"} << 1000
        << QStringList{"5001 02 04 a9 aa"};
}

// Whatever the device does, each reply reaches the client that asked, as the device sent it,
// and the bus goes on to the next client.
void TestBusMachine::devices() {
    QFETCH(Timing, timing);
    QFETCH(int, timeout);
    QFETCH(int, maxWrites);
    QFETCH(QStringList, steps);
    QFETCH(int, untilMs);
    QFETCH(QStringList, replies);
    Rig rig(timing, timeout, maxWrites);
    rig.Run(steps, untilMs);
    QCOMPARE(rig.Replies, replies);
    QCOMPARE(rig.X.Queue().Count(), 0);
    QVERIFY(!rig.X.Bus().OnBus());
}

// A device that misses the first write and answers the resend at once: five lines as ever, no
// warning, and the device's delay is the time it took after the resend.
void TestBusMachine::ordinaryResendIsNoLateAnswer() {
    for (const Timing timing : {Timing::Classic, Timing::Event}) {
        Rig rig(timing);
        rig.Step("0 ask 5001 A1");
        while (rig.Writes.size() < 2)
            rig.At(rig.Ms() + 1);
        const qint64 resentAt = rig.Writes[1].section(QLatin1Char(' '), 0, 0).toLongLong();
        rig.Step(QStringLiteral("%1 dev 16 02 03 0A").arg(resentAt + 58));
        rig.At(10000);
        QCOMPARE(rig.Log, (QStringList{"<< 127.0.0.1 3777 A1 ", ">> A1 ", "*01 A1 ", "<< 02 03 0A ",
                                       ">> 127.0.0.1 5001 02 03 0A "}));
        QCOMPARE(rig.X.Bus().LateAnswers, int64_t(0));
        QCOMPARE(rig.X.Bus().DeviceDelayUs(), int64_t(58000));
    }
}

void TestBusMachine::strayFrameAfterSilence_data() {
    QTest::addColumn<Timing>("timing");
    QTest::newRow("classic") << Timing::Classic;
    QTest::newRow("event") << Timing::Event;
}

// A request answered on its fourth write holds the bus for the answers to the other three; the
// hold ends by its own deadline, so a stray frame 20 s later is nobody's answer and holds
// nothing back.
void TestBusMachine::strayFrameAfterSilence() {
    QFETCH(Timing, timing);
    Rig rig(timing, 100);
    rig.Step("0 ask 5001 A1");
    while (rig.Writes.size() < 4)
        rig.At(rig.Ms() + 1);
    rig.Step(QStringLiteral("%1 dev 16 02 03 A1").arg(rig.Ms() + 10));
    QCOMPARE(rig.X.Bus().State(), BusState::HoldingForLateAnswers);
    rig.At(2000);
    QCOMPARE(rig.X.Bus().State(), BusState::Idle);
    rig.Step("22000 dev 16 02 03 EE");
    rig.Step("22100 ask 5002 B2");
    rig.At(22200);
    QVERIFY(rig.Writes.size() >= 5);
    QCOMPARE(rig.Writes[4].section(QLatin1Char(' '), 1), QStringLiteral("b2"));
    QCOMPARE(rig.Replies, QStringList{"5001 02 03 a1"});
    QVERIFY(rig.X.Bus().DeviceDelayUs() < 1000000);
}

// A request written without end keeps no more than MaxWriteTimes write times; its late answers
// past them are measured from its last write.
void TestBusMachine::writeTimesAreBounded() {
    Rig rig(Timing::Event, 0);
    rig.X.Bus().GapUs = 0;
    rig.Step("0 ask 5001 A1");
    rig.At(2 * int(BusMachine::MaxWriteTimes) + 100);
    const qsizetype writes = rig.Writes.size();
    QVERIFY(writes > qsizetype(BusMachine::MaxWriteTimes));
    rig.X.SetReplyTimeout(100000);
    const qint64 now = rig.Ms();
    rig.Step(QStringLiteral("%1 dev 16 02 03 A1").arg(now));
    QCOMPARE(rig.Replies.size(), 1);
    QCOMPARE(rig.X.Bus().State(), BusState::HoldingForLateAnswers);
    for (qsizetype i = 1; i < writes; ++i)
        rig.Step(QStringLiteral("%1 dev 16 02 03 A1").arg(now + 10 * i));
    QCOMPARE(rig.X.Bus().State(), BusState::Idle);
    QCOMPARE(rig.Replies.size(), 1);
}

// A flush while the answer is half read: the hold that the flush starts counts that answer off
// as it completes, and the next request goes out right after it, not at the guard.
void TestBusMachine::answerArrivingWhenTheHoldStarts() {
    Rig rig(Timing::Event, 1000);
    rig.Step("0 ask 5001 A1");
    rig.Step("150 dev 16 02 05 A1");
    rig.Step("160 flush");
    rig.Step("162 ask 5002 B2");
    QCOMPARE(rig.X.Bus().State(), BusState::HoldingForLateAnswers);
    rig.Step("165 dev A2 A3");
    QCOMPARE(rig.X.Bus().State(), BusState::Idle);
    rig.At(300);
    QCOMPARE(rig.Writes, (QStringList{"0 a1", "172 b2"}));
    QVERIFY(rig.Replies.isEmpty());
}

QTEST_GUILESS_MAIN(TestBusMachine)
#include "tst_busmachine.moc"
