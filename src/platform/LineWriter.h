#pragma once

#include <QByteArray>
#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Writes lines to a file descriptor (standard output, standard error) from a thread of its own,
// so a reader that stalls (a full pipe, a slow journal) never holds up the event loop. The lines
// appended during one pass of the event loop are handed over together. They wait in a buffer of
// at most MaxBytes; when it is full the newest are dropped, and once there is room again a line
// says how many (DroppedNote).
class EndOfPass;

class LineWriter : public QObject {
    Q_OBJECT
public:
    explicit LineWriter(int fd, size_t maxBytes = 4 << 20, QObject* parent = nullptr);
    // Writers of the process's standard output and standard error.
    static std::unique_ptr<LineWriter> StandardOutput();
    static std::unique_ptr<LineWriter> StandardError();
    // Writes what is left for a short while; a reader that has stalled is left behind.
    ~LineWriter() override;

    // The line that tells of dropped lines; a newline is added.
    std::function<QByteArray(uint64_t dropped)> DroppedNote;

    void Append(QByteArrayView line);
    // Hands what was appended to the writing thread now (it is done at the end of each pass of
    // the event loop anyway).
    void HandOver();
    // Hands over what was appended and waits until it has been written, at most timeoutMs.
    bool Flush(int timeoutMs);
    uint64_t Dropped() const;

private:
    struct Shared {
        int Fd = -1;
        size_t MaxBytes = 0;
        std::mutex Lock;
        std::condition_variable Wake;
        std::condition_variable Written;
        QByteArray Buffer;
        uint64_t Dropped = 0; // in all
        uint64_t Untold = 0;  // not yet told of
        bool Busy = false;    // a write is under way
        bool Stop = false;
        std::function<QByteArray(uint64_t)> Note;
    };

    static constexpr qsizetype HandOverBytes = qsizetype(64) * 1024;

    static void Run(const std::shared_ptr<Shared>& s);

    std::shared_ptr<Shared> S;
    QByteArray Pending;
    EndOfPass* PassEnd;
    std::thread Thread;
};
