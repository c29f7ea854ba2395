// Roast operation: the control path (gates, reasons, delivery states, operator inputs) and the preheat
// safety hold with its connection handling.

#include "core/i18n.h"
#include "core/text_util.h"
#include "devices/device_link.h"
#include "devices/modbus/modbus_driver.h"
#include "devices/peer_process.h"
#include "engine/link_feed.h"
#include "engine/roast_operation.h"
#include "operation_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <set>

#include <QSignalSpy>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <limits>

using namespace kt;
using test::OperationHarness;
using test::roast_bt;

namespace {

const QString REPLACED = QStringLiteral("더 최근의 조작값으로 대체된 대기 쓰기입니다");
const QString DROPPED = QStringLiteral("연결/허용 변경으로 대기 쓰기를 폐기했습니다");

// Start row heat 60, a 30 s heat pause at BT 150 resuming to 70, heat 45 at BT 175.
RunSetup pause_row_setup()
{
    RunSetup setup(test::operation_profile());
    setup.load_g = 500.0;
    PlanAdjust adjust;
    adjust.schedule = ControlSchedule({ControlStep(StepTrigger::START, std::nullopt, 60, 40, 50),
                                       ControlStep(StepTrigger::BT, 150, 70, std::nullopt, std::nullopt, 30),
                                       ControlStep(StepTrigger::BT, 175, 45)});
    setup.adjust = adjust;
    return setup;
}

// Started, charged at 30 s and run to 60 s.
void charged(OperationHarness& h)
{
    h.run_charged(60);
}

// The heat values sent from the `from`th write on.
std::vector<double> heat_sent_since(const OperationHarness& h, std::size_t from)
{
    std::vector<double> heat;
    for (std::size_t i = from; i < h.sent.size(); ++i)
        if (h.sent[i].control == Control::HEAT) heat.push_back(h.sent[i].value);
    return heat;
}

// The operation profile, with a HEAT read-back channel when `mapped`.
RunSetup readback_setup(bool mapped)
{
    RunSetup s(mapped ? RoasterProfile::create(test::heat_feedback_profile_data()) : test::operation_profile());
    s.load_g = 500.0;
    return s;
}

// The pause row's batch, every write confirmed, run until its heat pause starts; the next sample's time.
double into_the_pause(OperationHarness& h, std::optional<double> operator_heat = std::nullopt)
{
    h.confirm = true;
    h.run_charged(60);
    if (operator_heat) h.op->set_control(Control::HEAT, *operator_heat);
    h.settle();
    double t = 61;
    for (; !h.op->auto_.pause_running() && t < 500; ++t) h.feed(t, roast_bt(t));
    h.settle();
    return t;
}

// Failed reads each second from t for `seconds`, through the due time of the heat pause running: it is cut as by
// a disconnection, nothing is sent and the heat stays 0 % in the log.
void fail_reads_through_the_pause(OperationHarness& h, double& t, std::size_t sent, double seconds = 40.0)
{
    for (const double end = t + seconds; t < end; t += 1.0) {
        h.clock.set(t);
        h.op->on_sample(Sample(t).with(Signal::BT, std::nan("")));
        h.op->safety_tick();
    }
    QVERIFY(!h.op->auto_.pause_running());
    QCOMPARE(h.sent.size(), sent);
    QCOMPARE(qs(h.op->auto_.fired_steps()[1]["pause_cancel_reason"].get<std::string>()), QStringLiteral("disconnected"));
    QCOMPARE(h.last_record(Control::HEAT)->value, 0.0);
}

} // namespace

