/*
 * Turns the command line and an optional INI file into Settings, and writes the --help text. Every
 * long option is a row of one table holding its name, default, help and a Set function built by
 * Number, Switch, OneOf or Addresses. That table drives the parser's options, the file's keys, the
 * order in which values are applied, and the help. ParseSettings takes an old -c port argument off
 * first, parses the rest, reads the file named by --config, then applies command-line values over
 * it. Apply records each value that differs from the default's text in Changed, one entry per
 * option.
 */
#include "Settings.h"
#include "SettingsFile.h"
#include "Str255.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <cmath>

#include <functional>
#include <limits>

namespace {

// One setting: its name, what its value looks like, its default as --help shows it, what it
// does, and how a value is taken (an empty answer: taken; otherwise what is allowed).
struct Option {
    const char* Name;
    const char* Value;
    // Shown by --help and compared as text by Apply: only a value spelled exactly like it is left
    // out of Changed, so "yes" for a default of "on" is still noted.
    const char* Default;
    const char* Help;
    std::function<QString(Settings&, const QString&)> Set;
};

// Hands the text to ParseIpv4 as Latin-1 bytes; the byte array outlives the view because both live
// within this call.
std::optional<uint32_t> ParseDotted(const QString& text) {
    const QByteArray latin1 = text.toLatin1();
    return ParseIpv4(std::string_view(latin1.constData(), size_t(latin1.size())));
}

// Takes decimal only, after trimming: " 42 " gives 42, while "0x10", "4.5" or an empty text fail
// toLongLong and get the range text back. out is left untouched on any refusal.
QString Whole(const QString& v, int64_t min, int64_t max, int64_t& out) {
    bool ok = false;
    const qlonglong n = v.trimmed().toLongLong(&ok, 10);
    if (!ok || n < min || n > max)
        return QStringLiteral("a whole number from %1 to %2").arg(min).arg(max);
    out = n;
    return {};
}

template <class T>
std::function<QString(Settings&, const QString&)> Number(T Settings::*field, int64_t min,
                                                         int64_t max) {
    // The field is set only when the whole check passes, so a refused value leaves the earlier one
    // (the default, or the file's) in place. The cast to T depends on min and max fitting T.
    return [field, min, max](Settings& s, const QString& v) {
        int64_t n = 0;
        QString error = Whole(v, min, max, n);
        if (error.isEmpty()) s.*field = T(n);
        return error;
    };
}

std::function<QString(Settings&, const QString&)> Switch(bool Settings::*field) {
    return [field](Settings& s, const QString& v) {
        // Case does not matter and surrounding spaces are ignored: "ON", " Yes" and "1" all switch
        // on.
        const QString t = v.trimmed().toLower();
        if (t == u"on" || t == u"true" || t == u"yes" || t == u"1") {
            s.*field = true;
        } else if (t == u"off" || t == u"false" || t == u"no" || t == u"0") {
            s.*field = false;
        } else {
            return QStringLiteral("on or off");
        }
        return QString();
    };
}

// One of the words, each standing for a value.
template <class T>
std::function<QString(Settings&, const QString&)>
OneOf(T Settings::*field, std::vector<std::pair<const char*, T>> words) {
    // Matching is exact and case-sensitive after trimming. On no match the words are returned
    // joined, which Apply shows as what is allowed, for example "none, even, odd, mark, space" for
    // parity.
    return [field, words](Settings& s, const QString& v) {
        QStringList names;
        for (const auto& [word, value] : words) {
            if (v.trimmed() == QLatin1String(word)) {
                s.*field = value;
                return QString();
            }
            names << QLatin1String(word);
        }
        return names.join(QLatin1String(", "));
    };
}

std::function<QString(Settings&, const QString&)> Addresses(AddressList Settings::*field) {
    return [field](Settings& s, const QString& v) {
        AddressList list;
        // "any" leaves the list without blocks. Anything else must give at least one block, so ",
        // ," is refused even though no item in it is bad.
        if (v.trimmed() != u"any") {
            for (const QString& item :
                 v.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts)) {
                const std::optional<Cidr> block = ParseCidr(item);
                if (!block)
                    return QStringLiteral("any, or IPv4 addresses and blocks such as "
                                          "10.0.0.0/8, separated by commas (not \"%1\")")
                        .arg(item);
                list.Blocks.push_back(*block);
            }
            if (list.Blocks.empty()) return QStringLiteral("any, or IPv4 addresses and blocks");
        }
        // The field changes only once every item has parsed, never halfway.
        s.*field = list;
        return QString();
    };
}

