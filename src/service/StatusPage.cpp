#include "StatusPage.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

namespace {

// The clients' table: the columns of the window's Clients page, each with its key in the JSON.
// Times show one decimal, as the window's table has them.
struct Column {
    const char* Key;
    const char* Title;
    bool Decimal = false;
    bool Estimate = false; // a percentile estimated from a histogram's buckets
};
constexpr Column ClientColumns[] = {
    {"client", "Client"},
    {"requests", "Requests"},
    {"replies", "Replies"},
    {"resends", "Resends"},
    {"undeliverable", "Undeliverable"},
    {"dropped", "Dropped"},
    {"busP50Ms", "Bus p50 ms", true, true},
    {"busP99Ms", "Bus p99 ms", true, true},
    {"roundTripP50Ms", "Round trip p50 ms", true, true},
    {"roundTripP99Ms", "Round trip p99 ms", true, true},
    {"lastSeenS", "Last seen s ago", true},
};

// What a percentile of the table and the charts is.
constexpr const char* EstimateNote =
    "An estimate: interpolated within its histogram bucket as Prometheus' histogram_quantile "
    "does (a client's also kept within the shortest and longest time seen)";

// The charts' drawing area: one unit a second across, the figures between Top and Bottom.
constexpr int ChartWidth = int(TrafficHistory::Capacity);
constexpr int ChartHeight = 150;
constexpr double ChartTop = 8;
constexpr double ChartBottom = 142;
// The round-trip chart runs on a logarithmic scale over the histogram's range.
constexpr double LeastMs = 0.5;
constexpr double MostMs = 20000;

// The local time of ms. The offset from UTC is the one of now, looked up once a scrape: a lookup
// of the time zone for each of the 50 warnings would cost more than the rest of the page.
class LocalTime {
public:
    LocalTime() : Offset(QDateTime::currentDateTime().offsetFromUtc()) {}
    QString operator()(int64_t ms) const {
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, Offset)
            .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    }

private:
    int Offset;
};

