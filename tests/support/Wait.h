#pragma once

// Waiting for a state the test needs. WaitUntil runs the event loop as the program does: the
// gateway sends out the log lines and counters of a pass when its event loop is about to wait
// for the next events, and a loop that only polls (QTest::qWait, QTRY_*, processEvents) never
// waits, so they would never come. PollUntil is for callers that have no event loop (the
// benchmarks) or must not let it run (a tight pacing loop).

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>
#include <thread>

// Runs the event loop until done() holds, looking every few milliseconds; false when it still
// does not after timeoutMs. done() is not asked again once it held, so it may take what it
// found (an answer off a connection, say).
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    if (done()) return true;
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
// does not hold after timeoutMs.
inline bool PollUntil(const std::function<bool()>& done, int timeoutMs, int pollUs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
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
