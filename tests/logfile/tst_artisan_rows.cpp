// Artisan rows that would make a wrong roast: a time written far ahead, a unit that does not fit
// the values, a step no roast makes, an extra channel that is a rate, a device on its own clock;
// and how the reader names what it could not read.

#include "log_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/text_util.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace kt;
using namespace kt::test;

namespace {

QByteArray list_text(const std::vector<double>& values) {
    QStringList parts;
    for (double v : values) parts << QString::number(v, 'g', 12);
    return "[" + parts.join(", ").toUtf8() + "]";
}

// Twenty rows 2 s apart from 10 s, BT rising 1 °C a row; CHARGE, DRY_END, FCs and DROP on rows 3,
// 6, 10 and 16.
constexpr int ROWS = 20;
double row_time(int i) { return 10.0 + 2.0 * i; }
const std::map<RoastEvent, int> EVENT_ROWS = {
    {RoastEvent::CHARGE, 3}, {RoastEvent::DRY_END, 6}, {RoastEvent::FC_START, 10}, {RoastEvent::DROP, 16}};

QByteArray twenty_rows(const std::vector<double>& times, const QByteArray& more = {}) {
    std::vector<double> bt;
    for (int i = 0; i < ROWS; ++i) bt.push_back(150.0 + i);
    return "{'timex': " + list_text(times) + ", 'temp2': " + list_text(bt) + ", 'temp1': " + list_text(bt) +
           ", 'timeindex': [3, 6, 10, 0, 0, 0, 16, 0], 'roastepoch': 1600000000" + more + "}";
}

} // namespace

class ArtisanRowsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { set_language("ko"); }

    // A time with a digit too many (or 9 s ahead) on one row, or on two adjacent rows: that row is
    // dropped, every other row and event is kept where it was, and the warning names the dropped
    // rows where they stood, in roast time. Times that only increase lose no row, even a last
    // one far ahead (nothing after it says it is wrong).
    void far_ahead_time_data() {
        QTest::addColumn<QList<int>>("ahead");   // rows written late
        QTest::addColumn<double>("by");           // seconds added to their time
        QTest::addColumn<bool>("dropped");
        QTest::newRow("first row") << QList<int>{0} << 1000.0 << true;
        QTest::newRow("first two rows") << QList<int>{0, 1} << 1000.0 << true;
        QTest::newRow("middle row, FCs on it") << QList<int>{10} << 1000.0 << true;
        QTest::newRow("middle row 9 s ahead, FCs on it") << QList<int>{10} << 9.0 << true;
        QTest::newRow("two middle rows") << QList<int>{9, 10} << 1000.0 << true;
        QTest::newRow("CHARGE row") << QList<int>{3} << 1000.0 << true;
        QTest::newRow("last row with two rows after it") << QList<int>{17} << 1000.0 << true;
        QTest::newRow("last two rows with rows after them") << QList<int>{16, 17} << 1000.0 << true;
        QTest::newRow("last row, times increasing") << QList<int>{19} << 1000.0 << false;
        QTest::newRow("a late row that the next rows follow") << QList<int>{} << 0.0 << false;
    }
    void far_ahead_time() {
        QFETCH(QList<int>, ahead);
        QFETCH(double, by);
        QFETCH(bool, dropped);
        std::vector<double> times;
        for (int i = 0; i < ROWS; ++i) times.push_back(row_time(i) + (ahead.contains(i) ? by : 0.0));
        if (ahead.isEmpty()) {
            // A real jump in the recording (a device that came back): every later row follows it.
            for (int i = 12; i < ROWS; ++i) times[std::size_t(i)] += 100.0;
        }
        const RoastLog log = from_alog(loads(twenty_rows(times).toStdString()));

        std::vector<int> kept;
        for (int i = 0; i < ROWS; ++i)
            if (!dropped || !ahead.contains(i)) kept.push_back(i);
        QCOMPARE(log.sample_count(), kept.size());
        for (std::size_t j = 0; j < kept.size(); ++j) QCOMPARE(log.timex[j], times[std::size_t(kept[j])]);
        // Each event stays on its row, or moves to the next kept row when its own was dropped.
        const auto kept_at_or_after = [&](int raw) {
            return std::int64_t(std::lower_bound(kept.begin(), kept.end(), raw) - kept.begin());
        };
        for (const auto& [event, raw] : EVENT_ROWS) QCOMPARE(log.event_index(event), std::optional(kept_at_or_after(raw)));

        if (!dropped) {
            QVERIFY2(log.import_warnings.isEmpty(), qPrintable(log.import_warnings.join('|')));
            return;
        }
        QCOMPARE(log.import_warnings.size(), qsizetype(1));
        const QString w = log.import_warnings[0];
        static const QRegularExpression form(QStringLiteral(
            "^뒤 행들보다 늦은 시간이 적힌 샘플 (\\d+)개를 버렸습니다: 행 ([0-9–, ]+), 로스팅 시간 ([-0-9:, ]+)(; 옮긴 이벤트: .*)?$"));
        const auto m = form.match(w);
        QVERIFY2(m.hasMatch(), qPrintable(w));
        QCOMPARE(m.captured(1).toInt(), ahead.size());
        const QString rows = ahead.size() == 1 ? QString::number(ahead[0]) : QStringLiteral("%1–%2").arg(ahead[0]).arg(ahead[1]);
        QCOMPARE(m.captured(2), rows);
        // Where each dropped row stood: the roast time of the row after it, finite and m:ss.
        const double origin = log.timex[std::size_t(*log.charge_index())];
        QStringList places;
        for (int raw : ahead) {
            const double at = log.timex[std::size_t(std::min<std::int64_t>(kept_at_or_after(raw), std::int64_t(kept.size()) - 1))] - origin;
            places << QStringLiteral("%1%2:%3").arg(at < 0 ? "-" : "").arg(int(std::fabs(at)) / 60).arg(int(std::fabs(at)) % 60, 2, 10, QLatin1Char('0'));
        }
        QCOMPARE(m.captured(3), places.join(QStringLiteral(", ")));
        // An event that moved off such a row is named by its row, not by the time written on it.
        for (const auto& [event, raw] : EVENT_ROWS) {
            if (!ahead.contains(raw)) continue;
            QVERIFY2(w.contains(event_label_ko(event) + QStringLiteral(": 행 %1 → ").arg(raw)), qPrintable(w));
        }
    }

    // The moved-event warning names events and controls in the window's language, item by item.
    void moved_events_in_both_languages() {
        std::vector<double> times;
        for (int i = 0; i < ROWS; ++i) times.push_back(row_time(i) + (i == 10 ? 1000.0 : 0.0));
        const RoastLog log = from_alog(loads(
            twenty_rows(times, ", 'specialevents': [10], 'specialeventstype': [3], 'specialeventsvalue': [6.5]").toStdString()));
        const QString w = log.import_warnings.value(0);
        QCOMPARE(w, QStringLiteral("뒤 행들보다 늦은 시간이 적힌 샘플 1개를 버렸습니다: 행 10, 로스팅 시간 0:16; "
                                   "옮긴 이벤트: 1차팝: 행 10 → 0:16 · 화력(55%): 행 10 → 0:16"));
        set_language("en");
        QCOMPARE(_(w), QStringLiteral("Dropped 1 sample(s) whose time was written later than the rows after them: rows 10, "
                                      "at roast time 0:16; events moved: First crack: row 10 → 0:16 · Heat (55%): row 10 → 0:16"));
    }

    // Which extra channel becomes the auxiliary temperature: the name first (a rate of rise is
    // none, whatever its readings or Artisan's hint), then the readings.
    void aux_channel_by_name_and_readings_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("values");
        QTest::addColumn<QByteArray>("hint");   // extraNoneTempHint1, or empty
        QTest::addColumn<bool>("aux");
        const QByteArray rate = "[-112, -40, 0, 35, 73]";
        const QByteArray hot = "[150, 160, 170, 180, 190]";
        const QByteArray low = "[20, 40, 60, 80, 95]";
        QTest::newRow("ror, rate readings") << QByteArray("ror") << rate << QByteArray() << false;
        QTest::newRow("RoR, hint says temperature") << QByteArray("RoR") << rate << QByteArray("[False]") << false;
        QTest::newRow("BT RoR, hot readings") << QByteArray("BT RoR") << hot << QByteArray() << false;
        QTest::newRow("ΔET") << QByteArray("ΔET") << hot << QByteArray() << false;
        QTest::newRow("ET °C/min") << QByteArray("ET °C/min") << rate << QByteArray() << false;
        QTest::newRow("rate of rise in Korean") << QByteArray("BT 상승률") << rate << QByteArray() << false;
        QTest::newRow("unnamed, rate readings (negatives are gaps)") << QByteArray("") << rate << QByteArray() << false;
        QTest::newRow("unnamed, 20 to 95") << QByteArray("") << low << QByteArray() << false;
        QTest::newRow("unnamed, hot") << QByteArray("") << hot << QByteArray() << true;
        QTest::newRow("Exhaust, low") << QByteArray("Exhaust") << low << QByteArray() << true;
        QTest::newRow("Inlet") << QByteArray("Inlet") << hot << QByteArray() << true;
        QTest::newRow("Burner %") << QByteArray("Burner %") << hot << QByteArray() << false;
        QTest::newRow("Error rate?") << QByteArray("Rate") << hot << QByteArray() << false;
        QTest::newRow("Decorate (no whole word)") << QByteArray("Decorate") << hot << QByteArray() << true;
    }
    void aux_channel_by_name_and_readings() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, values);
        QFETCH(QByteArray, hint);
        QFETCH(bool, aux);
        QByteArray text = "{'timex': [0, 1, 2, 3, 4], 'temp2': [150, 151, 152, 153, 154], 'extratemp1': [" + values +
                          "], 'extraname1': ['" + name + "'], 'extratimex': [[0, 1, 2, 3, 4]]";
        if (!hint.isEmpty()) text += ", 'extraNoneTempHint1': " + hint;
        const RoastLog log = from_alog(loads((text + "}").toStdString()));
        QCOMPARE(log.aux_temp.has_value(), aux);
        QVERIFY2(log.import_warnings.isEmpty(), qPrintable(log.import_warnings.join('|')));
    }

    // A Fahrenheit file's carried channels are written back in °C: a temperature converted as
    // one, a rate of rise as a difference (°F per minute is 5/9 of a °C per minute).
    void carried_rate_channel_is_converted_as_a_rate() {
        const RoastLog log = from_alog(loads(
            "{'mode': 'F', 'timex': [0, 1, 2], 'temp2': [300, 302, 304], 'extratemp1': [[68, 212, 302], [18, -36, 45]], "
            "'extraname1': ['Burner %', 'RoR'], 'extratimex': [[0, 1, 2], [0, 1, 2]]}"));
        QCOMPARE(QString::fromStdString(dumps(log.unknown["extratemp1"])), QStringLiteral("[[68, 212, 302], [10.0, -20.0, 25.0]]"));
    }

    // Warnings on what reads but cannot be how the roast went.
    void roast_shape_warnings_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("warning");   // empty: none
        const QByteArray t = "'timex': [0, 10, 20, 30, 40, 50], ";
        QTest::newRow("°F file with °C values")
            << QByteArray("{'mode': 'F', " + t + "'temp2': [200, 150, 160, 180, 200, 215], 'timeindex': [0, 0, 0, 0, 0, 0, 5, 0]}")
            << QStringLiteral("°F로 표시된 파일이지만 °C로 바꾼 투입 뒤 BT가 모두 110°C 아래입니다: 값이 이미 °C로 적혔을 수 있습니다");
        QTest::newRow("°F file with °F values")
            << QByteArray("{'mode': 'F', " + t + "'temp2': [400, 300, 320, 360, 400, 420], 'timeindex': [0, 0, 0, 0, 0, 0, 5, 0]}")
            << QString();
        QTest::newRow("°F file, only the preheat hot")
            << QByteArray("{'mode': 'F', " + t + "'temp2': [400, 200, 190, 200, 215, 220], 'timeindex': [1, 0, 0, 0, 0, 0, 5, 0]}")
            << QStringLiteral("°F로 표시된 파일이지만 °C로 바꾼 투입 뒤 BT가 모두 110°C 아래입니다: 값이 이미 °C로 적혔을 수 있습니다");
        QTest::newRow("DROP before FCs")
            << QByteArray("{" + t + "'temp2': [200, 150, 160, 180, 200, 215], 'timeindex': [0, 0, 5, 0, 0, 0, 4, 0]}")
            << QStringLiteral("배출이 1차팝보다 앞에 있습니다: 이벤트 표시가 잘못되었을 수 있습니다");
        QTest::newRow("DROP after FCs")
            << QByteArray("{" + t + "'temp2': [200, 150, 160, 180, 200, 215], 'timeindex': [0, 0, 4, 0, 0, 0, 5, 0]}")
            << QString();
        QTest::newRow("extra device on a coarser clock")
            << QByteArray("{'samplinginterval': 10, " + t + "'temp2': [200, 150, 160, 180, 200, 215], "
                          "'extratemp1': [[190, 170, 195]], 'extraname1': ['Exhaust'], 'extratimex': [[0, 20, 40]]}")
            << QStringLiteral("보조 곡선이 샘플과 다른 간격으로 기록되어 2개 행에 값이 없습니다");
        QTest::newRow("extra device on the samples' clock, one read missed")
            << QByteArray("{'samplinginterval': 10, " + t + "'temp2': [200, 150, 160, 180, 200, 215], "
                          "'extratemp1': [[190, 170, 180, 195, 200]], 'extraname1': ['Exhaust'], 'extratimex': [[0, 10, 20, 30, 40]]}")
            << QString();
    }
    void roast_shape_warnings() {
        QFETCH(QByteArray, text);
        QFETCH(QString, warning);
        const RoastLog log = from_alog(loads(text.toStdString()));
        QCOMPARE(log.import_warnings, warning.isEmpty() ? QStringList{} : QStringList{warning});
    }

    // A BT step no roast makes is named once, with its row and roast time.
    void impossible_bt_step_is_named_data() {
        QTest::addColumn<double>("step");
        QTest::addColumn<QString>("warning");
        QTest::newRow("+170 °C") << 170.0
                                 << QStringLiteral("BT가 행 12(0:18)에서 한 샘플 만에 161.0°C에서 332.0°C로 바뀌었습니다: "
                                                   "로스팅이 낼 수 없는 변화라 그 앞뒤를 이어 RoR을 계산하지 않습니다");
        QTest::newRow("-5 °C") << -5.0 << QString();
    }
    void impossible_bt_step_is_named() {
        QFETCH(double, step);
        QFETCH(QString, warning);
        std::vector<double> times, bt;
        for (int i = 0; i < ROWS; ++i) {
            times.push_back(row_time(i));
            bt.push_back(150.0 + i + (i >= 12 ? step : 0.0));
        }
        const QByteArray text = "{'mode': 'C', 'timex': " + list_text(times) + ", 'temp2': " + list_text(bt) +
                                ", 'timeindex': [3, 0, 0, 0, 0, 0, 16, 0]}";
        const RoastLog log = from_alog(loads(text.toStdString()));
        QCOMPARE(log.import_warnings, warning.isEmpty() ? QStringList{} : QStringList{warning});
        QCOMPARE(impossible_bt_steps(log), warning.isEmpty() ? std::vector<std::size_t>{} : std::vector<std::size_t>{12});
    }

    // What the operator is told of a file that is no readable text.
    void refusals_name_their_cause_once() {
        QTemporaryDir dir;
        const auto path = std::filesystem::path(dir.path().toStdString());
        // UTF-16 with and without its byte-order mark: named as UTF-16, which says what to do.
        const QString text = QStringLiteral("{'timex': [0, 1], 'temp2': [150, 151]}");
        const QByteArray le(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        for (const QByteArray& bytes : {QByteArray("\xFF\xFE", 2) + le, le}) {
            write_file_atomic(path / "u16.alog", bytes.toStdString());
            try {
                (void)read_log(path / "u16.alog");
                QFAIL("a UTF-16 file was read");
            } catch (const TextDecodeError& e) {
                QCOMPARE(e.message(), QStringLiteral("로그 파일이 UTF-16 텍스트입니다: UTF-8로 저장한 파일만 읽습니다"));
            }
        }
        // A syntax error gives its offset once.
        try {
            (void)loads("{'timex': [0, 1], 'temp2': [150, 151] 'x'}");
            QFAIL("a broken text was read");
        } catch (const AlogFormatError& e) {
            const QString what = QString::fromUtf8(e.what());
            QCOMPARE(what.count(QStringLiteral("offset")), 1);
            QVERIFY2(e.cause().empty(), e.cause().c_str());
        }
    }

    // A long file value quoted in a warning is cut at 40 bytes, never inside a character.
    void quoted_value_is_cut_between_characters_data() {
        QTest::addColumn<int>("ascii");   // ASCII letters before the Korean text
        for (int a = 0; a < 3; ++a) QTest::addRow("%d ASCII letters first", a) << a;
    }
    void quoted_value_is_cut_between_characters() {
        QFETCH(int, ascii);
        const std::string time = "'" + std::string(std::size_t(ascii), 'a') + "시간이적히지않은행입니다시간이적히지않은행입니다'";
        const RoastLog log = from_alog(loads("{'timex': [0, 1, " + time + ", 3], 'temp2': [150, 151, 152, 153], "
                                             "'timeindex': [0, 0, 2, 0, 0, 0, 0, 0]}"));
        const QString w = log.import_warnings.value(0);
        const std::string bytes = w.toStdString();
        QVERIFY2(is_valid_utf8(bytes), bytes.c_str());
        const qsizetype from = w.indexOf(QStringLiteral("텍스트 ")) + 4, to = w.indexOf(QStringLiteral("…"));
        QVERIFY2(from >= 4 && to > from, qPrintable(w));
        const std::string quoted = w.mid(from, to - from).toStdString();
        QVERIFY(quoted.size() <= 40 && quoted.size() > 36);   // cut at the last whole character
        QVERIFY(QString::fromUtf8(quoted.c_str()).toStdString() == quoted);
    }
};
KT_TEST_CLASS(ArtisanRowsTest)

#include "tst_artisan_rows.moc"
