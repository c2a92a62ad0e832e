#pragma once

// What the driver of an open serial device holds, and what it is asked beyond the line itself.
// Kept in a file of its own because the kernel's terminal header (termios2, for rates that
// termios has no constant for) clashes with <termios.h>.

#include <QString>

// The line as the driver holds it, read back from the kernel (TCGETS2 on Linux): the rate
// really in effect (a custom one too), the character size, the parity and the stop bits.
struct DriverLine {
    unsigned Baud = 0;
    int DataBits = 8;
    char Parity = 'N'; // N, E, O, M (mark) or S (space)
    int StopBits = 1;  // 1 or 2: termios has no 1.5
};

// Reads the line of the open device fd back; false (with the system's reason in error) when
// the driver does not say.
bool ReadDriverLine(int fd, DriverLine& held, QString& error);

// Asks the driver of fd for low latency (TIOCSSERIAL with ASYNC_LOW_LATENCY). An empty text
// when it took it, otherwise why not ("TIOCSSERIAL: Inappropriate ioctl for device").
QString AskLowLatency(int fd);

// Whether the open device fd has hung up or gone (its driver answers no request any more): the
// cause of a lost line in plain words ("device removed"), or an empty text while it is there.
QString DeviceGoneCause(int fd);
