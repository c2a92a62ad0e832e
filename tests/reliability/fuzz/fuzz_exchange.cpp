// The exchange driven through random interleavings of what can happen to it: datagrams from
// four clients (two of them naming their reply address by a name that is looked up late or
// never), the bus worker's takes, first writes and resends, a device that answers each write
// once or never after its own delay, in pieces and after noise, name answers, failed
// sends, a port that closes and reopens, flushes, and the clock. Whatever the order, no client
// ever receives a frame that did not answer its own request's writes, and no request is
// answered twice.
//
// The device keeps its answers within half a reply timeout of its own usual answer time: with
// a device whose answers may come any time later, no wait can tell a late answer from the next
// request's. A flush gives up the wait for the flushed request's late answers by the
// operator's choice: what those answers reach is not checked, nor the answers of a request
// that was waiting while they could still come.

#include "CommThread.h"
#include "Exchange.h"
#include "MyMsgQueue.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>

namespace {

constexpr int Clients = 4;
constexpr int32_t ReplyTimeout = 1000;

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

struct Line : TBusPort {
    void PutString(const QByteArray& bytes) override {
        if (Closed) throw std::runtime_error("port closed");
        Written.push_back(uint8_t(bytes.at(0)));
    }
    void DiscardInput() override { Buffered.clear(); }

    bool Closed = false;
    std::deque<uint8_t> Written; // the tag of each request written, in order
    QByteArray Buffered;         // arrived, not yet read by the receiver
};

class Run {
public:
    explicit Run(FuzzedDataProvider& in) : In(in) {
        // The "<<" line of each frame the receiver completes tells which request it answered.
        X.RxTraceOn = true;
        X.OnLog = [this](const QString& line) {
            if (line.startsWith(QLatin1String("<< 02 03 ")) && !Completed)
                Completed = uint8_t(line.mid(9, 2).toUInt(nullptr, 16));
        };
        X.Router.Clock = [this] { return Now; };
        X.Router.StartLookup = [this](const QString& host, std::optional<uint32_t>) {
            Lookups.insert(host);
        };
        X.Router.SendTo = [this](uint32_t, uint16_t port, const Str255& frame) {
            if (In.ConsumeBool()) return QStringLiteral("send failed");
            Delivered(port - 5000, frame);
            return QString();
        };
        State.MsgQueue = &X.Queue();
        State.ComPort = &Bus;
        State.Clock = [this] { return Now; };
        State.ReplyTimeout = ReplyTimeout;
        State.BusFree = true;
        AnswerMs = In.ConsumeIntegralInRange<int>(0, 3 * ReplyTimeout);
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
            Write(false);
            break;
        case 3:
            if (Now - State.LastWriteMs >= ReplyTimeout) Write(true);
            break;
        case 4:
            Now += In.ConsumeIntegralInRange<int>(1, ReplyTimeout);
            break;
        case 5:
            ReadEvent();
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
        const QByteArray host =
            client < 2 ? QByteArray("127.0.0.1") : QByteArray("c") + char('0' + client) + ".test";
        const uint8_t tag = NextTag(LastTag);
        const uint16_t port = uint16_t(5000 + client);
        QByteArray d = host + '\0' + char(port & 0xFF) + char(port >> 8) + '\0' + char(tag);
        X.Intake(reinterpret_cast<const uint8_t*>(d.constData()), size_t(d.size()));
        Owner[tag] = client;
        Queued.push_back(tag);
    }

    void Take() {
        if (!State.TakeNext()) return;
        Check(!Queued.empty() && State.TxFrame.At(1) == Queued.front(), "FIFO order");
        OnBus = Queued.front();
        Queued.pop_front();
    }

    void Write(bool resend) {
        const size_t before = Bus.Written.size();
        State.Write(resend);
        if (Bus.Written.size() == before) return;
        // The device answers this write once or not at all, near its usual time.
        const int answers = In.ConsumeIntegralInRange<int>(0, 1);
        for (int i = 0; i < answers; ++i)
            Pending.insert({Now + AnswerMs + In.ConsumeIntegralInRange<int>(0, ReplyTimeout / 2),
                            Bus.Written.back()});
    }

    // The device's answers whose time has come are on the line, one after another, before
    // anything else happens; when the receiver reads them is up to the run.
    void Arrive() {
        while (!Pending.empty() && Pending.begin()->first <= Now) {
            const uint8_t tag = Pending.begin()->second;
            Pending.erase(Pending.begin());
            Bus.Buffered.append(QByteArray("\x16\x02\x03", 3) + char(tag));
        }
    }

    // Noise between frames holds no SYN, so it cannot start one.
    void Noise() {
        for (int n = In.ConsumeIntegralInRange<int>(1, 3); n > 0; --n)
            Bus.Buffered.append(char(In.ConsumeBool() ? 0x00 : 0x41));
    }

    void ReadEvent() {
        const qsizetype n = In.ConsumeIntegralInRange<qsizetype>(0, Bus.Buffered.size());
        const QByteArray bytes = Bus.Buffered.left(n);
        Bus.Buffered.remove(0, n);
        const bool awaiting = State.Awaiting;
        // While a flushed request's answers may still come, whatever they meet counts as theirs.
        if (StraysAround() && (awaiting || State.ExtraAnswers > 0)) Abandoned.insert(OnBus);
        Completed = 0;
        X.Receive(bytes);
        if (!awaiting || State.Awaiting) return;
        // The request on the bus was answered: by an answer to one of its own writes, unless a
        // flushed request's late answer came first; then its own answers are strays as well.
        if (Abandoned.count(Completed))
            Abandoned.insert(OnBus);
        else
            Check(Completed == OnBus, "a request is answered by an answer to its own writes");
    }

    void Resolve() {
        if (Lookups.empty()) return;
        const QString host = *Lookups.begin();
        Lookups.erase(Lookups.begin());
        if (In.ConsumeBool())
            X.Router.Resolved(host, 0x7F000001u, {});
        else
            X.Router.Resolved(host, std::nullopt, QStringLiteral("name not found"));
    }

    void Flush() {
        // The request on the bus, or the one just answered whose late answers were awaited.
        if (OnBus) Abandoned.insert(OnBus);
        for (const uint8_t tag : Queued)
            Abandoned.insert(tag);
        Queued.clear();
        X.Flush();
    }

    bool StraysAround() const {
        for (const auto& [at, tag] : Pending)
            if (Abandoned.count(tag)) return true;
        for (const char c : Bus.Buffered)
            if (Abandoned.count(uint8_t(c))) return true;
        return false;
    }

    void Delivered(int client, const Str255& frame) {
        Check(frame.Length() == 3, "a whole frame");
        const uint8_t tag = frame.At(3);
        if (Abandoned.count(tag)) return;
        Check(Owner.count(tag) && Owner[tag] == client, "a frame reaches only its own client");
        Check(Answered.insert(tag).second, "one reply per request");
    }

    FuzzedDataProvider& In;
    TExchangeState State;
    TExchange X{State};
    Line Bus;
    int64_t Now = 1000000;
    int AnswerMs = 0;
    uint8_t LastTag = 0;
    uint8_t OnBus = 0;
    uint8_t Completed = 0;
    std::deque<uint8_t> Queued;
    std::map<uint8_t, int> Owner;
    std::multimap<int64_t, uint8_t> Pending;
    std::set<QString> Lookups;
    std::set<uint8_t> Abandoned;
    std::set<uint8_t> Answered;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Run run(in);
    for (int steps = 0; steps < 2000 && in.remaining_bytes() > 0; ++steps)
        run.Step();
    return 0;
}
