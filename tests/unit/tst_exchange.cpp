// The exchange on its own, with no window and no socket: intake and the peer registry, the
// counters and trace lines, the reply frame receiver's routing of a completed frame, and the
// flush. The bus worker's take is played by the test through the state's own Take step.

#include "CommThread.h"
#include "Exchange.h"
#include "MyMsgQueue.h"

#include <QTest>

#include <climits>
#include <stdexcept>

namespace {

QByteArray Hex(const char* text) {
    return QByteArray::fromHex(text);
}

// A request envelope: address text, NUL, port low byte first, separator, payload.
QByteArray Request(const QByteArray& address, quint16 port, const QByteArray& payload) {
    return address + '\0' + char(port & 0xFF) + char(port >> 8) + '\0' + payload;
}

// Hex as the log shows it: two upper-case digits and one blank per byte.
QString LogHex(const QByteArray& bytes) {
    QString out;
    for (char c : bytes)
        out += QStringLiteral("%1 ").arg(uchar(c), 2, 16, QLatin1Char('0')).toUpper();
    return out;
}

QByteArray Counting(int n, int first = 0) {
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(char(first + i));
    return out;
}

// An exchange with every seam recorded: the log, the panels, the replies sent.
struct Rig {
    Rig() {
        X.LocalIP = "127.0.0.1";
        X.LocalPort = 3777;
        X.TxTraceOn = X.RxTraceOn = X.PortTraceOn = true;
        X.OnLog = [this](const QString& line) { Log << line; };
        X.OnCounter = [this](TCounter c, int64_t v) { Panels[int(c)] = CounterText(c, v); };
        X.SendReply = [this](const Str255& host, uint16_t port, const Str255& frame) {
            if (!FailSend.isEmpty()) throw std::runtime_error(FailSend.toStdString());
            Replies << QStringLiteral("%1/%2 %3")
                           .arg(host.ToLatin1())
                           .arg(port)
                           .arg(QString::fromLatin1(frame.ToByteArray().toHex(' ')));
        };
        State.BusFree = true;
    }

    void Deliver(const QList<QByteArray>& datagrams) {
        for (const QByteArray& d : datagrams)
            X.Intake(reinterpret_cast<const uint8_t*>(d.constData()), size_t(d.size()));
    }

    // What the bus worker does when the bus is free: the oldest request goes on the bus.
    bool TakeNext() {
        TMyMsgPtr msg = X.Queue().Pop();
        if (!msg) return false;
        State.Take(Str255(msg->GetData()), msg->ClientIndex);
        return true;
    }

    // The registry as "address/port" texts.
    QStringList Registry() const {
        QStringList out;
        for (const TPeerEntry& e : X.PeerList())
            out << e.IP.ToLatin1() + QLatin1Char('/') + QString::number(e.Port);
        return out;
    }

    // The queue from oldest to newest as "payload in hex@peer index" texts.
    QStringList Queued() {
        QStringList out;
        for (const TMyMsg* m = X.Queue().First(); m; m = m->Next())
            out << QString::fromLatin1(m->GetData().toHex()) + QLatin1Char('@') +
                       QString::number(m->ClientIndex);
        return out;
    }

    TExchangeState State;
    TExchange X{State};
    QStringList Log;
    QStringList Panels{"TxSent", "RxRec", "PortRec", "PortTx"};
    QStringList Replies;
    QString FailSend;
};

} // namespace

class TestExchange : public QObject {
    Q_OBJECT
private slots:
    void intakeWorkedExample();
    void registry_data();
    void registry();
    void onlyFirst128BytesCount();
    void longPayloadTracesAreCut();
    void countersGoPastInt32();
    void traceGating_data();
    void traceGating();
    void routing_data();
    void routing();
    void frameBeforeAnyRequest_data();
    void frameBeforeAnyRequest();
    void failedSendLeavesTheBusWaiting();
    void flushDropsQueueAndFreesBus();
};

