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
    if (TRxAssembler::Step(b, State.RxState, State.RxFrame, RxExpectedLen, RxCount))
        CompleteFrame();
}

void TExchange::Receive(const QByteArray& bytes) {
    for (const char c : bytes)
        ReceiveByte(uint8_t(c));
}

void TExchange::CompleteFrame() {
    const Str255& frame = State.RxFrame;
    if (RxTraceOn) Log(QStringLiteral("<< ") + HexDump(frame));
    Raise(RxRecCount, TCounter::RxRec);
    const int32_t peer = State.CurrentPeer;
    // Only before any datagram has registered a peer is there none to answer.
    if (peer < 0 || size_t(peer) >= Peers.size()) return;
    const TPeerEntry& entry = Peers[size_t(peer)];
    if (SendReply) SendReply(entry.IP, entry.Port, frame);
    Raise(PortTxCount, TCounter::PortTx);
    if (PortTraceOn)
        Log(QStringLiteral(">> ") + entry.IP.ToLatin1() + QLatin1Char(' ') +
            QString::number(entry.Port) + QLatin1Char(' ') + HexDump(frame));
    State.BusFree = true;
}

void TExchange::Flush() {
    Requests->Clear();
    State.BusFree = true;
}
