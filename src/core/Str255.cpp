/*
 * Formats bytes for logs as hex dumps or escaped text, and converts strict dotted IPv4 text to and
 * from a host-order number. The hex writers size their string exactly and fill it through a moving
 * pointer.
 */
#include "Str255.h"

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

void Dump(QChar*& o, uint8_t b) {
    *o++ = QLatin1Char(HexDigits[b >> 4]);
    *o++ = QLatin1Char(HexDigits[b & 0x0F]);
    *o++ = QLatin1Char(' ');
}

} // namespace

QString ByteToHex(uint8_t b) {
    const QChar digits[2] = {QLatin1Char(HexDigits[b >> 4]), QLatin1Char(HexDigits[b & 0x0F])};
    return QString(digits, 2);
}

QString HexDump(QByteArrayView bytes) {
    // Three characters per byte; Dump fills every one, so none is left uninitialized.
    QString out(bytes.size() * 3, Qt::Uninitialized);
    QChar* o = out.data();
    for (const char c : bytes)
        Dump(o, uint8_t(c));
    return out;
}

QString HexDumpWithLen(QByteArrayView bytes) {
    // The count is written as one byte, so at most 255 bytes are shown.
    bytes = bytes.first(std::min<qsizetype>(bytes.size(), Str255::MaxLen));
    QString out((bytes.size() + 1) * 3, Qt::Uninitialized);
    QChar* o = out.data();
    Dump(o, uint8_t(bytes.size()));
    for (const char c : bytes)
        Dump(o, uint8_t(c));
    return out;
}

QString Printable(std::string_view text) {
    QString out;
    out.reserve(qsizetype(text.size()));
    for (const char c : text) {
        const auto b = uint8_t(c);
        // The backslash is escaped too, so every backslash in the output begins an escape.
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

std::optional<uint32_t> ParseIpv4(std::string_view text) {
    uint32_t address = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return {};
            ++i;
        }
        uint32_t value = 0;
        size_t digits = 0;
        // At most four digits are read, so value stays small: "1234" then fails the 255 check, and
        // "1.2.3.4.5" fails on its trailing text.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + uint32_t(text[i] - '0');
            ++i;
            ++digits;
        }
        // No leading zeros: "010" is octal to some resolvers and decimal to others.
        if (digits == 0 || value > 255 || (digits > 1 && text[i - digits] == '0')) return {};
        address = address << 8 | value;
    }
    if (i != text.size()) return {};
    return address;
}

QString DottedQuad(uint32_t ipv4) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(ipv4 >> 24)
        .arg((ipv4 >> 16) & 0xFF)
        .arg((ipv4 >> 8) & 0xFF)
        .arg(ipv4 & 0xFF);
}
