/*
 * Drives the roast-log analysis screen and its detail view through their widgets, against real
 * files in a temporary folder. A test usually writes logs to disk first, then opens the screen
 * through Fixture, which starts a background scan and waits until it is no longer busy; checks
 * made earlier would see a half-filled list. From there the test clicks, types or calls the
 * screen, waits again if a job was started, and compares label texts, tables, plotted data and
 * files left on disk. A few tests use the detail view alone, with a log built in memory and a path
 * that need not exist. Expected texts are mostly Korean, so tests that switch the language or
 * theme must put it back for those that follow.
 */
#include "support/test_main.h"

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "catalog/catalog.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/compare_plots.h"
#include "ui/kit/theme.h"
#include "ui/analysis/log_detail.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/box_answerer.h"
#include "ui/kit/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QApplication>
#include <QAbstractButton>
#include <QTimer>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QFontMetrics>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <map>

using namespace kt;

namespace {

// Builds a log of 621 samples one second apart, with BT rising in a straight line so expected
// figures can be worked out by hand. With the default rise, BT at DROP is 100 + 610 * 0.18 =
// 209.8. CHARGE sits at index 10, not 0, so roast time is the index less 10 and DROP falls at 600
// s. Many expected counts and times in the tests rest on these indices, so changing one here
// breaks them.
RoastLog roast(double epoch, const QString& title, double drop_bt_rise = 0.18, bool with_drop = true) {
    RoastLog log;
    for (int i = 0; i <= 620; ++i) {
        log.timex.push_back(double(i));
        log.bt.push_back(100.0 + i * drop_bt_rise);
        log.et.push_back(200.0);
    }
    log.events[RoastEvent::CHARGE] = 10;
    log.events[RoastEvent::TP] = 60;
    log.events[RoastEvent::FC_START] = 490;
    if (with_drop) log.events[RoastEvent::DROP] = 610;
    // 600 g in and 510 g out give a loss of 90 / 600 = 15.0%, the figure the detail test expects.
    log.weight_in_g = 600.0;
    log.weight_out_g = 510.0;
    log.roast_epoch = epoch;
    log.title = title;
    log.coffee_label = QStringLiteral("Guji");
    return log;
}

// Owns the folder tree of one test: roasts/ is scanned, profiles/ backs the library, and data/
// takes the imported copies and the cache. Member order matters, because members are destroyed in
// reverse: the screen goes first, then the library it was built on, and the temporary folder is
// removed last.
struct Fixture {
    QTemporaryDir dir;
    std::filesystem::path root() const { return to_path(dir.path()); }
    std::filesystem::path roasts() const { return root() / "roasts"; }
    std::unique_ptr<ProfileLibrary> library;
    std::unique_ptr<AnalysisScreen> screen;
    Fixture() {
        std::filesystem::create_directories(roasts());
        std::filesystem::create_directories(root() / "profiles");
        library = std::make_unique<ProfileLibrary>(root() / "profiles");
    }
    // Writes n logs named r1000, r1001 and so on, with epochs an hour apart so that they are
    // distinct roasts. The folder is created even for n = 0, which the empty paging case uses. Two
    // calls with different folders reuse the same names, so import tests also meet names that are
    // already listed.
    void make(int n, const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        for (int i = 0; i < n; ++i)
            write_log(folder / ("r" + std::to_string(1000 + i) + ".ktlog"), roast(1.7e9 + i * 3600.0, QStringLiteral("t")));
    }
    // Call this after the files are in place, because the scan starts with the screen. It returns
    // once the scan is over; a test that needs to look at a running scan builds the screen itself
    // instead.
    void open() {
        screen = std::make_unique<AnalysisScreen>(roasts(), *library, nullptr, root() / "data");
        settle();
    }
    // Runs the event loop until no job is active, for at most 20 seconds. Results of background
    // work reach the widgets through that loop, so a plain sleep would not do.
    void settle() { QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 20000); }
    // Counts the log rows on the current page, not in the whole library. Rows without a path under
    // Qt::UserRole are not logs and are passed over.
    int log_items() const {
        int n = 0;
        for (int i = 0; i < screen->listing->count(); ++i)
            if (!screen->listing->item(i)->data(Qt::UserRole).toString().isEmpty()) ++n;
        return n;
    }
};

// Answers the next message box with the button of that text, once it is shown.
void answer_next_box(const QString& button) {
    // Must be called before the click that opens the box, since that click does not return until
    // the box is closed. The zero-interval timer keeps firing inside the box's own event loop,
    // finds the box as the active modal widget and presses the button there.
    auto* timer = new QTimer;
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, [timer, button] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // The timer is stopped before the button is pressed, so closing the box cannot lead to
            // a second answer. deleteLater puts off the deletion until the timer's own callback
            // has returned.
            timer->stop();
            timer->deleteLater();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == button) b->click();
        }
    });
    timer->start();
}

// Makes the row current as a user's selection would, which updates the buttons that depend on it.
// A path that is not on the current page leaves the selection as it was.
void select_path(QListWidget* listing, const QString& path) {
    for (int i = 0; i < listing->count(); ++i)
        if (listing->item(i)->data(Qt::UserRole).toString() == path) listing->setCurrentRow(i);
}

// A 61-sample Artisan recording, CHARGE at 5 and DROP at 55; `times` replaces rows of timex and `rest`
// gives the keys a case needs.
std::string artisan(const std::map<int, QString>& times, const QString& rest) {
    // Assembles the Python-style dictionary text that log_from_text reads. Replacements from
    // `times` go in verbatim, so a row can hold None or a quoted text where a number belongs. Here
    // temp2 carries the rising BT and temp1 the flat ET; position 3 of etypes is the heater, which
    // the special events in the warning cases refer to.
    QStringList t, bt, et;
    for (int i = 0; i <= 60; ++i) {
        t << (times.count(i) ? times.at(i) : QString::number(i) + QStringLiteral(".0"));
        bt << QString::number(150 + i);
        et << QStringLiteral("230.0");
    }
    // The four values are passed to one arg() call, which fills the placeholders in a single pass;
    // text inside a value that looks like a placeholder is therefore left alone.
    return QStringLiteral("{'mode': 'C', 'timex': [%1], 'temp2': [%2], 'temp1': [%3], "
                          "'etypes': ['Air', 'Drum', 'Damper', 'Heater', '--'], %4}")
        .arg(t.join(QStringLiteral(", ")), bt.join(QStringLiteral(", ")), et.join(QStringLiteral(", ")), rest)
        .toStdString();
}

} // namespace

