#pragma once

// Waiting for a state the test needs. WaitUntil runs the event loop as the program does: the
// gateway sends out the log lines and counters of a pass when its event loop is about to wait
// for the next events, and a loop that only polls (QTest::qWait, QTRY_*, processEvents) never
// waits, so they would never come. PollUntil is for callers that have no event loop (the
// benchmarks) or must not let it run (a tight pacing loop).
//
// A deadline given to them is what a plain build on a quiet machine meets with a wide margin;
// Deadline() stretches it for the build and the machine the suite runs on, so that the numbers
// in the tests stay those of the quiet case. A wait that passes never waits its deadline out, so
// stretching it costs nothing then.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <thread>

// How many times longer than on a quiet machine a plain build may take for what a test waits
// for: QUORVANE_TEST_PATIENCE when it is set to a positive whole number (a slower machine, a
// debugger, valgrind), else 1. A sanitizer build runs every program several times slower and
// starts each far slower still, so it counts three times that.
inline int Patience() {
    static const int patience = [] {
        bool ok = false;
        const int asked = qEnvironmentVariableIntValue("QUORVANE_TEST_PATIENCE", &ok);
        int p = ok && asked > 0 ? asked : 1;
#if defined(__SANITIZE_ADDRESS__)
        p *= 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
        p *= 3;
#endif
#endif
        return p;
    }();
    return patience;
}

// The deadline for a wait that takes at most quietMs on a quiet machine in a plain build.
inline int Deadline(int quietMs) {
    const long long ms = static_cast<long long>(quietMs) * Patience();
    return ms > 24LL * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(ms);
}

// Runs the event loop until done() holds, looking every few milliseconds; false when it still
// does not after timeoutMs. done() is not asked again once it held, so it may take what it
// found (an answer off a connection, say). timeoutMs is stretched by Deadline().
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    if (done()) return true;
    timeoutMs = Deadline(timeoutMs);
    QElapsedTimer elapsed;
    elapsed.start();
    bool held = false;
    QEventLoop loop;
    QTimer look;
    look.setInterval(2);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        // Not asked again while it is being asked: done() may wait in a loop of its own.
        look.stop();
        held = done();
        if (held || elapsed.hasExpired(timeoutMs))
            loop.quit();
        else
            look.start();
    });
    look.start();
    loop.exec();
    return held;
}

// Looks at done() every pollUs microseconds without running the event loop; false when it still
// does not hold after timeoutMs, stretched by Deadline().
inline bool PollUntil(const std::function<bool()>& done, int timeoutMs, int pollUs = 5000) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Deadline(timeoutMs));
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
    }
    return true;
}

// Runs the event loop for ms, whatever happens: for checking that something does not happen.
inline void RunLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
