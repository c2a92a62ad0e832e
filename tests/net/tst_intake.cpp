// Request intake and the peer registry, seen from outside: datagrams go to UDP port 3776 on
// loopback and the test reads the registry, the queue, the panels and the debug log of a real
// window. The bus worker is stopped first, so every request stays in the queue to be looked at
// and no resend line mixes into the log.

#include "CommThread.h"
#include "MyMsgQueue.h"
#include "Quorvane1.h"
#include "TestPty.h"
#include "TestUdp.h"
#include "platform/LogView.h"
#include "platform/StatusBar.h"
#include "platform/UiStep.h"

#include <QtTest>

#include <climits>

namespace {

const QStringList BareNames = {"TxSent", "RxRec", "PortRec", "PortTx"};

// Hex as the log shows it: two upper-case digits and one blank per byte.
QString LogHex(const QByteArray& bytes) {
    QString out;
    for (char c : bytes)
        out += QStringLiteral("%1 ").arg(uchar(c), 2, 16, QLatin1Char('0'));
    return out.toUpper();
}

QByteArray Counting(int n, int first = 0) {
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(char(first + i));
    return out;
}

// A gateway on a pseudo-terminal, with its bus worker stopped.
class Gateway {
public:
    Gateway() : Form({Pty.Argument()}) {
        BusWorker->requestInterruption();
        JoinKeepingUiAlive(BusWorker);
    }

    // Sends the datagrams and returns once intake has handled all of them: a marker datagram
    // follows them, and intake takes datagrams in the order they arrive. The marker has no
    // payload, so it registers a peer of its own and touches nothing else. False when the
    // marker never shows up in the registry.
    bool Deliver(const QList<QByteArray>& datagrams) {
        for (const QByteArray& d : datagrams)
            Client.Send(d);
        const QByteArray marker = "marker-" + QByteArray::number(++Markers);
        Client.Send(marker);
        return QTest::qWaitFor(
            [&] { return !Form.PeerList->empty() && Form.PeerList->back().IP == Str255(marker); },
            10000);
    }

    // The registry as "address/port" texts, markers left out.
    QStringList Registry() const {
        QStringList out;
        for (const TPeerEntry& e : *Form.PeerList)
            if (!e.IP.ToLatin1().startsWith(QLatin1String("marker-")))
                out << e.IP.ToLatin1() + QLatin1Char('/') + QString::number(e.Port);
        return out;
    }

    // The queue from oldest to newest as "payload in hex@peer index" texts.
    QStringList Queued() const {
        QStringList out;
        for (const TMyMsg* m = Form.Queue->First(); m; m = m->Next())
            out << QString::fromLatin1(m->GetData().toHex()) + QLatin1Char('@') +
                       QString::number(m->ClientIndex);
        return out;
    }

    QStringList Panels() const {
        QStringList out;
        for (int i = 0; i < 4; ++i)
            out << Form.StatusBar1->PanelText(i);
        return out;
    }

    TestPty Pty;
    TForm1 Form;
    TestClient Client;

    static constexpr const char* NotHandled =
        "intake never registered the header-only marker sent last (is port 3776 ours?)";

private:
    int Markers = 0;
};

} // namespace

class TestIntake : public QObject {
    Q_OBJECT
private slots:
    void workedExample();
    void registry_data();
    void registry();
    void longPayloadTracesAreCut();
    void onlyFirst128BytesCount();
    void oversizedDatagram_data();
    void oversizedDatagram();
    void countersGoPastInt32();
};

void TestIntake::workedExample() {
    Gateway g;
    QCOMPARE(g.Panels(), BareNames);

    QVERIFY2(g.Deliver({Envelope("10.0.0.5", 5000, Hex("011020"))}), Gateway::NotHandled);

    QCOMPARE(g.Registry(), QStringList{"10.0.0.5/5000"});
    QCOMPARE(g.Queued(), QStringList{"011020@0"});
    QCOMPARE(g.Form.Queue->First()->Len(), 3);
    QCOMPARE(g.Panels(), (QStringList{"TxSent 1", "RxRec", "PortRec 1", "PortTx"}));
    QCOMPARE(g.Form.DebugLog->Lines(),
             (QStringList{"<< 127.0.0.1 3777 01 10 20 ", ">> 01 10 20 "}));
}

