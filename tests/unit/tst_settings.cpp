// The settings: the command line, the configuration file and their order, the old -cN form,
// and a clear refusal of anything that is not a setting.

#include "Settings.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

// The settings as "name=value" texts of the fields a row looks at.
QStringList Fields(const Settings& s) {
    // Builds ten "name=value" texts, always in the same order, and With addresses them by index: 0
    // device, 1 port number, 2 line, 3 flow and RS-485, 4 UDP, 5 exchange, 6 traces, 7 timing, 8
    // access, 9 instance and metrics. StopBitsX2 holds twice the stop bits, so 1.5 shows as 3 and
    // "7E3" reads as 7 data bits, even parity, 1.5 stop bits. The last entry uses the two-argument
    // arg(), which fills %1 and %2 in one pass, so a '%' inside Instance is not taken for a
    // placeholder.
    return {QStringLiteral("device=%1").arg(s.Device),
            QStringLiteral("port-number=%1").arg(s.PortNumber),
            QStringLiteral("line=%1 %2%3%4")
                .arg(s.Baud)
                .arg(s.DataBits)
                .arg(QLatin1Char(s.Parity))
                .arg(s.StopBitsX2),
            QStringLiteral("flow=%1 rs485=%2/%3/%4")
                .arg(QLatin1Char(s.FlowControl))
                .arg(s.Rs485)
                .arg(s.Rs485DelayBeforeMs)
                .arg(s.Rs485DelayAfterMs),
            QStringLiteral("udp=%1:%2 from=%3").arg(s.Listen).arg(s.Port).arg(int(s.ReplyFrom)),
            QStringLiteral("timeout=%1 writes=%2 cap=%3")
                .arg(s.ReplyTimeoutMs)
                .arg(s.MaxWrites)
                .arg(s.QueueCap),
            QStringLiteral("traces=%1%2%3").arg(s.TxTrace).arg(s.RxTrace).arg(s.PortTrace),
            QStringLiteral("timing=%1 gap=%2").arg(int(s.BusTiming)).arg(s.GapChars),
            QStringLiteral("allow=%1 reply=%2/%3")
                .arg(s.Allow.Blocks.size())
                .arg(int(s.ReplyTo))
                .arg(s.ReplyAllow.Blocks.size()),
            QStringLiteral("instance=%1 metrics=%2").arg(s.Instance, s.Metrics)};
}

// Taken once from a default-constructed Settings, so a row spells out only the fields its
// arguments change, and a changed default moves every row alike.
const QStringList Defaults = Fields(Settings());

// Copies Defaults and replaces the listed entries by index, which must be one of the ten that
// Fields returns; if an index is given twice, the later text stays.
QStringList With(std::initializer_list<std::pair<int, const char*>> changes) {
    QStringList f = Defaults;
    for (const auto& [i, text] : changes)
        f[i] = QLatin1String(text);
    return f;
}

// Opens without QIODevice::Text and writes the bytes as they are, so a byte order mark, a NUL or a
// lone CR reaches the parser unchanged; true only if the open succeeded and every byte was
// written.
bool WriteFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

} // namespace

// QtTest runs each slot once per row that its _data slot adds, with the columns fetched by name.
class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void commandLine_data();
    void commandLine();
    void oldPortArgumentWarnings_data();
    void oldPortArgumentWarnings();
    void refused_data();
    void refused();
    void fileAndCommandLine();
    void addressBlocks_data();
    void addressBlocks();
    void fileAsWritten_data();
    void fileAsWritten();
    void badFile_data();
    void badFile();
    void helpStatesEveryOption();
};

