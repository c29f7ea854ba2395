// The real binary's shell: the licence notices against the libraries it really loads, and the language restart
// that asks before it starts a second process and comes back in English.
#include "core/text_util.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <fstream>
#include <nlohmann/json.hpp>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::app_environment;
using kt::test::UiDriverSession;

namespace {

QString binary() { return QStringLiteral(KT_APP_BINARY); }
QString data_dir() { return QStringLiteral(KT_DATA_DIR); }

// The NEEDED entries of an ELF file's dynamic section.
QSet<QString> needed_libraries(const QString& file, QString& error)
{
    QProcess p;
    p.start(QStringLiteral("readelf"), {QStringLiteral("-d"), file});
    if (!p.waitForFinished(wait_ms(30000)) || p.exitCode() != 0) {
        error = QStringLiteral("readelf failed: ") + QString::fromUtf8(p.readAllStandardError());
        return {};
    }
    QSet<QString> out;
    const QRegularExpression re(QStringLiteral("\\(NEEDED\\)\\s+Shared library: \\[([^\\]]+)\\]"));
    for (auto it = re.globalMatch(QString::fromUtf8(p.readAllStandardOutput())); it.hasNext();) out.insert(it.next().captured(1));
    return out;
}

// What the binary loads of others' libraries: its NEEDED entries and, through the project's own shared
// libraries, theirs; the own libraries themselves carry no notice.
QSet<QString> third_party_libraries(const QString& file, QString& error)
{
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {file});
    if (!ldd.waitForFinished(wait_ms(30000)) || ldd.exitCode() != 0) {
        error = QStringLiteral("ldd failed: ") + QString::fromUtf8(ldd.readAllStandardError());
        return {};
    }
    QHash<QString, QString> resolved;
    const QRegularExpression arrow(QStringLiteral("^\\s*(\\S+) => (\\S+)"), QRegularExpression::MultilineOption);
    for (auto it = arrow.globalMatch(QString::fromUtf8(ldd.readAllStandardOutput())); it.hasNext();) {
        const auto m = it.next();
        resolved.insert(m.captured(1), m.captured(2));
    }
    QSet<QString> out, visited;
    QStringList pending{file};
    while (!pending.isEmpty()) {
        const QString next = pending.takeLast();
        for (const QString& lib : needed_libraries(next, error)) {
            if (!error.isEmpty()) return {};
            if (!lib.startsWith(QLatin1String("libkt_"))) {
                out.insert(lib);
            } else if (!visited.contains(lib)) {
                visited.insert(lib);
                if (!resolved.contains(lib)) {
                    error = QStringLiteral("own library not found: ") + lib;
                    return {};
                }
                pending << resolved.value(lib);
            }
        }
    }
    return out;
}

} // namespace

class LicenceNoticesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void every_linked_library_has_a_notice_and_every_notice_is_linked()
    {
        QString error;
        QSet<QString> linked = third_party_libraries(binary(), error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(!linked.isEmpty());
        // A release build is held to exactly the notices. A sanitizer build also loads the compiler's
        // sanitizer runtimes, which no shipped build carries. An unoptimised (Debug) link keeps inline
        // references that an optimised one drops, so it names a few libraries that the noticed ones already
        // load (Qt's D-Bus and print support, the GL dispatch) and may leave out the loader: there only the
        // other libraries are compared, one way.
        const QString sanitizers = QStringLiteral(KT_SANITIZE_FLAGS);
        const bool debug = QStringLiteral(KT_BUILD_TYPE) == QLatin1String("Debug");
        qInfo("licence notices checked against the %s build%s", KT_BUILD_TYPE,
              sanitizers.isEmpty() ? "" : qPrintable(QStringLiteral(" with ") + sanitizers));
        const QRegularExpression runtime(QStringLiteral("^lib(asan|ubsan|tsan|lsan|hwasan)\\.so(\\.\\d+)*$"));
        const QSet<QString> debug_only{QStringLiteral("libQt6DBus.so.6"), QStringLiteral("libQt6PrintSupport.so.6"),
                                       QStringLiteral("libGLX.so.0"), QStringLiteral("libOpenGL.so.0")};
        for (auto it = linked.begin(); it != linked.end();) {
            const bool ignored = (!sanitizers.isEmpty() && runtime.match(*it).hasMatch()) || (debug && debug_only.contains(*it));
            it = ignored ? linked.erase(it) : std::next(it);
        }

        QFile notices(QDir(data_dir()).filePath(QStringLiteral("THIRD_PARTY_NOTICES.md")));
        QVERIFY(notices.open(QIODevice::ReadOnly));
        const QByteArray bytes = notices.readAll();
        QVERIFY(kt::is_valid_utf8(std::string_view(bytes.constData(), std::size_t(bytes.size()))));
        QSet<QString> named;
        QStringList files;
        int sections = 0, header_only = 0;
        const QRegularExpression tick(QStringLiteral("`([^`]+)`"));
        for (const QString& line : QString::fromUtf8(bytes).split('\n')) {
            if (line.startsWith(QLatin1String("## "))) ++sections;
            if (line.startsWith(QLatin1String("- Linked as:"))) {
                if (line.contains(QLatin1String("header-only"))) ++header_only;
                for (auto it = tick.globalMatch(line); it.hasNext();) named.insert(it.next().captured(1));
            }
            if (line.startsWith(QLatin1String("- Copyright file:")))
                for (auto it = tick.globalMatch(line); it.hasNext();) files << it.next().captured(1);
        }
        QCOMPARE(files.size(), sections);   // every section points at its copyright text
        QVERIFY2(header_only >= 1, "the header-only JSON library needs its notice too");
        const QSet<QString> missing = linked - named;
        const QSet<QString> stale = named - linked;
        QVERIFY2(missing.isEmpty(), qPrintable("linked without a notice: " + QStringList(missing.values()).join(", ")));
        if (!debug)
            QVERIFY2(stale.isEmpty(), qPrintable("notice for a library not linked: " + QStringList(stale.values()).join(", ")));
        for (const QString& f : files) {
            QFile text(QDir(data_dir()).filePath(f));
            QVERIFY2(text.open(QIODevice::ReadOnly), qPrintable(f));
            const QByteArray content = text.readAll();
            QVERIFY2(content.size() > 100, qPrintable(f));
            QVERIFY2(kt::is_valid_utf8(std::string_view(content.constData(), std::size_t(content.size()))), qPrintable(f));
        }
    }
};

class AppRestartTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void the_language_restart_leaves_one_process_in_english()
    {
        QTemporaryDir home;
        // The restart keeps every argument but the language: the new process ends by itself.
        UiDriverSession s(binary(), {"--lang", "ko", "--quit-after", "10"}, app_environment(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        // The driver answers from the first event loop on, which can run before the window exists.
        QVERIFY2(s.wait_for(QStringLiteral("settingsButton"))["ok"].toBool(), s.output().constData());
        QVERIFY(s.call(req("click", "settingsButton"))["ok"].toBool());
        QVERIFY2(s.wait_for(QStringLiteral("uiLanguageSelector"))["ok"].toBool(), s.output().constData());
        // A first start shows "시스템 따름"; one key up is "English".
        QVERIFY(s.call(req("key", "uiLanguageSelector", {{"key", QStringLiteral("Up")}}))["ok"].toBool());
        const QJsonObject enabled = req("wait", "restartLanguageButton", {{"timeout_ms", wait_ms(5000)}});
        QVERIFY(s.call(enabled, wait_ms(8000))["enabled"].toBool());
        QVERIFY(s.call(req("click", "restartLanguageButton"))["ok"].toBool());
        QCOMPARE(s.wait_exit(wait_ms(20000)), 0);

        // The settings hold the new language; the log of the data folder shows the second start in English.
        std::ifstream in(QDir(home.path()).filePath("settings.json").toStdString());
        const auto settings = nlohmann::json::parse(in, nullptr, false);
        QVERIFY(settings.is_object());
        QCOMPARE(QString::fromStdString(settings.value("ui_language", "")), QStringLiteral("en"));
        const QString log_path = QDir(home.path()).filePath("logs/kalvo-torvela.log");
        const auto starts = [&] {
            QFile f(log_path);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).count(QStringLiteral("종료 코드: 0")) : 0;
        };
        const auto log_text = [&] {
            QFile f(log_path);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(starts() >= 2, qPrintable(log_text().right(3000)), wait_ms(30000));
        QFile f(log_path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString log = QString::fromUtf8(f.readAll());
        const qsizetype ko = log.indexOf(QStringLiteral("인터페이스 언어: ko"));
        const qsizetype en = log.indexOf(QStringLiteral("인터페이스 언어: en"));
        QVERIFY2(ko >= 0 && en > ko, qPrintable(log.right(2000)));
        QCOMPARE(log.count(QStringLiteral("인터페이스 언어: ")), 2);   // one restart, one second process
    }
};

KT_TEST_CLASS(LicenceNoticesTest)
KT_TEST_CLASS(AppRestartTest)
#include "tst_app_shell.moc"
