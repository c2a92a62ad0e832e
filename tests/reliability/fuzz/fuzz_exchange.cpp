// The exchange and its bus machine driven through random interleavings of what can happen to
// them, in either timing: requests from many clients (each request's reply goes to a port of
// its own), the clock and the bus's deadline, and a device model that answers each write once,
// twice back to back, in part and then never, after noise with a short length, late (up to 1.8
// reply timeouts when a write limit drops requests), or not at all; flushes while an answer is
// on its way, a port that is lost in the middle of a frame and comes back, stray frames after
// long silences. Whatever the order:
// - no client receives a reply to a request it did not make;
// - no client receives a frame the device did not send, byte for byte;
// - the bus never stalls: with requests waiting and nothing to wait for, a write is due, and a
//   hold ends by its own deadline.
//
// The device's answers come within the waits the bus's rules give them: prompt ones within the
// reply timeout, late ones (slower than a reply timeout, with a write limit) within two; a flush
// of a device slower than the reply timeout and than the delay the bus has learned gives up its
// answers by the operator's choice: what those reach is not checked.

#include "Exchange.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

constexpr int MaxSteps = 200;
constexpr uint16_t FirstPort = 5000;

// QUORVANE_FUZZ_TRACE=1 prints what a run does, to follow a finding.
const bool Trace = std::getenv("QUORVANE_FUZZ_TRACE") != nullptr;

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "routing rule broken: %s\n", what);
    std::abort();
}

// Bytes of a request and of an answer avoid SYN, STX and the short lengths, so no piece of a
// cut answer looks like a frame's start or a length that a frame may have.
bool Plain(uint8_t b) {
    return b > 0x05 && b != 0x16;
}

// The run's clock and the bus's one deadline.
struct Clock : Timer {
    int64_t NowUs() const override { return Us; }
    void StartAt(int64_t dueUs) override { Due = dueUs; }
    void Stop() override { Due.reset(); }
    int64_t Us = 1000000000;
    std::optional<int64_t> Due;
};

struct Line : BusPort {
    bool IsOpen() const override { return !Closed; }
    QString Write(const QByteArray& bytes) override {
        if (Closed) return QStringLiteral("port closed");
        if (Trace) std::fprintf(stderr, "write %02x\n", uint8_t(bytes.at(0)));
        if (OnWrite) OnWrite(uint8_t(bytes.at(0)));
        return {};
    }
    void DiscardInput() override { Buffered.clear(); }

    bool Closed = false;
    std::function<void(uint8_t tag)> OnWrite;
    QByteArray Buffered; // arrived, not yet read by the receiver
};

// What the device puts on the line, and when.
struct Emission {
    int64_t AtUs = 0;
    QByteArray Bytes;
    uint8_t Tag = 0;      // the request it answers
    bool Partial = false; // the device gives up after these bytes
};

class Run {
public:
    explicit Run(FuzzedDataProvider& in)
        : In(in), X(Wire, Now, in.ConsumeBool() ? Timing::Event : Timing::Classic) {
        Timeout = In.ConsumeIntegralInRange<int32_t>(20, 2000);
        B.ReplyTimeoutMs = Timeout;
        B.MaxWrites = In.ConsumeIntegralInRange<int32_t>(0, 3);
        B.CharUs = In.ConsumeIntegralInRange<int64_t>(1, 2000);
        B.GapUs = B.CharUs * 7 / 2;
        // A device that answers within the reply timeout, or (with a write limit) one slower
        // than it, up to 1.8 reply timeouts.
        const bool slow = B.MaxWrites > 0 && In.ConsumeBool();
        AnswerUs =
            int64_t(Timeout) * 1000 * In.ConsumeIntegralInRange<int>(0, slow ? 180 : 80) / 100;
        JitterUs = int64_t(Timeout) * 1000 / 10;
        Wire.OnWrite = [this](uint8_t tag) { Answer(tag); };
        X.Router.SendTo = [this](uint32_t, uint16_t port, const QByteArray& datagram) {
            // The frame follows the gateway's prefix, "127.0.0.1", NUL, port and separator.
            Delivered(port, datagram.mid(13));
            return QString();
        };
        X.Start();
    }

    void Step() {
        switch (In.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
        case 1:
            Ask();
            break;
        case 2:
        case 3:
        case 4:
            Advance(In.ConsumeIntegralInRange<int64_t>(1, int64_t(Timeout) * 1000));
            break;
        case 5:
            if (In.ConsumeIntegralInRange<int>(0, 3) == 0) Flush();
            break;
        case 6:
            if (In.ConsumeIntegralInRange<int>(0, 3) == 0) PortComesAndGoes();
            break;
        default:
            Stray();
            break;
        }
        CheckNoStall();
    }

private:
    void Ask() {
        if (LastTag >= 250) return; // a tag is one byte, and stays unique within a run
        do
            ++LastTag;
        while (!Plain(LastTag));
        const uint8_t tag = LastTag;
        const uint16_t port = uint16_t(FirstPort + tag);
        const char d[] = {
            '1', '2',      '7', '.', '0', '.', '0', '.', '1', 0, char(port & 0xFF), char(port >> 8),
            0,   char(tag)};
        X.Intake(QByteArrayView(d, sizeof d), 0x7F000001u);
        Asked[tag] = true;
    }

