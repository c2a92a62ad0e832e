#include "CommThread.h"

#include "MyMsgQueue.h"
#include "platform/UiStep.h"

#include <chrono>
#include <stdexcept>

TExchangeState ExchangeState;

int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t MonotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TExchangeState::Wake() {
    Changes.fetch_add(1);
    if (!Sleeping.load()) return;
    std::lock_guard lock(WakeLock);
    Woken.notify_one();
}

void TExchangeState::WaitForChange(uint64_t seen, int64_t deadlineUs) {
    std::unique_lock lock(WakeLock);
    Sleeping.store(true);
    const auto changed = [&] { return Changes.load() != seen; };
    if (deadlineUs == 0) {
        Woken.wait(lock, changed);
    } else {
        const auto at =
            std::chrono::steady_clock::time_point(std::chrono::microseconds(deadlineUs));
        Woken.wait_until(lock, at, changed);
    }
    Sleeping.store(false);
}

void TExchangeState::Reset() {
    MsgQueue = nullptr;
    ComPort = nullptr;
    MaxWrites = 0;
    LogMemo = nullptr;
    Clock = MonotonicMs;
    TxFrame.Clear();
    RxFrame.Clear();
    RxState = 0;
    RxExpectedLen = RxCount = 0;
    BusFree = false;
    ReplyTimeout = 0;
    CurrentPeer = 0;
    ResendNow = false;
    CharUs = GapUs = 0;
    LastRxUs = LineBusyUntilUs = LastWriteUs = 0;
    Awaiting = false;
    Writes = LineWrites = 0;
    FirstWriteMs = LastWriteMs = FirstLineWriteMs = 0;
    ExtraAnswers = 0;
    HoldUntilMs = 0;
    WriteTimesMs.clear();
    NextLateAnswer = 0;
    HoldStartMs = LastAnswerMs = 0;
    LateAnswers = HoldMs = 0;
    AnswerDelaysMs.fill(0);
    NextAnswerDelay = 0;
    PeerHeld = false;
    RequestEnded = nullptr;
    CurrentArrivedUs = FirstWriteUs = 0;
    CurrentSender.reset();
    WriteLimitDrops = 0;
}

void TExchangeState::Log(const QString& line) const {
    if (LogMemo) LogMemo(line);
}

bool TExchangeState::Held() {
    if (ExtraAnswers == 0) return false;
    if (Clock() < HoldUntilMs) return true;
    EndHold(HoldUntilMs);
    return false;
}

void TExchangeState::StartHold(int32_t answers, int32_t answered, int64_t untilMs) {
    ExtraAnswers = answers;
    NextLateAnswer = answered;
    HoldUntilMs = untilMs;
    HoldStartMs = LastAnswerMs = Clock();
    if (answered == 0) LastAnswerMs = 0;
    // Ready for the next frame at once, so the late answers can be counted off as they come;
    // an answer that has begun to arrive is left to complete.
    if (RxResting()) {
        RxFrame.Clear();
        RxState = 0;
    }
}

void TExchangeState::EndHold(int64_t atMs) {
    if (ExtraAnswers == 0) return;
    HoldMs += std::max<int64_t>(atMs - HoldStartMs, 0);
    ExtraAnswers = 0;
}

// The next answer comes as long after this one, or after the last write, as this one took: a
// device that answers one write at a time starts on the next only once it has answered this.
int64_t TExchangeState::LateAnswerArrived() {
    const int64_t now = Clock();
    const size_t write = size_t(NextLateAnswer++);
    const int64_t writtenAt = write < WriteTimesMs.size() ? WriteTimesMs[write] : LastWriteMs;
    const int64_t serviceMs = now - std::max(writtenAt, LastAnswerMs);
    LastAnswerMs = now;
    NoteAnswerDelay(now - writtenAt);
    ++LateAnswers;
    HoldUntilMs =
        std::max(HoldUntilMs, std::max(now, LastWriteMs) + serviceMs + ReplyTimeout.load());
    if (--ExtraAnswers > 0) {
        RxFrame.Clear();
        RxState = 0;
    } else {
        HoldMs += std::max<int64_t>(now - HoldStartMs, 0);
        Wake();
    }
    return now - writtenAt;
}

