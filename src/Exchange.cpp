#include "Exchange.h"

#include "CommThread.h"
#include "Envelope.h"
#include "MyMsgQueue.h"
#include "RxAssembler.h"

#include <QIODevice>

namespace {

constexpr const char* CounterNames[] = {"TxSent", "RxRec", "PortRec", "PortTx"};

} // namespace

QString CounterText(TCounter counter, int64_t value) {
    return QLatin1String(CounterNames[int(counter)]) + QLatin1Char(' ') + QString::number(value);
}

TExchange::TExchange(TExchangeState& state)
    : State(state), Requests(std::make_unique<TSimpleMsgQueue>()) {
    State.MsgQueue = Requests.get();
}

TExchange::~TExchange() {
    if (State.MsgQueue == Requests.get()) State.MsgQueue = nullptr;
}

int32_t TExchange::FindOrAddPeer(const Str255& address, uint16_t port) {
    std::string key(address.View());
    key.push_back(char(port & 0xFF));
    key.push_back(char(port >> 8));
    const auto [it, added] = PeerIndex.try_emplace(std::move(key), int32_t(Peers.size()));
    if (added) Peers.push_back({address, port});
    return it->second;
}

void TExchange::Log(const QString& line) {
    if (OnLog) OnLog(line);
}

void TExchange::Raise(int64_t& counter, TCounter which) {
    ++counter;
    if (OnCounter) OnCounter(which, counter);
}

void TExchange::Intake(QIODevice& datagram) {
    uint8_t buf[Envelope::RequestBytes];
    const qint64 read = datagram.read(reinterpret_cast<char*>(buf), Envelope::RequestBytes);
    Intake(buf, read > 0 ? size_t(read) : 0);
}

void TExchange::Intake(const uint8_t* datagram, size_t size) {
    Str255 address;
    uint16_t port = 0;
    Str255 payload;
    Envelope::ParseRequest(datagram, size, address, port, payload);
    const int32_t peer = FindOrAddPeer(address, port);
    if (payload.IsEmpty()) return;

    auto msg = std::make_unique<TMyMsg>(payload.Length());
    msg->SetData(payload.ToByteArray());
    msg->ClientIndex = peer;
    Requests->Push(std::move(msg));

    Raise(PortRecCount, TCounter::PortRec);
    Raise(TxSentCount, TCounter::TxSent);
    if (PortTraceOn)
        Log((QStringLiteral("<< ") + LocalIP.ToLatin1() + QLatin1Char(' ') +
             QString::number(LocalPort) + QLatin1Char(' ') + HexDump(payload))
                .left(255));
    if (TxTraceOn) Log((QStringLiteral(">> ") + HexDump(payload)).left(255));
}

void TExchange::ReceiveByte(uint8_t b) {
    if (!TRxAssembler::Step(b, State.RxState, State.RxFrame, RxExpectedLen, RxCount)) return;
    if (State.Awaiting) {
        CompleteFrame();
    } else if (State.ExtraAnswers > 0) {
        // The answer to an earlier write of the request just answered: nobody's reply.
        if (--State.ExtraAnswers > 0) {
            State.RxFrame.Clear();
            State.RxState = 0;
        }
    } else {
        // A frame with no request written for it: shown and counted, sent to no one.
        if (RxTraceOn) Log(QStringLiteral("<< ") + HexDump(State.RxFrame));
        Raise(RxRecCount, TCounter::RxRec);
    }
}

void TExchange::Receive(const QByteArray& bytes) {
    for (const char c : bytes)
        ReceiveByte(uint8_t(c));
}

void TExchange::CompleteFrame() {
    const Str255 frame = State.RxFrame;
    if (RxTraceOn) Log(QStringLiteral("<< ") + HexDump(frame));
    Raise(RxRecCount, TCounter::RxRec);
    const int32_t peer = State.CurrentPeer;
    if (peer >= 0 && size_t(peer) < Peers.size()) SendReply(Peers[size_t(peer)], frame);
    // Whether or not the reply could be sent, the request has its answer: it is never written
    // again, and the bus goes on.
    State.Answered();
}

void TExchange::SendReply(const TPeerEntry& target, const Str255& frame) {
    Router.Send(target.IP, target.Port, frame,
                [this, host = target.IP, port = target.Port, frame](const QString& error) {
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

void TExchange::Flush() {
    Requests->Clear();
    State.Abandon();
}

void TExchange::PortOpened() {
    State.RxFrame.Clear();
    State.RxState = 0;
}
