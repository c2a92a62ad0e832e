#include "BusMachine.h"

#include "RequestQueue.h"

#include <algorithm>

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace

BusMachine::BusMachine(RequestQueue& queue, Timing timing) : Queue(queue), Pace(timing) {}

std::vector<BusAction> BusMachine::Handle(const BusEvent& event) {
    Out.clear();
    std::visit(Overloaded{
                   [this](const BusEvents::Start& e) { OnStart(e.AtUs); },
                   [this](const BusEvents::Stop& e) { OnStop(e.AtUs); },
                   [this](const BusEvents::RequestQueued& e) { Advance(e.AtUs); },
                   [this](const BusEvents::Written& e) { OnWritten(e.AtUs); },
                   [this](const BusEvents::Refused& e) { OnRefused(e); },
                   [this](const BusEvents::BytesArrived& e) { OnBytes(e.AtUs, e.Bytes); },
                   [this](const BusEvents::Deadline& e) { OnDeadline(e.AtUs); },
                   [this](const BusEvents::Flush& e) { OnFlush(e.AtUs); },
                   [this](const BusEvents::PortLost&) { OnPortLost(); },
                   [this](const BusEvents::PortOpened& e) { OnPortOpened(e.AtUs); },
                   [this](const BusEvents::SettingsChanged& e) { Advance(e.AtUs); },
               },
               event);
    Schedule();
    return std::move(Out);
}

// Events.

void BusMachine::OnStart(int64_t now) {
    if (IsRunning) return;
    IsRunning = true;
    if (Pace == Timing::Classic)
        ClassicPassStart(now);
    else
        Advance(now);
}

void BusMachine::OnStop(int64_t) {
    if (!IsRunning) return;
    IsRunning = false;
    // The classic pass in which a request was taken ends with its write.
    if (FirstWritePass && Phase == BusState::Taken) WriteFirst();
    FirstWritePass = false;
}

void BusMachine::OnWritten(int64_t now) {
    WritePending = false;
    if (!Current) return;
    RequestOnBus& r = *Current;
    // A frame still coming when a resend goes out may be the answer to an earlier write; one
    // that had stopped coming long before was cut short, and the answer to the resend must not
    // be read as its rest.
    if (r.LineWrites > 0 && Frames.InFrame()) {
        if (now - LastRxUs > std::max(CutFrameSilenceUs, 20 * CharUs))
            AbandonFrame();
        else
            Frames.WatchForRestart();
    }
    Phase = BusState::AwaitingReply;
    r.RefusedAtUs = 0;
    r.LastWriteUs = now;
    LineBusyUntilUs = now + CharUs * r.Req.Payload.size();
    if (r.WriteTimesUs.size() < MaxWriteTimes) r.WriteTimesUs.push_back(now);
    if (r.LineWrites++ == 0) r.FirstLineWriteUs = now;
    if (r.Writes++ == 0) r.FirstWriteUs = now;
}

void BusMachine::OnRefused(const BusEvents::Refused& e) {
    WritePending = false;
    Say(QStringLiteral("! ") + e.Why);
    if (!Current) return;
    Current->RefusedAtUs = e.AtUs;
    Phase = e.PortClosed ? BusState::WaitingForPort : BusState::RefusedByPort;
}

void BusMachine::OnBytes(int64_t now, QByteArrayView bytes) {
    if (bytes.isEmpty()) return;
    // A frame in progress after a pause may have been given up: a new frame that begins now is
    // the device's answer afresh.
    if (Frames.InFrame() && now - LastRxUs > FrameGapUs()) Frames.WatchForRestart();
    LastRxUs = now;
    for (const char c : bytes) {
        switch (Frames.Feed(uint8_t(c))) {
        case FrameAssembler::Fed::Nothing:
            break;
        case FrameAssembler::Fed::Restarted:
            ++AbandonedFrames;
            [[fallthrough]];
        case FrameAssembler::Fed::Began:
            FrameAfterWrites = Current ? Current->Writes : 0;
            FrameAfterWriteUs = Current ? Current->LastWriteUs : 0;
            FrameIsDuplicate = LastFrameEndUs >= 0 && now - LastFrameEndUs < FrameGapUs();
            break;
        case FrameAssembler::Fed::TooShort:
            ++ShortFrames;
            break;
        case FrameAssembler::Fed::Abandoned:
            ++AbandonedFrames;
            break;
        case FrameAssembler::Fed::Completed:
            LastFrameEndUs = now;
            FrameCompleted(now);
            break;
        }
    }
    Advance(now);
}

