/*
 * Reads the gateway's metrics endpoint over HTTP on loopback, using one short TCP connection for
 * each request. Fetch sends a GET with Connection: close and reads until the body reaches
 * Content-Length, the peer closes or 5 s pass with nothing to read; it then returns the body. Read
 * scans that body line by line for the series name followed by a space. FreePort gets an unused
 * port from the kernel by binding port 0.
 */
#include "MetricsProbe.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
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

// A socket that closes with its scope.
struct Fd {
    int Value;
    // A negative Value means socket() failed, so there is nothing to close.
    ~Fd() {
        if (Value >= 0) ::close(Value);
    }
};

// The body is complete once as many bytes as the header's Content-Length follow it.
bool Complete(const std::string& response) {
    const size_t head = response.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    std::string header = response.substr(0, head);
    for (char& c : header)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // "content-length:" is 15 characters, hence the +15; stoul skips the spaces before the digits.
    // Without that header the response never counts as complete, and reading ends on close or
    // timeout.
    const size_t length = header.find("content-length:");
    return length != std::string::npos &&
           response.size() >= head + 4 + std::stoul(header.substr(length + 15));
}

} // namespace

uint16_t MetricsProbe::FreePort() {
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (s.Value < 0 || ::bind(s.Value, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.Value, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

std::string MetricsProbe::Fetch(const std::string& path) const {
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const sockaddr_in a = Loopback(Port);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binding with port 0 fixes only the source address, so one probe can connect from a loopback
    // address other than 127.0.0.1.
    local.sin_addr.s_addr = htonl(From);
    if (s.Value < 0 ||
        ::bind(s.Value, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s.Value, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return {};
    const std::string get =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(s.Value, get.data(), get.size(), MSG_NOSIGNAL) != ssize_t(get.size())) return {};
    std::string response;
    char buf[16384];
    for (;;) {
        pollfd p{s.Value, POLLIN, 0};
        // Each wait allows 5000 ms. A timeout or error keeps what was read so far.
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(s.Value, buf, sizeof buf, 0);
        if (n <= 0) break;
        response.append(buf, size_t(n));
        if (Complete(response)) break;
    }
    const size_t head = response.find("\r\n\r\n");
    // An empty text comes back when no header end arrived, including when the connect or send
    // failed.
    return head == std::string::npos ? std::string() : response.substr(head + 4);
}

std::optional<double> MetricsProbe::Read(const std::string& series) const {
    std::istringstream body(Fetch());
    std::string line;
    // The name must be followed exactly by a space. So "quorvane_queue_depth" does not match a
    // line for "quorvane_queue_depth_max". The first matching line wins.
    while (std::getline(body, line))
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}