bool TExchangeState::TakeNext() {
    if (!BusFree || Held() || !MsgQueue) return false;
    TMyMsgPtr msg = MsgQueue->Pop();
    if (!msg) return false;
    Take(Str255(msg->GetData()), msg->ClientIndex, msg->ArrivedUs, msg->Sender);
    return true;
}

void TExchangeState::Take(const Str255& frame, int32_t peer, int64_t arrivedUs,
                          std::optional<uint32_t> sender) {
    TxFrame = frame;
    CurrentPeer = peer;
    CurrentArrivedUs = arrivedUs;
    CurrentSender = sender;
    PeerHeld = true;
    Awaiting = false;
    Writes = LineWrites = 0;
    WriteTimesMs.clear();
    if (!TxFrame.IsEmpty()) BusFree = false;
}

bool TExchangeState::Write(bool resend) {
    // Answered or flushed since the worker decided to write: writing now would have the device
    // answer a request that nobody waits for.
    if (BusFree) return false;
    if (resend && MaxWrites > 0 && Writes >= MaxWrites) {
        Log((QStringLiteral("! no reply after %1 writes, dropped: ").arg(Writes) + HexDump(TxFrame))
                .left(255));
        ++WriteLimitDrops;
        // Its answers may still come; they are nobody's. A device that never answers holds the
        // bus a reply timeout more; one that answers late holds it until all are in.
        const int32_t written = Writes;
        EndRequest(TEnd::WriteLimit);
        StartHold(written, 0,
                  std::max(Clock(), LastWriteMs + DeviceDelayMs()) + ReplyTimeout.load());
        BusFree = true;
        Wake();
        return false;
    }
    if (resend) Log(ResendLine(TxFrame));
    try {
        if (!ComPort) throw std::runtime_error("No serial port");
        if (Writes == 0) {
            ComPort->DiscardInput();
            RxFrame.Clear();
            RxState = 0;
        }
        ComPort->PutString(TxFrame.ToByteArray());
    } catch (const std::exception& e) {
        Log(QStringLiteral("! ") + QString::fromLocal8Bit(e.what()));
        return false;
    }
    // Only what comes after a write that went out can answer it.
    Awaiting = true;
    const int64_t now = MonotonicUs();
    LastWriteUs = now;
    LineBusyUntilUs = now + CharUs * TxFrame.Length();
    LastWriteMs = Clock();
    if (WriteTimesMs.size() < MaxWriteTimes) WriteTimesMs.push_back(LastWriteMs);
    if (LineWrites++ == 0) FirstLineWriteMs = LastWriteMs;
    if (Writes++ == 0) {
        FirstWriteMs = LastWriteMs;
        FirstWriteUs = now;
    }
    return true;
}

void TExchangeState::EndRequest(TEnd how) {
    Awaiting = false;
    if (!PeerHeld) return;
    PeerHeld = false;
    if (RequestEnded) RequestEnded(CurrentPeer, Writes, how);
}

void TExchangeState::NoteAnswerDelay(int64_t ms) {
    AnswerDelaysMs[NextAnswerDelay] = ms;
    NextAnswerDelay = (NextAnswerDelay + 1) % RecentAnswers;
}

int64_t TExchangeState::DeviceDelayMs() const {
    return *std::max_element(AnswerDelaysMs.begin(), AnswerDelaysMs.end());
}

void TExchangeState::Answered() {
    // Measured from the first write: never shorter than the device took.
    NoteAnswerDelay(Clock() - FirstWriteMs);
    EndRequest(TEnd::Answered);
    if (Writes > 1) {
        // The answer came after a resend: it answers the first write, late. The device took as
        // long as this for it; the answer to the next write comes as long after that write, or
        // after this answer, and a reply timeout more is the margin.
        const int64_t now = Clock();
        if (LateAnswerMs() > 0) ++LateAnswers;
        StartHold(Writes - 1, 1,
                  std::max(now, LastWriteMs) + (now - FirstWriteMs) + ReplyTimeout.load());
    }
    BusFree = true;
    Wake();
}

