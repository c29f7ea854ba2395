// Key figures, record sentence, event rows and the CSV export, checked against golden texts.

#include "core/i18n.h"
#include "core/strformat.h"
#include "engine/roast_summary.h"
#include "engine_iv_fixtures.h"
#include "support/test_main.h"

#include <QtTest>
#include <cmath>

using namespace kt;
using namespace kt::test;

namespace {

using Opt = std::optional<double>;
// A gap in a series: the CSV leaves the cell empty and an event row drops its temperature.
const double NaN = std::nan("");

// Ten samples at 1 s: CHARGE 1, TP 3, DRY_END 5, FC_START 7, FC_END and DROP 9; BT linear from TP on
// (30 °C/min), ET missing at 8; heat 60 then 72.5 (written 72: half to even), air 40.
RoastLog small_log()
{
    RoastLog log;
    log.bt = {200, 190, 150, 120, 120.5, 121, 121.5, 122, 122.5, 123};
    for (std::size_t i = 0; i < log.bt.size(); ++i) {
        // Index equals seconds here, but exported times count from CHARGE at index 1, so the first
        // row reads -1.0.
        log.timex.push_back(double(i));
        log.et.push_back(log.bt[i] + 40.0);
    }
    log.et[8] = NaN;
    // Events map to sample indices, not times. FC_END and DROP share index 9 on purpose: the CSV
    // joins their names with a slash in one cell, while event_rows still gives each its own row.
    log.events = {{RoastEvent::CHARGE, 1}, {RoastEvent::TP, 3}, {RoastEvent::DRY_END, 5},
                  {RoastEvent::FC_START, 7}, {RoastEvent::FC_END, 9}, {RoastEvent::DROP, 9}};
    // Listed out of time order, yet the golden CSV expects heat 60 from index 2 and 72 from index
    // 6. A setting holds until the next one of its kind; cells before the first stay empty.
    log.controls = {{6, Control::HEAT, 72.5, true}, {2, Control::HEAT, 60.0}, {4, Control::AIR, 40.0}};
    // An adjust object is what turns the plan_adjusted column to yes; with a null plan it reads
    // no.
    log.plan = Json{{"adjust", {{"charge_temp", 205}}}};
    return log;
}

} // namespace

// Qt needs this to carry the optional through addColumn and QFETCH in mmss_data. It has to stand
// at global scope, outside the anonymous namespace; Opt is an alias of the same type.
Q_DECLARE_METATYPE(std::optional<double>)

