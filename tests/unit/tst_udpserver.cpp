// The gateway's UDP server on port 3776 and the reply sender, on loopback in the test's own
// network namespace: where the server listens, that a restart keeps a healthy socket, what
// reaches the handler and with which sender, and that each reply leaves from a socket of its
// own, or from the server's when asked, to the address and port given. The reply envelope
// itself is the core's.

#include "Builders.h"
#include "ReplySender.h"
#include "UdpClient.h"
#include "UdpServer.h"

#include <QSet>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

constexpr quint16 ServerPort = 3776;
constexpr uint32_t Loopback = 0x7F000001u;

// What reached the server's handler, in order.
struct Heard {
    explicit Heard(UdpServer& server) {
        server.OnDatagram = [this](QByteArrayView datagram, std::optional<uint32_t> sender) {
            Datagrams << datagram.toByteArray();
            Senders << sender;
        };
    }
    QList<QByteArray> Datagrams;
    QList<std::optional<uint32_t>> Senders;
};

// The server as the gateway makes it with its defaults: port 3776 on every IPv4 address.
void AsTheGatewayMakesIt(UdpServer& server) {
    server.Bindings = {{QHostAddress(QHostAddress::AnyIPv4), ServerPort}};
}

// What SetActive or Restart threw, or an empty text.
QString BindError(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::runtime_error& e) {
        return QString::fromLocal8Bit(e.what());
    }
    return {};
}

// Whether another program could take the port on every address now.
bool PortFree(quint16 port) {
    QUdpSocket probe;
    return probe.bind(QHostAddress(QHostAddress::AnyIPv4), port, QAbstractSocket::DontShareAddress);
}

} // namespace

class TestUdpServer : public QObject {
    Q_OBJECT
private slots:
    void withoutBindingsListensOnAllAddresses();
    void restartKeepsAHealthySocket();
    void bindFailureIsReportedAndRestartBindsLater();
    void datagramsReachTheHandler_data();
    void datagramsReachTheHandler();
    void tooLongIsCountedNotHandedOn_data();
    void tooLongIsCountedNotHandedOn();
    void replyArrivesWhole_data();
    void replyArrivesWhole();
    void replyGoesToTheNamedPortFromAPortOfItsOwn();
    void replyAfterAFailedOneArrives();
    void replyFromTheServersSocketReachesAConnectedClient();
    void replyFromAServerThatDoesNotListenSaysWhy();
    void failedReplySaysWhy_data();
    void failedReplySaysWhy();
};

// A server without bindings binds its default port on 0.0.0.0, so a datagram to any local
// address reaches it, and holds the port alone.
void TestUdpServer::withoutBindingsListensOnAllAddresses() {
    UdpServer server;
    server.DefaultPort = ServerPort;
    Heard heard(server);
    QVERIFY(!server.Active());
    QCOMPARE(BindError([&] { server.SetActive(true); }), QString());
    QVERIFY(server.Active());
    QVERIFY(server.Healthy());
    QCOMPARE(server.Bindings.size(), 1);
    QCOMPARE(server.Bindings[0].Address, QHostAddress(QHostAddress::AnyIPv4));
    QCOMPARE(server.Bindings[0].Port, ServerPort);
    QVERIFY(!PortFree(ServerPort));

    const UdpClient sender;
    QVERIFY(sender.Send("to 127.0.0.1"));
    QVERIFY(sender.SendTo("to 127.0.0.2", QHostAddress(QStringLiteral("127.0.0.2")), ServerPort));
    QTRY_COMPARE_WITH_TIMEOUT(heard.Datagrams.size(), 2, 10000);
    std::sort(heard.Datagrams.begin(), heard.Datagrams.end());
    QCOMPARE(heard.Datagrams, (QList<QByteArray>{"to 127.0.0.1", "to 127.0.0.2"}));

    server.SetActive(false);
    QVERIFY(!server.Active());
    QVERIFY(PortFree(ServerPort));
}