int64_t TExchangeState::LateAnswerMs() const {
    if (LineWrites < 2) return 0;
    const int64_t tookMs = Clock() - FirstLineWriteMs;
    return tookMs > ReplyTimeout.load() ? tookMs : 0;
}

void TExchangeState::PortOpened() {
    RxFrame.Clear();
    RxState = 0;
    LineWrites = 0;
    if (!BusFree.load()) {
        ResendNow = true;
        Wake();
    }
}

void TExchangeState::Abandon() {
    EndRequest(TEnd::Flushed);
    EndHold(Clock());
    BusFree = true;
    Wake();
}

QString ResendLine(const Str255& frame) {
    return (QLatin1Char('*') + HexDumpWithLen(frame)).left(255);
}

TCommThread::TCommThread(TExchangeState& state, QObject* parent)
    : QThread(parent), Sleep([](int ms) { QThread::msleep(ulong(ms)); }), OnUiThread(RunOnUiThread),
      State(state) {}

void TCommThread::run() {
    if (EventTiming)
        ExecuteEvents();
    else
        Execute();
}

void TCommThread::Stop() {
    requestInterruption();
    State.Wake();
}

void TCommThread::ExecuteEvents() {
    while (!isInterruptionRequested()) {
        // What happens after this reading wakes the wait below.
        const uint64_t seen = State.Changes.load();
        if (State.BusFree.load())
            TakeAndWrite(seen);
        else
            AwaitReply(seen);
    }
}

void TCommThread::TakeAndWrite(uint64_t seen) {
    if (State.MsgQueue->Count() == 0) {
        State.WaitForChange(seen, 0);
        return;
    }
    const int64_t quietAt = State.QuietAtUs();
    if (MonotonicUs() < quietAt) {
        State.WaitForChange(seen, quietAt);
        return;
    }
    bool taken = false;
    int64_t heldUntilMs = 0;
    try {
        OnUiThread([&] {
            taken = State.TakeNext();
            if (taken)
                State.Write(false);
            else if (State.ExtraAnswers > 0)
                heldUntilMs = State.HoldUntilMs;
        });
    } catch (...) {
        // Nothing the step can throw may end the worker.
    }
    if (heldUntilMs > 0) State.WaitForChange(seen, heldUntilMs * 1000);
}

void TCommThread::AwaitReply(uint64_t seen) {
    // The reply timeout runs from the last write that went out (from the take while the port
    // refuses every write); a resend, like any write, waits for the line to be quiet.
    const int64_t written = State.LastWriteUs.load();
    const int64_t dueAt = written + int64_t(std::max(State.ReplyTimeout.load(), 0)) * 1000;
    const bool now = State.ResendNow.load();
    if (!now && MonotonicUs() < dueAt) {
        State.WaitForChange(seen, dueAt);
        return;
    }
    const int64_t quietAt = State.QuietAtUs();
    if (MonotonicUs() < quietAt) {
        State.WaitForChange(seen, quietAt);
        return;
    }
    State.ResendNow = false;
    WriteOnUiThread(true);
    // A refused write leaves the times as they were: try again a timeout later.
    if (State.LastWriteUs.load() == written) State.LastWriteUs = MonotonicUs();
}

void TCommThread::Execute() {
    int32_t tick = 0;
    for (;;) {
        if (isInterruptionRequested()) return;
        if (State.MsgQueue->Count() != 0 && State.BusFree.load()) {
            bool taken = false;
            // The queue is popped inside the UI-thread step, so a flush and the receiver see
            // the take as one step.
            OnUiThread([&] { taken = State.TakeNext(); });
            if (taken) {
                tick = 0;
                Sleep(TickMs);
                WriteOnUiThread(false);
            }
        }
        Sleep(TickMs);
        if (State.BusFree.load()) continue;
        if (State.ResendNow.exchange(false)) {
            tick = 0;
            WriteOnUiThread(true);
            continue;
        }
        ++tick;
        if (int64_t(tick) * TickMs <= State.ReplyTimeout.load()) continue;
        tick = 0;
        WriteOnUiThread(true);
    }
}

void TCommThread::WriteOnUiThread(bool resend) {
    try {
        OnUiThread([&] { State.Write(resend); });
    } catch (...) {
        // Nothing the step can throw may end the worker.
    }
}
