#pragma once

// Hex text as the gateway's log spells bytes, without the blank that the log's HexDump (core)
// puts after the last one, and the hex that people type on a command line. Shared by the
// simulator and the client, which link no part of the gateway: a line of text is all they need.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hex {

// "01 10 20": upper-case pairs, one blank between them.
inline std::string Text(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (uint8_t b : bytes) {
        if (!s.empty()) s.push_back(' ');
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

inline int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the bytes that text spells: hex digits in pairs, with blanks, ':' or '-' allowed
// between whole bytes ("011020", "01 10 20", "01:10:20"). False when text is malformed.
inline bool Parse(std::string_view text, std::vector<uint8_t>& out) {
    int high = -1;
    for (char c : text) {
        const int d = Digit(c);
        if (d < 0) {
            if (high >= 0 || (c != ' ' && c != '\t' && c != ':' && c != '-')) return false;
        } else if (high < 0) {
            high = d;
        } else {
            out.push_back(uint8_t(high << 4 | d));
            high = -1;
        }
    }
    return high < 0;
}

} // namespace hex
