#pragma once

#include <QByteArray>
#include <QString>

// A pseudo-terminal pair in raw mode: the gateway opens DevicePath() as its serial port, the
// test plays the device on the master side.
class TestPty {
public:
    TestPty();
    ~TestPty();
    TestPty(const TestPty&) = delete;
    TestPty& operator=(const TestPty&) = delete;

    bool IsOpen() const { return Master >= 0; }
    QString DevicePath() const { return Path; }
    // The gateway's "-c" argument for this device.
    QString Argument() const { return QStringLiteral("-c") + Path; }

    void Write(const QByteArray& bytes);
    // Reads what has arrived within timeoutMs, waiting at most that long for the first byte.
    QByteArray Read(int timeoutMs);
    // Reads until n bytes have arrived or timeoutMs has passed.
    QByteArray ReadExactly(int n, int timeoutMs);
    // Discards everything waiting.
    void Drain();
    // Closes the master side: the device "vanishes" for the gateway.
    void CloseMaster();

    int MasterFd() const { return Master; }

private:
    int Master = -1;
    int Slave = -1;
    QString Path;
};

// What the device side receives: n bytes, waiting for them up to timeoutMs while the event loop
// runs (the gateway writes to the port from it), and whatever else follows within a short
// grace.
QByteArray ReadOnMaster(TestPty& pty, int n, int timeoutMs = 10000);
