// Plan adjustment and baseline calibration from a log, and probe reading validation.

#include "core/text_util.h"
#include "engine/calibration.h"
#include "engine/plan_adjust.h"
#include "engine/probe_check.h"
#include "engine_fixtures.h"
#include "logfile/roast_log.h"
#include "support/test_main.h"

#include <QtTest>
#include <cmath>

using namespace kt;

namespace {

// Checks what can be learned from a recorded roast and from probe values: plan scalars with a
// control schedule, baseline settings for a machine, and whether temperatures are plausible. The
// fixtures turn a BT list and a short text of control changes into a RoastLog sampled every 10 s,
// with events set by sample index. The log then goes through adjust_from_log or baseline_from_log,
// and schedules, warnings and error messages are flattened to text so that one string comparison
// covers them. Row-driven tests pair a _data method with the method that fetches its columns.
QString table_text(const std::optional<ControlSchedule>& t)
{
    // A missing schedule gives an empty string. A schedule without any setting still prints
    // "start:-/-/-", so the two cases stay distinct.
    if (!t) return {};
    QStringList rows;
    // A dash marks a control that the step leaves unset, so it can't be mistaken for a setting of
    // 0.
    auto cell = [](std::optional<int> v) { return v ? QString::number(*v) : QStringLiteral("-"); };
    for (const ControlStep& s : t->steps()) {
        QString r = qs(to_string(s.trigger()));
        // The start step has no BT and prints its name alone; a BT step appends its temperature,
        // so heat 55 and drum 65 at 150 °C read "bt150:55/-/65".
        if (s.bt_c()) r += QString::number(*s.bt_c());
        rows << r + ":" + cell(s.heat()) + "/" + cell(s.air()) + "/" + cell(s.drum());
    }
    return rows.join(' ');
}

// "heat=62.5@3 air=40@5"
std::vector<ControlChange> parse_changes(const QString& text)
{
    std::vector<ControlChange> out;
    // Empty text yields no items and therefore no changes, which the calibration row without any
    // control record relies on.
    for (const QString& item : text.split(' ', Qt::SkipEmptyParts)) {
        // The parts are indexed without a check, so an item must have the full control=value@index
        // form and name a known control.
        const QStringList a = item.split('=');
        const QStringList b = a[1].split('@');
        ControlChange c;
        c.control = *control_from_string(u8(a[0]));
        c.value = b[0].toDouble();
        // The index is a sample number, not a time: "heat=65@5" lies at 50 s in these logs.
        c.index = b[1].toLongLong();
        out.push_back(c);
    }
    return out;
}

// Sample i lies at 10·i seconds, so indexes convert to time by a factor of ten, and ET is a
// constant 250. The roaster name has to match the simulator profile, as otherwise no control
// values would be taken over. Events are left to the caller.
RoastLog log_with(const std::vector<double>& bt, const QString& changes)
{
    RoastLog log;
    log.roaster_name = QStringLiteral("시뮬레이터");
    for (std::size_t i = 0; i < bt.size(); ++i) log.timex.push_back(10.0 * double(i));
    log.bt = bt;
    log.et = std::vector<double>(bt.size(), 250.0);
    log.controls = parse_changes(changes);
    return log;
}

// 60 samples at 10 s: CHARGE 3 (30 s), TP 12, DRY_END 30, FC 45, DROP 55.
RoastLog roast_fixture()
{
    // Values other than 120 sit at indexes that an event or a control change refers to, so each
    // one feeds some expected result.
    std::vector<double> bt(60, 120.0);
    bt[3] = 205.5;
    bt[12] = 92.3;
    // Heat 58 is recorded at this sample. Without a finite BT it can't become a BT step and must
    // end in a warning.
    bt[20] = std::nan("");
    bt[30] = 150.4;
    bt[31] = 151.6;
    bt[40] = 180.0;
    bt[41] = 181.0;
    bt[45] = 196.3;
    // 239.6 rounds to 240, one degree above the accepted 50–239 range, so the heat change at this
    // sample is dropped with a warning.
    bt[50] = 239.6;
    bt[55] = 212.5;
    RoastLog log = log_with(bt, "drum=60@0 heat=70@1 air=40@2 heat=65@5 air=50@8 heat=58@20 heat=55@30 drum=65@31 "
                                "heat=62.5@40 air=63.5@41 heat=40@50 air=30@56");
    // Values are sample indexes. The change at index 56 lies one sample after DROP, and the one at
    // index 5 two samples after CHARGE.
    log.events = {{RoastEvent::CHARGE, 3}, {RoastEvent::TP, 12}, {RoastEvent::DRY_END, 30},
                  {RoastEvent::FC_START, 45}, {RoastEvent::DROP, 55}};
    log.validate();
    return log;
}

} // namespace

