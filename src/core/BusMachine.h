#pragma once

#include "FrameAssembler.h"
#include "Request.h"
#include "Str255.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

class RequestQueue;

// When the next write may go: polling in 50 ms passes (classic), or as soon as the line has
// been quiet for the gap (event).
enum class Timing { Classic, Event };

// The half-duplex bus, which carries one request at a time.
enum class BusState {
    Idle,                  // no request on it, nothing holds the next one back
    Taken,                 // classic: a request taken in this pass, written at the next
    AwaitingReply,         // written: a frame that begins now is its reply
    HoldingForLateAnswers, // answers to writes of an ended request may still come
    WaitingForPort,        // its write was refused by a closed port: written once it opens
    RefusedByPort,         // its write was refused for another reason (a full buffer)
};

// How a request left the bus.
enum class RequestEnd { Answered, Flushed, WriteLimit };

// What happens to the bus. Every event carries the time it happened on the gateway's clock.
namespace BusEvents {
struct Start {
    int64_t AtUs;
};
// Ends the bus's writing; a request taken in the current classic pass is still written first.
struct Stop {
    int64_t AtUs;
};
struct RequestQueued {
    int64_t AtUs;
};
// The write the bus asked for went out, or was refused.
struct Written {
    int64_t AtUs;
};
struct Refused {
    int64_t AtUs;
    QString Why;
    bool PortClosed = false;
};
struct BytesArrived {
    int64_t AtUs;
    QByteArrayView Bytes;
};
// The deadline the bus asked for has come (or a stale one: it changes nothing then).
struct Deadline {
    int64_t AtUs;
};
// The operator's flush; the queue has been emptied already.
struct Flush {
    int64_t AtUs;
};
struct PortLost {
    int64_t AtUs;
};
struct PortOpened {
    int64_t AtUs;
};
// The reply timeout (or another setting) changed.
struct SettingsChanged {
    int64_t AtUs;
};
} // namespace BusEvents

using BusEvent =
    std::variant<BusEvents::Start, BusEvents::Stop, BusEvents::RequestQueued, BusEvents::Written,
                 BusEvents::Refused, BusEvents::BytesArrived, BusEvents::Deadline, BusEvents::Flush,
                 BusEvents::PortLost, BusEvents::PortOpened, BusEvents::SettingsChanged>;

// What the bus asks to be done, in this order.
namespace BusActions {
// Drop what has arrived and not been read: nothing before a request's first write answers it.
struct DiscardInput {};
// Write these bytes to the line, then tell the bus Written or Refused.
struct Write {
    QByteArray Bytes;
    bool Resend = false;
};
struct Log {
    QString Line;
};
// The frame is the reply to this request: send it to the request's target.
struct Reply {
    Request To;
    Str255 Frame;
    int64_t BusUs = 0; // from its first write to the reply's last byte
};
// A frame that is nobody's reply.
struct Unrouted {
    enum Kind {
        Stray,      // no request awaited one: shown and counted
        LateAnswer, // the answer to a write of an ended request
        Duplicate,  // begun within the gap after the previous frame ended
    };
    Str255 Frame;
    Kind What = Stray;
};
// The device answered a write later than the reply timeout: tell the operator.
struct LateAnswer {
    ReplyTarget Client;
    int64_t DelayUs = 0;
};
// A request has left the bus after writes writes.
struct Ended {
    ReplyTarget Client;
    int32_t Writes = 0;
    RequestEnd How = RequestEnd::Answered;
};
// Call back with Deadline at this time (replacing any pending one), or never.
struct Arm {
    int64_t AtUs;
};
struct Disarm {};
} // namespace BusActions

using BusAction = std::variant<BusActions::DiscardInput, BusActions::Write, BusActions::Log,
                               BusActions::Reply, BusActions::Unrouted, BusActions::LateAnswer,
                               BusActions::Ended, BusActions::Arm, BusActions::Disarm>;

