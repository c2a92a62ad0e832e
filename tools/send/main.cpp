// quorvane-send: sends one request to the gateway and prints the reply frame.

#include "HexText.h"
#include "SendArgs.h"
#include "SendCore.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <variant>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ExitTimeout = 1;
constexpr int ExitUsage = 2;
constexpr int ExitUnreachable = 2;
constexpr int ExitCut = 3;

int Fail(const std::string& message, int status = ExitUsage) {
    std::fprintf(stderr, "quorvane-send: %s\n", message.c_str());
    return status;
}

std::string Unreachable(const std::string& host, uint16_t port) {
    return "the gateway at " + host + ":" + std::to_string(port) +
           " cannot be reached: nothing takes UDP datagrams there (connection refused)";
}

std::string Errno() {
    return std::generic_category().message(errno);
}

// The envelope carries an IPv4 reply address, so the gateway is reached over IPv4 too.
bool Resolve(const std::string& host, uint16_t port, sockaddr_in& out, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        error = "cannot resolve gateway '" + host + "': " + ::gai_strerror(rc);
        return false;
    }
    out = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    out.sin_port = htons(port);
    ::freeaddrinfo(found);
    return true;
}

// The local address the system would send from to reach the gateway: what the gateway must
// send its reply to.
std::string LocalAddressToward(const sockaddr_in& gateway) {
    std::string text = "127.0.0.1";
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (probe >= 0 &&
        ::connect(probe, reinterpret_cast<const sockaddr*>(&gateway), sizeof gateway) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_addr.s_addr != htonl(INADDR_ANY)) {
        char buf[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) text = buf;
    }
    if (probe >= 0) ::close(probe);
    return text;
}

struct Refused {};
using Awaited = std::variant<std::monostate, qsend::Bytes, Refused>; // nothing in time, a reply

// Whether the error queue held a refusal: a host answers a datagram to a port where nothing
// listens with an ICMP "port unreachable", which the socket reports because of IP_RECVERR.
bool RefusalQueued(int fd) {
    bool refused = false;
    for (;;) {
        char control[512];
        char data[1];
        iovec io{data, sizeof data};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return refused;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err e{};
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            if (e.ee_errno == ECONNREFUSED) refused = true;
        }
    }
}

// Waits for a datagram with a reply prefix until deadline, or for the gateway's host to refuse
// the request.
Awaited AwaitReply(int fd, Clock::time_point deadline) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, int(left));
        if (n < 0 && errno != EINTR) return {};
        if (n <= 0) continue;
        if ((p.revents & POLLERR) && RefusalQueued(fd)) return Refused{};
        if (!(p.revents & POLLIN)) continue;
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == ECONNREFUSED) return Refused{};
            continue;
        }
        qsend::Bytes datagram(buf.begin(), buf.begin() + got);
        // Anything without the gateway's prefix is not a reply.
        if (qsend::FrameOf(datagram)) return datagram;
    }
}

// A frame says its own length (LEN counts STX, LEN and DATA); one that arrived shorter was cut
// on its way, most likely by the 255 bytes a reply datagram holds. 0 when it is whole.
std::size_t ExpectedWhenCut(const qsend::Bytes& frame) {
    if (frame.size() < 2 || frame[0] != 0x02) return 0;
    return frame[1] > frame.size() ? frame[1] : 0;
}

// The socket that sends the requests and takes the replies, bound where --bind or --reply-to
// say (any address, a port of the system's choosing by default); -1 and why when it cannot be.
int OpenSocket(const qsend::Options& o, sockaddr_in& local, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "socket: " + Errno();
        return -1;
    }
    local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (o.BindAddress) ::inet_pton(AF_INET, o.BindAddress->c_str(), &local.sin_addr);
    const uint16_t port = o.BindPort.value_or(o.ReplyPort.value_or(0));
    local.sin_port = htons(port);
    // Refusals from the gateway's host are reported to this unconnected socket too (replies come
    // from another port than the one requests go to, so it cannot be connected).
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error = (o.BindAddress ? "cannot bind to " + *o.BindAddress + ":"
                               : std::string("cannot listen on UDP port ")) +
                std::to_string(port) + ": " + Errno();
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    return fd;
}

} // namespace

int main(int argc, char* argv[]) {
    const qsend::ParseResult parsed =
        qsend::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.Help) {
        std::fputs(qsend::UsageText().c_str(), stdout);
        return 0;
    }
    if (parsed.Version) {
        std::printf("quorvane-send %s\n", QUORVANE_VERSION);
        return 0;
    }
    if (!parsed.Error.empty()) return Fail(parsed.Error);
    const qsend::Options& o = parsed.Opts;

    sockaddr_in gateway{};
    std::string error;
    if (!Resolve(o.GatewayHost, o.GatewayPort, gateway, error)) return Fail(error);

    sockaddr_in local{};
    const int fd = OpenSocket(o, local, error);
    if (fd < 0) return Fail(error);
    const std::string replyHost = o.ReplyHost.value_or(o.BindAddress && *o.BindAddress != "0.0.0.0"
                                                           ? *o.BindAddress
                                                           : LocalAddressToward(gateway));
    const uint16_t replyPort = o.ReplyPort.value_or(ntohs(local.sin_port));
    if (const std::string tooLong = qsend::SizeError(replyHost, o.Payload.size()); !tooLong.empty())
        return Fail(tooLong);
    const qsend::Bytes request = qsend::Envelope(replyHost, replyPort, o.Payload);

    int missed = 0;
    int cut = 0;
    for (int i = 0; i < o.Count; ++i) {
        const Clock::time_point sent = Clock::now();
        if (::sendto(fd, request.data(), request.size(), 0,
                     reinterpret_cast<const sockaddr*>(&gateway), sizeof gateway) < 0)
            return errno == ECONNREFUSED
                       ? Fail(Unreachable(o.GatewayHost, o.GatewayPort), ExitUnreachable)
                       : Fail("cannot send to the gateway: " + Errno());
        const Awaited awaited = AwaitReply(fd, sent + std::chrono::milliseconds(o.TimeoutMs));
        if (std::holds_alternative<Refused>(awaited))
            return Fail(Unreachable(o.GatewayHost, o.GatewayPort), ExitUnreachable);
        const auto* reply = std::get_if<qsend::Bytes>(&awaited);
        if (!reply) {
            ++missed;
            std::fprintf(stderr, "quorvane-send: no reply within %d ms\n", o.TimeoutMs);
            std::fflush(stderr);
            continue;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        const qsend::Bytes frame = *qsend::FrameOf(*reply);
        const std::string text = hex::Text(o.Raw ? *reply : frame);
        if (o.Timing)
            std::printf("%s  time=%.1f ms\n", text.c_str(), ms);
        else
            std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        if (const std::size_t expected = ExpectedWhenCut(frame)) {
            ++cut;
            std::fprintf(stderr, "quorvane-send: frame cut: %zu of %zu bytes\n", frame.size(),
                         expected);
            std::fflush(stderr);
        }
    }
    ::close(fd);
    if (missed) return ExitTimeout;
    return cut ? ExitCut : 0;
}
