#pragma once

// The client's pure parts: its options, the request envelope it sends and the frame it finds
// in a reply. Kept free of I/O so they can be checked byte by byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsend {

using Bytes = std::vector<uint8_t>;

// The gateway reads only this much of a request: address text, NUL, two port bytes, a
// separator and the payload must fit.
constexpr std::size_t RequestLimit = 128;
constexpr std::size_t EnvelopeOverhead = 4;

struct Options {
    std::string GatewayHost = "127.0.0.1";
    uint16_t GatewayPort = 3776;
    std::optional<std::string> ReplyHost; // --reply-to: the address text the request names
    std::optional<uint16_t> ReplyPort;    // --reply-to's port: listen there for the reply
    // --bind: the local IPv4 address (dotted) and port the requests leave from, and the reply
    // address the request names unless --reply-to names another.
    std::optional<std::string> BindAddress;
    std::optional<uint16_t> BindPort;
    int TimeoutMs = 2000;
    int Count = 1;
    bool Timing = false; // --count given: print each round-trip time
    bool Raw = false;
    Bytes Payload;
};

// "HOST" or "HOST:PORT"; port 1 to 65535. False when malformed.
bool SplitHostPort(std::string_view text, std::string& host, std::optional<uint16_t>& port);

// Empty when the request fits what the gateway reads; otherwise what to tell the user.
std::string SizeError(std::string_view address, std::size_t payloadLength);

// Address text, NUL, port low byte, port high byte, separator 0, payload.
Bytes Envelope(std::string_view address, uint16_t port, const Bytes& payload);

// The bytes after a reply's address, port and separator; nullopt when it has no such prefix.
std::optional<Bytes> FrameOf(const Bytes& datagram);

} // namespace qsend
