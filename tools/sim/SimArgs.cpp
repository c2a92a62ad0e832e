/*
 * Declares quorvane-sim's options on a QCommandLineParser and reads them into Options. ParseArgs
 * parses, records help and version, rejects positional arguments, sets the flag options, then runs
 * the line, timing and reply readers in that order. Each reader chains cli::Take calls and skips
 * the rest once one returns an error, so only the first bad option is reported.
 */
#include "SimArgs.h"

#include "CommandLine.h"

namespace sim {

namespace {

// Set as the parser's application description, so --help shows it above the options.
const char Description[] =
    "Plays a device on an RS-485 bus for the gateway: each request (bytes followed by a\n"
    "silence) is answered with a reply frame SYN STX LEN DATA, paced at the line's rate.\n"
    "Without --device it creates a pseudo-terminal and prints its device path on the first\n"
    "line of standard output; start the gateway with -c<that path>.";

// Handed to cli::HelpText for the help's end; its 2.083 ms is CharTimeMs for 10 bits at 4800 baud.
const char Epilogue[] =
    "A character takes 1 start bit, the data bits, a parity bit unless --parity none, and the\n"
    "stop bits: at 4800 baud 8N1, 2.083 ms. By default the data echo the request, cut to 253\n"
    "bytes. SIGTERM or SIGINT end it. Exit status: 0 ended by a signal, 1 the line failed,\n"
    "2 usage error.\n";

// The literals here are UTF-8, converted to QString at each use.
QString S(const char* text) {
    return QString::fromUtf8(text);
}

// ParseArgs and UsageText each call this on a fresh parser, so the options parsed and the options
// the help lists come from this one declaration. ParseArgs reads "help" and "version" by name, so
// cli::AddHelpAndVersion must declare those names.
void Declare(QCommandLineParser& p) {
    using cli::Described;
    using cli::WithDefault;
    p.setApplicationDescription(S(Description));
    p.addOptions({
        Described({S("device")}, S("PATH"), S("play the device on this serial device"),
                  S("a new pseudo-terminal")),
        WithDefault({S("baud")}, S("N"), S("line speed, any positive rate"), S("4800")),
        WithDefault({S("data-bits")}, S("N"), S("data bits of a character: 5, 6, 7 or 8"), S("8")),
        WithDefault({S("parity")}, S("P"), S("none, even, odd, mark or space"), S("none")),
        WithDefault({S("stop-bits")}, S("N"), S("1, 1.5 or 2"), S("1")),
        Described({S("gap")}, S("MS"), S("silence that ends a request"), S("3 character times")),
        WithDefault({S("turnaround")}, S("MS"), S("wait this long before answering"), S("5")),
        QCommandLineOption(S("line-time"),
                           S("keep the line's time on a pseudo-terminal: a request ends its length "
                             "in character times after its first byte, a reply byte is handed "
                             "over when it would have arrived")),
        Described({S("reply")}, S("HEX"), S("answer with these data bytes"), S("echo the request")),
        Described({S("reply-size")}, S("N"), S("answer with N data bytes 00 01 02 ... (0 to 253)"),
                  S("echo the request")),
        QCommandLineOption(S("silent"), S("never answer")),
        QCommandLineOption(S("twice"), S("answer every request twice")),
        QCommandLineOption(S("whole-reply"),
                           S("hand the reply over in one write when its last byte would be, as a "
                             "USB adapter does")),
        WithDefault({S("noise")}, S("N"), S("send N random bytes (never SYN) before the frame"),
                    S("0")),
        Described({S("bad-len")}, S("L"), S("send L (0 to 255) as the LEN byte"),
                  S("the right LEN")),
        Described({S("split")}, S("K:MS"),
                  S("send the reply in K pieces with MS of silence between them"), S("one piece")),
        QCommandLineOption({S("v"), S("verbose")},
                           S("one line per request and per reply on standard error")),
    });
    cli::AddHelpAndVersion(p);
}

// Reads the four line options in turn, stopping at the first error; each value goes through its
// LineSettings parser.
std::string ReadLine(const QCommandLineParser& p, LineSettings& line) {
    const auto text = [](const QString& v) { return v.toStdString(); };
    std::string error = cli::Take(p, "baud", "a positive whole number", [&](const QString& v) {
        return cli::Assign(ParseBaud(text(v)), line.Baud);
    });
    if (error.empty())
        error = cli::Take(p, "data-bits", "5, 6, 7 or 8", [&](const QString& v) {
            return cli::Assign(ParseDataBits(text(v)), line.DataBits);
        });
    if (error.empty())
        error = cli::Take(p, "parity", "none, even, odd, mark or space", [&](const QString& v) {
            return cli::Assign(ParseParity(text(v)), line.Par);
        });
    if (error.empty())
        error = cli::Take(p, "stop-bits", "1, 1.5 or 2", [&](const QString& v) {
            return cli::Assign(ParseStopBits(text(v)), line.StopBits);
        });
    return error;
}

// "3:20" gives 3 pieces (1 to 1000) and a 20 ms gap. section(':', 1) keeps everything after the
// first colon, so "3:20:5" hands "20:5" to cli::Millis. Both halves are read before the colon
// check, and o changes only when all three checks pass.
bool ReadSplit(const QString& value, Options& o) {
    const auto pieces = cli::Whole(value.section(QLatin1Char(':'), 0, 0), 1, 1000);
    const auto gap = cli::Millis(value.section(QLatin1Char(':'), 1));
    if (!value.contains(QLatin1Char(':')) || !pieces || !gap) return false;
    o.SplitPieces = int(*pieces);
    o.SplitGapMs = *gap;
    return true;
}

// --reply keeps its bytes only when ParseHex yields at least one byte; otherwise Fixed stays unset
// and the lambda's false marks the value bad. The other values are bounded by MaxData and the
// ranges their messages name.
std::string ReadReply(const QCommandLineParser& p, Options& o) {
    std::string error = cli::Take(p, "reply", "hex bytes such as 0A1B2C", [&](const QString& v) {
        auto bytes = ParseHex(v.toStdString());
        if (bytes && !bytes->empty()) o.Fixed = std::move(bytes);
        return o.Fixed.has_value();
    });
    if (error.empty())
        error = cli::Take(p, "reply-size", "0 to 253", [&](const QString& v) {
            return cli::Assign(cli::Whole(v, 0, MaxData), o.Size);
        });
    if (error.empty())
        error = cli::Take(p, "noise", "0 to 65536", [&](const QString& v) {
            return cli::Assign(cli::Whole(v, 0, 65536), o.Noise);
        });
    if (error.empty())
        error = cli::Take(p, "bad-len", "0 to 255", [&](const QString& v) {
            return cli::Assign(cli::Whole(v, 0, 255), o.BadLen);
        });
    if (error.empty())
        error = cli::Take(p, "split", "K:MS, for instance 3:20",
                          [&](const QString& v) { return ReadSplit(v, o); });
    // Checked only after both were read, so a malformed value of either is reported first.
    if (error.empty() && o.Fixed && o.Size)
        error = cli::UsageError("--reply and --reply-size exclude each other");
    return error;
}

// The && chain assigns GapMs only for a positive value; --turnaround gets no check beyond
// cli::Millis.
std::string ReadTiming(const QCommandLineParser& p, Options& o) {
    std::string error = cli::Take(p, "gap", "milliseconds above 0", [&](const QString& v) {
        const auto ms = cli::Millis(v);
        return ms && *ms > 0 && cli::Assign(ms, o.GapMs);
    });
    if (error.empty())
        error = cli::Take(p, "turnaround", "milliseconds", [&](const QString& v) {
            return cli::Assign(cli::Millis(v), o.TurnaroundMs);
        });
    if (error.empty())
        error = cli::Take(p, "device", "a device path", [&](const QString& v) {
            // Kept in the local 8-bit encoding; an empty value is refused.
            o.Device = v.toLocal8Bit().toStdString();
            return !v.isEmpty();
        });
    return error;
}

} // namespace

// Help and Version are recorded before the early return, so the caller sees them even when parsing
// failed. Each later reader runs only while no error is set.
ParseResult ParseArgs(const std::vector<std::string>& args) {
    QCommandLineParser p;
    Declare(p);
    ParseResult r;
    r.Error = cli::Parse(p, args);
    r.Help = p.isSet(S("help"));
    r.Version = p.isSet(S("version"));
    if (!r.Error.empty()) return r;
    // Only the first unexpected argument is named.
    if (const QStringList extra = p.positionalArguments(); !extra.isEmpty()) {
        r.Error = cli::UsageError("unexpected argument '" + extra.first().toStdString() +
                                  "': quorvane-sim takes options only");
        return r;
    }
    Options& o = r.Opts;
    o.Silent = p.isSet(S("silent"));
    o.Twice = p.isSet(S("twice"));
    o.KeepLineTime = p.isSet(S("line-time"));
    o.WholeReply = p.isSet(S("whole-reply"));
    o.Verbose = p.isSet(S("verbose"));
    r.Error = ReadLine(p, o.Line);
    if (r.Error.empty()) r.Error = ReadTiming(p, o);
    if (r.Error.empty()) r.Error = ReadReply(p, o);
    return r;
}

// Builds its own parser with Declare, so it needs no earlier ParseArgs call.
std::string UsageText() {
    QCommandLineParser p;
    Declare(p);
    return cli::HelpText(p, "quorvane-sim", Epilogue);
}

} // namespace sim
