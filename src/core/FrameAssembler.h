#pragma once

#include "Str255.h"

#include <cstdint>

// The reply frame assembler, one byte at a time: SYN (0x16, any number), STX (0x02), LEN, then
// LEN - 2 data bytes. The frame (STX, LEN, data) is built from position 1 and gets its length
// only when it completes; it then rests, ignoring every byte, until it is re-armed. A LEN below 3
// can never complete a frame: that frame is dropped at once and the search for SYN goes on.
//
// After a resend, or a pause in the middle of a frame, the bus asks it to watch the first bytes
// that follow: when they begin a new frame (SYN, STX) while one is being collected, the device
// has given up the frame in progress and answers afresh, so that frame is abandoned and the new
// one assembled. Data may hold SYN, STX as well: such a false alarm loses the frame in progress
// (one more resend), never makes a frame the device did not send.
class FrameAssembler {
public:
    static constexpr uint8_t SYN = 0x16;
    static constexpr uint8_t STX = 0x02;

    enum class Step : uint8_t {
        Hunting,    // waits for SYN
        SynSeen,    // waits for STX (more SYN bytes are allowed)
        StxSeen,    // waits for LEN
        Collecting, // takes data bytes
        Resting,    // a frame is complete: ignores every byte until re-armed
    };

    // What one byte did.
    enum class Fed : uint8_t {
        Nothing,
        Began,     // STX: a frame has begun
        Completed, // the frame is complete: Frame() holds it
        TooShort,  // LEN below 3: that frame is dropped
        Abandoned, // the frame in progress was dropped for a new one that may begin here
        Restarted, // the frame in progress was dropped, and a new one has begun (STX)
    };

    Fed Feed(uint8_t b) {
        switch (State) {
        case Step::Hunting:
            if (b == SYN) State = Step::SynSeen;
            return Fed::Nothing;
        case Step::SynSeen:
            if (b == STX) return Begin();
            if (b != SYN) State = Step::Hunting;
            return Fed::Nothing;
        case Step::StxSeen:
            ExpectedLen = b;
            Count = 2;
            Bytes.SetAt(2, b);
            if (b < 3) {
                State = Step::Hunting;
                Watching = false;
                return Fed::TooShort;
            }
            State = Step::Collecting;
            // A SYN where LEN was due may begin the new frame as well.
            if (Watching && b == SYN)
                SynAfterResend = true;
            else
                Watching = false;
            return Fed::Nothing;
        case Step::Collecting:
            return Collect(b);
        case Step::Resting:
            return Fed::Nothing;
        }
        return Fed::Nothing;
    }

    // Ready for a new frame; what was begun is dropped.
    void Rearm() {
        State = Step::Hunting;
        Watching = false;
        Bytes.Clear();
    }

    // A resend has gone out, or the line paused: the bytes that come first are watched (see
    // above).
    void WatchForRestart() {
        Watching = InFrame();
        SynAfterResend = false;
    }

    // A frame has begun (STX seen) and is not complete yet.
    bool InFrame() const { return State == Step::StxSeen || State == Step::Collecting; }
    bool Resting() const { return State == Step::Resting; }
    Step At() const { return State; }
    // The frame once complete: STX, LEN and the data, LEN bytes.
    const Str255& Frame() const { return Bytes; }

private:
    Fed Begin() {
        Bytes.Clear();
        Bytes.SetAt(1, STX);
        State = Step::StxSeen;
        return Fed::Began;
    }

    Fed Collect(uint8_t b) {
        if (Watching) {
            if (b == SYN) {
                SynAfterResend = true;
                // Taken as data it would complete the frame: whether it does, or begins the
                // answer to the resend, only the next byte would tell; the frame goes.
                if (Count + 1 == ExpectedLen) {
                    Watching = false;
                    State = Step::SynSeen;
                    return Fed::Abandoned;
                }
            } else if (b == STX && SynAfterResend) {
                Watching = false;
                Begin();
                return Fed::Restarted;
            } else {
                Watching = false;
            }
        }
        ++Count;
        Bytes.SetAt(Count, b);
        if (Count != ExpectedLen) return Fed::Nothing;
        Bytes.SetLength(ExpectedLen);
        State = Step::Resting;
        Watching = false;
        return Fed::Completed;
    }

    Step State = Step::Hunting;
    Str255 Bytes;
    uint8_t ExpectedLen = 0;
    uint8_t Count = 0;
    bool Watching = false;
    bool SynAfterResend = false;
};