class TestOperationControlPath : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recorded_origin_and_delivery_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("control");
        QTest::addColumn<QString>("origin");     // empty: no record at all
        QTest::addColumn<QString>("delivery");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<QString>("reason");     // of the last write sent; empty: none sent
        QTest::newRow("refused by permissions") << "refused" << int(Control::AIR) << "" << "" << false << "";
        QTest::newRow("refused by the link") << "link_refuses" << int(Control::AIR) << "preheat_prepare" << "failed" << false
                                             << "preheat_prepare";
        QTest::newRow("failed delivery") << "delivery_failed" << int(Control::AIR) << "preheat_prepare" << "failed"
                                         << false << "preheat_prepare";
        QTest::newRow("confirmed delivery") << "delivered" << int(Control::AIR) << "preheat_prepare" << "submitted"
                                            << false << "preheat_prepare";
        QTest::newRow("manual override") << "override" << int(Control::HEAT) << "app_override" << "submitted" << true
                                         << "user operation (app_override)";
        QTest::newRow("revert") << "revert" << int(Control::HEAT) << "auto_plan" << "submitted" << false
                                << "step table row 1: start (auto_plan)";
        QTest::newRow("set on the roaster") << "physical" << int(Control::AIR) << "physical_manual" << "record_only"
                                            << true << "";
    }
    void recorded_origin_and_delivery()
    {
        QFETCH(QString, scenario);
        QFETCH(int, control);
        QFETCH(QString, origin);
        QFETCH(QString, delivery);
        QFETCH(bool, manual);
        QFETCH(QString, reason);
        const Control c = Control(control);
        RunSetup s(test::operation_profile(scenario == "physical" ? Capability::DEVICE_MANUAL : Capability::APP_WRITE));
        s.load_g = 500.0;
        OperationHarness h(std::move(s));
        if (scenario == "refused") h.policy = false;
        if (scenario == "link_refuses") h.answer = false;
        if (scenario == "override" || scenario == "revert") {
            charged(h);
            h.op->set_control(Control::HEAT, 85.0);
            if (scenario == "revert") h.op->revert_to_auto();
        } else {
            h.op->start();
            if (scenario == "delivery_failed") h.op->control_delivery(c, h.last_record(c)->value, QStringLiteral("timeout"));
            if (scenario == "delivered") h.op->control_delivery(c, h.last_record(c)->value, std::nullopt);
            if (scenario == "physical") {
                h.run(0, 3);
                h.op->record_physical(Control::AIR, 40.0);   // what the roaster holds, so a step has a start
                // A press on a control the app does not write records nothing as set on the roaster.
                h.op->nudge(Control::AIR, 5.0);
                QCOMPARE(h.last_record(c)->value, 40.0);
            }
        }
        const ControlChange* rec = h.last_record(c);
        if (origin.isEmpty()) {
            QVERIFY(!rec);
            QVERIFY(h.sent.empty());
            return;
        }
        QVERIFY(rec);
        QCOMPARE(qs(rec->origin), origin);
        QCOMPARE(qs(rec->delivery), delivery);
        QCOMPARE(rec->manual, manual);
        // A success report is no proof that anything went out (the driver may have found the value in force).
        QVERIFY(!h.op->remote_write_sent);
        QString last_reason;
        for (const auto& w : h.sent)
            if (w.control == c) last_reason = w.reason;
        QCOMPARE(last_reason, reason);
    }

    void same_value_twice_makes_two_records_and_settles_one()
    {
        OperationHarness h;
        charged(h);
        h.op->set_control(Control::AIR, 70.0);
        h.op->set_control(Control::AIR, 70.0);
        h.op->set_control(Control::AIR, 75.0);
        const auto overrides = h.records("app_override");
        QCOMPARE(overrides.size(), std::size_t(3));
        h.op->control_delivery(Control::AIR, 70.0, REPLACED);
        h.op->control_delivery(Control::AIR, 70.0, std::nullopt);
        h.op->control_delivery(Control::AIR, 75.0, std::nullopt);
        // Replaced in the poller's slot, it never went on the wire: not a refusal. A report names a value, not a
        // write: one of the two records of 70 % says so, the other that it was sent.
        QCOMPARE((std::multiset<std::string>{overrides[0]->delivery, overrides[1]->delivery}),
                 (std::multiset<std::string>{"record_only", "submitted"}));
        QCOMPARE(overrides[2]->delivery, std::string("submitted"));
        const int controls = h.count("controls");
        h.op->control_delivery(Control::AIR, 12.0, std::nullopt);   // no such write: only "controls"
        QCOMPARE(h.count("controls"), controls + 1);
    }

    // A write the link dropped on a permission change is not sent again: neither the grant nor the samples
    // after it send the value; the next decision for the control does.
    void dropped_write_is_not_sent_again()
    {
        OperationHarness h;
        h.op->start();
        const ControlChange air = *h.last_record(Control::AIR);
        h.op->control_delivery(Control::AIR, air.value, DROPPED);
        QCOMPARE(h.last_record(Control::AIR)->delivery, std::string("record_only"));
        h.policy = false;
        h.run(0, 2);
        auto sent_air = [&] {
            return std::count_if(h.sent.begin(), h.sent.end(), [](const test::SentWrite& w) { return w.control == Control::AIR; });
        };
        QCOMPARE(sent_air(), 1L);
        h.policy = true;
        h.op->permissions_changed();
        h.run(3, 6);
        QCOMPARE(sent_air(), 1L);
        QCOMPARE(h.last_record(Control::AIR)->delivery, std::string("record_only"));
        h.op->set_control(Control::AIR, air.value + 5.0);
        QCOMPARE(sent_air(), 2L);
    }

    // Writes refused while a step runs: the grant mid-roast moves nothing by itself.
    void grant_mid_roast_moves_no_heat()
    {
        OperationHarness h;
        h.policy = false;
        h.run_charged(300);
        QVERIFY(h.sent.empty());
        QVERIFY(h.op->auto_.fired_steps().size() >= 2);   // values were decided meanwhile
        h.policy = true;
        h.op->permissions_changed();
        const std::size_t records = h.op->session.controls().size();
        h.run(301, 305);
        QVERIFY(h.sent.empty());
        QCOMPARE(h.op->session.controls().size(), records);
    }

    void operator_inputs_out_of_bounds_change_nothing()
    {
        OperationHarness h;
        charged(h);
        const auto records = h.op->session.controls().size();
        QVERIFY_THROWS_EXCEPTION(ControlValueError, h.op->set_control(Control::AIR, 120.0));
        QVERIFY_THROWS_EXCEPTION(ControlValueError, h.op->record_physical(Control::AIR, std::nan("")));
        QVERIFY_THROWS_EXCEPTION(ControlValueError, h.op->nudge(Control::AIR, std::nan("")));
        QVERIFY_THROWS_EXCEPTION(ControlValueError, h.op->record_physical_unit(Control::HEAT, std::nan("")));
        QCOMPARE(h.op->session.controls().size(), records);
    }

    void physical_unit_value_is_recorded_with_its_percent()
    {
        ProfileData d = test::operation_profile_data();
        d.control_capabilities = Json{{"air", "device_manual"}, {"drum", "device_manual"}};
        d.manual_control_units = {{"air", ManualControlUnit{QStringLiteral("Hz"), 0.0, 60.0}},
                                  {"drum", ManualControlUnit{QStringLiteral("단계"), std::nullopt, std::nullopt}}};
        RunSetup s(RoasterProfile::create(d));
        s.load_g = 500.0;
        OperationHarness h(std::move(s));
        charged(h);
        h.op->record_physical_unit(Control::AIR, 30.0);
        const ControlChange* air = h.last_record(Control::AIR);
        QCOMPARE(air->value, 50.0);
        QCOMPARE(air->origin, std::string("physical_manual"));
        QCOMPARE(air->delivery, std::string("record_only"));
        h.op->record_physical_unit(Control::DRUM, 3.0);   // no range: only the physical record
        const auto& phys = h.op->session.physical_controls();
        QCOMPARE(phys.size(), std::size_t(2));
        QCOMPARE(phys[0].normalized_value, std::optional<double>(50.0));
        QCOMPARE(phys[1].unit, QStringLiteral("단계"));
        QVERIFY(!phys[1].normalized_value);
        QVERIFY_THROWS_EXCEPTION(ControlValueError, h.op->record_physical_unit(Control::AIR, 61.0));
        h.run(61, 640);
        QVERIFY(h.op->session.has_event(RoastEvent::DROP));
        h.op->record_physical_unit(Control::AIR, 10.0);   // after DROP: ignored
        QCOMPARE(phys.size(), std::size_t(2));
    }

    void fired_row_tells_the_operator_what_to_set()
    {
        RunSetup s(test::operation_profile(Capability::DEVICE_MANUAL));
        s.load_g = 500.0;
        OperationHarness h(std::move(s));
        charged(h);
        const ControlStep& start_row = h.op->plan.schedule.steps().front();
        QVERIFY(start_row.air());
        const QString expected = _("{prefix} · {controls}로 맞추세요",
                                   {{"prefix", _("투입 단계 발동")},
                                    {"controls", _("{control} {value}%", {{"control", _("배기")}, {"value", *start_row.air()}})}});
        QVERIFY2(h.has_message(expected), qPrintable(expected));
        for (const auto& w : h.sent) QVERIFY(w.control != Control::AIR);   // device_manual is never written
    }
};
KT_TEST_CLASS(TestOperationControlPath)