// Covers the list side of the screen: paging, filters, scanning, importing, deleting, stopping and
// the cache of read logs. Jobs run in the background one at a time, so most tests here alternate
// between starting one and settling.
class AnalysisListingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A page holds 100 rows: 100 logs still fit on one page, and log 101 opens a second page with
    // a single row. An empty library still counts as one page, so the label reads 1/1.
    void paging_data() {
        QTest::addColumn<int>("logs");
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("last_page_rows");
        QTest::newRow("100") << 100 << 1 << 100;
        QTest::newRow("101") << 101 << 2 << 1;
        QTest::newRow("none") << 0 << 1 << 0;
    }
    // The label counts pages from 1, while _page counts from 0. After reaching the end, only the
    // "previous" button may stay enabled, and only where there is more than one page.
    void paging() {
        QFETCH(int, logs);
        QFETCH(int, pages);
        QFETCH(int, last_page_rows);
        Fixture f;
        f.make(logs, f.roasts());
        f.open();
        QCOMPARE(int(f.screen->metadata.size()), logs);
        QVERIFY(f.screen->count->text().endsWith(QStringLiteral("1/%1 페이지").arg(pages)));
        // Clicks pages + 1 times. With 2 pages the first click reaches the last page and two more
        // try to go beyond it.
        for (int i = 1; i < pages + 2; ++i) f.screen->next_btn->click();   // past the end stays on the last page
        QCOMPARE(f.log_items(), last_page_rows);
        QCOMPARE(f.screen->next_btn->isEnabled(), false);
        QCOMPARE(f.screen->prev_btn->isEnabled(), pages > 1);
        // Applying filters goes back to the first page, because the old page may not exist in the
        // new result.
        f.screen->apply_filters();
        QCOMPARE(f.screen->_page, 0);
    }

    // Three Guji logs and one Kenya log make a total of 4. Each filter is undone before the next
    // one is tried, so that a count comes from one filter at a time.
    void filters() {
        Fixture f;
        f.make(3, f.roasts());
        RoastLog other = roast(1.6e9, QStringLiteral("x"));
        other.coffee_label = QStringLiteral("KENYA AA");
        write_log(f.roasts() / "kenya.ktlog", other);
        f.open();
        // The blanks and the lower case are deliberate: the filter has to trim the text and ignore
        // case to find "KENYA AA". Typing alone is not relied on here, so apply_filters is called.
        f.screen->coffee->setText(QStringLiteral("  kenya "));
        f.screen->apply_filters();
        QCOMPARE(f.log_items(), 1);
        f.screen->coffee->clear();
        // Changing the source filters at once, without apply_filters. No reference profiles were
        // saved, so nothing is left.
        f.screen->source->setCurrentIndex(3);   // references only
        QCOMPARE(f.log_items(), 0);
        f.screen->source->setCurrentIndex(0);
        f.screen->dates->setChecked(true);
        // The start lies one day after the end. Such a range gives an empty list, and the label
        // still shows the total of 4 after the slash.
        f.screen->start_date->setDate(QDate(2030, 1, 2));
        f.screen->end_date->setDate(QDate(2030, 1, 1));
        QCOMPARE(f.log_items(), 0);
        QVERIFY(f.screen->count->text().startsWith(QStringLiteral("0 / 4개")));
    }

    // Batch number 0 is "no batch" (Artisan writes it with a prefix of its own): nothing shows.
    void batchShownOnlyWithANumber_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("shown");
        QTest::newRow("prefix and no number") << "#" << 0 << "";
        QTest::newRow("prefix and number") << "#" << 7 << "#7";
        QTest::newRow("number alone") << "" << 12 << "12";
        QTest::newRow("neither") << "" << 0 << "";
    }
    void batchShownOnlyWithANumber() {
        QFETCH(QString, prefix);
        QFETCH(int, number);
        QFETCH(QString, shown);
        Fixture f;
        RoastLog log = roast(1.7e9, QStringLiteral("t"));
        log.batch_prefix = prefix;
        log.batch_number = number;
        write_log(f.roasts() / "b.ktlog", log);
        f.open();
        QCOMPARE(f.log_items(), 1);
        QListWidgetItem* item = nullptr;
        // Skips rows that carry no path to find the one log row; log_items has just confirmed that
        // there is exactly one.
        for (int i = 0; i < f.screen->listing->count(); ++i)
            if (!f.screen->listing->item(i)->data(Qt::UserRole).toString().isEmpty()) item = f.screen->listing->item(i);
        // The row's first line is its heading; everything after the first line break is the detail
        // line, whose parts are joined by " · ". Counting the parts shows that a missing batch
        // leaves no empty part or trailing separator.
        QStringList sub = item->text().section('\n', 1).split(QStringLiteral(" · "));
        QCOMPARE(sub.size(), shown.isEmpty() ? 2 : 3);   // date, coffee, then the batch when there is one
        QCOMPARE(sub.size() == 3 ? sub.back() : QString(), shown);
    }

    // A first scan shows its rows before their hashes are in; an import asked for then starts once they are,
    // so a copy of a listed log is skipped by its content. Cancelling the scan drops the import with it.
    void importWhileTheFirstScanHashes_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("the scan ends") << false;
        QTest::newRow("the scan cancelled") << true;
    }
    void importWhileTheFirstScanHashes() {
        QFETCH(bool, cancel);
        Fixture f;
        f.make(30, f.roasts());
        std::filesystem::create_directories(f.root() / "outside");
        // The file is copied byte for byte instead of being written again, because the import
        // recognises a known log by the hash of its content.
        std::filesystem::copy_file(f.roasts() / "r1007.ktlog", f.root() / "outside" / "r1007.ktlog");
        // The screen is built without Fixture::open, which would wait until the scan is over. The
        // signal below has to be connected while the scan is still running.
        f.screen = std::make_unique<AnalysisScreen>(f.roasts(), *f.library, nullptr, f.root() / "data");
        const QString no_import = f.screen->import_summary->text();
        int seen = 0;
        std::size_t shown = 0;
        int unhashed = 0;
        // The starting values are the opposite of what is expected later, so the checks fail if
        // the handler never runs.
        bool offered = false, accepted = false, again = true, offered_after = true;
        // The first row drawn while the scan still runs: its rows have just been handed over.
        QObject::connect(f.screen->listing->model(), &QAbstractItemModel::rowsInserted, f.screen.get(), [&] {
            // The signal comes for each insertion, so `seen` lets the handler act only once.
            // Without it, later rows would repeat the import calls and overwrite the recorded
            // answers.
            if (!f.screen->busy() || seen) return;
            seen = 1;
            shown = f.screen->metadata.size();
            // Adds one for each row whose hash is still empty. All 30 rows should be there with
            // none of them hashed yet.
            for (const LogMetadata& r : f.screen->metadata) unhashed += r.sha256.isEmpty();
            offered = f.screen->import_btn->isEnabled() && f.screen->folder_btn->isEnabled();
            accepted = f.screen->import_paths({f.root() / "outside"}, true);
            again = f.screen->import_paths({f.root() / "outside"}, true);
            offered_after = f.screen->import_btn->isEnabled();
            if (cancel) f.screen->cancel_work();
        });
        // One wait covers the rest of the scan and the import queued behind it, as the screen
        // stays busy through both.
        f.settle();
        QCOMPARE(seen, 1);
        QCOMPARE(shown, std::size_t(30));
        QCOMPARE(unhashed, 30);
        QVERIFY(offered);
        QVERIFY(accepted);
        QVERIFY(!again);   // one import waits, no second
        QVERIFY(!offered_after);
        // When the scan ends normally, the waiting import finds the copy's hash among the listed
        // logs and skips it. When it is cancelled, the import never starts and the summary keeps
        // the text it had before.
        QCOMPARE(f.screen->import_summary->text(), cancel ? no_import : QStringLiteral("불러옴 0개 · 건너뜀 1개 · 실패 0개"));
        // The count stays at 1 in both cases: an import that added nothing gives no reason to scan
        // again.
        QCOMPARE(f.screen->scans_started, 1);
        QCOMPARE(int(f.screen->metadata.size()), 30);
        // A cancelled scan keeps its 30 rows but leaves their hashes empty; a finished one has
        // filled in all of them.
        for (const LogMetadata& r : f.screen->metadata) QCOMPARE(r.sha256.isEmpty(), cancel);
        QVERIFY(!std::filesystem::exists(f.root() / "data" / "imported" / "r1007.ktlog"));
    }

    // While an import runs, reload requests are remembered as one pending scan, not queued one by
    // one. Three clicks, a direct reload() and the import's own need for a fresh list must add up
    // to a single scan.
    void reloadDuringImportRunsOneScan() {
        Fixture f;
        f.open();
        const int before = f.screen->scans_started;
        f.make(5, f.root() / "outside");
        QVERIFY(f.screen->import_paths({f.root() / "outside"}, true));
        QVERIFY(!f.screen->import_paths({f.root() / "outside"}, true));   // one job at a time
        for (int i = 0; i < 3; ++i) f.screen->reload_btn->click();
        f.screen->reload();
        f.settle();
        // Waits for the follow-up scan to start, then settles again so that it can end. Comparing
        // the count a second time catches a surplus scan that starts only after the first.
        QTRY_COMPARE(f.screen->scans_started, before + 1);
        f.settle();
        QCOMPARE(f.screen->scans_started, before + 1);
        QCOMPARE(int(f.screen->metadata.size()), 5);
        QVERIFY2(f.screen->import_summary->text().startsWith(QStringLiteral("불러옴 5개")), qPrintable(f.screen->import_summary->text()));
    }

    // Cancelling does not roll back what was already copied. How many of the 40 files get through
    // depends on timing, so the test compares the listing with the files on disk instead of a
    // fixed number.
    void cancelledImportKeepsCopies() {
        Fixture f;
        f.open();
        f.make(40, f.root() / "outside");
        QVERIFY(f.screen->import_paths({f.root() / "outside"}, true));
        f.screen->cancel_work();
        f.settle();
        QVERIFY(f.screen->import_summary->text().startsWith(QStringLiteral("취소됨 · ")));
        int copies = 0;
        // Counts by extension because the folder also holds index.json.
        for (auto& e : std::filesystem::directory_iterator(f.root() / "data" / "imported"))
            copies += e.path().extension() == ".ktlog";
        QCOMPARE(int(f.screen->metadata.size()), copies);
    }

    // The file and result columns fit what they show, fitted again for each import: a longer name widens them.
    void importResultsFitTheirColumns() {
        Fixture f;
        f.open();
        f.screen->resize(1200, 800);
        f.screen->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.screen.get()));
        QTableWidget* table = f.screen->import_table;
        // Measures each cell's text with the table's own font against the column width. An empty
        // table gives false, so the check cannot pass without rows.
        auto fits = [&](int column) {
            const QFontMetrics fm(table->font());
            for (int r = 0; r < table->rowCount(); ++r)
                if (fm.horizontalAdvance(table->item(r, column)->text()) > table->columnWidth(column)) return false;
            return table->rowCount() > 0;
        };
        f.make(3, f.root() / "first");
        QVERIFY(f.screen->import_paths({f.root() / "first"}, true));
        f.settle();
        QCOMPARE(table->rowCount(), 3);
        QVERIFY(fits(0));
        QVERIFY(fits(1));
        // The width for the short names of the first import is the baseline that the long name
        // must exceed.
        const int narrow = table->columnWidth(0);
        std::filesystem::create_directories(f.root() / "second");
        write_log(f.root() / "second" / "a-much-longer-name-for-the-second-roast-of-the-morning.ktlog",
                  roast(1.8e9, QStringLiteral("t")));
        QVERIFY(f.screen->import_paths({f.root() / "second"}, true));
        f.settle();
        // The table lists the latest import only: one row now, not four.
        QCOMPARE(table->rowCount(), 1);
        QVERIFY(fits(0));
        QVERIFY(table->columnWidth(0) > narrow);
    }

    // index.json lists the imported files. If it cannot be read, the screen rebuilds it from the
    // files present, says so in the status line, and later imports work as usual.
    void damagedIndexIsKeptAsideAndImportGoesOn() {
        Fixture f;
        f.make(2, f.roasts());
        std::filesystem::create_directories(f.root() / "data" / "imported");
        // The broken index has to be on disk before the screen opens, since it is read during the
        // first scan.
        QFile idx(path_text(f.root() / "data" / "imported" / "index.json"));
        QVERIFY(idx.open(QIODevice::WriteOnly));
        idx.write("{broken");
        idx.close();
        f.open();
        QCOMPARE(int(f.screen->metadata.size()), 2);
        const QString told = f.screen->status->text();
        QVERIFY2(told.startsWith(QStringLiteral("불러오기 목록(index.json)을 읽지 못해 ")), qPrintable(told));
        QVERIFY2(told.endsWith(QStringLiteral("불러온 파일로 다시 만들었습니다.")), qPrintable(told));   // the cause is the log's
        // This file has the same name as a log in roasts/, yet it counts as new: one import, and 3
        // rows in all. A shared name alone must not lead to a skip.
        f.make(1, f.root() / "outside");
        QVERIFY(f.screen->import_paths({f.root() / "outside"}, true));
        f.settle();
        QCOMPARE(f.screen->import_summary->text(), QStringLiteral("불러옴 1개 · 건너뜀 0개 · 실패 0개"));
        QCOMPARE(int(f.screen->metadata.size()), 3);
        QCOMPARE(f.screen->status->text(), told);   // told once
    }

    // Without a usable cache the list is still complete, only built afresh; the cache just saves
    // time.
    void unwritableCacheIsToldOnce() {
        Fixture f;
        f.make(2, f.roasts());
        // A folder standing where the cache file belongs makes saving fail, because a file cannot
        // replace a folder. This works whatever rights the test runs with.
        std::filesystem::create_directories(f.root() / "data" / "analysis-cache.json");
        f.open();
        QCOMPARE(int(f.screen->metadata.size()), 2);
        QVERIFY2(f.screen->status->text().startsWith(QStringLiteral("분석 목록 캐시를 저장할 수 없어 캐시 없이 목록을 만듭니다: ")),
                 qPrintable(f.screen->status->text()));
        // The message is wiped so that a second one would show. The import scans again and would
        // meet the same failure, yet the status line has to stay empty.
        f.screen->status->clear();
        f.make(1, f.root() / "outside");
        QVERIFY(f.screen->import_paths({f.root() / "outside"}, true));
        f.settle();
        QCOMPARE(f.screen->import_summary->text(), QStringLiteral("불러옴 1개 · 건너뜀 0개 · 실패 0개"));
        QCOMPARE(int(f.screen->metadata.size()), 3);
        QVERIFY2(f.screen->status->text().isEmpty(), qPrintable(f.screen->status->text()));
        QVERIFY(std::filesystem::is_directory(f.root() / "data" / "analysis-cache.json"));
    }

    void deleteOnlyImportedCopies_data() {
        QTest::addColumn<bool>("damaged_index");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("sound index") << false << true;
        QTest::newRow("damaged index") << true << true;
        QTest::newRow("answered no") << false << false;
    }
    // Deletion is offered for copies under data/imported only, never for logs in roasts/. Both
    // rows have the same file name here, so the screen has to tell them apart by path and source.
    void deleteOnlyImportedCopies() {
        QFETCH(bool, damaged_index);
        QFETCH(bool, confirmed);
        Fixture f;
        f.make(1, f.roasts());
        std::filesystem::create_directories(f.root() / "outside");
        write_log(f.root() / "outside" / "r1000.ktlog", roast(1.6e9, QStringLiteral("outside")));   // same name, other roast
        f.open();
        QVERIFY(f.screen->import_paths({f.root() / "outside"}, true));
        f.settle();
        QCOMPARE(int(f.screen->metadata.size()), 2);
        QString own, copy;
        // The conditional picks which of the two variables is assigned: imported rows go to
        // `copy`, others to `own`.
        for (const auto& row : f.screen->metadata) (row.source == QLatin1String("imported") ? copy : own) = row.path;
        QVERIFY(!own.isEmpty() && !copy.isEmpty());
        select_path(f.screen->listing, own);
        QVERIFY(f.screen->detail_btn->isEnabled());
        QVERIFY(!f.screen->delete_btn->isEnabled());
        select_path(f.screen->listing, copy);
        QVERIFY(f.screen->delete_btn->isEnabled());
        // The index is damaged after the import and before the delete, so the delete job itself is
        // the first to meet it.
        if (damaged_index) {
            QFile idx(path_text(f.root() / "data" / "imported" / "index.json"));
            QVERIFY(idx.open(QIODevice::WriteOnly | QIODevice::Truncate));
            idx.write("[1, 2");
        }
        // Answering no must leave everything as it was: no job, the file still there, the same row
        // selected and the button ready for another try.
        if (!confirmed) {
            answer_next_box(QStringLiteral("아니요"));
            f.screen->delete_btn->click();
            QVERIFY(!f.screen->busy());
            QVERIFY(std::filesystem::exists(to_path(copy)));
            QCOMPARE(int(f.screen->metadata.size()), 2);
            QCOMPARE(f.screen->listing->currentItem()->data(Qt::UserRole).toString(), copy);
            QVERIFY(f.screen->delete_btn->isEnabled());
            return;
        }
        answer_next_box(QStringLiteral("예"));
        f.screen->delete_btn->click();
        QVERIFY(f.screen->busy());
        QVERIFY(!f.screen->delete_btn->isEnabled());   // never while a job runs
        f.settle();
        QVERIFY(!std::filesystem::exists(to_path(copy)));   // a damaged index is rebuilt first
        QVERIFY(std::filesystem::exists(f.root() / "outside" / "r1000.ktlog"));   // the original stays
        // The status line mentions the index only where it was damaged; a delete with a sound
        // index must not show that message.
        QCOMPARE(f.screen->status->text().startsWith(QStringLiteral("불러오기 목록(index.json)을 읽지 못해 ")), damaged_index);
        QCOMPARE(int(f.screen->metadata.size()), 1);
        QCOMPARE(f.screen->metadata.front().path, own);
    }

    // stop() is final: once it has been called, reload() starts nothing, as the unchanged scan
    // count shows. With no job running it succeeds even with a wait of zero.
    void stopWithAndWithoutJob() {
        Fixture f;
        f.open();
        QVERIFY(f.screen->stop(0.0));
        const int scans = f.screen->scans_started;
        f.screen->reload();
        QCOMPARE(f.screen->scans_started, scans);
        QVERIFY(!f.screen->busy());

        // With a job: the cancel ends it within the wait, its finish is still handled, and no scan follows.
        Fixture g;
        g.make(60, g.root() / "outside");
        g.open();
        QVERIFY(g.screen->import_paths({g.root() / "outside"}, true));
        g.screen->reload();   // pending while the import runs
        QVERIFY(g.screen->stop(20.0));
        // Read after stop() and compared again once the finish has been handled. That is the
        // moment at which the pending reload would otherwise start its scan.
        const int before = g.screen->scans_started;
        g.settle();
        QCOMPARE(g.screen->scans_started, before);
        QVERIFY(g.screen->import_summary->text().startsWith(QStringLiteral("취소됨 · ")));
    }

    // The cache of read logs holds MAX_COMPARE + 2 entries, which is 6 + 2 = 8. Opening nine logs
    // in list order fills it, and the ninth pushes out the one read first.
    void cacheEvictsFirstRead() {
        Fixture f;
        f.make(9, f.roasts());
        f.open();
        for (const auto& row : f.screen->metadata) (void)f.screen->add_log(row.path);   // the seventh and later are refused
        QVERIFY(f.screen->_log_cache.size() <= std::size_t(MAX_COMPARE + 2));
        for (const auto& row : f.screen->metadata) QVERIFY(f.screen->open_detail(row.path));
        QCOMPARE(int(f.screen->_log_cache.size()), MAX_COMPARE + 2);
        QVERIFY(!f.screen->_log_cache.count(f.screen->metadata.front().path));
    }

    // Simulator logs recorded in either interface language: each row shows the simulator in the current
    // language, the roaster filter matches that word for all of them, and the detail says the same.
    void roasterShownAndFilteredInEitherLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("word");
        QTest::newRow("en") << "en" << "Simulator";
        QTest::newRow("ko") << "ko" << QString::fromUtf8("시뮬레이터");
    }
    void roasterShownAndFilteredInEitherLanguage() {
        QFETCH(QString, language);
        QFETCH(QString, word);
        set_language(language);
        // Puts Korean back even when a check fails and returns early; tests that run later compare
        // Korean texts.
        const auto back = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        Fixture f;
        const QStringList stored{QString::fromUtf8("시뮬레이터"), QString::fromUtf8("시뮬레이터"), QStringLiteral("Simulator"),
                                 QStringLiteral("Line 2")};
        for (int i = 0; i < stored.size(); ++i) {
            RoastLog log = roast(1.7e9 + i * 3600.0, QStringLiteral("t"));
            log.roaster_name = stored[i];
            write_log(f.roasts() / ("s" + std::to_string(i) + ".ktlog"), log);
        }
        f.open();
        // Lower case shows that the filter ignores case for the translated word as well.
        f.screen->roaster->setText(word.toLower());
        f.screen->apply_filters();
        QCOMPARE(f.log_items(), 3);
        for (int i = 0; i < f.screen->listing->count(); ++i) {
            QListWidgetItem* item = f.screen->listing->item(i);
            if (item->data(Qt::UserRole).toString().isEmpty()) continue;
            QVERIFY2(item->text().contains(QStringLiteral(" · ") + word), qPrintable(item->text()));
        }
        // s2 is the log stored with the English name, so under Korean the heading has to translate
        // it too, not only the list row.
        QVERIFY(f.screen->open_detail(path_text(std::filesystem::canonical(f.roasts() / "s2.ktlog"))));
        QVERIFY2(f.screen->detail->heading->text().endsWith(QStringLiteral(" · ") + word),
                 qPrintable(f.screen->detail->heading->text()));
    }
};
KT_TEST_CLASS(AnalysisListingTest)

class AnalysisDetailTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void failedOpenChangesNothing_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("no charge") << 0;
        QTest::newRow("drop before charge") << 1;
        QTest::newRow("unreadable") << 2;
    }
    // An open that fails must be all or nothing: path, heading and typed edits still belong to the
    // good log. If only some of them changed, a save could write one log's texts into another
    // log's file.
    void failedOpenChangesNothing() {
        QFETCH(int, kind);
        Fixture f;
        write_log(f.roasts() / "good.ktlog", roast(1.7e9, QStringLiteral("Good")));
        RoastLog bad = roast(1.7e9 + 10, QStringLiteral("Bad"));
        bad.coffee_label = QStringLiteral("OTHER");
        if (kind == 0) bad.events.erase(RoastEvent::CHARGE), bad.events.erase(RoastEvent::TP), bad.events.erase(RoastEvent::FC_START), bad.events.erase(RoastEvent::DROP);
        // DROP at 100 comes before CHARGE at 300, so there is no roast span to draw.
        if (kind == 1) bad.events = {{RoastEvent::CHARGE, 300}, {RoastEvent::DROP, 100}};
        const auto badPath = f.roasts() / "bad.ktlog";
        if (kind == 2) {
            QFile file(path_text(badPath));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a log");
        }
        f.open();
        QVERIFY(f.screen->open_detail(path_text(f.roasts() / "good.ktlog")));
        LogDetail* d = f.screen->detail;
        const QString heading = d->heading->text();
        d->title_edit->setText(QStringLiteral("edited"));
        // The first two kinds hand the log straight to open_log, which throws RoastLogError. The
        // third goes through open_detail, which returns false and reports in the status line, as
        // there is no log to hand over.
        if (kind != 2) {
            // An outside file's oddities must not leave the previous log's memo under the new path.
            try {
                d->open_log(badPath, bad);
                QFAIL("open_log accepted a log it cannot show");
            } catch (const RoastLogError&) {
            }
        } else {
            QVERIFY(!f.screen->open_detail(path_text(badPath)));
            QVERIFY(f.screen->status->text().startsWith(QStringLiteral("상세 보기를 열지 못했습니다: ")));
        }
        // The detail keeps the canonical path, though it was opened with the plain one; a
        // temporary folder may be reached through a link, so the two can differ.
        QCOMPARE(path_text(*d->path), path_text(std::filesystem::canonical(f.roasts() / "good.ktlog")));
        QCOMPARE(d->heading->text(), heading);
        QCOMPARE(d->title_edit->text(), QStringLiteral("edited"));
        QCOMPARE(d->coffee_edit->text(), QStringLiteral("Guji"));
        QVERIFY(d->save_btn->isEnabled());
    }

    // The heading names the coffee once: a title that is the coffee (every start from the dashboard) gives way
    // to the file's name, as no title does; a queued batch's title shows its position.
    void headingNamesTheCoffeeOnce_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("coffee");
        QTest::addColumn<QString>("heading");
        QTest::newRow("own title") << "Light test" << "Guji" << "Light test · Guji · Line 2";
        QTest::newRow("titled with its coffee") << "Kenya AA test" << "Kenya AA test" << "r7 · Kenya AA test · Line 2";
        QTest::newRow("no title") << "" << "Guji" << "r7 · Guji · Line 2";
        QTest::newRow("queued with its coffee") << "Kenya AA 2/3" << "Kenya AA" << "배치 2/3 · Kenya AA · Line 2";
        QTest::newRow("its coffee and more") << "Kenya AA second try" << "Kenya AA" << "second try · Kenya AA · Line 2";
        QTest::newRow("no coffee") << "배치 1/2" << "" << "배치 1/2 · 생두 미지정 · Line 2";
    }
    // The heading is title, coffee and roaster joined by " · ". A title that starts with the
    // coffee loses that part: "Kenya AA 2/3" leaves "2/3", shown as batch 2/3, and "Kenya AA
    // second try" leaves "second try". If nothing is left, the file name without its extension,
    // r7, takes the place.
    void headingNamesTheCoffeeOnce() {
        QFETCH(QString, title);
        QFETCH(QString, coffee);
        QFETCH(QString, heading);
        Fixture f;
        RoastLog log = roast(1.7e9, title);
        log.coffee_label = coffee;
        log.roaster_name = QStringLiteral("Line 2");
        write_log(f.roasts() / "r7.ktlog", log);
        f.open();
        QVERIFY(f.screen->open_detail(path_text(f.roasts() / "r7.ktlog")));
        QCOMPARE(f.screen->detail->heading->text(), heading);
    }

    // A figure the log lacks reads as a dash alone, and the tab listing the events says so in the plural.
    void detailTextsInEitherLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<double>("weight_out");
        QTest::addColumn<QString>("loss");
        QTest::addColumn<QString>("events_tab");
        // A roasted weight of 0 means it was not weighed. It must give a dash without a percent
        // sign, not a loss of 100%.
        QTest::newRow("ko, no roasted weight") << "ko" << 0.0 << QStringLiteral("—") << QStringLiteral("이벤트");
        QTest::newRow("ko, weighed") << "ko" << 510.0 << QStringLiteral("15.0%") << QStringLiteral("이벤트");
        QTest::newRow("en, no roasted weight") << "en" << 0.0 << QStringLiteral("—") << QStringLiteral("Events");
        QTest::newRow("en, weighed") << "en" << 510.0 << QStringLiteral("15.0%") << QStringLiteral("Events");
    }
    void detailTextsInEitherLanguage() {
        QFETCH(QString, language);
        QFETCH(double, weight_out);
        QFETCH(QString, loss);
        QFETCH(QString, events_tab);
        // The language is set before the screen exists, so its tabs and tables are built in that
        // language.
        set_language(language);
        const auto restore = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        Fixture f;
        RoastLog log = roast(1.7e9, QStringLiteral("A"));
        log.weight_out_g = weight_out;
        write_log(f.roasts() / "a.ktlog", log);
        f.open();
        QVERIFY(f.screen->open_detail(path_text(f.roasts() / "a.ktlog")));
        QTableWidget* table = f.screen->detail->summary_table;
        QString shown;
        // Finds the row by its label, not by position, so that adding rows to the summary does not
        // break the test. If the label is missing, `shown` stays empty and the comparison fails.
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, 0)->text() == (language == QLatin1String("en") ? QStringLiteral("Weight loss") : QStringLiteral("중량 손실")))
                shown = table->item(r, 1)->text();
        QCOMPARE(shown, loss);
        QTabWidget* tabs = f.screen->detail->panels;
        QCOMPARE(tabs->tabText(tabs->indexOf(f.screen->detail->event_table)), events_tab);
    }

    // The detail draws its graph once, while its tab is still hidden; shown, it labels each value axis for the
    // size it has, not only at the top (250, 30, 100) as the hidden tab's size left it.
    void graphLabelsEveryAxisOnceShown() {
        Fixture f;
        write_log(f.roasts() / "a.ktlog", roast(1.7e9, QStringLiteral("A")));
        f.open();
        // The window is really shown and exposed, since the number of axis labels depends on the
        // height the layout gives each axis.
        f.screen->resize(1440, 900);
        f.screen->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.screen.get()));
        QCOMPARE(f.screen->tabs->currentIndex(), 0);
        QVERIFY(f.screen->open_detail(path_text(f.roasts() / "a.ktlog")));
        RoastGraph* g = f.screen->detail->graph;
        auto shown = [](QCPAxis* axis) {
            QStringList out;
            for (const QString& l : axis->tickVectorLabels())
                if (!l.isEmpty()) out << l;
            return out;
        };
        // Retries because the layout and redraw after the tab change come through the event loop.
        // Blank labels are left out of the count, so what counts is the ticks that carry text.
        QTRY_VERIFY2(shown(g->temp.y()).size() >= 5 && shown(g->ror.y()).size() >= 3 && shown(g->heat.y()).size() >= 3,
                     qPrintable(shown(g->temp.y()).join(',') + " | " + shown(g->ror.y()).join(',') + " | " + shown(g->heat.y()).join(',')));
    }

    // Every warning an import leaves reads in English in the English window; the log keeps the Korean.
    void importWarningsReadInEnglish_data() {
        QTest::addColumn<QString>("times");   // row=value, comma separated
        QTest::addColumn<QString>("rest");
        QTest::addColumn<QString>("english");
        // Positions in timeindex are sample rows: the first is CHARGE at 5 and the seventh is DROP
        // at 55. The other zeros stand for events that were not recorded.
        const QString ends = QStringLiteral("'timeindex': [5, 0, 0, 0, 0, 0, 55, 0]");
        QTest::newRow("dropped rows") << "20=None,21=None" << ends
                                      << "Dropped 2 sample(s) whose time cannot be used: rows 20–21";
        // Row 30 loses its time, so the heat step on it moves to row 31. With CHARGE at 5 s that
        // is 31 - 5 = 26 s, shown as 0:26. The stored value 5.0 is shown as 40%.
        QTest::newRow("moved step without a time")
            << "30=None"
            << ends + ", 'specialevents': [30], 'specialeventstype': [3], 'specialeventsvalue': [5.0]"
            << "Dropped 1 sample(s) whose time cannot be used: rows 30; events moved: Heat (40%): (no time) → 0:26";
        QTest::newRow("moved CHARGE with a text time")
            << "5='x'" << ends
            << "Dropped 1 sample(s) whose time cannot be used: rows 5; events moved: Charge: (text 'x') → 0:00; "
               "the charge moved, so every roast time moved with it";
        // CHARGE moves from row 5 to row 6 and the heat step from row 30 to row 31. The step is
        // now at 31 - 6 = 25 s, not 0:26 as in the case where only the step moved.
        QTest::newRow("two moves without a time")
            << "5=None,30=None"
            << ends + ", 'specialevents': [30], 'specialeventstype': [3], 'specialeventsvalue': [5.0]"
            << "Dropped 2 sample(s) whose time cannot be used: rows 5, 30; events moved: Charge: (no time) → 0:00 · "
               "Heat (40%): (no time) → 0:25; the charge moved, so every roast time moved with it";
        // Row 5 claims 1005 s while row 6 says 6 s. The one row ahead of its followers is dropped,
        // not the many rows after it, and CHARGE moves on to row 6.
        QTest::newRow("a row written far ahead, on CHARGE")
            << "5=1005.0" << ends
            << "Dropped 1 sample(s) whose time was written later than the rows after them: rows 5, at roast time 0:00; "
               "events moved: Charge: row 5 → 0:00; the charge moved, so every roast time moved with it";
        // The samples end at row 60, so a DROP at row 70 points past them and is dropped instead
        // of being moved to the last row.
        QTest::newRow("event past the end") << "" << QStringLiteral("'timeindex': [5, 0, 0, 0, 0, 0, 70, 0]")
                                            << "Events after the last sample were dropped: Drop";
        QTest::newRow("skipped special events")
            << "" << ends + ", 'specialevents': [20], 'specialeventstype': [0], 'specialeventsvalue': [25.0]"
            << "Special events that are not control values were skipped: 'Air'";
        QTest::newRow("unknown weight unit") << "" << ends + ", 'weight': [250.0, 212.0, 'lbs?']"
                                             << "The weight unit 'lbs?' is unknown, so the weights were not read";
        QTest::newRow("epoch in milliseconds") << "" << ends + ", 'roastepoch': 1700000000000"
                                               << "roastepoch was read as milliseconds";
    }
    void importWarningsReadInEnglish() {
        QFETCH(QString, times);
        QFETCH(QString, rest);
        QFETCH(QString, english);
        std::map<int, QString> rows;
        // Turns "20=None,21=None" into row numbers and replacement texts. Only the first "="
        // separates the two, and an empty string gives no replacements.
        for (const QString& r : times.split(u',', Qt::SkipEmptyParts)) rows[r.section(u'=', 0, 0).toInt()] = r.section(u'=', 1);
        // Parsed while the language is still Korean. One warning is expected for each case, even
        // where it reports both dropped rows and moved events.
        const RoastLog log = log_from_text(artisan(rows, rest));
        QCOMPARE(log.import_warnings.size(), 1);
        QVERIFY(has_hangul(log.import_warnings[0]));
        Fixture f;
        write_log(f.roasts() / "a.ktlog", roast(1.7e9, QStringLiteral("t")));
        f.open();
        QVERIFY(f.screen->open_detail(path_text(f.roasts() / "a.ktlog")));
        LogDetail* d = f.screen->detail;
        // The switch comes after the parsing and before open_log, so the English text has to be
        // derived from the stored Korean warning when it is shown.
        set_language(QStringLiteral("en"));
        const auto back = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        d->open_log(*d->path, log);
        // The window was never shown, so isVisible() would be false in any case; isVisibleTo asks
        // whether the label would appear if its parent did.
        QVERIFY(d->import_warning->isVisibleTo(d));
        QCOMPARE(d->import_warning->text(), english);
        QVERIFY(!has_hangul(d->import_warning->text()));
        QCOMPARE(log.import_warnings[0], d->entry->log.import_warnings[0]);   // the Korean stays in the log
    }

    // Texts from files are shown as written, never as markup.
    void fileTextsStayPlain() {
        Fixture f;
        RoastLog log = roast(1.7e9, QStringLiteral("<i>title</i>"));
        // The extra temperature needs one value for each sample, hence the size taken from BT.
        log.aux_temp = std::vector<double>(log.bt.size(), 150.0);
        log.aux_temp_label = QStringLiteral("<b>probe</b>");
        write_log(f.roasts() / "a.ktlog", log);
        f.open();
        QVERIFY(f.screen->open_detail(path_text(f.roasts() / "a.ktlog")));
        LogDetail* d = f.screen->detail;
        // The warning is set in memory and the log opened again directly, as an import would leave
        // it.
        log.import_warnings = {QStringLiteral("<a href='x'>warn</a>")};
        d->open_log(*d->path, log);
        // A plain-text format shows tags as typed, so these labels need no escaping, and their
        // texts are compared unescaped below.
        for (QLabel* l : {d->heading, d->import_warning, d->aux_legend, f.screen->status}) QCOMPARE(l->textFormat(), Qt::PlainText);
        QVERIFY(d->heading->text().startsWith(QStringLiteral("<i>title</i> · ")));
        QCOMPARE(d->import_warning->text(), QStringLiteral("<a href='x'>warn</a>"));
        // Emitting the signal by hand stands in for moving the mouse over the graph. The read-out
        // is markup, so here the label has to be escaped instead of shown raw.
        Q_EMIT d->graph->hovered(100.0);
        const QString chip = *d->graph->cursor_info();
        QVERIFY2(chip.contains(QStringLiteral("&lt;b&gt;probe&lt;/b&gt; 150.0 °C")), qPrintable(chip));
        QVERIFY(!chip.contains(QStringLiteral("<b>")));
    }

    // An edit the file cannot take is not offered, and the detail says why where the fields are.
    void editsOfferedOnlyWhereSaved_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("editable");
        QTest::newRow("own log") << "/x/a.ktlog" << true;
        QTest::newRow("imported Artisan file") << "/x/a.alog" << false;
        QTest::newRow("another name") << "/x/a.KTLOG" << false;
    }
    // The decision rests on the path alone, and the extension is matched by case: .ktlog can be
    // edited, .KTLOG cannot. No file exists at these paths; open_log takes the log it is given and
    // does not read the path.
    void editsOfferedOnlyWhereSaved() {
        QFETCH(QString, path);
        QFETCH(bool, editable);
        LogDetail d;
        d.open_log(path.toStdString(), roast(1.7e9, QStringLiteral("t")));
        QCOMPARE(d.title_edit->isReadOnly(), !editable);
        QCOMPARE(d.coffee_edit->isReadOnly(), !editable);
        QCOMPARE(d.notes->isReadOnly(), !editable);
        QCOMPARE(d.save_btn->isEnabled(), editable);
        // isHidden reports whether the note was explicitly hidden, which works without showing the
        // detail on screen.
        QCOMPARE(d.read_only_note->isHidden(), editable);
        // A log opened after an imported one is editable again.
        d.open_log("/x/b.ktlog", roast(1.7e9, QStringLiteral("u")));
        QVERIFY(!d.title_edit->isReadOnly() && d.save_btn->isEnabled() && d.read_only_note->isHidden());
    }

    // The detail does not write files itself. It emits saveRequested with an edited copy and the
    // path, and waits for the receiver to answer with save_completed or save_failed. Only then may
    // the open log, the heading and the listing change.
    void saveSendsEditedCopyAndReopens() {
        Fixture f;
        write_log(f.roasts() / "a.ktlog", roast(1.7e9, QStringLiteral("A")));
        f.open();
        QVERIFY(f.screen->open_detail(path_text(f.roasts() / "a.ktlog")));
        LogDetail* d = f.screen->detail;
        d->title_edit->setText(QStringLiteral("  New title "));
        d->notes->setPlainText(QStringLiteral(" memo \n"));
        int calls = 0;
        connect(d, &LogDetail::saveRequested, d, [&](const RoastLog& log, const QString& p) {
            ++calls;
            // The title is trimmed, but the memo is kept to the letter, line break included.
            QCOMPARE(log.title, QStringLiteral("New title"));
            QCOMPARE(log.notes, QStringLiteral(" memo \n"));
            QCOMPARE(p, path_text(*d->path));
            QCOMPARE(d->entry->log.title, QStringLiteral("A"));   // the open log is untouched until the answer
            write_log(to_path(p), log);   // as the window's save does
            d->save_completed(log);
        });
        d->save_btn->click();
        QCOMPARE(calls, 1);
        QCOMPARE(d->save_status->text(), QStringLiteral("저장됨"));
        QVERIFY(d->heading->text().startsWith(QStringLiteral("New title · ")));
        // The listing's search finds the saved texts at once, and no longer the old title, without a reload.
        const int scans = f.screen->scans_started;
        // The first element is written out as a std::pair so that the type of the list can be
        // deduced; the braces after it convert to that type.
        for (const auto& [query, found] : {std::pair{"New title", true}, {"memo", true}, {"A", false}}) {
            f.screen->search->setText(QString::fromUtf8(query));
            f.screen->apply_filters();
            QCOMPARE(f.screen->count->text().startsWith(QStringLiteral("1 / 1")), found);
        }
        QCOMPARE(f.screen->scans_started, scans);
        // The failure text is shown exactly as the receiver passes it.
        d->save_failed(QStringLiteral("저장 실패 · x"));
        QCOMPARE(d->save_status->text(), QStringLiteral("저장 실패 · x"));
    }

    // Leaving the page with title, coffee or memo typed and not saved asks first; what the question decides
    // happens to the edits and to the leave.
    void leavingThePageAsksAboutTypedEdits_data() {
        QTest::addColumn<QString>("field");     // "", "title", "coffee", "notes"
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("answer");    // the button pressed; empty: no question expected
        QTest::addColumn<bool>("save_works");
        QTest::addColumn<bool>("left");
        QTest::newRow("nothing typed") << "" << "" << "" << true << true;
        // The title is compared after trimming, so "  A " equals the stored "A" and no question is
        // asked.
        QTest::newRow("blanks around the title") << "title" << "  A " << "" << true << true;
        QTest::newRow("title, keep editing") << "title" << "B" << "계속 편집" << true << false;
        QTest::newRow("coffee, discard") << "coffee" << "Sidamo" << "버리고 전환" << true << true;
        QTest::newRow("memo, save") << "notes" << "memo" << "저장 후 전환" << true << true;
        QTest::newRow("memo, save fails") << "notes" << "memo" << "저장 후 전환" << false << false;
    }
    // Each case types into one field at most, presses back and follows the result: whether the box
    // appeared, whether backRequested was emitted, and what became of the typed text. A failed
    // save has to count as staying, or the text would be lost.
    void leavingThePageAsksAboutTypedEdits() {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, answer);
        QFETCH(bool, save_works);
        QFETCH(bool, left);
        Fixture f;
        write_log(f.roasts() / "a.ktlog", roast(1.7e9, QStringLiteral("A")));
        f.open();
        QVERIFY(f.screen->open_detail(path_text(f.roasts() / "a.ktlog")));
        LogDetail* d = f.screen->detail;
        if (field == QLatin1String("title")) d->title_edit->setText(typed);
        if (field == QLatin1String("coffee")) d->coffee_edit->setText(typed);
        if (field == QLatin1String("notes")) d->notes->setPlainText(typed);
        QCOMPARE(d->has_unsaved_edits(), !answer.isEmpty());
        std::optional<RoastLog> saved;
        // The receiver answers within the signal, without touching the file, so the result of the
        // save is known before the click returns.
        connect(d, &LogDetail::saveRequested, d, [&](const RoastLog& log, const QString&) {
            if (!save_works) return d->save_failed(QStringLiteral("저장 실패 · x"));
            saved = log;
            d->save_completed(log);
        });
        QSignalSpy back(f.screen.get(), &AnalysisScreen::backRequested);
        // Set up before the click, as the click does not return while the question is open. The
        // texts it collects show how many boxes appeared.
        kt::test::BoxAnswerer box(answer);
        f.screen->back_btn->click();
        QCOMPARE(box.texts.size(), answer.isEmpty() ? 0 : 1);
        QCOMPARE(back.size(), left ? 1 : 0);
        QCOMPARE(saved.has_value(), answer == QStringLiteral("저장 후 전환") && save_works);
        if (saved) QCOMPARE(saved->notes, typed);
        // Kept as typed while the operator stays; shown as stored once discarded or saved.
        QCOMPARE(d->has_unsaved_edits(), !answer.isEmpty() && !left);
        if (answer == QStringLiteral("버리고 전환")) QCOMPARE(d->coffee_edit->text(), QStringLiteral("Guji"));
    }

    void csvBytes() {
        Fixture f;
        write_log(f.roasts() / "a.ktlog", roast(1.7e9, QStringLiteral("A")));
        f.open();
        QVERIFY(f.screen->open_detail(path_text(f.roasts() / "a.ktlog")));
        const auto out = f.root() / "out.csv";
        f.screen->detail->export_csv(out);
        QFile file(path_text(out));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The export starts with the UTF-8 byte order mark, directly followed by the header.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF" "time_s,"));
        QVERIFY(!bytes.contains('\r'));
        // One header line and 621 samples, each ended by a line feed, make 622. A carriage return
        // would show that line ends had been translated for the platform.
        QCOMPARE(bytes.count('\n'), 622);
        QVERIFY(f.screen->detail->message->text().startsWith(QStringLiteral("CSV 저장: ")));
        // An export into a folder that does not exist fails with a message and must not create
        // that folder.
        f.screen->detail->export_csv(f.root() / "missing" / "out.csv");
        QVERIFY(f.screen->detail->message->text().startsWith(QStringLiteral("CSV 저장 실패: ")));
        QVERIFY(!std::filesystem::exists(f.root() / "missing"));

        // An export that fails on its way leaves the file it would replace as it was.
        write_file_atomic(out, "kept");
        // The hook runs between writing the temporary file and renaming it. Removing the temporary
        // file makes the rename fail at the last step, when the data has already been written.
        set_before_rename_hook([](const std::filesystem::path& tmp, const std::filesystem::path&) {
            std::filesystem::remove(tmp);
        });
        f.screen->detail->export_csv(out);
        // The hook is global, so it is cleared straight after the export; otherwise later atomic
        // writes would fail too.
        set_before_rename_hook({});
        QVERIFY(f.screen->detail->message->text().startsWith(QStringLiteral("CSV 저장 실패: ")));
        QCOMPARE(read_file(out), std::string("kept"));
    }
};
KT_TEST_CLASS(AnalysisDetailTest)

class AnalysisCompareTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Two logs share the file name same.ktlog, so neither a name nor a position is enough to
    // remember the base. The choice has to follow the log itself when another is removed.
    void sameNamedBaseKeepsPosition() {
        Fixture f;
        write_log(f.roasts() / "same.ktlog", roast(1.7e9, QStringLiteral("A"), 0.18));
        std::filesystem::create_directories(f.root() / "other");
        write_log(f.root() / "other" / "same.ktlog", roast(1.7e9, QStringLiteral("B"), 0.20));
        write_log(f.roasts() / "third.ktlog", roast(1.7e9, QStringLiteral("C"), 0.19));
        f.open();
        QVERIFY(f.screen->add_log(path_text(f.roasts() / "same.ktlog")));
        QVERIFY(f.screen->add_log(path_text(f.root() / "other" / "same.ktlog")));
        QVERIFY(f.screen->add_log(path_text(f.roasts() / "third.ktlog")));
        f.screen->base_choice->setCurrentIndex(1);
        f.screen->refresh();
        // Compared by address: base() points into `entries`, so it must be used again after a
        // change, not kept across one.
        QCOMPARE(f.screen->base(), &f.screen->entries[1]);
        QCOMPARE(f.screen->compare_table->item(1, 9)->text(), QStringLiteral("기준"));
        // Drop BT: 100 + 610 * 0.20 = 222 for the base; the first log is 12.2 lower.
        QCOMPARE(f.screen->compare_table->item(0, 13)->text(), QStringLiteral("−12.2"));
        QVERIFY(f.screen->base_choice->itemText(0) != f.screen->base_choice->itemText(1));
        // Unticking the log before it keeps the chosen log as the base, now at position 0.
        f.screen->apply_filters();
        bool unticked = false;
        for (int i = 0; i < f.screen->listing->count(); ++i) {
            QListWidgetItem* item = f.screen->listing->item(i);
            // Exactly one row is unticked. After that the first selected path is the log in
            // other/, which is outside the scanned folder and has no row here, so the loop finds
            // no second match.
            if (item->data(Qt::UserRole).toString() == f.screen->_selected_paths[0]) {
                item->setCheckState(Qt::Unchecked);
                unticked = true;
            }
        }
        QVERIFY(unticked);
        QCOMPARE(int(f.screen->entries.size()), 2);
        QCOMPARE(f.screen->base()->log.title, QStringLiteral("B"));
        QCOMPARE(f.screen->compare_table->item(0, 9)->text(), QStringLiteral("기준"));
    }

    // Logs 1, 3 and 5 lack a first crack. Six logs are accepted and the seventh is refused with a
    // message.
    void limitAndAlignment() {
        Fixture f;
        for (int i = 0; i < 7; ++i) {
            RoastLog log = roast(1.7e9 + i, QStringLiteral("L"));
            if (i % 2) log.events.erase(RoastEvent::FC_START);
            write_log(f.roasts() / ("l" + std::to_string(i) + ".ktlog"), log);
        }
        f.open();
        for (int i = 0; i < 6; ++i) QVERIFY(f.screen->add_log(path_text(f.roasts() / ("l" + std::to_string(i) + ".ktlog"))));
        QVERIFY(!f.screen->add_log(path_text(f.roasts() / "l6.ktlog")));
        QVERIFY(f.screen->status->text().startsWith(QStringLiteral("최대 6개")));
        // `entries` and `_selected_paths` run in parallel, so both are shortened together, and
        // refresh() then brings the widgets in line. Logs 0 to 3 remain.
        while (f.screen->entries.size() > 4) {
            f.screen->entries.pop_back();
            f.screen->_selected_paths.pop_back();
        }
        f.screen->refresh();
        // Two of the four lack a first crack.
        auto* fcs = f.screen->findChild<ToggleGroup*>();
        QVERIFY(fcs);
        // Aligning on first crack needs that event in each log, so logs 1 and 3 are taken out of
        // the comparison, and the status line tells how many.
        fcs->button(QStringLiteral("fcs"))->click();
        QCOMPARE(int(f.screen->entries.size()), 2);
        QCOMPARE(f.screen->status->text(), QStringLiteral("1차팝이 없는 2개는 1차팝 기준 비교에서 뺐습니다."));
    }

    // A name of blanks counts as empty. The refusal has to come before anything is written: no
    // signal, no file in the profile folder, and the reason in the status line.
    void blankReferenceNameWritesNothing() {
        Fixture f;
        write_log(f.roasts() / "a.ktlog", roast(1.7e9, QStringLiteral("A")));
        f.open();
        QSignalSpy saved(f.screen.get(), &AnalysisScreen::referenceSaved);
        f.screen->save_reference(roast(1.7e9, QStringLiteral("A")), QStringLiteral("   "));
        QCOMPARE(f.screen->status->text(), QStringLiteral("저장하지 못했습니다: 기준 프로파일 이름을 입력하세요"));
        QCOMPARE(saved.count(), 0);
        QVERIFY(std::filesystem::is_empty(f.root() / "profiles"));
    }
};
KT_TEST_CLASS(AnalysisCompareTest)