const std::vector<Option>& Options() {
    // Built once on first use. Its order is the order of --help, of Changed, and of applying
    // command-line values.
    static const std::vector<Option> options = {
        {"device", "PATH", "port 1, /dev/ttyS0",
         "the serial device (or the first argument -cN or -c/PATH)",
         [](Settings& s, const QString& v) {
             // The path is taken as given: untrimmed, and unchecked for existence.
             if (v.isEmpty()) return QStringLiteral("a device path, such as /dev/ttyUSB0");
             s.Device = v;
             return QString();
         }},
        {"baud", "RATE", "4800", "the line's rate in baud (any the port accepts)",
         Number(&Settings::Baud, 1, 100000000)},
        {"data-bits", "5|6|7|8", "8", "data bits per character", Number(&Settings::DataBits, 5, 8)},
        {"parity", "none|even|odd|mark|space", "none", "the parity bit",
         OneOf<char>(&Settings::Parity,
                     {{"none", 'N'}, {"even", 'E'}, {"odd", 'O'}, {"mark", 'M'}, {"space", 'S'}})},
        {"stop-bits", "1|1.5|2", "1", "stop bits per character",
         OneOf<int>(&Settings::StopBitsX2, {{"1", 2}, {"1.5", 3}, {"2", 4}})},
        {"flow-control", "none|hardware|software", "none", "flow control (RTS/CTS or XON/XOFF)",
         OneOf<char>(&Settings::FlowControl,
                     {{"none", 'N'}, {"hardware", 'H'}, {"software", 'S'}})},
        {"rs485", "on|off", "off",
         "the driver switches an RS-485 transceiver with RTS while sending",
         Switch(&Settings::Rs485)},
        {"rs485-delay-before", "MS", "0", "RTS raised this long before sending",
         Number(&Settings::Rs485DelayBeforeMs, 0, 1000)},
        {"rs485-delay-after", "MS", "0", "RTS kept this long after sending",
         Number(&Settings::Rs485DelayAfterMs, 0, 1000)},
        {"low-latency", "on|off", "off",
         "ask the driver to hand over received bytes at once (USB adapters: latency timer 1 ms)",
         Switch(&Settings::LowLatency)},
        {"listen", "ADDRESS", "0.0.0.0",
         "the local IPv4 address that takes requests (0.0.0.0: all)",
         [](Settings& s, const QString& v) {
             // The trimmed text is both checked and stored, so the stored form is the one that
             // parsed.
             if (!ParseDotted(v.trimmed()))
                 return QStringLiteral("an IPv4 address such as 127.0.0.1");
             s.Listen = v.trimmed();
             return QString();
         }},
        {"port", "PORT", "3776", "the UDP port that takes requests",
         Number(&Settings::Port, 1, 65535)},
        {"reply-source", "fresh|server", "fresh",
         "replies leave from a new port each, or from the port that takes requests",
         OneOf<ReplySource>(&Settings::ReplyFrom,
                            {{"fresh", ReplySource::Fresh}, {"server", ReplySource::Server}})},
        {"reply-timeout", "MS", "1000",
         "how long a request waits for its reply before it is written again",
         Number(&Settings::ReplyTimeoutMs, 0, 600000)},
        {"max-writes", "N", "0", "writes of one request before it is dropped (0: no limit)",
         Number(&Settings::MaxWrites, 0, 1000000)},
        {"queue-cap", "N", "10000", "requests that may wait; more are refused (0: no limit)",
         Number(&Settings::QueueCap, 0, 10000000)},
        {"sender-cap", "N", "0",
         "requests one sender address may have queued; more are refused (0: the queue cap alone)",
         Number(&Settings::SenderCap, 0, 10000000)},
        {"queue-order", "fifo|fair", "fifo",
         "one queue in arrival order, or the senders in turn (each sender's requests in order)",
         OneOf<QueueOrder>(&Settings::Order,
                           {{"fifo", QueueOrder::Fifo}, {"fair", QueueOrder::Fair}})},
        {"tx-trace", "on|off", "on", "log each request (\">>\" lines)", Switch(&Settings::TxTrace)},
        {"rx-trace", "on|off", "on", "log each reply frame (\"<<\" lines)",
         Switch(&Settings::RxTrace)},
        {"port-trace", "on|off", "on", "log each datagram in and out",
         Switch(&Settings::PortTrace)},
        {"log-time", "on|off", "off",
         "put the time (UTC, ISO 8601 with milliseconds) before each line of the debug log",
         Switch(&Settings::LogTime)},
        {"timing", "classic|event", "classic",
         "the bus worker polls in 50 ms passes, or is woken by what happens",
         OneOf<Timing>(&Settings::BusTiming,
                       {{"classic", Timing::Classic}, {"event", Timing::Event}})},
        {"gap", "CHARS", "3.5",
         "in event timing, the quiet time before a write, in character times",
         [](Settings& s, const QString& v) {
             bool ok = false;
             const double g = v.trimmed().toDouble(&ok);
             // NaN passes every comparison: it is refused by name before them.
             if (!ok || !std::isfinite(g) || g < 0 || g > 1000)
                 return QStringLiteral("a number from 0 to 1000");
             s.GapChars = g;
             return QString();
         }},
        {"allow", "LIST", "any",
         "the request senders taken (addresses or blocks); others are dropped",
         Addresses(&Settings::Allow)},
        {"reply-to", "any|sender|list", "any",
         "where replies may go: anywhere, only back to the sender, or to reply-allow",
         OneOf<ReplyPolicy>(&Settings::ReplyTo, {{"any", ReplyPolicy::Any},
                                                 {"sender", ReplyPolicy::Sender},
                                                 {"list", ReplyPolicy::List}})},
        {"reply-allow", "LIST", "any", "with reply-to list, the addresses replies may go to",
         Addresses(&Settings::ReplyAllow)},
        {"instance", "NAME", "one per user", "the gateway's name: one runs per name",
         [](Settings& s, const QString& v) {
             // Matched against the text as given, with no trimming, so a name with surrounding
             // spaces is refused.
             static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9._@-]{1,64}$"));
             if (!name.match(v).hasMatch())
                 return QStringLiteral("1 to 64 letters, digits, '.', '_', '@' or '-'");
             s.Instance = v;
             return QString();
         }},
        {"metrics", "[ADDRESS:]PORT", "off",
         "serve /metrics and the status page / over HTTP (address 127.0.0.1 unless named)",
         [](Settings& s, const QString& v) {
             const QString t = v.trimmed();
             if (t == u"off") {
                 s.Metrics.clear();
                 return QString();
             }
             const qsizetype colon = t.lastIndexOf(QLatin1Char(':'));
             int64_t port = 0;
             if ((colon >= 0 && !ParseDotted(t.left(colon))) ||
                 !Whole(t.mid(colon + 1), 1, 65535, port).isEmpty())
                 return QStringLiteral(
                     "off, or a port, or an IPv4 address and a port such as 127.0.0.1:9776");
             s.Metrics = colon >= 0 ? t : QStringLiteral("127.0.0.1:") + t;
             return QString();
         }},
        {"metrics-client-port", "on|off", "off",
         "label the clients' metrics by reply port as well (for clients with a fixed port)",
         Switch(&Settings::MetricsClientPort)},
    };
    return options;
}

