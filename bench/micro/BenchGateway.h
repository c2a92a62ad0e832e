#pragma once

#include <cstdint>
#include <string>

class Gateway;

// The gateways that the intake benchmarks feed: each on a pseudo-terminal as its serial port
// and a free UDP port of 127.0.0.1, one alone and one with an operator window that shows its
// log lines. Each lives for the whole run, so a window's log fills up to its bound as a busy
// gateway's does.
namespace BenchGateway {

class Rig {
public:
    virtual ~Rig() = default;
    virtual Gateway& TheGateway() = 0;
    // Sends a request datagram with payload from a client of the gateway; false when the system
    // refused it.
    virtual bool Send(const std::string& datagram) = 0;
    // The request envelope that names the client as the reply address.
    virtual std::string Request(const std::string& payload) const = 0;
    // Runs the event loop until the gateway has taken requests datagrams in all and ended the
    // pass that took the last of them: its log lines and counters have gone out, and a window
    // has shown them. False when they did not come within a few seconds.
    virtual bool TakeUntil(int64_t requests) = 0;
    // Empties the queue, and what the gateway wrote to the device, between measurements.
    virtual void Flush() = 0;
};

// nullptr when the gateway could not be started (its reason is on standard error).
Rig* Get(bool window);
// Ends the gateways and their windows; before the application goes.
void Release();

} // namespace BenchGateway