    // What the device does with one write. While an answer that was given up is still to come,
    // it may take the place of this request's own: this request is given up as well.
    void Answer(uint8_t tag) {
        for (const Emission& e : Pending)
            if (GivenUp[e.Tag]) GivenUp[tag] = true;
        const int64_t at = Now.Us + AnswerUs + In.ConsumeIntegralInRange<int64_t>(0, JitterUs);
        QByteArray frame = Frame(tag);
        switch (In.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: // never
            return;
        case 1: // twice, back to back
            Emit(at, frame + frame, tag);
            break;
        case 2: // in part, then never the rest
            Emit(at, frame.left(In.ConsumeIntegralInRange<int>(1, int(frame.size()) - 1)), tag,
                 true);
            return;
        case 3: // after noise with a short length
            Emit(at, QByteArray("\x16\x02", 2) + char(In.ConsumeIntegralInRange<int>(0, 2)) + frame,
                 tag);
            break;
        case 4: // in two pieces
            Emit(at, frame.left(2), tag);
            Emit(at + B.CharUs * 2, frame.mid(2), tag);
            break;
        default:
            Emit(at, frame, tag);
            break;
        }
        Whole.push_back(frame.mid(1));
    }

    // An answer: SYN, STX, LEN, the request's tag and a number of its own, so that each frame
    // the device sends is told from every other.
    QByteArray Frame(uint8_t tag) {
        do
            ++Serial;
        while (!Plain(uint8_t(Serial & 0xFF)) || !Plain(uint8_t(Serial >> 8)));
        QByteArray f("\x16\x02\x05", 3);
        f += char(tag);
        f += char(Serial >> 8);
        f += char(Serial & 0xFF);
        return f;
    }

    void Emit(int64_t atUs, const QByteArray& bytes, uint8_t tag, bool partial = false) {
        if (Trace)
            std::fprintf(stderr, "%lld: device will send at %lld: %s\n", (long long)Now.Us,
                         (long long)atUs, bytes.toHex(' ').constData());
        auto at = std::upper_bound(Pending.begin(), Pending.end(), atUs,
                                   [](int64_t t, const Emission& e) { return t < e.AtUs; });
        Pending.insert(at, {atUs, bytes, tag, partial});
    }

    // The clock moves on by us: what the device sends on the way is read as it comes, and the
    // bus's deadline fires at its time.
    void Advance(int64_t us) {
        const int64_t end = Now.Us + us;
        for (int guard = 0; guard < 10000; ++guard) {
            const int64_t next = std::min(
                {end, Now.Due.value_or(end), Pending.empty() ? end : Pending.front().AtUs});
            Now.Us = std::max(Now.Us, next);
            bool any = false;
            while (!Pending.empty() && Pending.front().AtUs <= Now.Us) {
                // One thing at a time on the line; a device that gave up a frame is silent
                // for longer than the gap before it sends again (else no receiver could tell
                // the two apart).
                if (Pending.front().AtUs < LineFreeUs) {
                    Emission e = Pending.front();
                    Pending.erase(Pending.begin());
                    Emit(LineFreeUs, e.Bytes, e.Tag, e.Partial);
                    continue;
                }
                const Emission e = Pending.front();
                Pending.erase(Pending.begin());
                LineFreeUs = Now.Us + B.CharUs * (e.Bytes.size() + (e.Partial ? 4 : 0));
                if (Wire.Closed) continue; // lost with the port
                Wire.Buffered += e.Bytes;
                any = true;
            }
            if (any) {
                // Read at once, or in two reads.
                const QByteArray bytes = std::exchange(Wire.Buffered, {});
                const qsizetype cut = In.ConsumeIntegralInRange<qsizetype>(0, bytes.size());
                if (Trace)
                    std::fprintf(stderr, "%lld: read %s | %s (state %d)\n", (long long)Now.Us,
                                 bytes.left(cut).toHex(' ').constData(),
                                 bytes.mid(cut).toHex(' ').constData(), int(B.State()));
                X.Receive(bytes.left(cut));
                X.Receive(bytes.mid(cut));
            }
            if (Now.Due && *Now.Due <= Now.Us) {
                Now.Due.reset();
                if (Now.Expired) Now.Expired();
            }
            if (Now.Us >= end && (!Now.Due || *Now.Due > end)) return;
        }
        Check(false, "the bus never rests");
    }

