/*
 * Checks the conversion of a finished roast log into the JSON record for the cloud. Tests start
 * from one synthetic log whose curves are simple enough to work out by hand, change the few fields
 * they are about, and inspect the result of roast_record. Two kinds of absence are kept apart
 * throughout: some keys are present with null, while others are left out when their source is
 * missing or unusable. Rounding, time bases and fallback labels are fixed by exact values.
 */
#include "cloud/roast_record.h"
#include "logfile/roast_log.h"
#include "support/test_main.h"

#include <QtTest>
#include <cmath>

using namespace kt;

namespace {

// 10 minutes at 1 s: BT falls to a turning point, then rises smoothly; ET above BT.
RoastLog sample_log(bool with_drop = true)
{
    RoastLog log;
    log.roast_id = QStringLiteral("0123456789abcdef0123456789abcdef");
    log.roast_epoch = 1772352902.0476; // 2026-03-01T08:15:02.047Z
    const int n = 600;
    // One sample per second makes the index equal to the time, so the event indices below can be
    // read as seconds. BT falls 1 °C per second and meets the rising branch at exactly 110 when t
    // is 90. From there it gains 0.2 °C per second, or 12 °C per minute. That gives 182 at 450 and
    // 204 at 560.
    for (int i = 0; i < n; ++i) {
        const double t = i;
        log.timex.push_back(t);
        const double bt = t < 90 ? 200.0 - t : 110.0 + (t - 90) * 0.2;
        log.bt.push_back(bt);
        log.et.push_back(bt + 30.0);
    }
    log.events[RoastEvent::CHARGE] = 0;
    log.events[RoastEvent::TP] = 90;
    log.events[RoastEvent::FC_START] = 450;
    // Leaving DROP out gives an unfinished roast, from which no drop or development values can be
    // derived.
    if (with_drop) log.events[RoastEvent::DROP] = 560;
    log.weight_in_g = 1234.5;
    log.weight_out_g = 1050.0;
    return log;
}

} // namespace

class RoastRecordTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void golden_minimal_log()
    {
        RoastLog log = sample_log();
        log.coffee_code = QStringLiteral("C-1");
        log.coffee_label = QStringLiteral("Kenya");
        const Json r = roast_record(log, QStringLiteral("R1"), 1772352903.5);
        // The derived values follow from the sample curve. DEV_time is 560 - 450 = 110, DEV_ratio
        // is 110 / 560 = 19.6 percent, and FCs_RoR is 0.2 * 60 = 12.0. Weights change from grams
        // to kilograms with three decimals, so 1234.5 becomes 1.234 and 1050 becomes 1.05.
        const Json expected = parse_json(
            R"({"roast_id": "0123456789abcdef0123456789abcdef", "date": "2026-03-01T08:15:02.047Z", "label": "Kenya",)"
            R"( "amount": 1.234, "end_weight": 1.05, "coffee": "C-1", "blend": null, "location": null, "s_item_id": null,)"
            R"( "batch_prefix": "", "batch_number": 0, "batch_pos": 0, "machine": "R1", "notes": "",)"
            R"( "modified_at": "2026-03-01T08:15:03.500Z", "charge_temp": 200.0, "TP_temp": 110.0, "TP_time": 90,)"
            R"( "FCs_temp": 182.0, "FCs_time": 450, "drop_temp": 204.0, "drop_time": 560, "charge_temp_ET": 230.0,)"
            R"( "drop_temp_ET": 234.0, "DEV_time": 110, "DEV_ratio": 19.6, "FCs_RoR": 12.0,)"
            R"( "tvl_drop_detection": "manual", "tvl_tp_compensation": false, "tvl_charge_offset": 0.0,)"
            R"( "tvl_auto_events": [], "tvl_device_capabilities": {"controls": {}, "measurements": [], "verification": {}},)"
            R"( "tvl_traits_summary": {}, "tvl_field_settings": {}, "tvl_control_delivery": [],)"
            R"( "tvl_plan_adjust": null, "tvl_preset_name": null})");
        Json actual = r;
        // The nested tvl part is taken out and checked by single keys, so the exact comparison
        // covers the flat record only.
        const Json tvl = actual["tvl"];
        actual.erase("tvl");
        // Capabilities are shaped by their own allow-list; only their presence is this record's concern.
        QVERIFY(actual.contains("tvl_device_capabilities"));
        actual.erase("tvl_device_capabilities");
        Json exp = expected;
        exp.erase("tvl_device_capabilities");
        // The dumped text is compared, not the values, because 90 and 90.0 are equal as JSON
        // numbers but differ as text. This also pins which fields are whole numbers.
        QCOMPARE(QString::fromStdString(actual.dump()), QString::fromStdString(exp.dump()));
        QCOMPARE(tvl["drop_detect"], Json("manual"));
        QCOMPARE(tvl["tp_compensation"], Json(false));
        // The sample log has no plan and no roaster data, so these keys must be missing
        // altogether, not null.
        QVERIFY(!tvl.contains("plan"));
        QVERIFY(!tvl.contains("roaster"));
    }

    // FCs_RoR takes no sample after DROP: first crack 5 s before DROP, BT falling 2 °C/s after it.
    void fcs_ror_near_drop_data()
    {
        QTest::addColumn<double>("fall");
        QTest::newRow("falling after DROP") << 2.0;
        // A fall of -0.2 continues the curve at its old slope. It is the control row: both rows
        // must give the same rate, whatever BT does after DROP.
        QTest::newRow("rising on after DROP") << -0.2;
    }
    void fcs_ror_near_drop()
    {
        QFETCH(double, fall);
        RoastLog log = sample_log();
        log.events[RoastEvent::FC_START] = 555;
        // Rewrites only the samples behind DROP, starting from its BT of 204. With a fall of 2.0
        // the first one is 202, and including any of them would pull the rate below 12.
        for (std::size_t i = 561; i < log.bt.size(); ++i) log.bt[i] = log.bt[560] - fall * double(i - 560);
        const Json r = roast_record(log, QStringLiteral("R1"));
        QCOMPARE(r["FCs_RoR"], Json(12.0));
    }

    void label_and_blend()
    {
        RoastLog log = sample_log();
        log.coffee_code = QStringLiteral("C-1");
        log.blend = Json{{"label", "House"}, {"hr_id", "B1"}, {"ingredients", Json::array()}};
        const Json r = roast_record(log, QStringLiteral("R1"));
        // The log has a coffee code but no coffee label. Neither the code nor the blend's label
        // steps in; the general label is used. With a blend set, coffee stays in the record as
        // null.
        QCOMPARE(r["label"], Json("로스트"));
        QVERIFY(r.contains("coffee") && r["coffee"].is_null());
        QCOMPARE(r["blend"]["hr_id"], Json("B1"));
        // No modification time is passed here, so it falls back to the roast's own date.
        QCOMPARE(r["modified_at"], r["date"]);
    }

    void without_drop_and_missing_fcs_bt()
    {
        RoastLog log = sample_log(false);
        log.aux_temp = std::vector<double>(log.timex.size(), 50.0);
        // A BT that is not a number removes only the temperature at first crack; the time is still
        // known and stays in the record.
        log.bt[450] = std::nan("");
        // Moves the turning point's time away from its index, to show that TP_time comes from
        // timex and is rounded to whole seconds: 95.6 gives 96, not 90.
        log.timex[90] = 95.6;
        const Json r = roast_record(log, QStringLiteral("R1"));
        for (const char* k : {"drop_temp", "drop_time", "drop_temp_ET", "DEV_time", "DEV_ratio", "tvl_aux_temp_drop"})
            QVERIFY2(!r.contains(k), k);
        QCOMPARE(r["tvl_aux_temp_label"], Json("보조 온도"));
        QCOMPARE(r["TP_time"], Json(96));
        QVERIFY(!r.contains("FCs_temp"));
        QCOMPARE(r["FCs_time"], Json(450));
    }

    void clean_diagnosis_single_ok_entry()
    {
        // A clean log still gets one explicit ok entry, so an empty list is not how a good result
        // is expressed.
        const Json r = roast_record(sample_log(), QStringLiteral("R1"));
        QCOMPARE(r["tvl"]["diagnostics"],
                 parse_json(R"([{"code": "ok", "label": "진단 이상 없음", "level": "ok", "detail": ""}])"));
    }

    void device_modes_data()
    {
        QTest::addColumn<QStringList>("modes");
        QTest::addColumn<QStringList>("expected");
        // Only neighbouring repeats are merged. The last A stays because the mode really changed
        // back to it.
        QTest::newRow("repeat collapsed") << QStringList{"A", "A", "B", "A"} << QStringList{"A", "B", "A"};
        QStringList alternating, first64;
        for (int i = 0; i < 70; ++i) alternating << (i % 2 ? "B" : "A");
        // The first 64 changes are kept and the later ones dropped. The modes alternate so that
        // none of the 70 is merged and the cap is what shortens the list.
        for (int i = 0; i < 64; ++i) first64 << (i % 2 ? "B" : "A");
        QTest::newRow("capped at 64") << alternating << first64;
    }
    void device_modes()
    {
        QFETCH(QStringList, modes);
        QFETCH(QStringList, expected);
        RoastLog log = sample_log();
        // CHARGE moves to second 10 so that a time relative to it differs from the log time. The
        // first mode at 12.25 is then 2.25 seconds after CHARGE and is recorded as 2.2.
        log.events[RoastEvent::CHARGE] = 10;
        log.device_status = Json::array();
        // An entry whose fields are not an object must be skipped; if it were used, it would be
        // the first result and the check of got[0] would fail.
        log.device_status.push_back({{"index", 0}, {"t", 1.0}, {"fields", "not an object"}});
        for (int i = 0; i < modes.size(); ++i)
            log.device_status.push_back({{"index", i}, {"t", 12.25 + i}, {"fields", {{"mode", modes[i].toStdString()}, {"position", "P"}}}});
        const Json r = roast_record(log, QStringLiteral("R1"));
        QCOMPARE(r["tvl_ceroffee_modes_time_basis"], Json("charge"));
        const Json& got = r["tvl_ceroffee_modes"];
        QCOMPARE(int(got.size()), expected.size());
        for (int i = 0; i < expected.size(); ++i) QCOMPARE(QString::fromStdString(got[i]["mode"]), expected[i]);
        QCOMPARE(got[0], parse_json(R"({"t": 2.2, "mode": "A", "position": "P", "error": ""})"));
    }

    void preheat_fields_data()
    {
        QTest::addColumn<QString>("preheat");
        QTest::addColumn<QString>("expected"); // the three tvl keys that are present
        // A safety_hold control is not passed on, but its duration is, rounded to one decimal.
        QTest::newRow("safety hold") << R"({"duration_s": 300.04, "control": "safety_hold"})" << R"({"preheat_s": 300.0})";
        // JSON true must not be read as a duration of 1 second, so preheat_s is missing here.
        QTest::newRow("boolean duration") << R"({"duration_s": true, "control": "manual"})" << R"({"preheat_control": "manual"})";
        // Program values that are not accepted, such as 21, 7a and 0, lose only the program key;
        // the control is still recorded.
        QTest::newRow("program 21") << R"({"control": "device_program", "program": "21"})" << R"({"preheat_control": "device_program"})";
        QTest::newRow("program 7a") << R"({"control": "device_program", "program": "7a"})" << R"({"preheat_control": "device_program"})";
        QTest::newRow("program 20") << R"({"control": "device_program", "program": "20"})"
                                    << R"({"preheat_control": "device_program", "preheat_program": "20"})";
        QTest::newRow("program CS") << R"({"control": "device_program", "program": "CS"})"
                                    << R"({"preheat_control": "device_program", "preheat_program": "CS"})";
        QTest::newRow("program 0") << R"({"control": "device_program", "program": "0"})" << R"({"preheat_control": "device_program"})";
    }
    void preheat_fields()
    {
        QFETCH(QString, preheat);
        QFETCH(QString, expected);
        RoastLog log = sample_log();
        log.preheat = parse_json(preheat.toStdString());
        const Json tvl = roast_record(log, QStringLiteral("R1"))["tvl"];
        Json got = Json::object();
        // Copies just the keys that exist, so an unexpected extra key fails the comparison in the
        // same way as a missing one.
        for (const char* k : {"preheat_s", "preheat_control", "preheat_program"})
            if (tvl.contains(k)) got[k] = tvl[k];
        QCOMPARE(QString::fromStdString(got.dump()), QString::fromStdString(parse_json(expected.toStdString()).dump()));
    }

    void plan_phases_follow_supported_controls()
    {
        RoastLog log = sample_log();
        log.roaster_info = {{"type", "T1"}, {"max_g", 1000}, {"load_pct", 45.25}, {"supported_controls", {"heat", "air"}}};
        // Each schedule entry tests one rule. A bt trigger names its phase after the temperature,
        // giving bt_180. An entry without a trigger counts as the start and is named drying, and
        // fc_start becomes development. The bare 7 is not an object and is skipped. The value for
        // drum is replaced by null because the roaster supports only heat and air.
        log.plan = parse_json(R"({"level": "medium", "effective": {"charge_temp": 205.04, "fc_bt_source": "guess", "dtr": 20.05,)"
                              R"( "schedule": [{"trigger": "bt", "bt_c": 180, "heat": 60, "air": 40, "drum": 55},)"
                              R"( {"heat": 70, "pause_s": 5}, {"trigger": "fc_start", "heat": null}, 7]}})");
        const Json tvl = roast_record(log, QStringLiteral("R1"))["tvl"];
        QCOMPARE(tvl["plan"], parse_json(R"({"charge_temp": 205.0, "phases": [)"
                                         R"({"name": "bt_180", "trigger": "bt", "heat": 60, "air": 40, "drum": null, "bt": 180},)"
                                         R"({"name": "drying", "trigger": "start", "heat": 70, "air": null, "drum": null, "pause_s": 5},)"
                                         R"({"name": "development", "trigger": "fc_start", "heat": null, "air": null, "drum": null}]})"));
        // 45.25 lies exactly between two tenths and goes to the even one, 45.2. The dtr of 20.05
        // is stored slightly above the midpoint as a double, so it gives 20.1.
        QCOMPARE(tvl["roaster"], parse_json(R"({"name": "R1", "type": "T1", "max_g": 1000, "load_pct": 45.2})"));
        QCOMPARE(tvl["roast_level"], Json("medium"));
        QCOMPARE(tvl["dtr"], Json(20.1));
        // Without a supported list every control is copied.
        QCOMPARE(cloud_plan(log.plan["effective"], Json())["phases"][0]["drum"], Json(55));
    }

    void nulls_kept_only_where_sent()
    {
        RoastLog log = sample_log();
        // An id of the wrong form is left out of the record, while 32 hexadecimal digits are
        // accepted further down.
        log.cloud_machine_id = QStringLiteral("not-an-id");
        Json r = roast_record(log, QStringLiteral("R1"));
        for (const char* k : {"s_item_id", "location", "tvl_preset_name", "tvl_plan_adjust"})
            QVERIFY2(r.contains(k) && r[k].is_null(), k);
        QVERIFY(!r.contains("tvl_reference_roast_id"));
        QVERIFY(!r.contains("machine_id"));
        log.cloud_machine_id = QStringLiteral("abcdef0123456789abcdef0123456789");
        log.reference_roast_id = QStringLiteral("ref1");
        r = roast_record(log, QStringLiteral("R1"));
        QCOMPARE(r["machine_id"], Json("abcdef0123456789abcdef0123456789"));
        // The reference is written twice, at the top level and inside tvl, and both must carry the
        // same id.
        QCOMPARE(r["tvl_reference_roast_id"], Json("ref1"));
        QCOMPARE(r["tvl"]["reference_roast_id"], Json("ref1"));
    }

    void iso_utc_forms_data()
    {
        QTest::addColumn<double>("epoch");
        QTest::addColumn<QString>("text");
        // Milliseconds are cut, not rounded: .0479 gives .047, where rounding would give .048.
        QTest::newRow("ms cut") << 1772352902.0479 << "2026-03-01T08:15:02.047Z";
        QTest::newRow("zero") << 0.0 << "1970-01-01T00:00:00.000Z";
        // Before 1970 the seconds must be rounded down, not towards zero: -0.5 is second -1 plus
        // 500 ms, which is 23:59:59.500 of the day before.
        QTest::newRow("before epoch") << -0.5 << "1969-12-31T23:59:59.500Z";
    }
    void iso_utc_forms()
    {
        QFETCH(double, epoch);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(iso_utc(epoch)), text);
    }
};
KT_TEST_CLASS(RoastRecordTest)

#include "tst_roast_record.moc"
