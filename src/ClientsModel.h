#pragma once

#include <QAbstractTableModel>

class TStatistics;

// The clients' statistics as a table for the window: one row per client, the one seen last
// first, refreshed whenever Refresh is called (a few times a second).
class TClientsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn {
        Client,
        Requests,
        Replies,
        Resends,
        Undeliverable,
        Dropped,
        BusP50,
        BusP99,
        RoundTripP50,
        RoundTripP99,
        LastSeen,
        Columns
    };

    explicit TClientsModel(const TStatistics& stats, QObject* parent = nullptr);

    // Reads the statistics afresh; nowUs is MonotonicUs() now, for "last seen".
    void Refresh(int64_t nowUs);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct TRow {
        QString Client;
        QVariant Values[Columns];
    };

    const TStatistics& Stats;
    std::vector<TRow> Rows;
};
