#pragma once

#include <QString>

#include <exception>
#include <functional>

// The boundary through which every event handler of the gateway is entered: no exception passes
// it into the event loop; the message of one that comes goes to report. True when none came.
template <class F> bool Guarded(F&& handler, const std::function<void(const QString&)>& report) {
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        if (report) report(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        if (report) report(QStringLiteral("Unknown error"));
    }
    return false;
}
