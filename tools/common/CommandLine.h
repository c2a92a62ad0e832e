#pragma once

// The tools' command lines on QCommandLineParser, with one wording for everything the user
// sees: usage errors are one line ending in a hint to --help, and --help states each option's
// default. The tools stay plain programs: no QCoreApplication is needed for any of this.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

namespace cli {

// An option with a value whose default is a value the option accepts: the parser hands it out
// when the option is absent, and --help shows it, so the two cannot drift apart.
QCommandLineOption WithDefault(const QStringList& names, const QString& valueName,
                               const QString& description, const QString& defaultValue);
// An option whose default is a behaviour rather than a value ("echo the request").
QCommandLineOption Described(const QStringList& names, const QString& valueName,
                             const QString& description, const QString& defaultText);

// Adds -h/--help and --version (never -v, which the tools keep for --verbose).
void AddHelpAndVersion(QCommandLineParser& parser);

// Parses args (the program's name not included). Empty when the options are well-formed,
// otherwise the reason for the user. Long options may also be written with one dash.
std::string Parse(QCommandLineParser& parser, const std::vector<std::string>& args);

// A usage error as the tools print it: the reason, then where to read more.
std::string UsageError(const std::string& reason);
// "bad value 'fast' for --baud: expected ..."
std::string BadValue(const QString& option, const QString& value, const char* expected);

// Hands the value of the option name to read (which stores it and says whether it is good),
// when the option was given or has a default. Empty when all is well; else the bad-value error.
template <class Read>
std::string Take(const QCommandLineParser& parser, const char* name, const char* expected,
                 Read read) {
    const QString option = QString::fromLatin1(name);
    const QString value = parser.value(option);
    if (!parser.isSet(option) && value.isEmpty()) return {};
    return read(value) ? std::string() : BadValue(option, value, expected);
}

// Stores a parsed value; false when there is none.
template <class T, class U> bool Assign(const std::optional<T>& parsed, U& out) {
    if (parsed) out = U(*parsed);
    return parsed.has_value();
}

// The parser's help with the program's own name in the usage line, then what follows.
std::string HelpText(const QCommandLineParser& parser, const char* program, const char* epilogue);

// Whole numbers in lo..hi and milliseconds in 0..600000, spelled exactly (no blanks, no sign
// games); nullopt otherwise.
std::optional<long long> Whole(const QString& text, long long lo, long long hi);
std::optional<double> Millis(const QString& text);

} // namespace cli
