#include "GatewayMain.h"

#include "Display.h"
#include "Gateway.h"
#include "InstanceGuard.h"
#include "LineWriter.h"
#include "ServiceManager.h"
#include "SignalBridge.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <utility>

namespace {

QByteArray ErrorLine(int priority, const QString& message) {
    // The journal reads a line's priority from a "<N>" in front of it.
    return ServiceManager::Priority(priority) + "quorvane: " + message.toLocal8Bit();
}

const QString HeadlessNoDeviceText =
    QStringLiteral("Port 0 asks for a port in a dialog, which needs a display; name the device "
                   "instead, for instance -c/dev/ttyUSB0");

// What runs: the version, the device and its line (described: as the driver holds it once the
// port is open), the UDP address and port, and the settings that differ from the defaults.
QString StartLine(const Settings& settings, const QString& described) {
    QString start =
        QStringLiteral("quorvane %1 on %2").arg(QStringLiteral(QUORVANE_VERSION), described);
    if (!settings.Changed.isEmpty())
        start += QStringLiteral("; set: ") + settings.Changed.join(QLatin1String(", "));
    return start;
}

} // namespace

int GatewayMain(int argc, char* argv[], const WindowRun& window) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // Caught before the settings are read: a SIGTERM or SIGINT that comes while a long file is
    // read ends the start cleanly with status 0, as one that comes later does.
    SignalBridge::IgnoreBrokenPipe();
    SignalBridge::CatchEarly();
    const SettingsResult parsed = ParseSettings(args);
    if (SignalBridge::EndWaiting()) return 0;
    // The service's program names itself, and leaves out what only the window does.
    if (parsed.Help) {
        std::fputs(qPrintable(SettingsHelp(bool(window))), stdout);
        return 0;
    }
    if (parsed.Version) {
        std::printf("%s %s\n", window ? "quorvane" : "quorvaned", QUORVANE_VERSION);
        return 0;
    }
    // One line says what is wrong; --help has the rest.
    if (!parsed.Error.isEmpty()) {
        std::fprintf(stderr, "quorvane: %s\n", qPrintable(parsed.Error));
        return 2;
    }
    for (const QString& warning : parsed.Warnings)
        std::fprintf(stderr, "quorvane: %s\n", qPrintable(warning));
    const Settings& settings = parsed.Values;
    // Without a window nobody can choose the port that port 0 leaves open: a gateway that ran
    // on would only say, at every resend, that no port is open.
    const bool windowed = window && DisplayAvailable();
    if (!windowed && settings.PortNumber == 0 && settings.Device.isEmpty()) {
        std::fprintf(stderr, "%s\n", ErrorLine(3, HeadlessNoDeviceText).constData());
        return 2;
    }
    // What would run, said as the start would say it, before anything is opened or locked.
    if (parsed.Check) {
        std::printf("%s\n", qPrintable(StartLine(settings, Gateway::Describe(settings))));
        return 0;
    }

    // Taken before anything of the gateway exists. A gateway already running this instance
    // ends the start with status 0 and a line that says so; a guard that cannot be taken is an
    // error, never mistaken for one.
    InstanceGuard guard;
    const InstanceGuard::Result lock = guard.Acquire(settings.Instance);
    if (lock.Got == InstanceGuard::Outcome::Held) {
        std::fprintf(stderr, "%s\n", ErrorLine(5, lock.Reason).constData());
        return 0;
    }
    if (lock.Got == InstanceGuard::Outcome::Failed) {
        std::fprintf(stderr, "quorvane: %s\n", qPrintable(lock.Reason));
        return 1;
    }
    // From here on the process is the instance: a SIGTERM that comes while it still sets itself
    // up (connects to the display, asks for a port) ends it as cleanly as one that comes later.
    if (windowed) return window(argc, argv, settings);
    return RunService(argc, argv, settings);
}

int RunService(int argc, char* argv[], const Settings& settings) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quorvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVANE_VERSION));
    SignalBridge bridge;
    // The log and the error lines go to standard output and standard error, written on threads
    // of their own: a reader that stalls holds up nothing. A line on standard error says first
    // what runs, with the line as the driver holds it: it is written once the port has been
    // opened, and what the start had to say before waits for it.
    const std::unique_ptr<LineWriter> out = LineWriter::StandardOutput();
    out->DroppedNote = [](uint64_t n) {
        return "! " + QByteArray::number(qulonglong(n)) +
               " log lines dropped: standard output did not keep up";
    };
    const std::unique_ptr<LineWriter> err = LineWriter::StandardError();
    QList<QByteArray> early;
    bool started = false;
    const auto error = [&err, &early, &started](const QByteArray& line) {
        if (started)
            err->Append(line);
        else
            early << line;
    };

    int status = 0;
    {
        Gateway gateway(settings);
        gateway.NoDeviceText = HeadlessNoDeviceText;
        gateway.EndOnRefusedLine = true;
        // The lines come once a pass, at its end, possibly after the writer's own end-of-pass
        // hand-over has run: handed over at once, they do not wait for the next event.
        QObject::connect(&gateway, &Gateway::LogLines, [&out](const QStringList& lines) {
            for (const QString& line : lines)
                out->Append(line.toLocal8Bit());
            out->HandOver();
        });
        QObject::connect(&gateway, &Gateway::Error,
                         [&error](const QString& message) { error(ErrorLine(3, message)); });
        QObject::connect(&gateway, &Gateway::Warning,
                         [&error](const QString& message) { error(ErrorLine(4, message)); });
        QObject::connect(&gateway, &Gateway::Notice,
                         [&error](const QString& message) { error(ErrorLine(5, message)); });
        QObject::connect(&bridge, &SignalBridge::ReloadAsked, &gateway,
                         [&gateway] { gateway.AnswerReload(QStringLiteral("SIGHUP")); });
        QObject::connect(&bridge, &SignalBridge::FlushAsked, &gateway,
                         [&gateway] { gateway.AnswerFlush(QStringLiteral("SIGUSR1")); });
        QObject::connect(&bridge, &SignalBridge::EndAsked, &app, &QCoreApplication::quit);
        // Without its UDP port a service is deaf, and without the metrics asked for it is
        // unseen: it ends, so its manager can start it again.
        const bool running = gateway.Start();
        // A line the driver does not hold ends the start as a bad setting does: with the one
        // line that says what is wrong, and no start line of what does not run.
        if (!gateway.LineRefused())
            err->Append(ServiceManager::Priority(6) +
                        StartLine(settings, gateway.DescribeNow()).toLocal8Bit());
        started = true;
        for (const QByteArray& line : std::exchange(early, {}))
            err->Append(line);
        if (running)
            QCoreApplication::exec();
        else
            status = gateway.LineRefused() ? 2 : 1;
        gateway.Stop();
    }
    return status;
}
