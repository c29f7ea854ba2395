/*
 * Reads roast logs from dict-literal and JSON text, writes them back, and holds both directions to
 * exact expected text. Most tests are tables: a method ending in _data fills rows, and the method
 * of the same name runs once for each row. A text enters through a file path, through loads
 * followed by from_alog, or through the in-memory reader, and the results are compared with each
 * other as well as with fixed values. The helper field() turns one aspect of a log into text, so a
 * row can state what it expects as name=value. Derived ids get the closest attention, because they
 * depend on the whole text of a mapping.
 */
#include "log_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include "core/atomic_file.h"
#include "core/pyformat.h"
#include "core/text_util.h"

#include <QTemporaryDir>
#include <QUuid>
#include <QTest>

using namespace kt;
using namespace kt::test;

namespace {

// Points into the source tree, so a changed fixture takes effect without being copied anywhere.
std::filesystem::path fixture(const char* name) { return source_root() / "tests" / "logfile" / "fixtures" / name; }

// Two decimals hide the tail of a unit conversion: 251 °F is 121.666... °C and shows as 121.67.
// Anything not finite shows as nan, an infinity included, so a gap can be written in a table row.
QString series_text(const std::vector<double>& s) {
    QStringList parts;
    for (double v : s) parts << (std::isfinite(v) ? QString::fromStdString(py_fixed(v, 2)) : QStringLiteral("nan"));
    return parts.join(' ');
}

// One observed field of a log as text, for the fixture table.
QString field(const RoastLog& log, const QString& name) {
    // Names are tried from the top and the first match returns. The exact name "unknown" lists the
    // carried keys, while the prefix "unknown." asks for the value of one of them; "written." does
    // the same for the mapping the writer would produce.
    if (name == "timex") return series_text(log.timex);
    if (name == "bt") return series_text(log.bt);
    if (name == "et") return series_text(log.et);
    // A log without an auxiliary channel gives "none", which keeps it apart from a channel whose
    // readings are all gaps.
    if (name == "aux") return log.aux_temp ? series_text(*log.aux_temp) : QStringLiteral("none");
    if (name == "aux_label") return log.aux_temp_label;
    if (name == "events") {
        QStringList parts;
        for (auto [ev, idx] : log.events) parts << QString::fromStdString(std::string(to_string(ev)) + "=" + std::to_string(idx));
        return parts.join(' ');
    }
    if (name == "controls") {
        QStringList parts;
        // One change reads as control@index=value/origin, for example heat@1=55.0/legacy_unknown.
        // The value goes through py_repr, so a whole percentage keeps its ".0" and the row has to
        // spell it that way.
        for (const auto& c : log.controls)
            parts << QString::fromStdString(std::string(to_string(c.control)) + "@" + std::to_string(c.index) + "="
                                            + py_repr(c.value) + "/" + c.origin);
        return parts.join(' ');
    }
    if (name == "weights") return QString::fromStdString(py_repr(log.weight_in_g) + " " + py_repr(log.weight_out_g));
    if (name == "warnings") return log.import_warnings.join('|');
    if (name == "roast_id") return log.roast_id;
    if (name == "epoch_missing") return log.roast_epoch_missing ? "yes" : "no";
    if (name == "epoch") return QString::fromStdString(py_repr(log.roast_epoch));
    if (name == "tz") return QString::fromStdString(std::to_string(log.tz_offset_s));
    if (name == "title") return log.title;
    if (name == "notes") return log.notes;
    if (name.startsWith("written.")) {
        // The writer runs anew for each such check, so a log the writer refuses would throw here
        // and not fail a comparison. Both prefixes are 8 characters long, hence mid(8) in both
        // branches. A key that is absent gives "-", which differs from a key holding None.
        const Json m = to_alog(log);
        const std::string key = name.mid(8).toStdString();
        return m.contains(key) ? QString::fromStdString(dumps(m[key])) : QStringLiteral("-");
    }
    if (name == "unknown") {
        QStringList keys;
        // The keys are joined in the order the mapping holds them, so a check on this field also
        // covers that carried keys keep the order of the file.
        for (auto it = log.unknown.begin(); it != log.unknown.end(); ++it) keys << QString::fromStdString(it.key());
        return keys.join(',');
    }
    if (name.startsWith("unknown.")) {
        const std::string key = name.mid(8).toStdString();
        return log.unknown.contains(key) ? QString::fromStdString(dumps(log.unknown[key])) : QStringLiteral("-");
    }
    // A misspelled field name ends up here and yields a text that no row expects, so the check
    // fails instead of passing unnoticed.
    return QStringLiteral("<unknown field %1>").arg(name);
}

// The top-level keys the reader looks up: those it reads, and the extra-device keys it consults
// while carrying them.
constexpr const char* LOOKED_UP_KEYS[] = {
    "recording_version", "version", "mode", "title", "roastertype", "samplinginterval", "timex", "temp1",
    "temp2", "timeindex", "specialevents", "specialeventstype", "specialeventsvalue", "specialeventsStrings",
    "etypes", "default_etypes", "default_etypes_set", "weight", "roastUUID", "roastepoch", "roasttzoffset",
    "roastisodate", "roasttime", "roastbatchnr", "roastbatchprefix", "roastbatchpos", "batch_prefix",
    "batch_number", "batch_pos", "roastingnotes", "computed", "plus_coffee", "plus_coffee_label", "plus_store",
    "plus_store_label", "scheduleID", "whole_color", "ground_color", "torvela", "extradevices", "extraname1",
    "extraname2", "extratimex", "extratemp1", "extratemp2", "extraLCDvisibility1", "extraLCDvisibility2",
    "extraCurveVisibility1", "extraCurveVisibility2", "extraNoneTempHint1", "extraNoneTempHint2"};

// Mappings of files read in every text spelling: 0 an Artisan file without a usable id, 1 the same
// with one, 2 values whose spelling differs between the forms, 3 the same where a nested mapping and
// a note name an id that is not the file's.
const std::vector<Json>& spelling_mappings() {
    // Built once and returned by reference: the row builder and the test that later looks a
    // mapping up by its number see the same objects. The number is a plain position in this list,
    // so inserting a mapping in the middle would shift what other tests mean by 0 and 2.
    static const std::vector<Json> mappings = [] {
        RoastLog log = golden_log();
        log.aux_temp = std::vector<double>(log.timex.size(), 99.5);
        // Gives times with digits beyond the millisecond, such as 1.00075 for row 1, so the series
        // does not consist of short round numbers.
        for (std::size_t i = 0; i < log.timex.size(); ++i) log.timex[i] = double(i) * 1.0005 + 0.00025;
        Json artisan = to_alog(log);
        // Without the product block the mapping reads as a foreign file. The empty roastUUID on
        // the next line is not usable as an id, so the reader has to derive one.
        artisan.erase(TVL_KEY);
        artisan["roastUUID"] = "";
        Json with_id = artisan;
        with_id["roastUUID"] = "0123456789ABCDEF0123456789ABCDEF";
        // Collects values that Python's repr and JSON spell differently or that are easy to
        // mistake while scanning: a negative zero, exponents, both kinds of quotes and a
        // backslash, commas and blanks inside texts, empty and nested lists, and the ends of the
        // integer and double ranges. The id 'bad' is not usable, so this mapping too gets a
        // derived one.
        Json values = loads("{'timex': [0, 1.5, 3], 'temp2': [150.0, -0.0, 1e-05], "
                            "'temp1': [1e+16, 0.30000000000000004, 123456789012345678], 'roastUUID': 'bad', "
                            "'title': '커피 \\'x\\' \"y\" \\\\ , a', 'etypes': ['a, b', 'c,d', '', ',  '], "
                            "'extratemp1': [[1.5, -2], [], [[]]], 'flags': [True, False, None], 'empty': {}, "
                            "'big': [-9223372036854775808, 1.7976931348623157e+308, 5e-324, 2.5e-05, 0.0001]}");
        Json decoys = values;
        // Both entries put a well-formed id where it does not count, once inside a text and once
        // one level down. A search for the key in the raw text finds them; the file's own
        // roastUUID is still 'bad'.
        decoys["roastingnotes"] = "'roastUUID': '0123456789abcdef0123456789abcdef'";
        decoys["nested"] = Json{{"roastUUID", "01234567-89ab-cdef-0123-456789abcdef"}};
        return std::vector<Json>{artisan, with_id, values, decoys};
    }();
    return mappings;
}

// Python's json.dump defaults, compact and indented by 2, as Artisan writes them.
std::array<JsonLayout, 3> artisan_layouts() {
    // All three escape non-ASCII characters, because the later two are copied from the first.
    // Callers unpack the result by position, and one takes index 2 for the indented form, so the
    // order must stay.
    JsonLayout ascii;
    ascii.ensure_ascii = true;
    JsonLayout compact = ascii;
    compact.compact_separators = true;
    JsonLayout indented = ascii;
    indented.indent = 2;
    return {ascii, compact, indented};
}

// A foreign file around the given body entries, 4 samples at 1 s.
QByteArray artisan(const char* body) {
    // The fixed epoch keeps rows free of the "epoch missing" case. The body comes last, so a row
    // that gives roastepoch again puts a second entry after this one, and the later entry is the
    // one that counts. The body must not end in a comma of its own, since the closing brace
    // follows directly.
    return QByteArray("{'timex': [0.0, 1.0, 2.0, 3.0], 'samplinginterval': 1.0, 'roastepoch': 1600000000, ") + body + "}";
}

} // namespace

class NativeFileTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Compares the writer's text with the stored file first, before any path is involved, so a
    // failure there points at the mapping and not at reading or saving.
    void golden_bytes() {
        const std::string expected = read_file(fixture("golden.ktlog"));
        QCOMPARE(QString::fromStdString(dumps(to_alog(golden_log()))), QString::fromStdString(expected));
        QTemporaryDir dir;
        const auto first = to_path(dir.path()) / "a.ktlog";
        const auto second = to_path(dir.path()) / "b.ktlog";
        write_log(first, golden_log());
        QCOMPARE(read_file(first), expected);
        const RoastLog back = read_log(first);
        write_log(second, back);
        QCOMPARE(read_file(second), expected);   // write -> read -> write is byte-identical

        // The log read back is not the golden log itself but what writing makes of it. The same
        // changes are applied here by hand: changes ordered by index, one trait removed, and
        // settings and capabilities passed through their filters. Leaving one out would make the
        // comparison below fail although the file is right.
        RoastLog sorted = golden_log();
        std::swap(sorted.controls[0], sorted.controls[1]);   // the file orders changes by index
        sorted.traits_summary.erase("secret");
        sorted.field_settings = safe_field_settings(sorted.field_settings);
        sorted.device_capabilities = safe_capabilities(sorted.device_capabilities);
        QVERIFY(back == sorted);
        QVERIFY((back.controls[1].origin) == (std::string("app_override")));
        QVERIFY((back.controls[1].delivery) == (std::string("submitted")));
        QVERIFY(!back.roast_epoch_missing);
    }

    // The log starts with neither events nor options, so the first checks pin what the writer puts
    // for things that are absent. It is then filled step by step, and to_alog runs again after
    // each change because the mapping is a snapshot.
    void file_mapping_details() {
        RoastLog log = minimal_log();
        Json m = to_alog(log);
        // The first slot is CHARGE and is -1 when unset, because row 0 is a valid place for it.
        // The other slots use 0 for unset.
        QCOMPARE(QString::fromStdString(dumps(m["timeindex"])), QStringLiteral("[-1, 0, 0, 0, 0, 0, 0, 0]"));
        QVERIFY(m[TVL_KEY]["preset"].is_null());
        QVERIFY(!m[TVL_KEY].contains("simulator_speed"));
        QVERIFY(!m.contains("color_system"));
        // A speed of 1.0 is treated like no speed at all and is not written.
        log.simulator_speed = 1.0;
        log.preset_name = QStringLiteral("기본");
        // A colour value that is present but not a number is written as None, and color_system
        // appears all the same. With no colour value at all, as above, that key is left out.
        log.agtron = NaN;
        // Given out of order on purpose. The writer sorts by index and keeps the given order on a
        // tie, so heat stays before drum at row 4 and the types come out as 0, 3, 1. A percentage
        // is written as value / 10 + 1: 40 gives 5.0, 55 gives 6.5 and 60 gives 7.0. The entry
        // with the extra true is the one that gets the text MANUAL.
        log.controls = {{4, Control::HEAT, 55.0, true}, {1, Control::AIR, 40.0}, {4, Control::DRUM, 60.0}};
        m = to_alog(log);
        QVERIFY(!m[TVL_KEY].contains("simulator_speed"));
        QCOMPARE(QString::fromStdString(dumps(m[TVL_KEY]["preset"])), QStringLiteral("{'id': None, 'name': '기본'}"));
        QCOMPARE(QString::fromStdString(dumps(m["whole_color"])), QStringLiteral("None"));
        QVERIFY((m["color_system"]) == (Json("Agtron")));
        QCOMPARE(QString::fromStdString(dumps(m["specialevents"])), QStringLiteral("[1, 4, 4]"));
        QCOMPARE(QString::fromStdString(dumps(m["specialeventstype"])), QStringLiteral("[0, 3, 1]"));
        QCOMPARE(QString::fromStdString(dumps(m["specialeventsvalue"])), QStringLiteral("[5.0, 6.5, 7.0]"));
        QCOMPARE(QString::fromStdString(dumps(m["specialeventsStrings"])), QStringLiteral("['', 'MANUAL', '']"));
        QVERIFY((m["roastisodate"]) == (Json("2023-11-14")));
        QVERIFY((m["roasttime"]) == (Json("22:13:20")));
        // The epoch stays the same and only the local reading of it moves: 9 hours after 22:13:20
        // is 07:13:20, which also turns the date to the next day.
        log.tz_offset_s = 32400;
        m = to_alog(log);
        QVERIFY((m["roastisodate"]) == (Json("2023-11-15")));
        QVERIFY((m["roasttime"]) == (Json("07:13:20")));
        log.bt[0] = 300;
        // Controls are percentages, so 101 lies just past the allowed end. The writer throws
        // instead of clipping it.
        log.controls[0].value = 101;
        QVERIFY_THROWS_EXCEPTION(RoastLogError, to_alog(log));
    }

    // The extension has to be the last part of the name and in lower case: a different one, the
    // same in capitals, and .ktlog followed by another suffix are all turned down. The message
    // ends with the path, and the check after the try block makes sure that a refusal leaves no
    // file behind.
    void write_log_refuses_other_extensions() {
        QTemporaryDir dir;
        for (const char* name : {"a.alog", "a.KTLOG", "a.ktlog.bak"}) {
            const auto path = to_path(dir.path()) / name;
            try {
                write_log(path, minimal_log());
                QFAIL("wrong extension accepted");
            } catch (const RoastLogError& e) {
                QCOMPARE(e.message(), QStringLiteral("로그는 .ktlog 확장자로만 저장합니다: ") + path_text(path));
            }
            QVERIFY(!std::filesystem::exists(path));
        }
        RoastLog broken = minimal_log();
        // Here the name is fine and the content is not: all six BT values are gaps. The refusal
        // must again leave nothing on disk, so a bad log cannot show up as an empty or
        // half-written file.
        broken.bt.assign(6, NaN);
        QVERIFY_THROWS_EXCEPTION(RoastLogError, write_log(to_path(dir.path()) / "b.ktlog", broken));
        QVERIFY(!std::filesystem::exists(to_path(dir.path()) / "b.ktlog"));
    }

    void own_aux_channel_round_trips() {
        RoastLog log = minimal_log();
        // The second reading is a gap. It has to come back as one, and the comparison of the two
        // logs must take a NaN in the same place as equal, or the check after reading would fail
        // even for a perfect copy.
        log.aux_temp = std::vector<double>{50, NaN, 52, 53, 54, 55};
        log.aux_temp_label = QStringLiteral("배기 온도");
        log.agtron = 62.5;
        log.device_capabilities = safe_capabilities(log.device_capabilities);   // as every write stores it
        QTemporaryDir dir;
        const auto a = to_path(dir.path()) / "a.ktlog";
        const auto b = to_path(dir.path()) / "b.ktlog";
        write_log(a, log);
        const RoastLog back = read_log(a);
        QVERIFY(back == log);                   // nothing regenerated is carried as unknown
        write_log(b, back);
        QCOMPARE(read_file(b), read_file(a));
    }

    // Position i in each extra-device list describes the same device, so the lists have to stay
    // aligned when the log is written with its own channel in front. The carried channels keep
    // their integer spelling, [300, 301, 302, 303], because they are passed on and not read as
    // curves.
    void imported_channels_stay_behind_own_channel() {
        // Three channels; the first is taken as auxiliary temperature, 2 and 3 are carried.
        const QByteArray text = artisan(
            "'temp2': [150, 151, 152, 153], 'temp1': [200, 201, 202, 203], 'extradevices': [25, 26], "
            "'extraname1': ['Exhaust', 'Inlet'], 'extraname2': ['Ambient', 'Power%'], "
            "'extratimex': [[0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0]], "
            "'extratemp1': [[90, 91, 92, 93], [300, 301, 302, 303]], 'extratemp2': [[20, 21, 22, 23], [40, 41, 42, 43]]");
        const RoastLog log = from_alog(loads(text.toStdString()));
        QCOMPARE(field(log, "aux"), QStringLiteral("90.00 91.00 92.00 93.00"));
        const Json m = to_alog(log);
        QCOMPARE(QString::fromStdString(dumps(m["extraname1"])), QStringLiteral("['Exhaust', 'Inlet']"));
        QCOMPARE(QString::fromStdString(dumps(m["extratemp1"][1])), QStringLiteral("[300, 301, 302, 303]"));
        QCOMPARE(QString::fromStdString(dumps(m["extratemp2"])), QStringLiteral("[[20, 21, 22, 23], [40, 41, 42, 43]]"));
        QCOMPARE(QString::fromStdString(dumps(m["extraname2"])), QStringLiteral("['Ambient', 'Power%']"));
        QCOMPARE(QString::fromStdString(dumps(m["extradevices"])), QStringLiteral("[25, 26]"));
        // Reading the written mapping must pick the same curve as auxiliary temperature again, and
        // not one of the channels that were merely carried.
        const RoastLog again = from_alog(m);
        QVERIFY(again.aux_temp && series_equal(*again.aux_temp, *log.aux_temp));
    }

    // A channel left out at import must stay left out after a round trip. Once written, the file
    // has the product block and is read as a native one, where the presence of extratemp1 alone
    // does not make a channel the auxiliary temperature. The readings remain available among the
    // carried keys.
    void ignored_channel_is_not_read_back_as_aux() {
        const QByteArray text = artisan("'temp2': [150, 151, 152, 153], 'extradevices': [33], 'extraname1': ['Burner%'], "
                                        "'extratemp1': [[30, 40, 50, 60]], 'extratimex': [[0.0, 1.0, 2.0, 3.0]]");
        const RoastLog log = from_alog(loads(text.toStdString()));
        QVERIFY(!log.aux_temp);
        QVERIFY(log.import_warnings.isEmpty());
        QTemporaryDir dir;
        const auto path = to_path(dir.path()) / "imported.ktlog";
        write_log(path, log);
        const RoastLog back = read_log(path);
        QVERIFY(!back.aux_temp);
        QCOMPARE(field(back, "unknown.extratemp1"), QStringLiteral("[[30, 40, 50, 60]]"));
    }

    // Each row is a whole file text with a list of checks in the form name=value, where the names
    // are those field() knows. A row states only what it is about: without a warnings check,
    // warnings the file may give go unnoticed, whereas "warnings=" with nothing after it demands
    // that there are none.
    void import_table_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("checks");
        auto row = [](const char* n, QByteArray t, QStringList c) { QTest::newRow(n) << t << c; };
        // No mode is given, so the readings decide the unit. A temp2 reading of exactly 250.0
        // still counts as Celsius, and the 260 in temp1 has no say.
        row("celsius at threshold", artisan("'temp2': [200, 250.0, 240, 230], 'temp1': [260, 250, 240, 230]"),
            {"bt=200.00 250.00 240.00 230.00", "et=260.00 250.00 240.00 230.00"});
        // One temp2 reading of 251 turns the whole file into Fahrenheit: (251 - 32) * 5 / 9 is
        // 121.67, and temp1 is converted with it, 400 becoming 204.44. None and -1 are gaps and
        // are not converted. The burner value is on the special event scale and has no unit, so
        // 6.5 still gives 55 %.
        row("fahrenheit above threshold",
            artisan("'temp2': [212, 251, 300, 302], 'temp1': [32, 400, None, -1], 'specialevents': [1], "
                    "'specialeventstype': [3], 'specialeventsvalue': [6.5]"),
            {"bt=100.00 121.67 148.89 150.00", "et=0.00 204.44 nan nan", "timex=0.00 1.00 2.00 3.00",
             "controls=heat@1=55.0/legacy_unknown"});
        row("mode lower f", artisan("'mode': 'f', 'temp2': [212, 230, 240, 250]"), {"bt=100.00 110.00 115.56 121.11"});
        // A stated mode ends the guessing: 300 would count as Fahrenheit in a file without one,
        // but any mode other than F reads as Celsius.
        row("mode K is celsius", artisan("'mode': 'K', 'temp2': [300, 310, 320, 330]"), {"bt=300.00 310.00 320.00 330.00"});
        // Time must increase strictly. Row 2 repeats 1, row 4 is nan and row 5 steps back from 3
        // to 2, so rows 0, 1, 3 and 6 remain. DRY_END on row 2 moves to the next kept row, 3,
        // which is now index 2; FCs on row 4 moves to row 6, now index 3.
        row("backwards and nan times",
            "{'timex': [0, 1, 1, 3, nan, 2, 5], 'temp2': [100, 101, 102, 103, 104, 105, 106], "
            "'timeindex': [0, 2, 4, 0, 0, 0, 0, 0]}",
            {"timex=0.00 1.00 3.00 5.00", "bt=100.00 101.00 103.00 106.00", "events=CHARGE=0 DRY_END=2 FCs=3"});
        // The slots stand for CHARGE, DRY_END, FCs, four places on DROP, and so on. -1 in the
        // first slot means no CHARGE, and 0 in a later one means the event was not set, so two
        // events are left.
        row("unset events", artisan("'temp2': [1, 2, 3, 4], 'timeindex': [-1, 0, 2, 0, 0, 0, 3, 0]"),
            {"events=FCs=2 DROP=3"});
        // -1 and anything below is a gap, as is None, while 0 is a real reading. A temp1 series
        // shorter than the times is filled up with gaps at its end.
        row("missing readings", artisan("'temp2': [-1, -5, None, 0], 'temp1': [20, 21]"),
            {"bt=nan nan nan 0.00", "et=20.00 21.00 nan nan"});
        // Weights are held in grams: 2.0 kg becomes 2000.0, and in the next row a pound counts as
        // 453.59237 g with the unit in any letter case. A list without a unit is taken as grams
        // already.
        row("weights in kg", artisan("'temp2': [1, 2, 3, 4], 'weight': [2.0, 1.7, 'kg']"), {"weights=2000.0 1700.0"});
        row("weights in LB", artisan("'temp2': [1, 2, 3, 4], 'weight': [1, 0.5, 'LB']"), {"weights=453.59237 226.796185"});
        row("weights in grams", artisan("'temp2': [1, 2, 3, 4], 'weight': [500, 430]"), {"weights=500.0 430.0"});
        // Decimal commas split each weight in two and put a number where the unit belongs.
        row("weights with decimal commas", artisan("'temp2': [1, 2, 3, 4], 'weight': [0,54, 0,46,'Kg']"),
            {"weights=0.0 0.0", "warnings=무게 단위 0을(를) 알 수 없어 무게를 읽지 않았습니다"});
        // Both weights are dropped and not taken as grams, since a wrong weight would go unnoticed
        // where a missing one is seen.
        row("weights in an unknown unit", artisan("'temp2': [1, 2, 3, 4], 'weight': [500, 430, 'st']"),
            {"weights=0.0 0.0", "warnings=무게 단위 'st'을(를) 알 수 없어 무게를 읽지 않았습니다"});
        // The type number names the control, and the value is turned into a percentage by (value -
        // 1) * 10: 5.0 gives 40, 2.0 gives 10, 3.0 gives 20 and 6.5 gives 55. Type 4 stands for no
        // control, so its event is absent from the result.
        row("special events of each type",
            artisan("'temp2': [1, 2, 3, 4], 'specialevents': [0, 1, 2, 3, 3], 'specialeventstype': [0, 1, 2, 3, 4], "
                    "'specialeventsvalue': [5.0, 2.0, 3.0, 6.5, 9.0]"),
            {"controls=air@0=40.0/legacy_unknown drum@1=10.0/legacy_unknown damper@2=20.0/legacy_unknown "
             "heat@3=55.0/legacy_unknown"});
        // 12.0 would be 110 % and None is no number, so both events are skipped. 0.0 would be -10
        // % but reads as 0, and 11.0 is exactly 100. The warning lists the skipped types in the
        // order of their numbers, Air before Burner, although the burner event comes first in the
        // file.
        row("special event values beyond 0-100 %",
            artisan("'temp2': [1, 2, 3, 4], 'specialevents': [0, 1, 2, 3], 'specialeventstype': [3, 3, 0, 1], "
                    "'specialeventsvalue': [12.0, 0.0, None, 11.0]"),
            {"controls=heat@1=0.0/legacy_unknown drum@3=100.0/legacy_unknown",
             "warnings=제어값으로 읽을 수 없는 특수 이벤트를 건너뛰었습니다: 'Air', 'Burner'"});
        // Row 7 lies past the four samples and -1 before them, so both events are dropped. 2.9 is
        // cut to row 2, not rounded up to 3.
        row("special event index out of range",
            artisan("'temp2': [1, 2, 3, 4], 'specialevents': [7, -1, 2.9], 'specialeventstype': [3, 3, 3], "
                    "'specialeventsvalue': [2.0, 2.0, 2.0]"),
            {"controls=heat@2=10.0/legacy_unknown"});
        // The name decides before the readings do: 200 to 230 would pass as temperatures, but a
        // burner channel is none. Leaving it out is normal and gives no warning.
        row("burner channel ignored", artisan("'temp2': [1, 2, 3, 4], 'extraname1': ['Burner%'], 'extratemp1': [[200, 210, 220, 230]]"),
            {"aux=none", "warnings="});
        // The auxiliary channel follows the unit of the file, so 212 becomes 100 and 248 becomes
        // 120. The gap marker is recognised in the raw value and stays a gap.
        row("exhaust in fahrenheit",
            artisan("'mode': 'F', 'temp2': [300, 310, 320, 330], 'extraname1': ['Exhaust'], 'extratemp1': [[212, 230, -1, 248]]"),
            {"aux=100.00 110.00 nan 120.00", "aux_label=Exhaust", "warnings="});
        // With no name to go by, readings from 20 to 95 might just as well be percentages, so the
        // channel is left out. The next row has readings up to 180, which no percentage reaches,
        // and gets a default label.
        row("unnamed percent-like ignored", artisan("'temp2': [1, 2, 3, 4], 'extratemp1': [[20, 50, 80, 95]]"), {"aux=none", "warnings="});
        row("unnamed hot channel read", artisan("'temp2': [1, 2, 3, 4], 'extratemp1': [[120, 150, 170, 180]]"),
            {"aux=120.00 150.00 170.00 180.00", "aux_label=보조 온도"});
        // Another length than the samples: matched by time, within half the sampling interval.
        row("channel on its own clock",
            artisan("'temp2': [1, 2, 3, 4], 'extraname1': ['temp3'], 'extratimex': [[0.4, 2.5, 2.6, 9.0, 10.0]], "
                    "'extratemp1': [[120, 150, 170, 180, 190]]"),
            {"aux=120.00 nan 150.00 170.00"});
        // Three times for four values cannot be paired up. In a foreign file that costs only the
        // extra channel: the label and the main curves are still read and a warning says what is
        // missing. A native file with the same damage in its own channel is refused, as the
        // refusal table shows.
        row("damaged aux channel",
            artisan("'temp2': [1, 2, 3, 4], 'extraname1': ['ET2'], 'extratimex': [[0.0, 1.0, 2.0]], 'extratemp1': [[120, 150, 170, 180]]"),
            {"aux=none", "aux_label=ET2", "warnings=보조 곡선을 읽지 못했습니다", "bt=1.00 2.00 3.00 4.00"});
        row("aux times backwards",
            artisan("'temp2': [1, 2, 3, 4], 'extratimex': [[0.0, 2.0, 1.0, 3.0]], 'extratemp1': [[120, 150, 170, 180]]"),
            {"aux=none", "warnings=보조 곡선을 읽지 못했습니다"});
        // '123' is not an id, so one is derived from the text. The row pins its exact value,
        // because any change to how the mapping is spelled before hashing would show here. In the
        // row after it, a well-formed id is kept as it stands, capitals and dashes included.
        row("bad uuid", artisan("'temp2': [1, 2, 3, 4], 'roastUUID': '123'"), {"roast_id=c758f9fb54ca5e909b6521f903760fb9"});
        row("dashed upper uuid", artisan("'temp2': [1, 2, 3, 4], 'roastUUID': 'ABCDEF01-2345-6789-ABCD-EF0123456789'"),
            {"roast_id=ABCDEF01-2345-6789-ABCD-EF0123456789"});
        row("no epoch", "{'timex': [0, 1], 'temp2': [150, 151]}", {"epoch_missing=yes"});
        // Only the first channel is a candidate, and it is a burner, so there is no auxiliary
        // curve although an Exhaust channel follows. The carried temperatures are still converted:
        // 392 becomes 200.0 and 212 becomes 100.0. The -1 and the text 'x' stay as written, and so
        // do the burner and fan channels, whose numbers are no temperatures.
        row("further fahrenheit channels converted",
            artisan("'mode': 'F', 'temp2': [300, 310, 320, 330], 'extraname1': ['Burner%', 'Inlet'], 'extraname2': ['Exhaust', 'Fan'], "
                    "'extraNoneTempHint1': [True, False], "
                    "'extratemp1': [[50, 60, 70, 80], [392, 410, -1, 'x']], 'extratemp2': [[212, 230, 248, 266], [10, 20, 30, 40]], "
                    "'extratimex': [[0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0]]"),
            {"aux=none", "unknown.extratemp1=[[50, 60, 70, 80], [200.0, 210.0, -1, 'x']]",
             "unknown.extratemp2=[[100.0, 110.0, 120.0, 130.0], [10, 20, 30, 40]]"});
        // The limit is two days, 172800 s. An offset beyond it is replaced by 0 and reported, so
        // the log stays readable. The next row goes one second past the limit on the negative
        // side, in a native file.
        row("offset beyond two days", artisan("'temp2': [1, 2, 3, 4], 'roasttzoffset': 99999999999"),
            {"tz=0", "warnings=roasttzoffset 값이 이틀을 넘어 시간대를 UTC로 읽었습니다"});
        row("native offset beyond two days",
            "{'timex': [0, 1], 'temp2': [1, 2], 'roasttzoffset': -172801, 'torvela': {}}",
            {"tz=0", "warnings=roasttzoffset 값이 이틀을 넘어 시간대를 UTC로 읽었습니다"});
        // A native file stores the offset with its final sign. The date and time here would fit an
        // offset of 0, and 32400 wins all the same, because in a file with the product block they
        // are not used to work the offset out.
        row("native offset kept as stored", "{'timex': [0, 1], 'temp2': [1, 2], 'roastepoch': 1700000000, "
            "'roasttzoffset': 32400, 'roastisodate': '2023-11-14', 'roasttime': '22:13:20', 'torvela': {}}",
            {"tz=32400", "warnings="});
        // This is a second roastepoch entry after the one every such text starts with. The value
        // is too large even when taken as milliseconds, so the log is read without a time and not
        // refused.
        row("epoch unusable even in milliseconds", artisan("'temp2': [1, 2, 3, 4], 'roastepoch': 1e300"),
            {"epoch_missing=yes", "warnings=roastepoch 값을 읽을 수 없어 로스팅 시각을 모릅니다"});
        // The time is one second off the epoch, which would make an offset of 1 s. That is not
        // accepted as a time zone, so the stored -3600 is used; it counts seconds west of UTC and
        // therefore becomes 3600.
        row("date and time that disagree", artisan("'temp2': [1, 2, 3, 4], 'roasttzoffset': -3600, "
            "'roastisodate': '2020-09-13', 'roasttime': '12:26:41'"), {"tz=3600"});
        row("unknown keys in order", artisan("'zeta': 1, 'temp2': [1, 2, 3, 4], 'alpha': [2], 'color_system': 'Agtron'"),
            {"unknown=zeta,alpha,color_system"});
        // The local date and time give the offset only when they name a real moment; otherwise the
        // stored offset (west of UTC) does.
        row("local time on a leap day", "{'timex': [0, 1], 'temp2': [1, 2], 'roastepoch': 1709164800, "
            "'roasttzoffset': 3600, 'roastisodate': '2024-02-29', 'roasttime': '09:00:00'}", {"tz=32400", "warnings="});
        // The epoch is 13 hours before its zero point, that is 11:00 UTC on the day before. A
        // local time of 20:00 on that day gives 9 hours, 32400 s. Division that rounds towards
        // zero would go wrong for such negative values.
        row("local time before 1970", "{'timex': [0, 1], 'temp2': [1, 2], 'roastepoch': -46800, "
            "'roasttzoffset': 3600, 'roastisodate': '1969-12-31', 'roasttime': '20:00:00'}", {"tz=32400"});
        // The epoch is midnight UTC on the leap day, so 05:30:00 gives 19800 s. A calendar that
        // treats every century year as common would refuse this date and fall back to -3600.
        row("leap day of a year divisible by 400", "{'timex': [0, 1], 'temp2': [1, 2], 'roastepoch': 13574563200, "
            "'roasttzoffset': 3600, 'roastisodate': '2400-02-29', 'roasttime': '05:30:00'}", {"tz=19800"});
        row("local time with blanks", "{'timex': [0, 1], 'temp2': [1, 2], 'roastepoch': 1709164800, "
            "'roasttzoffset': 3600, 'roastisodate': ' 2024-02-29', 'roasttime': '09:00:00 '}", {"tz=32400"});
        // The counterpart of the year divisible by 400: this century year has no leap day, so the
        // date names no real moment. It must not roll over into the first of March; the stored
        // 3600 is used with its sign turned. The two rows after it do the same for a month and a
        // minute out of range.
        row("no leap day in a century year", "{'timex': [0, 1], 'temp2': [1, 2], 'roastepoch': 4107542400, "
            "'roasttzoffset': 3600, 'roastisodate': '2100-02-29', 'roasttime': '09:00:00'}", {"tz=-3600"});
        row("no thirteenth month", "{'timex': [0, 1], 'temp2': [1, 2], 'roastepoch': 1709164800, "
            "'roasttzoffset': 3600, 'roastisodate': '2024-13-01', 'roasttime': '09:00:00'}", {"tz=-3600"});
        row("no sixtieth minute", "{'timex': [0, 1], 'temp2': [1, 2], 'roastepoch': 1709164800, "
            "'roasttzoffset': 3600, 'roastisodate': '2024-02-29', 'roasttime': '08:60:00'}", {"tz=-3600"});
        // Artisan's scale times ten, rounded half to even as Python rounds, less ten.
        row("special event values between steps",
            artisan("'temp2': [1, 2, 3, 4], 'specialevents': [0, 1, 2, 3], 'specialeventstype': [3, 3, 3, 3], "
                    "'specialeventsvalue': [6.25, 2.05, 7.75, 6.35]"),
            {"controls=heat@0=52.0/legacy_unknown heat@1=10.0/legacy_unknown heat@2=68.0/legacy_unknown "
             "heat@3=54.0/legacy_unknown"});
        // The mode is compared as it stands, without trimming, so 'F ' is some other mode. It
        // still counts as a stated mode, which is why readings of 300 and more do not lead to a
        // conversion.
        row("mode F with a blank is celsius", artisan("'mode': 'F ', 'temp2': [300, 310, 320, 330]"),
            {"bt=300.00 310.00 320.00 330.00"});
        row("mode in full-width letters is celsius", artisan("'mode': '\uff26', 'temp2': [300, 310, 320, 330]"),
            {"bt=300.00 310.00 320.00 330.00"});
        // Dropping row 0 moves the rest down by one. CHARGE on the dropped row goes to the next
        // kept one, now index 0, while rows 2 and 3 become 1 and 2. The heat changes move in the
        // same way, from 0 and 3 to 0 and 2.
        row("first time unusable",
            "{'timex': [None, 0, 1, 2], 'temp2': [100, 101, 102, 103], 'timeindex': [0, 2, 3, 0, 0, 0, 0, 0], "
            "'specialevents': [0, 3], 'specialeventstype': [3, 3], 'specialeventsvalue': [2.0, 3.0]}",
            {"timex=0.00 1.00 2.00", "bt=101.00 102.00 103.00", "events=CHARGE=0 DRY_END=1 FCs=2",
             "controls=heat@0=10.0/legacy_unknown heat@2=20.0/legacy_unknown"});
    }
    void import_table() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, checks);
        const RoastLog log = from_alog(loads(text.toStdString()));
        for (const QString& check : checks) {
            // Only the first equals sign separates name and value. The expected part may hold more
            // of them, as in events=CHARGE=0 DRY_END=2, so everything after the first is taken
            // whole.
            const QString name = check.section('=', 0, 0);
            const QString expected = check.section('=', 1);
            QCOMPARE(field(log, name), expected);
        }
    }

    // The message column is a prefix, not the full text. Rows with the bare "format error"
    // beginning pin only that the file is refused in that way, and leave the detail after the
    // colon free to change.
    void refused_content_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        auto row = [](const char* n, QByteArray t, const char* m) { QTest::newRow(n) << t << QString::fromUtf8(m); };
        row("no bt", "{'timex': [0, 1]}", "BT(temp2) 데이터가 없습니다");
        // The BT series must have as many values as there are times, neither more nor fewer. temp1
        // is treated more mildly: a short one is filled with gaps, and only one longer than the
        // times, as in the next row, is refused, since its last values would belong to no sample.
        row("length mismatch", "{'timex': [0, 1, 2], 'temp2': [1, 2]}", "timex(3)와 temp2(2) 길이가 다릅니다");
        row("series too long", "{'timex': [0, 1, 2], 'temp2': [1, 2, 3], 'temp1': [1, 2, 3, 4]}", "temp1(4)가 timex(3)보다 깁니다");
        row("no usable time", "{'timex': ['a', None, nan], 'temp2': [1, 2, 3]}", "유효한 시간 샘플이 없습니다");
        // -1 and None are both gaps, so this series has the right length and yet not one reading.
        row("no finite bt", "{'timex': [0, 1], 'temp2': [-1, None]}", "BT 값이 하나도 없습니다");
        row("timeindex not a list", "{'timex': [0, 1], 'temp2': [1, 2], 'timeindex': 5}", "로그 형식 오류: ");
        row("bad timeindex entry", "{'timex': [0, 1], 'temp2': [1, 2], 'timeindex': ['x']}", "로그 형식 오류: ");
        row("product block a list", "{'timex': [0, 1], 'temp2': [1, 2], 'torvela': [1]}", "로그 형식 오류: ");
        row("unknown control word", "{'timex': [0, 1], 'temp2': [1, 2], 'torvela': {'controls': [{'index': 0, 'control': 'gas', 'value': 1}]}}",
            "로그 형식 오류: ");
        row("control entry not a mapping", "{'timex': [0, 1], 'temp2': [1, 2], 'torvela': {'controls': [3]}}", "로그 형식 오류: ");
        row("extra curves a list", "{'timex': [0, 1], 'temp2': [1, 2], 'torvela': {'extra_curves': [1]}}", "로그 형식 오류: ");
        row("weight a number", "{'timex': [0, 1], 'temp2': [1, 2], 'weight': 5}", "로그 형식 오류: ");
        row("series a mapping", "{'timex': [0, 1], 'temp2': [1, 2], 'temp1': {'a': 1}}", "로그 형식 오류: ");
        row("epoch not a number", "{'timex': [0, 1], 'temp2': [1, 2], 'roastepoch': 'noon'}", "로그 형식 오류: ");
        // JSON words are accepted in a foreign file but not in a native one, which is a dict
        // literal by definition. The refusal comes while the text is parsed, which is why the
        // message differs from those around it.
        row("json words in a native file", "{'timex': [0, 1], 'temp2': [1, 2], 'title': null, 'torvela': {}}",
            "dict 리터럴로 읽을 수 없습니다: names are not accepted: 'null'");
        // Here the product block claims the channel as the log's own, and damage to it refuses the
        // whole file. The same mismatch in a foreign file only costs the curve and gives a
        // warning.
        row("native aux lengths", "{'timex': [0, 1], 'temp2': [1, 2], 'extratimex': [[0]], 'extratemp1': [[1, 2]], 'torvela': {'aux_channel': 1}}",
            "보조 온도 시간·값 길이가 다릅니다");
        row("native aux times", "{'timex': [0, 1], 'temp2': [1, 2], 'extratimex': [[1, 0]], 'extratemp1': [[1, 2]], 'torvela': {'aux_channel': 1}}",
            "보조 온도 시간이 유효하지 않습니다");
        row("bad control origin", "{'timex': [0, 1], 'temp2': [1, 2], 'torvela': {'controls': [{'index': 0, 'control': 'heat', 'value': 1, 'origin': 'x'}]}}",
            "제어 출처/전송 상태가 잘못됐습니다");
    }
    void refused_content() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        // Parsing and conversion stand in one try block because either may refuse a row. Every
        // refusal has to come as AlogFormatError: another exception type would escape the handler
        // and fail the test. The English fallback is the same whatever the cause.
        try {
            from_alog(loads(text.toStdString()));
            QFAIL("accepted");
        } catch (const AlogFormatError& e) {
            QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
            QCOMPARE(e.fallback(), QStringLiteral("The roast log could not be read."));
        }
    }

    // The same file always reads with the same id, and different files with different ids.
    void stable_id_for_files_without_uuid() {
        QTemporaryDir dir;
        const auto a = to_path(dir.path()) / "a.alog";
        const auto b = to_path(dir.path()) / "b.alog";
        // The two files differ in a single reading and carry the same unusable id. If the bad text
        // 'bad' were kept as the id, both files would share it.
        write_file_atomic(a, "{'timex': [0, 1], 'temp2': [150, 151], 'roastUUID': 'bad'}");
        write_file_atomic(b, "{'timex': [0, 1], 'temp2': [150, 152], 'roastUUID': 'bad'}");
        const QString first = read_log(a).roast_id;
        QVERIFY(is_valid_roast_id(first));
        QCOMPARE(first.size(), 32);
        QCOMPARE(read_log(a).roast_id, first);
        QVERIFY(read_log(b).roast_id != first);
        const Json m = loads("{'timex': [0, 1], 'temp2': [150, 151]}");
        // Guards against an id with something random or time-dependent in it: the same mapping
        // read twice in one process must agree as well as a file read twice.
        QCOMPARE(from_alog(m).roast_id, from_alog(m).roast_id);

        // The path and the parsed text give the same id, also with a byte-order mark and blanks.
        const auto c = to_path(dir.path()) / "c.alog";
        // Line breaks and blanks are part of the text but not of the mapping. The id must ignore
        // them, and the file is given a byte-order mark that the text passed to loads does not
        // have.
        const std::string text = "{'timex': [0, 1],\n  'temp2': [150, 151]}\n";
        write_file_atomic(c, "\xEF\xBB\xBF" + text);
        QCOMPARE(read_log(c).roast_id, from_alog(loads(text)).roast_id);
        QCOMPARE(read_log(c).roast_id, from_alog(m).roast_id);
    }

    // Every way in reaches the same derived id: the path, a mapping alone (its text written
    // again) and a mapping with the text it was parsed from (as the archive and the cloud call it).
    void derived_id_is_the_same_on_every_path_data() {
        QTest::addColumn<QByteArray>("text");
        auto row = [](const char* name, const char* body) {
            // No row names an id, so each read has to derive one. The three fixed values come
            // first and the body varies what follows, which confines a difference between the ways
            // of reading to the spelling under test.
            QTest::newRow(name) << QByteArray("{'timex': [0, 1, 2], 'temp2': [150.5, 151.25, 152.0], ") + body + "}";
        };
        row("own layout", "'temp1': [200.12345678901234, -0.30000000000000004, 1e-05]");
        row("longer spellings than repr", "'temp1': [200.123456789012340, 0.10000000000000000555, 1.5E+2]");
        // More digits than needed, or fewer than the value would take: 0.29999999999999999 is the
        // same double as 0.3, and 9007199254740993.0 cannot be held and becomes ...992.0. An id
        // built from the digits in the file would differ from one built from the parsed values.
        row("seventeen digits not the shortest", "'temp1': [0.29999999999999999, 150.12345678901233, 9007199254740993.0]");
        row("reals out of the fixed range", "'temp1': [1.2345678901234567e-05, 12345678901234567.0, 1e16]");
        // A sign may stand apart from its number, and blanks and a line break surround the commas.
        // All of that is gone once the mapping is written again, so it must not reach the id.
        row("signs and blanks", "'temp1': [- 1.2345678901234567,+2.3456789012345678 ,\n 3.5]");
        row("json words and tuples", "'temp1': (1, 2, 3), 'title': \"x\", 'a': true, 'b': null, 'c': NaN, 'd': -inf");
        // -0 as an integer is plain 0, unlike -0.0, and leading zeros and underscores vanish on
        // parsing. The id has to follow the value in each case.
        row("integers", "'temp1': [-0, 00.5, 1_000], 'roastbatchnr': 007.0");
    }
    void derived_id_is_the_same_on_every_path() {
        QFETCH(QByteArray, text);
        QTemporaryDir dir;
        const auto path = to_path(dir.path()) / "log.alog";
        write_file_atomic(path, text.toStdString());
        const QString from_path = read_log(path).roast_id;
        const std::string source = text.toStdString();
        // loads fills this while parsing, so that the id can be derived without writing the whole
        // mapping out again. It belongs to the mapping from the same call; the comparisons below
        // show that using it, leaving it out, or parsing the rewritten text all lead to the id
        // found through the path.
        CanonicalText canonical;
        const Json mapping = loads(source, canonical);
        QCOMPARE(from_alog(mapping, canonical).roast_id, from_path);
        QCOMPARE(from_alog(mapping).roast_id, from_path);
        QCOMPARE(from_alog(loads(dumps(mapping))).roast_id, from_path);
    }

    // The derived id is the version 5 UUID of the mapping's text in our fixed namespace, however
    // long the text: these ids are stored in references and must not change.
    void derived_id_is_that_of_the_text() {
        // The expected id is worked out with Qt's own UUID function and this namespace,
        // independently of the reader. Changing the namespace or the text that is hashed would
        // give every file without an id a new one.
        const QUuid ns(QStringLiteral("{6f1c9a52-3d0e-4b7a-9c41-2e8d5b7f0a13}"));
        // From 2 samples, which fit in a small buffer, up to 40000, which do not, so that hashing
        // in pieces has to agree with hashing in one go. The title holds Korean, a backslash,
        // quotes and a control character, each of which the writer has to escape or pass on in
        // exactly one way.
        for (int samples : {2, 5000, 40000}) {
            Json m = loads(R"({'timex': [0, 1], 'temp2': [150, 151], 'title': '케냐 \\ \'x\' \x01', 'roastUUID': None})");
            // These references stay valid while the loop appends, because it only grows the two
            // lists and adds no key to the mapping that holds them.
            Json& t = m["timex"];
            Json& bt = m["temp2"];
            for (int i = 2; i < samples; ++i) {
                t.push_back(i * 1.5);
                bt.push_back(150.0 + std::sin(i / 7.0));
            }
            // The text is taken after the series are complete, and it is the writer's spelling
            // that gets hashed. Id128 gives 32 hexadecimal digits without braces or dashes, the
            // form in which the reader holds a derived id.
            const std::string text = dumps(m);
            const QString expected = QUuid::createUuidV5(ns, QByteArray(text.data(), qsizetype(text.size()))).toString(QUuid::Id128);
            QCOMPARE(from_alog(m).roast_id, expected);
        }
    }

    // A file without a usable id reads with the id of its mapping whatever the text's spelling:
    // ours, Python's json.dump defaults, compact and indented as Artisan writes them, with Windows
    // line ends or non-ASCII as it stands. A text that names an id is read without the trace: its
    // id is kept, and where only a nested key or a note names one, the id is still that of the
    // mapping.
    void derived_id_is_the_same_in_every_spelling_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("mapping");
        QTest::addColumn<bool>("traced");
        for (int m = 0; m < int(spelling_mappings().size()); ++m) {
            const Json& mapping = spelling_mappings()[std::size_t(m)];
            // Mappings 1 and 3 contain a well-formed id somewhere, 0 and 2 do not. The test
            // expects a trace for the latter pair only.
            const bool names_id = m != 0 && m != 2;
            const auto [ascii, compact, indented] = artisan_layouts();
            JsonLayout one_space;
            one_space.indent = 1;
            JsonLayout four;
            four.indent = 4;
            four.compact_separators = true;
            std::string windows;
            // Only the line ends of the layout change. A line break inside a text is escaped in
            // JSON and does not appear as a raw character, so the values stay the same.
            for (char c : json_dumps(mapping, indented)) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
            const std::vector<std::pair<const char*, std::string>> spellings = {
                {"ours", dumps(mapping)},
                {"json defaults", json_dumps(mapping, ascii)},
                {"json compact", json_dumps(mapping, compact)},
                {"json indent 2", json_dumps(mapping, indented)},
                {"json indent 1, non-ASCII as it stands", json_dumps(mapping, one_space)},
                {"json indent 4, compact", json_dumps(mapping, four)},
                {"json indent 2, windows line ends", windows}};
            // The mapping travels as its number, and the test looks it up again. The row name
            // combines number and spelling, so a failure tells at once which pair is affected.
            for (const auto& [name, text] : spellings)
                QTest::newRow(qPrintable(QStringLiteral("mapping %1, %2").arg(m).arg(QString::fromUtf8(name))))
                    << QByteArray::fromStdString(text) << m << !names_id;
        }
    }
    void derived_id_is_the_same_in_every_spelling() {
        QFETCH(QByteArray, text);
        QFETCH(int, mapping);
        QFETCH(bool, traced);
        const Json& m = spelling_mappings()[std::size_t(mapping)];
        // The reference is the id of the mapping that never went through a text. Each spelling is
        // then read from a file and from memory and has to reach it.
        const QString expected = from_alog(m).roast_id;
        QTemporaryDir dir;
        const auto path = to_path(dir.path()) / "log.alog";
        write_file_atomic(path, text.toStdString());
        QCOMPARE(read_log(path).roast_id, expected);
        const std::string source = text.toStdString();
        CanonicalText canonical;
        const Json parsed = loads(source, canonical);
        // Pins the choice itself and not just its result: a text that names an id goes without the
        // trace, and the id has to come out right by the other route.
        QCOMPARE(canonical.traced, traced);
        QCOMPARE(from_alog(parsed, canonical).roast_id, expected);
        // Traced all the same, the text is the writer's.
        std::string fed;
        // Asking for the trace regardless must give the same mapping. The pieces it delivers,
        // joined in order, are then compared with the writer's text, so a difference shows the
        // text where it goes wrong, which two unequal ids could not.
        QVERIFY(loads(source, canonical, Trace::always) == parsed);
        QVERIFY(canonical.feed([&](std::string_view piece) { fed.append(piece); }));
        QVERIFY(fed == dumps(m));
    }

    // Derived ids are stored in references and the archive: the ids of these files, id-less, in
    // each spelling, read through a reused reader as the archive and the cloud read them, are the
    // ids they have always had.
    void derived_ids_stay_as_stored_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("id");
        // The keys are row names: fixture file names, or the names given to the built mappings
        // below. These values are the reference, so a failing row means that the reader or the
        // writer's spelling has changed, not that the table is out of date.
        const std::map<std::string, const char*> ids = {
            {"artisan-epoch-ms.alog", "c5d30876048f556f8fa279cf1f7a0bf3"},
            {"artisan-etypes-renamed.alog", "95087589487b5f88a5bb38fdcd31fed6"},
            {"artisan-etypes-synonyms.alog", "8b3420b67b7c5429a61b4ef15b6251d6"},
            {"artisan-event-past-end.alog", "e66a888d26cc53e4864fa03aac89e7e4"},
            {"artisan-fahrenheit-hints.alog", "16faa70e72ad50f4ba1d4bd394019d22"},
            {"artisan-json-form.alog", "0390f0bdddb55408b225dd1a57e83ccb"},
            {"artisan-utc+9.alog", "2ae98c2fcb045d8cbdd0cf8b0c957126"},
            {"artisan-utc-5-offset-only.alog", "c6879139a1bd573bb112caa121a64e74"},
            {"artisan-utc-5-summer.alog", "f0f99777ad325da488c894bd28d909d9"},
            {"artisan-utc-5.alog", "f22cb799afd051da8b772d87e38c1327"},
            {"golden as Artisan", "7cb39d9afaa15e19982266cf6db02f1a"},
            {"long runs", "034586e355185ab2b400315cd67a1d97"},
            {"values", "235df47928b9544ca06d3bd3534f37df"},
        };
        // Long runs of numbers, short and of 17 digits, past the reader's room of 16 KB.
        Json long_run = spelling_mappings()[0];
        for (const char* key : {"timex", "temp1", "temp2"}) {
            Json& series = long_run[key];
            series = Json::array();
            // Every fifth number needs many digits, such as 150.71428571428572 for i = 5, and the
            // others have at most one decimal, 150.1 for i = 1. The mix makes a reader switch
            // between its ways of handling short and long numbers within one run.
            for (int i = 0; i < 6000; ++i) series.push_back(i % 5 == 0 ? 150.0 + i / 7.0 : std::round(1500.0 + i) / 10.0);
        }
        std::vector<std::pair<std::string, Json>> mappings = {{"golden as Artisan", spelling_mappings()[0]},
                                                              {"values", spelling_mappings()[2]},
                                                              {"long runs", long_run}};
        for (const auto& entry : std::filesystem::directory_iterator(source_root() / "tests" / "logfile" / "fixtures")) {
            if (!entry.path().filename().string().starts_with("artisan-")) continue;
            Json m = loads(read_file(entry.path()));
            // Artisan files normally have an id of their own. Without this step the row would
            // compare that stored id and never derive one.
            m.erase("roastUUID");
            mappings.emplace_back(entry.path().filename().string(), std::move(m));
        }
        const auto [ascii, compact, indented] = artisan_layouts();
        const char* const spellings[] = {"ours", "json defaults", "json compact", "json indent 2"};
        for (const auto& [name, m] : mappings) {
            const std::string texts[] = {dumps(m), json_dumps(m, ascii), json_dumps(m, compact), json_dumps(m, indented)};
            // A fixture with no entry in the table gets an empty expected id, which no read
            // produces. Adding an artisan- file therefore fails here until its id is recorded.
            const auto known = ids.find(name);
            // The texts and their names are two arrays in the same order, and 4 is the length of
            // both. A new spelling has to be added to each and counted here.
            for (int i = 0; i < 4; ++i)
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QString::fromStdString(name), QString::fromUtf8(spellings[i]))))
                    << QByteArray::fromStdString(texts[i]) << (known == ids.end() ? QString() : QString::fromUtf8(known->second));
        }
    }
    void derived_ids_stay_as_stored() {
        QFETCH(QByteArray, text);
        QFETCH(QString, id);
        // Static, so one reader serves all rows in turn. Whatever it keeps from a long text must
        // not change the id of the short one after it.
        static LogReader reader;
        QCOMPARE(reader.read_text(text.toStdString()).roast_id, id);
    }

    // The second of two equal times is dropped, so old row 3 becomes row 2, and the status that
    // stood on it moves along with its time of 2.0. The status on the dropped row itself is
    // discarded and not moved to a neighbour, unlike an event. Index 9 is past the end, True is no
    // index although it equals 1, and 7 is no entry at all; none of these refuses the file.
    void device_status_rows() {
        const QByteArray text =
            "{'timex': [0, 1, 1, 2], 'temp2': [1, 2, 3, 4], 'torvela': {'device_status': ["
            "{'index': 1, 't': 1.0, 'connection_id': 'c', 'fields': {'heater': '1'}}, "
            "{'index': 2, 't': 1.0, 'connection_id': 'c', 'fields': {'heater': '0'}}, "
            "{'index': 3, 't': 2.0, 'connection_id': 'c', 'fields': {'mode': '05'}}, "
            "{'index': 9, 'fields': {}}, {'index': True, 'fields': {}}, {'index': 0, 'fields': {'a': 1}}, 7]}}";
        const RoastLog log = from_alog(loads(text.toStdString()));
        QCOMPARE(QString::fromStdString(dumps(log.device_status)),
                 QStringLiteral("[{'index': 1, 't': 1.0, 'connection_id': 'c', 'fields': {'heater': '1'}}, "
                                "{'index': 2, 't': 2.0, 'connection_id': 'c', 'fields': {'mode': '05'}}]"));
    }

    // Inputs that once broke the reader or the write -> read -> write stability.
    // The text read in memory, its mapping consumed, is the log of the two calls: the same id
    // (derived where the file has none), the same carried keys and warnings.
    void text_in_memory_reads_as_loads_and_from_alog() {
        int seen = 0;
        for (const auto& entry : std::filesystem::directory_iterator(source_root() / "tests" / "logfile" / "fixtures")) {
            const std::string text = read_file(entry.path());
            std::optional<RoastLog> expected;
            // Some fixtures are there to be refused. For those the in-memory reader has to refuse
            // too, and the loop goes on, so they do not count as seen.
            try {
                expected = from_alog(loads(text));
            } catch (const AlogFormatError&) {
                QVERIFY_THROWS_EXCEPTION(AlogFormatError, log_from_text(text));
                continue;
            }
            ++seen;
            const RoastLog log = log_from_text(text);
            // Equality of two logs does not take in the import warnings: elsewhere a native copy
            // without warnings equals the log that had them. They are therefore compared on their
            // own below, as are the id and the carried keys, whose text shows what differs.
            QVERIFY2(log == *expected, entry.path().filename().c_str());
            QCOMPARE(log.roast_id, expected->roast_id);
            QCOMPARE(log.import_warnings, expected->import_warnings);
            QCOMPARE(QString::fromStdString(dumps(log.unknown)), QString::fromStdString(dumps(expected->unknown)));
        }
        // Without this, a wrong or empty directory would let the test pass with nothing compared.
        QVERIFY(seen > 10);
    }

    // The text read in memory skips what the reader never looks at and keeps the reader's own keys
    // apart; shapes it does not read that way (a repeated key, no trace for the id) and every error
    // go the full way. Either way: the log, the id, the carried keys and the warnings of the full
    // read, or its error.
    void text_in_memory_agrees_with_the_full_read_data() {
        QTest::addColumn<QByteArray>("text");
        const char* series = "'timex': [0.0, 1.0, 2.0], 'temp2': [150.0, 151.0, 152.5]";
        // Places entries on either side of the fixed series, because order matters to a reader
        // that takes keys as they come: a key can be repeated before or after its twin, and the
        // comma is added only where something follows. A row states no result of its own; what the
        // full read makes of the text is the expectation, be it a log or an error.
        const auto row = [&](const char* name, const std::string& before, const std::string& after = {}) {
            QTest::newRow(name) << QByteArray::fromStdString("{" + before + (before.empty() ? "" : ", ") + series
                                                             + (after.empty() ? "" : ", ") + after + "}");
        };
        row("plain", "");
        row("a repeated own key", "'timex': [5.0, 6.0, 7.0]");
        row("a repeated own key, with an id", "'roastUUID': '0123456789abcdef0123456789abcdef', 'title': 'a'", "'title': 'b'");
        row("a repeated carried key", "'zz': 1, 'extradevices': [33]", "'zz': [2, 'x']");
        row("a repeated skipped key", "'version': '1'", "'version': '2', 'recording_version': 'x'");
        row("skipped values of every kind", "'version': ('1', '가', u'b'), 'specialeventsStrings': ['a\\n', \"b\"]",
            "'default_etypes': [True, None, nan, -inf, 1_0, 0x], 'batch_pos': {'a': {'b': [1, (2,)]}}");
        // A value nobody looks at must still be well formed. If skipping it only counted brackets,
        // this text would be read in memory and refused by the full read.
        row("a syntax error in a skipped value", "'version': [1,, 2]");
        row("a list as a key in a skipped value", "'default_etypes_set': {(1, 2): 3}");
        row("a set in a skipped value", "'batch_number': {1, 2}");
        row("computed not a mapping", "'computed': [1, 2]");
        // Of the computed block only TP_idx matters to the log. A repeated one tests which of the
        // two counts, and the row after it hides entries of that name in nested values, where they
        // must not be taken for the real one.
        row("computed with a repeated TP_idx", "'computed': {'TP_idx': 0, 'x': 2, 'TP_idx': 2}");
        row("computed with TP_idx nested", "'computed': {'a': {'TP_idx': 2}, 'b': [{'TP_idx': 1}], 'TP_idx': 1}");
        row("computed with a bad TP_idx", "'computed': {'TP_idx': 'x'}");
        // A member of "computed" that is not kept is only checked where nothing is traced (with an
        // id), and traced without one.
        for (const char* number : {"1.5", "-0.25", "1.50", "1234567.123456789012345", "12345678.5", "1.", ".5", "01.5", "-0",
                                   "1.5e3", "1.5x", "1.5.2", "1.5_0", "--1.5"}) {
            // The number sits between TP_idx and another member, so misjudging where it ends would
            // also upset what follows. The list mixes valid spellings with ones like 1.5.2 and
            // --1.5. Each is tried with and without an id, since the two cases are checked
            // differently.
            const std::string computed = "'computed': {'TP_idx': 1, 'x': " + std::string(number) + ", 'y': 2.5}";
            row(qPrintable(QStringLiteral("computed holding %1").arg(QLatin1String(number))), computed);
            row(qPrintable(QStringLiteral("computed holding %1, with an id").arg(QLatin1String(number))),
                "'roastUUID': '0123456789abcdef0123456789abcdef', " + computed);
        }
        row("an id named only inside a mapping", "'computed': {'roastUUID': '0123456789abcdef0123456789abcdef'}");
        // The dict-literal form allows keys that are numbers, None or booleans, and a key joined
        // from two adjacent texts. None of them can be matched against the reader's own names by
        // comparing raw bytes.
        row("keys that are not texts", "1: 2, None: 3, 2.5: [1], True: 'x', 'a' 'b': 4");
        // 'ti' 'tle' spells title in two pieces and is followed by a plain title after the series,
        // so it is a repeated key that only shows once the pieces are joined. 'mo\x64e' is mode in
        // the same way, \x64 being the letter d.
        row("keys of every spelling", "'a\\tb': 1, u'c': 2, \"d\\u00e9\": 3, '가': 4, 'ti' 'tle': 'x', '''t''': 5, '\\x7f': 6, \"it's\": 7",
            "'title': 'y', \"roastertype\": 'z', 'mo\\x64e': 'F'");
        row("a product block", "'recording_version': 'x', 'extradevices': [33]",
            "'torvela': {'format': 1, 'tp_index': 1, 'extra_curves': {'HEAT': [1, 2, 3]}}, 'zz': 1");
        // The colour system is the writer's own only after "recording_version".
        row("a native file's key before recording_version",
            "'color_system': 'Agtron', 'recording_version': 'x', 'plus_coffee': 'c'",
            "'torvela': {'agtron': 50.0}, 'roastUUID': '0123456789abcdef0123456789abcdef'");
        row("a native file's key after recording_version", "'zz': 1, 'recording_version': 'x', 'color_system': 'Agtron'",
            "'torvela': {'agtron': 50.0}");
        // The first recording_version comes before color_system and the second after it. Which
        // side of that key color_system stands on therefore depends on which of the two is looked
        // at.
        row("a native file's keys around a repeated recording_version",
            "'zz': 1, 'recording_version': 'x', 'color_system': 'Agtron', 'recording_version': 'y'",
            "'torvela': {'agtron': 50.0}, 'roastUUID': '0123456789abcdef0123456789abcdef'");
        QTest::newRow("JSON words and escapes") << QByteArray(
            "{\"timex\": [0, 1.5], \"temp2\": [150, 151], \"default_etypes\": [true, false, null], \"batch_prefix\": \"\\u00e9\\ud83d\\ude00\","
            " \"title\": \"\\ubca4\\uce58\", \"x\": {\"y\": [1, 2,\n 3]}}");
        QTest::newRow("JSON words in a native file") << QByteArray(
            "{\"timex\": [0, 1], \"temp2\": [150, 151], \"version\": true, \"torvela\": {}}");
        // Texts of the common spellings and their edges.
        row("escapes", "'title': 'a\\nb\\t\\'c\"', \"roastertype\": \"\\u00e9\\ud83d\\ude00\\ud800x\\\\\\/\"",
            "'roastingnotes': '\\x7f\\U0001F600\\r', 'zz': ['\\u0000', \"\\b\\f\"]");
        row("numbers that repr spells otherwise",
            "'zz': [1.50, 0.000123, 0.0000123, 12345678.5, 123456789012345678, -0.0, 0.10000000000000001, 204.33037029775394,"
            " 1234567.12345678901, 99999999999999999.5, 0.0001234567890123, -7, 0, 10, -2.50]");
        // Spellings outside the common ones: exponents, integers of 19 digits, more decimals than
        // a double holds, an underscore, a detached sign, no digit before the point, and
        // hexadecimal. Copying them as they stand would not match the way the writer spells the
        // value.
        row("numbers the parser reads",
            "'zz': [1e3, 1234567890123456789, 0.1234567890123456789, 1234567.123456789012345, -0, 1_000, - 1, .5, 0x10]");
        row("constants", "'zz': [true, false, null, True, False, None, NaN, -Infinity, Infinity, nan, -inf]");
        row("texts joined, prefixed or in triple quotes", "'zz': ['a' 'b', u'c', '''d''', \"\"]");
        // \x74 is the letter t, so the first key is title and belongs to the reader. Taken by its
        // raw spelling it would be carried as unknown.
        row("a key with an escape", "'ti\\x74le': 'x', 'zz\\n': 1");
        // repr keeps the double quotes of a text that holds a single quote.
        row("single quotes in double quotes", "\"it's\": 1, 'title': \"rock 'n' roll, a long title\", 'zz': [\"'\"]");
        row("trailing commas", "'zz': [1, 2,], 'yy': {'a': 1,}");
        row("empty lists and mappings", "'zz': {}, 'yy': [], 'computed': {}, 'timeindex': []");
        // Forty entries, k0 to k39, enough to outgrow a small fixed table of carried keys. Their
        // order has to hold as well, since the dumped texts are compared.
        row("many carried keys", [] {
            std::string keys;
            for (int i = 0; i < 40; ++i) keys += (i ? ", 'k" : "'k") + std::to_string(i) + "': " + std::to_string(i);
            return keys;
        }());
        row("nested 30 deep", "'zz': " + std::string(30, '[') + std::string(30, ']'));
        // Grows to 20 KB of nearly identical numbers in one carried list, so that a single value
        // is larger than a buffer of 16 KB.
        row("a text of 20 KB", "'zz': [" + [] {
            std::string items = "0.5";
            while (items.size() < (std::size_t(20) << 10)) items += ", 204.33037029775394";
            return items;
        }() + "]");
        // Blanks stand in every place JSON permits them: around colons and commas, inside empty
        // brackets, and as tabs, Windows line ends and empty lines between items. The deep
        // indentation before -1.5 is longer than the usual one or two levels.
        QTest::newRow("blanks of every JSON layout") << QByteArray(
            "\n\t{ \"timex\" :[0.0,1.0 ,2.0],\r\n\"temp2\": [150.0,\n  151.0, 152.5] , \"computed\": {\"TP_idx\": 1, \"x\": [ ]},"
            " \"zz\": { }, \"yy\": [ 1 ,\"a\" , [2,3]],\n            \"ww\": [\n                -1.5,\n         \t 2,\n\n  3]\n}\n");
        QTest::newRow("an indented JSON file") << QByteArray(
            "{\n  \"timex\": [\n    0.0,\n    1.0\n  ],\n  \"temp2\": [\n    150.0,\n    151.0\n  ],\n"
            "  \"zz\": [\n              -1.5,\n         \t -2,\n\n  [\n                 -3]\n  ]\n}");
        QTest::newRow("a comment") << QByteArray("{'timex': [0, 1], # the times\n 'temp2': [150, 151]}");
        QTest::newRow("not a mapping") << QByteArray("[1, 2]");
        QTest::newRow("text after the mapping") << QByteArray("{'timex': [0], 'temp2': [1]} 5");
        QTest::newRow("empty") << QByteArray("{}");
        QTest::newRow("not UTF-8") << QByteArray("{'timex': [0], 'temp2': [1], 'title': '\xff'}");
        // Bytes that are not UTF-8 in every place a text can stand.
        row("not UTF-8 in a key", "'\xea\xb0' : 1");
        // These bytes encode a surrogate, which UTF-8 does not permit, although they have the
        // shape of a three-byte character. The next rows do the same with an overlong form and
        // with a code point past U+10FFFF, so a check that looks only at lead and continuation
        // bytes is not enough.
        row("not UTF-8 in a text with an escape", "'title': '\\n\xed\xa0\x80'");
        row("not UTF-8 in a carried text", "'zz': ['\xea\xb0\x80', '\xc0\xaf']");
        row("not UTF-8 in a skipped text", "'version': '\xf4\x90\x80\x80'");
        row("UTF-8 beside a bad byte outside the texts", "'title': '\xea\xb0\x80'", "'zz': 1\xff");
        // The lists alone reach the permitted depth and the mapping around them adds one more
        // level. The text is balanced, so only the depth can refuse it, even though the value is
        // one the reader skips.
        QTest::newRow("nested too deep in a skipped value")
            << QByteArray::fromStdString("{'timex': [0], 'temp2': [1], 'version': " + std::string(ALOG_MAX_DEPTH, '[')
                                         + std::string(ALOG_MAX_DEPTH, ']') + "}");
        // Carried values are kept as the text they were read from: each spelling the writer changes,
        // beside the extra-device keys the conversion reads as it goes.
        const char* carried_json =
            "\"flag\": true, \"none\": null, \"s\": \"caf\\u00e9 \\\"q\\\" \\ud83d\\ude00\", \"n\": [1.50, -0.0, 1e5, 1234567890123456789],"
            " \"deep\": {\"a\": [true, {\"b\": null}], \"c\": 2}, \"extradevices\": [25, 26], \"extraname1\": [\"Exhaust\", \"Burner\"],"
            " \"extratimex\": [[0.0, 1.0, 2.0], [0.0, 1.0, 2.0]], \"extratemp1\": [[180.5, 181.0, 181.5], [55.0, 56.0, 57.0]],"
            " \"extratemp2\": [[40.0, 41.5, 43.0], [60, 61, 62]], \"color_system\": \"Agtron\", \"tail\": []";
        QTest::newRow("carried values of a JSON recording") << QByteArray::fromStdString(
            std::string("{\"timex\": [0.0, 1.0, 2.0], \"temp2\": [150.0, 151.0, 152.5], ") + carried_json + "}");
        // The same carried entries as in the row before, now in Fahrenheit. The extra temperatures
        // have to be converted, so they cannot be passed on as the text they were read from, while
        // the entries next to them can.
        QTest::newRow("carried values of a Fahrenheit JSON recording") << QByteArray::fromStdString(
            std::string("{\"mode\": \"F\", \"timex\": [0.0, 1.0, 2.0], \"temp2\": [300.0, 302.0, 304.5], ") + carried_json + "}");
        // A native file's own auxiliary channel stands after "recording_version" among carried
        // extra-device keys; written in both forms (JSON words beside the product block send the
        // JSON one the full way).
        {
            // The log holds a channel of its own and also carries extra-device lists from an
            // earlier import. In the written mapping both share the same keys, and the reader must
            // separate them again: its own channel in front, the carried one behind it.
            RoastLog own = kt::test::minimal_log();
            own.aux_temp = std::vector<double>{90, 91, 92, 93, 94, 95};
            own.aux_temp_label = QStringLiteral("Inlet");
            own.unknown = Json{{"zz", Json::array({1, "x", nullptr})}, {"extradevices", Json::array({25})},
                               {"extraname1", Json::array({"Exhaust"})}, {"extratemp1", Json::array({Json::array({1, 2, 3, 4, 5, 6})})},
                               {"color_system", "Agtron"}};
            own.agtron = 55.0;
            const Json written = to_alog(own);
            QTest::newRow("a native file with its own auxiliary channel") << QByteArray::fromStdString(dumps(written));
            QTest::newRow("a native JSON file with its own auxiliary channel")
                << QByteArray::fromStdString(json_dumps(written, artisan_layouts()[2]));
        }
    }
    void text_in_memory_agrees_with_the_full_read() {
        QFETCH(QByteArray, text);
        const std::string source = text.toStdString();
        std::optional<RoastLog> expected;
        QString refusal;
        try {
            // The full read comes first and sets the expectation, either a log or the text of its
            // error. Only AlogFormatError counts as a refusal; anything else thrown by either way
            // of reading fails the test.
            expected = from_alog(loads(source));
        } catch (const AlogFormatError& e) {
            refusal = QString::fromUtf8(e.what());
        }
        std::optional<RoastLog> log;
        QString error;
        try {
            log = log_from_text(source);
        } catch (const AlogFormatError& e) {
            error = QString::fromUtf8(e.what());
        }
        // The error texts are compared before the logs: they are both empty when both reads
        // succeed, and must match to the letter when both fail. After that the test can return
        // early if there is no log to compare.
        QCOMPARE(error, refusal);
        QCOMPARE(log.has_value(), expected.has_value());
        if (!log) return;
        QVERIFY(*log == *expected);
        QCOMPARE(log->roast_id, expected->roast_id);
        QCOMPARE(log->import_warnings, expected->import_warnings);
        QCOMPARE(QString::fromStdString(dumps(log->unknown)), QString::fromStdString(dumps(expected->unknown)));
        // The turning point is the one event that comes from the computed block, which the
        // in-memory reader does not read in full. It is checked by name so that a mistake there is
        // easy to spot.
        QCOMPARE(log->event_index(RoastEvent::TP), expected->event_index(RoastEvent::TP));
        // Written back, carried keys and all: the same bytes.
        QCOMPARE(QString::fromStdString(dumps(to_alog(*log))), QString::fromStdString(dumps(to_alog(*expected))));
    }

    // Carried keys read in memory are kept as their text until asked for; a copy changed is the
    // copy's own, and the log it came from still holds, and writes, what the file gave.
    void carried_keys_kept_as_text_act_as_the_mapping() {
        const std::string text = "{\"timex\": [0.0, 1.0, 2.0], \"temp2\": [150.0, 151.0, 152.5], \"zz\": [true, \"a\"], \"yy\": {\"b\": 1.50}}";
        const RoastLog log = log_from_text(text);
        const RoastLog full = from_alog(loads(text));
        // The copy is made before the carried keys of the original have been looked at, which is
        // the moment when both could still refer to the same text. Changing and erasing entries in
        // the copy must then leave the original with both keys.
        RoastLog copy = log;
        copy.unknown["zz"] = 5;
        copy.unknown.tree().erase("yy");
        QCOMPARE(QString::fromStdString(dumps(copy.unknown)), QStringLiteral("{'zz': 5}"));
        // The text comes back in the writer's spelling: true as True, and 1.50 as 1.5.
        QCOMPARE(QString::fromStdString(dumps(log.unknown)), QStringLiteral("{'zz': [True, 'a'], 'yy': {'b': 1.5}}"));
        QVERIFY(log == full);
        QVERIFY(!(copy == full));
        QCOMPARE(QString::fromStdString(dumps(to_alog(log))), QString::fromStdString(dumps(to_alog(full))));
        // Asked for as the mapping, then copied: the copies stay apart all the same.
        RoastLog later = log;
        QVERIFY(later.unknown.contains("yy"));
        later.unknown["yy"]["b"] = 2;
        QCOMPARE(QString::fromStdString(dumps(log.unknown["yy"])), QStringLiteral("{'b': 1.5}"));
    }

    // A reused reader keeps the room of one file's values for the next: nothing of them may show.
    void a_read_keeps_nothing_of_the_one_before() {
        LogReader reader;
        // Sets as many fields as possible, from title and weights to events, temp1 and a
        // Fahrenheit mode, so that anything left over has something to show. The second text has
        // none of them.
        const RoastLog first = reader.read_text("{'timex': [0.0, 1.0, 2.0], 'temp2': [150.0, 151.0, 152.5], 'temp1': [1, 2, 3],"
                                             " 'mode': 'F', 'title': 'first roast of the day', 'weight': [100, 90, 'g'],"
                                             " 'timeindex': [0, 1, 0, 0, 0, 0, 2, 0], 'computed': {'TP_idx': 1}}");
        QCOMPARE(first.title, QStringLiteral("first roast of the day"));
        const std::string second = "{'timex': [5.0, 6.0], 'temp2': [100.0, 101.0]}";
        // A refused text in between leaves nothing behind either.
        QVERIFY_THROWS_EXCEPTION(AlogFormatError, reader.read_text("{'timex': [0.0, 1.0], 'temp2': [150.0, 151.0], 'zz': [1,"));
        const RoastLog log = reader.read_text(second);
        QVERIFY(log == from_alog(loads(second)));
        QVERIFY(log.title.isEmpty());
        // Without temp1 the series is still as long as the times and consists of gaps. Readings
        // left from the first file, or its three samples, would show here, just as 100.0 would be
        // converted if its mode had stuck.
        QVERIFY(log.et.size() == 2 && std::isnan(log.et[0]));
        QVERIFY(log.events.empty());
        QCOMPARE(log.weight_in_g, 0.0);
    }

    void fuzz_regressions() {
        int seen = 0;
        for (const auto& entry : std::filesystem::directory_iterator(source_root() / "tests" / "logfile" / "fixtures")) {
            if (entry.path().filename().string().rfind("fuzz-", 0) != 0) continue;
            ++seen;
            const std::string text = read_file(entry.path());
            // A finding may be refused, and the handler below accepts that silently. One that
            // reads has to survive the whole circle: same number of samples, and the second write
            // equal to the first. The first write is compared with the second and not with the
            // fixture, whose spelling is not the writer's.
            try {
                const RoastLog log = from_alog(loads(text));
                const std::string written = dumps(to_alog(log));
                const RoastLog back = from_alog(loads(written));
                QCOMPARE(back.sample_count(), log.sample_count());
                QCOMPARE(QString::fromStdString(dumps(to_alog(back))), QString::fromStdString(written));
            } catch (const AlogFormatError&) {
            }
        }
        QVERIFY(seen > 0);
    }

    // The computed block is of the times as written: a write read back writes the same bytes
    // where the difference of two rounded times is not the rounded difference of the times.
    void write_read_write_is_a_fixed_point_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("computed");   // entries of the first write's block
        // Builds the file from doubles through py_repr, so the text holds exactly the times given
        // and no rounding happens on the way in. The slots string is the timeindex list as it
        // stands in the file.
        const auto add = [](const char* name, std::vector<double> times, const char* slots, QStringList computed) {
            std::string t, bt;
            for (std::size_t i = 0; i < times.size(); ++i) {
                t += (i ? ", " : "") + py_repr(times[i]);
                bt += (i ? ", " : "") + py_repr(150.0 + double(i));
            }
            QTest::newRow(name) << QByteArray::fromStdString("{'timex': [" + t + "], 'temp2': [" + bt + "], 'timeindex': ["
                                                             + slots + "], 'roastepoch': 1600000000}")
                                << computed;
        };
        // 21.256 and 221.287 written: 200.031, where the times held give 200.032.
        add("two samples, charge and dry end", {21.2555, 221.2875}, "0, 1, 0, 0, 0, 0, 0, 0",
            {"DRY_time=200.031", "dryphasetime=200.031"});
        // Times are written to the millisecond, and the phases are taken from those. CHARGE is at
        // 60.0 and DRY_END at 181.234, which gives 121.234; FCs at 420.567 gives 239.333 for the
        // phase from DRY_END, and DROP at 541.0 gives 481.0 from CHARGE. Taking the differences
        // first and rounding afterwards could end a millisecond away.
        add("every phase after a later charge", {0.4996, 60.0004, 181.2345, 420.5675, 540.9995, 720.0015},
            "1, 2, 3, 0, 0, 0, 4, 5",
            {"DRY_time=121.234", "FCs_time=360.567", "DROP_time=481.0", "COOL_time=660.001", "midphasetime=239.333",
             "finishphasetime=120.433", "coolphasetime=179.001"});
        // With no CHARGE the first time is the origin. It is written as 10.001 and the others as
        // 15.002 and 200.222, hence 5.001 and 190.221, and 185.22 between the two events.
        add("no charge: from the first time", {10.0005, 15.0015, 200.2225}, "-1, 1, 2, 0, 0, 0, 0, 0",
            {"DRY_time=5.001", "FCs_time=190.221", "midphasetime=185.22"});
        // Times under half a millisecond apart are written as they are, and so is the block's source.
        add("times written as they are", {0.0, 0.0002, 100.00049}, "0, 2, 0, 0, 0, 0, 0, 0", {"DRY_time=100.0"});
    }
    void write_read_write_is_a_fixed_point() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, computed);
        const RoastLog log = from_alog(loads(text.toStdString()));
        const Json first = to_alog(log);
        // The block of the first write is checked entry by entry, then the text is read and
        // written again. Without the first part, a block that is wrong in the same way both times
        // would pass as stable.
        for (const QString& entry : computed) {
            const std::string key = entry.section('=', 0, 0).toStdString();
            QVERIFY2(first["computed"].contains(key), key.c_str());
            QCOMPARE(QString::fromStdString(dumps(first["computed"][key])), entry.section('=', 1));
        }
        const std::string written = dumps(first);
        const RoastLog back = from_alog(loads(written));
        QCOMPARE(QString::fromStdString(dumps(to_alog(back))), QString::fromStdString(written));
    }

    // Every fixture and every seed of the reader's fuzz target writes a file that reads back to the
    // same bytes (but for the fuzz findings the reader refuses).
    void every_file_writes_a_fixed_point() {
        int read = 0;
        // The seeds are used besides the fixtures, so a text added for the fuzz target is covered
        // here with no further step.
        for (const auto& folder : {source_root() / "tests" / "logfile" / "fixtures", source_root() / "tools" / "fuzz" / "fuzz_read_log" / "seeds"}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                RoastLog log;
                try {
                    log = read_log(entry.path());
                } catch (const AlogFormatError& e) {
                    // A refusal is fine only for a file named as a fuzz finding. Any other fixture
                    // or seed that stops being readable fails with its name and the message.
                    QVERIFY2(name.rfind("fuzz-", 0) == 0, qPrintable(QString::fromStdString(name) + ": " + e.message()));
                    continue;
                }
                ++read;
                const std::string written = dumps(to_alog(log));
                const RoastLog back = from_alog(loads(written));
                QVERIFY2(dumps(to_alog(back)) == written, name.c_str());
            }
        }
        QVERIFY(read >= 10);
    }

    // Artisan's -1 is a raw value: cold Fahrenheit readings are readings, -1 °F and below are gaps.
    void cold_fahrenheit_readings_are_kept() {
        // Gaps are recognised before the conversion. 30 °F is -1.11 °C, which would fall under the
        // -1 rule if that were applied to the converted value; as it is, the raw 30 is above -1
        // and stays a reading. -0.5 is kept for the same reason and becomes -18.06, while -1 and
        // -2 are gaps.
        const QByteArray text = artisan("'mode': 'F', 'temp2': [212, 30, -1, 34], 'temp1': [-0.5, -2, 0, 32]");
        const RoastLog log = from_alog(loads(text.toStdString()));
        QCOMPARE(field(log, "bt"), QStringLiteral("100.00 -1.11 nan 1.11"));
        QCOMPARE(field(log, "et"), QStringLiteral("-18.06 nan -17.78 0.00"));
    }

    void metadata_sanitized_on_read() {
        const QByteArray text =
            "{'timex': [0, 1], 'temp2': [1, 2], 'torvela': {'field_settings': {'driver': 'modbus', "
            "'params': {'host': 'roaster.local', 'port': 502, 'timeout': 1.5}, 'password': 'hunter2'}, "
            "'cloud_machine_id': 'NOT-AN-ID', 'catalog_id': 'Giesen', 'catalog_revision': 3, 'traits_hash': 'abc'}}";
        // The filters have to work on reading as well as on writing, since a file may have come
        // from elsewhere. The searches go over the dumped text, so a host or password moved to
        // another key would still be found, and the timeout shows that the settings were not
        // simply emptied.
        const RoastLog log = from_alog(loads(text.toStdString()));
        const std::string dumped = dumps(log.field_settings);
        QVERIFY(dumped.find("roaster.local") == std::string::npos);
        QVERIFY(dumped.find("hunter2") == std::string::npos);
        QCOMPARE(log.field_settings["params"]["timeout"].get<double>(), 1.5);
        // None of the four identifiers has the required form, and each is dropped without refusing
        // the file. The revision 3 is well formed but has no valid catalogue id to belong to.
        QVERIFY(!log.cloud_machine_id && !log.catalog_id && !log.catalog_revision && !log.traits_hash);
    }
};
KT_TEST_CLASS(NativeFileTest)

