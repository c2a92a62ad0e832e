// The exchange on its own, with no window and no socket: intake into the queue, the counters and
// trace lines, the routing of a completed frame, the flush, and the rules that keep every reply
// with the client that asked. The bus runs in event timing with no gap on a clock of the test's,
// started when the test first looks for a write: requests queued before stay in the queue.

#include "Builders.h"
#include "BusFakes.h"
#include "Exchange.h"
#include "MetricsText.h"
#include "Settings.h"

#include <QTest>

#include <climits>

namespace {

constexpr int64_t Ms(int64_t ms) {
    return ms * 1000;
}

// An exchange on a test line and a test clock, with every seam recorded: the log, the panels,
// the replies sent (as "address/port frame"), the warnings, the name lookups asked for.
struct Rig : ExchangeOnTestLine {
    explicit Rig(QueueOrder order = QueueOrder::Fifo, Timing timing = Timing::Event)
        : ExchangeOnTestLine(timing, order) {
        X.TxTraceOn = X.RxTraceOn = X.PortTraceOn = true;
        X.OnLog = [this](const QString& line) { Log << line; };
        X.OnCounter = [this](Counter c, int64_t v) { Panels[int(c)] = CounterText(c, v); };
        X.OnWarning = [this](const QString& message) { Warnings << message; };
        X.Router.StartLookup = [this](const QString& host, std::optional<uint32_t> sender) {
            Lookups << host;
            LookupSenders << sender;
        };
        X.Router.SendTo = [this](uint32_t ipv4, uint16_t port, const QByteArray& datagram) {
            if (!FailSend.isEmpty()) return FailSend;
            // The whole reply datagram: the gateway's prefix, then the frame.
            const QByteArray prefix = ReplyDatagram({});
            const QString frame =
                datagram.startsWith(prefix)
                    ? QString::fromLatin1(datagram.mid(prefix.size()).toHex(' '))
                    : QStringLiteral("no envelope: ") + QString::fromLatin1(datagram.toHex(' '));
            Replies << QStringLiteral("%1/%2 %3").arg(DottedQuad(ipv4)).arg(port).arg(frame);
            return QString();
        };
    }

    void Deliver(const QList<QByteArray>& datagrams, std::optional<uint32_t> sender = {}) {
        for (const QByteArray& d : datagrams)
            X.Intake(d, sender);
    }

    // The reply timeout has run: the request on the bus goes out again, or is dropped at the
    // write limit.
    enum class Outcome { Written, Dropped, NotOnBus };
    Outcome Resend() {
        const int64_t drops = X.Bus().WriteLimitDrops;
        if (!X.Bus().OnBus() || !Clock.Due) return Outcome::NotOnBus;
        Clock.Fire();
        if (X.Bus().WriteLimitDrops > drops) return Outcome::Dropped;
        return Wrote() ? Outcome::Written : Outcome::NotOnBus;
    }
    BusState State() const { return X.Bus().State(); }

    // Bytes reach the line; the receiver reads them at the port's next read event.
    void Arrive(const QByteArray& bytes) { Line.Arrived += bytes; }
    void ReadEvent() {
        const QByteArray bytes = Line.Arrived;
        Line.Arrived.clear();
        X.Receive(bytes);
    }
    void Answer(const QByteArray& bytes) {
        Arrive(bytes);
        ReadEvent();
    }

    // Takes every queued request off the queue, oldest first, as "payload in hex@host/port".
    QStringList DrainQueue() {
        QStringList out;
        while (const std::optional<Request> r = X.Queue().Pop())
            out << QString::fromLatin1(r->Payload.toHex()) + QLatin1Char('@') +
                       QString::fromStdString(r->Target.Host) + QLatin1Char('/') +
                       QString::number(r->Target.Port);
        return out;
    }

    QStringList Log;
    QStringList Panels{"TxSent", "RxRec", "PortRec", "PortTx"};
    QStringList Replies;
    QStringList Warnings;
    QStringList Lookups;
    QList<std::optional<uint32_t>> LookupSenders;
    QString FailSend;
};

} // namespace

class TestExchange : public QObject {
    Q_OBJECT
private slots:
    void intakeWorkedExample();
    void targets_data();
    void targets();
    void onlyFirst128BytesCount();
    void longPayloadTracesAreCut();
    void countersGoPastInt32();
    void traceGating_data();
    void traceGating();
    void routing_data();
    void routing();
    void frameBeforeAnyRequest_data();
    void frameBeforeAnyRequest();
    void bytesBeforeTheWriteAreDropped();
    void noResendAfterTheReply();
    void lateAnswers_data();
    void lateAnswers();
    void flushKeepsTheHold();
    void reopenDuringTheHold();
    void undeliverable_data();
    void undeliverable();
    void slowNameHoldsUpNothing();
    void reopenedPortStartsAFreshFrame();
    void flushDropsQueueAndHoldsForTheAnswer();
    void nothingIsKeptOfEndedRequests();
    void queueCap();
    void access_data();
    void access();
    void refusedSenderIsNamed();
    void senderCap_data();
    void senderCap();
    void writeLimit_data();
    void writeLimit();
    void lateAnswerIsTold();
};

void TestExchange::intakeWorkedExample() {
    Rig r;
    r.Deliver({RequestDatagram("127.0.10.5", 5000, Hex("011020"))}, 0x7F000003u);

    QCOMPARE(r.X.Queue().Count(), 1);
    QCOMPARE(r.Panels, (QStringList{"TxSent 1", "RxRec", "PortRec 1", "PortTx"}));
    QCOMPARE(r.Log, (QStringList{"<< 127.0.0.1 3777 01 10 20 ", ">> 01 10 20 "}));
    const std::optional<Request> queued = r.X.Queue().Pop();
    QVERIFY(queued);
    QCOMPARE(queued->Payload, Hex("01 10 20"));
    QCOMPARE(QString::fromStdString(queued->Target.Host), QStringLiteral("127.0.10.5"));
    QCOMPARE(queued->Target.Port, uint16_t(5000));
    QCOMPARE(queued->Target.Ipv4, std::optional<uint32_t>(0x7F000A05u));
    QCOMPARE(queued->Sender, std::optional<uint32_t>(0x7F000003u));
    QCOMPARE(queued->ArrivedUs, r.Clock.Now);
}

