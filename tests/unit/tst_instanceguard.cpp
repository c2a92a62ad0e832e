// The single-instance guard: where its lock goes, which directories it refuses, and that a
// lock it cannot use is a failure with a reason, never a gateway that seems to run already.
// Instance names carry this process's id, so the abstract sockets never meet a gateway's.

#include "platform/InstanceGuard.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using State = TInstanceGuard::TState;

constexpr uid_t Nobody = 65534;

QString Instance(const char* tag) {
    return QStringLiteral("t%1-%2").arg(::getpid()).arg(QLatin1String(tag));
}

QString AbstractName(const QString& instance) {
    return QStringLiteral("@quorvane/%1/%2").arg(::geteuid()).arg(instance);
}

// Whether a Unix socket is bound to the abstract name, as the kernel lists them.
bool AbstractBound(const QString& shownName) {
    QFile unix(QStringLiteral("/proc/net/unix"));
    if (!unix.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : unix.readAll().split('\n'))
        if (line.endsWith(' ' + shownName.toLatin1())) return true;
    return false;
}

void SetEnv(const char* name, const QString& value) {
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, QFile::encodeName(value));
}

// A runtime directory of one of the shapes it can come in, as the variable gives it: a null
// text for kind "" (the variable is not set).
QString MakeDir(const QTemporaryDir& root, const char* variable, const QString& kind) {
    if (kind.isEmpty()) return QString();
    QString path = root.filePath(QLatin1String(variable) + QLatin1Char('-') + kind);
    if (kind == QLatin1String("missing")) return path;
    if (kind == QLatin1String("file")) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) ? path : QString();
    }
    QDir().mkdir(path);
    const mode_t mode = kind == QLatin1String("group-writable")   ? 0770
                        : kind == QLatin1String("world-writable") ? 0777
                        : kind == QLatin1String("sticky")         ? 01777
                                                                  : 0700;
    ::chmod(QFile::encodeName(path).constData(), mode);
    if (kind == QLatin1String("foreign")) [[maybe_unused]]
        const int r = ::chown(QFile::encodeName(path).constData(), Nobody, Nobody);
    return path;
}

// Another user squatting on this user's abstract name: a child that becomes nobody, binds
// the name and listens until the parent lets it go.
class ForeignHolder {
public:
    explicit ForeignHolder(const QString& instance) {
        const QByteArray name = AbstractName(instance).mid(1).toLatin1();
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.constData(), size_t(name.size()));
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        Child = ::fork();
        if (Child == 0) {
            // Only the parent's end may keep the release pipe open, or the child waits for ever.
            ::close(release[1]);
            ::close(ready[0]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const bool ok = ::setresgid(Nobody, Nobody, Nobody) == 0 &&
                            ::setresuid(Nobody, Nobody, Nobody) == 0 &&
                            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
                            ::listen(fd, 4) == 0;
            char byte = ok ? '1' : '0';
            [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
            n = ::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        Release = release[1];
        char byte = '0';
        Ready = ::read(ready[0], &byte, 1) == 1 && byte == '1';
        ::close(ready[0]);
    }
    ~ForeignHolder() {
        if (Release >= 0) ::close(Release);
        if (Child > 0) ::waitpid(Child, nullptr, 0);
    }
    bool Ready = false;

private:
    pid_t Child = -1;
    int Release = -1;
};

} // namespace

class TestInstanceGuard : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanupTestCase();
    void lockGoesToThePrivateDirectory_data();
    void lockGoesToThePrivateDirectory();
    void instancesAreIndependent_data();
    void instancesAreIndependent();
    void unusableLockFailsWithReason_data();
    void unusableLockFailsWithReason();
    void nameHeldByAnotherUserFails();
    void instanceNames_data();
    void instanceNames();
};

void TestInstanceGuard::init() {
    SetEnv("RUNTIME_DIRECTORY", QString());
    SetEnv("XDG_RUNTIME_DIR", QString());
}

