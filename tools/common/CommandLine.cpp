/*
 * Implements the cli helpers: option builders that fold each default into the help line, a parse
 * step that turns QCommandLineParser failures into one-line usage errors, help text with a fixed
 * program name, and strict number readers. Parse needs a parser whose options are already added,
 * and it returns an empty string on success. Callers then read values through Take and the number
 * readers, whose failures go through BadValue and so through UsageError. Unknown-option messages
 * are rebuilt from the raw args, so the dashes match what was typed.
 */
#include "CommandLine.h"

#include <charconv>
#include <cmath>

namespace cli {

namespace {

// Reads the whole text as a T with std::from_chars, which takes no leading blanks or '+'. Any
// leftover character fails: for "12x" the read stops at 'x', p differs from end, and the result is
// nullopt. Empty text fails too.
template <class T> std::optional<T> Number(const QString& text) {
    const std::string s = text.toStdString();
    T out{};
    const char* end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, out);
    if (ec != std::errc() || p != end || s.empty()) return std::nullopt;
    return out;
}

// The argument as the user typed it that names the unknown option (without any "=value"),
// so "-x" is not reported as "--x".
QString AsTyped(const QString& unknownName, const std::vector<std::string>& args) {
    // Only arguments before a bare "--" are options; later ones are positional and are not
    // searched.
    for (const std::string& a : args) {
        const QString arg = QString::fromLocal8Bit(a);
        if (arg == QLatin1String("--")) break;
        if (!arg.startsWith(QLatin1Char('-'))) continue;
        // For "-x=3", typed is "-x" and the stripped name is "x". That matches Qt's unknown name
        // "x", so "-x" is returned.
        QString typed = arg.section(QLatin1Char('='), 0, 0);
        QString name = typed;
        while (name.startsWith(QLatin1Char('-')))
            name.remove(0, 1);
        if (name == unknownName) return typed;
    }
    // Falls back to the long spelling when no typed argument matches.
    return QStringLiteral("--") + unknownName;
}

// Qt's own text, as a clause of our sentence: "missing value after '--baud'".
std::string Clause(QString text) {
    // Drops the final period and lowers the first letter, so the text can stand inside a longer
    // sentence before UsageError's hint.
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    if (!text.isEmpty()) text[0] = text[0].toLower();
    return text.toStdString();
}

} // namespace

// Because defaultValue is also given to the option, parser.value returns it when the option is
// absent, so Take still calls its reader then.
QCommandLineOption WithDefault(const QStringList& names, const QString& valueName,
                               const QString& description, const QString& defaultValue) {
    QCommandLineOption o(
        names, description + QStringLiteral(" (default ") + defaultValue + QLatin1Char(')'),
        valueName, defaultValue);
    return o;
}

// The parser gets no default here, so value() is empty when the option is absent and Take skips
// the reader.
QCommandLineOption Described(const QStringList& names, const QString& valueName,
                             const QString& description, const QString& defaultText) {
    return QCommandLineOption(
        names, description + QStringLiteral(" (default: ") + defaultText + QLatin1Char(')'),
        valueName);
}

void AddHelpAndVersion(QCommandLineParser& parser) {
    parser.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("show this help and exit")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("version"), QStringLiteral("show the version and exit")));
}

std::string UsageError(const std::string& reason) {
    return reason + " (see --help)";
}

std::string Parse(QCommandLineParser& parser, const std::vector<std::string>& args) {
    // With ParseAsLongOptions, "-gateway" is read as "--gateway", and "-hv" names one option "hv"
    // rather than two letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // QCommandLineParser::parse treats the first list entry as the program name, so a placeholder
    // goes first to keep args[0] an argument.
    QStringList list{QStringLiteral("program")};
    for (const std::string& a : args)
        list << QString::fromLocal8Bit(a);
    if (parser.parse(list)) return {};
    // Unknown options are reported before Qt's general error text, and only the first one is
    // named.
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty())
        return UsageError("unknown option '" + AsTyped(unknown.first(), args).toStdString() + "'");
    return UsageError(Clause(parser.errorText()));
}

std::string BadValue(const QString& option, const QString& value, const char* expected) {
    return UsageError("bad value '" + value.toStdString() + "' for --" + option.toStdString() +
                      ": expected " + expected);
}

std::string HelpText(const QCommandLineParser& parser, const char* program, const char* epilogue) {
    QString text = parser.helpText();
    // Qt names the executable as it was started (or not at all without an application).
    const qsizetype options = text.indexOf(QLatin1String(" [options]"));
    // "Usage: " is 7 characters, so the range from 7 up to " [options]" is the executable name.
    // For example, "Usage: ./send [options] HEX..." becomes "Usage: quorvane-send [options]
    // HEX...". With no name, Qt writes "Usage:  [options]"; the index is then 7 and the
    // zero-length replace inserts program.
    if (text.startsWith(QLatin1String("Usage: ")) && options > 0)
        text.replace(7, options - 7, QString::fromLatin1(program));
    return text.toStdString() + "\n" + epilogue;
}

std::optional<long long> Whole(const QString& text, long long lo, long long hi) {
    const auto n = Number<long long>(text);
    // Both bounds are inclusive, and a value outside lo..hi gives nullopt, just like unreadable
    // text.
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return n;
}

std::optional<double> Millis(const QString& text) {
    const auto ms = Number<double>(text);
    // from_chars accepts "inf" and "nan", so isfinite rejects them before the range test of 0 to
    // 600000.
    if (!ms || !std::isfinite(*ms) || *ms < 0 || *ms > 600000) return std::nullopt;
    return ms;
}

} // namespace cli
