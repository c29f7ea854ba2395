/*
 * Checks where the program keeps its data and who may open those folders. Most tests start a
 * separate probe program with hand-picked environment variables, then compare its exit code and
 * printed paths, and the folders on disk, with what is expected. A child process gives each case
 * its own environment without changing that of the test. The last test calls the path functions
 * directly in this process.
 */
#include "core/atomic_file.h"
#include "core/paths.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;
namespace fs = std::filesystem;

namespace {

struct ProbeResult {
    // Stays at -1 when the probe does not start or finish in time, so a check for 0 or 3 fails.
    int exit_code = -1;
    QStringList lines;
};

// Runs the probe with only the given variables (and PATH) set; "<unset>" leaves one out.
ProbeResult run_probe(const std::vector<std::pair<QString, QString>>& vars)
{
    // Starts out empty instead of copying the test's environment, so a variable set on the
    // developer's machine cannot change the result.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    // An empty value is still inserted, because a variable set to nothing and one that is missing
    // are separate cases below.
    for (const auto& [k, v] : vars)
        if (v != QStringLiteral("<unset>")) env.insert(k, v);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KT_PATHS_PROBE), {});
    if (!p.waitForFinished(30000)) return {};
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)};
}

// The mask includes the set-id and sticky bits, so comparing with owner_all demands exactly 0700.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

} // namespace

class DataFolders : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void platform_rule_data()
    {
        QTest::addColumn<QString>("kalvoHome"); // relative to the temporary folder; "<unset>" leaves it out
        QTest::addColumn<QString>("xdg");
        QTest::addColumn<QString>("expected"); // relative to the temporary folder
        // The chosen folder is used without adding the application's name and wins over
        // XDG_DATA_HOME. The XDG folder does get KalvoTorvela appended, and an empty variable
        // counts as unset.
        QTest::newRow("KALVO_TVL_HOME as is") << "custom/place" << "xdg" << "custom/place";
        QTest::newRow("KALVO_TVL_HOME empty, XDG set") << "" << "xdg" << "xdg/KalvoTorvela";
        QTest::newRow("XDG empty") << "<unset>" << "" << "home/.local/share/KalvoTorvela";
        QTest::newRow("XDG unset") << "<unset>" << "<unset>" << "home/.local/share/KalvoTorvela";
    }

    void platform_rule()
    {
        QFETCH(QString, kalvoHome);
        QFETCH(QString, xdg);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString base = dir.path() + u'/';
        // Passes the empty and "<unset>" markers through unchanged. Prefixing them would turn both
        // into real paths and lose the cases they stand for.
        auto under = [&](const QString& v) { return v.isEmpty() || v == QStringLiteral("<unset>") ? v : base + v; };
        const auto r = run_probe({{QStringLiteral("HOME"), base + QStringLiteral("home")},
                                  {QStringLiteral("KALVO_TVL_HOME"), under(kalvoHome)},
                                  {QStringLiteral("XDG_DATA_HOME"), under(xdg)}});
        QCOMPARE(r.exit_code, 0);
        // The probe prints the application folder first and then its five subfolders in the order
        // of names, so lines[i + 1] belongs to names[i].
        QCOMPARE(r.lines.size(), 6);
        const fs::path app = (base + expected).toStdString();
        QCOMPARE(fs::path(r.lines[0].toStdString()), app);
        const char* names[] = {"roasts", "imported", "roasters", "recovery", "logs"};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(fs::path(r.lines[i + 1].toStdString()), app / names[i]);
            QVERIFY(fs::is_directory(app / names[i]));
        }
        QCOMPARE(mode_of(app), fs::perms::owner_all);
        QCOMPARE(mode_of(app / "recovery"), fs::perms::owner_all);
        QCOMPARE(mode_of(app / "logs"), fs::perms::owner_all);
    }

    void existing_folder_modes()
    {
        QTemporaryDir dir;
        const fs::path base = dir.path().toStdString();
        const fs::path chosen = base / "chosen";
        const fs::path platform = base / "xdg" / "KalvoTorvela";
        fs::create_directories(chosen / "logs");
        fs::create_directories(platform / "recovery");
        // This is mode 0755, set explicitly with replace so that the umask of the test run has no
        // influence.
        const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                          | fs::perms::others_exec;
        for (const auto& p : {chosen, chosen / "logs", platform, platform / "recovery"})
            fs::permissions(p, open, fs::perm_options::replace);

        // A folder chosen by KALVO_TVL_HOME keeps its mode; its private subfolders do not.
        auto r = run_probe({{QStringLiteral("HOME"), QString::fromStdString((base / "home").string())},
                            {QStringLiteral("KALVO_TVL_HOME"), QString::fromStdString(chosen.string())}});
        QCOMPARE(r.exit_code, 0);
        QCOMPARE(mode_of(chosen), open);
        QCOMPARE(mode_of(chosen / "logs"), fs::perms::owner_all);

        // The platform folder is made user-only again on every call.
        r = run_probe({{QStringLiteral("HOME"), QString::fromStdString((base / "home").string())},
                       {QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((base / "xdg").string())}});
        QCOMPARE(r.exit_code, 0);
        QCOMPARE(mode_of(platform), fs::perms::owner_all);
        QCOMPARE(mode_of(platform / "recovery"), fs::perms::owner_all);
    }

    void cannot_create()
    {
        QTemporaryDir dir;
        // No folder can be created below a plain file, so the failure does not depend on the
        // user's rights.
        const fs::path blocker = fs::path(dir.path().toStdString()) / "plain-file";
        write_file_atomic(blocker, "x");
        const auto r = run_probe({{QStringLiteral("HOME"), dir.path()},
                                  {QStringLiteral("KALVO_TVL_HOME"), QString::fromStdString((blocker / "data").string())}});
        // The probe reports the failure with exit code 3 and prints the error on standard output,
        // the stream run_probe reads.
        QCOMPARE(r.exit_code, 3);
        QVERIFY2(!r.lines.isEmpty() && r.lines[0].startsWith(QStringLiteral("FileError: 데이터 폴더를 만들 수 없습니다: ")),
                 qPrintable(r.lines.join(u'\n')));
    }

    void resources_of_a_build_tree()
    {
        // The roots compared below hold for a build tree, so this is checked first. The language
        // file then shows that the resource root really contains data.
        QVERIFY(!is_packaged_build());
        QCOMPARE(resource_root(), test::data_root());
        QCOMPARE(source_root(), test::source_root());
        QVERIFY(fs::exists(resource_root() / "i18n" / "en.json"));
    }
};
KT_TEST_CLASS(DataFolders)

#include "tst_paths.moc"
