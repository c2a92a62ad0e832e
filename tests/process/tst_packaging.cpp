// What the package ships around the gateway agrees with the gateway as built: the example
// configuration and the manual pages name every option of --help with its default, the
// gateway takes the example and the unit's command line, and systemd takes the unit.

#include "Processes.h"
#include "TestHttp.h"
#include "TestPty.h"
#include "Wait.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct OptionDoc {
    QString Help;
    QString Default;
};

QString Source(const QString& relative) {
    return QStringLiteral(QUORVANE_SOURCE_DIR "/") + relative;
}

QString ReadText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool WriteText(const QString& path, const QString& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) == text.toUtf8().size();
}

// Runs a program to its end; its exit code, its standard output and error in out.
int Run(const QString& program, const QStringList& args, QString* out = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(Deadline(60000)) || p.exitStatus() != QProcess::NormalExit) return -1;
    if (out) *out = QString::fromLocal8Bit(p.readAll());
    return p.exitCode();
}

// The options with a value and a default, as the gateway's --help lists them: a head
// "--name VALUE", what the option does after it or on the next line, then "(default: ...)".
QMap<QString, OptionDoc> HelpOptions() {
    QString help;
    if (Run(BuiltBinary("src/quorvane"), {QStringLiteral("--help")}, &help) != 0) return {};
    static const QRegularExpression head(QStringLiteral("^  --([a-z0-9-]+) \\S+(.*)$"));
    static const QRegularExpression byDefault(QStringLiteral("^\\s+\\(default: (.*)\\)$"));
    QMap<QString, OptionDoc> options;
    QString name;
    for (const QString& line : help.split(QLatin1Char('\n'))) {
        if (const auto m = head.match(line); m.hasMatch()) {
            name = m.captured(1);
            options[name].Help = m.captured(2).trimmed();
        } else if (const auto d = byDefault.match(line); d.hasMatch() && !name.isEmpty()) {
            options[name].Default = d.captured(1);
        } else if (!name.isEmpty() && options[name].Help.isEmpty()) {
            options[name].Help = line.trimmed();
        }
    }
    options.removeIf([](const auto& o) { return o.value().Default.isEmpty(); });
    return options;
}

// A roff line as text: escapes and quotes gone, the macro name dropped.
QString RoffText(QString line) {
    static const QRegularExpression font(QStringLiteral("\\\\f[BIRP]"));
    line.remove(font).remove(QStringLiteral("\\&")).remove(QStringLiteral("\\%"));
    line.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    line.replace(QStringLiteral("\\ "), QStringLiteral(" "));
    if (line.startsWith(QLatin1Char('.'))) line = line.section(QLatin1Char(' '), 1);
    return line.remove(QLatin1Char('"')).simplified();
}

// The .TP entries of one section of a manual page: head (first word) to body text.
QMap<QString, QString> ManEntries(const QString& page, const QString& section) {
    QMap<QString, QString> entries;
    const QStringList lines = page.split(QLatin1Char('\n'));
    bool inside = false;
    QString head;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.startsWith(QLatin1String(".SH ")))
            inside = line == QStringLiteral(".SH ") + section;
        if (!inside) continue;
        if (line == u".TP" && i + 1 < lines.size()) {
            head = RoffText(lines[++i]).section(QLatin1Char(' '), 0, 0);
            entries[head];
        } else if (line.startsWith(QLatin1String(".SS")) || line.startsWith(QLatin1String(".SH"))) {
            head.clear();
        } else if (!head.isEmpty()) {
            entries[head] += QLatin1Char(' ') + RoffText(line);
        }
    }
    return entries;
}

// The example with every "; name = value" line made a setting.
QString Uncommented(const QString& example) {
    static const QRegularExpression setting(QStringLiteral("^;([a-z0-9-]+ = )"),
                                            QRegularExpression::MultilineOption);
    return QString(example).replace(setting, QStringLiteral("\\1"));
}

// The gateway's arguments in the unit's ExecStart line, for instance name, with the unit's
// directory of settings at configDir.
QStringList UnitArguments(const QString& unit, const QString& name, const QString& configDir) {
    static const QRegularExpression exec(QStringLiteral("^ExecStart=\\S+ (.*)$"),
                                         QRegularExpression::MultilineOption);
    QString args = exec.match(unit).captured(1);
    args.replace(QStringLiteral("/etc/quorvane/"), configDir + QLatin1Char('/'));
    args.replace(QStringLiteral("%i"), name);
    return args.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

int SystemdVersion() {
    QString out;
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty() ||
        Run(QStringLiteral("systemd-analyze"), {QStringLiteral("--version")}, &out) != 0)
        return 0;
    return out.section(QLatin1Char(' '), 1, 1).toInt();
}

} // namespace

