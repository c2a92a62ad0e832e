// The single-instance guard: where its lock goes, which directories it refuses, that another
// user can neither take its place nor plant a lock for it, and that a lock it cannot use, or no
// place for one, is a failure with a reason, never a gateway that seems to run already.
// HOME and the system's runtime directories are the test's own, so the locks never meet a
// gateway's or this user's own.

#include "InstanceGuard.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Outcome = InstanceGuard::Outcome;

constexpr uid_t Nobody = 65534;

const QString NoPlace = QStringLiteral("no private directory for the instance lock: set "
                                       "XDG_RUNTIME_DIR to a directory only you can write to");

QString Instance(const char* tag) {
    return QStringLiteral("t%1-%2").arg(::getpid()).arg(QLatin1String(tag));
}

QString LockName(const QString& instance) {
    return QStringLiteral("quorvane-%1.lock").arg(instance);
}

void SetEnv(const char* name, const QString& value) {
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, QFile::encodeName(value));
}

// Only the owner may touch it, as the guard makes its directories.
bool OwnerOnly(const QString& path) {
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & 0077) == 0;
}

// A directory of one of the shapes it can come in at path: "missing", "file", "private",
// "group-writable", "world-writable", "sticky" (as /tmp) or "foreign" (another user's).
bool MakeAt(const QString& path, const QString& kind) {
    if (kind == QLatin1String("missing")) return true;
    if (kind == QLatin1String("file")) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly);
    }
    const QByteArray name = QFile::encodeName(path);
    const mode_t mode = kind == QLatin1String("group-writable")   ? 0770
                        : kind == QLatin1String("world-writable") ? 0777
                        : kind == QLatin1String("sticky")         ? 01777
                                                                  : 0700;
    if (!QDir().mkpath(path) || ::chmod(name.constData(), mode) != 0) return false;
    return kind != QLatin1String("foreign") || ::chown(name.constData(), Nobody, Nobody) == 0;
}

// A directory as a variable gives it, made under root: a null text for kind "" (the variable
// is not set), a relative path for "relative". "outer+inner" is a directory of kind outer
// whose lock directory (inner, below it) was made beforehand in shape inner.
QString MakeDir(const QTemporaryDir& root, const char* variable, const QString& kind,
                const QString& lockDirBelow = QString()) {
    if (kind.isEmpty()) return QString();
    if (kind == QLatin1String("relative")) return QLatin1String(variable);
    const QString path = root.filePath(QLatin1String(variable));
    const QStringList shapes = kind.split(QLatin1Char('+'));
    if (shapes.size() > 1 && !MakeAt(path + QLatin1Char('/') + lockDirBelow, shapes[1]))
        return QStringLiteral("/unmade");
    return MakeAt(path, shapes[0]) ? path : QStringLiteral("/unmade");
}

// Another user trying to take this user's place before the gateway starts: a child that
// becomes nobody and binds the abstract name where the lock once was, takes a lock file in a
// directory that anybody may write to, and tries to make the lock's directory in HOME. It
// holds what it got until the parent lets it go, and tells what it got.
class Squatter {
public:
    Squatter(const QString& instance, const QString& open, const QString& home) {
        const QByteArray name =
            "quorvane/" + QByteArray::number(::geteuid()) + '/' + instance.toLatin1();
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.constData(), size_t(name.size()));
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        const QByteArray lock = QFile::encodeName(open + QLatin1Char('/') + LockName(instance));
        const QByteArray local = QFile::encodeName(home + QStringLiteral("/.local"));
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        Child = ::fork();
        if (Child == 0) {
            // Only the parent's end may keep the release pipe open, or the child waits for ever.
            ::close(release[1]);
            ::close(ready[0]);
            char got[4] = {'0', '0', '0', '0'};
            if (::setresgid(Nobody, Nobody, Nobody) == 0 &&
                ::setresuid(Nobody, Nobody, Nobody) == 0) {
                got[0] = '1';
                const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::bind(socket, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
                    ::listen(socket, 4) == 0)
                    got[1] = '1';
                const int file = ::open(lock.constData(), O_RDWR | O_CREAT, 0644);
                if (file >= 0 && ::flock(file, LOCK_EX | LOCK_NB) == 0) got[2] = '1';
                if (::mkdir(local.constData(), 0777) == 0) got[3] = '1';
            }
            [[maybe_unused]] ssize_t n = ::write(ready[1], got, sizeof got);
            n = ::read(release[0], got, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        Release = release[1];
        char got[4] = {};
        if (::read(ready[0], got, sizeof got) == sizeof got) Got = QByteArray(got, sizeof got);
        ::close(ready[0]);
    }
    ~Squatter() {
        if (Release >= 0) ::close(Release);
        if (Child > 0) ::waitpid(Child, nullptr, 0);
    }
    // Became nobody, bound the abstract name, locked the file, made the directory: '1' each.
    QByteArray Got;

private:
    pid_t Child = -1;
    int Release = -1;
};

} // namespace