class ComparePlotsTest : public QObject {
    Q_OBJECT
    // The curves drawn in one area, in drawing order.
    static std::vector<QCPGraph*> curves(AnalysisScreen& s, QCPAxisRect* area) {
        // The areas share one plot, so graphs are picked by the area their key axis belongs to.
        // The pointers are good only until the next redraw; tests ask again after a change.
        std::vector<QCPGraph*> out;
        for (int i = 0; i < s.plots->plot()->graphCount(); ++i)
            if (s.plots->plot()->graph(i)->keyAxis()->axisRect() == area) out.push_back(s.plots->plot()->graph(i));
        return out;
    }
    static QCPRange yrange(QCPAxisRect* area) { return area->axis(QCPAxis::atLeft)->range(); }

private Q_SLOTS:
    // Runs before each test, so a theme left by the previous one, even one that failed halfway,
    // cannot change the line widths and colours compared here.
    void init() { theme::apply("dark"); }
    void cleanupTestCase() { theme::apply("dark"); }

    void emptyComparison() {
        Fixture f;
        write_log(f.roasts() / "a.ktlog", roast(1.7e9, QStringLiteral("A")));
        f.open();
        QVERIFY(f.screen->add_log(path_text(f.roasts() / "a.ktlog")));
        // Adds a log and then removes it behind the screen's back, so that refresh() has to clear
        // curves, legend and buttons that were in use and return the axes to their default ranges.
        f.screen->entries.clear();
        f.screen->_selected_paths.clear();
        f.screen->refresh();
        QCOMPARE(f.screen->plots->plot()->graphCount(), 0);
        QCOMPARE(yrange(f.screen->plots->bt).lower, 50.0);
        QCOMPARE(yrange(f.screen->plots->bt).upper, 250.0);
        QCOMPARE(yrange(f.screen->plots->ror).lower, 0.0);
        QCOMPARE(yrange(f.screen->plots->ror).upper, 30.0);
        QCOMPARE(f.screen->compare_table->height(), 82);
        QVERIFY(f.screen->legend->text().isEmpty());
        QVERIFY(!f.screen->save_reference_btn->isEnabled());
        QVERIFY(f.screen->aux_check->isHidden());
    }