class TestPackaging : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void exampleListsEveryOption();
    void manPageListsEveryOption_data();
    void manPageListsEveryOption();
    void manPagesFormatCleanly();
    void gatewayTakesTheSettings_data();
    void gatewayTakesTheSettings();
    void systemdTakesTheUnit();
    void monitoringFilesFitTheMetrics();
    void completionOffersWhatHelpSays_data();
    void completionOffersWhatHelpSays();

private:
    QMap<QString, OptionDoc> Options;
};

void TestPackaging::initTestCase() {
    Options = HelpOptions();
    // Read right, --help yields the line settings among others.
    QVERIFY2(Options.value(QStringLiteral("baud")).Default == u"4800",
             "the options of quorvane --help could not be read");
}

// Each option has one block: what it does as --help says it, then ";name = default" (or a
// usable value and the default in words where the default is no value).
void TestPackaging::exampleListsEveryOption() {
    const QString example = ReadText(Source(QStringLiteral("packaging/quorvane.conf.example")));
    QVERIFY(!example.isEmpty());
    static const QRegularExpression setting(QStringLiteral("^;([a-z0-9-]+) = (.*)$"),
                                            QRegularExpression::MultilineOption);
    QSet<QString> listed;
    for (const QString& block : example.split(QStringLiteral("\n\n"))) {
        const auto m = setting.match(block);
        if (!m.hasMatch()) continue;
        const QString name = m.captured(1);
        QVERIFY2(Options.contains(name), qPrintable(name + ": not an option of --help"));
        QVERIFY2(!listed.contains(name), qPrintable(name + ": listed twice"));
        listed << name;
        const OptionDoc& o = Options[name];
        QVERIFY2(block.startsWith("; " + o.Help), qPrintable(name + ": not as --help says"));
        QVERIFY2(m.captured(2) == o.Default || block.contains("(default: " + o.Default),
                 qPrintable(name + ": default is " + o.Default));
    }
    for (auto o = Options.cbegin(); o != Options.cend(); ++o)
        QVERIFY2(listed.contains(o.key()), qPrintable(o.key() + ": missing"));
}

void TestPackaging::manPageListsEveryOption_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("quorvane.1") << "docs/man/quorvane.1"
                                << "OPTIONS"
                                << "--";
    QTest::newRow("quorvane.conf.5") << "docs/man/quorvane.conf.5"
                                     << "SETTINGS"
                                     << "";
}

// An entry for every option with the default as --help gives it, and none for an option the
// gateway does not have.
void TestPackaging::manPageListsEveryOption() {
    QFETCH(QString, page);
    QFETCH(QString, section);
    QFETCH(QString, prefix);
    const QMap<QString, QString> entries = ManEntries(ReadText(Source(page)), section);
    QVERIFY(!entries.isEmpty());
    for (auto o = Options.cbegin(); o != Options.cend(); ++o) {
        const QString head = prefix + o.key();
        QVERIFY2(entries.contains(head), qPrintable(head + ": missing"));
        QVERIFY2(
            entries[head].contains("Default: " + o.value().Default + u'.'),
            qPrintable(head + ": default is " + o.value().Default + ", not in:" + entries[head]));
    }
    const QSet<QString> others{"--config", "--check", "--help", "--version"};
    for (auto e = entries.cbegin(); e != entries.cend(); ++e) {
        if (!e.key().startsWith(prefix) || others.contains(e.key())) continue;
        QVERIFY2(Options.contains(e.key().mid(prefix.size())),
                 qPrintable(e.key() + ": not an option of --help"));
    }
}

void TestPackaging::manPagesFormatCleanly() {
    if (QStandardPaths::findExecutable(QStringLiteral("groff")).isEmpty())
        QSKIP("groff is not installed");
    for (const char* page :
         {"docs/man/quorvane.1", "docs/man/quorvane.conf.5", "docs/man/quorvaned.8"}) {
        QString warnings;
        QCOMPARE(Run(QStringLiteral("groff"), {"-man", "-ww", "-z", Source(QLatin1String(page))},
                     &warnings),
                 0);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings));
    }
}