class TestRoastSummary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void figures()
    {
        // First crack at 400 s and drop at 500 s. In this fixture BT passes 90 °C at the turning
        // point (60 s) and climbs 10 °C/min from there.
        RoastLog log = linear_roast(400.0, 500.0);
        log.events[RoastEvent::DRY_END] = 250;
        log.agtron = 65.0;
        const RoastSummary s = summarize(log);
        QCOMPARE(s.total_s, Opt(500.0));
        QCOMPARE(s.fc_s, Opt(400.0));
        QCOMPARE(s.dry_s, Opt(250.0));
        QCOMPARE(s.tp_s, Opt(60.0));
        QCOMPARE(s.tp_bt, Opt(90.0));
        QCOMPARE(s.development_s, Opt(100.0));
        QCOMPARE(s.phases.drying_s, Opt(250.0));
        QCOMPARE(s.phases.maillard_s, Opt(150.0));
        QCOMPARE(s.phases.development_s, Opt(100.0));
        // 100 s of development out of 500 s in total is 20 %. Computed ratios are compared with a
        // tolerance, since they need not be exact in binary.
        QVERIFY(qAbs(*s.dtr - 20.0) < 1e-9);
        QVERIFY(qAbs(*s.weight_loss_pct - 15.0) < 1e-9);
        QVERIFY(qAbs(*s.fc_ror - 10.0) < 1e-6);
        QCOMPARE(s.agtron, Opt(65.0));
        QVERIFY(!s.agtron_ground);
        QVERIFY(s.events_ok);
    }

    void events_out_of_order_blank_the_lengths()
    {
        RoastLog log = linear_roast(300.0, 500.0);
        // Drying now ends at 350 s, after first crack at 300 s. One misplaced pair blanks the
        // total, development and phase lengths, although CHARGE and DROP are themselves in order;
        // times counted from CHARGE to a single event survive.
        log.events[RoastEvent::DRY_END] = 350;
        const RoastSummary s = summarize(log);
        QVERIFY(!s.events_ok);
        QVERIFY(!s.total_s && !s.development_s && !s.dtr && !s.phases.drying_s && !s.phases.maillard_s);
        QCOMPARE(s.fc_s, Opt(300.0));
        QCOMPARE(s.dry_s, Opt(350.0));
        QVERIFY(s.drop_bt);
        const QString sentence = record_sentence(log);
        QVERIFY(!sentence.contains(QStringLiteral("FC 시작 후")));
        QVERIFY(!sentence.contains(QStringLiteral("총 ")));
        QVERIFY(!sentence.contains(QStringLiteral("DTR")));
        // 350 s since CHARGE. The sentence keeps this single time while the total, development and
        // DTR parts are left out.
        QVERIFY(sentence.contains(QStringLiteral("마이야르 5:50")));
    }

    void partial_logs()
    {
        const RoastSummary charge_drop = summarize(linear_roast(std::nullopt, 500.0));
        QCOMPARE(charge_drop.total_s, Opt(500.0));
        QVERIFY(!charge_drop.development_s && !charge_drop.dtr && !charge_drop.fc_ror);

        // First crack without TP or CHARGE: the rate of rise is taken from the first sample on.
        RoastLog bare = linear_roast(400.0, 500.0);
        bare.events.erase(RoastEvent::CHARGE);
        bare.events.erase(RoastEvent::TP);
        // Missing events do not count as disorder; only the ones present are compared.
        QVERIFY(events_in_order(bare));
        QVERIFY(qAbs(*summarize(bare).fc_ror - 10.0) < 1e-6);
    }

    void mmss_data()
    {
        QTest::addColumn<Opt>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("125.4") << Opt(125.4) << "2:05";
        // Minutes are floored, so the seconds stay positive: -5 s is -1 min plus 55 s.
        QTest::newRow("negative") << Opt(-5.0) << "-1:55";
        // Rounding comes before the split into minutes and seconds, so 59.5 becomes 60 and then
        // 1:00, not 0:60.
        QTest::newRow("half to even up") << Opt(59.5) << "1:00";
        QTest::newRow("half to even down") << Opt(0.5) << "0:00";
        QTest::newRow("long") << Opt(3725.0) << "62:05";
        QTest::newRow("absent") << Opt() << "\u2014";
        // Far beyond any integer type, so it must get the same dash as an absent value instead of
        // being converted.
        QTest::newRow("absurd") << Opt(1e300) << "\u2014";
    }
    void mmss()
    {
        QFETCH(Opt, seconds);
        QFETCH(QString, text);
        // The qualifier is required: inside this slot the plain name finds the member function,
        // which hides the free one. The same holds for event_rows below.
        QCOMPARE(kt::mmss(seconds), text);
    }

    void agtron()
    {
        QCOMPARE(agtron_text(65.0, 72.5), QStringLiteral("홀빈 65 \u00B7 분쇄 72.5"));
        QCOMPARE(agtron_text(std::nullopt, 72.5), QStringLiteral("분쇄 72.5"));
        QCOMPARE(agtron_text(std::nullopt, std::nullopt), QStringLiteral("\u2014"));
    }
};
KT_TEST_CLASS(TestRoastSummary)

