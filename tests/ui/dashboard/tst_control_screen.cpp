/*
 * Drives ControlScreen objects through their widgets and public methods, and checks the load, the
 * plan card, the start gating and the emitted signals. One test class covers selection and layout,
 * one the automatic plan with its adjustments, and one the values handed over when a batch or
 * queue starts. Each class first isolates the application data and installs the catalog hooks,
 * then every test builds its own screen. Tests write the public adjust member directly, so a
 * refresh_plan or another recalculating call has to follow before the card is read. Theme and
 * language are shared by the whole process and outlive a single test.
 */
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"

#include "core/i18n.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "engine/roast_presets.h"
#include "catalog/catalog.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/dashboard_header.h"
#include "ui/dashboard/level_load_inputs.h"
#include "ui/dashboard/roaster_picker.h"
#include "ui/graph/roast_graph.h"
#include "ui/dashboard/queue_panel.h"
#include "ui/dashboard/batch_summary.h"
#include "ui/dashboard/dashboard_plan_card.h"
#include "ui/dashboard/result_form.h"
#include "ui/kit/theme.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// The order matters: a new screen selects the first profile, and falls back to the first one when
// the current roaster disappears. The limits of 1,000, 3,000 and 15,000 g are the basis of the
// gram values expected below.
std::vector<RoasterProfile> roasters()
{
    return {sim_profile("simulator", 1000.0), sim_profile("mid", 3000.0), sim_profile("big", 15000.0),
            unlisted_profile("odd", 1000.0)};
}

// Arguments left empty mean that the step does not touch that control; the plan table then shows
// the cell as kept.
ControlStep row(StepTrigger t, std::optional<std::int64_t> bt = std::nullopt, std::optional<int> heat = std::nullopt,
                std::optional<int> air = std::nullopt, std::optional<int> drum = std::nullopt,
                std::optional<std::int64_t> pause = std::nullopt)
{
    return ControlStep(t, bt, heat, air, drum, pause);
}

// A cell without an item reads as an empty string, so a missing cell fails the comparison instead
// of dereferencing null.
QString cell(QTableWidget* t, int r, int c) { return t->item(r, c) ? t->item(r, c)->text() : QString(); }

} // namespace

