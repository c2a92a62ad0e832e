#include "MyStrings.h"

#include <QTest>

#include <string>

namespace {

// n bytes counting up from 0 and wrapping, zero bytes included.
QByteArray Counting(int n) {
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        out[i] = char(i & 0xFF);
    return out;
}

QString DumpOf(const QByteArray& bytes) {
    QString out;
    for (char c : bytes)
        out += QString::asprintf("%02X ", unsigned(uint8_t(c)));
    return out;
}

} // namespace

class TestMyStrings : public QObject {
    Q_OBJECT
private slots:
    void cutAt255_data();
    void cutAt255();
    void copyIsIndependent();
    void byteToHex_data();
    void byteToHex();
    void hexDump_data();
    void hexDump();
};

void TestMyStrings::cutAt255_data() {
    QTest::addColumn<int>("size");
    for (int n : {0, 1, 127, 254, 255, 256, 300, 1000})
        QTest::addRow("%d bytes", n) << n;
}

// Whatever is put into a Str255, by any of its ways in, holds its first 255 bytes at most.
void TestMyStrings::cutAt255() {
    QFETCH(int, size);
    const QByteArray in = Counting(size);
    const QByteArray kept = in.left(255);

    const Str255 fromBytes(in);
    const Str255 fromView(std::string_view(in.constData(), size_t(in.size())));
    const Str255 fromRaw(reinterpret_cast<const uint8_t*>(in.constData()), size_t(in.size()));
    for (const Str255* s : {&fromBytes, &fromView, &fromRaw}) {
        QCOMPARE(s->Length(), kept.size());
        QCOMPARE(s->IsEmpty(), kept.isEmpty());
        QCOMPARE(s->ToByteArray(), kept);
        if (!kept.isEmpty()) QCOMPARE(s->At(s->Length()), uint8_t(kept.back()));
    }

    // A C string has no zero bytes, so it is made of letters here.
    const std::string text(size_t(size), 'x');
    const Str255 fromText(text.c_str());
    QCOMPARE(fromText.ToByteArray(), QByteArray(kept.size(), 'x'));
}

void TestMyStrings::copyIsIndependent() {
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

void TestMyStrings::byteToHex_data() {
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

void TestMyStrings::byteToHex() {
    QFETCH(int, byte);
    QFETCH(QString, hex);
    QCOMPARE(ByteToHex(uint8_t(byte)), hex);
}

void TestMyStrings::hexDump_data() {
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

void TestMyStrings::hexDump() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, dump);
    QFETCH(QString, dumpWithLen);
    const Str255 s(bytes);
    QCOMPARE(HexDump(s), dump);
    QCOMPARE(HexDumpWithLen(s), dumpWithLen);
    QCOMPARE(HexDump(s).size(), 3 * bytes.size());
    QCOMPARE(HexDumpWithLen(s).size(), 3 * (bytes.size() + 1));
}

QTEST_APPLESS_MAIN(TestMyStrings)
#include "tst_mystrings.moc"
