#pragma once

#include "Line.h"
#include "SimDevice.h"
#include "TestPty.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

// quorvane-sim's device (sim::SimDevice) on a thread, on the master side of a pseudo-terminal,
// answering like a device on a real line of the given framing. A pseudo-terminal moves bytes
// at once, so the device keeps the line's time itself: a request of n bytes has left the wire n
// character times after its first byte came, the reply starts a fixed turnaround later and
// each of its bytes is handed over when it would have arrived (or all of them when the last
// would have). The reply is SYN STX LEN DATA, the data echoing the request.
class PacedDevice {
public:
    struct Shape {
        size_t RequestBytes = 8;    // what the clients send; the device answers whatever comes
        size_t ReplyFrameBytes = 8; // STX, LEN and data: the frame that goes back to the client
        int TurnaroundMs = 10;
        bool Silent = false; // takes what is written and never answers
        // The reply handed over in one piece when its last byte would have arrived, as a USB
        // adapter delivers a packet, instead of byte by byte at each byte's wire time.
        bool WholeReply = false;
    };
    // When a request's first byte came and when the last byte of its reply was written.
    struct Exchange {
        Clock::time_point RequestSeen;
        Clock::time_point ReplyDone;
    };

    explicit PacedDevice(const LineFraming& line = {});
    ~PacedDevice();
    PacedDevice(const PacedDevice&) = delete;
    PacedDevice& operator=(const PacedDevice&) = delete;

    const std::string& Path() const { return Pty.Path(); }
    const LineFraming& Framing() const { return Line; }
    void SetShape(const Shape& shape);
    // The reply frame (STX LEN DATA) that answers request under the current shape.
    std::string FrameFor(const std::string& request) const;

    std::vector<Exchange> TakeExchanges();
    // The same once at least count are done, or after timeoutMs: the device notes an exchange
    // just after its last byte, which the other end may have read and answered already.
    std::vector<Exchange> TakeExchanges(size_t count, int timeoutMs);
    // Waits until the bytes written by the gateway (kept while silent) contain needle.
    bool WaitForBytes(const std::string& needle, int timeoutMs);

private:
    sim::Options OptionsFor(const Shape& shape) const;
    void Heard(const sim::Bytes& request);
    void Answered(Clock::time_point requestSeen, Clock::time_point replyDone);

    const LineFraming Line;
    TestPty Pty;
    mutable std::mutex Lock;
    std::condition_variable Arrived;
    Shape Current;
    std::vector<Exchange> Done;
    std::string Seen;
    std::unique_ptr<sim::SimDevice> Device;
    std::thread Worker;
};
