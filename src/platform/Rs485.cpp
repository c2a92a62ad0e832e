/*
 * Switches an open serial descriptor into the kernel's RS-485 mode through the TIOCSRS485 ioctl,
 * so that RTS is raised while sending, with the given delays. When the driver refuses, it throws
 * std::runtime_error carrying errno's text. On systems other than Linux the function always
 * throws.
 */
#include "Rs485.h"

#include <stdexcept>

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <system_error>

void EnableRs485(int fd, const QString& device, int delayBeforeMs, int delayAfterMs) {
    serial_rs485 rs485{};
    rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs485.delay_rts_before_send = __u32(delayBeforeMs);
    rs485.delay_rts_after_send = __u32(delayAfterMs);
    if (::ioctl(fd, TIOCSRS485, &rs485) == 0) return;
    // errno is copied first, because building the message could change it.
    const int error = errno;
    throw std::runtime_error(
        QStringLiteral("Serial port %1: its driver does not do RS-485 direction control "
                       "(TIOCSRS485: %2); leave rs485 off and switch the direction in the adapter")
            .arg(device, QString::fromStdString(std::generic_category().message(error)))
            .toStdString());
}

#else
void EnableRs485(int, const QString& device, int, int) {
    throw std::runtime_error(QStringLiteral("Serial port %1: RS-485 direction control needs Linux")
                                 .arg(device)
                                 .toStdString());
}
#endif
