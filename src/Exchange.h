#pragma once

#include "CommThread.h"
#include "MyMsgQueue.h"
#include "MyStrings.h"
#include "PeerRegistry.h"
#include "ReplyRouter.h"
#include "Settings.h"
#include "Statistics.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QIODevice;

// The four traffic counters, numbered as their status panels.
enum class TCounter { TxSent = 0, RxRec = 1, PortRec = 2, PortTx = 3 };

// What a counter's panel shows once it has been raised: its name, a blank and the value.
QString CounterText(TCounter counter, int64_t value);

// The gateway's side of every exchange, free of any window or socket: request intake and the
// peer registry, the reply frame receiver with the routing of each completed frame, the
// traffic counters and the trace switches. It reaches the world only through the seams below,
// and runs on the UI thread only; what it shares with the bus worker is in TExchangeState.
//
// A frame is delivered only to the client whose request it answers: the receiver counts a frame
// as a reply only once its request has been written, the bytes that came before that write are
// dropped, and the answers to a request's earlier writes that come after its reply hold the
// next request back until they are in (TExchangeState::Answered).
class TExchange {
public:
    explicit TExchange(TExchangeState& state);
    ~TExchange();
    TExchange(const TExchange&) = delete;
    TExchange& operator=(const TExchange&) = delete;

    // Seams.
    // A line for the debug log.
    std::function<void(const QString& line)> OnLog;
    // A counter has been raised to value.
    std::function<void(TCounter counter, int64_t value)> OnCounter;
    // Something the operator should hear of even without a window (a reply that could not be
    // sent); it is in the log as a "!" line as well.
    std::function<void(const QString& message)> OnWarning;
    // Where replies go; its own seams reach the name lookup and the UDP client.
    TReplyRouter Router;

    // The gateway's own reply prefix, which the intake trace line shows.
    Str255 LocalIP;
    uint16_t LocalPort = 0;

    // Counters are 64-bit so they go on counting past the largest 32-bit value.
    int64_t TxSentCount = 0;
    int64_t RxRecCount = 0;
    int64_t PortTxCount = 0;
    int64_t PortRecCount = 0;
    bool RxTraceOn = false;
    bool TxTraceOn = false;
    bool PortTraceOn = false;

    // The request queue, shared with the bus worker as the state's MsgQueue. Beyond QueueCap
    // requests (0: no cap) new ones are refused.
    TSimpleMsgQueue& Queue() { return *Requests; }
    const TSimpleMsgQueue& Queue() const { return *Requests; }
    // What it shares with the bus worker.
    const TExchangeState& SharedState() const { return State; }
    int32_t QueueCap = 10000;
    // Requests one sender address may have queued (0: the queue cap alone).
    int32_t SenderCap = 0;
    // Makes the queue anew in this order; only before the first request.
    void SetQueueOrder(TQueueOrder order);

    // Who may ask, and where replies may go. Reply addresses that are names pass only the
    // policy Any: a name is not the sender's address, nor an address of a list.
    TAddressList Allow;
    TReplyPolicy ReplyTo = TReplyPolicy::Any;
    TAddressList ReplyAllow;

    // Requests refused, and why: each kind counted, and told of by at most one "!" line a
    // second saying how many since the last.
    enum TRefusal { QueueFull, SenderNotAllowed, ReplyNotAllowed, SenderShareFull, RefusalKinds };
    struct TRefusals {
        int64_t Count = 0;
        int64_t Untold = 0;
        int64_t LastLineMs = 0;
    };
    const TRefusals& Refused(TRefusal kind) const { return Refusals[kind]; }

    // What each client and the gateway have seen; kept unless KeepStatistics is cleared.
    TStatistics Stats;
    bool KeepStatistics = true;
    // The reply targets of the requests that are queued or on the bus.
    const TPeerRegistry& PeerList() const { return Peers; }

    // Request intake: one datagram, of which the first 128 bytes count, from the IPv4 address
    // sender (host byte order; none when it came some other way).
    void Intake(const uint8_t* datagram, size_t size, std::optional<uint32_t> sender = {});
    void Intake(QIODevice& datagram, std::optional<uint32_t> sender = {});
    // The reply frame receiver: bytes from the bus, in arrival order.
    void ReceiveByte(uint8_t b);
    void Receive(const QByteArray& bytes);
    // The operator's flush: every queued request is dropped and the bus is free.
    void Flush();
    // The serial port has been (re)opened: nothing begun on the line before is continued.
    void PortOpened();

private:
    void CompleteFrame();
    bool Admitted(std::optional<uint32_t> sender, const Str255& replyAddress);
    void Refuse(TRefusal kind, TClientStats* client);
    void RequestEnded(int32_t peer, int32_t writes, TExchangeState::TEnd how);
    TClientStats* ClientOf(const Str255& address, uint16_t port);
    void ReportRefusals(bool now);
    void SendReply(const TPeerEntry& target, const Str255& frame);
    static QString ClientText(const TPeerEntry& target);
    void TellLateAnswer(const QString& client, int64_t tookMs);
    void Raise(int64_t& counter, TCounter which);
    void Log(const QString& line);

    TExchangeState& State;
    std::unique_ptr<TSimpleMsgQueue> Requests;
    TPeerRegistry Peers;
    TRefusals Refusals[RefusalKinds];
    // The client of the request that ended last, whose late answers may still come.
    QString EndedClient;
    int64_t LateLineMs = 0;
    int64_t UntoldLateAnswers = 0;
};
