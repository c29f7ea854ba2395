// Plan records, step tables, the automatic plan and adjustment validation.

#include "core/json_text.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/auto_plan.h"
#include "engine_fixtures.h"
#include "logfile/roast_log.h"
#include "support/test_main.h"

#include <QtTest>
#include <cmath>

using namespace kt;

namespace {

// Renders a schedule as one compact line so a whole table fits in one QCOMPARE: each row is
// trigger, optional BT, then heat/air/drum, with a dash for a blank cell. A bt row at 170 with
// heat 50 becomes bt170:50/-/-. Pauses are left out, so a test that cares about pause_s has to
// check it another way.
QString table_text(const ControlSchedule& t)
{
    QStringList rows;
    auto cell = [](std::optional<int> v) { return v ? QString::number(*v) : QStringLiteral("-"); };
    for (const ControlStep& s : t.steps()) {
        QString r = qs(to_string(s.trigger()));
        if (s.bt_c()) r += QString::number(*s.bt_c());
        rows << r + ":" + cell(s.heat()) + "/" + cell(s.air()) + "/" + cell(s.drum());
    }
    return rows.join(' ');
}

// Comparing dumped text instead of Json values pins key order and number form as well: 210.0 and
// 210 are different results here.
QString planning_dumps(const Json& j) { return qs(json_dumps(j)); }

// Parser warnings are only logged, so a misspelt key in a test's JSON does not fail here; it shows
// up as a qWarning line and a missing adjustment. Tests about the warnings themselves call
// from_dict directly.
PlanAdjust parse_adjust(const char* json)
{
    auto [a, w] = PlanAdjust::from_dict(json_parse(json));
    if (!w.isEmpty()) qWarning() << w;
    return a;
}

// Simulator data under the ceroffee driver, which brings in that driver's 90–200 °C charge limits.
// The baseline charge is the parameter because at MEDIUM and 500 g with no offset the automatic
// charge equals the baseline before limiting, so a caller can place it inside or outside the
// limits.
RoasterProfile ceroffee_profile(double baseline_charge)
{
    ProfileData d = test::simulator_profile_data();
    d.id = "cero-1";
    d.connection.driver = "ceroffee";
    d.connection.params = Json{{"host", "127.0.0.1"}, {"port", 2500}};
    d.baseline.charge_temp = baseline_charge;
    return RoasterProfile::create(d);
}

} // namespace

