#pragma once

#include <cstdint>

class Bus;
class RequestQueue;
class Timer;

// How the bus worker keeps time: polling in 50 ms passes, or woken by what happens.
enum class Timing { Classic, Event };

// The bus worker: keeps at most one request on the serial bus and writes it again each time
// the reply timeout runs out before the reply comes. It runs on the gateway's event loop,
// driven by one timer and by what happens to the bus.
//
// Classic timing polls in passes 50 ms apart: a pass takes the oldest request when the bus is
// free and writes it a pause later, and counts the pauses against the reply timeout to resend.
// Event timing takes a request as soon as it comes and the line has been quiet for the gap,
// resends when the reply timeout has run from the last write, waits for the answers a hold
// waits for, and waits for a closed port to open rather than trying it again and again.
class BusWorker {
public:
    static constexpr int TickMs = 50;

    BusWorker(Bus& bus, RequestQueue& queue, Timer& timer, Timing timing);

    Timing Mode() const { return TimingMode; }
    bool Running() const { return IsRunning; }
    void Start();
    // Ends the worker; a request taken in the current pass is still written first.
    void Stop();

    // A request has been queued: in event timing, it goes out in this very pass when the bus is
    // free and the line quiet.
    void RequestQueued();
    // Something the worker may wait for has happened (a reply, a late answer, a flush, the port
    // opened, a new reply timeout): event timing looks again at the end of this pass.
    void LookAgain();

private:
    enum class Phase { Pass, FirstWrite };

    void Expired();
    // Classic timing.
    void PassStart();
    void AfterPause();
    void Pause(Phase next);
    // Event timing.
    void Look();
    void TakeAndWrite();
    void Resend();

    Bus& TheBus;
    RequestQueue& Queue;
    Timer& Clock;
    const Timing TimingMode;
    bool IsRunning = false;
    Phase Next = Phase::Pass;
    // Pauses counted against the reply timeout since the last write.
    int32_t Ticks = 0;
};
