#include "InstanceGuard.h"

namespace {
using TResult = TInstanceGuard::TResult;
using TState = TInstanceGuard::TState;

constexpr int MaxInstanceLength = 64;

bool IsDefault(const QString& instance) {
    return instance.isEmpty() || instance == QLatin1String("default");
}

TResult Failed(const QString& reason) {
    return {TState::Failed, reason};
}

TResult InvalidName(const QString& instance) {
    return Failed(QStringLiteral("invalid instance name \"%1\": use at most %2 letters, digits, "
                                 "'.', '_', '-' or '@'")
                      .arg(instance)
                      .arg(MaxInstanceLength));
}
} // namespace

bool TInstanceGuard::ValidInstanceName(const QString& instance) {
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

TInstanceGuard::TResult TInstanceGuard::Acquire(const QString& instance) {
    Release();
    if (!ValidInstanceName(instance)) return InvalidName(instance);
    const QString name =
        IsDefault(instance) ? QStringLiteral("Quorvane") : QStringLiteral("Quorvane-") + instance;
    Handle = CreateMutexW(nullptr, TRUE, reinterpret_cast<LPCWSTR>(name.utf16()));
    if (!Handle)
        return Failed(
            QStringLiteral("cannot create the mutex %1: error %2").arg(name).arg(GetLastError()));
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {TState::Taken, {}};
    Release();
    return {TState::Held, {}};
}

void TInstanceGuard::Release() {
    if (Handle) CloseHandle(Handle);
    Handle = nullptr;
}

#else
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <system_error>

namespace {

QString Why(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

struct TDir {
    int Fd = -1;
    QString Path;
};

// A directory that only this user can write to, so nobody else can plant or hold the lock
// file in it. $RUNTIME_DIRECTORY is the service's own (systemd lists several with ':', its
// own first); $XDG_RUNTIME_DIR the session's.
TDir OpenPrivateDir() {
    for (const char* variable : {"RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR"}) {
        const QByteArray path = qgetenv(variable).split(':').first();
        if (path.isEmpty()) continue;
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        // Checked on the opened directory, so the path cannot be swapped after the check.
        struct stat st = {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            return {fd, QFile::decodeName(path)};
        ::close(fd);
    }
    return {};
}

TResult LockFile(const TDir& dir, const QString& instance, int& lockFd) {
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
        return {TState::Taken, {}};
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return {TState::Held, {}};
    return Failed(QStringLiteral("cannot lock %1: %2").arg(path, Why(error)));
}

struct TSocketName {
    sockaddr_un Address = {};
    socklen_t Length = 0;
    QString Shown; // as ss(8) shows it: @quorvane/1000/default
};

TSocketName AbstractName(const QString& instance) {
    const QByteArray name = "quorvane/" + QByteArray::number(::geteuid()) + '/' +
                            (IsDefault(instance) ? QByteArray("default") : instance.toLatin1());
    TSocketName s;
    s.Address.sun_family = AF_UNIX;
    // A leading NUL puts the name in the abstract namespace: no file anybody could create
    // first, and the kernel frees the name with the socket.
    std::memcpy(s.Address.sun_path + 1, name.constData(), size_t(name.size()));
    s.Length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    s.Shown = QLatin1Char('@') + QString::fromLatin1(name);
    return s;
}

const sockaddr* Raw(const TSocketName& name) {
    return reinterpret_cast<const sockaddr*>(&name.Address);
}

// Whom the name belongs to. ECONNREFUSED comes back when the holder has just ended, or has
// bound the name but is not listening yet: the caller tries again. The holder never accepts,
// so each question waits in its queue until it ends; after some thousands of refused starts
// the queue is full and a start fails with that reason rather than ending silently.
TResult AskHolder(const TSocketName& name, int& error) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, Raw(name), name.Length) != 0) {
        error = errno;
        if (fd >= 0) ::close(fd);
        // EAGAIN: the holder's queue is full of connections it never accepts.
        return Failed(QStringLiteral("the lock %1 is taken and its holder cannot be asked: %2")
                          .arg(name.Shown, Why(error)));
    }
    ucred peer = {};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    error = known ? 0 : errno;
    ::close(fd);
    if (!known)
        return Failed(
            QStringLiteral("cannot tell who holds the lock %1: %2").arg(name.Shown, Why(error)));
    if (peer.uid == ::geteuid()) return {TState::Held, {}};
    return Failed(QStringLiteral("the lock %1 is held by user %2").arg(name.Shown).arg(peer.uid));
}

// Binding the name takes the lock; listening lets a later start ask who holds it.
TResult LockSocket(const QString& instance, int& lockFd) {
    const TSocketName name = AbstractName(instance);
    for (int attempt = 0;; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Failed(QStringLiteral("cannot create the lock: %1").arg(Why(errno)));
        if (::bind(fd, Raw(name), name.Length) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            lockFd = fd;
            return {TState::Taken, {}};
        }
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE)
            return Failed(
                QStringLiteral("cannot take the lock %1: %2").arg(name.Shown, Why(error)));
        int askError = 0;
        TResult holder = AskHolder(name, askError);
        if (askError != ECONNREFUSED || attempt == 5) return holder;
        QThread::msleep(20);
    }
}

} // namespace

TInstanceGuard::TResult TInstanceGuard::Acquire(const QString& instance) {
    Release();
    if (!ValidInstanceName(instance)) return InvalidName(instance);
    const TDir dir = OpenPrivateDir();
    if (dir.Fd < 0) return LockSocket(instance, Fd);
    TResult result = LockFile(dir, instance, Fd);
    ::close(dir.Fd);
    return result;
}

void TInstanceGuard::Release() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
}
#endif
