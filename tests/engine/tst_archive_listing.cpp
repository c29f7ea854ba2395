// The scan's light read against the whole read: for the reader's fixtures and for damaged variants of
// them (cut short, a bad number inside a curve, wrong nesting), the same row or the same refusal.

#include "core/text_util.h"
#include "engine/log_metadata.h"
#include "engine/content_hash.h"
#include "engine_iv_fixtures.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QtTest>
#include <fstream>
#include <sstream>

using namespace kt;
using namespace kt::test;
namespace fs = std::filesystem;

namespace {

// What the scan makes of a text: its row, or the refusal as shown.
struct Outcome {
    QString refusal;   // empty: listed
    LogMetadata row;
    std::vector<double> times;
    std::vector<std::pair<RoastEvent, std::int64_t>> events;
};

Outcome outcome(const std::string& bytes, LogRead depth)
{
    LogReader reader;
    Outcome out;
    try {
        const auto [log, id] = parse_bytes(bytes, reader, depth);
        out.row = LogMetadata::row_of("/roasts/one.ktlog", QStringLiteral("own"), FileStamp{1'700'000'000'000'000'000, 1},
                                      log, id, sha256_hex(bytes));
        out.times = log.timex;
        for (const auto& [ev, idx] : log.events) out.events.emplace_back(ev, idx);
    } catch (const UserError& e) {
        out.refusal = QStringLiteral("UserError: ") + e.message() + QStringLiteral(" | ") + qs(e.cause());
    } catch (const std::exception& e) {
        out.refusal = QStringLiteral("other: ") + qs(std::string(e.what()));
    }
    return out;
}

std::string file_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A native log as the program writes it, with every kind of curve and readings of many digits.
std::string native_text(bool with_id = true)
{
    RoastLog log = linear_roast();
    const std::size_t n = log.timex.size();
    std::vector<double> drum(n), heat(n), air(n);
    for (std::size_t i = 0; i < n; ++i) {
        log.bt[i] += 0.123456789 * std::sin(double(i));
        log.et[i] += 0.987654321 * std::cos(double(i));
        drum[i] = 180.0 + 12.345678901 * std::sin(double(i) / 7.0);
        heat[i] = 50.0 + 40.0 * std::sin(double(i) / 9.0);
        air[i] = double(i % 90);
    }
    log.drum_temp = drum;
    log.extra_curves.set("HEAT", heat);
    log.extra_curves.set("AIR", air);
    log.title = QStringLiteral("목록 시험");
    log.coffee_label = QStringLiteral("케냐 AA");
    log.notes = QStringLiteral("노트");
    Json m = to_alog(log);
    if (!with_id) m.erase("roastUUID");
    return dumps(m);
}

// The text with `replace` in place of the second item of the list named `key`.
std::string edit_list(std::string text, const std::string& key, const std::string& replace)
{
    const std::size_t at = text.find("'" + key + "': [");
    if (at == std::string::npos) return {};
    const std::size_t from = text.find(", ", at + key.size() + 5) + 2;
    text.replace(from, text.find(',', from) - from, replace);
    return text;
}

// Every reading of the list named `key` replaced by `reading`.
std::string all_readings(std::string text, const std::string& key, const std::string& reading)
{
    const std::size_t open = text.find("'" + key + "': [");
    const std::size_t from = text.find('[', open) + 1, to = text.find(']', from);
    std::string list;
    for (std::size_t i = from, k = 0; i <= to; ++k) {
        const std::size_t next = std::min(text.find(',', i), to);
        list += (k ? ", " : "") + reading;
        i = next + 1;
        if (next == to) break;
    }
    text.replace(from, to - from, list);
    return text;
}

} // namespace

