/*
 * Stands in for the serial device: bytes written to the master are what the gateway reads from the
 * slave, and every read from the master is appended to SeenBytes, which WaitFor searches. Unread
 * asks the slave how many bytes still wait for the gateway, and WaitUntilTaken polls it until that
 * queue stays empty. Vanish closes only the master; the slave is kept until destruction.
 */
#include "PtyDevice.h"

#include "RawPty.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

PtyDevice::PtyDevice() {
    OpenRawPty(Master, Slave, SlavePath);
}

PtyDevice::~PtyDevice() {
    // Vanish sets Master to -1, so the master is closed once even if Vanish was called before.
    Vanish();
    if (Slave >= 0) ::close(Slave);
}

void PtyDevice::Vanish() {
    if (Master >= 0) ::close(Master);
    Master = -1;
}

void PtyDevice::Write(const std::string& bytes) {
    size_t done = 0;
    // The loop ends when all bytes are written or the master is closed; the master is
    // non-blocking, so a full queue gives EAGAIN and the last branch waits up to 100 ms for room
    // before trying again.
    while (Master >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(Master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // Any other error ends the write with the remaining bytes unsent.
            return;
        } else {
            pollfd p{Master, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

std::string PtyDevice::Read(int timeoutMs) {
    std::string out;
    if (Master < 0) return out;
    pollfd p{Master, POLLIN, 0};
    // Only the wait for the first byte uses timeoutMs; a timeout or poll error gives an empty
    // string.
    if (::poll(&p, 1, timeoutMs) <= 0) return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(Master, buf, sizeof buf);
        // The master is non-blocking, so once its queue is empty read fails with EAGAIN and the
        // loop ends, having drained everything already queued.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    SeenBytes += out;
    return out;
}

bool PtyDevice::WaitFor(const std::string& needle, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The whole accumulated text is searched, so a needle split across two reads, or already
        // read earlier and not cleared, is found.
        if (SeenBytes.find(needle) != std::string::npos) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        Read(int(left.count()));
    }
}

int PtyDevice::Unread() const {
    int n = 0;
    // A missing slave or failed ioctl gives -1, which WaitUntilTaken treats as not empty.
    if (Slave < 0 || ::ioctl(Slave, FIONREAD, &n) != 0) return -1;
    return n;
}

bool PtyDevice::WaitUntilTaken(int timeoutMs) const {
    // Bytes written to the master reach the slave's queue a moment later, from a kernel
    // worker: an empty queue right after a write may only mean they have not arrived yet.
    // So the queue must stay empty for a while.
    constexpr auto Settled = std::chrono::milliseconds(150);
    const auto start = std::chrono::steady_clock::now();
    auto emptySince = start;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (Unread() != 0)
            emptySince = now;
        else if (now - emptySince >= Settled)
            return true;
        // With timeoutMs 100 the queue can never stay empty for the 150 ms of Settled, so the call
        // returns false.
        if (now - start >= std::chrono::milliseconds(timeoutMs)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
