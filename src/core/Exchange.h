#pragma once

#include "Access.h"
#include "BusMachine.h"
#include "Envelope.h"
#include "NoticeThrottle.h"
#include "ReplyRouter.h"
#include "RequestQueue.h"
#include "Statistics.h"
#include "Timer.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// What the exchange needs of the serial line.
class BusPort {
public:
    virtual ~BusPort() = default;
    virtual bool IsOpen() const = 0;
    // Puts all bytes into the port's output buffer, or none: an empty text when they went,
    // otherwise why not (the port is closed, its buffer full).
    virtual QString Write(const QByteArray& bytes) = 0;
    // Drops every byte received and not yet read.
    virtual void DiscardInput() = 0;
};

// The four traffic counters, numbered as their status panels.
enum class Counter { TxSent = 0, RxRec = 1, PortRec = 2, PortTx = 3 };

// What a counter's panel shows once it has been raised: its name, a blank and the value.
QString CounterText(Counter counter, int64_t value);

// The gateway's side of every exchange, free of any window or socket: request intake into the
// queue, the bus machine (which decides what goes on the line and which frame answers whom),
// the sending of each reply, the traffic counters and the trace switches, the access rules and
// the statistics. It feeds the bus machine what happens and carries out what the machine asks.
// It reaches the world only through its seams (the serial line, the timer, the log, the reply
// router's sending and name lookups), and runs on the gateway's event loop.
class Exchange {
public:
    Exchange(BusPort& port, Timer& timer, Timing timing = Timing::Classic,
             QueueOrder order = QueueOrder::Fifo);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Seams.
    // A line for the debug log.
    std::function<void(const QString& line)> OnLog;
    // A counter has been raised to value.
    std::function<void(Counter counter, int64_t value)> OnCounter;
    // Something the operator should hear of even without a window (a reply that could not be
    // sent, a device slower than the reply timeout); it is in the log as a "!" line as well.
    std::function<void(const QString& message)> OnWarning;
    // Something the operator should hear of on standard error (the journal) alone, not in the
    // debug log: the sender of a request refused as not allowed, at most once a minute.
    std::function<void(const QString& message)> OnNotice;
    // Where replies go; its own seams reach the name lookup and the reply sender.
    ReplyRouter Router;

    // The gateway's own reply prefix, which the reply envelope carries and the intake trace
    // line shows.
    std::string LocalAddress = "127.0.0.1";
    uint16_t LocalPort = 3777;

    // Counters are 64-bit so they go on counting past the largest 32-bit value.
    int64_t TxSentCount = 0;
    int64_t RxRecCount = 0;
    int64_t PortTxCount = 0;
    int64_t PortRecCount = 0;
    // The trace switches; the gateway sets them from its settings (on unless told otherwise).
    bool RxTraceOn = false;
    bool TxTraceOn = false;
    bool PortTraceOn = false;

    // Beyond QueueCap requests (0: no cap) new ones are refused, and beyond SenderCap of one
    // sender address (0: the queue cap alone).
    int32_t QueueCap = 10000;
    int32_t SenderCap = 0;

    // Who may ask, and where replies may go. Reply addresses that are names pass only the
    // policy Any: a name is not the sender's address, nor an address of a list.
    AddressList Allow;
    ReplyPolicy ReplyTo = ReplyPolicy::Any;
    AddressList ReplyAllow;

    // Requests refused, and why: each kind counted, and told of by at most one "!" line a
    // second saying how many since the last.
    enum Refusal { QueueFull, SenderNotAllowed, ReplyNotAllowed, SenderShareFull, RefusalKinds };
    struct Refusals {
        int64_t Count = 0;
        int64_t Untold = 0;
        int64_t LastLineMs = 0;
    };
    const Refusals& Refused(Refusal kind) const { return RefusalsOf[kind]; }

    // Replies that could not be sent, all counted; told of by OnWarning the first time and then
    // at most once a minute, with how many since the last.
    const NoticeThrottle& Undeliverable() const { return UndeliverableReplies; }

    // What each client and the gateway have seen; kept unless KeepStatistics is cleared.
    Statistics Stats;
    bool KeepStatistics = true;
    // The same by client address alone, all its reply ports together, when
    // KeepAddressStatistics is set (and KeepStatistics): what the metrics show, one series an
    // address, however many sockets of its own a client opens.
    Statistics AddressStats;
    bool KeepAddressStatistics = false;

    RequestQueue& Queue() { return Requests; }
    const RequestQueue& Queue() const { return Requests; }
    // The bus machine: its settings may be set before Start; its state is for reading.
    BusMachine& Bus() { return Machine; }
    const BusMachine& Bus() const { return Machine; }

    // The bus starts and stops writing; a request taken in the current classic pass is still
    // written at the stop.
    void Start();
    void Stop();
    bool Running() const { return Machine.Running(); }

    // Request intake: one datagram, of which the first 128 bytes count, from the IPv4 address
    // sender (host byte order; none when it came some other way).
    void Intake(QByteArrayView datagram, std::optional<uint32_t> sender = {});
    // The reply frame receiver: bytes from the bus, in arrival order.
    void Receive(QByteArrayView bytes);
    // The operator's flush: every queued request is dropped and the bus is free.
    void Flush();
    // The serial port has been (re)opened: nothing begun on the line before is continued.
    void PortOpened();
    // The serial port has gone: a frame it was bringing will not complete.
    void PortLost();
    void SetReplyTimeout(int32_t ms);

private:
    // A client's records: by reply target, and by its address alone; either may be absent.
    struct ClientRecords {
        ClientStats* Target = nullptr;
        ClientStats* Address = nullptr;
        template <class Change> void Each(Change change) const {
            if (Target) change(*Target);
            if (Address) change(*Address);
        }
    };

    // Feeds the bus machine one event and carries out what it asks, in order.
    void Run(const BusEvent& event);
    void Carry(BusAction& action);
    void Reply(const BusActions::Reply& reply);
    void Unrouted(const BusActions::Unrouted& frame);
    bool Admitted(std::optional<uint32_t> sender, const Envelope::Parts& request);
    void Refuse(Refusal kind, const ClientRecords& client);
    void TellRefusedSender(std::optional<uint32_t> sender);
    void CountResend();
    void RequestEnded(const ReplyTarget& client, RequestEnd how);
    ClientRecords ClientOf(const ReplyTarget& target, int64_t nowUs);
    void ReportRefusals(bool now);
    void SendReply(const Request& request, const Str255& frame);
    void TellUndeliverable(QString message);
    void TellLateAnswer(const ReplyTarget& client, int64_t tookUs);
    void Raise(int64_t& counter, Counter which);
    void Log(const QString& line);

    BusPort& Port;
    Timer& Clock;
    RequestQueue Requests;
    BusMachine Machine;
    Refusals RefusalsOf[RefusalKinds];
    int64_t LateLineMs = 0;
    int64_t UntoldLateAnswers = 0;
    std::optional<int64_t> RefusedSenderLineMs;
    int64_t UntoldRefusedSenders = 0;
    NoticeThrottle UndeliverableReplies;
};

// A reply target as the log shows it: the address made printable, a blank, the port.
QString TargetText(const ReplyTarget& target);
