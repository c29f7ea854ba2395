// A save killed between writing its temporary file and the rename, then the next start: the owner
// cleans up, and neither a stray file nor a saved value is lost.
#include "roasters/roaster_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include "core/atomic_file.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <chrono>
#include <filesystem>
#include <set>

using namespace kt;
namespace fs = std::filesystem;

namespace {

// Runs the probe stopped before its rename; true when it died there as planned.
bool run_killed(const QStringList& args) {
    QProcess p;
    // The child gets a copy of the current environment plus the one switch, so whatever the probe
    // needs from its surroundings, such as library paths, stays in place. The test process itself
    // is not changed.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KT_TEST_STOP_BEFORE_RENAME"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KT_SAVE_PROBE), args);
    // A probe that does not start or runs longer than 60 seconds counts as a failure, as does one
    // that exits normally below: in those cases there is no proof that the save was cut off at the
    // intended point.
    if (!p.waitForFinished(60000)) return false;
    return p.exitStatus() == QProcess::CrashExit;
}

// Picks files by name alone, through temporary_target. Directory order is unspecified, so callers
// index the result only where they expect a single temporary file.
std::vector<fs::path> temporaries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (temporary_target(e.path().filename().string())) out.push_back(e.path());
    return out;
}

// Moves the modification time into the past, so a test can cross the one-hour limit of the cleanup
// without waiting.
void age(const fs::path& p, std::chrono::minutes by) { fs::last_write_time(p, fs::last_write_time(p) - by); }

// A set makes the comparison independent of directory order, and comparing it whole also catches a
// file that should not be there.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

} // namespace

class InterruptedSaveTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void temporary_names_name_their_target() {
        // Accepted names carry eight characters before ".kt~", then the target, then "~.tmp". The
        // target may itself contain "~", as "a~b.json" does, and may be empty: that yields an
        // optional holding "", which differs from the nullopt of a name that does not fit.
        // Capitals in the eight characters are refused.
        QVERIFY(temporary_target(".settings-ab12cd_9.kt~settings.json~.tmp") == std::optional<std::string>("settings.json"));
        QVERIFY(temporary_target(".tmp-abcdefgh.kt~a~b.json~.tmp") == std::optional<std::string>("a~b.json"));
        QVERIFY(temporary_target(".tmp-abcdefgh.kt~~.tmp") == std::optional<std::string>(""));
        QVERIFY(!temporary_target("settings.json"));
        QVERIFY(!temporary_target(".tmp-ABCDEFGH.kt~x.json~.tmp"));
        QVERIFY(!temporary_target("x.kt~y~"));
    }

    void settings_killed_before_rename() {
        QTemporaryDir tmp;
        const fs::path dir = test::temp_path(tmp);
        const fs::path path = dir / "settings.json";
        write_file_atomic(path, "{\n  \"ui_theme\": \"light\"\n}");
        QVERIFY(run_killed({QStringLiteral("settings"), path_text(path), QStringLiteral("ui_theme"), QStringLiteral("dark")}));
        // The old file is whole; the new text sits complete in the temporary file.
        QCOMPARE(read_file(path), std::string("{\n  \"ui_theme\": \"light\"\n}"));
        const auto left = temporaries(dir);
        QCOMPARE(left.size(), std::size_t(1));
        QVERIFY(left[0].filename().string().rfind(".settings-", 0) == 0);
        QCOMPARE(read_file(left[0]), std::string("{\n  \"ui_theme\": \"dark\"\n}"));
        // A start within the hour leaves it: its writer may still be running.
        { Settings next(path); }
        // Opening the settings does the cleanup, and the file just written is too young for it.
        QCOMPARE(temporaries(dir).size(), std::size_t(1));
        // 61 minutes is just past the hour, so the next opening may remove the file.
        age(left[0], std::chrono::minutes(61));
        test::LogCapture log;
        Settings next(path);
        // The interrupted value "dark" is dropped and "light" stays, because the settings file was
        // still whole. The temporary file goes without being kept as an orphan.
        QVERIFY(next.get("ui_theme") == Json("light"));
        QCOMPARE(names(dir), (std::set<std::string>{"settings.json"}));
    }

    void profile_killed_before_its_first_save() {
        QTemporaryDir tmp;
        const fs::path dir = test::temp_path(tmp) / "roasters";
        // The source lies beside the store's directory, not in it, so it does not show up when
        // names(dir) is compared.
        const fs::path source = test::temp_path(tmp) / "source.json";
        const RoasterProfile p = test::make_profile();
        write_file_atomic(source, profile_file_text(p));
        { ProfileStore store(dir); }
        QVERIFY(run_killed({QStringLiteral("profile"), path_text(dir), path_text(source)}));
        QVERIFY(!fs::exists(dir / "test-roaster.json"));
        const auto left = temporaries(dir);
        QCOMPARE(left.size(), std::size_t(1));
        age(left[0], std::chrono::minutes(90));
        // The only copy of the save: kept under its target's name, never deleted, never listed as a profile.
        test::LogCapture log;
        // The constructor does the recovery; nothing else is called before the names are checked.
        ProfileStore store(dir);
        QCOMPARE(names(dir), (std::set<std::string>{"test-roaster.json.orphan"}));
        QVERIFY(log.contains(LogLevel::WARNING, (dir / "test-roaster.json.orphan").string()));
        QVERIFY(load_profile(dir / "test-roaster.json.orphan") == p);
        // Both lists must be empty: the orphan is neither offered as a profile nor reported as a
        // file that failed to load.
        const ProfileListing all = store.list();
        QVERIFY(all.profiles.empty() && all.failures.empty());
        // A second orphan of the same target never replaces the first.
        QVERIFY(run_killed({QStringLiteral("profile"), path_text(dir), path_text(source)}));
        // The first orphan no longer has a temporary name, so the only match is the file the
        // second killed save left. Using at() makes a missing file throw instead of reading past
        // the end.
        age(temporaries(dir).at(0), std::chrono::minutes(90));
        ProfileStore again(dir);
        QCOMPARE(names(dir), (std::set<std::string>{"test-roaster.json.orphan", "test-roaster.json.orphan-2"}));
    }

    void profile_killed_over_an_existing_file() {
        QTemporaryDir tmp;
        const fs::path dir = test::temp_path(tmp) / "roasters";
        const fs::path source = test::temp_path(tmp) / "source.json";
        ProfileStore(dir).save(test::make_profile());
        const std::string before = read_file(dir / "test-roaster.json");
        // The new name makes the interrupted text differ from the stored one; with equal texts the
        // comparisons with "before" would prove nothing.
        write_file_atomic(source, profile_file_text(test::make_profile(Json{{"name", "새 이름"}})));
        QVERIFY(run_killed({QStringLiteral("profile"), path_text(dir), path_text(source)}));
        QCOMPARE(read_file(dir / "test-roaster.json"), before);
        age(temporaries(dir).at(0), std::chrono::minutes(61));
        ProfileStore store(dir);
        // The target already exists here, so the aged file is removed and no orphan is made,
        // unlike after a killed first save.
        QCOMPARE(names(dir), (std::set<std::string>{"test-roaster.json"}));
        QCOMPARE(read_file(dir / "test-roaster.json"), before);
    }
};
KT_TEST_CLASS(InterruptedSaveTest)

#include "tst_interrupted_save.moc"