void TestExchange::targets_data() {
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<QStringList>("queued");

    const QByteArray p1 = Hex("01"), p2 = Hex("02"), p3 = Hex("03");
    QTest::newRow("same pair twice") << QList<QByteArray>{RequestDatagram("127.0.10.5", 5000, p1),
                                                          RequestDatagram("127.0.10.5", 5000, p2)}
                                     << QStringList{"01@127.0.10.5/5000", "02@127.0.10.5/5000"};
    QTest::newRow("same address, other port")
        << QList<QByteArray>{RequestDatagram("127.0.10.5", 5000, p1),
                             RequestDatagram("127.0.10.5", 5001, p2),
                             RequestDatagram("127.0.10.5", 5000, p3)}
        << QStringList{"01@127.0.10.5/5000", "02@127.0.10.5/5001", "03@127.0.10.5/5000"};
    QTest::newRow("one host spelled three ways")
        << QList<QByteArray>{RequestDatagram("localhost", 4000, p1),
                             RequestDatagram("LOCALHOST", 4000, p2),
                             RequestDatagram("127.0.0.1", 4000, p3),
                             RequestDatagram("LOCALHOST", 4000, p1)}
        << QStringList{"01@localhost/4000", "02@LOCALHOST/4000", "03@127.0.0.1/4000",
                       "01@LOCALHOST/4000"};
    QTest::newRow("127.0.0.1 and 127.0.0.10")
        << QList<QByteArray>{RequestDatagram("127.0.0.1", 4000, p1),
                             RequestDatagram("127.0.0.10", 4000, p2)}
        << QStringList{"01@127.0.0.1/4000", "02@127.0.0.10/4000"};
    // A datagram without payload asks for nothing and leaves nothing behind.
    QTest::newRow("empty datagram") << QList<QByteArray>{QByteArray()} << QStringList{};
    QTest::newRow("header without payload")
        << QList<QByteArray>{RequestDatagram("127.0.10.5", 5000, {})} << QStringList{};
    QTest::newRow("address without NUL") << QList<QByteArray>{"127.0.10.5"} << QStringList{};
    QTest::newRow("header only, then a request from the same address")
        << QList<QByteArray>{RequestDatagram("127.0.10.5", 5000, {}),
                             RequestDatagram("127.0.10.5", 5000, p1)}
        << QStringList{"01@127.0.10.5/5000"};
    QTest::newRow("empty address with a port")
        << QList<QByteArray>{RequestDatagram("", 5000, p1)} << QStringList{"01@/5000"};
}

// Every queued request carries its reply target exactly as the datagram spelled it, and is
// counted once and traced as "<<" then ">>"; a dropped one leaves the queue, the counters, the
// panels and the log as they were.
void TestExchange::targets() {
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(QStringList, queued);
    Rig r;

    r.Deliver(datagrams);

    const qsizetype n = queued.size();
    QCOMPARE(r.X.Queue().Count(), int32_t(n));
    QCOMPARE(r.X.PortRecCount, n);
    QCOMPARE(r.X.TxSentCount, n);
    QStringList panels{"TxSent", "RxRec", "PortRec", "PortTx"};
    if (n > 0) {
        panels[0] = QStringLiteral("TxSent %1").arg(n);
        panels[2] = QStringLiteral("PortRec %1").arg(n);
    }
    QCOMPARE(r.Panels, panels);
    QStringList log;
    for (const QString& q : queued) {
        const QString hex = QString::fromLatin1(
            LogHex(QByteArray::fromHex(q.section(QLatin1Char('@'), 0, 0).toLatin1())));
        log << QStringLiteral("<< 127.0.0.1 3777 ") + hex << QStringLiteral(">> ") + hex;
    }
    QCOMPARE(r.Log, log);
    QCOMPARE(r.DrainQueue(), queued);
}

void TestExchange::onlyFirst128BytesCount() {
    Rig r;
    const QByteArray payload = Counting(187);
    const QByteArray datagram = RequestDatagram("127.0.0.1", 4000, payload);
    QCOMPARE(datagram.size(), 200);

    r.Deliver({datagram});

    QCOMPARE(r.DrainQueue(),
             QStringList{QString::fromLatin1(payload.left(128 - 13).toHex()) + "@127.0.0.1/4000"});
}

// The largest payload (empty address, 128 bytes in all) is queued whole, but both trace lines
// stop at 255 characters: the port line after 79 whole bytes, the ">>" line after 84.
void TestExchange::longPayloadTracesAreCut() {
    Rig r;
    const QByteArray payload = Counting(124, 0x80);
    const QByteArray datagram = RequestDatagram("", 6000, payload);
    QCOMPARE(datagram.size(), 128);

    r.Deliver({datagram});

    QCOMPARE(r.DrainQueue(), QStringList{QString::fromLatin1(payload.toHex()) + "@/6000"});
    QCOMPARE(r.Log.size(), 2);
    QCOMPARE(r.Log[0],
             QStringLiteral("<< 127.0.0.1 3777 ") + QString::fromLatin1(LogHex(payload.left(79))));
    QCOMPARE(r.Log[0].size(), 255);
    QCOMPARE(r.Log[1], QStringLiteral(">> ") + QString::fromLatin1(LogHex(payload.left(84))));
    QCOMPARE(r.Log[1].size(), 255);
}

void TestExchange::countersGoPastInt32() {
    Rig r;
    r.X.PortRecCount = INT32_MAX;
    r.X.TxSentCount = INT32_MAX;
    r.Deliver({RequestDatagram("127.0.10.5", 5000, Hex("01"))});
    QCOMPARE(r.Panels[2], QStringLiteral("PortRec 2147483648"));
    QCOMPARE(r.Panels[0], QStringLiteral("TxSent 2147483648"));
}

void TestExchange::traceGating_data() {
    QTest::addColumn<bool>("tx");
    QTest::addColumn<bool>("rx");
    QTest::addColumn<bool>("port");

    QTest::newRow("all on") << true << true << true;
    QTest::newRow("TxTrace off") << false << true << true;
    QTest::newRow("RxTrace off") << true << false << true;
    QTest::newRow("TracePort off") << true << true << false;
    QTest::newRow("all off") << false << false << false;
}

