#pragma once

#include "MyStrings.h"

#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>

class TSimpleMsgQueue;

// What the bus worker needs of the serial line. Used on the UI thread only.
class TBusPort {
public:
    virtual ~TBusPort() = default;
    // All bytes go into the port's output buffer, or the write is refused with
    // std::runtime_error saying why (port closed, buffer full).
    virtual void PutString(const QByteArray& bytes) = 0;
};

// The exchange state: how the bus worker, the reply frame receiver, start-up and the operator
// window coordinate. Access rules:
// - MsgQueue, ComPort and LogMemo are set by start-up before the worker starts and stay fixed
//   while it runs.
// - TxFrame, RxFrame and RxState are touched on the UI thread only; the worker changes them in
//   UI-thread steps, so the receiver never sees a change in the middle of a byte.
// - BusFree, ReplyTimeout and CurrentPeer are atomic: each is read and written whole by both
//   threads without a lock. The queue has its own lock; there is no other.
struct TExchangeState {
    TSimpleMsgQueue* MsgQueue = nullptr;
    TBusPort* ComPort = nullptr;
    // Where the worker's lines go (the resend line, a refused write); UI thread only.
    std::function<void(const QString&)> LogMemo;

    Str255 TxFrame;
    Str255 RxFrame;
    int32_t RxState = 0;

    std::atomic<bool> BusFree{false};
    std::atomic<int32_t> ReplyTimeout{0};
    std::atomic<int32_t> CurrentPeer{0};

    // The worker's take of a request, one UI-thread step: frame goes on the bus for peer (the
    // bus stays free for an empty one) and the receiver is re-armed for its reply.
    void Take(const Str255& frame, int32_t peer);

    // Back to the values at load: a window built after another one starts afresh.
    void Reset();
};

// The one exchange state of the process.
extern TExchangeState ExchangeState;

// The resend line: "*" and HexDumpWithLen of the frame, cut to 255 characters.
QString ResendLine(const Str255& frame);

// The bus worker: keeps at most one request on the serial bus, polling every 50 ms, and writes
// it again each time the reply timeout runs out before the receiver frees the bus.
class TCommThread : public QThread {
    Q_OBJECT
public:
    static constexpr int TickMs = 50;

    explicit TCommThread(TExchangeState& state, QObject* parent = nullptr);

    // The worker's sleep; tests replace it to run the tick arithmetic without waiting.
    std::function<void(int ms)> Sleep;
    // Runs a step on the UI thread and waits for it; tests may replace it too.
    std::function<void(const std::function<void()>&)> OnUiThread;

    // The step that writes TxFrame to ComPort; runs on the UI thread.
    void SendTxFrame();
    void Execute();

protected:
    void run() override;

private:
    void WriteOnUiThread(bool resend);
    void Log(const QString& line);

    TExchangeState& State;
};
