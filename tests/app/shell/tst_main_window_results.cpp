// Results of finished batches in the main window: edits of an imported copy stay in the copy, a newer batch
// waiting behind unsaved inputs can be opened and saved, an edited weight reaches the queue's loss column, and a
// roaster list that arrives during a batch or a queue is applied when it ends.
#include "engine/batch_queue.h"
#include "logfile/ktlog.h"
#include "logfile/log_fixtures.h"
#include "catalog/startup_hooks.h"
#include "shell_ii_fixture.h"
#include "support/test_main.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/dashboard/control_screen.h"
#include "ui/setup/device_settings.h"
#include "ui/dashboard/queue_panel.h"
#include "ui/dashboard/result_form.h"

#include <QDoubleSpinBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QtTest/QTest>
#include <functional>

using namespace kt;
using namespace kt::test;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> roast_one(ShellFixture& f, std::int64_t number)
{
    RunSetup setup = f.setup();
    setup.batch_number = number;
    if (!f.window->start_batch(std::move(setup), false) || !charge_and_drop(f)) return std::nullopt;
    return f.window->finish_batch(false);
}

// The dashboard's list with its first roaster changed, as a cloud machine sync would deliver it.
std::vector<RoasterProfile> first_changed(const std::vector<RoasterProfile>& list, const std::function<void(ProfileData&)>& change)
{
    std::vector<RoasterProfile> out;
    for (const RoasterProfile& p : list) {
        ProfileData data = p.data();
        if (out.empty()) change(data);
        out.push_back(RoasterProfile::create(data));
    }
    return out;
}

std::vector<RoasterProfile> renamed(const std::vector<RoasterProfile>& list, const std::string& name)
{
    return first_changed(list, [&](ProfileData& d) { d.name = QString::fromStdString(name); });
}

std::vector<RoasterProfile> with_interval(const std::vector<RoasterProfile>& list, double seconds)
{
    return first_changed(list, [&](ProfileData& d) { d.sampling_interval = seconds; });
}

} // namespace

class MainWindowResultsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    void edits_of_a_copy_stay_in_the_copy()
    {
        ShellFixture f;
        RoastLog own = minimal_log();
        own.title = QStringLiteral("Own batch");
        own.weight_in_g = 500.0;
        fs::create_directories(f.roasts());
        const fs::path own_path = f.roasts() / "20250314-093012_7.ktlog";
        write_log(own_path, own);
        f.window->last_log = own;
        f.window->last_path = own_path;
        QVERIFY(f.window->control->set_last_log(own));
        // An imported copy carries the same roast id.
        fs::create_directories(f.root / "imported");
        const fs::path copy_path = f.root / "imported" / "copy.ktlog";
        write_log(copy_path, own);

        RoastLog copy = read_log(copy_path);
        copy.title = QStringLiteral("Copy edited");
        copy.notes = QStringLiteral("copy notes");
        f.window->save_detail_edits(copy, copy_path);
        QCOMPARE(f.window->last_log->title, QStringLiteral("Own batch"));
        QCOMPARE(*f.window->last_path, own_path);

        f.window->control->result_weight_out->setValue(420.0);
        QVERIFY(f.window->save_properties());
        const RoastLog own_back = read_log(own_path);
        const RoastLog copy_back = read_log(copy_path);
        QCOMPARE(own_back.title, QStringLiteral("Own batch"));
        QCOMPARE(own_back.notes, QString());
        QCOMPARE(own_back.weight_out_g, 420.0);
        QCOMPARE(copy_back.title, QStringLiteral("Copy edited"));
        QCOMPARE(copy_back.notes, QStringLiteral("copy notes"));
        QCOMPARE(copy_back.weight_out_g, own.weight_out_g);
    }

    void a_newer_batch_waits_and_is_opened_after_the_save_data()
    {
        QTest::addColumn<bool>("edited");   // the waiting batch's title and notes edited in the log detail meanwhile
        QTest::newRow("as finished") << false;
        QTest::newRow("edited while it waits") << true;
    }
    void a_newer_batch_waits_and_is_opened_after_the_save()
    {
        QFETCH(bool, edited);
        ShellFixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        const auto first = roast_one(f, 1);
        QVERIFY(first);
        QCOMPARE(*f.window->last_path, *first);
        ControlScreen* c = f.window->control;
        c->result_weight_out->setValue(400.0);
        QVERIFY(c->result_is_dirty());

        // A second batch finished without a question: it waits behind the unsaved inputs.
        const auto second = roast_one(f, 2);
        QVERIFY(second && *second != *first);
        const RoastLog as_finished = read_log(*second);
        QCOMPARE(*f.window->last_path, *first);
        QVERIFY(c->result_form->pending_btn->isVisibleTo(c));
        if (edited) {
            RoastLog second_log = as_finished;
            second_log.title = QStringLiteral("Second, edited");
            second_log.notes = QStringLiteral("edited notes");
            f.window->save_detail_edits(second_log, *second);
            QCOMPARE(*f.window->last_path, *first);
        }

        // Saving the first keeps the second on offer, which then opens for its own weights.
        QVERIFY(f.window->save_properties());
        QCOMPARE(c->result_status->text(), QStringLiteral("저장됨 · 새 배치 결과가 있습니다"));
        QVERIFY(c->result_form->pending_btn->isVisibleTo(c));
        c->result_form->pending_btn->click();
        QCOMPARE(*f.window->last_path, *second);
        QCOMPARE(f.window->statusBar()->currentMessage(), QStringLiteral("새 배치 결과를 불러왔습니다"));
        QVERIFY(!c->result_form->pending_btn->isVisibleTo(c));
        c->result_weight_out->setValue(410.0);
        QVERIFY(f.window->save_properties());
        QCOMPARE(read_log(*first).weight_out_g, 400.0);
        const RoastLog second_back = read_log(*second);
        QCOMPARE(second_back.weight_out_g, 410.0);
        // The weights join the edit: what the batch was at its finish does not come back.
        QCOMPARE(second_back.title, edited ? QStringLiteral("Second, edited") : as_finished.title);
        QCOMPARE(second_back.notes, edited ? QStringLiteral("edited notes") : as_finished.notes);
        QCOMPARE(c->result_status->text(), QStringLiteral("저장됨"));
    }

    // The shown batch edited in the log detail while a newer one waits: the dashboard keeps what was typed and
    // says whether its inputs are saved, and the newer batch stays on offer.
    void a_detail_edit_of_the_shown_batch_keeps_its_inputs_data()
    {
        QTest::addColumn<bool>("saved_first");
        QTest::newRow("inputs saved before the edit") << true;
        QTest::newRow("inputs typed, not saved") << false;
    }
    void a_detail_edit_of_the_shown_batch_keeps_its_inputs()
    {
        QFETCH(bool, saved_first);
        ShellFixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        const auto first = roast_one(f, 1);
        QVERIFY(first);
        ControlScreen* c = f.window->control;
        c->result_weight_out->setValue(400.0);
        const auto second = roast_one(f, 2);
        QVERIFY(second);
        QCOMPARE(*f.window->last_path, *first);
        if (saved_first) QVERIFY(f.window->save_properties());

        RoastLog own = read_log(*first);
        own.notes = QStringLiteral("noted in the detail");
        f.window->save_detail_edits(own, *first);
        QCOMPARE(read_log(*first).notes, own.notes);
        QCOMPARE(c->result_weight_out->value(), 400.0);
        QCOMPARE(c->result_is_dirty(), !saved_first);
        QCOMPARE(c->result_status->text(), saved_first ? QStringLiteral("저장됨 · 새 배치 결과가 있습니다")
                                                       : QStringLiteral("저장 안 됨 · 새 배치 결과가 있습니다"));
        QVERIFY(c->result_form->pending_btn->isVisibleTo(c));
        QVERIFY(f.window->save_properties());
        const RoastLog back = read_log(*first);
        QCOMPARE(back.weight_out_g, 400.0);
        QCOMPARE(back.notes, own.notes);
        QCOMPARE(c->result_status->text(), QStringLiteral("저장됨 · 새 배치 결과가 있습니다"));
    }

    // The close asks about every typed entry that is not saved, as every form does (save / discard / keep
    // editing): the dashboard's result inputs and the title, coffee or memo of the log detail; keeping either
    // keeps the window, saving writes what was typed.
    void the_close_asks_about_typed_entries_data()
    {
        QTest::addColumn<bool>("result");    // a roasted weight typed on the dashboard
        QTest::addColumn<bool>("detail");    // a memo typed in the log detail
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<bool>("closed");
        const QString result_q = QStringLiteral("현재 배치의 입력이 저장되지 않았습니다. 어떻게 할까요?");
        const QString detail_q = QStringLiteral("로그 상세의 제목·생두·메모 입력이 저장되지 않았습니다. 어떻게 할까요?");
        QTest::newRow("nothing typed") << false << false << "계속 편집" << QStringList{} << true;
        QTest::newRow("memo typed, keep editing") << false << true << "계속 편집" << QStringList{detail_q} << false;
        QTest::newRow("memo typed, discard") << false << true << "버리고 종료" << QStringList{detail_q} << true;
        QTest::newRow("both typed, discard both") << true << true << "버리고 종료" << QStringList{result_q, detail_q} << true;
        QTest::newRow("both typed, keep editing the first") << true << true << "계속 편집" << QStringList{result_q} << false;
        QTest::newRow("weight typed, save") << true << false << "저장 후 종료" << QStringList{result_q} << true;
    }
    void the_close_asks_about_typed_entries()
    {
        QFETCH(bool, result);
        QFETCH(bool, detail);
        QFETCH(QString, answer);
        QFETCH(QStringList, asked);
        QFETCH(bool, closed);
        ShellFixture f;
        f.window->show();
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        const auto first = roast_one(f, 1);
        QVERIFY(first);
        const double stored_out = read_log(*first).weight_out_g;
        if (result) f.window->control->result_weight_out->setValue(400.0);
        AnalysisScreen* a = f.window->analysis_screen();
        QVERIFY(a->open_detail(path_text(*first)));
        if (detail) a->detail->notes->setPlainText(QStringLiteral("typed, not saved"));
        {
            BoxAnswerer box(answer);
            f.window->close();
            QCOMPARE(box.texts, asked);
        }
        if (closed) {
            QTRY_VERIFY_WITH_TIMEOUT(!f.window->isVisible(), 10000);
        } else {
            QVERIFY(f.window->isVisible());
            QVERIFY(!f.window->closing());
            QCOMPARE(a->detail->notes->toPlainText(), detail ? QStringLiteral("typed, not saved") : QString());
            QCOMPARE(f.window->control->result_weight_out->value(), result ? 400.0 : stored_out);
        }
        const bool saved = result && answer == QStringLiteral("저장 후 종료");
        QCOMPARE(read_log(*first).weight_out_g, saved ? 400.0 : stored_out);
    }

    void an_edited_weight_reaches_the_queue_loss_column()
    {
        ShellFixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        QVERIFY(f.window->start_queue(queue_values(f, 2)));
        QVERIFY(charge_and_drop(f));
        QVERIFY(f.window->finish_batch(false));
        QVERIFY(f.window->queue_active());   // the second batch has started
        QTableWidget* table = f.window->control->queue_panel->table;
        QCOMPARE(table->item(0, 10)->text(), QStringLiteral("—"));
        f.window->control->result_weight_out->setValue(425.0);
        QVERIFY(f.window->save_properties());
        QCOMPARE(f.window->queue->results()[0].loss_pct, std::optional<double>(15.0));
        QCOMPARE(table->item(0, 10)->text(), QStringLiteral("15.0%"));
        QVERIFY(f.window->cancel_before_charge(false, false));
    }

    void a_roaster_list_from_a_sync_waits_for_the_end_data()
    {
        QTest::addColumn<bool>("queued");
        QTest::newRow("single batch") << false;
        QTest::newRow("queue of two") << true;
    }
    void a_roaster_list_from_a_sync_waits_for_the_end()
    {
        QFETCH(bool, queued);
        ShellFixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        ControlScreen* c = f.window->control;
        const QString before = c->profile->name();
        if (queued) QVERIFY(f.window->start_queue(queue_values(f, 2)));
        else QVERIFY(f.window->start_batch(f.setup(), false));
        Q_EMIT f.window->devices->profilesChanged(renamed(c->profiles, "Synced name"));
        QCOMPARE(c->profiles.front().name(), before);
        QVERIFY(charge_and_drop(f));
        QVERIFY(f.window->finish_batch(false));
        if (queued) {
            // The queue's next batch runs on the list it started with.
            QVERIFY(f.window->busy());
            QCOMPARE(c->profiles.front().name(), before);
            QVERIFY(f.window->cancel_before_charge(false, false));
        }
        QVERIFY(!f.window->busy());
        QCOMPARE(c->profiles.front().name(), QStringLiteral("Synced name"));
        QCOMPARE(c->profile->name(), QStringLiteral("Synced name"));
    }

    // A list whose dashboard roaster changed in what the link depends on: the link is rebuilt on the new
    // interval at once when idle, at the end of the batch when the list was held back, and built where the
    // roaster had no link (a sync filling in a connection that had no host).
    void a_changed_roaster_relinks_the_dashboard_data()
    {
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("unlinked");
        QTest::newRow("idle") << false << false;
        QTest::newRow("held until the end of a batch") << true << false;
        QTest::newRow("never linked") << false << true;
    }
    void a_changed_roaster_relinks_the_dashboard()
    {
        QFETCH(bool, held);
        QFETCH(bool, unlinked);
        ShellFixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        ControlScreen* c = f.window->control;
        if (unlinked) {
            const ConnectionConfig simulated = c->profile->connection();
            Q_EMIT f.window->devices->profilesChanged(first_changed(c->profiles, [](ProfileData& d) {
                d.connection.driver = "modbus";
                d.connection.params = Json{{"mode", "tcp"}};   // no host yet
            }));
            QVERIFY(!f.window->link->current());
            Q_EMIT f.window->devices->profilesChanged(
                first_changed(c->profiles, [&](ProfileData& d) { d.connection = simulated; }));
            QVERIFY(f.window->link->current());
            QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
            return;
        }
        const double interval = c->profile->data().sampling_interval * 2;
        const double poll_interval = f.window->link->current()->poller().interval();
        if (held) QVERIFY(f.window->start_batch(f.setup(), false));
        Q_EMIT f.window->devices->profilesChanged(with_interval(c->profiles, interval));
        if (held) {
            QCOMPARE(f.window->link->current()->poller().interval(), poll_interval);   // the batch keeps its link
            QVERIFY(charge_and_drop(f));
            QVERIFY(f.window->finish_batch(false));
        }
        QVERIFY(!f.window->busy());
        QCOMPARE(f.window->link->profile()->data().sampling_interval, interval);
        QVERIFY(f.window->link->current());
        QCOMPARE(f.window->link->current()->poller().interval(), poll_interval * 2);
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
    }
};
KT_TEST_CLASS(MainWindowResultsTest)

#include "tst_main_window_results.moc"