class TestRecordSentence : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void golden()
    {
        RoastLog log = linear_roast(400.0, 500.0);
        log.events[RoastEvent::DRY_END] = 250;
        log.roaster_name = QStringLiteral("시뮬레이터");
        log.agtron = 65.0;
        log.agtron_ground = 72.5;
        // A hand-edited plan block: the text under "fc_bt" and the boolean "bt_c" are passed over.
        log.plan = Json::parse(R"({"adjust": {"charge_temp": 205, "dtr": 19.5, "fc_bt": "hot", "schedule": []},
            "effective": {"schedule": [{"trigger": "start"}, {"trigger": "bt", "bt_c": 150},
                                       {"trigger": "bt", "bt_c": true}, {"trigger": "bt", "bt_c": 180}]}})");
        // The empty name falls back to the log's roaster_name, and 1,000 g of the 3,000 g capacity
        // gives 33%. Drop BT is 90 + 440 s at 10 °C/min, about 163 °C. The step count of 4 comes
        // from the effective schedule, since the one under adjust is empty, and includes steps
        // without a usable BT.
        QCOMPARE(record_sentence(log, {}, 3000.0),
                 QStringLiteral("시뮬레이터 · 투입 1,000 g(33%) · FC 시작 후 100초, 총 8:20, 배출 163°C, 중량손실 15.0%, "
                                "Agtron 홀빈 65 · 분쇄 72.5, DTR 20.0%(1C 시작), 마이야르 4:10, TP 1:00 · 90°C, "
                                "진단 이상 없음, 설정 조정: 투입 205°C · DTR 19.5% · 단계 4개 · BT 150/180°C."));
    }

    void head_and_adjustment_forms()
    {
        RoastLog log = linear_roast(std::nullopt, std::nullopt, 10.0, 100.0);
        // With TP gone as well as first crack and drop, no timing figure is left, so the sentence
        // shrinks to its head and the findings.
        log.events.erase(RoastEvent::TP);
        log.weight_in_g = 1200.0;
        // A zero output weight reads as not weighed: the loss is left out, not reported as 100 %.
        log.weight_out_g = 0.0;
        QCOMPARE(record_sentence(log, {}, 3000.0), QStringLiteral("로스터기 · 투입 1,200 g(40%) · 진단 이상 없음."));
        // A capacity of zero drops the percentage, since there is nothing to divide by. A name
        // passed in takes the place of the default one.
        QCOMPARE(record_sentence(log, QStringLiteral("A"), 0.0), QStringLiteral("A · 투입 1,200 g · 진단 이상 없음."));
        // The presence of the object counts, even when empty: the sentence then says only that an
        // adjustment exists.
        log.plan = Json{{"adjust", Json::object()}};
        QCOMPARE(record_sentence(log), QStringLiteral("로스터기 · 투입 1,200 g · 진단 이상 없음, 설정 조정: 있음."));
        log.plan = Json{{"adjust", {{"schedule_order", Json::array()}}}};
        QCOMPARE(record_sentence(log),
                 QStringLiteral("로스터기 · 투입 1,200 g · 진단 이상 없음, 설정 조정: 단계 0개 · 표 순서 조정."));
        // Text in place of an object is ignored, as if there were no adjustment.
        log.plan = Json{{"adjust", "none"}};
        QCOMPARE(record_sentence(log), QStringLiteral("로스터기 · 투입 1,200 g · 진단 이상 없음."));
    }

    void findings_are_named()
    {
        RoastLog log = linear_roast(400.0, 500.0);
        // The roast reaches a DTR of 20 % and drops near 163 °C, so both targets are missed and
        // both findings are named, DTR first.
        log.plan = Json{{"effective", {{"dtr", 10.0}, {"drop_bt", 200.0}}}};
        const QString s = record_sentence(log);
        QVERIFY2(s.endsWith(QStringLiteral("진단 DTR 목표 차이 · 배출 온도 목표 차이.")), qPrintable(s));
    }
};
KT_TEST_CLASS(TestRecordSentence)

