/*
 * Runs a minimal UDP name server on loopback port 53 for isolated tests. The constructor binds the
 * socket and starts a serving thread, which polls every 50 ms so that it notices the destructor's
 * Stop flag, parses the first question of each query and hands it to Reply. Reply looks the name
 * up, under Lock, in the table that Answer fills, counts the query, and builds a response that
 * repeats the query's id and question. Each response is sent from its own thread after that name's
 * delay, and the destructor joins every thread before it closes the socket.
 */
#include "DnsStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr uint16_t TypeA = 1;

// Reads a big-endian 16-bit value starting at at, so the caller must leave two bytes there; bytes
// 00 01 give 1.
uint16_t Get16(const std::string& b, size_t at) {
    return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

// Appends v high byte first, so 0x8180 goes out as 81 80.
void Put16(std::string& b, uint16_t v) {
    b.push_back(char(v >> 8));
    b.push_back(char(v & 0xFF));
}

// The question's name in dotted form, and where the question ends; false when malformed.
bool ReadQuestion(const std::string& q, std::string& name, uint16_t& type, size_t& end) {
    // The question starts after the fixed 12-byte header; each label is a length byte followed by
    // that many bytes, and a zero byte ends the name.
    size_t at = 12;
    while (at < q.size() && q[at] != 0) {
        const size_t len = uint8_t(q[at]);
        // A length above 63 counts as malformed, and so does any label that takes the name to the
        // end of the buffer; at 12 with len 3 needs q.size() of at least 17.
        if (len > 63 || at + 1 + len >= q.size()) return false;
        if (!name.empty()) name.push_back('.');
        name.append(q, at + 1, len);
        at += 1 + len;
    }
    // After the terminating zero come two type bytes and two class bytes, so the question ends at
    // at + 5; the class is never read.
    if (at + 5 > q.size()) return false;
    type = Get16(q, at + 1);
    end = at + 5;
    return true;
}

} // namespace

// If the socket cannot be created or bound, Fd stays -1, Running reports false and no serving
// thread starts.
DnsStub::DnsStub() {
    Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Fd >= 0 && ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(Fd);
        Fd = -1;
    }
    if (Fd >= 0) Thread = std::thread([this] { Serve(); });
}

DnsStub::~DnsStub() {
    // Serve sees Stop within one 50 ms poll, and every delayed sender is joined before the
    // descriptor it writes to is closed.
    Stop = true;
    if (Thread.joinable()) Thread.join();
    for (std::thread& t : Delayed)
        t.join();
    if (Fd >= 0) ::close(Fd);
}

void DnsStub::Answer(const std::string& name, std::optional<uint32_t> ipv4, int delayMs) {
    std::lock_guard lock(Lock);
    // Setting a name again also resets its query count to zero.
    Names[name] = {ipv4, delayMs, 0};
}

int DnsStub::Queries(const std::string& name) {
    std::lock_guard lock(Lock);
    const auto it = Names.find(name);
    // An unknown name reports 0 even though Reply still answers queries for it.
    return it == Names.end() ? 0 : it->second.Queries;
}

void DnsStub::Serve() {
    while (!Stop) {
        pollfd p{Fd, POLLIN, 0};
        // The 50 ms timeout lets a set Stop end the loop promptly; timeouts and poll errors just
        // go round again.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            ::recvfrom(Fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Datagrams shorter than the 12-byte header get no reply, and neither do those whose
        // question fails to parse.
        if (n < 12) continue;
        const std::string query(buf, size_t(n));
        std::string name;
        uint16_t type = 0;
        size_t end = 0;
        if (!ReadQuestion(query, name, type, end)) continue;
        Reply(query, end, name, type, from, fromLen);
    }
}

void DnsStub::Reply(const std::string& query, size_t questionEnd, const std::string& name,
                    uint16_t type, const sockaddr_storage& from, unsigned fromLen) {
    // The entry is copied out under Lock, so the reply is built and scheduled without holding the
    // lock.
    std::optional<Entry> entry;
    {
        std::lock_guard lock(Lock);
        const auto it = Names.find(name);
        if (it != Names.end()) {
            ++it->second.Queries;
            entry = it->second;
        }
    }
    if (entry && !entry->Address) return; // this name's server never answers

    std::string r = query.substr(0, 2);       // the query's id
    Put16(r, entry ? 0x8180 : 0x8183);        // an answer; NXDOMAIN when unknown
    Put16(r, 1);                              // one question
    Put16(r, entry && type == TypeA ? 1 : 0); // an A record for an A query only
    Put16(r, 0);
    Put16(r, 0);
    // Echoes the question section unchanged, from byte 12 up to questionEnd.
    r.append(query, 12, questionEnd - 12);
    if (entry && type == TypeA) {
        Put16(r, 0xC00C); // the name, pointing at the question's
        Put16(r, TypeA);
        Put16(r, 1); // class IN
        // The 32-bit time to live is written as two 16-bit halves, with the high half 0.
        Put16(r, 0);
        Put16(r, 60); // time to live
        // Data length 4, then the address high half first, so 0x0A000002 goes out as 0A 00 00 02.
        Put16(r, 4);
        Put16(r, uint16_t(*entry->Address >> 16));
        Put16(r, uint16_t(*entry->Address & 0xFFFF));
    }
    // Unknown names are answered at once. Each reply runs on a new thread that sleeps and then
    // sends on the shared socket, and it captures its data by value so it outlives this call.
    const int delay = entry ? entry->DelayMs : 0;
    const int fd = Fd;
    Delayed.emplace_back([fd, r, from, fromLen, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
    });
}
