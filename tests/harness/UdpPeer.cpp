/*
 * Gives tests a loopback UDP client on a port the kernel picks, plus the envelope the gateway
 * reads: address text, NUL, port as two bytes low first, NUL, then payload. Request wraps a
 * payload with this peer's own port so replies return here, where Receive takes them one datagram
 * at a time and Drain throws leftovers away.
 */
#include "UdpPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
} // namespace

UdpPeer::UdpPeer() {
    Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port; getsockname then reads it back into LocalPort.
    sockaddr_in a = Loopback(0);
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // No port: every send fails and every wait times out, which the test reports.
        ::close(Fd);
        Fd = -1;
        return;
    }
    socklen_t len = sizeof a;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
    LocalPort = ntohs(a.sin_port);
    // Room for a burst of replies, so the reader never loses one of its own.
    const int size = 1 << 20;
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UdpPeer::~UdpPeer() {
    if (Fd >= 0) ::close(Fd);
}

std::string UdpPeer::Request(const std::string& payload) const {
    return RequestEnvelope("127.0.0.1", LocalPort, payload);
}

bool UdpPeer::Send(const std::string& datagram, uint16_t to) const {
    const sockaddr_in a = Loopback(to);
    for (;;) {
        const ssize_t n = ::sendto(Fd, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
        // Any non-negative count counts as sent; only EINTR is retried.
        if (n >= 0) return true;
        if (errno != EINTR) return false;
    }
}

std::optional<std::string> UdpPeer::Receive(int timeoutMs) const {
    pollfd p{Fd, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return std::nullopt;
    // 65536 bytes holds any UDP datagram, so none is cut; the string is then shrunk to the
    // received length.
    std::string d(65536, '\0');
    const ssize_t n = ::recv(Fd, d.data(), d.size(), 0);
    if (n < 0) return std::nullopt;
    d.resize(size_t(n));
    return d;
}

void UdpPeer::Drain() const {
    char buf[512];
    // MSG_DONTWAIT makes recv fail once the queue is empty, ending the loop.
    while (::recv(Fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
}

std::string RequestEnvelope(const std::string& address, uint16_t port, const std::string& payload) {
    std::string d = address;
    d.push_back('\0');
    // Example: port 0x1234 gives the bytes 0x34 then 0x12.
    d.push_back(char(port & 0xFF));
    d.push_back(char(port >> 8));
    d.push_back('\0');
    return d + payload;
}

std::string ReplyDatagram(const std::string& frame) {
    // The 255-byte limit counts the whole datagram, prefix included.
    return RequestEnvelope("127.0.0.1", 3777, frame).substr(0, 255);
}
