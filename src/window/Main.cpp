// The desktop program: the operator window on the gateway, or, without a display, the service.

#include "GatewayMain.h"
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
    Gateway gateway(chosen);
    MainWindow window(&gateway, settings);
    QObject::connect(&window, &MainWindow::Closed, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&bridge, &SignalBridge::ReloadAsked, &gateway, [&gateway] {
        gateway.ReopenPort();
        gateway.RestartServer();
    });
    QObject::connect(&bridge, &SignalBridge::FlushAsked, &gateway, &Gateway::Flush);
    QObject::connect(&bridge, &SignalBridge::EndAsked, &window, &QWidget::close);
    gateway.Start();
    window.show();
    const int status = QApplication::exec();
    gateway.Stop();
    return status;
}

} // namespace

int main(int argc, char* argv[]) {
    return GatewayMain(argc, argv, RunWindow);
}
