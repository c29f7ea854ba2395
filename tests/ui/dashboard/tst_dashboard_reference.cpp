/*
 * Drives a real control screen on temporary folders and checks the drop-down from which a roast's
 * reference curve is chosen. Each test builds its own setup, writes logs to disk, refills the list
 * and then acts on rows through the picker's activate(), as a user's choice would. The outcome is
 * read back from the screen: the reference in force, its name, the info line and the current row.
 * Recent logs are listed on another thread, so a test that looks for a log it has just written
 * must first let the event loop run until the listing is in.
 */
#include "support/fixtures/choice_fixtures.h"
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"

#include "core/json_text.h"
#include "engine/roast_library.h"
#include "logfile/ktlog.h"
#include "catalog/catalog.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/queue_panel.h"
#include "ui/dashboard/reference_combo.h"
#include "ui/dashboard/coffee_picker.h"
#include "ui/dashboard/reference_picker.h"
#include "engine/roast_summary.h"

#include <QComboBox>
#include <QLabel>
#include <QAbstractItemView>
#include <QStandardItemModel>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// One screen with its folders and profile library, fresh for each test. Members are destroyed in
// reverse order, so the screen goes first, while the library and the folders it was given still
// exist; keep the screen declared last.
struct ReferenceSetup {
    ChoiceFolders folders;
    std::shared_ptr<ProfileLibrary> library;
    std::unique_ptr<ControlScreen> s;
    ReferenceSetup()
    {
        library = std::make_shared<ProfileLibrary>(folders.profiles());
        s = std::make_unique<ControlScreen>(std::vector<RoasterProfile>{sim_profile("simulator", 1000.0)}, folders.roasts(),
                                            nullptr, library);
    }
    // Finds the row whose key equals the given one. The picker's keys run parallel to the rows of
    // the box, so the result can be passed to activate() or compared with currentIndex(). It is -1
    // when there is no such row, and it holds only until the list is filled again.
    int index_of(const RefKey& key) const
    {
        const auto& keys = s->references->keys();
        for (int i = 0; i < int(keys.size()); ++i)
            if (keys[i] == key) return i;
        return -1;
    }
    int index_of_text(const QString& text) const { return s->references->ref_combo->findText(text); }
    // Fills the card again and waits for its recent logs, listed off the main thread.
    bool refreshed()
    {
        // The wait has to spin the event loop, because the finished listing is delivered to this
        // thread through it. If loading lasts beyond 10 seconds the result is false, and the
        // caller's QVERIFY fails instead of hanging.
        s->refresh_references();
        return QTest::qWaitFor([&] { return !s->references->recent->loading(); }, 10000);
    }
};

} // namespace

class ReferenceChoiceTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once, before the first test, so that no screen is built before the application data is
    // isolated and the catalog hooks are in place.
    void initTestCase() { isolate_app_data(); install_catalog_hooks(); set_catalog_dir(std::nullopt); }

    void tenGreatestRecentLogs()
    {
        ReferenceSetup t;
        // The day is padded to two digits, which makes the order of names the order of dates:
        // 2026-12-09 sorts below 2026-12-10.
        for (int i = 1; i <= 12; ++i)
            write_log(t.folders.roasts() / QStringLiteral("2026-12-%1_batch.ktlog").arg(i, 2, 10, QChar('0')).toStdString(),
                      finished_log(QStringLiteral("B%1").arg(i)));
        write_log(t.folders.roasts() / "zz-not-a-log.ktlog.bak.ktlog", finished_log(QStringLiteral("odd")));
        // Its name is greater than all the others, so if folders counted it would take one of the
        // ten places and leave only eight dated logs.
        std::filesystem::create_directories(t.folders.roasts() / "zz.ktlog");   // a folder, not a log
        QVERIFY(t.refreshed());
        QStringList recent;
        for (int i = 0; i < t.s->references->ref_combo->count(); ++i)
            if (t.s->references->ref_combo->itemText(i).startsWith(QStringLiteral("2026-12-"))) recent << t.s->references->ref_combo->itemText(i);
        // Ten places less the one held by the odd file leave nine for the dated logs, greatest
        // first: 12 down to 04. The logs of 01 to 03 fall off the end.
        QCOMPARE(recent.size(), 9);   // the odd file is among the ten greatest names
        QCOMPARE(recent.first(), QStringLiteral("2026-12-12_batch"));
        QCOMPARE(recent.last(), QStringLiteral("2026-12-04_batch"));
        // The two fixed rows frame the list: no reference at the top, loading from a file at the
        // bottom. Other tests rely on the first when they call activate(0).
        QCOMPARE(t.s->references->ref_combo->itemText(0), QStringLiteral("기준 없음"));
        QCOMPARE(t.s->references->ref_combo->itemText(t.s->references->ref_combo->count() - 1), QStringLiteral("파일에서 불러오기…"));
    }

    // The listing is kept while the folder is unchanged: a log saved, removed or renamed since shows at the next fill.
    void recentLogsFollowTheFolder()
    {
        ReferenceSetup t;
        const auto roasts = t.folders.roasts();
        const auto old = roasts / "2026-11-01_batch.ktlog";
        write_log(old, finished_log(QStringLiteral("old")));
        // A folder last changed long ago: its listing is kept.
        const auto settled = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        // Must come after the write above, since creating a file sets the folder's own
        // modification time to now.
        std::filesystem::last_write_time(roasts, settled);
        QVERIFY(t.refreshed());
        QVERIFY(t.index_of(RefKey::of_path(path_text(old))) >= 0);
        const auto fresh = roasts / "2026-12-01_batch.ktlog";
        // Creating the file moves the folder's time from an hour ago to now, and that change is
        // what makes the kept listing out of date.
        write_log(fresh, finished_log(QStringLiteral("new")));
        QVERIFY(t.refreshed());
        QVERIFY(t.index_of(RefKey::of_path(path_text(fresh))) >= 0);
        // Two hours ago differs from both earlier times, so the next fill lists once more and
        // keeps that result. The removal below then has to be noticed against a kept listing, not
        // a recently changed folder.
        std::filesystem::last_write_time(roasts, settled - std::chrono::hours(1));
        QVERIFY(t.refreshed());   // kept again
        std::filesystem::remove(old);
        QVERIFY(t.refreshed());
        QCOMPARE(t.index_of(RefKey::of_path(path_text(old))), -1);
        QVERIFY(t.index_of(RefKey::of_path(path_text(fresh))) >= 0);
    }

    // Listed off the main thread: until the first listing is in, the list says it is loading them (in an open
    // drop-down too), with nothing of it to choose, and they take its place when they arrive. A listing anew keeps
    // the last one until it is in.
    void recentLogsShowWhenTheyArrive()
    {
        ReferenceSetup t;
        QComboBox* combo = t.s->references->ref_combo;
        const int loading = combo->findText(QStringLiteral("최근 로그 불러오는 중…"));
        QVERIFY(loading > 0);
        // Besides being disabled in the model, the row must do nothing when activate() is called
        // on it directly: no reference is set and the box stays on row 0.
        QVERIFY(!qobject_cast<QStandardItemModel*>(combo->model())->item(loading)->isEnabled());
        t.s->references->activate(loading);
        QVERIFY(!t.s->reference);
        QCOMPARE(combo->currentIndex(), 0);
        const auto first = t.folders.roasts() / "2026-12-01_batch.ktlog";
        write_log(first, finished_log(QStringLiteral("A")));   // before the listing's thread starts
        combo->showPopup();
        // The listing arrives while this macro spins the event loop. The drop-down is open at that
        // moment, and the next check requires that replacing the rows did not close it.
        QTRY_VERIFY_WITH_TIMEOUT(t.index_of(RefKey::of_path(path_text(first))) > 0, 10000);
        QVERIFY(combo->view()->isVisible());
        QCOMPARE(combo->findText(QStringLiteral("최근 로그 불러오는 중…")), -1);
        combo->hidePopup();

        const auto second = t.folders.roasts() / "2026-12-02_batch.ktlog";
        write_log(second, finished_log(QStringLiteral("B")));
        // Row texts before the second refill, to prove that the old listing stays in full while
        // the new one is being made.
        const QStringList before = [&] {
            QStringList out;
            for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
            return out;
        }();
        t.s->refresh_references();
        QVERIFY(t.s->references->recent->loading());
        // value(i) gives an empty string past the end, so a list that grew fails the comparison
        // instead of reading out of range. A list that shrank is caught by the count below.
        for (int i = 0; i < combo->count(); ++i) QCOMPARE(combo->itemText(i), before.value(i));
        QCOMPARE(combo->count(), before.size());
        QTRY_VERIFY_WITH_TIMEOUT(t.index_of(RefKey::of_path(path_text(second))) > 0, 10000);
        // Newer names stand higher, so the log of 12-01 has the larger row number once 12-02 is
        // in.
        QVERIFY(t.index_of(RefKey::of_path(path_text(first))) > t.index_of(RefKey::of_path(path_text(second))));
    }

    void choosingAndCancelling()
    {
        ReferenceSetup t;
        const auto path = t.folders.roasts() / "2026-12-01_a.ktlog";
        write_log(path, finished_log(QStringLiteral("A")));
        QVERIFY(t.refreshed());
        // The row is looked up by key, and again after activate(), because choosing a reference
        // may rebuild the list and shift its rows.
        const int i = t.index_of(RefKey::of_path(path_text(path)));
        QVERIFY(i > 0);
        t.s->references->activate(i);
        QVERIFY(t.s->reference);
        QCOMPARE(t.s->reference_name, QStringLiteral("2026-12-01_a"));
        QCOMPARE(t.s->references->ref_combo->currentIndex(), t.index_of(RefKey::of_path(path_text(path))));
        QVERIFY(t.s->references->ref_info->text().startsWith(QStringLiteral("2026-12-01_a · 1C ")));
        // The queue panel must learn the reference's total time as part of the same choice.
        QVERIFY(t.s->queue_panel->ref_total_s.has_value());
        // A cancelled dialog leaves reference and item unchanged.
        int asked = 0;
        t.s->references->open_file_dialog = [&](QWidget*, const QString& title, const QString&, const QString& filter) {
            ++asked;
            // On failure QCOMPARE executes a plain return, which does not fit in a function
            // returning QString. The inner lambda returns void and gives the macro a place to
            // return from.
            [&] { QCOMPARE(title, QStringLiteral("기준 프로파일")); QCOMPARE(filter, QStringLiteral("로스트 로그 (*.ktlog *.alog)")); }();
            // An empty path is what the picker receives when the dialog is cancelled. The box must
            // then go back to the reference in force and not rest on the file row.
            return QString();
        };
        t.s->references->activate(t.index_of(RefKey::file_item()));
        QCOMPARE(asked, 1);
        QCOMPARE(t.s->reference_name, QStringLiteral("2026-12-01_a"));
        QCOMPARE(t.s->references->ref_combo->currentText(), QStringLiteral("2026-12-01_a"));
        // "No reference".
        t.s->references->activate(0);
        QVERIFY(!t.s->reference);
        QCOMPARE(t.s->references->ref_info->text(), QStringLiteral("기준 없이 로스팅하면 TP 맞추기와 기준 대비 편차를 쓰지 않습니다."));
    }

    // The copy holds the same bytes under the other extension and lies outside the roasts folder,
    // so its row comes from the choice and not from the recent logs. The name shown is the file's
    // stem, not the text given to finished_log.
    void alogUnderItsStem()
    {
        ReferenceSetup t;
        const auto native = t.folders.root() / "tmp.ktlog";
        write_log(native, finished_log(QStringLiteral("Artisan")));
        const auto alog = t.folders.root() / "artisan-roast.alog";
        std::filesystem::copy_file(native, alog);
        t.s->references->open_file_dialog = [&](QWidget*, const QString&, const QString&, const QString&) { return path_text(alog); };
        t.s->references->activate(t.index_of(RefKey::file_item()));
        QVERIFY(t.s->reference);
        QCOMPARE(t.s->reference_name, QStringLiteral("artisan-roast"));
        QCOMPARE(t.s->references->ref_combo->currentText(), QStringLiteral("artisan-roast"));   // kept in the list by its stem
    }

    // A refusal must return false, explain itself in the info line and leave the earlier reference
    // in force. A good log is loaded first so that there is something to lose.
    void refusedFiles()
    {
        ReferenceSetup t;
        const auto good = t.folders.roasts() / "good.ktlog";
        write_log(good, finished_log(QStringLiteral("Good")));
        QVERIFY(t.s->references->load_file(good));
        // Without a charge event.
        QVERIFY(!t.s->set_reference(finished_log(QStringLiteral("No charge"), 600.0, false), QStringLiteral("x")));
        QCOMPARE(t.s->references->ref_info->text(),
                 QStringLiteral("투입 이벤트가 없는 로그는 기준으로 쓸 수 없습니다 · 기존 기준을 유지합니다."));
        QCOMPARE(t.s->reference_name, QStringLiteral("good"));
        // Unreadable.
        const auto broken = t.folders.roasts() / "broken.ktlog";
        {
            std::FILE* f = std::fopen(broken.string().c_str(), "w");
            // Cut off inside a list, so the text cannot be parsed. Only the start and end of the
            // message are compared, because the reader's own error text stands between them.
            std::fputs("{'timex': [1, 2", f);
            std::fclose(f);
        }
        QVERIFY(!t.s->references->load_file(broken));
        QVERIFY(t.s->references->ref_info->text().startsWith(QStringLiteral("불러오지 못했습니다: ")));
        QVERIFY(t.s->references->ref_info->text().endsWith(QStringLiteral(" · 기존 기준을 유지합니다.")));
        QCOMPARE(t.s->reference_name, QStringLiteral("good"));
    }

    void lastBatchItemStaysWhileInForce()
    {
        ReferenceSetup t;
        QCOMPARE(t.index_of(RefKey::last()), -1);
        QVERIFY(t.s->set_last_log(finished_log(QStringLiteral("Last"))));
        t.s->references->activate(t.index_of(RefKey::last()));
        QCOMPARE(t.s->reference_name, QStringLiteral("직전 배치"));
        // The last batch is gone, but its row has to stay because it is still the reference.
        // Dropping it would leave the box with no row for the curve in use.
        QVERIFY(t.s->set_last_log(std::nullopt));
        QVERIFY(t.index_of(RefKey::last()) > 0);
        QCOMPARE(t.s->references->ref_combo->currentText(), QStringLiteral("직전 배치"));
    }

    void cloudItemsOnlyForASingleCoffee()
    {
        ReferenceSetup t;
        t.s->set_inventory(inventory_json(R"({"coffees": [{"hr_id": "C1", "label": "Guji", "stock": [{"location_hr_id": "W", "location_label": "M", "amount": 9}]}],
            "blends": [{"hr_id": "B1", "label": "House", "ingredients": [{"coffee": "C1", "ratio": 1}]}]})"));
        // Each profile stands for one rule: r1 has no label and is shown by its id, r0 has no
        // curve and is left out, r3 comes from this roaster, and r2 is the coffee's reference.
        const Json list = parse_json(R"({"coffee": {"hr_id": "C1", "label": "Guji", "reference_roast_id": "r2"},
            "profiles": [
              {"roast_id": "r1", "label": "", "date": "2026-12-01T10:00:00", "has_curve": true, "machine": "Far away"},
              {"roast_id": "r0", "label": "No curve", "has_curve": false},
              {"roast_id": "r3", "label": "Mine", "date": "2026-12-03", "has_curve": true, "machine": "@ME@"},
              {"roast_id": "r2", "label": "Best", "date": "2026-12-02", "has_curve": true, "fcs_time": 480, "drop_bt": 205.26,
               "dev_ratio": 19.04, "tvl": {"agtron": 62}}]})");
        // The marker @ME@ is replaced by the screen's own roaster name, so that r3 counts as this
        // roaster's whatever the fixture calls it.
        std::string text = list.dump();
        const std::string me = t.s->profile->name().toStdString();
        for (std::size_t at; (at = text.find("@ME@")) != std::string::npos;) text.replace(at, 4, me);
        // The list as the cloud service hands it over, answering the screen's first question.
        t.s->references->cloud_profiles_arrived(QStringLiteral("C1"), t.s->references->cloud_profiles_request_id(),
                                                std::make_shared<const CoffeeProfiles>(parse_coffee_profiles(parse_json(text))),
                                                false, {});
        // A blend: no cloud items.
        t.s->coffee->coffee_combo->setCurrentIndex(3);
        t.s->coffee->choose_coffee(false);
        QCOMPARE(t.index_of(RefKey::heading()), -1);
        // The coffee: heading, the reference first, then this roaster's, then the rest.
        t.s->coffee->coffee_combo->setCurrentIndex(1);
        t.s->coffee->choose_coffee(false);
        // Rows after the heading are addressed relative to it, since the number of rows above it
        // is not fixed. The reference r2 leads although r3 has the later date.
        const int h = t.index_of(RefKey::heading());
        QVERIFY(h > 0);
        QCOMPARE(t.s->references->ref_combo->itemText(h), QStringLiteral("클라우드 · 이 생두"));
        // 480 s reads as 8:00, 205.26 as 205.3 and 19.04 as 19.0. The Agtron part is built with
        // the program's own formatter so that the test does not fix its wording.
        QCOMPARE(t.s->references->ref_combo->itemText(h + 1), QStringLiteral("★ Best · 2026-12-02 · 1C 8:00 · 배출 205.3°C · DTR 19.0% · Agtron %1")
                                                      .arg(agtron_text(62.0, std::nullopt)));
        QVERIFY(t.s->references->ref_combo->itemText(h + 2).startsWith(QStringLiteral("Mine · 2026-12-03")));
        QCOMPARE(t.s->references->ref_combo->itemText(h + 3), QStringLiteral("r1 · 2026-12-01 · Far away"));
        // The choices are r2, r3 and r1; r0 has no curve to follow.
        QCOMPARE(int(t.s->references->cloud_choices().size()), 3);
        // A cloud reference in force keeps an item of its own after the coffee changes.
        QVERIFY(t.s->set_reference(finished_log(QStringLiteral("Cloud")), QStringLiteral("Best"), RefKey::cloud("C1", "r2")));
        // With no coffee chosen the heading and its rows go away, so the reference needs a row of
        // its own, marked as a cloud one.
        t.s->coffee->coffee_combo->setCurrentIndex(0);
        t.s->coffee->choose_coffee(false);
        QCOMPARE(t.index_of(RefKey::heading()), -1);
        QVERIFY(t.s->references->ref_combo->currentIndex() > 0);
        QCOMPARE(t.s->references->ref_combo->currentText(), QStringLiteral("Best (클라우드)"));
    }

    // The 400 wide letters ask for more than any limit here, so the limit decides: 800 gives 784,
    // which is 16 less. With the single short item the 300-pixel box decides instead. The minimum
    // hint of 0 keeps long names from forcing the layout wider.
    void popupWidth()
    {
        ReferenceSetup t;
        auto* combo = static_cast<ReferenceCombo*>(t.s->references->ref_combo);
        combo->resize(300, 30);
        combo->addItem(QString(400, QChar('W')));
        QCOMPARE(combo->popup_width(std::nullopt), 1264);
        QCOMPARE(combo->popup_width(800), 784);
        combo->clear();
        combo->addItem(QStringLiteral("x"));
        QCOMPARE(combo->popup_width(1600), 300);   // never narrower than the box
        QCOMPARE(combo->minimumSizeHint().width(), 0);
    }

    // Locking and an active roast each disable the box. The lock is released before
    // set_active(true), so the last check depends on the active state alone.
    void lockDisablesTheBox()
    {
        ReferenceSetup t;
        t.s->set_reference_locked(true);
        QVERIFY(!t.s->references->ref_combo->isEnabled());
        t.s->set_reference_locked(false);
        QVERIFY(t.s->references->ref_combo->isEnabled());
        t.s->set_active(true);
        QVERIFY(!t.s->references->ref_combo->isEnabled());
    }
};
// The class is declared with Q_OBJECT in a .cpp, so moc's code for it has to be included below,
// after the class is complete.
KT_TEST_CLASS(ReferenceChoiceTest)

#include "tst_dashboard_reference.moc"
