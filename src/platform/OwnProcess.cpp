#include "OwnProcess.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A file of /proc, which reports no size: read until its end.
QByteArray ReadProc(const char* path) {
    QByteArray text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, n);
    ::close(fd);
    return text;
}

// When the system started, in seconds since the Unix epoch: the process's start is counted
// from it. It does not change while the system runs.
double BootTime() {
    static const double boot = [] {
        for (const QByteArray& line : ReadProc("/proc/stat").split('\n'))
            if (line.startsWith("btime ")) return line.mid(6).trimmed().toDouble();
        return 0.0;
    }();
    return boot;
}

double OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    int count = 0;
    // readdir is unsafe only on a stream that two threads share; this one is the call's own.
    while (const dirent* entry = ::readdir(dir)) // NOLINT(concurrency-mt-unsafe)
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1; // less the one that reads the list
}

} // namespace

std::optional<OwnProcess> ReadOwnProcess() {
    const QByteArray stat = ReadProc("/proc/self/stat");
    // The command name in parentheses may hold blanks and parentheses: the fields that follow
    // it start after the last ')', with the third field of the line, the state.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return {};
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    const auto field = [&fields](int number) { return fields.value(number - 3).toDouble(); };
    if (fields.size() < 22) return {};
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    const double page = double(::sysconf(_SC_PAGESIZE));
    OwnProcess p;
    p.CpuSeconds = (field(14) + field(15)) / ticks; // utime, stime
    p.StartTimeSeconds = BootTime() + field(22) / ticks;
    p.VirtualBytes = field(23);
    p.ResidentBytes = field(24) * page;
    p.OpenFds = OpenDescriptors();
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) p.MaxFds = double(limit.rlim_cur);
    return p;
}

#else
std::optional<OwnProcess> ReadOwnProcess() {
    return {};
}
#endif
