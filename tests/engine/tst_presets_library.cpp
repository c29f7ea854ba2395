// Presets and the reference library in temporary folders: the strict file reader, ids and name
// uniqueness, ordering, path confinement and adversarial files.

#include "core/atomic_file.h"
#include "engine/roast_library.h"
#include "engine/roast_presets.h"
#include "engine_iv_fixtures.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <QtTest>
#include <fstream>

using namespace kt;
using namespace kt::test;
namespace fs = std::filesystem;

namespace {

// Default owner for presets built here. valid_dict() carries the same "r1", and a test that needs
// a second roaster passes "r2".
const QString ROASTER = QStringLiteral("r1");

// Fills in just enough for RoastPreset::create() to accept. The id is left out and create()
// supplies one, so presets saved one after another get files of their own. A bad name or roaster
// throws PresetError here, before any store sees the record.
RoastPreset preset(const QString& name, const QString& roaster = ROASTER)
{
    PresetFields f;
    f.name = name;
    f.roaster_id = roaster;
    f.roaster_name = QStringLiteral("로스터 ") + roaster;
    // for_coffee() relies on this label being the same on each preset that does not replace it.
    f.coffee_label = QStringLiteral("케냐");
    return RoastPreset::create(f);
}

// Runs fn and turns a PresetError into its message, so a test can compare text in one line. Other
// exception types pass through and fail the test.
QString preset_error(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const PresetError& e) {
        return e.message();
    }
    // A marker that no expected message equals, so a missing throw shows up as a mismatch instead
    // of looking like an empty message.
    return QStringLiteral("<no error>");
}

