#include "LineWriter.h"

#include "EndOfPass.h"

#include <cerrno>
#include <unistd.h>

namespace {

// False once the reader has gone for good (a closed pipe): nothing more can be written.
bool WriteAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            usleep(1000);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

LineWriter::LineWriter(int fd, size_t maxBytes, QObject* parent)
    : QObject(parent), S(std::make_shared<Shared>()),
      PassEnd(new EndOfPass([this] { HandOver(); }, this)) {
    S->Fd = fd;
    S->MaxBytes = maxBytes;
    Thread = std::thread([s = S] { Run(s); });
}

LineWriter::~LineWriter() {
    Flush(2000);
    {
        std::lock_guard lock(S->Lock);
        S->Stop = true;
    }
    S->Wake.notify_one();
    std::unique_lock lock(S->Lock);
    const bool stalled = S->Busy;
    lock.unlock();
    // A thread stuck in write() on a stalled reader holds its own share of the buffer and ends
    // with the process.
    if (stalled)
        Thread.detach();
    else
        Thread.join();
}

std::unique_ptr<LineWriter> LineWriter::StandardOutput() {
    return std::make_unique<LineWriter>(STDOUT_FILENO);
}

std::unique_ptr<LineWriter> LineWriter::StandardError() {
    return std::make_unique<LineWriter>(STDERR_FILENO);
}

void LineWriter::Append(QByteArrayView line) {
    Pending.append(line.data(), line.size());
    Pending.append('\n');
    // Handed over at the end of the pass, or at once when a pass has written much.
    if (Pending.size() >= HandOverBytes)
        HandOver();
    else
        PassEnd->Request();
}

void LineWriter::HandOver() {
    if (Pending.isEmpty()) return;
    {
        std::lock_guard lock(S->Lock);
        if (!S->Note && DroppedNote) S->Note = DroppedNote;
        // Whole lines as far as there is room; the rest is dropped and counted.
        const qsizetype room = qsizetype(S->MaxBytes) - S->Buffer.size();
        qsizetype fits = Pending.size();
        if (fits > room) fits = room > 0 ? Pending.lastIndexOf('\n', room - 1) + 1 : 0;
        S->Buffer.append(Pending.constData(), fits);
        const auto lines =
            uint64_t(Pending.count('\n') - QByteArrayView(Pending.constData(), fits).count('\n'));
        S->Dropped += lines;
        S->Untold += lines;
    }
    Pending.clear();
    S->Wake.notify_one();
}

bool LineWriter::Flush(int timeoutMs) {
    HandOver();
    std::unique_lock lock(S->Lock);
    return S->Written.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return S->Buffer.isEmpty() && !S->Busy; });
}

uint64_t LineWriter::Dropped() const {
    std::lock_guard lock(S->Lock);
    return S->Dropped;
}

void LineWriter::Run(const std::shared_ptr<Shared>& s) {
    bool readerGone = false;
    std::unique_lock lock(s->Lock);
    for (;;) {
        const auto untold = [&] { return s->Untold > 0 && s->Note; };
        s->Wake.wait(lock, [&] { return s->Stop || !s->Buffer.isEmpty() || untold(); });
        if (s->Buffer.isEmpty() && !untold()) return; // stopped, and nothing left
        QByteArray chunk;
        chunk.swap(s->Buffer);
        if (untold()) {
            chunk.append(s->Note(s->Untold)).append('\n');
            s->Untold = 0;
        }
        s->Busy = true;
        lock.unlock();
        if (!readerGone) readerGone = !WriteAll(s->Fd, chunk);
        lock.lock();
        s->Busy = false;
        if (s->Buffer.isEmpty()) s->Written.notify_all();
    }
}
