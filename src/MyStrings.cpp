#include "MyStrings.h"

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

QString Dump(const uint8_t* p, int n) {
    // Three characters per byte, trailing blank included: bytes 0x0A and 0xFF give "0A FF ".
    QString out(qsizetype(n) * 3, Qt::Uninitialized);
    QChar* o = out.data();
    for (int i = 0; i < n; ++i) {
        *o++ = QLatin1Char(HexDigits[p[i] >> 4]);
        *o++ = QLatin1Char(HexDigits[p[i] & 0x0F]);
        *o++ = QLatin1Char(' ');
    }
    return out;
}

} // namespace

QString ByteToHex(uint8_t b) {
    const QChar digits[2] = {QLatin1Char(HexDigits[b >> 4]), QLatin1Char(HexDigits[b & 0x0F])};
    return QString(digits, 2);
}

QString HexDump(const Str255& s) {
    return Dump(s.Data(), s.Length());
}

QString HexDumpWithLen(const Str255& s) {
    // Dumps Length()+1 bytes starting one byte before Data(), so the output includes the byte that
    // precedes the text.
    return Dump(s.Data() - 1, s.Length() + 1);
}

QString Printable(std::string_view text) {
    QString out;
    out.reserve(qsizetype(text.size()));
    for (const char c : text) {
        const auto b = uint8_t(c);
        // Only 0x20 to 0x7E pass as they are, except the backslash. Escaping the backslash keeps a
        // literal "\x" in the text apart from an escape.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += QLatin1Char(c);
        } else {
            constexpr char lower[] = "0123456789abcdef";
            out += QLatin1String("\\x");
            out += QLatin1Char(lower[b >> 4]);
            out += QLatin1Char(lower[b & 0x0F]);
        }
    }
    return out;
}