void TestIntake::registry_data() {
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<QStringList>("registry");
    QTest::addColumn<QStringList>("queued");

    const QByteArray p1 = Hex("01"), p2 = Hex("02"), p3 = Hex("03");
    QTest::newRow("same pair, same index")
        << QList<QByteArray>{Envelope("10.0.0.5", 5000, p1), Envelope("10.0.0.5", 5000, p2)}
        << QStringList{"10.0.0.5/5000"} << QStringList{"01@0", "02@0"};
    QTest::newRow("same address, other port")
        << QList<QByteArray>{Envelope("10.0.0.5", 5000, p1), Envelope("10.0.0.5", 5001, p2),
                             Envelope("10.0.0.5", 5000, p3)}
        << QStringList{"10.0.0.5/5000", "10.0.0.5/5001"} << QStringList{"01@0", "02@1", "03@0"};
    QTest::newRow("one host spelled three ways")
        << QList<QByteArray>{Envelope("localhost", 4000, p1), Envelope("LOCALHOST", 4000, p2),
                             Envelope("127.0.0.1", 4000, p3), Envelope("LOCALHOST", 4000, p1)}
        << QStringList{"localhost/4000", "LOCALHOST/4000", "127.0.0.1/4000"}
        << QStringList{"01@0", "02@1", "03@2", "01@1"};
    QTest::newRow("127.0.0.1 and 127.0.0.10")
        << QList<QByteArray>{Envelope("127.0.0.1", 4000, p1), Envelope("127.0.0.10", 4000, p2)}
        << QStringList{"127.0.0.1/4000", "127.0.0.10/4000"} << QStringList{"01@0", "02@1"};
    QTest::newRow("empty datagram")
        << QList<QByteArray>{QByteArray()} << QStringList{"/0"} << QStringList{};
    QTest::newRow("header without payload") << QList<QByteArray>{Envelope("10.0.0.5", 5000, {})}
                                            << QStringList{"10.0.0.5/0"} << QStringList{};
    QTest::newRow("address without NUL")
        << QList<QByteArray>{"10.0.0.5"} << QStringList{"10.0.0.5/0"} << QStringList{};
    QTest::newRow("header only, then a request from the same address")
        << QList<QByteArray>{Envelope("10.0.0.5", 5000, {}), Envelope("10.0.0.5", 5000, p1)}
        << QStringList{"10.0.0.5/0", "10.0.0.5/5000"} << QStringList{"01@1"};
    QTest::newRow("empty address with a port")
        << QList<QByteArray>{Envelope("", 5000, p1)} << QStringList{"/5000"} << QStringList{"01@0"};
}

// Every queued request is counted once and traced as "<<" then ">>"; a dropped one leaves the
// counters, the panels and the log as they were.
void TestIntake::registry() {
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(QStringList, registry);
    QFETCH(QStringList, queued);
    Gateway g;

    QVERIFY2(g.Deliver(datagrams), Gateway::NotHandled);

    QCOMPARE(g.Registry(), registry);
    QCOMPARE(g.Queued(), queued);
    const qsizetype n = queued.size();
    QCOMPARE(g.Form.PortRecCount, n);
    QCOMPARE(g.Form.TxSentCount, n);
    QStringList panels = BareNames;
    if (n > 0) {
        panels[0] = QStringLiteral("TxSent %1").arg(n);
        panels[2] = QStringLiteral("PortRec %1").arg(n);
    }
    QCOMPARE(g.Panels(), panels);
    QStringList log;
    for (const QString& q : queued) {
        const QString hex =
            LogHex(QByteArray::fromHex(q.section(QLatin1Char('@'), 0, 0).toLatin1()));
        log << QStringLiteral("<< 127.0.0.1 3777 ") + hex << QStringLiteral(">> ") + hex;
    }
    QCOMPARE(g.Form.DebugLog->Lines(), log);
}

