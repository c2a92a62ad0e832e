#include "Exchange.h"

#include "Envelope.h"

#include <algorithm>
#include <utility>

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

constexpr const char* CounterNames[] = {"TxSent", "RxRec", "PortRec", "PortTx"};

} // namespace

QString CounterText(Counter counter, int64_t value) {
    return QLatin1String(CounterNames[int(counter)]) + QLatin1Char(' ') + QString::number(value);
}

QString TargetText(const ReplyTarget& target) {
    return Printable(target.Host) + QLatin1Char(' ') + QString::number(target.Port);
}

Exchange::Exchange(BusPort& port, Timer& timer, Timing timing, QueueOrder order)
    : Port(port), Clock(timer), Requests(order), Machine(Requests, timing) {
    Router.Clock = [this] { return Clock.NowMs(); };
    Clock.Expired = [this] { Run(BusEvents::Deadline{Clock.NowUs()}); };
}

void Exchange::Start() {
    Run(BusEvents::Start{Clock.NowUs()});
}

void Exchange::Stop() {
    Run(BusEvents::Stop{Clock.NowUs()});
}

void Exchange::Run(const BusEvent& event) {
    for (BusAction& action : Machine.Handle(event))
        Carry(action);
}

void Exchange::Carry(BusAction& action) {
    std::visit(Overloaded{
                   [this](const BusActions::DiscardInput&) { Port.DiscardInput(); },
                   [this](const BusActions::Write& w) {
                       const QString refused = Port.Write(w.Bytes);
                       if (w.Resend && refused.isEmpty()) CountResend();
                       const int64_t now = Clock.NowUs();
                       if (refused.isEmpty())
                           Run(BusEvents::Written{now});
                       else
                           Run(BusEvents::Refused{now, refused, !Port.IsOpen()});
                   },
                   [this](const BusActions::Log& l) { Log(l.Line); },
                   [this](const BusActions::Reply& r) { Reply(r); },
                   [this](const BusActions::Unrouted& u) { Unrouted(u); },
                   [this](const BusActions::LateAnswer& l) { TellLateAnswer(l.Client, l.DelayUs); },
                   [this](const BusActions::Ended& e) { RequestEnded(e.Client, e.How); },
                   [this](const BusActions::Arm& a) { Clock.StartAt(a.AtUs); },
                   [this](const BusActions::Disarm&) { Clock.Stop(); },
               },
               action);
}

Exchange::ClientRecords Exchange::ClientOf(const ReplyTarget& target, int64_t nowUs) {
    if (!KeepStatistics) return {};
    return {&Stats.Client(target.Host, target.Port, nowUs),
            KeepAddressStatistics ? &AddressStats.Client(target.Host, 0, nowUs) : nullptr};
}

// A resend is counted as it goes out, so a request written again and again shows in the figures
// before it ends.
void Exchange::CountResend() {
    if (const Request* r = Machine.OnBus())
        ClientOf(r->Target, Clock.NowUs()).Each([](ClientStats& c) { ++c.Resends; });
}

void Exchange::RequestEnded(const ReplyTarget& client, RequestEnd how) {
    if (how == RequestEnd::Answered) return;
    if (how == RequestEnd::Flushed) ++Stats.FlushedRequests;
    ClientOf(client, Clock.NowUs()).Each([how](ClientStats& c) {
        ++(how == RequestEnd::WriteLimit ? c.DroppedWriteLimit : c.DroppedFlush);
    });
}

void Exchange::Log(const QString& line) {
    if (OnLog) OnLog(line);
}

void Exchange::Raise(int64_t& counter, Counter which) {
    ++counter;
    if (OnCounter) OnCounter(which, counter);
}

bool Exchange::Admitted(std::optional<uint32_t> sender, const Envelope::Parts& request) {
    if (!Allow.Any() && (!sender || !Allow.Admits(*sender))) {
        Refuse(SenderNotAllowed, {});
        TellRefusedSender(sender);
        return false;
    }
    if (ReplyTo == ReplyPolicy::Any) return true;
    const std::optional<uint32_t> target = ParseIpv4(request.Address);
    const bool admitted = target && (ReplyTo == ReplyPolicy::Sender ? sender && *target == *sender
                                                                    : ReplyAllow.Admits(*target));
    if (!admitted) Refuse(ReplyNotAllowed, {});
    return admitted;
}

