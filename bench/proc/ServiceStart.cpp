/*
 * Starts a program the way the gateway is started, with NOTIFY_SOCKET pointing at a datagram
 * socket of its own in a fresh temporary directory, times it from launch to the READY=1 message,
 * then reads its resident and proportional memory after it has idled with a silent paced device.
 * The program is sent SIGTERM and the directory removed whether or not it came up. QtLibrariesOf
 * reads ldd's output for the Qt libraries a binary loads.
 */
#include "ServiceStart.h"

#include "PacedDevice.h"
#include "ProcStats.h"
#include "Processes.h"
#include "UdpClient.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A datagram socket bound to path, where the program tells its state.
int NotifySocket(const std::string& path) {
    sockaddr_un a{};
    // sun_path must hold the path and its terminating NUL; a{} zeroes the rest, so the memcpy
    // needs no terminator of its own.
    if (path.size() >= sizeof a.sun_path) return -1;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Waits for a message that holds READY=1; false after timeoutMs.
bool WaitReadyMessage(int fd, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // A 50 ms poll checks the deadline at least that often; timeouts and errors just loop.
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Only the substring matters, so a message that holds several assignments still counts.
        if (n > 0 && std::string(buf, size_t(n)).find("READY=1") != std::string::npos) return true;
    }
    return false;
}

long PssKbOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    return -1;
}

} // namespace

StartResult MeasureStart(const std::string& binary, double idleSeconds) {
    StartResult r;
    // mkdtemp fills in the X's in place; the directory holds the notify socket and is handed to
    // the program.
    char dir[] = "/tmp/quorvane-start-XXXXXX";
    if (!::mkdtemp(dir)) return r;
    {
        PacedDevice device;
        PacedDevice::Shape silent;
        silent.Silent = true;
        device.SetShape(silent);
        const std::string path = std::string(dir) + "/notify";
        const int notify = NotifySocket(path);
        // Waits up to 600 × 100 ms = 60 s for any socket still bound to the server port to go,
        // then starts anyway.
        for (int i = 0; i < 600 && !UdpSocketsOnPort(UdpClient::ServerPort).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        GatewayProcess g(QString::fromStdString(binary), QString::fromLocal8Bit(dir));
        g.ExtraEnv.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromStdString(path));
        // The clock starts before the launch, so ReadyMs includes starting the process.
        const auto start = Clock::now();
        const QString deviceArg = QStringLiteral("-c") + QString::fromStdString(device.Path());
        // Without a notify socket the program is not started at all.
        if (notify >= 0 && g.Start({deviceArg}) && WaitReadyMessage(notify, 30000)) {
            r.ReadyMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (g.WaitReady(10000)) {
                std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
                r.RssKb = g.RssKb();
                r.PssKb = PssKbOf(g.Pid());
                // Ok only with a positive resident figure.
                r.Ok = r.RssKb > 0;
            }
        }
        if (!r.Ok)
            std::fprintf(stderr, "  %s did not get ready: %s\n", binary.c_str(),
                         qPrintable(g.Errors().join(u'\n')));
        // The inner scope closes the device and the socket before the directory is removed.
        g.Signal(SIGTERM);
        g.WaitExit(10000);
        if (notify >= 0) ::close(notify);
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove_all(dir, ignored);
    return r;
}

std::vector<std::string> QtLibrariesOf(const std::string& binary) {
    std::vector<std::string> found;
    const std::string command = "ldd '" + binary + "' 2>/dev/null";
    std::FILE* ldd = ::popen(command.c_str(), "r");
    if (!ldd) return found;
    char line[1024];
    while (std::fgets(line, sizeof line, ldd)) {
        const std::string l = line;
        const size_t at = l.find("libQt6");
        // The name runs from "libQt6" to the next space: "\tlibQt6Core.so.6 => /usr/lib/..." gives
        // "libQt6Core.so.6".
        if (at != std::string::npos) found.push_back(l.substr(at, l.find(' ', at) - at));
    }
    ::pclose(ldd);
    return found;
}