// The largest payload (empty address, 128 bytes in all) is queued whole, but both trace lines
// stop at 255 characters: the port line after 79 whole bytes, the ">>" line after 84.
void TestIntake::longPayloadTracesAreCut() {
    Gateway g;
    const QByteArray payload = Counting(124, 0x80);
    const QByteArray datagram = Envelope("", 6000, payload);
    QCOMPARE(datagram.size(), 128);

    QVERIFY2(g.Deliver({datagram}), Gateway::NotHandled);

    QCOMPARE(g.Queued(), QStringList{QString::fromLatin1(payload.toHex()) + "@0"});
    const QStringList lines = g.Form.DebugLog->Lines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("<< 127.0.0.1 3777 ") + LogHex(payload.left(79)));
    QCOMPARE(lines[0].size(), 255);
    QCOMPARE(lines[1], QStringLiteral(">> ") + LogHex(payload.left(84)));
    QCOMPARE(lines[1].size(), 255);
}

void TestIntake::onlyFirst128BytesCount() {
    Gateway g;
    const QByteArray payload = Counting(187);
    const QByteArray datagram = Envelope("127.0.0.1", 4000, payload);
    QCOMPARE(datagram.size(), 200);

    QVERIFY2(g.Deliver({datagram}), Gateway::NotHandled);

    QCOMPARE(g.Registry(), QStringList{"127.0.0.1/4000"});
    QCOMPARE(g.Queued(), QStringList{QString::fromLatin1(payload.left(128 - 13).toHex()) + "@0"});
}

void TestIntake::oversizedDatagram_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("handled");
    QTest::newRow("8192 bytes: fits the receive buffer") << 8192 << true;
    QTest::newRow("8193 bytes") << 8193 << false;
    QTest::newRow("60000 bytes") << 60000 << false;
}

// A datagram too long for the receive buffer never reaches intake; the next one is served.
void TestIntake::oversizedDatagram() {
    QFETCH(int, size);
    QFETCH(bool, handled);
    Gateway g;
    const QByteArray big = Envelope("10.0.0.9", 9000, QByteArray(size - 12, '\x55'));
    QCOMPARE(big.size(), size);

    QVERIFY2(g.Deliver({big, Envelope("10.0.0.5", 5000, Hex("01"))}), Gateway::NotHandled);

    if (handled) {
        QCOMPARE(g.Registry(), (QStringList{"10.0.0.9/9000", "10.0.0.5/5000"}));
        QCOMPARE(g.Queued(), (QStringList{QString(2 * 116, QLatin1Char('5')) + "@0", "01@1"}));
    } else {
        QCOMPARE(g.Registry(), QStringList{"10.0.0.5/5000"});
        QCOMPARE(g.Queued(), QStringList{"01@0"});
    }
    QCOMPARE(g.Form.PortRecCount, handled ? 2 : 1);
    QCOMPARE(g.Form.DebugLog->Lines().size(), handled ? 4 : 2);
}

void TestIntake::countersGoPastInt32() {
    Gateway g;
    g.Form.PortRecCount = INT32_MAX;
    g.Form.TxSentCount = INT32_MAX;

    QVERIFY2(g.Deliver({Envelope("10.0.0.5", 5000, Hex("01"))}), Gateway::NotHandled);

    QCOMPARE(g.Form.StatusBar1->PanelText(2), QStringLiteral("PortRec 2147483648"));
    QCOMPARE(g.Form.StatusBar1->PanelText(0), QStringLiteral("TxSent 2147483648"));
}

QTEST_MAIN(TestIntake)
#include "tst_intake.moc"
