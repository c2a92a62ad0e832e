/*
 * Builds the text of one metrics scrape, in the Prometheus text format, from the exchange's
 * counters and statistics, the port figures and, when given, the process figures. A Writer
 * collects every line in one byte array. Each family gets its HELP and TYPE lines first, then its
 * samples. MetricsText calls GatewaySeries, then ClientSeries, then ProcessSeries, all on the same
 * Writer, so the families come out in that order. ProcessSeries switches the Writer's name prefix
 * and puts it back, and every label value that came from the network passes through LabelValue.
 */
#include "MetricsText.h"

#include "Exchange.h"

namespace {

// Label values come from the network: printable ASCII, then the format's own escapes, and no
// longer than MaxLabel characters. A longer one keeps its head and a hash of the whole, so two
// long reply addresses that share a head still make two series, the same ones at every scrape.
constexpr qsizetype MaxLabel = 64;

// Keeps only the low eight bits of the character. A backslash or a double quote gets a backslash
// in front, so a quote becomes the two bytes \" and counts as two against MaxLabel.
QByteArray Escaped(QChar c) {
    const char b = char(c.unicode());
    QByteArray unit(1, b);
    if (b == '\\' || b == '"') unit.prepend('\\');
    return unit;
}

// If the escaped text fits in MaxLabel bytes it is returned whole. Otherwise a 32-bit FNV-1a hash
// of the raw text is taken and written as "~" plus hex without leading zeros. A tail of nine bytes
// such as "~1a2b3c4d" leaves at most 55 bytes for the head.
QByteArray LabelValue(std::string_view text) {
    const QString printable = Printable(text);
    QByteArray out;
    for (const QChar c : printable)
        out += Escaped(c);
    if (out.size() <= MaxLabel) return out;
    uint32_t hash = 2166136261u; // FNV-1a
    // The hash runs over the raw bytes rather than the printable form, so two texts whose
    // printable forms share a head still differ in the tail.
    for (const char b : text)
        hash = (hash ^ uint8_t(b)) * 16777619u;
    const QByteArray tail = '~' + QByteArray::number(hash, 16);
    out.clear();
    for (const QChar c : printable) {
        const QByteArray unit = Escaped(c);
        // The head is built again from whole escaped units and stops at the first one that would
        // not fit. A two-byte escape is therefore never cut in half, and the result never exceeds
        // MaxLabel.
        if (out.size() + unit.size() + tail.size() > MaxLabel) break;
        out += unit;
    }
    return out + tail;
}

// Collects the scrape text. Prefix is put before every family and sample name, so changing it
// between calls renames everything written after.
class Writer {
public:
    void Family(const char* name, const char* type, const char* help) {
        Text += "# HELP " + Prefix + name + ' ' + help + "\n# TYPE " + Prefix + name + ' ' + type +
                '\n';
    }
    // The value is printed with up to 15 significant digits in 'g' form, so a very large count
    // turns to exponent notation, for example 1e+16. Labels are written in braces only when there
    // are any.
    void Sample(const char* name, const QByteArray& labels, double value) {
        Text += Prefix + name;
        if (!labels.isEmpty()) Text += '{' + labels + '}';
        Text += ' ' + QByteArray::number(value, 'g', 15) + '\n';
    }
    // Writes one _bucket sample for each bound, with h.AtMost(i) as its count and the bound turned
    // from microseconds to seconds with six significant digits (2500 µs gives le="0.0025"). These
    // are followed by a +Inf bucket holding the whole count, then _sum in seconds and _count. The
    // le label is appended after a comma when other labels exist.
    void HistogramSamples(const char* name, const QByteArray& labels, const Histogram& h) {
        const QByteArray sep = labels.isEmpty() ? QByteArray() : labels + ',';
        for (size_t i = 0; i < Histogram::BoundsUs.size(); ++i)
            Sample((QByteArray(name) + "_bucket").constData(),
                   sep + "le=\"" +
                       QByteArray::number(double(Histogram::BoundsUs[i]) / 1e6, 'g', 6) + '"',
                   double(h.AtMost(i)));
        Sample((QByteArray(name) + "_bucket").constData(), sep + "le=\"+Inf\"", double(h.Count()));
        Sample((QByteArray(name) + "_sum").constData(), labels, double(h.SumUs()) / 1e6);
        Sample((QByteArray(name) + "_count").constData(), labels, double(h.Count()));
    }
    QByteArray Text;
    // The gateway's own series; the process's have the names every exporter gives them.
    QByteArray Prefix = "quorvane_";
};

// The port label is added only for the per-target statistics; the per-address ones are keyed by
// address alone.
QByteArray ClientLabels(const ClientStats& c, bool withPort) {
    QByteArray labels = "client=\"" + LabelValue(c.Address) + '"';
    if (withPort) labels += ",port=\"" + QByteArray::number(c.Port) + '"';
    return labels;
}

// Gauges and counters of the gateway as a whole, read from the exchange, its bus machine and the
// port figures.
void GatewaySeries(Writer& w, const Exchange& x, const PortFigures& p) {
    const BusMachine& s = x.Bus();
    w.Family("queue_depth", "gauge", "Requests waiting for the bus.");
    w.Sample("queue_depth", {}, double(x.Queue().Count()));
    w.Family("bus_state", "gauge",
             "1 for the bus's state: free, waiting for a reply, holding for late answers, or "
             "port closed.");
    // A closed port outranks whatever the bus machine is in. Otherwise Idle gives free,
    // HoldingForLateAnswers gives holding, and every other machine state counts as waiting.
    const char* state = !p.PortOpen                                    ? "port_closed"
                        : s.State() == BusState::Idle                  ? "free"
                        : s.State() == BusState::HoldingForLateAnswers ? "holding"
                                                                       : "waiting";
    // The chosen state is always one of these four names, so each scrape has exactly one bus_state
    // sample at 1 and three at 0.
    for (const char* st : {"free", "waiting", "holding", "port_closed"})
        w.Sample("bus_state", "state=\"" + QByteArray(st) + '"', qstrcmp(st, state) == 0 ? 1 : 0);
    w.Family("port_open", "gauge", "Whether the serial port is open.");
    w.Sample("port_open", {}, p.PortOpen ? 1 : 0);
    w.Family("port_opens_total", "counter", "Openings of the serial port.");
    w.Sample("port_opens_total", {}, double(p.PortOpens));
    w.Family("port_reopens_total", "counter",
             "Openings by the port itself after its device came back.");
    w.Sample("port_reopens_total", {}, double(p.PortReopens));
    w.Family("frames_without_request_total", "counter",
             "Reply frames that no written request waited for.");
    w.Sample("frames_without_request_total", {}, double(x.Stats.FramesWithoutRequest));
    w.Family("datagrams_dropped_total", "counter",
             "Datagrams dropped before intake: too long, or without payload.");
    w.Sample("datagrams_dropped_total", "reason=\"size\"", double(p.DatagramsTooLong));
    w.Sample("datagrams_dropped_total", "reason=\"parse\"",
             double(x.Stats.DatagramsWithoutPayload));
    w.Family("requests_refused_total", "counter",
             "Requests refused: the queue or the sender's share of it was full, the sender or "
             "the reply address not allowed.");
    w.Sample("requests_refused_total", "reason=\"queue_full\"",
             double(x.Refused(Exchange::QueueFull).Count));
    w.Sample("requests_refused_total", "reason=\"sender\"",
             double(x.Refused(Exchange::SenderNotAllowed).Count));
    w.Sample("requests_refused_total", "reason=\"reply_address\"",
             double(x.Refused(Exchange::ReplyNotAllowed).Count));
    w.Sample("requests_refused_total", "reason=\"sender_cap\"",
             double(x.Refused(Exchange::SenderShareFull).Count));
    w.Family("frames_dropped_total", "counter",
             "Reply frames dropped on the line: cut short or given up for a new one, a length "
             "below 3, or a duplicate answer.");
    w.Sample("frames_dropped_total", "reason=\"cut\"", double(s.AbandonedFrames));
    w.Sample("frames_dropped_total", "reason=\"short\"", double(s.ShortFrames));
    w.Sample("frames_dropped_total", "reason=\"duplicate\"", double(s.DuplicateFrames));
    w.Family("replies_undeliverable_total", "counter",
             "Replies that could not be sent: the reply address could not be used.");
    w.Sample("replies_undeliverable_total", {}, double(x.Undeliverable().Count()));
    w.Family("late_answers_total", "counter",
             "Device answers that came after their request's reply timeout.");
    w.Sample("late_answers_total", {}, double(s.LateAnswers));
    w.Family("late_answer_hold_seconds_total", "counter",
             "Time the bus held the next request back for late answers.");
    w.Sample("late_answer_hold_seconds_total", {}, double(s.HoldUs) / 1e6);
    w.Family("requests_flushed_total", "counter",
             "Requests queued or on the bus when the operator flushed.");
    w.Sample("requests_flushed_total", {}, double(x.Stats.FlushedRequests));
    w.Family("requests_dropped_write_limit_total", "counter",
             "Requests dropped unanswered at the write limit.");
    w.Sample("requests_dropped_write_limit_total", {}, double(s.WriteLimitDrops));
    // The exchange's four traffic counters, each exported under a name that shows its panel's name
    // in the help text.
    const struct {
        const char* Name;
        int64_t Value;
        const char* Help;
    } counters[] = {{"tx_sent_total", x.TxSentCount, "Requests queued for the bus (TxSent)."},
                    {"rx_rec_total", x.RxRecCount, "Reply frames received (RxRec)."},
                    {"port_rec_total", x.PortRecCount, "Request datagrams taken (PortRec)."},
                    {"port_tx_total", x.PortTxCount, "Reply datagrams sent (PortTx)."}};
    for (const auto& c : counters) {
        w.Family(c.Name, "counter", c.Help);
        w.Sample(c.Name, {}, double(c.Value));
    }
    w.Family("bus_bytes_written_total", "counter", "Bytes handed to the serial line.");
    w.Sample("bus_bytes_written_total", {}, double(p.BusBytesWritten));
    w.Family("bus_bytes_read_total", "counter", "Bytes read from the serial line.");
    w.Sample("bus_bytes_read_total", {}, double(p.BusBytesRead));
}

// Uses the process_ prefix so these series carry the usual process metric names. The gateway
// prefix is restored afterwards, so anything written later keeps quorvane_.
void ProcessSeries(Writer& w, const ProcessFigures& p) {
    w.Prefix = "process_";
    const struct {
        const char* Name;
        const char* Type;
        double Value;
        const char* Help;
    } series[] = {
        {"cpu_seconds_total", "counter", p.CpuSeconds,
         "Total user and system CPU time spent in seconds."},
        {"resident_memory_bytes", "gauge", p.ResidentBytes, "Resident memory size in bytes."},
        {"virtual_memory_bytes", "gauge", p.VirtualBytes, "Virtual memory size in bytes."},
        {"start_time_seconds", "gauge", p.StartTimeSeconds,
         "Start time of the process since unix epoch in seconds."},
        {"open_fds", "gauge", p.OpenFds, "Number of open file descriptors."},
        {"max_fds", "gauge", p.MaxFds, "Maximum number of open file descriptors."},
    };
    for (const auto& s : series) {
        w.Family(s.Name, s.Type, s.Help);
        w.Sample(s.Name, {}, s.Value);
    }
    w.Prefix = "quorvane_";
}

// withPort picks the per-target statistics, otherwise the per-address ones. Only the first
// maxClients entries in the container's order get samples: a maxClients of 0 still writes every
// family header but no client samples. The clients gauge counts all entries either way.
void ClientSeries(Writer& w, const Exchange& x, int maxClients, bool withPort) {
    const auto& clients = withPort ? x.Stats.Clients() : x.AddressStats.Clients();
    const auto labels = [withPort](const ClientStats& c) { return ClientLabels(c, withPort); };
    const auto end =
        std::next(clients.begin(), std::min<ptrdiff_t>(maxClients, ptrdiff_t(clients.size())));
    const struct {
        const char* Name;
        // A member pointer for each counter lets the four per-client counter families share one
        // loop.
        uint64_t ClientStats::*Field;
        const char* Help;
    } counters[] = {
        {"client_requests_total", &ClientStats::Requests, "Requests queued, by client."},
        {"client_replies_total", &ClientStats::Replies, "Replies sent, by client."},
        {"client_resends_total", &ClientStats::Resends,
         "Writes of a request beyond its first, by client."},
        {"client_undeliverable_total", &ClientStats::Undeliverable,
         "Replies that could not be sent, by client."},
    };
    // Loops family by family rather than client by client, so each family's HELP and TYPE lines
    // come once, with all of its samples together after them.
    for (const auto& c : counters) {
        w.Family(c.Name, "counter", c.Help);
        for (auto it = clients.begin(); it != end; ++it)
            w.Sample(c.Name, labels(*it), double((*it).*c.Field));
    }
    w.Family("client_dropped_total", "counter", "Requests dropped, by client and why.");
    // Each client gets one dropped sample for each of the four reasons, including reasons whose
    // count is zero.
    for (auto it = clients.begin(); it != end; ++it) {
        const QByteArray l = labels(*it);
        w.Sample("client_dropped_total", l + ",reason=\"queue_full\"",
                 double(it->DroppedQueueFull));
        w.Sample("client_dropped_total", l + ",reason=\"write_limit\"",
                 double(it->DroppedWriteLimit));
        w.Sample("client_dropped_total", l + ",reason=\"sender_cap\"",
                 double(it->DroppedSenderCap));
        w.Sample("client_dropped_total", l + ",reason=\"flush\"", double(it->DroppedFlush));
    }
    w.Family("client_bus_seconds", "histogram",
             "From a request's first write to its reply's last byte.");
    for (auto it = clients.begin(); it != end; ++it)
        w.HistogramSamples("client_bus_seconds", labels(*it), it->BusTime);
    w.Family("client_round_trip_seconds", "histogram",
             "From a request's datagram in to its reply out.");
    for (auto it = clients.begin(); it != end; ++it)
        w.HistogramSamples("client_round_trip_seconds", labels(*it), it->RoundTrip);
    w.Family("clients", "gauge", "Clients with statistics kept.");
    w.Sample("clients", {}, double(clients.size()));
}

} // namespace

// build_info is written only when a version text is given, and its version label goes through the
// same escaping and length limit as client labels.
QByteArray MetricsText(const Exchange& exchange, const PortFigures& port,
                       const MetricsContent& content) {
    Writer w;
    if (!content.Version.isEmpty()) {
        w.Family("build_info", "gauge", "1, labelled with the gateway's version.");
        w.Sample("build_info", "version=\"" + LabelValue(content.Version.toStdString()) + '"', 1);
    }
    GatewaySeries(w, exchange, port);
    ClientSeries(w, exchange, content.MaxClients, content.ClientPort);
    if (content.Process) ProcessSeries(w, *content.Process);
    return w.Text;
}
