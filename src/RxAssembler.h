#pragma once

#include "MyStrings.h"

#include <cstdint>

// The reply frame assembler, one byte at a time: SYN (0x16, any number), STX (0x02), LEN, then
// LEN - 2 data bytes. The frame (STX, LEN, data) is built in frame from position 1; its length
// is set only when it completes. Returns true on the byte that completes the frame. After
// that, or after a LEN below 3, it rests in state 3 and ignores every byte until re-armed.
struct TRxAssembler {
    static constexpr uint8_t SYN = 0x16;
    static constexpr uint8_t STX = 0x02;

    static bool Step(uint8_t b, int32_t& state, Str255& frame, uint8_t& expectedLen,
                     uint8_t& count) {
        switch (state) {
        case 0:
            if (b == SYN) state = 1;
            return false;
        case 1:
            if (b == STX) {
                frame.SetAt(1, STX);
                state = 2;
            } else if (b != SYN) {
                state = 0;
            }
            return false;
        case 2:
            expectedLen = b;
            count = 2;
            frame.SetAt(2, b);
            state = 3;
            return false;
        default:
            if (count >= expectedLen) return false;
            ++count;
            frame.SetAt(count, b);
            if (count != expectedLen) return false;
            frame.SetLength(expectedLen);
            return true;
        }
    }
};
