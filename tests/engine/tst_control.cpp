// Step-table controller on a virtual clock: triggers, heat pauses, overrides, late write grants and
// the resume after a short disconnection.

#include "core/json_text.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/auto_controller.h"
#include "support/test_main.h"

#include <QtTest>
#include <cmath>

using namespace kt;
// Each case builds a plan from a few rows, usually marks CHARGE so that the start row fires, and
// then feeds samples, event sets or clock ticks to the controller. The commands that come back are
// decisions, and most checks compare them as one line of text. Where it matters what reached the
// roaster, the case passes them through Rig::send, which records the write in the control path
// that the controller consults for handed and held values. Time moves only when a case changes its
// clock variable, so pauses and deadlines are exact.
Q_DECLARE_METATYPE(kt::Capability)

namespace {

using Row = ControlStep;
using T = StepTrigger;
constexpr auto H = Control::HEAT;
constexpr auto A = Control::AIR;
constexpr auto D = Control::DRUM;

RoastPlan plan_with(std::vector<ControlStep> rows)
{
    RoastPlan p;
    p.schedule = ControlSchedule(std::move(rows));
    // Values are in the order heat, air, drum. A control that the start row leaves empty falls
    // back to this setting: in replace_plan_before_charge the new row names no drum, and drum
    // stays at 50.
    p.phases[PlanPhase::DRYING] = PhaseSetting{55.0, 45.0, 50.0};
    // DROP brings these out as heat=0 air=80 drum=40, which finish_and_forced_values checks.
    // Changing them here changes that expectation.
    p.phases[PlanPhase::FINISH] = PhaseSetting{0.0, 80.0, 40.0};
    return p;
}

// The controller with a hand-moved session clock and a write grant the test switches; `send` plays the
// roast operation's control path: a write reaches the "roaster" only while the control can be written,
// and the roaster confirms it unless `confirm` is off.
struct Rig {
    double now = 0.0;
    // One switch stands for the write grant of all three controls. The controller asks for it
    // through a lambda, so a change takes effect at the next call without telling the controller.
    bool grant = true;
    // Turned off, a write stays handed but unanswered until the case reports its outcome itself,
    // which is how a pending or refused write is played.
    bool confirm = true;
    // A control that was never written has no key here, so count() tells "never sent" from "sent
    // as 0". Reading with [] would add the key.
    std::map<Control, double> roaster;
    int writes = 0;
    ControlPath path;
    // Declared last so that the clock, the grant and the path exist before the controller and
    // outlive it. Its lambdas capture this and it holds the address of path, so a Rig must stay
    // where it was built and not be copied or moved.
    AutoController ac;

    explicit Rig(std::vector<ControlStep> rows, std::map<Control, Capability> caps = {})
        : ac(plan_with(std::move(rows)), {H, A, D}, std::move(caps), [this](Control) { return grant; },
             [this] { return now; })
    {
        ac.set_control_path(&path);
    }

    // Hands back the whole list, commands that were not written included, so a case can send and
    // compare in one expression. Only purpose "write" on a writable control touches the roaster; a
    // "record" command passes through without effect.
    ControlCommands send(ControlCommands cmds)
    {
        for (const auto& c : cmds)
            if (c.purpose == "write" && ac.writable(c.control)) {
                roaster[c.control] = c.value;
                // The hand-over comes before the report, as on a real link: the report settles a
                // write that the path already knows about.
                path.handed(c.control, c.value, std::nullopt, false, now);
                if (confirm) path.report(c.control, c.value, ControlPath::Outcome::TAKEN, now);
                ++writes;
            }
        return cmds;
    }
};

// A command reads as control=value/origin, with "!" after a manual value, as in
// "air=55!/app_override". An empty list gives an empty string. The purpose is left out, so cases
// that depend on it check it separately.
QString text(const ControlCommands& cmds)
{
    QStringList out;
    for (const auto& c : cmds)
        out << qs(to_string(c.control)) + "=" + qs(py_g(c.value)) + (c.manual ? "!" : "") + "/" + qs(c.origin);
    return out.join(' ');
}

// Event sets are cumulative: each call passes everything marked so far. Leaving out an event that
// was passed before means it was unmarked.
const EventSet CHARGED = {RoastEvent::CHARGE};
const EventSet TPD = {RoastEvent::CHARGE, RoastEvent::TP};

} // namespace

