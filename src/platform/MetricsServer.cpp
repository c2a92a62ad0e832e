/*
 * Serves /metrics through QHttpServer with the Prometheus text content type, calling Body at each
 * request; an unset Body gives an empty body. Nothing is served until Listen binds.
 */
#include "MetricsServer.h"

#include <QHttpServer>
#include <QHttpServerResponse>

#include <stdexcept>

TMetricsServer::TMetricsServer(QObject* parent)
    : QObject(parent), Server(std::make_unique<QHttpServer>()) {
    Server->route(QStringLiteral("/metrics"), [this] {
        return QHttpServerResponse(QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8"),
                                   Body ? Body() : QByteArray());
    });
}

TMetricsServer::~TMetricsServer() = default;

void TMetricsServer::Listen(const QHostAddress& address, quint16 port) {
    // listen returns the port it bound, or 0 on failure; any value other than port throws.
    if (Server->listen(address, port) != port)
        throw std::runtime_error(QStringLiteral("Could not serve metrics on %1:%2")
                                     .arg(address.toString())
                                     .arg(port)
                                     .toStdString());
}
