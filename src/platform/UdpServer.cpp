#include "UdpServer.h"

#include <QBuffer>
#include <QUdpSocket>

#include <stdexcept>

TUdpServer::TUdpServer(QObject* parent) : QObject(parent) {}

TUdpServer::~TUdpServer() {
    CloseSockets();
}

void TUdpServer::CloseSockets() noexcept {
    for (auto& s : Sockets) {
        s->disconnect(this);
        s->close();
        s.release()->deleteLater();
    }
    Sockets.clear();
}

void TUdpServer::SetActive(bool active) {
    if (active == Active()) return;
    if (!active) {
        CloseSockets();
        return;
    }
    if (Bindings.isEmpty()) Bindings.append({QHostAddress(QHostAddress::AnyIPv4), DefaultPort});
    std::vector<std::unique_ptr<QUdpSocket>> opened;
    for (const Binding& b : Bindings) {
        auto socket = std::make_unique<QUdpSocket>();
        if (!socket->bind(b.Address, b.Port, QAbstractSocket::DontShareAddress)) {
            throw std::runtime_error(QStringLiteral("Could not bind socket. %1:%2: %3")
                                         .arg(b.Address.toString())
                                         .arg(b.Port)
                                         .arg(socket->errorString())
                                         .toStdString());
        }
        QUdpSocket* raw = socket.get();
        connect(raw, &QUdpSocket::readyRead, this, [this, raw] { ReadPending(raw); });
        opened.push_back(std::move(socket));
    }
    Sockets = std::move(opened);
}

bool TUdpServer::Healthy() const {
    if (Sockets.empty() || Sockets.size() != size_t(Bindings.size())) return false;
    for (size_t i = 0; i < Sockets.size(); ++i) {
        const QUdpSocket& s = *Sockets[i];
        const Binding& b = Bindings[qsizetype(i)];
        if (s.state() != QAbstractSocket::BoundState || s.localAddress() != b.Address ||
            (b.Port != 0 && s.localPort() != b.Port))
            return false;
    }
    return true;
}

void TUdpServer::Restart() {
    if (Healthy()) return;
    SetActive(false);
    SetActive(true);
}

void TUdpServer::ReadPending(QUdpSocket* socket) {
    for (int taken = 0;
         socket->state() == QAbstractSocket::BoundState && socket->hasPendingDatagrams(); ++taken) {
        // The rest after the other events that wait: the socket, still readable, announces
        // them again in the next pass of the event loop. (A read of its own from here would
        // find the socket empty at times, and a socket that announces data that is not read
        // falls silent.)
        if (taken == DatagramsPerPass) return;
        const qint64 size = socket->pendingDatagramSize();
        if (size > BufferSize || size < 0) {
            // Too long for the receive buffer: read and throw away.
            socket->readDatagram(nullptr, 0);
            continue;
        }
        // A buffer of its own per datagram: a handler that waits in a dialog may see the next
        // datagram arrive before it has returned.
        QByteArray datagram(size, Qt::Uninitialized);
        Binding from;
        const qint64 n = socket->readDatagram(datagram.data(), size, &from.Address, &from.Port);
        if (n < 0 || !OnUDPRead) continue;
        datagram.truncate(n);
        QBuffer stream(&datagram);
        stream.open(QIODevice::ReadOnly);
        try {
            OnUDPRead(this, stream, from);
        } catch (...) {
            // An error in the handler ends the handling of this datagram only.
        }
    }
}