void TestSettings::commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("fields");

    // With no arguments, every field must equal a default-constructed Settings.
    QTest::newRow("nothing: the defaults") << QStringList{} << Defaults;
    // The first argument's old form, as it always was.
    QTest::newRow("-c3") << QStringList{"-c3"} << With({{1, "port-number=3"}});
    // Only the character after -c is read, so "-c12" is port 1, which equals the default and
    // leaves every field at Defaults.
    QTest::newRow("-c12: the third character only") << QStringList{"-c12"} << Defaults;
    QTest::newRow("-c0: a dialog") << QStringList{"-c0"} << With({{1, "port-number=0"}});
    // The expected numbers run on past '9' by character code: ':' is one above '9' and gives 10,
    // and 'A' is 17 above '0' and gives 17.
    QTest::newRow("-c: is 10") << QStringList{"-c:"} << With({{1, "port-number=10"}});
    QTest::newRow("-cA is 17") << QStringList{"-cA"} << With({{1, "port-number=17"}});
    // A character below '0' does not give a port of its own, and the row expects the default port
    // 1.
    QTest::newRow("-c! below '0': port 1") << QStringList{"-c!"} << Defaults;
    // A '/' after -c makes the rest a device path and leaves the port number at its default.
    QTest::newRow("-c/path") << QStringList{"-c/dev/ttyUSB0"} << With({{0, "device=/dev/ttyUSB0"}});
    // The old form may be followed by ordinary options; here only the baud rate changes, and the
    // defaults 8 data bits, no parity and StopBitsX2 2 show as "8N2".
    QTest::newRow("-c/path and options")
        << QStringList{"-c/dev/ttyUSB1", "--baud", "9600"}
        << With({{0, "device=/dev/ttyUSB1"}, {2, "line=9600 8N2"}});
    // Both "--baud=115200" and "--baud 115200" spellings are taken; parity even shows as 'E', and
    // stop bits 1.5 shows as 3.
    QTest::newRow("line settings")
        << QStringList{"--device", "/dev/x", "--baud=115200", "--data-bits", "7",
                       "--parity", "even",   "--stop-bits",   "1.5"}
        << With({{0, "device=/dev/x"}, {2, "line=115200 7E3"}});
    // Hardware flow control shows as 'H', and RS-485 on with 2 ms before and 3 ms after shows as
    // "1/2/3".
    QTest::newRow("flow control and RS-485") << QStringList{"--flow-control",
                                                            "hardware",
                                                            "--rs485",
                                                            "on",
                                                            "--rs485-delay-before",
                                                            "2",
                                                            "--rs485-delay-after",
                                                            "3"}
                                             << With({{3, "flow=H rs485=1/2/3"}});
    // The reply source keeps its default, 0.
    QTest::newRow("UDP side") << QStringList{"--listen", "127.0.0.1", "--port", "3780"}
                              << With({{4, "udp=127.0.0.1:3780 from=0"}});
    QTest::newRow("replies from the server's port")
        << QStringList{"--reply-source", "server"} << With({{4, "udp=0.0.0.0:3776 from=1"}});
    // A queue cap of 0 is a value it accepts.
    QTest::newRow("exchange") << QStringList{"--reply-timeout", "250", "--max-writes", "3",
                                             "--queue-cap",     "0"}
                              << With({{5, "timeout=250 writes=3 cap=0"}});
    // "off", "no" and "false" all turn a trace off.
    QTest::newRow("traces") << QStringList{"--tx-trace", "off",          "--rx-trace",
                                           "no",         "--port-trace", "false"}
                            << With({{6, "traces=000"}});
    QTest::newRow("timing") << QStringList{"--timing", "event", "--gap", "2"}
                            << With({{7, "timing=1 gap=2"}});
    // The allow list may mix commas and blanks as separators, giving three blocks here; "list" for
    // reply-to shows as 2, with one reply-allow block.
    QTest::newRow("access") << QStringList{"--allow",       "10.0.0.0/8,127.0.0.1 192.0.2.0/24",
                                           "--reply-to",    "list",
                                           "--reply-allow", "127.0.0.2"}
                            << With({{8, "allow=3 reply=2/1"}});
    QTest::newRow("instance and metrics")
        << QStringList{"--instance", "ttyUSB0", "--metrics", "9776"}
        << With({{9, "instance=ttyUSB0 metrics=127.0.0.1:9776"}});
    // A repeated option keeps its last value, unlike a second -c, which refused_data expects to be
    // refused.
    QTest::newRow("the last of a repeated option")
        << QStringList{"--baud", "9600", "--baud", "19200"} << With({{2, "line=19200 8N2"}});
}

