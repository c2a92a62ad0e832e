// Program entry: the single-instance guard, the application and the operator window.

#include "Quorvane1.h"
#include "platform/ErrorReport.h"
#include "platform/InstanceGuard.h"
#include "platform/LogView.h"
#include "platform/SignalBridge.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char Usage[] =
    "Usage: quorvane [-cN | -c/dev/DEVICE]\n"
    "\n"
    "Gateway between UDP clients (port 3776) and the devices on one RS-485 serial bus.\n"
    "\n"
    "  -cN            serial port N (1..9, then ':' for 10 and so on); port N is /dev/ttyS<N-1>\n"
    "  -c0            choose the serial port in a dialog\n"
    "  -c/dev/DEVICE  use this serial device, for instance -c/dev/ttyUSB0\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Without a display (neither DISPLAY nor WAYLAND_DISPLAY set, or QT_QPA_PLATFORM=offscreen)\n"
    "the gateway runs headless: log lines go to standard output, errors to standard error.\n"
    "SIGTERM or SIGINT shut it down, SIGHUP reopens the serial port and restarts the UDP\n"
    "server, SIGUSR1 flushes the request queue.\n";

bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

bool Headless() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform &&
        (std::strcmp(platform, "offscreen") == 0 || std::strcmp(platform, "minimal") == 0))
        return true;
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    return !EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY");
#else
    return false;
#endif
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quorvane %s\n", QUORVANE_VERSION);
        return 0;
    }

    // Taken before anything of the gateway exists. A gateway already running this instance
    // ends the start silently; a guard that cannot be taken is an error, never mistaken for one.
    const QString instance; // the default instance, until the command line names another
    TInstanceGuard guard;
    const TInstanceGuard::TResult lock = guard.Acquire(instance);
    if (lock.State == TInstanceGuard::TState::Held) return 0;
    if (lock.State == TInstanceGuard::TState::Failed) {
        std::fprintf(stderr, "quorvane: %s\n", qPrintable(lock.Reason));
        return 1;
    }

    const bool headless = Headless();
    if (headless && !EnvSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#ifndef _WIN32
    // A reply to a client that has gone away must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVANE_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    SetHeadlessReports(headless);

    TSignalBridge bridge;
    QStringList args = QApplication::arguments();
    args.removeFirst();
    {
        TForm1 form(args);
        form.DebugLog->EchoToStdout = headless;
        QObject::connect(&form, &TForm1::Closed, &app, &QApplication::quit, Qt::QueuedConnection);
        QObject::connect(&bridge, &TSignalBridge::Received, &form, [&form](int signal) {
#ifndef _WIN32
            switch (signal) {
            case SIGHUP:
                Guarded([&] { form.ComPortSetBtnClick(); });
                Guarded([&] { form.SetServerClick(); });
                break;
            case SIGUSR1:
                form.stoploopClick();
                break;
            default:
                form.close();
            }
#endif
        });
        if (!headless) form.show();
        app.exec();
    }
    guard.Release();
    return 0;
}
