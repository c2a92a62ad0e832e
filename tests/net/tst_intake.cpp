// Request intake on the road in: datagrams go to UDP port 3776 on loopback and the test reads
// the registry, the queue, the panels and the debug log of a real window. The bus worker is
// stopped first, so every request stays in the queue to be looked at and no resend line mixes
// into the log. The rules of intake itself are the exchange's, tested without a socket.

#include "CommThread.h"
#include "Exchange.h"
#include "MyMsgQueue.h"
#include "Quorvane1.h"
#include "TestPty.h"
#include "TestUdp.h"
#include "platform/LogView.h"
#include "platform/StatusBar.h"
#include "platform/UiStep.h"

#include <QtTest>

namespace {

const QStringList BareNames = {"TxSent", "RxRec", "PortRec", "PortTx"};

// A gateway on a pseudo-terminal, with its bus worker stopped.
class Gateway {
public:
    Gateway() : Form({Pty.Argument()}) {
        BusWorker->requestInterruption();
        JoinKeepingUiAlive(BusWorker);
    }

    // Sends the datagrams and returns once intake has queued `queued` requests in all (it
    // takes datagrams in the order they arrive). False when they never show up.
    bool Deliver(const QList<QByteArray>& datagrams, int queued) {
        for (const QByteArray& d : datagrams)
            Client.Send(d);
        return QTest::qWaitFor([&] { return Form.Exchange->Queue().Count() >= queued; }, 10000);
    }

    // The registry as "address/port" texts, in index order.
    QStringList Registry() const {
        QStringList out;
        for (const TPeerEntry& e : Form.Exchange->PeerList().Entries())
            if (e.Holders > 0) out << e.IP.ToLatin1() + QLatin1Char('/') + QString::number(e.Port);
        return out;
    }

    // The queue from oldest to newest as "payload in hex@peer index" texts.
    QStringList Queued() const {
        QStringList out;
        for (const TMyMsg* m = Form.Exchange->Queue().First(); m; m = m->Next())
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

    static constexpr const char* NotHandled = "intake never queued the requests sent";
};

} // namespace

class TestIntake : public QObject {
    Q_OBJECT
private slots:
    void workedExample();
    void oversizedDatagram_data();
    void oversizedDatagram();
};

void TestIntake::workedExample() {
    Gateway g;
    QCOMPARE(g.Panels(), BareNames);

    QVERIFY2(g.Deliver({RequestDatagram("127.0.10.5", 5000, Hex("011020"))}, 1),
             Gateway::NotHandled);

    QCOMPARE(g.Registry(), QStringList{"127.0.10.5/5000"});
    QCOMPARE(g.Queued(), QStringList{"011020@0"});
    QCOMPARE(g.Form.Exchange->Queue().First()->Len(), 3);
    QCOMPARE(g.Panels(), (QStringList{"TxSent 1", "RxRec", "PortRec 1", "PortTx"}));
    QCOMPARE(g.Form.DebugLog->Lines(),
             (QStringList{"<< 127.0.0.1 3777 01 10 20 ", ">> 01 10 20 "}));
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
    // The header: the reply address, its NUL, the port's two bytes and the separator.
    const QByteArray address = "127.0.10.9";
    const qsizetype header = address.size() + 4;
    const QByteArray big = RequestDatagram(address, 9000, QByteArray(size - header, '\x55'));
    QCOMPARE(big.size(), size);

    QVERIFY2(g.Deliver({big, RequestDatagram("127.0.10.5", 5000, Hex("01"))}, handled ? 2 : 1),
             Gateway::NotHandled);

    if (handled) {
        QCOMPARE(g.Registry(), (QStringList{"127.0.10.9/9000", "127.0.10.5/5000"}));
        QCOMPARE(g.Queued(),
                 (QStringList{QString(2 * (128 - header), QLatin1Char('5')) + "@0", "01@1"}));
    } else {
        QCOMPARE(g.Registry(), QStringList{"127.0.10.5/5000"});
        QCOMPARE(g.Queued(), QStringList{"01@0"});
    }
    QCOMPARE(g.Form.Exchange->PortRecCount, handled ? 2 : 1);
    QCOMPARE(g.Form.DebugLog->Lines().size(), handled ? 4 : 2);
}

QTEST_MAIN(TestIntake)
#include "tst_intake.moc"