// A linear search over the table; a name not in it (config, help, check, version) gives null.
const Option* Find(const QString& name) {
    for (const Option& o : Options())
        if (name == QLatin1String(o.Name)) return &o;
    return nullptr;
}

// Applies one value, noting it when it changes the default.
QString Apply(Settings& s, const Option& o, const QString& value) {
    const QString error = o.Set(s, value);
    if (!error.isEmpty())
        return QStringLiteral("bad value \"%1\" for %2: allowed is %3")
            .arg(value, QLatin1String(o.Name), error);
    const QString entry = QLatin1String(o.Name) + QLatin1Char('=');
    // An option set twice, in the file and then on the command line, keeps only its last entry in
    // Changed.
    s.Changed.removeIf([&](const QString& c) { return c.startsWith(entry); });
    if (value != QLatin1String(o.Default)) s.Changed << entry + value;
    return {};
}

QString ReadFile(Settings& s, const QString& path) {
    return SettingsFile::Read(path, [&](const FileSetting& setting) {
        const Option* o = Find(setting.Key);
        // config is refused as a key, so a file cannot name another file.
        if (!o || setting.Key == u"config")
            return QStringLiteral("unknown key \"%1\" (the keys are the long options of --help)")
                .arg(Shown(setting.Key));
        return Apply(s, *o, setting.Value);
    });
}

