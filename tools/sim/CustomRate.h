#pragma once

// A rate that termios has no constant for, set through the kernel's termios2 (BOTHER). Kept in
// a file of its own because the kernel's terminal header clashes with <termios.h>.

namespace sim {

// Sets fd's input and output rate to baud, keeping the rest of its settings. Returns the rate
// the driver reports afterwards (it may round), or 0 when the driver refuses (errno says why).
unsigned SetCustomRate(int fd, unsigned baud);

} // namespace sim
