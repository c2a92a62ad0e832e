/*
 * Builds and checks the request envelope the client sends, and finds the reply frame in a
 * datagram. SplitHostPort reads the option's address text, SizeError checks that reply address and
 * payload fit RequestLimit before Envelope lays them out, and FrameOf strips that same address,
 * NUL, port and separator prefix from a reply.
 */
#include "SendCore.h"

#include <algorithm>
#include <charconv>

namespace qsend {

namespace {

// True only when from_chars reads all of text and the value lies in lo..hi: "80x", "" and, for a
// port, "0" all fail.
bool Whole(std::string_view text, long long lo, long long hi, long long& out) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && !text.empty() && out >= lo && out <= hi;
}

} // namespace

// rfind takes the last colon, so "a:b:7" gives host "a:b" and port 7; ":80" fails on the empty
// host, "h:" on the empty port text.
bool SplitHostPort(std::string_view text, std::string& host, std::optional<uint16_t>& port) {
    const auto colon = text.rfind(':');
    host = std::string(text.substr(0, colon));
    port.reset();
    if (colon != std::string_view::npos) {
        long long n = 0;
        if (!Whole(text.substr(colon + 1), 1, 65535, n)) return false;
        port = uint16_t(n);
    }
    // An address text with a NUL would end early in the envelope.
    return !host.empty() && host.find('\0') == std::string::npos;
}

std::string SizeError(std::string_view address, std::size_t payloadLength) {
    const std::size_t header = address.size() + EnvelopeOverhead;
    if (header + payloadLength <= RequestLimit) return {};
    const std::size_t room = RequestLimit > header ? RequestLimit - header : 0;
    std::string text = "payload of " + std::to_string(payloadLength) +
                       " bytes is too long: the gateway reads only the first " +
                       std::to_string(RequestLimit) + " bytes of a request, ";
    if (address.empty()) return text + "so at most " + std::to_string(room) + " payload bytes fit";
    return text + "so with the reply address " + std::string(address) + " at most " +
           std::to_string(room) + " payload bytes fit";
}

// The port goes low byte first: 3776 (0x0EC0) becomes C0 0E.
Bytes Envelope(std::string_view address, uint16_t port, const Bytes& payload) {
    Bytes out(address.begin(), address.end());
    out.push_back(0);
    out.push_back(uint8_t(port & 0xFF));
    out.push_back(uint8_t(port >> 8));
    out.push_back(0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Takes the first NUL and needs it plus three more bytes; with no NUL, nul is end, zero bytes
// remain and the result is nullopt. The separator's value is not checked, and the frame may be
// empty.
std::optional<Bytes> FrameOf(const Bytes& datagram) {
    const auto nul = std::find(datagram.begin(), datagram.end(), uint8_t(0));
    if (datagram.end() - nul < std::ptrdiff_t(EnvelopeOverhead)) return std::nullopt;
    return Bytes(nul + EnvelopeOverhead, datagram.end());
}

} // namespace qsend
