#pragma once

#include <string>

// Opens a pseudo-terminal pair with the slave side in raw mode and the master side
// non-blocking, both closed on exec. Returns false when the system has none to give.
bool OpenRawPty(int& master, int& slave, std::string& slavePath);
