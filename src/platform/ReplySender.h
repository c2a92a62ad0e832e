#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdint>

// Sends reply datagrams. By default they leave from a socket of the sender's own, so from a
// port of the system's choosing, never from the server's, as replies always have; the socket is
// kept for every reply, and replaced after a reply it failed to send. Given the UDP server's
// socket, each leaves from that instead: a client whose socket is connected to the gateway, or
// that sits behind a stateful firewall or NAT, takes only datagrams from the port it sent to.
// It asks nothing of Qt's proxy layer or of a name service, so a reply costs one system call on
// the event loop.
class ReplySender {
public:
    ReplySender() = default;
    // Replies leave from serverSocket, the UDP server's descriptor; -1 while the server does not
    // listen, when a reply cannot leave and says so.
    explicit ReplySender(int serverSocket) : ServerSocket(serverSocket), FromServer(true) {}
    ~ReplySender();
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;

    // Sends one datagram to the IPv4 address (host byte order) and port: an empty text when it
    // went out, otherwise why not.
    QString Send(uint32_t ipv4, uint16_t port, QByteArrayView datagram);

private:
    int ServerSocket = -1;
    bool FromServer = false;
    // The sender's own socket, opened with the first reply.
    int OwnSocket = -1;
};
