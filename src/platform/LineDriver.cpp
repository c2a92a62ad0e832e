#include "LineDriver.h"

#include <cerrno>
#include <system_error>

#ifdef Q_OS_LINUX
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace {

QString SystemMessage(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

// The rate of a termios constant, for a driver that reports no c_ospeed.
unsigned RateOfConstant(tcflag_t constant) {
    static const struct {
        tcflag_t Constant;
        unsigned Rate;
    } rates[] = {{B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
                 {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
                 {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
                 {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
                 {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
                 {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
                 {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
                 {B3500000, 3500000}, {B4000000, 4000000}};
    for (const auto& r : rates)
        if (r.Constant == constant) return r.Rate;
    return 0;
}

} // namespace

bool ReadDriverLine(int fd, DriverLine& held, QString& error) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        error = QStringLiteral("TCGETS2: ") + SystemMessage(errno);
        return false;
    }
    // c_ospeed is the rate the driver set (drivers round to what their clock can make);
    // cfgetospeed could not tell a custom rate (BOTHER) from another.
    held.Baud = t.c_ospeed != 0 ? unsigned(t.c_ospeed) : RateOfConstant(t.c_cflag & CBAUD);
    switch (t.c_cflag & CSIZE) {
    case CS5:
        held.DataBits = 5;
        break;
    case CS6:
        held.DataBits = 6;
        break;
    case CS7:
        held.DataBits = 7;
        break;
    default:
        held.DataBits = 8;
        break;
    }
    const bool odd = (t.c_cflag & PARODD) != 0;
    if ((t.c_cflag & PARENB) == 0)
        held.Parity = 'N';
    else if ((t.c_cflag & CMSPAR) != 0)
        held.Parity = odd ? 'M' : 'S';
    else
        held.Parity = odd ? 'O' : 'E';
    held.StopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
    return true;
}

QString AskLowLatency(int fd) {
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0)
        return QStringLiteral("TIOCGSERIAL: ") + SystemMessage(errno);
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0) return {};
    serial.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &serial) != 0)
        return QStringLiteral("TIOCSSERIAL: ") + SystemMessage(errno);
    return {};
}

QString DeviceGoneCause(int fd) {
    if (fd < 0) return {};
    // A tty that has hung up (a USB adapter pulled out, a pseudo-terminal whose other side
    // closed) answers every request with EIO; one whose device is gone with ENODEV or ENXIO.
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        const int error = errno;
        if (error == EIO || error == ENODEV || error == ENXIO)
            return QStringLiteral("device removed");
        return SystemMessage(error).toLower();
    }
    pollfd line{fd, POLLIN, 0};
    if (::poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLNVAL)) != 0)
        return QStringLiteral("device removed");
    return {};
}

#else
bool ReadDriverLine(int, DriverLine&, QString& error) {
    error = QStringLiteral("the line cannot be read back on this system");
    return false;
}

QString AskLowLatency(int) {
    return QStringLiteral("low latency needs Linux");
}

QString DeviceGoneCause(int) {
    return {};
}
#endif