// Each switch gates exactly its lines; counting and sending go on whatever they say.
void TestExchange::traceGating() {
    QFETCH(bool, tx);
    QFETCH(bool, rx);
    QFETCH(bool, port);
    Rig r;
    r.X.TxTraceOn = tx;
    r.X.RxTraceOn = rx;
    r.X.PortTraceOn = port;

    r.Deliver({RequestDatagram("127.0.0.1", 4000, Hex("01030010"))});
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 04 AA BB"));

    QStringList expected;
    if (port) expected << QStringLiteral("<< 127.0.0.1 3777 01 03 00 10 ");
    if (tx) expected << QStringLiteral(">> 01 03 00 10 ");
    if (rx) expected << QStringLiteral("<< 02 04 AA BB ");
    if (port) expected << QStringLiteral(">> 127.0.0.1 4000 02 04 AA BB ");
    QCOMPARE(r.Log, expected);
    QCOMPARE(r.Replies, QStringList{"127.0.0.1/4000 02 04 aa bb"});
    QCOMPARE(r.Panels, (QStringList{"TxSent 1", "RxRec 1", "PortRec 1", "PortTx 1"}));
    QCOMPARE(r.State(), BusState::Idle);
}

void TestExchange::routing_data() {
    QTest::addColumn<QList<QByteArray>>("chunks"); // bytes from the bus, one event each
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("frameLines"); // "<<" and ">>" lines after intake's two
    QTest::addColumn<bool>("busFree");

    const QString reply = QStringLiteral(">> 127.0.10.5 5000 02 05 AA BB CC ");
    QTest::newRow("worked example") << QList<QByteArray>{Hex("00 16 41 16 02 05 AA BB CC 55")}
                                    << QStringList{"127.0.10.5/5000 02 05 aa bb cc"}
                                    << QStringList{"<< 02 05 AA BB CC ", reply} << true;
    QTest::newRow("split over three events")
        << QList<QByteArray>{Hex("16"), Hex("02 05 AA"), Hex("BB CC")}
        << QStringList{"127.0.10.5/5000 02 05 aa bb cc"} << QStringList{"<< 02 05 AA BB CC ", reply}
        << true;
    QTest::newRow("SYN and STX inside the data")
        << QList<QByteArray>{Hex("16 16 02 05 16 02 CC")}
        << QStringList{"127.0.10.5/5000 02 05 16 02 cc"}
        << QStringList{"<< 02 05 16 02 CC ", ">> 127.0.10.5 5000 02 05 16 02 CC "} << true;
    QTest::newRow("answered twice: the second frame is ignored")
        << QList<QByteArray>{Hex("16 02 03 01 16 02 03 02")}
        << QStringList{"127.0.10.5/5000 02 03 01"}
        << QStringList{"<< 02 03 01 ", ">> 127.0.10.5 5000 02 03 01 "} << true;
    QTest::newRow("LEN 2 is dropped, the frame after it counts")
        << QList<QByteArray>{Hex("16 02 02 AA BB CC 16 02 03 01")}
        << QStringList{"127.0.10.5/5000 02 03 01"}
        << QStringList{"<< 02 03 01 ", ">> 127.0.10.5 5000 02 03 01 "} << true;
    QTest::newRow("noise only") << QList<QByteArray>{Hex("00 41 02 16 41 02")} << QStringList{}
                                << QStringList{} << false;
}

// A completed frame goes whole to the target of the request on the bus, and frees the bus.
void TestExchange::routing() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, frameLines);
    QFETCH(bool, busFree);
    Rig r;
    r.Deliver({RequestDatagram("127.0.10.9", 9000, Hex("99")),
               RequestDatagram("127.0.10.5", 5000, Hex("011020"))});
    QVERIFY(r.Wrote());
    r.X.Flush(); // the first is abandoned, and the bus holds for its answer
    r.Clock.Now += Ms(1000);
    r.Deliver({RequestDatagram("127.0.10.5", 5000, Hex("011020"))});
    QVERIFY(r.Wrote());
    QCOMPARE(r.State(), BusState::AwaitingReply);
    QCOMPARE(r.Line.Written, (QStringList{"99", "01 10 20"}));
    r.Log.clear();

    for (const QByteArray& chunk : chunks)
        r.Answer(chunk);

    QCOMPARE(r.Replies, replies);
    QCOMPARE(r.Log, frameLines);
    QCOMPARE(r.State(), busFree ? BusState::Idle : BusState::AwaitingReply);
    QCOMPARE(r.X.RxRecCount, int64_t(replies.size()));
    QCOMPARE(r.X.PortTxCount, int64_t(replies.size()));
}

void TestExchange::frameBeforeAnyRequest_data() {
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<bool>("take"); // the first request is on the bus, its write still to go

    QTest::newRow("nothing queued") << QList<QByteArray>{} << false;
    QTest::newRow("a header-only datagram, which queues nothing")
        << QList<QByteArray>{RequestDatagram("127.0.10.7", 7000, {})} << false;
    QTest::newRow("a request queued, not yet written")
        << QList<QByteArray>{RequestDatagram("127.0.10.7", 7000, Hex("01"))} << false;
    QTest::newRow("a request taken, not yet written")
        << QList<QByteArray>{RequestDatagram("127.0.10.7", 7000, Hex("01"))} << true;
}

// A frame that no written request waits for is shown and counted, and goes to no one; the
// request that is written after it does not take it for its reply.
void TestExchange::frameBeforeAnyRequest() {
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(bool, take);
    // Only classic timing takes a request a pause before it writes it.
    Rig r(QueueOrder::Fifo, take ? Timing::Classic : Timing::Event);
    r.Deliver(datagrams);
    if (take) r.X.Start();
    r.Log.clear();

    r.Answer(Hex("16 02 03 55"));

    QCOMPARE(r.Replies, QStringList());
    QCOMPARE(r.Log, QStringList{"<< 02 03 55 "});
    QCOMPARE(r.Panels[1], QStringLiteral("RxRec 1"));
    QCOMPARE(r.Panels[3], QStringLiteral("PortTx"));
    QCOMPARE(r.X.Stats.FramesWithoutRequest, uint64_t(1));
    QCOMPARE(r.State(), take ? BusState::Taken : BusState::Idle);
    if (take) {
        QVERIFY(r.Clock.Fire());
        QCOMPARE(r.Line.Written, QStringList{"01"});
        QCOMPARE(r.Replies, QStringList());
        QCOMPARE(r.State(), BusState::AwaitingReply);
    }
}

