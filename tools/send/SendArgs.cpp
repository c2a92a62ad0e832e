/*
 * Turns the quorvane-send arguments into a ParseResult. Declare registers every option and the HEX
 * positional on a fresh QCommandLineParser, cli::Parse checks the syntax, ReadValues converts
 * option values into Options, and ReadPayload collects the hex bytes. ParseArgs and UsageText each
 * call Declare on their own parser, so the help lists exactly the options that parsing accepts.
 * Each step runs only while no error has been found, and the caller gets the first error, already
 * worded as a usage error.
 */
#include "SendArgs.h"

#include "CommandLine.h"
#include "HexText.h"

#include <arpa/inet.h>

namespace qsend {

namespace {

// Shown by --help above the option list through setApplicationDescription.
const char Description[] =
    "Sends one request to the gateway and prints the reply frame (STX LEN DATA) in hex.\n"
    "The payload is given as hex bytes: quorvane-send 01 10 20, or quorvane-send 011020.\n"
    "The request names this program's own address and port as the reply address.";

// Appended after Qt's help by cli::HelpText in UsageText.
const char Epilogue[] =
    "The gateway reads 128 bytes of a request: the reply address text plus 4 bytes plus the\n"
    "payload must fit, so the payload is at most 124 bytes (115 with the address 127.0.0.1).\n"
    "\n"
    "Exit status: 0 every request was answered, 1 a reply did not come in time,\n"
    "2 usage error (bad option, bad hex, payload too long) or the gateway cannot be reached\n"
    "(its host refused the request: nothing listens on that port), 3 a reply frame came\n"
    "shorter than its LEN byte says (\"frame cut: 242 of 255 bytes\" on standard error; the\n"
    "gateway's reply datagram holds at most 255 bytes).\n";

QString S(const char* text) {
    return QString::fromUtf8(text);
}

void Declare(QCommandLineParser& p) {
    p.setApplicationDescription(S(Description));
    // --gateway, --timeout and --count carry parser defaults, so their readers run even when they
    // are not given. --reply-to and --bind have only described defaults and are read only when
    // present.
    p.addOptions({
        cli::WithDefault({S("gateway")}, S("HOST[:PORT]"), S("the gateway"), S("127.0.0.1:3776")),
        cli::Described({S("reply-to")}, S("HOST[:PORT]"),
                       S("name this reply address instead; with a PORT, listen on it"),
                       S("this program's own address and port")),
        cli::Described({S("bind")}, S("ADDR[:PORT]"),
                       S("send from this local IPv4 address (and port), which the request names "
                         "as its reply address unless --reply-to names another"),
                       S("the address toward the gateway, a port of the system's choosing")),
        cli::WithDefault({S("timeout")}, S("MS"), S("wait this long for each reply"), S("2000")),
        cli::WithDefault({S("count")}, S("N"),
                         S("send N times, one after the other, printing each round-trip time"),
                         S("1")),
        QCommandLineOption(S("raw"), S("print the whole reply datagram, not just the frame")),
    });
    cli::AddHelpAndVersion(p);
    p.addPositionalArgument(S("HEX"), S("the payload: hex bytes, one or more to an argument"),
                            S("HEX..."));
}

std::string ReadValues(const QCommandLineParser& p, Options& o) {
    // Because --gateway has a default, this reader always runs. A value without a port, such as
    // "gw.local", gets port 3776, the same port as the default.
    std::string error = cli::Take(p, "gateway", "HOST[:PORT]", [&](const QString& v) {
        std::optional<uint16_t> port;
        const bool ok = SplitHostPort(v.toStdString(), o.GatewayHost, port);
        o.GatewayPort = port.value_or(3776);
        return ok;
    });
    if (error.empty())
        error = cli::Take(p, "reply-to", "HOST[:PORT]", [&](const QString& v) {
            // ReplyHost is made present before parsing so SplitHostPort has a string to fill.
            // ReplyPort stays empty when no port is given.
            o.ReplyHost.emplace();
            return SplitHostPort(v.toStdString(), *o.ReplyHost, o.ReplyPort);
        });
    if (error.empty())
        error = cli::Take(p, "bind", "an IPv4 address such as 127.0.0.2, and a port",
                          [&](const QString& v) {
                              std::string address;
                              in_addr parsed{};
                              if (!SplitHostPort(v.toStdString(), address, o.BindPort) ||
                                  ::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
                                  return false;
                              o.BindAddress = address;
                              return true;
                          });
    // One socket sends and listens: it cannot be on two ports.
    if (error.empty() && o.BindPort && o.ReplyPort && *o.BindPort != *o.ReplyPort)
        error =
            cli::UsageError("--bind and --reply-to name two ports (" + std::to_string(*o.BindPort) +
                            " and " + std::to_string(*o.ReplyPort) +
                            "); replies are awaited on the port requests leave from");
    if (error.empty())
        error = cli::Take(p, "timeout", "1 to 3600000 milliseconds", [&](const QString& v) {
            // Assign stores the number only when Whole produced one, and its bool becomes Take's
            // verdict on the value.
            return cli::Assign(cli::Whole(v, 1, 3600000), o.TimeoutMs);
        });
    if (error.empty())
        error = cli::Take(p, "count", "1 to 1000000", [&](const QString& v) {
            return cli::Assign(cli::Whole(v, 1, 1000000), o.Count);
        });
    // Timing follows whether --count was written, not its value: "--count 1" sets it, while the
    // default alone does not.
    o.Timing = p.isSet(S("count"));
    o.Raw = p.isSet(S("raw"));
    return error;
}

std::string ReadPayload(const QStringList& args, Bytes& payload) {
    // All arguments feed the same payload, so "01 10 20" and "011020" are two spellings of the
    // same bytes. The first bad argument stops the loop and is quoted in the error.
    for (const QString& arg : args)
        if (!hex::Parse(arg.toStdString(), payload))
            return cli::UsageError(
                "bad hex '" + arg.toStdString() +
                "': give the payload as pairs of hex digits, such as 01 10 20 or 011020");
    // Checked after every argument is read, so giving no HEX at all lands here.
    if (payload.empty())
        return cli::UsageError("no payload: give the bytes to send in hex, for instance 01 10 20");
    // Only the payload's size is compared, against RequestLimit minus EnvelopeOverhead.
    if (payload.size() > RequestLimit - EnvelopeOverhead)
        return cli::UsageError(SizeError({}, payload.size()));
    return {};
}

} // namespace

ParseResult ParseArgs(const std::vector<std::string>& args) {
    QCommandLineParser p;
    Declare(p);
    ParseResult r;
    r.Error = cli::Parse(p, args);
    // Help and version are read even when parsing failed, leaving the caller to choose which to
    // act on.
    r.Help = p.isSet(S("help"));
    r.Version = p.isSet(S("version"));
    // With --help or --version, values and payload are not read, so "quorvane-send --help"
    // succeeds without any HEX.
    if (!r.Error.empty() || r.Help || r.Version) return r;
    r.Error = ReadValues(p, r.Opts);
    if (r.Error.empty()) r.Error = ReadPayload(p.positionalArguments(), r.Opts.Payload);
    return r;
}

std::string UsageText() {
    // A fresh parser is declared the same way as in ParseArgs, so the help never depends on an
    // earlier parse.
    QCommandLineParser p;
    Declare(p);
    return cli::HelpText(p, "quorvane-send", Epilogue);
}

} // namespace qsend
