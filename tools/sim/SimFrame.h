#pragma once

// The device simulator's pure parts: its options, the reply it builds for a request and the
// bytes it puts on the line. Kept free of I/O so they can be checked byte by byte.

#include "LineSettings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t SYN = 0x16;
constexpr uint8_t STX = 0x02;
// LEN counts STX and itself, and is one byte: at most 253 bytes of data fit.
constexpr std::size_t MaxData = 253;

struct Options {
    std::string Device;              // empty: create a pseudo-terminal
    LineSettings Line;               // paces the reply, and sets the default silence gap
    std::optional<double> GapMs;     // silence that ends a request; default 3 character times
    double TurnaroundMs = 5;         // quiet time between a request and its reply
    std::optional<Bytes> Fixed;      // --reply: these data bytes instead of the echo
    std::optional<std::size_t> Size; // --reply-size: this many data bytes instead of the echo
    // With Size: the echo fills the reply from its start, cut to fit; the bytes 00 01 02 ...
    // only take the places it leaves.
    bool SizedEcho = false;
    bool Silent = false;
    bool Twice = false;
    std::size_t Noise = 0;         // random non-SYN bytes before the frame
    std::optional<uint8_t> BadLen; // LEN byte sent instead of the right one
    int SplitPieces = 1;           // the reply leaves in this many pieces...
    double SplitGapMs = 0;         // ...with this much silence between them
    // A pseudo-terminal moves bytes at once, so on one the device may keep the line's time
    // itself: a request then ends its length in character times after its first byte (what
    // comes before then belongs to it) instead of after a silence, and each reply byte is handed
    // over when it would have arrived instead of when it starts to leave.
    bool KeepLineTime = false;
    // Each piece of the reply handed over in one write when its last byte would be, as a USB
    // adapter delivers a packet, instead of byte by byte.
    bool WholeReply = false;
    bool Verbose = false;
};

// The silence that ends a request: --gap, or three character times of the line.
double GapMs(const Options& o);

// The data bytes of the reply to request: the echo cut to MaxData, or what the options ask.
Bytes ReplyData(const Bytes& request, const Options& o);
// SYN STX LEN DATA, with data cut to MaxData and LEN = 2 + its length unless len is given.
Bytes BuildFrame(const Bytes& data, std::optional<uint8_t> len = std::nullopt);
// n random bytes, none of them SYN, so the receiver skips them all.
Bytes Noise(std::size_t n, std::mt19937& rng);
// Everything that goes on the line for one reply: the noise, then the frame of ReplyData
// with the LEN that the options ask for.
Bytes Wire(const Bytes& request, const Options& o, std::mt19937& rng);
// Cuts bytes into at most pieces parts of nearly equal size, in order; no part is empty.
std::vector<Bytes> Split(const Bytes& bytes, int pieces);

// The bytes as the gateway's log spells them ("01 10 20"), and typed hex read back.
std::string HexText(const Bytes& bytes);
std::optional<Bytes> ParseHex(std::string_view text);

} // namespace sim