class TestStepTriggers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void start_row_fires_at_charge_once()
    {
        // Row arguments run trigger, threshold, heat, air, drum, pause seconds. Empty braces mean
        // that the row does not set that control, so the second row here changes heat alone.
        Rig r({Row(T::START, {}, 60, 40, 50), Row(T::BT, 150, 70)});
        QCOMPARE(text(r.ac.initial_commands()), QStringLiteral("air=40/preheat_prepare drum=50/preheat_prepare"));
        // Air and drum already stand at 40 and 50 from the preheat commands, so CHARGE brings out
        // heat alone. Passing the same event set again must not fire the row a second time.
        QCOMPARE(text(r.ac.on_events(CHARGED, EventTimes{{RoastEvent::CHARGE, 0.0}})), QStringLiteral("heat=60/auto_step"));
        QVERIFY(r.ac.on_events(CHARGED).empty());
        QVERIFY(r.ac.on_sample(120.0, 10.0, CHARGED).empty());
        QCOMPARE(r.ac.fired_steps().size(), std::size_t(1));
        QCOMPARE(qs(json_dumps(r.ac.fired_steps()[0])), QStringLiteral("{\"index\": 1, \"trigger\": \"start\", \"time_s\": 0.0}"));
        // This index counts from 0, while the "index" in a fired record counts from 1: after row 1
        // has fired, the next is row 2, given here as 1.
        QCOMPARE(r.ac.next_step_index(), std::optional<std::size_t>(1));
    }

    void bt_rows_data()
    {
        QTest::addColumn<QList<double>>("bts");        // one sample each, TP set from the sample listed in tp_from
        QTest::addColumn<int>("tp_from");
        QTest::addColumn<QString>("commands");         // per sample, '|' separated
        QTest::newRow("below") << QList<double>{149.9} << 0 << "";
        QTest::newRow("at threshold, once") << QList<double>{150.0, 151.0} << 0 << "heat=70/auto_step|";
        // At 165 without TP nothing fires. At TP the bean temperature is 158, so the 150 row fires
        // and the 160 row does not, although 165 had passed it: rows are judged by the current
        // sample, not by the peak before TP.
        QTest::newRow("passed before TP fires at TP") << QList<double>{165.0, 158.0} << 1 << "|heat=70/auto_step";
        QTest::newRow("one sample crosses two rows")
            << QList<double>{162.0} << 0 << "heat=70/auto_step air=60/auto_step";
    }
    void bt_rows()
    {
        QFETCH(QList<double>, bts);
        QFETCH(int, tp_from);
        QFETCH(QString, commands);
        // The 160 row stands before the 150 row on purpose, so each has to be judged by its own
        // threshold. When one sample crosses both, the commands still come out heat first, then
        // air.
        Rig r({Row(T::START, {}, 60, 40, 50), Row(T::BT, 160, {}, 60), Row(T::BT, 150, 70)});
        r.ac.on_events(CHARGED);
        QStringList got;
        // The sample at position tp_from is the first to carry TP. With tp_from 1, sample 0 sees
        // CHARGE alone and leaves an empty entry, hence the leading '|' in the expected text.
        for (int i = 0; i < bts.size(); ++i)
            got << text(r.ac.on_sample(bts[i], 100.0 + i, i >= tp_from ? TPD : CHARGED));
        QCOMPARE(got.join('|'), commands);
    }

    void event_rows_fire_unfire_and_refire()
    {
        Rig r({Row(T::START, {}, 60, 40, 50), Row(T::DRY_END, {}, 50, 45), Row(T::FC_START, {}, 35)});
        r.ac.on_events(CHARGED);
        EventSet dry = {RoastEvent::CHARGE, RoastEvent::TP, RoastEvent::DRY_END};
        QCOMPARE(text(r.ac.on_events(dry, EventTimes{{RoastEvent::DRY_END, 240.0}})),
                 QStringLiteral("heat=50/auto_step air=45/auto_step"));
        QCOMPARE(r.ac.phase(), PlanPhase::MAILLARD);
        QVERIFY(r.ac.on_events(dry).empty());
        // Unmarking returns the controls to the remaining rows.
        QCOMPARE(text(r.ac.on_events(TPD)), QStringLiteral("heat=60/auto_step air=40/auto_step"));
        QCOMPARE(r.ac.phase(), PlanPhase::DRYING);
        // A row that was un-fired can fire again, and its new record takes the new event time, 250
        // instead of 240.
        QCOMPARE(text(r.ac.on_events(dry, EventTimes{{RoastEvent::DRY_END, 250.0}})),
                 QStringLiteral("heat=50/auto_step air=45/auto_step"));
        QCOMPARE(r.ac.fired_steps().back()["time_s"].get<double>(), 250.0);
        EventSet fc = dry;
        fc.insert(RoastEvent::FC_START);
        QCOMPARE(text(r.ac.on_events(fc, EventTimes{{RoastEvent::DRY_END, 250.0}, {RoastEvent::FC_START, 400.0}})),
                 QStringLiteral("heat=35/auto_step"));
        // The three are the start row, the second firing of dry end, and first crack. Taking them
        // empties the queue, so each fired row is handed out once.
        QCOMPARE(r.ac.take_new_fired_steps().size(), std::size_t(3));   // the un-fired row left the queue
        QVERIFY(r.ac.take_new_fired_steps().empty());
        QVERIFY(!r.ac.next_step_index());
    }

    void late_dry_end_row_is_not_applied_data()
    {
        QTest::addColumn<int>("dry_heat");
        QTest::addColumn<bool>("not_applied");
        QTest::newRow("other values") << 50 << true;
        QTest::newRow("same values") << 70 << false;
    }
    // Row 3 fires by temperature before dry end is marked and sets heat to 70. When row 2 fires
    // afterwards it must not pull heat back to 50; it is recorded with an "applied" key. If row 2
    // also asks for 70, nothing was withheld and the key is absent.
    void late_dry_end_row_is_not_applied()
    {
        QFETCH(int, dry_heat);
        QFETCH(bool, not_applied);
        Rig r({Row(T::START, {}, 60, 40, 50), Row(T::DRY_END, {}, dry_heat), Row(T::BT, 170, 70)});
        r.ac.on_events(CHARGED);
        r.ac.on_sample(171.0, 300.0, TPD);
        QCOMPARE(r.ac.value(H), std::optional<double>(70.0));
        QVERIFY(r.ac.on_events({RoastEvent::CHARGE, RoastEvent::TP, RoastEvent::DRY_END}).empty());
        const Json rec = r.ac.fired_steps().back();
        QCOMPARE(rec["index"].get<int>(), 2);
        QCOMPARE(rec.contains("applied"), not_applied);
        QCOMPARE(r.ac.value(H), std::optional<double>(70.0));
    }

    void tp_compensation_data()
    {
        QTest::addColumn<double>("delay");
        QTest::addColumn<int>("dry_heat");
        QTest::addColumn<double>("drying");
        QTest::addColumn<double>("maillard");
        QTest::newRow("3.0 s: none") << 3.0 << 50 << 60.0 << 50.0;
        QTest::newRow("3.1 s: +5 in maillard") << 3.1 << 50 << 60.0 << 55.0;
        QTest::newRow("capped at 100") << 3.1 << 98 << 60.0 << 100.0;
    }
    // A TP delay above 3.0 s adds 5 to heat once dry end is marked, and leaves the drying value
    // alone. A table value of 50 becomes 55, and 98 would become 103 but is held at 100.
    void tp_compensation()
    {
        QFETCH(double, delay);
        QFETCH(int, dry_heat);
        QFETCH(double, drying);
        QFETCH(double, maillard);
        Rig r({Row(T::START, {}, 60, 40, 50), Row(T::DRY_END, {}, dry_heat)});
        r.ac.on_events(CHARGED);
        r.ac.set_tp_delay(delay);
        QCOMPARE(r.ac.value(H), std::optional<double>(drying));
        r.ac.on_events({RoastEvent::CHARGE, RoastEvent::TP, RoastEvent::DRY_END});
        QCOMPARE(r.ac.value(H), std::optional<double>(maillard));
        // Off again: the table value at once.
        r.ac.set_tp_compensation(false);
        QCOMPARE(r.ac.value(H), std::optional<double>(double(dry_heat)));
    }

    void finish_and_forced_values()
    {
        Rig r({Row(T::START, {}, 60, 40, 50)});
        r.ac.on_events(CHARGED);
        // A sample that carries DROP yields no commands. The finish values come out when on_events
        // sees the event.
        QVERIFY(r.ac.on_sample(200.0, 500.0, {RoastEvent::CHARGE, RoastEvent::DROP}).empty());
        QCOMPARE(text(r.ac.on_events({RoastEvent::CHARGE, RoastEvent::DROP})),
                 QStringLiteral("heat=0/auto_step air=80/auto_step drum=40/auto_step"));
        QCOMPARE(text(r.ac.force_values({{H, 30.0}, {A, 50.0}, {D, 40.0}}, PlanPhase::FINISH)),
                 QStringLiteral("heat=30/auto_plan air=50/auto_plan drum=40/auto_plan"));
        // A forced set must name all three controls, each within range, or it is refused as a
        // whole. The 101 here leaves air at the 50 forced before it.
        QVERIFY_THROWS_EXCEPTION(ControlValueError, r.ac.force_values({{H, 30.0}, {A, 101.0}, {D, 40.0}}, PlanPhase::FINISH));
        QVERIFY_THROWS_EXCEPTION(ControlValueError, r.ac.force_values({{H, 30.0}}, PlanPhase::FINISH));
        QCOMPARE(r.ac.value(A), std::optional<double>(50.0));
        // An undone drop ends the forced values.
        QCOMPARE(text(r.ac.on_events(CHARGED)), QStringLiteral("heat=60/auto_step air=40/auto_step drum=50/auto_step"));
    }
};
KT_TEST_CLASS(TestStepTriggers)

