// Request intake on the road in: datagrams go to UDP port 3776 on loopback and the test reads
// the gateway's core, and the panels and the debug log of its window. The reply timeout is long,
// so the request the bus worker takes stays on the bus unanswered, the rest wait in the queue,
// and no resend line mixes into the log. The rules of intake itself are the exchange's, tested
// without a socket.

#include "Builders.h"
#include "Gateway.h"
#include "LogView.h"
#include "MainWindow.h"
#include "Processes.h"
#include "StatusBar.h"
#include "TestPty.h"
#include "UdpClient.h"
#include "Wait.h"

#include <QTest>

namespace {

const QStringList BareNames = {"TxSent", "RxRec", "PortRec", "PortTx"};

Settings OnDevice(const TestPty& pty) {
    // The bus timing the suite runs in (NAME_event runs it in the event timing).
    Settings s = ParseSettings(QStringList{pty.Argument()} + TestTimingArguments()).Values;
    s.ReplyTimeoutMs = 600000;
    return s;
}

// A gateway on a pseudo-terminal with its window.
class Rig {
public:
    Rig() : Config(OnDevice(Pty)), TheGateway(Config), Window(&TheGateway, Config) {
        TheGateway.Start();
    }

    const Exchange& Core() const { return TheGateway.Core(); }

    // Sends the datagrams and returns once intake has taken `taken` requests in all (it takes
    // datagrams in the order they arrive) and the bus worker has put the first on the bus.
    // False when they never show up.
    bool Deliver(const QList<QByteArray>& datagrams, int taken) {
        for (const QByteArray& d : datagrams)
            Client.Send(d);
        return WaitUntil([&] { return Core().PortRecCount >= taken && Core().Bus().OnBus(); });
    }

    // The request on the bus and those queued behind it: "payload in hex@address/port".
    QString OnBus() const {
        const Request* r = Core().Bus().OnBus();
        if (!r) return {};
        return QString::fromLatin1(r->Payload.toHex()) + QLatin1Char('@') +
               QString::fromStdString(r->Target.Host) + QLatin1Char('/') +
               QString::number(r->Target.Port);
    }

    // The clients intake has met, the one seen last first, as "address/port".
    QStringList Clients() const {
        QStringList out;
        for (const ClientStats& c : Core().Stats.Clients())
            out << QString::fromStdString(c.Address) + QLatin1Char('/') + QString::number(c.Port);
        return out;
    }

    QStringList Panels() {
        QStringList out;
        auto* bar = Window.findChild<StatusBar*>(QStringLiteral("Counters"));
        for (int i = 0; i < 4; ++i)
            out << bar->PanelText(i);
        return out;
    }

    QStringList Log() { return Window.findChild<LogView*>(QStringLiteral("Log"))->Lines(); }

    // Waits until the window shows the lines of intake (the gateway sends them at the end of a
    // pass of its event loop).
    QStringList LogOnceShown(int lines) {
        WaitUntil([&] { return Log().size() >= lines; });
        return Log();
    }

    double TooLong() const {
        for (const QByteArray& line : TheGateway.MetricsNow().split('\n'))
            if (line.startsWith("quorvane_datagrams_dropped_total{reason=\"size\"} "))
                return line.mid(line.indexOf(' ') + 1).toDouble();
        return -1;
    }

    TestPty Pty;
    const Settings Config;
    Gateway TheGateway;
    MainWindow Window;
    UdpClient Client;

    static constexpr const char* NotHandled = "intake never took the requests sent";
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
    Rig g;
    QCOMPARE(g.Panels(), BareNames);

    QVERIFY2(g.Deliver({RequestDatagram("127.0.10.5", 5000, Hex("011020"))}, 1), Rig::NotHandled);

    QCOMPARE(g.Clients(), QStringList{"127.0.10.5/5000"});
    QCOMPARE(g.OnBus(), QStringLiteral("011020@127.0.10.5/5000"));
    QCOMPARE(g.Core().Bus().OnBus()->Payload.size(), 3);
    QCOMPARE(g.Core().Queue().Count(), 0);
    QCOMPARE(g.LogOnceShown(2), (QStringList{"<< 127.0.0.1 3777 01 10 20 ", ">> 01 10 20 "}));
    QCOMPARE(g.Panels(), (QStringList{"TxSent 1", "RxRec", "PortRec 1", "PortTx"}));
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
    Rig g;
    // The header: the reply address, its NUL, the port's two bytes and the separator.
    const QByteArray address = "127.0.10.9";
    const qsizetype header = address.size() + 4;
    const QByteArray big = RequestDatagram(address, 9000, QByteArray(size - header, '\x55'));
    QCOMPARE(big.size(), size);

    QVERIFY2(g.Deliver({big, RequestDatagram("127.0.10.5", 5000, Hex("01"))}, handled ? 2 : 1),
             Rig::NotHandled);

    if (handled) {
        // Only the first 128 bytes of a datagram count.
        QCOMPARE(g.Clients(), (QStringList{"127.0.10.5/5000", "127.0.10.9/9000"}));
        QCOMPARE(g.OnBus(), QString(2 * (128 - header), QLatin1Char('5')) + "@127.0.10.9/9000");
        QCOMPARE(g.Core().Queue().Count(), 1);
        QCOMPARE(g.TooLong(), 0.0);
    } else {
        QCOMPARE(g.Clients(), QStringList{"127.0.10.5/5000"});
        QCOMPARE(g.OnBus(), QStringLiteral("01@127.0.10.5/5000"));
        QCOMPARE(g.Core().Queue().Count(), 0);
        QCOMPARE(g.TooLong(), 1.0);
    }
    QCOMPARE(g.Core().PortRecCount, handled ? 2 : 1);
    QCOMPARE(g.LogOnceShown(handled ? 4 : 2).size(), handled ? 4 : 2);
}

QTEST_MAIN(TestIntake)
#include "tst_intake.moc"
