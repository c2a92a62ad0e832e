#pragma once

#include <chrono>
#include <string>

// The serial device on the master side of a pseudo-terminal in raw mode. The slave side stays
// open here too, so the line does not hang up while the gateway closes and reopens it, and so
// the bytes not yet taken by the gateway can be counted.
class PtyDevice {
public:
    PtyDevice();
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    bool IsOpen() const { return Master >= 0; }
    const std::string& Path() const { return SlavePath; }
    int MasterFd() const { return Master; }

    void Write(const std::string& bytes);
    // What the gateway has written, waiting at most timeoutMs for the first byte.
    std::string Read(int timeoutMs);
    // Reads until the bytes read so far (kept in Seen) contain needle; false after timeoutMs.
    bool WaitFor(const std::string& needle, int timeoutMs);
    // Everything read since the last ClearSeen.
    const std::string& Seen() const { return SeenBytes; }
    void ClearSeen() { SeenBytes.clear(); }
    // Bytes written here that the gateway has not read yet.
    int Unread() const;
    // Waits until the gateway has read everything written here (and nothing more arrives).
    bool WaitUntilTaken(int timeoutMs) const;
    // The device vanishes: the master side closes and the gateway's line fails.
    void Vanish();

private:
    int Master = -1;
    int Slave = -1;
    std::string SlavePath;
    std::string SeenBytes;
};
