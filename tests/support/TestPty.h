#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <string>

// The serial device on the master side of a pseudo-terminal in raw mode: the gateway, in this
// process or as a child, opens the slave side as its serial port. The slave side stays open
// here too, so the line does not hang up while the gateway closes and reopens it, and so the
// bytes the gateway has not taken yet can be counted.
class TestPty {
public:
    TestPty();
    ~TestPty();
    TestPty(const TestPty&) = delete;
    TestPty& operator=(const TestPty&) = delete;

    // False when the system had no pseudo-terminal to give.
    bool IsOpen() const { return Master >= 0; }
    const std::string& Path() const { return SlavePath; }
    QString DevicePath() const { return QString::fromStdString(SlavePath); }
    // The gateway's "-c" argument for this device.
    QString Argument() const { return QStringLiteral("-c") + DevicePath(); }
    int MasterFd() const { return Master; }

    void Write(QByteArrayView bytes);
    // What the gateway has written, waiting at most timeoutMs for the first byte.
    QByteArray Read(int timeoutMs);
    // Reads until n bytes have arrived or timeoutMs has passed.
    QByteArray ReadExactly(int n, int timeoutMs);
    // Reads until the bytes read so far (Seen) contain needle; false after timeoutMs, stretched
    // by Deadline() (Wait.h).
    bool WaitFor(QByteArrayView needle, int timeoutMs);
    // Everything read since the last ClearSeen.
    const QByteArray& Seen() const { return SeenBytes; }
    void ClearSeen() { SeenBytes.clear(); }
    // Throws away everything waiting, without adding it to Seen.
    void Drain();

    // Bytes written here that the gateway has not read yet; -1 when they cannot be counted.
    int Unread() const;
    // Waits until the gateway has read everything written here (and nothing more arrives), at
    // most timeoutMs stretched by Deadline().
    bool WaitUntilTaken(int timeoutMs) const;
    // The device vanishes: the master side closes and the gateway's line fails.
    void CloseMaster();

private:
    // Whatever is waiting on the master side, after at most timeoutMs for the first byte.
    QByteArray ReadWaiting(int timeoutMs);

    int Master = -1;
    int Slave = -1;
    std::string SlavePath;
    QByteArray SeenBytes;
};

// What the device side receives: n bytes, waiting for them up to timeoutMs while the event loop
// runs (the gateway writes to the port from it), and whatever else follows within a short
// grace.
QByteArray ReadOnMaster(TestPty& pty, int n, int timeoutMs = 10000);