// Roaster, level and load, with the queue card's quantity coupled to the load.
class DashboardSelectionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the tests of this class. The data folder must be redirected before the
    // first screen is built, because a screen without a roasts folder keeps its presets under the
    // application data folder.
    void initTestCase() { isolate_app_data(); install_catalog_hooks(); set_catalog_dir(std::nullopt); }

    void construction()
    {
        ControlScreen s(roasters());
        QCOMPARE(s.profile->id(), std::string("simulator"));
        // A new screen starts at 50 % of the first roaster's maximum: half of 1,000 g.
        QCOMPARE(s.load_g(), 500.0);
        QCOMPARE(s.inputs->load_slider->value(), 50);
        QCOMPARE(s.queue_panel->quantity().first, 1.5);  // 500 g × 3 batches
        QCOMPARE(int(s.roasters->roaster_buttons.size()), 4);
        QVERIFY(s.roasters->roaster_buttons.at("simulator")->isChecked());
        QVERIFY(s.roasters->roaster_buttons.at("odd")->text().contains(QStringLiteral("\n목록 외 기기")));
        QVERIFY(s.roasters->roaster_buttons.at("mid")->text().contains(QStringLiteral("최대 3,000 g")));
        QCOMPARE(s.inputs->load_max_label->text(), QStringLiteral("1,000 g"));
        QCOMPARE(s.inputs->load_value->text(), QStringLiteral("50% · 500 g"));
    }

    // A percent request is rounded to a whole number with ties going to the even one, then clamped
    // to 20..100, and only then turned into grams. So 17.4 becomes 17, then 20, which is 200 g of
    // 1,000 g; 62.5 goes down to 62 while 63.5 goes up to 64.
    void loadPercent_data()
    {
        QTest::addColumn<double>("max");
        QTest::addColumn<double>("pct");
        QTest::addColumn<double>("grams");
        QTest::addColumn<int>("slider");
        QTest::newRow("17.4 clamps to 20") << 1000.0 << 17.4 << 200.0 << 20;
        QTest::newRow("62.5 to even 62") << 1000.0 << 62.5 << 620.0 << 62;
        QTest::newRow("63.5 to even 64") << 1000.0 << 63.5 << 640.0 << 64;
        QTest::newRow("above 100 clamps") << 3000.0 << 130.0 << 3000.0 << 100;
        QTest::newRow("15 kg at 33") << 15000.0 << 33.0 << 4950.0 << 33;
    }
    void loadPercent()
    {
        QFETCH(double, max);
        QFETCH(double, pct);
        QFETCH(double, grams);
        QFETCH(int, slider);
        ControlScreen s({sim_profile("r", max)});
        s.set_load_pct(pct);
        QCOMPARE(s.load_g(), grams);
        QCOMPARE(s.inputs->load_slider->value(), slider);
    }

    // A load given in grams is rounded to a tenth of a gram but not clamped; only the slider stays
    // within 20..100. The percent comes from the unrounded grams with three decimals: 1234.56 g of
    // 1,000 g gives 123.456, whereas the rounded 1234.6 g would give 123.46.
    void loadGrams_data()
    {
        QTest::addColumn<double>("max");
        QTest::addColumn<double>("grams");
        QTest::addColumn<double>("load_g");
        QTest::addColumn<double>("load_pct");
        QTest::addColumn<int>("slider");
        QTest::newRow("tenth of a gram") << 1000.0 << 1234.56 << 1234.6 << 123.456 << 100;
        QTest::newRow("third of a batch") << 1000.0 << 333.3333 << 333.3 << 33.333 << 33;
        QTest::newRow("below range stays") << 3000.0 << 100.0 << 100.0 << 3.333 << 20;
    }
    void loadGrams()
    {
        QFETCH(double, max);
        QFETCH(double, grams);
        QFETCH(double, load_g);
        QFETCH(double, load_pct);
        QFETCH(int, slider);
        ControlScreen s({sim_profile("r", max)});
        s.set_load_g(grams);
        QCOMPARE(s.load_g(), load_g);
        QCOMPARE(s.load_pct(), load_pct);
        QCOMPARE(s.inputs->load_slider->value(), slider);
    }

    void minusButtonRoundsThenClamps()
    {
        ControlScreen s(roasters());
        s.set_load_g(225.0);  // 22.5 %
        s.inputs->load_down->click(); // asks for 17.5 %: 18, clamped to 20
        QCOMPARE(s.load_g(), 200.0);
        // Up continues from the clamped 20 % to 25 %, so the earlier 22.5 % does not come back.
        s.inputs->load_up->click();
        QCOMPARE(s.load_g(), 250.0);
    }

    void switchingRoasterKeepsPercentAndRescalesQueue()
    {
        ControlScreen s(roasters());
        // The percentage is what survives the switch: 60 % of 15,000 g is 9,000 g, and the three
        // queued batches grow to 27 kg.
        s.set_load_pct(60);
        // The spies are created after the setup, so they count only what the click causes.
        QSignalSpy changed(&s, &ControlScreen::roasterChanged);
        QSignalSpy selection(&s, &ControlScreen::selectionChanged);
        s.roasters->roaster_buttons.at("big")->click();
        QCOMPARE(changed.count(), 1);
        QVERIFY(selection.count() >= 1);
        QCOMPARE(s.profile->id(), std::string("big"));
        QCOMPARE(s.load_g(), 9000.0);
        QCOMPARE(s.queue_panel->quantity(), std::make_pair(27.0, 3));
        QCOMPARE(s.inputs->load_max_label->text(), QStringLiteral("15,000 g"));
        QVERIFY(s.roasters->roaster_buttons.at("big")->isChecked());
        QVERIFY(!s.roasters->roaster_buttons.at("simulator")->isChecked());
        // The queue card holds its own copy of the limit, which has to follow the roaster.
        QCOMPARE(s.queue_panel->max_load_g, 15000.0);
    }

    void roasterChangeClearsAdjustmentCurrentKeepsIt()
    {
        ControlScreen s(roasters());
        // Assigning the member alone notifies nobody; refresh_plan brings the plan in line with
        // it.
        s.adjust.dtr = 21.0;
        s.refresh_plan();
        QSignalSpy changed(&s, &ControlScreen::roasterChanged);
        QSignalSpy selection(&s, &ControlScreen::selectionChanged);
        // Choosing the current roaster again is not a change: no signal goes out and the
        // adjustment survives.
        s.roasters->roaster_buttons.at("simulator")->click();  // already current
        QCOMPARE(changed.count(), 0);
        QCOMPARE(selection.count(), 0);
        QCOMPARE(s.adjust.dtr, std::optional<double>(21.0));
        // An unknown id is ignored and leaves the selection as it was.
        s.select_roaster("nothing", true);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(selection.count(), 0);
        QCOMPARE(s.profile->id(), std::string("simulator"));
        // Only a real change of roaster drops the adjustment.
        s.select_roaster("mid", true);
        QCOMPARE(changed.count(), 1);
        QVERIFY(s.adjust.is_empty());
    }

    void setProfiles()
    {
        ControlScreen s(roasters());
        s.select_roaster("mid");
        s.set_load_pct(70);
        QSignalSpy changed(&s, &ControlScreen::roasterChanged);
        QSignalSpy selection(&s, &ControlScreen::selectionChanged);
        // The list is rebuilt from scratch but compares equal, so the selection, the 70 % load
        // (2,100 g) and the checked button must stay without a signal.
        s.set_profiles(roasters());  // equal again: nothing moves
        QCOMPARE(selection.count(), 0);
        QCOMPARE(s.load_g(), 2100.0);
        QVERIFY(s.roasters->roaster_buttons.at("mid")->isChecked());
        // The selected roaster is no longer in the list, so the first one takes over. The
        // percentage is kept, giving 700 g of 1,000 g, and roasterChanged stays silent on this
        // path.
        s.set_profiles({sim_profile("simulator"), sim_profile("big", 15000.0)});
        QCOMPARE(s.profile->id(), std::string("simulator"));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(s.load_g(), 700.0);
    }

    void dashboardChoice()
    {
        ControlScreen s(roasters());
        // No profile has this id, so the choice matches nothing. The current roaster still gets
        // its button, marked as in use, and the hint explains the otherwise empty list.
        s.set_dashboard_visibility({"gone"});
        QVERIFY(!s.roasters->roaster_hint->isHidden());
        QCOMPARE(int(s.roasters->roaster_buttons.size()), 1);
        QVERIFY(s.roasters->roaster_buttons.at("simulator")->text().endsWith(QStringLiteral(" · 현재 사용")));
        // The second set names the active roasters, which are shown whether or not they were
        // chosen.
        s.set_dashboard_visibility({"mid", "big"}, std::set<std::string>{"odd"});
        QVERIFY(s.roasters->roaster_hint->isHidden());
        QCOMPARE(int(s.roasters->roaster_buttons.size()), 4);  // chosen two, the current and the active one
        // The suffix belongs to roasters shown for another reason than the operator's choice, so a
        // chosen one goes without it.
        QVERIFY(!s.roasters->roaster_buttons.at("mid")->text().contains(QStringLiteral("현재 사용")));
    }

    void queueQuantitySetsLoad()
    {
        ControlScreen s(roasters());
        s.select_roaster("mid");
        QSignalSpy selection(&s, &ControlScreen::selectionChanged);
        // Each of the two edits recalculates the load from total and batch count. After the second
        // it is 10 kg / 2 = 5,000 g, above this roaster's 3,000 g; the load keeps that value while
        // the slider stops at 100.
        s.queue_panel->total->setValue(10.0);
        s.queue_panel->batches->setValue(2);
        QCOMPARE(s.load_g(), 5000.0);
        QCOMPARE(s.inputs->load_slider->value(), 100);
        QVERIFY(s.start_btn->isHidden() || !s.start_btn->isEnabled());
        // Asked separately because the button may be hidden, in which case its enabled state says
        // nothing about the gate.
        QVERIFY(s.start_blocked());
        // No echo: the card keeps what the operator typed.
        QCOMPARE(s.queue_panel->quantity(), std::make_pair(10.0, 2));
        QVERIFY(selection.count() >= 1);
    }

    void levelChangeEmitsEveryClick()
    {
        ControlScreen s(roasters());
        QSignalSpy selection(&s, &ControlScreen::selectionChanged);
        // The second click picks the level already set and must still emit, unlike a click on the
        // current roaster.
        s.levels->button(QStringLiteral("dark"))->click();
        s.levels->button(QStringLiteral("dark"))->click();
        QCOMPARE(selection.count(), 2);
        QCOMPARE(s.level, RoastLevel::DARK);
        QVERIFY(s.inputs->level_tag->text().startsWith(QStringLiteral("DARK · DTR ")));
    }

    void sliderMovesSettleIntoOneWrite()
    {
        ControlScreen s(roasters());
        QSignalSpy selection(&s, &ControlScreen::selectionChanged);
        // Dragging: every tick moves the load, the release settles it once.
        s.inputs->load_slider->setSliderDown(true);
        // The slider starts at 50, so 51 is the first tick that changes anything. The load follows
        // all twenty ticks while selectionChanged is held back.
        for (int v = 51; v <= 70; ++v) s.inputs->load_slider->setValue(v);
        QCOMPARE(s.load_g(), 700.0);
        QCOMPARE(selection.count(), 0);
        s.inputs->load_slider->setSliderDown(false);  // emits sliderReleased
        QCOMPARE(selection.count(), 1);
        // Keyboard or wheel steps: held until the settle timer fires.
        for (int v = 71; v <= 75; ++v) s.inputs->load_slider->setValue(v);
        QCOMPARE(selection.count(), 1);
        // The test calls flush_selection itself in place of waiting for the timer.
        QVERIFY(s.selection_timer->isActive());
        s.flush_selection();
        QCOMPARE(selection.count(), 2);
        s.flush_selection();  // nothing pending
        QCOMPARE(selection.count(), 2);
        // A direct change while a tick is pending emits once and drops the pending one.
        s.inputs->load_slider->setValue(76);
        // Setting the level emits at once and stops the timer. That one signal also covers the
        // pending slider tick, so the count goes from 2 to 3 and the following flush adds nothing.
        s.set_level(RoastLevel::LIGHT);
        QCOMPARE(selection.count(), 3);
        QVERIFY(!s.selection_timer->isActive());
        s.flush_selection();
        QCOMPARE(selection.count(), 3);
    }

    // Without any profile the screen must stay usable: the profile is empty, the start is
    // disabled, and the calls below must return without touching a roaster.
    void emptyListShowsEmptyState()
    {
        ControlScreen s({});
        QVERIFY(!s.profile);
        QVERIFY(!s.start_btn->isEnabled());
        QVERIFY(!s.roasters->empty_label->isHidden());
        QVERIFY(s.roasters->roaster_buttons.empty());
        s.set_load_pct(60);
        s.start_btn->click();
        s.start_queue();
        s.set_profiles({sim_profile("mid", 3000.0)});
        QCOMPARE(s.profile->id(), std::string("mid"));
        // The 60 % asked for while the list was empty was not remembered: the first roaster to
        // arrive starts at 50 % of 3,000 g.
        QCOMPARE(s.load_g(), 1500.0);
        QCOMPARE(s.inputs->load_slider->value(), 50);
        QCOMPARE(s.inputs->load_max_label->text(), QStringLiteral("3,000 g"));
        QVERIFY(s.roasters->roaster_buttons.at("mid")->isChecked());
        QVERIFY(s.roasters->empty_label->isHidden());
        QVERIFY(s.start_btn->isEnabled());
        // Going back to an empty list has to clear the selection and the start gate again.
        s.set_profiles({});
        QVERIFY(!s.profile);
        QVERIFY(!s.start_btn->isEnabled());
    }

    void connectionCaptionEscapesName()
    {
        // The caption is shown as rich text, so markup in a profile name has to be escaped or it
        // would be rendered. The tooltip is compared with plain_tooltip of the unescaped caption.
        ControlScreen s({sim_profile("simulator", 1000.0, Json{{"name", "<b>Cloud</b> & co"}})});
        s.set_connection(QStringLiteral("connecting"), QStringLiteral("<i>tip</i>"));
        const QString text = s.header->connection_label->text();
        QVERIFY(text.contains(QStringLiteral("연결 중… · &lt;b&gt;Cloud&lt;/b&gt; &amp; co")));
        QVERIFY(!text.contains(QStringLiteral("<b>")));
        // The tooltip holds the whole caption, which a narrow header may cut, above the message.
        QCOMPARE(s.header->connection_label->toolTip(),
                 plain_tooltip(QStringLiteral("● 연결 중… · <b>Cloud</b> & co\n<i>tip</i>")));
        // With an empty message the tooltip is the caption alone, without a trailing line break.
        s.set_connection(QStringLiteral("connected"), {});
        QCOMPARE(s.header->connection_label->toolTip(), plain_tooltip(QStringLiteral("● 장치 연결됨 · <b>Cloud</b> & co")));
        QVERIFY(s.header->speed_badge->isHidden());
        // The last argument is the simulation speed; the badge appears here at 2.5 and stayed
        // hidden on the screen built without one.
        ControlScreen fast({sim_profile()}, std::nullopt, nullptr, nullptr, nullptr, 2.5);
        fast.set_connection(QStringLiteral("connected"), {});
        QCOMPARE(fast.header->speed_badge->text(), QStringLiteral("시뮬레이터 ×2.5"));
        QVERIFY(!fast.header->speed_badge->isHidden());
    }

    // Where presets live depends on the roasts folder. A folder named roasts gets a presets folder
    // beside it, the other folder gets one inside it, and without a folder the application data
    // folder is used. A store passed in wins over all of these.
    void presetFolderRule()
    {
        QTemporaryDir dir;
        const auto root = to_path(dir.path());
        ControlScreen beside({sim_profile()}, root / "data" / "roasts");
        QCOMPARE(beside.preset_store->dir(), root / "data" / "presets");
        ControlScreen inside({sim_profile()}, root / "logs");
        QCOMPARE(inside.preset_store->dir(), root / "logs" / "presets");
        ControlScreen fallback({sim_profile()});
        QCOMPARE(fallback.preset_store->dir(), app_data_dir() / "presets");
        // The test never creates this folder itself, so it must have come into being along with
        // the screen.
        QVERIFY(std::filesystem::is_directory(root / "data" / "presets"));
        auto given = std::make_shared<PresetStore>(root / "mine");
        ControlScreen own({sim_profile()}, root / "roasts", nullptr, nullptr, given);
        // Comparing the pointers proves that the given store is shared rather than replaced by one
        // for the same folder.
        QCOMPARE(own.preset_store.get(), given.get());
    }

    void lowWindowMovesQueueCard()
    {
        ControlScreen s(roasters());
        // One pixel below the limit: at 979 the queue card sits in the second tab, at 980 it
        // stands outside the tabs.
        s.resize(1400, 979);
        // The window has to be shown, because isVisible further down is true only for a widget in
        // a shown window and on the current tab.
        s.show();
        QVERIFY(!s.tabs->tabBar()->isHidden());
        QCOMPARE(s.queue_panel->parentWidget(), s.tabs->widget(1));
        // A batch finished while the queue tab was open comes back with its result in sight; the same batch
        // shown again (a detail edit written back) leaves the tab the operator chose.
        s.tabs->setCurrentIndex(1);
        RoastLog log;
        // The id is what tells a new batch from one shown again, so both set_last_log calls use
        // the same log.
        log.roast_id = new_roast_id();
        QVERIFY(s.set_last_log(log, false));
        QCOMPARE(s.tabs->currentIndex(), 0);
        QVERIFY(s.summary->copy_sentence_btn->isVisible());
        s.tabs->setCurrentIndex(1);
        QVERIFY(s.set_last_log(log, false));
        QCOMPARE(s.tabs->currentIndex(), 1);
        s.resize(1400, 980);
        QVERIFY(s.tabs->tabBar()->isHidden());
        // The second tab was open before the resize. Once the tab bar is hidden the operator could
        // not switch back, so the first page has to become current.
        QCOMPARE(s.tabs->currentIndex(), 0);
        QVERIFY(s.queue_panel->parentWidget() != s.tabs->widget(1));
        s.resize(1400, 799);
        // Equal minimum and maximum fix the graph's height.
        QCOMPARE(s.summary->graph->minimumHeight(), 220);   // a lower graph leaves its temperature panel no room
        QCOMPARE(s.summary->graph->maximumHeight(), 220);
    }
};
KT_TEST_CLASS(DashboardSelectionTest)