// What the roaster holds, per what it last got: an operator step goes from it, never from the decision.
// The roaster starts at 20 % heat; only a confirmed write or a change recorded on it moves that.
class TestHeldValue : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { set_language("ko"); }

    void step_goes_from_what_the_roaster_holds_data()
    {
        QTest::addColumn<bool>("mapped");        // a HEAT feedback channel
        QTest::addColumn<QString>("last");       // what the roaster last got
        QTest::addColumn<double>("step");
        QTest::addColumn<double>("expected");    // value written; -1: nothing
        struct Last {
            const char* name;
            double truth;        // what the roaster holds afterwards
            bool known_unmapped; // known without a feedback channel
        };
        const Last lasts[] = {{"confirmed", 30.0, true},   {"refused", 30.0, true},  {"failed", 30.0, true},
                              {"unanswered", 30.0, true},  {"read_only", 20.0, false}, {"recorded", 45.0, true},
                              {"nothing", 20.0, false}};
        for (const bool mapped : {false, true})
            for (const Last& l : lasts)
                for (const double step : {5.0, -5.0}) {
                    const double expected = mapped || l.known_unmapped ? l.truth + step : -1.0;
                    QTest::addRow("%s, %s, %s", mapped ? "feedback" : "no feedback", l.name, step > 0 ? "up" : "down")
                        << mapped << QString::fromLatin1(l.name) << step << expected;
                }
    }
    void step_goes_from_what_the_roaster_holds()
    {
        QFETCH(bool, mapped);
        QFETCH(QString, last);
        QFETCH(double, step);
        QFETCH(double, expected);
        OperationHarness h(readback_setup(mapped));
        if (mapped) h.heat_feedback = 20.0;
        h.confirm = true;
        const bool granted_early = last == "confirmed" || last == "refused" || last == "failed" || last == "unanswered";
        h.policy = granted_early;
        if (last == "nothing") {
            h.op->start();
            h.run(0, 5);
        } else {
            h.run_charged(60);
        }
        if (granted_early) {
            h.op->set_control(Control::HEAT, 30.0);
            h.settle();
            if (mapped) h.heat_feedback = 30.0;
            h.feed(61, roast_bt(61));
            h.confirm = false;
            if (last == "refused") h.answer = false;
            h.op->set_control(Control::HEAT, 50.0);   // the decision the roaster does not take
            if (last == "failed") h.op->control_delivery(Control::HEAT, 50.0, QStringLiteral("Modbus 응답 시간 초과"));
            h.answer = true;
            h.confirm = true;
        }
        if (last == "recorded") {
            h.op->record_physical(Control::HEAT, 45.0);
            if (mapped) h.heat_feedback = 45.0;
        }
        h.policy = true;
        h.op->permissions_changed();
        const double t = h.op->session.timex().back() + 1.0;
        h.feed(t, roast_bt(t));
        QCOMPARE(h.op->held_value(Control::HEAT), mapped || expected >= 0.0
                                                      ? std::optional<double>(expected - step)
                                                      : std::nullopt);
        const std::size_t sent = h.sent.size();
        const std::size_t records = h.op->session.controls().size();
        h.op->nudge(Control::HEAT, step);
        if (expected < 0.0) {
            QCOMPARE(h.sent.size(), sent);
            QCOMPARE(h.op->session.controls().size(), records);
            return;
        }
        QCOMPARE(h.sent.size(), sent + 1);
        QCOMPARE(h.sent.back().control, Control::HEAT);
        QCOMPARE(h.sent.back().value, expected);
        QCOMPARE(h.last_record(Control::HEAT)->origin, std::string("app_override"));
        // Once confirmed, the next step goes from the new value.
        h.settle();
        if (mapped) h.heat_feedback = expected;
        h.feed(t + 1.0, roast_bt(t + 1.0));
        h.op->nudge(Control::HEAT, step);
        QCOMPARE(h.sent.back().value, expected + step);
    }

    // The heat-off at DROP that the roaster refuses is sent again a bounded number of times, by the finish
    // values, the safety ticks and the stop; refused to the end, the operator is told to switch it off.
    void refused_heat_off_at_drop_data()
    {
        QTest::addColumn<int>("acceptAt");     // the send the roaster takes; 0: none
        QTest::addColumn<bool>("grantEnds");   // the first refusal also ends the write grant
        QTest::addColumn<int>("sends");
        QTest::addColumn<bool>("stopAtOnce");   // the batch is stopped right after DROP
        QTest::newRow("taken at the second send") << 2 << false << 2 << false;
        QTest::newRow("taken at the last send") << 4 << false << 4 << false;
        QTest::newRow("refused to the end") << 0 << false << 4 << false;
        QTest::newRow("refused, and the grant ended") << 0 << true << 1 << false;
        QTest::newRow("stopped at once, taken at the stop's send") << 2 << false << 2 << true;
    }
    void refused_heat_off_at_drop()
    {
        QFETCH(int, acceptAt);
        QFETCH(bool, grantEnds);
        QFETCH(int, sends);
        QFETCH(bool, stopAtOnce);
        OperationHarness h;
        h.confirm = true;
        h.run_charged(590);
        h.confirm = false;
        int answered = 0;
        const std::size_t from = h.sent.size();
        auto heat_offs = [&] {   // sent since DROP
            return int(std::count_if(h.sent.begin() + std::ptrdiff_t(from), h.sent.end(),
                                     [](const test::SentWrite& w) { return w.control == Control::HEAT && w.value == 0.0; }));
        };
        // The link answers each heat-off when it was sent: a refusal, or the roaster's confirmation.
        auto answer_heat_off = [&] {
            while (heat_offs() > answered) {
                ++answered;
                if (grantEnds) h.policy = false;
                h.op->control_delivery(Control::HEAT, 0.0,
                                       answered == acceptAt ? std::nullopt : std::optional<QString>(QStringLiteral("illegal data value")));
            }
        };
        const std::optional<double> held_before = h.op->held_value(Control::HEAT);
        QVERIFY(held_before.value_or(0.0) > 0.0);
        QVERIFY(h.op->press(RoastEvent::DROP));
        QCOMPARE(heat_offs(), 1);
        answer_heat_off();
        if (!stopAtOnce) h.op->prepare_after_drop({{Control::HEAT, 0.0}, {Control::AIR, 80.0}, {Control::DRUM, 40.0}}, PlanPhase::FINISH);
        answer_heat_off();
        // The roaster keeps sending samples after DROP while the heat-off goes out again.
        for (int tick = 0; tick < (stopAtOnce ? 0 : 10); ++tick) {
            h.feed(600.0 + tick, 200.0 - tick);
            h.op->safety_tick();
            answer_heat_off();
        }
        h.op->stop();
        answer_heat_off();
        QCOMPARE(heat_offs(), sends);
        // The saved log, which ends at the DROP sample, has the last word on the heat-off: each send and how
        // it went.
        const RoastLog log = h.op->to_log();
        std::vector<std::string> offs;
        for (const ControlChange& c : log.controls)
            if (c.control == Control::HEAT && c.value == 0.0 && c.index >= *h.op->session.event_index(RoastEvent::DROP))
                offs.push_back(c.delivery);
        std::vector<std::string> want(std::size_t(sends), "failed");
        if (acceptAt) want.back() = "submitted";
        QCOMPARE(offs, want);
        QCOMPARE(h.op->held_value(Control::HEAT), acceptAt ? std::optional<double>(0.0) : held_before);
        QCOMPARE(h.op->heat_off_refused(), acceptAt == 0);
        const QString told = _("배출 후 화력 끄기를 로스터기가 받지 않았습니다 · 로스터기에서 화력을 끄세요");
        QCOMPARE(h.has_message(told), acceptAt == 0);
    }

    // The roaster holds 30 % (written, confirmed and read back); then its read-back register reads another
    // value. A reading outside 0-100 % is not what the roaster holds: steps and the overheat rule go from the
    // last confirmed 30 %, the row shows it, and the operator is told once. A read-back frozen in range at
    // 30 % under a confirmed 40 % counts once it had time to follow: ten points apart, no step may go, and
    // no automatic rise either.
    void readback_values_and_actions_data()
    {
        QTest::addColumn<QString>("readback");   // a number, "nan" or "frozen"
        QTest::addColumn<QString>("action");     // "up", "down", "overheat rise"
        QTest::addColumn<double>("written");     // -1: nothing written
        QTest::addColumn<bool>("outOfRange");
        const char* readbacks[] = {"30", "100.1", "120", "150", "-0.1", "2150", "nan", "frozen"};
        for (const char* r : readbacks) {
            const QString v = QString::fromLatin1(r);
            const bool wild = v != "30" && v != "nan" && v != "frozen";
            const bool frozen = v == "frozen";
            QTest::addRow("read-back %s, step up", r) << v << "up" << (frozen ? -1.0 : 35.0) << wild;
            QTest::addRow("read-back %s, step down", r) << v << "down" << (frozen ? -1.0 : 25.0) << wild;
            QTest::addRow("read-back %s, automatic rise in an overheat alert", r) << v << "overheat rise" << -1.0 << wild;
        }
    }
    void readback_values_and_actions()
    {
        QFETCH(QString, readback);
        QFETCH(QString, action);
        QFETCH(double, written);
        QFETCH(bool, outOfRange);
        OperationHarness h(readback_setup(true));
        h.confirm = true;
        h.heat_feedback = 20.0;
        h.run_charged(60);
        const double table = h.op->auto_.auto_value(Control::HEAT);
        QVERIFY(table > 35.0);
        h.op->set_control(Control::HEAT, 30.0);
        h.heat_feedback = 30.0;
        h.feed(61, roast_bt(61));
        if (readback == "frozen") {
            h.op->set_control(Control::HEAT, 40.0);   // taken, while the read-back stays at 30
            h.heat_feedback = 30.0;
        } else {
            h.heat_feedback = readback == "nan" ? std::nan("") : readback.toDouble();
        }
        const bool overheat = action == "overheat rise";
        for (const double t : {62.0, 63.0, 64.0, 65.0}) {
            h.settle();
            h.clock.set(t);
            Sample sample = Sample(t).with(Signal::BT, roast_bt(t)).with(Signal::ET, overheat ? 330.0 : roast_bt(t) + 20.0);
            h.op->on_sample(sample.with(Signal::HEAT, *h.heat_feedback));
        }
        QCOMPARE(h.op->held_value(Control::HEAT), std::optional<double>(30.0));
        QCOMPARE(h.op->readback_out_of_range(Control::HEAT).has_value(), outOfRange);
        const QString told = _("{control} 읽기값 {value:g}%가 범위(0–100%)를 벗어나 무시합니다 · 마지막으로 확인된 값에서 조절합니다",
                               {{"control", _("화력")}, {"value", readback.toDouble()}});
        QCOMPARE(int(std::count_if(h.op->messages.begin(), h.op->messages.end(), [&](const auto& m) { return m.text == told; })),
                 outOfRange ? 1 : 0);
        const QString unfollowed = _("기기 읽기값 {reading:g}%가 확인된 {confirmed:g}%를 따르지 않습니다", {{"reading", 30.0}, {"confirmed", 40.0}});
        QCOMPARE(int(std::count_if(h.op->messages.begin(), h.op->messages.end(), [&](const auto& m) { return m.text == unfollowed; })),
                 readback == "frozen" ? 1 : 0);
        const std::size_t sent = h.sent.size();
        if (action == "up") h.op->nudge(Control::HEAT, 5.0);
        else if (action == "down") h.op->nudge(Control::HEAT, -5.0);
        else {
            QVERIFY(h.op->safety.active().count("overheat_et"));
            h.op->revert_to_auto();   // the plan's heat, above the 30 % held: a rise
        }
        const std::vector<double> heat = heat_sent_since(h, sent);
        QCOMPARE(heat, written < 0 ? std::vector<double>{} : std::vector<double>{written});
    }

    // Lost and made anew, the link holds nothing of the earlier connection: 25 % confirmed before, presses
    // while it was down, the roaster back at 0 %. Nothing steps from the old value.
    void reconnection_holds_nothing_of_the_old_connection_data()
    {
        QTest::addColumn<bool>("mapped");
        QTest::addColumn<int>("pressesWhileDown");
        QTest::addColumn<double>("held");      // after the first read of the new connection; -1: unknown
        QTest::addColumn<double>("written");   // by one heat-up press then; -1: nothing
        QTest::newRow("no read-back, two presses while down") << false << 2 << -1.0 << -1.0;
        QTest::newRow("no read-back, no press while down") << false << 0 << -1.0 << -1.0;
        QTest::newRow("read-back, the roaster back at 0 %") << true << 2 << 0.0 << 5.0;
    }
    void reconnection_holds_nothing_of_the_old_connection()
    {
        QFETCH(bool, mapped);
        QFETCH(int, pressesWhileDown);
        QFETCH(double, held);
        QFETCH(double, written);
        OperationHarness h(readback_setup(mapped));
        h.confirm = true;
        if (mapped) h.heat_feedback = 25.0;
        h.run_charged(60);
        h.op->set_control(Control::HEAT, 25.0);
        h.feed(61, roast_bt(61));
        QCOMPARE(h.op->held_value(Control::HEAT), std::optional<double>(25.0));
        h.policy = false;
        h.op->connection_changed(false);
        for (int i = 0; i < pressesWhileDown; ++i) h.op->nudge(Control::HEAT, 5.0);
        QCOMPARE(h.op->held_value(Control::HEAT), std::nullopt);
        h.op->connection_changed(true);
        QCOMPARE(h.op->held_value(Control::HEAT), std::nullopt);   // the old reading is of the old connection
        h.policy = true;
        h.op->permissions_changed();
        if (mapped) h.heat_feedback = 0.0;
        h.feed(62, roast_bt(62));
        QCOMPARE(h.op->held_value(Control::HEAT), held < 0 ? std::nullopt : std::optional<double>(held));
        const std::size_t sent = h.sent.size();
        h.op->nudge(Control::HEAT, 5.0);
        const std::vector<double> heat = heat_sent_since(h, sent);
        QCOMPARE(heat, written < 0 ? std::vector<double>{} : std::vector<double>{written});
    }

    // Presses ask for steps. A second press while the first is on its way steps from the first's value once
    // the roaster took it, and is dropped when it did not; with a read-back, a confirmation newer than the
    // last reading is what the roaster holds until the next reading.
    void two_presses_are_two_steps_data()
    {
        QTest::addColumn<bool>("mapped");        // read-back at 40 %, else 5 % confirmed
        QTest::addColumn<bool>("reportFirst");   // the first step's report comes before the second press
        QTest::addColumn<QString>("fate");       // of the first step
        QTest::addColumn<std::vector<double>>("written");
        QTest::addColumn<double>("held");
        QTest::newRow("two up before the first is confirmed") << false << false << "confirmed" << std::vector<double>{10, 15} << 15.0;
        QTest::newRow("two up, the first refused") << false << false << "refused" << std::vector<double>{10} << 5.0;
        QTest::newRow("read-back, two down before the first is confirmed") << true << false << "confirmed" << std::vector<double>{35, 30} << 30.0;
        QTest::newRow("read-back, two down within one poll") << true << true << "confirmed" << std::vector<double>{35, 30} << 30.0;
        QTest::newRow("read-back, two down, the first refused") << true << false << "refused" << std::vector<double>{35} << 40.0;
    }
    void two_presses_are_two_steps()
    {
        QFETCH(bool, mapped);
        QFETCH(bool, reportFirst);
        QFETCH(QString, fate);
        QFETCH(std::vector<double>, written);
        QFETCH(double, held);
        OperationHarness h(readback_setup(mapped));
        h.confirm = true;
        if (mapped) h.heat_feedback = 40.0;
        h.run_charged(60);
        h.op->set_control(Control::HEAT, mapped ? 40.0 : 5.0);
        h.feed(61, roast_bt(61));
        h.confirm = false;   // the link reports each write when the test says
        const double step = mapped ? -5.0 : 5.0;
        const std::size_t sent = h.sent.size();
        const auto report = [&](double v) {
            h.op->control_delivery(Control::HEAT, v, fate == "confirmed" ? std::nullopt : std::optional<QString>(QStringLiteral("illegal data value")));
        };
        h.op->nudge(Control::HEAT, step);
        if (reportFirst) report(h.sent.back().value);
        h.op->nudge(Control::HEAT, step);
        if (!reportFirst) report(h.sent[sent].value);
        if (h.sent.size() > sent + 1) h.op->control_delivery(Control::HEAT, h.sent.back().value, std::nullopt);
        const std::vector<double> heat = heat_sent_since(h, sent);
        QCOMPARE(heat, written);
        QCOMPARE(h.op->held_value(Control::HEAT), std::optional<double>(held));
    }

    // A pause that fires while heat is the operator's sends nothing, so the row may not say the heat is off.
    void pause_tag_tells_what_was_sent_data()
    {
        QTest::addColumn<bool>("operatorHeat");
        QTest::newRow("heat automatic: the heat-off went out") << false;
        QTest::newRow("heat the operator's: nothing went out") << true;
    }
    void pause_tag_tells_what_was_sent()
    {
        QFETCH(bool, operatorHeat);
        OperationHarness h(pause_row_setup());
        into_the_pause(h, operatorHeat ? std::optional<double>(25.0) : std::nullopt);
        QVERIFY(h.op->auto_.pause_running());
        QCOMPARE(h.last_record(Control::HEAT)->value, operatorHeat ? 25.0 : 0.0);
        QCOMPARE(h.op->heat_pause_in_force(), !operatorHeat);
    }

    // A resume falls due while a read is outstanding, not yet failed: it waits for that read. A good read
    // sends it; a failed one cuts the pause as a disconnection would, and nothing goes out.
    void resume_due_while_a_read_is_outstanding_data()
    {
        QTest::addColumn<bool>("readFails");
        QTest::newRow("the outstanding read fails") << true;
        QTest::newRow("the outstanding read comes back good") << false;
    }
    void resume_due_while_a_read_is_outstanding()
    {
        QFETCH(bool, readFails);
        OperationHarness h(pause_row_setup());
        double t = into_the_pause(h);
        QVERIFY(h.op->auto_.pause_running());
        const std::size_t sent = h.sent.size();
        // No sample after this: the read in flight hangs past its period and through the due time.
        const double last = t - 1.0;
        for (; h.op->auto_.pause_remaining_s() != std::optional<std::int64_t>(0) && t < last + 60; t += 0.5) {
            h.clock.set(t);
            h.op->safety_tick();
        }
        h.op->safety_tick();
        QVERIFY(h.op->auto_.pause_running());
        QCOMPARE(h.sent.size(), sent);
        if (readFails) {
            h.op->reads_failing(true);
            fail_reads_through_the_pause(h, t, sent, 1.0);
            return;
        }
        h.feed(t, roast_bt(t));
        QVERIFY(!h.op->auto_.pause_running());
        QCOMPARE(h.sent.size(), sent + 1);
        QCOMPARE(h.sent.back().value, 70.0);
        QVERIFY(h.op->auto_.fired_steps()[1].contains("pause_resumed_at"));
    }

    // Only values asked after DROP are sent again when refused, and only while nothing newer is on its way:
    // an automatic write refused during the roast stays refused; a heat-off refused while 10 % is still on
    // its way waits for that one's report, and is told as refused only then.
    void finish_values_sent_again_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("automatic write refused just before DROP") << "before drop";
        QTest::newRow("heat-off refused while 10 % is on its way") << "newer on its way";
        QTest::newRow("heat-off refused, grant ended, while 10 % is on its way") << "newer on its way, grant ended";
    }
    void finish_values_sent_again()
    {
        QFETCH(QString, scenario);
        OperationHarness h;
        h.confirm = true;
        h.run_charged(590);
        const QString told = _("배출 후 화력 끄기를 로스터기가 받지 않았습니다 · 로스터기에서 화력을 끄세요");
        if (scenario == "before drop") {
            h.answer = false;
            h.op->revert_to_auto();   // refused by the link
            h.answer = true;
            QVERIFY(h.op->press(RoastEvent::DROP));
            h.settle();
            const std::size_t sent = h.sent.size();
            for (int tick = 0; tick < 5; ++tick) h.op->safety_tick();
            QCOMPARE(h.sent.size(), sent);
            return;
        }
        h.confirm = false;   // the link reports each write when the test says
        QVERIFY(h.op->press(RoastEvent::DROP));   // its heat-off goes out, unreported
        QCOMPARE(h.op->auto_.handed_value(Control::HEAT), std::optional<double>(0.0));
        const PhaseSetting finish = h.op->plan.setting(PlanPhase::FINISH);
        const double air = finish.air, drum = finish.drum;
        h.op->prepare_after_drop({{Control::HEAT, 10.0}, {Control::AIR, air}, {Control::DRUM, drum}}, PlanPhase::FINISH);
        QCOMPARE(h.op->auto_.handed_value(Control::HEAT), std::optional<double>(10.0));
        h.answer = false;
        h.op->prepare_after_drop({{Control::HEAT, 0.0}, {Control::AIR, air}, {Control::DRUM, drum}}, PlanPhase::FINISH);
        h.answer = true;
        auto heat_offs = [&] {
            return std::count_if(h.sent.begin(), h.sent.end(), [](const test::SentWrite& w) { return w.control == Control::HEAT && w.value == 0.0; });
        };
        const auto offs = heat_offs();
        if (scenario.endsWith(QLatin1String("grant ended"))) h.policy = false;
        h.op->control_delivery(Control::HEAT, 0.0, QStringLiteral("illegal data value"));   // DROP's heat-off
        for (int tick = 0; tick < 3; ++tick) h.op->safety_tick();
        QCOMPARE(heat_offs(), offs);
        QVERIFY(!h.has_message(told));
        h.op->control_delivery(Control::HEAT, 10.0, QStringLiteral("illegal data value"));
        h.op->safety_tick();
        if (scenario.endsWith(QLatin1String("grant ended"))) {
            QCOMPARE(heat_offs(), offs);
            QVERIFY(h.has_message(told));
        } else {
            QCOMPARE(heat_offs(), offs + 1);
            QVERIFY(!h.has_message(told));
        }
    }

    // A resume falling due while the reads fail is not sent into the stalled link: the pause counts as cut
    // by a disconnection, the roaster stays at 0 % and so do the row and the log, until a later row.
    void pause_resume_due_during_failing_reads()
    {
        OperationHarness h(pause_row_setup());
        double t = into_the_pause(h);
        QVERIFY(h.op->auto_.pause_running());
        QCOMPARE(h.op->held_value(Control::HEAT), std::optional<double>(0.0));
        const std::size_t sent = h.sent.size();
        h.op->reads_failing(true);
        fail_reads_through_the_pause(h, t, sent);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(h.op->held_value(Control::HEAT), std::optional<double>(0.0));
        h.op->reads_failing(false);
        const std::size_t fired = h.op->auto_.fired_steps().size();
        for (; h.op->auto_.fired_steps().size() == fired && t < 700; ++t) {
            QCOMPARE(h.sent.size(), sent);
            h.feed(t, roast_bt(t));
        }
        QCOMPARE(h.sent.back().value, 45.0);
    }
};
KT_TEST_CLASS(TestHeldValue)