namespace {

// Foreign files whose every curve, device entry and gap must survive read -> write -> read: one
// row per kind of loss, each also read in its JSON-form twin.
struct FidelityFixture {
    // Doubles as the name of the table row, so it should be unique within the list.
    const char* name;
    std::string text;
    QStringList checks;   // field=value, on the read log and on its re-read native copy
};

// A 5 s file whose extra device is stamped 1.25 s after each sample; samplinginterval says 2 s.
std::string offset_clock_file(QString& expected_aux) {
    std::string timex, ext, values, bt;
    QStringList aux;
    // Row i is stamped 5i s and the device 1.25 s later. Half of the stated 2 s interval is only 1
    // s, so pairing readings within that distance would lose every one of them. The expected
    // series has them all, 80.75 for row 1 for example, except row 40, where -1 marks a real gap
    // that must not be filled from its neighbours.
    for (int i = 0; i < 167; ++i) {
        const std::string sep = i ? ", " : "";
        const double v = 80.0 + 0.75 * i;
        timex += sep + py_repr(5.0 * i);
        ext += sep + py_repr(5.0 * i + 1.25);
        bt += sep + py_repr(150.0 + i);
        values += sep + (i == 40 ? std::string("-1") : py_repr(v));
        aux << (i == 40 ? QStringLiteral("nan") : QString::fromStdString(py_fixed(v, 2)));
    }
    // Handed back together with the text because both come from the same loop, which keeps the 167
    // expected values in step with the file.
    expected_aux = aux.join(' ');
    return "{'mode': 'C', 'samplinginterval': 2.0, 'roastepoch': 1600000000, 'timex': [" + timex + "], 'temp2': [" + bt
        + "], 'extradevices': [25], 'extraname1': ['Exhaust'], 'extraname2': ['Inlet'], 'extratimex': [[" + ext
        + "]], 'extratemp1': [[" + values + "]], 'extratemp2': [[" + values + "]]}";
}

const std::vector<FidelityFixture>& fidelity_fixtures() {
    static const std::vector<FidelityFixture> rows = [] {
        // Filled by the call on the next line, which has to run before the list below is built,
        // since one of its checks is put together from this text.
        QString offset_aux;
        const std::string offset = offset_clock_file(offset_aux);
        return std::vector<FidelityFixture>{
            {"device 0 with two channels",
             "{'timex': [0.0, 1.0, 2.0, 3.0], 'samplinginterval': 1.0, 'roastepoch': 1600000000, "
             "'temp2': [150, 151, 152, 153], 'extradevices': [25, 26], 'extraname1': ['ET2', 'Inlet'], "
             "'extraname2': ['Exhaust', 'Power%'], 'extratimex': [[0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0]], "
             "'extratemp1': [[120, 130, 140, 150], [300, 301, 302, 303]], 'extratemp2': [[90, 91, 92, 93], [40, 41, 42, 43]], "
             "'extraLCDvisibility1': [False, True], 'extraLCDvisibility2': [True, True], "
             "'extraCurveVisibility1': [False, True], 'extraCurveVisibility2': [True, False]}",
             {"aux=120.00 130.00 140.00 150.00", "aux_label=ET2", "warnings=",
              "written.extradevices=[25, 26]", "written.extraname1=['ET2', 'Inlet']",
              "written.extraname2=['Exhaust', 'Power%']",
              "written.extratemp1=[[120.0, 130.0, 140.0, 150.0], [300, 301, 302, 303]]",
              "written.extratemp2=[[90, 91, 92, 93], [40, 41, 42, 43]]",
              "written.extraLCDvisibility1=[False, True]", "written.extraLCDvisibility2=[True, True]",
              "written.extraCurveVisibility1=[False, True]", "written.extraCurveVisibility2=[True, False]"}},
            {"channel on an offset clock", offset,
             {"aux=" + offset_aux, "aux_label=Exhaust", "warnings=", "written.extradevices=[25]",
              "written.extraname2=['Inlet']"}},
            {"roast date missing",
             "{'timex': [0.0, 1.0], 'temp2': [150, 151], 'roastepoch': 0, 'roasttzoffset': 0}",
             {"epoch_missing=yes", "written.roastepoch=0", "written.roastisodate='1970-01-01'"}},
            {"roast date absent", "{'timex': [0.0, 1.0], 'temp2': [150, 151]}",
             {"epoch_missing=yes", "written.roastepoch=0"}},
            // 4e404 reads as infinity, which a log would write as None and read back as 1 s.
            {"sampling interval past a double",
             "{'timex': [0.0, 1.0], 'temp2': [150, 151], 'roastepoch': 1600000000, 'samplinginterval': 4e404}",
             {"written.samplinginterval=1.0"}},
            // The same for a weight: an infinite one is none, as a weight of None.
            {"weight past a double",
             "{'timex': [0.0, 1.0], 'temp2': [150, 151], 'roastepoch': 1600000000, 'weight': [1.2e69313, None, 'g']}",
             {"written.weight=[0.0, 0.0, 'g']"}},
            {"fahrenheit 30 degrees",
             "{'mode': 'F', 'timex': [0.0, 1.0, 2.0, 3.0], 'temp2': [300, 30, -1, -5], 'temp1': [30.2, 400, None, 31], "
             "'roastepoch': 1600000000}",
             {"bt=148.89 -1.11 nan nan", "et=-1.00 204.44 nan -0.56", "epoch_missing=no",
              "written.temp2=[148.88888888888889, -1.1111111111111112, -1.0, -1.0]"}},
            {"NUL in a list",
             "{'timex': [0.0, 1.0], 'temp2': [150, 151], 'roastepoch': 1600000000, 'tags': ['a\\x00b', '\\x00', 'c']}",
             {"unknown.tags=['a\\x00b', '\\x00', 'c']", "written.tags=['a\\x00b', '\\x00', 'c']"}},
            // Its JSON twin holds the emoji as the escape pair \ud83d\ude00.
            {"emoji in a note",
             "{'timex': [0.0, 1.0], 'temp2': [150, 151], 'roastepoch': 1600000000, 'roastingnotes': '향 좋음 😀 a/b'}",
             {"notes=향 좋음 😀 a/b", "written.roastingnotes='향 좋음 😀 a/b'"}},
        };
    }();
    return rows;
}

void check_fields(const RoastLog& log, const QStringList& checks) {
    // A failed QCOMPARE returns from this helper only, not from the test that called it. A caller
    // that should stop at the first wrong field has to ask for the test's state afterwards.
    for (const QString& check : checks) QCOMPARE(field(log, check.section('=', 0, 0)), check.section('=', 1));
}

} // namespace

class RoundTripFidelityTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fixtures_data() {
        // The column holds a position in the fixture list and not the fixture itself, which spares
        // registering the struct as a Qt type.
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < fidelity_fixtures().size(); ++i) QTest::newRow(fidelity_fixtures()[i].name) << int(i);
    }
    // Read, write, Python reads the written file to the same values, and the re-read log is equal.
    void fixtures() {
        QFETCH(int, row);
        const FidelityFixture& f = fidelity_fixtures()[std::size_t(row)];
        const RoastLog log = from_alog(loads(f.text));
        check_fields(log, f.checks);
        // Stops here if the import was already wrong. Going on would compare copies of a faulty
        // log and bury the first message under others.
        if (QTest::currentTestFailed()) return;

        QTemporaryDir dir;
        const auto path = to_path(dir.path()) / "copy.ktlog";
        write_log(path, log);
        const std::string written = read_file(path);
        const RoastLog back = read_log(path);
        // The same checks hold for the copy as for the import, the "written." ones included, so a
        // second write has to produce the same lists as the first.
        check_fields(back, f.checks);
        QVERIFY(back == log);
        // Whatever was worth a warning was settled at import. The native copy holds the settled
        // values and has nothing more to report.
        QVERIFY2(back.import_warnings.isEmpty(), qPrintable(back.import_warnings.join('|')));
        QCOMPARE(QString::fromStdString(dumps(to_alog(back))), QString::fromStdString(written));

        // Placed after the checks that need no Python, so that those still run on a machine
        // without it.
        if (!python_available()) QSKIP("/usr/bin/python3 is missing");
        const std::string py = run_python("import ast, json, sys\n"
                                          "print(json.dumps(ast.literal_eval(sys.stdin.read())))\n",
                                          written);
        JsonLayout ascii;
        ascii.ensure_ascii = true;
        // Python parses the written literal and prints it as JSON, and the same file goes through
        // loads and json_dumps here. Equal texts mean that both sides read equal values. Escaping
        // non-ASCII matches what Python's json.dumps does by default, and trimmed() removes the
        // line end added by print.
        QCOMPARE(QString::fromStdString(py).trimmed(), QString::fromStdString(json_dumps(loads(written), ascii)));
    }

    void json_twins_data() { fixtures_data(); }
    // The JSON form of each fixture (written by Python's json module) reads to the same log.
    void json_twins() {
        QFETCH(int, row);
        // Here the skip comes first, because the JSON text under test is itself produced by
        // Python.
        if (!python_available()) QSKIP("/usr/bin/python3 is missing");
        const FidelityFixture& f = fidelity_fixtures()[std::size_t(row)];
        const std::string json =
            run_python("import ast, json, sys\nprint(json.dumps(ast.literal_eval(sys.stdin.read()), indent=1))\n", f.text);
        QTemporaryDir dir;
        const auto literal_path = to_path(dir.path()) / "literal.alog";
        const auto json_path = to_path(dir.path()) / "json.alog";
        write_file_atomic(literal_path, f.text);
        // Both texts go through files and the same path reader, so the only difference between the
        // two logs can be the spelling. Afterwards the JSON text is also read from memory, which
        // adds the third way in.
        write_file_atomic(json_path, json);
        const RoastLog literal = read_log(literal_path);
        const RoastLog twin = read_log(json_path);
        QVERIFY(twin == literal);
        QCOMPARE(twin.roast_id, literal.roast_id);
        // Compared separately because two logs count as equal even if their warnings differ, and
        // so does the flag for a missing epoch.
        QCOMPARE(twin.import_warnings, literal.import_warnings);
        QCOMPARE(twin.roast_epoch_missing, literal.roast_epoch_missing);
        check_fields(twin, f.checks);
        const RoastLog from_text = from_alog(loads(json));
        QVERIFY(from_text == twin);
        QCOMPARE(from_text.roast_id, twin.roast_id);
    }

    // Control bytes copied from a file into a message are escaped, so what() holds all of it.
    void control_bytes_in_messages_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("shown");
        // The length is given because the literal contains a NUL, and without it the array would
        // end there. The offset counts bytes from the start of the text: the NUL stands at
        // position 14.
        QTest::newRow("raw NUL in a list") << QByteArray("{'timex': [0, \0, 1]}", 21) << QStringLiteral("'\\x00' at offset 14");
        QTest::newRow("raw control byte") << QByteArray("{'a': \x01}") << QStringLiteral("'\\x01' at offset 6");
        QTest::newRow("NUL in a curve name")
            << QByteArray("{'timex': [0, 1], 'temp2': [1, 2], 'torvela': {'extra_curves': {'a\\x00b': 5}}}")
            << QStringLiteral("a\\x00b is not a list");
        // The escape turns into a real line break once the name is parsed, and the message has to
        // turn it back into a visible form, here \x0a. The curve has three values for two times,
        // which is what gets it refused.
        QTest::newRow("line break in a curve name")
            << QByteArray("{'timex': [0, 1], 'temp2': [1, 2], 'torvela': {'extra_curves': {'a\\nb': [1, 2, 3]}}}")
            << QStringLiteral("a\\x0ab(3)가 timex(2)보다 깁니다");
    }
    void control_bytes_in_messages() {
        QFETCH(QByteArray, text);
        QFETCH(QString, shown);
        try {
            // Pointer and size are passed together, so the reader sees the bytes after a NUL. A
            // plain C string would stop short and give another error.
            from_alog(loads(std::string_view(text.constData(), std::size_t(text.size()))));
            QFAIL("accepted");
        } catch (const AlogFormatError& e) {
            const std::string what = e.what();
            // what() is a C string and ends at the first NUL, so it can equal the full message
            // only if no NUL is left in it.
            QCOMPARE(QString::fromStdString(what), e.message());
            QVERIFY2(e.message().endsWith(shown), qPrintable(e.message()));
            // The cast matters: bytes of Korean text are 0x80 and above and may be negative as a
            // plain char, in which case they would count as control bytes.
            QVERIFY(std::none_of(what.begin(), what.end(), [](char c) { return (unsigned char)c < 0x20; }));
        }
    }
};
KT_TEST_CLASS(RoundTripFidelityTest)

