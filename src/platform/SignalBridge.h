#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT, SIGHUP and SIGUSR1 into a Qt signal on the UI thread. The handler
// only raises a flag for its signal and, when no wake-up is pending yet, writes one byte to
// a pipe; the UI thread then emits each raised signal once. A burst of signals thus costs
// one pass of the work, and a full pipe can never make a signal go missing.
class TSignalBridge : public QObject {
    Q_OBJECT
public:
    explicit TSignalBridge(QObject* parent = nullptr);
    ~TSignalBridge() override;

signals:
    // Emitted once for each signal that arrived since the last pass; SIGTERM and SIGINT
    // come last, so the work of the others is done before the gateway shuts down.
    void Received(int signal);

private:
    void Drain();
    QSocketNotifier* Notifier = nullptr;
};