void TestExchange::intakeWorkedExample() {
    Rig r;
    r.Deliver({Request("10.0.0.5", 5000, Hex("011020"))});

    QCOMPARE(r.Registry(), QStringList{"10.0.0.5/5000"});
    QCOMPARE(r.Queued(), QStringList{"011020@0"});
    QCOMPARE(r.X.Queue().First()->Len(), 3);
    QCOMPARE(r.Panels, (QStringList{"TxSent 1", "RxRec", "PortRec 1", "PortTx"}));
    QCOMPARE(r.Log, (QStringList{"<< 127.0.0.1 3777 01 10 20 ", ">> 01 10 20 "}));
}

void TestExchange::registry_data() {
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<QStringList>("registry");
    QTest::addColumn<QStringList>("queued");

    const QByteArray p1 = Hex("01"), p2 = Hex("02"), p3 = Hex("03");
    QTest::newRow("same pair, same index")
        << QList<QByteArray>{Request("10.0.0.5", 5000, p1), Request("10.0.0.5", 5000, p2)}
        << QStringList{"10.0.0.5/5000"} << QStringList{"01@0", "02@0"};
    QTest::newRow("same address, other port")
        << QList<QByteArray>{Request("10.0.0.5", 5000, p1), Request("10.0.0.5", 5001, p2),
                             Request("10.0.0.5", 5000, p3)}
        << QStringList{"10.0.0.5/5000", "10.0.0.5/5001"} << QStringList{"01@0", "02@1", "03@0"};
    QTest::newRow("one host spelled three ways")
        << QList<QByteArray>{Request("localhost", 4000, p1), Request("LOCALHOST", 4000, p2),
                             Request("127.0.0.1", 4000, p3), Request("LOCALHOST", 4000, p1)}
        << QStringList{"localhost/4000", "LOCALHOST/4000", "127.0.0.1/4000"}
        << QStringList{"01@0", "02@1", "03@2", "01@1"};
    QTest::newRow("127.0.0.1 and 127.0.0.10")
        << QList<QByteArray>{Request("127.0.0.1", 4000, p1), Request("127.0.0.10", 4000, p2)}
        << QStringList{"127.0.0.1/4000", "127.0.0.10/4000"} << QStringList{"01@0", "02@1"};
    QTest::newRow("empty datagram")
        << QList<QByteArray>{QByteArray()} << QStringList{"/0"} << QStringList{};
    QTest::newRow("header without payload") << QList<QByteArray>{Request("10.0.0.5", 5000, {})}
                                            << QStringList{"10.0.0.5/0"} << QStringList{};
    QTest::newRow("address without NUL")
        << QList<QByteArray>{"10.0.0.5"} << QStringList{"10.0.0.5/0"} << QStringList{};
    QTest::newRow("header only, then a request from the same address")
        << QList<QByteArray>{Request("10.0.0.5", 5000, {}), Request("10.0.0.5", 5000, p1)}
        << QStringList{"10.0.0.5/0", "10.0.0.5/5000"} << QStringList{"01@1"};
    QTest::newRow("empty address with a port")
        << QList<QByteArray>{Request("", 5000, p1)} << QStringList{"/5000"} << QStringList{"01@0"};
}

// Every queued request is counted once and traced as "<<" then ">>"; a dropped one leaves the
// counters, the panels and the log as they were.
void TestExchange::registry() {
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(QStringList, registry);
    QFETCH(QStringList, queued);
    Rig r;

    r.Deliver(datagrams);

    QCOMPARE(r.Registry(), registry);
    QCOMPARE(r.Queued(), queued);
    const qsizetype n = queued.size();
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
        const QString hex =
            LogHex(QByteArray::fromHex(q.section(QLatin1Char('@'), 0, 0).toLatin1()));
        log << QStringLiteral("<< 127.0.0.1 3777 ") + hex << QStringLiteral(">> ") + hex;
    }
    QCOMPARE(r.Log, log);
}

void TestExchange::onlyFirst128BytesCount() {
    Rig r;
    const QByteArray payload = Counting(187);
    const QByteArray datagram = Request("127.0.0.1", 4000, payload);
    QCOMPARE(datagram.size(), 200);

    r.Deliver({datagram});

    QCOMPARE(r.Registry(), QStringList{"127.0.0.1/4000"});
    QCOMPARE(r.Queued(), QStringList{QString::fromLatin1(payload.left(128 - 13).toHex()) + "@0"});
}

