// The real binary on a damaged or unusual data folder, a fresh one per row: a file where a folder should be, a
// settings file that cannot be saved, temporary files a killed save left, a second program on the same folder, a
// read-only folder with a stale lock.
// Each row: the exit status or the window, the text the operator sees, the files kept byte for byte and the next
// save working.
#include "logfile/ktlog.h"
#include "logfile/log_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::app_environment;
using kt::test::UiDriverSession;
namespace fs = std::filesystem;

namespace {

QString binary() { return QStringLiteral(KT_APP_BINARY); }

fs::path P(const QString& s) { return fs::path(s.toStdString()); }

void put(const fs::path& file, const std::string& bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

QByteArray bytes_of(const fs::path& file)
{
    QFile f(QString::fromStdString(file.string()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file below the folder with its bytes, the program's own log and lock left out.
std::map<QString, QByteArray> snapshot_files(const QString& home)
{
    std::map<QString, QByteArray> out;
    const QDir root(home);
    QDirIterator it(home, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = root.relativeFilePath(it.next());
        if (rel.startsWith(QLatin1String("logs/")) || rel == QLatin1String("kalvo-torvela.lock")) continue;
        out[rel] = bytes_of(P(it.filePath()));
    }
    return out;
}

nlohmann::json read_settings(const QString& home)
{
    const QByteArray b = bytes_of(P(home) / "settings.json");
    return nlohmann::json::parse(b.constData(), b.constData() + b.size(), nullptr, false);
}

QString app_log(const QString& home) { return QString::fromUtf8(bytes_of(P(home) / "logs" / "kalvo-torvela.log")); }

// A start with --load 60 stores 600 g of the simulator's 1,000 g: the save that shows the program works.
bool load_remembered(const QString& home)
{
    const auto s = read_settings(home);
    return s.is_object() && s.contains("dashboard_selection") && s["dashboard_selection"]["load_g"] == 600.0;
}

struct Run {
    int code = -1;
    QString err;
};

Run run_app(const QStringList& args, const QString& home)
{
    QProcess p;
    p.setProcessEnvironment(app_environment(home));
    p.start(binary(), args);
    Run r;
    if (!p.waitForFinished(wait_ms(60000))) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Starts the program on the folder and kills it: its lock file stays behind.
void leave_lock_of_a_killed_program(const QString& home)
{
    UiDriverSession first(binary(), {"--lang", "ko"}, app_environment(home));
    QVERIFY2(first.start(), qPrintable(first.error()));
    QVERIFY(first.call(req("wait", "main_window", {{"timeout_ms", wait_ms(20000)}}), wait_ms(25000))["ok"].toBool());
    QVERIFY(fs::exists(P(home) / "kalvo-torvela.lock"));
    first.kill_now();
}

const std::string KEPT_BYTES = "not a folder\n\x01\x02 kept as it is";

// The program in the installed layout (bin/, lib/, share/kalvo-torvela/) in a folder every user can enter: a
// checkout below a folder only its owner enters (mode 700) keeps another user from the build tree's binary,
// its libraries and the shipped data, and the start failed with 127 before reaching the folder under test.
// Returns the binary; LD_LIBRARY_PATH=<root>/lib finds the libraries ahead of the build tree's run path.
fs::path reachable_copy(const fs::path& root)
{
    using fs::perms;
    const perms all_read = perms::group_read | perms::others_read;
    const perms all_enter = perms::group_exec | perms::others_exec;
    const fs::path binary_path = P(binary());
    const fs::path bin = root / "bin", lib = root / "lib", share = root / "share" / "kalvo-torvela";
    fs::create_directories(bin);
    fs::create_directories(lib);
    fs::create_directories(share.parent_path());
    fs::copy_file(binary_path, bin / binary_path.filename());
    for (const auto& e : fs::recursive_directory_iterator(binary_path.parent_path().parent_path())) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.starts_with("libkt_") && name.find(".so") != std::string::npos)
            fs::copy_file(e.path(), lib / name, fs::copy_options::overwrite_existing);
    }
    fs::copy(kt::test::data_root(), share, fs::copy_options::recursive);
    fs::permissions(root, all_read | all_enter, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const bool enter = e.is_directory() || e.path().parent_path() == bin || e.path().parent_path() == lib;
        fs::permissions(e.path(), all_read | (enter ? all_enter : perms::none), fs::perm_options::add);
    }
    return bin / binary_path.filename();
}

// Starts the program on `home` in Korean, to quit at once. Permission bits do not bind the superuser: as root it
// runs as nobody then, from a copy in `install` that nobody can reach.
void start_program(QProcess& p, const QString& home, const QTemporaryDir& install)
{
    QString program = binary();
    QStringList args{"--lang", "ko", "--quit-after", "0"};
    QProcessEnvironment env = app_environment(home);
    if (::geteuid() == 0) {
        const fs::path copy = reachable_copy(P(install.path()));
        const QString libs = env.value(QStringLiteral("LD_LIBRARY_PATH"));
        env.insert(QStringLiteral("LD_LIBRARY_PATH"),
                   install.filePath(QStringLiteral("lib")) + (libs.isEmpty() ? QString() : QLatin1Char(':') + libs));
        args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", QString::fromStdString(copy.string())} + args;
        program = QStringLiteral("setpriv");
    }
    p.setProcessEnvironment(env);
    p.start(program, args);
}

} // namespace

class DataFolderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The folders the batch record needs stop the start with a reason; the folders of one feature leave the
    // program running without that feature, and it says so.
    void folder_replaced_by_a_file_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("starts");
        QTest::addColumn<QString>("text");
        QTest::newRow("roasts") << "roasts" << false << "Kalvo Torvela를 시작하지 못했습니다: 데이터 폴더를 만들 수 없습니다";
        QTest::newRow("recovery") << "recovery" << false << "Kalvo Torvela를 시작하지 못했습니다: 데이터 폴더를 만들 수 없습니다";
        QTest::newRow("outbox") << "outbox" << true << "클라우드 폴더를 쓸 수 없어 클라우드 없이 시작합니다";
        QTest::newRow("cloud_profiles") << "cloud_profiles" << true << "클라우드 폴더를 쓸 수 없어 클라우드 없이 시작합니다";
        QTest::newRow("profiles") << "profiles" << true << "기준 프로파일 폴더를 쓸 수 없어 기준 프로파일 없이 시작합니다";
        QTest::newRow("imported") << "imported" << true << "가져온 로그 폴더를 쓸 수 없어 로그 가져오기 없이 시작합니다";
    }
    void folder_replaced_by_a_file()
    {
        QFETCH(QString, folder);
        QFETCH(bool, starts);
        QFETCH(QString, text);
        QTemporaryDir home;
        const fs::path blocker = P(home.path()) / folder.toStdString();
        put(blocker, KEPT_BYTES);
        {
            UiDriverSession s(binary(), {"--lang", "ko", "--load", "60"}, app_environment(home.path()));
            QVERIFY2(s.start(), qPrintable(s.error()));
            if (starts) {
                QVERIFY2(s.call(req("wait", "main_window", {{"timeout_ms", wait_ms(20000)}}), wait_ms(25000))["ok"].toBool(), s.output().constData());
                if (!text.isEmpty()) {
                    QVERIFY2(s.call(req("wait", "startup_notice", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool(),
                             s.output().constData());
                    const QString shown = s.call(req("text", "startup_notice/qt_msgbox_label"))["text"].toString();
                    QVERIFY2(shown.contains(text), qPrintable(shown));
                }
                QTRY_VERIFY_WITH_TIMEOUT(load_remembered(home.path()), wait_ms(10000));
                QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
                QCOMPARE(s.wait_exit(), 0);
            } else {
                QVERIFY2(s.call(req("wait", "startup_failure", {{"timeout_ms", wait_ms(20000)}}), wait_ms(25000))["ok"].toBool(),
                         s.output().constData());
                const QString shown = s.call(req("text", "startup_failure/qt_msgbox_label"))["text"].toString();
                QVERIFY2(shown.contains(text) && shown.contains(folder), qPrintable(shown));
                QVERIFY(s.call(req("click", "startup_failure_ok"))["ok"].toBool());
                QCOMPARE(s.wait_exit(), 1);
                QVERIFY(!load_remembered(home.path()));
                QVERIFY2(app_log(home.path()).contains(QLatin1String("CRITICAL")), qPrintable(app_log(home.path())));
            }
        }
        QCOMPARE(bytes_of(blocker), QByteArray::fromStdString(KEPT_BYTES));
        QVERIFY(fs::is_regular_file(blocker));
        if (!starts) {
            // The operator moves the file away: the next start saves again.
            fs::rename(blocker, P(home.path()) / "moved-away");
            const Run again = run_app({"--load", "60", "--quit-after", "0"}, home.path());
            QCOMPARE(again.code, 0);
            QVERIFY(load_remembered(home.path()));
            QVERIFY(fs::is_directory(blocker));
        }
    }

    // A settings file that cannot be saved while the program runs: told once, the choices hold in memory, and the
    // first save that works writes the latest of them.
    void settings_that_cannot_be_saved()
    {
        QTemporaryDir home;
        UiDriverSession s(binary(), {"--lang", "ko"}, app_environment(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        QVERIFY(s.call(req("wait", "loadValue", {{"timeout_ms", wait_ms(20000)}}), wait_ms(25000))["ok"].toBool());
        const fs::path settings = P(home.path()) / "settings.json";
        fs::remove(settings);
        put(settings / "inside", KEPT_BYTES);   // a folder in its place, which no rename replaces

        // Three choices on a failing file (50 % becomes 65 %), one of them told.
        const QString failed = QStringLiteral("설정을 저장하지 못했습니다 · 고른 값은 이번 실행 동안 유지됩니다");
        QVERIFY(s.call(req("click", "step", {{"match", QStringLiteral("+")}}))["ok"].toBool());
        QVERIFY2(s.call(req("wait", "statusBar", {{"text", failed}, {"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool(),
                 s.output().constData());
        QVERIFY(s.call(req("click", "step", {{"match", QStringLiteral("+")}}))["ok"].toBool());
        QVERIFY(s.call(req("click", "step", {{"match", QStringLiteral("+")}}))["ok"].toBool());
        QVERIFY(s.call(req("wait", "loadValue", {{"text", QStringLiteral("65%")}, {"contains", true}, {"timeout_ms", wait_ms(5000)}}),
                       wait_ms(10000))["ok"].toBool());
        QCOMPARE(bytes_of(settings / "inside"), QByteArray::fromStdString(KEPT_BYTES));

        // The folder goes; the next choice is saved from the value the run kept: 65 % less one step.
        fs::remove_all(settings);
        QVERIFY(s.call(req("click", "step", {{"match", QString::fromUtf8("−")}}))["ok"].toBool());
        QTRY_VERIFY_WITH_TIMEOUT(read_settings(home.path()).is_object(), wait_ms(10000));
        const auto stored = read_settings(home.path());
        QVERIFY2(stored.contains("dashboard_selection"), stored.dump().c_str());
        QCOMPARE(stored["dashboard_selection"]["load_g"].get<double>(), 600.0);
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
        QCOMPARE(app_log(home.path()).count(QStringLiteral("설정을 저장하지 못했습니다")), 1);
    }

    // Temporary files of saves a kill cut short, an hour old: a copy of a file that exists goes, the file stays.
    // A whole one older than its file is an earlier state of it and never replaces it.
    void leftover_temporary_is_swept_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("target_name");   // the file the killed save was to replace
        QTest::addColumn<bool>("whole");            // the temporary holds a whole roast log
        const QString log = QStringLiteral("0123456789abcdef0123456789abcdef.ktlog");
        QTest::newRow("roasts") << "roasts" << log << false;
        QTest::newRow("recovery") << "recovery" << log << false;
        QTest::newRow("imported") << "imported" << log << false;
        QTest::newRow("outbox") << "outbox" << "00000001-0123abcd.json" << false;
        QTest::newRow("presets") << "presets" << "0123456789abcdef0123456789abcdef.json" << false;
        QTest::newRow("profiles") << "profiles" << "Kenya-01234567.ktlog" << false;
        QTest::newRow("cloud_profiles") << "cloud_profiles" << "account.json" << false;
        QTest::newRow("cloud_profiles/lists") << "cloud_profiles/lists" << QString(64, QLatin1Char('a')) + ".json" << false;
        QTest::newRow("cloud_profiles/logs") << "cloud_profiles/logs" << "r1.ktlog" << false;
        QTest::newRow("recovery, whole but older") << "recovery" << log << true;
        QTest::newRow("roasts, whole beside its log") << "roasts" << log << true;
    }
    void leftover_temporary_is_swept()
    {
        QFETCH(QString, folder);
        QFETCH(QString, target_name);
        QFETCH(bool, whole);
        QTemporaryDir home;
        const fs::path dir = P(home.path()) / folder.toStdString();
        const fs::path target = dir / target_name.toStdString();
        if (target_name.endsWith(QLatin1String(".json")))
            put(target, R"({"kind": "record", "roast_id": "0123456789abcdef0123456789abcdef", "payload": {"roastUUID": "r"}})");
        else
            kt::write_log(target, kt::test::golden_log());
        const fs::path temp = dir / (".tmp-abcdefgh.kt~" + target_name.toStdString() + "~.tmp");
        if (whole) {
            kt::write_log(P(home.path()) / "whole.ktlog", kt::test::minimal_log());
            fs::rename(P(home.path()) / "whole.ktlog", temp);
        } else {
            put(temp, "{'timex': [1, 2,");
        }
        fs::last_write_time(temp, fs::file_time_type::clock::now() - std::chrono::hours(2));
        const QByteArray kept = bytes_of(target);

        const Run r = run_app({"--load", "60", "--quit-after", "0"}, home.path());
        QCOMPARE(r.code, 0);
        QVERIFY(!fs::exists(temp));
        QCOMPARE(bytes_of(target), kept);
        QVERIFY(load_remembered(home.path()));
    }

    // A kill inside the snapshot's write after DROP leaves the whole new snapshot under its temporary name, newer
    // than the file it was to replace: the program offers and restores that one, of any age.
    void whole_recovery_temporary_newer_than_its_snapshot_is_restored()
    {
        QTemporaryDir home;
        const fs::path recovery = P(home.path()) / "recovery";
        const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
        kt::RoastLog early = kt::test::minimal_log();
        early.roast_id = id;
        early.events = {{kt::RoastEvent::CHARGE, 0}};
        const fs::path snapshot = recovery / (id.toStdString() + ".ktlog");
        kt::write_log(snapshot, early);
        fs::last_write_time(snapshot, fs::file_time_type::clock::now() - std::chrono::minutes(1));
        const kt::RoastLog whole = kt::test::golden_log();
        const fs::path temp = recovery / (".tmp-k1ll3d00.kt~" + id.toStdString() + ".ktlog~.tmp");
        kt::write_log(P(home.path()) / "whole.ktlog", whole);
        fs::rename(P(home.path()) / "whole.ktlog", temp);
        const QByteArray whole_bytes = bytes_of(temp);

        UiDriverSession s(binary(), {"--lang", "ko"}, app_environment(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        QVERIFY2(s.call(req("wait", "recoveryBand", {{"timeout_ms", wait_ms(20000)}}), wait_ms(25000))["ok"].toBool(), s.output().constData());
        QVERIFY(!fs::exists(temp));
        QCOMPARE(bytes_of(snapshot), whole_bytes);
        QVERIFY(s.call(req("click", "recoveryBand/primary"))["ok"].toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!fs::exists(snapshot), wait_ms(10000));
        const QStringList logs = QDir(home.filePath("roasts")).entryList({"*.ktlog"}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        const kt::RoastLog restored = kt::read_log(P(home.filePath("roasts/" + logs.front())));
        QCOMPARE(restored.timex.size(), whole.timex.size());
        QVERIFY(restored.event_index(kt::RoastEvent::DROP).has_value());
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }

    // A second start on a folder in use says so and leaves every file as it was; after the first ends, a start
    // works again.
    void second_instance()
    {
        QTemporaryDir home;
        kt::write_log(P(home.path()) / "recovery" / "0123456789abcdef0123456789abcdef.ktlog", kt::test::golden_log());
        {
            UiDriverSession first(binary(), {"--lang", "ko", "--load", "60"}, app_environment(home.path()));
            QVERIFY2(first.start(), qPrintable(first.error()));
            QVERIFY(first.call(req("wait", "recoveryBand", {{"timeout_ms", wait_ms(20000)}}), wait_ms(25000))["ok"].toBool());
            QTRY_VERIFY_WITH_TIMEOUT(load_remembered(home.path()), wait_ms(10000));
            const auto before = snapshot_files(home.path());
            const QByteArray log_before = bytes_of(P(home.path()) / "logs" / "kalvo-torvela.log");

            const Run second = run_app({"--lang", "ko", "--load", "30", "--quit-after", "0"}, home.path());
            QCOMPARE(second.code, 1);
            QVERIFY2(second.err.contains(QStringLiteral("Kalvo Torvela가 이미 이 데이터 폴더로 실행 중입니다")), qPrintable(second.err));
            QVERIFY(snapshot_files(home.path()) == before);
            // Nothing of the second start reaches the first one's log.
            QVERIFY(!bytes_of(P(home.path()) / "logs" / "kalvo-torvela.log").mid(log_before.size()).contains("인터페이스 언어"));

            QVERIFY(first.call(req("close", "main_window"))["ok"].toBool());
            QCOMPARE(first.wait_exit(), 0);
        }
        const Run later = run_app({"--load", "30", "--quit-after", "0"}, home.path());
        QCOMPARE(later.code, 0);
        QCOMPARE(read_settings(home.path())["dashboard_selection"]["load_g"].get<double>(), 300.0);
    }

    // A lock left by a killed program belongs to no one: the next start takes it, also when the killed program's
    // process id has since been given to another running program, here this program on another data folder.
    void lock_of_a_killed_program_is_taken_over_data()
    {
        QTest::addColumn<bool>("pid_reused");
        QTest::newRow("its process ended") << false;
        QTest::newRow("its process id now another program's") << true;
    }
    void lock_of_a_killed_program_is_taken_over()
    {
        QFETCH(bool, pid_reused);
        QTemporaryDir home;
        const fs::path lock = P(home.path()) / "kalvo-torvela.lock";
        leave_lock_of_a_killed_program(home.path());
        if (QTest::currentTestFailed()) return;
        QTemporaryDir other_home;
        QProcess other;
        if (pid_reused) {
            other.setProcessEnvironment(app_environment(other_home.path()));
            other.start(binary(), {"--quit-after", "120"});
            QTRY_VERIFY_WITH_TIMEOUT(fs::exists(P(other_home.path()) / "kalvo-torvela.lock"), wait_ms(30000));
            QString text = QString::fromUtf8(bytes_of(lock));
            text = QString::number(other.processId()) + text.mid(text.indexOf(QLatin1Char('\n')));
            std::ofstream(lock, std::ios::trunc) << text.toStdString();
        }
        const Run next = run_app({"--load", "60", "--quit-after", "0"}, home.path());
        if (pid_reused) {
            other.kill();
            other.waitForFinished(10000);
        }
        QVERIFY2(next.code == 0, qPrintable(next.err));
        QVERIFY(load_remembered(home.path()));
    }

    // A lock left by a killed program in a folder this user cannot write: the start says that the folder cannot be
    // written and what to do, not that the program runs already, and changes nothing in the folder.
    void read_only_folder_with_a_stale_lock()
    {
        QTemporaryDir home;
        const fs::path lock = P(home.path()) / "kalvo-torvela.lock";
        leave_lock_of_a_killed_program(home.path());
        if (QTest::currentTestFailed()) return;
        const auto before = snapshot_files(home.path());
        const QByteArray lock_before = bytes_of(lock);
        using fs::perms;
        fs::permissions(P(home.path()), perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                            perms::others_read | perms::others_exec);
        struct Writable {
            fs::path folder;
            ~Writable() { fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add); }
        } writable{P(home.path())};
        QTemporaryDir install;
        QProcess p;
        start_program(p, home.path(), install);
        QVERIFY2(p.waitForFinished(wait_ms(60000)), "the start did not end");
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(p.exitCode() == 1, qPrintable(QStringLiteral("exit %1: %2").arg(p.exitCode()).arg(err)));
        QVERIFY2(err.contains(QStringLiteral("데이터 폴더에 쓸 수 없습니다: ") + home.path() +
                              QStringLiteral(" · 이 사용자에게 폴더의 쓰기 권한을 준 뒤 다시 시작하세요")),
                 qPrintable(err));
        QVERIFY2(!err.contains(QStringLiteral("실행 중")), qPrintable(err));
        QCOMPARE(bytes_of(lock), lock_before);
        QVERIFY(snapshot_files(home.path()) == before);
    }

    // A lock left by a killed program that this user cannot read (another user's run), or a FIFO in the lock's
    // place (opening it would wait for a writer for ever): the start says that the lock cannot be read and what
    // to do, not that the program runs already, and leaves the lock where it is.
    void unreadable_stale_lock_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("unreadable by this user") << false;
        QTest::newRow("a FIFO in its place") << true;
    }
    void unreadable_stale_lock()
    {
        QFETCH(bool, fifo);
        QTemporaryDir home;
        const fs::path lock = P(home.path()) / "kalvo-torvela.lock";
        if (fifo) {
            QCOMPARE(::mkfifo(lock.c_str(), 0600), 0);
            fs::permissions(lock, fs::perms::all);   // the program, run as another user under root, can open it
        } else {
            leave_lock_of_a_killed_program(home.path());
            if (QTest::currentTestFailed()) return;
            fs::permissions(lock, fs::perms::none);
        }
        fs::permissions(P(home.path()), fs::perms::all);
        QTemporaryDir install;
        QProcess p;
        start_program(p, home.path(), install);
        QVERIFY2(p.waitForFinished(wait_ms(60000)), "the start did not end");
        const QString err = QString::fromUtf8(p.readAllStandardError());
        fs::permissions(P(home.path()), fs::perms::owner_all, fs::perm_options::replace);
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(err.contains(QStringLiteral("데이터 폴더의 잠금 파일을 읽을 수 없습니다: ") + QString::fromStdString(lock.string()) +
                              QStringLiteral(" · 이 폴더로 실행 중인 Kalvo Torvela가 없으면")),
                 qPrintable(err));
        QVERIFY2(!err.contains(QStringLiteral("이미")), qPrintable(err));
        QVERIFY(fs::exists(lock));
        if (fifo) QVERIFY(fs::is_fifo(lock));
    }
};

KT_TEST_CLASS(DataFolderTest)
#include "tst_app_data_folder.moc"
