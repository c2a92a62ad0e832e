/*
 * Raw mode is set on the slave, the side the gateway opens by its path, so bytes pass through
 * unchanged with no echo or line handling.
 */
#include "RawPty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

bool OpenRawPty(int& master, int& slave, std::string& slavePath) {
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    slavePath = name;
    return true;
}
