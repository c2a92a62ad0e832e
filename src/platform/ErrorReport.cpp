/*
 * Keeps one hook per kind of report and a Headless flag in file-scope state: a set hook takes
 * every report of its kind, and otherwise errors and warnings go to standard error while Headless
 * holds, which it does until SetHeadlessReports(false).
 */
#include "ErrorReport.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace {
bool Headless = true;
std::function<void(const QString&)> Hook;
std::function<void(const QString&)> WarningHook;
} // namespace

void SetWarningReportHook(std::function<void(const QString&)> hook) {
    WarningHook = std::move(hook);
}

void ReportWarning(const QString& message) {
    if (WarningHook) {
        WarningHook(message);
        return;
    }
    if (!Headless) return;
    std::fprintf(stderr, "quorvane: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
}

void SetHeadlessReports(bool headless) {
    Headless = headless;
}
bool HeadlessReports() {
    return Headless;
}
void SetErrorReportHook(std::function<void(const QString&)> hook) {
    Hook = std::move(hook);
}

void ReportError(const QString& message) {
    if (Hook) {
        Hook(message);
        return;
    }
    // Without a QApplication no message box can be shown, so the line goes to standard error even
    // with a display.
    if (Headless || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
        std::fprintf(stderr, "quorvane: %s\n", message.toLocal8Bit().constData());
        std::fflush(stderr);
        return;
    }
    QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationName(), message);
}

void ReportCurrentException() {
    try {
        // Rethrows the exception in flight, so this must run inside a catch block.
        throw;
    } catch (const std::exception& e) {
        ReportError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ReportError(QStringLiteral("Unknown error"));
    }
}
