/*
 * Brings the pty master into the Qt event loop: the notifier calls ReadAvailable when the master
 * is readable, which appends to Buffer and emits Arrived. WaitFor runs a local loop that quits on
 * enough bytes or on its timer.
 */
#include "BusDevice.h"

#include "TestPty.h"

#include <QEventLoop>
#include <QTimer>

BusDevice::BusDevice(TestPty& pty) : Pty(pty), Notifier(pty.MasterFd(), QSocketNotifier::Read) {
    connect(&Notifier, &QSocketNotifier::activated, this, &BusDevice::ReadAvailable);
}

void BusDevice::ReadAvailable() {
    const QByteArray bytes = Pty.Read(0);
    // No signal on an empty read, so waiters wake only for new bytes.
    if (bytes.isEmpty()) return;
    Buffer += bytes;
    emit Arrived();
}

bool BusDevice::WaitFor(int n, int timeoutMs) {
    // Bytes already queued before the loop starts are counted at once.
    ReadAvailable();
    if (Buffer.size() >= n) return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &BusDevice::Arrived, &loop, [&] {
        if (Buffer.size() >= n) loop.quit();
    });
    timer.start(timeoutMs);
    loop.exec();
    return Buffer.size() >= n;
}

QByteArray BusDevice::Take(int n, int timeoutMs) {
    // Take returns whatever is buffered even when fewer than n bytes came in time.
    WaitFor(n, timeoutMs);
    QByteArray out;
    out.swap(Buffer);
    return out;
}

void BusDevice::Answer(const QByteArray& bytes) {
    Pty.Write(bytes);
}

void BusDevice::Unplug() {
    // The notifier is disabled before the master closes, so it never watches a closed descriptor.
    Notifier.setEnabled(false);
    Pty.CloseMaster();
}
