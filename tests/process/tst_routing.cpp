// Each reply reaches the client that asked, and nothing a client or a device does stalls the
// bus: the real gateway binary, clients on loopback UDP, the device on a pseudo-terminal (the
// test's own, or quorvane-sim), and in its private namespace a name server the test plays.

#include "Builders.h"
#include "DnsStub.h"
#include "Processes.h"
#include "TestPty.h"
#include "UdpClient.h"
#include "Wait.h"

#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

namespace {

// The device's answer frame: SYN, STX, LEN, data.
QByteArray Answer(const QByteArray& data) {
    return QByteArray("\x16\x02", 2) + char(2 + data.size()) + data;
}

// The reply datagram a client gets for that answer.
QByteArray ReplyTo(const QByteArray& data) {
    return ReplyDatagram(Answer(data).mid(1));
}

bool StartOn(GatewayProcess& gw, const TestPty& device) {
    return gw.Start({device.Argument()}) && gw.WaitBound(20000);
}

} // namespace

class TestRouting : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void slowDeviceAnswersEveryWrite();
    void writeLimitWithSlowDevice();
    void undeliverableReplyFreesTheBus_data();
    void undeliverableReplyFreesTheBus();
    void slowNameHoldsUpNothing();
    void nameThatNeverAnswers();
    void deadNamesHoldUpNoOtherName();
    void oneSendersNamesRefuseNoOtherSender();
    void fiftySlowSendersCostTheirOwnRepliesOnly_data();
    void fiftySlowSendersCostTheirOwnRepliesOnly();

private:
    DnsStub Names;
};

void TestRouting::initTestCase() {
    if (!Names.Running())
        QSKIP("needs a namespace of its own with a name server on 127.0.0.1 (tests/isolated)");
}

// A device slower than the reply timeout (by half a timeout, so each request is resent however
// busy the machine) answers the request and its resend. The second answer is nobody's: each
// client gets its own data or none, never the previous client's.
void TestRouting::slowDeviceAnswersEveryWrite() {
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("--turnaround"), QStringLiteral("1500")}));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device}) && gw.WaitBound(20000));

    UdpClient clients[4];
    const QByteArray payloads[4] = {Hex("C1"), Hex("C2 C2"), Hex("C3 C3 C3"), Hex("C4")};
    for (int i = 0; i < 4; ++i)
        clients[i].SendRequest(payloads[i]);

    for (int i = 0; i < 4; ++i) {
        const std::optional<QByteArray> reply = clients[i].Receive(30000);
        QVERIFY2(reply, qPrintable(QStringLiteral("client %1 got no reply").arg(i + 1)));
        QCOMPARE(reply->toHex(' '), ReplyTo(payloads[i]).toHex(' '));
    }
    // Every request was answered twice; none of the second answers went anywhere.
    QVERIFY(WaitUntil([&] { return sim.Requests() >= 8; }, 10000));
    for (UdpClient& c : clients)
        QCOMPARE(c.Receive(1500), std::nullopt);
}

// A device that answers every write later than the reply timeout, with a write limit: each
// request is dropped before its answers come, and the answers reach nobody, not the client
// whose request went out next (a machine so loaded that the first answer comes before the drop
// gives it to its own client). The operator hears that the device is slower than the timeout.
void TestRouting::writeLimitWithSlowDevice() {
    SimProcess sim;
    QVERIFY(sim.Start({QStringLiteral("--turnaround"), QStringLiteral("1200")}));
    GatewayProcess gw;
    QVERIFY(gw.Start({"-c" + sim.Device, "--max-writes", "2", "--reply-timeout", "500"}) &&
            gw.WaitBound(20000));

    UdpClient clients[3];
    QByteArray payloads[3];
    for (int i = 0; i < 3; ++i) {
        payloads[i] = QByteArray(i + 1, char(0xC1 + i));
        clients[i].SendRequest(payloads[i]);
    }
    const auto dropped = [&gw] {
        return gw.CountOut(
            [](const QString& l) { return l.startsWith("! no reply after 2 writes"); });
    };
    // Until each request has ended, dropped or (wrongly) answered; after that, nothing waits for
    // an answer that a late one could be taken for.
    QStringList received;
    QStringList foreign;
    QVERIFY(WaitUntil(
        [&] {
            for (int i = 0; i < 3; ++i)
                while (const std::optional<QByteArray> got = clients[i].Receive(0)) {
                    const QString line =
                        QStringLiteral("client %1: %2").arg(i).arg(got->toHex(' '));
                    received << line;
                    if (*got != ReplyTo(payloads[i])) foreign << line;
                }
            return dropped() + received.size() >= 3;
        },
        60000));
    QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(u'\n')));
    QCOMPARE(dropped() + received.size(), 3);
    QVERIFY(dropped() >= 1);
    for (UdpClient& c : clients)
        QCOMPARE(c.Receive(1500), std::nullopt);
    QVERIFY(gw.WaitOut([](const QString& l) { return l.startsWith("! late answer to 127.0.0.1 "); },
                       10000));
    QVERIFY(gw.WaitErr([](const QString& l) { return l.contains("set --reply-timeout above"); },
                       10000));
}

