#include "TestUdp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

QByteArray RequestDatagram(const QByteArray& address, quint16 port, const QByteArray& payload,
                           char separator) {
    QByteArray d = address;
    d.append('\0');
    d.append(char(port & 0xFF));
    d.append(char(port >> 8));
    d.append(separator);
    d.append(payload);
    return d;
}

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
    QByteArray d(int(Socket.pendingDatagramSize()), Qt::Uninitialized);
    quint16 port = 0;
    Socket.readDatagram(d.data(), d.size(), nullptr, &port);
    if (fromPort) *fromPort = port;
    return d;
}

QByteArray ReplyFor(const QByteArray& frame) {
    return RequestDatagram("127.0.0.1", 3777, frame).left(255);
}

QByteArray Hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}
