#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// A length-prefixed byte string of at most 255 bytes. Whatever is put into one is cut to its
// first 255 bytes, so no value of this type can ever hold more.
class Str255 {
public:
    static constexpr int MaxLen = 255;

    Str255() = default;
    Str255(const char* text) { Assign(text, std::char_traits<char>::length(text)); }
    Str255(std::string_view text) { Assign(text.data(), text.size()); }
    Str255(QByteArrayView bytes) { Assign(bytes.data(), size_t(bytes.size())); }
    Str255(const QByteArray& bytes) { Assign(bytes.constData(), size_t(bytes.size())); }
    Str255(const uint8_t* bytes, size_t n) { Assign(reinterpret_cast<const char*>(bytes), n); }

    int Length() const { return bytes_[0]; }
    bool IsEmpty() const { return bytes_[0] == 0; }
    const uint8_t* Data() const { return bytes_.data() + 1; }

    // 1-based access, as the length byte sits at position 0.
    uint8_t At(int pos) const { return pos >= 1 && pos <= MaxLen ? bytes_[size_t(pos)] : 0; }
    void SetAt(int pos, uint8_t b) {
        if (pos >= 1 && pos <= MaxLen) bytes_[size_t(pos)] = b;
    }
    void SetLength(int n) { bytes_[0] = uint8_t(n < 0 ? 0 : n > MaxLen ? MaxLen : n); }
    void Clear() { bytes_[0] = 0; }

    QByteArray ToByteArray() const { return {reinterpret_cast<const char*>(Data()), Length()}; }
    QString ToLatin1() const {
        return QString::fromLatin1(reinterpret_cast<const char*>(Data()), Length());
    }
    std::string_view View() const {
        return {reinterpret_cast<const char*>(Data()), size_t(Length())};
    }

    friend bool operator==(const Str255& a, const Str255& b) { return a.View() == b.View(); }

private:
    void Assign(const char* p, size_t n) {
        bytes_[0] = uint8_t(n > size_t(MaxLen) ? MaxLen : n);
        std::copy_n(p, bytes_[0], bytes_.begin() + 1);
    }

    // bytes_[0] holds the length, so positions 1..255 index the bytes directly.
    std::array<uint8_t, 256> bytes_{};
};

// Two upper-case hexadecimal digits of a byte, high nibble first.
QString ByteToHex(uint8_t b);
// Each byte as two hex digits followed by one blank; empty for no bytes.
QString HexDump(QByteArrayView bytes);
inline QString HexDump(const QByteArray& bytes) {
    return HexDump(QByteArrayView(bytes));
}
inline QString HexDump(const Str255& s) {
    return HexDump(QByteArrayView(s.Data(), s.Length()));
}
// Like HexDump of the first 255 bytes, but starts with their count as one more byte.
QString HexDumpWithLen(QByteArrayView bytes);
// Text from the network as a log line may show it: printable ASCII as it is, every other byte
// and the backslash as \xHH, so no byte of it can split or forge a line.
QString Printable(std::string_view text);
// A dotted IPv4 address in the strict four-part form (decimal, no leading zeros), in host byte
// order.
std::optional<uint32_t> ParseIpv4(std::string_view text);
// The address (host byte order) in that form: "192.168.0.10".
QString DottedQuad(uint32_t ipv4);
