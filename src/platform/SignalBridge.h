#pragma once

#include <QObject>

class QSocketNotifier;

// Turns the process's signals into Qt signals on the thread it lives on: SIGHUP asks for a
// reload, SIGUSR1 for a flush, SIGTERM and SIGINT for the end. The handler only raises a flag
// for its signal and, when no wake-up is pending yet, writes one byte to a pipe; its thread then
// emits each raised signal once. A burst of signals thus costs one pass of the work, and a full
// pipe can never make a signal go missing.
class SignalBridge : public QObject {
    Q_OBJECT
public:
    explicit SignalBridge(QObject* parent = nullptr);
    ~SignalBridge() override;

    // A reply to a client that has gone away must not end the process: writes to a closed pipe
    // or socket fail instead of raising SIGPIPE.
    static void IgnoreBrokenPipe();
    // Catches the signals from now on, before the bridge (or any event loop) exists: one that
    // comes while the program still sets itself up waits in its flag and is emitted at the
    // bridge's first pass, instead of ending the process by the signal's default action.
    static void CatchEarly();
    // Whether SIGTERM or SIGINT has come since the signals were caught and not been emitted
    // yet: a start-up that ends here is as clean as an end the bridge would have asked for.
    static bool EndWaiting();

signals:
    // Each emitted once for the signals that arrived since the last pass, the end last, so the
    // work of the others is done before the gateway shuts down.
    void ReloadAsked();
    void FlushAsked();
    void EndAsked();

private:
    void Drain();
    QSocketNotifier* Notifier = nullptr;
};
