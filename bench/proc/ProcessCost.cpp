#include "ProcessCost.h"

#include "ProcStats.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// utime + stime of /proc/PID/stat in milliseconds; the fields after the command's name, which
// may hold spaces and parentheses itself, so counting starts after its last ')'.
double StatCpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(all.substr(close + 2));
    std::string skip;
    // State is field 3; utime and stime are fields 14 and 15.
    for (int field = 3; field < 14; ++field)
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

} // namespace

ProcessCost ProcessCost::Of(pid_t pid) {
    return {StatCpuMs(pid), double(ProcessCpuNs(pid)) / 1e6, ContextSwitchesOf(pid)};
}