// The largest payload (empty address, 128 bytes in all) is queued whole, but both trace lines
// stop at 255 characters: the port line after 79 whole bytes, the ">>" line after 84.
void TestExchange::longPayloadTracesAreCut() {
    Rig r;
    const QByteArray payload = Counting(124, 0x80);
    const QByteArray datagram = Request("", 6000, payload);
    QCOMPARE(datagram.size(), 128);

    r.Deliver({datagram});

    QCOMPARE(r.Queued(), QStringList{QString::fromLatin1(payload.toHex()) + "@0"});
    QCOMPARE(r.Log.size(), 2);
    QCOMPARE(r.Log[0], QStringLiteral("<< 127.0.0.1 3777 ") + LogHex(payload.left(79)));
    QCOMPARE(r.Log[0].size(), 255);
    QCOMPARE(r.Log[1], QStringLiteral(">> ") + LogHex(payload.left(84)));
    QCOMPARE(r.Log[1].size(), 255);
}

void TestExchange::countersGoPastInt32() {
    Rig r;
    r.X.PortRecCount = INT32_MAX;
    r.X.TxSentCount = INT32_MAX;
    r.Deliver({Request("10.0.0.5", 5000, Hex("01"))});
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

    r.Deliver({Request("127.0.0.1", 4000, Hex("01030010"))});
    QVERIFY(r.TakeNext());
    r.X.Receive(Hex("16 02 04 AA BB"));

    QStringList expected;
    if (port) expected << QStringLiteral("<< 127.0.0.1 3777 01 03 00 10 ");
    if (tx) expected << QStringLiteral(">> 01 03 00 10 ");
    if (rx) expected << QStringLiteral("<< 02 04 AA BB ");
    if (port) expected << QStringLiteral(">> 127.0.0.1 4000 02 04 AA BB ");
    QCOMPARE(r.Log, expected);
    QCOMPARE(r.Replies, QStringList{"127.0.0.1/4000 02 04 aa bb"});
    QCOMPARE(r.Panels, (QStringList{"TxSent 1", "RxRec 1", "PortRec 1", "PortTx 1"}));
    QVERIFY(r.State.BusFree.load());
}

void TestExchange::routing_data() {
    QTest::addColumn<QList<QByteArray>>("chunks"); // bytes from the bus, one event each
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("frameLines"); // "<<" and ">>" lines after intake's two
    QTest::addColumn<bool>("busFree");

    const QString reply = QStringLiteral(">> 10.0.0.5 5000 02 05 AA BB CC ");
    QTest::newRow("worked example") << QList<QByteArray>{Hex("00 16 41 16 02 05 AA BB CC 55")}
                                    << QStringList{"10.0.0.5/5000 02 05 aa bb cc"}
                                    << QStringList{"<< 02 05 AA BB CC ", reply} << true;
    QTest::newRow("split over three events")
        << QList<QByteArray>{Hex("16"), Hex("02 05 AA"), Hex("BB CC")}
        << QStringList{"10.0.0.5/5000 02 05 aa bb cc"} << QStringList{"<< 02 05 AA BB CC ", reply}
        << true;
    QTest::newRow("SYN and STX inside the data")
        << QList<QByteArray>{Hex("16 16 02 05 16 02 CC")}
        << QStringList{"10.0.0.5/5000 02 05 16 02 cc"}
        << QStringList{"<< 02 05 16 02 CC ", ">> 10.0.0.5 5000 02 05 16 02 CC "} << true;
    QTest::newRow("answered twice: the second frame is ignored")
        << QList<QByteArray>{Hex("16 02 03 01 16 02 03 02")}
        << QStringList{"10.0.0.5/5000 02 03 01"}
        << QStringList{"<< 02 03 01 ", ">> 10.0.0.5 5000 02 03 01 "} << true;
    QTest::newRow("LEN 2 never completes")
        << QList<QByteArray>{Hex("16 02 02 AA BB CC 16 02 03 01")} << QStringList{} << QStringList{}
        << false;
    QTest::newRow("noise only") << QList<QByteArray>{Hex("00 41 02 16 41 02")} << QStringList{}
                                << QStringList{} << false;
}