void TestRouting::undeliverableReplyFreesTheBus_data() {
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("portZero");

    QTest::newRow("reply port 0") << QByteArray("127.0.0.1") << true;
    QTest::newRow("a name that does not exist") << QByteArray("no-such-host.test") << false;
}

// A reply that cannot be sent completes its request all the same: it is never written again,
// the rest of the read goes with it, and the next client's request goes out next.
void TestRouting::undeliverableReplyFreesTheBus() {
    QFETCH(QByteArray, address);
    QFETCH(bool, portZero);
    TestPty device;
    GatewayProcess gw;
    QVERIFY(StartOn(gw, device));
    UdpClient a, b;

    a.Send(RequestDatagram(address, portZero ? 0 : a.Port(), Hex("A1")));
    QVERIFY(device.WaitFor(Hex("A1"), 10000));
    b.SendRequest(Hex("B2"));
    // A's reply, and in the same read the start of a frame that must not become B's reply.
    device.Write(Answer(Hex("AA")) + Answer(Hex("BB")));

    QVERIFY(device.WaitFor(Hex("B2"), 10000));
    QCOMPARE(device.Seen().toHex(' '), Hex("A1 B2").toHex(' '));
    device.Write(Answer(Hex("CC")));
    QCOMPARE(b.Receive(10000).value_or(QByteArray()).toHex(' '), ReplyTo(Hex("CC")).toHex(' '));

    const QString to = QString::fromLatin1(address) + QLatin1Char(' ');
    QVERIFY(gw.WaitOut([&](const QString& l) { return l.startsWith("! reply to " + to); }, 10000));
    QVERIFY(gw.WaitErr([&](const QString& l) { return l.contains("reply to " + to); }, 10000));
    const QString bLine = QStringLiteral(">> 127.0.0.1 %1 02 03 CC ").arg(b.Port());
    QVERIFY(gw.WaitOut([&](const QString& l) { return l == bLine; }, 10000));
    QCOMPARE(gw.CountOut([](const QString& l) { return l.startsWith(QLatin1String(">> 1")); }), 1);
    QCOMPARE(a.Receive(200), std::nullopt);
    QVERIFY(gw.Running());
}

// A's reply address takes longer to look up than the reply timeout. Meanwhile B's request goes
// out and is answered, A's request is never written again, and A gets its reply once its name
// is known. The name answers well within the resolver's first try (a second, which a loaded
// machine may stretch), so one query.
void TestRouting::slowNameHoldsUpNothing() {
    Names.Answer("slow.test", 0x7F000001u, 650);
    TestPty device;
    GatewayProcess gw;
    QVERIFY(gw.Start({device.Argument(), "--reply-timeout", "500"}) && gw.WaitBound(20000));
    UdpClient a, b;

    a.Send(RequestDatagram("slow.test", a.Port(), Hex("A1")));
    QVERIFY(device.WaitFor(Hex("A1"), 10000));
    b.SendRequest(Hex("B2"));
    device.Write(Answer(Hex("AA")));

    QVERIFY(device.WaitFor(Hex("B2"), 10000));
    device.Write(Answer(Hex("BB")));
    QCOMPARE(b.Receive(10000).value_or(QByteArray()).toHex(' '), ReplyTo(Hex("BB")).toHex(' '));
    QCOMPARE(a.Receive(10000).value_or(QByteArray()).toHex(' '), ReplyTo(Hex("AA")).toHex(' '));
    QCOMPARE(Names.Queries("slow.test"), 1);
    QCOMPARE(device.Seen().toHex(' '), Hex("A1 B2").toHex(' '));
    const QString aLine = QStringLiteral(">> slow.test %1 02 03 AA ").arg(a.Port());
    QVERIFY(gw.WaitOut([&](const QString& l) { return l == aLine; }, 10000));
}