void TestInstanceGuard::cleanupTestCase() {
    init();
}

void TestInstanceGuard::lockGoesToThePrivateDirectory_data() {
    QTest::addColumn<QString>("service");  // $RUNTIME_DIRECTORY
    QTest::addColumn<QString>("session");  // $XDG_RUNTIME_DIR
    QTest::addColumn<QString>("expected"); // "service", "session" or "socket"

    QTest::newRow("the service's directory first") << "private"
                                                   << "private"
                                                   << "service";
    QTest::newRow("service's shared with its group") << "group-writable"
                                                     << "private"
                                                     << "session";
    QTest::newRow("session directory") << ""
                                       << "private"
                                       << "session";
    QTest::newRow("writable by the group") << ""
                                           << "group-writable"
                                           << "socket";
    QTest::newRow("writable by all") << ""
                                     << "world-writable"
                                     << "socket";
    QTest::newRow("writable by all, sticky, as /tmp") << ""
                                                      << "sticky"
                                                      << "socket";
    QTest::newRow("owned by another user") << ""
                                           << "foreign"
                                           << "socket";
    QTest::newRow("missing") << "missing"
                             << "missing"
                             << "socket";
    QTest::newRow("a file") << ""
                            << "file"
                            << "socket";
    QTest::newRow("none") << ""
                          << ""
                          << "socket";
}

// The lock is a file only in a directory that belongs to this user and that nobody else may
// write to; otherwise the abstract socket. A second guard for the instance meets it there.
void TestInstanceGuard::lockGoesToThePrivateDirectory() {
    QFETCH(QString, service);
    QFETCH(QString, session);
    QFETCH(QString, expected);
    if ((service == QLatin1String("foreign") || session == QLatin1String("foreign")) &&
        ::geteuid() != 0)
        QSKIP("giving a directory to another user needs root");
    QTemporaryDir root;
    const QString serviceDir = MakeDir(root, "service", service);
    const QString sessionDir = MakeDir(root, "session", session);
    SetEnv("RUNTIME_DIRECTORY", serviceDir);
    SetEnv("XDG_RUNTIME_DIR", sessionDir);
    const QString instance = Instance("place");
    const QString file = QStringLiteral("/quorvane-%1.lock").arg(instance);

    TInstanceGuard first;
    QCOMPARE(first.Acquire(instance).State, State::Taken);
    QCOMPARE(QFile::exists(serviceDir + file), expected == QLatin1String("service"));
    QCOMPARE(QFile::exists(sessionDir + file), expected == QLatin1String("session"));
    QCOMPARE(AbstractBound(AbstractName(instance)), expected == QLatin1String("socket"));

    TInstanceGuard second;
    QCOMPARE(second.Acquire(instance).State, State::Held);
    first.Release();
    QCOMPARE(second.Acquire(instance).State, State::Taken);
}

void TestInstanceGuard::instancesAreIndependent_data() {
    QTest::addColumn<bool>("privateDir");
    QTest::newRow("lock files") << true;
    QTest::newRow("abstract sockets") << false;
}

void TestInstanceGuard::instancesAreIndependent() {
    QFETCH(bool, privateDir);
    QTemporaryDir dir;
    if (privateDir) SetEnv("XDG_RUNTIME_DIR", dir.path());
    const QString a = Instance("a"), b = Instance("b");
    TInstanceGuard guardA, guardB, againA, againB;
    QCOMPARE(guardA.Acquire(a).State, State::Taken);
    QCOMPARE(guardB.Acquire(b).State, State::Taken);
    QCOMPARE(againA.Acquire(a).State, State::Held);
    QCOMPARE(againB.Acquire(b).State, State::Held);
    // Ending one instance frees that one only.
    guardA.Release();
    QCOMPARE(againA.Acquire(a).State, State::Taken);
    QCOMPARE(againB.Acquire(b).State, State::Held);
}

