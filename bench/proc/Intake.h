#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Intake: the highest rate of request datagrams that the gateway takes for a few seconds
// without the kernel dropping any for its socket, and how long its UI thread is busy for each.
struct IntakeTarget {
    std::function<unsigned long()> SocketInode; // the gateway's socket on UDP port 3776
    std::function<uint64_t()> UiThreadCpuNs;
    std::function<void()> Flush;      // empties the queue between trials
    std::function<void()> AfterTrial; // anything else to tidy up
};

struct IntakeTrial {
    double Rate = 0;     // datagrams a second offered
    double Achieved = 0; // ... and sent: the sender may fall short of a high rate
    uint64_t Sent = 0;
    uint64_t Dropped = 0;      // by the kernel, for the gateway's socket
    uint64_t RcvbufErrors = 0; // Udp RcvbufErrors of /proc/net/snmp, system-wide
    double UiUsPerDatagram = 0;
    bool Ok() const { return Sent > 0 && Dropped == 0; }
};

struct IntakeResult {
    double MaxRate = 0;       // highest rate taken without a drop, as sent
    double UiUsAtMax = 0;     // UI thread time per datagram at that rate
    double UiUsAtFixed = 0;   // ... at a fixed moderate rate (FixedRate), for comparison
    bool SenderBound = false; // the sender, not the gateway, set the highest rate
    std::vector<IntakeTrial> Trials;
};

// The moderate rate at which the UI thread's time per datagram is compared.
constexpr double FixedRate = 20000;

// Doubles the rate from FixedRate until the kernel drops, then narrows the bound.
IntakeResult SearchIntake(const IntakeTarget& target, double trialSeconds, int narrowingSteps);

// Process level: the gateway binary, headless, its three traces on (the lines go to standard
// output) or off.
IntakeResult MeasureProcessIntake(const std::string& binary, bool traces, double trialSeconds,
                                  int steps);
// In-process: a gateway on a pseudo-terminal with its operator window, the three traces on or
// off; runs their event loop while trials run on another thread. Needs a QApplication.
IntakeResult MeasureWindowIntake(bool traces, double trialSeconds, int steps);
