// Roast operation: lifecycle guards, listeners, the roast log it builds, and the mended faults of the
// sample pipeline, drop undo, log time, preheat block, default sender and log extras.

#include "core/i18n.h"
#include "core/text_util.h"
#include "engine/roast_operation.h"
#include "operation_fixtures.h"
#include "support/test_main.h"

#include <QtTest>
#include <atomic>
#include <cmath>
#include <thread>

using namespace kt;
using test::OperationHarness;

// Drives a roast operation through a harness that feeds it one sample per second from a synthetic
// roast curve and records what it emits, sends and notifies. The first class covers which calls
// are allowed in which state, how listeners are told, and what the log and readouts contain. The
// second covers event detection, undo, the preheat block, delivery of control writes and the
// precedence of log fields. Most tests start the operation, feed samples, press CHARGE at 30 s and
// then inspect the session or the log. Sample indexes equal seconds because feeding begins at 0.
class TestOperationLifecycle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An operation can be started once. A second start while recording is silently ignored,
    // whereas a start after stop or cancel throws, with a different message for each.
    void start_guards()
    {
        OperationHarness h;
        h.op->start();
        const auto kinds_after_start = h.kinds;
        QCOMPARE(kinds_after_start.back(), std::string("events"));
        h.op->start();   // already recording: nothing happens
        // Equal lists prove that the repeated start emitted nothing.
        QCOMPARE(h.kinds, kinds_after_start);
        h.op->stop();
        try {
            h.op->start();
            QFAIL("start after stop must be refused");
        } catch (const OperationBlocked& e) {
            QCOMPARE(e.message(), QStringLiteral("끝난 배치는 다시 시작할 수 없습니다. 새 배치를 시작하세요."));
        }

        // Cancelling needs an operation that hasn't been stopped or charged, hence a second
        // harness.
        OperationHarness c;
        c.op->start();
        c.run(0, 5);
        QVERIFY(c.op->can_cancel_before_charge());
        c.op->cancel_before_charge();
        QCOMPARE(c.kinds.back(), std::string("cancelled"));
        QVERIFY(c.op->cancelled);
        try {
            c.op->start();
            QFAIL("start after cancel must be refused");
        } catch (const OperationBlocked& e) {
            QCOMPARE(e.message(), QStringLiteral("취소한 예열은 다시 시작할 수 없습니다. 새 배치를 시작하세요."));
        }
        // A cancelled preheat is no roast, so no log can be made from it.
        QVERIFY_THROWS_EXCEPTION(OperationBlocked, c.op->to_log());
        const auto sent = c.sent.size();
        c.op->nudge(Control::AIR, 5.0);
        QCOMPARE(c.sent.size(), sent);   // a cancelled run sends nothing
    }

    // CHARGE closes the way to cancelling for good, even if the event itself is taken back.
    void cancel_only_before_charge()
    {
        OperationHarness h;
        h.op->start();
        h.run(0, 30);
        // press() toggles: it returns true when it records the event and false when pressing again
        // removes it.
        QVERIFY(h.op->press(RoastEvent::CHARGE));
        QVERIFY(!h.op->can_cancel_before_charge());
        QVERIFY_THROWS_EXCEPTION(OperationBlocked, h.op->cancel_before_charge());
        // Removing CHARGE again does not make the batch cancellable: it was charged.
        QVERIFY(!h.op->press(RoastEvent::CHARGE));
        QVERIFY(!h.op->session.has_event(RoastEvent::CHARGE));
        QVERIFY(!h.op->can_cancel_before_charge());
    }

    // A listener's failure reaches the caller of the method that emitted (whose Qt edge reports it to the
    // operator); the later listeners of that emission are not called, those of the next one are.
    void listeners_remove_themselves_and_failures_reach_the_caller()
    {
        OperationHarness h;
        int calls = 0, id = 0;
        // The id is captured by reference because it is assigned only after add_listener returns.
        // The listener removes itself during the emission, so the operation must tolerate its list
        // changing at that point.
        id = h.op->add_listener([&](std::string_view) {
            ++calls;
            h.op->remove_listener(id);
        });
        bool fail = true;
        h.op->add_listener([&](std::string_view kind) {
            // Throws on "events" alone, so samples fed between the two failing calls pass
            // undisturbed.
            if (kind == "events" && fail) throw std::runtime_error("post-drop preparation failed");
        });
        int after = 0;
        // Registered after the throwing listener, so it stays at 0 as long as that one cuts the
        // emission short.
        h.op->add_listener([&](std::string_view kind) { after += kind == "events"; });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, h.op->start());
        QCOMPARE(calls, 1);
        QCOMPARE(after, 0);
        // The exception reached the caller of start(), yet recording had begun and samples are
        // accepted.
        h.run(0, 3);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, (void)h.op->press(RoastEvent::CHARGE));
        QVERIFY(h.op->session.has_event(RoastEvent::CHARGE));   // the change itself stands
        QCOMPARE(after, 0);
        fail = false;
        QVERIFY(!h.op->press(RoastEvent::CHARGE));   // pressed again: removed, and told to every listener
        QCOMPARE(after, 1);
    }

    // Every accepted sample ends with a single "sample" emission, after "controls", so a listener
    // that redraws on "sample" comes after the control updates.
    void per_sample_emissions()
    {
        OperationHarness h;
        h.op->start();
        // Clears what start() emitted so that the counts below belong to one sample.
        h.kinds.clear();
        h.feed(0.0, 200.0);
        QCOMPARE(h.kinds.back(), std::string("sample"));
        QCOMPARE(h.count("sample"), 1);
        QVERIFY(h.count("controls") >= 1);
        h.op->stop();
        h.kinds.clear();
        // After stop a sample is refused with an empty result and must not reach any listener.
        QVERIFY(!h.feed(1.0, 200.0).has_value());
        QVERIFY(h.kinds.empty());
    }

    // Checks the descriptive blocks of the log, first for an operation that hasn't started and
    // then for a roast in progress.
    void log_blocks()
    {
        OperationHarness h;
        // A log can be requested before start; it has no samples and an empty Maillard block.
        RoastLog before = h.op->to_log();
        QVERIFY(before.timex.empty());
        QVERIFY(before.plan["maillard"].empty());
        h.run_charged(120);
        const RoastLog log = h.op->to_log();
        const Json& plan = log.plan;
        QCOMPARE(plan["level"], Json("medium"));
        QCOMPARE(plan["load_g"].get<double>(), 500.0);
        // The planned values and those in effect carry the same keys, so a reader can compare them
        // field by field.
        for (const char* key : {"charge_temp", "drop_bt", "dtr", "maillard_bt", "fc_bt", "schedule"})
            QVERIFY2(plan["auto"].contains(key) && plan["effective"].contains(key), key);
        QCOMPARE(plan["effective"]["fc_bt_source"], Json("profile"));
        QCOMPARE(plan["maillard"]["method"], Json("bt"));
        QCOMPARE(plan["maillard"]["threshold_bt_c"].get<double>(), h.op->maillard_bt_c);
        // By 120 s BT hasn't triggered any step of the schedule; just the start step has fired.
        QCOMPARE(plan["fired_steps"].size(), std::size_t(1));
        QCOMPARE(plan["fired_steps"][0]["trigger"], Json("start"));
        QCOMPARE(log.roaster_info["supported_controls"], Json::array({"heat", "air", "drum"}));
        // 500 g in a machine whose maximum is 1000 g.
        QCOMPARE(log.roaster_info["load_pct"].get<double>(), 50.0);
        QCOMPARE(log.preheat["control"], Json("auto"));
        QCOMPARE(log.preheat["ambient_c"].get<double>(), 26.0);
        QCOMPARE(log.traits_summary["sensor_offsets"], Json({{"BT", 0.0}, {"ET", 0.0}}));
        QCOMPARE(log.device_capabilities["verification"]["simulated"], Json(true));
        QCOMPARE(log.level_target, std::optional<QString>(QStringLiteral("medium")));
        QVERIFY(log.tp_adjusted.has_value());   // TP recorded
        // CHARGE was pressed at 30 s with samples at 0, 1, 2 and so on, so its index is 30.
        QCOMPARE(log.events.at(RoastEvent::CHARGE), std::int64_t(30));
        log.validate();
    }

    // Runs the same curve twice and uses the first log as the reference, so differences between
    // the runs must come out as zero.
    void readouts_against_a_reference()
    {
        OperationHarness first;
        first.run_charged(640);
        first.op->stop();
        RunSetup s(test::operation_profile());
        s.load_g = 500.0;
        s.reference = first.op->to_log();
        OperationHarness h(std::move(s));
        h.run_charged(200);
        OperationReadouts r = h.op->readouts();
        // Elapsed time counts from CHARGE: 200 − 30 = 170 s.
        QCOMPARE(*r.elapsed_s, 170.0);
        // An absolute tolerance is needed because QCOMPARE on doubles is relative and leaves no
        // room for rounding error around 0.
        QVERIFY(std::fabs(*r.deviation) < 1e-9);   // the same curve
        QCOMPARE(*r.event_time_diff, 0.0);          // TP at the same time
        QVERIFY(r.next_event);
        // TP has passed and the Maillard threshold hasn't been reached, so DRY_END comes next.
        QCOMPARE(r.next_event->event, RoastEvent::DRY_END);
        QVERIFY(r.bt_ror);
        h.run(201, 640);
        QVERIFY(h.op->session.has_event(RoastEvent::DROP));
        r = h.op->readouts();
        const auto drop = *h.op->session.event_index(RoastEvent::DROP);
        // After DROP the BT readout stays at the value of the DROP sample although samples keep
        // arriving, and the rate of rise is withdrawn. The time since DROP goes on counting up to
        // the last sample at 640 s.
        QCOMPARE(*r.bt, h.op->session.bt()[std::size_t(drop)]);
        QVERIFY(!r.bt_ror);
        QCOMPARE(*r.since_drop_s, 640.0 - h.op->session.timex()[std::size_t(drop)]);
        QVERIFY(h.op->tp_delay() && std::fabs(*h.op->tp_delay()) < 1e-9);
        QVERIFY(!h.op->predicted_drop_time());   // no first crack recorded
    }

    // The poller reads the gate on its own thread: it sees whole published states only.
    void write_guard_reads_a_snapshot()
    {
        OperationHarness h;
        h.op->start();
        auto guard = h.op->write_guard();
        // The starting values are the opposite of what is expected, so a thread that wrote nothing
        // would fail the test.
        std::atomic<bool> before{false}, after{true};
        // Joined at once: the read happens on another thread, but it can't overlap the cancel that
        // follows.
        std::thread([&] { before = guard(Control::HEAT) && h.op->can_write(Control::HEAT); }).join();
        QVERIFY(before);
        h.op->cancel_before_charge();
        std::thread([&] { after = guard(Control::HEAT) || h.op->can_write(Control::HEAT); }).join();
        QVERIFY(!after);
        // The guard must answer without touching the destroyed operation, and its answer has to be
        // no, so a poller still holding it stops writing.
        h.op.reset();   // the guard outlives the operation
        QVERIFY(!guard(Control::HEAT));
    }
};
KT_TEST_CLASS(TestOperationLifecycle)

