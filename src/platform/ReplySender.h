#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdint>

// Sends reply datagrams. By default each leaves from a socket opened for it alone, so from a
// port of the system's choosing, never from the server's, as replies always have. Given the UDP
// server's socket, each leaves from that instead: a client whose socket is connected to the
// gateway, or that sits behind a stateful firewall or NAT, takes only datagrams from the port it
// sent to. It asks nothing of Qt's proxy layer or of a name service, so a reply costs a few
// system calls on the event loop.
class ReplySender {
public:
    ReplySender() = default;
    // Replies leave from serverSocket, the UDP server's descriptor; -1 while the server does not
    // listen, when a reply cannot leave and says so.
    explicit ReplySender(int serverSocket) : ServerSocket(serverSocket), FromServer(true) {}

    // Sends one datagram to the IPv4 address (host byte order) and port: an empty text when it
    // went out, otherwise why not.
    QString Send(uint32_t ipv4, uint16_t port, QByteArrayView datagram) const;

private:
    int ServerSocket = -1;
    bool FromServer = false;
};
