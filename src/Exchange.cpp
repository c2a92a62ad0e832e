/*
 * Carries each request from datagram to serial bus and each answer frame back to the client that
 * asked. Intake parses and admits a datagram, registers its reply target in the peer registry and
 * pushes a message into the queue the bus worker shares through TExchangeState. When the worker
 * ends a request, the RequestEnded callback set in the constructor records resends and releases
 * that peer. Bytes from the bus feed the frame assembler held in the shared state, and each
 * finished frame is routed to the peer of the request on the bus or counted as one without a
 * request. Refusals and late answers are told through throttled "!" log lines, and every counter
 * change goes out through OnCounter.
 */
#include "Exchange.h"

#include "CommThread.h"
#include "Envelope.h"
#include "MyMsgQueue.h"
#include "RxAssembler.h"

#include <QIODevice>

#include <algorithm>

namespace {

// Indexed by the numeric value of TCounter, so the order must match the enum, 0 to 3.
constexpr const char* CounterNames[] = {"TxSent", "RxRec", "PortRec", "PortTx"};

} // namespace

QString CounterText(TCounter counter, int64_t value) {
    return QLatin1String(CounterNames[int(counter)]) + QLatin1Char(' ') + QString::number(value);
}

TExchange::TExchange(TExchangeState& state)
    : State(state), Requests(std::make_unique<TSimpleMsgQueue>()) {
    // The shared state keeps a raw pointer to this object's queue and a callback capturing this,
    // which is why the destructor clears both.
    State.MsgQueue = Requests.get();
    State.RequestEnded = [this](int32_t peer, int32_t writes, TExchangeState::TEnd how) {
        RequestEnded(peer, writes, how);
    };
}

TExchange::~TExchange() {
    // The queue pointer is cleared only while it still points at this object's queue, so a queue
    // set there by someone else is left in place.
    if (State.MsgQueue == Requests.get()) State.MsgQueue = nullptr;
    State.RequestEnded = nullptr;
}

// Null when statistics are off, so every caller checks the result. Each call reads the monotonic
// clock once.
TClientStats* TExchange::ClientOf(const Str255& address, uint16_t port) {
    return KeepStatistics ? &Stats.Client(address, port, MonotonicUs()) : nullptr;
}

QString TExchange::ClientText(const TPeerEntry& target) {
    return Printable(target.IP.View()) + QLatin1Char(' ') + QString::number(target.Port);
}

// All writes but the first count as resends: 3 writes give 2, and 0 writes give 0 through the max.
// The client text is kept before the release so that late answers to earlier writes can still name
// it after the slot has been reused.
void TExchange::RequestEnded(int32_t peer, int32_t writes, TExchangeState::TEnd how) {
    if (const TPeerEntry* target = Peers.At(peer)) {
        EndedClient = ClientText(*target);
        if (TClientStats* client = ClientOf(target->IP, target->Port)) {
            client->Resends += uint64_t(std::max(writes - 1, 0));
            if (how == TExchangeState::TEnd::WriteLimit) ++client->DroppedWriteLimit;
        }
    }
    // Released even when At found nothing, since Release itself ignores an index that nobody
    // holds.
    Peers.Release(peer);
}

void TExchange::Log(const QString& line) {
    if (OnLog) OnLog(line);
}

// The new value is what the seam receives, after the increment.
void TExchange::Raise(int64_t& counter, TCounter which) {
    ++counter;
    if (OnCounter) OnCounter(which, counter);
}

// Reads at most RequestBytes, and the rest of the datagram is not read. A failed read (-1) becomes
// size 0, which yields an empty payload.
void TExchange::Intake(QIODevice& datagram, std::optional<uint32_t> sender) {
    uint8_t buf[Envelope::RequestBytes];
    const qint64 read = datagram.read(reinterpret_cast<char*>(buf), Envelope::RequestBytes);
    Intake(buf, read > 0 ? size_t(read) : 0, sender);
}

bool TExchange::Admitted(std::optional<uint32_t> sender, const Str255& replyAddress) {
    // When Allow.Any() holds, every sender passes. Otherwise the sender must be known and admitted
    // by the list, and a datagram of unknown origin is refused.
    if (!Allow.Any() && (!sender || !Allow.Admits(*sender))) {
        Refuse(SenderNotAllowed, nullptr);
        return false;
    }
    if (ReplyTo == TReplyPolicy::Any) return true;
    // Under the policies other than Any, the reply address must parse as dotted IPv4. A name does
    // not parse, so it is refused. Sender then demands that it equal the sender, and the remaining
    // policy checks ReplyAllow.
    const std::optional<uint32_t> target = TReplyRouter::ParseDotted(replyAddress.View());
    const bool admitted = target && (ReplyTo == TReplyPolicy::Sender ? sender && *target == *sender
                                                                     : ReplyAllow.Admits(*target));
    if (!admitted) Refuse(ReplyNotAllowed, nullptr);
    return admitted;
}