class TestOperationSafetyHold : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void overheat_in_preheat_cuts_heat_once_and_says_why()
    {
        test::LogCapture logs;
        OperationHarness h;
        h.op->start();
        for (double t = 0; t <= 10; t += 1.0) h.feed(t, 150.0 + t);   // approaching: heat is written
        QVERIFY(!h.records("preheat_auto").empty());
        for (double t = 11; t <= 15; t += 1.0) h.feed(t, 250.0);
        const auto zeros = h.records("preheat_safety");
        QCOMPARE(zeros.size(), std::size_t(1));
        QCOMPARE(zeros[0]->value, 0.0);
        QCOMPARE(zeros[0]->delivery, std::string("submitted"));
        QCOMPARE(h.op->preheat.mode, std::string("safety_hold"));
        QVERIFY(h.op->preheat_safety_message);
        QVERIFY(h.op->preheat_safety_message->contains(QStringLiteral("BT")));
        int posted = 0;
        for (const auto& m : h.op->messages) posted += m.text == *h.op->preheat_safety_message;
        QCOMPARE(posted, 1);
        QVERIFY(logs.contains(LogLevel::WARNING, "예열 자동 조절 중지"));
        QCOMPARE(h.op->to_log().preheat["control"], Json("safety_hold"));

        // A failed delivery of the zero makes the next sample write it again.
        h.op->control_delivery(Control::HEAT, 0.0, QStringLiteral("timeout"));
        h.feed(16, 250.0);
        QCOMPARE(h.records("preheat_safety").size(), std::size_t(2));
        QVERIFY(h.op->safety_tick());
    }

    void hold_latches_until_revert_with_fresh_bt()
    {
        OperationHarness h;
        h.confirm = true;
        h.op->start();
        h.run(0, 10);
        h.feed(11, 250.0);
        QCOMPARE(h.op->preheat.mode, std::string("safety_hold"));
        h.op->revert_to_auto();   // alert still active
        QCOMPARE(h.op->messages.back().text, _("안전 경보가 해제된 뒤 자동값으로 되돌려 예열을 재개하세요."));
        h.run(12, 20);            // BT back to normal: alert clears, hold stays
        QVERIFY(h.op->safety.active().empty());
        QCOMPARE(h.op->preheat.mode, std::string("safety_hold"));
        const auto overrides = h.records("app_override").size();
        h.op->nudge(Control::HEAT, 10.0);
        QCOMPARE(h.records("app_override").size(), overrides);
        QCOMPARE(h.op->messages.back().text, _("예열 안전 정지 중입니다 · 경보를 확인한 뒤 자동값으로 되돌리세요."));
        h.op->revert_to_auto();
        QCOMPARE(h.op->preheat.mode, std::string("auto"));
        QVERIFY(!h.op->preheat_safety_message);
        h.op->nudge(Control::HEAT, 10.0);
        QCOMPARE(h.records("app_override").size(), overrides + 1);
        QCOMPARE(h.op->preheat.mode, std::string("manual"));
    }

    void disconnection_holds_and_reconnection_writes_zero_again()
    {
        OperationHarness h;
        h.op->start();
        h.run(0, 10);
        h.feed(11, 250.0);
        h.run(12, 15);
        QCOMPARE(h.records("preheat_safety").size(), std::size_t(1));
        // A lost connection ends the link's write grants.
        h.policy = false;
        h.op->connection_changed(false);
        QVERIFY(h.op->safety.active().count("disconnected"));
        QCOMPARE(h.op->preheat.mode, std::string("safety_hold"));
        QVERIFY(h.op->safety_tick());
        h.op->safety.silence("disconnected");
        QVERIFY(!h.op->safety_tick());   // the only alert is silenced
        QCOMPARE(h.records("preheat_safety").size(), std::size_t(1));
        h.policy = true;
        h.op->connection_changed(true);
        QVERIFY(h.op->safety.active().empty());
        QCOMPARE(h.op->preheat.mode, std::string("safety_hold"));
        QCOMPARE(h.records("preheat_safety").size(), std::size_t(2));
        h.run(16, 20);
        QCOMPARE(h.records("preheat_safety").size(), std::size_t(2));
    }

    // The finish values after DROP: a value the DROP row's pass already wrote goes out once and is
    // recorded once; a value that differs is still written.
    void finish_values_after_drop_data()
    {
        QTest::addColumn<bool>("airDiffers");
        QTest::addColumn<bool>("confirmed");   // the roaster confirmed the drop row's values: nothing on its way
        QTest::newRow("same as the drop row") << false << false;
        QTest::newRow("air differs") << true << false;
        QTest::newRow("same as the drop row, which the roaster holds") << false << true;
    }
    void finish_values_after_drop()
    {
        QFETCH(bool, airDiffers);
        QFETCH(bool, confirmed);
        OperationHarness h;
        h.confirm = confirmed;
        h.run_charged(610);
        h.settle();
        QVERIFY(h.op->session.has_event(RoastEvent::DROP));
        const PhaseSetting finish = h.op->plan.setting(PlanPhase::FINISH);
        const double airChange = !airDiffers ? 0.0 : finish.air >= 50.0 ? -15.0 : 15.0;
        const std::size_t sent_before = h.sent.size();
        h.op->prepare_after_drop({{Control::HEAT, finish.heat}, {Control::AIR, finish.air + airChange},
                                  {Control::DRUM, finish.drum}},
                                 PlanPhase::FINISH);
        std::map<std::pair<std::int64_t, Control>, int> per_index;
        const std::int64_t drop = h.op->session.events().at(RoastEvent::DROP);
        for (const ControlChange& c : h.op->session.controls())
            if (c.index >= drop) ++per_index[{c.index, c.control}];
        QVERIFY(!per_index.empty());
        for (const auto& [key, n] : per_index) QVERIFY2(n == 1, qPrintable(qs(to_string(key.second))));
        QCOMPARE(h.sent.size() - sent_before, std::size_t(airDiffers ? 1 : 0));
        for (Control c : CONTROLS) QCOMPARE(h.last_record(c)->value, c == Control::AIR ? finish.air + airChange : finish.get(c).value_or(0.0));
    }

    void next_batch_preheat_after_drop()
    {
        OperationHarness h;
        h.run_charged(610);
        QVERIFY(h.op->session.has_event(RoastEvent::DROP));
        QVERIFY(!h.op->preheat_active());
        h.op->prepare_next_preheat(190.0, std::nullopt, 40.0);
        QVERIFY(h.op->preheat_active());
        QCOMPARE(h.last_record(Control::DRUM)->origin, std::string("preheat_prepare"));
        QCOMPARE(h.last_record(Control::DRUM)->value, 40.0);
        QCOMPARE(h.op->preheat.target_c, 190.0);
        const auto before = h.records("preheat_auto").size();
        h.run(611, 640);
        QVERIFY(h.records("preheat_auto").size() > before);

        // The next queued batch takes the preheat over.
        RunSetup next(test::operation_profile());
        next.load_g = 500.0;
        OperationHarness n(std::move(next));
        n.op->inherit_preheat(*h.op);
        QCOMPARE(n.op->preheat.phase, h.op->preheat.phase);
        QCOMPARE(n.op->preheat.recommendation_pct, h.op->auto_.value(Control::HEAT).value_or(-1));
    }
};
KT_TEST_CLASS(TestOperationSafetyHold)