class TestInstanceGuard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void lockGoesToThePrivateDirectory_data();
    void lockGoesToThePrivateDirectory();
    void instancesAreIndependent_data();
    void instancesAreIndependent();
    void unusableLockFailsWithReason_data();
    void unusableLockFailsWithReason();
    void anotherUserCannotTakeThePlace();
    void instanceNames_data();
    void instanceNames();

private:
    // A guard that finds the system's runtime directories under this test's own root.
    class Guard : public InstanceGuard {
    public:
        explicit Guard(const QString& root) { UserRuntimeRoot = root; }
    };
    QString RunUser() const { return Root->filePath(QStringLiteral("run-user")); }

    std::unique_ptr<QTemporaryDir> Root;
    QByteArray SavedHome;
};

void TestInstanceGuard::initTestCase() {
    SavedHome = qgetenv("HOME");
}

// No runtime directory, and a HOME of the test's own.
void TestInstanceGuard::init() {
    Root = std::make_unique<QTemporaryDir>();
    QVERIFY(Root->isValid());
    SetEnv("RUNTIME_DIRECTORY", QString());
    SetEnv("XDG_RUNTIME_DIR", QString());
    SetEnv("XDG_STATE_HOME", QString());
    SetEnv("HOME", MakeDir(*Root, "home", QStringLiteral("private")));
}

void TestInstanceGuard::cleanupTestCase() {
    SetEnv("RUNTIME_DIRECTORY", QString());
    SetEnv("XDG_RUNTIME_DIR", QString());
    qputenv("HOME", SavedHome);
}