// Bytes that reached the line before a request was written never count toward its reply: the
// first write drops them, a resend does not (a reply may span it).
void TestExchange::bytesBeforeTheWriteAreDropped() {
    Rig r;
    QVERIFY(!r.Wrote());
    r.Arrive(Hex("16 02 04 BB")); // the tail of something older, not yet read
    r.Deliver({RequestDatagram("127.0.10.5", 5000, Hex("0A"))});
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 04 AA"));
    QCOMPARE(r.Replies, QStringList());
    r.Answer(Hex("CC"));
    QCOMPARE(r.Replies, QStringList{"127.0.10.5/5000 02 04 aa cc"});

    // A frame still coming as the resend goes out is completed after it.
    r.Deliver({RequestDatagram("127.0.10.5", 5000, Hex("0B"))});
    QVERIFY(r.Wrote());
    r.Clock.Now += Ms(999);
    r.Answer(Hex("16 02 05 01"));
    QCOMPARE(r.Resend(), Rig::Outcome::Written);
    r.Answer(Hex("02 03"));
    QCOMPARE(r.Replies.value(1), QStringLiteral("127.0.10.5/5000 02 05 01 02 03"));
}

// Once the reply is in, a resend that was already decided writes nothing.
void TestExchange::noResendAfterTheReply() {
    Rig r;
    r.Deliver({RequestDatagram("127.0.10.5", 5000, Hex("0A"))});
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 03 01"));
    QCOMPARE(r.State(), BusState::Idle);

    QCOMPARE(r.Resend(), Rig::Outcome::NotOnBus);

    QCOMPARE(r.Line.Written, QStringList{"0a"});
    QVERIFY(!r.Log.join(u'\n').contains(QLatin1Char('*')));
}

void TestExchange::lateAnswers_data() {
    QTest::addColumn<int>("writes");
    QTest::addColumn<int>("answerMs"); // first write to the first answer
    QTest::addColumn<int>("lateAnswers");
    QTest::addColumn<int>("heldMs"); // how long the next request waits for the rest

    // Writes every 1050 ms; the device takes answerMs for each.
    QTest::newRow("slower than the timeout: both answers come") << 2 << 1100 << 1 << 0;
    QTest::newRow("three writes, all answered") << 3 << 2300 << 2 << 0;
    QTest::newRow("second answer never comes: held until the guard")
        << 2 << 1100 << 0 << 1100 + 1000;
    QTest::newRow("one write: nothing to wait for") << 1 << 200 << 0 << 0;
}

// A request written more than once is answered once; the answers to its other writes reach
// nobody, and the next request goes out only after they are in (or a guard time has passed).
void TestExchange::lateAnswers() {
    QFETCH(int, writes);
    QFETCH(int, answerMs);
    QFETCH(int, lateAnswers);
    QFETCH(int, heldMs);
    Rig r;
    r.Deliver({RequestDatagram("127.0.10.1", 1000, Hex("A1")),
               RequestDatagram("127.0.10.2", 2000, Hex("B2"))});
    const int64_t start = r.Clock.Now;
    QVERIFY(r.Wrote());
    for (int w = 1; w < writes; ++w) {
        r.Clock.Now = start + Ms(int64_t(w) * 1050);
        QCOMPARE(r.Resend(), Rig::Outcome::Written);
    }
    r.Clock.Now = start + Ms(answerMs);
    r.Answer(Hex("16 02 03 A1"));
    QCOMPARE(r.Replies, QStringList{"127.0.10.1/1000 02 03 a1"});
    // Held for the other answers, or on to the next request at once.
    QCOMPARE(r.State() == BusState::HoldingForLateAnswers, writes > 1);

    for (int i = 0; i < lateAnswers; ++i) {
        QVERIFY(!r.Wrote());
        r.Clock.Now += Ms(1050);
        r.Answer(Hex("16 02 03 A1"));
    }
    if (heldMs > 0) {
        QVERIFY(!r.Wrote());
        r.Clock.Now += Ms(heldMs) - 1;
        QVERIFY(!r.Wrote());
        r.Clock.Now += 1;
    }
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 03 B2"));
    QCOMPARE(r.Replies, (QStringList{"127.0.10.1/1000 02 03 a1", "127.0.10.2/2000 02 03 b2"}));
    QCOMPARE(r.X.RxRecCount, int64_t(2));
}

// The port fails and reopens while a late answer arrives: that answer is lost with the old
// port, and the device still owes the next. The hold waits for it as if the lost one had come,
// so it reaches nobody instead of the next request.
void TestExchange::reopenDuringTheHold() {
    Rig r;
    r.X.SetReplyTimeout(500);
    r.Deliver({RequestDatagram("127.0.10.1", 1000, Hex("A1")),
               RequestDatagram("127.0.10.2", 2000, Hex("B2"))});
    // Written at 0, 500, 1000 and 1500 ms to a device that answers one write at a time,
    // 1200 ms each: at 1200, 2400, 3600 and 4800 ms.
    const int64_t start = r.Clock.Now;
    QVERIFY(r.Wrote());
    for (int w = 1; w < 4; ++w) {
        r.Clock.Now = start + Ms(int64_t(w) * 500);
        QCOMPARE(r.Resend(), Rig::Outcome::Written);
    }
    r.Clock.Now = start + Ms(1200);
    r.Answer(Hex("16 02 03 A1"));
    r.Clock.Now = start + Ms(2400);
    r.Answer(Hex("16 02 03 A1"));
    r.Clock.Now = start + Ms(3600);
    r.Answer(Hex("16 02"));
    r.X.PortOpened();
    r.Answer(Hex("03 A1"));
    for (const int ms : {4100, 4799}) {
        r.Clock.Now = start + Ms(ms);
        QVERIFY2(!r.Wrote(), qPrintable(QStringLiteral("free at %1 ms").arg(ms)));
    }
    r.Clock.Now = start + Ms(4800);
    r.Answer(Hex("16 02 03 A1"));
    QCOMPARE(r.Replies, QStringList{"127.0.10.1/1000 02 03 a1"});
    QCOMPARE(r.State(), BusState::HoldingForLateAnswers);
}

