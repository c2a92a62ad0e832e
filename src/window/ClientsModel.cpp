/*
 * Turns the clients' statistics into table rows for the window. Show rebuilds every row inside a
 * model reset and stores each cell as a raw number. data hands those raw numbers out under
 * EditRole, so a sorting proxy compares numbers, and shows times to one decimal. headerData gives
 * the column captions and a tooltip on the four quantile columns.
 */
#include "ClientsModel.h"

#include "Str255.h"

namespace {

// A time in milliseconds for the table; nothing while there are no times yet.
QVariant Ms(int64_t us) {
    if (us < 0) return {};
    // Microseconds become milliseconds: 2500 us gives 2.5, shown as "2.5".
    return double(us) / 1000.0;
}

} // namespace

ClientsModel::ClientsModel(QObject* parent) : QAbstractTableModel(parent) {}

void ClientsModel::Show(const std::vector<ClientStats>& clients, int64_t nowUs) {
    beginResetModel();
    Rows.clear();
    Rows.reserve(clients.size());
    for (const ClientStats& c : clients) {
        Row r;
        r.Client = Printable(c.Address) + QLatin1Char(':') + QString::number(c.Port);
        r.Values[Client] = r.Client;
        r.Values[Requests] = qulonglong(c.Requests);
        r.Values[Replies] = qulonglong(c.Replies);
        r.Values[Resends] = qulonglong(c.Resends);
        r.Values[Undeliverable] = qulonglong(c.Undeliverable);
        // The four drop reasons share one column as their sum.
        r.Values[Dropped] = qulonglong(c.DroppedQueueFull + c.DroppedWriteLimit +
                                       c.DroppedSenderCap + c.DroppedFlush);
        r.Values[BusP50] = Ms(c.BusTime.QuantileUs(0.5));
        r.Values[BusP99] = Ms(c.BusTime.QuantileUs(0.99));
        r.Values[RoundTripP50] = Ms(c.RoundTrip.QuantileUs(0.5));
        r.Values[RoundTripP99] = Ms(c.RoundTrip.QuantileUs(0.99));
        // In seconds: nowUs 5,000,000 and LastSeenUs 3,500,000 give 1.5.
        r.Values[LastSeen] = double(nowUs - c.LastSeenUs) / 1e6;
        Rows.push_back(std::move(r));
    }
    endResetModel();
}

int ClientsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(Rows.size());
}

int ClientsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Columns;
}

QVariant ClientsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= Rows.size()) return {};
    const QVariant& v = Rows[size_t(index.row())].Values[index.column()];
    // Checked before the role filter, so every column but the client's is right-aligned.
    if (role == Qt::TextAlignmentRole && index.column() != Client)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::EditRole) return v; // sorting compares the values themselves
    if (role != Qt::DisplayRole) return {};
    // Only the time columns hold doubles; the counters show as whole numbers.
    if (v.typeId() == QMetaType::Double) return QString::number(v.toDouble(), 'f', 1);
    return v;
}

QVariant ClientsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::ToolTipRole && section >= BusP50 && section <= RoundTripP99)
        return QStringLiteral("An estimate: interpolated within its histogram bucket as "
                              "Prometheus' histogram_quantile does, and kept within the shortest "
                              "and longest time seen");
    if (role != Qt::DisplayRole) return {};
    // The captions follow the order of the Column enum, whose last entry sizes the array.
    static const char* const names[Columns] = {
        "Client",         "Requests",   "Replies",    "Resends",           "Undeliverable",
        "Dropped",        "Bus p50 ms", "Bus p99 ms", "Round trip p50 ms", "Round trip p99 ms",
        "Last seen s ago"};
    return QLatin1String(names[section]);
}
