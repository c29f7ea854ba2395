/*
 * Checks how roaster profiles are read from JSON, migrated, refused and written back. A test
 * usually patches a valid base profile, writes it to a temporary directory and calls load_profile,
 * then looks at the resulting data, the connection status or the error text. Some call
 * RoasterProfile::from_dict directly, as loading from a file applies extra rules to files of an
 * older schema. The profile library works through a process-wide set of hooks, which the classes
 * here install before a test and empty after it.
 */
#include "roaster_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include "core/atomic_file.h"
#include "core/text_util.h"
#include "roasters/profile_file.h"
#include "support/test_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;
using kt::test::profile_error;
using kt::test::base_profile_json;
using kt::test::fixtures_dir;
using kt::test::make_profile;
using kt::test::patched;

namespace {

// The bytes travel as a std::string with its length, so the zero bytes in UTF-16 and UTF-32 text
// do not cut the content short.
void write_bytes(const std::filesystem::path& p, const std::string& bytes) { write_file_atomic(p, bytes); }

// Replaces the fixtures' placeholders by values computed from the connection.
Json resolve_placeholders(const Json& v, const Json& conn) {
    // The connection goes through from_dict before it is fingerprinted, so the value belongs to
    // the connection as loaded and not to the raw JSON of the fixture.
    if (v == "<fingerprint>") {
        Json input = base_profile_json();
        input["connection"] = conn;
        return recipe_fingerprint(RoasterProfile::from_dict(input).connection());
    }
    if (v == "<connection>") return conn; // the loaded connection with its defaults
    // Stands for a stored snapshot older than this signal. Building it from the current traits
    // keeps the fixture valid when other defaults change.
    if (v == "<direct traits without AUX_TEMP>") {
        Json tree = resolve_traits("direct").to_dict();
        tree["signals"].erase("AUX_TEMP");
        return tree;
    }
    // Rebuilds objects member by member in their original order. Lists are returned as they are,
    // so a placeholder inside a list would stay plain text.
    if (v.is_object()) {
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = resolve_placeholders(it.value(), conn);
        return out;
    }
    return v;
}

using kt::test::HookScope;
using kt::test::stand_in_hooks;

} // namespace

