#pragma once

#include "Statistics.h"

#include <QAbstractTableModel>

#include <vector>

// The clients' statistics as a table for the window: one row per client, the one seen last
// first, as the gateway last told them (a few times a second).
class ClientsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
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

    explicit ClientsModel(QObject* parent = nullptr);

    // Shows these clients; nowUs is the gateway's clock now, for "last seen".
    void Show(const std::vector<ClientStats>& clients, int64_t nowUs);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct Row {
        QString Client;
        QVariant Values[Columns];
    };

    std::vector<Row> Rows;
};
