#pragma once

#include "PacedDevice.h"

#include <atomic>
#include <cstdint>
#include <thread>

// A sender that floods the gateway's port with datagrams it must drop: bytes without the
// envelope's NUL, an envelope without payload, and now and then one longer than the 8192
// bytes a datagram may have. Paced to a rate, and bounded in time.
class JunkFlood {
public:
    JunkFlood() = default;
    ~JunkFlood() { Stop(); }
    JunkFlood(const JunkFlood&) = delete;
    JunkFlood& operator=(const JunkFlood&) = delete;

    void Start(double perSecond, Clock::time_point until);
    // Ends the flood; the datagrams sent a second while it ran.
    double Stop();

private:
    void Run(double perSecond, Clock::time_point until);

    std::thread Sender;
    std::atomic<bool> Halt{false};
    uint64_t Sent = 0;
    double Seconds = 0;
};
