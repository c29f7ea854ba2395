// The analysis page comparing two logs on the smallest screens planned for, in both languages: the compare
// bar whole (its alignment choice, base choice and save button) and nothing outside the window.
#include "support/test_main.h"
#include "ui/kit/layout_check.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/compare_plots.h"
#include "ui/analysis/log_detail.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QFontMetrics>
#include <QListWidget>
#include <QTabBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

RoastLog narrow_roast(double epoch, const QString& title)
{
    RoastLog log;
    for (int i = 0; i <= 620; ++i) {
        log.timex.push_back(double(i));
        log.bt.push_back(100.0 + i * 0.18);
        log.et.push_back(200.0);
    }
    log.events[RoastEvent::CHARGE] = 10;
    log.events[RoastEvent::FC_START] = 490;
    log.events[RoastEvent::DROP] = 610;
    log.roast_epoch = epoch;
    log.title = title;
    return log;
}

} // namespace

class AnalysisNarrowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        theme::Fonts::init();
        theme::apply("dark");   // the program's own field and row heights
    }
    void cleanup() { set_language(QStringLiteral("ko")); }

    void compare_fits_the_window_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QSize>("size");
        for (const char* lang : {"ko", "en"})
            for (const QSize size : {QSize(1024, 768), QSize(1000, 600)})
                QTest::addRow("%s %dx%d", lang, size.width(), size.height()) << QString::fromLatin1(lang) << size;
    }
    void compare_fits_the_window()
    {
        QFETCH(QString, lang);
        QFETCH(QSize, size);
        set_language(lang);
        QTemporaryDir dir;
        const std::filesystem::path root = to_path(dir.path());
        std::filesystem::create_directories(root / "roasts");
        std::filesystem::create_directories(root / "profiles");
        write_log(root / "roasts" / "a.ktlog", narrow_roast(1.7e9, QStringLiteral("Ethiopia Guji natural")));
        write_log(root / "roasts" / "b.ktlog", narrow_roast(1.7e9 + 3600, QStringLiteral("Kenya AA")));
        ProfileLibrary library(root / "profiles");
        AnalysisScreen screen(root / "roasts", library, nullptr, root / "data");
        QTRY_VERIFY_WITH_TIMEOUT(!screen.busy(), 20000);
        QVERIFY(screen.add_log(path_text(root / "roasts" / "a.ktlog")));
        QVERIFY(screen.add_log(path_text(root / "roasts" / "b.ktlog")));
        screen.refresh();
        screen.tabs->setCurrentIndex(0);
        screen.resize(size);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        // The page fits the screen it is given; it does not grow past it to make room for its parts.
        QVERIFY2(screen.height() <= size.height() && screen.minimumSizeHint().height() <= size.height(),
                 qPrintable(QStringLiteral("%1 / %2").arg(screen.height()).arg(screen.minimumSizeHint().height())));
        const QStringList faults = layout_faults(&screen);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        // A 768 px window lists more than four logs at once: six rows on the page alone, five under the
        // window's status bar (row 0 is the source heading, rows of the theme's height).
        if (size.height() == 768) {
            const int rows = screen.listing->viewport()->height() / std::max(1, screen.listing->sizeHintForRow(1));
            QVERIFY2(rows >= 6, qPrintable(QString::number(rows)));
        }
        // The base choice keeps room for a log's name.
        QVERIFY(screen.base_choice->width() >= 160);
        QVERIFY(screen.save_reference_btn->width() >= screen.save_reference_btn->sizeHint().width());
        // The plot keeps its own height and ends above the comparison table, rather than sinking under it.
        QVERIFY2(screen.plots->height() >= screen.plots->minimumHeight(), qPrintable(QString::number(screen.plots->height())));
        QVERIFY(screen.plots->mapTo(&screen, QPoint(0, screen.plots->height())).y()
                < screen.compare_table->mapTo(&screen, QPoint(0, 0)).y());
        // Scrolled to its last figures, the table still names every row: in its name column, or in the row
        // header that stays while the figures scroll.
        ComparisonTable* table = screen.compare_table;
        table->horizontalScrollBar()->setValue(table->horizontalScrollBar()->maximum());
        QApplication::processEvents();
        for (int r = 0; r < table->rowCount(); ++r) {
            const QString name = table->item(r, 0)->text();
            const bool in_column = !table->isColumnHidden(0)
                                   && table->visualItemRect(table->item(r, 0)).intersected(table->viewport()->rect()).width() >= 100;
            const bool in_header = table->verticalHeader()->isVisible() && table->verticalHeader()->width() >= 80
                                   && table->verticalHeaderItem(r) && table->verticalHeaderItem(r)->text() == name;
            QVERIFY2(in_column || in_header, qPrintable(name));
        }
    }

    // One log opened in the detail on the smallest screens: the buttons over the graph, the side tabs, the
    // listing's rows and the event chips all whole.
    void detail_fits_the_window_data() { compare_fits_the_window_data(); }
    void detail_fits_the_window()
    {
        QFETCH(QString, lang);
        QFETCH(QSize, size);
        set_language(lang);
        theme::apply("dark");
        QTemporaryDir dir;
        const std::filesystem::path root = to_path(dir.path());
        std::filesystem::create_directories(root / "roasts");
        std::filesystem::create_directories(root / "profiles");
        RoastLog log = narrow_roast(1.7e9, QStringLiteral("Ethiopia Guji natural"));
        log.coffee_label = QStringLiteral("Ethiopia Guji natural G1");
        log.batch_prefix = QStringLiteral("KT-");
        log.batch_number = 1024;
        log.events[RoastEvent::TP] = 70;
        log.events[RoastEvent::DRY_END] = 250;
        log.events[RoastEvent::FC_END] = 530;
        log.events[RoastEvent::SC_START] = 570;
        log.auto_events = {RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::DROP};
        write_log(root / "roasts" / "20240101-101000_1024.ktlog", log);
        ProfileLibrary library(root / "profiles");
        AnalysisScreen screen(root / "roasts", library, nullptr, root / "data");
        QTRY_VERIFY_WITH_TIMEOUT(!screen.busy(), 20000);
        QVERIFY(screen.open_detail(path_text(root / "roasts" / "20240101-101000_1024.ktlog")));
        screen.resize(size);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QApplication::processEvents();
        QVERIFY(screen.detail->isVisibleTo(&screen));
        const QStringList faults = layout_faults(&screen);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        // Every side tab whole: the bar holds them all.
        QTabBar* side = screen.detail->panels->tabBar();
        QVERIFY2(side->sizeHint().width() <= side->width(), qPrintable(QStringLiteral("%1 of %2").arg(side->width()).arg(side->sizeHint().width())));
        // The listing's rows whole: each row as tall as its text needs at the row's width beside the check box,
        // where a row of fixed lines would end its longer line in "…".
        QListWidget* list = screen.listing;
        QVERIFY(list->count() >= 2);
        const QFontMetrics fm(list->font());
        for (int i = 0; i < list->count(); ++i) {
            const QRect shown = list->visualItemRect(list->item(i));
            const int room = shown.width() - (list->item(i)->flags() & Qt::ItemIsUserCheckable ? 40 : 12);
            const QRect needs = fm.boundingRect(QRect(0, 0, room, 10000), Qt::TextWordWrap, list->item(i)->text());
            QVERIFY2(needs.height() <= shown.height(),
                     qPrintable(list->item(i)->text() + QStringLiteral(": %1 of %2 px high").arg(shown.height()).arg(needs.height())));
        }
    }
};
KT_TEST_CLASS(AnalysisNarrowTest)

#include "tst_analysis_narrow.moc"
