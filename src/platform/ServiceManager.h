#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QTimer;

// What a service manager (systemd) is told when the gateway runs under it: that it is ready,
// how it is doing (a status line), and that its event loop is alive (watchdog pings from a
// timer of the event loop, so an event loop that stalls is noticed and the service restarted).
// Outside a service manager it does nothing.
class ServiceManager : public QObject {
    Q_OBJECT
public:
    explicit ServiceManager(QObject* parent = nullptr);

    // Whether a service manager listens (NOTIFY_SOCKET is set).
    bool Managed() const { return Listening; }
    void Ready();
    void Status(const QString& text);
    void Stopping();

    // Whether standard error goes to the journal, which reads a "<N>" prefix as the line's
    // priority (3 error, 4 warning, 6 info).
    static bool ErrorsToJournal();
    static QByteArray Priority(int level);

private:
    void Notify(const QByteArray& state);

    bool Listening = false;
    QTimer* Watchdog = nullptr;
};
