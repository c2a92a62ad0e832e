#pragma once

// Shared by the window tests: the gateway on a pseudo-terminal with its window, as the desktop
// program builds them; the window's parts by role; the message boxes of its error report; and
// reading the bus while the event loop runs.

#include "Gateway.h"
#include "LogView.h"
#include "MainWindow.h"
#include "Settings.h"
#include "StatusBar.h"

#include "TestPty.h"
#include "Wait.h"

#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>

// Reads and closes every message box that opens (the window's error report) for as long as it
// lives, so a test goes on and checks what the boxes said instead of waiting for an operator.
class MessageBoxes {
public:
    MessageBoxes() {
        Look.setInterval(10);
        QObject::connect(&Look, &QTimer::timeout, [this] { CloseOpenBoxes(); });
        Look.start();
    }

    QStringList Texts;

private:
    void CloseOpenBoxes() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            Texts << box->text();
            box->done(QMessageBox::Ok);
        }
    }

    QTimer Look;
};

// The gateway on the device its command line names (the pseudo-terminal unless told otherwise)
// and its window, built and started in the desktop program's order. What the gateway hands to
// its error report is counted in Errors; the window shows it in a message box (Boxes).
// More arguments follow the device's.
struct WindowRig {
    explicit WindowRig(const QStringList& args = {}, int replyTimeoutMs = 0,
                       const QStringList& more = {})
        : Config(SettingsFor((args.isEmpty() ? QStringList{Pty.Argument()} : args) + more,
                             replyTimeoutMs)),
          TheGateway(Config), Errors(&TheGateway, &Gateway::Error), Window(&TheGateway, Config),
          Listening(TheGateway.Start()) {}

    static Settings SettingsFor(const QStringList& args, int replyTimeoutMs) {
        Settings s = ParseSettings(args).Values;
        if (replyTimeoutMs > 0) s.ReplyTimeoutMs = replyTimeoutMs;
        return s;
    }

    template <class T> T* Part(const char* name) {
        return Window.findChild<T*>(QLatin1String(name));
    }
    LogView* Log() { return Part<LogView>("Log"); }
    StatusBar* Counters() { return Part<StatusBar>("Counters"); }
    const Exchange& Core() const { return TheGateway.Core(); }

    QStringList LogLines() { return Log()->Lines(); }
    qsizetype CountLines(const QString& prefix) {
        const QStringList lines = LogLines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const QString& l) { return l.startsWith(prefix); });
    }
    QStringList Panels() {
        QStringList texts;
        for (int i = 0; i < Counters()->PanelCount(); ++i)
            texts.append(Counters()->PanelText(i));
        return texts;
    }
    QStringList ErrorTexts() const {
        QStringList texts;
        for (const QList<QVariant>& e : Errors)
            texts << e.at(0).toString();
        return texts;
    }

    bool ShowAndWait() {
        Window.show();
        return QTest::qWaitForWindowExposed(&Window, Deadline(10000));
    }
    // Gives the window the keyboard, so that focus really moves between its controls.
    bool Activate() {
        if (!ShowAndWait()) return false;
        Window.activateWindow();
        return QTest::qWaitForWindowActive(&Window, Deadline(10000));
    }

    TestPty Pty;
    const Settings Config;
    Gateway TheGateway;
    QSignalSpy Errors;
    MessageBoxes Boxes;
    MainWindow Window;
    const bool Listening;
};

// What the gateway writes to the bus: n bytes, waited for while the event loop runs (the
// gateway writes from it), or what came within timeoutMs.
inline QByteArray ReadBus(TestPty& pty, int n, int timeoutMs = 10000) {
    QByteArray out;
    WaitUntil(
        [&] {
            out += pty.Read(0);
            return out.size() >= n;
        },
        timeoutMs);
    return out;
}

// Runs action on the first modal dialog that appears, from inside the dialog's own event loop.
inline void OnModalDialog(const std::function<void(QDialog*)>& action) {
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, action] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || qobject_cast<QMessageBox*>(dialog)) return;
        poll->stop();
        poll->deleteLater();
        action(dialog);
    });
    poll->start();
}