void TestPackaging::gatewayTakesTheSettings_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("changed"); // the settings the start line names besides device
    QTest::newRow("the example as shipped") << "shipped"
                                            << "";
    QTest::newRow("every setting of the example") << "uncommented"
                                                  << ", instance=default";
    QTest::newRow("as the unit starts it") << "unit"
                                           << ", instance=bus1";
}

// The example is a file the gateway takes, whose settings are all the defaults (the device
// and the instance aside); the unit's command line starts the gateway on its instance's file.
void TestPackaging::gatewayTakesTheSettings() {
    QFETCH(QString, how);
    QFETCH(QString, changed);
    SimProcess sim;
    QVERIFY(sim.Start({}));
    const QString example = ReadText(Source(QStringLiteral("packaging/quorvane.conf.example")));
    QTemporaryDir etc;
    const QString conf = etc.filePath(QStringLiteral("bus1.conf"));
    QStringList args{QStringLiteral("--config"), conf, QStringLiteral("--device"), sim.Device};
    if (how == u"shipped") {
        QVERIFY(WriteText(conf, example));
    } else if (how == u"uncommented") {
        QVERIFY(WriteText(conf, Uncommented(example)));
    } else {
        QVERIFY(WriteText(conf, example + "device = " + sim.Device + u'\n'));
        args = UnitArguments(ReadText(Source(QStringLiteral("packaging/quorvane@.service.in"))),
                             QStringLiteral("bus1"), etc.path());
    }
    // The unit starts the service's program; the desktop program takes the same settings.
    GatewayProcess gw(BuiltBinary(how == u"unit" ? "src/quorvaned" : "src/quorvane"));
    QVERIFY(gw.Start(args));
    QVERIFY2(gw.WaitBound(GatewayStartMs), qPrintable(gw.Err().join(u'\n')));
    QVERIFY(gw.WaitErr([](const QString&) { return true; }, 10000));
    const QString start = gw.Err().first();
    QVERIFY2(start.endsWith("; set: device=" + sim.Device + changed), qPrintable(start));
}

// systemd reads the unit without a complaint, and it stays as confined as it was made.
void TestPackaging::systemdTakesTheUnit() {
    if (SystemdVersion() < 250) QSKIP("no systemd-analyze that checks a unit offline");
    QString unit = ReadText(Source(QStringLiteral("packaging/quorvane@.service.in")));
    unit.replace(QStringLiteral("@QUORVANE_SBINDIR@"),
                 QFileInfo(BuiltBinary("src/quorvaned")).path());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("quorvane@bus1.service"));
    QVERIFY(WriteText(file, unit));
    QString out;
    QCOMPARE(Run(QStringLiteral("systemd-analyze"), {"verify", "--man=no", file}, &out), 0);
    QVERIFY2(out.isEmpty(), qPrintable(out));
    // Exposure 3.0 of 10 at most (1.3 when made), "OK" in systemd's words.
    const int rc = Run(QStringLiteral("systemd-analyze"),
                       {"security", "--offline=true", "--threshold=30", file}, &out);
    QVERIFY2(rc == 0, qPrintable(out.section(QLatin1Char('\n'), -2)));
}

