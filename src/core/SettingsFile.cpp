#include "SettingsFile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

#include <optional>

namespace {

bool Blank(QChar c) {
    return c == u' ' || c == u'\t';
}

// The parts of the value after the '=', as the class comment says; none when a quote does not
// close.
std::optional<QStringList> Parts(QStringView raw) {
    QStringList parts;
    QString part;
    qsizetype quotedUpTo = 0; // what a closing quote ends is kept, blanks and all
    bool quoted = false;
    qsizetype i = 0;
    const auto skipBlanks = [&] {
        while (i < raw.size() && Blank(raw[i]))
            ++i;
    };
    const auto endPart = [&] {
        while (part.size() > quotedUpTo && Blank(part.back()))
            part.chop(1);
        parts << part;
        part.clear();
        quotedUpTo = 0;
    };
    skipBlanks();
    while (i < raw.size()) {
        const QChar c = raw[i++];
        if (c == u'"') {
            quoted = !quoted;
            if (!quoted) {
                quotedUpTo = part.size();
                skipBlanks();
            }
        } else if (!quoted && c == u';') {
            break;
        } else if (!quoted && c == u',') {
            endPart();
            skipBlanks();
        } else {
            part += c;
        }
    }
    if (quoted) return std::nullopt;
    endPart();
    return parts;
}

// "@ByteArray(...)", "@Variant(...)" and the like: values that stood for something else than
// their text, some of them for binary data.
bool Encoded(const QString& part) {
    static const QRegularExpression form(QStringLiteral("^@[A-Za-z]*\\("));
    return form.match(part).hasMatch();
}

// A control character (a NUL, an escape, a line end of some other system) in a name or a value
// is refused: it would reach a device path or a log line as it is, cut an error line short or
// move the terminal's cursor. A tab is a blank and never gets this far inside a part.
QString ControlIn(const QString& text, const QString& where) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control && c != u'\t')
            return QStringLiteral("a control character (U+%1) in %2; the file holds text")
                .arg(c.unicode(), 4, 16, QLatin1Char('0'))
                .arg(where);
    return {};
}

// The file's lines: each ends at a CR LF, a LF or a CR alone, as the editors of each system
// write them; the last needs no end.
QList<QByteArrayView> SplitLines(QByteArrayView text) {
    QList<QByteArrayView> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines << text.sliced(start, i - start);
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines << text.sliced(start);
    return lines;
}

// The file's text, or why it cannot be had. Its size is checked before it is read, and again
// on what was read, in case it grew.
QString ReadText(const QString& path, QByteArray& text) {
    const QFileInfo info(path);
    QFile file(path);
    if (!info.isFile() || !info.isReadable() || !file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the configuration file %1").arg(path);
    const auto tooLarge = [&](qint64 size) {
        return QStringLiteral("%1: %2 bytes or more, larger than a settings file may be (%3 bytes)")
            .arg(path)
            .arg(size)
            .arg(SettingsFile::MaxBytes);
    };
    if (file.size() > SettingsFile::MaxBytes) return tooLarge(file.size());
    text = file.read(SettingsFile::MaxBytes + 1);
    if (text.size() > SettingsFile::MaxBytes) return tooLarge(text.size());
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
    return {};
}

// The file's lines one by one, with what a line is checked against: the names given so far and
// the section it stands in.
class Lines {
public:
    Lines(const QString& path, const std::function<QString(const FileSetting&)>& take)
        : Path(path), Take(take) {}

    // Why the line is refused; empty: taken.
    QString Next(int number, const QString& line) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u';')) return {};
        // Many files elsewhere take '#' for a comment; here it would be read as part of a name.
        if (trimmed.startsWith(u'#'))
            return Refuse(
                number,
                QStringLiteral("\"%1\": ';' starts a comment, not '#'").arg(Shown(trimmed)));
        if (trimmed.startsWith(u'[') && trimmed.endsWith(u']')) return Header(number, trimmed);
        return Setting(number, line);
    }

    // Why the end of the file is refused.
    QString End() const { return SectionEmpty ? EmptySection() : QString(); }

    QString Refuse(int number, const QString& why) const {
        return QStringLiteral("%1: line %2: %3").arg(Path).arg(number).arg(why);
    }