class TestEventRowsAndCsv : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void event_rows()
    {
        RoastLog log = small_log();
        log.auto_events = {RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::DROP};
        // Index 3 is the TP sample, so only that row loses its temperature.
        log.bt[3] = NaN;
        const auto rows = kt::event_rows(log);
        QCOMPARE(rows.size(), std::size_t(6));
        QCOMPARE(rows[0], std::make_pair(QStringLiteral("투입"), QStringLiteral("0:00 · 190°")));
        // An automatic TP without BT reads its time alone.
        QCOMPARE(rows[1], std::make_pair(QStringLiteral("TP"), QStringLiteral("0:02")));
        QCOMPARE(rows[2], std::make_pair(QStringLiteral("마이야르"), QStringLiteral("0:04 · 121° · 자동 추정")));
        QCOMPARE(rows[4], std::make_pair(QStringLiteral("1차팝 끝"), QStringLiteral("0:08 · 123°")));
        QCOMPARE(rows[5], std::make_pair(QStringLiteral("배출"), QStringLiteral("0:08 · 123° · 자동")));
    }

    void damaged_logs_yield_blanks()
    {
        // In-memory logs are not validated: short series, events past the end, no readings at all.
        RoastLog log = small_log();
        // BT now ends at index 4 while the time axis still has ten samples. DROP lies past the
        // end, SC_START is negative, and a control points at index 99.
        log.bt.resize(5);
        log.events[RoastEvent::DROP] = 40;
        log.events[RoastEvent::SC_START] = -3;
        log.controls.push_back({99, Control::DRUM, 50.0});
        const RoastSummary s = summarize(log);
        QVERIFY(!s.total_s && !s.drop_bt);
        const QStringList lines = to_csv(log).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 11);
        QCOMPARE(lines[7].split(',')[1], QString());
        QVERIFY(record_sentence(log).endsWith(QLatin1Char('.')));
        // Seven events are set; the two whose index falls outside the samples get no row.
        QCOMPARE(kt::event_rows(log).size(), std::size_t(5));

        RoastLog empty;
        // CHARGE points at sample 0 of a log that has none, so even index 0 must be
        // bounds-checked.
        empty.events[RoastEvent::CHARGE] = 0;
        QCOMPARE(to_csv(empty).count('\n'), 1);
        QCOMPARE(record_sentence(empty), QStringLiteral("로스터기 · 투입 0 g · 진단 이상 없음."));
        QVERIFY(summarize(empty).events_ok);
    }

    void csv_golden()
    {
        // The rate of rise starts at TP: 0.5 °C per second is 30.0 °C/min. Rows before it stay
        // blank, as does the drum speed, which has no control entry.
        const QString expected = QStringLiteral(
            "time_s,BT,ET,drum_temp,RoR,화력,배기,드럼 속도,event,plan_adjusted\n"
            "-1.0,200.0,240.0,,,,,,,yes\n"
            "0.0,190.0,230.0,,,,,,투입,yes\n"
            "1.0,150.0,190.0,,,60,,,,yes\n"
            "2.0,120.0,160.0,,30.0,60,,,TP,yes\n"
            "3.0,120.5,160.5,,30.0,60,40,,,yes\n"
            "4.0,121.0,161.0,,30.0,60,40,,마이야르,yes\n"
            "5.0,121.5,161.5,,30.0,72,40,,,yes\n"
            "6.0,122.0,162.0,,30.0,72,40,,1차팝,yes\n"
            "7.0,122.5,,,30.0,72,40,,,yes\n"
            "8.0,123.0,163.0,,30.0,72,40,,1차팝 끝/배출,yes\n");
        QCOMPARE(to_csv(small_log()), expected);
        const QByteArray bytes = csv_file_bytes(small_log());
        // The three leading bytes are the UTF-8 byte order mark, which lets spreadsheet programs
        // recognise the encoding of the Korean headers. The rest must equal the plain export.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF" "time_s,BT"));
        QCOMPARE(bytes.mid(3), expected.toUtf8());
    }

    // An English window's export reads English: the control columns and the events.
    void csv_in_english()
    {
        set_language("en");
        const QStringList lines = to_csv(small_log()).split('\n', Qt::SkipEmptyParts);
        // The language is shared by the whole process. It is restored before the checks because a
        // failing QCOMPARE returns at once and would leave later tests running in English.
        set_language("ko");
        QCOMPARE(lines.front(), QStringLiteral("time_s,BT,ET,drum_temp,RoR,Heat,Airflow,Drum speed,event,plan_adjusted"));
        QCOMPARE(lines[2].section(',', 8, 8), QStringLiteral("Charge"));
    }

    void csv_without_tp_or_charge()
    {
        RoastLog log = small_log();
        // Without CHARGE the clock starts at the first sample. Without TP and CHARGE the CSV
        // leaves the whole rate-of-rise column blank, whereas summarize still gives a rate at
        // first crack.
        log.events.erase(RoastEvent::TP);
        log.events.erase(RoastEvent::CHARGE);
        log.plan = Json();
        log.drum_temp = std::vector<double>(log.bt.size(), 150.04);
        const QStringList lines = to_csv(log).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 11);
        QCOMPARE(lines[1], QStringLiteral("0.0,200.0,240.0,150.0,,,,,,no"));
        for (int i = 1; i < lines.size(); ++i) QCOMPARE(lines[i].split(',')[4], QString());
    }

    void csv_ceroffee_columns()
    {
        RoastLog log = small_log();
        log.ceroffee_program = QStringLiteral("CS");
        log.extra_curves.set("HEAT_OUT", std::vector<double>(10, 55.5));
        log.extra_curves.set("POWER_W", std::vector<double>(10, 2400.4));
        const QStringList lines = to_csv(log).split('\n', Qt::SkipEmptyParts);
        // The current column is present even though no such curve is set yet; its cells are empty,
        // hence the trailing comma in the row below.
        QVERIFY(lines[0].endsWith(QStringLiteral(",plan_adjusted,HEAT_OUT_pct,POWER_W_estimated,CURRENT_A_estimated")));
        QCOMPARE(lines[1], QStringLiteral("-1.0,200.0,240.0,,,,,,,yes,56,2400,"));
        // The current keeps one decimal, rounded half to even like every other figure.
        std::vector<double> amps(10, 10.25);
        // 10.25 is exact in binary, so it is a true tie and goes to 10.2. 9.96 rounds up to 10.0
        // and must keep its decimal.
        amps[1] = 9.96;
        log.extra_curves.set("CURRENT_A", amps);
        const QStringList with_current = to_csv(log).split('\n', Qt::SkipEmptyParts);
        QVERIFY(with_current[1].endsWith(QStringLiteral(",56,2400,10.2")));
        QVERIFY(with_current[2].endsWith(QStringLiteral(",56,2400,10.0")));
    }
};
KT_TEST_CLASS(TestEventRowsAndCsv)

#include "tst_roast_summary.moc"