// "45 s", "3 min 04 s", "2 h 03 min", "5 d 02 h".
QString Duration(int64_t s) {
    s = std::max<int64_t>(s, 0);
    const auto two = [](int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    if (s < 60) return QStringLiteral("%1 s").arg(s);
    if (s < 3600) return QStringLiteral("%1 min %2 s").arg(s / 60).arg(two(s % 60));
    if (s < 86400) return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(two(s % 3600 / 60));
    return QStringLiteral("%1 d %2 h").arg(s / 86400).arg(two(s % 86400 / 3600));
}

// A time in milliseconds, or null without times, as the window's table has it.
QJsonValue Ms(int64_t us) {
    return us < 0 ? QJsonValue() : QJsonValue(double(us) / 1000.0);
}

const char* BusText(const Exchange& x, bool portOpen) {
    if (!portOpen) return "port closed";
    switch (x.Bus().State()) {
    case BusState::Idle:
        return "free";
    case BusState::HoldingForLateAnswers:
        return "holding for late answers";
    case BusState::Taken:
    case BusState::AwaitingReply:
    case BusState::WaitingForPort:
    case BusState::RefusedByPort:
        break;
    }
    return "waiting for a reply";
}

QJsonObject GatewayObject(const StatusSources& in) {
    const GatewayFacts& f = in.Facts;
    const Exchange& x = in.Core;
    QJsonObject g;
    g[u"version"] = f.Version;
    g[u"instance"] = f.Instance;
    g[u"device"] = f.Device;
    g[u"line"] = f.Line;
    g[u"udp"] = f.Udp;
    g[u"listening"] = f.Listening;
    g[u"timing"] = f.Timing;
    g[u"replyTimeoutMs"] = x.Bus().ReplyTimeoutMs;
    g[u"startedMs"] = double(f.StartedMs);
    // Whole seconds.
    g[u"uptimeS"] = f.StartedMs ? qint64((in.NowMs - f.StartedMs) / 1000) : qint64(0);
    g[u"portOpen"] = f.PortOpen;
    g[u"portSinceMs"] = double(f.PortSinceMs);
    g[u"bus"] = QLatin1String(BusText(x, f.PortOpen));
    g[u"queueDepth"] = x.Queue().Count();
    return g;
}

// The gateway's facts as the page lists them: a key (the page's element), a label, a text.
QJsonArray FactRows(const StatusSources& in, const QJsonObject& g, const LocalTime& timeOf) {
    const GatewayFacts& f = in.Facts;
    const Exchange& x = in.Core;
    const auto refused = [&](Exchange::Refusal kind) {
        return QString::number(x.Refused(kind).Count);
    };
    QString port = QLatin1String(f.PortOpen ? "open" : "closed");
    if (f.PortSinceMs)
        port += QStringLiteral(" since %1 (%2)")
                    .arg(timeOf(f.PortSinceMs), Duration((in.NowMs - f.PortSinceMs) / 1000));
    const QString rows[][3] = {
        {"instance", "Instance", f.Instance.isEmpty() ? QStringLiteral("(default)") : f.Instance},
        {"version", "Version", f.Version},
        {"device", "Serial device", f.Device},
        {"line", "Line", f.Line},
        {"udp", "UDP", f.Udp + QLatin1String(f.Listening ? ", listening" : ", not listening")},
        {"timing", "Timing",
         QStringLiteral("%1, reply timeout %2 ms").arg(f.Timing).arg(x.Bus().ReplyTimeoutMs)},
        {"uptime", "Uptime",
         f.StartedMs ? QStringLiteral("%1 (since %2)")
                           .arg(Duration(g[u"uptimeS"].toInteger()), timeOf(f.StartedMs))
                     : QStringLiteral("not started")},
        {"port", "Serial port", port},
        {"bus", "Bus", g[u"bus"].toString()},
        {"queue", "Queue", QStringLiteral("%1 queued").arg(x.Queue().Count())},
        {"refused", "Refused",
         QStringLiteral("queue full %1, sender %2, reply address %3, sender's share %4")
             .arg(refused(Exchange::QueueFull), refused(Exchange::SenderNotAllowed),
                  refused(Exchange::ReplyNotAllowed), refused(Exchange::SenderShareFull))},
    };
    QJsonArray out;
    for (const auto& r : rows)
        out.append(QJsonObject{{"key", r[0]}, {"label", r[1]}, {"text", r[2]}});
    return out;
}

QJsonArray CounterPanels(const Exchange& x) {
    const std::pair<Counter, int64_t> counters[] = {{Counter::TxSent, x.TxSentCount},
                                                    {Counter::RxRec, x.RxRecCount},
                                                    {Counter::PortRec, x.PortRecCount},
                                                    {Counter::PortTx, x.PortTxCount}};
    QJsonArray out;
    for (const auto& [counter, value] : counters) {
        // A panel shows its bare name until its counter is first raised, as the window's does.
        const QString text = CounterText(counter, value);
        out.append(QJsonObject{{"name", text.section(QLatin1Char(' '), 0, 0)},
                               {"value", double(value)},
                               {"text", value > 0 ? text : text.section(QLatin1Char(' '), 0, 0)}});
    }
    return out;
}

// The clients as the metrics count them: by address, all its ports together, unless the metrics
// are labelled by port as well (the exchange then keeps no table by address).
QJsonObject ClientsObject(const StatusSources& in) {
    const bool byAddress = in.Core.KeepAddressStatistics;
    const auto& clients = (byAddress ? in.Core.AddressStats : in.Core.Stats).Clients();
    const auto shown = std::min<ptrdiff_t>(in.MaxClients, ptrdiff_t(clients.size()));
    QJsonArray rows;
    for (auto it = clients.begin(); it != std::next(clients.begin(), shown); ++it) {
        const ClientStats& c = *it;
        const QString address = Printable(c.Address);
        rows.append(QJsonObject{
            {"client", byAddress ? address : address + QLatin1Char(':') + QString::number(c.Port)},
            {"address", address},
            {"port", byAddress ? QJsonValue() : QJsonValue(c.Port)},
            {"requests", double(c.Requests)},
            {"replies", double(c.Replies)},
            {"resends", double(c.Resends)},
            {"undeliverable", double(c.Undeliverable)},
            {"dropped", double(c.DroppedQueueFull + c.DroppedWriteLimit + c.DroppedSenderCap +
                               c.DroppedFlush)},
            {"busP50Ms", Ms(c.BusTime.QuantileUs(0.5))},
            {"busP99Ms", Ms(c.BusTime.QuantileUs(0.99))},
            {"roundTripP50Ms", Ms(c.RoundTrip.QuantileUs(0.5))},
            {"roundTripP99Ms", Ms(c.RoundTrip.QuantileUs(0.99))},
            {"lastSeenS", double(in.NowUs - c.LastSeenUs) / 1e6},
        });
    }
    return {{"total", double(clients.size())},
            {"shown", double(shown)},
            {"byAddress", byAddress},
            {"rows", rows}};
}

QJsonArray NoteRows(const RecentNotes& notes, const LocalTime& timeOf) {
    QJsonArray out;
    for (const RecentNotes::Note& n : notes.Notes())
        out.append(QJsonObject{{"atMs", double(n.AtMs)}, {"at", timeOf(n.AtMs)}, {"line", n.Line}});
    return out;
}

// 1, 2, 5, 10, 20, 50, ...: the least of them at or above value.
double RoundUp(double value) {
    double step = 1;
    while (true) {
        for (const double m : {1.0, 2.0, 5.0})
            if (m * step >= value) return m * step;
        step *= 10;
    }
}

QString Coordinate(double v) {
    return QString::number(std::round(v * 10) / 10, 'g', 6);
}

// An SVG path through the seconds' figures, the newest at the right edge; a second without a
// figure (y below 0) breaks the line. A figure between two such seconds is a line of no length,
// which the round ends of the page's lines draw as a dot: transactions a second or more apart
// have nothing else to show.
template <typename YOf>
QString ChartPath(const std::deque<TrafficHistory::Second>& seconds, YOf yOf) {
    QString d;
    bool drawing = false;
    bool alone = false;
    const auto dot = [&] {
        if (drawing && alone) d += QStringLiteral("h0 ");
    };
    const auto n = qsizetype(seconds.size());
    for (qsizetype i = 0; i < n; ++i) {
        const double y = yOf(seconds[size_t(i)]);
        if (y < 0) {
            dot();
            drawing = false;
            continue;
        }
        d += QLatin1Char(drawing ? 'L' : 'M') + Coordinate(double(ChartWidth - (n - 1 - i))) +
             QLatin1Char(' ') + Coordinate(y) + QLatin1Char(' ');
        alone = !drawing;
        drawing = true;
    }
    dot();
    return d.trimmed();
}

double RoundTripY(int64_t us) {
    if (us < 0) return -1;
    const double ms = std::clamp(double(us) / 1000.0, LeastMs, MostMs);
    return ChartBottom -
           (std::log10(ms / LeastMs) / std::log10(MostMs / LeastMs)) * (ChartBottom - ChartTop);
}

QJsonObject HistoryObject(const TrafficHistory& history) {
    QJsonArray rates;
    QJsonArray p50;
    QJsonArray p99;
    double most = 0;
    for (const TrafficHistory::Second& s : history.Seconds()) {
        rates.append(std::round(s.Rate() * 100) / 100);
        p50.append(Ms(s.RoundTripP50Us));
        p99.append(Ms(s.RoundTripP99Us));
        most = std::max(most, s.Rate());
    }
    const double top = RoundUp(std::max(most, 1.0));
    const auto& seconds = history.Seconds();
    uint64_t transactions = 0;
    for (const TrafficHistory::Second& s : seconds)
        transactions += s.Transactions;
    return {
        {"seconds", double(seconds.size())},
        {"endMs", seconds.empty() ? 0.0 : double(seconds.back().EndMs)},
        {"transactionsTotal", double(transactions)},
        {"transactions", rates},
        {"roundTripP50Ms", p50},
        {"roundTripP99Ms", p99},
        {"chartTop", QStringLiteral("%1 /s").arg(top)},
        {"transactionsPath", ChartPath(seconds,
                                       [&](const TrafficHistory::Second& s) {
                                           return ChartBottom -
                                                  s.Rate() / top * (ChartBottom - ChartTop);
                                       })},
        {"p50Path",
         ChartPath(seconds,
                   [](const TrafficHistory::Second& s) { return RoundTripY(s.RoundTripP50Us); })},
        {"p99Path",
         ChartPath(seconds,
                   [](const TrafficHistory::Second& s) { return RoundTripY(s.RoundTripP99Us); })},
    };
}

// Text from outside, made harmless where the page shows it.
QByteArray Text(const QString& text) {
    return text.toHtmlEscaped().toUtf8();
}

QByteArray Text(const QJsonValue& value) {
    return Text(value.toString());
}

// A figure of the clients' table as the window shows it: nothing without times.
QString CellText(const QJsonValue& v, bool decimal) {
    if (v.isNull() || v.isUndefined()) return {};
    if (v.isString()) return v.toString();
    return decimal ? QString::number(v.toDouble(), 'f', 1) : QString::number(v.toInteger());
}

QByteArray FactsHtml(const QJsonArray& facts) {
    QByteArray out;
    for (const QJsonValue f : facts)
        out += "<dt>" + Text(f[u"label"]) + "</dt><dd id=\"f-" + Text(f[u"key"]) + "\">" +
               Text(f[u"text"]) + "</dd>\n";
    return out;
}

QByteArray CountersHtml(const QJsonArray& counters) {
    QByteArray out;
    for (const QJsonValue c : counters)
        out += "<span class=\"panel\" id=\"c-" + Text(c[u"name"]) + "\">" + Text(c[u"text"]) +
               "</span>";
    return out;
}

QByteArray ClientHeadsHtml() {
    QByteArray out;
    for (const Column& c : ClientColumns)
        out += QByteArray("<th scope=\"col\"") +
               (c.Estimate ? QByteArray(" title=\"") + EstimateNote + "\"" : QByteArray()) +
               "><button type=\"button\">" + c.Title + "</button></th>";
    return out;
}

QByteArray ClientRowsHtml(const QJsonArray& rows) {
    if (rows.isEmpty())
        return "<tr><td class=\"none\" colspan=\"" + QByteArray::number(std::size(ClientColumns)) +
               "\">No clients yet</td></tr>";
    QByteArray out;
    for (const QJsonValue row : rows) {
        out += "<tr>";
        for (const Column& c : ClientColumns) {
            const QJsonValue v = row[QLatin1String(c.Key)];
            out += v.isString() ? "<td>" : "<td class=\"num\">";
            out += Text(CellText(v, c.Decimal)) + "</td>";
        }
        out += "</tr>\n";
    }
    return out;
}

QByteArray NotesHtml(const QJsonArray& notes) {
    if (notes.isEmpty()) return "<li class=\"none\">None</li>";
    QByteArray out;
    for (const QJsonValue n : notes)
        out +=
            "<li><time>" + Text(n[u"at"]) + "</time> <span>" + Text(n[u"line"]) + "</span></li>\n";
    return out;
}

// The two charts: replies a second, and the round trips' median and 99th percentile on a
// logarithmic scale with a line at each power of ten.
QByteArray ChartHtml(const QJsonObject& h) {
    const QByteArray box = "viewBox=\"0 0 " + QByteArray::number(ChartWidth) + ' ' +
                           QByteArray::number(ChartHeight) + '"';
    const QByteArray frame =
        "<line class=\"axis\" x1=\"0\" y1=\"" + QByteArray::number(ChartBottom) + "\" x2=\"" +
        QByteArray::number(ChartWidth) + "\" y2=\"" + QByteArray::number(ChartBottom) + "\"/>";
    QByteArray out =
        "<figure><figcaption>Transactions a second</figcaption><svg id=\"chart-rate\" " + box +
        " role=\"img\" aria-label=\"Transactions a second\">" + frame +
        "<text class=\"label\" x=\"4\" y=\"20\" id=\"chart-top\">" + Text(h[u"chartTop"]) +
        "</text><path class=\"rate\" id=\"path-rate\" d=\"" + Text(h[u"transactionsPath"]) +
        "\"/></svg></figure>";
    out += QByteArray("<figure title=\"") + EstimateNote +
           "\"><figcaption>Round trip <span class=\"p50\">p50</span> and <span "
           "class=\"p99\">p99</span></figcaption><svg id=\"chart-round-trip\" " +
           box + " role=\"img\" aria-label=\"Round trip p50 and p99\">" + frame;
    const std::pair<double, const char*> marks[] = {
        {1, "1 ms"}, {10, "10 ms"}, {100, "100 ms"}, {1000, "1 s"}, {10000, "10 s"}};
    for (const auto& [ms, label] : marks) {
        const QByteArray y = Coordinate(RoundTripY(int64_t(ms * 1000))).toLatin1();
        out += "<line class=\"grid\" x1=\"0\" y1=\"" + y + "\" x2=\"" +
               QByteArray::number(ChartWidth) + "\" y2=\"" + y +
               "\"/><text class=\"label\" x=\"4\" y=\"" + y + "\" dy=\"-1\">" + label + "</text>";
    }
    // The median drawn last, over the 99th percentile where they meet.
    out += "<path class=\"p99\" id=\"path-p99\" d=\"" + Text(h[u"p99Path"]) +
           "\"/><path class=\"p50\" id=\"path-p50\" d=\"" + Text(h[u"p50Path"]) +
           "\"/></svg></figure>";
    return out;
}

// Fills each {{name}} of the template in one pass, so no text put in is read as a place.
QByteArray Fill(const QByteArray& pageTemplate, const std::map<QByteArray, QByteArray>& parts) {
    QByteArray out;
    out.reserve(pageTemplate.size() + 4096);
    qsizetype at = 0;
    while (true) {
        const qsizetype open = pageTemplate.indexOf("{{", at);
        const qsizetype close = open < 0 ? -1 : pageTemplate.indexOf("}}", open + 2);
        if (close < 0) break;
        out += QByteArrayView(pageTemplate).sliced(at, open - at);
        const auto part = parts.find(pageTemplate.mid(open + 2, close - open - 2));
        if (part != parts.end()) out += part->second;
        at = close + 2;
    }
    out += QByteArrayView(pageTemplate).sliced(at);
    return out;
}

} // namespace

