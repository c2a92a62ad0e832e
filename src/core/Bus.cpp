#include "Bus.h"

#include "RequestQueue.h"

#include <algorithm>

Bus::Bus(RequestQueue& queue, BusPort& port, const Timer& clock)
    : Queue(queue), Port(port), Clock(clock) {}

void Bus::Say(const QString& line) const {
    if (Log) Log(line);
}

bool Bus::Held() {
    if (Now != BusState::HoldingForLateAnswers) return false;
    if (Clock.NowUs() < Hold->UntilUs) return true;
    EndHold(Hold->UntilUs);
    return false;
}

bool Bus::TakeNext() {
    if (Held() || Now != BusState::Idle) return false;
    std::optional<Request> request = Queue.Pop();
    if (!request) return false;
    Current.emplace();
    Current->Req = std::move(*request);
    Now = BusState::Taken;
    return true;
}

WriteOutcome Bus::Write(bool resend) {
    // Answered or flushed since the write was decided on: writing now would have the device
    // answer a request that nobody waits for.
    if (!Current) return WriteOutcome::NotOnBus;
    RequestOnBus& r = *Current;
    if (resend && MaxWrites > 0 && r.Writes >= MaxWrites) {
        Say((QStringLiteral("! no reply after %1 writes, dropped: ").arg(r.Writes) +
             HexDump(r.Req.Payload))
                .left(255));
        ++WriteLimitDrops;
        // Its answers may still come; they are nobody's. A device that never answered holds the
        // bus a reply timeout more; one known to answer late holds it for as long as it takes.
        const int64_t untilUs =
            std::max(Clock.NowUs(), r.LastWriteUs + DeviceDelayUs()) + TimeoutUs();
        End(RequestEnd::WriteLimit, r.Writes, 0, untilUs);
        return WriteOutcome::Dropped;
    }
    if (resend) Say(ResendLine(r.Req.Payload));
    if (r.Writes == 0) {
        Port.DiscardInput();
        Frames.Rearm();
    }
    const QString refused = Port.Write(r.Req.Payload);
    const int64_t now = Clock.NowUs();
    if (!refused.isEmpty()) {
        Say(QStringLiteral("! ") + refused);
        r.RefusedAtUs = now;
        r.WaitingForPort = !Port.IsOpen();
        return r.WaitingForPort ? WriteOutcome::PortClosed : WriteOutcome::Refused;
    }
    // Only what comes after a write that went out can answer it.
    Now = BusState::AwaitingReply;
    r.RefusedAtUs = 0;
    r.WaitingForPort = false;
    r.LastWriteUs = now;
    LineBusyUntilUs = now + CharUs * r.Req.Payload.size();
    if (r.WriteTimesUs.size() < MaxWriteTimes) r.WriteTimesUs.push_back(now);
    if (r.LineWrites++ == 0) r.FirstLineWriteUs = now;
    if (r.Writes++ == 0) r.FirstWriteUs = now;
    return WriteOutcome::Written;
}

void Bus::Answered() {
    if (Now != BusState::AwaitingReply) return;
    const RequestOnBus& r = *Current;
    const int64_t now = Clock.NowUs();
    // Measured from the first write: never shorter than the device took.
    NoteAnswerDelay(now - r.FirstWriteUs);
    if (LateAnswerUs() > 0) ++LateAnswers;
    // After a resend the answer answers the first write, late. The device took as long as this
    // for it; the answer to the next write comes as long after that write, or after this answer,
    // and a reply timeout more is the margin.
    End(RequestEnd::Answered, r.Writes - 1, 1,
        std::max(now, r.LastWriteUs) + (now - r.FirstWriteUs) + TimeoutUs());
}

