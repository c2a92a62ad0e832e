#pragma once

#include "MyStrings.h"

#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>

class TSimpleMsgQueue;
class TSerialPort;
class TLogView;

// The exchange state: how the bus worker, the reply frame receiver, start-up and the operator
// window coordinate. TxFrame, RxFrame and RxState are touched on the UI thread only (the worker
// changes them in UI-thread steps); the rest is atomic or fixed before the worker starts.
extern TSimpleMsgQueue* MsgQueue;
extern TSerialPort* ComPort;
extern Str255 TxFrame;
extern std::atomic<bool> BusFree;
extern Str255 RxFrame;
extern int32_t RxState;
extern std::atomic<int32_t> ReplyTimeout;
extern TLogView* LogMemo;
extern std::atomic<int32_t> CurrentPeer;

// The resend line: "*" and HexDumpWithLen of the frame, cut to 255 characters.
QString ResendLine(const Str255& frame);

// The bus worker: keeps at most one request on the serial bus, polling every 50 ms, and writes
// it again each time the reply timeout runs out before the receiver frees the bus.
class TCommThread : public QThread {
    Q_OBJECT
public:
    static constexpr int TickMs = 50;

    explicit TCommThread(QObject* parent = nullptr);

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
    void TakeRequest();
    void WriteOnUiThread(bool resend);
};
