// The reply frame assembler fed arbitrary bytes between arbitrary re-arms (as the bus re-arms
// it for each request it takes) and resends (after which it watches the first bytes for a new
// frame). Whatever came before, a frame completes at most once per re-arm, holds exactly the
// bytes from its STX on, and a clean frame right after a re-arm completes on its last byte.

#include "FrameAssembler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "receiver rule broken: %s\n", what);
    std::abort();
}

class Receiver {
public:
    void Rearm() {
        Assembler.Rearm();
        Fed.clear();
        Completed = false;
    }

    void Resent() { Assembler.WatchForRestart(); }

    bool Feed(uint8_t b) {
        Fed.push_back(char(b));
        const bool done = Assembler.Feed(b) == FrameAssembler::Fed::Completed;
        Check(Assembler.At() <= FrameAssembler::Step::Resting, "a step of its own");
        const Str255& frame = Assembler.Frame();
        if (!done) {
            Check(Completed || frame.IsEmpty(), "frame empty until it completes");
            return false;
        }
        Check(!Completed, "one frame per re-arm");
        Completed = true;
        Check(Assembler.Resting(), "rests after its frame");
        const size_t len = size_t(frame.Length());
        Check(len >= 3 && len == frame.At(2), "length is LEN, at least 3");
        Check(frame.At(1) == FrameAssembler::STX && frame.At(2) == len, "STX, then LEN");
        Check(Fed.size() >= len + 1, "a SYN before the frame");
        Check(Fed.compare(Fed.size() - len, len, frame.View()) == 0,
              "the frame is the bytes from STX on, as they came");
        Check(uint8_t(Fed[Fed.size() - len - 1]) == FrameAssembler::SYN, "SYN right before STX");
        return true;
    }

private:
    FrameAssembler Assembler;
    std::string Fed;
    bool Completed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Receiver rx;
    while (in.remaining_bytes() > 0) {
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        if (op & 1) rx.Rearm();
        if (op & 4) rx.Resent();
        if (op & 2) {
            rx.Rearm();
            const uint8_t len = uint8_t(3 + in.ConsumeIntegralInRange<int>(0, 252));
            std::string frame = "\x16\x02";
            frame.push_back(char(len));
            for (int i = 2; i < len; ++i)
                frame.push_back(char(in.ConsumeIntegral<uint8_t>()));
            for (size_t i = 0; i < frame.size(); ++i)
                Check(rx.Feed(uint8_t(frame[i])) == (i + 1 == frame.size()),
                      "a clean frame after a re-arm completes on its last byte");
        }
        for (uint8_t b : in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300)))
            rx.Feed(b);
    }
    return 0;
}