// A name whose server never answers: the bus and intake go on, and the gateway ends on SIGTERM
// without waiting for the lookup.
void TestRouting::nameThatNeverAnswers() {
    Names.Answer("dead.test", std::nullopt);
    TestPty device;
    GatewayProcess gw;
    QVERIFY(StartOn(gw, device));
    UdpClient a, b;

    a.Send(RequestDatagram("dead.test", a.Port(), Hex("A1")));
    QVERIFY(device.WaitFor(Hex("A1"), 10000));
    device.Write(Answer(Hex("AA")));
    QVERIFY(WaitUntil([&] { return Names.Queries("dead.test") > 0; }, 10000));
    b.SendRequest(Hex("B2"));
    QVERIFY(device.WaitFor(Hex("B2"), 10000));
    device.Write(Answer(Hex("BB")));
    QCOMPARE(b.Receive(10000).value_or(QByteArray()).toHex(' '), ReplyTo(Hex("BB")).toHex(' '));

    // The lookup is still waiting for its server (a second a try, twice).
    gw.Signal(SIGTERM);
    QCOMPARE(gw.WaitExit(10000), 0);
    QCOMPARE(a.Receive(0), std::nullopt);
}

// Many replies wait for names whose server never answers; then a client's reply waits for a name
// that answers at once. Its lookup waits neither for theirs nor for a place behind all of them,
// and its reply comes within a bound far below what those names once cost it (a minute here).
void TestRouting::deadNamesHoldUpNoOtherName() {
    SimProcess sim;
    QVERIFY(sim.Start({}));
    GatewayProcess gw;
    QVERIFY(gw.Start({QStringLiteral("-c") + sim.Device}) && gw.WaitBound(20000));
    UdpClient a, b;
    constexpr int DeadNames = 24;
    for (int i = 0; i < DeadNames; ++i) {
        const std::string name = "dead" + std::to_string(i) + ".many.test";
        Names.Answer(name, std::nullopt);
        a.Send(RequestDatagram(QByteArray::fromStdString(name), a.Port(), Hex("A0")));
    }
    // The device has answered every one of them: their replies wait for their names.
    QVERIFY(WaitUntil([&] { return sim.Requests() >= DeadNames; }, 60000));

    Names.Answer("live.many.test", 0x7F000001u);
    QElapsedTimer clock;
    clock.start();
    b.Send(RequestDatagram("live.many.test", b.Port(), Hex("B1 B2")));
    const std::optional<QByteArray> reply = b.Receive(20000);
    QVERIFY2(reply, qPrintable(QStringLiteral("no reply after %1 ms").arg(clock.elapsed())));
    QCOMPARE(reply->toHex(' '), ReplyTo(Hex("B1 B2")).toHex(' '));
    QCOMPARE(Names.Queries("live.many.test"), 1);
}

