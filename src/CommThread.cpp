#include "CommThread.h"

#include "MyMsgQueue.h"
#include "platform/UiStep.h"

#include <stdexcept>

TExchangeState ExchangeState;

void TExchangeState::Reset() {
    MsgQueue = nullptr;
    ComPort = nullptr;
    LogMemo = nullptr;
    TxFrame.Clear();
    RxFrame.Clear();
    RxState = 0;
    BusFree = false;
    ReplyTimeout = 0;
    CurrentPeer = 0;
}

void TExchangeState::Take(const Str255& frame, int32_t peer) {
    TxFrame = frame;
    CurrentPeer = peer;
    if (!TxFrame.IsEmpty()) BusFree = false;
    RxFrame.Clear();
    RxState = 0;
}

QString ResendLine(const Str255& frame) {
    return (QLatin1Char('*') + HexDumpWithLen(frame)).left(255);
}

TCommThread::TCommThread(TExchangeState& state, QObject* parent)
    : QThread(parent), Sleep([](int ms) { QThread::msleep(ulong(ms)); }), OnUiThread(RunOnUiThread),
      State(state) {}

void TCommThread::run() {
    Execute();
}

void TCommThread::SendTxFrame() {
    if (!State.ComPort) throw std::runtime_error("No serial port");
    State.ComPort->PutString(State.TxFrame.ToByteArray());
}

void TCommThread::Execute() {
    int32_t tick = 0;
    for (;;) {
        if (isInterruptionRequested()) return;
        if (State.MsgQueue->Count() != 0 && State.BusFree.load()) {
            if (TMyMsgPtr msg = State.MsgQueue->Pop()) {
                const Str255 frame(msg->GetData());
                const int32_t peer = msg->ClientIndex;
                // One UI-thread step, so the receiver never handles a byte in the middle of it.
                OnUiThread([&] { State.Take(frame, peer); });
                tick = 0;
                Sleep(TickMs);
                WriteOnUiThread(false);
            } // the request is freed here, after its first write
        }
        Sleep(TickMs);
        if (State.BusFree.load()) continue;
        ++tick;
        if (int64_t(tick) * TickMs <= State.ReplyTimeout.load()) continue;
        tick = 0;
        WriteOnUiThread(true);
    }
}

void TCommThread::Log(const QString& line) {
    if (State.LogMemo) State.LogMemo(line);
}

// A write that the port refuses (closed, or its output buffer full) must not end the worker:
// the request stays on the bus and goes out again at the next timeout, and a "!" line says why.
void TCommThread::WriteOnUiThread(bool resend) {
    try {
        OnUiThread([&] {
            if (resend) Log(ResendLine(State.TxFrame));
            try {
                SendTxFrame();
            } catch (const std::exception& e) {
                Log(QStringLiteral("! ") + QString::fromLocal8Bit(e.what()));
            }
        });
    } catch (...) {
        // Nothing the step can throw may end the worker.
    }
}
