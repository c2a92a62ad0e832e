#include "InstanceGuard.h"

namespace {
using Result = InstanceGuard::Result;
using Outcome = InstanceGuard::Outcome;

constexpr int MaxInstanceLength = 64;

bool IsDefault(const QString& instance) {
    return instance.isEmpty() || instance == QLatin1String("default");
}

Result Failed(const QString& reason) {
    return {Outcome::Failed, reason};
}

Result InvalidName(const QString& instance) {
    return Failed(QStringLiteral("invalid instance name \"%1\": use at most %2 letters, digits, "
                                 "'.', '_', '-' or '@'")
                      .arg(instance)
                      .arg(MaxInstanceLength));
}
} // namespace

bool InstanceGuard::ValidInstanceName(const QString& instance) {
    if (instance.size() > MaxInstanceLength) return false;
    for (QChar c : instance) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-' || u == '@';
        if (!ok) return false;
    }
    return true;
}

#ifdef _WIN32
#include <windows.h>

InstanceGuard::Result InstanceGuard::Acquire(const QString& instance) {
    Release();
    if (!ValidInstanceName(instance)) return InvalidName(instance);
    const QString name =
        IsDefault(instance) ? QStringLiteral("Quorvane") : QStringLiteral("Quorvane-") + instance;
    Handle = CreateMutexW(nullptr, TRUE, reinterpret_cast<LPCWSTR>(name.utf16()));
    if (!Handle)
        return Failed(
            QStringLiteral("cannot create the mutex %1: error %2").arg(name).arg(GetLastError()));
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {Outcome::Taken, {}};
    Release();
    return {Outcome::Held,
            QStringLiteral("instance \"%1\" already runs (mutex %2); this start "
                           "ends and leaves it alone")
                .arg(IsDefault(instance) ? QStringLiteral("default") : instance, name)};
}

void InstanceGuard::Release() {
    if (Handle) CloseHandle(Handle);
    Handle = nullptr;
}

#else
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace {

QString Why(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

// An open directory and the path it was opened by, for the reasons given.
struct PrivateDir {
    int Fd = -1;
    QString Path;
};

// Whether the opened directory belongs to this user and nobody else may write to it, so that
// nobody else can plant, hold or swap what is in it. Checked on the open directory, so the
// path cannot be swapped after the check.
bool Private(int fd) {
    struct stat st = {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory at path (relative to at) if it is private; otherwise none. With make, a
// missing one is made first, for this user alone. A symbolic link is followed only in a path
// that the user gave, not in one found below it.
PrivateDir OpenPrivate(int at, const QByteArray& path, bool make = false) {
    if (make) ::mkdirat(at, path.constData(), 0700); // an existing one is checked as any other
    const int follow = at == AT_FDCWD ? 0 : O_NOFOLLOW;
    const int fd = ::openat(at, path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
    if (fd < 0) return {};
    if (Private(fd)) return {fd, QFile::decodeName(path)};
    ::close(fd);
    return {};
}

// The directory below dir, if it is private; dir is closed either way.
PrivateDir Below(const PrivateDir& dir, const QByteArray& name, bool make) {
    if (dir.Fd < 0) return {};
    PrivateDir below = OpenPrivate(dir.Fd, name, make);
    ::close(dir.Fd);
    if (below.Fd >= 0) below.Path = dir.Path + QLatin1Char('/') + below.Path;
    return below;
}

QByteArray Absolute(const char* variable) {
    const QByteArray path = qgetenv(variable);
    return path.startsWith('/') ? path : QByteArray();
}

// The user's runtime directories: $RUNTIME_DIRECTORY is the service's own (systemd lists
// several with ':', its own first), $XDG_RUNTIME_DIR the session's, and <root>/<uid> the one
// the system keeps for every user with a session, for a start outside one (cron, su, ssh).
PrivateDir OpenRuntimeDir(const QString& userRuntimeRoot) {
    for (const char* variable : {"RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR"}) {
        const QByteArray path = qgetenv(variable).split(':').first();
        if (path.isEmpty()) continue;
        if (PrivateDir dir = OpenPrivate(AT_FDCWD, path); dir.Fd >= 0) return dir;
    }
    if (userRuntimeRoot.isEmpty()) return {};
    return OpenPrivate(AT_FDCWD,
                       QFile::encodeName(userRuntimeRoot) + '/' + QByteArray::number(::geteuid()));
}

// Else the user's state directory ($XDG_STATE_HOME, else ~/.local/state) holds a directory
// "quorvane" of its own. Nothing is made but in a directory already found private, so nobody
// else can have a directory of theirs taken, nor move ours away to have a second one made.
PrivateDir OpenStateDir() {
    PrivateDir state;
    if (const QByteArray base = Absolute("XDG_STATE_HOME"); !base.isEmpty()) {
        state = OpenPrivate(AT_FDCWD, base);
    } else if (const QByteArray home = Absolute("HOME"); !home.isEmpty()) {
        state = Below(Below(OpenPrivate(AT_FDCWD, home), ".local", true), "state", true);
    }
    return Below(state, "quorvane", true);
}

// The lock names the process that holds it, so a second start can say which one runs.
void WritePid(int fd) {
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
        const ssize_t n = ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
}

// The holder's process number, if the lock names one.
QString ReadPid(int fd) {
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    const QByteArray pid = QByteArray(text, n).trimmed();
    bool ok = false;
    return pid.toLongLong(&ok) > 0 && ok ? QString::fromLatin1(pid) : QString();
}

Result LockFile(const PrivateDir& dir, const QString& instance, int& lockFd) {
    const QString name = IsDefault(instance) ? QStringLiteral("quorvane.lock")
                                             : QStringLiteral("quorvane-%1.lock").arg(instance);
    const QString path = dir.Path + QLatin1Char('/') + name;
    const int fd = ::openat(dir.Fd, name.toLatin1().constData(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return Failed(QStringLiteral("cannot open the lock %1: %2").arg(path, Why(errno)));
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Failed(QStringLiteral("cannot use the lock %1: not a regular file").arg(path));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lockFd = fd;
        WritePid(fd);
        return {Outcome::Taken, {}};
    }
    const int error = errno;
    if (error == EWOULDBLOCK) {
        const QString pid = ReadPid(fd);
        ::close(fd);
        return {Outcome::Held,
                QStringLiteral("instance \"%1\" already runs%2 (lock %3); this "
                               "start ends and leaves it alone")
                    .arg(IsDefault(instance) ? QStringLiteral("default") : instance,
                         pid.isEmpty() ? QString() : QStringLiteral(" as PID ") + pid, path)};
    }
    ::close(fd);
    return Failed(QStringLiteral("cannot lock %1: %2").arg(path, Why(error)));
}

} // namespace

InstanceGuard::Result InstanceGuard::Acquire(const QString& instance) {
    Release();
    if (!ValidInstanceName(instance)) return InvalidName(instance);
    PrivateDir dir = OpenRuntimeDir(UserRuntimeRoot);
    if (dir.Fd < 0) dir = OpenStateDir();
    // Anywhere else another user could take the name first, or plant the lock.
    if (dir.Fd < 0)
        return Failed(QStringLiteral("no private directory for the instance lock: set "
                                     "XDG_RUNTIME_DIR to a directory only you can write to"));
    Result result = LockFile(dir, instance, Fd);
    ::close(dir.Fd);
    return result;
}

void InstanceGuard::Release() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
}
#endif
