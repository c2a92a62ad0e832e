#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The gateway binary run headless as a child process on a serial device of the caller's
// choosing, with its own runtime directory (so its single-instance lock never meets another
// gateway's) and its standard output and error in files of that directory.
class GatewayProcess {
public:
    // binary: path of the gateway; device: the serial device path given as "-c<device>";
    // dir: an existing directory for the lock and the output files.
    GatewayProcess(std::string binary, std::string device, std::string dir);
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    // Variables set in the child's environment ("NAME=value"), over those inherited.
    std::vector<std::string> ExtraEnv;
    // Arguments after the device's "-c<path>".
    std::vector<std::string> Args;
    // When set, standard output goes to this descriptor (a pipe the test holds) instead of the
    // file, so the test decides when the gateway's log is read.
    int StdoutFd = -1;

    bool Start();
    // True once start-up has finished: UDP port 3776 is bound by this process (its bus worker
    // starts in the same step). False at once if the gateway reports an error, unless
    // errorsExpected (a device missing at start-up is reported, and the gateway goes on).
    bool WaitReady(int timeoutMs, bool errorsExpected = false);
    // True when the gateway's socket is the only one on port 3776 of this machine; another
    // program on that port would take datagrams meant for the gateway.
    bool OwnsServerPort() const;

    pid_t Pid() const { return Child; }
    bool Running();
    void Signal(int signal) const;
    // The exit code (128 + n after signal n), or nothing when it is still running at the end.
    std::optional<int> WaitExit(int timeoutMs);

    std::string StdoutPath() const { return Dir + "/stdout"; }
    std::string StderrPath() const { return Dir + "/stderr"; }
    // What the gateway wrote to standard error after the line that says what runs, but for the
    // lines that say what a signal (SIGHUP, SIGUSR1) did: the errors.
    std::string Stderr() const;

    // Resident memory in kB (VmRSS).
    long RssKb() const;
    // CPU time of all threads, and of the UI (main) thread alone, in nanoseconds.
    uint64_t CpuNs() const;
    uint64_t UiThreadCpuNs() const;
    // The inode of the gateway's socket on UDP port 3776, 0 when none.
    unsigned long ServerSocketInode() const;
    // Sets the receive buffer of that socket, as the gateway's operator could have the system
    // do (the kernel caps it at net.core.rmem_max). False where the socket cannot be reached
    // (a kernel without pidfd_getfd, or tracing other processes forbidden).
    bool SetServerReceiveBuffer(int bytes) const;

private:
    std::string Binary;
    std::string Device;
    std::string Dir;
    pid_t Child = -1;
    std::optional<int> ExitCode;
};
