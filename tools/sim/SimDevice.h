#pragma once

// The device on the line: reads each request from a file descriptor, answers it as the options
// say and paces the answer at the line's rate, until stopped. quorvane-sim runs one on its
// device; the benchmarks run one on a thread, on the master side of a pseudo-terminal.

#include "SimFrame.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>

namespace sim {

class SimDevice {
public:
    using Clock = std::chrono::steady_clock;

    // Called on the device's thread. Any of them may be empty.
    struct Hooks {
        // Every request, answered or not (silent), with the time its first byte came.
        std::function<void(const Bytes& request, Clock::time_point firstByte)> Request;
        // Every reply once its last byte is on the line (twice for --twice): what went out,
        // when its request's first byte came, and when it was done.
        std::function<void(const Bytes& wire, Clock::time_point requestFirstByte,
                           Clock::time_point done)>
            Reply;
        // A failure on the line, as one line of text ("write: Input/output error").
        std::function<void(const std::string& trouble)> Trouble;
    };

    enum class End {
        Stopped,    // Stop() was called, or the stop descriptor became readable
        LineClosed, // the other end hung up
        LineFailed, // reading or polling the line failed
    };

    // line: open for reading and writing; it is made non-blocking, and stays the caller's.
    SimDevice(int line, const Options& options, Hooks hooks = {});
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // Run also ends as soon as fd is readable (a signalfd, say); fd is not read. Before Run.
    void StopOnReadable(int fd) { ExtraStop = fd; }
    // Takes effect from the next request whose first byte comes after it; safe from any thread.
    void SetOptions(const Options& options);
    // Answers requests until stopped or the line fails.
    End Run();
    // Ends Run, even in the middle of a paced reply; safe from any thread, and before Run.
    void Stop();

private:
    bool ReadRequest(const Options& o, Bytes& request, Clock::time_point firstByte);
    bool Answer(const Options& o, const Bytes& request, Clock::time_point firstByte);
    bool SendPaced(const Options& o, const Bytes& wire, Clock::time_point& next);
    bool ReadSome(Bytes& into);
    bool Write(const uint8_t* bytes, std::size_t n);
    // 1: the line is ready for events (none: the deadline passed first), 0: the deadline passed,
    // -1: stopped or failed (Ending says which).
    int Wait(short events, const Clock::time_point* deadline);
    bool SleepUntil(Clock::time_point deadline) { return Wait(0, &deadline) == 0; }
    bool Fail(End end, const std::string& trouble);

    const int Line;
    int StopEvent = -1;
    int ExtraStop = -1;
    Hooks Hook;
    std::mutex Lock; // guards Shared
    Options Shared;
    std::mt19937 Rng;
    bool Ended = false; // Run is to return Ending
    End Ending = End::Stopped;
};

} // namespace sim
