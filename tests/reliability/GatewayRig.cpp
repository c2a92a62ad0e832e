#include "GatewayRig.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

std::string GatewayBinary() {
    const QString dir = qEnvironmentVariable("QUORVANE_BIN_DIR", QStringLiteral("."));
    return (dir.isEmpty() ? std::string(".") : dir.toStdString()) + "/src/quorvane";
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs, int pollUs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
    }
    return true;
}

GatewayRig::GatewayRig(const std::string& devicePath)
    : Gateway(GatewayBinary(), devicePath.empty() ? Device.Path() : devicePath,
              Dir.path().toStdString()),
      DevicePath(devicePath.empty() ? Device.Path() : devicePath) {}

void RemoveDeadPortLock(const std::string& devicePath) {
    // Qt names the lock by the path, less a leading /dev/, with '_' for '/'.
    std::string name = devicePath.rfind("/dev/", 0) == 0 ? devicePath.substr(5) : devicePath;
    std::replace(name.begin(), name.end(), '/', '_');
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        const std::string lock = std::string(dir) + "/LCK.." + name;
        std::ifstream in(lock);
        long pid = 0;
        if (in >> pid && pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            std::remove(lock.c_str());
    }
}

GatewayRig::~GatewayRig() {
    // Asked to end, the gateway closes its port, which removes the port's lock file; one killed
    // (by the process's own destructor, or at a start that failed) leaves it behind.
    if (Gateway.Running()) {
        Gateway.Signal(SIGTERM);
        Gateway.WaitExit(30000);
    }
    Gateway.Signal(SIGKILL);
    Gateway.WaitExit(10000);
    RemoveDeadPortLock(DevicePath);
    // The gateway's output tells what went wrong; keep it.
    if (QTest::currentTestFailed()) {
        Dir.setAutoRemove(false);
        qWarning("gateway output kept in %s", qPrintable(Dir.path()));
    }
}

bool GatewayRig::Start(bool errorsExpected) {
    if (!Dir.isValid() || !Device.IsOpen()) return false;
    // Another program on the port (a test of another build, say) would take our datagrams:
    // wait for it to finish, and start again if it took the port back in the meantime.
    for (int attempt = 0; attempt < 10; ++attempt) {
        WaitUntil([] { return UdpSocketsOnPort(UdpPeer::ServerPort).empty(); }, 180000, 50000);
        if (!Gateway.Start()) return false;
        if (Gateway.WaitReady(60000, errorsExpected) && Gateway.OwnsServerPort()) return true;
        Gateway.Signal(SIGKILL);
        Gateway.WaitExit(10000);
    }
    return false;
}

bool GatewayRig::Exchange(const UdpPeer& client, TestPty& dev, const std::string& payload,
                          const std::string& frame, int& sent, const std::string& lead) {
    bool onLine = false;
    for (int attempt = 0; attempt < 4 && !onLine; ++attempt) {
        client.Send(client.Request(payload));
        ++sent;
        onLine = dev.WaitFor(payload, 5000);
    }
    if (!onLine) return false;
    std::string line = lead;
    line += '\x16';
    dev.Write(line + frame);
    const auto reply = client.Receive(10000);
    return reply && *reply == ReplyDatagram(frame);
}

size_t GatewayRig::Queued(const std::string& hexHead) const {
    return CountLinesWithPrefix(Gateway.StdoutPath(), "<< 127.0.0.1 3777 " + hexHead);
}
size_t GatewayRig::FramesReceived() const {
    return CountLinesWithPrefix(Gateway.StdoutPath(), "<< 02 ");
}
size_t GatewayRig::RepliesSent() const {
    return CountLinesWithPrefix(Gateway.StdoutPath(), ">> 127.0.0.1 ");
}

bool GatewayRig::WaitReplies(size_t n, int timeoutMs) const {
    return WaitUntil([&] { return RepliesSent() >= n; }, timeoutMs) && RepliesSent() == n;
}

bool GatewayRig::WaitQueued(size_t n, int timeoutMs, const std::string& hexHead) const {
    return WaitUntil([&] { return Queued(hexHead) >= n; }, timeoutMs) && Queued(hexHead) == n;
}

UdpSocketStats GatewayRig::ServerSocket() const {
    return UdpSocketByInode(Gateway.ServerSocketInode()).value_or(UdpSocketStats{});
}

bool GatewayRig::WaitSocketEmpty(int timeoutMs) const {
    return WaitUntil([&] { return ServerSocket().RxQueue == 0; }, timeoutMs);
}

size_t GatewayRig::SendPaced(const UdpPeer& client, size_t count,
                             const std::function<std::string(size_t)>& datagram) const {
    constexpr size_t Batch = 8;
    constexpr uint64_t Backlog = 64ULL * 1024;
    const unsigned long inode = Gateway.ServerSocketInode();
    const auto backlog = [inode] {
        return UdpSocketByInode(inode).value_or(UdpSocketStats{}).RxQueue;
    };
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i % Batch == 0 && !WaitUntil([&] { return backlog() < Backlog; }, 30000, 200)) break;
        if (client.Send(datagram(i))) ++sent;
    }
    return sent;
}

bool RelinkDevice(const std::string& link, const std::string& target) {
    const std::string fresh = link + ".new";
    ::unlink(fresh.c_str());
    return ::symlink(target.c_str(), fresh.c_str()) == 0 &&
           std::rename(fresh.c_str(), link.c_str()) == 0;
}

std::string UniquePayload(size_t length) {
    static uint32_t serial = 0;
    std::string p(length, '\0');
    for (char& c : p)
        c = char(QRandomGenerator::global()->bounded(256));
    ++serial;
    // A fixed head and a serial number keep it apart from every other payload of the run.
    p[0] = char(0xA5);
    for (size_t i = 1; i < 4 && i < length; ++i)
        p[i] = char(serial >> (8 * (i - 1)));
    return p;
}

std::string Frame(const std::string& data) {
    std::string f = "\x02";
    f.push_back(char(data.size() + 2));
    return f + data;
}
