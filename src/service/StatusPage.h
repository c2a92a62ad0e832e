#pragma once

#include "Exchange.h"
#include "TrafficHistory.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

// What the status page says of the gateway itself, beside what the exchange knows.
struct GatewayFacts {
    QString Version;
    QString Instance;
    QString Device;
    QString Line;    // "4800 8N1"
    QString Udp;     // "0.0.0.0:3776"
    QString Timing;  // "classic", or "event, gap 3.5 characters"
    QString Metrics; // the endpoint's [address:]port
    bool Listening = false;
    bool PortOpen = false;
    int64_t StartedMs = 0;   // wall clock; 0: not started
    int64_t PortSinceMs = 0; // when the port last opened or went; 0: never
};

// Everything one status answer is made of, at one moment: the gateway's facts, the exchange with
// its queue, bus, counters and clients, the "!" lines kept and the traffic of the last minutes.
struct StatusSources {
    const GatewayFacts& Facts;
    const Exchange& Core;
    const RecentNotes& Notes;
    const TrafficHistory& History;
    int64_t NowMs = 0; // wall clock
    int64_t NowUs = 0; // the exchange's clock, for how long ago a client was seen
    // The clients shown, the one seen last first: as many as the metrics page has.
    int MaxClients = 100;
};

// The status as one JSON object: /status.json serves it, and the page shows the same figures.
QJsonObject StatusObject(const StatusSources& sources);
QByteArray StatusJson(const QJsonObject& status);
// The page: pageTemplate with its {{name}} places filled from status, every text from outside
// escaped, so the page shows everything without a script.
QByteArray StatusHtml(const QJsonObject& status, const QByteArray& pageTemplate);
