// The dashboard on the smallest screens planned for, in both languages, before and after a batch: nothing out
// of the window, no sideways scrolling, no label cut short, no button caption clipped. The header carries its
// longest captions: a connected roaster with a long name on the fast simulator and a cloud with uploads waiting.
#include "support/fixtures/catalog_fixtures.h"
#include "ui/kit/layout_check.h"
#include "support/test_main.h"

#include "core/i18n.h"
#include "catalog/catalog.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/dashboard_header.h"
#include "ui/dashboard/queue_panel.h"
#include "ui/dashboard/batch_summary.h"
#include "ui/dashboard/dashboard_plan_card.h"
#include "ui/dashboard/result_form.h"
#include "ui/dashboard/roaster_picker.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QStackedWidget>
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
        theme::apply("dark");   // the application's style sheet sets the paddings and fonts the operator sees
    }
    void cleanup() { set_language(QStringLiteral("ko")); }

    void fits_the_window_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("after");
        QTest::addColumn<bool>("queue");
        for (const char* lang : {"ko", "en"})
            for (const QSize size : {QSize(1024, 768), QSize(1000, 600)}) {
                for (const bool after : {false, true})
                    QTest::addRow("%s %dx%d %s", lang, size.width(), size.height(), after ? "after a batch" : "empty")
                        << QString::fromLatin1(lang) << size << after << false;
                // On a low window the queue card is a tab of its own, looked at when chosen.
                QTest::addRow("%s %dx%d queue card", lang, size.width(), size.height())
                    << QString::fromLatin1(lang) << size << false << true;
            }
    }
    void fits_the_window()
    {
        QFETCH(QString, lang);
        QFETCH(QSize, size);
        QFETCH(bool, after);
        QFETCH(bool, queue);
        set_language(lang);
        QWidget window;
        QStackedWidget* stack = main_window_stack(window);
        const Json long_name{{"name", "Kalvo Torvela Simulator 12 kg"}};
        auto* screen = new ControlScreen({sim_profile("simulator", 2000.0, long_name)}, std::nullopt, nullptr, nullptr,
                                         nullptr, 20.0);
        ControlScreen& s = *screen;
        stack->addWidget(screen);
        s.set_connection(QStringLiteral("connected"), QString());
        s.set_cloud_status(QStringLiteral("offline"), {}, 2, 1);
        if (after) QVERIFY(s.set_last_log(finished_log()));
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(s.size(), size);
        if (queue) {
            if (s.tabs->tabBar()->isVisible()) s.tabs->setCurrentIndex(1);
            QVERIFY(s.queue_panel->isVisibleTo(&s));
            QVERIFY(s.queue_panel->start_btn->isVisibleTo(&s));
        }
        const QStringList faults = layout_faults(&s);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        if (queue && s.tabs->currentIndex() == 1) return;   // the summary's parts are on the other tab
        for (KpiCard* k : s.summary->kpis) QVERIFY2(reachable(&s, k), qPrintable(k->caption->text()));
        QVERIFY(reachable(&s, s.result_form->save_btn));
        QVERIFY(reachable(&s, s.summary->pin_reference_btn));
        QVERIFY(reachable(&s, s.summary->save_preset_btn));
    }

    // Tab from the schedule field goes on past the reference card into the batch summary, on a wide screen (the
    // summary's tab bar hidden) as on a low one, and every stop is a widget the operator sees.
    void tab_reaches_the_summary_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1920x1080") << QSize(1920, 1080);
        QTest::newRow("1024x768") << QSize(1024, 768);
    }
    void tab_reaches_the_summary()
    {
        QFETCH(QSize, size);
        QWidget window;
        QStackedWidget* stack = main_window_stack(window);
        auto* screen = new ControlScreen({sim_profile("simulator", 2000.0)}, std::nullopt, nullptr, nullptr, nullptr, 20.0);
        stack->addWidget(screen);
        QVERIFY(screen->set_last_log(finished_log()));
        window.resize(size);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        screen->plan_card->edit_schedule_btn->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(screen->plan_card->edit_schedule_btn->hasFocus());
        bool reached = false;
        QStringList unseen;
        for (int i = 0; i < 200 && !reached; ++i) {
            QWidget* from = QApplication::focusWidget();
            QTest::keyClick(from, Qt::Key_Tab);
            QWidget* at = QApplication::focusWidget();
            QVERIFY(at);
            if (!at->isVisible()) unseen << describe_widget(at);
            reached = screen->tabs->isAncestorOf(at) && at->isVisible();
        }
        QVERIFY2(unseen.isEmpty(), qPrintable(unseen.join(QLatin1Char('\n'))));
        QVERIFY(reached);

        // Once round from the start button: the roaster card in its place between the green coffee and
        // "+ add", and no stop on a scrolling column's frame, which shows no focus.
        screen->start_btn->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(screen->start_btn->hasFocus());
        QList<QWidget*> stops;
        for (int i = 0; i < 200; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* at = QApplication::focusWidget();
            QVERIFY(at);
            if (at == screen->start_btn || stops.contains(at)) break;
            stops << at;
        }
        QStringList frames;
        for (QWidget* w : stops)
            if (qobject_cast<QScrollArea*>(w)) frames << describe_widget(w);
        QVERIFY2(frames.isEmpty(), qPrintable(frames.join(QLatin1Char('\n'))));
        const auto at = [&](QWidget* w) { return stops.indexOf(w); };
        QWidget* roaster = screen->roasters->roaster_buttons.begin()->second;
        QVERIFY2(at(screen->coffee_name) < at(roaster) && at(roaster) < at(screen->roasters->add_roaster_btn),
                 qPrintable(QStringLiteral("%1 %2 %3").arg(at(screen->coffee_name)).arg(at(roaster))
                                .arg(at(screen->roasters->add_roaster_btn))));
    }

    // The header's connection caption takes the free width it has: one line on a wide screen, at most two in
    // the narrow header, whole in either.
    void connection_caption_lines_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("lines");   // at most
        for (const char* lang : {"ko", "en"})
            for (const auto& [size, lines] : {std::pair{QSize(1920, 1080), 1}, std::pair{QSize(1440, 900), 1},
                                              std::pair{QSize(1024, 768), 2}})
                QTest::addRow("%s %dx%d", lang, size.width(), size.height()) << QString::fromLatin1(lang) << size << lines;
    }
    void connection_caption_lines()
    {
        QFETCH(QString, lang);
        QFETCH(QSize, size);
        QFETCH(int, lines);
        set_language(lang);
        QWidget window;
        QStackedWidget* stack = main_window_stack(window);
        auto* screen = new ControlScreen({sim_profile("simulator", 2000.0, Json{{"name", "Kalvo Torvela Simulator 12 kg"}})},
                                         std::nullopt, nullptr, nullptr, nullptr, 20.0);
        stack->addWidget(screen);
        screen->set_connection(QStringLiteral("connected"), QString());
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QApplication::processEvents();
        ElidedLabel* label = screen->header->connection_label;
        QVERIFY(!label->elided());
        const int line = QFontMetrics(label->font()).lineSpacing();
        QVERIFY2(label->heightForWidth(label->width()) < (lines + 1) * line,
                 qPrintable(QStringLiteral("%1 px high at %2 px wide, %3 px a line")
                                .arg(label->heightForWidth(label->width())).arg(label->width()).arg(line)));
    }
};
KT_TEST_CLASS(DashboardNarrowTest)

#include "tst_dashboard_narrow.moc"
