#pragma once

#include "CommThread.h"
#include "platform/SerialPort.h"

// The bus worker's serial line: the window's serial port component.
class TSerialBus : public TBusPort {
public:
    explicit TSerialBus(TSerialPort& port) : Port(port) {}
    void PutString(const QByteArray& bytes) override { Port.PutString(bytes); }
    void DiscardInput() override { Port.DiscardInput(); }

private:
    TSerialPort& Port;
};
