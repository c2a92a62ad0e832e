#pragma once

// Shared by the window tests: error-report capture, log helpers and the device's reply frame.

#include "Quorvane1.h"
#include "platform/ErrorReport.h"
#include "platform/LogView.h"

#include "TestPty.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <memory>

// Catches every error report for as long as it lives; the default report comes back after.
class ReportCatcher {
public:
    ReportCatcher() {
        SetErrorReportHook([this](const QString& message) { Messages.append(message); });
    }
    ~ReportCatcher() { SetErrorReportHook({}); }
    ReportCatcher(const ReportCatcher&) = delete;
    ReportCatcher& operator=(const ReportCatcher&) = delete;

    QStringList Messages;
};

inline QStringList LogLines(TForm1& form) {
    return form.DebugLog->Lines();
}

inline qsizetype CountLines(TForm1& form, const QString& prefix) {
    const QStringList lines = LogLines(form);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const QString& l) { return l.startsWith(prefix); });
}

// A reply frame as a device puts it on the line: SYN, STX, LEN, data.
inline QByteArray DeviceFrame(const QByteArray& data) {
    QByteArray f;
    f.append(char(0x16));
    f.append(char(0x02));
    f.append(char(data.size() + 2));
    f.append(data);
    return f;
}

// The frame as the gateway holds and forwards it (without SYN).
inline QByteArray GatewayFrame(const QByteArray& data) {
    return DeviceFrame(data).mid(1);
}

inline bool ShowAndWait(TForm1& form) {
    form.show();
    return QTest::qWaitForWindowExposed(&form, 10000);
}

// Reads what the gateway writes to the bus while the event loop keeps running: the bus worker
// hands its writes to the UI thread, so a blocking read here would stall them.
inline QByteArray ReadBus(TestPty& pty, int n, int timeoutMs) {
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (out.size() < n && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        out += pty.Read(5);
    }
    return out;
}
