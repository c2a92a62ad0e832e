#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT, SIGHUP and SIGUSR1 into a Qt signal on the UI thread. The handler
// itself only writes the signal number into a socket pair.
class TSignalBridge : public QObject {
    Q_OBJECT
public:
    explicit TSignalBridge(QObject* parent = nullptr);
    ~TSignalBridge() override;

signals:
    void Received(int signal);

private:
    void Drain();
    QSocketNotifier* Notifier = nullptr;
};
