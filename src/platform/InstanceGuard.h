#pragma once

// Lets one instance of the gateway run per user session. On Windows a named mutex
// "Quorvane"; elsewhere an exclusive lock on a file in the user's runtime directory, which
// the kernel drops when the process ends, however it ends.
class TInstanceGuard {
public:
    TInstanceGuard() = default;
    ~TInstanceGuard() { Release(); }
    TInstanceGuard(const TInstanceGuard&) = delete;
    TInstanceGuard& operator=(const TInstanceGuard&) = delete;

    // False when another instance holds the guard, or it cannot be taken at all.
    bool Acquire();
    void Release();

private:
#ifdef _WIN32
    void* Handle = nullptr;
#else
    int Fd = -1;
#endif
};