// The alert rules are rules Prometheus takes and fire when they should, the dashboard is JSON
// Grafana can import, and every series either names is one the gateway serves.
void TestPackaging::monitoringFilesFitTheMetrics() {
    const QString rules = Source(QStringLiteral("packaging/quorvane-alerts.yml"));
    const QString dashboardFile =
        Source(QStringLiteral("packaging/quorvane-grafana-dashboard.json"));
    if (QStandardPaths::findExecutable(QStringLiteral("promtool")).isEmpty())
        QSKIP("promtool (Debian's prometheus) is not installed");
    QString out;
    QCOMPARE(Run(QStringLiteral("promtool"), {"check", "rules", rules}, &out), 0);
    QVERIFY2(out.contains(QLatin1String("SUCCESS: 6 rules found")), qPrintable(out));
    // Each alert fires on the series it watches, and not on a healthy gateway's.
    QCOMPARE(Run(QStringLiteral("promtool"),
                 {"test", "rules",
                  Source(QStringLiteral("tests/process/alerts/quorvane-alerts.test.yml"))},
                 &out),
             0);

    QJsonParseError error{};
    const QJsonDocument dashboard =
        QJsonDocument::fromJson(ReadText(dashboardFile).toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QVERIFY(!dashboard[u"title"].toString().isEmpty() && !dashboard[u"uid"].toString().isEmpty());
    QStringList expressions;
    for (const QJsonValue panel : dashboard[u"panels"].toArray())
        for (const QJsonValue target : panel[u"targets"].toArray())
            expressions << target[u"expr"].toString();
    QVERIFY(expressions.size() >= 10);

    TestPty device;
    GatewayProcess gw(BuiltBinary("src/quorvaned"));
    QVERIFY(gw.Start({device.Argument(), "--metrics", "127.0.0.1:9776"}));
    QVERIFY(gw.WaitBound(GatewayStartMs));
    const std::optional<HttpAnswer> metrics =
        Curl({QStringLiteral("http://127.0.0.1:9776/metrics")});
    QVERIFY(metrics && metrics->Status == 200);
    static const QRegularExpression named(QStringLiteral("\\bquorvane_[a-z_]+"));
    static const QRegularExpression histogramPart(QStringLiteral("_(bucket|sum|count)$"));
    QSet<QString> used;
    for (const QString& text : expressions + QStringList{ReadText(rules)})
        for (const QRegularExpressionMatch& m : named.globalMatch(text))
            used << m.captured().remove(histogramPart);
    QVERIFY(used.size() >= 10);
    for (const QString& name : used)
        QVERIFY2(metrics->Body.contains("# TYPE " + name.toLatin1() + ' '),
                 qPrintable(name + ": not a series of the gateway"));
}

void TestPackaging::completionOffersWhatHelpSays_data() {
    QTest::addColumn<QStringList>("words"); // the command line, the word being completed last
    QTest::addColumn<QString>("offered");
    QTest::newRow("an option") << QStringList{"quorvane", "--par"} << "--parity";
    QTest::newRow("a new option, the service's")
        << QStringList{"quorvaned", "--reply-s"} << "--reply-source";
    QTest::newRow("the words of an option")
        << QStringList{"quorvane", "--parity", ""} << "none even odd mark space";
    QTest::newRow("after an equals sign")
        << QStringList{"quorvaned", "--reply-source", "=", ""} << "fresh server";
    QTest::newRow("a value to type") << QStringList{"quorvane", "--baud", ""} << "";
    QTest::newRow("the simulator") << QStringList{"quorvane-sim", "--stop-bits", ""} << "1 1.5 2";
    QTest::newRow("the client") << QStringList{"quorvane-send", "--bi"} << "--bind";
}

// The completion the package installs offers the options each program's --help lists, and the
// words an option takes.
void TestPackaging::completionOffersWhatHelpSays() {
    QFETCH(QStringList, words);
    QFETCH(QString, offered);
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
        QSKIP("bash is not installed");
    QStringList quoted;
    for (const QString& w : words)
        quoted << QLatin1Char('\'') + w + QLatin1Char('\'');
    const QString script =
        QStringLiteral("source '%1'; COMP_WORDS=(%2); COMP_CWORD=%3; COMPREPLY=();"
                       " $(complete -p %4 | sed 's/.*-F \\([^ ]*\\).*/\\1/');"
                       " echo \"${COMPREPLY[*]}\"")
            .arg(Source(QStringLiteral("packaging/bash-completion/quorvane")),
                 quoted.join(QLatin1Char(' ')))
            .arg(words.size() - 1)
            .arg(words.first());
    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList path;
    for (const char* bin : {"src/quorvane", "tools/sim/quorvane-sim", "tools/send/quorvane-send"})
        path << QFileInfo(BuiltBinary(bin)).path();
    env.insert(QStringLiteral("PATH"), path.join(u':') + u':' + env.value(QStringLiteral("PATH")));
    bash.setProcessEnvironment(env);
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), script});
    QVERIFY(bash.waitForFinished(Deadline(60000)));
    QCOMPARE(QString::fromLocal8Bit(bash.readAllStandardOutput()).trimmed(), offered);
    QCOMPARE(QString::fromLocal8Bit(bash.readAllStandardError()), QString());
}

QTEST_MAIN(TestPackaging)
#include "tst_packaging.moc"