// One sender's replies to names that never answer, ten times its share of the replies waiting
// for names, then another sender's reply to a name: that one is taken, not refused for want of a
// place, and arrives. A fast line and the event timing put all of the first sender's replies in
// waiting at once.
void TestRouting::oneSendersNamesRefuseNoOtherSender() {
    SimProcess sim;
    QVERIFY(sim.Start({"--baud", "115200", "--turnaround", "0"}));
    GatewayProcess gw;
    QVERIFY(gw.Start({"-c" + sim.Device, "--baud", "115200", "--timing", "event"}) &&
            gw.WaitBound(20000));
    UdpClient a;
    UdpClient b(QHostAddress(QStringLiteral("127.0.0.2")));
    constexpr int Replies = 1000;
    for (int i = 0; i < 4; ++i)
        Names.Answer("dead" + std::to_string(i) + ".share.test", std::nullopt);
    for (int i = 0; i < Replies; ++i) {
        const QByteArray name = "dead" + QByteArray::number(i % 4) + ".share.test";
        a.Send(RequestDatagram(name, a.Port(), Hex("A0")));
    }
    QVERIFY(WaitUntil([&] { return sim.Requests() >= Replies; }, 60000));

    Names.Answer("b.share.test", 0x7F000002u);
    b.Send(RequestDatagram("b.share.test", b.Port(), Hex("B1")));
    const std::optional<QByteArray> reply = b.Receive(20000);
    const QStringList refused = gw.Out().filter(QStringLiteral("! reply to b.share.test"));
    QVERIFY2(reply, qPrintable(refused.join(QLatin1Char('\n'))));
    QCOMPARE(reply->toHex(' '), ReplyTo(Hex("B1")).toHex(' '));
    QVERIFY(refused.isEmpty());
}

void TestRouting::fiftySlowSendersCostTheirOwnRepliesOnly_data() {
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("in /etc/hosts") << QByteArray("localhost");
    QTest::newRow("a server that answers at once") << QByteArray("live.fifty.test");
}

// Fifty senders, each with ten replies waiting for names whose server never answers; then
// another client's reply waits for a name that /etc/hosts or its server answers at once. It goes
// out before the first of theirs times out: slow names cost their own replies only.
void TestRouting::fiftySlowSendersCostTheirOwnRepliesOnly() {
    QFETCH(QByteArray, host);
    SimProcess sim;
    QVERIFY(sim.Start({"--baud", "115200", "--turnaround", "0"}));
    GatewayProcess gw;
    QVERIFY(gw.Start({"-c" + sim.Device, "--baud", "115200", "--timing", "event"}) &&
            gw.WaitBound(20000));
    constexpr int Senders = 50;
    constexpr int EachSends = 10;
    std::vector<std::unique_ptr<UdpClient>> senders;
    for (int s = 0; s < Senders; ++s) {
        senders.push_back(std::make_unique<UdpClient>(QHostAddress(0x7F000101u + quint32(s))));
        for (int i = 0; i < EachSends; ++i) {
            const std::string name =
                "dead" + std::to_string(i) + ".s" + std::to_string(s) + ".fifty.test";
            Names.Answer(name, std::nullopt);
            senders.back()->Send(RequestDatagram(QByteArray::fromStdString(name),
                                                 senders.back()->Port(), Hex("A0")));
        }
    }
    QVERIFY(WaitUntil([&] { return sim.Requests() >= Senders * EachSends; }, 60000));

    Names.Answer("live.fifty.test", 0x7F000001u);
    // On 127.0.0.1, where both names lead.
    UdpClient honest;
    honest.Send(RequestDatagram(host, honest.Port(), Hex("B1 B2")));
    const std::optional<QByteArray> reply = honest.Receive(20000);
    QVERIFY(reply);
    QCOMPARE(reply->toHex(' '), ReplyTo(Hex("B1 B2")).toHex(' '));
    // The log has the events in the order they happened.
    const auto timedOut = [](const QString& l) {
        return l.startsWith(QLatin1String("! reply to dead")) &&
               l.contains(QLatin1String("name lookup timed out"));
    };
    QVERIFY(gw.WaitOut(timedOut, 20000));
    const QStringList out = gw.Out();
    const QString sent = ">> " + QString::fromLatin1(host) + ' ' + QString::number(honest.Port()) +
                         QStringLiteral(" 02 04 B1 B2 ");
    const qsizetype sentAt = out.indexOf(sent);
    const qsizetype firstTimeout = std::find_if(out.begin(), out.end(), timedOut) - out.begin();
    QVERIFY2(sentAt >= 0, qPrintable(sent));
    QVERIFY2(sentAt < firstTimeout, qPrintable(out.mid(firstTimeout, 3).join(u'\n')));
}

QTEST_MAIN(TestRouting)
#include "tst_routing.moc"
