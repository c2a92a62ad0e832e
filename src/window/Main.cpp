// The desktop program: the operator window on the gateway, or, without a display, the service.

#include "GatewayMain.h"
#include "GatewayThread.h"
#include "MainWindow.h"
#include "PortDialog.h"
#include "SignalBridge.h"

#include <QApplication>

namespace {

int RunWindow(int argc, char* argv[], const Settings& settings) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVANE_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    SignalBridge bridge;
    // Port 0 names no device: the operator chooses one before the gateway starts.
    Settings chosen = settings;
    if (chosen.PortNumber == 0 && chosen.Device.isEmpty())
        chosen.Device = SelectPortDialog(nullptr).value_or(QString());
    // The gateway runs on a thread of its own: nothing the window does (a modal box, a resize,
    // a long log append) delays a write or a reply.
    GatewayThread thread(chosen);
    Gateway* gateway = thread.Get();
    int status = 0;
    {
        MainWindow window(gateway, settings);
        QObject::connect(&window, &MainWindow::Closed, &app, &QApplication::quit,
                         Qt::QueuedConnection);
        QObject::connect(&bridge, &SignalBridge::ReloadAsked, gateway, [gateway] {
            gateway->ReopenPort();
            gateway->RestartServer();
        });
        QObject::connect(&bridge, &SignalBridge::FlushAsked, gateway, &Gateway::Flush);
        QObject::connect(&bridge, &SignalBridge::EndAsked, &window, &QWidget::close);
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
