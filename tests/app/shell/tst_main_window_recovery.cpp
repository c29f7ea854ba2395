// The main window's crash recovery and close: snapshots from CHARGE on, the offer at the next start, restore and
// discard with their edge cases, CHARGE undone and marked again, and the close's questions with the discard.
#include "core/atomic_file.h"
#include "core/i18n.h"
#include "logfile/ktlog.h"
#include "logfile/log_fixtures.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"
#include "shell_ii_fixture.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/reference_picker.h"
#include "app/shell/roasts_sweep.h"
#include "ui/operate/operate_screen.h"

#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest/QTest>
#include <fstream>

using namespace kt;
using namespace kt::test;
namespace fs = std::filesystem;

QStringList kt::test::ktlogs(const fs::path& folder)
{
    QStringList out;
    for (const QString& n : QDir(QString::fromStdString(folder.string())).entryList(QDir::Files, QDir::Name))
        if (n.endsWith(".ktlog")) out << n;
    return out;
}

namespace {

// A batch recording past its CHARGE, with its snapshot on disk.
QString charged_batch(ShellFixture& f, std::int64_t number = 7)
{
    if (!QTest::qWaitFor([&] { return f.connected(); }, 20000)) return {};
    RunSetup s = f.setup();
    s.batch_number = number;
    s.coffee_label = QStringLiteral("케냐 AA");
    if (!f.window->start_batch(std::move(s), false)) return {};
    if (!QTest::qWaitFor([&] { return f.samples() >= 2; }, 20000)) return {};
    if (!f.window->batch->operation()->press(RoastEvent::CHARGE)) return {};
    const QString id = QString::fromStdString(*f.window->batch->roast_id());
    if (!QTest::qWaitFor([&] { return fs::exists(f.recovery() / (id.toStdString() + ".ktlog")); }, 10000)) return {};
    return id;
}

void put_snapshot(const fs::path& folder, const QString& name, const QString& id, double epoch,
                  const QString& coffee = QStringLiteral("에티오피아"), std::int64_t queue_position = 0)
{
    RoastLog log = test::minimal_log();
    log.events[RoastEvent::CHARGE] = 1;   // recorded up to 4 s after it
    if (queue_position) {
        log.queue_id = QStringLiteral("q1");
        log.batch_pos = queue_position;
    }
    log.roast_id = id;
    log.roast_epoch = epoch;
    log.coffee_label = coffee;
    log.roaster_name = QStringLiteral("시뮬레이터");
    log.weight_in_g = 812.5;
    log.batch_number = 3;
    fs::create_directories(folder);
    write_log(folder / (name.toStdString() + ".ktlog"), log);
}

// A batch's whole log under the temporary name its save leaves when killed before the rename to `target`.
void put_killed_save(const fs::path& folder, const std::string& target, const QString& id, double epoch)
{
    put_snapshot(folder, QStringLiteral("whole"), id, epoch);
    fs::rename(folder / "whole.ktlog", folder / (".tmp-k1ll3d00.kt~" + target + "~.tmp"));
}

bool band_shown(const ShellFixture& f) { return f.window->control->recovery_band->isVisibleTo(f.window->control); }

} // namespace

class MainWindowRecoveryTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    void a_snapshot_from_charge_is_offered_next_time_and_restored_once()
    {
        ShellFixture f;
        const QString id = charged_batch(f, 7);
        QVERIFY(!id.isEmpty());
        // Its own batch is never offered, and the band's buttons wait while the window is busy.
        QVERIFY(!band_shown(f));
        QVERIFY(f.window->recovery_files().empty());
        const fs::path snapshot = f.recovery() / (id.toStdString() + ".ktlog");
        const fs::path kept = f.root / "kept.ktlog";
        fs::copy_file(snapshot, kept);

        f.open();   // the run ended without saving
        QVERIFY(band_shown(f));
        const QString text = f.window->control->recovery_text->text();
        QVERIFY2(text.startsWith("복구 대상 — 생두: 케냐 AA · 로스터기: 시뮬레이터 · "), qPrintable(text));
        QVERIFY2(text.contains(" · 투입 500 g · 투입 후 ") && text.endsWith(" 기록 · 배출 전"), qPrintable(text));
        QVERIFY(f.window->control->recovery_restore_btn->isEnabled());

        const auto target = f.window->restore_recovery();
        QVERIFY(target);
        QVERIFY2(QString::fromStdString(target->filename().string()).endsWith("_7.ktlog"), target->c_str());
        QCOMPARE(ktlogs(f.roasts()).size(), 1);
        QVERIFY(ktlogs(f.recovery()).isEmpty());
        const RoastLog restored = read_log(*target);
        QCOMPARE(restored.roast_id, id);
        QVERIFY(restored.charge_index());
        QVERIFY(f.window->statusBar()->currentMessage().startsWith("복구해 저장했습니다 · "));
        QVERIFY(!band_shown(f));
        QVERIFY(f.window->last_log && f.window->last_log->roast_id == id);

        // The same snapshot once more (killed after the save, before its removal): only the snapshot goes.
        fs::copy_file(kept, snapshot);
        f.open();
        QVERIFY(!f.window->restore_recovery());
        QCOMPARE(f.window->statusBar()->currentMessage(), QStringLiteral("이미 저장된 배치입니다"));
        QCOMPARE(ktlogs(f.roasts()).size(), 1);
        QVERIFY(ktlogs(f.recovery()).isEmpty());
    }

    void offers_oldest_first_and_handles_damaged_and_renamed_files()
    {
        ShellFixture f;
        const double epoch = 1700000000.0;
        put_snapshot(f.recovery(), "a1", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", epoch);
        // A file whose name differs from the roast id inside it.
        put_snapshot(f.recovery(), "renamed", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", epoch + 60, QStringLiteral("콜롬비아"), 2);
        { std::ofstream(f.recovery() / "c-damaged.ktlog") << "{'timex': [1, 2,"; }
        const auto stamp = [&](const char* name, int s) {
            fs::last_write_time(f.recovery() / name, fs::file_time_type::clock::now() - std::chrono::hours(3) +
                                                          std::chrono::seconds(s));
        };
        stamp("a1.ktlog", 0);
        stamp("renamed.ktlog", 10);
        stamp("c-damaged.ktlog", 20);
        f.open();

        QVERIFY(band_shown(f));
        QVERIFY2(f.window->control->recovery_text->text().contains("생두: 에티오피아"), qPrintable(f.window->control->recovery_text->text()));
        // How far the batch got, and (below) which batch of its queue it was.
        QVERIFY2(f.window->control->recovery_text->text().endsWith(" · 투입 812.5 g · 투입 후 0:04 기록 · 배출 전 · 외 2건"),
                 qPrintable(f.window->control->recovery_text->text()));
        f.window->discard_recovery();
        QCOMPARE(f.window->statusBar()->currentMessage(), QStringLiteral("복구 로그를 버렸습니다"));
        QVERIFY(f.window->control->recovery_text->text().contains("생두: 콜롬비아"));
        {
            // In English the simulator stored under its Korean name reads as the English window names it.
            set_language(QStringLiteral("en"));
            const auto back = qScopeGuard([] { set_language(QStringLiteral("ko")); });
            f.window->show_control();   // a return to the dashboard refreshes the band
            QVERIFY2(f.window->control->recovery_text->text().contains(QStringLiteral("roaster: Simulator · ")),
                     qPrintable(f.window->control->recovery_text->text()));
        }
        f.window->show_control();
        QVERIFY2(f.window->control->recovery_text->text().endsWith(" · 투입 812.5 g · 큐의 2번째 배치 · 투입 후 0:04 기록 · 배출 전 · 외 1건"),
                 qPrintable(f.window->control->recovery_text->text()));

        // Restored by the name it was offered under, so the next file comes up.
        QVERIFY(f.window->restore_recovery());
        QCOMPARE(ktlogs(f.recovery()), QStringList{"c-damaged.ktlog"});
        QVERIFY2(QString::fromStdString(ktlogs(f.roasts()).value(0).toStdString()).endsWith("_3.ktlog"),
                 qPrintable(ktlogs(f.roasts()).join(",")));

        QCOMPARE(f.window->control->recovery_text->text(), QStringLiteral("읽을 수 없는 복구 로그 · c-damaged.ktlog"));
        QVERIFY(!f.window->control->recovery_restore_btn->isVisibleTo(f.window->control));
        QVERIFY(f.window->control->recovery_discard_btn->isVisibleTo(f.window->control));
        QVERIFY(!f.window->restore_recovery());
        f.window->discard_recovery();
        QVERIFY(ktlogs(f.recovery()).isEmpty());
        QVERIFY(!band_shown(f));
    }

    void a_taken_name_moves_the_restore_on_by_a_second()
    {
        ShellFixture f;
        const double epoch = 1700000000.0;
        put_snapshot(f.recovery(), "dddddddddddddddddddddddddddddddd", "dddddddddddddddddddddddddddddddd", epoch);
        RoastLog probe = test::minimal_log();
        probe.roast_epoch = epoch;
        probe.batch_number = 3;
        const QString first = MainWindow::recovered_log_filename(probe);
        fs::create_directories(f.roasts());
        { std::ofstream(f.roasts() / first.toStdString()) << "taken"; }
        // Older than the snapshot, so it is no candidate of the already-saved check either.
        fs::last_write_time(f.roasts() / first.toStdString(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
        f.open();
        const auto target = f.window->restore_recovery();
        QVERIFY(target);
        const QString expected = MainWindow::recovered_log_filename(
            probe, QDateTime::fromSecsSinceEpoch(std::int64_t(epoch)).addSecs(1));
        QCOMPARE(QString::fromStdString(target->filename().string()), expected);
    }

    void restored_names_keep_only_letter_prefixes_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("letters") << "KE" << "_KE12.ktlog";
        QTest::newRow("empty") << "" << "_12.ktlog";
        QTest::newRow("path") << "../up" << "_12.ktlog";
        QTest::newRow("digits") << "A1" << "_12.ktlog";
        QTest::newRow("hangul") << "가" << "_12.ktlog";
        QTest::newRow("accented") << "É" << "_12.ktlog";
    }
    void restored_names_keep_only_letter_prefixes()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, suffix);
        RoastLog log = test::minimal_log();
        log.batch_prefix = prefix;
        log.batch_number = 12;
        const QDateTime when(QDate(2025, 3, 14), QTime(9, 30, 12));
        QCOMPARE(MainWindow::recovered_log_filename(log, when), "20250314-093012" + suffix);
    }

    void undoing_charge_removes_the_snapshot_and_a_new_charge_takes_a_new_id()
    {
        ShellFixture f;
        const QString first = charged_batch(f);
        QVERIFY(!first.isEmpty());
        QVERIFY(!f.window->batch->operation()->press(RoastEvent::CHARGE));   // toggled off
        QVERIFY(!fs::exists(f.recovery() / (first.toStdString() + ".ktlog")));
        QVERIFY(f.window->batch->operation()->press(RoastEvent::CHARGE));
        const QString second = QString::fromStdString(*f.window->batch->roast_id());
        QVERIFY(second != first);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(f.recovery() / (second.toStdString() + ".ktlog")), 10000);
        f.window->autosave_recovery();
        QVERIFY(f.window->recovery_writer().wait_until_idle(10.0));
        QCOMPARE(ktlogs(f.recovery()), QStringList{second + ".ktlog"});
        QCOMPARE(read_log(f.recovery() / (second.toStdString() + ".ktlog")).roast_id, second);
    }

    void a_saved_batch_leaves_no_snapshot()
    {
        ShellFixture f;
        QVERIFY(!charged_batch(f).isEmpty());
        const std::size_t at = f.samples();
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= at + 2, 20000);
        QVERIFY(f.window->batch->operation()->press(RoastEvent::DROP));
        QVERIFY(f.window->finish_batch(false));
        QVERIFY(f.window->recovery_writer().wait_until_idle(10.0));
        QVERIFY(ktlogs(f.recovery()).isEmpty());
        QCOMPARE(ktlogs(f.roasts()).size(), 1);
    }

    // A final save killed before its rename leaves its whole log under a temporary name and the snapshot: the
    // next start puts the log in place under its own name, and the snapshot is then found saved. One batch, one
    // file: nothing is left for the hour-old sweep to keep as ".orphan". A run without a cloud service promises
    // the upload all the same, for a later run with one.
    void a_final_save_killed_before_its_rename_is_kept_once()
    {
        ShellFixture f;
        const QString id = charged_batch(f);
        QVERIFY(!id.isEmpty());
        const std::size_t at = f.samples();
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= at + 2, 20000);
        QVERIFY(f.window->batch->operation()->press(RoastEvent::DROP));
        std::optional<fs::path> temporary;
        set_before_rename_hook([&](const fs::path& temp, const fs::path& target) {
            if (target.parent_path() != f.roasts()) return;
            temporary = temp;
            throw std::runtime_error("killed");   // leaves the temporary as a kill would
        });
        QVERIFY(!f.window->finish_batch(false));
        set_before_rename_hook(nullptr);
        QVERIFY(temporary && fs::exists(*temporary));
        QVERIFY(f.window->recovery_writer().wait_until_idle(10.0));
        const std::string name = *temporary_target(temporary->filename().string());
        const Json marks = f.settings.get("cloud_unqueued_roasts");
        QVERIFY(marks.is_array() && marks.size() == 1);
        QCOMPARE(marks[0].value("path", Json()), Json((std::filesystem::path("roasts") / name).string()));

        // Restored at once, before the sweep of the roasts folder has reported: the restore waits for it.
        f.open();
        QVERIFY(band_shown(f));
        QVERIFY(!f.window->roasts_sweep().settled());
        QVERIFY(!f.window->restore_recovery());
        QCOMPARE(f.window->statusBar()->currentMessage(), QStringLiteral("이미 저장된 배치입니다"));
        QCOMPARE(ktlogs(f.roasts()), QStringList{QString::fromStdString(name)});
        const RoastLog saved = read_log(f.roasts() / name);
        QCOMPARE(saved.roast_id, id);
        QVERIFY(saved.event_index(RoastEvent::DROP).has_value());
        QVERIFY(f.window->roasts_sweep().stop(10.0));
        QVERIFY(ktlogs(f.recovery()).isEmpty());
        QCOMPARE(QDir(QString::fromStdString(f.roasts().string())).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QString::fromStdString(name)});
    }

    // A batch or queue started before the sweep of the roasts folder has reported counts the batch number of a final
    // save killed before its rename: the start waits for the sweep to put that save in place.
    void a_start_at_once_counts_a_killed_save_data()
    {
        QTest::addColumn<bool>("queue");
        QTest::newRow("batch") << false;
        QTest::newRow("queue") << true;
    }
    void a_start_at_once_counts_a_killed_save()
    {
        QFETCH(bool, queue);
        ShellFixture f;
        f.window.reset();
        put_killed_save(f.roasts(), "20250101-000000_41.ktlog", QString(32, QLatin1Char('c')), 1.7e9);
        f.open(false);
        QVERIFY(!f.window->roasts_sweep().settled());
        QVERIFY(queue ? f.window->start_queue(queue_values(f, 2)) : f.window->start_from_control(f.window->control->batch_values()));
        QVERIFY(f.window->batch->operation());
        QCOMPARE(f.window->batch->operation()->setup.batch_number, std::int64_t(42));
        QCOMPARE(ktlogs(f.roasts()), QStringList{QStringLiteral("20250101-000000_41.ktlog")});
    }

    // The next batch number counts on the start-up sweep's listing while the roasts folder is as it was listed: a log
    // another program copied in or took away while this one runs is counted as a listing of the folder then would.
    void the_next_batch_number_sees_the_folder_as_it_is_data()
    {
        QTest::addColumn<bool>("queue");
        QTest::addColumn<QStringList>("copied");    // into the folder while the program runs
        QTest::addColumn<QStringList>("removed");   // from it meanwhile
        QTest::addColumn<qint64>("number");
        for (const bool queue : {false, true}) {
            const char* kind = queue ? "queue" : "batch";
            QTest::addRow("%s, as listed", kind) << queue << QStringList{} << QStringList{} << qint64(42);
            QTest::addRow("%s, copied in", kind) << queue << QStringList{"20250301-101010_77.ktlog"} << QStringList{} << qint64(78);
            QTest::addRow("%s, taken away", kind) << queue << QStringList{} << QStringList{"20250201-000000_60.ktlog"} << qint64(42);
        }
    }
    void the_next_batch_number_sees_the_folder_as_it_is()
    {
        QFETCH(bool, queue);
        QFETCH(QStringList, copied);
        QFETCH(QStringList, removed);
        QFETCH(qint64, number);
        ShellFixture f;
        f.window.reset();
        put_snapshot(f.roasts(), QStringLiteral("20250101-000000_41"), QString(32, QLatin1Char('a')), 1.7e9);
        for (const QString& name : removed) put_snapshot(f.roasts(), QString(name).remove(".ktlog"), QString(32, QLatin1Char('b')), 1.7e9);
        // A folder last changed an hour ago: its listing vouches for it.
        fs::last_write_time(f.roasts(), fs::file_time_type::clock::now() - std::chrono::hours(1));
        f.open(false);
        QVERIFY(f.window->roasts_sweep().settle(10.0));
        for (const QString& name : copied) fs::copy_file(f.roasts() / "20250101-000000_41.ktlog", f.roasts() / name.toStdString());
        for (const QString& name : removed) fs::remove(f.roasts() / name.toStdString());
        QVERIFY(queue ? f.window->start_queue(queue_values(f, 2)) : f.window->start_from_control(f.window->control->batch_values()));
        QVERIFY(f.window->batch->operation());
        QCOMPARE(f.window->batch->operation()->setup.batch_number, std::int64_t(number));
    }

    // The restore's check that its batch was saved already finds a log saved before the start in the sweep's listing,
    // and one copied in while the program runs in the folder itself.
    void a_restore_finds_its_batch_saved_before_or_meanwhile_data()
    {
        QTest::addColumn<bool>("meanwhile");
        QTest::newRow("saved before the start") << false;
        QTest::newRow("copied in while it runs") << true;
    }
    void a_restore_finds_its_batch_saved_before_or_meanwhile()
    {
        QFETCH(bool, meanwhile);
        ShellFixture f;
        f.window.reset();
        const QString id(32, QLatin1Char('e'));
        put_snapshot(f.recovery(), id, id, 1.7e9);
        const auto save = [&] { put_snapshot(f.roasts(), QStringLiteral("20231114-221320_3"), id, 1.7e9); };
        fs::create_directories(f.roasts());
        if (!meanwhile) save();
        fs::last_write_time(f.roasts(), fs::file_time_type::clock::now() - std::chrono::hours(1));
        f.open(false);
        QVERIFY(band_shown(f));
        QVERIFY(f.window->roasts_sweep().settle(10.0));
        if (meanwhile) save();
        QVERIFY(!f.window->restore_recovery());
        QCOMPARE(f.window->statusBar()->currentMessage(), QStringLiteral("이미 저장된 배치입니다"));
        QCOMPARE(ktlogs(f.roasts()), QStringList{QStringLiteral("20231114-221320_3.ktlog")});
        QVERIFY(ktlogs(f.recovery()).isEmpty());
    }

    // Start-up lists the roasts folder once, off the main thread, for its sweep and the reference picker: the picker
    // says it is loading until the sweep hands its listing over, and then shows what a listing of its own would, a
    // save the sweep completes included (which it lists anew), and a log saved later.
    void the_reference_picker_lists_the_folder_as_the_sweep_left_it_data()
    {
        QTest::addColumn<bool>("interrupted");
        QTest::newRow("a settled folder") << false;
        QTest::newRow("a save killed before its rename") << true;
    }
    void the_reference_picker_lists_the_folder_as_the_sweep_left_it()
    {
        QFETCH(bool, interrupted);
        ShellFixture f;
        f.window.reset();
        put_snapshot(f.roasts(), QStringLiteral("20250101-000001"), QString(32, QLatin1Char('a')), 1.7e9);
        put_snapshot(f.roasts(), QStringLiteral("20250101-000002"), QString(32, QLatin1Char('b')), 1.7e9 + 60);
        if (interrupted) put_killed_save(f.roasts(), "20250101-000003.ktlog", QString(32, QLatin1Char('c')), 1.7e9 + 120);
        fs::last_write_time(f.roasts(), fs::last_write_time(f.roasts()) - std::chrono::minutes(1));
        f.open();
        const auto listed = [&] {
            QStringList out;
            const QComboBox* combo = f.window->control->references->ref_combo;
            for (int i = 0; i < combo->count(); ++i)
                if (combo->itemText(i).startsWith(QStringLiteral("2025")) || combo->itemText(i) == QStringLiteral("최근 로그 불러오는 중…"))
                    out << combo->itemText(i);
            return out;
        };
        RecentLogs& recent = *f.window->control->references->recent;
        QCOMPARE(listed(), QStringList{QStringLiteral("최근 로그 불러오는 중…")});
        // Settled here, before the event loop turns: only a listing handed over can be shown at once.
        QVERIFY(f.window->roasts_sweep().settle());
        QCOMPARE(recent.loading(), interrupted);
        QVERIFY(QTest::qWaitFor([&] { return !recent.loading(); }, 10000));
        QStringList expected{QStringLiteral("20250101-000002"), QStringLiteral("20250101-000001")};
        if (interrupted) expected.prepend(QStringLiteral("20250101-000003"));
        QCOMPARE(listed(), expected);
        put_snapshot(f.roasts(), QStringLiteral("20250101-000004"), QString(32, QLatin1Char('d')), 1.7e9 + 180);
        f.window->control->refresh_references();
        QVERIFY(QTest::qWaitFor([&] { return !recent.loading(); }, 10000));
        QCOMPARE(listed().value(0), QStringLiteral("20250101-000004"));
    }

    void close_answered_no_keeps_everything_and_yes_discards_the_snapshot()
    {
        ShellFixture f;
        f.window->show();
        const QString id = charged_batch(f);
        QVERIFY(!id.isEmpty());
        {
            BoxAnswerer no(QStringLiteral("아니요"));
            QVERIFY(!f.window->close());
            QCOMPARE(no.texts, QStringList{"기록 중인 로스팅이 있습니다. 저장하지 않고 끝낼까요?"});
        }
        QVERIFY(f.window->isVisible());
        QVERIFY(!f.window->closing());
        QVERIFY(f.window->roasting());
        QVERIFY(f.window->recovery_writer().is_alive());
        QVERIFY(fs::exists(f.recovery() / (id.toStdString() + ".ktlog")));
        {
            BoxAnswerer yes(QStringLiteral("예"));
            QTRY_VERIFY_WITH_TIMEOUT(f.window->close() || f.window->closing(), 10000);
            QCOMPARE(yes.texts.size(), 1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!f.window->isVisible(), 10000);
        QVERIFY(!f.window->recovery_writer().is_alive());
        QVERIFY(ktlogs(f.recovery()).isEmpty());
        // A later close asks nothing.
        BoxAnswerer none(QStringLiteral("아니요"));
        f.window->close();
        QVERIFY(none.texts.isEmpty());
        f.open();
        QVERIFY(!band_shown(f));
    }

    void close_during_preheat_asks_nothing()
    {
        ShellFixture f;
        f.window->show();
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        QVERIFY(f.window->start_batch(f.setup(), false));
        BoxAnswerer watch(QStringLiteral("아니요"));
        QTRY_VERIFY_WITH_TIMEOUT(f.window->close() || !f.window->isVisible(), 10000);
        QVERIFY(watch.texts.isEmpty());
        QVERIFY(f.window->closing());
    }
};

KT_TEST_CLASS(MainWindowRecoveryTest)
#include "tst_main_window_recovery.moc"
