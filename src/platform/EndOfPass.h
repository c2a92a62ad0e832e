#pragma once

#include <QObject>

#include <functional>

// Runs a function once at the end of the current pass of the event loop, however often it is
// asked for during that pass: work that many events of one pass share (showing the log lines
// they appended, handing lines to a writer, showing counters) is done once, and without
// posting an event of its own. Lives on the thread whose loop it follows.
class EndOfPass : public QObject {
    Q_OBJECT
public:
    explicit EndOfPass(std::function<void()> work, QObject* parent = nullptr);

    void Request() { Due = true; }
    bool Requested() const { return Due; }
    // Does the work now if it was asked for.
    void RunNow();

private:
    std::function<void()> Work;
    bool Due = false;
};