QJsonObject StatusObject(const StatusSources& in) {
    const QJsonObject gateway = GatewayObject(in);
    const LocalTime timeOf;
    const Exchange& x = in.Core;
    return {
        {"now", timeOf(in.NowMs)},
        {"nowMs", double(in.NowMs)},
        {"gateway", gateway},
        {"facts", FactRows(in, gateway, timeOf)},
        {"counters", CounterPanels(x)},
        {"refused",
         QJsonObject{{"queueFull", double(x.Refused(Exchange::QueueFull).Count)},
                     {"sender", double(x.Refused(Exchange::SenderNotAllowed).Count)},
                     {"replyAddress", double(x.Refused(Exchange::ReplyNotAllowed).Count)},
                     {"senderCap", double(x.Refused(Exchange::SenderShareFull).Count)}}},
        {"clients", ClientsObject(in)},
        {"notes", NoteRows(in.Notes, timeOf)},
        {"history", HistoryObject(in.History)},
    };
}

QByteArray StatusJson(const QJsonObject& status) {
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}

QByteArray StatusHtml(const QJsonObject& status, const QByteArray& pageTemplate) {
    const QJsonObject gateway = status[u"gateway"].toObject();
    const QJsonObject clients = status[u"clients"].toObject();
    const QString title = gateway[u"instance"].toString().isEmpty()
                              ? gateway[u"device"].toString()
                              : gateway[u"instance"].toString();
    return Fill(pageTemplate,
                {
                    {"title", Text(title)},
                    {"now", Text(status[u"now"])},
                    {"facts", FactsHtml(status[u"facts"].toArray())},
                    {"counters", CountersHtml(status[u"counters"].toArray())},
                    {"charts", ChartHtml(status[u"history"].toObject())},
                    {"clientsShown", QByteArray::number(clients[u"shown"].toInteger()) + " of " +
                                         QByteArray::number(clients[u"total"].toInteger())},
                    {"clientHeads", ClientHeadsHtml()},
                    {"clientRows", ClientRowsHtml(clients[u"rows"].toArray())},
                    {"notes", NotesHtml(status[u"notes"].toArray())},
                });
}