// Artisan files as Artisan writes them: the fields read, the warnings, and a native copy that
// reads back equal and that Python reads with the same local time.
class ArtisanImportTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One special event under a type named as real files name it: the control and percent read,
    // or the event skipped and its type named. Artisan shows -1.0 to 1.0 as 0 %.
    void special_event_values_and_types_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("controls");
        QTest::addColumn<QString>("warnings");
        struct Type {
            const char* name;
            int number;
            const char* control;   // nullptr: not a control under this name
        };
        // Name and number are judged together. Gas as type 3 is accepted as heat, while the same
        // name on type 0, the place of the air control, is not taken as any control. Pressure is
        // not one in either place.
        const Type types[] = {{"Burner", 3, "heat"}, {"Heater", 3, "heat"}, {"Gas", 3, "heat"}, {"Fan", 0, "air"},
                              {"Air", 0, "air"},     {"Gas", 0, nullptr},   {"Pressure", 3, nullptr}};
        // The middle of the scale follows (value - 1) * 10, so 5.5 gives 45.0 and 11.0 gives
        // 100.0. -1.0 would be -20 by that rule and reads as 0.0, whereas 25.0 is far past the end
        // and has no percentage.
        const std::pair<const char*, const char*> values[] = {{"0.0", "0.0"},  {"1.0", "0.0"},  {"5.5", "45.0"},
                                                              {"11.0", "100.0"}, {"-1.0", "0.0"}, {"25.0", nullptr}};
        for (const Type& t : types) {
            QStringList etypes{"'Air'", "'Drum'", "'Damper'", "'Burner'", "'--'"};
            // Only the slot under test is renamed and the others keep their usual names, so the
            // event can be judged by nothing but this name.
            etypes[t.number] = QStringLiteral("'%1'").arg(QString::fromUtf8(t.name));
            for (const auto& [value, pct] : values) {
                const QByteArray text = artisan(QStringLiteral("'temp2': [1, 2, 3, 4], 'etypes': [%1], 'specialevents': [1], "
                                                               "'specialeventstype': [%2], 'specialeventsvalue': [%3]")
                                                    .arg(etypes.join(", "))
                                                    .arg(t.number)
                                                    .arg(QString::fromUtf8(value))
                                                    .toUtf8()
                                                    .constData());
                // An event is read only if both its type and its value are usable. Each row
                // expects either one control and no warning, or no control and a warning that
                // names the type as the file spells it.
                const bool read = t.control && pct;
                QTest::addRow("%s as type %d, %s", t.name, t.number, value)
                    << text << (read ? QStringLiteral("%1@1=%2/legacy_unknown").arg(QString::fromUtf8(t.control), QString::fromUtf8(pct)) : QString())
                    << (read ? QString()
                             : QStringLiteral("제어값으로 읽을 수 없는 특수 이벤트를 건너뛰었습니다: '%1'").arg(QString::fromUtf8(t.name)));
            }
        }
    }
    void special_event_values_and_types() {
        QFETCH(QByteArray, text);
        QFETCH(QString, controls);
        QFETCH(QString, warnings);
        const RoastLog log = from_alog(loads(text.toStdString()));
        QCOMPARE(field(log, "controls"), controls);
        QCOMPARE(field(log, "warnings"), warnings);
    }

    // Six samples 5 s apart, CHARGE on row 1, DROP and a heat step on row 4; one row's time replaced
    // by an unusable one. The row is dropped and one warning names it and what moved off it, in
    // roast time from the CHARGE read.
    void unusable_time_is_named_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QByteArray>("time");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("events");
        QTest::addColumn<double>("charge_at");   // file time of the CHARGE row read
        QTest::addColumn<double>("drop_time");   // DROP measured from CHARGE
        // The start of each expected warning; the rows append the part about moved events. A bad
        // time on a plain row moves nothing by name, so there the message ends after the row
        // number.
        const QString dropped = QStringLiteral("시간을 쓸 수 없는 샘플 1개를 버렸습니다: 행 %1");
        // Three spellings per kind are needed because a repeat or a step back depends on the time
        // before it: on row 4 it must not exceed 20, and on row 1 not exceed 5. The last two
        // members say how the old place is shown: as a time where the bad value is a usable
        // number, otherwise in words.
        struct Kind {
            const char* name;
            QByteArray charge, plain, drop;   // the time written on row 1, 2 and 4
            const char* charge_old;   // from the CHARGE read, on row 2 at 15 s
            const char* drop_old;     // from CHARGE at 10 s
        };
        // Old places are rounded to the second with halves going to the even one. -2.5 seen from
        // 15 is -17.5 and shows as -0:18, -0.5 seen from 10 is -10.5 and shows as -0:10, and 18.5
        // seen from 10 is 8.5 and shows as 0:08.
        const Kind kinds[] = {
            {"None", "None", "None", "None", "시간 없음", "시간 없음"},
            {"NaN", "NaN", "nan", "NaN", "시간 없음", "시간 없음"},
            {"inf", "inf", "Infinity", "inf", "시간 없음", "시간 없음"},
            {"minus inf", "-inf", "-Infinity", "-inf", "시간 없음", "시간 없음"},
            {"negative", "-2.5", "-1", "-0.5", "-0:18", "-0:10"},
            {"text", "'x'", "'later'", "'-'", "텍스트 'x'", "텍스트 '-'"},
            {"repeat", "5.0", "10.0", "20.0", "-0:10", "0:10"},
            {"step back", "3.0", "8.0", "18.5", "-0:12", "0:08"},
        };
        for (const Kind& k : kinds) {
            // Losing row 2 shifts DROP from index 4 to 3 without changing its moment: 25 s in the
            // file, 15 s after CHARGE at 10 s. A mere shift of the index is not reported as a
            // move.
            QTest::addRow("%s on a plain row", k.name) << 2 << k.plain << dropped.arg(2) << "CHARGE=1 DROP=3" << 10.0 << 15.0;
            // CHARGE moves to the old row 2 at 15 s, which takes index 1. Every roast time is
            // counted from there, so DROP at 25 s is now 10 s and not 15 s after it, and the
            // warning says so in an additional sentence.
            QTest::addRow("%s on the CHARGE row", k.name)
                << 1 << k.charge
                << dropped.arg(1) + QStringLiteral("; 옮긴 이벤트: 투입: %1 → 0:00; 투입을 옮겨 모든 로스팅 시간이 함께 옮겨졌습니다")
                                         .arg(QString::fromUtf8(k.charge_old))
                << "CHARGE=1 DROP=3" << 15.0 << 10.0;
            // DROP and the heat step share row 4 and move together to the old row 5 at 30 s, which
            // is 20 s after CHARGE and has index 4 once the row before it is gone.
            QTest::addRow("%s on the DROP row", k.name)
                << 4 << k.drop
                << dropped.arg(4) + QStringLiteral("; 옮긴 이벤트: 배출: %1 → 0:20 · 화력(55%): %1 → 0:20").arg(QString::fromUtf8(k.drop_old))
                << "CHARGE=1 DROP=4" << 10.0 << 20.0;
        }
    }
    void unusable_time_is_named() {
        QFETCH(int, row);
        QFETCH(QByteArray, time);
        QFETCH(QString, warning);
        QFETCH(QString, events);
        QFETCH(double, charge_at);
        QFETCH(double, drop_time);
        QList<QByteArray> times{"5.0", "10.0", "15.0", "20.0", "25.0", "30.0"};
        times[row] = time;
        const QByteArray text = "{'timex': [" + times.join(", ") + "], 'temp2': [100, 101, 102, 103, 104, 105], "
                                "'timeindex': [1, 0, 0, 0, 0, 0, 4, 0], 'roastepoch': 1600000000, "
                                "'specialevents': [4], 'specialeventstype': [3], 'specialeventsvalue': [6.5]}";
        const RoastLog log = from_alog(loads(text.toStdString()));
        QCOMPARE(log.sample_count(), std::size_t(5));
        // The heat step stands on row 4 of the file. Losing an earlier row brings it to index 3;
        // losing row 4 itself sends it to the row after, which ends up as index 4.
        QCOMPARE(field(log, "controls"), QStringLiteral("heat@%1=55.0/legacy_unknown").arg(row == 4 ? 4 : 3));
        QCOMPARE(log.import_warnings, QStringList{warning});
        QCOMPARE(field(log, "events"), events);
        QCOMPARE(log.timex[std::size_t(*log.charge_index())], charge_at);
        QCOMPARE(log.event_time(RoastEvent::DROP).value_or(-1.0), drop_time);
    }

    // Dropped rows are named as runs; an event on the unusable tail moves back to the last kept
    // row, and the turning point is named like every other event.
    void dropped_rows_are_named_in_runs() {
        // Rows 0, 1 and 4 are kept. DROP on row 6 has no kept row after it and falls back to the
        // last one, 25 s; its own time of 7 is 3 s before CHARGE at 10, shown as -0:03. TP on row
        // 3 goes forward to the same row. Both end at index 2, 15 s after CHARGE.
        const RoastLog log = from_alog(loads(
            "{'timex': [5.0, 10.0, None, 'x', 25.0, nan, 7.0, None], 'temp2': [1, 2, 3, 4, 5, 6, 7, 8], "
            "'timeindex': [1, 0, 0, 0, 0, 0, 6, 0], 'computed': {'TP_idx': 3}}"));
        QCOMPARE(log.import_warnings,
                 QStringList{QStringLiteral("시간을 쓸 수 없는 샘플 5개를 버렸습니다: 행 2–3, 5–7; 옮긴 이벤트: "
                                            "배출: -0:03 → 0:15 · TP: 텍스트 'x' → 0:15")});
        QCOMPARE(field(log, "timex"), QStringLiteral("5.00 10.00 25.00"));
        QCOMPARE(field(log, "events"), QStringLiteral("CHARGE=1 TP=2 DROP=2"));
    }

    // A key that differs from one the reader looks up by a byte is someone else's key: carried
    // unchanged, in file order, and read as nothing else.
    void near_miss_keys_are_carried_data() {
        QTest::addColumn<QString>("name");
        for (const char* name : LOOKED_UP_KEYS) QTest::newRow(name) << QString::fromUtf8(name);
    }
    void near_miss_keys_are_carried() {
        QFETCH(QString, name);
        const Json base = loads(artisan("'temp2': [1, 2, 3, 4]").toStdString());
        const std::string key = name.toStdString();
        // Five neighbours of each key: one letter more, one less at either end, and the last or
        // first byte changed in its lowest bit. For mode these are modex, mod, ode, modd and lode.
        // A lookup that compares only a length, a prefix or part of the letters would mistake at
        // least one of them.
        std::vector<std::string> misses = {key + "x", key.substr(0, key.size() - 1), key.substr(1)};
        std::string last = key, first = key;
        last.back() = char(last.back() ^ 1);
        first.front() = char(first.front() ^ 1);
        misses.push_back(last);
        misses.push_back(first);
        Json m = base;
        Json carried = Json::object();
        for (const std::string& miss : misses) {
            // A neighbour that is itself a key the reader knows is left out, since it would
            // rightly be read and not carried.
            if (std::find(std::begin(LOOKED_UP_KEYS), std::end(LOOKED_UP_KEYS), miss) != std::end(LOOKED_UP_KEYS)) continue;
            m[miss] = "probe " + miss;
            carried[miss] = "probe " + miss;
        }
        RoastLog log = from_alog(m);
        const RoastLog plain = from_alog(base);
        QCOMPARE(QString::fromStdString(dumps(log.unknown)), QString::fromStdString(dumps(carried)));
        QCOMPARE(log.import_warnings, plain.import_warnings);
        // The id is derived from the whole text, the carried keys included.
        QVERIFY(log.roast_id != plain.roast_id);
        // With the carried keys and the id made equal, nothing else may differ. This catches a
        // near miss that was carried correctly but also influenced a field.
        log.unknown = plain.unknown;
        log.roast_id = plain.roast_id;
        QVERIFY(log == plain);
    }

    // Every key the reader understands, written as Artisan would, is read and none is carried.
    void known_keys_are_not_carried() {
        RoastLog log = minimal_log();
        log.coffee_code = QStringLiteral("C-1");
        log.coffee_label = QStringLiteral("Kenya");
        log.location_code = QStringLiteral("S-1");
        log.location_label = QStringLiteral("Store");
        log.schedule_id = QStringLiteral("plan-7");
        log.agtron = 62.5;
        log.agtron_ground = 70.0;
        Json m = to_alog(log);
        // Without the product block the mapping is read by the rules for foreign files, so each
        // value has to come from its ordinary key and not from the block.
        m.erase(TVL_KEY);
        for (const std::string_view key : LOOKED_UP_KEYS) {
            // Makes sure the test covers what it claims: a looked-up key the writer does not
            // produce would otherwise go untested without notice. The extra-device keys are
            // exempt, and the product key has just been erased.
            if (!key.starts_with("extra") && key != TVL_KEY) QVERIFY2(m.contains(key), key.data());
        }
        const RoastLog back = from_alog(m);
        // color_system is the one key left over. The writer adds it beside the colour values, but
        // in a foreign file it is carried like any other key the reader does not use.
        QCOMPARE(field(back, "unknown"), QStringLiteral("color_system"));
        QCOMPARE(back.coffee_code, log.coffee_code);
        QCOMPARE(back.location_label, log.location_label);
        QCOMPARE(back.schedule_id, log.schedule_id);
        QCOMPARE(back.agtron_ground, log.agtron_ground);
    }

    // Each row names a fixture file and what is expected of it, in the same name=value form as the
    // import table. The file name is also the row name.
    void artisan_files_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("checks");
        auto row = [](const char* file, QStringList c) { QTest::newRow(file) << QString::fromUtf8(file) << c; };
        row("artisan-utc+9.alog",
            {"tz=32400", "epoch=1700000000.0", "written.roastisodate='2023-11-15'", "written.roasttime='07:13:20'",
             "warnings="});
        row("artisan-utc-5.alog",
            {"tz=-18000", "written.roastisodate='2023-11-14'", "written.roasttime='20:00:00'", "warnings="});
        // Daylight saving: Artisan's offset is the standard one, the date and time are exact.
        row("artisan-utc-5-summer.alog",
            {"tz=-14400", "written.roastisodate='2023-07-22'", "written.roasttime='00:26:40'"});
        // Has no local date and time to go by, so the stored offset alone decides. The result is
        // the same as for the file that has both.
        row("artisan-utc-5-offset-only.alog",
            {"tz=-18000", "written.roastisodate='2023-11-14'", "written.roasttime='20:00:00'", "warnings="});
        // An epoch in milliseconds is recognised by its size and divided down to 1700000000. That
        // is worth a warning but does not make the epoch count as missing, and the copy is written
        // in seconds.
        row("artisan-epoch-ms.alog",
            {"epoch=1700000000.0", "tz=32400", "written.roastepoch=1700000000", "written.roasttime='07:13:20'",
             "epoch_missing=no", "warnings=roastepoch 값을 밀리초 단위로 읽었습니다"});
        // Renamed types are judged by their new names. The events whose names fit no control on
        // their number are skipped and named, and the remaining two are read as usual.
        row("artisan-etypes-renamed.alog",
            {"controls=drum@1=30.0/legacy_unknown heat@2=60.0/legacy_unknown",
             "warnings=제어값으로 읽을 수 없는 특수 이벤트를 건너뛰었습니다: 'Gas', 'IT SV', 'Heat'"});
        row("artisan-etypes-synonyms.alog",
            {"controls=air@0=40.0/legacy_unknown heat@1=55.0/legacy_unknown", "warnings="});
        // The words true and null inside a note are text and stay as they are, while the JSON
        // false outside a text becomes False.
        row("artisan-json-form.alog",
            {"title=", "et=220.00 210.50 nan 208.00", "unknown.extraLCDvisibility1=[True, False]",
             "unknown.flavors_total_correction=False", "unknown.note='true and null stay text'", "warnings="});
        // Events that point past the last sample are dropped and named in one warning. They are
        // not moved to the last row, as happens when the row exists but its time is unusable.
        row("artisan-event-past-end.alog",
            {"events=CHARGE=0 DRY_END=2 FCs=4", "warnings=마지막 샘플 뒤를 가리키는 이벤트를 버렸습니다: 배출 · 냉각 끝 · TP"});
        // The hints decide: an unnamed cool channel is a temperature, a hot one marked by Artisan is not.
        row("artisan-fahrenheit-hints.alog",
            {"bt=200.00 120.00 110.00 115.00", "aux=25.00 30.00 35.00 40.00",
             "unknown.extratemp2=[[20.0, 25.0, 30.0, 35.0], [220.0, 240.0, 260.0, 280.0]]",
             "written.extratemp1=[[25.0, 30.0, 35.0, 40.0], [40.0, 50.0, 60.0, 70.0]]", "written.mode='C'", "warnings="});
    }
    void artisan_files() {
        QFETCH(QString, file);
        QFETCH(QStringList, checks);
        const RoastLog log = read_log(fixture(file.toUtf8().constData()));
        for (const QString& check : checks) {
            const QString name = check.section('=', 0, 0);
            QCOMPARE(field(log, name), check.section('=', 1));
        }

        QTemporaryDir dir;
        const auto path = to_path(dir.path()) / "imported.ktlog";
        write_log(path, log);
        const RoastLog back = read_log(path);
        // Checks that the copy is stable before anything is compared with the import, so a later
        // difference cannot come from the second write.
        QCOMPARE(QString::fromStdString(dumps(to_alog(back))), QString::fromStdString(read_file(path)));
        RoastLog expected = log;
        // The first entry of each carried extra-device list now describes the log's own channel.
        if (log.aux_temp) expected.unknown = back.unknown;
        // The import's warnings are not part of this comparison. The next line checks separately
        // that the copy gives none of its own.
        QVERIFY(back == expected);
        QVERIFY2(back.import_warnings.isEmpty(), qPrintable(back.import_warnings.join('|')));

        if (!python_available()) QSKIP("/usr/bin/python3 is missing");
        // Works out the local time from the epoch and the offset by Python's own calendar and
        // prints it above the date and time stored in the file. Offset, date and time are written
        // as separate keys, and this shows that they describe the same moment.
        const std::string script = R"PY(
import ast, datetime, sys
v = ast.literal_eval(sys.stdin.read())
zone = datetime.timezone(datetime.timedelta(seconds=v['roasttzoffset']))
print(datetime.datetime.fromtimestamp(v['roastepoch'], zone).strftime('%Y-%m-%d %H:%M:%S'))
print(v['roastisodate'], v['roasttime'])
)PY";
        const QStringList lines = QString::fromStdString(run_python(script, read_file(path))).trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[1], lines[0]);
    }
};
KT_TEST_CLASS(ArtisanImportTest)

#include "tst_ktlog.moc"