class TestHeatPause : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The roast clock runs at the simulator's speed: a 30 s pause lasts 30 s of roast, 3 s of wall time at 10x.
    void pause_ends_on_session_time_data()
    {
        QTest::addColumn<double>("speed");
        QTest::newRow("speed 1") << 1.0;
        QTest::newRow("speed 10") << 10.0;
    }
    // The controller sees only scaled time. At speed 10, moving mono by 2.98 s passes 29.8 s of
    // roast. Wall-clock time used anywhere in the pause would break the second data row.
    void pause_ends_on_session_time()
    {
        QFETCH(double, speed);
        double mono = 1000.0;
        AutoController ac(plan_with({Row(T::START, {}, 50, 40, 50), Row(T::BT, 150, 60, {}, {}, 30)}), {H, A, D}, {},
                          {}, scaled_clock([&mono] { return mono; }, speed));
        ac.on_events(CHARGED);
        QCOMPARE(text(ac.on_sample(151.0, 120.0, TPD)), QStringLiteral("heat=0/auto_step"));
        QCOMPARE(ac.pause_remaining_s(), std::optional<std::int64_t>(30));
        QCOMPARE(ac.pause_resume_value(), std::optional<double>(60.0));
        // With 0.2 s left the pause still runs, and the remaining time is rounded up, so it shows
        // 1 and not 0. The next 0.2 s reaches the deadline and heat returns to the row's 60.
        mono += 29.8 / speed;
        QVERIFY(ac.tick().empty());
        QCOMPARE(ac.pause_remaining_s(), std::optional<std::int64_t>(1));
        mono += 0.2 / speed;
        QCOMPARE(text(ac.tick()), QStringLiteral("heat=60/auto_step"));
        QVERIFY(!ac.pause_running());
        const Json rec = ac.fired_steps().back();
        QCOMPARE(rec["pause_resume_due_at"].get<double>() - rec["pause_started_at"].get<double>(), 30.0);
        // The due time is the start plus exactly 30 s, but the resume time is read from a clock
        // moved in two fractional steps, so a small tolerance is needed.
        QVERIFY(std::fabs(rec["pause_resumed_at"].get<double>() - rec["pause_resume_due_at"].get<double>()) < 1e-6);
    }

    // The pause row names no heat, so the value to resume is the 55 that the start row had set.
    // Row 3 fires 10 s into the 30 s pause and ends it.
    void pause_without_heat_resumes_previous_and_lower_row_cancels()
    {
        Rig r({Row(T::START, {}, 55, 40, 50), Row(T::BT, 150, {}, {}, {}, 30), Row(T::BT, 160, {}, 60)});
        r.ac.on_events(CHARGED);
        r.ac.on_sample(151.0, 100.0, TPD);
        QCOMPARE(r.ac.pause_resume_value(), std::optional<double>(55.0));
        r.now = 10.0;
        // Row 3 sets no heat: the cancelled pause leaves heat at 0.
        QCOMPARE(text(r.ac.on_sample(161.0, 110.0, TPD)), QStringLiteral("air=60/auto_step"));
        QVERIFY(!r.ac.pause_running());
        QCOMPARE(r.ac.value(H), std::optional<double>(0.0));
        QCOMPARE(qs(r.ac.fired_steps()[1]["pause_cancel_reason"].get<std::string>()), QStringLiteral("new_step"));
    }

    // Outside a pause, typing exactly the automatic value leaves a control automatic, as
    // manual_value_holds_until_release shows for drum. During a pause the same entry counts as the
    // operator's own and cancels the pause, so heat does not come back by itself.
    void manual_heat_during_pause()
    {
        Rig r({Row(T::START, {}, 50, 40, 50), Row(T::BT, 150, 60, {}, {}, 30)});
        r.ac.on_events(CHARGED);
        r.ac.on_sample(151.0, 100.0, TPD);
        // Equal to the automatic value (0 during the pause) and still manual.
        const ControlCommand c = r.ac.manual_set(H, 0.0);
        QVERIFY(c.manual);
        QCOMPARE(qs(c.origin), QStringLiteral("app_override"));
        QVERIFY(!r.ac.pause_running());
        QCOMPARE(qs(r.ac.fired_steps()[1]["pause_cancel_reason"].get<std::string>()), QStringLiteral("manual"));
    }

    // A dry-end row with a pause that fires after a lower BT row already set heat: heat stays the lower
    // row's, no pause starts, and the row is recorded as not applied.
    void late_pause_row_is_blocked_by_a_lower_heat_row()
    {
        Rig r({Row(T::START, {}, 50, 40, 50), Row(T::DRY_END, {}, {}, {}, {}, 30), Row(T::BT, 150, 70)});
        r.ac.on_events(CHARGED);
        QCOMPARE(text(r.send(r.ac.on_sample(151.0, 100.0, TPD))), QStringLiteral("heat=70/auto_step"));
        const EventSet dried = {RoastEvent::CHARGE, RoastEvent::TP, RoastEvent::DRY_END};
        r.now = 110.0;
        (void)r.send(r.ac.on_events(dried, EventTimes{{RoastEvent::DRY_END, 110.0}}));
        QVERIFY(!r.ac.pause_running());
        QCOMPARE(r.roaster[H], 70.0);
        QCOMPARE(r.ac.value(H), std::optional<double>(70.0));
        const auto fired = r.ac.fired_steps();
        QCOMPARE(fired.size(), std::size_t(3));
        QCOMPARE(fired.back()["index"], Json(2));
        QCOMPARE(fired.back()["applied"], Json(false));
        QVERIFY(!fired.back().contains("pause_started_at"));
        // A pause started at 110 would have ended at 140. At 200 the tick must still be silent,
        // which shows that no deadline was left behind.
        r.now = 200.0;
        QVERIFY(r.ac.tick().empty());
    }

    // A cancelled pause, a disconnection's included, leaves the row's heat at 0 past the deadline; a later
    // row sets heat again.
    void cancelled_pause_keeps_heat_off_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::newRow("stop") << "stop";
        QTest::newRow("disconnected") << "disconnected";
    }
    // The pause begins at 0 and would end at 30. It is cancelled at 5, and at 40 neither the tick
    // nor a sample below 170 brings back the row's 60. Heat returns only when the 170 row fires,
    // with its own 45.
    void cancelled_pause_keeps_heat_off()
    {
        QFETCH(QString, reason);
        Rig r({Row(T::START, {}, 50, 40, 50), Row(T::BT, 150, 60, {}, {}, 30), Row(T::BT, 170, 45)});
        r.ac.on_events(CHARGED);
        QCOMPARE(text(r.send(r.ac.on_sample(151.0, 100.0, TPD))), QStringLiteral("heat=0/auto_step"));
        r.now = 5.0;
        r.grant = false;
        r.ac.cancel_pause(reason.toStdString());
        QCOMPARE(qs(r.ac.fired_steps()[1]["pause_cancel_reason"].get<std::string>()), reason);
        r.now = 40.0;
        r.grant = true;
        QVERIFY(r.ac.tick().empty());
        QVERIFY(r.ac.on_sample(160.0, 140.0, TPD).empty());
        QCOMPARE(r.ac.value(H), std::optional<double>(0.0));
        // The zero was confirmed before the grant went away, so the path still holds it after the
        // grant returns.
        QCOMPARE(r.ac.held_value(H), std::optional<double>(0.0));
        QCOMPARE(text(r.send(r.ac.on_sample(171.0, 150.0, TPD))), QStringLiteral("heat=45/auto_step"));
        QCOMPARE(r.roaster[H], 45.0);
    }
};
KT_TEST_CLASS(TestHeatPause)