void BusMachine::OnDeadline(int64_t now) {
    // A deadline that was replaced, or one that fired early, changes nothing.
    if (!Armed || now < *Armed) return;
    Armed.reset();
    if (!IsRunning) return;
    if (Pace == Timing::Classic)
        ClassicPass(now);
    else
        Advance(now);
}

// The request on the bus is abandoned. Its answers may be on their way: the bus holds until
// they are in, or a reply timeout and the device's delay have passed since its last write. A
// hold in progress goes on: its answers are on their way just the same.
void BusMachine::OnFlush(int64_t now) {
    if (Current) {
        const RequestOnBus& r = *Current;
        EndRequest(RequestEnd::Flushed, OwedWrites(now),
                   std::max(r.LastWriteUs + TimeoutUs() + DeviceDelayUs(), r.OldLineUntilUs), now);
    }
    Advance(now);
}

// Whatever was arriving on the old port is lost with it.
void BusMachine::OnPortLost() {
    if (Frames.InFrame()) AbandonFrame();
}

void BusMachine::OnPortOpened(int64_t now) {
    if (Frames.InFrame()) ++AbandonedFrames;
    Frames.Rearm();
    // A late answer that was arriving when the port went away is lost with the old port, and
    // the device may still owe the ones after it: the hold waits for them as if that answer had
    // just come.
    if (Hold)
        Hold->UntilUs = std::max(Hold->UntilUs,
                                 std::max(now, Hold->LastWriteUs) + DeviceDelayUs() + TimeoutUs());
    if (!Current) {
        Advance(now);
        return;
    }
    // The request on the bus goes out again at once, on a line of its own: an answer to a write
    // on the old one comes within the device's delay of it, if at all.
    RequestOnBus& r = *Current;
    if (r.Writes > 0)
        r.OldLineUntilUs =
            std::max(r.OldLineUntilUs, r.LastWriteUs + DeviceDelayUs() + TimeoutUs());
    r.LineWrites = 0;
    r.ResendDue = true;
    Advance(now);
}

// Transitions.

// Event timing: whatever is due by now happens now; the next thing due is the deadline.
void BusMachine::Advance(int64_t now) {
    if (!IsRunning || Pace != Timing::Event || WritePending) return;
    for (;;) {
        switch (Phase) {
        case BusState::Idle:
            if (Queue.Empty() || now < QuietAtUs() || !Take()) return;
            WriteFirst();
            return;
        case BusState::Taken:
            return;
        case BusState::HoldingForLateAnswers:
            if (now < Hold->UntilUs) return;
            EndHold(Hold->UntilUs);
            continue;
        case BusState::AwaitingReply:
        case BusState::WaitingForPort:
        case BusState::RefusedByPort: {
            const std::optional<int64_t> at = ResendAtUs();
            if (!at || now < std::max(*at, QuietAtUs())) return;
            Resend(now);
            if (WritePending) return;
            continue; // dropped at the write limit
        }
        }
    }
}

// Classic timing: a pass every 50 ms, re-armed at the end of each pass. A pass writes the
// request taken in the pass before, or counts a tick for the request awaiting its reply (and
// writes it again once the ticks have passed the reply timeout, at once when the port has come
// back), then takes the oldest request when the bus is free.
void BusMachine::ClassicPass(int64_t now) {
    if (FirstWritePass) {
        FirstWritePass = false;
        NextPassUs = now + int64_t(PassMs) * 1000;
        if (Phase == BusState::Taken) WriteFirst();
        return;
    }
    if (Current) {
        if (Current->ResendDue || int64_t(++Ticks) * PassMs > ReplyTimeoutMs) {
            Ticks = 0;
            Resend(now);
        }
    }
    if (Phase == BusState::HoldingForLateAnswers && now >= Hold->UntilUs) EndHold(Hold->UntilUs);
    ClassicPassStart(now);
}

void BusMachine::ClassicPassStart(int64_t now) {
    NextPassUs = now + int64_t(PassMs) * 1000;
    if (Phase != BusState::Idle || Queue.Empty() || !Take()) return;
    Ticks = 0;
    FirstWritePass = true;
}

bool BusMachine::Take() {
    std::optional<Request> request = Queue.Pop();
    if (!request) return false;
    Current.emplace();
    Current->Req = std::move(*request);
    Phase = BusState::Taken;
    return true;
}

void BusMachine::WriteFirst() {
    SendWrite(false);
}

