#pragma once

#include <QString>

// Lets one gateway run per instance name and user. On Windows a named mutex ("Quorvane", or
// "Quorvane-<instance>"). Elsewhere a lock that the kernel drops when the process ends,
// however it ends, and that no other user can take or plant: an exclusive lock on a file in
// the user's private runtime directory ($RUNTIME_DIRECTORY from systemd, else
// $XDG_RUNTIME_DIR) when that directory belongs to the user and nobody else may write to it;
// otherwise an abstract Unix socket named after the user id and the instance, whose holder
// tells its user id to whoever tries to take it (such names belong to a network namespace:
// gateways in two namespaces do not meet, as they do not share UDP ports either).
class TInstanceGuard {
public:
    enum class TState {
        Taken,  // this process is the instance
        Held,   // a gateway of the same user runs this instance: end the start silently
        Failed, // the guard could not be taken or checked; Reason says why
    };
    struct TResult {
        TState State;
        QString Reason;
    };

    TInstanceGuard() = default;
    ~TInstanceGuard() { Release(); }
    TInstanceGuard(const TInstanceGuard&) = delete;
    TInstanceGuard& operator=(const TInstanceGuard&) = delete;

    // instance: empty or "default" for the user's one gateway (lock file quorvane.lock);
    // otherwise letters, digits, '.', '_', '-' and '@', at most 64 of them
    // (lock file quorvane-<instance>.lock). Different names never block each other.
    TResult Acquire(const QString& instance = QString());
    void Release();

    static bool ValidInstanceName(const QString& instance);

private:
#ifdef _WIN32
    void* Handle = nullptr;
#else
    int Fd = -1;
#endif
};