    // BT from `low` rising by `rise` per sample; ET flat at `et`.
    void btRangeHasNoMargin_data() {
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("rise");
        QTest::addColumn<double>("et");
        QTest::addColumn<bool>("show_et");
        QTest::addColumn<double>("lo");
        QTest::addColumn<double>("hi");
        // The range is at least 50 to 250 and grows only when the readings need it. A lowest
        // sample of 30 gives a start of 20; a highest of 100 + 620 * 0.25 = 255 gives an end of
        // 265, each 10 degrees beyond the reading.
        QTest::newRow("inside 60..240") << 60.0 << 0.25 << 200.0 << false << 50.0 << 250.0;
        QTest::newRow("cold start") << 30.0 << 0.25 << 200.0 << false << 20.0 << 250.0;
        QTest::newRow("hot end") << 100.0 << 0.25 << 200.0 << false << 50.0 << 265.0;
        // ET at 300 lies far above the default range, but a curve that is not drawn must not
        // stretch the axis. Once shown, it raises the end to 310.
        QTest::newRow("ET hidden does not count") << 100.0 << 0.1 << 300.0 << false << 50.0 << 250.0;
        QTest::newRow("ET shown counts") << 100.0 << 0.1 << 300.0 << true << 50.0 << 310.0;
    }
    void btRangeHasNoMargin() {
        QFETCH(double, low);
        QFETCH(double, rise);
        QFETCH(double, et);
        QFETCH(bool, show_et);
        QFETCH(double, lo);
        QFETCH(double, hi);
        Fixture f;
        RoastLog log = roast(1.7e9, QStringLiteral("A"), rise);
        // Overwrites both curves of the standard roast, since roast() has a fixed start of 100 for
        // BT and a fixed 200 for ET.
        for (std::size_t i = 0; i < log.bt.size(); ++i) log.bt[i] = low + double(i) * rise, log.et[i] = et;
        write_log(f.roasts() / "a.ktlog", log);
        f.open();
        f.screen->et_check->setChecked(show_et);
        QVERIFY(f.screen->add_log(path_text(f.roasts() / "a.ktlog")));
        QCOMPARE(yrange(f.screen->plots->bt).lower, lo);
        QCOMPARE(yrange(f.screen->plots->bt).upper, hi);
        QCOMPARE(int(curves(*f.screen, f.screen->plots->bt).size()), show_et ? 2 : 1);
    }