class TestOverridesAndDelivery : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void manual_value_holds_until_release()
    {
        Rig r({Row(T::START, {}, 60, 40, 50), Row(T::BT, 150, 70, 55)});
        r.ac.on_events(CHARGED);
        const ControlCommand c = r.ac.manual_set(A, 65.0);
        QCOMPARE(c, (ControlCommand{A, 65.0, true, true, "app_override", "write"}));
        QCOMPARE(text(r.ac.on_sample(151.0, 100.0, TPD)), QStringLiteral("heat=70/auto_step"));
        QCOMPARE(r.ac.value(A), std::optional<double>(65.0));
        // While air is manual, the fired row changes only the recommendation, to 55. The command
        // list for that sample therefore holds heat alone.
        QCOMPARE(r.ac.recommendations().at(A), 55.0);
        // Returning to automatic sends all three controls, even heat and drum, whose values have
        // not changed.
        QCOMPARE(text(r.ac.revert_to_auto()),
                 QStringLiteral("heat=70/auto_plan air=55/auto_plan drum=50/auto_plan"));
        QVERIFY(!r.ac.is_manual(A));
        // Exactly the automatic value leaves the control automatic.
        QVERIFY(!r.ac.manual_set(D, 50.0).manual);
        QVERIFY(!r.ac.is_manual(D));
    }

    void operator_entries_data()
    {
        QTest::addColumn<Capability>("cap");
        QTest::addColumn<double>("change");
        QTest::addColumn<QString>("result");
        // Each change counts from the start row's air of 40: +15 gives 55, +80 would give 120 and
        // is held at 100, and -50 would give -10 and is held at 0.
        QTest::newRow("app_write step") << Capability::APP_WRITE << 15.0 << "air=55!/app_override write";
        QTest::newRow("clamped at 100") << Capability::APP_WRITE << 80.0 << "air=100!/app_override write";
        QTest::newRow("clamped at 0") << Capability::APP_WRITE << -50.0 << "air=0!/app_override write";
        QTest::newRow("device_manual records") << Capability::DEVICE_MANUAL << -10.0 << "air=30!/physical_manual record";
        QTest::newRow("not finite") << Capability::APP_WRITE << qQNaN() << "error";
    }
    void operator_entries()
    {
        QFETCH(Capability, cap);
        QFETCH(double, change);
        QFETCH(QString, result);
        Rig r({Row(T::START, {}, 60, 40, 50)}, {{A, cap}});
        // A press is relative to what the path knows of the roaster, so the 40 has to be sent and
        // confirmed first.
        r.send(r.ac.on_events(CHARGED));
        if (cap == Capability::DEVICE_MANUAL) r.path.recorded(A, 40.0, r.now);   // set on the roaster as the row asked
        try {
            if (!std::isfinite(change)) throw ControlValueError(QStringLiteral("not finite"));
            // The path only works out the target value. The controller then turns it into a
            // command, a write or a record depending on the capability.
            const ControlPath::Press p = r.path.press(A, change);
            QCOMPARE(p.kind, ControlPath::Press::SEND);
            const std::optional<ControlCommand> c = r.ac.manual_set(A, p.value);
            QCOMPARE(text({*c}) + " " + qs(c->purpose), result);
            QVERIFY(c->user);
        } catch (const ControlValueError&) {
            QCOMPARE(QStringLiteral("error"), result);
            QCOMPARE(r.ac.value(A), std::optional<double>(40.0));
        }
        // A typed value beyond the range is refused, unlike a press, which is clamped to the end
        // of it.
        QVERIFY_THROWS_EXCEPTION(ControlValueError, r.ac.manual_set(A, 100.5));
    }

    // A grant that arrives after the batch started sends none of the values decided meanwhile (the
    // fired-row messages told the operator to set them); the next decision goes out, and only that one.
    void late_grant_sends_nothing_until_the_next_decision()
    {
        Rig r({Row(T::START, {}, 60, 40, 50), Row(T::BT, 150, 70), Row(T::BT, 170, 65)});
        r.grant = false;
        QVERIFY(r.ac.initial_commands().empty());
        QVERIFY(r.ac.on_events(CHARGED).empty());
        // Decisions go on without a grant: the value is 40 although no command was issued for it.
        QCOMPARE(r.ac.value(A), std::optional<double>(40.0));
        r.grant = true;
        QVERIFY(r.send(r.ac.on_sample(140.0, 90.0, TPD)).empty());   // no row fires: nothing goes out
        QCOMPARE(r.writes, 0);
        QCOMPARE(r.ac.held_value(H), std::nullopt);
        // The next write stays unanswered. While it is pending it counts as handed, and the
        // following sample must not send 70 again.
        r.confirm = false;
        QCOMPARE(text(r.send(r.ac.on_sample(151.0, 100.0, TPD))), QStringLiteral("heat=70/auto_step"));
        QCOMPARE(r.ac.handed_value(H), std::optional<double>(70.0));
        QVERIFY(r.send(r.ac.on_sample(152.0, 101.0, TPD)).empty());
        QCOMPARE(r.writes, 1);
        QVERIFY(!r.roaster.count(A));   // air was decided before the grant and never sent
        // A write the link dropped is neither held nor sent again.
        r.path.report(H, 70.0, ControlPath::Outcome::REFUSED, r.now);
        QCOMPARE(r.ac.handed_value(H), std::nullopt);
        QCOMPARE(r.ac.held_value(H), std::nullopt);
        QVERIFY(r.send(r.ac.on_sample(153.0, 102.0, TPD)).empty());
        QCOMPARE(text(r.send(r.ac.on_sample(171.0, 120.0, TPD))), QStringLiteral("heat=65/auto_step"));
    }

    // Returning to automatic values is a decision: it sends every writable control, manual ones included.
    void revert_after_a_late_grant_sends_the_plan()
    {
        Rig r({Row(T::START, {}, 60, 40, 50), Row(T::BT, 150, 70)});
        r.grant = false;
        r.ac.on_events(CHARGED);
        // Heat is manual and was never written. Row 2 has not fired at 140, so the return to
        // automatic sends the start row's 60.
        r.ac.manual_set(H, 45.0);
        r.grant = true;
        QVERIFY(r.send(r.ac.on_sample(140.0, 90.0, TPD)).empty());
        QCOMPARE(text(r.send(r.ac.revert_to_auto())), QStringLiteral("heat=60/auto_plan air=40/auto_plan drum=50/auto_plan"));
    }

    void replace_plan_before_charge()
    {
        Rig r({Row(T::START, {}, 60, 40, 50)});
        r.ac.initial_commands();
        // Before CHARGE only air differs from what the preheat commands set, 35 against 40, so it
        // goes out alone. The changed start row is applied to air without waiting for the row to
        // fire.
        QCOMPARE(text(r.ac.replace_plan(plan_with({Row(T::START, {}, 60, 35)}))), QStringLiteral("air=35/auto_step"));
        QCOMPARE(r.ac.value(D), std::optional<double>(50.0));   // drying setting, unchanged
    }
};
KT_TEST_CLASS(TestOverridesAndDelivery)

#include "tst_control.moc"