// Covers what happens to older and newer files on loading: the migrated members, the connection
// status, the charge repair, unknown keys, the link to the catalog and the folder of presets.
class ProfileMigrationTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init and cleanup around each data row, but calls the _data functions outside
    // them. Code that builds rows therefore must not count on these hooks.
    void init() { set_profile_hooks(stand_in_hooks()); }
    void cleanup() { set_profile_hooks({}); }

    void fixtures_data() {
        QTest::addColumn<QString>("file");
        QDir dir(path_text(fixtures_dir() / "migration"));
        const auto names = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        // A wrong or empty folder would give a test without fixture rows and nothing to fail. The
        // lower bound turns that into an error, and new fixtures can still be added freely.
        QVERIFY(names.size() >= 12);
        for (const QString& name : names) QTest::newRow(qPrintable(name)) << dir.filePath(name);
    }
    void fixtures() {
        QFETCH(QString, file);
        // A fixture holds the input profile and the expected members, and optionally a status and
        // a table of traits. Each trait entry is a pair: the value first, then the source.
        Json row = json_parse(read_file(to_path(file)));
        const Json conn = row["input"]["connection"];
        Json input = resolve_placeholders(row["input"], conn);
        QTemporaryDir tmp;
        auto path = kt::test::temp_path(tmp) / "fixture.json";
        write_bytes(path, json_pretty(input));
        RoasterProfile p = load_profile(path);
        Json out = p.to_dict();
        // Input placeholders were filled from the connection as written in the fixture; the
        // expected ones use the connection after loading, because to_dict writes it with its
        // defaults filled in.
        Json expect = resolve_placeholders(row["expect"], connection_dict(p.connection()));
        for (auto it = expect.begin(); it != expect.end(); ++it) {
            // Only the members named by the fixture are compared. The presence check comes first
            // because operator[] on a mutable Json adds a missing key as null, which would alter
            // the output that is saved and compared later.
            QVERIFY2(out.contains(it.key()), it.key().c_str());
            const Json& got = out[it.key()];
            // json_equivalent treats 1 and 1.0 as equal, so the number kind is compared
            // separately. This reaches only a member that is itself a number; numbers nested in
            // objects or lists are compared by value alone.
            bool same_kind = got.is_number_integer() == it->is_number_integer() && got.is_number_float() == it->is_number_float();
            QVERIFY2(json_equivalent(got, it.value()) && same_kind,
                     (it.key() + ": " + json_dumps(out[it.key()]) + " != " + json_dumps(it.value())).c_str());
        }
        if (row.contains("status")) QCOMPARE(p.connection_status(), qs(row["status"].get<std::string>()));
        if (row.contains("traits"))
            for (auto it = row["traits"].begin(); it != row["traits"].end(); ++it) {
                KT_COMPARE_JSON(p.traits().value(it.key()), (*it)[0]);
                QCOMPARE(p.traits().source(it.key()), (*it)[1].get<std::string>());
            }
        // Every load writes the schema-2 key order, and reading it back changes nothing.
        std::vector<std::string> keys;
        for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
        QCOMPARE(keys, profile_file_keys());
        // Saves over the migrated input and loads it again. The second load sees a current file,
        // so a migration step that applied twice would show up as a difference. The status is
        // compared separately, as it is worked out from the loaded profile.
        save_profile(path, p);
        RoasterProfile again = load_profile(path);
        KT_COMPARE_JSON(again.to_dict(), out);
        QCOMPARE(again.connection_status(), p.connection_status());
    }

    // A file without "schema_version" earns the legacy tested state only when it is shaped like schema 1.
    void legacy_tested_state_needs_a_schema1_shape() {
        QTemporaryDir tmp;
        auto path = kt::test::temp_path(tmp) / "old.json";
        // Removes the schema version and both records of a connection test. What is left could be
        // a file from before such tests existed, and it counts as tested on that ground alone.
        const Json old = patched(base_profile_json(), {{"schema_version", "__delete__"}, {"connection_tested_at", "__delete__"},
                                                       {"connection_tested_fingerprint", "__delete__"}});
        write_bytes(path, json_dumps(old));
        {
            kt::test::LogCapture log;
            QCOMPARE(load_profile(path).connection_status(), QStringLiteral("연결 확인됨"));
            QVERIFY(log.contains(LogLevel::INFO, "predates connection tests"));
        }
        // One of these members is enough to show that a newer program wrote the file. The tested
        // state is then withheld, and the warning names the member that decided it.
        for (const char* member : {"control_capabilities", "field_defaults", "traits_snapshot", "legacy_measurement_verified"}) {
            Json newer = old;
            // Only the presence of the member counts: an empty object or a false is enough.
            // Comparing with a std::string compares the characters; two char pointers would be
            // compared by address.
            newer[member] = member == std::string("legacy_measurement_verified") ? Json(false) : Json::object();
            write_bytes(path, json_dumps(newer));
            kt::test::LogCapture log;
            QCOMPARE(load_profile(path).connection_status(), QStringLiteral("연결 시험 전"));
            QVERIFY2(log.contains(LogLevel::WARNING, std::string("holds ") + member), member);
        }
    }

    void legacy_sampling_bounds() {
        // 0.05 lies below both ranges, so the refusal alone would not show which rule was used;
        // the text does. load_profile applies 0.1–10 to a file without a schema version, and
        // from_dict on the same JSON applies the traits' 0.5–5.
        Json input = patched(base_profile_json(), {{"schema_version", "__delete__"}, {"sampling_interval", 0.05}});
        QTemporaryDir tmp;
        auto path = kt::test::temp_path(tmp) / "old.json";
        write_bytes(path, json_dumps(input));
        QCOMPARE(profile_error([&] { (void)load_profile(path); }),
                 QStringLiteral("기존 샘플 간격(초)은 0.1–10 범위여야 합니다: 0.05"));
        // Without legacy sampling (a preset or a form) the traits' range applies.
        QCOMPARE(profile_error([&] { (void)RoasterProfile::from_dict(input); }),
                 QStringLiteral("샘플 간격(초)은 0.5–5 범위여야 합니다: 0.05"));
    }

    void null_test_time_is_untested() {
        Json input = patched(base_profile_json(), {{"schema_version", 1}});
        // With the fingerprint gone, the null time is the only trace of a connection test. That
        // trace makes the profile untested, and once it is erased too the same profile counts as
        // confirmed.
        input.erase("connection_tested_fingerprint");
        input["connection_tested_at"] = nullptr; // present, so not a pre-test file
        QCOMPARE(RoasterProfile::from_dict(input).connection_status(), QStringLiteral("연결 시험 전"));
        input.erase("connection_tested_at");
        QCOMPARE(RoasterProfile::from_dict(input).connection_status(), QStringLiteral("연결 확인됨"));
    }

    void ceroffee_charge_is_kept_on_newer_files() {
        Json cer = json_parse(R"({"driver": "ceroffee", "params": {"host": "127.0.0.1"}, "channels": [{"signal": "BT"}]})");
        // A complete snapshot in which the charge temperature is the class default's number but
        // comes from the manufacturer. The source is what protects it from the repair.
        Json manufacturer = resolve_traits(
            "direct", json_parse(R"({"plan": {"baseline": {"charge_temp": {"value": 200.0, "source": "manufacturer"}}}})")).to_dict();
        // The patch merges into the base connection: driver and host are replaced, other params of
        // the base remain, and the channel list is replaced as a whole.
        Json input = patched(base_profile_json(), {{"connection", cer}, {"catalog_revision", 4}, {"catalog_id", "ceroffee-crf-800"},
                                                   {"traits_snapshot", manufacturer}, {"baseline", {{"charge_temp", 200}}}});
        RoasterProfile p = RoasterProfile::from_dict(input);
        QCOMPARE(p.data().baseline.charge_temp, 200.0);
        QCOMPARE(p.traits().source("plan.baseline.charge_temp"), std::string("manufacturer"));
        // Class-default traits repair the charge even on revision 4.
        input.erase("traits_snapshot");
        // The input still asks for a baseline charge of 200. Without the snapshot the traits fall
        // back to the class default, so the repair applies and the profile ends up with 170.0.
        QCOMPARE(RoasterProfile::from_dict(input).data().baseline.charge_temp, 170.0);
        // Non-CEROFFEE roasters keep their reference charge.
        QCOMPARE(make_profile(Json{{"maillard_bt_c", 150}, {"maillard_ref_charge_c", 200}}).data().maillard_ref_charge_c, 200.0);
    }

    void unknown_key_survives_before_schema_version() {
        Json input = base_profile_json();
        // Starts from an empty object because Json keeps insertion order: the unknown key has to
        // come before everything else in the file. The base members follow it.
        Json withExtra = Json::object();
        withExtra["zz_future"] = Json{{"nested", {1, 2.0, "셋"}}};
        for (auto it = input.begin(); it != input.end(); ++it) withExtra[it.key()] = it.value();
        // Appended at the end of the input but expected second in the saved file. Keys outside the
        // current schema are written ahead of schema_version, in the order in which they were
        // read.
        withExtra["builtin_source_id"] = "simulator";
        QTemporaryDir tmp;
        auto path = kt::test::temp_path(tmp) / "x.json";
        write_bytes(path, json_pretty(withExtra));
        // The argument is evaluated first, so the file has been read completely before
        // save_profile replaces it.
        save_profile(path, load_profile(path));
        std::string text = read_file(path);
        Json back = json_parse(text);
        auto it = back.begin();
        QCOMPARE(it.key(), std::string("zz_future"));
        QCOMPARE(std::next(it).key(), std::string("builtin_source_id"));
        QCOMPARE(std::next(it, 2).key(), std::string("schema_version"));
        KT_COMPARE_JSON(back["zz_future"], withExtra["zz_future"]);
        // The JSON comparison above would also accept the integer 2, so this line checks that the
        // unknown member's 2.0 was not rewritten as a whole number.
        QVERIFY(back["zz_future"]["nested"][1].is_number_float());
        // The file layout: two-space indentation, Korean as itself, one trailing line feed.
        QVERIFY(text.rfind("{\n  \"zz_future\": {\n    \"nested\": [\n      1,\n      2.0,\n      \"셋\"", 0) == 0);
        QVERIFY(text.size() > 2 && text.back() == '\n' && text[text.size() - 2] == '}');
        QVERIFY(text.find("\"recipe_snapshot\": {") != std::string::npos);
        QVERIFY(text.find("\"sensor_offsets\": {}") != std::string::npos);
    }

    void legacy_catalog_link() {
        QTemporaryDir tmp;
        auto presets = kt::test::temp_path(tmp);
        Json preset = patched(base_profile_json(), {{"id", "acme-r-5"}});
        // The preset's id has hyphens and its file name has underscores. The profile leads to this
        // file through its id, so the two have to correspond.
        write_bytes(presets / "acme_r_5.json", json_pretty(preset));
        ProfileHooks hooks = stand_in_hooks();
        // The return type is spelled out because the two returns have different types, a pair and
        // std::nullopt, from which a lambda cannot deduce one.
        hooks.catalog_link = [](const std::string& id) -> std::optional<std::pair<std::string, std::int64_t>> {
            if (id == "acme-r-5") return std::pair{std::string("acme-r5"), std::int64_t(3)};
            return std::nullopt;
        };
        // Replaces the hooks that init installed. On leaving, HookScope sets the empty set and not
        // the earlier hooks, which is fine here because only cleanup follows.
        HookScope scope(std::move(hooks));
        // Differs from the preset in schema version and name only, and neither prevents the link.
        // The linked profile takes the catalog id and revision from the hook and keeps its own
        // name.
        RoasterProfile same = RoasterProfile::from_dict(patched(preset, {{"schema_version", 1}, {"name", "내 로스터"}}));
        RoasterProfile linked = link_legacy_catalog(same, presets);
        KT_COMPARE_JSON(linked.data().catalog_id, Json("acme-r5"));
        KT_COMPARE_JSON(linked.data().catalog_revision, Json(3));
        QCOMPARE(linked.name(), QStringLiteral("내 로스터"));
        // The id still matches the preset, but the port does not. A profile that connects
        // differently is left unlinked, and its catalog id stays null.
        Json differs = patched(preset, {{"connection", {{"params", {{"port", 503}}}}}});
        RoasterProfile other = link_legacy_catalog(RoasterProfile::from_dict(differs), presets);
        QVERIFY(other.data().catalog_id.is_null());
        RoasterProfile no_preset = link_legacy_catalog(make_profile(), presets);
        QVERIFY(no_preset.data().catalog_id.is_null());
    }

    void builtin_presets_in_file_name_order() {
        QTemporaryDir tmp;
        auto presets = kt::test::temp_path(tmp);
        // The files are written in reverse order, so the sorted result cannot come from the order
        // of creation. The text file shows that other file types in the folder are passed over.
        write_bytes(presets / "b_roaster.json", json_pretty(patched(base_profile_json(), {{"id", "b-roaster"}})));
        write_bytes(presets / "a_roaster.json", json_pretty(patched(base_profile_json(), {{"id", "a-roaster"}})));
        write_bytes(presets / "notes.txt", "not a preset");
        auto list = builtin_presets(presets);
        QCOMPARE(list.size(), std::size_t(2));
        QCOMPARE(list[0].id(), std::string("a-roaster"));
        QCOMPARE(list[1].id(), std::string("b-roaster"));
        // One unreadable preset makes the whole call fail; it is not skipped. This comes after the
        // checks of the list because the broken file stays in the folder.
        write_bytes(presets / "c_roaster.json", "{\"id\": ");
        QVERIFY(profile_error([&] { (void)builtin_presets(presets); }).contains(QStringLiteral(": JSON 오류 ")));
        // A folder that does not exist gives an empty list and no error, unlike a folder holding a
        // broken file.
        QVERIFY(builtin_presets(presets / "missing").empty());
        (void)builtin_presets(); // the shipped folder reads without error
    }
};
KT_TEST_CLASS(ProfileMigrationTest)

class ProfileBadInputTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { set_profile_hooks(stand_in_hooks()); }
    void cleanup() { set_profile_hooks({}); }

    // The expected message comes in three forms. "JSON 오류" stands for a parse error, whose text
    // starts with the file path; a message ending in a colon and a space is only a prefix, for
    // details that are not fixed here; any other text has to match exactly.
    void bad_files_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // Patches the valid base profile, so a row differs from a loadable file in its one fault
        // and the message can be put down to it.
        auto base = [](const Json& patch) { return QByteArray::fromStdString(json_dumps(patched(base_profile_json(), patch))); };
        QTest::newRow("empty") << QByteArray() << "JSON 오류";
        QTest::newRow("garbage") << QByteArray("not json") << "JSON 오류";
        QTest::newRow("truncated") << base({}).left(40) << "JSON 오류";
        QTest::newRow("bad utf8") << QByteArray("{\"id\": \"\xff\xfe\xfd\"}") << "JSON 오류";
        // This is valid JSON of the wrong kind, so parsing succeeds and the profile check refuses
        // it. The message therefore carries neither the path nor the JSON prefix.
        QTest::newRow("array") << QByteArray("[1, 2]") << "프로필은 JSON 객체여야 합니다";
        QTest::newRow("text") << QByteArray("\"profile\"") << "프로필은 JSON 객체여야 합니다";
        QTest::newRow("schema 3") << base({{"schema_version", 3}}) << "지원하지 않는 프로필 schema_version입니다";
        QTest::newRow("schema text") << base({{"schema_version", "2"}}) << "지원하지 않는 프로필 schema_version입니다";
        // A boolean is not taken as the number 1, so true does not pass for schema 1. The text "2"
        // in the row before is not converted either.
        QTest::newRow("schema boolean") << base({{"schema_version", true}}) << "지원하지 않는 프로필 schema_version입니다";
        QTest::newRow("no connection") << base({{"connection", "__delete__"}}) << "프로필 형식 오류: 'connection'";
        QTest::newRow("no id") << base({{"id", "__delete__"}}) << "프로필 형식 오류: 'id'";
        QTest::newRow("no driver") << base({{"connection", {{"driver", "__delete__"}}}}) << "프로필 형식 오류: 'driver'";
        QTest::newRow("no signal") << base({{"connection", {{"channels", {Json::object()}}}}}) << "프로필 형식 오류: 'signal'";
        QTest::newRow("connection list") << base({{"connection", Json::array()}}) << "프로필 형식 오류: ";
        QTest::newRow("channels object") << base({{"connection", {{"channels", {{"BT", 1}}}}}}) << "프로필 형식 오류: ";
        QTest::newRow("channel not object") << base({{"connection", {{"channels", {1}}}}}) << "프로필 형식 오류: ";
        QTest::newRow("params list") << base({{"connection", {{"params", {1, 2}}}}}) << "프로필 형식 오류: ";
        QTest::newRow("unknown control") << base({{"connection", {{"controls", {{{"control", "fan"}}}}}}}) << "프로필 형식 오류: 'fan' is not a valid Control";
        // A refusal by the traits reaches the caller as a ProfileError with its own text kept
        // behind the profile prefix. The two snapshot rows further down show the same for stored
        // traits.
        QTest::newRow("unknown method") << base({{"method", "steam"}}) << "프로필 형식 오류: 특성 가열 방식 오류: steam";
        QTest::newRow("name number") << base({{"name", 5}}) << "프로필 형식 오류: ";
        QTest::newRow("load text") << base({{"max_load_g", "heavy"}}) << "프로필 형식 오류: ";
        QTest::newRow("load boolean") << base({{"max_load_g", true}}) << "프로필 형식 오류: ";
        // Text is accepted for this member only when it holds a whole number: " 30" is read as 30,
        // while "2.5" is refused. A real JSON number is cut instead, so 12.9 gives 12.
        QTest::newRow("wait real text") << base({{"inter_batch_wait_s", "2.5"}}) << "프로필 형식 오류: ";
        // The wait is held as a 64-bit integer and 1e300 does not fit. Converting such a double is
        // undefined in C++, so it has to be refused before the conversion.
        QTest::newRow("wait huge") << base({{"inter_batch_wait_s", 1e300}}) << "프로필 형식 오류: ";
        // The number is well formed but above the limit of 1e+06, so the range message appears
        // without the prefix for format errors.
        QTest::newRow("load out of range") << base({{"max_load_g", 2e6}}) << "최대 투입량(g)은 1–1e+06 범위여야 합니다: 2e+06";
        QTest::newRow("baseline list") << base({{"baseline", {1}}}) << "프로필 형식 오류: ";
        QTest::newRow("manual unit list") << base({{"manual_control_units", {{"air", {1}}}}}) << "프로필 형식 오류: ";
        QTest::newRow("manual unit extra") << base({{"manual_control_units", {{"air", {{"unit", "%"}, {"scale", 1}}}}}}) << "프로필 형식 오류: ";
        QTest::newRow("bad snapshot") << base({{"traits_snapshot", {{"sampling", 1}}}}) << "프로필 형식 오류: 특성은 value/source 구조여야 합니다: sampling";
        QTest::newRow("snapshot list") << base({{"traits_snapshot", {1}}}) << "프로필 형식 오류: 특성은 객체여야 합니다";
        QTest::newRow("capabilities list") << base({{"control_capabilities", {1}}}) << "프로필 형식 오류: ";
    }
    void bad_files() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        QTemporaryDir tmp;
        auto path = kt::test::temp_path(tmp) / "bad.json";
        write_bytes(path, bytes.toStdString());
        QString got = profile_error([&] { (void)load_profile(path); });
        if (message == QStringLiteral("JSON 오류"))
            QVERIFY2(got.startsWith(path_text(path) + QStringLiteral(": JSON 오류 ")) && got.size() > path_text(path).size() + 9,
                     qPrintable(got));
        else if (message.endsWith(QStringLiteral(": ")))
            QVERIFY2(got.startsWith(message) && got.size() > message.size(), qPrintable(got));
        else
            QCOMPARE(got, message);
    }

    void missing_file_is_a_file_error() {
        QTemporaryDir tmp;
        // A file that cannot be opened is reported as FileError and not wrapped in ProfileError,
        // so callers can tell a missing file from a bad one.
        QVERIFY_THROWS_EXCEPTION(FileError, load_profile(kt::test::temp_path(tmp) / "none.json"));
    }

    void text_encodings_data() {
        QTest::addColumn<QByteArray>("bytes");
        QByteArray utf8 = QByteArray::fromStdString(json_dumps(base_profile_json()));
        QString text = QString::fromUtf8(utf8);
        // Builds the bytes by hand from the UTF-16 units, so the result does not depend on the
        // byte order of the machine. For the opening brace, 0x7B, little endian gives 7B 00 and
        // big endian 00 7B.
        auto utf16 = [&](bool le, bool bom) {
            QByteArray out;
            // The length is given explicitly, so exactly the two bytes of the mark are written.
            if (bom) out += le ? QByteArray("\xff\xfe", 2) : QByteArray("\xfe\xff", 2);
            for (QChar c : text) {
                char lo = char(c.unicode() & 0xff), hi = char(c.unicode() >> 8);
                out += le ? QByteArray{&lo, 1} + QByteArray{&hi, 1} : QByteArray{&hi, 1} + QByteArray{&lo, 1};
            }
            return out;
        };
        QTest::newRow("utf-8") << utf8;
        QTest::newRow("utf-8 bom") << QByteArray("\xef\xbb\xbf") + utf8;
        QTest::newRow("utf-16le bom") << utf16(true, true);
        // Without a byte order mark the encoding has to be recognised from the zero bytes around
        // the first ASCII characters; this text begins with 00 7B.
        QTest::newRow("utf-16be") << utf16(false, false);
        QByteArray utf32;
        // toUcs4 yields whole code points, with surrogate pairs already joined. Each becomes four
        // bytes, lowest first, so the brace is written as 7B 00 00 00, again without a mark.
        for (char32_t c : text.toUcs4()) {
            char b[4] = {char(c & 0xff), char((c >> 8) & 0xff), char((c >> 16) & 0xff), char(c >> 24)};
            utf32 += QByteArray(b, 4);
        }
        QTest::newRow("utf-32le") << utf32;
    }
    void text_encodings() {
        QFETCH(QByteArray, bytes);
        QTemporaryDir tmp;
        auto path = kt::test::temp_path(tmp) / "enc.json";
        write_bytes(path, bytes.toStdString());
        // The name is Korean, so it comes back correctly only if the whole text was decoded with
        // the right encoding.
        QCOMPARE(load_profile(path).name(), QStringLiteral("시험 로스터"));
    }

    void lenient_member_forms() {
        // Loose forms that still load: numbers as text with spaces around them, a real for a whole
        // number of seconds, "yes" as true, 0 as false, and an empty list as false for the
        // control's integer flag.
        RoasterProfile p = make_profile(json_parse(R"({"max_load_g": " 1500 ", "inter_batch_wait_s": 12.9, "fc_bt_c": "200.5",
            "auto_charge_drop": "yes", "cloud_registered": 0, "connection": {"controls": [{"control": "heat", "integer": []}]}})"));
        QCOMPARE(p.data().max_load_g, 1500.0);
        // 12.9 is cut to 12, not rounded to 13.
        QCOMPARE(p.data().inter_batch_wait_s, std::int64_t(12));
        QCOMPARE(p.data().fc_bt_c, 200.5);
        QVERIFY(p.data().auto_charge_drop);
        QVERIFY(!p.data().cloud_registered);
        QVERIFY(!p.connection().controls[0].integer);
        QCOMPARE(make_profile(Json{{"inter_batch_wait_s", " 30"}}).data().inter_batch_wait_s, std::int64_t(30));
    }
};
KT_TEST_CLASS(ProfileBadInputTest)

#include "tst_profile_file.moc"
