#pragma once

#include "GatewayProcess.h"
#include "PacedDevice.h"
#include "UdpPeer.h"

#include <memory>
#include <string>

// The gateway binary, headless, on a paced device, in a directory of its own that goes away
// with the run.
class GatewayRun {
public:
    explicit GatewayRun(const std::string& binary);
    ~GatewayRun();
    GatewayRun(const GatewayRun&) = delete;
    GatewayRun& operator=(const GatewayRun&) = delete;

    // Starts the gateway and waits until it is ready and alone on UDP port 3776.
    bool Start();
    // Sends SIGUSR1 (flush) and waits until a request sent afterwards reaches the device,
    // which must be silent.
    bool Flush(const UdpPeer& client);

    std::string Dir;
    PacedDevice Device;
    std::unique_ptr<GatewayProcess> Gateway;
};

// Milliseconds of a duration, as a double.
template <class D> double Ms(D d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