void TestInstanceGuard::lockGoesToThePrivateDirectory_data() {
    QTest::addColumn<QString>("service");  // $RUNTIME_DIRECTORY
    QTest::addColumn<QString>("session");  // $XDG_RUNTIME_DIR
    QTest::addColumn<QString>("user");     // /run/user/<uid>
    QTest::addColumn<QString>("state");    // $XDG_STATE_HOME (+ its quorvane/)
    QTest::addColumn<QString>("home");     // $HOME (+ its .local/state/quorvane/)
    QTest::addColumn<QString>("expected"); // the column of the lock, or "refused"

    const auto row = [](const char* name, const char* service, const char* session,
                        const char* user, const char* state, const char* home,
                        const char* expected) {
        QTest::newRow(name) << service << session << user << state << home << expected;
    };
    // The runtime directories, as the service and the session give them.
    row("the service's directory first", "private", "private", "private", "", "private", "service");
    row("service's shared with its group", "group-writable", "private", "", "", "private",
        "session");
    row("the session's before the system's", "", "private", "private", "", "private", "session");
    // Outside a session: the user's runtime directory that the system keeps.
    row("no session: the system's", "", "", "private", "", "private", "user");
    row("session's unfit: the system's", "", "group-writable", "private", "", "private", "user");
    row("the system's writable by the group", "", "", "group-writable", "", "private", "home");
    row("the system's owned by another user", "", "", "foreign", "", "private", "home");
    // No runtime directory fit: the state directory, where another user could once take the
    // abstract socket's name first.
    row("writable by the group", "", "group-writable", "", "", "private", "home");
    row("writable by all", "", "world-writable", "", "", "private", "home");
    row("writable by all, sticky, as /tmp", "", "sticky", "", "", "private", "home");
    row("owned by another user", "", "foreign", "", "", "private", "home");
    row("missing", "missing", "missing", "missing", "", "private", "home");
    row("a file", "", "file", "", "", "private", "home");
    row("none: made in HOME", "", "", "", "", "private", "home");
    row("made in HOME before", "", "", "", "", "private+private", "home");
    row("XDG_STATE_HOME before HOME", "", "", "", "private", "private", "state");
    row("made in XDG_STATE_HOME before", "", "", "", "private+private", "private", "state");
    row("XDG_STATE_HOME not absolute", "", "", "", "relative", "private", "home");
    // Where another user can plant or take the lock's directory, or has: refused, with the
    // variable that says where it should go.
    row("XDG_STATE_HOME missing", "", "", "", "missing", "private", "refused");
    row("XDG_STATE_HOME writable by the group", "", "", "", "group-writable", "private", "refused");
    row("lock directory writable by all", "", "", "", "private+world-writable", "private",
        "refused");
    row("lock directory of another user", "", "", "", "private+foreign", "private", "refused");
    row("in HOME, of another user", "", "", "", "", "private+foreign", "refused");
    row("HOME writable by all", "", "", "", "", "world-writable", "refused");
    row("HOME of another user", "", "", "", "", "foreign", "refused");
    row("HOME missing", "", "", "", "", "missing", "refused");
    row("nothing at all", "", "", "", "", "", "refused");
}

// The lock is a file only in a directory that belongs to this user and that nobody else may
// write to; a second guard for the instance meets it there. With no such directory the guard
// fails and says what to set.
void TestInstanceGuard::lockGoesToThePrivateDirectory() {
    QFETCH(QString, service);
    QFETCH(QString, session);
    QFETCH(QString, user);
    QFETCH(QString, state);
    QFETCH(QString, home);
    QFETCH(QString, expected);
    const QString all = service + session + user + state + home;
    if (all.contains(QLatin1String("foreign")) && ::geteuid() != 0)
        QSKIP("giving a directory to another user needs root");
    const QString lockDir = QStringLiteral("quorvane");
    const QString homeLockDir = QStringLiteral(".local/state/quorvane");
    const QString uid = QString::number(::geteuid());
    const QString serviceDir = MakeDir(*Root, "service", service);
    const QString sessionDir = MakeDir(*Root, "session", session);
    QVERIFY(user.isEmpty() || MakeAt(RunUser() + QLatin1Char('/') + uid, user));
    const QString stateDir = MakeDir(*Root, "state", state, lockDir);
    const QString homeDir = MakeDir(*Root, "home-row", home, homeLockDir);
    SetEnv("RUNTIME_DIRECTORY", serviceDir);
    SetEnv("XDG_RUNTIME_DIR", sessionDir);
    SetEnv("XDG_STATE_HOME", stateDir);
    SetEnv("HOME", homeDir);
    const QString instance = Instance("place");
    const QMap<QString, QString> places = {
        {QStringLiteral("service"), serviceDir},
        {QStringLiteral("session"), sessionDir},
        {QStringLiteral("user"), RunUser() + QLatin1Char('/') + uid},
        {QStringLiteral("state"), stateDir + QLatin1Char('/') + lockDir},
        {QStringLiteral("home"), homeDir + QLatin1Char('/') + homeLockDir}};

    Guard first(RunUser());
    const InstanceGuard::Result result = first.Acquire(instance);
    for (auto place = places.begin(); place != places.end(); ++place)
        QVERIFY2(QFile::exists(place.value() + QLatin1Char('/') + LockName(instance)) ==
                     (place.key() == expected),
                 qPrintable(place.key()));
    if (expected == QLatin1String("refused")) {
        QCOMPARE(result.Got, Outcome::Failed);
        QCOMPARE(result.Reason, NoPlace);
        return;
    }
    QCOMPARE(result.Got, Outcome::Taken);
    QVERIFY(OwnerOnly(places[expected]));

    Guard second(RunUser());
    QCOMPARE(second.Acquire(instance).Got, Outcome::Held);
    first.Release();
    QCOMPARE(second.Acquire(instance).Got, Outcome::Taken);
}

