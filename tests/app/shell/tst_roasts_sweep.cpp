// The start-up sweep of the roasts folder, which ends after the window is up: a save of this run made while it lists
// the folder is never undone or overwritten by it, and what a killed save left is still put in place or cleaned.
#include "app/shell/roasts_sweep.h"
#include "core/atomic_file.h"
#include "logfile/ktlog.h"
#include "logfile/log_fixtures.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;
namespace fs = std::filesystem;

namespace {

QStringList entries(const fs::path& folder)
{
    return QDir(QString::fromStdString(folder.string())).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

RoastLog log_weighing(double grams)
{
    RoastLog log = test::minimal_log();
    log.weight_in_g = grams;
    return log;
}

// A whole log under the temporary name a killed save of `target` leaves, `age` old.
void leave_killed_save(const fs::path& target, double grams, std::chrono::seconds age)
{
    const fs::path whole = target.parent_path() / "whole.ktlog";
    write_log(whole, log_weighing(grams));
    const fs::path temporary = target.parent_path() / (".tmp-k1ll3d00.kt~" + target.filename().string() + "~.tmp");
    fs::rename(whole, temporary);
    fs::last_write_time(temporary, fs::file_time_type::clock::now() - age);
}

} // namespace

class RoastsSweepTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The sweep lists the folder on its thread while this run saves into it on the main thread, and puts what it
    // found in place only on the main thread, each save checked again as it was found.
    void a_save_made_while_the_folder_is_listed_stays_data()
    {
        QTest::addColumn<QString>("left");       // what an earlier run left: nothing, or a killed save of the log
        QTest::addColumn<QString>("save");       // this run's save of the log, after the listing found what it found
        QTest::addColumn<double>("weighing");    // the log's green weight in the end
        QTest::addColumn<QStringList>("files");  // the folder once the sweep has ended
        const QStringList log{QStringLiteral("20250101-000001.ktlog")};
        // The listing finds this run's save whole under its temporary name, before its rename.
        QTest::newRow("a save renamed after the listing saw it") << "" << "seen" << 500.0 << log;
        QTest::newRow("a save killed after the listing saw it") << "" << "seen, killed" << 500.0 << log;
        // An hour-old killed save of an earlier run: the save of this run is newer and holds.
        QTest::newRow("an earlier run's killed save, saved again since") << "killed" << "after" << 500.0 << log;
        QTest::newRow("an earlier run's killed save") << "killed" << "" << 812.5 << log;
    }
    void a_save_made_while_the_folder_is_listed_stays()
    {
        QFETCH(QString, left);
        QFETCH(QString, save);
        QFETCH(double, weighing);
        QFETCH(QStringList, files);
        QTemporaryDir home;
        const fs::path roasts = fs::path(home.path().toStdString()) / "roasts";
        const fs::path imported = fs::path(home.path().toStdString()) / "imported";
        fs::create_directories(roasts);
        const fs::path target = roasts / "20250101-000001.ktlog";
        if (left == "killed") leave_killed_save(target, 812.5, std::chrono::hours(2));

        std::unique_ptr<RoastsSweep> sweep;
        if (save.startsWith("seen")) {
            set_before_rename_hook([&](const fs::path&, const fs::path&) {
                sweep = std::make_unique<RoastsSweep>(roasts, imported);
                QVERIFY(sweep->wait_found(10.0));
                if (save.endsWith("killed")) throw std::runtime_error("killed");   // leaves the temporary as a kill would
            });
            bool written = true;
            try {
                write_log(target, log_weighing(500.0));
            } catch (const std::exception&) {
                written = false;
            }
            set_before_rename_hook(nullptr);
            QCOMPARE(written, !save.endsWith("killed"));
        } else {
            sweep = std::make_unique<RoastsSweep>(roasts, imported);
            QVERIFY(sweep->wait_found(10.0));
            if (save == "after") write_log(target, log_weighing(500.0));
        }
        QVERIFY(sweep);
        QVERIFY(!sweep->settled());
        QVERIFY(sweep->settle());
        QVERIFY(sweep->stop(10.0));
        QCOMPARE(entries(roasts), files);
        QCOMPARE(read_log(target).weight_in_g, weighing);
    }

    // Whatever waits for the sweep runs once its saves are in place, and at once after that.
    void what_waits_for_the_sweep_runs_once_it_is_settled()
    {
        QTemporaryDir home;
        const fs::path roasts = fs::path(home.path().toStdString()) / "roasts";
        fs::create_directories(roasts);
        const fs::path target = roasts / "20250101-000001.ktlog";
        leave_killed_save(target, 812.5, std::chrono::seconds(0));
        RoastsSweep sweep(roasts, fs::path(home.path().toStdString()) / "imported");
        std::vector<bool> saw;
        sweep.after_settled([&] { saw.push_back(fs::exists(target)); });
        QVERIFY(saw.empty());
        QTRY_VERIFY_WITH_TIMEOUT(sweep.settled(), 10000);
        QCOMPARE(saw, std::vector<bool>{true});
        sweep.after_settled([&] { saw.push_back(true); });
        QCOMPARE(saw.size(), std::size_t(2));
        // The listing went stale with the save it moved in: the card lists the folder anew.
        QVERIFY(!sweep.listing());
        QVERIFY(sweep.stop(10.0));
    }

    // The tally vouches for the folder while nothing was added, removed or renamed in it since it was listed; once the
    // folder has changed it is listed anew on a thread, after its time has settled.
    void the_tally_holds_while_the_folder_is_as_listed()
    {
        QTemporaryDir home;
        const fs::path roasts = fs::path(home.path().toStdString()) / "roasts";
        fs::create_directories(roasts);
        write_log(roasts / "20250101-000001_4.ktlog", test::minimal_log());
        const auto age = [&] { fs::last_write_time(roasts, fs::file_time_type::clock::now() - std::chrono::hours(1)); };
        // Listed while the folder's time is fresh, a listing cannot vouch for it.
        RoastsTally fresh(roasts);
        fresh.take(tally_folder(roasts, false));
        QVERIFY(!fresh.current());
        QVERIFY(fresh.stop(10.0));

        age();
        RoastsTally tally(roasts);
        tally.take(tally_folder(roasts, true));
        const FolderTally* held = tally.current(true);
        QVERIFY(held);
        QCOMPARE(held->numbers.largest({}), std::int64_t(4));
        QCOMPARE(held->times->size(), std::size_t(1));
        QCOMPARE(held->times->front().name, QStringLiteral("20250101-000001_4.ktlog"));
        QCOMPARE(held->times->front().mtime_ms,
                 QFileInfo(QString::fromStdString((roasts / "20250101-000001_4.ktlog").string())).lastModified().toMSecsSinceEpoch());

        // Copied in by another program: the tally holds no more, until the folder is listed anew.
        write_log(roasts / "copied_9.ktlog", test::minimal_log());
        QVERIFY(!tally.current());
        age();
        QTRY_VERIFY_WITH_TIMEOUT(tally.current(), 10000);
        QCOMPARE(tally.current()->numbers.largest({}), std::int64_t(9));
        QCOMPARE(tally.current(true)->times->size(), std::size_t(2));
        QVERIFY(tally.stop(10.0));
    }
};

KT_TEST_CLASS(RoastsSweepTest)
#include "tst_roasts_sweep.moc"