void TestInstanceGuard::unusableLockFailsWithReason_data() {
    QTest::addColumn<QString>("lockKind");
    QTest::newRow("a directory") << "directory";
    QTest::newRow("a dangling symbolic link") << "dangling";
    // Even to a file of this user: a link is how another lock would be stolen or clobbered.
    QTest::newRow("a symbolic link to a file") << "link";
    QTest::newRow("a named pipe") << "fifo";
}

// The directory is fit, the lock in it is not: the start fails with a reason and takes no
// other road, so an operator learns about it.
void TestInstanceGuard::unusableLockFailsWithReason() {
    QFETCH(QString, lockKind);
    QTemporaryDir dir;
    SetEnv("XDG_RUNTIME_DIR", dir.path());
    const QString lock = dir.filePath(QStringLiteral("quorvane.lock"));
    const QByteArray path = QFile::encodeName(lock);
    if (lockKind == QLatin1String("directory")) QVERIFY(QDir().mkdir(lock));
    if (lockKind == QLatin1String("dangling"))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("absent")), lock));
    if (lockKind == QLatin1String("link")) {
        QFile target(dir.filePath(QStringLiteral("target")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        QVERIFY(QFile::link(target.fileName(), lock));
    }
    if (lockKind == QLatin1String("fifo")) QCOMPARE(::mkfifo(path.constData(), 0600), 0);

    TInstanceGuard guard;
    const TInstanceGuard::TResult result = guard.Acquire(QStringLiteral("default"));
    QCOMPARE(result.State, State::Failed);
    QVERIFY2(result.Reason.contains(lock), qPrintable(result.Reason));
}

void TestInstanceGuard::nameHeldByAnotherUserFails() {
    if (::geteuid() != 0) QSKIP("playing another user needs root");
    const QString instance = Instance("squatted");
    ForeignHolder holder(instance);
    QVERIFY(holder.Ready);
    TInstanceGuard guard;
    const TInstanceGuard::TResult result = guard.Acquire(instance);
    QCOMPARE(result.State, State::Failed);
    QVERIFY2(result.Reason.contains(QStringLiteral("held by user %1").arg(Nobody)),
             qPrintable(result.Reason));
}

void TestInstanceGuard::instanceNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("lockFile"); // empty: refused

    QTest::newRow("empty") << ""
                           << "quorvane.lock";
    QTest::newRow("default") << "default"
                             << "quorvane.lock";
    QTest::newRow("device") << "ttyUSB0"
                            << "quorvane-ttyUSB0.lock";
    QTest::newRow("every kind of character") << "a-Z_0.9@x"
                                             << "quorvane-a-Z_0.9@x.lock";
    QTest::newRow("64 characters") << QString(64, QLatin1Char('x'))
                                   << QStringLiteral("quorvane-%1.lock").arg(QString(64, 'x'));
    QTest::newRow("65 characters") << QString(65, QLatin1Char('x')) << "";
    QTest::newRow("parent directory") << "../x"
                                      << "";
    QTest::newRow("slash") << "a/b"
                           << "";
    QTest::newRow("space") << "a b"
                           << "";
    QTest::newRow("not ASCII") << QStringLiteral("gerät") << "";
    QTest::newRow("NUL") << QString(QChar(0)) << "";
}

void TestInstanceGuard::instanceNames() {
    QFETCH(QString, name);
    QFETCH(QString, lockFile);
    QTemporaryDir dir;
    SetEnv("XDG_RUNTIME_DIR", dir.path());
    QCOMPARE(TInstanceGuard::ValidInstanceName(name), !lockFile.isEmpty());
    TInstanceGuard guard;
    const TInstanceGuard::TResult result = guard.Acquire(name);
    if (lockFile.isEmpty()) {
        QCOMPARE(result.State, State::Failed);
        QVERIFY2(result.Reason.contains(QLatin1String("instance name")), qPrintable(result.Reason));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    } else {
        QCOMPARE(result.State, State::Taken);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{lockFile});
    }
}

QTEST_GUILESS_MAIN(TestInstanceGuard)
#include "tst_instanceguard.moc"