// The first argument's old form: "-c" and one character whose code less '0' is the port number
// (0 asks in a dialog), or "-c" and an absolute path. Only that one character counts, as it
// always has: "-c10" is port 1; the operator is told what was ignored.
bool OldPortArgument(const QString& a, Settings& s, QStringList& warnings) {
    // Needs at least one character after -c; "-c" alone is left to the parser.
    if (a.size() < 3 || !a.startsWith(QLatin1String("-c"))) return false;
    if (a[2] == QLatin1Char('/')) {
        s.Device = a.mid(2);
        return true;
    }
    // The character's code less '0': "-c3" gives 3 (/dev/ttyS2), "-c:" gives 10, "-c0" gives 0.
    const int number = int(a[2].unicode()) - '0';
    if (number >= 0 && number <= 255) s.PortNumber = uint8_t(number);
    // Every character after the first is ignored, and the operator is told so: "-c10" warns that
    // "0" is ignored and that this is port 1, /dev/ttyS0.
    if (a.size() > 3)
        warnings << QStringLiteral("%1: only the character after -c counts, so \"%2\" is ignored "
                                   "and this is port %3 (%4); port 10 is -c:, 11 -c; and so on")
                        .arg(a, a.mid(3))
                        .arg(s.PortNumber)
                        .arg(s.PortNumber == 0
                                 ? QStringLiteral("chosen in a dialog")
                                 : QStringLiteral("/dev/ttyS%1").arg(s.PortNumber - 1));
    return true;
}

// "-c/dev/ttyUSB0" or "-c3" anywhere but first reads as an unknown option "c/dev/ttyUSB0": the
// old form counts only as the first argument, which the refusal then says.
QString MisplacedPortArgument(const QStringList& unknown, const QStringList& args) {
    // With single-dash words read as long options, "-c3" fails as the unknown option "c3". The
    // hint is added only when the first unknown name starts with c and came from an argument
    // written exactly as "-" plus that name.
    if (unknown.isEmpty() || !unknown.first().startsWith(u'c') ||
        !args.contains(QLatin1Char('-') + unknown.first()))
        return {};
    // The leading space joins it to the parser's own error text.
    return QStringLiteral(" -cN and -c/dev/DEVICE name the serial port only as the first "
                          "argument; elsewhere write --device PATH");
}

} // namespace

// Start bit, data bits, a parity bit unless parity is none, and stop bits stored doubled so that
// 1.5 fits an int: 8N1 gives 1+8+0+2/2.0 = 10, and 7E1.5 gives 1+7+1+3/2.0 = 10.5.
double CharBits(const Settings& s) {
    return 1 + s.DataBits + (s.Parity == 'N' ? 0 : 1) + s.StopBitsX2 / 2.0;
}

SettingsResult ParseSettings(const QStringList& args) {
    SettingsResult r;
    QStringList rest = args;
    // The old port form is taken off before the parser sees it, and only as the first argument.
    if (!rest.isEmpty() && OldPortArgument(rest.first(), r.Values, r.Warnings)) rest.removeFirst();

    QCommandLineParser parser;
    // So "-device" reads as "--device", and "-c3" as the unknown long option "c3" rather than -c
    // with a value.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});
    parser.addOption({QStringLiteral("version"), QString()});
    parser.addOption({QStringLiteral("check"), QString()});
    parser.addOption({QStringLiteral("config"), QString(), QStringLiteral("FILE")});
    for (const Option& o : Options())
        parser.addOption({QLatin1String(o.Name), QString(), QLatin1String(o.Value)});
    // The parser expects a program name first, so one is put in front of the remaining arguments.
    if (!parser.parse(QStringList{QStringLiteral("quorvane")} + rest)) {
        r.Error = parser.errorText() + MisplacedPortArgument(parser.unknownOptionNames(), rest);
        return r;
    }
    r.Help = parser.isSet(QStringLiteral("help"));
    r.Version = parser.isSet(QStringLiteral("version"));
    r.Check = parser.isSet(QStringLiteral("check"));
    // Help and version return before positional arguments, the file or any value is checked.
    if (r.Help || r.Version) return r;
    if (!parser.positionalArguments().isEmpty()) {
        r.Error =
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first());
        return r;
    }
    // The file is read into Values before any command-line value, so a value on the command line
    // overwrites the file's and replaces its Changed entry.
    if (parser.isSet(QStringLiteral("config"))) {
        r.Values.ConfigFile = parser.value(QStringLiteral("config"));
        r.Error = ReadFile(r.Values, r.Values.ConfigFile);
        if (!r.Error.isEmpty()) return r;
    }
    for (const Option& o : Options()) {
        const QString name = QLatin1String(o.Name);
        if (!parser.isSet(name)) continue;
        // A repeated option keeps its last value, and options are applied in table order, not in
        // the order they were written.
        r.Error = Apply(r.Values, o, parser.values(name).constLast());
        if (!r.Error.isEmpty()) return r;
    }
    // In the order of --help.
    QStringList changed;
    for (const Option& o : Options())
        for (const QString& c : r.Values.Changed)
            if (c.startsWith(QLatin1String(o.Name) + QLatin1Char('='))) changed << c;
    r.Values.Changed = changed;
    return r;
}

