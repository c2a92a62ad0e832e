#include "BusWorker.h"

#include "Bus.h"
#include "RequestQueue.h"
#include "Timer.h"

#include <algorithm>

namespace {
// The bus takes no reply: the next request may go when nothing holds it.
bool Free(BusState s) {
    return s == BusState::Idle || s == BusState::HoldingForLateAnswers;
}
} // namespace

BusWorker::BusWorker(Bus& bus, RequestQueue& queue, Timer& timer, Timing timing)
    : TheBus(bus), Queue(queue), Clock(timer), TimingMode(timing) {
    Clock.Expired = [this] { Expired(); };
}

void BusWorker::Start() {
    if (IsRunning) return;
    IsRunning = true;
    if (TimingMode == Timing::Classic)
        PassStart();
    else
        Look();
}

void BusWorker::Stop() {
    if (!IsRunning) return;
    IsRunning = false;
    Clock.Stop();
    // The pass in which a request was taken ends with its write.
    if (TimingMode == Timing::Classic && Next == Phase::FirstWrite) TheBus.Write(false);
}

void BusWorker::Expired() {
    if (!IsRunning) return;
    if (TimingMode == Timing::Event) {
        Look();
    } else if (Next == Phase::FirstWrite) {
        TheBus.Write(false);
        Pause(Phase::Pass);
    } else {
        AfterPause();
        PassStart();
    }
}

// A pass: the oldest request goes on the bus when it is free, and out after a pause.
void BusWorker::PassStart() {
    if (!Queue.Empty() && Free(TheBus.State()) && TheBus.TakeNext()) {
        Ticks = 0;
        Pause(Phase::FirstWrite);
        return;
    }
    Pause(Phase::Pass);
}

// After the pause that ends a pass: while the request on the bus waits, a tick is counted, and
// the request goes out again once the ticks have passed the reply timeout (or at once when the
// port has come back).
void BusWorker::AfterPause() {
    if (Free(TheBus.State())) return;
    if (TheBus.TakeResendDue()) {
        Ticks = 0;
        TheBus.Write(true);
        return;
    }
    ++Ticks;
    if (int64_t(Ticks) * TickMs <= TheBus.ReplyTimeoutMs) return;
    Ticks = 0;
    TheBus.Write(true);
}

void BusWorker::Pause(Phase next) {
    Next = next;
    Clock.StartAt(Clock.NowUs() + int64_t(TickMs) * 1000);
}

// Only the first request of an empty queue has anything to start: behind it, the bus is busy,
// or a deadline (the gap, a hold's guard) is already set. So a flood of datagrams costs the
// worker nothing while a reply is awaited.
void BusWorker::RequestQueued() {
    if (!IsRunning || TimingMode != Timing::Event || Queue.Count() != 1) return;
    if (Free(TheBus.State())) Look();
}

void BusWorker::LookAgain() {
    if (IsRunning && TimingMode == Timing::Event) Clock.StartAt(Clock.NowUs());
}

// What the bus needs now, or the time to look again.
void BusWorker::Look() {
    Clock.Stop();
    switch (TheBus.State()) {
    case BusState::Idle:
    case BusState::HoldingForLateAnswers:
        TakeAndWrite();
        return;
    case BusState::Taken:
    case BusState::AwaitingReply:
        Resend();
        return;
    }
}

void BusWorker::TakeAndWrite() {
    // A queued request wakes the worker; so does a late answer that ends the hold.
    if (Queue.Empty()) return;
    if (TheBus.Held()) {
        Clock.StartAt(TheBus.HoldUntilUs());
        return;
    }
    if (const int64_t quietAt = TheBus.QuietAtUs(); Clock.NowUs() < quietAt) {
        Clock.StartAt(quietAt);
        return;
    }
    if (!TheBus.TakeNext()) return;
    if (TheBus.Write(false) == WriteOutcome::PortClosed) return;
    Clock.StartAt(std::max(TheBus.ResendAtUs(), TheBus.QuietAtUs()));
}

// The request on the bus goes out again when its reply timeout has run (at once when the port
// has come back), once the line is quiet.
void BusWorker::Resend() {
    // The port's opening wakes the worker.
    if (TheBus.WaitingForPort()) return;
    const int64_t at = std::max(TheBus.ResendAtUs(), TheBus.QuietAtUs());
    if (Clock.NowUs() < at) {
        Clock.StartAt(at);
        return;
    }
    TheBus.TakeResendDue();
    switch (TheBus.Write(true)) {
    case WriteOutcome::Dropped:
    case WriteOutcome::NotOnBus:
        TakeAndWrite();
        return;
    case WriteOutcome::PortClosed:
        return;
    case WriteOutcome::Written:
    case WriteOutcome::Refused:
        Clock.StartAt(std::max(TheBus.ResendAtUs(), TheBus.QuietAtUs()));
        return;
    }
}
