// The desktop program on a real X display (an Xvfb of the test's own): what it does before its
// window exists. A signal that ends the program must end it while the port dialog of -c0 is up,
// as cleanly as once the window shows.

#include "Processes.h"
#include "Wait.h"

#include <QElapsedTimer>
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
        // -displayfd writes the display number once the server takes clients. It takes the
        // first number whose socket it can make, and a test in a network namespace of its own
        // (tests/isolated) has abstract sockets of its own: every such test finds :0 free. So
        // the server listens on its abstract socket alone, never on /tmp/.X11-unix/X0, which
        // the servers of tests running side by side would take from each other.
        Server.start(
            xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp"), QStringLiteral("-nolisten"), QStringLiteral("unix"),
                   QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("800x600x24")});
        if (!Server.waitForStarted(Deadline(GatewayStartMs))) return;
        WaitUntil([this] { return Server.canReadLine() || Server.state() != QProcess::Running; },
                  GatewayStartMs);
        const QByteArray number = Server.readLine().trimmed();
        if (!number.isEmpty()) Display = QLatin1Char(':') + QString::fromLatin1(number);
    }
    ~XServer() {
        Server.terminate();
        if (!Server.waitForFinished(Deadline(10000))) Server.kill();
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // The names of the windows it shows now, as xwininfo lists them.
    QString Windows() const {
        QProcess info;
        info.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree"),
                                                QStringLiteral("-display"), Display});
        info.waitForFinished(Deadline(10000));
        return QString::fromLocal8Bit(info.readAllStandardOutput());
    }

    // Whether a window named title is shown. Asked at most every 200 ms: each look runs
    // xwininfo, and a test that ran it back to back would keep the X server and a core busy
    // while the program it waits for starts up.
    bool Shows(const QString& title) {
        if (SinceLook.isValid() && !SinceLook.hasExpired(200)) return false;
        SinceLook.start();
        return Windows().contains(QLatin1Char('"') + title + QLatin1Char('"'));
    }

    QString Display;

private:
    QProcess Server;
    QElapsedTimer SinceLook;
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
    XServer x;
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
    // Until the dialog shows, or the program ended without it (it could not reach the display).
    QVERIFY2(WaitUntil([&] { return x.Shows(QStringLiteral("Select Port")) || !gw.Running(); },
                       GatewayStartMs) &&
                 gw.Running(),
             qPrintable(x.Windows() + gw.Err().join(QLatin1Char('\n'))));

    gw.Signal(signal);
    // 0, not 128 + the signal: it ended by itself, not killed by the signal.
    const int status = gw.WaitExit(GatewayStartMs);
    QVERIFY2(status == 0, qPrintable(QStringLiteral("exit status %1, standard error:\n%2")
                                         .arg(status)
                                         .arg(gw.Err().join(QLatin1Char('\n')))));
    // It ended where it stood: no gateway was started for the dialog's empty answer.
    QCOMPARE(gw.Out(), QStringList());
    QCOMPARE(gw.Err(), QStringList());
}

QTEST_GUILESS_MAIN(TestDesktopProcess)
#include "tst_desktop_process.moc"
