#pragma once

// The exchange's seams as the core's tests play them: a clock and deadline that move only when
// the test moves them, and a serial line that records what was written and holds what has
// arrived until the test lets the receiver read it. Qt Core only.

#include "Exchange.h"
#include "Timer.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <optional>

// Time stands still until the test moves it; a deadline fires when the clock reaches it.
class ManualTimer : public Timer {
public:
    int64_t NowUs() const override { return Now; }
    void StartAt(int64_t dueUs) override {
        Due = dueUs;
        ++Starts;
    }
    void Stop() override { Due.reset(); }

    // Moves the clock to the pending deadline (not back) and fires it; false when none waits.
    bool Fire() {
        if (!Due) return false;
        Now = std::max(Now, *Due);
        Due.reset();
        if (Expired) Expired();
        return true;
    }
    // Moves the clock on by us, firing each deadline on the way at its time.
    void Advance(int64_t us) {
        const int64_t end = Now + us;
        while (Due && *Due <= end)
            Fire();
        Now = std::max(Now, end);
    }
    void AdvanceMs(int64_t ms) { Advance(ms * 1000); }

    int64_t Now = 1000000000;
    std::optional<int64_t> Due;
    // Deadlines set so far.
    int Starts = 0;
};

// The serial line: each write recorded as hex ("01 10 20"); it refuses while Closed (as a closed
// port does) or while Full; bytes that arrive wait in Arrived until the test reads them.
class TestLine : public BusPort {
public:
    bool IsOpen() const override { return !Closed; }
    QString Write(const QByteArray& bytes) override {
        if (Closed) return QStringLiteral("Serial port /dev/test is not open");
        if (Full) return QStringLiteral("Serial port /dev/test: output buffer full");
        Written << QString::fromLatin1(bytes.toHex(' '));
        return {};
    }
    void DiscardInput() override { Arrived.clear(); }

    bool Closed = false;
    bool Full = false;
    QStringList Written;
    QByteArray Arrived;
};

// An exchange on a test line and a test clock, and whether the bus has written since the last
// look (the bus is started at the first look). The tests' rigs build on it.
struct ExchangeOnTestLine {
    explicit ExchangeOnTestLine(Timing timing, QueueOrder order = QueueOrder::Fifo)
        : X(Line, Clock, timing, order) {}

    // Fires the bus's deadline once the clock has reached it.
    void FireDue() {
        for (int i = 0; i < 100 && Clock.Due && *Clock.Due <= Clock.Now; ++i)
            Clock.Fire();
    }
    bool Wrote() {
        if (!X.Running()) X.Start();
        FireDue();
        const bool wrote = Line.Written.size() > Seen;
        Seen = Line.Written.size();
        return wrote;
    }

    ManualTimer Clock;
    TestLine Line;
    Exchange X;
    qsizetype Seen = 0;
};
