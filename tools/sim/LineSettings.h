#pragma once

// The serial line's rate and character framing, under the names and values that the gateway
// accepts as well (--baud, --data-bits, --parity, --stop-bits), so one setting can be copied
// from the one to the other.

#include <optional>
#include <string>
#include <string_view>

namespace sim {

enum class Parity { None, Even, Odd, Mark, Space };

struct LineSettings {
    int Baud = 4800;
    int DataBits = 8;
    Parity Par = Parity::None;
    double StopBits = 1; // 1, 1.5 or 2
};

// Each value as the command line spells it; nullopt for anything else.
std::optional<int> ParseBaud(std::string_view text);        // any positive whole rate
std::optional<int> ParseDataBits(std::string_view text);    // 5, 6, 7 or 8
std::optional<Parity> ParseParity(std::string_view text);   // none, even, odd, mark, space
std::optional<double> ParseStopBits(std::string_view text); // 1, 1.5 or 2
const char* ParityName(Parity p);

// One character on the line: a start bit, the data bits, the parity bit if any, the stop bits.
double BitsPerChar(const LineSettings& line);
double CharTimeMs(const LineSettings& line);

// "8N1", "7E1.5": data bits, parity, stop bits in the usual short form; Describe puts the
// rate first ("4800 8N1"), for the log.
std::string Framing(const LineSettings& line);
std::string Describe(const LineSettings& line);

} // namespace sim
