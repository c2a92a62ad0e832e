/*
 * Implements the loopback test client on a Qt UDP socket bound to a port the system picks.
 * Requests name that port as the reply port, and Receive alternates short event-loop runs with 5
 * ms socket waits until a datagram is pending or timeoutMs has passed.
 */
#include "TestUdp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

TestClient::TestClient(const QHostAddress& address) {
    Socket.bind(address, 0);
}

void TestClient::Send(const QByteArray& datagram, quint16 to) {
    Socket.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), to);
}

void TestClient::SendRequest(const QByteArray& payload) {
    Send(RequestDatagram("127.0.0.1", Port(), payload));
}

std::optional<QByteArray> TestClient::Receive(int timeoutMs, quint16* fromPort) {
    QElapsedTimer timer;
    timer.start();
    while (!Socket.hasPendingDatagrams()) {
        if (timer.elapsed() >= timeoutMs) return std::nullopt;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!Socket.hasPendingDatagrams()) Socket.waitForReadyRead(5);
    }
    // Sized from the pending datagram, so the read takes it whole.
    QByteArray d(int(Socket.pendingDatagramSize()), Qt::Uninitialized);
    quint16 port = 0;
    Socket.readDatagram(d.data(), d.size(), nullptr, &port);
    if (fromPort) *fromPort = port;
    return d;
}

QByteArray ReplyFor(const QByteArray& frame) {
    return ReplyDatagram(frame);
}