// Preheat on roasters that do not report heat and grant writes late, the overheat rule during the batch,
// and the operation's share of the reconnect and the sample checks.
class TestOperationPreheatPath : public QObject {
    Q_OBJECT

    static int heat_writes(const OperationHarness& h)
    {
        return int(std::count_if(h.sent.begin(), h.sent.end(), [](const test::SentWrite& w) { return w.control == Control::HEAT; }));
    }

private Q_SLOTS:
    void initTestCase() { set_language("ko"); }

    // No HEAT channel, writes refused for 300 s: the recommendation climbs to the cap, but nothing was
    // given to the roaster, so BT not rising is no probe fault. The first heat write follows the grant.
    void late_grant_without_heat_feedback()
    {
        OperationHarness h;
        QVERIFY(!h.op->profile.measurement("HEAT"));
        h.confirm = true;
        h.policy = false;
        h.op->start();
        for (double t = 0; t <= 300; t += 1.0) h.feed(t, 26.0);
        QVERIFY(!h.op->preheat.sensor_fault);
        QVERIFY(h.op->safety.active().empty());
        QCOMPARE(h.op->preheat.mode, std::string("auto"));
        QVERIFY(h.records("preheat_safety").empty());
        QCOMPARE(heat_writes(h), 0);
        h.policy = true;
        h.op->permissions_changed();
        h.feed(301, 26.0);
        h.feed(302, 26.0);
        QVERIFY(heat_writes(h) >= 1);
        const std::int64_t first = h.records("preheat_auto").front()->index;
        QVERIFY(first > 300 && first <= 302);
        // Heat really given from now on: a BT that still does not rise is a probe fault after 180 s.
        for (double t = 303; t <= 700 && !h.op->preheat.sensor_fault; t += 1.0) h.feed(t, 26.0);
        QCOMPARE(h.op->preheat.sensor_fault.value_or(QString()), QStringLiteral("BT가 오르지 않습니다 · 프로브를 확인하세요"));
    }

