// The analysis page comparing two logs on the smallest screens planned for, in both languages: the compare
// bar whole (its alignment choice, base choice and save button) and nothing outside the window.
#include "support/test_main.h"
#include "ui/kit/layout_check.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/compare_plots.h"
#include "ui/kit/theme.h"

#include <QComboBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

RoastLog roast(double epoch, const QString& title)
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
    void initTestCase() { theme::Fonts::init(); }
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
        write_log(root / "roasts" / "a.ktlog", roast(1.7e9, QStringLiteral("Ethiopia Guji natural")));
        write_log(root / "roasts" / "b.ktlog", roast(1.7e9 + 3600, QStringLiteral("Kenya AA")));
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
        // The base choice keeps room for a log's name.
        QVERIFY(screen.base_choice->width() >= 160);
        QVERIFY(screen.save_reference_btn->width() >= screen.save_reference_btn->sizeHint().width());
        // The plot keeps its own height and ends above the comparison table, rather than sinking under it.
        QVERIFY2(screen.plots->height() >= screen.plots->minimumHeight(), qPrintable(QString::number(screen.plots->height())));
        QVERIFY(screen.plots->mapTo(&screen, QPoint(0, screen.plots->height())).y()
                < screen.compare_table->mapTo(&screen, QPoint(0, 0)).y());
    }
};
KT_TEST_CLASS(AnalysisNarrowTest)

#include "tst_analysis_narrow.moc"