// A flush drops what is queued, not the hold: the answer to the resend is still on its way, and
// the next request waits for it.
void TestExchange::flushKeepsTheHold() {
    Rig r;
    r.Deliver({RequestDatagram("127.0.10.1", 1000, Hex("A1")),
               RequestDatagram("127.0.10.2", 2000, Hex("B2"))});
    QVERIFY(r.Wrote());
    r.Clock.Now += Ms(1050);
    QCOMPARE(r.Resend(), Rig::Outcome::Written);
    r.Answer(Hex("16 02 03 A1"));
    QVERIFY(!r.Wrote());
    r.X.Flush();
    QCOMPARE(r.State(), BusState::HoldingForLateAnswers);
    r.Deliver({RequestDatagram("127.0.10.3", 3000, Hex("C3"))});
    QVERIFY(!r.Wrote());
    r.Clock.Now += Ms(100);
    r.Answer(Hex("16 02 03 A1"));
    QVERIFY(r.Wrote());
    QCOMPARE(r.Line.Written.constLast(), QStringLiteral("c3"));
    QCOMPARE(r.Replies, QStringList{"127.0.10.1/1000 02 03 a1"});
}

void TestExchange::undeliverable_data() {
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("failure"); // what sending says, or what the lookup answers
    QTest::addColumn<QString>("line");

    QTest::newRow("port 0") << QByteArray("127.0.10.5") << 0 << QString()
                            << "! reply to 127.0.10.5 0 not sent: the request named no reply port";
    QTest::newRow("send error") << QByteArray("127.0.10.5") << 5000 << "Network unreachable"
                                << "! reply to 127.0.10.5 5000 not sent: Network unreachable";
    QTest::newRow("name not found") << QByteArray("no.such.host") << 5000 << "name not found"
                                    << "! reply to no.such.host 5000 not sent: name not found";
    QTest::newRow("line breaks in the address are escaped")
        << QByteArray("a\r\n>> 1.2.3.4") << 5000 << "name not found"
        << "! reply to a\\x0d\\x0a>> 1.2.3.4 5000 not sent: name not found";
}

// A reply that cannot be sent still completes its request: the bus is free, the rest of the
// read is consumed, nothing claims a reply went out, and the next client's request goes on.
void TestExchange::undeliverable() {
    QFETCH(QByteArray, address);
    QFETCH(int, port);
    QFETCH(QString, failure);
    QFETCH(QString, line);
    Rig r;
    const bool byName = !ParseIpv4(address.toStdString());
    if (!byName) r.FailSend = failure;
    r.Deliver({RequestDatagram(address, quint16(port), Hex("A1")),
               RequestDatagram("127.0.10.2", 2000, Hex("B2"))});
    QVERIFY(r.Wrote());
    r.Log.clear();

    // The reply and, in the same read, the start of something that must not survive.
    r.Answer(Hex("16 02 03 A1 16 02 04 BB"));
    if (byName && port != 0) {
        QCOMPARE(r.Lookups.size(), 1);
        r.X.Router.Resolved(r.Lookups[0], std::nullopt, failure);
    }

    QCOMPARE(r.Log, (QStringList{"<< 02 03 A1 ", line}));
    QCOMPARE(r.Warnings, QStringList{line.mid(2)});
    QCOMPARE(r.X.PortTxCount, int64_t(0));
    QVERIFY(r.X.Bus().OnBus());
    QCOMPARE(r.X.Bus().OnBus()->Payload, Hex("B2"));

    r.FailSend.clear();
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 03 B2"));
    QCOMPARE(r.Replies, QStringList{"127.0.10.2/2000 02 03 b2"});
    QCOMPARE(r.Line.Written, (QStringList{"a1", "b2"}));
}

// A reply waiting for its name holds up nothing: the next exchange runs meanwhile, and the
// waiting reply goes out when the answer comes. One lookup serves every reply to that name.
void TestExchange::slowNameHoldsUpNothing() {
    Rig r;
    // The lookup is asked for on behalf of the sender of the request: its share of the replies
    // that wait for names.
    r.Deliver({RequestDatagram("slow.example", 4000, Hex("A1"))}, 0x7F000009u);
    r.Deliver({RequestDatagram("127.0.10.2", 2000, Hex("B2")),
               RequestDatagram("slow.example", 4000, Hex("A3"))});
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 03 A1"));
    QCOMPARE(r.Lookups, QStringList{"slow.example"});
    QCOMPARE(r.LookupSenders, QList<std::optional<uint32_t>>{0x7F000009u});
    QCOMPARE(r.Replies, QStringList());

    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 03 B2"));
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 03 A3"));
    QCOMPARE(r.Replies, QStringList{"127.0.10.2/2000 02 03 b2"});
    QCOMPARE(r.Lookups.size(), 1);

    r.X.Router.Resolved(QStringLiteral("slow.example"), 0x7F000002u, {});
    QCOMPARE(r.Replies, (QStringList{"127.0.10.2/2000 02 03 b2", "127.0.0.2/4000 02 03 a1",
                                     "127.0.0.2/4000 02 03 a3"}));
    QCOMPARE(r.Log.filter(QStringLiteral(">> slow.example 4000")).size(), 2);

    // The answer is kept a while: the next reply needs no lookup.
    r.Deliver({RequestDatagram("slow.example", 4000, Hex("A4"))});
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 03 A4"));
    QCOMPARE(r.Lookups.size(), 1);
    QCOMPARE(r.Replies.size(), 4);
}

// A device that vanished mid-frame and came back: its new answer is not spliced onto the old.
void TestExchange::reopenedPortStartsAFreshFrame() {
    Rig r;
    r.Deliver({RequestDatagram("127.0.10.5", 5000, Hex("0A"))});
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 05 41"));
    r.X.PortOpened(); // and the request goes out again at once
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 05 AA BB CC"));
    QCOMPARE(r.Replies, QStringList{"127.0.10.5/5000 02 05 aa bb cc"});
}

