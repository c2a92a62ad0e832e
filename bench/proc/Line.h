#pragma once

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

// The serial line's framing, as the gateway's line settings name it: what one character costs
// on the wire and the arguments that give the gateway the same line.
struct LineFraming {
    int Baud = 4800;
    int DataBits = 8;
    char Parity = 'N';  // N, E, O, M or S
    int StopBitsX2 = 2; // 2: one stop bit, 3: one and a half, 4: two

    // Start bit, data bits, a parity bit unless there is none, and the stop bits.
    double BitsPerChar() const {
        return 1.0 + DataBits + (Parity == 'N' ? 0 : 1) + StopBitsX2 / 2.0;
    }
    std::chrono::nanoseconds CharTime() const {
        return std::chrono::nanoseconds(std::llround(BitsPerChar() * 1e9 / Baud));
    }
    double CharMs() const { return BitsPerChar() * 1000.0 / Baud; }
    // "4800 baud 8N1"
    std::string Name() const;
    // --baud, --data-bits, --parity and --stop-bits for the gateway.
    std::vector<std::string> GatewayArgs() const;
};
