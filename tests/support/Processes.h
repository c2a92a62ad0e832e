#pragma once

// The gateway and its tools as real child processes: the binaries of this build (found through
// QUORVANE_BIN_DIR), started the way people start them, with their standard output and error in
// files that the test reads line by line. Usable with or without an event loop.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

class QTemporaryDir;
class UdpClient;

// How long to wait at most for the gateway to start or to end, before Deadline() (Wait.h)
// stretches it as it does every wait's. Generous: a loaded machine takes many times as long as
// a quiet one, and a test that passes never waits it.
constexpr int GatewayStartMs = 60000;

// $QUORVANE_BIN_DIR/relative, or an empty text when the variable is not set.
QString BuiltBinary(const char* relative);

// The bus timing the suite runs in: "--timing" and QUORVANE_TEST_TIMING when that is set (the
// tests registered NAME_event), nothing for the default.
QStringList TestTimingArguments();

// One program run as a child process. A test that dies takes it along; at the end it is asked
// to end (so a gateway closes its port and lets its lock go), then killed.
class ChildProcess {
public:
    // program: the binary's path; dir: an existing directory for the output files, a
    // temporary directory of its own when empty.
    explicit ChildProcess(const QString& program, const QString& dir = QString());
    virtual ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program with args; false when it cannot be run.
    bool Start(const QStringList& args);
    bool Running() const;
    pid_t Pid() const { return Child; }
    void Signal(int signal) const;
    // Waits for the end: the exit code, 128 + n after signal n, or -1 when it is still running
    // after timeoutMs (stretched by Deadline(), as every wait here).
    int WaitExit(int timeoutMs);

    // Variables set in the child's environment, over those it would have.
    QProcessEnvironment ExtraEnv;
    // When set, standard output goes to this descriptor (a pipe the test holds) instead of the
    // file, so the test decides when the output is read.
    int StdoutFd = -1;

    QString Dir() const { return OutputDir; }
    QString StdoutPath() const { return OutputDir + QStringLiteral("/stdout"); }
    QString StderrPath() const { return OutputDir + QStringLiteral("/stderr"); }
    // The whole lines written so far.
    QStringList Out();
    QStringList Err();
    int CountOut(const std::function<bool(const QString&)>& match);
    // Wait for a line while the event loop runs.
    bool WaitOut(const std::function<bool(const QString&)>& match, int timeoutMs);
    bool WaitErr(const std::function<bool(const QString&)>& match, int timeoutMs);

protected:
    // The environment the program starts with, before ExtraEnv.
    virtual QProcessEnvironment Environment() const;

private:
    struct Lines {
        qint64 Offset = 0;
        QByteArray Partial;
        QStringList Whole;
    };
    static void ReadLines(const QString& path, Lines& lines);

    QString Program;
    std::unique_ptr<QTemporaryDir> OwnDir;
    QString OutputDir;
    pid_t Child = -1;
    // Learnt when the child is reaped, which any look at it may do.
    mutable int ExitCode = -1;
    mutable bool Ended = false;
    Lines OutLines, ErrLines;
};

// quorvane-sim on a pseudo-terminal of its own (or on --device): Device is the path it
// printed on its first line.
class SimProcess : public ChildProcess {
public:
    SimProcess() : ChildProcess(BuiltBinary("tools/sim/quorvane-sim")) {}
    // Starts it with -v and args; true once it has printed its device.
    bool Start(const QStringList& args);
    // Requests it has seen, counted from its -v lines.
    int Requests();
    QString Device;
};

// quorvane-send, run to its end.
class SendProcess : public ChildProcess {
public:
    SendProcess() : ChildProcess(BuiltBinary("tools/send/quorvane-send")) {}
    // The exit code, or -1.
    int Run(const QStringList& args) {
        if (!Start(args)) return -1;
        return WaitExit(30000);
    }
};

// The gateway without a display, with a runtime directory for its single-instance lock (its
// output directory, so it never meets a gateway the user runs, unless one is given to share).
// Run with QUORVANE_TEST_TIMING set, it is given that bus timing unless the test names one.
class GatewayProcess : public ChildProcess {
public:
    // The desktop program, which runs headless here, or the service's (src/quorvaned).
    explicit GatewayProcess(const QString& program = BuiltBinary("src/quorvane"),
                            const QString& dir = QString())
        : ChildProcess(program, dir) {}
    bool Start(const QStringList& args, const QString& runtimeDir = QString());
    QString RuntimeDir() const { return Runtime.isEmpty() ? Dir() : Runtime; }

    // Whether this process has UDP port 3776 (or port) bound, read from /proc: nothing is sent.
    bool Bound(quint16 port = 3776) const;
    // Waits while the event loop runs until start-up is over: the port is bound. The gateway
    // binds it and starts the bus worker in one call on its event loop, so a datagram that
    // arrives from then on is read with the worker running. Says why when it is not.
    bool WaitBound(int timeoutMs, quint16 port = 3776);
    // The same without the event loop. False at once if the gateway reports an error, unless
    // errorsExpected (a device missing at start-up is reported, and the gateway goes on).
    bool WaitReady(int timeoutMs, bool errorsExpected = false);
    // True when the gateway's socket is the only one on port 3776 of this machine; another
    // program on that port would take datagrams meant for the gateway.
    bool OwnsServerPort() const;
    // Its standard error after the line that says what runs, but for the lines that say what a
    // signal (SIGHUP, SIGUSR1) did: the errors.
    QStringList Errors();

    // Resident memory in kB (VmRSS).
    long RssKb() const;
    // CPU time of all threads, and of the UI (main) thread alone, in nanoseconds.
    uint64_t CpuNs() const;
    uint64_t UiThreadCpuNs() const;
    // The inode of the gateway's socket on UDP port, 0 when none.
    unsigned long ServerSocketInode(quint16 port = 3776) const;
    // Sets the receive buffer of that socket, as the gateway's operator could have the system
    // do (the kernel caps it at net.core.rmem_max). False where the socket cannot be reached
    // (a kernel without pidfd_getfd, or tracing other processes forbidden).
    bool SetServerReceiveBuffer(int bytes) const;

protected:
    QProcessEnvironment Environment() const override;

private:
    QString Runtime;
};

// Waits until the single-instance lock that a gateway given runtimeDir takes is free (it
// takes the lock itself, then lets it go again).
bool WaitLockFree(const QString& runtimeDir, int timeoutMs);

// Sends payload from client until the gateway logs it: a datagram that reaches the gateway
// while it is still wiring itself up may be lost, but none after its intake line appeared.
bool SendUntilLogged(GatewayProcess& gw, UdpClient& client, const QByteArray& payload);
// Starts the gateway on the simulator's device; ready once a probe request of its own (from
// a client of its own) has been answered.
bool StartServing(GatewayProcess& gw, const SimProcess& sim, const QString& runtimeDir = QString());

// Exact texts of the gateway's log lines.
QString RequestLine(const char* hexDump); // "<< 127.0.0.1 3777 01 10 20 "
QString BusLine(const char* hexDump);     // ">> 01 10 20 "
bool IsResendLine(const QString& line);   // "*03 01 10 20 "