// A flush empties the queue and abandons the request on the bus, which is never written again;
// the bus holds for its answer, which reaches no one.
void TestExchange::flushDropsQueueAndHoldsForTheAnswer() {
    Rig r;
    r.Deliver({RequestDatagram("127.0.0.1", 4000, Hex("0A01")),
               RequestDatagram("127.0.0.1", 4000, Hex("0B02")),
               RequestDatagram("127.0.0.1", 4000, Hex("0C03"))});
    QVERIFY(r.Wrote());
    QCOMPARE(r.State(), BusState::AwaitingReply);
    const QStringList log = r.Log;

    r.X.Flush();

    QCOMPARE(r.X.Queue().Count(), 0);
    QCOMPARE(r.State(), BusState::HoldingForLateAnswers);
    QCOMPARE(r.X.Bus().OnBus(), nullptr);
    QCOMPARE(r.Log, log);
    QCOMPARE(r.Resend(), Rig::Outcome::NotOnBus);
    r.Answer(Hex("16 02 03 01"));
    QCOMPARE(r.Replies, QStringList());
    QCOMPARE(r.State(), BusState::Idle);
    QCOMPARE(r.Line.Written, QStringList{"0a 01"});
    // On an idle bus a flush changes nothing visible.
    r.X.Flush();
    QCOMPARE(r.X.Queue().Count(), 0);
    QCOMPARE(r.State(), BusState::Idle);
}

// Nothing of a request outlives it but its client's statistics: after answers, a flush,
// refusals and a flood of junk, the queue is empty, the bus free, no reply waits, and the
// statistics hold only the clients that were let in.
void TestExchange::nothingIsKeptOfEndedRequests() {
    Rig r;
    r.X.Allow.Blocks.push_back(*ParseCidr(QStringLiteral("127.0.0.0/8")));
    r.X.QueueCap = 2;
    r.Deliver({RequestDatagram("127.0.10.1", 1000, Hex("A1")),
               RequestDatagram("127.0.10.2", 2000, Hex("B2"))},
              0x7F000001u);
    QVERIFY(r.Wrote());
    r.Deliver({RequestDatagram("127.0.10.1", 1000, Hex("A3"))}, 0x7F000001u);
    r.Answer(Hex("16 02 03 A1"));
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 03 B2"));
    QVERIFY(r.Wrote()); // A3 is on the bus
    r.Deliver({RequestDatagram("127.0.10.3", 3000, Hex("C4")),
               RequestDatagram("127.0.10.1", 1000, Hex("A5")),
               RequestDatagram("127.0.10.1", 1000, Hex("A6"))}, // the queue is full
              0x7F000001u);
    r.Deliver({RequestDatagram("127.0.10.4", 4000, Hex("D7"))}, 0x0A000001u); // not allowed
    QCOMPARE(r.X.Queue().Count(), 2);
    QCOMPARE(r.X.Refused(Exchange::QueueFull).Count, int64_t(1));
    QCOMPARE(r.X.Refused(Exchange::SenderNotAllowed).Count, int64_t(1));

    r.X.Flush();
    QCOMPARE(r.X.Queue().Count(), 0);
    r.Clock.Now += Ms(1000); // the hold for A3's answer has passed
    r.FireDue();

    // Junk of any kind leaves nothing: no request, no client, no line.
    const QStringList log = r.Log;
    for (int i = 0; i < 1000; ++i)
        r.Deliver({RequestDatagram(QByteArray::number(i), quint16(i), {}), QByteArray::number(i)},
                  0x7F000001u);
    QCOMPARE(r.Log, log);
    QCOMPARE(r.X.Stats.DatagramsWithoutPayload, uint64_t(2000));

    QCOMPARE(r.X.Queue().Count(), 0);
    QVERIFY(r.X.Queue().Empty());
    QVERIFY(!r.X.Queue().Pop());
    QCOMPARE(r.State(), BusState::Idle);
    QCOMPARE(r.X.Bus().OnBus(), nullptr);
    QCOMPARE(r.X.Bus().Holding(), nullptr);
    QCOMPARE(r.X.Router.Waiting(), size_t(0));
    QStringList clients;
    for (const ClientStats& c : r.X.Stats.Clients())
        clients << QString::fromStdString(c.Address) + QLatin1Char('/') + QString::number(c.Port);
    QCOMPARE(clients, (QStringList{"127.0.10.1/1000", "127.0.10.3/3000", "127.0.10.2/2000"}));
}

// Beyond the cap new requests are refused and counted, with at most one line a second.
void TestExchange::queueCap() {
    Rig r;
    r.X.QueueCap = 3;
    const QByteArray req = RequestDatagram("127.0.10.1", 1000, Hex("A1"));
    r.Deliver({req, req, req, req, req});
    QCOMPARE(r.X.Queue().Count(), 3);
    QCOMPARE(r.X.Refused(Exchange::QueueFull).Count, int64_t(2));
    QCOMPARE(r.Panels[0], QStringLiteral("TxSent 3"));
    QCOMPARE(r.Log.filter(QStringLiteral("! ")),
             QStringList{"! 1 request refused: the queue is full (3 requests)"});

    r.Clock.Now += Ms(500);
    r.Deliver({req, req});
    QCOMPARE(r.Log.filter(QStringLiteral("! ")).size(), 1);
    r.Clock.Now += Ms(500);
    r.Deliver({req});
    QCOMPARE(r.Log.filter(QStringLiteral("! ")).constLast(),
             QStringLiteral("! 4 requests refused: the queue is full (3 requests)"));
    QCOMPARE(r.X.Refused(Exchange::QueueFull).Count, int64_t(5));

    // Room again: requests are taken, and the refusals not yet told are told on the flush.
    r.Deliver({req});
    r.X.Flush();
    QCOMPARE(r.Log.filter(QStringLiteral("! ")).constLast(),
             QStringLiteral("! 1 request refused: the queue is full (3 requests)"));
    r.Deliver({req});
    QCOMPARE(r.DrainQueue(), QStringList{"a1@127.0.10.1/1000"});
}