    void Flush() {
        if (Trace) std::fprintf(stderr, "%lld: flush\n", (long long)Now.Us);
        GiveUpIfSlow();
        X.Flush();
    }

    // A device slower than the reply timeout and than the delay the bus has learned: the answers
    // to the request on the bus may come after the hold that a flush or a lost port gives them.
    void GiveUpIfSlow() {
        if (AnswerUs + JitterUs <= int64_t(Timeout) * 1000 + B.DeviceDelayUs()) return;
        if (const Request* r = B.OnBus()) GivenUp[uint8_t(r->Payload.at(0))] = true;
    }

    // The port goes, in the middle of whatever the device was sending, and comes back later.
    void PortComesAndGoes() {
        if (Trace) std::fprintf(stderr, "%lld: port lost\n", (long long)Now.Us);
        GiveUpIfSlow();
        Wire.Closed = true;
        Wire.Buffered.clear();
        X.PortLost();
        Advance(In.ConsumeIntegralInRange<int64_t>(1, 3 * int64_t(Timeout) * 1000));
        Wire.Closed = false;
        X.PortOpened();
    }

    // After a long silence, with nobody waiting, the device sends a frame nobody asked for.
    void Stray() {
        if (B.OnBus() || B.State() != BusState::Idle || !X.Queue().Empty() || !Pending.empty())
            return;
        Advance(In.ConsumeIntegralInRange<int64_t>(1, 60) * 1000000);
        if (B.OnBus() || !Pending.empty()) return;
        Emit(Now.Us, Frame(0xEE), 0xEE);
        Whole.push_back(Pending.back().Bytes.mid(1));
        Advance(1000);
    }

    void Delivered(uint16_t port, const QByteArray& frame) {
        if (Trace)
            std::fprintf(stderr, "%lld: reply to %d: %s\n", (long long)Now.Us, port - FirstPort,
                         frame.toHex(' ').constData());
        Check(frame.size() == 5 && frame.at(0) == 0x02 && frame.at(1) == 0x05, "a whole frame");
        Check(std::find(Whole.begin(), Whole.end(), frame) != Whole.end(),
              "a frame the device sent, byte for byte");
        const uint8_t tag = uint8_t(frame.at(2));
        const uint8_t asker = uint8_t(port - FirstPort);
        Check(Asked[asker], "a reply to a client that asked");
        if (GivenUp[tag]) {
            // A given-up answer took the place of this request's own, which is then a stray.
            GivenUp[asker] = true;
            return;
        }
        Check(tag == asker, "the reply answers the request it goes to");
        Check(!Answered[tag], "one reply per request");
        Answered[tag] = true;
    }

    // With requests waiting and the bus free, a write is due by the time the line is quiet; a
    // hold ends by its own deadline.
    void CheckNoStall() {
        if (!X.Running()) return;
        const std::optional<int64_t> armed = B.ArmedUs();
        Check(armed.has_value() == Now.Due.has_value(), "the deadline asked for is the one set");
        switch (B.State()) {
        case BusState::Idle:
            if (!X.Queue().Empty())
                Check(armed && *armed <= std::max(Now.Us, B.QuietAtUs()) +
                                             int64_t(BusMachine::PassMs) * 1000,
                      "a free bus writes what waits");
            break;
        case BusState::HoldingForLateAnswers:
            Check(armed && *armed <= std::max(B.HoldUntilUs(), Now.Us) +
                                         int64_t(BusMachine::PassMs) * 1000,
                  "a hold ends by its own deadline");
            break;
        case BusState::AwaitingReply:
        case BusState::Taken:
        case BusState::RefusedByPort:
            Check(armed.has_value(), "a request on the bus has its deadline");
            break;
        case BusState::WaitingForPort:
            Check(Wire.Closed || armed.has_value(), "an open port is written to");
            break;
        }
    }

    FuzzedDataProvider& In;
    Line Wire;
    Clock Now;
    Exchange X;
    BusMachine& B = X.Bus();
    int32_t Timeout = 1000;
    int64_t AnswerUs = 0;
    int64_t JitterUs = 0;
    uint8_t LastTag = 0;
    uint16_t Serial = 0x0606;
    std::vector<Emission> Pending;
    int64_t LineFreeUs = 0;
    std::vector<QByteArray> Whole; // every frame the device sent, from STX on
    std::bitset<256> Asked;
    std::bitset<256> Answered;
    std::bitset<256> GivenUp;
};

} // namespace

// A run allocates often: AddressSanitizer keeps no record of where each allocation came from,
// so the fuzzer spends its time in the exchange and its memory stays flat. To see those stacks
// for a finding, run its input again with ASAN_OPTIONS=malloc_context_size=30.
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
