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
    // One buffer and one stream serve every datagram; a read nested in a handler that waits
    // (in a dialog) takes its own, so the handler's datagram is never overwritten.
    QByteArray ownBuffer;
    QBuffer ownStream;
    const bool nested = Reading;
    QByteArray& buffer = nested ? ownBuffer : Buffer;
    QBuffer& stream = nested ? ownStream : Stream;
    Reading = true;
    for (int taken = 0;
         socket->state() == QAbstractSocket::BoundState && socket->hasPendingDatagrams(); ++taken) {
        // The rest after the other events that wait: the socket, still readable, announces
        // them again in the next pass of the event loop. (A read of its own from here would
        // find the socket empty at times, and a socket that announces data that is not read
        // falls silent.)
        if (taken == DatagramsPerPass) break;
        // One byte more than the buffer holds tells a datagram that is too long: it is thrown
        // away.
        buffer.resize(BufferSize + 1);
        Binding from;
        const qint64 n =
            socket->readDatagram(buffer.data(), BufferSize + 1, &from.Address, &from.Port);
        if (n > BufferSize) ++TooLongCount;
        if (n < 0 || n > BufferSize || !OnUDPRead) continue;
        buffer.resize(n);
        stream.close();
        stream.setBuffer(&buffer);
        stream.open(QIODevice::ReadOnly);
        try {
            OnUDPRead(this, stream, from);
        } catch (...) {
            // An error in the handler ends the handling of this datagram only.
        }
    }
    Reading = nested;
}
