#pragma once

#include <QString>

// Has the driver of the open serial device fd raise RTS while it sends, with the delays given
// (milliseconds), so an RS-485 transceiver's direction follows the data. Throws
// std::runtime_error with the driver's answer when it cannot.
void EnableRs485(int fd, const QString& device, int delayBeforeMs, int delayAfterMs);