    // The alert comes and goes while heat cannot be written; the hold's zero goes out with the grant.
    void hold_zero_follows_a_late_grant()
    {
        OperationHarness h;
        h.policy = false;
        h.op->start();
        h.run(0, 10);
        h.feed(11, 250.0);
        QCOMPARE(h.op->preheat.mode, std::string("safety_hold"));
        h.run(12, 20);
        QVERIFY(h.op->safety.active().empty());
        QVERIFY(h.records("preheat_safety").empty());
        h.policy = true;
        h.op->permissions_changed();
        const auto zeros = h.records("preheat_safety");
        QCOMPARE(zeros.size(), std::size_t(1));
        QCOMPARE(zeros[0]->value, 0.0);
        h.run(21, 40);
        h.op->safety_tick();
        QCOMPARE(h.records("preheat_safety").size(), std::size_t(1));
        QVERIFY(h.records("preheat_auto").size() == 0 || h.records("preheat_auto").back()->index < 11);
    }

    // During the batch an overheat alert stops automatic heat increases; decreases and the operator's
    // own values still go out, and the operator is told once. When nothing was handed to the roaster yet
    // (writes granted late), the heat it runs at is unknown and only 0 % may pass.
    void overheat_refuses_automatic_heat_increases_data()
    {
        QTest::addColumn<bool>("grantedLate");
        QTest::newRow("delivered heat known") << false;
        QTest::newRow("delivered heat unknown: granted after the alert") << true;
    }
    void overheat_refuses_automatic_heat_increases()
    {
        QFETCH(bool, grantedLate);
        OperationHarness h;
        h.confirm = true;
        h.policy = !grantedLate;
        h.run_charged(60);
        const double table = h.op->auto_.value(Control::HEAT).value_or(-1.0);
        QVERIFY(table > 20.0);
        auto overheated = [&](double t) {
            h.clock.set(t);
            h.op->on_sample(Sample(t).with(Signal::BT, roast_bt(t)).with(Signal::ET, 330.0));
        };
        overheated(61);
        QVERIFY(h.op->safety.active().count("overheat_et"));
        const QString told = _("과열 경보 중에는 자동 화력 상승을 보내지 않습니다 · 화력 낮춤과 직접 조작은 그대로 보냅니다.");
        if (grantedLate) {
            h.policy = true;
            h.op->permissions_changed();
            h.op->revert_to_auto();
            overheated(62);
            h.op->revert_to_auto();
            QVERIFY(h.last_record(Control::AIR));   // the return to automatic values went out
            for (const ControlChange& c : h.op->session.controls())
                if (c.control == Control::HEAT) QCOMPARE(c.value, 0.0);
            for (const test::SentWrite& w : h.sent)
                if (w.control == Control::HEAT) QCOMPARE(w.value, 0.0);
            QVERIFY(h.has_message(told));
            return;
        }
        h.op->nudge(Control::HEAT, -20.0);
        QCOMPARE(h.last_record(Control::HEAT)->value, table - 20.0);
        QCOMPARE(h.last_record(Control::HEAT)->origin, std::string("app_override"));
        h.settle();   // the roaster holds table - 20: the plan's table value is an increase again
        auto heat_records = [&] {
            return std::count_if(h.op->session.controls().begin(), h.op->session.controls().end(),
                                 [](const ControlChange& c) { return c.control == Control::HEAT; });
        };
        const auto records = heat_records();
        h.op->revert_to_auto();
        overheated(62);
        h.op->revert_to_auto();
        QCOMPARE(h.last_record(Control::HEAT)->value, table - 20.0);
        int told_count = 0;
        for (const auto& m : h.op->messages) told_count += m.text == told;
        QCOMPARE(told_count, 1);
        QCOMPARE(heat_records(), records);
        // The operator's own increase goes out, stepped from what the roaster holds (table - 20).
        h.op->nudge(Control::HEAT, 30.0);
        QCOMPARE(h.last_record(Control::HEAT)->value, table + 10.0);
        h.settle();
        h.op->revert_to_auto();   // back down to the table: a decrease passes
        QCOMPARE(h.last_record(Control::HEAT)->value, table);
        QCOMPARE(h.last_record(Control::HEAT)->origin, std::string("auto_plan"));
    }

