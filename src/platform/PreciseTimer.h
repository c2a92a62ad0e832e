#pragma once

#include <QObject>

#include <cstdint>
#include <functional>

class QSocketNotifier;
class QTimer;

// A single-shot deadline on the event loop of the thread it lives on, to the microsecond (a
// timer file descriptor on Linux; elsewhere a precise Qt timer, to the millisecond), on the
// same monotonic clock as MonotonicUs.
class PreciseTimer : public QObject {
    Q_OBJECT
public:
    explicit PreciseTimer(QObject* parent = nullptr);
    ~PreciseTimer() override;

    static int64_t NowUs();
    // Calls Expired once at dueUs (at once when it has passed); replaces a pending deadline.
    void StartAt(int64_t dueUs);
    void Stop();

    std::function<void()> Expired;

private:
    void Fire();

    int Fd = -1;
    bool Armed = false;
    QSocketNotifier* Notifier = nullptr;
    QTimer* Fallback = nullptr;
};
