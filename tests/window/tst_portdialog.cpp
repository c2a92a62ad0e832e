// The "Select Port" dialog: what it says of each port (the maker, the serial number, the
// /dev/serial/by-id/ link) and what choosing a port names: its by-id link where it has one.

#include "PortDialog.h"

#include "TestPty.h"
#include "WindowFixture.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

class TestPortDialog : public QObject {
    Q_OBJECT
private slots:
    void entryText_data();
    void entryText();
    void byIdLinkOfDevice();
    void dialogNamesTheByIdLink_data();
    void dialogNamesTheByIdLink();
};

namespace {

// A by-id link path, used both as the first port's link and as the choice it should yield.
const char ById[] = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";

} // namespace

void TestPortDialog::entryText_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("maker");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("byId");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("choice");

    // With everything known, the text has three lines: the path with the description in
    // parentheses, then an indented maker and serial, then the indented link. The link is the
    // choice.
    QTest::newRow("a USB adapter: all of it")
        << "FT232R USB UART"
        << "FTDI"
        << "A1B2C3" << ById
        << QStringLiteral("/dev/ttyUSB0  (FT232R USB UART)\n    maker FTDI, serial A1B2C3\n    ") +
               ById
        << ById;
    // Without a serial or link, the second line names the maker alone and no link line follows, so
    // the choice falls back to the device path.
    QTest::newRow("no serial number") << "CP2102"
                                      << "Silicon Labs"
                                      << ""
                                      << ""
                                      << "/dev/ttyUSB0  (CP2102)\n    maker Silicon Labs"
                                      << "/dev/ttyUSB0";
    QTest::newRow("a UART: the path alone") << ""
                                            << ""
                                            << ""
                                            << ""
                                            << "/dev/ttyUSB0"
                                            << "/dev/ttyUSB0";
    // A link with nothing else known adds no maker line, but the link line still shows and still
    // becomes the choice.
    QTest::newRow("a link but nothing known")
        << ""
        << ""
        << "" << ById << QStringLiteral("/dev/ttyUSB0\n    ") + ById << ById;
}

void TestPortDialog::entryText() {
    QFETCH(QString, description);
    QFETCH(QString, maker);
    QFETCH(QString, serial);
    QFETCH(QString, byId);
    QFETCH(QString, text);
    QFETCH(QString, choice);
    // Fields in order: device path, description, maker, serial, by-id link.
    const PortEntry port{QStringLiteral("/dev/ttyUSB0"), description, maker, serial, byId};
    QCOMPARE(PortEntryText(port), text);
    QCOMPARE(PortEntryChoice(port), choice);
}

// The link is found by where it leads, whatever path the device is named by.
void TestPortDialog::byIdLinkOfDevice() {
    TestPty device;
    TestPty other;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("usb-Maker_Adapter_0001-if00-port0"));
    // Besides the device's own link, the folder holds a link to a different device and a dangling
    // one to a missing "gone". ByIdPath must match by target and pass over both.
    QVERIFY(QFile::link(other.DevicePath(), dir.filePath(QStringLiteral("a-other"))));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), dir.filePath(QStringLiteral("b"))));
    QVERIFY(QFile::link(device.DevicePath(), link));

    QCOMPARE(ByIdPath(device.DevicePath(), dir.path()), link);
    QCOMPARE(ByIdPath(other.DevicePath(), dir.path()), dir.filePath(QStringLiteral("a-other")));
    // Named through a link of its own, it is still the same device.
    QTemporaryDir elsewhere;
    const QString alias = elsewhere.filePath(QStringLiteral("bus"));
    QVERIFY(QFile::link(device.DevicePath(), alias));
    QCOMPARE(ByIdPath(alias, dir.path()), link);
    // No link, no folder, no device: nothing.
    QTemporaryDir noLinks;
    QCOMPARE(ByIdPath(device.DevicePath(), noLinks.path()), QString());
    // A folder that does not exist, and then a device that does not exist, each give an empty text
    // rather than an error.
    QCOMPARE(ByIdPath(device.DevicePath(), dir.filePath(QStringLiteral("none"))), QString());
    QCOMPARE(ByIdPath(QStringLiteral("/dev/quorvane-no-such-port"), dir.path()), QString());
}

void TestPortDialog::dialogNamesTheByIdLink_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("chosen");
    // Row 0 has a link, so choosing it names the link; row 1 has none, so it names its device
    // path.
    QTest::newRow("with a link: the link") << 0 << ById;
    QTest::newRow("without: the device") << 1 << "/dev/ttyS0";
}

void TestPortDialog::dialogNamesTheByIdLink() {
    QFETCH(int, row);
    QFETCH(QString, chosen);
    const std::vector<PortEntry> ports{
        {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("FT232R USB UART"), QStringLiteral("FTDI"),
         QStringLiteral("A1B2C3"), QString::fromLatin1(ById)},
        {QStringLiteral("/dev/ttyS0"), QString(), QString(), QString(), QString()},
    };
    QStringList shown;
    // Runs inside the dialog's own event loop once SelectPortDialog opens it. It records each
    // entry's text, selects the row and presses OK. Without the list, shown stays empty and the
    // comparison below fails.
    OnModalDialog([&](QDialog* dialog) {
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("PortList"));
        for (int i = 0; list && i < list->count(); ++i)
            shown << list->item(i)->text();
        if (list) list->setCurrentRow(row);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    // Returns only when the dialog closes, with the chosen name.
    const std::optional<QString> answer = SelectPortDialog(nullptr, ports);
    // The list shows PortEntryText of each port, in the order given.
    QCOMPARE(shown, (QStringList{PortEntryText(ports[0]), PortEntryText(ports[1])}));
    QCOMPARE(answer, std::optional<QString>(chosen));
}

// QTEST_MAIN rather than the GUI-less form, because the test opens a real dialog with widgets.
QTEST_MAIN(TestPortDialog)
#include "tst_portdialog.moc"
