// The exchange driven through random interleavings of what can happen to it: datagrams from
// four clients (two of them naming their reply address by a name that is looked up late or
// never), the bus worker's takes, first writes and resends, a write limit, a device that
// answers each write once or never after its own delay (all at once, or one write at a time),
// in pieces and after noise, name answers, failed sends, a port that closes and reopens,
// flushes, and the clock. Each input also picks the reply timeout, the write limit and the
// device's delay, which may be far longer than the timeout. Whatever the order, no client ever
// receives a frame that did not answer its own request's writes, and no request is answered
// twice.
//
// The device keeps its answers within half a reply timeout of its own usual answer time: with
// a device whose answers may come any time later, no wait can tell a late answer from the next
// request's; the exchange learns the device's delay from its answers. A flush gives up the
// wait for the flushed request's late answers by the operator's choice, and a request dropped
// at the write limit before the exchange has learned how slow the device is gets a wait of one
// reply timeout: what those answers reach is not checked, nor the answers of a request that
// was waiting while they could still come.
//
// Inputs are bounded (MaxSteps) and a run allocates little of its own, so the fuzzer spends
// its time in the exchange.

#include "Exchange.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int Clients = 4;
constexpr int MaxSteps = 200;
// Names of the clients that name their reply address.
const char* const Names[Clients] = {nullptr, nullptr, "c2.test", "c3.test"};

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "routing rule broken: %s\n", what);
    std::abort();
}

// Request tags avoid SYN, STX, the LEN byte and the noise bytes, so no piece of a cut answer
// looks like a frame's start and a tag byte on the line is that answer's.
uint8_t NextTag(uint8_t& last) {
    do
        ++last;
    while (last == 0x16 || last == 0x02 || last == 0x03 || last == 0x41 || last == 0);
    return last;
}

struct Line : BusPort {
    bool IsOpen() const override { return !Closed; }
    QString Write(const QByteArray& bytes) override {
        if (Closed) return QStringLiteral("port closed");
        LastWritten = uint8_t(bytes.at(0));
        ++Writes;
        return {};
    }
    void DiscardInput() override { Buffered.clear(); }

    bool Closed = false;
    uint8_t LastWritten = 0; // the tag of the request written last
    int Writes = 0;
    QByteArray Buffered; // arrived, not yet read by the receiver
};

// The device's answers still to come: a few at a time, in the order they are due.
class Answers {
public:
    void Add(int64_t at, uint8_t tag) {
        if (Count == Due.size()) return; // the device drops what it cannot hold
        size_t i = Count++;
        for (; i > 0 && Due[i - 1].At > at; --i)
            Due[i] = Due[i - 1];
        Due[i] = {at, tag};
    }
    bool DueBy(int64_t now) const { return Count > 0 && Due[0].At <= now; }
    uint8_t Take() {
        const uint8_t tag = Due[0].Tag;
        for (size_t i = 1; i < Count; ++i)
            Due[i - 1] = Due[i];
        --Count;
        return tag;
    }
    bool Any(const std::bitset<256>& tags) const {
        for (size_t i = 0; i < Count; ++i)
            if (tags[Due[i].Tag]) return true;
        return false;
    }
    int64_t Last() const { return Count > 0 ? Due[Count - 1].At : 0; }
    // When the next answer comes, or never.
    int64_t Next() const { return Count > 0 ? Due[0].At : INT64_MAX; }

private:
    struct Entry {
        int64_t At = 0;
        uint8_t Tag = 0;
    };
    std::array<Entry, 64> Due{};
    size_t Count = 0;
};

// The run's clock, in milliseconds; the worker is not started, so no deadline is ever set.
struct Clock : Timer {
    int64_t NowUs() const override { return Ms * 1000; }
    void StartAt(int64_t) override {}
    void Stop() override {}
    int64_t Ms = 1000000;
};