// Each row needs an empty error and all ten fields equal; comparing the two lists reports the
// first entry that differs.
void TestSettings::commandLine() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, fields);
    const SettingsResult r = ParseSettings(args);
    QCOMPARE(r.Error, QString());
    QCOMPARE(Fields(r.Values), fields);
}

void TestSettings::oldPortArgumentWarnings_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("-c3: nothing ignored") << QStringList{"-c3"} << QStringList();
    QTest::newRow("-c: nothing ignored") << QStringList{"-c:"} << QStringList();
    QTest::newRow("-c/path: nothing ignored") << QStringList{"-c/dev/ttyUSB0"} << QStringList();
    QTest::newRow("no -c") << QStringList{"--baud", "9600"} << QStringList();
    // "-c10" reads only the '1', and the warning says the '0' was ignored and how to write ports
    // from 10 up.
    QTest::newRow("-c10 is port 1")
        << QStringList{"-c10"}
        << QStringList{"-c10: only the character after -c counts, so \"0\" is ignored and this "
                       "is port 1 (/dev/ttyS0); port 10 is -c:, 11 -c; and so on"};
    // The warning also comes when other options follow; '0' is the dialog port and the '5' is
    // ignored.
    QTest::newRow("-c05 is the dialog")
        << QStringList{"-c05", "--baud", "9600"}
        << QStringList{"-c05: only the character after -c counts, so \"5\" is ignored and this "
                       "is port 0 (chosen in a dialog); port 10 is -c:, 11 -c; and so on"};
}

// The old form keeps taking one character, and says so when it was given more.
void TestSettings::oldPortArgumentWarnings() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, warnings);
    const SettingsResult r = ParseSettings(args);
    QCOMPARE(r.Error, QString());
    QCOMPARE(r.Warnings, warnings);
}

// "says" is a fragment the error must contain, not the whole message.
void TestSettings::refused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");

    QTest::newRow("unknown option") << QStringList{"--bogus"} << "bogus";
    // The old form is lower-case -c only; an upper-case -C is an unknown option.
    QTest::newRow("-C3") << QStringList{"-C3"} << "C3";
    // The slash spelling of the old form is refused, and the error quotes it whole.
    QTest::newRow("/c3") << QStringList{"/c3"} << "/c3";
    // -c needs a character after it.
    QTest::newRow("-c alone") << QStringList{"-c"} << "c";
    // Only one old-form argument is taken; the second is refused, not used in place of the first.
    QTest::newRow("a second -c") << QStringList{"-c4", "-c5"} << "c5";
    QTest::newRow("missing value") << QStringList{"--baud"} << "baud";
    QTest::newRow("baud not a number") << QStringList{"--baud", "fast"} << "whole number";
    QTest::newRow("data bits") << QStringList{"--data-bits", "9"} << "5 to 8";
    QTest::newRow("parity") << QStringList{"--parity", "weird"} << "none, even, odd, mark, space";
    QTest::newRow("port 0") << QStringList{"--port", "0"} << "1 to 65535";
    QTest::newRow("listen on a name") << QStringList{"--listen", "localhost"} << "IPv4";
    // NaN, a negative NaN and infinity must each fail the 0 to 1000 range, not pass it.
    QTest::newRow("gap nan") << QStringList{"--gap", "nan"} << "0 to 1000";
    QTest::newRow("gap -nan") << QStringList{"--gap", "-nan"} << "0 to 1000";
    QTest::newRow("gap inf") << QStringList{"--gap", "inf"} << "0 to 1000";
    QTest::newRow("allow block") << QStringList{"--allow", "10.0.0.0/33"} << "10.0.0.0/33";
    // "/-0" must not be read as a /0 prefix that would admit every address.
    QTest::newRow("allow everyone by /-0")
        << QStringList{"--allow", "127.0.0.1/-0"} << "127.0.0.1/-0";
    QTest::newRow("switch") << QStringList{"--tx-trace", "maybe"} << "on or off";
    QTest::newRow("instance with a slash") << QStringList{"--instance", "../x"} << "letters";
    QTest::newRow("metrics") << QStringList{"--metrics", "localhost:80"} << "port";
    // A config file that cannot be read is named in the error.
    QTest::newRow("missing file") << QStringList{"--config", "/nonexistent/q.conf"}
                                  << "/nonexistent/q.conf";
}