// Covers the conversion of a whole log into plan adjustments: the scalars, the rule for when
// control values may be taken over, and the way changes are rounded, joined and dropped on their
// way to schedule rows.
class AdjustFromLogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void same_machine_roast()
    {
        const RoastLog log = roast_fixture();
        const RoastLog before = log;
        const auto [a, warnings] = adjust_from_log(log, test::simulator_profile());
        // The fixture holds a NaN in its BT list, so this passes only if log equality counts two
        // NaN samples as equal.
        QVERIFY(log == before);
        // Charge and drop temperatures become whole degrees with ties going to the even number:
        // 205.5 gives 206, while 212.5 gives 212.
        QCOMPARE(a.charge_temp.value(), 206.0);
        QCOMPARE(a.drop_bt.value(), 212.0);
        // Time from first crack to DROP over time from CHARGE to DROP: (550 − 450) / (550 − 30) =
        // 100 / 520, or 19.2 % at one decimal.
        QCOMPARE(a.dtr.value(), 19.2);
        // Unlike the charge and drop temperatures, the Maillard and first crack BT keep their
        // decimals.
        QCOMPARE(a.maillard_bt.value(), 150.4);
        QCOMPARE(a.fc_bt.value(), 196.3);
        // Heat 65 twenty seconds after CHARGE replaces the start value; air 50 before TP (50 s in) waits for
        // the TP BT; air 150.4 and drum 151.6 share a row; the change after DROP is not read.
        QCOMPARE(table_text(a.schedule), QStringLiteral("start:65/40/60 bt92:-/50/- bt150:55/-/65 bt180:62/64/-"));
        // The first warning comes from heat 58 at the NaN sample and the second from heat 40 at
        // 239.6 °C. Warnings follow the order of the changes.
        QCOMPARE(warnings.join('|'),
                 QStringLiteral("heat 제어 변경을 BT 단계로 만들 수 없어 생략했습니다."
                                "|BT 240°C의 heat 제어 변경은 안전 온도 범위(50–239°C) 밖이라 생략했습니다."));
        QVERIFY(a.ignored_controls.empty());
    }

    // Control values carry over only between logs and profiles of the same machine. If both sides
    // have an id, the ids decide; otherwise the names do, compared without regard to case, extra
    // spaces or Unicode composition.
    void machine_identity_data()
    {
        QTest::addColumn<QString>("log_name");
        QTest::addColumn<QString>("log_id");
        QTest::addColumn<QString>("profile_name");
        QTest::addColumn<QString>("profile_id");
        QTest::addColumn<bool>("same");
        const QString a(32, 'a'), b(32, 'b');
        QTest::newRow("same name") << "시뮬레이터" << "" << "시뮬레이터" << "" << true;
        QTest::newRow("case and spacing") << "  Test   Roaster " << "" << "test roaster" << "" << true;
        // The log spells é as e plus a combining accent and the profile uses the single character;
        // both have to count as the same name.
        QTest::newRow("composition") << QString::fromUtf8("Cafe\xCC\x81") << "" << QString::fromUtf8("Caf\xC3\xA9") << "" << true;
        QTest::newRow("other name") << "다른 로스터" << "" << "시뮬레이터" << "" << false;
        // An empty log name identifies no machine, so it must not match.
        QTest::newRow("empty log name") << "" << "" << "" << "" << false;
        // Two differing ids overrule equal names, and in the next row equal ids overrule differing
        // names.
        QTest::newRow("ids differ, names equal") << "시뮬레이터" << a << "시뮬레이터" << b << false;
        QTest::newRow("ids equal, names differ") << "다른 로스터" << a << "시뮬레이터" << a << true;
        QTest::newRow("one id only: names decide") << "시뮬레이터" << a << "시뮬레이터" << "" << true;
    }
    void machine_identity()
    {
        QFETCH(QString, log_name);
        QFETCH(QString, log_id);
        QFETCH(QString, profile_name);
        QFETCH(QString, profile_id);
        QFETCH(bool, same);
        RoastLog log = roast_fixture();
        log.roaster_name = log_name;
        if (!log_id.isEmpty()) log.cloud_machine_id = log_id;
        ProfileData d = test::simulator_profile_data();
        // An empty column becomes "x", so the row with an empty log name compares it with a real
        // profile name.
        d.name = profile_name.isEmpty() ? QStringLiteral("x") : profile_name;
        if (!profile_id.isEmpty()) d.cloud_machine_id = u8(profile_id);
        const auto [a, warnings] = adjust_from_log(log, RoasterProfile::create(d));
        // The presence of a schedule is the sign that control values were accepted.
        QCOMPARE(a.schedule.has_value(), same);
        QCOMPARE(a.charge_temp.value(), 206.0);   // scalars in every case
        QCOMPARE(a.fc_bt.value(), 196.3);
        // For another machine this single notice is the whole list: the fixture's two warnings
        // about dropped changes don't appear, since its changes aren't turned into steps.
        if (!same)
            QCOMPARE(warnings, QStringList{QStringLiteral("로스터기가 달라 제어값은 가져오지 않았습니다. 투입 온도·배출 목표·DTR·마이야르·1차팝 온도를 가져왔습니다.")});
    }

    // Without CHARGE there is no reference for the start values, charge temperature or DTR, so
    // these stay unset, and so does the drop target. First crack BT needs just its own event and
    // is still read. No warning is given.
    void without_charge()
    {
        RoastLog log = roast_fixture();
        log.events = {{RoastEvent::FC_START, 45}};
        const auto [a, warnings] = adjust_from_log(log, test::simulator_profile());
        QVERIFY(!a.schedule);
        QVERIFY(warnings.isEmpty());
        QVERIFY(!a.charge_temp && !a.drop_bt && !a.dtr);
        QCOMPARE(a.fc_bt.value(), 196.3);
    }

    // Each row isolates one rule of schedule building. As no TP is recorded, even a change 10 s
    // after CHARGE becomes a BT row here and doesn't replace the start value.
    void rows_data()
    {
        QTest::addColumn<QString>("bts");      // CHARGE at sample 0, no TP
        QTest::addColumn<QString>("changes");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("warnings");
        // The range is tested after rounding: 49.6 becomes 50 and passes, 49.4 becomes 49 and is
        // dropped; likewise 238.6 gives 239 and passes, while 239.6 gives 240 and is dropped.
        QTest::newRow("rounding and range") << "200 49.6 49.4 239.6 238.6" << "heat=10@1 heat=20@2 air=30@3 air=40@4"
                                            << "start:-/-/- bt50:10/-/- bt239:-/40/-"
                                            << "BT 49°C의 heat 제어 변경은 안전 온도 범위(50–239°C) 밖이라 생략했습니다."
                                               "|BT 240°C의 air 제어 변경은 안전 온도 범위(50–239°C) 밖이라 생략했습니다.";
        // 150.4 and 151.6 round to 150 and 152, close enough for one row. The row keeps the lower
        // temperature and combines both controls.
        QTest::newRow("shared row") << "200 150.4 151.6" << "air=45@1 drum=70@2" << "start:-/-/- bt150:-/45/70" << "";
        // Closeness is measured from the row's own temperature. 102 joins 100 and its heat 2
        // replaces heat 1; 104 is 4 degrees from 100 and starts a new row, although it is only 2
        // from 102.
        QTest::newRow("nearby rows") << "200 100 102 104" << "heat=1@1 heat=2@2 heat=3@3"
                                     << "start:-/-/- bt100:2/-/- bt104:3/-/-" << "";
        // Control values also round ties to even: 62.5 gives 62 and 63.5 gives 64.
        QTest::newRow("values rounded to even") << "200 120 130" << "heat=62.5@1 heat=63.5@2"
                                                << "start:-/-/- bt120:62/-/- bt130:64/-/-" << "";
        QTest::newRow("last record of an index wins") << "200 120" << "heat=10@1 heat=20@1" << "start:-/-/- bt120:20/-/-" << "";
        // A change at the CHARGE sample itself counts as a start value, not as a BT row.
        QTest::newRow("start value at charge") << "200 120" << "heat=70@0 air=35@0" << "start:70/35/-" << "";
        // Rows 5 degrees apart aren't joined for closeness, but the row count is capped. Three
        // joins take 105 into 100, 115 into 110 and 125 into 120; each keeps the lower temperature
        // and the later heat value, hence bt100:2, bt110:4 and bt120:6.
        QTest::newRow("fourteen rows reduce to eleven")
            << "200 100 105 110 115 120 125 130 135 140 145 150 155 160 170"
            << "heat=1@1 heat=2@2 heat=3@3 heat=4@4 heat=5@5 heat=6@6 heat=7@7 heat=8@8 heat=9@9 heat=10@10 heat=11@11 "
               "heat=12@12 heat=13@13 heat=14@14"
            << "start:-/-/- bt100:2/-/- bt110:4/-/- bt120:6/-/- bt130:7/-/- bt135:8/-/- bt140:9/-/- bt145:10/-/- "
               "bt150:11/-/- bt155:12/-/- bt160:13/-/- bt170:14/-/-"
            << "";
    }
    void rows()
    {
        QFETCH(QString, bts);
        QFETCH(QString, changes);
        QFETCH(QString, table);
        QFETCH(QString, warnings);
        std::vector<double> bt;
        for (const QString& v : bts.split(' ')) bt.push_back(v.toDouble());
        RoastLog log = log_with(bt, changes);
        log.events = {{RoastEvent::CHARGE, 0}};
        log.validate();
        const auto [a, w] = adjust_from_log(log, test::simulator_profile());
        QCOMPARE(table_text(a.schedule), table);
        QCOMPARE(w.join('|'), warnings);
    }

    // A control the profile lacks is removed from every step and reported once in
    // ignored_controls, while the other controls keep their rows. The 150 °C row survives on its
    // heat value alone.
    void unsupported_drum_is_listed()
    {
        ProfileData d = test::simulator_profile_data();
        // The drum entry is the last one in the list, so popping it leaves heat and air.
        d.connection.controls.pop_back();
        const auto [a, w] = adjust_from_log(roast_fixture(), RoasterProfile::create(d));
        QCOMPARE(table_text(a.schedule), QStringLiteral("start:65/40/- bt92:-/50/- bt150:55/-/- bt180:62/64/-"));
        QCOMPARE(a.ignored_controls, std::vector<Control>{Control::DRUM});
    }
};
KT_TEST_CLASS(AdjustFromLogTest)

