#include "ServiceManager.h"

#include <QTimer>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#endif

TServiceManager::TServiceManager(QObject* parent) : QObject(parent) {
    Listening = !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
#ifdef Q_OS_LINUX
    uint64_t usec = 0;
    if (Listening && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        Watchdog = new QTimer(this);
        Watchdog->setInterval(int(std::max<uint64_t>(usec / 2000, 1)));
        connect(Watchdog, &QTimer::timeout, this, [this] { Notify("WATCHDOG=1"); });
        Watchdog->start();
    }
#endif
}

void TServiceManager::Notify(const QByteArray& state) {
#ifdef Q_OS_LINUX
    if (Listening) sd_notify(0, state.constData());
#else
    Q_UNUSED(state);
#endif
}

void TServiceManager::Ready() {
    Notify("READY=1");
}

void TServiceManager::Status(const QString& text) {
    Notify("STATUS=" + text.toUtf8());
}

void TServiceManager::Stopping() {
    Notify("STOPPING=1");
}

bool TServiceManager::ErrorsToJournal() {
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

QByteArray TServiceManager::Priority(int level) {
    return ErrorsToJournal() ? '<' + QByteArray::number(level) + '>' : QByteArray();
}