private:
    QString Header(int number, const QString& trimmed) {
        if (SectionEmpty) return EmptySection();
        Section = trimmed.mid(1, trimmed.size() - 2).trimmed();
        // Once read as [General]; a header that names nothing is more likely a slip.
        if (Section.isEmpty())
            return Refuse(number, QStringLiteral("[] names no section; the file has no sections"));
        if (QString why = ControlIn(Section, QStringLiteral("a section's name")); !why.isEmpty())
            return Refuse(number, why);
        if (Section.compare(u"General", Qt::CaseInsensitive) == 0) Section.clear();
        SectionLine = number;
        SectionEmpty = !Section.isEmpty();
        return {};
    }

    QString EmptySection() const {
        return Refuse(
            SectionLine,
            QStringLiteral("[%1] holds no setting; the file has no sections").arg(Shown(Section)));
    }

    QString Setting(int number, const QString& line) {
        const qsizetype equals = line.indexOf(u'=');
        const QString name = equals < 0 ? QString() : line.left(equals).trimmed();
        if (name.isEmpty())
            return Refuse(number, QStringLiteral("not a setting (\"%1\"): write name = value")
                                      .arg(Shown(line.trimmed())));
        if (QString why = ControlIn(name, QStringLiteral("a name")); !why.isEmpty())
            return Refuse(number, why);
        const QString key = Section.isEmpty() ? name : Section + QLatin1Char('/') + name;
        SectionEmpty = false;
        if (const auto first = Seen.constFind(key); first != Seen.cend())
            return Refuse(number, QStringLiteral("%1 is set again (first on line %2); a setting "
                                                 "stands once in the file")
                                      .arg(Shown(key))
                                      .arg(*first));
        Seen.insert(key, number);
        const std::optional<QStringList> parts = Parts(QStringView(line).mid(equals + 1));
        if (!parts)
            return Refuse(number,
                          QStringLiteral("the value for %1 has a double quote that does not close")
                              .arg(Shown(key)));
        for (const QString& part : *parts)
            if (Encoded(part))
                return Refuse(number, QStringLiteral("the value for %1 is in an encoded form "
                                                     "(\"%2\"), which the file does not take: "
                                                     "write the value itself")
                                          .arg(Shown(key), Shown(part)));
        const QString value = parts->join(QLatin1Char(','));
        if (QString why = ControlIn(value, QStringLiteral("the value for ") + Shown(key));
            !why.isEmpty())
            return Refuse(number, why);
        if (value.size() > SettingsFile::MaxValueLength)
            return Refuse(number, QStringLiteral("the value for %1 is longer than %2 characters")
                                      .arg(Shown(key))
                                      .arg(SettingsFile::MaxValueLength));
        if (QString why = Take({number, key, value}); !why.isEmpty()) return Refuse(number, why);
        return {};
    }

    const QString& Path;
    const std::function<QString(const FileSetting&)>& Take;
    QHash<QString, int> Seen; // each name given, and its line
    QString Section;          // empty: none, or [General]
    int SectionLine = 0;
    bool SectionEmpty = false; // a section header with no setting under it yet
};

} // namespace

QString Shown(QStringView text) {
    constexpr qsizetype Most = 40;
    if (text.size() <= Most) return text.toString();
    return text.left(Most).toString() + QStringLiteral("...");
}

QString SettingsFile::Read(const QString& path,
                           const std::function<QString(const FileSetting&)>& take) {
    QByteArray text;
    if (QString why = ReadText(path, text); !why.isEmpty()) return why;
    Lines lines(path, take);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    int number = 0;
    for (const QByteArrayView bytes : SplitLines(text)) {
        ++number;
        const QString line = utf8(bytes);
        if (utf8.hasError()) return lines.Refuse(number, QStringLiteral("not UTF-8 text"));
        if (QString why = lines.Next(number, line); !why.isEmpty()) return why;
    }
    return lines.End();
}