class Run {
public:
    explicit Run(FuzzedDataProvider& in) : In(in) {
        Timeout = In.ConsumeIntegralInRange<int32_t>(1, 3000);
        AnswerMs = In.ConsumeIntegralInRange<int>(0, 3 * Timeout);
        OneAtATime = In.ConsumeBool();
        X.Router.StartLookup = [this](const QString& host, std::optional<uint32_t>) {
            for (int c = 0; c < Clients; ++c)
                if (Names[c] && host == QLatin1String(Names[c])) Looking[size_t(c)] = true;
        };
        X.Router.SendTo = [this](uint32_t, uint16_t port, const QByteArray& datagram) {
            if (In.ConsumeBool()) return QStringLiteral("send failed");
            // The frame follows the gateway's prefix, "127.0.0.1", NUL, port and separator.
            Delivered(port - 5000, datagram.mid(13));
            return QString();
        };
        B.ReplyTimeoutMs = Timeout;
        B.MaxWrites = In.ConsumeIntegralInRange<int32_t>(0, 4);
    }

    void Step() {
        Arrive();
        switch (In.ConsumeIntegralInRange<int>(0, 10)) {
        case 0:
            Datagram();
            break;
        case 1:
            Take();
            break;
        case 2:
            // The worker writes a request it has taken once, then again at each timeout.
            if (B.State() == BusState::Taken && B.Writes() == 0) Write(false);
            break;
        case 3:
            // A reopened port has the request written again once, at once, as the worker does.
            if (B.TakeResendDue() || B.ResendAtUs() <= Now.NowUs()) Write(true);
            break;
        case 4:
            // The port announces what has arrived at once: whatever the order of the work of
            // one moment, it is all read before the clock moves on, and the clock moves no
            // further than the next answer's arrival.
            Read(Bus.Buffered.size());
            Now.Ms = std::min(Now.Ms + In.ConsumeIntegralInRange<int>(1, Timeout), Pending.Next());
            break;
        case 5:
            Read(In.ConsumeIntegralInRange<qsizetype>(0, Bus.Buffered.size()));
            break;
        case 6:
            Resolve();
            break;
        case 7:
            Bus.Closed = !Bus.Closed;
            break;
        case 8:
            X.PortOpened();
            break;
        case 9:
            if (In.ConsumeIntegralInRange<int>(0, 7) == 0) Flush();
            break;
        default:
            Noise();
            break;
        }
    }

private:
    void Datagram() {
        if (LastTag >= 250) return; // tags are one byte and must stay unique within a run
        const int client = In.ConsumeIntegralInRange<int>(0, Clients - 1);
        const std::string_view host = Names[client] ? Names[client] : "127.0.0.1";
        const uint8_t tag = NextTag(LastTag);
        const uint16_t port = uint16_t(5000 + client);
        char d[32];
        host.copy(d, host.size());
        const size_t n = host.size();
        d[n] = 0;
        d[n + 1] = char(port & 0xFF);
        d[n + 2] = char(port >> 8);
        d[n + 3] = 0;
        d[n + 4] = char(tag);
        X.Intake(QByteArrayView(d, qsizetype(n + 5)));
        Owner[tag] = uint8_t(client);
        Queued[QueuedEnd++] = tag;
    }

    void Take() {
        if (!B.TakeNext()) return;
        Check(QueuedBegin < QueuedEnd && uint8_t(B.OnBus()->Payload.at(0)) == Queued[QueuedBegin],
              "FIFO order");
        OnBus = Queued[QueuedBegin++];
    }

    void Write(bool resend) {
        const int before = Bus.Writes;
        const int64_t drops = B.WriteLimitDrops;
        B.Write(resend);
        // Dropped before the exchange has heard how slow the device is: how late its answers
        // may come is unknown, and the wait for them is one reply timeout.
        if (B.WriteLimitDrops != drops && B.DeviceDelayUs() < int64_t(AnswerMs) * 1000)
            Abandoned[OnBus] = true;
        if (Bus.Writes == before) return;
        // The device answers this write once or not at all, near its usual time; one that
        // answers one write at a time starts on it once it has answered the one before.
        if (!In.ConsumeBool()) return;
        const int64_t start = OneAtATime ? std::max(Now.Ms, Pending.Last()) : Now.Ms;
        Pending.Add(start + AnswerMs + In.ConsumeIntegralInRange<int>(0, Timeout / 2),
                    Bus.LastWritten);
    }

    // The device's answers whose time has come are on the line, one after another, before
    // anything else happens; when the receiver reads them is up to the run.
    void Arrive() {
        while (Pending.DueBy(Now.Ms))
            Bus.Buffered.append(QByteArray("\x16\x02\x03", 3) + char(Pending.Take()));
    }

