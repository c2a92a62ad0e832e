#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <functional>
#include <memory>

class QHttpServer;

// A small HTTP endpoint that answers GET /metrics with whatever Body gives, on the UI thread;
// every other path is 404.
class TMetricsServer : public QObject {
    Q_OBJECT
public:
    explicit TMetricsServer(QObject* parent = nullptr);
    ~TMetricsServer() override;

    std::function<QByteArray()> Body;

    // Throws std::runtime_error when the address and port cannot be bound.
    void Listen(const QHostAddress& address, quint16 port);

private:
    std::unique_ptr<QHttpServer> Server;
};
