#pragma once

#include "PacedDevice.h"
#include "Processes.h"
#include "UdpClient.h"

#include <memory>
#include <string>
#include <vector>

// The gateway binary, headless, on a paced device, in a directory of its own that goes away
// with the run. The device keeps the time of line; the gateway is given the same line
// settings, followed by args.
class GatewayRun {
public:
    explicit GatewayRun(const std::string& binary, const std::vector<std::string>& args = {},
                        const LineFraming& line = {});
    ~GatewayRun();
    GatewayRun(const GatewayRun&) = delete;
    GatewayRun& operator=(const GatewayRun&) = delete;

    // Starts the gateway and waits until it is ready and alone on UDP port 3776.
    bool Start();
    // Sends SIGUSR1 (flush) and waits until a request sent afterwards reaches the device,
    // which must be silent.
    bool Flush(const UdpClient& client);

    std::string Dir;
    PacedDevice Device;
    std::unique_ptr<GatewayProcess> Gateway;
    // The gateway's arguments after its device's.
    QStringList Args;
};

// Milliseconds of a duration, as a double.
template <class D> double Ms(D d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