void BusMachine::Resend(int64_t now) {
    RequestOnBus& r = *Current;
    if (MaxWrites > 0 && r.Writes >= MaxWrites) {
        Say((QStringLiteral("! no reply after %1 writes, dropped: ").arg(r.Writes) +
             HexDump(r.Req.Payload))
                .left(255));
        ++WriteLimitDrops;
        // A device already slower than the reply timeout: its answers may come long after.
        const int64_t untilUs =
            std::max(now + TimeoutUs(), r.LastWriteUs + 2 * TimeoutUs() + DeviceDelayUs());
        EndRequest(RequestEnd::WriteLimit, OwedWrites(now), untilUs, now);
        return;
    }
    r.ResendDue = false;
    Say(ResendLine(r.Req.Payload));
    SendWrite(true);
}

// Its first write drops what arrived before and re-arms the receiver: only what comes after a
// write that went out can answer it.
void BusMachine::SendWrite(bool resend) {
    if (Current->Writes == 0) {
        Do(BusActions::DiscardInput{});
        Frames.Rearm();
    }
    WritePending = true;
    Do(BusActions::Write{Current->Req.Payload, resend});
}

void BusMachine::FrameCompleted(int64_t now) {
    switch (Phase) {
    case BusState::AwaitingReply:
    case BusState::WaitingForPort:
    case BusState::RefusedByPort:
        if (Current && Current->Writes > 0 && FrameAfterWrites > 0) {
            Answered(now);
            return;
        }
        break;
    case BusState::HoldingForLateAnswers:
        if (FrameIsDuplicate) {
            ++DuplicateFrames;
            Do(BusActions::Unrouted{Frames.Frame(), BusActions::Unrouted::Duplicate});
            Frames.Rearm();
            return;
        }
        LateAnswerCame(now);
        return;
    case BusState::Idle:
    case BusState::Taken:
        break;
    }
    // A frame with no request written for it: shown and counted, sent to no one.
    Do(BusActions::Unrouted{Frames.Frame(), BusActions::Unrouted::Stray});
}

// The reply: measured from the last write before it began. Each other write whose answer may
// still come is owed one; after a reply that took this long from the first of them, the next
// answer comes as long after its write, or after this answer, and a reply timeout more is the
// margin.
void BusMachine::Answered(int64_t now) {
    const RequestOnBus& r = *Current;
    const uint64_t note = NoteAnswerDelay(now - FrameAfterWriteUs);
    Do(BusActions::Reply{r.Req, Frames.Frame(), now - r.FirstWriteUs});
    const int32_t owed = OwedWrites(now) - 1;
    const int64_t fromUs = owed + 1 == r.Writes ? r.FirstWriteUs : r.FirstLineWriteUs;
    const int64_t untilUs =
        owed > 0 ? std::max(now, r.LastWriteUs) + (now - fromUs) + TimeoutUs() : 0;
    EndRequest(RequestEnd::Answered, owed, untilUs, now);
    if (!Hold) return;
    Hold->Counted = 1;
    Hold->LastAnswerUs = now;
    Hold->FirstAnswerUs = now;
    Hold->FirstAnswerNote = note;
    Hold->FirstAnswerLate = false;
}

// An answer to a write of the request that ended. The first is measured from the last write;
// a further one shows that the device answers the writes in turn, late: it is measured from
// its own write, and the first from the first write. The hold's guard takes the slowest
// reading: each answer's service from its write in turn, or from the answer before.
void BusMachine::LateAnswerCame(int64_t now) {
    LateAnswerHold& h = *Hold;
    const size_t k = size_t(++h.Counted);
    const auto writtenAt = [&h](size_t i) {
        return i < h.WriteTimesUs.size() ? h.WriteTimesUs[i] : h.LastWriteUs;
    };
    const int64_t inTurnAt = writtenAt(k - 1);
    int64_t delayUs = 0;
    if (k == 1) {
        delayUs = now - h.LastWriteUs;
        h.FirstAnswerNote = NoteAnswerDelay(delayUs);
        h.FirstAnswerLate = delayUs > TimeoutUs();
    } else {
        delayUs = now - inTurnAt;
        if (k == 2) {
            const int64_t firstUs = h.FirstAnswerUs - writtenAt(0);
            ReplaceAnswerDelay(h.FirstAnswerNote, firstUs);
            if (firstUs > TimeoutUs() && !h.FirstAnswerLate) {
                ++LateAnswers;
                Do(BusActions::LateAnswer{h.Client, firstUs});
            }
        }
        NoteAnswerDelay(delayUs);
    }
    if (k == 1) h.FirstAnswerUs = now;
    Do(BusActions::Unrouted{Frames.Frame(), BusActions::Unrouted::LateAnswer});
    if (delayUs > TimeoutUs()) {
        ++LateAnswers;
        Do(BusActions::LateAnswer{h.Client, delayUs});
    }

    const int64_t serviceUs = now - std::max(inTurnAt, h.LastAnswerUs);
    h.LastAnswerUs = now;
    h.UntilUs = std::max(h.UntilUs, std::max(now, h.LastWriteUs) + serviceUs + TimeoutUs());
    if (--h.Answers > 0)
        Frames.Rearm();
    else
        EndHold(now);
}