// The request on the bus, and its writes.
struct RequestOnBus {
    Request Req;
    int32_t Writes = 0;
    // Writes since the port last opened, the times of the first of them, and of the last
    // write at all.
    int32_t LineWrites = 0;
    int64_t FirstWriteUs = 0;
    int64_t FirstLineWriteUs = 0;
    int64_t LastWriteUs = 0;
    // The first MaxWriteTimes writes.
    std::vector<int64_t> WriteTimesUs;
    // An answer to a write made before the port last opened comes by then, if at all.
    int64_t OldLineUntilUs = 0;
    int64_t RefusedAtUs = 0;
    // The port has come back: written again at once.
    bool ResendDue = false;
};

// A request that ended with writes unanswered, whose answers the bus waits for.
struct LateAnswerHold {
    ReplyTarget Client;
    int32_t Answers = 0; // still owed
    int32_t Counted = 0; // answers to this request so far, its reply included
    int64_t StartUs = 0;
    int64_t UntilUs = 0;
    int64_t LastAnswerUs = 0; // 0: none came yet
    int64_t LastWriteUs = 0;
    std::vector<int64_t> WriteTimesUs;
    // The first answer's time, and its delay as first noted (from the last write before
    // it), to be measured again from the first write once a further answer comes.
    int64_t FirstAnswerUs = 0;
    uint64_t FirstAnswerNote = 0;
    bool FirstAnswerLate = false;
};

// The bus as one state machine: Handle takes an event and returns what to do. It calls nobody;
// the exchange feeds it events and carries out what it returns, and queries never change it.
// Each state arms one deadline on entry (the next classic pass in classic timing), so every
// wait ends by itself; a stale deadline changes nothing.
//
// How a reply is routed:
// - A frame is a reply only to a write that went out before its first byte: the first write
//   drops what arrived before it. A frame begun before a resend may complete after it, unless
//   the first bytes after the resend (or after a pause longer than the gap) begin a new one
//   (SYN, STX), or it had stopped coming well before the resend: it is abandoned then.
// - A LEN below 3 drops that frame, and the search for SYN goes on.
// - After anything that can leave answers on their way (a resend, a write-limit drop, a flush)
//   the bus holds the next request until those answers are in or a guard has passed: after a
//   reply, as long again as that answer took from the first write, a reply timeout more; after
//   a flush, a reply timeout and the device's learned delay after the last write; after a
//   write-limit drop, two reply timeouts and the learned delay after the last write.
// - A frame that begins within the gap after the previous one ended is a duplicate: it does
//   not count as the answer to the next write.
// - The device's delay is learned from every answer, measured from the write it answers: the
//   last write before it, unless the hold has shown (by a further answer) that the device
//   answers earlier writes late; then each answer answers the writes in turn. A "!" line tells
//   of an answer that came later than the reply timeout only on that evidence.
class BusMachine {
public:
    static constexpr int PassMs = 50;
    // The write times kept of one request, and the answers that tell the device's delay.
    static constexpr size_t MaxWriteTimes = 256;
    static constexpr size_t RecentAnswers = 16;
    // A write refused for another reason than a closed port is tried again after the reply
    // timeout, and never sooner than this.
    static constexpr int64_t RefusedRetryUs = 50000;
    // A device does not pause this long in the middle of a frame (nor 20 characters): a frame
    // silent that long when a resend goes out has been cut short.
    static constexpr int64_t CutFrameSilenceUs = 100000;

    BusMachine(RequestQueue& queue, Timing timing);

    // Settings. A change of the reply timeout is followed by SettingsChanged.
    int32_t ReplyTimeoutMs = 1000;
    // Writes of one request before it is dropped unanswered (0: no limit).
    int32_t MaxWrites = 0;
    // One character on the line, and the quiet time event timing keeps before a write.
    int64_t CharUs = 0;
    int64_t GapUs = 0;

    std::vector<BusAction> Handle(const BusEvent& event);

