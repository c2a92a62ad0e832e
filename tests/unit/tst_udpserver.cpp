#include "RemoteDevice.h"
#include "TestUdp.h"
#include "platform/UdpServer.h"

#include <QTest>
#include <QUdpSocket>

#include <stdexcept>

// ApplyLocal restarts the server that listens on port 3776; LocalPort only labels the replies.
class TestRemoteDeviceServer : public QObject {
    Q_OBJECT
private slots:
    void applyLocalKeepsListeningOn3776();
    void applyLocalRaisesBindFailure();
};

void TestRemoteDeviceServer::applyLocalKeepsListeningOn3776() {
    // The server as the window's layout makes it: one binding, active from load.
    TUdpServer server;
    server.Bindings = {{QHostAddress(QHostAddress::AnyIPv4), 3776}};
    QStringList received;
    server.OnUDPRead = [&](TUdpServer*, QIODevice& data, const TUdpServer::Binding&) {
        received << QString::fromLatin1(data.readAll());
    };
    // Fails while another program holds the port.
    QVERIFY_THROWS_NO_EXCEPTION(server.SetActive(true));

    TRemoteDevice device;
    device.Server = &server;
    device.LocalIP = "127.0.0.1";
    device.LocalPort = 3777;
    QVERIFY_THROWS_NO_EXCEPTION(device.ApplyLocal());
    QVERIFY(server.Active());
    QCOMPARE(server.DefaultPort, 3777);
    QCOMPARE(server.Bindings.size(), 1);

    TestClient client;
    client.Send("to 3777", 3777);
    client.Send("to 3776", 3776);
    QTRY_VERIFY_WITH_TIMEOUT(received.contains("to 3776"), 10000);
    QTest::qWait(100); // a datagram on 3777, had it been received, would be handled by now
    QCOMPARE(received, QStringList{"to 3776"});

    // Nothing of the server's holds 3777.
    QUdpSocket probe;
    QVERIFY2(
        probe.bind(QHostAddress(QHostAddress::AnyIPv4), 3777, QAbstractSocket::DontShareAddress),
        qPrintable(probe.errorString()));
}

void TestRemoteDeviceServer::applyLocalRaisesBindFailure() {
    QUdpSocket holder;
    QVERIFY2(
        holder.bind(QHostAddress(QHostAddress::AnyIPv4), 3776, QAbstractSocket::DontShareAddress),
        qPrintable(holder.errorString()));
    TUdpServer server;
    server.Bindings = {{QHostAddress(QHostAddress::AnyIPv4), 3776}};
    TRemoteDevice device;
    device.Server = &server;
    device.LocalPort = 3777;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, device.ApplyLocal());
    QVERIFY(!server.Active());
}

QTEST_GUILESS_MAIN(TestRemoteDeviceServer)
#include "tst_remotedevice_server.moc"