    // The first log is the base by default and is drawn at 3.0, the others at 1.6. Rate-of-rise
    // curves use 0.8 of the width of their log.
    void curvesFollowBaseAndSpan() {
        Fixture f;
        write_log(f.roasts() / "a.ktlog", roast(1.7e9, QStringLiteral("A")));
        RoastLog noTp = roast(1.7e9 + 1, QStringLiteral("B"), 0.18, false);
        noTp.events.erase(RoastEvent::TP);
        write_log(f.roasts() / "b.ktlog", noTp);
        f.open();
        QVERIFY(f.screen->add_log(path_text(f.roasts() / "a.ktlog")));
        QVERIFY(f.screen->add_log(path_text(f.roasts() / "b.ktlog")));
        auto bt = curves(*f.screen, f.screen->plots->bt);
        QCOMPARE(int(bt.size()), 2);
        QCOMPARE(bt[0]->pen().widthF(), 3.0);
        QCOMPARE(bt[1]->pen().widthF(), 1.6);
        // CHARGE (index 10) to DROP (610) for the first; to the last sample (620) without DROP.
        QCOMPARE(bt[0]->data()->size(), 601);
        QCOMPARE(bt[0]->data()->begin()->key, 0.0);
        QCOMPARE(bt[1]->data()->size(), 611);
        auto ror = curves(*f.screen, f.screen->plots->ror);
        QCOMPARE(int(ror.size()), 2);
        QCOMPARE(ror[0]->pen().widthF(), 0.8 * 3.0);
        // The log without TP has no RoR values at all, so it cannot widen the range.
        for (auto it = ror[1]->data()->begin(); it != ror[1]->data()->end(); ++it) QVERIFY(std::isnan(it->value));
        QCOMPARE(yrange(f.screen->plots->ror).lower, 0.0);
        QCOMPARE(yrange(f.screen->plots->ror).upper, 30.0);
        // Another base thickens it instead, without recolouring.
        const QColor second = bt[1]->pen().color();
        f.screen->base_choice->setCurrentIndex(1);
        bt = curves(*f.screen, f.screen->plots->bt);
        QCOMPARE(bt[0]->pen().widthF(), 1.6);
        QCOMPARE(bt[1]->pen().widthF(), 3.0);
        QCOMPARE(bt[1]->pen().color(), second);
        QVERIFY(f.screen->legend->text().contains(QStringLiteral("b (기준)")));
    }

    // A device outage in the log: two empty samples, then 56 s without any. The centred rate of rise is
    // finite on the empty samples (its window reaches the readings around them), but it is drawn only where
    // BT is: no line across the outage in either area.
    void outageStaysAGap() {
        Fixture f;
        RoastLog log = roast(1.7e9, QStringLiteral("A"));
        // The empty samples are NaN, which the plot leaves as a break in the line. The rows
        // themselves stay, so they still take up positions in the curve.
        log.bt[200] = log.bt[201] = std::nan("");
        for (std::size_t i = 202; i < log.timex.size(); ++i) log.timex[i] += 56.0;
        write_log(f.roasts() / "a.ktlog", log);
        f.open();
        QVERIFY(f.screen->add_log(path_text(f.roasts() / "a.ktlog")));
        const auto bt = curves(*f.screen, f.screen->plots->bt), ror = curves(*f.screen, f.screen->plots->ror);
        QCOMPARE(int(ror.size()), 1);
        // The curve starts at CHARGE, index 10 of the log, so log row 200 is point 190 of the
        // graph.
        auto value = [](QCPGraph* g, int row) { return (g->data()->begin() + (row - 10))->value; };
        // Row 199 is the last reading before the outage and 202 the first after it: the gap must
        // not swallow its neighbours.
        for (int row : {199, 202, 300}) {
            QVERIFY(std::isfinite(value(bt[0], row)));
            QVERIFY(std::isfinite(value(ror[0], row)));
        }
        for (int row : {200, 201}) {
            QVERIFY(std::isnan(value(bt[0], row)));
            QVERIFY2(std::isnan(value(ror[0], row)), qPrintable(QString::number(value(ror[0], row))));
        }
    }