void Bus::End(RequestEnd how, int32_t answers, int32_t answered, int64_t untilUs) {
    RequestOnBus r = std::move(*Current);
    Current.reset();
    Now = BusState::Idle;
    if (Ended) Ended(r.Req, r.Writes, how);
    if (answers <= 0) return;
    Hold.emplace();
    Hold->Target = std::move(r.Req.Target);
    Hold->Answers = answers;
    Hold->Next = answered;
    Hold->UntilUs = untilUs;
    Hold->StartUs = Clock.NowUs();
    Hold->LastAnswerUs = answered > 0 ? Hold->StartUs : 0;
    Hold->LastWriteUs = r.LastWriteUs;
    Hold->WriteTimesUs = std::move(r.WriteTimesUs);
    Now = BusState::HoldingForLateAnswers;
    // Ready for the next frame at once, so the late answers can be counted off as they come;
    // an answer that has begun to arrive is left to complete.
    if (Frames.Resting()) Frames.Rearm();
}

// The next answer comes as long after this one, or after the last write, as this one took: a
// device that answers one write at a time starts on the next only once it has answered this.
int64_t Bus::LateAnswerArrived() {
    if (Now != BusState::HoldingForLateAnswers) return 0;
    LateAnswerHold& h = *Hold;
    const int64_t now = Clock.NowUs();
    const size_t write = size_t(h.Next++);
    const int64_t writtenAt = write < h.WriteTimesUs.size() ? h.WriteTimesUs[write] : h.LastWriteUs;
    const int64_t serviceUs = now - std::max(writtenAt, h.LastAnswerUs);
    h.LastAnswerUs = now;
    NoteAnswerDelay(now - writtenAt);
    ++LateAnswers;
    h.UntilUs = std::max(h.UntilUs, std::max(now, h.LastWriteUs) + serviceUs + TimeoutUs());
    if (--h.Answers > 0)
        Frames.Rearm();
    else
        EndHold(now);
    return now - writtenAt;
}

void Bus::EndHold(int64_t atUs) {
    if (!Hold) return;
    HoldUs += std::max<int64_t>(atUs - Hold->StartUs, 0);
    Hold.reset();
    Now = BusState::Idle;
}

void Bus::Abandon() {
    if (Current) {
        RequestOnBus r = std::move(*Current);
        Current.reset();
        if (Ended) Ended(r.Req, r.Writes, RequestEnd::Flushed);
    }
    EndHold(Clock.NowUs());
    Now = BusState::Idle;
}

void Bus::PortOpened() {
    Frames.Rearm();
    // A late answer that was arriving when the port went away is lost with the old port, and
    // the device may still owe the ones after it: the hold waits for them as if that answer had
    // just come.
    if (Now == BusState::HoldingForLateAnswers) {
        const int64_t now = Clock.NowUs();
        Hold->UntilUs = std::max(Hold->UntilUs,
                                 std::max(now, Hold->LastWriteUs) + DeviceDelayUs() + TimeoutUs());
    }
    if (!Current) return;
    Current->LineWrites = 0;
    Current->ResendDue = true;
    Current->WaitingForPort = false;
}

int64_t Bus::ResendAtUs() const {
    if (!Current || Current->ResendDue) return 0;
    if (Current->RefusedAtUs != 0)
        return Current->RefusedAtUs + std::max(TimeoutUs(), RefusedRetryUs);
    return Current->LastWriteUs + TimeoutUs();
}

bool Bus::TakeResendDue() {
    if (!Current || !Current->ResendDue) return false;
    Current->ResendDue = false;
    return true;
}

int64_t Bus::LateAnswerUs() const {
    if (!Current || Current->LineWrites < 2) return 0;
    const int64_t tookUs = Clock.NowUs() - Current->FirstLineWriteUs;
    return tookUs > TimeoutUs() ? tookUs : 0;
}

void Bus::NoteAnswerDelay(int64_t us) {
    AnswerDelaysUs[NextAnswerDelay] = us;
    NextAnswerDelay = (NextAnswerDelay + 1) % RecentAnswers;
}

int64_t Bus::DeviceDelayUs() const {
    return *std::max_element(AnswerDelaysUs.begin(), AnswerDelaysUs.end());
}

QString ResendLine(QByteArrayView payload) {
    return (QLatin1Char('*') + HexDumpWithLen(payload)).left(255);
}
