#pragma once

#include <QString>

#include <functional>

// The default error report: a modal message box when the gateway shows a window, one line on
// standard error when it runs without one.
void ReportError(const QString& message);

// Whether reports go to standard error instead of a message box (no display).
void SetHeadlessReports(bool headless);
bool HeadlessReports();

// Replaces the report (tests watch it); an empty function restores the default.
void SetErrorReportHook(std::function<void(const QString&)> hook);

// Something the operator should hear of that needs no answer (a reply that could not be sent,
// caused by a remote sender): one line on standard error without a window; nothing more with
// one, where the log shows it.
void ReportWarning(const QString& message);
void SetWarningReportHook(std::function<void(const QString&)> hook);

// The boundary through which every event handler is entered: no exception passes it; the
// message goes to the default error report.
template <class F> void Guarded(F&& handler);

void ReportCurrentException();

template <class F> void Guarded(F&& handler) {
    try {
        handler();
    } catch (...) {
        ReportCurrentException();
    }
}
