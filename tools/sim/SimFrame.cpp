/*
 * Builds the bytes of one simulated reply. ReplyData picks the data, BuildFrame wraps it as SYN
 * STX LEN DATA, Noise makes the bytes sent before it, Wire joins them in that order, and Split
 * cuts the result into pieces for pacing.
 */
#include "SimFrame.h"

#include "HexText.h"

#include <algorithm>

namespace sim {

double GapMs(const Options& o) {
    // A character time of 1.04 ms, for example, gives a default gap of 3.12 ms.
    return o.GapMs ? *o.GapMs : 3 * CharTimeMs(o.Line);
}

Bytes ReplyData(const Bytes& request, const Options& o) {
    Bytes data;
    if (o.Fixed) {
        data = *o.Fixed;
    } else if (o.Size) {
        data.resize(*o.Size);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i);
        if (o.SizedEcho)
            std::copy_n(request.begin(), std::min(request.size(), data.size()), data.begin());
    } else {
        data = request;
    }
    // Fixed data or an echo can be longer than any frame holds, so the cut applies to every
    // branch.
    if (data.size() > MaxData) data.resize(MaxData);
    return data;
}

Bytes BuildFrame(const Bytes& data, std::optional<uint8_t> len) {
    const std::size_t n = std::min(data.size(), MaxData);
    Bytes frame(3 + n);
    frame[0] = SYN;
    frame[1] = STX;
    // Five data bytes give LEN 7 and an 8-byte frame; at 253 bytes LEN is 255, still one byte.
    frame[2] = len ? *len : uint8_t(2 + n);
    std::copy_n(data.begin(), n, frame.begin() + 3);
    return frame;
}

Bytes Noise(std::size_t n, std::mt19937& rng) {
    // 255 values without SYN: draw from 0..254 and move SYN's slot to 0xFF.
    std::uniform_int_distribution<int> byte(0, 254);
    Bytes out(n);
    for (auto& b : out) {
        const int v = byte(rng);
        // Moving SYN's draw to 0xFF keeps all 255 allowed values equally likely.
        b = uint8_t(v == SYN ? 0xFF : v);
    }
    return out;
}

Bytes Wire(const Bytes& request, const Options& o, std::mt19937& rng) {
    Bytes wire = Noise(o.Noise, rng);
    const Bytes frame = BuildFrame(ReplyData(request, o), o.BadLen);
    wire.insert(wire.end(), frame.begin(), frame.end());
    return wire;
}

std::vector<Bytes> Split(const Bytes& bytes, int pieces) {
    std::vector<Bytes> out;
    if (bytes.empty()) return out;
    const std::size_t k =
        std::clamp<std::size_t>(std::size_t(std::max(pieces, 1)), 1, bytes.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < k; ++i) {
        // The first parts take the remainder, one byte each.
        const std::size_t size = bytes.size() / k + (i < bytes.size() % k ? 1 : 0);
        out.emplace_back(bytes.begin() + std::ptrdiff_t(from),
                         bytes.begin() + std::ptrdiff_t(from + size));
        from += size;
    }
    return out;
}

std::string HexText(const Bytes& bytes) {
    return hex::Text(bytes);
}

std::optional<Bytes> ParseHex(std::string_view text) {
    Bytes out;
    if (!hex::Parse(text, out)) return std::nullopt;
    return out;
}

} // namespace sim
