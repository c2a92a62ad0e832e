#include "CommThread.h"

#include "MyMsgQueue.h"
#include "platform/LogView.h"
#include "platform/SerialPort.h"
#include "platform/UiStep.h"

TSimpleMsgQueue* MsgQueue = nullptr;
TSerialPort* ComPort = nullptr;
Str255 TxFrame;
std::atomic<bool> BusFree{false};
Str255 RxFrame;
int32_t RxState = 0;
std::atomic<int32_t> ReplyTimeout{0};
TLogView* LogMemo = nullptr;
std::atomic<int32_t> CurrentPeer{0};

QString ResendLine(const Str255& frame) {
    return (QLatin1Char('*') + HexDumpWithLen(frame)).left(255);
}

TCommThread::TCommThread(QObject* parent)
    : QThread(parent), Sleep([](int ms) { QThread::msleep(ulong(ms)); }),
      OnUiThread(RunOnUiThread) {}

void TCommThread::run() {
    Execute();
}

void TCommThread::SendTxFrame() {
    if (!ComPort) throw std::runtime_error("No serial port");
    ComPort->PutString(TxFrame.ToByteArray());
}

void TCommThread::Execute() {
    int32_t tick = 0;
    for (;;) {
        if (isInterruptionRequested()) return;
        if (MsgQueue->Count() != 0 && BusFree.load()) {
            if (TMyMsgPtr msg = MsgQueue->Pop()) {
                const Str255 frame(msg->GetData());
                const int32_t peer = msg->ClientIndex;
                // One UI-thread step, so the receiver never handles a byte between these.
                OnUiThread([&] {
                    TxFrame = frame;
                    CurrentPeer = peer;
                    if (!TxFrame.IsEmpty()) BusFree = false;
                    RxFrame.Clear();
                    RxState = 0;
                });
                tick = 0;
                Sleep(TickMs);
                WriteOnUiThread(false);
            } // the request is freed here, after its first write
        }
        Sleep(TickMs);
        if (BusFree.load()) continue;
        ++tick;
        if (int64_t(tick) * TickMs <= ReplyTimeout.load()) continue;
        tick = 0;
        WriteOnUiThread(true);
    }
}

// A write that the port refuses (closed, or its output buffer full) must not end the worker:
// the request stays on the bus and goes out again at the next timeout, and a "!" line says why.
void TCommThread::WriteOnUiThread(bool resend) {
    try {
        OnUiThread([&] {
            if (resend && LogMemo) LogMemo->Append(ResendLine(TxFrame));
            try {
                SendTxFrame();
            } catch (const std::exception& e) {
                if (LogMemo)
                    LogMemo->Append(QStringLiteral("! ") + QString::fromLocal8Bit(e.what()));
            }
        });
    } catch (...) {
        // Nothing the step can throw may end the worker.
    }
}
