/*
 * Sets a baud rate that has no termios constant: both directions' CBAUD bits are replaced by
 * BOTHER and the rate goes into c_ispeed and c_ospeed, then is read back.
 */
#include "CustomRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace sim {

unsigned SetCustomRate(int fd, unsigned baud) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return 0;
    t.c_cflag &= ~tcflag_t(CBAUD | CBAUD << IBSHIFT);
    t.c_cflag |= BOTHER | BOTHER << IBSHIFT;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (::ioctl(fd, TCSETS2, &t) != 0 || ::ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

} // namespace sim