int32_t BusMachine::OwedWrites(int64_t now) const {
    const RequestOnBus& r = *Current;
    return r.OldLineUntilUs > now ? r.Writes : r.LineWrites;
}

// The request leaves the bus; the bus is Idle, or holds until the answers still owed to its
// writes are in, or until untilUs.
void BusMachine::EndRequest(RequestEnd how, int32_t answers, int64_t untilUs, int64_t now) {
    RequestOnBus r = std::move(*Current);
    Current.reset();
    Phase = BusState::Idle;
    FirstWritePass = false;
    Do(BusActions::Ended{r.Req.Target, r.Writes, how});
    if (answers <= 0 || untilUs <= now) return;
    Hold.emplace();
    Hold->Client = std::move(r.Req.Target);
    Hold->Answers = answers;
    Hold->StartUs = now;
    Hold->UntilUs = untilUs;
    Hold->LastWriteUs = r.LastWriteUs;
    // Their times, as far as they were kept.
    const size_t first = size_t(r.Writes - answers - (how == RequestEnd::Answered ? 1 : 0));
    if (first < r.WriteTimesUs.size())
        Hold->WriteTimesUs.assign(r.WriteTimesUs.begin() + std::ptrdiff_t(first),
                                  r.WriteTimesUs.end());
    Phase = BusState::HoldingForLateAnswers;
    // Ready for the next frame at once, so the answers can be counted off as they come; an
    // answer that has begun to arrive is left to complete.
    if (Frames.Resting()) Frames.Rearm();
}

void BusMachine::EndHold(int64_t atUs) {
    HoldUs += std::max<int64_t>(atUs - Hold->StartUs, 0);
    Hold.reset();
    Phase = BusState::Idle;
}

void BusMachine::AbandonFrame() {
    ++AbandonedFrames;
    Frames.Rearm();
}

std::optional<int64_t> BusMachine::ResendAtUs() const {
    if (!Current) return {};
    if (Current->ResendDue) return 0;
    switch (Phase) {
    case BusState::WaitingForPort:
        return {}; // the port's opening says when
    case BusState::RefusedByPort:
        return Current->RefusedAtUs + std::max(TimeoutUs(), RefusedRetryUs);
    default:
        return Current->LastWriteUs + TimeoutUs();
    }
}

// The one deadline of the state the bus is in: the next classic pass; in event timing the
// write of a queued request once the line is quiet, the resend, or the end of a hold.
void BusMachine::Schedule() {
    if (WritePending) return; // its outcome decides
    std::optional<int64_t> want;
    if (IsRunning && Pace == Timing::Classic) {
        want = NextPassUs;
    } else if (IsRunning) {
        switch (Phase) {
        case BusState::Idle:
            if (!Queue.Empty()) want = QuietAtUs();
            break;
        case BusState::Taken:
            break;
        case BusState::HoldingForLateAnswers:
            want = Hold->UntilUs;
            break;
        case BusState::AwaitingReply:
        case BusState::WaitingForPort:
        case BusState::RefusedByPort:
            if (const std::optional<int64_t> at = ResendAtUs()) want = std::max(*at, QuietAtUs());
            break;
        }
    }
    if (want == Armed) return;
    Armed = want;
    if (want)
        Do(BusActions::Arm{*want});
    else
        Do(BusActions::Disarm{});
}

uint64_t BusMachine::NoteAnswerDelay(int64_t us) {
    AnswerDelaysUs[AnswerNotes % RecentAnswers] = std::max<int64_t>(us, 0);
    return AnswerNotes++;
}

// A note is replaced while it is still among the recent ones.
void BusMachine::ReplaceAnswerDelay(uint64_t note, int64_t us) {
    if (AnswerNotes - note > RecentAnswers) return;
    AnswerDelaysUs[note % RecentAnswers] = std::max<int64_t>(us, 0);
}

int64_t BusMachine::DeviceDelayUs() const {
    return *std::max_element(AnswerDelaysUs.begin(), AnswerDelaysUs.end());
}

QString ResendLine(QByteArrayView payload) {
    return (QLatin1Char('*') + HexDumpWithLen(payload)).left(255);
}
