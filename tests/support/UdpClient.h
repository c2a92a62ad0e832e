#pragma once

// A client of the gateway on loopback over a plain socket: fast enough to load the gateway
// harder than it can take, and usable without an event loop. Where the calling thread has one
// (a gateway in the test's own process answers from it), a wait for a datagram runs it.

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>

#include <cstdint>
#include <optional>

class UdpClient {
public:
    static constexpr quint16 ServerPort = 3776;

    // Bound to another loopback address (127.0.0.2) it is another sender.
    explicit UdpClient(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    quint16 Port() const { return LocalPort; }
    // The request envelope that asks for the reply at this client: 127.0.0.1, NUL, port, 0.
    QByteArray Request(QByteArrayView payload) const;
    // Sends one datagram to 127.0.0.1:to; false when the system refused it.
    bool Send(QByteArrayView datagram, quint16 to = ServerPort) const;
    // Sends one datagram to another address of the host (127.0.0.2, say).
    bool SendTo(QByteArrayView datagram, const QHostAddress& host, quint16 port) const;
    // Sends the request envelope for payload to the gateway.
    bool SendRequest(QByteArrayView payload) const { return Send(Request(payload)); }
    // The next datagram that arrives within timeoutMs, and the port it came from.
    std::optional<QByteArray> Receive(int timeoutMs, quint16* fromPort = nullptr) const;
    // Connects the socket to 127.0.0.1:to, as clients do that talk to one server alone: from
    // then on the system hands it only datagrams that come from that address and port.
    bool ConnectTo(quint16 to = ServerPort) const;
    // Throws away whatever has arrived.
    void Drain() const;

private:
    // Whether a datagram waits, after at most timeoutMs (the event loop runs meanwhile where
    // the thread has one).
    bool Readable(int timeoutMs) const;

    int Fd = -1;
    quint16 LocalPort = 0;
};
