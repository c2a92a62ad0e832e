#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

class TestPty;

// The device at the far end of the serial bus, on the master side of a pseudo-terminal. It
// collects what the gateway writes as the event loop delivers it, so a gateway on the same event
// loop goes on with its work (serial writes, replies, log lines) while a test waits for the bus.
class BusDevice : public QObject {
    Q_OBJECT
public:
    explicit BusDevice(TestPty& pty);

    // What the gateway has written since the last Take.
    const QByteArray& Received() const { return Buffer; }
    // Runs the event loop until at least n bytes have come or timeoutMs has passed.
    bool WaitFor(int n, int timeoutMs);
    // Waits for n bytes as WaitFor does, then hands out everything received and forgets it.
    QByteArray Take(int n, int timeoutMs);
    void Answer(const QByteArray& bytes);
    // Pulls the plug: the master side closes and the gateway's port loses its device.
    void Unplug();

signals:
    void Arrived();

private:
    void ReadAvailable();

    TestPty& Pty;
    QSocketNotifier Notifier;
    QByteArray Buffer;
};
