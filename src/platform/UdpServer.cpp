#include "UdpServer.h"

#include <QBuffer>
#include <QSocketNotifier>
#include <QUdpSocket>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

struct TUdpServer::TBatch {
    static constexpr size_t Room = BufferSize + 1;
    std::array<mmsghdr, DatagramsPerCall> Headers{};
    std::array<iovec, DatagramsPerCall> Parts{};
    std::array<sockaddr_storage, DatagramsPerCall> Senders{};
    std::vector<char> Bytes = std::vector<char>(Room * DatagramsPerCall);

    TBatch() {
        for (size_t i = 0; i < DatagramsPerCall; ++i)
            Parts[i] = {Bytes.data() + i * Room, Room};
    }
    // Takes what the socket holds, at most max datagrams; how many (0 when none wait).
    int Receive(int fd, int max) {
        for (size_t i = 0; i < size_t(max); ++i) {
            msghdr& h = Headers[i].msg_hdr;
            h = {};
            h.msg_name = &Senders[i];
            h.msg_namelen = sizeof Senders[i];
            h.msg_iov = &Parts[i];
            h.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, Headers.data(), unsigned(max), MSG_DONTWAIT, nullptr);
        return n < 0 ? 0 : n;
    }
};

TUdpServer::TUdpServer(QObject* parent) : QObject(parent) {}

TUdpServer::~TUdpServer() {
    CloseSockets();
}

void TUdpServer::CloseSockets() noexcept {
    for (TSocket& s : Sockets) {
        s.Readable->setEnabled(false);
        s.Readable->deleteLater();
        ::close(s.Fd);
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
    std::vector<TSocket> opened;
    const auto undo = [&opened] {
        for (TSocket& s : opened) {
            delete s.Readable;
            ::close(s.Fd);
        }
    };
    for (const Binding& b : Bindings) {
        // Qt binds (exclusively, with its own words for what goes wrong); the server keeps a
        // descriptor of its own and reads it in batches.
        QUdpSocket socket;
        const int fd = socket.bind(b.Address, b.Port, QAbstractSocket::DontShareAddress)
                           ? ::fcntl(int(socket.socketDescriptor()), F_DUPFD_CLOEXEC, 0)
                           : -1;
        if (fd < 0) {
            undo();
            throw std::runtime_error(QStringLiteral("Could not bind socket. %1:%2: %3")
                                         .arg(b.Address.toString())
                                         .arg(b.Port)
                                         .arg(socket.errorString())
                                         .toStdString());
        }
        // Room for a burst while the UI thread is busy elsewhere; the system grants at most
        // net.core.rmem_max, and holds only what waits.
        const int room = ReceiveBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        auto* readable = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(readable, &QSocketNotifier::activated, this, [this, fd] { ReadPending(fd); });
        opened.push_back({fd, readable});
    }
    Sockets = std::move(opened);
}

bool TUdpServer::Healthy() const {
    if (Sockets.empty() || Sockets.size() != size_t(Bindings.size())) return false;
    for (size_t i = 0; i < Sockets.size(); ++i) {
        const Binding& b = Bindings[qsizetype(i)];
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        if (::getsockname(Sockets[i].Fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
            return false;
        QHostAddress address;
        const quint16 port = ntohs(local.ss_family == AF_INET6
                                       ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(local).sin_port);
        address.setAddress(reinterpret_cast<const sockaddr*>(&local));
        if (address != b.Address || (b.Port != 0 && port != b.Port)) return false;
    }
    return true;
}

void TUdpServer::Restart() {
    if (Healthy()) return;
    SetActive(false);
    SetActive(true);
}

bool TUdpServer::Open(int fd) const {
    return std::any_of(Sockets.begin(), Sockets.end(),
                       [fd](const TSocket& s) { return s.Fd == fd; });
}

void TUdpServer::ReadPending(int fd) {
    // One batch and one stream serve every datagram; a read nested in a handler that waits (in
    // a dialog) takes its own, so the datagrams of the outer batch are never overwritten.
    std::unique_ptr<TBatch> ownBatch;
    QBuffer ownStream;
    const bool nested = Reading;
    if (nested)
        ownBatch = std::make_unique<TBatch>();
    else if (!Batch)
        Batch = std::make_unique<TBatch>();
    TBatch& batch = nested ? *ownBatch : *Batch;
    QBuffer& stream = nested ? ownStream : Stream;
    Reading = true;
    // The rest after the other events that wait: the socket, still readable, announces them
    // again in the next pass of the event loop.
    for (int taken = 0; taken < DatagramsPerPass;) {
        const int n = batch.Receive(fd, std::min(DatagramsPerCall, DatagramsPerPass - taken));
        if (n == 0) break;
        taken += n;
        for (size_t i = 0; i < size_t(n); ++i) {
            const mmsghdr& m = batch.Headers[i];
            // One byte more than the buffer holds tells a datagram that is too long: it is
            // thrown away.
            if (m.msg_len > unsigned(BufferSize) || (m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                ++TooLongCount;
                continue;
            }
            if (!OnUDPRead) continue;
            Binding from;
            from.Address.setAddress(reinterpret_cast<const sockaddr*>(&batch.Senders[i]));
            const auto* sender = reinterpret_cast<const sockaddr_in*>(&batch.Senders[i]);
            from.Port = ntohs(sender->sin_port); // at the same place in sockaddr_in6
            QByteArray bytes = QByteArray::fromRawData(
                static_cast<const char*>(batch.Parts[i].iov_base), qsizetype(m.msg_len));
            stream.close();
            stream.setBuffer(&bytes);
            stream.open(QIODevice::ReadOnly);
            try {
                OnUDPRead(this, stream, from);
            } catch (...) {
                // An error in the handler ends the handling of this datagram only.
            }
            stream.close();
            stream.setBuffer(nullptr); // bytes ends with this turn
            // A socket closed by the handler (the port changed) is read no more.
            if (!Open(fd)) break;
        }
        if (!Open(fd)) break;
    }
    Reading = nested;
}