class TestArchiveListingRead : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void light_read_lists_what_the_whole_read_lists_data()
    {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<int>("refused");   // 1 refused, 0 listed, -1 as the fixture has it
        for (const auto& entry : fs::directory_iterator(source_root() / "tests" / "logfile" / "fixtures")) {
            const std::string text = file_text(entry.path());
            const std::string name = entry.path().filename().string();
            QTest::newRow(name.c_str()) << text << -1;
            for (const int percent : {10, 50, 90})
                QTest::newRow((name + " cut at " + std::to_string(percent) + "%").c_str()) << text.substr(0, text.size() * percent / 100) << 1;
        }
        const std::string native = native_text();
        QTest::newRow("native") << native << 0;
        QTest::newRow("native without a stored id") << native_text(false) << 0;
        for (const int percent : {5, 30, 60, 99})
            QTest::newRow(("native cut at " + std::to_string(percent) + "%").c_str()) << native.substr(0, native.size() * percent / 100) << 1;
        // Bad and odd numbers inside each curve the light read does not value, and inside the times.
        const char* const tokens[] = {"1..5", "01.5", "1.", "1e", "1_0.5", "--2.5", "1.5.5", "0x1", "12345678901234567890123",
                                      "1.12345678901234567890", "1e999", "-1.0", "nan", "True", "None", "'a'", "[1.5]",
                                      "{1: 2}", "1.5 # note\n", "+2.5", "-0",
                                      // At and past the edges of the readings the light read only classifies.
                                      "1234567.123456789012", "12345678.5", "1234567.1234567890123", "0.000000000000001",
                                      "00.5", "1.5 ", "1.5\n"};
        for (const char* key : {"temp1", "temp2", "drum_temp", "HEAT", "timex"}) {
            for (const char* token : tokens) {
                const std::string text = edit_list(native, key, token);
                QVERIFY2(!text.empty(), key);
                QTest::newRow((std::string(key) + " with " + token).c_str()) << text << -1;
            }
            QTest::newRow((std::string(key) + " closed by a brace").c_str()) << edit_list(native, key, "1.5}") << 1;
            QTest::newRow((std::string(key) + " opening a list it never closes").c_str()) << edit_list(native, key, "[1.5") << 1;
            QTest::newRow((std::string(key) + " with an item more").c_str()) << edit_list(native, key, "1.5, 2.5") << 1;
        }
        // Whether a curve holds a reading at all: no BT reading is a refusal, readings below -1 °C are readings.
        for (const auto& [reading, refused] : std::initializer_list<std::pair<const char*, int>>{
                 {"-1.0", 1}, {"-1", 1}, {"None", 1}, {"1e999", 1}, {"-0.5", 0}, {"-2.25", 0}, {"0.0", 0}, {"7", 0}})
            QTest::newRow((std::string("every BT reading ") + reading).c_str()) << all_readings(native, "temp2", reading) << refused;
        QTest::newRow("every ET reading -1.0") << all_readings(native, "temp1", "-1.0") << 0;
    }
    void light_read_lists_what_the_whole_read_lists()
    {
        QFETCH(std::string, text);
        QFETCH(int, refused);
        const Outcome whole = outcome(text, LogRead::whole);
        const Outcome light = outcome(text, LogRead::listing);
        QCOMPARE(light.refusal, whole.refusal);
        QCOMPARE(light.row.title, whole.row.title);
        QCOMPARE(light.row.coffee, whole.row.coffee);
        QCOMPARE(light.row.roaster, whole.row.roaster);
        QCOMPARE(light.row.batch(), whole.row.batch());
        QCOMPARE(light.row.epoch, whole.row.epoch);
        QCOMPARE(light.row.date, whole.row.date);
        QCOMPARE(light.row.notes, whole.row.notes);
        QCOMPARE(light.row.roast_id, whole.row.roast_id);
        QCOMPARE(light.row.sha256, whole.row.sha256);
        QCOMPARE(light.row.simulator_speed, whole.row.simulator_speed);
        QVERIFY(light.row == whole.row);
        QVERIFY(light.times == whole.times);
        QVERIFY(light.events == whole.events);
        if (refused >= 0) QCOMPARE(!whole.refusal.isEmpty(), refused == 1);
    }
};
KT_TEST_CLASS(TestArchiveListingRead)

#include "tst_archive_listing.moc"
