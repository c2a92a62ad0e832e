#include "PreciseTimer.h"

#include <QSocketNotifier>
#include <QTimer>

#include <chrono>

#ifdef Q_OS_LINUX
#include <sys/timerfd.h>
#include <unistd.h>
#endif

PreciseTimer::PreciseTimer(QObject* parent) : QObject(parent) {
#ifdef Q_OS_LINUX
    // CLOCK_MONOTONIC is the clock of std::chrono::steady_clock on Linux.
    Fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (Fd >= 0) {
        Notifier = new QSocketNotifier(Fd, QSocketNotifier::Read, this);
        connect(Notifier, &QSocketNotifier::activated, this, [this] {
            uint64_t expirations = 0;
            if (::read(Fd, &expirations, sizeof expirations) <= 0) return;
            Armed = false;
            Fire();
        });
        return;
    }
#endif
    Fallback = new QTimer(this);
    Fallback->setSingleShot(true);
    Fallback->setTimerType(Qt::PreciseTimer);
    connect(Fallback, &QTimer::timeout, this, &PreciseTimer::Fire);
}

PreciseTimer::~PreciseTimer() {
#ifdef Q_OS_LINUX
    if (Fd >= 0) ::close(Fd);
#endif
}

int64_t PreciseTimer::NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PreciseTimer::StartAt(int64_t dueUs) {
#ifdef Q_OS_LINUX
    if (Fd >= 0) {
        // A deadline in the past (or 0) would disarm the timer: one microsecond ahead fires at
        // once.
        dueUs = std::max(dueUs, int64_t(1));
        itimerspec spec{};
        spec.it_value.tv_sec = time_t(dueUs / 1000000);
        spec.it_value.tv_nsec = long(dueUs % 1000000) * 1000;
        // Setting it anew also forgets an expiry not yet read.
        ::timerfd_settime(Fd, TFD_TIMER_ABSTIME, &spec, nullptr);
        Armed = true;
        return;
    }
#endif
    const int64_t inUs = dueUs - NowUs();
    Fallback->start(int(std::max<int64_t>((inUs + 999) / 1000, 0)));
}

void PreciseTimer::Stop() {
#ifdef Q_OS_LINUX
    if (Fd >= 0) {
        if (!Armed) return;
        // Disarming also forgets an expiry that passed while the loop was busy elsewhere.
        const itimerspec off{};
        ::timerfd_settime(Fd, 0, &off, nullptr);
        Armed = false;
        return;
    }
#endif
    Fallback->stop();
}

void PreciseTimer::Fire() {
    if (Expired) Expired();
}