// Restarting a healthy server keeps its socket: a datagram the system took before the restart
// is still read after it. The default port applies only to a server without bindings: nothing
// of the server's holds it.
void TestUdpServer::restartKeepsAHealthySocket() {
    UdpServer server;
    AsTheGatewayMakesIt(server);
    server.DefaultPort = 3777;
    Heard heard(server);
    QCOMPARE(BindError([&] { server.SetActive(true); }), QString());
    const UdpClient sender;
    QVERIFY(sender.Send("before the restart"));

    QCOMPARE(BindError([&] { server.Restart(); }), QString());
    QVERIFY(server.Active());
    QVERIFY(server.Healthy());
    QCOMPARE(server.Bindings.size(), 1);
    QVERIFY(sender.Send("to 3777", 3777));
    QVERIFY(sender.Send("after the restart"));
    QTRY_COMPARE_WITH_TIMEOUT(heard.Datagrams.size(), 2, 10000);
    QCOMPARE(heard.Datagrams, (QList<QByteArray>{"before the restart", "after the restart"}));
    QVERIFY(PortFree(3777));
    QVERIFY(!PortFree(ServerPort));
}

// Another program holds the port: binding fails with the system's words and leaves the server
// inactive, and so does a restart while the port is taken. Once it is free, a restart binds.
void TestUdpServer::bindFailureIsReportedAndRestartBindsLater() {
    const QString inUse =
        QStringLiteral("Could not bind socket. 0.0.0.0:3776: The bound address is already in use");
    auto holder = std::make_unique<QUdpSocket>();
    QVERIFY2(holder->bind(QHostAddress(QHostAddress::AnyIPv4), ServerPort,
                          QAbstractSocket::DontShareAddress),
             qPrintable(holder->errorString()));
    UdpServer server;
    AsTheGatewayMakesIt(server);
    Heard heard(server);
    QCOMPARE(BindError([&] { server.SetActive(true); }), inUse);
    QVERIFY(!server.Active());
    QVERIFY(!server.Healthy());
    QCOMPARE(BindError([&] { server.Restart(); }), inUse);
    QVERIFY(!server.Active());

    holder.reset();
    QCOMPARE(BindError([&] { server.Restart(); }), QString());
    QVERIFY(server.Active());
    QVERIFY(server.Healthy());
    const UdpClient sender;
    QVERIFY(sender.Send("bound at last"));
    QTRY_COMPARE_WITH_TIMEOUT(heard.Datagrams, QList<QByteArray>{"bound at last"}, 10000);
}

void TestUdpServer::datagramsReachTheHandler_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<uint>("sender");
    QTest::addColumn<QByteArray>("datagram");
    const QByteArray request = RequestDatagram("127.0.0.1", 5000, Hex("01 10 20"));
    QTest::newRow("request from 127.0.0.1") << "127.0.0.1" << 0x7F000001u << request;
    QTest::newRow("request from 127.0.0.2") << "127.0.0.2" << 0x7F000002u << request;
    QTest::newRow("from 127.1.2.3") << "127.1.2.3" << 0x7F010203u << QByteArray("x");
    QTest::newRow("all byte values") << "127.0.0.1" << 0x7F000001u << Counting(256);
    QTest::newRow("empty") << "127.0.0.1" << 0x7F000001u << QByteArray();
    QTest::newRow("8192 bytes, the largest") << "127.0.0.1" << 0x7F000001u << Counting(8192);
}

// Each datagram reaches the handler whole, with the IPv4 address it came from.
void TestUdpServer::datagramsReachTheHandler() {
    QFETCH(QString, from);
    QFETCH(uint, sender);
    QFETCH(QByteArray, datagram);
    UdpServer server;
    AsTheGatewayMakesIt(server);
    Heard heard(server);
    server.SetActive(true);
    const UdpClient client{QHostAddress(from)};
    QVERIFY(client.Port() != 0);
    QVERIFY(client.Send(datagram));
    QTRY_COMPARE_WITH_TIMEOUT(heard.Datagrams.size(), 1, 10000);
    QCOMPARE(heard.Datagrams[0].size(), datagram.size());
    QVERIFY(heard.Datagrams[0] == datagram);
    QCOMPARE(heard.Senders[0], std::optional<uint32_t>(sender));
    QCOMPARE(server.TooLong(), quint64(0));
}

