// The desktop program: the operator window on the gateway, or, without a display, the service.

#include "GatewayMain.h"
#include "GatewayThread.h"
#include "LineWriter.h"
#include "MainWindow.h"
#include "PortDialog.h"
#include "SignalBridge.h"

#include <QApplication>

#include <memory>

namespace {

int RunWindow(int argc, char* argv[], const Settings& settings) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVANE_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    SignalBridge bridge;
    // SIGTERM and SIGINT end the program whatever is up: the port dialog, a message box, the
    // window. Leaving every event loop, the nested ones of modal dialogs too, ends the program
    // where it stands, and a dialog's answer is then not acted upon.
    bool ended = false;
    QObject::connect(&bridge, &SignalBridge::EndAsked, &app, [&ended] {
        ended = true;
        QCoreApplication::exit(0);
    });
    // Port 0 names no device: the operator chooses one before the gateway starts.
    Settings chosen = settings;
    if (chosen.PortNumber == 0 && chosen.Device.isEmpty())
        chosen.Device = SelectPortDialog(nullptr).value_or(QString());
    if (ended) return 0;
    // What the signals did, and the senders refused, go to standard error as they do without
    // a window.
    const std::unique_ptr<LineWriter> err = LineWriter::StandardError();
    // The gateway runs on a thread of its own: nothing the window does (a modal box, a resize,
    // a long log append) delays a write or a reply.
    GatewayThread thread(chosen);
    Gateway* gateway = thread.Get();
    int status = 0;
    {
        MainWindow window(gateway, settings);
        QObject::connect(&window, &MainWindow::Closed, &app, &QApplication::quit,
                         Qt::QueuedConnection);
        QObject::connect(gateway, &Gateway::Notice, &app, [&err](const QString& message) {
            err->Append("quorvane: " + message.toLocal8Bit());
        });
        QObject::connect(&bridge, &SignalBridge::ReloadAsked, gateway,
                         [gateway] { gateway->AnswerReload(QStringLiteral("SIGHUP")); });
        QObject::connect(&bridge, &SignalBridge::FlushAsked, gateway,
                         [gateway] { gateway->AnswerFlush(QStringLiteral("SIGUSR1")); });
        thread.Start();
        window.show();
        status = QApplication::exec();
        // The gateway shuts down before the window that shows it goes.
        thread.Stop();
    }
    return status;
}

} // namespace

int main(int argc, char* argv[]) {
    return GatewayMain(argc, argv, RunWindow);
}
