// The reply frame receiver fed arbitrary bytes between arbitrary re-arms, as the bus worker
// re-arms it for each request it takes. Whatever came before, a frame completes at most once
// per re-arm, holds exactly the bytes from its STX on, and a clean frame right after a
// re-arm completes on its last byte.

#include "RxAssembler.h"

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
        Frame.Clear();
        State = 0;
        Fed.clear();
        Completed = false;
    }

    bool Feed(uint8_t b) {
        Fed.push_back(char(b));
        const bool done = TRxAssembler::Step(b, State, Frame, ExpectedLen, Count);
        Check(State >= 0 && State <= 3, "state within 0..3");
        if (!done) {
            Check(Completed || Frame.IsEmpty(), "frame empty until it completes");
            return false;
        }
        Check(!Completed, "one frame per re-arm");
        Completed = true;
        const size_t len = size_t(Frame.Length());
        Check(len >= 3 && len == ExpectedLen, "length is LEN, at least 3");
        Check(Frame.At(1) == TRxAssembler::STX && Frame.At(2) == len, "STX, then LEN");
        Check(Fed.size() >= len + 1, "a SYN before the frame");
        Check(Fed.compare(Fed.size() - len, len, Frame.View()) == 0,
              "the frame is the bytes from STX on, as they came");
        Check(uint8_t(Fed[Fed.size() - len - 1]) == TRxAssembler::SYN, "SYN right before STX");
        return true;
    }

private:
    int32_t State = 0;
    Str255 Frame;
    uint8_t ExpectedLen = 0;
    uint8_t Count = 0;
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