// Replaces the file with exactly these bytes. Binary mode matters for the cases with invalid UTF-8
// or an exact size. The temporary stream closes at the end of the statement, so the next line can
// already read the whole file.
void write_text(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// A clock that moves one minute per call, so save order is visible in the stamps.
struct Minutes {
    // Shared, not a plain int, so that copies of the returned function keep counting on the same
    // number.
    std::shared_ptr<int> n = std::make_shared<int>(0);
    PresetStore::NowFn fn()
    {
        // The lambda captures its own shared pointer, so the clock keeps working even if the
        // Minutes object is gone.
        auto c = n;
        // The count is raised after use: the first call gives 09:00, the second 09:01, the third
        // 09:02.
        return [c] { return QDateTime(QDate(2024, 5, 1), QTime(9, 0), Qt::UTC).addSecs(60 * (*c)++); };
    }
};

// A complete record that from_dict() accepts, with its stamps in whole seconds and null for the
// optional values. round_trip_and_file_form() expects to_dict() to give it back unchanged, so a
// new field in the file form has to be added here too.
Json valid_dict()
{
    return Json::parse(R"({"schema": 1, "id": "0123456789abcdef0123456789abcdef", "name": "기본", "roaster_id": "r1",
        "roaster_name": "로스터", "coffee_code": null, "coffee_label": "", "level": "medium", "load_g": 800,
        "adjust": {"charge_temp": 205}, "reference": null, "notes": "", "created_at": "2024-05-01T09:30:00Z",
        "updated_at": "2024-05-01T09:30:00Z", "last_used_at": null})");
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data supplies the rows for
// the slot of the same name without that ending.
class TestPresetRecord : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void construction()
    {
        QCOMPARE(preset(QStringLiteral("  아침 배치  ")).name(), QStringLiteral("아침 배치"));
        // Both sides of the length limit: 60 characters pass, 61 do not.
        QCOMPARE(preset(QString(60, QLatin1Char('x'))).name().size(), 60);
        QCOMPARE(preset_error([] { preset(QString(61, QLatin1Char('x'))); }), QStringLiteral("프리셋 이름은 1–60자여야 합니다"));
        // The name is trimmed before it is measured, so three spaces count as length 0 and give
        // the same message as a name that is too long.
        QCOMPARE(preset_error([] { preset(QStringLiteral("   ")); }), QStringLiteral("프리셋 이름은 1–60자여야 합니다"));
        QCOMPARE(preset_error([] { preset(QStringLiteral("a"), QStringLiteral(" ")); }),
                 QStringLiteral("프리셋에 로스터기 정보가 필요합니다"));
        // Starts from accepted fields and spoils one at a time, so each message can come from one
        // rule alone.
        PresetFields f = preset(QStringLiteral("a")).fields();
        f.load_g = 0.0;
        QCOMPARE(preset_error([&] { RoastPreset::create(f); }), QStringLiteral("투입량은 0보다 커야 합니다"));
        // NaN compares false with everything, so a check written as load_g <= 0 would let it
        // through. The rule has to be "not greater than 0".
        f.load_g = std::nan("");
        QCOMPARE(preset_error([&] { RoastPreset::create(f); }), QStringLiteral("투입량은 0보다 커야 합니다"));
        // Back to a valid load, otherwise the load message would hide the reference check that
        // follows.
        f.load_g = 800.0;
        // The three keys are present and hold text, but the file name is empty. That case has its
        // own message, apart from the one for a malformed reference.
        f.reference = Json{{"file", ""}, {"roast_id", "x"}, {"name", "n"}};
        QCOMPARE(preset_error([&] { RoastPreset::create(f); }), QStringLiteral("기준 프로파일 파일 이름이 필요합니다"));
        QVERIFY(is_preset_id(preset(QStringLiteral("a")).id()));
    }

    // Each row changes a single key of valid_dict(), so the expected error belongs to that key.
    // Rows with an empty error pin down what the reader tolerates: no schema key, and null for
    // load_g or adjust.
    void strict_read_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");   // JSON text; "<drop>" removes the key
        QTest::addColumn<QString>("error");   // empty: accepted
        QTest::newRow("valid") << "notes" << "\"메모\"" << "";
        QTest::newRow("schema missing") << "schema" << "<drop>" << "";
        QTest::newRow("schema 2") << "schema" << "2" << "지원하지 않는 프리셋 schema: 2";
        QTest::newRow("schema 0") << "schema" << "0" << "지원하지 않는 프리셋 schema: 0";
        // A boolean must not pass as the number 1. The message shows the value as True, and the
        // text value in the next row appears in single quotes, which keeps it apart from a number.
        QTest::newRow("schema true") << "schema" << "true" << "지원하지 않는 프리셋 schema: True";
        QTest::newRow("schema text") << "schema" << "\"1\"" << "지원하지 않는 프리셋 schema: '1'";
        QTest::newRow("name not text") << "name" << "5" << "필수 필드가 문자열이 아닙니다";
        QTest::newRow("level missing") << "level" << "<drop>" << "필수 필드가 문자열이 아닙니다";
        // The right length and hex digits, but ids are lower case only. Accepting both cases would
        // let two spellings name one preset.
        QTest::newRow("id upper case") << "id" << "\"0123456789ABCDEF0123456789ABCDEF\"" << "프리셋 ID 형식이 잘못됐습니다";
        QTest::newRow("id path") << "id" << "\"../x\"" << "프리셋 ID 형식이 잘못됐습니다";
        QTest::newRow("coffee_code number") << "coffee_code" << "5" << "coffee_code 형식이 잘못됐습니다";
        // As with schema, true is not accepted as the number 1.
        QTest::newRow("load_g boolean") << "load_g" << "true" << "load_g 형식이 잘못됐습니다";
        QTest::newRow("load_g negative") << "load_g" << "-1" << "load_g 형식이 잘못됐습니다";
        QTest::newRow("load_g null") << "load_g" << "null" << "";
        // The expected text is only the start of the message; what follows the colon is left open.
        QTest::newRow("adjust unknown key") << "adjust" << "{\"bogus\": 1}" << "adjust 필드 오류: ";
        QTest::newRow("adjust null") << "adjust" << "null" << "";
        QTest::newRow("reference without name") << "reference" << "{\"file\": \"a.ktlog\", \"roast_id\": \"x\"}"
                                                << "reference 형식이 잘못됐습니다";
        QTest::newRow("reference text") << "reference" << "\"a.ktlog\"" << "reference 형식이 잘못됐습니다";
        QTest::newRow("notes number") << "notes" << "3" << "notes 형식이 잘못됐습니다";
        QTest::newRow("created_at number") << "created_at" << "3" << "created_at 형식이 잘못됐습니다";
        QTest::newRow("updated_at not a date") << "updated_at" << "\"yesterday\"" << "Invalid isoformat string: 'yesterday'";
        QTest::newRow("last_used_at number") << "last_used_at" << "1" << "last_used_at 형식이 잘못됐습니다";
        QTest::newRow("unknown level") << "level" << "\"extra\"" << "'extra' is not a valid RoastLevel";
        // Well-formed JSON that breaks a rule of create(): reading a file applies the same name
        // limit as building a preset in code.
        QTest::newRow("name too long") << "name" << ("\"" + QString(61, 'n') + "\"") << "프리셋 이름은 1–60자여야 합니다";
    }
    void strict_read()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, error);
        Json d = valid_dict();
        // Dropping a key and setting it to null are separate cases: "level" may not be absent,
        // while "load_g" may be null.
        if (value == QStringLiteral("<drop>")) d.erase(key.toStdString());
        else d[key.toStdString()] = Json::parse(value.toStdString());
        const QString got = preset_error([&] { RoastPreset::from_dict(d); });
        // An accepted row must not throw at all. Otherwise a prefix match is enough, since some
        // messages go on with details.
        if (error.isEmpty()) QCOMPARE(got, QStringLiteral("<no error>"));
        else QVERIFY2(got.startsWith(error), qPrintable(got));
    }

    // Checks the record in memory first, then the bytes on disk. The form of the file is part of
    // the contract: key order, a two-space indent, Hangul written as is and a closing newline.
    void round_trip_and_file_form()
    {
        RoastPreset p = RoastPreset::from_dict(valid_dict());
        QCOMPARE(p.to_dict(), valid_dict());
        QTemporaryDir dir;
        // The "presets" folder does not exist yet, so the store has to create it by the time it
        // saves.
        PresetStore store(fs::path(dir.path().toStdString()) / "presets");
        const RoastPreset saved = store.save(p);
        const std::string text = read_file(store.dir() / (saved.id().toStdString() + ".json"));
        // rfind with position 0 can match only at the start, so this is a "starts with" test. It
        // ends before the stamps, which saving may change.
        QVERIFY(text.rfind("{\n  \"schema\": 1,\n  \"id\": \"0123456789abcdef0123456789abcdef\",\n  \"name\": \"기본\",", 0) == 0);
        // The last two bytes are the closing brace and one newline, so neither a missing nor a
        // doubled newline passes.
        QVERIFY(text.size() > 2 && text.back() == '\n' && text[text.size() - 2] == '}');
        // The search stops after 205, so both 205 and 205.0 in the file would match; the next line
        // checks the number itself.
        QVERIFY(text.find("\"adjust\": {\n    \"charge_temp\": 205") != std::string::npos);
        QCOMPARE(store.get(saved.id())->fields().adjust.charge_temp, std::optional<double>(205.0));
    }
};
KT_TEST_CLASS(TestPresetRecord)

class TestPresetStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Follows one folder through saving, use, replacement and deletion. The expected order after
    // each step puts the preset saved or used last at the front.
    void save_list_and_order()
    {
        QTemporaryDir dir;
        Minutes clock;
        // With the real clock these saves could fall within the same second and leave the order
        // undecided.
        PresetStore store(dir.path().toStdString(), clock.fn());
        const RoastPreset a = store.save(preset(QStringLiteral("A")));
        const RoastPreset b = store.save(preset(QStringLiteral("B")));
        store.save(preset(QStringLiteral("C"), QStringLiteral("r2")));
        // Joins the names in list order, so one comparison checks both which presets are listed
        // and how they are sorted.
        auto names = [](const std::vector<RoastPreset>& v) {
            QStringList out;
            for (const auto& p : v) out << p.name();
            return out.join(',');
        };
        QCOMPARE(names(store.list(ROASTER)), QStringLiteral("B,A"));
        QCOMPARE(names(store.list()), QStringLiteral("C,B,A"));
        // Use counts for the order as well as saving: A is the oldest record but moves ahead of B
        // once it is marked.
        const auto used = store.mark_used(a.id());
        QVERIFY(used && used->fields().last_used_at);
        QCOMPARE(names(store.list(ROASTER)), QStringLiteral("A,B"));
        // Replacing keeps the creation and use stamps.
        PresetFields changed = b.fields();
        changed.notes = QStringLiteral("다시");
        // Passing b's id makes this a replacement instead of a second preset. It is stamped later
        // than A's use, so B returns to the front.
        const RoastPreset b2 = store.save(RoastPreset::create(changed), b.id());
        QCOMPARE(b2.fields().created_at, b.fields().created_at);
        QVERIFY(b2.fields().updated_at > b.fields().updated_at);
        QCOMPARE(names(store.list(ROASTER)), QStringLiteral("B,A"));
        store.delete_(a.id());
        store.delete_(a.id());   // a missing file is no error
        // A well-formed id without a file gives an empty result. An exception is kept for
        // malformed ids, see ids_are_confined().
        QVERIFY(!store.get(a.id()));
        QVERIFY(!store.mark_used(a.id()));
        QVERIFY(!fs::exists(store.dir() / (a.id().toStdString() + ".json")));
        // Makes sure the folder still holds something; on an empty folder the loop below would
        // check nothing and pass.
        QCOMPARE(fs::directory_iterator(store.dir()) == fs::directory_iterator(), false);
        for (const auto& e : fs::directory_iterator(store.dir()))
            QVERIFY2(e.path().extension() == ".json", e.path().c_str());   // no temporary files left
    }

    void names_are_unique_per_roaster()
    {
        QTemporaryDir dir;
        PresetStore store(dir.path().toStdString());
        const RoastPreset a = store.save(preset(QStringLiteral("Kenya")));
        // Names are compared after trimming and without regard to case, so " KENYA " collides with
        // "Kenya".
        QCOMPARE(preset_error([&] { store.save(preset(QStringLiteral(" KENYA "))); }),
                 QStringLiteral("같은 로스터기에 같은 이름의 프리셋이 있습니다"));
        // The same name on another roaster is no conflict.
        store.save(preset(QStringLiteral("kenya"), QStringLiteral("r2")));
        PresetFields renamed = a.fields();
        renamed.name = QStringLiteral("KENYA");
        // The preset being replaced must be left out of the name check, or changing only the case
        // of its own name would be refused.
        QCOMPARE(store.save(RoastPreset::create(renamed), a.id()).name(), QStringLiteral("KENYA"));
        // A well-formed id with no file behind it: replacing must fail instead of quietly creating
        // a new preset. The name "x" is unused, so the name rule cannot be what stops it.
        QCOMPARE(preset_error([&] { store.save(preset(QStringLiteral("x")), QStringLiteral("0123456789abcdef0123456789abcdef")); }),
                 QStringLiteral("덮어쓸 프리셋을 찾을 수 없습니다"));
    }

    // An id becomes a file name, so its form is checked before any path is built from it. The ids
    // tried are a relative path, an absolute path, an empty id, and one of the right length with
    // letters outside hex.
    void ids_are_confined()
    {
        QTemporaryDir dir;
        PresetStore store(dir.path().toStdString());
        for (const QString& id : {QStringLiteral("../x"), QStringLiteral("/etc/passwd"), QString(), QString(32, 'g')}) {
            QCOMPARE(preset_error([&] { store.get(id); }), QStringLiteral("프리셋 ID 형식이 잘못됐습니다"));
            // Deleting an unknown id is no error, but a malformed one is, so the format check has
            // to come before the look for the file.
            QCOMPARE(preset_error([&] { store.delete_(id); }), QStringLiteral("프리셋 ID 형식이 잘못됐습니다"));
            QCOMPARE(preset_error([&] { (void)store.mark_used(id); }), QStringLiteral("프리셋 ID 형식이 잘못됐습니다"));
        }
        PresetFields f = preset(QStringLiteral("a")).fields();
        // A bad id can also arrive inside the record. The lambda covers both create() and save(),
        // so it does not matter which of them refuses.
        f.id = QStringLiteral("../../escape");
        QCOMPARE(preset_error([&] { store.save(RoastPreset::create(f)); }), QStringLiteral("프리셋 ID 형식이 잘못됐습니다"));
    }

    // Fills the folder with files that each fail in a different way, beside one good preset. One
    // bad file must neither stop the listing nor hide the others.
    void bad_files_are_skipped_with_a_warning()
    {
        QTemporaryDir dir, outside;
        const fs::path d = dir.path().toStdString();
        PresetStore store(d);
        const RoastPreset good = store.save(preset(QStringLiteral("good")));
        // This one is kept: the record is valid, and the list shows it under the id inside the
        // file, not under the file name.
        Json other = valid_dict();
        other["id"] = "ffffffffffffffffffffffffffffffff";
        write_text(d / "0000000000000000000000000000000a.json", json_pretty(other));   // id differs from file name
        Json schema2 = valid_dict();
        schema2["id"] = "1111111111111111111111111111111b";
        schema2["schema"] = 2;
        write_text(d / "1111111111111111111111111111111b.json", json_pretty(schema2));
        // Balanced brackets, so the text is well-formed JSON and only its depth of 5000 is
        // unusual. A reader that recurses without a limit could exhaust the stack here.
        write_text(d / "deep.json", std::string(5000, '[') + std::string(5000, ']'));
        // The byte E9 starts a longer sequence in UTF-8, but a quote follows it, so the text is
        // not valid UTF-8.
        write_text(d / "latin1.json", "{\"name\": \"caf\xE9\"}");
        // 2 << 20 is 2,097,152 characters, plus two quotes: a well-formed JSON string of about 2
        // MiB that still is not a preset.
        write_text(d / "big.json", "\"" + std::string(2 << 20, 'x') + "\"");
        write_text(d / "array.json", "[1, 2]");
        // A folder with the right extension; the listing must not fail on trying to read it.
        fs::create_directory(d / "folder.json");
        const fs::path target = fs::path(outside.path().toStdString()) / "x.json";
        Json linked = valid_dict();
        linked["id"] = "2222222222222222222222222222222c";
        write_text(target, json_pretty(linked));
        // The link has a proper id as its name and leads to a valid preset, so the only reason to
        // skip it is that it is a link out of the folder.
        fs::create_symlink(target, d / "2222222222222222222222222222222c.json");

        // Has to exist before list() runs, or the warnings are gone by the time they are checked.
        LogCapture capture;
        const auto all = store.list();
        QStringList ids;
        for (const auto& p : all) ids << p.id();
        // The list is ordered by stamps, so the ids are sorted for the comparison. A generated id
        // is lower-case hex and sorts before the one made of f's, whatever was drawn.
        ids.sort();
        QCOMPARE(ids, (QStringList{good.id(), QStringLiteral("ffffffffffffffffffffffffffffffff")}));
        QVERIFY(!store.get(QStringLiteral("1111111111111111111111111111111b")));
        QVERIFY(!store.get(QStringLiteral("2222222222222222222222222222222c")));
        QVERIFY(capture.contains(LogLevel::WARNING, "프리셋 파일을 건너뜁니다: deep.json"));
        QVERIFY(capture.contains(LogLevel::WARNING, "프리셋 파일을 건너뜁니다: latin1.json"));
        QVERIFY(capture.contains(LogLevel::WARNING, "프리셋 파일을 건너뜁니다: big.json"));
        // The warning names the file and gives the reader's own message in brackets, so the log
        // tells why a preset is missing.
        QVERIFY(capture.contains(LogLevel::WARNING, "프리셋 파일을 건너뜁니다: 1111111111111111111111111111111b.json (지원하지 않는 프리셋 schema: 2)"));
    }

    // A preset names its reference by file name only. Anything that leads out of the library
    // folder, or below it, is treated as missing: the preset still applies, without a reference
    // and with one warning.
    void references_resolve_inside_the_library_only()
    {
        QTemporaryDir dir, outside;
        const fs::path lib = fs::path(dir.path().toStdString()) / "profiles";
        ProfileLibrary library(lib);
        const fs::path saved = library.save(linear_roast(), QStringLiteral("케냐 기준"));
        write_log(fs::path(outside.path().toStdString()) / "out.ktlog", linear_roast());
        fs::create_symlink(fs::path(outside.path().toStdString()) / "out.ktlog", lib / "link.ktlog");
        // Exists in the right place but breaks off in the middle, to tell "cannot be read" apart
        // from "not there".
        write_text(lib / "bad.ktlog", "{'timex': [");
        fs::create_directory(lib / "sub");
        write_log(lib / "sub" / "deep.ktlog", linear_roast());
        PresetStore store(fs::path(dir.path().toStdString()) / "presets");

        // Gives the reference the three keys that a valid one needs. roast_id may be empty; the
        // file name is what the lookup uses.
        auto with_ref = [](const std::string& file) {
            PresetFields f = preset(QStringLiteral("p")).fields();
            f.reference = Json{{"file", file}, {"roast_id", ""}, {"name", "기준"}};
            return RoastPreset::create(f);
        };
        const QString missing = QStringLiteral("기준 프로파일 파일이 보관함에 없어 기준 없이 적용했습니다.");
        auto resolved = store.resolve_reference(with_ref(saved.filename().string()), ROASTER, lib);
        QVERIFY(resolved.first);
        QVERIFY(resolved.second.isEmpty());
        QCOMPARE(resolved.first->title, QStringLiteral("케냐 기준"));
        // The absolute path, the link and the file in "sub" all lead to readable logs, so they are
        // refused for their place alone. Joining a folder with an absolute path yields just the
        // absolute path, so plain joining would not confine it.
        for (const std::string& name : {std::string("../presets/x.ktlog"), (fs::path(outside.path().toStdString()) / "out.ktlog").string(),
                                        std::string("link.ktlog"), std::string("sub/deep.ktlog"), std::string("gone.ktlog"),
                                        std::string("sub")}) {
            const auto r = store.resolve_reference(with_ref(name), ROASTER, lib);
            QVERIFY2(!r.first, name.c_str());
            QCOMPARE(r.second, QStringList{missing});
        }
        const auto bad = store.resolve_reference(with_ref("bad.ktlog"), ROASTER, lib);
        QVERIFY(!bad.first);
        // value(0) gives an empty string if there is no warning, so the check fails cleanly
        // instead of reading past the list.
        QVERIFY(bad.second.value(0).startsWith(QStringLiteral("기준 프로파일을 읽지 못해 기준 없이 적용했습니다: ")));
        // Without a library folder the result is the same as for a missing file.
        QCOMPARE(store.resolve_reference(with_ref("x.ktlog"), ROASTER, std::nullopt).second, QStringList{missing});
        QVERIFY(store.resolve_reference(preset(QStringLiteral("n")), ROASTER, lib).second.isEmpty());
        // A preset of another roaster is an error, not a warning: it throws instead of reporting
        // the missing file.
        QCOMPARE(preset_error([&] { store.resolve_reference(with_ref("x.ktlog"), QStringLiteral("r2"), lib); }),
                 QStringLiteral("다른 로스터기의 프리셋은 적용할 수 없습니다."));
    }

    void for_coffee()
    {
        QTemporaryDir dir;
        PresetStore store(dir.path().toStdString());
        // Has both a code and the label "케냐", which is what tells the two ways of matching apart
        // below.
        PresetFields coded = preset(QStringLiteral("coded")).fields();
        coded.coffee_code = QStringLiteral("K-1");
        store.save(RoastPreset::create(coded));
        store.save(preset(QStringLiteral("label")));                         // 케냐, no code
        PresetFields other = preset(QStringLiteral("other")).fields();
        other.coffee_label = QStringLiteral("에티오피아");
        store.save(RoastPreset::create(other));
        auto names = [](const std::vector<RoastPreset>& v) {
            QStringList out;
            for (const auto& p : v) out << p.name();
            out.sort();
            return out.join(',');
        };
        // With a code given, the code decides and the label is ignored.
        QCOMPARE(names(store.for_coffee(ROASTER, QStringLiteral("K-1"), QStringLiteral("아무거나"))), QStringLiteral("coded"));
        // Without a code, the trimmed label is matched, but only against presets that have no
        // code. "coded" carries the same label and still stays out.
        QCOMPARE(names(store.for_coffee(ROASTER, std::nullopt, QStringLiteral(" 케냐 "))), QStringLiteral("label"));
        // An empty code counts as no code.
        QCOMPARE(names(store.for_coffee(ROASTER, QString(), QStringLiteral("케냐"))), QStringLiteral("label"));
        QCOMPARE(names(store.for_coffee(QStringLiteral("r2"), std::nullopt, QStringLiteral("케냐"))), QString());
    }
};
KT_TEST_CLASS(TestPresetStore)