// Checks the records a plan is built from, and how a finished plan reports its differences from
// the automatic one. Qt runs each slot once per row of the slot with the same name plus _data.
// Where an expected message or warning column is empty, the input must be accepted without
// complaint.
class PlanRecordsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rows_and_tables()
    {
        // A pause of 0 means no pause and is stored as an empty optional, so later code has one
        // way to ask whether a row pauses.
        QVERIFY(!ControlStep(StepTrigger::DRY_END, std::nullopt, 40, {}, {}, 0).pause_s());
        QCOMPARE(ControlStep(StepTrigger::DRY_END, std::nullopt, 40, {}, {}, 600).pause_s().value(), std::int64_t(600));
        // 4 and 601 sit just outside the accepted 5–600 range, and -5 shows that a negative is
        // refused instead of being read as no pause.
        for (std::int64_t bad : {4, 601, -5})
            QVERIFY_THROWS_EXCEPTION(PlanValidationError, ControlStep(StepTrigger::BT, 180, {}, {}, {}, bad));
        // Written as try/catch because the exception macro cannot check the message. QFAIL keeps
        // the test from passing when nothing is thrown.
        try {
            ControlStep(StepTrigger::START, std::nullopt, {}, {}, {}, 30);
            QFAIL("start row with a pause accepted");
        } catch (const PlanValidationError& e) {
            QCOMPARE(e.message(), QStringLiteral("투입 행에는 화력 끄기를 설정할 수 없습니다"));
        }
        // A stored pause has to be a JSON integer. 30.0 and true could both be converted to a
        // number in range, but are refused on their type.
        for (const char* stored : {"30.0", "true"})
            QVERIFY_THROWS_EXCEPTION(PlanValidationError, ControlStep::with_stored_pause(StepTrigger::BT, 180, {}, {}, {},
                                                                                         json_parse(stored)));
        // Blank cells are written as null so heat, air and drum are present in the row, while the
        // BT goes last. A row with no pause and no BT leaves those two keys out, as the stored
        // adjustment rows below show.
        QCOMPARE(planning_dumps(ControlStep(StepTrigger::BT, 180, 50, {}, 70, 30).to_dict()),
                 QStringLiteral(R"({"trigger": "bt", "heat": 50, "air": null, "drum": 70, "pause_s": 30, "bt_c": 180})"));

        // One START and eleven BT rows make twelve, the largest table accepted. The BTs run from
        // 150 to 160 without repeats, so the thirteenth row can only be refused for the count and
        // not for a duplicate condition.
        std::vector<ControlStep> rows{ControlStep(StepTrigger::START)};
        for (int i = 0; i < 11; ++i) rows.emplace_back(StepTrigger::BT, 150 + i);
        QCOMPARE(ControlSchedule(rows).steps().size(), std::size_t(12));
        rows.emplace_back(StepTrigger::DRY_END);
        QVERIFY_THROWS_EXCEPTION(PlanValidationError, ControlSchedule{rows});
    }

    // Rows are written in a small notation: words separated by spaces, with a BT glued to its
    // trigger, as in bt180. An empty message means that the table is valid.
    void table_rules_data()
    {
        QTest::addColumn<QString>("rows");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << "" << "단계표 첫 행은 START여야 합니다";
        QTest::newRow("first not start") << "dry_end start" << "단계표 첫 행은 START여야 합니다";
        QTest::newRow("two starts") << "start start" << "START 단계는 첫 행 하나만 둘 수 있습니다";
        QTest::newRow("bt without temperature") << "start bt" << "BT 단계에는 온도 조건이 필요합니다";
        QTest::newRow("temperature on dry end") << "start dry_end180" << "BT 단계 외에는 온도 조건을 지정할 수 없습니다";
        QTest::newRow("same bt twice") << "start bt180 bt180" << "같은 단계 조건은 한 번만 둘 수 있습니다";
        // Repeating a condition is refused for START and for a BT at the same temperature, but
        // repeated dry_end and fc_start rows pass.
        QTest::newRow("two dry ends allowed") << "start dry_end dry_end fc_start fc_start" << "";
    }
    // The steps are built outside the try block, so the messages compared here come from
    // ControlSchedule. A lone ControlStep accepts a bt without a temperature, or a dry_end with
    // one; the table is what rejects them.
    void table_rules()
    {
        QFETCH(QString, rows);
        QFETCH(QString, message);
        std::vector<ControlStep> steps;
        // Skipping empty parts turns an empty string into no steps at all, so the first data row
        // really tests an empty table.
        for (const QString& r : rows.split(' ', Qt::SkipEmptyParts)) {
            // Splits the word at its first digit: bt180 gives bt and 180. Without a digit the
            // temperature stays unset, which is how the row for a bt without temperature is made.
            const qsizetype digit = r.indexOf(QRegularExpression("[0-9]"));
            const QString word = digit < 0 ? r : r.left(digit);
            std::optional<std::int64_t> bt;
            if (digit >= 0) bt = r.mid(digit).toLongLong();
            steps.emplace_back(*trigger_from_string(u8(word)), bt);
        }
        QString got;
        try {
            ControlSchedule t(steps);
        } catch (const PlanValidationError& e) {
            got = e.message();
        }
        QCOMPARE(got, message);
    }

    // Reading a stored table is lenient about cells and rows but strict about the table as a
    // whole. A bad cell is blanked and a bad row is skipped, each with a warning, while a broken
    // table rule or a bad pause discards everything. Several warnings are joined with a bar in the
    // order they arise.
    void stored_table_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("table");   // empty: no table
        QTest::addColumn<QString>("warnings");
        QTest::newRow("not a list") << R"({"trigger": "start"})" << "" << "단계표 형식이 목록이 아니어서 무시했습니다.";
        // The bt row is fine by itself; the table falls because no START comes first.
        QTest::newRow("only a bt row") << R"([{"trigger": "bt", "bt_c": 180}])" << ""
                                       << "잘못된 단계표를 무시했습니다: 단계표 첫 행은 START여야 합니다";
        QTest::newRow("empty list") << "[]" << "" << "잘못된 단계표를 무시했습니다: 단계표 첫 행은 START여야 합니다";
        // A value out of range is blanked, not clamped to 100, and the rest of the row survives:
        // air keeps its 40. Row numbers in warnings count from 1.
        QTest::newRow("heat out of range") << R"([{"trigger": "start", "heat": 101, "air": 40}])" << "start:-/40/-"
                                           << "1행 heat 값이 0–100 범위를 벗어나 비웠습니다.";
        // Numbers are not coerced: both true and 55.0 count as non-integers, and each bad cell
        // gets its own warning.
        QTest::newRow("heat not an integer") << R"([{"trigger": "start", "heat": true, "drum": 55.0}])" << "start:-/-/-"
                                             << "1행 heat 값이 정수가 아니어서 비웠습니다.|1행 drum 값이 정수가 아니어서 비웠습니다.";
        // A bt row without a usable temperature has no condition to fire on, so the whole row
        // goes, including its valid heat of 40.
        QTest::newRow("bt too low") << R"([{"trigger": "start"}, {"trigger": "bt", "bt_c": 49, "heat": 40}])" << "start:-/-/-"
                                    << "2행의 BT 온도가 50°C보다 낮아 무시했습니다.";
        QTest::newRow("bt real") << R"([{"trigger": "start"}, {"trigger": "bt", "bt_c": 180.0}])" << "start:-/-/-"
                                 << "2행의 BT 온도가 정수가 아니어서 무시했습니다.";
        // Unlike a bad heat cell, a bad pause drops the whole table. The warning already collected
        // for key x in the first row is still returned ahead of the pause error.
        QTest::newRow("bad pause stops") << R"([{"trigger": "start", "x": 1}, {"trigger": "dry_end", "pause_s": 3}])" << ""
                                         << "알 수 없는 단계 키 'x'을(를) 무시했습니다.|화력 끄기는 0 또는 5–600초 정수여야 합니다";
        // Skipped elements keep their place in the numbering, so the warnings name rows 2, 3 and 4
        // of the stored list even though the resulting table has just two rows.
        QTest::newRow("bad elements skipped") << R"([{"trigger": "start"}, 5, {"trigger": "later"}, {"heat": 1}, {"trigger": "fc_start", "heat": 30}])"
                                              << "start:-/-/- fc_start:30/-/-"
                                              << "2행 형식이 객체가 아니어서 무시했습니다.|3행의 조건을 알 수 없어 무시했습니다.|4행의 조건을 알 수 없어 무시했습니다.";
        QTest::newRow("clean") << R"([{"trigger": "start", "heat": 60, "air": 40, "drum": 50}, {"trigger": "bt", "bt_c": 170, "heat": 50, "pause_s": 20}])"
                               << "start:60/40/50 bt170:50/-/-" << "";
    }
    void stored_table()
    {
        QFETCH(QString, json);
        QFETCH(QString, table);
        QFETCH(QString, warnings);
        const auto [t, w] = ControlSchedule::from_value(json_parse(u8(json)));
        // A missing table compares as a null QString, which Qt treats as equal to the empty text
        // in the data row.
        QCOMPARE(t ? table_text(*t) : QString(), table);
        QCOMPARE(w.join('|'), warnings);
        if (t) QCOMPARE(ControlSchedule::from_value(t->to_list()).first.value(), *t);   // list form reads back
    }

    // The dict column is the exact text written back after reading, so it shows both what survived
    // and how it is normalised. An empty object means that no adjustment was kept.
    void stored_adjust_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("dict");
        QTest::addColumn<QString>("warnings");
        // A null in place of the whole adjustment means there is none and stays silent, whereas a
        // null under the schedule key is reported as a table of the wrong type.
        QTest::newRow("null") << "null" << "{}" << "";
        QTest::newRow("not an object") << "[1]" << "{}" << "조정값 형식이 객체가 아니어서 무시했습니다.";
        QTest::newRow("text number") << R"({"dtr": "19"})" << "{}" << "dtr 조정값이 숫자가 아니어서 무시했습니다.";
        QTest::newRow("boolean") << R"({"dtr": true})" << "{}" << "dtr 조정값이 숫자가 아니어서 무시했습니다.";
        QTest::newRow("null schedule") << R"({"schedule": null})" << "{}" << "단계표 형식이 목록이 아니어서 무시했습니다.";
        QTest::newRow("unknown key") << R"({"drop_bt": 210, "speed": 2})" << R"({"drop_bt": 210.0})"
                                     << "알 수 없는 조정 키 'speed'을(를) 무시했습니다.";
        // Output order is fixed: charge_temp comes first although the input starts with fc_bt. The
        // integer 197 comes back as 197.0, and the blank air and drum cells are written out as
        // null.
        QTest::newRow("all fields") << R"({"fc_bt": 197, "charge_temp": 205.5, "schedule": [{"trigger": "start", "heat": 60}]})"
                                    << R"({"charge_temp": 205.5, "fc_bt": 197.0, "schedule": [{"trigger": "start", "heat": 60, "air": null, "drum": null}]})"
                                    << "";
    }
    void stored_adjust()
    {
        QFETCH(QString, json);
        QFETCH(QString, dict);
        QFETCH(QString, warnings);
        const auto [a, w] = PlanAdjust::from_dict(json_parse(u8(json)));
        QCOMPARE(planning_dumps(a.to_dict()), dict);
        QCOMPARE(w.join('|'), warnings);
        // is_empty must agree with the written form: an adjustment counts as empty exactly when it
        // would be stored as an empty object.
        QCOMPARE(a.is_empty(), dict == "{}");
        QVERIFY(PlanAdjust::from_dict(a.to_dict()).first == a);
    }

    // r5 rounds to a multiple of five, sending ties to the even multiple, and keeps the result
    // within 0–100. 12.5 is 2.5 fives and goes to 2, giving 10; 17.5 is 3.5 fives and goes to 4,
    // giving 20. 103 would round to 105, so the upper limit brings it back to 100.
    void round_to_five_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("expected");
        QTest::newRow("tie down to even") << 12.5 << 10.0;
        QTest::newRow("tie up to even") << 17.5 << 20.0;
        QTest::newRow("above 100") << 103.0 << 100.0;
        QTest::newRow("below 0") << -2.0 << 0.0;
        QTest::newRow("62.5") << 62.5 << 60.0;
    }
    void round_to_five()
    {
        QFETCH(double, value);
        QFETCH(double, expected);
        QCOMPARE(r5(value), expected);
    }

    // Each table is compared with the automatic MEDIUM plan at 500 g. The summary holds only the
    // differences and count is the number of separate changes, with null and 0 when nothing
    // differs.
    void adjustment_summary_data()
    {
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("count");
        // These three rows repeat the automatic table that the golden test pins for medium at 50%,
        // namely 55/40/50, 45/55/50 and 35/70/50. If those numbers change, these strings must
        // change with them or every row here will report extra differences.
        const char* start = R"({"trigger": "start", "heat": 55, "air": 40, "drum": 50})";
        const char* dry = R"({"trigger": "dry_end", "heat": 45, "air": 55, "drum": 50})";
        const char* fc = R"({"trigger": "fc_start", "heat": 35, "air": 70, "drum": 50})";
        QTest::newRow("same as automatic") << QString("[%1, %2, %3]").arg(start, dry, fc) << "null" << 0;
        // Only the cell that differs is listed. Index counts from 1, and null records that the
        // operator left blank a cell where the automatic table has 45.
        QTest::newRow("blank heat on dry end")
            << QString(R"([%1, {"trigger": "dry_end", "air": 55, "drum": 50}, %2])").arg(start, fc)
            << R"({"schedule": [{"index": 2, "trigger": "dry_end", "heat": null}]})" << 1;
        QTest::newRow("fc row deleted") << QString("[%1, %2]").arg(start, dry)
                                        << R"({"removed_steps": [{"trigger": "fc_start"}]})" << 1;
        // Moving rows without changing their cells is one change. The full new order is listed,
        // and no cell differences appear because rows are matched by their condition and not by
        // position.
        QTest::newRow("swapped rows") << QString("[%1, %2, %3]").arg(start, fc, dry)
                                      << R"({"schedule_order": [{"trigger": "start"}, {"trigger": "fc_start"}, {"trigger": "dry_end"}]})"
                                      << 1;
        // A row with no automatic counterpart counts as one change however many cells it fills.
        // Its blank air and drum cells are omitted, unlike a blanked cell in an automatic row.
        QTest::newRow("added bt row with pause")
            << QString(R"([%1, %2, {"trigger": "bt", "bt_c": 170, "heat": 40, "pause_s": 20}, %3])").arg(start, dry, fc)
            << R"({"schedule": [{"index": 3, "trigger": "bt", "bt_c": 170, "heat": 40, "pause_s": 20}]})" << 1;
        // Changed cells count one by one: heat goes from 35 to 30 and air from 70 to 75, so one
        // row gives 2. Drum stays at 50 and is not listed.
        QTest::newRow("two cells changed") << QString(R"([%1, %2, {"trigger": "fc_start", "heat": 30, "air": 75, "drum": 50}])").arg(start, dry)
                                           << R"({"schedule": [{"index": 3, "trigger": "fc_start", "heat": 30, "air": 75}]})" << 2;
    }
    void adjustment_summary()
    {
        QFETCH(QString, schedule);
        QFETCH(QString, summary);
        QFETCH(int, count);
        const RoasterProfile p = test::simulator_profile();
        // The buffer behind qPrintable lives until the end of this statement, which is long enough
        // because parse_adjust finishes with the text before it returns.
        PlanAdjust a = parse_adjust(qPrintable("{\"schedule\": " + schedule + "}"));
        const RoastPlan plan = make_plan(p, RoastLevel::MEDIUM, 500.0, 0.0, a);
        QCOMPARE(planning_dumps(plan.adjustment_summary()), summary);
        QCOMPARE(plan.adjustment_count(), count);
    }

    // The automatic charge temperature carries the queue's offset; the operator's fixed value does not.
    void summary_compares_charge_like_with_like_data()
    {
        QTest::addColumn<double>("fixed");
        QTest::addColumn<double>("offset");
        QTest::addColumn<QString>("summary");
        QTest::newRow("fixed equals automatic base") << 200.0 << 3.0 << "null";
        // With an offset of 3 the automatic charge in the plan is 203, yet a fixed 203 is a real
        // change: the comparison uses the automatic value before the offset, 200. A fixed 200 is
        // therefore no change, as in the row above.
        QTest::newRow("fixed equals offset automatic") << 203.0 << 3.0 << R"({"charge_temp": 203.0})";
        QTest::newRow("no offset, changed") << 205.0 << 0.0 << R"({"charge_temp": 205.0})";
        QTest::newRow("no offset, same") << 200.0 << 0.0 << "null";
    }
    void summary_compares_charge_like_with_like()
    {
        QFETCH(double, fixed);
        QFETCH(double, offset);
        QFETCH(QString, summary);
        PlanAdjust a;
        a.charge_temp = fixed;
        const RoastPlan plan = make_plan(test::simulator_profile(), RoastLevel::MEDIUM, 500.0, offset, a);
        // The offset is added to both temperatures in the plan, so neither field alone shows what
        // the operator typed.
        QCOMPARE(plan.auto_charge_temp.value(), 200.0 + offset);
        QCOMPARE(plan.charge_temp, fixed + offset);
        QCOMPARE(planning_dumps(plan.adjustment_summary()), summary);
    }
};
KT_TEST_CLASS(PlanRecordsTest)

class AutoPlanTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Pins the automatic plan for each level at half and full load. The columns are linked: fc_s
    // is total_s less the DTR share, and dry_s is 0.55 of fc_s. For medium at 50%, 519 × 0.81 =
    // 420.39 and 420.39 × 0.55 = 231.2145. The Maillard BT lies 50 °C under the charge, and the
    // drop BT depends on the level but not on the load.
    void golden_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<double>("load_g");
        QTest::addColumn<double>("charge");
        QTest::addColumn<double>("drop");
        QTest::addColumn<double>("dtr");
        QTest::addColumn<double>("maillard");
        QTest::addColumn<double>("total_s");
        QTest::addColumn<double>("fc_s");
        QTest::addColumn<double>("dry_s");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("message");
        const QString high = "90% 초과는 교반이 약해져 고르게 익지 않을 수 있습니다. 드럼 속도와 배기를 높여 잡았습니다.";
        QTest::newRow("light 50%") << "light" << 500.0 << 205.0 << 202.0 << 15.0 << 155.0 << 480.0 << 408.0 << 224.4
                                   << "start:60/35/50 dry_end:50/50/50 fc_start:40/65/50" << "";
        QTest::newRow("medium 50%") << "medium" << 500.0 << 200.0 << 208.0 << 19.0 << 150.0 << 519.0 << 420.39 << 231.2145
                                    << "start:55/40/50 dry_end:45/55/50 fc_start:35/70/50" << "";
        QTest::newRow("dark 50%") << "dark" << 500.0 << 195.0 << 216.0 << 23.0 << 145.0 << 600.0 << 462.0 << 254.1
                                  << "start:50/45/50 dry_end:40/60/50 fc_start:30/75/50" << "";
        // Going from 50% to 100% load adds 15 °C of charge, 70 s in total, 25 heat, 10 air and 10
        // drum. The same differences hold for medium and dark.
        QTest::newRow("light 100%") << "light" << 1000.0 << 220.0 << 202.0 << 15.0 << 170.0 << 550.0 << 467.5 << 257.125
                                    << "start:85/45/60 dry_end:75/60/60 fc_start:65/75/60" << high;
        QTest::newRow("medium 100%") << "medium" << 1000.0 << 215.0 << 208.0 << 19.0 << 165.0 << 589.0 << 477.09 << 262.3995
                                     << "start:80/50/60 dry_end:70/65/60 fc_start:60/80/60" << high;
        QTest::newRow("dark 100%") << "dark" << 1000.0 << 210.0 << 216.0 << 23.0 << 160.0 << 670.0 << 515.9 << 283.745
                                   << "start:75/55/60 dry_end:65/70/60 fc_start:55/85/60" << high;
    }
    void golden()
    {
        QFETCH(QString, level);
        QFETCH(double, load_g);
        QFETCH(double, charge);
        QFETCH(double, drop);
        QFETCH(double, dtr);
        QFETCH(double, maillard);
        QFETCH(double, total_s);
        QFETCH(double, fc_s);
        QFETCH(double, dry_s);
        QFETCH(QString, table);
        QFETCH(QString, message);
        const RoastPlan plan = make_plan(test::simulator_profile(), *level_from_string(u8(level)), load_g);
        QCOMPARE(plan.charge_temp, charge);
        QCOMPARE(plan.auto_charge_temp.value(), charge);
        QCOMPARE(plan.drop_bt, drop);
        QCOMPARE(plan.level.drop_bt, drop);
        QCOMPARE(plan.level.dtr, dtr);
        QCOMPARE(plan.maillard_bt, maillard);
        // First crack comes from the profile, so it is the same for every level and load in the
        // table.
        QCOMPARE(plan.fc_bt, 196.0);
        QCOMPARE(plan.fc_bt_source, QStringLiteral("profile"));
        QCOMPARE(plan.total_s, total_s);
        QCOMPARE(plan.fc_s, fc_s);
        QCOMPARE(plan.dry_s, dry_s);
        QCOMPARE(table_text(plan.schedule), table);
        // With no adjustment the working table and the automatic one must match, which is also why
        // the summary below is null.
        QCOMPARE(plan.schedule, plan.auto_schedule);
        QCOMPARE(plan.check.message, message);
        QVERIFY(!plan.check.blocked);
        QVERIFY(plan.notes.isEmpty());
        // The finish phase has no row in the step table; its air of 100 is set apart from the
        // table.
        QCOMPARE(plan.setting(PlanPhase::FINISH).air, 100.0);
        QVERIFY(plan.adjustment_summary().is_null());
    }

    // The limits are relative to a maximum of 1000 g. Both ends are inclusive: 200 g and 1000 g
    // are allowed with a caution, while 199 g and 1001 g are blocked. Zero gets its own message
    // instead of the one for loads under 20%.
    void load_check_data()
    {
        QTest::addColumn<double>("load_g");
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<QString>("message");
        QTest::newRow("above the maximum") << 1001.0 << true << "투입량이 최대 1,000 g을 넘습니다. 배치 수를 늘리세요.";
        QTest::newRow("exactly the maximum") << 1000.0 << false
                                             << "90% 초과는 교반이 약해져 고르게 익지 않을 수 있습니다. 드럼 속도와 배기를 높여 잡았습니다.";
        QTest::newRow("nominal") << 500.0 << false << "";
        QTest::newRow("exactly 20%") << 200.0 << false
                                     << "최대 대비 35% 미만은 드럼 열 관성이 상대적으로 커서 RoR이 흔들리기 쉽습니다. 화력을 낮춰 잡았습니다.";
        QTest::newRow("below 20%") << 199.0 << true << "최대 대비 20% 미만은 투입할 수 없습니다. 배치 수를 줄이거나 총량을 늘리세요.";
        QTest::newRow("nothing") << 0.0 << true << "투입량을 입력하세요.";
    }
    void load_check()
    {
        QFETCH(double, load_g);
        QFETCH(bool, blocked);
        QFETCH(QString, message);
        const LoadCheck c = check_load(load_g, 1000.0);
        QCOMPARE(c.blocked, blocked);
        QCOMPARE(c.message, message);
        // make_plan does not refuse a blocked load; it returns a plan carrying the same check, so
        // callers must look at check.blocked. The 1000 g passed above has to match the simulator
        // profile's maximum for the two to agree.
        const RoastPlan plan = make_plan(test::simulator_profile(), RoastLevel::MEDIUM, load_g);
        QCOMPARE(plan.check, c);
    }

    void low_load_is_clamped_for_formulas()
    {
        const RoastPlan plan = make_plan(test::simulator_profile(), RoastLevel::MEDIUM, 100.0);
        // The plan reports the real 10%, while its formulas work as if the load were 20%, the
        // lowest one allowed.
        QCOMPARE(plan.load_pct, 10.0);
        QVERIFY(plan.check.blocked);
        // k = -0.6: 55 - 15 = 40 heat, 50 - 6 + 5 - 15 = 34 air (rounded to 35), 50 - 6 = 44 drum (45).
        QCOMPARE(plan.setting(PlanPhase::DRYING), (PhaseSetting{40.0, 35.0, 45.0}));
        // The 15 °C that separates half from full load is scaled by the same k: 200 - 0.6 × 15 =
        // 191. The charge is not rounded to five as the control settings are.
        QCOMPARE(plan.charge_temp, 191.0);
    }

    void adjustments_in_plan()
    {
        const RoasterProfile p = test::simulator_profile();
        // Mixes valid values with a Maillard BT far out of range, and gives a table with blank
        // cells and no fc_start row, to show how make_plan fills and limits what it receives.
        PlanAdjust a = parse_adjust(R"({"charge_temp": 205.5, "maillard_bt": 300, "dtr": 21,
            "schedule": [{"trigger": "start", "heat": 70}, {"trigger": "dry_end", "air": 60}]})");
        const RoastPlan plan = make_plan(p, RoastLevel::MEDIUM, 500.0, 3.0, a);
        QCOMPARE(plan.charge_temp, 208.5);   // an adjusted value is not rounded
        // The plan holds the typed 300 down to 260 so that it can still be computed.
        QCOMPARE(plan.maillard_bt, 260.0);
        // The automatic Maillard BT follows the charge in use, including the adjustment and the
        // offset: 208.5 - 50 = 158.5.
        QCOMPARE(plan.auto_maillard_bt, 158.5);
        QCOMPARE(plan.level.dtr, 21.0);
        // Changing the DTR leaves the total at 519 s and only moves first crack inside it: 21%
        // development leaves 79% before the crack.
        QCOMPARE(plan.fc_s, 519.0 * 0.79);
        // Blank start cells take the automatic start row; the phases follow the table.
        QCOMPARE(table_text(plan.schedule), QStringLiteral("start:70/40/50 dry_end:-/60/-"));
        QCOMPARE(plan.setting(PlanPhase::DRYING), (PhaseSetting{70.0, 40.0, 50.0}));
        // A blank cell keeps the value already in force: dry_end sets air to 60, while heat 70 and
        // drum 50 carry over from the start row. With no fc_start row, development below keeps the
        // same settings.
        QCOMPARE(plan.setting(PlanPhase::MAILLARD), (PhaseSetting{70.0, 60.0, 50.0}));
        QCOMPARE(plan.setting(PlanPhase::DEVELOPMENT), (PhaseSetting{70.0, 60.0, 50.0}));
        QCOMPARE(plan.notes, QStringList{QStringLiteral("배치 간 보정으로 투입 온도 +3°C.")});
        // Validation judges the number typed, 300, against 80–220, not the 260 the plan settled
        // on. Limiting a value in the plan therefore does not hide the error.
        QVERIFY(validate_adjust(a, p, &plan).contains(QStringLiteral("마이야르 BT 조정값은 80–220°C이어야 합니다.")));
    }

    // A reference's first crack sets the plan's while it keeps the phases in order; one at or below the
    // Maillard BT (150 °C on this profile) gives way to the profile's, says so and
    // leaves nothing for validate_adjust to refuse.
    void reference_sets_first_crack_data()
    {
        // Drop BT follows first crack by 12 °C at MEDIUM, then rounds to a whole degree with ties
        // to even. 199.5 gives 211.5 and so 212, 150.5 gives 162.5 and so 162, and the profile's
        // 196 gives 208.
        QTest::addColumn<double>("reference_fc");
        QTest::addColumn<double>("fc_bt");
        QTest::addColumn<QString>("source");
        QTest::addColumn<double>("drop_bt");
        QTest::addColumn<bool>("noted");
        QTest::newRow("above the Maillard BT") << 199.5 << 199.5 << "reference" << 212.0 << false;   // 211.5 to even
        QTest::newRow("just above the Maillard BT") << 150.5 << 150.5 << "reference" << 162.0 << false;   // 162.5 to even
        // Equality is not enough: first crack must lie strictly above the Maillard BT, so 150.0 is
        // turned down while 150.5 is used.
        QTest::newRow("at the Maillard BT") << 150.0 << 196.0 << "profile" << 208.0 << true;
        QTest::newRow("below the Maillard BT") << 138.0 << 196.0 << "profile" << 208.0 << true;
    }
    void reference_sets_first_crack()
    {
        QFETCH(double, reference_fc);
        QFETCH(double, fc_bt);
        QFETCH(QString, source);
        QFETCH(double, drop_bt);
        QFETCH(bool, noted);
        // The smallest log that carries a first crack. Events point at sample indexes, so FC_START
        // at index 2 makes bt[2], the value under test, the reference's first crack.
        RoastLog ref;
        ref.timex = {0, 1, 2, 3};
        ref.bt = {200, 150, reference_fc, 190};
        ref.et = {0, 0, 0, 0};
        ref.events = {{RoastEvent::CHARGE, 0}, {RoastEvent::FC_START, 2}, {RoastEvent::DROP, 3}};
        const RoasterProfile p = test::simulator_profile();
        const RoastPlan plan = make_plan(p, RoastLevel::MEDIUM, 500.0, 0.0, std::nullopt, &ref);
        QCOMPARE(plan.maillard_bt, 150.0);
        QCOMPARE(plan.fc_bt, fc_bt);
        QCOMPARE(plan.auto_fc_bt, fc_bt);
        QCOMPARE(plan.fc_bt_source, source);
        QCOMPARE(plan.drop_bt, drop_bt);
        // The plan is passed in so that its own temperatures take part in the order check. An
        // empty adjustment must give no errors, even when the reference was turned down.
        QCOMPARE(validate_adjust(PlanAdjust{}, p, &plan), QStringList{});
        const QStringList notes = plan.notes.filter(QStringLiteral("기준 프로파일의 1차팝 BT"));
        QCOMPARE(notes.size(), noted ? 1 : 0);
        if (noted) {
            // The note has to give the rejected value to one decimal, the profile value used in
            // its place, and the no-reference choice by its label.
            QVERIFY2(notes[0].contains(py_fixed(reference_fc, 1).c_str()) && notes[0].contains(QStringLiteral("196°C"))
                         && notes[0].contains(QStringLiteral("'기준 없음'")),
                     qPrintable(notes[0]));
        }
        // A first crack the operator typed is the operator's: the order rule then speaks of typed numbers.
        PlanAdjust typed;
        // 200 lies above the reference crack in all four rows, so the plan falls back to the
        // profile each time. The profile's 196 is below 200 as well, so this time the order error
        // remains and the operator has to resolve it.
        typed.maillard_bt = 200.0;
        const RoastPlan own = make_plan(p, RoastLevel::MEDIUM, 500.0, 0.0, typed, &ref);
        QCOMPARE(own.fc_bt_source, QStringLiteral("profile"));
        QVERIFY(validate_adjust(typed, p, &own).contains(QStringLiteral("온도 순서는 마이야르 < 1차팝 < 배출이어야 합니다.")));
        // With neither an adjustment nor a reference, the profile is the source that remains.
        const auto [bt, profile_source] = expected_fc_bt(p, nullptr, nullptr);
        QCOMPARE(bt, 196.0);
        QCOMPARE(profile_source, QStringLiteral("profile"));
    }

    // The limit note names the charge temperature in use, and only when a limit shaped it.
    void ceroffee_limit_note_data()
    {
        QTest::addColumn<double>("baseline");
        QTest::addColumn<double>("fixed");   // < 0: none
        QTest::addColumn<double>("charge");
        QTest::addColumn<QString>("note");
        const QString note = "세로피 PH01 범위 90–200°C로 투입 온도를 %1°C로 제한했습니다.";
        QTest::newRow("automatic limited") << 212.0 << -1.0 << 200.0 << note.arg(200);
        // The automatic charge was cut from 212 to 200, but the plan uses 180, which no limit
        // touched, so no note is due.
        QTest::newRow("adjusted inside, automatic limited") << 212.0 << 180.0 << 180.0 << "";
        QTest::newRow("adjusted raised") << 170.0 << 85.0 << 90.0 << note.arg(90);
        QTest::newRow("nothing limited") << 170.0 << -1.0 << 170.0 << "";
    }
    void ceroffee_limit_note()
    {
        QFETCH(double, baseline);
        QFETCH(double, fixed);
        QFETCH(double, charge);
        QFETCH(QString, note);
        const RoasterProfile p = ceroffee_profile(baseline);
        std::optional<PlanAdjust> a;
        // A negative fixed value stands for no adjustment, in which case the optional stays empty.
        // The other fields of the adjustment keep their defaults.
        if (fixed >= 0) a = PlanAdjust{.charge_temp = fixed};
        const RoastPlan plan = make_plan(p, RoastLevel::MEDIUM, 500.0, 0.0, a);
        QCOMPARE(plan.charge_temp, charge);
        // The automatic charge is limited separately from the fixed one and stays available beside
        // it: with baseline 212 and a fixed 180 it is still 200.
        QCOMPARE(plan.auto_charge_temp.value(), std::clamp(baseline, 90.0, 200.0));
        QStringList limit_notes;
        // Only notes with the limit note's opening word are collected, so unrelated notes in the
        // plan cannot upset the comparison.
        for (const QString& n : plan.notes)
            if (n.startsWith(QStringLiteral("세로피"))) limit_notes << n;
        QCOMPARE(limit_notes.join('|'), note);
    }

    void unsupported_controls()
    {
        ProfileData d = test::simulator_profile_data();
        // Relies on drum being the last control in the simulator's list; the two supports_control
        // checks below confirm that the right one was removed.
        d.connection.controls.pop_back();   // no drum command, no manual unit, no declaration
        const RoasterProfile p = RoasterProfile::create(d);
        QVERIFY(!supports_control(p, Control::DRUM));
        QVERIFY(supports_control(p, Control::HEAT));
        PlanAdjust a = parse_adjust(R"({"schedule": [{"trigger": "start", "drum": 55}, {"trigger": "fc_start", "drum": 70}]})");
        const RoastPlan plan = make_plan(p, RoastLevel::MEDIUM, 500.0, 0.0, a);
        QCOMPARE(plan.unsupported_controls, std::vector<Control>{Control::DRUM});
        // Both drum values are gone, but the fc_start row stays even though nothing is left in it.
        // The start row's blank heat and air are filled from the automatic 55 and 40.
        QCOMPARE(table_text(plan.schedule), QStringLiteral("start:55/40/- fc_start:-/-/-"));
        // Held adjustments are cleaned silently; an imported one lists what it lost.
        QVERIFY(plan.notes.isEmpty());
        QVERIFY(drop_unsupported_controls(a, p).ignored_controls.empty());
        // The flag marks the adjustment as imported, which makes the function record the controls
        // it dropped. The automatic table lets it tell values the operator chose from values that
        // were merely copied. The record travels in ignored_controls, and make_plan turns it into
        // a note.
        const PlanAdjust imported = drop_unsupported_controls(a, p, true, &plan.auto_schedule);
        QCOMPARE(imported.ignored_controls, std::vector<Control>{Control::DRUM});
        const RoastPlan noted = make_plan(p, RoastLevel::MEDIUM, 500.0, 0.0, imported);
        QCOMPARE(noted.notes.value(0), QStringLiteral("드럼 속도 값은 이 로스터기에 없는 제어라 쓰지 않습니다."));
        // A cell equal to the automatic table's is not the operator's own.
        PlanAdjust same = parse_adjust(R"({"schedule": [{"trigger": "start", "drum": 50}]})");
        QVERIFY(drop_unsupported_controls(same, p, true, &plan.auto_schedule).ignored_controls.empty());

        ProfileData m = d;
        // A manual unit is enough to make drum usable although this profile still has no drum
        // command.
        m.manual_control_units.emplace_back("drum", ManualControlUnit{});
        QVERIFY(supports_control(RoasterProfile::create(m), Control::DRUM));
        ProfileData u = test::simulator_profile_data();
        // Here the drum command is present, but the explicit declaration wins over it.
        u.control_capabilities = Json{{"drum", "unavailable"}};
        QVERIFY(!supports_control(RoasterProfile::create(u), Control::DRUM));
    }

    // Each row must give the same errors with and without a plan. Ranges are checked first, and
    // the order of the temperatures is judged only when all ranges hold. Upper limits written as
    // less than 240 exclude 240 itself.
    void validation_data()
    {
        QTest::addColumn<QString>("adjust");
        QTest::addColumn<QString>("errors");
        QTest::newRow("nothing") << "{}" << "";
        QTest::newRow("charge too low") << R"({"charge_temp": 79})" << "투입 온도 조정값은 80–240°C 미만이어야 합니다.";
        QTest::newRow("charge at max BT") << R"({"charge_temp": 240})" << "투입 온도 조정값은 80–240°C 미만이어야 합니다.";
        QTest::newRow("drop too low") << R"({"drop_bt": 149.9})" << "배출 목표 조정값은 150–240°C 미만이어야 합니다.";
        QTest::newRow("dtr") << R"({"dtr": 35.5, "drop_bt": 200})" << "DTR 조정값은 5–35%이어야 합니다.";
        QTest::newRow("first crack bound") << R"({"fc_bt": 240})" << "1차팝 예상 BT 조정값은 150–239°C이어야 합니다.";
        QTest::newRow("order") << R"({"maillard_bt": 200, "fc_bt": 190})" << "온도 순서는 마이야르 < 1차팝 < 배출이어야 합니다.";
        // Only the drop is typed. It is compared with the profile's first crack of 196, so 195
        // breaks the order although it lies inside its own range.
        QTest::newRow("order against drop") << R"({"drop_bt": 195})" << "온도 순서는 마이야르 < 1차팝 < 배출이어야 합니다.";
        QTest::newRow("bt row at max") << R"({"schedule": [{"trigger": "start"}, {"trigger": "bt", "bt_c": 240}]})"
                                       << "행 2 BT 온도는 50–240°C 미만이어야 합니다.";
        // The Maillard BT and first crack are out of order too, but the DTR error is reported
        // alone.
        QTest::newRow("range skips order") << R"({"dtr": 2, "maillard_bt": 200, "fc_bt": 190})" << "DTR 조정값은 5–35%이어야 합니다.";
    }
    void validation()
    {
        QFETCH(QString, adjust);
        QFETCH(QString, errors);
        const RoasterProfile p = test::simulator_profile();
        const PlanAdjust a = parse_adjust(qPrintable(adjust));
        QCOMPARE(validate_adjust(a, p).join('|'), errors);
        // make_plan accepts the invalid adjustment without throwing, so validation is a separate
        // step. It must reach the same verdict once the plan and the automatic table are supplied.
        const RoastPlan plan = make_plan(p, RoastLevel::MEDIUM, 500.0, 0.0, a);
        QCOMPARE(validate_adjust(a, p, &plan, &plan.auto_schedule).join('|'), errors);
    }

    // Values set in code skip the clean-up done by from_dict, so a NaN and a heat of 120 can reach
    // validate_adjust, which has to catch them itself.
    void validation_of_built_values()
    {
        const RoasterProfile p = test::simulator_profile();
        PlanAdjust a;
        a.charge_temp = std::nan("");
        a.schedule = ControlSchedule({ControlStep(StepTrigger::START, std::nullopt, 120),
                                      ControlStep(StepTrigger::DRY_END, std::nullopt, {}, {}, {}, 30)});
        QCOMPARE(validate_adjust(a, p).join('|'),
                 QStringLiteral("투입 온도 조정값은 유한한 숫자여야 합니다.|행 1 화력 조정값은 0–100 정수여야 합니다."));
        ProfileData d = test::simulator_profile_data();
        // Removes the first control, heat. The heat of 120 then goes unreported because heat cells
        // are dropped before checking, while the pause on dry_end becomes an error since there is
        // no heat to switch off.
        d.connection.controls.erase(d.connection.controls.begin());   // no heat command: heat cells are dropped
        QCOMPARE(validate_adjust(a, RoasterProfile::create(d)).join('|'),
                 QStringLiteral("투입 온도 조정값은 유한한 숫자여야 합니다.|이 로스터기는 화력 끄기를 지원하지 않습니다"));
        // 85 passes the general lower limit of 80 but not this driver's 90, and the message quotes
        // the driver's range.
        QVERIFY(validate_adjust(parse_adjust(R"({"charge_temp": 85})"), ceroffee_profile(170))
                    .contains(QStringLiteral("투입 온도 조정값은 90–200°C이어야 합니다.")));
    }

    // A bt row should come clearly after the row before it. With dry end expected at 150 °C the
    // margin is 5 °C inclusive: 155 still warns and 156 does not.
    void schedule_order_warnings_data()
    {
        QTest::addColumn<int>("bt");
        QTest::addColumn<QString>("warnings");
        QTest::newRow("may come first") << 152
                                        << "앞 단계(마이야르 시점, 예상 BT 약 150°C)보다 먼저 도달할 수 있어 앞 단계 값이 건너뛰어질 수 있습니다.";
        QTest::newRow("at the margin") << 155
                                       << "앞 단계(마이야르 시점, 예상 BT 약 150°C)보다 먼저 도달할 수 있어 앞 단계 값이 건너뛰어질 수 있습니다.";
        QTest::newRow("far enough") << 156 << "";
    }
    void schedule_order_warnings()
    {
        QFETCH(int, bt);
        QFETCH(QString, warnings);
        const ControlSchedule t({ControlStep(StepTrigger::START), ControlStep(StepTrigger::DRY_END, std::nullopt, 40),
                                 ControlStep(StepTrigger::BT, bt, 35)});
        QCOMPARE(schedule_warnings(t, {{StepTrigger::DRY_END, 150.0}}).join('|'), warnings);
        // Without expected temperatures a bt row cannot be compared with dry_end, so no warning is
        // possible.
        QVERIFY(schedule_warnings(t).isEmpty());
        // Falling BTs are accepted by the table and only warned about. This check compares bt rows
        // with each other, so it needs no expected temperatures.
        const ControlSchedule down({ControlStep(StepTrigger::START), ControlStep(StepTrigger::BT, 180),
                                    ControlStep(StepTrigger::BT, 170)});
        QCOMPARE(schedule_warnings(down).join('|'), QStringLiteral("BT 단계 온도는 오름차순이 아닙니다."));
    }
};
KT_TEST_CLASS(AutoPlanTest)

#include "tst_planning.moc"
