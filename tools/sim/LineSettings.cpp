/*
 * Parses the line options into LineSettings and derives a character's bit count, its time on the
 * line and the short framing names. The Parities table serves both ways: ParseParity matches its
 * words, WordOf finds a value's row for ParityName and Framing.
 */
#include "LineSettings.h"

#include <charconv>
#include <climits>

namespace sim {

namespace {

struct ParityWord {
    const char* Name;
    char Letter;
    Parity Value;
};

constexpr ParityWord Parities[] = {{"none", 'N', Parity::None},
                                   {"even", 'E', Parity::Even},
                                   {"odd", 'O', Parity::Odd},
                                   {"mark", 'M', Parity::Mark},
                                   {"space", 'S', Parity::Space}};

// Falls back to the "none" row for a value the table lacks.
const ParityWord& WordOf(Parity p) {
    for (const ParityWord& w : Parities)
        if (w.Value == p) return w;
    return Parities[0];
}

// The whole text must be one number: a leading "+", blanks or trailing characters fail, as does
// anything outside lo..hi.
std::optional<int> WholeIn(std::string_view text, int lo, int hi) {
    int n = 0;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || p != end || text.empty() || n < lo || n > hi) return std::nullopt;
    return n;
}

} // namespace

std::optional<int> ParseBaud(std::string_view text) {
    return WholeIn(text, 1, INT_MAX);
}

std::optional<int> ParseDataBits(std::string_view text) {
    return WholeIn(text, 5, 8);
}

std::optional<Parity> ParseParity(std::string_view text) {
    for (const ParityWord& w : Parities)
        if (text == w.Name) return w.Value;
    return std::nullopt;
}

// Exact spellings only: "1.0" or "2.0" are refused.
std::optional<double> ParseStopBits(std::string_view text) {
    if (text == "1") return 1.0;
    if (text == "1.5") return 1.5;
    if (text == "2") return 2.0;
    return std::nullopt;
}

const char* ParityName(Parity p) {
    return WordOf(p).Name;
}

// 8N1: 1 + 8 + 0 + 1 = 10 bits; 7E1.5: 1 + 7 + 1 + 1.5 = 10.5 bits.
double BitsPerChar(const LineSettings& line) {
    return 1 + line.DataBits + (line.Par == Parity::None ? 0 : 1) + line.StopBits;
}

// At 4800 baud 8N1: 10 × 1000 / 4800 = 2.083 ms. Baud must be above 0; ParseBaud admits nothing
// below 1.
double CharTimeMs(const LineSettings& line) {
    return BitsPerChar(line) * 1000.0 / line.Baud;
}

// Any StopBits value other than 1.5 or 2 prints as "1".
std::string Framing(const LineSettings& line) {
    return std::to_string(line.DataBits) + WordOf(line.Par).Letter +
           (line.StopBits == 1.5 ? "1.5"
            : line.StopBits == 2 ? "2"
                                 : "1");
}

std::string Describe(const LineSettings& line) {
    return std::to_string(line.Baud) + ' ' + Framing(line);
}

} // namespace sim
