#pragma once

#include <QString>

// Lets one gateway run per instance name and user. On Windows a named mutex ("Quorvane", or
// "Quorvane-<instance>"). Elsewhere an exclusive lock on a file, which the kernel drops when the
// process ends, however it ends, in a directory that belongs to the user and that nobody else
// may write to, so no other user can take, hold or plant the lock: the first such of the
// service's runtime directory ($RUNTIME_DIRECTORY from systemd), the session's
// ($XDG_RUNTIME_DIR), the user's runtime directory that the system keeps (/run/user/<uid>), and
// a directory "quorvane" in the user's state directory ($XDG_STATE_HOME, else
// ~/.local/state), made for the user alone where missing. Without one the guard fails and says
// which variable to set.
class InstanceGuard {
public:
    enum class Outcome {
        Taken,  // this process is the instance
        Held,   // a gateway of the same user runs this instance (Reason names it): the start
                // ends with status 0
        Failed, // the guard could not be taken or checked; Reason says why
    };
    struct Result {
        Outcome Got;
        QString Reason;
    };

    InstanceGuard() = default;
    ~InstanceGuard() { Release(); }
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // instance: empty or "default" for the user's one gateway (lock file quorvane.lock);
    // otherwise letters, digits, '.', '_', '-' and '@', at most 64 of them
    // (lock file quorvane-<instance>.lock). Different names never block each other. The lock
    // file holds the process number of the gateway that has it.
    Result Acquire(const QString& instance = QString());
    void Release();

    // Where the system keeps each user's runtime directory (<root>/<uid>); empty: nowhere.
    // Not used on Windows.
    QString UserRuntimeRoot = QStringLiteral("/run/user");

    static bool ValidInstanceName(const QString& instance);

private:
#ifdef _WIN32
    void* Handle = nullptr;
#else
    int Fd = -1;
#endif
};