class TestProfileLibrary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void slug_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("slug");
        // Runs at either end vanish, and a run inside becomes one dash, so " / " and " #" each
        // give a single "-".
        QTest::newRow("symbols collapse") << "  Ethiopia / Guji #2  " << "Ethiopia-Guji-2";
        QTest::newRow("hangul kept") << "케냐 AA 워시드" << "케냐-AA-워시드";
        QTest::newRow("only symbols") << "#$%" << "profile";
        QTest::newRow("kept punctuation") << "a.b_c-d" << "a.b_c-d";
        // Each emoji takes two QString units, so the run is four units long and must still give
        // one dash. The escape reads exactly eight hex digits, so the final b stays a letter.
        QTest::newRow("emoji is a run") << "a\U0001F600\U0001F600b" << "a-b";
        QTest::newRow("cut at 40") << QString(60, 'x') << QString(40, 'x');
        // The full slug has 41 characters, 39 x, a dash and y. The cut at 40 leaves the dash last,
        // because ends are trimmed before the cut, not after.
        QTest::newRow("dash at the cut stays") << (QString(39, 'x') + " y") << (QString(39, 'x') + "-");
    }
    void slug()
    {
        QFETCH(QString, name);
        QFETCH(QString, slug);
        QCOMPARE(library_slug(name), slug);
    }

    void save_and_list()
    {
        QTemporaryDir dir;
        // Two folder levels are missing, and saving has to end up with both.
        ProfileLibrary lib(fs::path(dir.path().toStdString()) / "a" / "profiles");
        RoastLog log = linear_roast();
        log.coffee_label = QStringLiteral("케냐 AA");
        log.level_target = QStringLiteral("light");
        const QString long_name(60, 'L');
        const fs::path p1 = lib.save(log, long_name);
        // The file name is the slug cut at 40, a dash and the first 8 characters of the roast id.
        // The title inside the file keeps all 60 characters.
        QCOMPARE(QString::fromStdString(p1.filename().string()),
                 QString(40, 'L') + "-" + log.roast_id.left(8) + ".ktlog");
        QCOMPARE(read_log(p1).title, long_name);
        QVERIFY(log.title.isEmpty());   // the caller's log is untouched
        // The same log under the same name maps to the same path, so saving again replaces the
        // file and adds no second entry.
        QCOMPARE(lib.save(log, long_name), p1);
        // The third argument replaces the log's coffee label in the saved copy. The roast id is
        // the same, and the other slug keeps the files apart.
        const fs::path p2 = lib.save(log, QStringLiteral("둘째"), QStringLiteral("에티오피아"));
        auto entries = lib.entries();
        QCOMPARE(entries.size(), std::size_t(2));
        QCOMPARE(lib.entries(QStringLiteral("케냐")).size(), std::size_t(1));
        QCOMPARE(lib.entries(QStringLiteral("케냐")).front().name, long_name);
        QCOMPARE(lib.entries(QStringLiteral("케냐")).front().level, std::optional<QString>(QStringLiteral("light")));
        QCOMPARE(lib.entries(QStringLiteral("에티오피아")).front().path, p2);
        QVERIFY(lib.entries(QStringLiteral("KENYA")).empty());
        QVERIFY_THROWS_EXCEPTION(LibraryError, lib.save(log, QStringLiteral("  ")));
        // A reference is aligned on CHARGE, so a log without it is refused when saving, not later
        // when it is used.
        RoastLog no_charge = log;
        no_charge.events.erase(RoastEvent::CHARGE);
        QVERIFY_THROWS_EXCEPTION(LibraryError, lib.save(no_charge, QStringLiteral("x")));

        // A file replaced by an unreadable one drops out on the next listing.
        write_text(p2, "not a log at all, but longer than before so the size differs");
        // Only the first file is left, which also shows that the two refused saves added no entry.
        QCOMPARE(lib.entries().size(), std::size_t(1));
    }

    void delete_is_confined()
    {
        QTemporaryDir dir, outside;
        ProfileLibrary lib(dir.path().toStdString());
        const fs::path p = lib.save(linear_roast(), QStringLiteral("x"));
        const fs::path other = fs::path(outside.path().toStdString()) / "o.ktlog";
        write_log(other, linear_roast());
        fs::create_symlink(other, lib.dir() / "link.ktlog");
        try {
            // An absolute path to an existing, readable log: it is refused because of where it
            // lies.
            lib.delete_(other);
            QFAIL("deleted outside");
        } catch (const LibraryError& e) {
            QCOMPARE(e.message(), QStringLiteral("보관함 밖의 파일은 지울 수 없습니다"));
        }
        // Even the link itself may not be removed, although it lies in the library.
        QVERIFY_THROWS_EXCEPTION(LibraryError, lib.delete_(lib.dir() / "link.ktlog"));
        // No such file exists. Deleting a missing file inside the library is no error, so the
        // exception shows that the location is checked first.
        QVERIFY_THROWS_EXCEPTION(LibraryError, lib.delete_(lib.dir() / ".." / "x.ktlog"));
        QVERIFY(fs::exists(other));
        lib.delete_(p);
        // The second call finds nothing and must stay silent.
        lib.delete_(p);
        QVERIFY(!fs::exists(p));
        // Listing is more lenient than PresetStore::resolve_reference(), which refuses such a
        // link.
        QCOMPARE(lib.entries().size(), std::size_t(1));   // the link to a readable log outside stays listed
    }
};
KT_TEST_CLASS(TestProfileLibrary)

#include "tst_presets_library.moc"