// A refused request raises the gateway's own counters; a client's record holds only what an
// admitted client did, so a sender that is not let in cannot fill or push out the table.
void Exchange::Refuse(Refusal kind, const ClientRecords& client) {
    client.Each([kind](ClientStats& c) {
        ++(kind == SenderShareFull ? c.DroppedSenderCap : c.DroppedQueueFull);
    });
    ++RefusalsOf[kind].Count;
    ++RefusalsOf[kind].Untold;
    ReportRefusals(false);
}

// The log counts refused requests; standard error names who sent them, so an operator can
// tell a client left out of --allow from a stranger. Any sender can trigger it: the first line
// comes at once, then at most one a minute, with how many were refused since the last.
void Exchange::TellRefusedSender(std::optional<uint32_t> sender) {
    ++UntoldRefusedSenders;
    const int64_t now = Clock.NowMs();
    if (RefusedSenderLineMs && now - *RefusedSenderLineMs < 60000) return;
    QString message = QStringLiteral("request from %1 refused: sender not allowed")
                          .arg(sender ? DottedQuad(*sender) : QStringLiteral("an unknown address"));
    if (UntoldRefusedSenders > 1)
        message += QStringLiteral(" (%1 requests of senders not allowed since the last such line)")
                       .arg(UntoldRefusedSenders);
    UntoldRefusedSenders = 0;
    RefusedSenderLineMs = now;
    if (OnNotice) OnNotice(message);
}

void Exchange::Intake(QByteArrayView datagram, std::optional<uint32_t> sender) {
    const Envelope::Parts parts = Envelope::ParseRequest(datagram);
    // A datagram without payload asks for nothing and leaves nothing behind.
    if (parts.Payload.isEmpty()) {
        ++Stats.DatagramsWithoutPayload;
        return;
    }
    if (!Admitted(sender, parts)) return;
    Request request;
    request.Target = {std::string(parts.Address), parts.Port, ParseIpv4(parts.Address)};
    request.Sender = sender;
    request.ArrivedUs = Clock.NowUs();
    const ClientRecords client = ClientOf(request.Target, request.ArrivedUs);
    if (QueueCap > 0 && Requests.Count() >= QueueCap) {
        Refuse(QueueFull, client);
        return;
    }
    if (SenderCap > 0 && Requests.QueuedFrom(sender) >= SenderCap) {
        Refuse(SenderShareFull, client);
        return;
    }
    ReportRefusals(false);
    client.Each([](ClientStats& c) { ++c.Requests; });
    request.Payload = parts.Payload.toByteArray();
    const QByteArray payload = request.Payload;
    const int64_t arrivedUs = request.ArrivedUs;
    Requests.Push(std::move(request));

    Raise(PortRecCount, Counter::PortRec);
    Raise(TxSentCount, Counter::TxSent);
    if (PortTraceOn)
        Log((QStringLiteral("<< ") +
             QLatin1String(LocalAddress.data(), qsizetype(LocalAddress.size())) + QLatin1Char(' ') +
             QString::number(LocalPort) + QLatin1Char(' ') + HexDump(payload))
                .left(255));
    if (TxTraceOn) Log((QStringLiteral(">> ") + HexDump(payload)).left(255));
    Run(BusEvents::RequestQueued{arrivedUs});
}

