#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QUdpSocket;

// The UDP client component: sends datagrams to Host:Port from a socket of its own. Every
// activation opens a new socket, so the source port changes each time.
class TUdpClient {
public:
    TUdpClient();
    ~TUdpClient();

    bool Active() const { return Socket != nullptr; }
    void SetActive(bool active);

    QString Host;
    quint16 Port = 0;

    // Sends one datagram to Host:Port; Host is an IPv4 address (names are looked up before,
    // without blocking, by NameLookup). Throws std::runtime_error when Host is no IPv4 address
    // or the send fails.
    void Send(const QByteArray& bytes);

private:
    std::unique_ptr<QUdpSocket> Socket;
};
