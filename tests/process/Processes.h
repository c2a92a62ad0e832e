#pragma once

// The gateway and its tools as real processes: started from the build tree that
// QUORVANE_BIN_DIR names, their output read line by line while the event loop runs.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// How long to wait at most for the gateway to start or to end. Generous: a sanitizer build on
// a loaded machine takes many times as long as usual, and a test that passes never waits it.
constexpr int GatewayStartMs = 60000;

// $QUORVANE_BIN_DIR/relative, or an empty text when the variable is not set.
QString Binary(const char* relative);

// Runs the event loop until cond holds or timeoutMs has passed; whether it held.
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs);

class Proc {
public:
    explicit Proc(const char* relativePath);
    virtual ~Proc();
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    bool Start(const QStringList& args, const QProcessEnvironment& env);
    bool Running() const { return P.state() != QProcess::NotRunning; }
    qint64 Pid() const { return P.processId(); }
    void Signal(int signal);

    // The whole lines written so far.
    QStringList Out();
    QStringList Err();
    int CountOut(const std::function<bool(const QString&)>& match);
    bool WaitOut(const std::function<bool(const QString&)>& match, int timeoutMs);
    bool WaitErr(const std::function<bool(const QString&)>& match, int timeoutMs);

    // Waits for the end; the exit code, or -1 when it did not end in time or was killed.
    int WaitExit(int timeoutMs);

    QProcess P;

private:
    void Pump();
    QByteArray OutBuf, ErrBuf;
    QStringList OutLines, ErrLines;
};

// quorvane-sim on a pseudo-terminal of its own (or on --device): Device is the path it
// printed on its first line.
class Sim : public Proc {
public:
    Sim() : Proc("tools/sim/quorvane-sim") {}
    bool Start(const QStringList& args);
    // Requests it has seen, counted from its -v lines.
    int Requests();
    QString Device;
};

// The gateway without a display, with a runtime directory of its own for the single-instance
// lock (so it never meets a gateway the user runs), unless one is given to share.
class Gateway : public Proc {
public:
    // The desktop program, which runs headless here, or the service's (src/quorvaned).
    explicit Gateway(const char* binary = "src/quorvane") : Proc(binary) {}
    bool Start(const QStringList& args, const QString& runtimeDir = QString());
    // Whether this process has UDP port 3776 bound (read from /proc, so nothing is sent).
    bool Bound(quint16 port = 3776) const;
    // Waits until start-up is over: the port is bound. The gateway binds it and starts the bus
    // worker in one call on its event loop, so a datagram that arrives from then on is read
    // with the worker running.
    bool WaitBound(int timeoutMs, quint16 port = 3776);
    // Its standard error after the line that says what runs.
    QStringList Errors();
    QString RuntimeDir() const { return Runtime.path(); }
    static QProcessEnvironment Environment(const QString& runtimeDir);
    // Variables added to the gateway's environment.
    QProcessEnvironment ExtraEnv;

private:
    QTemporaryDir Runtime;
};

// Waits until the single-instance lock that a gateway given runtimeDir takes is free (it
// takes the lock itself, then lets it go again).
bool WaitLockFree(const QString& runtimeDir, int timeoutMs);

class TestClient;

// Sends payload from client until the gateway logs it: a datagram that reaches the gateway
// while it is still wiring itself up may be lost, but none after its intake line appeared.
bool SendUntilLogged(Gateway& gw, TestClient& client, const QByteArray& payload);
// Starts the gateway on the simulator's device; ready once a probe request of its own (from
// a client of its own) has been answered.
bool StartServing(Gateway& gw, const Sim& sim, const QString& runtimeDir = QString());

// Exact texts of the gateway's log lines.
QString RequestLine(const char* hexDump); // "<< 127.0.0.1 3777 01 10 20 "
QString BusLine(const char* hexDump);     // ">> 01 10 20 "
bool IsResendLine(const QString& line);   // "*03 01 10 20 "