    void sample_without_a_finite_time_is_refused_data()
    {
        QTest::addColumn<double>("t");
        QTest::newRow("NaN") << std::nan("");
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity();
    }
    void sample_without_a_finite_time_is_refused()
    {
        QFETCH(double, t);
        OperationHarness h;
        h.op->start();
        QVERIFY(!h.op->on_sample(Sample(t).with(Signal::BT, 100.0)));
        QVERIFY(h.op->session.timex().empty());
        h.run(5, 8);
        QCOMPARE(h.op->session.timex(), (std::vector<double>{0.0, 1.0, 2.0, 3.0}));
        QVERIFY(!h.op->on_sample(Sample(t).with(Signal::BT, 100.0)));
        QCOMPARE(h.op->session.timex().size(), std::size_t(4));
    }

    // A heat pause cut short by a disconnection, a reconnection past the pause's end (every connect clears
    // the grants), a new grant, a later row: what the roaster got, what the controller holds and the log
    // agree at every step.
    void pause_cut_by_a_disconnection_stays_off()
    {
        OperationHarness h(pause_row_setup());
        // Nothing handed on the lost connection is still on its way on the new one.
        bool lost = false;
        const auto agree = [&](double heat) {
            std::optional<double> roaster;
            for (const test::SentWrite& w : h.sent)
                if (w.control == Control::HEAT) roaster = w.value;
            const ControlChange* logged = h.last_record(Control::HEAT);
            const std::optional<double> handed = h.op->auto_.handed_value(Control::HEAT);
            return roaster == heat && logged && logged->value == heat && h.op->auto_.value(Control::HEAT) == heat
                   && (handed == heat || (lost && !handed));
        };
        h.run_charged(60);
        QVERIFY(agree(60.0));
        double t = 61;
        while (!h.op->auto_.pause_running() && t < 500) {
            h.feed(t, roast_bt(t));
            ++t;
        }
        QVERIFY(h.op->auto_.pause_running());
        QVERIFY(agree(0.0));
        h.policy = false;
        h.op->connection_changed(false);
        lost = true;
        QVERIFY(!h.op->auto_.pause_running());
        QVERIFY(agree(0.0));
        for (const double end = t + 40; t < end; t += 1.0) {
            h.clock.set(t);
            h.op->safety_tick();
        }
        h.op->connection_changed(true);
        h.op->safety_tick();
        QVERIFY(agree(0.0));
        h.policy = true;
        h.op->permissions_changed();
        QVERIFY(agree(0.0));
        // Heat stays off until the next row fires, and that row's value goes out.
        const std::size_t fired = h.op->auto_.fired_steps().size();
        for (; h.op->auto_.fired_steps().size() == fired && t < 600; ++t) {
            QVERIFY(agree(0.0));
            h.feed(t, roast_bt(t));
        }
        QCOMPARE(h.op->auto_.fired_steps().size(), fired + 1);
        QVERIFY(agree(45.0));
        QCOMPARE(qs(h.op->auto_.fired_steps()[1]["pause_cancel_reason"].get<std::string>()), QStringLiteral("disconnected"));
    }
};
KT_TEST_CLASS(TestOperationPreheatPath)