void TestExchange::access_data() {
    QTest::addColumn<QString>("allow");
    QTest::addColumn<QString>("replyTo");
    QTest::addColumn<QString>("replyAllow");
    QTest::addColumn<QByteArray>("replyAddress");
    QTest::addColumn<int>("refusal"); // -1: taken

    const int sender = Exchange::SenderNotAllowed, reply = Exchange::ReplyNotAllowed;
    QTest::newRow("defaults take all") << "any"
                                       << "any"
                                       << "any" << QByteArray("127.9.9.9") << -1;
    QTest::newRow("sender in a block") << "127.0.0.0/8"
                                       << "any"
                                       << "any" << QByteArray("a.b") << -1;
    QTest::newRow("sender outside the list") << "127.1.0.0/16, 127.0.0.2"
                                             << "any"
                                             << "any" << QByteArray("127.0.0.1") << sender;
    QTest::newRow("reply to the sender itself") << "any"
                                                << "sender"
                                                << "any" << QByteArray("127.0.0.1") << -1;
    QTest::newRow("reply to another host") << "any"
                                           << "sender"
                                           << "any" << QByteArray("127.0.0.2") << reply;
    QTest::newRow("reply to a name: not the sender's address")
        << "any"
        << "sender"
        << "any" << QByteArray("localhost") << reply;
    QTest::newRow("reply address in the list")
        << "any"
        << "list"
        << "127.0.0.2, 127.1.0.0/16" << QByteArray("127.1.2.3") << -1;
    QTest::newRow("reply address outside the list")
        << "any"
        << "list"
        << "127.0.0.2" << QByteArray("127.0.0.3") << reply;
}

// A request from a sender outside the allow list, or naming a reply address the policy does
// not allow, is dropped and counted, leaving nothing behind.
void TestExchange::access() {
    QFETCH(QString, allow);
    QFETCH(QString, replyTo);
    QFETCH(QString, replyAllow);
    QFETCH(QByteArray, replyAddress);
    QFETCH(int, refusal);
    const SettingsResult s =
        ParseSettings({"--allow", allow, "--reply-to", replyTo, "--reply-allow", replyAllow});
    QCOMPARE(s.Error, QString());
    Rig r;
    r.X.Allow = s.Values.Allow;
    r.X.ReplyTo = s.Values.ReplyTo;
    r.X.ReplyAllow = s.Values.ReplyAllow;

    r.X.Intake(RequestDatagram(replyAddress, 5000, Hex("A1")), 0x7F000001u);

    const QStringList queued = r.DrainQueue();
    QCOMPARE(queued, refusal < 0 ? QStringList{QString::fromLatin1("a1@" + replyAddress + "/5000")}
                                 : QStringList{});
    // Only an admitted client has a record of its own: a refused one cannot fill the table.
    QCOMPARE(r.X.Stats.Clients().size(), size_t(refusal < 0 ? 1 : 0));
    for (int kind = 0; kind < Exchange::RefusalKinds; ++kind)
        QCOMPARE(r.X.Refused(Exchange::Refusal(kind)).Count, int64_t(kind == refusal ? 1 : 0));
    if (refusal >= 0) QCOMPARE(r.Log.size(), 1); // "! 1 request refused: ..."
}

// A refused sender is named on standard error (the notice seam), which anyone who can send a
// datagram can reach: the first at once, then one line a minute with a count; the log's own
// refusal lines stay as they are.
void TestExchange::refusedSenderIsNamed() {
    Rig r;
    QStringList notices;
    r.X.OnNotice = [&notices](const QString& message) { notices << message; };
    r.X.Allow.Blocks = {*ParseCidr(QStringLiteral("127.0.20.1"))};
    r.Clock.Now = Ms(5000);
    r.Deliver({RequestDatagram("127.0.20.2", 4000, Hex("01"))}, 0x7F001402u);
    QCOMPARE(notices, QStringList{"request from 127.0.20.2 refused: sender not allowed"});
    QCOMPARE(r.Log, QStringList{"! 1 request refused: sender not allowed"});

    r.Clock.Now += Ms(59999);
    r.Deliver({RequestDatagram("127.0.20.3", 4000, Hex("02")), RequestDatagram("x", 1, Hex("03"))},
              0x7F001403u);
    r.Deliver({RequestDatagram("x", 1, Hex("04"))}); // no sender address known
    QCOMPARE(notices.size(), 1);
    r.Clock.Now += Ms(1);
    r.Deliver({RequestDatagram("x", 1, Hex("05"))});
    QCOMPARE(notices.size(), 2);
    QCOMPARE(notices.last(), QStringLiteral("request from an unknown address refused: sender not "
                                            "allowed (4 requests of senders not allowed since the "
                                            "last such line)"));
    // The allowed sender is not named.
    r.Deliver({RequestDatagram("127.0.20.1", 4000, Hex("06"))}, 0x7F001401u);
    QCOMPARE(notices.size(), 2);
    QCOMPARE(r.X.Refused(Exchange::SenderNotAllowed).Count, int64_t(5));
}

void TestExchange::senderCap_data() {
    QTest::addColumn<int>("order");
    QTest::addColumn<QStringList>("written");
    QTest::newRow("fifo") << int(QueueOrder::Fifo) << QStringList{"a1", "a2", "b1", "b2"};
    QTest::newRow("fair") << int(QueueOrder::Fair) << QStringList{"a1", "b1", "a2", "b2"};
}

// One sender may have at most SenderCap requests queued; others are still taken, and in the
// fair order the senders take turns on the bus.
void TestExchange::senderCap() {
    QFETCH(int, order);
    QFETCH(QStringList, written);
    Rig r{QueueOrder(order)};
    r.X.SenderCap = 2;
    const auto from = [&r](uint32_t sender, const QByteArray& payload) {
        r.X.Intake(RequestDatagram("127.0.10.1", 1000, payload), sender);
    };
    from(0x7F000001u, Hex("A1"));
    from(0x7F000001u, Hex("A2"));
    from(0x7F000001u, Hex("A3"));
    from(0x7F000002u, Hex("B1"));
    from(0x7F000002u, Hex("B2"));

    QCOMPARE(r.X.Queue().Count(), 4);
    QCOMPARE(r.X.Refused(Exchange::SenderShareFull).Count, int64_t(1));
    QCOMPARE(
        r.Log.filter(QStringLiteral("! ")),
        QStringList{"! 1 request refused: the sender's share of the queue is full (2 requests)"});
    QCOMPARE(r.X.Stats.Clients().front().DroppedSenderCap, uint64_t(1));
    for (int i = 0; i < 4; ++i) {
        QVERIFY(r.Wrote());
        r.Answer(Hex("16 02 03 01"));
    }
    QCOMPARE(r.Line.Written, written);
    // Its share is free again once its requests went out.
    from(0x7F000001u, Hex("A4"));
    QCOMPARE(r.X.Refused(Exchange::SenderShareFull).Count, int64_t(1));
    QCOMPARE(r.Line.Written.constLast(), QStringLiteral("a4"));
}