// The automatic plan card: numbers, step table marks, warnings and start gating.
class PlanCardTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Repeating the setup in each class is harmless for the data folder, since isolate_app_data
    // keeps a single directory per process.
    void initTestCase() { isolate_app_data(); install_catalog_hooks(); set_catalog_dir(std::nullopt); }

    void automaticPlanTexts()
    {
        ControlScreen s(roasters());
        const RoastPlan p = s.refresh_plan();
        // These texts belong to the default state of 500 g at medium level. They hang together:
        // first crack at about 7:00 is 420 s, and with 19 % of the roast after it the total is 420
        // / 0.81, about 519 s, or 8:39.
        QCOMPARE(s.plan_card->plan_values.at("charge")->text(), QStringLiteral("222°C"));
        QCOMPARE(s.plan_card->plan_values.at("drop")->text(), QStringLiteral("208°C"));
        QCOMPARE(s.plan_card->plan_values.at("dtr")->text(), QStringLiteral("19.0%"));
        QCOMPARE(s.plan_card->plan_values.at("maillard")->text(), QStringLiteral("BT 172°C"));
        QCOMPARE(s.plan_card->plan_values.at("fc")->text(), QStringLiteral("BT 196°C"));
        QCOMPARE(s.plan_card->plan_values.at("total")->text(), QStringLiteral("8:39"));
        QCOMPARE(s.plan_card->fc_caption->text(), QStringLiteral("1차팝 예상 · 약 7:00"));
        QCOMPARE(s.inputs->level_tag->text(), QStringLiteral("MEDIUM · DTR 19%"));
        QCOMPARE(s.plan_card->tag_label->text(), QStringLiteral("AUTO · 시뮬레이터"));
        QCOMPARE(s.plan_card->adjust_count_tag->text(), QStringLiteral("자동"));
        QVERIFY(s.plan_card->clear_adjust_btn->isHidden());
        QVERIFY(s.plan_card->charge_hint->isHidden());
        QVERIFY(s.start_btn->isEnabled());

        auto* t = s.plan_card->schedule_table;
        QCOMPARE(t->rowCount(), 3);
        // The columns are step number, trigger, heat, air and drum.
        const QStringList expected[] = {{"1", "투입", "65", "15", "50"},
                                        {"2", "마이야르 · BT 172°C", "50", "30", "50"},
                                        {"3", "1차팝 시점 · BT 196°C · 약 7:00", "55", "45", "50"}};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 5; ++c) QCOMPARE(cell(t, r, c), expected[r][c]);
        // Unchanged cells carry only the device display; the simulator shows percent.
        QCOMPARE(t->item(0, 3)->toolTip(), QStringLiteral("Device display · 15%"));
        QVERIFY(t->rowHeight(0) >= 27);
        const int header = std::max(34, t->horizontalHeader()->sizeHint().height()) + 2 * t->frameWidth();
        // The table is exactly as tall as its header, frame and rows, so it needs no scrolling of
        // its own.
        QCOMPARE(t->height(), header + t->rowHeight(0) + t->rowHeight(1) + t->rowHeight(2));
        Q_UNUSED(p);
    }

    void reorderedRowsAreMarked()
    {
        ControlScreen s(roasters());
        const RoastPlan base = s.plan();
        // The steps are copied, so reordering them leaves the automatic schedule intact as the
        // baseline for the marks.
        auto steps = base.auto_schedule.steps();
        std::swap(steps[1], steps[2]);
        s.adjust.schedule = ControlSchedule(steps);
        s.refresh_plan();
        auto* t = s.plan_card->schedule_table;
        QCOMPARE(cell(t, 0, 0), QStringLiteral("1"));
        // Both moved rows carry the mark and the first one stays plain, yet the card counts the
        // whole schedule as one adjustment.
        QCOMPARE(cell(t, 1, 0), QStringLiteral("2 ●"));
        QCOMPARE(cell(t, 2, 0), QStringLiteral("3 ●"));
        QCOMPARE(t->item(1, 0)->toolTip(), QStringLiteral("표 순서를 조정한 단계"));
        QCOMPARE(s.plan_card->adjust_count_tag->text(), QStringLiteral("조정 1개"));
        QVERIFY(!s.plan_card->clear_adjust_btn->isHidden());
    }

    void marksFollowThePalette()
    {
        ControlScreen s(roasters());
        auto steps = s.plan().auto_schedule.steps();
        // The appended step becomes row 3, and as an addition it carries the adjustment colour.
        steps.push_back(row(StepTrigger::BT, 205, 40));
        s.adjust.schedule = ControlSchedule(steps);
        s.refresh_plan();
        for (const char* name : {"light", "high_contrast", "dark"}) {
            // There is no refresh_plan inside the loop, so applying a theme must by itself
            // recolour items already in the table. The last theme, dark, stays applied for the
            // tests that follow.
            theme::apply(name);
            QCOMPARE(s.plan_card->schedule_table->item(3, 0)->foreground().color(), theme::qcolor(theme::color("AMBER")));
        }
    }

    void addedBtRowAfterFirstCrackWarns()
    {
        ControlScreen s(roasters());
        auto steps = s.plan().auto_schedule.steps();
        // The step waits for 185 °C but stands after the first crack row, expected at about 196
        // °C, so its temperature has already been passed when its turn comes. That earns a warning
        // and leaves the start open.
        steps.push_back(row(StepTrigger::BT, 185, 40));
        s.adjust.schedule = ControlSchedule(steps);
        s.refresh_plan();
        QVERIFY(!s.plan_card->adjust_error->isHidden());
        QVERIFY(s.plan_card->adjust_error->text().startsWith(QStringLiteral("경고 · ")));
        QVERIFY(s.plan_card->adjust_error->text().contains(QStringLiteral("1차팝 시점, 예상 BT 약 196°C")));
        QVERIFY(s.start_btn->isEnabled());
        QCOMPARE(cell(s.plan_card->schedule_table, 3, 1), QStringLiteral("BT ≥ 185°C"));
        QCOMPARE(s.plan_card->schedule_table->item(3, 1)->toolTip(), QStringLiteral("추가한 단계"));
        QCOMPARE(cell(s.plan_card->schedule_table, 3, 2), QStringLiteral("40 ●"));
        // The added step sets only the heat, so its air cell reads as kept.
        QCOMPARE(cell(s.plan_card->schedule_table, 3, 3), QStringLiteral("유지"));
    }

    void dtrOutOfRangeBlocksStart()
    {
        ControlScreen s(roasters());
        // This value is out of range, which is an error and not a warning: the text lacks the
        // warning prefix and the start is blocked, while the table still shows the three steps.
        s.adjust.dtr = 40.0;
        s.refresh_plan();
        QVERIFY(!s.start_btn->isEnabled());
        QVERIFY(!s.plan_card->adjust_error->isHidden());
        QVERIFY(!s.plan_card->adjust_error->text().startsWith(QStringLiteral("경고")));
        QCOMPARE(s.plan_card->schedule_table->rowCount(), 3);
        // Clearing recalculates the plan itself, so no refresh_plan is needed after it.
        s.clear_adjust();
        QVERIFY(s.start_btn->isEnabled());
        QVERIFY(s.plan_card->adjust_error->isHidden());
    }

    // A reference that marked first crack below the Maillard BT does not block the start with the order rule
    // about numbers nobody typed, nor pull the drop target under its own: the card says what it did instead.
    void lowFirstCrackReferenceLeavesTheStartOpen()
    {
        ControlScreen s(roasters());
        RoastLog ref;
        ref.timex = {0, 1, 2, 3};
        ref.bt = {200, 150, 162, 190};
        ref.et = {0, 0, 0, 0};
        // The numbers are sample indexes: first crack at sample 2 reads BT 162, below the Maillard
        // target of 172, and the drop at sample 3 reads 190.
        ref.events = {{RoastEvent::CHARGE, 0}, {RoastEvent::FC_START, 2}, {RoastEvent::DROP, 3}};
        QVERIFY(s.set_reference(ref, QStringLiteral("early crack")));
        s.refresh_plan();
        QVERIFY(s.start_btn->isEnabled());
        QVERIFY(s.plan_card->adjust_error->isHidden());
        // Both values equal the automatic ones, so neither 162 nor 190 from the reference reached
        // the plan; the note names the first crack that was set aside.
        QCOMPARE(s.plan_card->plan_values.at("fc")->text(), QStringLiteral("BT 196°C"));
        QCOMPARE(s.plan_card->plan_values.at("drop")->text(), QStringLiteral("208°C"));
        QVERIFY2(s.plan_card->plan_note->text().contains(QStringLiteral("기준 프로파일의 1차팝 BT 162.0°C")),
                 qPrintable(s.plan_card->plan_note->text()));
    }

    void heatPauseCell()
    {
        ControlScreen s(roasters());
        auto steps = s.plan().auto_schedule.steps();
        // A failed check leaves the test here, before the optional heat is dereferenced.
        QVERIFY(steps.size() > 1 && steps[1].heat());
        // Ten below the automatic heat of the row, so the cell shows an adjustment whatever the preset's value.
        const int automatic = *steps[1].heat();
        const int adjusted = automatic - 10;
        // The last argument is a pause of 30 seconds. The cell then shows heat at 0 % for that
        // time followed by the new value; an automatic 50 reads as 30 seconds at 0 %, then 40.
        steps[1] = row(StepTrigger::DRY_END, std::nullopt, adjusted, std::nullopt, std::nullopt, 30);
        s.adjust.schedule = ControlSchedule(steps);
        s.refresh_plan();
        QCOMPARE(cell(s.plan_card->schedule_table, 1, 2), QStringLiteral("0% 30초 → %1 ●").arg(adjusted));
        QVERIFY2(s.plan_card->schedule_table->item(1, 2)->toolTip().contains(
                     QStringLiteral("Automatic %1 → adjusted %2").arg(automatic).arg(adjusted)),
                 qPrintable(s.plan_card->schedule_table->item(1, 2)->toolTip()));
    }

    // Only a load strictly above the stock blocks the start. The stock is given in kilograms and
    // the load in grams, so 1.5 and 1,500 are equal and pass.
    void stockGate_data()
    {
        QTest::addColumn<double>("grams");
        QTest::addColumn<bool>("blocked");
        QTest::newRow("above stock") << 1600.0 << true;
        QTest::newRow("equal to stock") << 1500.0 << false;
    }
    void stockGate()
    {
        QFETCH(double, grams);
        QFETCH(bool, blocked);
        ControlScreen s(roasters());
        s.select_roaster("mid");
        s.set_stock(1.5);
        s.set_load_g(grams);
        QCOMPARE(s.start_btn->isEnabled(), !blocked);
        if (blocked) {
            QCOMPARE(s.inputs->load_warning->text(), QStringLiteral("투입량 1.60 kg이 선택한 창고 재고 1.50 kg보다 많습니다."));
            // The label must use the error colour, since this message accompanies a blocked start.
            QVERIFY(s.inputs->load_warning->styleSheet().contains(theme::color("ERR_TEXT").text()));
        }
    }

    void keptAdjustmentsNotice()
    {
        ControlScreen s(roasters());
        // Changing level or load brings up the notice only when there are adjustments that outlive
        // the change.
        s.set_level(RoastLevel::LIGHT);
        QVERIFY(s.plan_card->adjust_notice->isHidden());  // nothing adjusted: no notice
        s.adjust.dtr = 17.0;
        s.adjust.drop_bt = 205.0;
        // This call recalculates with the two values set above, so the notice counts two and no
        // refresh_plan is needed.
        s.set_load_pct(70);
        QCOMPARE(s.plan_card->adjust_notice->text(), QStringLiteral("조정값 2개가 유지됩니다"));
        QVERIFY(!s.plan_card->adjust_notice->isHidden());
        QVERIFY(s.plan_card->adjust_notice_timer->isActive());
        QCOMPARE(s.plan_card->adjust_notice_timer->interval(), 3500);
        s.plan_card->clear_adjustment_notice();  // what the timer runs
        QVERIFY(s.plan_card->adjust_notice->isHidden());
        QVERIFY(!s.plan_card->adjust_notice_timer->isActive());
    }

    void englishCardTag()
    {
        // The language is set before the screen is built, and set back to Korean afterwards
        // because the other tests compare Korean texts.
        set_language("en");
        ControlScreen s(roasters());
        QCOMPARE(s.plan_card->tag_label->text(), QStringLiteral("AUTO · Simulator"));
        s.select_roaster("big");
        QCOMPARE(s.plan_card->tag_label->text(), QStringLiteral("AUTO · Kalvo Torvela Simulator"));
        QCOMPARE(s.levels->button(QStringLiteral("light"))->text(), QStringLiteral("Light"));
        QCOMPARE(s.plan_card->schedule_table->horizontalHeaderItem(4)->text(), QStringLiteral("Drum %"));
        set_language("ko");
        ControlScreen k(roasters());
        QCOMPARE(k.levels->button(QStringLiteral("light"))->text(), QStringLiteral("라이트\nLIGHT"));
    }

    void activeDisablesStart()
    {
        ControlScreen s(roasters());
        // While a roast is active the start, the schedule editor, the slider and the queue card
        // are all locked; ending it opens the start again without further calls.
        s.set_active(true);
        QVERIFY(!s.start_btn->isEnabled());
        QVERIFY(!s.plan_card->edit_schedule_btn->isEnabled());
        QVERIFY(!s.inputs->load_slider->isEnabled());
        QVERIFY(s.queue_panel->locked);
        s.set_active(false);
        QVERIFY(s.start_btn->isEnabled());
    }
};
KT_TEST_CLASS(PlanCardTest)

