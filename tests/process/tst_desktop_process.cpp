// The desktop program on a real X display (an Xvfb of the test's own): what it does before its
// window exists. A signal that ends the program must end it while the port dialog of -c0 is up,
// as cleanly as once the window shows.

#include "Processes.h"
#include "Wait.h"

#include <QStandardPaths>
#include <QTest>

#include <csignal>

namespace {

// An X server for the test alone, on a display number it picks itself.
class XServer {
public:
    XServer() {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty()) return;
        // -displayfd writes the display number once the server takes clients.
        Server.start(xvfb,
                     {QStringLiteral("-displayfd"), QStringLiteral("1"),
                      QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                      QStringLiteral("0"), QStringLiteral("800x600x24")});
        if (!Server.waitForStarted(GatewayStartMs)) return;
        WaitUntil([this] { return Server.canReadLine() || Server.state() != QProcess::Running; },
                  GatewayStartMs);
        const QByteArray number = Server.readLine().trimmed();
        if (!number.isEmpty()) Display = QLatin1Char(':') + QString::fromLatin1(number);
    }
    ~XServer() {
        Server.terminate();
        if (!Server.waitForFinished(10000)) Server.kill();
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // The names of the windows it shows now, as xwininfo lists them.
    QString Windows() const {
        QProcess info;
        info.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree"),
                                                QStringLiteral("-display"), Display});
        info.waitForFinished(10000);
        return QString::fromLocal8Bit(info.readAllStandardOutput());
    }

    QString Display;

private:
    QProcess Server;
};

} // namespace

class TestDesktopProcess : public QObject {
    Q_OBJECT
private slots:
    void signalDuringPortDialogEnds_data();
    void signalDuringPortDialogEnds();
};

void TestDesktopProcess::signalDuringPortDialogEnds_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// quorvane -c0 asks for a port before the gateway starts; an operator or a session that ends
// meanwhile must not leave the dialog up, nor have the program killed by the signal.
void TestDesktopProcess::signalDuringPortDialogEnds() {
    QFETCH(int, signal);
    if (QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
        QSKIP("xwininfo (x11-utils) is not installed");
    const XServer x;
    if (x.Display.isEmpty()) QSKIP("no X server (Xvfb) could be started");
    GatewayProcess gw;
    gw.ExtraEnv.insert(QStringLiteral("DISPLAY"), x.Display);
    gw.ExtraEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The X keyboard library reads a keymap name that is not NUL-terminated with strndup, which
    // the sanitizer build's strict string checks report as an overflow; they stay on elsewhere.
    if (const QString asan = qEnvironmentVariable("ASAN_OPTIONS"); !asan.isEmpty())
        gw.ExtraEnv.insert(QStringLiteral("ASAN_OPTIONS"),
                           asan + QStringLiteral(":strict_string_checks=0"));
    QVERIFY(gw.Start({QStringLiteral("-c0")}));
    QVERIFY2(WaitUntil([&] { return x.Windows().contains(QLatin1String("\"Select Port\"")); },
                       GatewayStartMs),
             qPrintable(x.Windows() + gw.Err().join(QLatin1Char('\n'))));

    gw.Signal(signal);
    // 0, not 128 + the signal: it ended by itself, not killed by the signal.
    QCOMPARE(gw.WaitExit(GatewayStartMs), 0);
    // It ended where it stood: no gateway was started for the dialog's empty answer.
    QCOMPARE(gw.Out(), QStringList());
    QCOMPARE(gw.Err(), QStringList());
}

QTEST_GUILESS_MAIN(TestDesktopProcess)
#include "tst_desktop_process.moc"
