/*
 * Reads Linux /proc text files to report UDP sockets, a process's socket descriptors, threads,
 * resident memory, CPU time and context switches, and counts prefixed lines of any file. ReadUdp
 * parses /proc/net/udp once per call and filters its rows through a plain function pointer plus an
 * opaque argument, so UdpSocketsOnPort and UdpSocketByInode pass captureless lambdas carrying the
 * port suffix or the inode. SocketsOf maps each entry of /proc/<pid>/fd to its socket inode, and
 * both SocketInodesOf and DescriptorOfSocket build on it. Every call reads the files afresh;
 * nothing is kept between calls.
 */
#include "ProcStats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace {

// keep sees the local address column as text and the inode; arg is passed through untouched, which
// lets callers use lambdas without captures, as only those convert to a function pointer.
std::vector<UdpSocketStats> ReadUdp(bool (*keep)(const std::string& local, unsigned long inode,
                                                 const void* arg),
                                    const void* arg) {
    std::vector<UdpSocketStats> out;
    std::ifstream in("/proc/net/udp");
    std::string line;
    // The first line holds the column names, not a socket.
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode, ref,
            pointer, drops;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode >> ref >> pointer >> drops;
        // A row with fewer than thirteen fields fails extraction and is skipped whole rather than
        // half parsed.
        if (!f) continue;
        const unsigned long ino = std::stoul(inode);
        if (!keep(local, ino, arg)) continue;
        UdpSocketStats s;
        s.Inode = ino;
        // "tx_queue:rx_queue", both hexadecimal.
        const size_t colon = queues.find(':');
        // Without a colon RxQueue stays 0; "00000000:00000200" gives an RxQueue of 0x200, 512
        // bytes.
        if (colon != std::string::npos)
            s.RxQueue = std::stoull(queues.substr(colon + 1), nullptr, 16);
        s.Drops = std::stoull(drops);
        out.push_back(s);
    }
    return out;
}

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<std::string> DirEntries(const std::string& path) {
    std::vector<std::string> out;
    // A directory that cannot be opened, such as that of a process that has ended, gives an empty
    // list; names beginning with '.' drop "." and "..".
    if (DIR* d = ::opendir(path.c_str())) {
        // readdir is safe between threads as long as each reads its own stream, as here.
        while (dirent* e = ::readdir(d)) // NOLINT(concurrency-mt-unsafe)
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

} // namespace

std::vector<UdpSocketStats> UdpSocketsOnPort(uint16_t port) {
    char suffix[8];
    // The local column is "ADDR:PORT" with the port as four uppercase hex digits, so port 3776
    // becomes ":0EC0"; eight bytes fit ':' plus four digits plus the terminator for any uint16_t.
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    return ReadUdp(
        [](const std::string& local, unsigned long, const void* arg) {
            const char* s = static_cast<const char*>(arg);
            // Only the last five characters are compared; only the IPv4 file is read, so IPv6
            // sockets never match.
            return local.size() >= 5 && local.compare(local.size() - 5, 5, s) == 0;
        },
        suffix);
}

std::optional<UdpSocketStats> UdpSocketByInode(unsigned long inode) {
    auto all =
        ReadUdp([](const std::string&, unsigned long ino,
                   const void* arg) { return ino == *static_cast<const unsigned long*>(arg); },
                &inode);
    // The first row with that inode; nullopt when the socket no longer exists.
    if (all.empty()) return std::nullopt;
    return all.front();
}

uint64_t UdpRcvbufErrors() {
    std::ifstream in("/proc/net/snmp");
    std::string header, values;
    while (std::getline(in, header)) {
        // /proc/net/snmp has a line of names and then a line of values, both starting "Udp:"; the
        // two are walked word by word in step. 0 when no such counter is found.
        if (header.rfind("Udp:", 0) != 0) continue;
        std::getline(in, values);
        std::istringstream h(header), v(values);
        std::string name, value;
        while (h >> name && v >> value)
            if (name == "RcvbufErrors") return std::stoull(value);
    }
    return 0;
}

namespace {

// The descriptors of a process that are sockets, with their inodes.
std::vector<std::pair<int, unsigned long>> SocketsOf(pid_t pid) {
    std::vector<std::pair<int, unsigned long>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : DirEntries(dir)) {
        char target[128];
        const ssize_t n =
            ::readlink(std::string(dir).append("/").append(fd).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        // Targets of other kinds, such as files or pipes, do not match "socket:[N]" and are left
        // out.
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            out.emplace_back(std::stoi(fd), inode);
    }
    return out;
}

} // namespace

std::vector<unsigned long> SocketInodesOf(pid_t pid) {
    std::vector<unsigned long> out;
    for (const auto& [fd, inode] : SocketsOf(pid))
        out.push_back(inode);
    return out;
}

int DescriptorOfSocket(pid_t pid, unsigned long inode) {
    for (const auto& [fd, socket] : SocketsOf(pid))
        if (socket == inode) return fd;
    return -1;
}

std::vector<std::string> ThreadNamesOf(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string& tid : DirEntries(dir))
        out.push_back(ReadFirstLine(std::string(dir).append("/").append(tid).append("/comm")));
    return out;
}

long RssKbOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

uint64_t ThreadCpuNs(pid_t pid, pid_t tid) {
    const std::string line = ReadFirstLine("/proc/" + std::to_string(pid) + "/task/" +
                                           std::to_string(tid) + "/schedstat");
    // The first field of schedstat is the time on CPU; an empty line, as for a thread that has
    // ended, counts as 0.
    return line.empty() ? 0 : std::stoull(line);
}

uint64_t ProcessCpuNs(pid_t pid) {
    uint64_t sum = 0;
    for (const std::string& tid : DirEntries("/proc/" + std::to_string(pid) + "/task"))
        sum += ThreadCpuNs(pid, pid_t(std::stol(tid)));
    return sum;
}

uint64_t ContextSwitchesOf(pid_t pid) {
    uint64_t sum = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string& tid : DirEntries(dir)) {
        std::ifstream in(std::string(dir).append("/").append(tid).append("/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                sum += std::stoull(line.substr(line.find(':') + 1));
    }
    return sum;
}

size_t CountLinesWithPrefix(const std::string& path, const std::string& prefix) {
    std::ifstream in(path);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}