// Anything that is not a setting ends the start with one line saying what and why.
void TestSettings::refused() {
    // Every refusal is one line that contains the row's fragment; QVERIFY2 shows the actual error
    // on failure.
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    const SettingsResult r = ParseSettings(args);
    QVERIFY2(r.Error.contains(says), qPrintable(r.Error));
    QVERIFY(!r.Error.contains(QLatin1Char('\n')));
}

// The file's values apply; the command line wins over them; what differs from the defaults is
// listed for the start line.
void TestSettings::fileAndCommandLine() {
    // The temporary directory and the file in it are removed when the test ends.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gw.conf"));
    QVERIFY(WriteFile(path, "; a comment\n"
                            "device = /dev/ttyUSB7\n"
                            "baud = 9600\n"
                            "allow = 10.0.0.0/8, 127.0.0.1\n"
                            "port-trace = off\n"));

    // The file sets baud 9600, and the command line given after it sets 19200.
    const SettingsResult r = ParseSettings({"--config", path, "--baud", "19200"});
    QCOMPARE(r.Error, QString());
    QCOMPARE(r.Values.Device, QStringLiteral("/dev/ttyUSB7"));
    QCOMPARE(r.Values.Baud, 19200);
    // size_t(2) gives both sides one type, as QCOMPARE needs.
    QCOMPARE(r.Values.Allow.Blocks.size(), size_t(2));
    QVERIFY(!r.Values.PortTrace);
    QCOMPARE(r.Values.ConfigFile, path);
    // Changed follows a fixed order of settings, not the file's (allow is listed after port-trace
    // although the file sets it first); baud shows the command line's value, and the allow list is
    // rejoined without blanks.
    QCOMPARE(r.Values.Changed, (QStringList{"device=/dev/ttyUSB7", "baud=19200", "port-trace=off",
                                            "allow=10.0.0.0/8,127.0.0.1"}));
}

void TestSettings::addressBlocks_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("block"); // network/mask in hex; empty: refused

    QTest::newRow("an address") << "192.0.2.7"
                                << "c0000207/ffffffff";
    QTest::newRow("a block") << "10.1.2.3/8"
                             << "0a000000/ff000000";
    QTest::newRow("/32") << "192.0.2.7/32"
                         << "c0000207/ffffffff";
    // Only a written-out /0 gives mask 0, which matches every address.
    QTest::newRow("/0, written out: everyone") << "0.0.0.0/0"
                                               << "00000000/00000000";
    // The prefix is decimal digits alone, from 0 to 32.
    QTest::newRow("/-0 is not everyone") << "127.0.0.1/-0"
                                         << "";
    // A plus sign is refused like a minus sign.
    QTest::newRow("/+8") << "10.0.0.0/+8"
                         << "";
    QTest::newRow("/33") << "10.0.0.0/33"
                         << "";
    QTest::newRow("an empty prefix") << "10.0.0.0/"
                                     << "";
    QTest::newRow("a blank in the prefix") << "10.0.0.0/ 8"
                                           << "";
    // U+0668 is a decimal digit to Unicode, but the prefix takes only ASCII digits.
    QTest::newRow("/8 in another script's digits") << QStringLiteral("10.0.0.0/\u0668") << "";
    // 4294967304 is 2^32 + 8, so a count held in 32 bits without a range check would wrap to 8; it
    // must be refused.
    QTest::newRow("/4294967304") << "10.0.0.0/4294967304"
                                 << "";
    // A leading zero is refused, in the prefix as in the address: a number has one spelling,
    // and no reader of the list can take it for octal.
    QTest::newRow("/08") << "10.0.0.0/08"
                         << "";
    // "00" is refused although its value is 0.
    QTest::newRow("/00") << "10.0.0.0/00"
                         << "";
    QTest::newRow("an address part 010") << "10.0.0.010"
                                         << "";
    // A blank inside the address is refused, not trimmed.
    QTest::newRow("a blank in the address") << "127.0.1 .1/32"
                                            << "";
    QTest::newRow("two prefixes") << "10.0.0.0/8/8"
                                  << "";
}

