// Which adapter stands at a serial device path: the first USB adapter opened at a path is the one
// the requests are meant for, and a different one found there later is refused, whether the
// operator reopens the port or the port reopens itself. Only an opening that succeeds names the
// adapter: a device that cannot be told apart (a pseudo-terminal, a built-in port) never keeps
// the port from opening and names none, nor does an opening that fails.

#include "SerialPort.h"
#include "TestPty.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <stdexcept>
#include <unistd.h>

namespace {
// Reads of the system's list of serial ports, counted below.
std::atomic<int> PortListReads{0};
} // namespace

// Qt reads the system's list of serial ports through udev, one enumeration of the devices a
// read. This definition stands in front of the library's for the whole process: it counts the
// read and hands it on to the real one.
extern "C" {
struct udev;
struct udev_enumerate;
udev_enumerate* udev_enumerate_new(udev* context) {
    using Real = udev_enumerate* (*)(udev*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "udev_enumerate_new"));
    ++PortListReads;
    return real ? real(context) : nullptr;
}
}

namespace {

// A and B are different models; C is the model of A with another serial number; '-' is a device
// without an identity. A small letter is that adapter with a driver that refuses the line.
std::optional<AdapterId> Adapter(QChar letter) {
    switch (letter.toUpper().toLatin1()) {
    case 'A':
        return AdapterId{0x0403, 0x6001, QStringLiteral("A10K3F2Q")};
    case 'B':
        return AdapterId{0x067b, 0x2303, QString()};
    case 'C':
        return AdapterId{0x0403, 0x6001, QStringLiteral("FT9ZXB07")};
    default:
        return std::nullopt;
    }
}

// Points link at target in one step, as a device manager does when a device comes at a path.
bool Relink(const QString& link, const std::string& target) {
    const std::string path = link.toStdString();
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str());
    return ::symlink(target.c_str(), fresh.c_str()) == 0 &&
           std::rename(fresh.c_str(), path.c_str()) == 0;
}

} // namespace

class TestSerialAdapter : public QObject {
    Q_OBJECT
private slots:
    void reopenedByTheOperator_data();
    void reopenedByTheOperator();
    void reopenedByItself_data();
    void reopenedByItself();
    void sameNodeIsNotLookedUpAgain();
};

void TestSerialAdapter::reopenedByTheOperator_data() {
    // The adapter at the path at each opening, and whether the opening succeeds.
    QTest::addColumn<QString>("adapters");
    QTest::addColumn<QString>("opens");
    QTest::newRow("the same adapter again") << "AA"
                                            << "++";
    QTest::newRow("a different adapter, then the first again") << "ABA"
                                                               << "+-+";
    QTest::newRow("the same model, another serial number") << "AC"
                                                           << "+-";
    QTest::newRow("no identity in between") << "A-B-A"
                                            << "++-++";
    QTest::newRow("no identity at the first opening") << "-AB"
                                                      << "++-";
    // An opening that fails names no adapter, though the adapter was there.
    QTest::newRow("a failed opening, then another adapter") << "aBA"
                                                            << "-+-";
    QTest::newRow("no identity, a failed opening, another adapter") << "-aBA"
                                                                    << "+-+-";
    QTest::newRow("the same adapter after a failed opening") << "aAC"
                                                             << "-+-";
}

void TestSerialAdapter::reopenedByTheOperator() {
    QFETCH(QString, adapters);
    QFETCH(QString, opens);
    TestPty pty;
    QVERIFY(pty.IsOpen());
    SerialPort port;
    port.DevicePath = pty.DevicePath();
    std::optional<AdapterId> present;
    QString asked;
    port.Identify = [&](const QString& device) {
        asked = device;
        return present;
    };
    // The adapter the requests are meant for: the first that opened with an identity.
    std::optional<AdapterId> meant;
    for (qsizetype i = 0; i < adapters.size(); ++i) {
        const QByteArray step = QStringLiteral("opening %1").arg(i + 1).toLatin1();
        present = Adapter(adapters[i]);
        // A pseudo-terminal has no RS-485 direction control: its driver refuses the line.
        port.Line.Rs485 = adapters[i].isLower();
        QString error;
        try {
            port.SetOpen(true);
        } catch (const std::runtime_error& e) {
            error = QString::fromLocal8Bit(e.what());
        }
        QCOMPARE(asked, pty.DevicePath());
        const bool expected = opens[i] == QLatin1Char('+');
        QVERIFY2(error.isEmpty() == expected, step + ": " + error.toLocal8Bit());
        QVERIFY2(port.Open() == expected, step);
        if (expected && !meant) meant = present;
        if (!expected) {
            QVERIFY2(error.contains(pty.DevicePath()), qPrintable(error));
            if (port.Line.Rs485) {
                QVERIFY2(error.contains(QLatin1String("RS-485")), qPrintable(error));
            } else {
                // It names the adapter found and the one the requests are meant for.
                QVERIFY2(meant, step);
                QVERIFY2(error.contains(present->Describe()), qPrintable(error));
                QVERIFY2(error.contains(meant->Describe()), qPrintable(error));
            }
        }
        port.SetOpen(false);
    }
}