void TestExchange::writeLimit_data() {
    QTest::addColumn<int>("first");  // the answers to the two writes, in ms after the first
    QTest::addColumn<int>("second"); // write; -1: never
    QTest::addColumn<int>("freeAt"); // when the next request may go out

    // Writes at 0 and 550 ms, dropped at 1100 ms with a reply timeout of 500 ms.
    QTest::newRow("never answers: one reply timeout after the drop") << -1 << -1 << 1600;
    // The first answer shows the delay: the second is due 1200 ms after its write or after the
    // first answer, and the guard goes out to 1200 + 1200 + 500 ms.
    QTest::newRow("answers every write 1200 ms late") << 1200 << 1750 << 1750;
    QTest::newRow("answers one write at a time, 1200 ms each") << 1200 << 2400 << 2400;
    QTest::newRow("answers 1200 ms late, the second answer lost") << 1200 << -1 << 2900;
}

// A request unanswered after MaxWrites writes is dropped with a "!" line. The answers to its
// writes may still come, however late: the next request goes out only once they are in or a
// guard has passed, so none of them becomes its reply.
void TestExchange::writeLimit() {
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(int, freeAt);
    Rig r;
    r.X.Bus().MaxWrites = 2;
    r.X.SetReplyTimeout(500);
    r.Deliver({RequestDatagram("127.0.10.1", 1000, Hex("A1")),
               RequestDatagram("127.0.10.2", 2000, Hex("B2"))});
    const int64_t start = r.Clock.Now;
    QVERIFY(r.Wrote());
    r.Clock.Now = start + Ms(550);
    QCOMPARE(r.Resend(), Rig::Outcome::Written);
    r.Clock.Now = start + Ms(1100);
    QCOMPARE(r.Resend(), Rig::Outcome::Dropped);

    QCOMPARE(r.Line.Written, (QStringList{"a1", "a1"}));
    QCOMPARE(r.Log.constLast(), QStringLiteral("! no reply after 2 writes, dropped: A1 "));
    QCOMPARE(r.State(), BusState::HoldingForLateAnswers);
    QCOMPARE(r.X.Bus().WriteLimitDrops, int64_t(1));
    // The dropped request is gone; the bus holds for its answers, and B2 waits in the queue.
    QCOMPARE(r.X.Bus().OnBus(), nullptr);
    QVERIFY(r.X.Bus().Holding());
    QCOMPARE(TargetText(*r.X.Bus().Holding()), QStringLiteral("127.0.10.1 1000"));
    QCOMPARE(r.X.Queue().Count(), 1);

    // The device's answers, as they come, hold the next request back and reach nobody.
    int answers = 0;
    for (const int at : {first, second}) {
        if (at < 0) continue;
        r.Clock.Now = start + Ms(at);
        QVERIFY(!r.Wrote());
        r.Answer(Hex("16 02 03 A1"));
        ++answers;
    }
    if (r.Clock.Now < start + Ms(freeAt)) {
        r.Clock.Now = start + Ms(freeAt) - 1;
        QVERIFY(!r.Wrote());
        r.Clock.Now = start + Ms(freeAt);
    }
    QVERIFY(r.Wrote());
    r.Answer(Hex("16 02 03 B2"));
    QCOMPARE(r.Replies, QStringList{"127.0.10.2/2000 02 03 b2"});
    QCOMPARE(r.X.Stats.FramesWithoutRequest, uint64_t(answers));
    QCOMPARE(r.X.Bus().LateAnswers, int64_t(answers));
    // The dropped request's client has it on record: written twice, dropped at the limit.
    const ClientStats& dropped = r.X.Stats.Clients().back();
    QCOMPARE(QString::fromStdString(dropped.Address), QStringLiteral("127.0.10.1"));
    QCOMPARE(dropped.Resends, uint64_t(1));
    QCOMPARE(dropped.DroppedWriteLimit, uint64_t(1));
    QCOMPARE(dropped.Replies, uint64_t(0));
}

// A device slower than the reply timeout: the operator hears of it in one "!" line the first
// time and at most once a minute after, and the metrics count the late answers and the hold.
void TestExchange::lateAnswerIsTold() {
    Rig r;
    r.X.SetReplyTimeout(500);
    const auto exchange = [&r](const QByteArray& tag) {
        r.Deliver({RequestDatagram("127.0.10.1", 1000, tag)});
        const int64_t start = r.Clock.Now;
        QVERIFY(r.Wrote());
        r.Clock.Now = start + Ms(550);
        QCOMPARE(r.Resend(), Rig::Outcome::Written);
        r.Clock.Now = start + Ms(700); // the answer to the first write, 700 ms after it
        r.Answer(Hex("16 02 03") + tag);
        r.Clock.Now = start + Ms(1250); // and to the second
        r.Answer(Hex("16 02 03") + tag);
        QCOMPARE(r.State(), BusState::Idle);
    };
    exchange(Hex("A1"));
    const QString line = QStringLiteral("! late answer to 127.0.10.1 1000: 700 ms after its write, "
                                        "past the reply timeout of 500 ms; set --reply-timeout "
                                        "above 700 ms");
    QCOMPARE(r.Log.filter(QStringLiteral("! ")), QStringList{line});
    QCOMPARE(r.Warnings, QStringList{line.mid(2)});
    QCOMPARE(r.X.Bus().LateAnswers, int64_t(2));
    QCOMPARE(r.X.Bus().HoldUs, Ms(550));
    const QByteArray metrics = MetricsText(r.X, {.PortOpen = true, .PortOpens = 1});
    QVERIFY2(metrics.contains("\nquorvane_late_answers_total 2\n"), metrics.constData());
    QVERIFY2(metrics.contains("\nquorvane_late_answer_hold_seconds_total 0.55\n"),
             metrics.constData());

    exchange(Hex("A2"));
    QCOMPARE(r.Log.filter(QStringLiteral("! ")).size(), 1);
    r.Clock.Now += Ms(60000);
    exchange(Hex("A3"));
    QCOMPARE(r.Log.filter(QStringLiteral("! ")).size(), 2);
    QVERIFY(r.Log.filter(QStringLiteral("! "))
                .constLast()
                .endsWith(QLatin1String("(4 late answers since the last such line)")));
    QCOMPARE(r.Replies.size(), 3);
}

QTEST_GUILESS_MAIN(TestExchange)
#include "tst_exchange.moc"