void TestSettings::addressBlocks() {
    QFETCH(QString, text);
    QFETCH(QString, block);
    const std::optional<Cidr> parsed = ParseCidr(text);
    const QString shown = parsed ? QStringLiteral("%1/%2")
                                       .arg(parsed->Network, 8, 16, QLatin1Char('0'))
                                       .arg(parsed->Mask, 8, 16, QLatin1Char('0'))
                                 : QString();
    QCOMPARE(shown, block);
    // The command line and the file refuse it alike, naming it.
    if (block.isEmpty()) {
        // The error must quote the text, trimmed of outer blanks, in double quotes.
        const SettingsResult r = ParseSettings({"--allow", text});
        QVERIFY2(r.Error.contains(QStringLiteral("\"%1\"").arg(text.trimmed())),
                 qPrintable(r.Error));
    }
}

// "changed" is the expected Settings::Changed list after reading only the file.
void TestSettings::fileAsWritten_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("changed");

    // Blanks around list items are dropped and the items rejoined with commas.
    QTest::newRow("a list with blanks") << QByteArray("allow = 10.0.0.0/8 ,  127.0.0.1\n")
                                        << QStringList{"allow=10.0.0.0/8,127.0.0.1"};
    // Inside quotes the value is kept as written, blank after the comma included.
    QTest::newRow("a list in quotes") << QByteArray("allow = \"10.0.0.0/8, 127.0.0.1\"\n")
                                      << QStringList{"allow=10.0.0.0/8, 127.0.0.1"};
    // An unquoted ';' after the value starts a comment, and the blank before it is dropped.
    QTest::newRow("a comment after the value")
        << QByteArray("baud = 9600 ; the device's rate\n") << QStringList{"baud=9600"};
    // Inside quotes ';' is part of the value.
    QTest::newRow("';' in quotes")
        << QByteArray("device = \"/dev/odd;name\"\n") << QStringList{"device=/dev/odd;name"};
    QTest::newRow("blanks and tabs")
        << QByteArray("\t baud\t=\t9600 \t\n") << QStringList{"baud=9600"};
    // Blank lines and lines whose first non-blank is ';' are skipped, even when the rest looks
    // like a setting.
    QTest::newRow("comments and blank lines")
        << QByteArray("; bus 1\n\n   ; port = 3780\n;port = 3781\nbaud = 9600\n\n")
        << QStringList{"baud=9600"};
    // A [General] header is accepted and changes nothing.
    QTest::newRow("[General]") << QByteArray("[General]\nbaud = 9600\n")
                               << QStringList{"baud=9600"};
    // A lone CR ends a line as LF does.
    QTest::newRow("CR alone, as old Macs wrote it")
        << QByteArray("device = /dev/ttyX\rbaud = 9600\rreply-timeout = 700")
        << QStringList{"device=/dev/ttyX", "baud=9600", "reply-timeout=700"};
    // A tab inside quotes stays in the value.
    QTest::newRow("a tab in a quoted value")
        << QByteArray("device = \"/dev/a\tb\"\n") << QStringList{"device=/dev/a\tb"};
    // The length 20 keeps the NUL, which a plain C string would end at; control characters in a
    // comment are ignored.
    QTest::newRow("control characters in a comment")
        << QByteArray("; \x1b[2J\0\nbaud = 9600\n", 20) << QStringList{"baud=9600"};
    // The literal is split after "\xBF" because a hex escape goes on while hex digits follow, and
    // the 'b' and 'a' of "baud" are hex digits.
    QTest::newRow("CRLF and a byte order mark") << QByteArray("\xEF\xBB\xBF"
                                                              "baud = 9600\r\nport = 3780\r\n")
                                                << QStringList{"baud=9600", "port=3780"};
    // The last line counts without a line end.
    QTest::newRow("no line end at the end")
        << QByteArray("baud = 9600") << QStringList{"baud=9600"};
    // An '@' that starts a value is refused only in the encoded forms that badFile_data lists.
    QTest::newRow("'@' in a name, not an encoded form")
        << QByteArray("instance = @bus1\n") << QStringList{"instance=@bus1"};
    // "/dev/" is 5 characters, so 5 + 1019 = 1024 characters, the longest value allowed;
    // badFile_data tries 1025.
    QTest::newRow("a value of 1024 characters")
        << "device = /dev/" + QByteArray(1019, 'x') + "\n"
        << QStringList{"device=/dev/" + QString(1019, QLatin1Char('x'))};
    // After the 12-byte first line, comment lines of 101 bytes are added, and the last is cut to
    // land on exactly 1 MiB: 12 + 10381 × 101 = 1048493 leaves 83 bytes, a ';', 81 dashes and a
    // LF; left(MiB) caps the result.
    constexpr qsizetype MiB = qsizetype(1024) * 1024;
    QByteArray full = "baud = 9600\n";
    while (full.size() < MiB)
        full += ";" + QByteArray(std::min<qsizetype>(99, MiB - full.size() - 2), '-') + "\n";
    // A file of exactly 1048576 bytes is still read; badFile_data's one byte more is refused.
    QTest::newRow("a file of 1 MiB") << full.left(MiB) << QStringList{"baud=9600"};
}

