#pragma once

#include "Settings.h"

#include <functional>
#include <memory>

class Gateway;

// The gateway on a thread of its own, as it runs beside the operator window: nothing the window
// does (a modal dialog, a resize, a long log append) holds up a write or a reply. The gateway is
// made on that thread, so everything it owns (its sockets, the serial port, its timers, the end
// of each pass of its event loop) belongs to that thread's loop, and it is destroyed there.
// Start and Stop block until the gateway has done them.
class GatewayThread {
public:
    explicit GatewayThread(const Settings& settings);
    // Stops the gateway and destroys it on its thread, then ends the thread.
    ~GatewayThread();
    GatewayThread(const GatewayThread&) = delete;
    GatewayThread& operator=(const GatewayThread&) = delete;

    // The gateway, for signals and queued calls: it lives on its own thread.
    Gateway* Get() { return TheGateway; }
    // Gateway::Start on the gateway's thread: whether the UDP server listens.
    bool Start();
    // Gateway::Stop on the gateway's thread.
    void Stop();

private:
    class Loop;
    // Runs work on the gateway's thread and returns once it is done.
    void OnGatewayThread(const std::function<void()>& work);

    std::unique_ptr<Loop> Thread;
    Gateway* TheGateway = nullptr;
};
