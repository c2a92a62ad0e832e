#pragma once

#include "Access.h"
#include "BusMachine.h"
#include "RequestQueue.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// Where replies leave from: a socket opened for each (a port of the system's choosing, as
// always), or the UDP server's own socket, the port the clients sent to.
enum class ReplySource { Fresh, Server };

// Everything an operator can set, with the defaults that are the gateway's behaviour when
// nothing is set. Each setting has one name, used by the command line (--name), the INI file
// (name = value), --help and the manual page.
struct Settings {
    Settings() = default;

    // The serial line. Device empty: port PortNumber (the -cN form; 0 asks in a dialog).
    QString Device;
    uint8_t PortNumber = 1;
    int32_t Baud = 4800;
    int DataBits = 8;
    char Parity = 'N';      // N, E, O, M (mark) or S (space)
    int StopBitsX2 = 2;     // stop bits times two: 2, 3 (1.5) or 4
    char FlowControl = 'N'; // N (none), H (hardware, RTS/CTS) or S (software, XON/XOFF)
    bool Rs485 = false;
    // The driver asked for low latency (a USB adapter's latency timer at 1 ms).
    bool LowLatency = false;
    int Rs485DelayBeforeMs = 0;
    int Rs485DelayAfterMs = 0;

    // The UDP side.
    QString Listen = QStringLiteral("0.0.0.0");
    uint16_t Port = 3776;

    // The exchange.
    int32_t ReplyTimeoutMs = 1000;
    int32_t MaxWrites = 0; // 0: written again until answered or flushed
    int32_t QueueCap = 10000;
    // Requests one sender address may have queued (0: the queue cap alone), and whether the
    // senders take turns on the bus.
    int32_t SenderCap = 0;
    QueueOrder Order = QueueOrder::Fifo;
    bool TxTrace = true;
    bool RxTrace = true;
    bool PortTrace = true;
    // The time (UTC, ISO 8601 with milliseconds) before each line of the debug log.
    bool LogTime = false;
    Timing BusTiming = Timing::Classic;
    double GapChars = 3.5;

    // Access.
    AddressList Allow;
    ReplyPolicy ReplyTo = ReplyPolicy::Any;
    AddressList ReplyAllow;
    ReplySource ReplyFrom = ReplySource::Fresh;

    // The process.
    QString Instance;
    QString ConfigFile;
    QString Metrics; // [address:]port of the metrics endpoint; empty: none
    // The clients' series labelled by reply port as well as address.
    bool MetricsClientPort = false;

    // The settings given (on the command line or in the file) that differ from the defaults,
    // as "name=value", for the start line.
    QStringList Changed;
};

struct SettingsResult {
    Settings Values;
    bool Help = false;
    bool Version = false;
    // --check: the settings are read and what would run is said; nothing is opened.
    bool Check = false;
    // A one-line reason the start must end (exit status 2); empty when all is well.
    QString Error;
    // What the command line says that is not taken as written, one line each; the start goes on.
    QStringList Warnings;
};

// Bits one character takes on the line: start bit, data bits, parity bit, stop bits.
double CharBits(const Settings& s);

// Reads the command line (without the program name) and the configuration file it names: the
// command line wins over the file, the file over the defaults. A first argument of the form
// -cN or -c/path picks the serial port as it always has.
SettingsResult ParseSettings(const QStringList& args);

// The usage text of the desktop program (withWindow) or of the service: every option with its
// default.
QString SettingsHelp(bool withWindow = true);
