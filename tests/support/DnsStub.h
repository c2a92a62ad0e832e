#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

// A name server on 127.0.0.1:53 for tests that run in a namespace of their own, whose
// /etc/resolv.conf names it (see tests/isolated). Each name answers with an IPv4 address after
// a delay of its own, or never; any other name does not exist.
class DnsStub {
public:
    DnsStub();
    ~DnsStub();
    DnsStub(const DnsStub&) = delete;
    DnsStub& operator=(const DnsStub&) = delete;

    // False when port 53 could not be bound (not in a namespace of the test's own).
    bool Running() const { return Fd >= 0; }
    // name answers with ipv4 (host byte order) after delayMs; without an address it never does.
    void Answer(const std::string& name, std::optional<uint32_t> ipv4, int delayMs = 0);
    // Queries seen for name so far.
    int Queries(const std::string& name);

private:
    struct Entry {
        std::optional<uint32_t> Address;
        int DelayMs = 0;
        int Queries = 0;
    };

    void Serve();
    void Reply(const std::string& query, size_t questionEnd, const std::string& name, uint16_t type,
               const sockaddr_storage& from, unsigned fromLen);

    int Fd = -1;
    std::atomic<bool> Stop{false};
    std::mutex Lock;
    std::map<std::string, Entry> Names;
    std::thread Thread;
    // Replies sent after their delay; joined before the socket closes.
    std::vector<std::thread> Delayed;
};
