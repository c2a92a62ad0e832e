#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Readings from /proc that the load tests and the benchmarks rely on.

// One UDP socket of /proc/net/udp.
struct UdpSocketStats {
    unsigned long Inode = 0;
    uint64_t RxQueue = 0; // bytes waiting to be read
    uint64_t Drops = 0;   // datagrams the kernel dropped for this socket since it was made
};

// The IPv4 UDP sockets bound to a local port.
std::vector<UdpSocketStats> UdpSocketsOnPort(uint16_t port);
std::optional<UdpSocketStats> UdpSocketByInode(unsigned long inode);
// The system-wide Udp RcvbufErrors counter of /proc/net/snmp.
uint64_t UdpRcvbufErrors();

// Socket inodes that a process holds open.
std::vector<unsigned long> SocketInodesOf(pid_t pid);
// The descriptor under which a process holds a socket, -1 when it holds none.
int DescriptorOfSocket(pid_t pid, unsigned long inode);
// Names of the threads of a process.
std::vector<std::string> ThreadNamesOf(pid_t pid);
// VmRSS of a process in kB, -1 when it cannot be read.
long RssKbOf(pid_t pid);
// Time on CPU of one thread, or of all threads of a process, in nanoseconds (schedstat).
uint64_t ThreadCpuNs(pid_t pid, pid_t tid);
uint64_t ProcessCpuNs(pid_t pid);
// Context switches, voluntary and not, of all threads of a process: how often it woke up.
uint64_t ContextSwitchesOf(pid_t pid);

// The number of lines of a file that begin with prefix.
size_t CountLinesWithPrefix(const std::string& path, const std::string& prefix);
