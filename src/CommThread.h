#pragma once

#include "MyStrings.h"

#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class TSimpleMsgQueue;

// What the bus worker needs of the serial line. Used on the UI thread only.
class TBusPort {
public:
    virtual ~TBusPort() = default;
    // All bytes go into the port's output buffer, or the write is refused with
    // std::runtime_error saying why (port closed, buffer full).
    virtual void PutString(const QByteArray& bytes) = 0;
    // Drops every byte received and not yet read: what came before a request cannot be part of
    // its reply.
    virtual void DiscardInput() = 0;
};

// Milliseconds, and microseconds, of a monotonic clock.
int64_t MonotonicMs();
int64_t MonotonicUs();

// The exchange state: how the bus worker, the reply frame receiver, start-up and the operator
// window coordinate. Access rules:
// - MsgQueue, ComPort, LogMemo and Clock are set by start-up before the worker starts and stay
//   fixed while it runs.
// - TxFrame, RxFrame, RxState and the request's progress below are touched on the UI thread
//   only; the worker changes them in UI-thread steps (Take, Write), so the receiver never sees
//   a change in the middle of a byte.
// - BusFree, ReplyTimeout and CurrentPeer are atomic: each is read and written whole by both
//   threads without a lock. The queue has its own lock; there is no other.
// The members stand grouped by who touches them, not packed by size: there is one instance.
struct TExchangeState { // NOLINT(clang-analyzer-optin.performance.Padding)
    TSimpleMsgQueue* MsgQueue = nullptr;
    TBusPort* ComPort = nullptr;
    // Writes of one request before it is dropped unanswered (0: no limit).
    int32_t MaxWrites = 0;
    // Where the worker's lines go (the resend line, a refused write); UI thread only.
    std::function<void(const QString&)> LogMemo;
    std::function<int64_t()> Clock = MonotonicMs;

    Str255 TxFrame;
    // The reply frame assembler: its state, the frame so far, its LEN byte and how many of its
    // bytes are in.
    Str255 RxFrame;
    int32_t RxState = 0;
    uint8_t RxExpectedLen = 0;
    uint8_t RxCount = 0;

    std::atomic<bool> BusFree{false};
    std::atomic<int32_t> ReplyTimeout{0};
    std::atomic<int32_t> CurrentPeer{0};
    // The port has opened again: the waiting request goes out again at once, not only at its
    // next timeout.
    std::atomic<bool> ResendNow{false};

    // For the worker's event timing: one character on the line and the quiet time it keeps
    // before a write (fixed before the worker starts); when the last byte came in and until when
    // the last write is on the line (UI thread writes, the worker reads).
    int64_t CharUs = 0;
    int64_t GapUs = 0;
    std::atomic<int64_t> LastRxUs{0};
    std::atomic<int64_t> LineBusyUntilUs{0};
    std::atomic<int64_t> LastWriteUs{0};
    // When the line has been quiet for the gap.
    int64_t QuietAtUs() const { return std::max(LastRxUs.load(), LineBusyUntilUs.load()) + GapUs; }
    // Something the worker may be waiting for has happened (a request queued, a reply, a flush,
    // the port back, a new timeout): a worker that waits for events looks again. Cheap when
    // nobody waits.
    void Wake();
    // Waits until deadlineUs (0: none), or until Wake after Changes had the value seen.
    void WaitForChange(uint64_t seen, int64_t deadlineUs);
    std::atomic<uint64_t> Changes{0};

