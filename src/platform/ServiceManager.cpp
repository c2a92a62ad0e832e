#include "ServiceManager.h"

#include <QTimer>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#include <unistd.h>
#endif
// Without libsystemd the gateway runs all the same; a service manager then hears nothing.
#if defined(Q_OS_LINUX) && defined(QUORVANE_HAS_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

ServiceManager::ServiceManager(QObject* parent) : QObject(parent) {
    Listening = !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
#if defined(Q_OS_LINUX) && defined(QUORVANE_HAS_SYSTEMD)
    uint64_t usec = 0;
    if (Listening && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        Watchdog = new QTimer(this);
        Watchdog->setInterval(int(std::max<uint64_t>(usec / 2000, 1)));
        connect(Watchdog, &QTimer::timeout, this, [this] { Notify("WATCHDOG=1"); });
        Watchdog->start();
    }
#endif
}

void ServiceManager::Notify(const QByteArray& state) {
#if defined(Q_OS_LINUX) && defined(QUORVANE_HAS_SYSTEMD)
    if (Listening) sd_notify(0, state.constData());
#else
    Q_UNUSED(state);
#endif
}

void ServiceManager::Ready() {
    Notify("READY=1");
}

void ServiceManager::Status(const QString& text) {
    Notify("STATUS=" + text.toUtf8());
}

void ServiceManager::Stopping() {
    Notify("STOPPING=1");
}

bool ServiceManager::ErrorsToJournal() {
#ifdef Q_OS_LINUX
    // JOURNAL_STREAM names the device and inode of the stream the journal reads; standard
    // error is that stream only if they match.
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    struct stat st = {};
    if (stream.isEmpty() || ::fstat(STDERR_FILENO, &st) != 0) return false;
    return stream ==
           QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
#else
    return false;
#endif
}

QByteArray ServiceManager::Priority(int level) {
    return ErrorsToJournal() ? '<' + QByteArray::number(level) + '>' : QByteArray();
}
