#pragma once

#include "Builders.h"

#include <QByteArray>
#include <QHostAddress>
#include <QUdpSocket>

#include <optional>

// A client of the gateway on loopback: sends requests to 127.0.0.1:3776 naming its own port
// as the reply port, and waits for reply datagrams while the event loop keeps running. Bound to
// another loopback address (127.0.0.2) it is another sender.
class TestClient {
public:
    explicit TestClient(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    quint16 Port() const { return Socket.localPort(); }
    void Send(const QByteArray& datagram, quint16 to = 3776);
    void SendRequest(const QByteArray& payload);
    // The next datagram that arrives within timeoutMs; the event loop runs meanwhile.
    std::optional<QByteArray> Receive(int timeoutMs, quint16* fromPort = nullptr);

private:
    QUdpSocket Socket;
};

// The reply datagram that the gateway sends for frame with its start-up prefix.
QByteArray ReplyFor(const QByteArray& frame);