void TestSerialAdapter::reopenedByItself_data() {
    QTest::addColumn<bool>("absentAtStart");
    QTest::newRow("there at the start") << false;
    // Nothing at the path names no adapter: the first that opens there by itself is the one.
    QTest::newRow("absent at the start") << true;
}

// The device vanishes and a different adapter comes at its path: the port keeps trying and
// refuses it, says so once (not at every retry), and opens by itself once the first adapter is
// back.
void TestSerialAdapter::reopenedByItself() {
    QFETCH(bool, absentAtStart);
    QTemporaryDir dir;
    const QString link = dir.path() + QStringLiteral("/bus");
    TestPty first, second;
    QVERIFY(first.IsOpen() && second.IsOpen());
    SerialPort port;
    port.DevicePath = link;
    std::optional<AdapterId> present;
    int asked = 0, failures = 0, restored = 0;
    port.Identify = [&](const QString& device) {
        if (device == link) ++asked;
        return present;
    };
    port.OnFailure = [&](const QString&) { ++failures; };
    port.OnRestored = [&] { ++restored; };
    QStringList refusals;
    port.OnRefused = [&](const QString& message) { refusals << message; };
    if (absentAtStart) {
        QVERIFY(Relink(link, dir.path().toStdString() + "/absent"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, port.SetOpen(true));
        QVERIFY(port.Retrying());
    }
    QVERIFY(Relink(link, first.Path()));
    present = Adapter(QLatin1Char('A'));
    if (absentAtStart)
        QTRY_VERIFY_WITH_TIMEOUT(port.Open(), 20000);
    else
        port.SetOpen(true);
    QVERIFY(port.Open());
    const int restoredAtStart = restored;

    first.CloseMaster();
    QTRY_COMPARE_WITH_TIMEOUT(failures, 1, 10000);
    QVERIFY(Relink(link, second.Path()));
    present = Adapter(QLatin1Char('B'));
    const int before = asked;
    QTRY_VERIFY_WITH_TIMEOUT(asked > before + 1, 20000);
    QVERIFY(!port.Open());
    QVERIFY(port.Retrying());
    QCOMPARE(restored, restoredAtStart);
    QCOMPARE(refusals,
             QStringList{QStringLiteral("Serial port %1: a different adapter is there now (%2, "
                                        "not %3); name the adapter by its /dev/serial/by-id/ path")
                             .arg(link, Adapter(QLatin1Char('B'))->Describe(),
                                  Adapter(QLatin1Char('A'))->Describe())});

    present = Adapter(QLatin1Char('A'));
    QTRY_VERIFY_WITH_TIMEOUT(port.Open(), 20000);
    QCOMPARE(restored, restoredAtStart + 1);
    QCOMPARE(port.Write("ok"), QString());
    QCOMPARE(ReadOnMaster(second, 2), QByteArray("ok"));
}

// The default identification reads the system's list of ports, which takes many milliseconds,
// only when the device node at the path is another than the one it identified last: reopening
// the same device costs no read, another device at the path is looked up.
void TestSerialAdapter::sameNodeIsNotLookedUpAgain() {
    QTemporaryDir dir;
    const QString link = dir.path() + QStringLiteral("/bus");
    TestPty first, second;
    QVERIFY(first.IsOpen() && second.IsOpen());
    QVERIFY(Relink(link, first.Path()));
    SerialPort port;
    port.DevicePath = link;

    const int atStart = PortListReads;
    port.SetOpen(true);
    QVERIFY(port.Open());
    const int firstOpening = PortListReads - atStart;
    if (firstOpening == 0) QSKIP("this Qt reads the list of serial ports other than through udev");

    for (int again = 0; again < 3; ++again) {
        port.SetOpen(false);
        port.SetOpen(true);
        QVERIFY(port.Open());
    }
    QCOMPARE(PortListReads - atStart, firstOpening);

    port.SetOpen(false);
    QVERIFY(Relink(link, second.Path()));
    port.SetOpen(true);
    QVERIFY(port.Open());
    QCOMPARE(PortListReads - atStart, 2 * firstOpening);
    port.SetOpen(false);
    port.SetOpen(true);
    QCOMPARE(PortListReads - atStart, 2 * firstOpening);

    // Back to the first device: only the node identified last is remembered.
    port.SetOpen(false);
    QVERIFY(Relink(link, first.Path()));
    port.SetOpen(true);
    QVERIFY(port.Open());
    QCOMPARE(PortListReads - atStart, 3 * firstOpening);
    QCOMPARE(port.Write("ok"), QString());
    QCOMPARE(ReadOnMaster(first, 2), QByteArray("ok"));
}

QTEST_GUILESS_MAIN(TestSerialAdapter)
#include "tst_serialadapter.moc"
