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

    // Sends one datagram to Host:Port; Host is a dotted IPv4 address or a name resolved to
    // IPv4. Throws std::runtime_error when the host cannot be resolved or the send fails.
    void Send(const QByteArray& bytes);

private:
    std::unique_ptr<QUdpSocket> Socket;
};
