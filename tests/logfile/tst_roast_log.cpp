/*
 * Tests the roast log model by taking a small valid log, changing it, and checking what the model
 * reports back. The first test is table driven: a row supplies an edit that breaks one rule and
 * the exact message that must follow. The remaining tests assign their own sample arrays and
 * events, then check derived times and percentages, the computed JSON block, unit and id
 * conversions, the reconstructed heater curve, equality, and values read from the traits summary.
 * A test builds its own log, so edits do not leak from one to another.
 */
#include "log_fixtures.h"
#include "support/test_main.h"

#include <QTest>
#include <functional>

using namespace kt;
using namespace kt::test;

// Qt Test keeps row values as QVariants, so the function type has to be a known metatype before
// addColumn and QFETCH can use it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(std::function<void(kt::RoastLog&)>)

class RoastLogModelTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs this with validation() through the _data suffix and runs that slot once per
    // row added here.
    void validation_data() {
        using Edit = std::function<void(RoastLog&)>;
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QString>("message");
        // Taking the parameter as Edit converts each lambda, which has a type of its own, to the
        // exact column type; streaming a raw lambda would not match the "edit" column.
        auto row = [](const char* name, Edit e, const char* msg) { QTest::newRow(name) << e << QString::fromUtf8(msg); };
        // Clearing all three arrays keeps their lengths equal, so the row reaches the emptiness
        // rule and not the mismatch checked by "bt length".
        row("no samples", [](RoastLog& l) { l.timex.clear(); l.bt.clear(); l.et.clear(); }, "샘플이 없습니다");
        row("bad id", [](RoastLog& l) { l.roast_id = "abc"; }, "roast_id 형식이 잘못됐습니다: 'abc'");
        row("drop sensitivity", [](RoastLog& l) { l.drop_sensitivity = 8.0; }, "배출 감도는 6·10·15°C/4s이어야 합니다");
        row("bt length", [](RoastLog& l) { l.bt.pop_back(); }, "timex·bt·et 길이가 다릅니다");
        row("aux length", [](RoastLog& l) { l.aux_temp = std::vector<double>{1, 2}; }, "aux_temp 길이가 timex와 다릅니다");
        // Six values match the sample count of the base log, so the name of the curve is the only
        // thing wrong here.
        row("aux in extra curves", [](RoastLog& l) { l.extra_curves.set("AUX_TEMP", std::vector<double>(6, 1.0)); },
            "보조 온도는 aux_temp에만 저장해야 합니다");
        row("drum length", [](RoastLog& l) { l.drum_temp = std::vector<double>{1}; }, "drum_temp 길이가 timex와 다릅니다");
        row("extra length", [](RoastLog& l) { l.extra_curves.set("POWER_W", {1, 2}); }, "보조 곡선 POWER_W 길이가 timex와 다릅니다");
        row("no finite bt", [](RoastLog& l) { l.bt.assign(6, NaN); }, "BT 값이 하나도 없습니다");
        row("time not increasing", [](RoastLog& l) { l.timex[3] = 2.0; }, "timex는 유한하고 계속 늘어나야 합니다");
        row("time not finite", [](RoastLog& l) { l.timex[5] = NaN; }, "timex는 유한하고 계속 늘어나야 합니다");
        // DRY_END starts at index 1 while CHARGE may be 0, which is why the ranges quoted in the
        // messages differ between these rows.
        row("dry end at 0", [](RoastLog& l) { l.events[RoastEvent::DRY_END] = 0; }, "DRY_END 인덱스 0가 범위(1–5)를 벗어났습니다");
        // Index 6 is one past the end of six samples, whose last index is 5.
        row("drop past end", [](RoastLog& l) { l.events[RoastEvent::DROP] = 6; }, "DROP 인덱스 6가 범위(1–5)를 벗어났습니다");
        row("charge negative", [](RoastLog& l) { l.events[RoastEvent::CHARGE] = -1; }, "CHARGE 인덱스 -1가 범위(0–5)를 벗어났습니다");
        row("control index", [](RoastLog& l) { l.controls.push_back({6, Control::HEAT, 50}); }, "제어 기록 인덱스 6가 범위를 벗어났습니다");
        row("control origin", [](RoastLog& l) { l.controls.push_back({1, Control::HEAT, 50, false, "auto"}); },
            "제어 출처/전송 상태가 잘못됐습니다");
        row("control delivery", [](RoastLog& l) { l.controls.push_back({1, Control::HEAT, 50, false, "auto_plan", "sent"}); },
            "제어 출처/전송 상태가 잘못됐습니다");
        row("control value", [](RoastLog& l) { l.controls.push_back({1, Control::AIR, 100.5}); }, "제어값은 0–100 %여야 합니다: air 100.5");
        // NaN fails ordinary range comparisons in both directions, so it needs a row apart from
        // the 100.5 one.
        row("control nan", [](RoastLog& l) { l.controls.push_back({1, Control::AIR, NaN}); }, "제어값은 0–100 %여야 합니다: air nan");
        // Together with the accepted "20" and "CS" in accepted_edges(), the rows for "0", "21" and
        // "1a" pin both ends of the numeric range and the need for a whole number.
        row("program 0", [](RoastLog& l) { l.preheat = Json{{"control", "device_program"}, {"program", "0"}, {"duration_s", 0}}; },
            "기기 예열 프로그램이 잘못됐습니다");
        row("program 21", [](RoastLog& l) { l.preheat = Json{{"control", "device_program"}, {"program", "21"}, {"duration_s", 0}}; },
            "기기 예열 프로그램이 잘못됐습니다");
        row("program letter", [](RoastLog& l) { l.preheat = Json{{"control", "device_program"}, {"program", "1a"}, {"duration_s", 0}}; },
            "기기 예열 프로그램이 잘못됐습니다");
        // "CS" is an accepted program, so the boolean duration is the only fault: true must not
        // pass as the number 1.
        row("program duration bool", [](RoastLog& l) { l.preheat = Json{{"control", "device_program"}, {"program", "CS"}, {"duration_s", true}}; },
            "예열 기록 duration_s 값이 잘못됐습니다");
        row("preheat mode", [](RoastLog& l) { l.preheat = Json{{"control", "turbo"}}; }, "예열 제어 모드가 잘못됐습니다");
        row("preheat target", [](RoastLog& l) { l.preheat = Json{{"control", "auto"}, {"target_c", -1}, {"duration_s", 1}}; },
            "예열 기록 target_c 값이 잘못됐습니다");
        // An absent duration_s gives the same message as one of the wrong type.
        row("preheat duration missing", [](RoastLog& l) { l.preheat = Json{{"control", "manual"}, {"target_c", 200}}; },
            "예열 기록 duration_s 값이 잘못됐습니다");
        row("preheat ambient text", [](RoastLog& l) { l.preheat = Json{{"control", "auto"}, {"target_c", 200}, {"duration_s", 1}, {"ambient_c", "warm"}}; },
            "예열 기록 ambient_c 값이 잘못됐습니다");
        row("physical control", [](RoastLog& l) { l.physical_controls.push_back({1, Control::DAMPER, 1, "단"}); },
            "물리 조작값의 인덱스/제어가 잘못됐습니다");
        // A unit made only of spaces counts as no unit.
        row("physical unit", [](RoastLog& l) { l.physical_controls.push_back({1, Control::HEAT, 1, "  "}); },
            "물리 조작값은 유한한 숫자와 단위가 필요합니다");
        row("physical normalized", [](RoastLog& l) { l.physical_controls.push_back({1, Control::HEAT, 1, "단", 101.0}); },
            "정규화된 물리 조작값은 0–100%여야 합니다");
    }
    void validation() {
        // The type and the name must match the column declared in validation_data(), or the fetch
        // fails at run time.
        QFETCH(std::function<void(RoastLog&)>, edit);
        QFETCH(QString, message);
        RoastLog log = minimal_log();
        log.validate();   // the base log is valid
        edit(log);
        try {
            log.validate();
            // Reached only when the edited log passes; QFAIL records the failure and returns from
            // the slot.
            QFAIL("validate accepted a broken log");
        } catch (const RoastLogError& e) {
            // The whole text is compared, so rewording a message in validate() means changing its
            // row too.
            QCOMPARE(e.message(), message);
        }
    }

    // Passing means that validate() does not throw; an exception leaving the slot fails the test.
    void accepted_edges() {
        RoastLog log = minimal_log();
        // Two events may share a sample, and TP, unlike DRY_END, may sit at index 0.
        log.events = {{RoastEvent::CHARGE, 0}, {RoastEvent::TP, 0}};
        log.controls = {{1, Control::HEAT, 100.0}, {2, Control::AIR, 0.0}};
        log.preheat = Json{{"control", "device_program"}, {"program", "CS"}, {"duration_s", 0}};
        log.validate();
        log.preheat = Json{{"control", "device_program"}, {"program", "20"}, {"duration_s", 1.5}};
        log.validate();
        // Zero target and duration, a null start_bt and a negative ambient temperature are all
        // legal, whereas a target of -1 is rejected in the table above.
        log.preheat = Json{{"control", "safety_hold"}, {"target_c", 0}, {"duration_s", 0}, {"start_bt", nullptr}, {"ambient_c", -3.5}};
        log.validate();
    }

    void derived_figures() {
        RoastLog log = minimal_log();
        // Times start at 100 so that a figure measured from zero, and not from the origin sample,
        // would show up as wrong.
        log.timex = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111};
        log.bt.assign(12, 150.0);
        log.et.assign(12, 200.0);
        log.bt[4] = NaN;
        // Times are relative to CHARGE and may be negative: 105 - 110 = -5. The event order is not
        // enforced here.
        log.events = {{RoastEvent::CHARGE, 10}, {RoastEvent::DRY_END, 5}};
        QCOMPARE(*log.event_time(RoastEvent::DRY_END), -5.0);
        log.events = {{RoastEvent::DRY_END, 5}, {RoastEvent::FC_START, 8}, {RoastEvent::DROP, 10}};
        QCOMPARE(*log.event_time(RoastEvent::DRY_END), 5.0);   // origin: first sample without CHARGE
        // From FC_START to DROP: 110 - 108 = 2 s. Over the 10 s from the first sample to DROP that
        // makes the 20 % checked next.
        QCOMPARE(*log.development_time(), 2.0);
        QCOMPARE(*log.dtr(), 20.0);
        QVERIFY(!log.event_bt(RoastEvent::CHARGE));
        log.events[RoastEvent::FC_START] = 4;
        QVERIFY(!log.event_bt(RoastEvent::FC_START));         // NaN reading
        // With twelve samples the last index is 11, so 12 gives no time, and the ratio that
        // depends on it is absent as well.
        log.events[RoastEvent::DROP] = 12;
        QVERIFY(!log.event_time(RoastEvent::DROP));           // out of range
        QVERIFY(!log.dtr());
        log.events = {{RoastEvent::CHARGE, 3}, {RoastEvent::FC_START, 2}, {RoastEvent::DROP, 3}};
        QVERIFY(!log.dtr());                                  // total time 0
        log.weight_in_g = 1000;
        QVERIFY(!log.weight_loss_pct());
        // (1000 - 850) / 1000 is a loss of 15 %; with only the input weight assigned there was no
        // result.
        log.weight_out_g = 850;
        QCOMPARE(*log.weight_loss_pct(), 15.0);
    }

    void computed_block() {
        RoastLog log = minimal_log();
        // The extra decimals make rounding visible: the raw midphase is 3.3335 - 2.0006 = 1.3329,
        // which would round to 1.333, not the 1.332 expected below.
        log.timex = {0, 1.0004, 2.0006, 3.3335, 4.5, 6.25};
        log.bt = {150.005, 140.125, 135, 138, 145, 152};
        log.events = {{RoastEvent::CHARGE, 0}, {RoastEvent::TP, 1}, {RoastEvent::DRY_END, 2},
                      {RoastEvent::FC_START, 3}, {RoastEvent::DROP, 5}};
        const Json c = log.computed();
        QStringList keys;
        for (auto it = c.begin(); it != c.end(); ++it) keys << QString::fromStdString(it.key());
        // Checks the order of the keys as well as their names, so adding or moving a key in
        // computed() breaks this comparison.
        QCOMPARE(keys.join(','), QStringLiteral("CHARGE_BT,CHARGE_ET,TP_time,TP_BT,TP_ET,DRY_time,DRY_BT,DRY_ET,"
                                                "FCs_time,FCs_BT,FCs_ET,DROP_time,DROP_BT,DROP_ET,TP_idx,"
                                                "totaltime,dryphasetime,midphasetime,finishphasetime"));
        QCOMPARE(c["TP_BT"].get<double>(), 140.12);        // half to even
        QCOMPARE(c["CHARGE_BT"].get<double>(), 150.0);     // 150.005 is stored a little below
        QCOMPARE(c["TP_idx"].get<int>(), 1);
        QCOMPARE(c["DRY_time"].get<double>(), 2.001);
        QCOMPARE(c["midphasetime"].get<double>(), 1.332);  // of the rounded times 3.333 - 2.001
        // Phases taken from rounded times still add up: 1.332 + 2.917 = 6.25 - 2.001 = 4.249. The
        // tolerance only absorbs binary floating-point error.
        QVERIFY(std::fabs(c["midphasetime"].get<double>() + c["finishphasetime"].get<double>()
                          - (c["totaltime"].get<double>() - c["dryphasetime"].get<double>())) < 1e-9);
    }

    void conversions() {
        // The internal scale is percent / 10 + 1, so 55 becomes 6.5.
        QCOMPARE(pct_to_internal(55), 6.5);
        QCOMPARE(internal_to_pct(6.5), 55.0);
        // 1.25 maps to 2.5 and 1.75 to 7.5; ties go to the even whole percent, giving 2 and 8.
        QCOMPARE(internal_to_pct(1.25), 2.0);
        QCOMPARE(internal_to_pct(1.75), 8.0);
        // Internal 0 would be -10 % and 12 would be 110 %; both are clamped to the 0–100 range.
        QCOMPARE(internal_to_pct(0), 0.0);
        QCOMPARE(internal_to_pct(12), 100.0);
        QVERIFY(std::isnan(missing_to_nan(Json(nullptr))));
        // -1 marks a missing reading, yet -0.5 below is kept, so being negative is not enough to
        // count as missing.
        QVERIFY(std::isnan(missing_to_nan(Json(-1.0))));
        QVERIFY(std::isnan(missing_to_nan(Json("x"))));
        QVERIFY((missing_to_nan(Json(" 12.5 "))) == (12.5));
        QVERIFY((missing_to_nan(Json(true))) == (1.0));
        QVERIFY((missing_to_nan(Json(-0.5))) == (-0.5));
        QCOMPARE(nan_to_missing(NaN), -1.0);
        QVERIFY(is_valid_roast_id("0123456789ABCDEF0123456789abcdef"));
        QVERIFY(is_valid_roast_id("01234567-89AB-CDEF-0123-456789abcdef"));
        // One digit short in the last group; the next id has the full length but ends in a non-hex
        // letter.
        QVERIFY(!is_valid_roast_id("01234567-89AB-CDEF-0123-456789abcde"));
        QVERIFY(!is_valid_roast_id("0123456789abcdef0123456789abcdeg"));
        QVERIFY(is_valid_roast_id(new_roast_id()));
    }

    void actual_heat_curve() {
        RoastLog log = minimal_log();
        log.timex = {0, 1, 2, 3, 4, 5, 6, 7};
        log.bt.assign(8, 150);
        log.et.assign(8, 200);
        log.extra_curves.set("HEAT", std::vector<double>(8, 50.0));
        QVERIFY(!log.actual_heat_curve());                   // not a CEROFFEE log
        // Entries are deliberately out of order. The heater is unknown before index 3, on for 3 to
        // 5 and off from 6. If the boolean index were read as 1, heat[2] would be 50 and not NaN.
        log.device_status = Json::array({Json{{"index", 6}, {"fields", {{"heater", "0"}}}},
                                         Json{{"index", 3}, {"fields", {{"heater", "1"}}}},
                                         Json{{"index", true}, {"fields", {{"heater", "1"}}}}});
        QVERIFY(log.is_ceroffee());
        auto heat = *log.actual_heat_curve();
        QVERIFY(std::isnan(heat[0]) && std::isnan(heat[2]));
        QCOMPARE(heat[3], 50.0);
        QCOMPARE(heat[5], 50.0);
        QCOMPARE(heat[6], 0.0);
        QCOMPARE(heat[7], 0.0);
        QCOMPARE(log.extra_curves.find("HEAT")->at(0), 50.0);   // stored curve untouched
        // A HEAT_OUT curve takes precedence over the device status: sample 0 now reads 12 where
        // the status gave NaN.
        log.extra_curves.set("HEAT_OUT", std::vector<double>(8, 12.0));
        QCOMPARE(log.actual_heat_curve()->at(0), 12.0);
    }

    void equality() {
        RoastLog a = golden_log();
        RoastLog b = a;
        QVERIFY(a == b);                                     // NaN BT on both sides
        // Import warnings, the missing-epoch flag and a control's delivery and origin do not take
        // part in equality; a control's value, the readings and the nested blend data do.
        b.import_warnings << "x";
        b.roast_epoch_missing = true;
        QVERIFY(a == b);
        b.controls[0].delivery = "failed";
        b.controls[0].origin = "legacy_unknown";
        QVERIFY(a == b);
        b.controls[0].value = 56;
        QVERIFY(!(a == b));
        b = a;
        b.bt[2] = 1.0;
        QVERIFY(!(a == b));
        b = a;
        b.blend["ingredients"][0]["ratio"] = 0.5;
        QVERIFY(!(a == b));
    }

    void traits_properties() {
        RoastLog log = minimal_log();
        log.sampling_interval = 2.0;
        QCOMPARE(log.ror_min_points(), 3);
        QCOMPARE(log.ror_window(), 15.0);
        log.traits_summary = Json{{"ror_min_points", 10}, {"ror_window_s", 12.0}, {"bridge_samples", 2}};
        // Ten points at 2 s need 20 s, more than the stated 12 s window, so the larger span wins.
        QCOMPARE(log.ror_window(), 20.0);
        QCOMPARE(log.bridge_samples(), 2);
        // Neither the floating-point 10.0 nor the boolean counts as an integer, so both fall back
        // to their defaults, 3 and 0.
        log.traits_summary = Json{{"ror_min_points", 10.0}, {"bridge_samples", true}};
        QCOMPARE(log.ror_min_points(), 3);
        QCOMPARE(log.bridge_samples(), 0);
    }
};
KT_TEST_CLASS(RoastLogModelTest)

#include "tst_roast_log.moc"