class CalibrationTest : public QObject {
    Q_OBJECT
private:
    // 10 samples at 10 s, CHARGE at 2, DRY_END at 6.
    static RoastLog calibration_log(double weight, const QString& changes, double charge_bt, const QString& level)
    {
        // CHARGE lies at 20 s and DRY_END at 60 s. A change at index 4 therefore falls between
        // them and one at index 7 after both, which is what the rows below play on.
        std::vector<double> bt(10, 150.0);
        bt[2] = charge_bt;
        RoastLog log = log_with(bt, changes);
        log.events = {{RoastEvent::CHARGE, 2}, {RoastEvent::DRY_END, 6}};
        log.weight_in_g = weight;
        if (!level.isEmpty()) log.level_target = level;
        return log;
    }

private Q_SLOTS:
    // The profile's maximum load is 1000 g, so 500 g is a 50 % batch. A control or charge
    // temperature that the log doesn't supply keeps the profile's baseline of 50 or 200.
    void baselines_data()
    {
        QTest::addColumn<QString>("level");       // given; empty: from the log
        QTest::addColumn<QString>("log_level");
        QTest::addColumn<double>("weight");
        QTest::addColumn<QString>("changes");
        QTest::addColumn<double>("charge_bt");    // NaN: none
        QTest::addColumn<bool>("allow");
        QTest::addColumn<QString>("expected");    // "heat/air/drum/charge" or the error text
        QTest::addColumn<QString>("after");
        const double nan = std::nan("");
        // Logged values are converted back to the baseline, not copied: at this level and load,
        // air 45 gives a baseline of 55, while heat 60, drum 70 and charge 205 come out unchanged.
        QTest::newRow("medium 50%") << "" << "medium" << 500.0 << "heat=60@0 air=45@1 drum=70@2" << 205.0 << false
                                    << "60/55/70/205" << "";
        QTest::newRow("light 100%") << "light" << "" << 1000.0 << "heat=80@0 air=50@0 drum=60@0" << 220.0 << false
                                    << "50/55/50/200" << "";
        // The first air record comes after CHARGE, so it may not be the setting at CHARGE. Unless
        // the caller allows it, the calibration stops and asks.
        QTest::newRow("value after charge needs confirm") << "medium" << "" << 500.0 << "heat=60@0 air=45@4" << 205.0
                                                          << false
                                                          << "투입 전 제어 기록이 없어 투입 뒤 첫 값(air)을 투입 시점 값으로 써야 합니다. 그 값이 투입할 때의 설정이 맞는지 확인하세요."
                                                          << "";
        QTest::newRow("confirmed") << "medium" << "" << 500.0 << "heat=60@0 air=45@4" << 205.0 << true << "60/55/50/205"
                                   << "air";
        // A first record after DRY_END is too late to stand for the setting at CHARGE, even with
        // confirmation out of the picture: drum keeps its baseline of 50 and no question is
        // raised.
        QTest::newRow("after dry end not used") << "medium" << "" << 500.0 << "heat=60@0 drum=80@7" << 205.0 << false
                                                << "60/50/50/205" << "";
        // Heat 2 ends at 0, the bottom of its range, and a charge temperature of 217.5 still comes
        // out as a whole degree.
        QTest::newRow("clamped and rounded to even") << "light" << "" << 500.0 << "heat=2@0 air=62.5@0" << 217.5 << false
                                                     << "0/78/50/212" << "";
        // The upper limit is inclusive. Heat 80 gives 55 here and 50 in the light row at the same
        // load, so the level alone shifts the result by 5.
        QTest::newRow("exactly 100%") << "medium" << "" << 1000.0 << "heat=80@0" << nan << false << "55/50/50/200" << "";
        QTest::newRow("no charge BT keeps baseline") << "medium" << "" << 500.0 << "heat=61@0" << nan << false << "61/50/50/200" << "";
        QTest::newRow("no level") << "" << "" << 500.0 << "heat=60@0" << 205.0 << false
                                  << "로그에 목표 배전도가 없습니다. 배전도를 골라 주세요." << "";
        // A word that is no known level is treated like a missing level, with the same message.
        QTest::newRow("unknown level word") << "" << "cinnamon" << 500.0 << "heat=60@0" << 205.0 << false
                                            << "로그에 목표 배전도가 없습니다. 배전도를 골라 주세요." << "";
        QTest::newRow("no weight") << "medium" << "" << 0.0 << "heat=60@0" << 205.0 << false << "투입량이 없는 로그입니다" << "";
        // The limit is tested on the exact share: 1005 g is 100.5 % and refused, although the
        // message shows it as 100 %.
        QTest::newRow("above 100%") << "medium" << "" << 1005.0 << "heat=60@0" << 205.0 << false
                                    << "투입량이 최대 대비 100%라 보정할 수 없습니다 (20–100% 배치만 씁니다)." << "";
        QTest::newRow("below 20%") << "medium" << "" << 150.0 << "heat=60@0" << 205.0 << false
                                   << "투입량이 최대 대비 15%라 보정할 수 없습니다 (20–100% 배치만 씁니다)." << "";
        // A level and a weight aren't enough; at least one control record or a charge temperature
        // is needed.
        QTest::newRow("nothing read") << "medium" << "" << 500.0 << "" << nan << false
                                      << "로그에 화력·배기·드럼 속도 기록과 투입 온도가 없습니다" << "";
    }
    void baselines()
    {
        QFETCH(QString, level);
        QFETCH(QString, log_level);
        QFETCH(double, weight);
        QFETCH(QString, changes);
        QFETCH(double, charge_bt);
        QFETCH(bool, allow);
        QFETCH(QString, expected);
        QFETCH(QString, after);
        const RoastLog log = calibration_log(weight, changes, charge_bt, log_level);
        std::optional<RoastLevel> lv;
        // An unset level makes baseline_from_log fall back on the log's own target level.
        if (!level.isEmpty()) lv = level_from_string(u8(level));
        QString got;
        try {
            const CalibrationResult r = baseline_from_log(test::simulator_profile(), log, lv, allow);
            // Success and failure both end up in the same string, so the single comparison at the
            // end also catches a result where an error was expected, and the reverse.
            got = QString("%1/%2/%3/%4").arg(r.baseline.heat).arg(r.baseline.air).arg(r.baseline.drum).arg(r.baseline.charge_temp);
            QCOMPARE(r.after_charge.join(','), after);
            QCOMPARE(r.level_from_log, level.isEmpty());
            // A NaN charge temperature must not be listed as used, since the baseline was kept in
            // its place.
            QCOMPARE(r.used.count("charge_bt") == 1, !std::isnan(charge_bt));
        } catch (const CalibrationNeedsConfirm& e) {
            got = e.message();
            // Only air needs confirming: heat has a record before CHARGE, and drum has no record
            // at all.
            QCOMPARE(e.fields(), QStringList{QStringLiteral("air")});
        } catch (const CalibrationError& e) {
            got = e.message();
        }
        QCOMPARE(got, expected);
    }