class TestOperationFaults : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An SC start pressed before BT reaches the Maillard threshold forbids the estimate there; the
    // rest of the pipeline must go on at every later sample.
    void early_sc_start_leaves_pipeline_running()
    {
        // SC_START is pressed at 150 s, after TP and before the threshold, so a later DRY_END
        // would break the order of events.
        OperationHarness h;
        h.op->start();
        h.run(0, 30);
        QVERIFY(h.op->press(RoastEvent::CHARGE));
        h.run(31, 150);
        QVERIFY(h.op->session.has_event(RoastEvent::TP));
        QVERIFY(h.op->press(RoastEvent::SC_START));
        int samples = 0;
        h.op->add_listener([&](std::string_view k) { samples += k == "sample"; });
        // Seconds 151 to 640 make 490 samples. Each must return a value and emit "sample",
        // including the one where BT crosses the threshold and the estimate is refused.
        for (double t = 151; t <= 640; t += 1.0) QVERIFY(h.feed(t, test::roast_bt(t)).has_value());
        QCOMPARE(samples, 490);
        QVERIFY(!h.op->session.has_event(RoastEvent::DRY_END));
        // The first crack prompt and the automatic DROP depend on later stages of the sample
        // handling, so they show that the refused estimate didn't end it.
        QVERIFY(h.has_message(_("1차팝 예상 BT {temperature:.0f}°C에 도달했습니다. F로 기록하세요.",
                                {{"temperature", h.op->plan.fc_bt}})));
        QVERIFY(h.op->session.has_event(RoastEvent::DROP));
        QVERIFY(h.op->session.auto_events().count(RoastEvent::DROP));
    }

    // A reading above the valid range after TP is recorded as read but is no crossing of the Maillard
    // threshold and no rise: detection and the rate of rise go from accepted readings only.
    void a_reading_above_the_range_after_tp_detects_nothing()
    {
        OperationHarness h;
        h.op->start();
        h.run(0, 30);
        QVERIFY(h.op->press(RoastEvent::CHARGE));
        h.run(31, 120);
        QVERIFY(h.op->session.has_event(RoastEvent::TP));
        // The curve itself is still below the threshold at 121 s, so a DRY_END could come only
        // from the false reading.
        QVERIFY(test::roast_bt(121) < h.op->maillard_bt_c);
        const double ror_before = h.op->session.bt_ror().back();
        QVERIFY(std::isfinite(ror_before));
        QVERIFY(h.feed(121, 450.0).has_value());
        // The raw curve keeps the reading as it was, even though detection ignores it.
        QCOMPARE(h.op->session.bt().back(), 450.0);
        QVERIFY(!h.op->session.has_event(RoastEvent::DRY_END));
        // Counting the jump to 450 °C as a rise would move the rate far beyond 5, so a small
        // change shows that the value was left out.
        QVERIFY2(std::abs(h.op->session.bt_ror().back() - ror_before) < 5.0,
                 qPrintable(QString::number(h.op->session.bt_ror().back())));
        // Two ordinary samples follow, since a false crossing could also show up one sample late.
        h.run(122, 123);
        QVERIFY(!h.op->session.has_event(RoastEvent::DRY_END));
    }

    // DRY_END is estimated at the first sample at or above the Maillard threshold, provided the
    // order of events allows it.
    void dry_end_estimated_when_order_allows()
    {
        OperationHarness h;
        h.run_charged(300);
        const auto at = h.op->session.event_index(RoastEvent::DRY_END);
        QVERIFY(at);
        QVERIFY(h.op->session.bt()[std::size_t(*at)] >= h.op->maillard_bt_c);
        // The sample before lies below the threshold, which proves that the index is the first
        // crossing and not a later sample.
        QVERIFY(h.op->session.bt()[std::size_t(*at - 1)] < h.op->maillard_bt_c);
        // Pressing it moves it to the latest sample and makes it manual; pressing again removes it and the
        // next sample estimates it again at the first crossing.
        QVERIFY(h.op->press(RoastEvent::DRY_END));
        QCOMPARE(*h.op->session.event_index(RoastEvent::DRY_END), std::int64_t(300));
        // A manual press takes the event out of the automatic set, even though it was estimated
        // before.
        QVERIFY(!h.op->session.auto_events().count(RoastEvent::DRY_END));
        QVERIFY(!h.op->press(RoastEvent::DRY_END));
        h.run(301, 301);
        // One new sample brings back the old index, not 301: the estimate looks through the
        // recorded curve again.
        QCOMPARE(h.op->session.event_index(RoastEvent::DRY_END), at);
    }

    // Taking back an automatic DROP has to restore the plan phase and the session phase as well as
    // remove the event, and it tells listeners once.
    void false_auto_drop_can_be_undone()
    {
        OperationHarness h;
        h.run_charged(610);
        QVERIFY(h.op->session.auto_events().count(RoastEvent::DROP));
        QCOMPARE(std::count(h.notified.begin(), h.notified.end(), RoastEvent::DROP), 1L);
        // Taken after the detection so that the later comparison counts the undo's emission alone.
        const int events = h.count("events");
        h.op->undo_auto_drop();
        QVERIFY(!h.op->session.has_event(RoastEvent::DROP));
        QCOMPARE(h.count("events"), events + 1);
        QVERIFY(h.op->plan_phase() != PlanPhase::FINISH);
        // First crack was never recorded, so without DROP the session is back in the Maillard
        // phase.
        QCOMPARE(h.op->session.phase(), Phase::MAILLARD);
        // Nothing left to undo: the session's refusal becomes a warning, nothing is thrown.
        h.op->undo_auto_drop();
        // The refusal arrives as the latest operator message with level "warn", so a second click
        // on undo can't throw into the user interface.
        QCOMPARE(h.op->messages.back().level, std::string("warn"));
        QCOMPARE(h.op->messages.back().text, _("자동 감지된 배출이 없습니다"));
    }

    // The wall clock is read at start and kept. Moving it from 5000 to 9000 before the log is made
    // must not change the recorded time, either during the roast or after stop.
    void roast_epoch_is_the_start_time()
    {
        OperationHarness h;
        h.wall = 5000.0;
        h.op->start();
        h.run(0, 30);
        h.wall = 9000.0;
        QCOMPARE(h.op->to_log().roast_epoch, 5000.0);
        h.op->stop();
        QCOMPARE(h.op->to_log().roast_epoch, 5000.0);
    }

    void preheat_block_taken_at_every_charge_data()
    {
        QTest::addColumn<bool>("device");
        QTest::newRow("button") << false;
        QTest::newRow("device report") << true;
    }
    // The preheat description is fixed at the moment of CHARGE, whether a button or the device
    // reports it, so preparing the next batch can't overwrite it.
    void preheat_block_taken_at_every_charge()
    {
        QFETCH(bool, device);
        OperationHarness h;
        h.op->start();
        h.run(0, 100, 100.0, 700.0);
        if (device) h.op->on_device_event(RoastEvent::CHARGE);
        else QVERIFY(h.op->press(RoastEvent::CHARGE));
        QVERIFY(h.op->session.has_event(RoastEvent::CHARGE));
        // Snapshot right after CHARGE, to be compared with the block once the next preheat has
        // been prepared.
        const Json at_charge = h.op->to_log().preheat;
        h.run(101, 720, 100.0, 700.0);
        QVERIFY(h.op->session.has_event(RoastEvent::DROP));
        // The main window prepares the next queued batch's preheat after DROP.
        h.op->prepare_next_preheat(185.0, 40.0, std::nullopt);
        h.run(721, 760, 100.0, 700.0);
        const Json block = h.op->to_log().preheat;
        QCOMPARE(block, at_charge);
        // Preheating ran from the start at 0 s to CHARGE at 100 s. The later samples up to 760 s
        // don't lengthen it.
        QCOMPARE(block["duration_s"].get<double>(), 100.0);
        // The target is this batch's charge temperature, not the 185 °C requested for the next
        // one.
        QCOMPARE(block["target_c"].get<double>(), h.op->plan.charge_temp);
    }

    // Only a sender's false is a failure: without a sender, as with one that answers nothing, the write
    // stands as submitted.
    void delivery_by_the_senders_answer_data()
    {
        QTest::addColumn<int>("sender");   // 0: none, 1: returns none, 2: returns false, 3: returns true
        QTest::addColumn<QString>("delivery");
        QTest::newRow("no sender") << 0 << "submitted";
        QTest::newRow("sender says nothing") << 1 << "submitted";
        QTest::newRow("sender refuses") << 2 << "failed";
        QTest::newRow("sender accepts") << 3 << "submitted";
    }
    void delivery_by_the_senders_answer()
    {
        // The column selects which sender the operation gets. Its answer is optional, so "no
        // answer" and "refused" are different values and must lead to different delivery states.
        QFETCH(int, sender);
        QFETCH(QString, delivery);
        RunSetup s(test::operation_profile());
        s.load_g = 500.0;
        OperationOptions o;
        if (sender == 1) o.send_control = [](Control, double) -> SendResult { return std::nullopt; };
        if (sender == 2) o.send_control = [](Control, double) -> SendResult { return false; };
        if (sender == 3) o.send_control = [](Control, double) -> SendResult { return true; };
        OperationHarness h(std::move(s), std::move(o), false);
        h.op->start();
        // start() itself writes the air setting for preheating, so a record exists before any
        // sample is fed.
        const ControlChange* air = h.last_record(Control::AIR);
        QVERIFY(air);
        QCOMPARE(qs(air->delivery), delivery);
        QCOMPARE(air->origin, std::string("preheat_prepare"));
    }

    // Tests the precedence of log fields. What the operation recorded comes first, then the extras
    // passed to to_log, then the extras of the setup, and last the plain setup title.
    void recorded_data_wins_over_extras()
    {
        RunSetup s(test::operation_profile());
        s.load_g = 500.0;
        s.title = QStringLiteral("setup title");
        // Apart from title and notes, these entries collide with data the operation records
        // itself, and the assertions below check that they lose.
        s.extra = Json{{"title", "extra title"},
                       {"timex", Json::array({1.0, 2.0})},
                       {"events", Json::object()},
                       {"controls", Json::array()},
                       {"roast_epoch", 1.0},
                       {"drop_detection", "auto"},
                       {"traits_hash", std::string(64, 'a')},
                       {"notes", "kept"}};
        OperationHarness h(std::move(s));
        h.run_charged(60);
        // The notes appear in both sets of extras, while roast_id is supplied here alone.
        const RoastLog log = h.op->to_log(Json{{"roast_id", std::string(32, 'b')}, {"notes", "keyword"}});
        QCOMPARE(log.title, QStringLiteral("extra title"));
        QCOMPARE(log.notes, QStringLiteral("keyword"));   // keyword extras over setup extras
        QCOMPARE(log.roast_id, qs(std::string(32, 'b')));
        // Samples 0 to 60 make 61 entries; the two-entry list from the extras would give 2.
        QCOMPARE(log.timex.size(), std::size_t(61));
        QCOMPARE(log.events.at(RoastEvent::CHARGE), std::int64_t(30));
        QVERIFY(!log.controls.empty());
        QCOMPARE(log.roast_epoch, 1000.0);
        QCOMPARE(log.drop_detection, QStringLiteral("manual"));
        // The digest of the traits in use replaces the 64 letters from the extras.
        QCOMPARE(log.traits_hash, std::optional<QString>(qs(h.op->traits.digest())));
        log.validate();
        // Extras are checked, not silently dropped: an unknown field name is refused, and so is a
        // known field with a value of the wrong type, such as a number for the title.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, h.op->to_log(Json{{"no_such_field", 1}}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, h.op->to_log(Json{{"title", 3}}));
    }

    // The batch after a preheat left at full heat: BT starts at 372.4 °C, past the valid range (0-300 °C)
    // and the safety limit, and cools by 0.3 °C/s into the range at 242 s; ET stays under its own limit.
    void a_reading_above_the_valid_range_data()
    {
        QTest::addColumn<QString>("aspect");
        QTest::newRow("readout shows it, marked") << "readout";
        QTest::newRow("log keeps it") << "log";
        QTest::newRow("one band text at a time") << "band";
        QTest::newRow("preheat clock runs on into the range") << "clock";
    }
    void a_reading_above_the_valid_range()
    {
        QFETCH(QString, aspect);
        OperationHarness h;
        h.op->start();
        // BT is 300.1 °C at 241 s and 299.8 °C at 242 s, so the last 39 of the 281 samples are
        // valid.
        const auto bt_at = [](double t) { return 372.4 - 0.3 * t; };
        QStringList probe_texts;
        for (double t = 0.0; t <= 280.0; t += 1.0) {
            h.settle();
            h.clock.set(t);
            // Feeds BT and ET directly because the harness curve never starts this hot.
            h.op->on_sample(Sample(t).with(Signal::BT, bt_at(t)).with(Signal::ET, 300.0));
            // Collected after every sample, since a message that appeared briefly and cleared
            // again would be missed by a check at the end.
            if (const auto it = h.op->safety.active().find("preheat_probe"); it != h.op->safety.active().end())
                probe_texts << it->second.text;
            // At 10 s BT is 369.4 °C: the operator sees the real value with a mark, while the
            // accepted BT stays empty.
            if (t == 10.0 && aspect == "readout") {
                const OperationReadouts r = h.op->readouts();
                QCOMPARE(r.bt, std::optional<double>(bt_at(10.0)));
                QVERIFY(r.bt_out_of_range);
                QVERIFY(!h.op->last_update->bt);   // never accepted, so never detected or controlled on
            }
        }
        const OperationReadouts r = h.op->readouts();
        const RoastLog log = h.op->to_log();
        if (aspect == "readout") {
            // At 280 s BT is 288.4 °C, back in the range, so the mark must be gone.
            QCOMPARE(r.bt, std::optional<double>(bt_at(280.0)));
            QVERIFY(!r.bt_out_of_range);
        } else if (aspect == "log") {
            // Samples outside the range are kept at their own index and not skipped, so 0 to 280 s
            // gives 281 entries.
            QCOMPARE(log.bt.size(), std::size_t(281));
            QCOMPARE(log.bt[0], 372.4);
            QCOMPARE(log.bt[100], bt_at(100.0));
            QCOMPARE(log.bt[280], bt_at(280.0));
        } else if (aspect == "band") {
            // The overheat alarm is still active at the end, because 288.4 °C is a valid reading
            // yet above the safety limit.
            QVERIFY(h.op->safety.active().count("overheat_bt"));
            // No sample may raise the probe message next to the overheat alarm, or the operator
            // would read two explanations for one condition.
            QCOMPARE(probe_texts, QStringList());
            QVERIFY(h.op->preheat_safety_message);
            // The preheat text must not claim missing data or a range problem, as the overheat
            // alarm already explains the situation.
            QVERIFY(!h.op->preheat_safety_message->contains(QStringLiteral("데이터 없음")));
            QVERIFY(!h.op->preheat_safety_message->contains(QStringLiteral("유효 범위")));
        } else {
            // The clock counts from start() and doesn't begin anew when BT enters the range at 242
            // s.
            QCOMPARE(h.op->preheat_status().elapsed_s, 280.0);
            QCOMPARE(log.preheat["duration_s"].get<double>(), 280.0);
            // 372.4 − 0.3 · 242 = 299.8. The duration covers the whole preheat, but the start
            // temperature skips the 242 samples outside the range.
            QCOMPARE(log.preheat["start_bt"].get<double>(), 299.8);   // the first valid one
        }
    }
};
KT_TEST_CLASS(TestOperationFaults)

#include "tst_operation.moc"
