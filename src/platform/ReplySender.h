#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdint>

// Sends reply datagrams: each from a socket opened for it alone, so each reply leaves from a
// port of the system's choosing, never from the server's. It asks nothing of Qt's proxy layer or
// of a name service, so a reply costs a few system calls on the event loop.
class ReplySender {
public:
    // Sends one datagram to the IPv4 address (host byte order) and port: an empty text when it
    // went out, otherwise why not.
    QString Send(uint32_t ipv4, uint16_t port, QByteArrayView datagram) const;
};
