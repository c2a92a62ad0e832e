/*
 * Runs a gateway binary as a child process for one benchmark run. The constructor makes a private
 * temporary directory and gathers the arguments, Start launches the gateway on the paced device,
 * Flush empties its queue, and the destructor stops it and removes the directory. An empty Dir
 * makes Start fail.
 */
#include "GatewayRun.h"

#include "ProcStats.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

GatewayRun::GatewayRun(const std::string& binary, const std::vector<std::string>& args,
                       const LineFraming& line)
    : Device(line) {
    // mkdtemp rewrites the trailing XXXXXX in place and creates the directory; if it fails, Dir
    // stays empty.
    char dir[] = "/tmp/quorvane-bench-XXXXXX";
    if (::mkdtemp(dir)) Dir = dir;
    Gateway = std::make_unique<GatewayProcess>(QString::fromStdString(binary),
                                               QString::fromStdString(Dir));
    // The line's own settings come first and the caller's args after them.
    for (const std::string& a : line.GatewayArgs())
        Args << QString::fromStdString(a);
    for (const std::string& a : args)
        Args << QString::fromStdString(a);
}

GatewayRun::~GatewayRun() {
    if (Gateway->Running()) {
        Gateway->Signal(SIGTERM);
        Gateway->WaitExit(10000);
    }
    // The gateway is stopped and released before its directory is removed.
    Gateway.reset();
    std::error_code ignored;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ignored);
}

bool GatewayRun::Start() {
    // Wait for any other program on the port to go away: it would take datagrams meant for
    // the gateway.
    for (int i = 0; i < 600 && !UdpSocketsOnPort(UdpClient::ServerPort).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const QString device = QStringLiteral("-c") + QString::fromStdString(Device.Path());
    return !Dir.empty() && Gateway->Start(QStringList{device} + Args) &&
           Gateway->WaitReady(30000) && Gateway->OwnsServerPort();
}

bool GatewayRun::Flush(const UdpClient& client) {
    Gateway->Signal(SIGUSR1);
    // Static, so every marker differs, even across runs; a late copy from an earlier attempt
    // cannot satisfy the wait.
    static uint32_t serial = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string marker = "\xF1\xF2";
        ++serial;
        // The serial's raw bytes are appended in host byte order.
        marker.append(reinterpret_cast<const char*>(&serial), sizeof serial);
        client.Send(client.Request(marker));
        // Sent before the flush has run, it was flushed too: send another.
        if (Device.WaitForBytes(marker, 3000)) return true;
    }
    return false;
}