// Files as they have been written keep working: what the file says is what the gateway takes.
void TestSettings::fileAsWritten() {
    // Each row writes its bytes as they are to a fresh file, reads only that file, and compares
    // what changed.
    QFETCH(QByteArray, text);
    QFETCH(QStringList, changed);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gw.conf"));
    QVERIFY(WriteFile(path, text));
    const SettingsResult r = ParseSettings({"--config", path});
    QCOMPARE(r.Error, QString());
    QCOMPARE(r.Values.Changed, changed);
}

void TestSettings::badFile_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("says");

    // Line numbers count from 1.
    QTest::newRow("unknown key") << QByteArray("bauds = 9600\n") << "line 1: unknown key \"bauds\"";
    QTest::newRow("bad value")
        << QByteArray("baud = 9600\nparity = weird\n")
        << "line 2: bad value \"weird\" for parity: allowed is none, even, odd, mark, space";
    QTest::newRow("a CR alone ends a line")
        << QByteArray("baud = 9600\rparity = weird\r") << "line 2: bad value \"weird\" for parity";
    QTest::newRow("line ends of every system")
        << QByteArray("baud = 9600\r\nport = 3780\rdata-bits = 8\nbauds = 1\n")
        << "line 4: unknown key \"bauds\"";
    // The length 25 keeps the NUL; the error names it as U+0000 and does not print it.
    QTest::newRow("a NUL in a name") << QByteArray("baud = 9600\nba\0ud = 9600\n", 25)
                                     << "line 2: a control character (U+0000) in a name";
    // 13 bytes: "baud = 9600", a NUL and LF; a NUL at the end of a value is not trimmed away.
    QTest::newRow("a NUL at the end of a value")
        << QByteArray("baud = 9600\0\n", 13)
        << "line 1: a control character (U+0000) in the value for baud";
    // Quotes do not admit a control character; the escape is named by its code point, in
    // lower-case hex.
    QTest::newRow("an escape in a quoted value")
        << QByteArray("device = \"/dev/tty\x1b[2J\"\n")
        << "line 1: a control character (U+001b) in the value for device";
    // A control character in a section header is named as well.
    QTest::newRow("DEL in a section's name")
        << QByteArray("[se\x7f]\nbaud = 9600\n")
        << "line 1: a control character (U+007f) in a section's name";
    QTest::newRow("a non-finite gap")
        << QByteArray("gap = nan\n") << "line 1: bad value \"nan\" for gap";
    // A header with only blanks between the brackets is refused.
    QTest::newRow("a header that names no section")
        << QByteArray("baud = 9600\n[ ]\nport = 3780\n") << "line 2: [] names no section";
    // Any section other than General is refused, and the error names the key with its section as
    // "serial/baud".
    QTest::newRow("a section") << QByteArray("[serial]\nbaud = 9600\n") << "serial/baud";
    // The file cannot name another config file.
    QTest::newRow("the file names no other file") << QByteArray("config = x.conf\n") << "config";
    // A '#' line is refused with its text quoted and the comment character named.
    QTest::newRow("'#' is no comment") << QByteArray("#port = 3777\n")
                                       << "line 1: \"#port = 3777\": ';' starts a comment, not '#'";
    // Leading blanks are trimmed from the quoted line.
    QTest::newRow("a '#' line without '='") << QByteArray("baud = 9600\n  # the bus\n")
                                            << "line 2: \"# the bus\": ';' starts a comment";
    QTest::newRow("everyone by a /-0")
        << QByteArray("allow = 127.0.0.1/-0\n") << "bad value \"127.0.0.1/-0\" for allow";
    QTest::newRow("an empty value") << QByteArray("baud =\n") << "bad value \"\" for baud";
    // Once the last of the two counted, whatever the first said.
    QTest::newRow("a key twice") << QByteArray("baud = 9600\nport = 3780\nbaud = 19200\n")
                                 << "line 3: baud is set again (first on line 1)";
    // A second setting of a key is refused even with the same value, and a [General] header
    // between the two does not reset this.
    QTest::newRow("a key twice, the same value")
        << QByteArray("baud = 9600\n[General]\nbaud = 9600\n")
        << "line 3: baud is set again (first on line 1)";
    // Encoded forms once stood for something other than their text, binary data among them.
    QTest::newRow("@ByteArray") << QByteArray("device = @ByteArray(/dev/ttyS0)\n")
                                << "line 1: the value for device is in an encoded form "
                                   "(\"@ByteArray(/dev/ttyS0)\")";
    // One encoded item refuses the whole list; the doubled backslashes put backslash text into the
    // file.
    QTest::newRow("@Variant in a list")
        << QByteArray("allow = 127.0.0.1, @Variant(\\0\\0\\0\\x7f)\n")
        << "line 1: the value for allow is in an encoded form";
    // Quotes do not hide an encoded form.
    QTest::newRow("@Invalid in quotes") << QByteArray("instance = \"@Invalid()\"\n")
                                        << "the value for instance is in an encoded form";
    // 5 + 1020 = 1025 characters, one over the limit.
    QTest::newRow("a value of 1025 characters")
        << "device = /dev/" + QByteArray(1020, 'x') + "\n"
        << "line 1: the value for device is longer than 1024 characters";
    // A 50 MB file is refused for its size, and the message states the limit, 1048576 bytes.
    QTest::newRow("a value of 50 MB") << "device = " + QByteArray(50'000'000, 'x') + "\n"
                                      << "larger than a settings file may be (1048576 bytes)";
    // 1024 × 1024 semicolons and a LF make 1048577 bytes, one over the limit, even though every
    // byte is comment.
    QTest::newRow("a file over 1 MiB of comments") << QByteArray(qsizetype(1024) * 1024, ';') + "\n"
                                                   << "larger than a settings file may be";
    QTest::newRow("no '='") << QByteArray("\nbaud 9600\n")
                            << "line 2: not a setting (\"baud 9600\")";
    QTest::newRow("no name") << QByteArray("= 9600\n") << "line 1: not a setting (\"= 9600\")";
    // A '[' line without ']' is neither a header nor a setting.
    QTest::newRow("a section header cut short")
        << QByteArray("[General\nbaud = 9600\n") << "line 1: not a setting (\"[General\")";
    QTest::newRow("a quote that does not close")
        << QByteArray("allow = \"127.0.0.1\nport = 3780\"\n")
        << "line 1: the value for allow has a double quote that does not close";
    // A section header with only comments under it is refused.
    QTest::newRow("a section with nothing under it")
        << QByteArray("baud = 9600\n[serial]\n; nothing\n") << "line 2: [serial] holds no setting";
    // 0xFF never occurs in UTF-8, so the line is refused.
    QTest::newRow("not UTF-8") << QByteArray("baud = 9600\ndevice = /dev/\xff\n")
                               << "line 2: not UTF-8 text";
    // The key is cut to its first 40 characters and "..." in the error, which keeps the message
    // under badFile's length bound.
    QTest::newRow("a long unknown key in part")
        << QByteArray(5000, 'k') + " = 1\n"
        << QStringLiteral("unknown key \"%1...\"").arg(QString(40, QLatin1Char('k')));
}