void TestInstanceGuard::instancesAreIndependent_data() {
    QTest::addColumn<bool>("runtimeDir");
    QTest::newRow("lock files in the runtime directory") << true;
    QTest::newRow("lock files in the state directory") << false;
}

void TestInstanceGuard::instancesAreIndependent() {
    QFETCH(bool, runtimeDir);
    if (runtimeDir) SetEnv("XDG_RUNTIME_DIR", MakeDir(*Root, "session", "private"));
    const QString a = Instance("a"), b = Instance("b");
    Guard guardA(RunUser()), guardB(RunUser()), againA(RunUser()), againB(RunUser());
    QCOMPARE(guardA.Acquire(a).Got, Outcome::Taken);
    QCOMPARE(guardB.Acquire(b).Got, Outcome::Taken);
    QCOMPARE(againA.Acquire(a).Got, Outcome::Held);
    QCOMPARE(againB.Acquire(b).Got, Outcome::Held);
    // Ending one instance frees that one only.
    guardA.Release();
    QCOMPARE(againA.Acquire(a).Got, Outcome::Taken);
    QCOMPARE(againB.Acquire(b).Got, Outcome::Held);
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

    Guard guard(RunUser());
    const InstanceGuard::Result result = guard.Acquire(QStringLiteral("default"));
    QCOMPARE(result.Got, Outcome::Failed);
    QVERIFY2(result.Reason.contains(lock), qPrintable(result.Reason));
}

// Another user gets in first at every place it can reach: the abstract name, a lock file in a
// runtime directory that anybody may write to, the lock's directory in HOME. The gateway still
// takes its own lock, and a second start of it still finds the first.
void TestInstanceGuard::anotherUserCannotTakeThePlace() {
    if (::geteuid() != 0) QSKIP("playing another user needs root");
    // The other user may pass through the test's root, not into HOME.
    QVERIFY(::chmod(QFile::encodeName(Root->path()).constData(), 0711) == 0);
    const QString open = MakeDir(*Root, "session", QStringLiteral("world-writable"));
    SetEnv("XDG_RUNTIME_DIR", open);
    const QString home = qEnvironmentVariable("HOME");
    const QString instance = Instance("squatted");
    Squatter squatter(instance, open, home);
    // It became nobody and took what anybody may take, and nothing in HOME.
    QCOMPARE(squatter.Got, QByteArray("1110"));

    Guard guard(RunUser());
    const InstanceGuard::Result result = guard.Acquire(instance);
    QVERIFY2(result.Got == Outcome::Taken, qPrintable(result.Reason));
    QVERIFY(QFile::exists(home + QStringLiteral("/.local/state/quorvane/") + LockName(instance)));
    Guard second(RunUser());
    QCOMPARE(second.Acquire(instance).Got, Outcome::Held);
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
    QCOMPARE(InstanceGuard::ValidInstanceName(name), !lockFile.isEmpty());
    Guard guard(RunUser());
    const InstanceGuard::Result result = guard.Acquire(name);
    if (lockFile.isEmpty()) {
        QCOMPARE(result.Got, Outcome::Failed);
        QVERIFY2(result.Reason.contains(QLatin1String("instance name")), qPrintable(result.Reason));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    } else {
        QCOMPARE(result.Got, Outcome::Taken);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{lockFile});
    }
}

QTEST_GUILESS_MAIN(TestInstanceGuard)
#include "tst_instanceguard.moc"
