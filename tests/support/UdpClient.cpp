/*
 * Implements the plain-socket client over a POSIX IPv4 datagram socket bound at construction.
 * Sends retry when a signal interrupts them. Waits for a datagram either poll the socket, or, on
 * the thread that owns the application object, run a nested event loop until the socket is
 * readable or the timeout fires.
 */
#include "UdpClient.h"

#include "Builders.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
sockaddr_in Ipv4(quint32 address, quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// Retries a poll that a signal interrupted, with the full timeout again; true when poll reports
// the descriptor ready.
bool PollReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r = 0;
    do
        r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// False with no application object, so every wait then falls back to poll.
bool ThreadHasEventLoop() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}
} // namespace

UdpClient::UdpClient(const QHostAddress& address) {
    Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Ipv4(address.toIPv4Address(), 0);
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // No port: every send fails and every wait times out, which the test reports.
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
        return;
    }
    // The port the system chose, read back so Request can name it as the reply port.
    socklen_t len = sizeof a;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
    LocalPort = ntohs(a.sin_port);
    // Room for a burst of replies, so the reader never loses one of its own.
    const int size = 1 << 20;
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UdpClient::~UdpClient() {
    if (Fd >= 0) ::close(Fd);
}

QByteArray UdpClient::Request(QByteArrayView payload) const {
    return RequestDatagram("127.0.0.1", LocalPort, payload.toByteArray());
}

bool UdpClient::Send(QByteArrayView datagram, quint16 to) const {
    return SendTo(datagram, QHostAddress(QHostAddress::LocalHost), to);
}

bool UdpClient::SendTo(QByteArrayView datagram, const QHostAddress& host, quint16 port) const {
    const sockaddr_in a = Ipv4(host.toIPv4Address(), port);
    for (;;) {
        const ssize_t n = ::sendto(Fd, datagram.data(), size_t(datagram.size()), 0,
                                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
        if (n >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool UdpClient::Readable(int timeoutMs) const {
    if (Fd < 0) return false;
    // Without that thread's loop, or with a datagram already waiting, a plain poll answers.
    // Otherwise the nested loop runs, so a gateway in this process can send its reply, and it
    // quits on readability or on the timer.
    if (!ThreadHasEventLoop() || PollReadable(Fd, 0)) return PollReadable(Fd, timeoutMs);
    QEventLoop loop;
    QSocketNotifier readable(qintptr(Fd), QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // The loop may have quit on the timer, so readability is checked once more without waiting.
    return PollReadable(Fd, 0);
}

std::optional<QByteArray> UdpClient::Receive(int timeoutMs, quint16* fromPort) const {
    if (!Readable(timeoutMs)) return std::nullopt;
    // 65536 bytes hold any UDP payload over IPv4, so no datagram is cut short; the array then
    // shrinks to what arrived.
    QByteArray d(65536, Qt::Uninitialized);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(Fd, d.data(), size_t(d.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return std::nullopt;
    d.resize(n);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return d;
}

bool UdpClient::ConnectTo(quint16 to) const {
    const sockaddr_in a = Ipv4(QHostAddress(QHostAddress::LocalHost).toIPv4Address(), to);
    return Fd >= 0 && ::connect(Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

void UdpClient::Drain() const {
    char buf[512];
    // Non-blocking receives repeat until the queue is empty or an error ends them.
    while (::recv(Fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
}