QString SettingsHelp(bool withWindow) {
    // The windowed program and the service share this text; they differ only in the name, the
    // introduction, -c0, and the closing note on output.
    const QString program = QLatin1String(withWindow ? "quorvane" : "quorvaned");
    QString text = QStringLiteral("Usage: %1 [-cN | -c/dev/DEVICE] [--config FILE] [OPTIONS]\n"
                                  "\n")
                       .arg(program);
    text += withWindow
                ? QStringLiteral("Gateway between UDP clients and the devices on one RS-485 serial "
                                 "bus, with its window.\n"
                                 "The same gateway as a service, without a window: quorvaned (in "
                                 "sbin/, /usr/sbin from the package).\n")
                : QStringLiteral("Gateway between UDP clients and the devices on one RS-485 serial "
                                 "bus, as a service.\n"
                                 "The same gateway with its operator window: quorvane (in bin/, "
                                 "package quorvane-window).\n");
    text += QStringLiteral(
        "\n"
        "  -cN                   serial port N (1..9, then ':' for 10 and so on): /dev/ttyS<N-1>;\n"
        "                        only the one character after -c counts (-c10 is port 1,\n"
        "                        /dev/ttyS0); --device /dev/ttyS9 names any port\n");
    if (withWindow)
        text += QStringLiteral("  -c0                   choose the serial port in a dialog\n");
    text += QStringLiteral(
        "  -c/dev/DEVICE         use this serial device, for instance -c/dev/ttyUSB0\n"
        "                        (-cN and -c/dev/DEVICE only as the first argument)\n"
        "  --config FILE         read settings from FILE (INI: name = value, names as below);\n"
        "                        the command line wins over the file\n");
    for (const Option& o : Options()) {
        // Each row comes from the Option table, so a new row appears in --help with no further
        // change.
        const QString head =
            QStringLiteral("  --%1 %2").arg(QLatin1String(o.Name), QLatin1String(o.Value));
        // 24 columns: the help text starts under this indent. A head of 23 characters or more,
        // such as "  --rs485-delay-before MS" with 25, is followed by a line break and the indent
        // instead of padding.
        const QString indent(24, QLatin1Char(' '));
        // A long head gets a line of its own; the default goes under what the option does.
        text += head.size() < 23 ? head.leftJustified(24) : head + QLatin1Char('\n') + indent;
        text += QLatin1String(o.Help) + QLatin1Char('\n') + indent + QStringLiteral("(default: ") +
                QLatin1String(o.Default) + QStringLiteral(")\n");
    }
    text += QStringLiteral(
        "  --check               read the settings, print what would run and exit: 0, or 2\n"
        "                        with what is wrong; nothing is opened or bound\n"
        "  -h, --help            show this help and exit\n"
        "  --version             show the version and exit\n"
        "\n");
    text += withWindow ? QStringLiteral("Without a display (neither DISPLAY nor WAYLAND_DISPLAY "
                                        "set, or QT_QPA_PLATFORM=offscreen)\n"
                                        "the gateway runs headless: log lines go to standard "
                                        "output, errors to standard error.\n")
                       : QStringLiteral("Log lines go to standard output, errors to standard "
                                        "error.\n");
    text += QStringLiteral(
        "SIGTERM or SIGINT shut it down, SIGHUP reopens the serial port and restarts the UDP\n"
        "server, SIGUSR1 flushes the request queue. A bad option or setting ends the start\n"
        "with exit status 2.\n");
    return text;
}
