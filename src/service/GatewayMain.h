#pragma once

#include "Settings.h"

#include <functional>

// What runs the gateway with a window: the program that has one hands it to GatewayMain.
using WindowRun = std::function<int(int argc, char* argv[], const Settings& settings)>;

// The programs' entry: reads the settings (--help and --version answer at once; a bad option or
// setting ends the start with status 2, and so does port 0 without a window to choose a port
// in), takes the single-instance guard (a gateway already running this instance ends the start
// with 0 and a line on standard error naming it, a guard that cannot be taken with 1), then
// runs the gateway: with window when there is one and a display to show it on, otherwise as a
// service. Signals are caught from the moment the guard is taken.
int GatewayMain(int argc, char* argv[], const WindowRun& window = {});

// The gateway without a window: standard output carries the log, standard error says first
// what runs and then the errors and what the signals did; SIGTERM or SIGINT end it, SIGHUP
// reopens the serial port and repairs the UDP server, SIGUSR1 flushes the queue. 0 at a normal
// end, 1 when the UDP port cannot be bound.
int RunService(int argc, char* argv[], const Settings& settings);
