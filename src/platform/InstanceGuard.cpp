#include "InstanceGuard.h"

#ifdef _WIN32
#include <windows.h>

bool TInstanceGuard::Acquire() {
    Handle = CreateMutexA(nullptr, TRUE, "Quorvane");
    if (!Handle) return false;
    return GetLastError() == 0;
}

void TInstanceGuard::Release() {
    if (Handle) CloseHandle(Handle);
    Handle = nullptr;
}

#else
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {
std::string LockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/quorvane.lock";
    return "/tmp/quorvane-" + std::to_string(getuid()) + ".lock";
}
} // namespace

bool TInstanceGuard::Acquire() {
    Fd = ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (Fd < 0) return false;
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(Fd);
        Fd = -1;
        return false;
    }
    return true;
}

void TInstanceGuard::Release() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
}
#endif
