#include "UdpClient.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <stdexcept>

namespace {

// A host text may come from the network: show it with anything unprintable escaped.
QString Printable(const QString& host) {
    QString out;
    for (QChar c : host) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F)
            out += c;
        else
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    }
    return out;
}

// Names are looked up before a reply is sent, away from the UI thread (NameLookup); here the
// host is an IPv4 address already.
QHostAddress IPv4(const QString& host) {
    QHostAddress address;
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol)
        return address;
    throw std::runtime_error(
        QStringLiteral("Not an IPv4 address: \"%1\"").arg(Printable(host)).toStdString());
}

} // namespace

TUdpClient::TUdpClient() = default;
TUdpClient::~TUdpClient() = default;

void TUdpClient::SetActive(bool active) {
    if (!active) {
        Socket.reset();
        return;
    }
    if (Socket) return;
    auto socket = std::make_unique<QUdpSocket>();
    // Bind now so the system assigns this activation's source port at once.
    if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0))
        throw std::runtime_error(socket->errorString().toStdString());
    Socket = std::move(socket);
}

void TUdpClient::Send(const QByteArray& bytes) {
    if (!Socket) throw std::runtime_error("UDP client is not active");
    const QHostAddress to = IPv4(Host);
    if (Socket->writeDatagram(bytes, to, Port) != bytes.size())
        throw std::runtime_error(QStringLiteral("Send to %1:%2 failed: %3")
                                     .arg(to.toString())
                                     .arg(Port)
                                     .arg(Socket->errorString())
                                     .toStdString());
}
