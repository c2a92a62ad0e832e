/*
 * Puts LineSettings on a terminal device through termios. ApplyLine reads the current settings,
 * lets SetFraming rewrite the framing on that copy, adds the rate when SpeedConstant has a
 * constant for it and writes it all with tcsetattr; a rate without a constant then goes through
 * SetCustomRate. Last it reads the settings back and reports, rather than fails on, a rate or
 * framing the device did not take.
 */
#include "LineTermios.h"

#include "CustomRate.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace sim {

namespace {

// Every flag SetFraming may set for the framing: it clears them all first, and ApplyLine compares
// exactly these after reading back.
constexpr tcflag_t FramingBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// Anything outside 5 to 7 gets CS8; ParseDataBits lets only 5 to 8 through.
tcflag_t SizeBits(int dataBits) {
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
std::string Refused(const char* what) {
    return std::string(what) + ": " + std::generic_category().message(errno);
}

} // namespace

// cfmakeraw comes first so it cannot undo the flags set after it; the clearing matters because t
// holds the device's earlier settings, and a leftover PARODD would turn Even into Odd.
void SetFraming(termios& t, const LineSettings& line) {
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~tcflag_t(CRTSCTS | FramingBits);
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK);
    t.c_cflag |= SizeBits(line.DataBits);
    if (line.StopBits > 1) t.c_cflag |= CSTOPB;
    switch (line.Par) {
    case Parity::None:
        break;
    case Parity::Odd:
        t.c_cflag |= PARENB | PARODD;
        break;
    case Parity::Even:
        t.c_cflag |= PARENB;
        break;
    case Parity::Mark: // stick parity: PARODD picks a parity bit that is always 1
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case Parity::Space:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    }
}

// Exact rates only: 4801 has no constant and gives B0.
speed_t SpeedConstant(int baud) {
    struct Rate {
        int Baud;
        speed_t Speed;
    };
    static const Rate rates[] = {
        {50, B50},           {75, B75},           {110, B110},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
        {1800, B1800},       {2400, B2400},       {4800, B4800},       {9600, B9600},
        {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
        {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
        {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
        {4000000, B4000000}};
    for (const Rate& r : rates)
        if (r.Baud == baud) return r.Speed;
    return B0;
}

std::string ApplyLine(int fd, const LineSettings& line) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return Refused("cannot read the line settings");
    SetFraming(t, line);
    const speed_t speed = SpeedConstant(line.Baud);
    // Without a constant t keeps the device's old speed here, and the rate is set afterwards.
    if (speed != B0) ::cfsetspeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return Refused("cannot set the line");

    std::string trouble;
    // Done after tcsetattr, so that call's speed bits, copied from the earlier read, cannot
    // overwrite the custom rate.
    if (speed == B0) {
        const unsigned got = SetCustomRate(fd, unsigned(line.Baud));
        // 0 leaves errno from the refused ioctl for Refused to read; a different nonzero rate is
        // reported as the one the line runs at.
        if (got == 0)
            trouble = Refused(("no custom rate of " + std::to_string(line.Baud) + " baud").c_str());
        else if (got != unsigned(line.Baud))
            trouble = "runs at " + std::to_string(got) + " baud, not " + std::to_string(line.Baud);
    }
    // tcsetattr succeeds when any part took: a device without, say, stick parity keeps its own.
    termios now{};
    // Compares only FramingBits; when this read fails, no framing trouble is reported. Two
    // troubles are joined with "; ".
    if (::tcgetattr(fd, &now) == 0 && (now.c_cflag & FramingBits) != (t.c_cflag & FramingBits))
        trouble += std::string(trouble.empty() ? "" : "; ") + "keeps its own framing, not " +
                   Framing(line);
    return trouble;
}

} // namespace sim