// The batch values record and the queue start.
class BatchValuesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolate_app_data(); install_catalog_hooks(); set_catalog_dir(std::nullopt); }

    void singleBatch()
    {
        ControlScreen s(roasters());
        s.select_roaster("mid");
        s.set_load_g(1234.56);
        s.set_level(RoastLevel::DARK);
        s.coffee_name->setText(QStringLiteral("  에티오피아 구지  "));
        std::vector<BatchValues> got;
        // Each record is copied into the vector, so it can be examined after the signal has
        // returned.
        connect(&s, &ControlScreen::startRequested, this, [&](const BatchValues& b) { got.push_back(b); });
        s.start_btn->click();
        QCOMPARE(int(got.size()), 1);
        const BatchValues& v = got.front();
        QCOMPARE(v.profile.id(), std::string("mid"));
        QCOMPARE(v.level, RoastLevel::DARK);
        // The record carries the load already rounded to a tenth of a gram, not the number typed.
        QCOMPARE(v.load_g, 1234.6);
        // Surrounding spaces are trimmed from the coffee name.
        QCOMPARE(v.coffee_label, QStringLiteral("에티오피아 구지"));
        // A name typed by hand brings no coffee code, location, blend or schedule with it.
        QVERIFY(!v.coffee_code && !v.location_code && v.blend.is_null() && !v.schedule_id);
        QVERIFY(v.adjust.is_empty());
        // Total and batch count stay empty for a single batch; the queue start fills them.
        QVERIFY(!v.total_kg && !v.batches);
    }

    void blockedStartEmitsNothing()
    {
        ControlScreen s(roasters());
        s.adjust.dtr = 40.0;
        s.refresh_plan();
        QSignalSpy spy(&s, &ControlScreen::startRequested);
        // Qt ignores click() on a disabled button, so the gate works through the button's state.
        s.start_btn->click();
        QCOMPARE(spy.count(), 0);
    }

    void queueStart()
    {
        ControlScreen s(roasters());
        s.select_roaster("mid");
        std::vector<BatchValues> got;
        connect(&s, &ControlScreen::queueStartRequested, this, [&](const BatchValues& b) { got.push_back(b); });
        s.queue_panel->set_quantity(3.6, 1);
        s.start_queue();
        QCOMPARE(int(got.size()), 0);  // 3,600 g per batch on a 3,000 g roaster
        // Two batches bring the share down to 1,800 g, which fits, and the same call now goes
        // through.
        s.queue_panel->set_quantity(3.6, 2);
        s.queue_panel->comp->setChecked(true);
        s.start_queue();
        QCOMPARE(int(got.size()), 1);
        const BatchValues& v = got.front();
        // Starting the queue leaves the screen's own load equal to the one in the record.
        QCOMPARE(s.load_g(), 1800.0);
        QCOMPARE(v.load_g, 1800.0);
        QCOMPARE(v.total_kg, std::optional<double>(3.6));
        QCOMPARE(v.batches, std::optional<int>(2));
        // The test never sets this one; it arrives as true from the queue start itself.
        QCOMPARE(v.pin, std::optional<bool>(true));
        QCOMPARE(v.comp, std::optional<bool>(true));
    }

    void queueStartRefusedByAdjustment()
    {
        ControlScreen s(roasters());
        s.select_roaster("mid");
        s.queue_panel->set_quantity(3.6, 2);
        // There is no refresh_plan after this, so start_queue has to evaluate the adjustment
        // itself, refuse, and show the reason. The quantity of 1,800 g per batch fits the roaster,
        // which leaves the adjustment as the only cause.
        s.adjust.dtr = 4.0;
        QSignalSpy spy(&s, &ControlScreen::queueStartRequested);
        s.start_queue();
        QCOMPARE(spy.count(), 0);
        QVERIFY(!s.plan_card->adjust_error->isHidden());
        QVERIFY(!s.plan_card->adjust_error->text().isEmpty());
    }
};
KT_TEST_CLASS(BatchValuesTest)

#include "tst_control_screen.moc"