    // The request on the bus, UI thread only. Awaiting: it has been written and its reply
    // counts; Writes: how often it went out; the times of its first and last write.
    bool Awaiting = false;
    int32_t Writes = 0;
    // Writes since the request was taken or the port last opened, and the first of them: an
    // answer after more than one of them and later than the reply timeout came late.
    int32_t LineWrites = 0;
    int64_t FirstLineWriteMs = 0;
    int64_t FirstWriteMs = 0;
    int64_t LastWriteMs = 0;
    // After a request that went out more than once was answered, or was dropped at the write
    // limit, the answers to its other writes may still come: the next request waits until
    // ExtraAnswers of them are in or the clock passes HoldUntilMs, so none of them is taken for
    // its reply. Each late answer that comes shows the device's delay, and the guard grows to
    // give the next answer as long.
    int32_t ExtraAnswers = 0;
    int64_t HoldUntilMs = 0;
    // When the request's writes went out (the first MaxWriteTimes of them), which of them the
    // next late answer answers, and when the last answer came.
    static constexpr size_t MaxWriteTimes = 256;
    std::vector<int64_t> WriteTimesMs;
    int32_t NextLateAnswer = 0;
    int64_t LastAnswerMs = 0;
    int64_t HoldStartMs = 0;
    // How long the device took for its recent answers, from the write each answers: a request
    // dropped at the write limit is held for as long as the slowest of them took.
    static constexpr size_t RecentAnswers = 16;
    std::array<int64_t, RecentAnswers> AnswerDelaysMs{};
    size_t NextAnswerDelay = 0;
    void NoteAnswerDelay(int64_t ms);
    int64_t DeviceDelayMs() const;
    // Answers that came after their request's reply timeout, and how long the bus held the
    // next request back for them, in all.
    int64_t LateAnswers = 0;
    int64_t HoldMs = 0;
    // Whether the request on the bus still holds its peer in the registry; RequestEnded lets
    // go of it once the request has ended, saying how often it was written and how it ended.
    enum class TEnd { Answered, Flushed, WriteLimit };
    bool PeerHeld = false;
    std::function<void(int32_t peer, int32_t writes, TEnd how)> RequestEnded;
    // When the request on the bus came in and was first written (microseconds), and where its
    // datagram came from.
    int64_t CurrentArrivedUs = 0;
    std::optional<uint32_t> CurrentSender;
    int64_t FirstWriteUs = 0;
    // Requests dropped unanswered at the write limit.
    int64_t WriteLimitDrops = 0;

    // The worker's take, one UI-thread step: unless the bus is held for late answers, the
    // oldest request goes on the bus (the bus stays free for an empty one). True when a request
    // was taken.
    bool TakeNext();
    // The worker's take of a given request: frame goes on the bus for peer.
    void Take(const Str255& frame, int32_t peer, int64_t arrivedUs = 0,
              std::optional<uint32_t> sender = {});
    // The worker's write, one UI-thread step: the request on the bus goes out (again), but only
    // while it still waits for its reply. Its first write re-arms the receiver after dropping
    // whatever arrived before. A resend is announced by the resend line; a refused write by a
    // "!" line; a request that has had MaxWrites writes is dropped instead, with a "!" line.
    // True when it was written.
    bool Write(bool resend);
    // The request on the bus has been answered: the bus is free, or held for the answers to its
    // earlier writes.
    void Answered();
    // The operator's flush: the request on the bus is abandoned and nothing holds the bus.
    void Abandon();
    // The serial port has been (re)opened: nothing begun on the line before is continued, and
    // a request waiting for its reply goes out again at once.
    void PortOpened();
    // How long after its first write on this line the answer that completes the request on the
    // bus came, when it came late: after more than one write and later than the reply timeout.
    // 0 otherwise.
    int64_t LateAnswerMs() const;
    // Whether late answers still hold the next request back.
    bool Held();
    // A late answer has come while the bus holds: how long after the write it answers (ms).
    int64_t LateAnswerArrived();

    // Back to the values at load: a window built after another one starts afresh.
    void Reset();

private:
    void Log(const QString& line) const;
    void EndRequest(TEnd how);
    void StartHold(int32_t answers, int32_t answered, int64_t untilMs);
    // Whether the assembler rests after a frame (or a LEN too short ever to complete one).
    bool RxResting() const { return RxState == 3 && RxCount >= RxExpectedLen; }
    void EndHold(int64_t atMs);

    std::mutex WakeLock;
    std::condition_variable Woken;
    std::atomic<bool> Sleeping{false};
};

// The one exchange state of the process.
extern TExchangeState ExchangeState;

// The resend line: "*" and HexDumpWithLen of the frame, cut to 255 characters.
QString ResendLine(const Str255& frame);

// The bus worker: keeps at most one request on the serial bus, and writes it again each time
// the reply timeout runs out before the receiver frees the bus. Its classic timing polls every
// 50 ms; its event timing is woken by what happens and writes once the line has been quiet for
// the gap.
class TCommThread : public QThread {
    Q_OBJECT
public:
    static constexpr int TickMs = 50;

    explicit TCommThread(TExchangeState& state, QObject* parent = nullptr);

    bool EventTiming = false;
    // Asks the worker to end after its current step, waking it if it waits.
    void Stop();

    // The worker's sleep; tests replace it to run the tick arithmetic without waiting.
    std::function<void(int ms)> Sleep;
    // Runs a step on the UI thread and waits for it; tests may replace it too.
    std::function<void(const std::function<void()>&)> OnUiThread;

    void Execute();
    void ExecuteEvents();

protected:
    void run() override;

private:
    void WriteOnUiThread(bool resend);
    // Event timing: the next request goes on the bus and out; or waits for the gap or a hold.
    void TakeAndWrite(uint64_t seen);
    void AwaitReply(uint64_t seen);

    TExchangeState& State;
};
