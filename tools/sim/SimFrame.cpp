#include "SimFrame.h"

#include "HexText.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace sim {

const char Usage[] =
    "Usage: quorvane-sim [OPTION]...\n"
    "\n"
    "Plays a device on an RS-485 bus for the gateway: each request (bytes followed by a\n"
    "silence) is answered with a reply frame SYN STX LEN DATA, paced at the baud rate.\n"
    "Without --device it creates a pseudo-terminal and prints its device path on the first\n"
    "line of standard output; start the gateway with -c<that path>.\n"
    "\n"
    "  --device PATH     use this serial device instead of a pseudo-terminal\n"
    "  --baud N          line speed, 10 bit times per byte (default 4800)\n"
    "  --gap MS          silence that ends a request (default 3 character times)\n"
    "  --turnaround MS   wait this long before answering (default 5)\n"
    "  --reply HEX       answer with these data bytes instead of echoing the request\n"
    "  --reply-size N    answer with N data bytes 00 01 02 ... (0 to 253)\n"
    "  --silent          never answer\n"
    "  --twice           answer every request twice\n"
    "  --noise N         send N random bytes (never SYN) before the frame\n"
    "  --bad-len L       send L as the LEN byte (0 to 255)\n"
    "  --split K:MS      send the reply in K pieces with MS of silence between them\n"
    "  -v, --verbose     one line per request and per reply on standard error\n"
    "  -h, --help        show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "By default the data echo the request, cut to 253 bytes. SIGTERM or SIGINT end it.\n";

namespace {

template <class T> bool Number(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && !text.empty();
}

bool Whole(std::string_view text, long long lo, long long hi, long long& out) {
    return Number(text, out) && out >= lo && out <= hi;
}

bool Millis(std::string_view text, double& out) {
    return Number(text, out) && std::isfinite(out) && out >= 0 && out <= 600000;
}

} // namespace

ParseResult ParseArgs(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.Opts;
    auto fail = [&r](std::string message) {
        r.Error = std::move(message);
        return r;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        auto flag = [&](bool& target) {
            if (inlineValue) return false;
            target = true;
            return true;
        };
        if (name == "-h" || name == "--help") {
            r.Help = true;
            continue;
        }
        if (name == "--version") {
            r.Version = true;
            continue;
        }
        if (name == "-v" || name == "--verbose") {
            if (!flag(o.Verbose)) return fail("option " + name + " takes no value");
            continue;
        }
        if (name == "--silent" || name == "--twice") {
            if (!flag(name == "--silent" ? o.Silent : o.Twice))
                return fail("option " + name + " takes no value");
            continue;
        }
        static const char* const valued[] = {"--device",     "--baud",    "--gap",
                                             "--turnaround", "--reply",   "--reply-size",
                                             "--noise",      "--bad-len", "--split"};
        if (std::find(std::begin(valued), std::end(valued), name) == std::end(valued))
            return fail("unknown option '" + args[i] + "' (see --help)");
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return fail("option " + name + " needs a value");
        }
        long long n = 0;
        const std::string bad = "bad value '" + value + "' for " + name + ": ";
        if (name == "--device") {
            if (value.empty()) return fail(bad + "expected a device path");
            o.Device = value;
        } else if (name == "--baud") {
            if (!Whole(value, 50, 4000000, n)) return fail(bad + "expected 50 to 4000000");
            o.Baud = int(n);
        } else if (name == "--gap") {
            double ms = 0;
            if (!Millis(value, ms) || ms <= 0) return fail(bad + "expected milliseconds above 0");
            o.GapMs = ms;
        } else if (name == "--turnaround") {
            if (!Millis(value, o.TurnaroundMs)) return fail(bad + "expected milliseconds");
        } else if (name == "--reply") {
            auto bytes = ParseHex(value);
            if (!bytes || bytes->empty()) return fail(bad + "expected hex bytes such as 0A1B2C");
            o.Fixed = std::move(bytes);
        } else if (name == "--reply-size") {
            if (!Whole(value, 0, static_cast<long long>(MaxData), n))
                return fail(bad + "expected 0 to 253");
            o.Size = std::size_t(n);
        } else if (name == "--noise") {
            if (!Whole(value, 0, 65536, n)) return fail(bad + "expected 0 to 65536");
            o.Noise = std::size_t(n);
        } else if (name == "--bad-len") {
            if (!Whole(value, 0, 255, n)) return fail(bad + "expected 0 to 255");
            o.BadLen = uint8_t(n);
        } else if (name == "--split") {
            const auto colon = value.find(':');
            if (colon == std::string::npos ||
                !Whole(std::string_view(value).substr(0, colon), 1, 1000, n) ||
                !Millis(std::string_view(value).substr(colon + 1), o.SplitGapMs))
                return fail(bad + "expected K:MS, for instance 3:20");
            o.SplitPieces = int(n);
        }
    }
    if (o.Fixed && o.Size) return fail("--reply and --reply-size exclude each other");
    return r;
}

double ByteTimeMs(int baud) {
    return 10000.0 / baud;
}

double GapMs(const Options& o) {
    return o.GapMs ? *o.GapMs : 3 * ByteTimeMs(o.Baud);
}

Bytes ReplyData(const Bytes& request, const Options& o) {
    Bytes data;
    if (o.Fixed) {
        data = *o.Fixed;
    } else if (o.Size) {
        data.resize(*o.Size);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i);
    } else {
        data = request;
    }
    if (data.size() > MaxData) data.resize(MaxData);
    return data;
}

Bytes BuildFrame(const Bytes& data, std::optional<uint8_t> len) {
    const std::size_t n = std::min(data.size(), MaxData);
    Bytes frame(3 + n);
    frame[0] = SYN;
    frame[1] = STX;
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