    Timing Mode() const { return Pace; }
    bool Running() const { return IsRunning; }
    BusState State() const { return Phase; }
    // The request on the bus, else nullptr.
    const Request* OnBus() const { return Current ? &Current->Req : nullptr; }
    int32_t Writes() const { return Current ? Current->Writes : 0; }
    // Whose late answers the bus holds for, and until when at the latest (so far).
    const ReplyTarget* Holding() const { return Hold ? &Hold->Client : nullptr; }
    int64_t HoldUntilUs() const { return Hold ? Hold->UntilUs : 0; }
    // The reply frame assembler (for reading: the bus alone feeds and re-arms it).
    const FrameAssembler& Receiver() const { return Frames; }
    // The deadline asked for, if any.
    std::optional<int64_t> ArmedUs() const { return Armed; }
    // When the line will have been quiet for the gap: after the last byte seen and written.
    int64_t QuietAtUs() const { return std::max(LastRxUs, LineBusyUntilUs) + GapUs; }
    // The slowest of the device's recent answers, from the write each answered.
    int64_t DeviceDelayUs() const;

    // Figures.
    int64_t WriteLimitDrops = 0;
    int64_t LateAnswers = 0;     // answers that came after their reply timeout
    int64_t HoldUs = 0;          // how long the bus held for late answers in all
    int64_t AbandonedFrames = 0; // cut short, or given up for a new one after a resend
    int64_t ShortFrames = 0;     // a LEN below 3
    int64_t DuplicateFrames = 0;

private:
    // Events.
    void OnStart(int64_t now);
    void OnStop(int64_t now);
    void OnWritten(int64_t now);
    void OnRefused(const BusEvents::Refused& e);
    void OnBytes(int64_t now, QByteArrayView bytes);
    void OnDeadline(int64_t now);
    void OnFlush(int64_t now);
    void OnPortLost();
    void OnPortOpened(int64_t now);

    // Transitions.
    void Advance(int64_t now);
    void ClassicPass(int64_t now);
    void ClassicPassStart(int64_t now);
    bool Take();
    void WriteFirst();
    void Resend(int64_t now);
    void SendWrite(bool resend);
    void FrameCompleted(int64_t now);
    void Answered(int64_t now);
    void LateAnswerCame(int64_t now);
    // The writes of the request on the bus whose answers may still come: those on the line since
    // the port last opened, and those before while an answer to them can still come.
    int32_t OwedWrites(int64_t now) const;
    void EndRequest(RequestEnd how, int32_t answers, int64_t untilUs, int64_t now);
    void EndHold(int64_t now);
    void AbandonFrame();
    void Schedule();
    // When the request on the bus is due to go out again (event timing), if ever.
    std::optional<int64_t> ResendAtUs() const;

    void Do(BusAction action) { Out.push_back(std::move(action)); }
    void Say(const QString& line) { Do(BusActions::Log{line}); }
    uint64_t NoteAnswerDelay(int64_t us);
    void ReplaceAnswerDelay(uint64_t note, int64_t us);
    int64_t TimeoutUs() const { return int64_t(std::max(ReplyTimeoutMs, 0)) * 1000; }
    // The silence that ends a frame on the line: the gap, and at least 3.5 characters.
    int64_t FrameGapUs() const { return std::max(GapUs, CharUs * 7 / 2); }

    RequestQueue& Queue;
    const Timing Pace;
    bool IsRunning = false;
    BusState Phase = BusState::Idle;
    std::optional<RequestOnBus> Current;
    std::optional<LateAnswerHold> Hold;
    std::vector<BusAction> Out;
    // A write asked for, whose outcome has not come yet: nothing else is decided meanwhile.
    bool WritePending = false;
    std::optional<int64_t> Armed;
    // Classic: when the next pass runs, and the passes counted against the reply timeout since
    // the last write.
    int64_t NextPassUs = 0;
    int32_t Ticks = 0;
    // The pass after a take is the one that writes it.
    bool FirstWritePass = false;

    // The receiver.
    FrameAssembler Frames;
    int64_t LastRxUs = 0;
    int64_t LineBusyUntilUs = 0;
    int64_t LastFrameEndUs = -1;
    // The frame being assembled: the writes of the request on the bus before it began, and
    // whether it began as a duplicate.
    int32_t FrameAfterWrites = 0;
    int64_t FrameAfterWriteUs = 0;
    bool FrameIsDuplicate = false;

    std::array<int64_t, RecentAnswers> AnswerDelaysUs{};
    uint64_t AnswerNotes = 0;
};

// The resend line: "*" and HexDumpWithLen of the payload, cut to 255 characters.
QString ResendLine(QByteArrayView payload);
