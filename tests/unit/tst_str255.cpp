// The byte strings and the text forms of bytes that the log lines and the reply addresses are
// made of: the 255-byte string, hex dumps, the printable form of network text, and the strict
// dotted IPv4 form that decides whether a reply address needs a name lookup.

#include "Builders.h"
#include "Str255.h"

#include <QTest>

#include <string>

namespace {

QString DumpOf(const QByteArray& bytes) {
    QString out;
    for (char c : bytes)
        out += QString::asprintf("%02X ", unsigned(uint8_t(c)));
    return out;
}

std::string_view ViewOf(const QByteArray& bytes) {
    return {bytes.constData(), size_t(bytes.size())};
}

} // namespace

class TestStr255 : public QObject {
    Q_OBJECT
private slots:
    void cutAt255_data();
    void cutAt255();
    void copyIsIndependent();
    void byteToHex_data();
    void byteToHex();
    void hexDump_data();
    void hexDump();
    void printable_data();
    void printable();
    void parseIpv4_data();
    void parseIpv4();
};

void TestStr255::cutAt255_data() {
    QTest::addColumn<int>("size");
    for (int n : {0, 1, 127, 254, 255, 256, 300, 1000})
        QTest::addRow("%d bytes", n) << n;
}

// Whatever is put into a Str255, by any of its ways in, holds its first 255 bytes at most.
void TestStr255::cutAt255() {
    QFETCH(int, size);
    const QByteArray in = Counting(size);
    const QByteArray kept = in.left(255);

    const Str255 fromBytes(in);
    const Str255 fromByteView{QByteArrayView(in)};
    const Str255 fromView(ViewOf(in));
    const Str255 fromRaw(reinterpret_cast<const uint8_t*>(in.constData()), size_t(in.size()));
    for (const Str255* s : {&fromBytes, &fromByteView, &fromView, &fromRaw}) {
        QCOMPARE(s->Length(), kept.size());
        QCOMPARE(s->IsEmpty(), kept.isEmpty());
        QCOMPARE(s->ToByteArray(), kept);
        QCOMPARE(s->View(), ViewOf(kept));
        if (!kept.isEmpty()) QCOMPARE(s->At(s->Length()), uint8_t(kept.back()));
    }

    // A C string has no zero bytes, so it is made of letters here.
    const std::string text(size_t(size), 'x');
    const Str255 fromText(text.c_str());
    QCOMPARE(fromText.ToByteArray(), QByteArray(kept.size(), 'x'));
}

void TestStr255::copyIsIndependent() {
    const Str255 original(QByteArray::fromHex("0102030405"));
    Str255 copy = original;
    QCOMPARE(copy, original);
    copy.SetAt(1, 0xEE);
    copy.SetLength(2);
    QCOMPARE(original.ToByteArray(), QByteArray::fromHex("0102030405"));
    QCOMPARE(copy.ToByteArray(), QByteArray::fromHex("EE02"));

    Str255 assigned(QByteArray(255, 'a'));
    assigned = original;
    QCOMPARE(assigned.ToByteArray(), original.ToByteArray());
    assigned.Clear();
    QVERIFY(assigned.IsEmpty());
    QCOMPARE(original.Length(), 5);
}

void TestStr255::byteToHex_data() {
    QTest::addColumn<int>("byte");
    QTest::addColumn<QString>("hex");
    QTest::newRow("00") << 0x00 << "00";
    QTest::newRow("09") << 0x09 << "09";
    QTest::newRow("0A upper case") << 0x0A << "0A";
    QTest::newRow("0F") << 0x0F << "0F";
    QTest::newRow("10 high nibble first") << 0x10 << "10";
    QTest::newRow("7F") << 0x7F << "7F";
    QTest::newRow("80") << 0x80 << "80";
    QTest::newRow("A5") << 0xA5 << "A5";
    QTest::newRow("FF") << 0xFF << "FF";
}

void TestStr255::byteToHex() {
    QFETCH(int, byte);
    QFETCH(QString, hex);
    QCOMPARE(ByteToHex(uint8_t(byte)), hex);
}

void TestStr255::hexDump_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("dump");
    QTest::addColumn<QString>("dumpWithLen");
    QTest::newRow("empty") << QByteArray() << ""
                           << "00 ";
    QTest::newRow("one zero byte") << QByteArray(1, '\0') << "00 "
                                   << "01 00 ";
    QTest::newRow("FF") << QByteArray(1, '\xFF') << "FF "
                        << "01 FF ";
    QTest::newRow("request") << QByteArray::fromHex("01030010") << "01 03 00 10 "
                             << "04 01 03 00 10 ";
    const QByteArray full = Counting(255);
    QTest::newRow("255 bytes") << full << DumpOf(full) << "FF " + DumpOf(full);
}

