#pragma once

class TForm1;

// One operator window shared by the benchmarks that need it (peer registry, intake). Making
// it binds UDP port 3776 and opens a pseudo-terminal as its serial port, as start-up does.
namespace BenchWindow {
TForm1& Get();
void Release();
} // namespace BenchWindow
