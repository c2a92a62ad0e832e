#pragma once

// Waiting while the event loop runs as it does in the program. The gateway sends out the log
// lines and counters of a pass when its event loop is about to wait for the next events; a loop
// that only polls (QTest::qWait, QTRY_*, processEvents) never waits, so they would never come.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

// Runs the event loop until done() holds, looking every few milliseconds; false when it still
// does not after timeoutMs.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    if (done()) return true;
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer look;
    look.setInterval(2);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done() || elapsed.hasExpired(timeoutMs)) loop.quit();
    });
    look.start();
    loop.exec();
    return done();
}

// Runs the event loop for ms, whatever happens: for checking that something does not happen.
inline void RunLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