// A completed frame goes to the peer of the request on the bus, whole, and frees the bus.
void TestExchange::routing() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, frameLines);
    QFETCH(bool, busFree);
    Rig r;
    r.Deliver({Request("10.0.0.9", 9000, Hex("99")), Request("10.0.0.5", 5000, Hex("011020"))});
    QVERIFY(r.TakeNext());
    r.State.BusFree = true; // the first was answered
    QVERIFY(r.TakeNext());
    QCOMPARE(r.State.CurrentPeer.load(), 1);
    QVERIFY(!r.State.BusFree.load());
    r.Log.clear();

    for (const QByteArray& chunk : chunks)
        r.X.Receive(chunk);

    QCOMPARE(r.Replies, replies);
    QCOMPARE(r.Log, frameLines);
    QCOMPARE(r.State.BusFree.load(), busFree);
    QCOMPARE(r.X.RxRecCount, int64_t(replies.size()));
    QCOMPARE(r.X.PortTxCount, int64_t(replies.size()));
}

void TestExchange::frameBeforeAnyRequest_data() {
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<QStringList>("replies");

    QTest::newRow("empty registry: counted and traced, not sent")
        << QList<QByteArray>{} << QStringList{};
    QTest::newRow("a header-only datagram registered index 0")
        << QList<QByteArray>{Request("10.0.0.7", 7000, {})} << QStringList{"10.0.0.7/0 02 03 55"};
}

// The receiver is armed from start-up on; its frame goes to index 0 when there is one.
void TestExchange::frameBeforeAnyRequest() {
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(QStringList, replies);
    Rig r;
    r.State.BusFree = false;
    r.Deliver(datagrams);

    r.X.Receive(Hex("16 02 03 55"));

    QCOMPARE(r.Replies, replies);
    QCOMPARE(r.Log.value(0), QStringLiteral("<< 02 03 55 "));
    QCOMPARE(r.Panels[1], QStringLiteral("RxRec 1"));
    QCOMPARE(r.Panels[3],
             replies.isEmpty() ? QStringLiteral("PortTx") : QStringLiteral("PortTx 1"));
    QCOMPARE(r.State.BusFree.load(), !replies.isEmpty());
}

// A reply that cannot be sent ends the completion: no count, no ">>" line, the bus waits.
void TestExchange::failedSendLeavesTheBusWaiting() {
    Rig r;
    r.Deliver({Request("no.such.host", 5000, Hex("01"))});
    QVERIFY(r.TakeNext());
    r.Log.clear();
    r.FailSend = QStringLiteral("Host not found: \"no.such.host\"");

    QVERIFY_THROWS_EXCEPTION(std::runtime_error, r.X.Receive(Hex("16 02 03 55")));

    QCOMPARE(r.Log, QStringList{"<< 02 03 55 "});
    QCOMPARE(r.X.RxRecCount, int64_t(1));
    QCOMPARE(r.X.PortTxCount, int64_t(0));
    QVERIFY(!r.State.BusFree.load());
}

void TestExchange::flushDropsQueueAndFreesBus() {
    Rig r;
    r.Deliver({Request("127.0.0.1", 4000, Hex("0A01")), Request("127.0.0.1", 4000, Hex("0B02")),
               Request("127.0.0.1", 4000, Hex("0C03"))});
    QVERIFY(r.TakeNext());
    QVERIFY(!r.State.BusFree.load());
    const QStringList log = r.Log;

    r.X.Flush();

    QCOMPARE(r.X.Queue().Count(), 0);
    QVERIFY(r.State.BusFree.load());
    QCOMPARE(r.Log, log);
    // On an idle bus a flush changes nothing visible.
    r.X.Flush();
    QCOMPARE(r.X.Queue().Count(), 0);
    QVERIFY(r.State.BusFree.load());
    QCOMPARE(r.Log, log);
}

QTEST_GUILESS_MAIN(TestExchange)
#include "tst_exchange.moc"
