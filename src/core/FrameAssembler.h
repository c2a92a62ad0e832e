#pragma once

#include "Str255.h"

#include <cstdint>

// The reply frame assembler, one byte at a time: SYN (0x16, any number), STX (0x02), LEN, then
// LEN - 2 data bytes. The frame (STX, LEN, data) is built from position 1 and gets its length
// only when it completes. After a frame, or after a LEN below 3, it rests and ignores every
// byte until it is re-armed.
class FrameAssembler {
public:
    static constexpr uint8_t SYN = 0x16;
    static constexpr uint8_t STX = 0x02;

    enum class Step : uint8_t {
        Hunting,    // waits for SYN
        SynSeen,    // waits for STX (more SYN bytes are allowed)
        StxSeen,    // waits for LEN
        Collecting, // takes data bytes; rests once LEN bytes are in
    };

    // True on the byte that completes a frame; Frame() holds it then.
    bool Feed(uint8_t b) {
        switch (State) {
        case Step::Hunting:
            if (b == SYN) State = Step::SynSeen;
            return false;
        case Step::SynSeen:
            if (b == STX) {
                Bytes.SetAt(1, STX);
                State = Step::StxSeen;
            } else if (b != SYN) {
                State = Step::Hunting;
            }
            return false;
        case Step::StxSeen:
            ExpectedLen = b;
            Count = 2;
            Bytes.SetAt(2, b);
            State = Step::Collecting;
            return false;
        case Step::Collecting:
            if (Count >= ExpectedLen) return false;
            ++Count;
            Bytes.SetAt(Count, b);
            if (Count != ExpectedLen) return false;
            Bytes.SetLength(ExpectedLen);
            return true;
        }
        return false;
    }

    // Ready for a new frame; what was begun is dropped.
    void Rearm() {
        State = Step::Hunting;
        Bytes.Clear();
    }

    // After a frame, or a LEN too short ever to complete one.
    bool Resting() const { return State == Step::Collecting && Count >= ExpectedLen; }
    Step At() const { return State; }
    // The frame once complete: STX, LEN and the data, LEN bytes.
    const Str255& Frame() const { return Bytes; }

private:
    Step State = Step::Hunting;
    Str255 Bytes;
    uint8_t ExpectedLen = 0;
    uint8_t Count = 0;
};