    // Weight, level and heat are all valid here, so the missing CHARGE is the one thing that can
    // cause the refusal.
    void without_charge()
    {
        RoastLog log = calibration_log(500.0, "heat=60@0", 205.0, "medium");
        log.events.clear();
        QVERIFY_THROWS_EXCEPTION(CalibrationError, baseline_from_log(test::simulator_profile(), log));
        try {
            baseline_from_log(test::simulator_profile(), log);
        } catch (const CalibrationError& e) {
            QCOMPARE(e.message(), QStringLiteral("투입 이벤트가 없는 로그입니다"));
        }
    }
};
KT_TEST_CLASS(CalibrationTest)

class ProbeCheckTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Rows give readings as signal=value; a signal left out is absent from the map. BT and ET are
    // required and must lie within 0–300 °C and 0–450 °C.
    void readings_data()
    {
        QTest::addColumn<QString>("readings");
        QTest::addColumn<bool>("aux_measured");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("warnings");
        QTest::newRow("fine") << "BT=150 ET=200" << false << "" << "";
        QTest::newRow("BT missing") << "ET=200" << false << "BT: 유한한 온도 응답이 없습니다. 주소·단위·센서를 확인하세요" << "";
        QTest::newRow("ET not finite") << "BT=150 ET=nan" << false << "ET: 유한한 온도 응답이 없습니다. 주소·단위·센서를 확인하세요" << "";
        // The scale hint comes from trying divisors: 2000 / 10 = 200 lies in the range. In the
        // next row 20000 / 10 is still too high, so the hint is 100.
        QTest::newRow("tenfold") << "BT=2000 ET=200" << false
                                 << "BT 2000.0°C: 기기 범위(0–300°C)를 벗어났습니다. 배율(÷10)·주소·단위를 확인하세요" << "";
        QTest::newRow("hundredfold") << "BT=20000 ET=200" << false
                                     << "BT 20000.0°C: 기기 범위(0–300°C)를 벗어났습니다. 배율(÷100)·주소·단위를 확인하세요" << "";
        // No division brings a negative value into the range, so the message leaves the scale out.
        QTest::newRow("negative, no hint") << "BT=-5 ET=200" << false
                                           << "BT -5.0°C: 기기 범위(0–300°C)를 벗어났습니다. 주소·단위를 확인하세요" << "";
        QTest::newRow("first failure only") << "BT=-5 ET=9000" << false
                                            << "BT -5.0°C: 기기 범위(0–300°C)를 벗어났습니다. 주소·단위를 확인하세요" << "";
        // Both ends of a range are valid readings.
        QTest::newRow("bounds pass") << "BT=300 ET=0" << false << "" << "";
        // The message shows one decimal, so 451.25 appears as 451.2. No scale hint is given,
        // although a tenth of the value would lie within the range.
        QTest::newRow("ET out of range") << "BT=150 ET=451.25" << false
                                         << "ET 451.2°C: 기기 범위(0–450°C)를 벗어났습니다. 주소·단위를 확인하세요" << "";
        // Signals without a channel in the profile aren't checked, however implausible the value.
        QTest::newRow("unmeasured drum ignored") << "BT=150 ET=200 DRUM_TEMP=9999" << false << "" << "";
        // A silent auxiliary channel gives a warning where a silent BT or ET gives an error.
        QTest::newRow("aux missing warns") << "BT=150 ET=200" << true << "" << "보조 온도 응답 없음";
        QTest::newRow("aux not measured") << "BT=150 ET=200 AUX_TEMP=nan" << false << "" << "";
    }
    void readings()
    {
        QFETCH(QString, readings);
        QFETCH(bool, aux_measured);
        QFETCH(QString, error);
        QFETCH(QString, warnings);
        ProfileData d = test::simulator_profile_data();
        if (aux_measured) {
            ChannelSpec ch;
            ch.signal = "AUX_TEMP";
            // Adding the channel is what makes the profile measure AUX_TEMP and so turns its
            // absence into a warning.
            ch.address = Json{{"signal", "AUX_TEMP"}};
            d.connection.channels.push_back(ch);
        }
        std::map<std::string, double> values;
        for (const QString& item : readings.split(' ')) {
            const QStringList kv = item.split('=');
            values[u8(kv[0])] = kv[1] == "nan" ? std::nan("") : kv[1].toDouble();
        }
        QString got;
        QStringList w;
        try {
            w = validate_probe_readings(RoasterProfile::create(d), values);
        } catch (const ProbeValidationError& e) {
            got = e.message();
        }
        // Both outcomes are compared for every row: an error leaves the warning list empty, and
        // warnings leave the error text empty.
        QCOMPARE(got, error);
        QCOMPARE(w.join('|'), warnings);
    }
};
KT_TEST_CLASS(ProbeCheckTest)

#include "tst_log_planning.moc"
