// Lines to standard output or standard error that never hold up the event loop: in order while
// the reader keeps up, dropped and then told of when it stalls.

#include "LineWriter.h"

#include <QElapsedTimer>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace {

// A pipe whose read end the test drains when it likes.
struct Pipe {
    Pipe() { QVERIFY(::pipe2(Fd, O_CLOEXEC) == 0); }
    ~Pipe() {
        for (int fd : Fd)
            if (fd >= 0) ::close(fd);
    }
    // What has arrived within timeoutMs of quiet.
    QByteArray Drain(int quietMs) {
        QByteArray out;
        char buf[65536];
        pollfd p{Fd[0], POLLIN, 0};
        while (::poll(&p, 1, quietMs) > 0) {
            const ssize_t n = ::read(Fd[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, n);
        }
        return out;
    }
    int Fd[2] = {-1, -1};
};

} // namespace

class TestLineWriter : public QObject {
    Q_OBJECT
private slots:
    // A pipe whose reader went away is the writer's to put up with, as in the gateway.
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }
    void linesInOrder();
    void stalledReaderLosesLinesNotTime();
    void endsDespiteAStalledReader();
    void standardStreams_data();
    void standardStreams();
};

void TestLineWriter::linesInOrder() {
    Pipe pipe;
    LineWriter writer(pipe.Fd[1]);
    QByteArray expected;
    for (int i = 0; i < 1000; ++i) {
        const QByteArray line = "line " + QByteArray::number(i);
        writer.Append(line);
        expected += line + '\n';
        if (i % 100 == 0) writer.HandOver(); // as the ends of several passes do
    }
    QVERIFY(writer.Flush(10000));
    QCOMPARE(pipe.Drain(100), expected);
    QCOMPARE(writer.Dropped(), uint64_t(0));
}

// Nobody reads: appending stays as quick as ever, the lines beyond the buffer are dropped, and
// once the reader is back it gets the lines that fitted, a line saying how many were dropped,
// then what came after.
void TestLineWriter::stalledReaderLosesLinesNotTime() {
    Pipe pipe;
    LineWriter writer(pipe.Fd[1], size_t(16) * 1024);
    writer.DroppedNote = [](uint64_t n) { return "! " + QByteArray::number(n) + " dropped"; };
    const QByteArray line(99, 'x'); // 100 bytes with its newline
    // Far more than the pipe and the buffer hold together.
    for (int pass = 0; pass < 100; ++pass) {
        for (int i = 0; i < 100; ++i)
            writer.Append(line);
        writer.HandOver();
    }
    QVERIFY(writer.Dropped() > 0);
    const uint64_t dropped = writer.Dropped();

    QByteArray got = pipe.Drain(200);
    writer.Append("after");
    QVERIFY(writer.Flush(10000));
    got += pipe.Drain(100);

    QVERIFY(got.endsWith("after\n"));
    // Every line that did not fit is told of; the told and the written make up all of them.
    uint64_t told = 0;
    for (const QByteArray& l : got.split('\n'))
        if (l.startsWith("! ") && l.endsWith(" dropped"))
            told += l.mid(2).split(' ')[0].toULongLong();
    QCOMPARE(told, dropped);
    QCOMPARE(uint64_t(got.count(line + '\n')) + dropped, uint64_t(100 * 100));
}

// A reader that never comes back does not keep the writer's owner from ending.
void TestLineWriter::endsDespiteAStalledReader() {
    // The writing thread stays blocked on this pipe until the process ends, as a gateway's would
    // on a stalled standard output: the pipe lives as long.
    static Pipe pipe;
    QElapsedTimer timer;
    timer.start();
    {
        LineWriter writer(pipe.Fd[1], 1 << 20);
        for (int i = 0; i < 20000; ++i)
            writer.Append(QByteArray(99, 'y'));
        QVERIFY(!writer.Flush(100));
    }
    QVERIFY(timer.elapsed() < 60000); // ends at all: a blocked write would wait for ever
}

void TestLineWriter::standardStreams_data() {
    QTest::addColumn<bool>("toOutput");
    QTest::newRow("standard output") << true;
    QTest::newRow("standard error") << false;
}

// The writers of the process's own streams write to their own descriptor, and only there.
void TestLineWriter::standardStreams() {
    QFETCH(bool, toOutput);
    Pipe output, error;
    const int savedOutput = ::dup(STDOUT_FILENO);
    const int savedError = ::dup(STDERR_FILENO);
    QVERIFY(savedOutput >= 0 && savedError >= 0);
    // Nothing of the test's own may be written while the streams lead into the pipes.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(output.Fd[1], STDOUT_FILENO);
    ::dup2(error.Fd[1], STDERR_FILENO);
    bool flushed = false;
    {
        const std::unique_ptr<LineWriter> writer =
            toOutput ? LineWriter::StandardOutput() : LineWriter::StandardError();
        writer->Append("a line");
        flushed = writer->Flush(10000);
    }
    ::dup2(savedOutput, STDOUT_FILENO);
    ::dup2(savedError, STDERR_FILENO);
    ::close(savedOutput);
    ::close(savedError);
    QVERIFY(flushed);
    QCOMPARE(output.Drain(100), toOutput ? QByteArray("a line\n") : QByteArray());
    QCOMPARE(error.Drain(100), toOutput ? QByteArray() : QByteArray("a line\n"));
}

QTEST_GUILESS_MAIN(TestLineWriter)
#include "tst_linewriter.moc"
