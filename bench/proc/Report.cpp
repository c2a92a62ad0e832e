#include "Report.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QThread>

#include <fstream>
#include <map>

namespace {

std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

QJsonObject Machine() {
    QJsonObject m;
    m["cpu"] = QString::fromStdString(CpuModel());
    m["cores"] = QThread::idealThreadCount();
    m["kernel"] = QSysInfo::kernelVersion();
    m["os"] = QSysInfo::prettyProductName();
    m["qt"] = QString::fromLatin1(qVersion());
    m["compiler"] = QStringLiteral("g++ " __VERSION__);
    m["load_average_at_start"] = QString::fromStdString(LoadAverage());
    return m;
}

// What each micro-benchmark measures, as the table names it.
struct MicroName {
    const char* Name;
    const char* Unit;
};
const std::map<std::string, MicroName> MicroNames = {
    {"BM_ParseRequest/payload:8",
     {"ParseRequest over a fresh QBuffer, 8-byte payload", "ns a datagram"}},
    {"BM_ParseRequest/payload:115",
     {"ParseRequest over a fresh QBuffer, 115-byte payload", "ns a datagram"}},
    {"BM_HexDump/bytes:255", {"HexDump of 255 bytes", "ns"}},
    {"BM_RxAssemblerStep/frame:8", {"Receiver (TRxAssembler::Step), 8-byte frames", "ns a byte"}},
    {"BM_RxAssemblerStep/frame:255",
     {"Receiver (TRxAssembler::Step), 255-byte frames", "ns a byte"}},
    {"BM_FindOrAddPeer/newest:0", {"FindOrAddPeer, 10,000 peers, a random one", "ns"}},
    {"BM_FindOrAddPeer/newest:1", {"FindOrAddPeer, 10,000 peers, the newest", "ns"}},
    {"BM_Intake/traces:0", {"Intake (UDPSUDPRead) in the window, traces off", "ns a datagram"}},
    {"BM_Intake/traces:1", {"Intake (UDPSUDPRead) in the window, traces on", "ns a datagram"}},
    {"BM_LogAppend/chars:42/batch:1",
     {"Log at 20,000 lines: append + show, 42 chars, 1 a pass", "ns a line"}},
    {"BM_LogAppend/chars:42/batch:100",
     {"Log at 20,000 lines: append + show, 42 chars, 100 a pass", "ns a line"}},
    {"BM_LogAppend/chars:255/batch:1",
     {"Log at 20,000 lines: append + show, 255 chars, 1 a pass", "ns a line"}},
    {"BM_LogAppend/chars:255/batch:100",
     {"Log at 20,000 lines: append + show, 255 chars, 100 a pass", "ns a line"}},
};

} // namespace

void Report::Add(const std::string& section, const std::string& name, double value,
                 const std::string& unit, const std::string& note, int decimals) {
    Rows.push_back({section, name, unit, note, value, decimals});
}

bool Report::AddMicro(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QJsonArray benchmarks =
        QJsonDocument::fromJson(f.readAll()).object()["benchmarks"].toArray();
    for (const QJsonValue& v : benchmarks) {
        const QJsonObject b = v.toObject();
        if (b["run_type"].toString() == QLatin1String("aggregate")) continue;
        const std::string id = b["name"].toString().toStdString();
        const double perSecond = b["items_per_second"].toDouble();
        if (perSecond <= 0) continue;
        const auto known = MicroNames.find(id);
        Add("Micro-benchmarks (Google Benchmark, Release)",
            known != MicroNames.end() ? known->second.Name : id, 1e9 / perSecond,
            known != MicroNames.end() ? known->second.Unit : "ns", {},
            1e9 / perSecond < 100 ? 1 : 0);
    }
    return true;
}

void Report::Print(std::FILE* out) const {
    const QJsonObject m = Machine();
    std::fprintf(out, "Machine: %s, %d cores, %s, Linux %s, Qt %s, load %s\n",
                 qPrintable(m["cpu"].toString()), m["cores"].toInt(),
                 qPrintable(m["os"].toString()), qPrintable(m["kernel"].toString()),
                 qPrintable(m["qt"].toString()), qPrintable(m["load_average_at_start"].toString()));
    std::string section;
    for (const Row& r : Rows) {
        if (r.Section != section) {
            section = r.Section;
            std::fprintf(out, "\n%s\n", section.c_str());
        }
        char value[64];
        std::snprintf(value, sizeof value, "%.*f %s", r.Decimals, r.Value, r.Unit.c_str());
        std::fprintf(out, "  %-70s %18s  %s\n", r.Name.c_str(), value, r.Note.c_str());
    }
    std::fprintf(out, "\n");
}

std::string Report::Json() const {
    QJsonObject root;
    root["date"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    root["machine"] = Machine();
    QJsonArray rows;
    for (const Row& r : Rows) {
        QJsonObject o;
        o["section"] = QString::fromStdString(r.Section);
        o["name"] = QString::fromStdString(r.Name);
        o["value"] = r.Value;
        o["unit"] = QString::fromStdString(r.Unit);
        if (!r.Note.empty()) o["note"] = QString::fromStdString(r.Note);
        rows.append(o);
    }
    root["figures"] = rows;
    return QJsonDocument(root).toJson().toStdString();
}