// A refused request raises the gateway's own counters; a client's record holds only what an
// admitted client did, so a sender that is not let in cannot fill or push out the table.
void TExchange::Refuse(TRefusal kind, TClientStats* client) {
    // Only the queue-full and share-full refusals come with a client. The share-full refusal
    // counts into DroppedSenderCap, and any other kind into DroppedQueueFull.
    if (client) ++(kind == SenderShareFull ? client->DroppedSenderCap : client->DroppedQueueFull);
    ++Refusals[kind].Count;
    ++Refusals[kind].Untold;
    // Tells the refusal at once unless a line of its kind went out less than a second ago.
    ReportRefusals(false);
}

void TExchange::SetQueueOrder(TQueueOrder order) {
    // The state's pointer follows the new queue at once, so the worker never sees the old one.
    Requests = std::make_unique<TSimpleMsgQueue>(order);
    State.MsgQueue = Requests.get();
}

// Checks run in a fixed order: payload, admission, total cap, sender cap. ClientOf is reached only
// after admission, so a refused sender creates no client record.
void TExchange::Intake(const uint8_t* datagram, size_t size, std::optional<uint32_t> sender) {
    Str255 address;
    uint16_t port = 0;
    Str255 payload;
    Envelope::ParseRequest(datagram, size, address, port, payload);
    // A datagram without payload asks for nothing and leaves nothing behind.
    if (payload.IsEmpty()) {
        ++Stats.DatagramsWithoutPayload;
        return;
    }
    if (!Admitted(sender, address)) return;
    TClientStats* client = ClientOf(address, port);
    // Count is a lock-free hint, so the cap can be off by a request that the worker pops
    // concurrently.
    if (QueueCap > 0 && Requests->Count() >= QueueCap) {
        Refuse(QueueFull, client);
        return;
    }
    if (SenderCap > 0 && Requests->QueuedFrom(sender) >= SenderCap) {
        Refuse(SenderShareFull, client);
        return;
    }
    // An admitted request also lets refusals held back by the one-second limit be told once their
    // second has passed.
    ReportRefusals(false);

    // The message holds this peer until the worker ends the request (RequestEnded) or Flush drops
    // it.
    const int32_t peer = Peers.FindOrAddPeer(address, port);
    // Capacity equals the payload length, so SetData stores the whole payload.
    auto msg = std::make_unique<TMyMsg>(payload.Length());
    msg->SetData(payload.ToByteArray());
    msg->ClientIndex = peer;
    msg->Sender = sender;
    if (client) {
        ++client->Requests;
        // The clock was read for this datagram a moment ago; once per datagram is enough.
        msg->ArrivedUs = client->LastSeenUs;
    }
    Requests->Push(std::move(msg));
    // Woken only after Push, so the worker finds the request when it looks.
    State.Wake();

    Raise(PortRecCount, TCounter::PortRec);
    Raise(TxSentCount, TCounter::TxSent);
    // Trace lines are cut to 255 characters.
    if (PortTraceOn)
        Log((QStringLiteral("<< ") + LocalIP.ToLatin1() + QLatin1Char(' ') +
             QString::number(LocalPort) + QLatin1Char(' ') + HexDump(payload))
                .left(255));
    if (TxTraceOn) Log((QStringLiteral(">> ") + HexDump(payload)).left(255));
}

// At most one line a second for each kind of refusal says how many since the last.
void TExchange::ReportRefusals(bool now) {
    // Indexed by TRefusal, so the order must match the enum.
    static const char* const why[RefusalKinds] = {"the queue is full", "sender not allowed",
                                                  "reply address not allowed",
                                                  "the sender's share of the queue is full"};
    const int64_t t = State.Clock();
    for (int kind = 0; kind < RefusalKinds; ++kind) {
        TRefusals& r = Refusals[kind];
        // LastLineMs 0 means no line yet, so the first refusal is told at once. For example,
        // refusals at 5000, 5300 and 5800 ms give a line for 1 at 5000, and the 2 after it wait
        // for a call at 6000 ms or later. A call with now set tells any untold count regardless.
        if (r.Untold == 0 || (!now && r.LastLineMs != 0 && t - r.LastLineMs < 1000)) continue;
        QString line = QStringLiteral("! %1 %2 refused: %3")
                           .arg(r.Untold)
                           .arg(QLatin1String(r.Untold == 1 ? "request" : "requests"),
                                QLatin1String(why[kind]));
        if (kind == QueueFull) line += QStringLiteral(" (%1 requests)").arg(QueueCap);
        if (kind == SenderShareFull) line += QStringLiteral(" (%1 requests)").arg(SenderCap);
        Log(line);
        r.LastLineMs = t;
        r.Untold = 0;
    }
}

