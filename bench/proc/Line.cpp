/*
 * Turns a line framing into its short name and into the gateway's line arguments. Both map
 * StopBitsX2 3 to "1.5", 4 to "2" and any other value to "1". Any parity letter but E, O, M or S
 * becomes "none" for the gateway.
 */
#include "Line.h"

std::string LineFraming::Name() const {
    const char* stop = StopBitsX2 == 3 ? "1.5" : StopBitsX2 == 4 ? "2" : "1";
    // For example 4800 baud, 8 data bits, 'N' and StopBitsX2 2 give "4800 baud 8N1".
    return std::to_string(Baud) + " baud " + std::to_string(DataBits) + Parity + stop;
}

std::vector<std::string> LineFraming::GatewayArgs() const {
    const char* parity = Parity == 'E'   ? "even"
                         : Parity == 'O' ? "odd"
                         : Parity == 'M' ? "mark"
                         : Parity == 'S' ? "space"
                                         : "none";
    const char* stop = StopBitsX2 == 3 ? "1.5" : StopBitsX2 == 4 ? "2" : "1";
    return {"--baud", std::to_string(Baud), "--data-bits", std::to_string(DataBits), "--parity",
            parity,   "--stop-bits",        stop};
}
