#include "support/test_main.h"

#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;

namespace {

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
    log.weight_in_g = 600.0;
    log.weight_out_g = 510.0;
    log.roast_epoch = epoch;
    log.title = title;
    log.coffee_label = QStringLiteral("Guji");
    return log;
}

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
    void make(int n, const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        for (int i = 0; i < n; ++i)
            write_log(folder / ("r" + std::to_string(1000 + i) + ".ktlog"), roast(1.7e9 + i * 3600.0, QStringLiteral("t")));
    }
    void open() {
        screen = std::make_unique<AnalysisScreen>(roasts(), *library, nullptr, root() / "data");
        settle();
    }
    void settle() { QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 20000); }
    int log_items() const {
        int n = 0;
        for (int i = 0; i < screen->listing->count(); ++i)
            if (!screen->listing->item(i)->data(Qt::UserRole).toString().isEmpty()) ++n;
        return n;
    }
};

} // namespace

class AnalysisListingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void paging_data() {
        QTest::addColumn<int>("logs");
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("last_page_rows");
        QTest::newRow("100") << 100 << 1 << 100;
        QTest::newRow("101") << 101 << 2 << 1;
        QTest::newRow("none") << 0 << 1 << 0;
    }
    void paging() {
        QFETCH(int, logs);
        QFETCH(int, pages);
        QFETCH(int, last_page_rows);
        Fixture f;
        f.make(logs, f.roasts());
        f.open();
        QCOMPARE(int(f.screen->metadata.size()), logs);
        QVERIFY(f.screen->count->text().endsWith(QStringLiteral("1/%1 페이지").arg(pages)));
        for (int i = 1; i < pages + 2; ++i) f.screen->next_btn->click();   // past the end stays on the last page
        QCOMPARE(f.log_items(), last_page_rows);
        QCOMPARE(f.screen->next_btn->isEnabled(), false);
        QCOMPARE(f.screen->prev_btn->isEnabled(), pages > 1);
        f.screen->apply_filters();
        QCOMPARE(f.screen->_page, 0);
    }

    void filters() {
        Fixture f;
        f.make(3, f.roasts());
        RoastLog other = roast(1.6e9, QStringLiteral("x"));
        other.coffee_label = QStringLiteral("KENYA AA");
        write_log(f.roasts() / "kenya.ktlog", other);
        f.open();
        f.screen->coffee->setText(QStringLiteral("  kenya "));
        f.screen->apply_filters();
        QCOMPARE(f.log_items(), 1);
        f.screen->coffee->clear();
        f.screen->source->setCurrentIndex(3);   // references only
        QCOMPARE(f.log_items(), 0);
        f.screen->source->setCurrentIndex(0);
        f.screen->dates->setChecked(true);
        f.screen->start_date->setDate(QDate(2030, 1, 2));
        f.screen->end_date->setDate(QDate(2030, 1, 1));
        QCOMPARE(f.log_items(), 0);
        QVERIFY(f.screen->count->text().startsWith(QStringLiteral("0 / 4개")));
    }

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
        QTRY_COMPARE(f.screen->scans_started, before + 1);
        f.settle();
        QCOMPARE(f.screen->scans_started, before + 1);
        QCOMPARE(int(f.screen->metadata.size()), 5);
        QVERIFY2(f.screen->import_summary->text().startsWith(QStringLiteral("불러옴 5개")), qPrintable(f.screen->import_summary->text()));
    }

    void cancelledImportKeepsCopies() {
        Fixture f;
        f.open();
        f.make(40, f.root() / "outside");
        QVERIFY(f.screen->import_paths({f.root() / "outside"}, true));
        f.screen->cancel_work();
        f.settle();
        QVERIFY(f.screen->import_summary->text().startsWith(QStringLiteral("취소됨 · ")));
        int copies = 0;
        for (auto& e : std::filesystem::directory_iterator(f.root() / "data" / "imported"))
            copies += e.path().extension() == ".ktlog";
        QCOMPARE(int(f.screen->metadata.size()), copies);
    }

    void malformedIndexFailsImportButListsFiles() {
        Fixture f;
        f.make(2, f.roasts());
        std::filesystem::create_directories(f.root() / "data" / "imported");
        QFile idx(path_text(f.root() / "data" / "imported" / "index.json"));
        QVERIFY(idx.open(QIODevice::WriteOnly));
        idx.write("{broken");
        idx.close();
        f.open();
        QCOMPARE(int(f.screen->metadata.size()), 2);
        f.make(1, f.root() / "outside");
        QVERIFY(f.screen->import_paths({f.root() / "outside"}, true));
        f.settle();
        QVERIFY2(f.screen->status->text().startsWith(QStringLiteral("기록 작업 실패: ")), qPrintable(f.screen->status->text()));
        QCOMPARE(int(f.screen->metadata.size()), 2);
    }

    void stopWithAndWithoutJob() {
        Fixture f;
        f.open();
        QVERIFY(f.screen->stop(0.0));
        const int scans = f.screen->scans_started;
        f.screen->reload();
        QCOMPARE(f.screen->scans_started, scans);
        QVERIFY(!f.screen->busy());
    }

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
    void failedOpenChangesNothing() {
        QFETCH(int, kind);
        Fixture f;
        write_log(f.roasts() / "good.ktlog", roast(1.7e9, QStringLiteral("Good")));
        RoastLog bad = roast(1.7e9 + 10, QStringLiteral("Bad"));
        bad.coffee_label = QStringLiteral("OTHER");
        if (kind == 0) bad.events.erase(RoastEvent::CHARGE), bad.events.erase(RoastEvent::TP), bad.events.erase(RoastEvent::FC_START), bad.events.erase(RoastEvent::DROP);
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
        QCOMPARE(path_text(*d->path), path_text(std::filesystem::canonical(f.roasts() / "good.ktlog")));
        QCOMPARE(d->heading->text(), heading);
        QCOMPARE(d->title_edit->text(), QStringLiteral("edited"));
        QCOMPARE(d->coffee_edit->text(), QStringLiteral("Guji"));
        QVERIFY(d->save_btn->isEnabled());
    }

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
            QCOMPARE(log.title, QStringLiteral("New title"));
            QCOMPARE(log.notes, QStringLiteral(" memo \n"));
            QCOMPARE(p, path_text(*d->path));
            QCOMPARE(d->entry->log.title, QStringLiteral("A"));   // the open log is untouched until the answer
            d->save_completed(log);
        });
        d->save_btn->click();
        QCOMPARE(calls, 1);
        QCOMPARE(d->save_status->text(), QStringLiteral("저장됨"));
        QVERIFY(d->heading->text().startsWith(QStringLiteral("New title · ")));
        d->save_failed(QStringLiteral("저장 실패 · x"));
        QCOMPARE(d->save_status->text(), QStringLiteral("저장 실패 · x"));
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
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF" "time_s,"));
        QVERIFY(!bytes.contains('\r'));
        QCOMPARE(bytes.count('\n'), 622);
        QVERIFY(f.screen->detail->message->text().startsWith(QStringLiteral("CSV 저장: ")));
        f.screen->detail->export_csv(f.root() / "missing" / "out.csv");
        QVERIFY(f.screen->detail->message->text().startsWith(QStringLiteral("CSV 저장 실패: ")));
    }
};
KT_TEST_CLASS(AnalysisDetailTest)

class AnalysisCompareTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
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
        QCOMPARE(f.screen->base(), &f.screen->entries[1]);
        QCOMPARE(f.screen->compare_table->item(1, 9)->text(), QStringLiteral("기준"));
        // Drop BT: 100 + 610 * 0.20 = 222 for the base; the first log is 12.2 lower.
        QCOMPARE(f.screen->compare_table->item(0, 13)->text(), QStringLiteral("−12.2"));
        QVERIFY(f.screen->base_choice->itemText(0) != f.screen->base_choice->itemText(1));
    }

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
        while (f.screen->entries.size() > 4) {
            f.screen->entries.pop_back();
            f.screen->_selected_paths.pop_back();
        }
        f.screen->refresh();
        // Two of the four lack a first crack.
        auto* fcs = f.screen->findChild<ToggleGroup*>();
        QVERIFY(fcs);
        fcs->button(QStringLiteral("fcs"))->click();
        QCOMPARE(int(f.screen->entries.size()), 2);
        QCOMPARE(f.screen->status->text(), QStringLiteral("1차팝이 없는 2개는 1차팝 기준 비교에서 뺐습니다."));
    }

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

#include "tst_analysis_screen.moc"
