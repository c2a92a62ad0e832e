#include "UdpServer.h"

#include <QNetworkProxy>
#include <QSocketNotifier>
#include <QUdpSocket>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

struct UdpServer::ReceiveBatch {
    static constexpr size_t Room = BufferSize + 1;
    std::array<mmsghdr, DatagramsPerCall> Headers{};
    std::array<iovec, DatagramsPerCall> Parts{};
    std::array<sockaddr_storage, DatagramsPerCall> Senders{};
    std::vector<char> Bytes = std::vector<char>(Room * DatagramsPerCall);

    ReceiveBatch() {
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

UdpServer::UdpServer(QObject* parent) : QObject(parent) {}

UdpServer::~UdpServer() {
    CloseSockets();
}

void UdpServer::CloseSockets() noexcept {
    for (BoundSocket& s : Sockets) {
        s.Readable->setEnabled(false);
        s.Readable->deleteLater();
        ::close(s.Fd);
    }
    Sockets.clear();
}

void UdpServer::SetActive(bool active) {
    if (active == Active()) return;
    if (!active) {
        CloseSockets();
        return;
    }
    if (Bindings.isEmpty()) Bindings.append({QHostAddress(QHostAddress::AnyIPv4), DefaultPort});
    std::vector<BoundSocket> opened;
    const auto undo = [&opened] {
        for (BoundSocket& s : opened) {
            delete s.Readable;
            ::close(s.Fd);
        }
    };
    for (const Binding& b : Bindings) {
        // Qt binds (exclusively, with its own words for what goes wrong); the server keeps a
        // descriptor of its own and reads it in batches.
        QUdpSocket socket;
        // No proxy is asked for: the question would wait on Qt's proxy thread.
        socket.setProxy(QNetworkProxy::NoProxy);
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
        // Room for a burst while the event loop is busy elsewhere; the system grants at most
        // net.core.rmem_max, and holds only what waits.
        const int room = ReceiveBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        auto* readable = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(readable, &QSocketNotifier::activated, this, [this, fd] { ReadPending(fd); });
        opened.push_back({fd, readable});
    }
    Sockets = std::move(opened);
}

bool UdpServer::Healthy() const {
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

void UdpServer::Restart() {
    if (Healthy()) return;
    SetActive(false);
    SetActive(true);
}

bool UdpServer::Open(int fd) const {
    return std::any_of(Sockets.begin(), Sockets.end(),
                       [fd](const BoundSocket& s) { return s.Fd == fd; });
}

namespace {
// Where a datagram came from, when it came over IPv4 (host byte order).
std::optional<uint32_t> Ipv4Of(const sockaddr_storage& from) {
    if (from.ss_family != AF_INET) return std::nullopt;
    return ntohl(reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr);
}
} // namespace

void UdpServer::ReadPending(int fd) {
    // One batch serves every datagram; a read nested in a handler that runs the event loop takes
    // its own, so the datagrams of the outer batch are never overwritten.
    std::unique_ptr<ReceiveBatch> ownBatch;
    const bool nested = Reading;
    if (nested)
        ownBatch = std::make_unique<ReceiveBatch>();
    else if (!Batch)
        Batch = std::make_unique<ReceiveBatch>();
    ReceiveBatch& batch = nested ? *ownBatch : *Batch;
    Reading = true;
    // The rest after the other events that wait: the socket, still readable, announces them
    // again in the next pass of the event loop. So does a datagram that comes after a read
    // that took fewer than it asked for, which had taken all there were: that read is the
    // pass's last, and no further one only to find the socket empty.
    for (int taken = 0; taken < DatagramsPerPass;) {
        const int asked = std::min(DatagramsPerCall, DatagramsPerPass - taken);
        const int n = batch.Receive(fd, asked);
        taken += n;
        for (size_t i = 0; i < size_t(n); ++i) {
            const mmsghdr& m = batch.Headers[i];
            // One byte more than the buffer holds tells a datagram that is too long: it is
            // thrown away.
            if (m.msg_len > unsigned(BufferSize) || (m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                ++TooLongCount;
                continue;
            }
            if (!OnDatagram) continue;
            try {
                OnDatagram(QByteArrayView(static_cast<const char*>(batch.Parts[i].iov_base),
                                          qsizetype(m.msg_len)),
                           Ipv4Of(batch.Senders[i]));
            } catch (...) {
                // An error in the handler ends the handling of this datagram only.
            }
            // A socket closed by the handler (the port changed) is read no more.
            if (!Open(fd)) break;
        }
        if (n < asked || !Open(fd)) break;
    }
    Reading = nested;
}