void TestUdpServer::tooLongIsCountedNotHandedOn_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("a byte over 8192") << 8193;
    QTest::newRow("9000 bytes") << 9000;
    QTest::newRow("the largest UDP datagram") << 65507;
}

// A datagram longer than the server's buffer is counted and thrown away, never handed on cut
// short; the next one is handed on as ever.
void TestUdpServer::tooLongIsCountedNotHandedOn() {
    QFETCH(int, size);
    UdpServer server;
    AsTheGatewayMakesIt(server);
    Heard heard(server);
    server.SetActive(true);
    const UdpClient sender;
    QVERIFY(sender.Send(QByteArray(size, 'L')));
    QVERIFY(sender.Send("after"));
    QTRY_COMPARE_WITH_TIMEOUT(heard.Datagrams.size(), 1, 10000);
    QCOMPARE(heard.Datagrams, QList<QByteArray>{"after"});
    QCOMPARE(server.TooLong(), quint64(1));
}

void TestUdpServer::replyArrivesWhole_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::newRow("worked example, 18 bytes")
        << Hex("31 32 37 2E 30 2E 30 2E 31 00 C1 0E 00 02 05 AA BB CC");
    QTest::newRow("empty frame, 13 bytes") << Hex("31 32 37 2E 30 2E 30 2E 31 00 C1 0E 00");
    QTest::newRow("255 bytes, the largest reply") << ReplyDatagram(Counting(242));
}

// A reply datagram reaches the address and port given as it was given.
void TestUdpServer::replyArrivesWhole() {
    QFETCH(QByteArray, datagram);
    UdpClient receiver;
    QCOMPARE(ReplySender().Send(Loopback, receiver.Port(), datagram), QString());
    const std::optional<QByteArray> got = receiver.Receive(10000);
    QVERIFY(got);
    QCOMPARE(got->toHex(' '), datagram.toHex(' '));
}

// While the server holds port 3776, the replies leave from a socket of their own, on one port
// of the system's choosing, never from the server's port, and each goes to the port given with
// it, not to one given before.
void TestUdpServer::replyGoesToTheNamedPortFromAPortOfItsOwn() {
    UdpServer server;
    AsTheGatewayMakesIt(server);
    Heard heard(server);
    server.SetActive(true);
    UdpClient a;
    UdpClient b;
    ReplySender replies;
    QSet<quint16> sources;
    quint16 from = 0;

    QCOMPARE(replies.Send(Loopback, a.Port(), "to a"), QString());
    std::optional<QByteArray> got = a.Receive(10000, &from);
    QCOMPARE(got, std::optional<QByteArray>("to a"));
    sources.insert(from);

    QCOMPARE(replies.Send(Loopback, b.Port(), "to b"), QString());
    got = b.Receive(10000, &from);
    QCOMPARE(got, std::optional<QByteArray>("to b"));
    sources.insert(from);

    // A's next datagram is this one, so b's reply did not reach a.
    QCOMPARE(replies.Send(Loopback, a.Port(), "to a again"), QString());
    got = a.Receive(10000, &from);
    QCOMPARE(got, std::optional<QByteArray>("to a again"));
    sources.insert(from);

    // One socket serves them all: no socket is opened and closed for each reply.
    QCOMPARE(sources.size(), 1);
    QVERIFY(!sources.contains(ServerPort));
    QVERIFY(heard.Datagrams.isEmpty());
}