// The same dump whether the bytes come as a Str255 or as bytes of their own.
void TestStr255::hexDump() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, dump);
    QFETCH(QString, dumpWithLen);
    const Str255 s(bytes);
    QCOMPARE(HexDump(s), dump);
    QCOMPARE(HexDump(bytes), dump);
    QCOMPARE(HexDump(QByteArrayView(bytes)), dump);
    QCOMPARE(HexDumpWithLen(bytes), dumpWithLen);
    QCOMPARE(HexDumpWithLen(QByteArrayView(s.Data(), s.Length())), dumpWithLen);
    QCOMPARE(HexDump(s).size(), 3 * bytes.size());
    QCOMPARE(HexDumpWithLen(bytes).size(), 3 * (bytes.size() + 1));
}

void TestStr255::printable_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("a name as it is") << QByteArray("host-1.example") << "host-1.example";
    QTest::newRow("blank and tilde kept") << QByteArray(" a~b ") << " a~b ";
    QTest::newRow("line breaks") << QByteArray("a\r\n>> 1.2.3.4") << "a\\x0d\\x0a>> 1.2.3.4";
    QTest::newRow("backslash, so no escape can be forged") << QByteArray("a\\x0a") << "a\\x5cx0a";
    QTest::newRow("zero byte") << QByteArray("a\0b", 3) << "a\\x00b";
    QTest::newRow("DEL and bytes above 7F") << QByteArray("\x7F\x80\xFF") << "\\x7f\\x80\\xff";
    QTest::newRow("tab and escape") << QByteArray("\t\x1B") << "\\x09\\x1b";
}

// A reply address goes into log lines as the network sent it: no byte of it may break or forge
// a line.
void TestStr255::printable() {
    QFETCH(QByteArray, text);
    QFETCH(QString, shown);
    const QString got = Printable(ViewOf(text));
    QCOMPARE(got, shown);
    for (const QChar c : got)
        QVERIFY(c.unicode() >= 0x20 && c.unicode() < 0x7F);
}

void TestStr255::parseIpv4_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("address"); // eight hex digits, host byte order; empty: refused

    QTest::newRow("loopback") << QByteArray("127.0.0.1") << "7f000001";
    QTest::newRow("all zero") << QByteArray("0.0.0.0") << "00000000";
    QTest::newRow("all ones") << QByteArray("255.255.255.255") << "ffffffff";
    QTest::newRow("mixed widths") << QByteArray("10.0.100.5") << "0a006405";
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("a name") << QByteArray("localhost") << "";
    QTest::newRow("IPv6 literal") << QByteArray("::1") << "";
    QTest::newRow("three parts") << QByteArray("127.0.1") << "";
    QTest::newRow("five parts") << QByteArray("1.2.3.4.5") << "";
    QTest::newRow("trailing dot") << QByteArray("1.2.3.4.") << "";
    QTest::newRow("empty part") << QByteArray("1..3.4") << "";
    QTest::newRow("part above 255") << QByteArray("1.2.3.256") << "";
    QTest::newRow("four digits") << QByteArray("1.2.3.1000") << "";
    QTest::newRow("leading zero") << QByteArray("127.0.0.01") << "";
    QTest::newRow("leading zero in the first part") << QByteArray("010.0.0.1") << "";
    QTest::newRow("blank after") << QByteArray("1.2.3.4 ") << "";
    QTest::newRow("blank before") << QByteArray(" 1.2.3.4") << "";
    QTest::newRow("sign") << QByteArray("+1.2.3.4") << "";
    QTest::newRow("hex part") << QByteArray("0x7f.0.0.1") << "";
    QTest::newRow("zero byte after") << QByteArray("1.2.3.4\0", 8) << "";
}

// Only the strict four-part form is an address; everything else is a name to look up, so
// "010.0.0.1" never means one address here and another to a resolver.
void TestStr255::parseIpv4() {
    QFETCH(QByteArray, text);
    QFETCH(QString, address);
    const std::optional<uint32_t> got = ParseIpv4(ViewOf(text));
    QCOMPARE(got ? QStringLiteral("%1").arg(*got, 8, 16, QLatin1Char('0')) : QString(), address);
}

QTEST_APPLESS_MAIN(TestStr255)
#include "tst_str255.moc"