void TExchange::ReceiveByte(uint8_t b) {
    // The rest runs only when Step reports a finished frame in State.RxFrame.
    if (!TRxAssembler::Step(b, State.RxState, State.RxFrame, State.RxExpectedLen, State.RxCount))
        return;
    // If the request on the bus is still waiting, the frame is its reply. If answers to its
    // earlier writes are still due, it is one of those. Otherwise it is a stray frame.
    if (State.Awaiting) {
        CompleteFrame();
    } else if (State.ExtraAnswers > 0) {
        // The answer to an earlier write of the request that just ended: nobody's reply.
        ++Stats.FramesWithoutRequest;
        TellLateAnswer(EndedClient, State.LateAnswerArrived());
    } else {
        // A frame with no request written for it: shown and counted, sent to no one.
        ++Stats.FramesWithoutRequest;
        if (RxTraceOn) Log(QStringLiteral("<< ") + HexDump(State.RxFrame));
        Raise(RxRecCount, TCounter::RxRec);
    }
}

void TExchange::Receive(const QByteArray& bytes) {
    // Stamped once per chunk, before its bytes are assembled; an empty chunk leaves the stamp
    // alone.
    if (!bytes.isEmpty()) State.LastRxUs = MonotonicUs();
    for (const char c : bytes)
        ReceiveByte(uint8_t(c));
}

void TExchange::CompleteFrame() {
    const Str255 frame = State.RxFrame;
    if (RxTraceOn) Log(QStringLiteral("<< ") + HexDump(frame));
    Raise(RxRecCount, TCounter::RxRec);
    // If the peer is no longer held, no reply is sent, but the request is still marked answered
    // below.
    if (const TPeerEntry* target = Peers.At(State.CurrentPeer)) {
        if (TClientStats* client = ClientOf(target->IP, target->Port))
            client->BusTime.Add(MonotonicUs() - State.FirstWriteUs);
        if (const int64_t tookMs = State.LateAnswerMs())
            TellLateAnswer(ClientText(*target), tookMs);
        SendReply(*target, frame);
    }
    // Whether or not the reply could be sent, the request has its answer: it is never written
    // again, and the bus goes on.
    State.Answered();
}

// The callback captures copies of address, port, frame and arrival time rather than the registry
// entry, so it does not depend on a slot that may be released or reused by the time it runs. An
// empty error means the reply went out.
void TExchange::SendReply(const TPeerEntry& target, const Str255& frame) {
    Router.Send(target.IP, target.Port, frame, State.CurrentSender,
                [this, host = target.IP, port = target.Port, frame,
                 arrived = State.CurrentArrivedUs](const QString& error) {
                    if (TClientStats* client = ClientOf(host, port)) {
                        if (error.isEmpty()) {
                            ++client->Replies;
                            // ArrivedUs stays 0 when no client record existed at intake, and then
                            // no round trip is recorded.
                            if (arrived) client->RoundTrip.Add(MonotonicUs() - arrived);
                        } else {
                            ++client->Undeliverable;
                        }
                    }
                    const QString to = Printable(host.View()) + QLatin1Char(' ') +
                                       QString::number(port) + QLatin1Char(' ');
                    if (error.isEmpty()) {
                        Raise(PortTxCount, TCounter::PortTx);
                        if (PortTraceOn) Log(QStringLiteral(">> ") + to + HexDump(frame));
                        return;
                    }
                    const QString message =
                        QStringLiteral("reply to ") + to + QStringLiteral("not sent: ") + error;
                    Log(QStringLiteral("! ") + message);
                    if (OnWarning) OnWarning(message);
                });
}

// A device slower than the reply timeout has each request written again before its answer
// comes, and the bus held for the answers to the extra writes: the operator hears of it the
// first time, and at most once a minute after that.
void TExchange::TellLateAnswer(const QString& client, int64_t tookMs) {
    const int32_t timeout = State.ReplyTimeout.load();
    // For example, with a timeout of 500 ms, an answer after 800 ms is told and one after 400 ms
    // is ignored.
    if (tookMs <= timeout) return; // written again for another reason (the port came back)
    ++UntoldLateAnswers;
    const int64_t now = State.Clock();
    // The first late answer is told at once, because LateLineMs starts at 0. After that, at most
    // one line goes out per 60000 ms. The untold count includes the current answer, so above 1 it
    // means lines were held back.
    if (LateLineMs != 0 && now - LateLineMs < 60000) return;
    QString message = QStringLiteral("late answer to %1: %2 ms after its write, past the reply "
                                     "timeout of %3 ms; set --reply-timeout above %2 ms")
                          .arg(client)
                          .arg(tookMs)
                          .arg(timeout);
    if (UntoldLateAnswers > 1)
        message +=
            QStringLiteral(" (%1 late answers since the last such line)").arg(UntoldLateAnswers);
    UntoldLateAnswers = 0;
    LateLineMs = now;
    Log(QStringLiteral("! ") + message);
    if (OnWarning) OnWarning(message);
}

void TExchange::Flush() {
    // Each dropped request releases its peer, so the registry empties along with the queue.
    while (const TMyMsgPtr msg = Requests->Pop())
        Peers.Release(msg->ClientIndex);
    State.Abandon();
    // Forced, so refusals held back by the one-second limit are told now.
    ReportRefusals(true);
}

void TExchange::PortOpened() {
    State.PortOpened();
}
