#include "SendCore.h"

#include "HexText.h"

#include <algorithm>
#include <charconv>

namespace qsend {

const char Usage[] =
    "Usage: quorvane-send [OPTION]... HEX...\n"
    "\n"
    "Sends one request to the gateway and prints the reply frame (STX LEN DATA) in hex.\n"
    "The payload is given as hex bytes: quorvane-send 01 10 20, or quorvane-send 011020.\n"
    "The request names this program's own address and port as the reply address.\n"
    "\n"
    "  --gateway HOST[:PORT]   the gateway (default 127.0.0.1:3776)\n"
    "  --reply-to HOST[:PORT]  name this reply address instead; with a PORT, listen on it\n"
    "  --timeout MS            wait this long for each reply (default 2000)\n"
    "  --count N               send N times, one after the other, printing each round-trip time\n"
    "  --raw                   print the whole reply datagram, not just the frame\n"
    "  -h, --help              show this help and exit\n"
    "  --version               show the version and exit\n"
    "\n"
    "The gateway reads 128 bytes of a request: the reply address text plus 4 bytes plus the\n"
    "payload must fit, so the payload is at most 124 bytes (115 with the address 127.0.0.1).\n"
    "\n"
    "Exit status: 0 every request was answered, 1 a reply did not come in time,\n"
    "2 usage error (bad option, bad hex, payload too long) or the gateway cannot be reached.\n";

namespace {

bool Whole(std::string_view text, long long lo, long long hi, long long& out) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && !text.empty() && out >= lo && out <= hi;
}

} // namespace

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

ParseResult ParseArgs(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.Opts;
    auto fail = [&r](std::string message) {
        r.Error = std::move(message);
        return r;
    };
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        if (!options || name.empty() || name[0] != '-') {
            if (!hex::Parse(name, o.Payload))
                return fail(
                    "bad hex '" + name +
                    "': give the payload as pairs of hex digits, such as 01 10 20 or 011020");
            continue;
        }
        if (name == "--") {
            options = false;
            continue;
        }
        std::optional<std::string> inlineValue;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "-h" || name == "--help" || name == "--version" || name == "--raw") {
            if (inlineValue) return fail("option " + name + " takes no value");
            (name == "--raw" ? o.Raw : name == "--version" ? r.Version : r.Help) = true;
            continue;
        }
        if (name != "--gateway" && name != "--reply-to" && name != "--timeout" && name != "--count")
            return fail("unknown option '" + args[i] + "' (see --help)");
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return fail("option " + name + " needs a value");
        }
        const std::string bad = "bad value '" + value + "' for " + name + ": ";
        long long n = 0;
        if (name == "--gateway") {
            std::optional<uint16_t> port;
            if (!SplitHostPort(value, o.GatewayHost, port))
                return fail(bad + "expected HOST[:PORT]");
            o.GatewayPort = port.value_or(3776);
        } else if (name == "--reply-to") {
            std::string host;
            if (!SplitHostPort(value, host, o.ReplyPort)) return fail(bad + "expected HOST[:PORT]");
            o.ReplyHost = host;
        } else if (name == "--timeout") {
            if (!Whole(value, 1, 3600000, n))
                return fail(bad + "expected 1 to 3600000 milliseconds");
            o.TimeoutMs = int(n);
        } else {
            if (!Whole(value, 1, 1000000, n)) return fail(bad + "expected 1 to 1000000");
            o.Count = int(n);
            o.Timing = true;
        }
    }
    if (r.Help || r.Version) return r;
    if (o.Payload.empty())
        return fail(
            "no payload: give the bytes to send in hex, for instance 01 10 20 (see --help)");
    if (o.Payload.size() > RequestLimit - EnvelopeOverhead)
        return fail(SizeError({}, o.Payload.size()));
    return r;
}

Bytes Envelope(std::string_view address, uint16_t port, const Bytes& payload) {
    Bytes out(address.begin(), address.end());
    out.push_back(0);
    out.push_back(uint8_t(port & 0xFF));
    out.push_back(uint8_t(port >> 8));
    out.push_back(0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<Bytes> FrameOf(const Bytes& datagram) {
    const auto nul = std::find(datagram.begin(), datagram.end(), uint8_t(0));
    if (datagram.end() - nul < std::ptrdiff_t(EnvelopeOverhead)) return std::nullopt;
    return Bytes(nul + EnvelopeOverhead, datagram.end());
}

} // namespace qsend