    // Noise between frames holds no SYN, so it cannot start one.
    void Noise() {
        for (int n = In.ConsumeIntegralInRange<int>(1, 3); n > 0; --n)
            Bus.Buffered.append(char(In.ConsumeBool() ? 0x00 : 0x41));
    }

    void Read(qsizetype n) {
        const QByteArray bytes = Bus.Buffered.left(n);
        Bus.Buffered.remove(0, n);
        const bool awaiting = B.State() == BusState::AwaitingReply;
        // While a flushed request's answers may still come, whatever they meet counts as theirs.
        if (StraysAround() && (awaiting || B.State() == BusState::HoldingForLateAnswers))
            Abandoned[OnBus] = true;
        // The byte on which the request on the bus was answered is the last of the answer that
        // completed it: its tag.
        uint8_t completed = 0;
        for (const char c : bytes) {
            const bool was = B.State() == BusState::AwaitingReply;
            X.Receive(QByteArrayView(&c, 1));
            if (was && B.State() != BusState::AwaitingReply && !completed) completed = uint8_t(c);
        }
        if (!awaiting || !completed) return;
        // The request on the bus was answered: by an answer to one of its own writes, unless a
        // flushed request's late answer came first; then its own answers are strays as well.
        if (Abandoned[completed]) {
            Abandoned[OnBus] = true;
        } else {
            Check(completed == OnBus, "a request is answered by an answer to its own writes");
            Check(B.DeviceDelayUs() >= int64_t(AnswerMs) * 1000,
                  "the device's delay is learned from it");
        }
    }

    void Resolve() {
        const int client = In.ConsumeIntegralInRange<int>(2, 3);
        if (!Looking[size_t(client)]) return;
        Looking[size_t(client)] = false;
        const QString host = QLatin1String(Names[client]);
        if (In.ConsumeBool())
            X.Router.Resolved(host, 0x7F000001u, {});
        else
            X.Router.Resolved(host, std::nullopt, QStringLiteral("name not found"));
    }

    void Flush() {
        // The request on the bus, or the one just answered whose late answers were awaited.
        if (OnBus) Abandoned[OnBus] = true;
        for (size_t i = QueuedBegin; i < QueuedEnd; ++i)
            Abandoned[Queued[i]] = true;
        QueuedBegin = QueuedEnd;
        X.Flush();
    }

    bool StraysAround() const {
        if (Pending.Any(Abandoned)) return true;
        for (const char c : Bus.Buffered)
            if (Abandoned[uint8_t(c)]) return true;
        return false;
    }

    void Delivered(int client, const QByteArray& frame) {
        Check(frame.size() == 3, "a whole frame");
        const uint8_t tag = uint8_t(frame.at(2));
        if (Abandoned[tag]) return;
        Check(tag <= LastTag && Owner[tag] == client, "a frame reaches only its own client");
        Check(!Answered[tag], "one reply per request");
        Answered[tag] = true;
    }

    FuzzedDataProvider& In;
    Line Bus;
    Clock Now;
    Exchange X{Bus, Now};
    ::Bus& B = X.Bus();
    int32_t Timeout = 1000;
    int AnswerMs = 0;
    bool OneAtATime = false;
    uint8_t LastTag = 0;
    uint8_t OnBus = 0;
    std::array<uint8_t, 256> Queued{};
    size_t QueuedBegin = 0;
    size_t QueuedEnd = 0;
    std::array<uint8_t, 256> Owner{};
    Answers Pending;
    std::array<bool, Clients> Looking{};
    std::bitset<256> Abandoned;
    std::bitset<256> Answered;
};

} // namespace

// A run allocates often: AddressSanitizer keeps no record of where each allocation came from,
// so the fuzzer spends its time in the exchange and its memory stays flat (the records of
// millions of runs grew it by 200 MB in ten minutes). To see those stacks for a finding, run
// its input again with ASAN_OPTIONS=malloc_context_size=30.
extern "C" const char* __asan_default_options() {
    return "malloc_context_size=0:quarantine_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Run run(in);
    for (int steps = 0; steps < MaxSteps && in.remaining_bytes() > 0; ++steps)
        run.Step();
    return 0;
}
