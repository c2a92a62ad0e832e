#pragma once

#include "Latency.h"
#include "PacedDevice.h"
#include "UdpClient.h"

#include <sys/types.h>

#include <string>
#include <vector>

// A program that carries bytes between UDP on 127.0.0.1 and the same paced device the gateway
// gets, without an envelope or a queue: what the transport itself costs. socat sends what it
// reads from the line to one client named when it starts; ser2net to the address the first
// datagram came from.
class Relay {
public:
    enum class Kind { Socat, Ser2net };
    static constexpr uint16_t Port = 3786;

    Relay(Kind kind, const LineFraming& line, const UdpClient& client);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    static const char* Name(Kind kind);
    // Whether the program is installed.
    static bool Present(Kind kind);

    // Starts the program and waits until it listens and a first exchange has gone through
    // (ser2net opens the line only when the first datagram comes).
    bool Start();
    pid_t Pid() const { return Child; }
    Route Way() { return Route{Device, Port, false}; }
    // What the program wrote to standard output and error.
    std::string Output() const;

    PacedDevice Device;

private:
    bool Spawn(const std::vector<std::string>& args);
    bool WarmUp();

    const Kind Program;
    const UdpClient& Client;
    std::string Dir;
    pid_t Child = -1;
};

// Transactions a second of one client sending its next request as soon as the reply is in:
// without a queue, a relay cannot serve clients that write to the line at the same time.
struct RelayThroughput {
    double PerSecond = 0;
    size_t Errors = 0; // no reply within a second, or not the expected one
};
RelayThroughput MeasureRelayThroughput(const Route& route, const UdpClient& client, double seconds,
                                       const PacedDevice::Shape& shape);
