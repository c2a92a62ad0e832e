#pragma once

#include "FrameAssembler.h"
#include "Request.h"
#include "Timer.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class RequestQueue;

// What the bus needs of the serial line.
class BusPort {
public:
    virtual ~BusPort() = default;
    virtual bool IsOpen() const = 0;
    // Puts all bytes into the port's output buffer, or none: an empty text when they went,
    // otherwise why not (the port is closed, its buffer full).
    virtual QString Write(const QByteArray& bytes) = 0;
    // Drops every byte received and not yet read: what came before a request cannot be part of
    // its reply.
    virtual void DiscardInput() = 0;
};

// The state of the half-duplex bus, which carries one request at a time.
enum class BusState {
    Idle,                  // no request on the bus, nothing holds the next one back
    Taken,                 // a request is on the bus; its first write is still to go out
    AwaitingReply,         // written: a frame that comes now is its reply; written again at each
                           // reply timeout
    HoldingForLateAnswers, // a request ended with writes unanswered; their answers may still
                           // come, and must not be taken for the next request's reply
};

// How a request left the bus.
enum class RequestEnd { Answered, Flushed, WriteLimit };

// What a write came to.
enum class WriteOutcome {
    Written,
    NotOnBus,   // answered or flushed before it was due
    Dropped,    // the request had its MaxWrites writes
    PortClosed, // refused: written again once the port opens
    Refused,    // refused for another reason (the output buffer is full)
};

// The request on the bus and its writes.
struct RequestOnBus {
    Request Req;
    int32_t Writes = 0;
    // Writes since the request was taken or the port last opened.
    int32_t LineWrites = 0;
    int64_t FirstWriteUs = 0;
    int64_t LastWriteUs = 0;
    int64_t FirstLineWriteUs = 0;
    // When the port last refused it (0: the last try went out).
    int64_t RefusedAtUs = 0;
    std::vector<int64_t> WriteTimesUs;
    bool ResendDue = false;
    bool WaitingForPort = false;
};

// A request that ended with writes unanswered, whose answers the bus waits for.
struct LateAnswerHold {
    ReplyTarget Target;
    int32_t Answers = 0; // still to come
    int32_t Next = 0;    // which write the next late answer answers
    int64_t UntilUs = 0;
    int64_t StartUs = 0;
    int64_t LastAnswerUs = 0; // 0: none came yet
    int64_t LastWriteUs = 0;
    std::vector<int64_t> WriteTimesUs;
};

// The bus: the request on it, its writes and its reply, and the hold for late answers after it.
// Every transition is one of its calls, made on the gateway's event loop by the bus worker
// (take, write), the reply frame receiver (answered, late answer), the operator (flush) and
// the serial port (opened).
//
// A frame is taken for the request's reply only once the request has been written, what
// arrived before its first write is dropped, and the answers to its other writes hold the next
// request back until they are in or a guard has passed.
class Bus {
public:
    // The write times kept of one request, and the answers that tell the device's delay.
    static constexpr size_t MaxWriteTimes = 256;
    static constexpr size_t RecentAnswers = 16;
    // A write the port refused for another reason than a closed port is tried again after the
    // reply timeout, and never sooner than this.
    static constexpr int64_t RefusedRetryUs = 50000;

    Bus(RequestQueue& queue, BusPort& port, const Timer& clock);

    // Settings.
    int32_t ReplyTimeoutMs = 1000;
    // Writes of one request before it is dropped unanswered (0: no limit).
    int32_t MaxWrites = 0;
    // One character on the line, and the quiet time the event timing keeps before a write.
    int64_t CharUs = 0;
    int64_t GapUs = 0;

    // Seams.
    // A line for the debug log (the resend line, a refused write, a drop).
    std::function<void(const QString& line)> Log;
    // A request has left the bus, after writes writes.
    std::function<void(const Request& request, int32_t writes, RequestEnd how)> Ended;

    BusState State() const { return Now; }
    // The request on the bus (Taken or AwaitingReply), else nullptr.
    const Request* OnBus() const { return Current ? &Current->Req : nullptr; }
    int32_t Writes() const { return Current ? Current->Writes : 0; }
    int64_t FirstWriteUs() const { return Current ? Current->FirstWriteUs : 0; }
    // Whose late answers the bus holds for.
    const ReplyTarget* Holding() const { return Hold ? &Hold->Target : nullptr; }
    // The reply frame assembler, re-armed by the bus as requests go out.
    FrameAssembler& Receiver() { return Frames; }

    // Idle (or held by a hold that has run out) with a request waiting: the oldest goes on the
    // bus. True when one was taken.
    bool TakeNext();
    // The request on the bus goes out, again when resend says so (announced by the resend line).
    // Its first write drops what arrived before and re-arms the receiver.
    WriteOutcome Write(bool resend);
    // The frame that completes the request's reply has come: the bus is free, or holds for the
    // answers to its other writes.
    void Answered();
    // While holding: one of the late answers has come. How long after its write (µs).
    int64_t LateAnswerArrived();
    // The operator's flush: the request on the bus is abandoned, and nothing holds the bus.
    void Abandon();
    // The serial port has been (re)opened: nothing begun on the line is continued, and the
    // request on the bus goes out again at once.
    void PortOpened();
    // Holding, and the guard has not passed yet; a hold whose guard has passed ends here.
    bool Held();

    // For the worker's timing.
    // When the request on the bus is due to go out again (0: at once).
    int64_t ResendAtUs() const;
    // Takes the wish of a reopened port to have the request written again at once.
    bool TakeResendDue();
    // Its last write was refused because the port is closed: nothing to do until it opens.
    bool WaitingForPort() const { return Current && Current->WaitingForPort; }
    int64_t HoldUntilUs() const { return Hold ? Hold->UntilUs : 0; }
    // Bytes came in from the line.
    void BytesArrived(int64_t atUs) { LastRxUs = atUs; }
    // When the line will have been quiet for the gap: after the last byte seen and the last
    // byte written.
    int64_t QuietAtUs() const { return std::max(LastRxUs, LineBusyUntilUs) + GapUs; }

    // How long after its first write on this line the frame completing the request came, when
    // it came late: after more than one write, later than the reply timeout. 0 otherwise.
    int64_t LateAnswerUs() const;
    // The slowest of the device's recent answers, from the write each answered.
    int64_t DeviceDelayUs() const;

    // Figures: requests dropped at the write limit, answers that came after their reply
    // timeout, and how long the bus held for them in all.
    int64_t WriteLimitDrops = 0;
    int64_t LateAnswers = 0;
    int64_t HoldUs = 0;

private:
    void Say(const QString& line) const;
    // The request leaves the bus; the bus is Idle, or holds for answers to writes of it.
    void End(RequestEnd how, int32_t answers, int32_t answered, int64_t untilUs);
    void EndHold(int64_t atUs);
    void NoteAnswerDelay(int64_t us);
    int64_t TimeoutUs() const { return int64_t(std::max(ReplyTimeoutMs, 0)) * 1000; }

    RequestQueue& Queue;
    BusPort& Port;
    const Timer& Clock;
    BusState Now = BusState::Idle;
    std::optional<RequestOnBus> Current;
    std::optional<LateAnswerHold> Hold;
    FrameAssembler Frames;
    int64_t LastRxUs = 0;
    int64_t LineBusyUntilUs = 0;
    std::array<int64_t, RecentAnswers> AnswerDelaysUs{};
    size_t NextAnswerDelay = 0;
};

// The resend line: "*" and HexDumpWithLen of the payload, cut to 255 characters.
QString ResendLine(QByteArrayView payload);