// A bad file names itself, the line, the key and what is allowed, in one short line.
void TestSettings::badFile() {
    QFETCH(QByteArray, text);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.conf"));
    QVERIFY(WriteFile(path, text));
    // Only the file is given, so any error comes from reading it.
    const SettingsResult r = ParseSettings({"--config", path});
    // The error starts with the file's path and a colon.
    QVERIFY2(r.Error.startsWith(path + QLatin1Char(':')), qPrintable(r.Error));
    QVERIFY2(r.Error.contains(says), qPrintable(r.Error));
    // One line, at most 199 characters beyond the path, whatever the file holds.
    QVERIFY2(!r.Error.contains(QLatin1Char('\n')) && r.Error.size() < path.size() + 200,
             qPrintable(r.Error));
    // Nothing in it can cut the line short or move a terminal's cursor.
    QVERIFY2(std::none_of(r.Error.begin(), r.Error.end(),
                          [](QChar c) { return c.category() == QChar::Other_Control; }),
             qPrintable(r.Error));
}

// Each listed option must appear in the help text with its default.
void TestSettings::helpStatesEveryOption() {
    const QString help = SettingsHelp();
    for (const char* name : {"device",
                             "baud",
                             "data-bits",
                             "parity",
                             "stop-bits",
                             "flow-control",
                             "rs485",
                             "rs485-delay-before",
                             "rs485-delay-after",
                             "low-latency",
                             "listen",
                             "port",
                             "reply-source",
                             "reply-timeout",
                             "max-writes",
                             "queue-cap",
                             "tx-trace",
                             "rx-trace",
                             "port-trace",
                             "timing",
                             "gap",
                             "allow",
                             "reply-to",
                             "reply-allow",
                             "instance",
                             "metrics"}) {
        // The leading LF and two blanks place the option at the start of a help line, and the
        // trailing blank keeps "--port" from matching "--port-trace".
        const QString option = QStringLiteral("\n  --%1 ").arg(QLatin1String(name));
        const qsizetype at = help.indexOf(option);
        QVERIFY2(at >= 0, name);
        // Its default follows, before the next option.
        const qsizetype def = help.indexOf(QLatin1String("(default: "), at);
        // The default must come after the option and before the next help line that starts with a
        // dash; if none follows, indexOf returns -1 and the check fails, so each listed option
        // needs a further option line after it.
        QVERIFY2(def > at && def < help.indexOf(QLatin1String("\n  -"), at + 1), name);
    }
    // --config is checked apart from the list, written with its FILE argument and without a
    // default.
    QVERIFY(help.contains(QLatin1String("--config FILE")));
}

// Runs the tests with a QCoreApplication and no GUI; the .moc include builds the meta-object code
// for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
