// Program entry: the single-instance guard, the application and the operator window.

#include "CommThread.h"
#include "Exchange.h"
#include "MyMsgQueue.h"
#include "Quorvane1.h"
#include "Settings.h"
#include "platform/ErrorReport.h"
#include "platform/InstanceGuard.h"
#include "platform/LineWriter.h"
#include "platform/SerialPort.h"
#include "platform/ServiceManager.h"
#include "platform/SignalBridge.h"
#include "platform/UdpServer.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

bool EnvSet(const char* name) {
    return !qEnvironmentVariableIsEmpty(name);
}

bool Headless() {
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (platform == u"offscreen" || platform == u"minimal") return true;
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    return !EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY");
#else
    return false;
#endif
}

} // namespace

int main(int argc, char* argv[]) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const TSettingsResult parsed = ParseSettings(args);
    if (parsed.Help) {
        std::fputs(qPrintable(SettingsHelp()), stdout);
        return 0;
    }
    if (parsed.Version) {
        std::printf("quorvane %s\n", QUORVANE_VERSION);
        return 0;
    }
    if (!parsed.Error.isEmpty()) {
        std::fprintf(stderr, "quorvane: %s\n\n%s", qPrintable(parsed.Error),
                     qPrintable(SettingsHelp()));
        return 2;
    }
    const TSettings& settings = parsed.Settings;

    // Taken before anything of the gateway exists. A gateway already running this instance
    // ends the start silently; a guard that cannot be taken is an error, never mistaken for one.
    TInstanceGuard guard;
    const TInstanceGuard::TResult lock = guard.Acquire(settings.Instance);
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
    // Without a window the log and the error lines go to standard output and standard error,
    // written on threads of their own: a reader that stalls holds up nothing. A line on standard
    // error says first what runs.
    std::unique_ptr<TLineWriter> out, err;
    if (headless) {
        out = std::make_unique<TLineWriter>(STDOUT_FILENO);
        out->DroppedNote = [](uint64_t n) {
            return "! " + QByteArray::number(qulonglong(n)) +
                   " log lines dropped: standard output did not keep up";
        };
        err = std::make_unique<TLineWriter>(STDERR_FILENO);
        // The journal reads a line's priority from a "<N>" in front of it.
        SetErrorReportHook([&err](const QString& message) {
            err->Append(TServiceManager::Priority(3) + "quorvane: " + message.toLocal8Bit());
        });
        SetWarningReportHook([&err](const QString& message) {
            err->Append(TServiceManager::Priority(4) + "quorvane: " + message.toLocal8Bit());
        });
        QString start = QStringLiteral("quorvane %1 on %2")
                            .arg(QStringLiteral(QUORVANE_VERSION), TForm1::Describe(settings));
        if (!settings.Changed.isEmpty())
            start += QStringLiteral("; set: ") + settings.Changed.join(QLatin1String(", "));
        err->Append(TServiceManager::Priority(6) + start.toLocal8Bit());
    }
    int status = 0;
    {
        TForm1 form(settings, out.get());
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
        // A service manager hears that the gateway is ready once it listens, and how it does.
        TServiceManager service;
        QTimer statusTimer;
        const auto tell = [&] {
            service.Status(
                QStringLiteral("%1 queued, serial port %2, bus %3")
                    .arg(form.Exchange ? form.Exchange->Queue().Count() : 0)
                    .arg(QLatin1String(form.sp->Open() ? "open" : "closed"))
                    .arg(QLatin1String(ExchangeState.BusFree.load() ? "free" : "waiting")));
        };
        if (service.Managed()) {
            QObject::connect(&statusTimer, &QTimer::timeout, &form, tell);
            statusTimer.start(2000);
        }
        if (!headless) {
            form.show();
            tell();
            service.Ready();
            app.exec();
        } else if (form.UDPS->Active()) {
            tell();
            service.Ready();
            app.exec();
        } else {
            // Without its UDP port a service is deaf: end, so its manager can start it again.
            form.close();
            status = 1;
        }
        service.Stopping();
    }
    SetErrorReportHook({});
    SetWarningReportHook({});
    out.reset();
    err.reset();
    guard.Release();
    return status;
}
