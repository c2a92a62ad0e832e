#pragma once

// The line settings on a real terminal device.

#include "LineSettings.h"

#include <string>
#include <termios.h>

namespace sim {

// Raw bytes without flow control, and line's character framing. termios has no 1.5 stop bits:
// they are set as 2, which a UART sends as 1.5 with 5 data bits.
void SetFraming(termios& t, const LineSettings& line);

// The termios constant for baud, or B0 when there is none.
speed_t SpeedConstant(int baud);

// Puts line on the terminal fd: the framing, and the rate through its constant or else as a
// custom rate. Empty when the device took it all; otherwise what it did not take. Either way
// the simulator paces its replies by line.
std::string ApplyLine(int fd, const LineSettings& line);

} // namespace sim
