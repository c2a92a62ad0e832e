#pragma once

#include <QString>

#include <functional>

// One setting as it stands in a settings file.
struct FileSetting {
    int Line = 0;
    // The name; under a [section] header other than [General], "section/name".
    QString Key;
    QString Value;
};

// The settings file: one "name = value" a line. Blank lines and lines that start with ';' do
// not count, nor does the rest of a line after a ';' outside double quotes; '#' is no comment.
// Blanks around the name, the value and each comma-separated part of the value do not count;
// double quotes keep what stands between them as it is (commas, ';', blanks) and are dropped;
// the parts of a value with commas are joined by ','. A [General] header changes nothing.
// These are the rules under which the files written so far were read.
//
// A line ends at a CR LF, a LF or a CR alone.
//
// Refused, with a line that names the file and the line: a file larger than MaxBytes (before
// anything of it is read), text that is not UTF-8, a line that is not "name = value" nor a
// section header, a quote that does not close, a name given twice, a value longer than
// MaxValueLength, a value in the encoded form "@Word(...)" that the files could once carry, a
// control character (NUL included) in a name or a value, a section header with no setting
// under it, and the header [] that names no section.
class SettingsFile {
public:
    static constexpr qint64 MaxBytes = qint64(1024) * 1024;
    static constexpr qsizetype MaxValueLength = 1024;

    // Reads the file at path and hands each setting, in the file's order, to take, which
    // answers why it is refused (empty: taken). Returns the first reason, or an empty text; a
    // reason of take's comes after the file's name and the line's number.
    static QString Read(const QString& path,
                        const std::function<QString(const FileSetting&)>& take);
};

// A name or a value as a refusal shows it: at most 40 characters, so a line of the file as
// long as the file allows still makes a short reason.
QString Shown(QStringView text);
