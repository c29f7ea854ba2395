// The dashboard on the smallest screens planned for, in both languages, before and after a batch: nothing out
// of the window, no sideways scrolling, no label cut short.
#include "support/fixtures/catalog_fixtures.h"
#include "ui/kit/layout_check.h"
#include "support/test_main.h"

#include "core/i18n.h"
#include "catalog/catalog.h"
#include "ui/dashboard/control_screen.h"
#include "ui/kit/theme.h"

#include <QPushButton>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

RoastLog finished_log()
{
    RoastLog log;
    for (int i = 0; i <= 620; ++i) {
        log.timex.push_back(double(i));
        log.bt.push_back(100.0 + i * 0.18);
        log.et.push_back(140.0 + i * 0.18);
    }
    log.events[RoastEvent::CHARGE] = 10;
    log.events[RoastEvent::TP] = 60;
    log.events[RoastEvent::DRY_END] = 250;
    log.events[RoastEvent::FC_START] = 490;
    log.events[RoastEvent::DROP] = 610;
    log.weight_in_g = 1200.0;
    log.weight_out_g = 1020.0;
    log.agtron = 65.0;
    log.roast_epoch = 1.7e9;
    log.roast_id = QStringLiteral("a");
    log.title = QStringLiteral("Batch a");
    log.coffee_label = QStringLiteral("Guji");
    return log;
}

// Whether a widget can be seen without scrolling sideways: inside the window and, in a scroll area, inside
// its viewport horizontally.
bool reachable(QWidget* window, QWidget* w)
{
    if (!w->isVisibleTo(window)) return false;
    const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
    return r.left() >= 0 && r.right() < window->width();
}

} // namespace

class DashboardNarrowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        isolate_app_data();
        install_catalog_hooks();
        set_catalog_dir(std::nullopt);
        theme::Fonts::init();
    }
    void cleanup() { set_language(QStringLiteral("ko")); }

    void fits_the_window_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("after");
        for (const char* lang : {"ko", "en"})
            for (const QSize size : {QSize(1024, 768), QSize(1000, 600)})
                for (const bool after : {false, true})
                    QTest::addRow("%s %dx%d %s", lang, size.width(), size.height(), after ? "after a batch" : "empty")
                        << QString::fromLatin1(lang) << size << after;
    }
    void fits_the_window()
    {
        QFETCH(QString, lang);
        QFETCH(QSize, size);
        QFETCH(bool, after);
        set_language(lang);
        ControlScreen s({sim_profile("simulator", 2000.0)});
        if (after) QVERIFY(s.set_last_log(finished_log()));
        s.resize(size);
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        const QStringList faults = layout_faults(&s);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        for (KpiCard* k : s.kpis) QVERIFY2(reachable(&s, k), qPrintable(k->caption->text()));
        QVERIFY(reachable(&s, s.result_save_btn));
        QVERIFY(reachable(&s, s.pin_reference_btn));
        QVERIFY(reachable(&s, s.save_preset_btn));
    }
};
KT_TEST_CLASS(DashboardNarrowTest)

#include "tst_dashboard_narrow.moc"