// At most one line a second for each kind of refusal says how many since the last.
void Exchange::ReportRefusals(bool now) {
    static const char* const why[RefusalKinds] = {"the queue is full", "sender not allowed",
                                                  "reply address not allowed",
                                                  "the sender's share of the queue is full"};
    const int64_t t = Clock.NowMs();
    for (int kind = 0; kind < RefusalKinds; ++kind) {
        Refusals& r = RefusalsOf[kind];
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

void Exchange::Receive(QByteArrayView bytes) {
    if (bytes.isEmpty()) return;
    Run(BusEvents::BytesArrived{Clock.NowUs(), bytes});
}

// The reply to the request on the bus. Whether or not it can be sent, the request has its
// answer: it is never written again, and the bus goes on.
void Exchange::Reply(const BusActions::Reply& reply) {
    if (RxTraceOn) Log(QStringLiteral("<< ") + HexDump(reply.Frame));
    Raise(RxRecCount, Counter::RxRec);
    ClientOf(reply.To.Target, Clock.NowUs()).Each([&reply](ClientStats& c) {
        c.BusTime.Add(reply.BusUs);
    });
    SendReply(reply.To, reply.Frame);
}

// A frame with no request written for it is shown and counted, and sent to no one; an answer to
// a write of a request that ended, or a duplicate, is counted alone.
void Exchange::Unrouted(const BusActions::Unrouted& frame) {
    ++Stats.FramesWithoutRequest;
    if (frame.What != BusActions::Unrouted::Stray) return;
    if (RxTraceOn) Log(QStringLiteral("<< ") + HexDump(frame.Frame));
    Raise(RxRecCount, Counter::RxRec);
}

void Exchange::SendReply(const Request& request, const Str255& frame) {
    const QByteArray datagram = Envelope::BuildReply(LocalAddress, LocalPort, frame.ToByteArray());
    Router.Send(request.Target, datagram, request.Sender,
                [this, target = request.Target, frame = frame.ToByteArray(),
                 arrived = request.ArrivedUs](const QString& error) {
                    if (error.isEmpty()) Stats.RoundTrip.Add(Clock.NowUs() - arrived);
                    ClientOf(target, Clock.NowUs()).Each([&](ClientStats& client) {
                        if (error.isEmpty()) {
                            ++client.Replies;
                            client.RoundTrip.Add(Clock.NowUs() - arrived);
                        } else {
                            ++client.Undeliverable;
                        }
                    });
                    const QString to = TargetText(target) + QLatin1Char(' ');
                    if (error.isEmpty()) {
                        Raise(PortTxCount, Counter::PortTx);
                        if (PortTraceOn) Log(QStringLiteral(">> ") + to + HexDump(frame));
                        return;
                    }
                    const QString message =
                        QStringLiteral("reply to ") + to + QStringLiteral("not sent: ") + error;
                    Log(QStringLiteral("! ") + message);
                    TellUndeliverable(message);
                });
}

// Any sender can name a reply address that cannot be used, as often as the bus answers: the
// log has each, standard error the first at once and then at most one a minute, with how many
// since the last.
void Exchange::TellUndeliverable(QString message) {
    const std::optional<int64_t> told = UndeliverableReplies.Happened(Clock.NowMs());
    if (!told) return;
    if (*told > 1)
        message += QStringLiteral(" (%1 replies not sent since the last such line)").arg(*told);
    if (OnWarning) OnWarning(message);
}

// A device slower than the reply timeout has each request written again before its answer
// comes, and the bus held for the answers to the extra writes: the operator hears of it the
// first time, and at most once a minute after that.
void Exchange::TellLateAnswer(const ReplyTarget& client, int64_t tookUs) {
    const int64_t tookMs = tookUs / 1000;
    const int32_t timeout = Machine.ReplyTimeoutMs;
    ++UntoldLateAnswers;
    const int64_t now = Clock.NowMs();
    if (LateLineMs != 0 && now - LateLineMs < 60000) return;
    QString message = QStringLiteral("late answer to %1: %2 ms after its write, past the reply "
                                     "timeout of %3 ms; set --reply-timeout above %2 ms")
                          .arg(TargetText(client))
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

void Exchange::Flush() {
    while (const std::optional<Request> r = Requests.Pop())
        RequestEnded(r->Target, RequestEnd::Flushed);
    Run(BusEvents::Flush{Clock.NowUs()});
    ReportRefusals(true);
}

void Exchange::PortOpened() {
    Run(BusEvents::PortOpened{Clock.NowUs()});
}

void Exchange::PortLost() {
    Run(BusEvents::PortLost{Clock.NowUs()});
}

void Exchange::SetReplyTimeout(int32_t ms) {
    Machine.ReplyTimeoutMs = ms;
    Run(BusEvents::SettingsChanged{Clock.NowUs()});
}