    // Control records hold a sample index, the control and a percentage. The area is hidden until
    // its box is ticked, and a hidden area holds no curves.
    void controlStepsAndArea() {
        Fixture f;
        RoastLog log = roast(1.7e9, QStringLiteral("A"));
        log.controls = {{5, Control::HEAT, 80.0}, {100, Control::HEAT, 60.0}, {615, Control::HEAT, 10.0},
                        {20, Control::AIR, 30.0}};
        write_log(f.roasts() / "a.ktlog", log);
        f.open();
        // Before a log is chosen, every area's time axis spans a roast's 0:00-10:00.
        for (QCPAxisRect* area : {f.screen->plots->bt, f.screen->plots->ror, f.screen->plots->controls})
            QCOMPARE(area->axis(QCPAxis::atBottom)->range(), QCPRange(0.0, 600.0));
        QVERIFY(f.screen->add_log(path_text(f.roasts() / "a.ktlog")));
        QVERIFY(!f.screen->plots->controls_visible());
        QVERIFY(f.screen->plots->ror->axis(QCPAxis::atBottom)->tickLabels());
        QVERIFY(curves(*f.screen, f.screen->plots->controls).empty());
        f.screen->controls_check->setChecked(true);
        QVERIFY(f.screen->plots->controls_visible());
        // The time labels belong to the lowest visible area, so they leave the rate-of-rise area
        // when the control area appears below it.
        QVERIFY(!f.screen->plots->ror->axis(QCPAxis::atBottom)->tickLabels());
        QCOMPARE(yrange(f.screen->plots->controls).lower, -2.0);
        QCOMPARE(yrange(f.screen->plots->controls).upper, 102.0);
        auto steps = curves(*f.screen, f.screen->plots->controls);
        QCOMPARE(int(steps.size()), 2);   // heat and air; no drum records
        // Heat: before CHARGE at a negative time, the change at 100, the one after DROP left out, held to DROP.
        std::vector<std::pair<double, double>> heat;
        for (auto it = steps[0]->data()->begin(); it != steps[0]->data()->end(); ++it) heat.push_back({it->key, it->value});
        // Index 5 is 5 - 10 = -5 s and index 100 is 90 s. The record at 615 lies after DROP at 610
        // and is left out; a last point at 600 s repeats 60 so that the step line reaches DROP
        // instead of ending at 90 s.
        const std::vector<std::pair<double, double>> want{{-5.0, 80.0}, {90.0, 60.0}, {600.0, 60.0}};
        QCOMPARE(heat, want);
        // With this style a value holds until the next change, as a control does; a straight line
        // would suggest a gradual move.
        QCOMPARE(steps[0]->lineStyle(), QCPGraph::lsStepLeft);
        QCOMPARE(steps[1]->pen().style(), Qt::DashLine);
    }

    // The legend is markup, unlike the plain-text labels of the detail, so both the file name and
    // the label of the extra temperature have to be escaped there.
    void legendEscapesFileTexts() {
        Fixture f;
        RoastLog log = roast(1.7e9, QStringLiteral("A"));
        log.aux_temp = std::vector<double>(log.bt.size(), 150.0);
        log.aux_temp_label = QStringLiteral("<i>probe</i>");
        write_log(f.roasts() / "x<b>y.ktlog", log);
        f.open();
        QVERIFY(f.screen->add_log(path_text(f.roasts() / "x<b>y.ktlog")));
        const QString html = f.screen->legend->text();
        QVERIFY2(html.contains(QStringLiteral("x&lt;b&gt;y")), qPrintable(html));
        QVERIFY2(html.contains(QStringLiteral("&lt;i&gt;probe&lt;/i&gt; · x&lt;b&gt;y")), qPrintable(html));
        QVERIFY(!html.contains(QStringLiteral("<b>")) && !html.contains(QStringLiteral("<i>")));
        QVERIFY(!f.screen->aux_check->isHidden());
        // BT and the extra temperature; ET is not drawn by default. Unticking the box has to
        // remove both the curve and its legend entry.
        QCOMPARE(int(curves(*f.screen, f.screen->plots->bt).size()), 2);
        f.screen->aux_check->setChecked(false);
        QCOMPARE(int(curves(*f.screen, f.screen->plots->bt).size()), 1);
        QVERIFY(!f.screen->legend->text().contains(QStringLiteral("probe")));
    }

    void highContrastWidensLinesAndGrid() {
        Fixture f;
        write_log(f.roasts() / "a.ktlog", roast(1.7e9, QStringLiteral("A")));
        f.open();
        QVERIFY(f.screen->add_log(path_text(f.roasts() / "a.ktlog")));
        QVERIFY(std::abs(f.screen->plots->bt->axis(QCPAxis::atLeft)->grid()->pen().color().alphaF() - 0.12) < 0.01);
        // The theme changes while the screen is open, and the plots must follow without a reload.
        // The base line grows from 3.0 to 4.5 and the grid's opacity from 0.12 to 0.22.
        theme::apply("high_contrast");
        QCOMPARE(curves(*f.screen, f.screen->plots->bt)[0]->pen().widthF(), 4.5);
        QVERIFY(std::abs(f.screen->plots->bt->axis(QCPAxis::atLeft)->grid()->pen().color().alphaF() - 0.22) < 0.01);
        // A pixel close to the corner lies outside the plotted areas, so it shows the background
        // of the plot in the new theme.
        QCOMPARE(f.screen->plots->plot()->grab().toImage().pixelColor(2, 2), theme::qcolor(theme::color(QStringLiteral("SURFACE"))));
    }
};
KT_TEST_CLASS(ComparePlotsTest)

class DetailUnitsTest : public QObject {
    Q_OBJECT
    QTemporaryDir _catalog;

private Q_SLOTS:
    // A copy of the shipped catalog whose simulator heat runs 0..60 Hz.
    void initTestCase() {
        // The order matters: copy the catalog, change the simulator entry, rebuild the index from
        // the changed entries, and only then switch to the copy. The shipped files are read but
        // never written.
        install_catalog_hooks();
        const auto from = catalog_dir();
        const auto to = to_path(_catalog.path());
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        const auto sim = to / "entries" / "simulator.json";
        QFile in(path_text(sim));
        QVERIFY(in.open(QIODevice::ReadOnly));
        Json entry = Json::parse(in.readAll().toStdString());
        // Each file is closed before the next step. This one is about to be overwritten, and the
        // written ones have to reach the disk before the catalog code reads them back.
        in.close();
        entry["controls"]["heat"]["raw_max"] = 60.0;
        entry["controls"]["heat"]["unit"] = "Hz";
        QFile out(path_text(sim));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QByteArray::fromStdString(entry.dump(2)));
        out.close();
        QFile index(path_text(to / "index.json"));
        QVERIFY(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The index is computed from the entries folder after the edit, so that it describes the
        // changed simulator and not the shipped one.
        index.write(QByteArray::fromStdString(catalog_index_text(index_for(read_catalog_folder(to / "entries")))));
        index.close();
        set_catalog_dir(to);
        QVERIFY(catalog_entry("simulator").has_value());
    }
    // Removes the override, because the catalog folder is shared by the whole process and the
    // temporary copy disappears with this object.
    void cleanupTestCase() { set_catalog_dir(std::nullopt); }

    void controlRowUnits_data() {
        QTest::addColumn<int>("revision");   // the log's catalog revision, less the shipped entry's
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("physical");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("unit");
        // Heat at 50% on a range of 0 to 60 Hz is 30 Hz. The physical unit is used only when the
        // log's catalog revision equals the current one, the control was written by the app, and
        // the origin of the record is known; the following cases break one of these each and fall
        // back to percent.
        QTest::newRow("same revision, written both sides") << 0 << "app_write" << "auto_step" << false << "30" << "Hz";
        QTest::newRow("other revision") << 1 << "app_write" << "auto_step" << false << "50" << "%";
        QTest::newRow("older revision") << -1 << "app_write" << "auto_step" << false << "50" << "%";
        QTest::newRow("not written then") << 0 << "device_manual" << "auto_step" << false << "50" << "%";
        QTest::newRow("legacy origin") << 0 << "app_write" << "legacy_unknown" << false << "50" << "%";
        // A value read off the machine by hand replaces the computed one, even where a conversion
        // to Hz would be possible.
        QTest::newRow("hand reading wins") << 0 << "app_write" << "auto_step" << true << "7" << "단계";
    }
    void controlRowUnits() {
        QFETCH(int, revision);
        const auto entry = catalog_entry("simulator");
        QVERIFY(entry);
        // The table holds offsets, so the test keeps working when the revision of the shipped
        // entry goes up.
        revision += int(entry->revision());
        QFETCH(QString, logged);
        QFETCH(QString, origin);
        QFETCH(bool, physical);
        QFETCH(QString, number);
        QFETCH(QString, unit);
        RoastLog log = roast(1.7e9, QStringLiteral("A"));
        log.catalog_id = QStringLiteral("simulator");
        log.catalog_revision = revision;
        log.device_capabilities = Json{{"controls", {{"heat", u8(logged)}}}};
        // The record sits at index 100, which is roast time 90 s, so the hover at 200 s below
        // falls after it. The hand reading uses the same index and so belongs to the same table
        // row.
        ControlChange c{100, Control::HEAT, 50.0};
        c.origin = u8(origin);
        log.controls = {c};
        if (physical) log.physical_controls = {{100, Control::HEAT, 7.0, QStringLiteral("단계"), std::nullopt}};
        LogDetail d;
        d.open_log("/x/a.ktlog", log);
        QCOMPARE(d.control_table->rowCount(), 1);
        QCOMPARE(d.control_table->item(0, 2)->text(), number);
        QCOMPARE(d.control_table->item(0, 3)->text(), unit);
        // The hover read-out after the change speaks the same unit.
        Q_EMIT d.graph->hovered(200.0);
        // Both spellings are accepted, with and without a space between number and unit.
        QVERIFY2(d.graph->cursor_info()->contains(number + QStringLiteral(" ") + unit) ||
                     d.graph->cursor_info()->contains(number + unit),
                 qPrintable(*d.graph->cursor_info()));
    }
};
KT_TEST_CLASS(DetailUnitsTest)

#include "tst_analysis_screen.moc"