// A reply that fails gives up the socket it tried (it may be what failed): the next leaves from
// a new one, and arrives.
void TestUdpServer::replyAfterAFailedOneArrives() {
    UdpClient receiver;
    ReplySender replies;
    quint16 before = 0;
    quint16 after = 0;
    QCOMPARE(replies.Send(Loopback, receiver.Port(), "first"), QString());
    QCOMPARE(receiver.Receive(10000, &before), std::optional<QByteArray>("first"));
    QVERIFY(!replies.Send(Loopback, receiver.Port(), Counting(70000)).isEmpty());
    QCOMPARE(replies.Send(Loopback, receiver.Port(), "second"), QString());
    QCOMPARE(receiver.Receive(10000, &after), std::optional<QByteArray>("second"));
    QVERIFY(after != ServerPort);
}

// Given the server's socket, a reply comes from port 3776, so a client whose socket is connected
// to the server takes it; the server's socket stays open and keeps reading.
void TestUdpServer::replyFromTheServersSocketReachesAConnectedClient() {
    UdpServer server;
    AsTheGatewayMakesIt(server);
    Heard heard(server);
    server.SetActive(true);
    QVERIFY(server.ReplySocket() >= 0);
    UdpClient connected;
    QVERIFY(connected.ConnectTo(ServerPort));
    ReplySender replies(server.ReplySocket());

    QCOMPARE(replies.Send(Loopback, connected.Port(), "from 3776"), QString());
    quint16 from = 0;
    QCOMPARE(connected.Receive(10000, &from), std::optional<QByteArray>("from 3776"));
    QCOMPARE(from, ServerPort);
    // A fresh socket's reply is not from the port the client is connected to: the system drops
    // it before the client sees it, and the next one from the server is the client's next.
    QCOMPARE(ReplySender().Send(Loopback, connected.Port(), "fresh"), QString());
    QCOMPARE(replies.Send(Loopback, connected.Port(), "again"), QString());
    QCOMPARE(connected.Receive(10000), std::optional<QByteArray>("again"));

    QVERIFY(connected.Send("still heard"));
    QTRY_COMPARE_WITH_TIMEOUT(heard.Datagrams.size(), 1, 10000);
    QCOMPARE(heard.Datagrams, QList<QByteArray>{"still heard"});
}

// A server that does not listen has no socket to send from: the reply says so, no exception.
void TestUdpServer::replyFromAServerThatDoesNotListenSaysWhy() {
    UdpServer server;
    QCOMPARE(server.ReplySocket(), -1);
    UdpClient receiver;
    const QString why = ReplySender(server.ReplySocket()).Send(Loopback, receiver.Port(), "x");
    QVERIFY2(why.startsWith(QStringLiteral("Send to 127.0.0.1:%1 failed: ").arg(receiver.Port())) &&
                 why.contains(QLatin1String("not listening")),
             qPrintable(why));
    QCOMPARE(receiver.Receive(0), std::nullopt);
}

void TestUdpServer::failedReplySaysWhy_data() {
    QTest::addColumn<uint>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("size");
    QTest::newRow("broadcast address") << 0xFFFFFFFFu << 5000 << 18;
    QTest::newRow("port 0") << Loopback << 0 << 18;
    QTest::newRow("larger than a UDP datagram") << Loopback << 5000 << 70000;
}

// A reply the system refuses is no exception: the sender says where it could not go, and why.
void TestUdpServer::failedReplySaysWhy() {
    QFETCH(uint, address);
    QFETCH(int, port);
    QFETCH(int, size);
    const QString dotted = QHostAddress(address).toString();
    QString why;
    QVERIFY_THROWS_NO_EXCEPTION(why = ReplySender().Send(address, quint16(port), Counting(size)));
    const QString prefix = QStringLiteral("Send to %1:%2 failed: ").arg(dotted).arg(port);
    QVERIFY2(why.startsWith(prefix) && why.size() > prefix.size(), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestUdpServer)
#include "tst_udpserver.moc"
