#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Looks host names up to IPv4 addresses without ever blocking the UI thread: each lookup runs on
// a thread of its own (at most MaxRunning at once, the others wait their turn) and its answer
// comes back on the UI thread through OnResolved. A lookup that is still running when this
// object goes is left to end on its own: neither the UI thread nor the end of the process waits
// for a name server.
class TNameLookup : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxRunning = 4;

    explicit TNameLookup(QObject* parent = nullptr);
    ~TNameLookup() override;

    // The answer for host: its first IPv4 address (host byte order), or why there is none.
    std::function<void(const QString& host, std::optional<uint32_t> ipv4, const QString& error)>
        OnResolved;

    void Lookup(const QString& host);

private:
    // What a lookup thread hands its answer to; Owner is cleared when this object goes.
    struct Mailbox {
        std::mutex Lock;
        TNameLookup* Owner = nullptr;
    };

    void StartNext();
    void Finished(const QString& host, std::optional<uint32_t> ipv4, const QString& error);

    std::shared_ptr<Mailbox> Box;
    std::deque<QString> Waiting;
    int Running = 0;
};