// The reports of a real link reach the operation through the feed alone, with no screen in between.
class TestLinkFeed : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A Modbus device that answers every read "busy": the link stays connected, its reads fail, and a heat pause
    // falling due meanwhile is cut as by a disconnection; nothing is sent into the stalled link.
    void failing_reads_of_a_link_cut_a_pause_due()
    {
        if (!test::python_has(QStringLiteral("pymodbus")))
            QSKIP("python3-pymodbus is not installed (scripts/setup installs it)");
        test::JsonPeer peer(test::peer_script("modbus_peer.py"), {QStringLiteral("tcp")});
        QVERIFY(peer.command({{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", 0}, {"values", Json::array({150})}}).value("ok", false));
        ConnectionConfig conn;
        conn.driver = "modbus";
        conn.params = Json{{"mode", "tcp"}, {"host", "127.0.0.1"}, {"port", peer.port()}, {"timeout", 0.5}, {"retries", 0}};
        ChannelSpec bt;
        bt.signal = "BT";
        bt.address = Json{{"register", 0}};
        conn.channels = {bt};
        DeviceLink link(std::make_shared<ModbusDriver>(conn), 0.1);
        link.start();
        QTRY_VERIFY_WITH_TIMEOUT(link.state() == PollerState::CONNECTED, 20000);

        OperationHarness h(pause_row_setup());
        double t = into_the_pause(h);
        QVERIFY(h.op->auto_.pause_running());
        const std::size_t sent = h.sent.size();
        QObject context;
        const auto feed = bind_link_feed(link, *h.op, &context, false);
        QSignalSpy health(&link, &DeviceLink::healthChanged);
        QVERIFY(peer.command({{"op", "busy"}, {"count", 100000}}).value("ok", false));
        QTRY_VERIFY_WITH_TIMEOUT(!health.isEmpty() && health.last().at(0).toInt() > 0, 20000);
        QCOMPARE(link.state(), PollerState::CONNECTED);
        fail_reads_through_the_pause(h, t, sent);
        if (QTest::currentTestFailed()) return;
        QVERIFY(link.stop(5.0));
    }
};
KT_TEST_LABELS(TestLinkFeed, peer)
KT_TEST_CLASS(TestLinkFeed)

#include "tst_operation_control.moc"
