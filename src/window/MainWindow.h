#pragma once

#include "Gateway.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class ClickLabel;
class ClientsModel;
class LogView;
class QCheckBox;
class QGroupBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QTabWidget;
class QTableView;
class QTimer;
class SpinEdit;
class StatusBar;

// The operator window: a view of the gateway. It lays out its controls, forwards each to the
// gateway's interface and shows what the gateway's signals say: the counters, the debug log,
// the clients' statistics and the errors to report. The gateway may run on another thread:
// the window reaches it only through queued calls and signals.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int MinClientWidth = 403;
    static constexpr int MinClientHeight = 240;

    // settings: what the gateway was started with (the window's title and controls show it).
    MainWindow(Gateway* gateway, const Settings& settings, QWidget* parent = nullptr);

signals:
    // The window is closing: the gateway is to be shut down.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void ReopenPortClicked();
    void RestartServerClicked();
    void TraceClicked();
    void FlushClicked();
    void ReplyTimeoutChanged();
    void FontSizeChanged();
    void StatusBarPressed(Qt::MouseButton button, int x, int y);
    void ShowLines(const QStringList& lines);
    void ShowCounters(TrafficCounters counters);
    void ShowError(const QString& message);
    void CloseMendedErrors(bool portOpen, const QString& device);
    void ShowClients(const ClientsSnapshot& clients);
    void RefreshClients();

private:
    void LayOut();
    void Connect();
    // Shows device in the port spin edit: a number for /dev/ttyS<N-1>, else the path.
    void ShowPort(const QString& device);
    // Gives the port box the width its device's path needs, as far as the window is wider than
    // its laid-out width; the boxes right of it move along.
    void FitPortBox();
    // Runs f on the gateway's thread.
    template <class F> void OnGateway(F&& f);

    Gateway* const TheGateway;
    const Settings Started;
    // The error boxes up, each until it is closed.
    QList<QPointer<QMessageBox>> ErrorBoxes;

    QGroupBox* PortBox = nullptr;
    SpinEdit* PortSpin = nullptr;
    QPushButton* ReopenPortButton = nullptr;
    QGroupBox* ServerBox = nullptr;
    QLabel* ServerPortLabel = nullptr;
    SpinEdit* ServerPortSpin = nullptr;
    QPushButton* RestartServerButton = nullptr;
    QGroupBox* TimeoutBox = nullptr;
    SpinEdit* ReplyTimeoutSpin = nullptr;
    StatusBar* Counters = nullptr;
    QTabWidget* Pages = nullptr;
    QWidget* LogPage = nullptr;
    QCheckBox* TxTraceBox = nullptr;
    QCheckBox* RxTraceBox = nullptr;
    QCheckBox* PortTraceBox = nullptr;
    SpinEdit* FontSizeSpin = nullptr;
    ClickLabel* FlushLabel = nullptr;
    LogView* Log = nullptr;
    QWidget* ClientsPage = nullptr;
    QTableView* ClientsTable = nullptr;
    ClientsModel* Clients = nullptr;
    QTimer* ClientsRefresh = nullptr;
};
