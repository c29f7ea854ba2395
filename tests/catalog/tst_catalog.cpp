/*
 * Tests the roaster catalog from JSON entry to usable profile: validation of an entry, the index
 * generated from the entries, lookup by id or alias, and conversion to a RoasterProfile. Most
 * cases take one valid entry and merge a small JSON patch into it, so a test shows just the fields
 * it changes, and failure_of turns the outcome into text to compare. The catalog folder is
 * process-wide state chosen with set_catalog_dir, so the classes that point it at a temporary
 * folder set it back to std::nullopt when they finish. The test classes call install_catalog_hooks
 * first, because profiles reach the catalog through those hooks.
 */
#include "roasters/roaster_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "devices/driver_registry.h"
#include "catalog/catalog.h"
#include "roasters/profile_file.h"

#include <QTemporaryDir>
#include <QtTest/QTest>

#include <map>
#include <thread>

using namespace kt;
using kt::test::patched;
using kt::test::temp_path;

namespace {

// A valid "supported" simulator model; each rule row breaks it once.
Json valid_entry() {
    // Later tests depend on these exact values: revision 3, nominal 800.0 and the three connection
    // defaults. Heat is the one app_write control, and BT and ET are the two available
    // measurements. BT has its label beside the channel and ET has it inside, so both places are
    // covered. DRUM_TEMP omits its channel and AUX_TEMP gives null, which are two accepted ways to
    // have none.
    return json_parse(R"({
  "schema_version": 1, "catalog_id": "test-sim", "revision": 3,
  "brand": "Test", "brand_ko": "테스트", "model": "Sim 1", "variant": null, "aliases": ["test-sim-old"],
  "kind": "simulator", "support": {"status": "supported"}, "verified": true, "hardware_verified": true,
  "roasting_method": "hot_air",
  "traits": {"capacity": {"nominal_g": {"value": 800.0, "source": "manufacturer"}}},
  "controls": {
    "heat": {"capability": "app_write", "command": {}, "raw_min": 0.0, "raw_max": 100.0, "offset": 0.0,
             "integer": true, "unit": "%", "step_pct": 5.0, "reason": "버너 원격 제어"},
    "air": {"capability": "device_manual", "unit": "Hz", "role_source": "default_index"},
    "drum": {"capability": "unavailable"}
  },
  "measurements": {
    "BT": {"available": true, "label": "원두", "channel": {"address": {}, "scale": 1.0, "offset": 0.0, "unit": "C"}},
    "ET": {"available": true, "channel": {"address": {}, "scale": 1.0, "offset": 0.0, "unit": "C", "label": "배기"}},
    "DRUM_TEMP": {"available": false},
    "AUX_TEMP": {"available": false, "channel": null}
  },
  "sources": [{"kind": "artisan_reference", "path": "machines/Test/Sim.aset",
               "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
               "snapshot": "0123456789abcdef0123456789abcdef01234567", "observed_keys": ["etypes"]}],
  "transport": {"driver": "simulator"},
  "connection_defaults": {"seed": 7, "ambient_c": 22.0, "max_load_g": 800.0},
  "connection_fields": [{"name": "ambient_c", "type": "number", "default": 22.0}],
  "capacity": {"nominal_g": 800, "max_load_g": 1000},
  "notes": "시험용 모델"
})");
}

// A model that nobody can select.
Json unsupported_entry() {
    // "__delete__" removes a member, while null stays as a value. The fields change together
    // because the rules tie them: hardware_verified left at true would disagree with verified
    // false, and a heat control left with its command would not fit device_manual. The aliases are
    // emptied so that this entry and valid_entry can share one catalog without a duplicate alias.
    return patched(valid_entry(), json_parse(R"({
  "catalog_id": "test-future", "aliases": [], "support": {"status": "unsupported"}, "verified": false,
  "hardware_verified": "__delete__", "traits": "__delete__",
  "controls": {"heat": {"capability": "device_manual", "command": "__delete__"}},
  "connection_defaults": null
})"));
}

// Outcome of one call in a form QCOMPARE can print. Success is kind "ok" with an empty message, so
// a table row can expect success simply by giving "" as its message.
struct Failure {
    QString kind; // "ok", "profile", "device", "other"
    QString message;
};

// Handlers are tried in the order written, so the two domain errors come before the general
// std::exception. The kind then shows which error type reached the caller, which matters where a
// driver's refusal has to arrive as a ProfileError.
Failure failure_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ProfileError& e) {
        return {QStringLiteral("profile"), e.message()};
    } catch (const DeviceError& e) {
        return {QStringLiteral("device"), e.message()};
    } catch (const std::exception& e) {
        return {QStringLiteral("other"), QString::fromUtf8(e.what())};
    }
    return {QStringLiteral("ok"), {}};
}

// Writes entries and their generated index into <dir>/entries and <dir>/index.json.
void write_catalog(const std::filesystem::path& dir, const std::map<std::string, Json>& files) {
    std::filesystem::create_directories(dir / "entries");
    // The map yields names in sorted order, and the file names, not the ids, later decide the
    // order in which the catalog returns its entries.
    for (const auto& [name, entry] : files) write_file_atomic(dir / "entries" / name, json_pretty(entry));
    // The index is computed by reading the entry files back, so they must be on disk first. An
    // index that does not match the entries makes lookups fail, as staleIndex shows.
    write_file_atomic(dir / "index.json", catalog_index_text(index_for(read_catalog_folder(dir / "entries"))));
}

// Needs a target without the same files in it: without an overwrite option, std::filesystem::copy
// reports an existing file as an error. It creates the target folder itself, but that folder's
// parent must exist.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// Path to bytes of every file below `root`.
std::map<std::string, std::string> snapshot_files(const std::filesystem::path& root) {
    // Keys are full paths and values are file contents, so comparing two snapshots reveals a file
    // that was added, removed or changed. Timestamps are not part of it.
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    return out;
}

} // namespace

// The shipped catalog and presets, as CI must keep them.
class CatalogCheck : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this once before the class's first test. Passing std::nullopt selects the
    // shipped catalog, so a folder chosen earlier in the same process cannot leak into these
    // checks.
    void initTestCase() {
        install_catalog_hooks();
        set_catalog_dir(std::nullopt);
    }

    // Parses the files one by one instead of going through the lookup functions, so a failure
    // message can carry the path of the faulty file. QVERIFY2 returns at the first failure, so one
    // bad file is reported per run.
    void everyEntryValidates() {
        const auto entries_dir = resource_root() / "catalog" / "entries";
        int count = 0;
        for (const auto& e : std::filesystem::directory_iterator(entries_dir)) {
            if (e.path().extension() != ".json") continue;
            const Failure f = failure_of([&] { (void)CatalogEntry::from_dict(json_parse(read_file(e.path()))); });
            QVERIFY2(f.kind == QStringLiteral("ok"), qPrintable(path_text(e.path()) + QStringLiteral(": ") + f.message));
            ++count;
        }
        // Without this count an empty or wrongly located folder would pass, since the loop body
        // would never run.
        QVERIFY(count >= 1);
        QVERIFY(!catalog_entries().empty());
    }

    void indexIsGenerated() {
        // Byte for byte: the index comes from the tool, never from an editor.
        const auto dir = resource_root() / "catalog";
        // Comparing the text also catches differences in layout or member order. The check made at
        // lookup time is looser: staleIndex shows that it accepts reordered members.
        const std::string fresh = catalog_index_text(index_for(read_catalog_folder(dir / "entries")));
        QVERIFY2(read_file(dir / "index.json") == fresh, "index.json is stale: run tools/catalog_index");
    }

    void simulatorEntryIsSupported() {
        auto entry = catalog_entry("simulator");
        // QVERIFY returns from the test when it fails, so the dereferences below are reached only
        // when the optional holds an entry.
        QVERIFY(entry);
        QCOMPARE(entry->status(), std::string("supported"));
        QVERIFY(entry->listed());
        const Json& sources = entry->data().at("sources");
        QVERIFY(std::any_of(sources.begin(), sources.end(), [](const Json& s) { return s["kind"] == "kalvo"; }));
        const auto listed = supported_entries();
        QVERIFY(std::any_of(listed.begin(), listed.end(), [](const CatalogEntry& e) { return e.id() == "simulator"; }));
    }

    // The system's own roasters are listed for everyone: facts from the protocol, not checked on a
    // machine, and a profile that drives only the heat of the CS program.
    void ceroffeeEntries_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("model");
        QTest::newRow("CRF-800") << "ceroffee-crf-800" << "CRF-800";
        QTest::newRow("CRF-1600") << "ceroffee-crf-1600" << "CRF-1600";
    }
    void ceroffeeEntries() {
        QFETCH(QString, id);
        QFETCH(QString, model);
        auto entry = catalog_entry(id.toStdString());
        QVERIFY(entry);
        QVERIFY(entry->listed());
        QVERIFY(!entry->hardware_verified());
        QVERIFY(profile_listed(id.toStdString()));
        // The caller supplies just the host. What else the connection needs has to come from the
        // entry's own defaults, over which this object is laid.
        RoasterProfile p = entry->to_profile("crf", QStringLiteral("세로피"), 800.0, Method::DIRECT,
                                             Json{{"host", "192.168.0.20"}});
        const ConnectionConfig& c = p.connection();
        QCOMPARE(c.driver, std::string("ceroffee"));
        // Port, timeouts and expected model are the entry's defaults and host is the overlay. The
        // expected model follows the row's model, so the two entries cannot be mixed up unnoticed.
        KT_COMPARE_JSON(c.params, Json({{"host", "192.168.0.20"}, {"port", 2500}, {"timeout", 2.0},
                                        {"handshake_timeout", 5.0}, {"expected_model", model.toStdString()}}));
        QStringList signals_;
        // Folds each channel into "signal=field" so that one string comparison covers the set, the
        // order and the addresses. An address without a field would give, for example, "BT=", and
        // fail the comparison.
        for (const ChannelSpec& ch : c.channels) signals_ << qs(ch.signal) + "=" + qs(ch.address.value("field", std::string()));
        QCOMPARE(signals_.join(' '), QStringLiteral("BT=tempSensor1 DRUM_TEMP=tempSensor2 HEAT=heatPower"));
        QCOMPARE(p.capability(Control::HEAT), Capability::APP_WRITE);
        QCOMPARE(p.capability(Control::AIR), Capability::UNAVAILABLE);
        QCOMPARE(p.capability(Control::DRUM), Capability::UNAVAILABLE);
        KT_COMPARE_JSON(c.control(Control::HEAT)->command, Json({{"op", "heat"}}));
        QCOMPARE(p.data().fc_bt_c, 187.0);
        QCOMPARE(p.data().maillard_ref_charge_c, 165.0);
        QVERIFY(create_driver(c) != nullptr);
        // Without the site's address the profile is kept, but has no connection information yet.
        RoasterProfile bare = entry->to_profile("crf", QStringLiteral("세로피"), 800.0, Method::DIRECT);
        QCOMPARE(bare.connection_status(), QStringLiteral("연결 정보 없음"));
    }

    // The S7 and WebSocket templates can be registered in support mode: read channels to fill in, no control.
    void readOnlyTemplates_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("driver");
        QTest::newRow("S7") << "siemens-s7-plc" << "s7";
        QTest::newRow("WebSocket") << "websocket-json-controller" << "websocket";
    }
    void readOnlyTemplates() {
        QFETCH(QString, id);
        QFETCH(QString, driver);
        auto entry = catalog_entry(id.toStdString());
        QVERIFY(entry);
        // The two flags differ. A selectable entry can be turned into a profile by to_profile,
        // while a listed one also appears among the supported entries. These templates must be the
        // first without being the second.
        QVERIFY(entry->selectable());
        QVERIFY(!entry->listed());
        RoasterProfile p = entry->to_profile("tpl", QStringLiteral("틀"), 500.0, Method::DIRECT);
        QCOMPARE(p.connection().driver, driver.toStdString());
        for (Control ctl : ROAST_CONTROLS) QCOMPARE(p.capability(ctl), Capability::UNAVAILABLE);
        // Checked apart from the capabilities because a command spec is a separate record in the
        // connection. A template with UNAVAILABLE controls must not carry one either.
        QVERIFY(p.connection().controls.empty());
        QCOMPARE(p.connection().channels.size(), std::size_t(2));
    }

    // Turns each selectable shipped entry into a profile, so an entry that validates but cannot
    // become a profile with a driver is caught here and not when an operator registers it.
    void selectableEntriesMakeUntestedProfiles() {
        for (const CatalogEntry& e : catalog_entries()) {
            if (!e.selectable()) continue;
            // An entry may leave out roasting_method, which gives "direct". A word that
            // method_from_string does not know also ends as DIRECT, so the load and driver checks
            // still run.
            const std::string method_word = e.data().value("roasting_method", std::string("direct"));
            const Method method = method_from_string(method_word).value_or(Method::DIRECT);
            const Json capacity = e.data().at("capacity");
            // Falls back in steps: nominal_g, then max_load_g, then 1000. With a nominal of 800
            // and a maximum of 1000 the load is 800, with just the maximum it is 1000, and with
            // neither it is again 1000.
            const double load = capacity.value("nominal_g", capacity.value("max_load_g", 1000.0));
            // A roaster reached only by its site's own address gets one here.
            std::optional<Json> site;
            if (e.data().at("transport").at("driver") == "ceroffee") site = Json{{"host", "192.0.2.7"}};
            RoasterProfile p = e.to_profile("catalog-check", QStringLiteral("점검"), load, method, site);
            // A profile fresh from the catalog starts untested, and that holds for the simulator
            // too, although the built-in preset of the same model is shipped as tested.
            QVERIFY2(!p.connection_tested(), e.id().c_str());
            // The id and revision stamps record which state of the entry a profile was built from,
            // so both have to be copied from the entry.
            KT_COMPARE_JSON(p.data().catalog_id, Json(e.id()));
            KT_COMPARE_JSON(p.data().catalog_revision, Json(e.revision()));
            QVERIFY(create_driver(p.connection()) != nullptr);
        }
    }

    void builtinPresetsLoad() {
        const std::vector<RoasterProfile> presets = builtin_presets();
        auto sim = std::find_if(presets.begin(), presets.end(), [](const RoasterProfile& p) { return p.id() == "simulator"; });
        // Must come before the uses of sim below, since dereferencing the end iterator is
        // undefined.
        QVERIFY(sim != presets.end());
        // Ready to run on a fresh data folder: listed on the dashboard and tested (the simulator needs no grant).
        QCOMPARE(sim->connection_status(), QStringLiteral("연결 확인됨"));
        QVERIFY(sim->listed());
        QCOMPARE(sim->connection().driver, std::string("simulator"));
        auto entry = catalog_entry("simulator");
        // The preset file holds its own copy of these stamps. Raising the revision of the
        // simulator entry without updating the preset therefore fails here.
        KT_COMPARE_JSON(sim->data().catalog_id, Json(entry->id()));
        KT_COMPARE_JSON(sim->data().catalog_revision, Json(entry->revision()));
        // The preset drives the model the catalog describes.
        RoasterProfile from_catalog = entry->to_profile("simulator", sim->name(), sim->data().max_load_g, sim->method());
        // The profile is rebuilt with the preset's own name, load and method, so a difference here
        // lies in the connection the preset and the catalog describe.
        KT_EQUIV_JSON(connection_dict(sim->connection()), connection_dict(from_catalog.connection()));
        QVERIFY(create_driver(sim->connection()) != nullptr);
    }

    void physicalPresetsCarryNullStamps() {
        for (const auto& e : std::filesystem::directory_iterator(resource_root() / "presets")) {
            if (e.path().extension() != ".json") continue;
            Json data = json_parse(read_file(e.path()));
            // Simulator presets are passed over because they may be shipped as already tested,
            // which builtinPresetsLoad requires of the built-in one.
            if (data["connection"]["driver"] == "simulator") continue;
            // contains has to be asked first. On a non-const Json, operator[] inserts a null for a
            // missing key, so is_null alone would accept a preset that lacks the stamp altogether.
            QVERIFY2(data.contains("connection_tested_at") && data["connection_tested_at"].is_null() &&
                         data.contains("connection_tested_fingerprint") && data["connection_tested_fingerprint"].is_null(),
                     qPrintable(path_text(e.path())));
        }
    }
};
KT_TEST_CLASS(CatalogCheck)

class CatalogEntryRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_catalog_hooks(); }

    void validEntries() {
        QCOMPARE(failure_of([] { (void)CatalogEntry::from_dict(valid_entry()); }).kind, QStringLiteral("ok"));
        QCOMPARE(failure_of([] { (void)CatalogEntry::from_dict(unsupported_entry()); }).kind, QStringLiteral("ok"));
        // The "ready" status may omit hardware_verified and traits. The same omissions in a
        // "supported" entry are refused by the rows numbered 7 below.
        auto ready = patched(valid_entry(), json_parse(R"({"support": {"status": "ready"}, "hardware_verified": "__delete__", "traits": "__delete__"})"));
        QCOMPARE(failure_of([&] { (void)CatalogEntry::from_dict(ready); }).kind, QStringLiteral("ok"));
        // connection_notes is optional, but once present it is checked: this single note with
        // source id "AT" passes, while an empty list or the id "XX" is refused in the table below.
        auto own_notes = patched(valid_entry(), json_parse(R"({"connection_notes": [{"text": "포트를 확인하세요", "source_ids": ["AT"]}]})"));
        QCOMPARE(failure_of([&] { (void)CatalogEntry::from_dict(own_notes); }).kind, QStringLiteral("ok"));
    }

    // Each row merges one patch into one base and expects one message. Rows with the same leading
    // number cover the same rule. Since the base is valid before the patch, the message can be
    // traced to the patched fields; a patch that broke two rules would make the result depend on
    // the order of the checks.
    void rules_data() {
        QTest::addColumn<QString>("base");  // "supported" or "unsupported"
        QTest::addColumn<QString>("patch"); // JSON object merged into the base
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        auto row = [](const char* name, const char* base, const char* patch, const char* kind, const char* message) {
            QTest::newRow(name) << QString::fromUtf8(base) << QString::fromUtf8(patch) << QString::fromUtf8(kind)
                                << QString::fromUtf8(message);
        };
        const char* S = "supported";
        const char* U = "unsupported";
        row("1 schema 2", S, R"({"schema_version": 2})", "profile", "카탈로그 ID/schema 오류");
        // The number 1.0 equals 1 in value but is stored as a real, and the schema version must be
        // an integer.
        row("1 schema 1.0", S, R"({"schema_version": 1.0})", "profile", "카탈로그 ID/schema 오류");
        row("1 id off the rule", S, R"({"catalog_id": "Test Sim"})", "profile", "카탈로그 ID/schema 오류");
        row("1 id missing", S, R"({"catalog_id": "__delete__"})", "profile", "카탈로그 ID/schema 오류");
        // Zero is below the lowest revision. The next two rows test the type: true must not count
        // as 1, nor 3.0 as 3.
        row("2 revision 0", S, R"({"revision": 0})", "profile", "카탈로그 revision 오류");
        row("2 revision true", S, R"({"revision": true})", "profile", "카탈로그 revision 오류");
        row("2 revision real", S, R"({"revision": 3.0})", "profile", "카탈로그 revision 오류");
        row("3 brand empty", S, R"({"brand": ""})", "profile", "브랜드/모델이 없습니다");
        row("3 model missing", S, R"({"model": "__delete__"})", "profile", "브랜드/모델이 없습니다");
        row("4 notes empty", S, R"({"connection_notes": []})", "profile", "connection_notes는 한국어 안내 1–3줄이어야 합니다");
        row("4 notes source", S, R"({"connection_notes": [{"text": "확인하세요", "source_ids": ["XX"]}]})", "profile",
            "connection_notes 출처 ID 오류");
        row("5 status word", S, R"({"support": {"status": "beta"}})", "profile", "카탈로그 지원 등급 오류");
        // Status and verified have to agree: "ready" needs true and "unverified" needs false. The
        // third row shows that a text in place of the boolean is a mismatch too, not a truthy
        // value.
        row("6 ready unverified", S, R"({"support": {"status": "ready"}, "verified": false})", "profile", "카탈로그 검증 등급 불일치");
        row("6 unverified verified", S, R"({"support": {"status": "unverified"}, "verified": true})", "profile", "카탈로그 검증 등급 불일치");
        row("6 verified text", S, R"({"verified": "yes"})", "profile", "카탈로그 검증 등급 불일치");
        row("7 no hardware_verified", S, R"({"hardware_verified": "__delete__"})", "profile", "지원 기종의 특성/실기 확인 값이 없습니다");
        // The empty object has to replace the traits for this message to appear; merging nothing
        // into the existing traits would leave the entry valid.
        row("7 empty traits", S, R"({"traits": {}})", "profile", "지원 기종의 특성/실기 확인 값이 없습니다");
        // The base has verified true, so this patch makes the two values differ. An entry without
        // hardware_verified cannot fail this way, because it falls back to verified.
        row("8 verified differs", S, R"({"hardware_verified": false})", "profile", "실기 확인 값 불일치");
        // The controls must be exactly heat, air and drum. A missing one and an additional one
        // give the same message, even if the additional one is marked unavailable.
        row("10 drum missing", S, R"({"controls": {"drum": "__delete__"}})", "profile", "세 제어 능력을 모두 명시해야 합니다");
        row("10 damper extra", S, R"({"controls": {"damper": {"capability": "unavailable"}}})", "profile", "세 제어 능력을 모두 명시해야 합니다");
        // A command must be present exactly when the capability is app_write. An empty object
        // counts as a command and null does not, so heat with {} is valid in the base, while air
        // with {} fails in the next row.
        row("11 write without command", S, R"({"controls": {"heat": {"command": null}}})", "profile", "제어 능력/명령 불일치");
        row("11 manual with command", S, R"({"controls": {"air": {"command": {}}}})", "profile", "제어 능력/명령 불일치");
        // The patch supplies the command together with app_write. Without it the entry would
        // already fail the pairing of capability and command, and the ban on writes for
        // unsupported models would go untested.
        row("12 unsupported write", U, R"({"controls": {"heat": {"capability": "app_write", "command": {}}}})", "profile",
            "미지원 기종에 쓰기 명령이 있습니다");
        // A measurement the machine lacks must still be listed with available false. Leaving it
        // out is an error, so an author cannot forget one silently.
        row("13 no DRUM_TEMP", S, R"({"measurements": {"DRUM_TEMP": "__delete__"}})", "profile", "온도 측정 지원을 모두 명시해야 합니다");
        row("14 available text", S, R"({"measurements": {"ET": {"available": "yes"}}})", "profile", "측정 지원 값 오류");
        // The pairing runs both ways: an available measurement needs a channel, and an unavailable
        // one must not have one. The next row tests the second direction.
        row("15 BT without channel", S, R"({"measurements": {"BT": {"channel": null}}})", "profile", "BT 측정 지원/채널 불일치");
        row("15 AUX_TEMP with channel", S, R"({"measurements": {"AUX_TEMP": {"channel": {"address": {}}}}})", "profile",
            "AUX_TEMP 측정 지원/채널 불일치");
        row("16 no sources", S, R"({"sources": []})", "profile", "출처가 없습니다");
        // An array in a patch replaces the whole list, so these rows restate the source fields
        // they do not mean to break. The value here is neither 64 characters long nor lower case.
        row("17 sha256", S, R"({"sources": [{"kind": "artisan_reference", "sha256": "ABC", "snapshot": "0123456789abcdef0123456789abcdef01234567", "observed_keys": ["a"]}]})",
            "profile", "출처 SHA-256 오류");
        // The first source has no hash and still passes, so the hash fields are not required of a
        // "manufacturer" source. The fault is in the second one, which shows that checking goes on
        // past the first item.
        row("17 snapshot", S, R"({"sources": [{"kind": "manufacturer"}, {"kind": "artisan_reference", "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "snapshot": "0123", "observed_keys": ["a"]}]})",
            "profile", "출처 snapshot 오류");
        row("17 observed keys", S, R"({"sources": [{"kind": "artisan_reference", "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "snapshot": "0123456789abcdef0123456789abcdef01234567", "observed_keys": []}]})",
            "profile", "관찰 키가 없습니다");
        // The refusal comes from the driver's own settings check, yet the expected kind is
        // "profile": from_dict has to report it as a ProfileError, so its callers handle one error
        // type.
        row("18 driver refuses", S, R"({"connection_defaults": {"ambient_c": "warm"}})", "profile", "시뮬레이터 설정 ambient_c 값이 잘못됐습니다: 'warm'");
        row("18 driver unknown", S, R"({"transport": {"driver": "telnet"}})", "profile", "지원하지 않는 드라이버: telnet");
        // With available false and a null channel, BT satisfies the measurement rules. The entry
        // fails only because a profile cannot be built without a BT channel.
        row("18 profile without BT", S, R"({"measurements": {"BT": {"available": false, "channel": null}}})", "profile", "BT 채널이 없습니다");
        // An empty object is not the same as null here. An unsupported entry passes with null
        // defaults and fails as soon as there is an object, even one without settings.
        row("19 unsupported defaults", U, R"({"connection_defaults": {}})", "profile", "미지원 항목에 연결 설정이 있습니다");
        // Faults of shape rather than rule.
        row("missing controls", S, R"({"controls": "__delete__"})", "profile", "카탈로그 형식 오류: 'controls'");
        row("missing sources", S, R"({"sources": "__delete__"})", "profile", "카탈로그 형식 오류: 'sources'");
        row("missing kind", S, R"({"kind": "__delete__"})", "profile", "카탈로그 형식 오류: 'kind'");
        row("missing notes", S, R"({"notes": "__delete__"})", "profile", "카탈로그 형식 오류: 'notes'");
        // The error gives just the missing member's name, not the path to it. Heat needs raw_max
        // because it is app_write; air and drum have none in the base and are valid.
        row("missing raw_max", S, R"({"controls": {"heat": {"raw_max": "__delete__"}}})", "profile", "카탈로그 형식 오류: 'raw_max'");
        row("capability word", S, R"({"controls": {"drum": {"capability": "remote"}}})", "profile",
            "카탈로그 형식 오류: 'remote' is not a valid Capability");
        row("method word", S, R"({"roasting_method": "steam"})", "profile", "카탈로그 형식 오류: 'steam' is not a valid Method");
        row("controls type", S, R"({"controls": ["heat", "air", "drum"]})", "profile", "카탈로그 형식 오류: 'controls' must be an object, not array");
    }
    void rules() {
        QFETCH(QString, base);
        QFETCH(QString, patch);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const Json start = base == QStringLiteral("unsupported") ? unsupported_entry() : valid_entry();
        // The base functions build a new Json at each call, so a patch from one row cannot carry
        // over into the next.
        const Json entry = patched(start, json_parse(u8(patch)));
        const Failure f = failure_of([&] { (void)CatalogEntry::from_dict(entry); });
        // The message is compared before the kind because it tells more: when a different rule
        // fires, the test output shows which one.
        QCOMPARE(f.message, message);
        QCOMPARE(f.kind, kind);
    }

    void traitFaultIsFormatError() {
        // The fault is the source word "guess". The entry's other fields stay valid, so the trait
        // check is what has to refuse it.
        const Json bad = json_parse(R"({"sampling": {"interval_s": {"value": 1.0, "source": "guess"}}})");
        // The expected text is taken from resolve_traits itself. The test then needs just the
        // prefix that from_dict adds, and a rewording of the trait error does not break it.
        QString trait_message;
        try {
            (void)resolve_traits("hot_air", bad);
        } catch (const TraitError& e) {
            trait_message = e.message();
        }
        // If resolve_traits accepted the bad input, the message would be empty and the comparison
        // below would test against the bare prefix.
        QVERIFY(!trait_message.isEmpty());
        const Failure f = failure_of([&] { (void)CatalogEntry::from_dict(patched(valid_entry(), Json{{"traits", bad}})); });
        QCOMPARE(f.kind, QStringLiteral("profile"));
        QCOMPARE(f.message, QStringLiteral("카탈로그 형식 오류: ") + trait_message);
        // An unsupported entry's traits must resolve too.
        const Failure g = failure_of([&] { (void)CatalogEntry::from_dict(patched(unsupported_entry(), Json{{"traits", bad}})); });
        QCOMPARE(g.message, f.message);
    }

    void unsupportedWithNullDefaultsPasses() {
        const CatalogEntry e = CatalogEntry::from_dict(unsupported_entry());
        QVERIFY(!e.selectable());
        QVERIFY(!e.listed());
        QVERIFY(!e.hardware_verified()); // falls back to "verified"
    }
};
KT_TEST_CLASS(CatalogEntryRules)

class CatalogToProfile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_catalog_hooks(); }

    void buildsFromEntry() {
        const CatalogEntry e = CatalogEntry::from_dict(valid_entry());
        // The method and load differ on purpose from the entry's hot_air and 800, so the checks
        // below can tell the operator's choice from the catalog's values.
        const RoasterProfile p = e.to_profile("line-2", QStringLiteral("2호기"), 750.0, Method::RADIANT);
        const ProfileData& d = p.data();
        // The model name joins brand_ko and model, "테스트" and "Sim 1". The plain brand "Test" does
        // not appear in it.
        QCOMPARE(d.model, QStringLiteral("테스트 Sim 1"));
        QCOMPARE(d.method, Method::RADIANT);
        QCOMPARE(d.max_load_g, 750.0);
        KT_COMPARE_JSON(d.catalog_id, Json("test-sim"));
        KT_COMPARE_JSON(d.catalog_revision, Json(3));
        QCOMPARE(p.connection_status(), QStringLiteral("연결 시험 전"));
        QCOMPARE(d.notes, QStringLiteral("시험용 모델"));
        QVERIFY(d.verified);
        // The operator's method, not the catalog's, with the entry's traits over it.
        const DeviceTraits expected = resolve_traits("radiant", valid_entry()["traits"]);
        KT_COMPARE_JSON(d.traits_snapshot, expected.to_dict());
        QCOMPARE(d.baseline.heat, expected.real("plan.baseline.heat"));
        QCOMPARE(d.sampling_interval, expected.real("sampling.interval_s"));
        QCOMPARE(d.maillard_ref_charge_c, 200.0);
        // Channels: available measurements only; a label inside the channel wins.
        QCOMPARE(int(p.connection().channels.size()), 2);
        // BT's label stands beside its channel in the entry and ET's stands inside it, so these
        // two lines show that both places are read.
        QCOMPARE(p.connection().channels[0].label, QStringLiteral("원두"));
        QCOMPARE(p.connection().channels[1].label, QStringLiteral("배기"));
        // Controls: only app_write ones become specs; capabilities and reasons for all three.
        QCOMPARE(int(p.connection().controls.size()), 1);
        KT_COMPARE_JSON(d.control_capabilities, json_parse(R"({"heat": "app_write", "air": "device_manual", "drum": "unavailable"})"));
        // Air and drum give no reason in the entry. They still get a member, holding an empty
        // string, so a reader of the map finds all three controls.
        KT_COMPARE_JSON(d.control_reasons, json_parse(R"({"heat": "버너 원격 제어", "air": "", "drum": ""})"));
        // A manual unit with a unit but no range keeps no range.
        QCOMPARE(int(d.manual_control_units.size()), 1);
        QCOMPARE(d.manual_control_units[0].first, std::string("air"));
        QCOMPARE(d.manual_control_units[0].second, (ManualControlUnit{QStringLiteral("Hz"), std::nullopt, std::nullopt}));
        QVERIFY(!is_empty_recipe(d.recipe_snapshot));
    }

    // Without a unit, a manual control becomes percent with the range 0 to 100. When the entry
    // names a unit such as Hz, no range is assumed, which buildsFromEntry checks.
    void manualWithoutUnitIsPercent() {
        const Json entry = patched(valid_entry(), json_parse(R"({"controls": {"air": {"unit": "__delete__"}}})"));
        const RoasterProfile p = CatalogEntry::from_dict(entry).to_profile("x", QStringLiteral("x"), 500.0, Method::DIRECT);
        QCOMPARE(p.data().manual_control_units[0].second, (ManualControlUnit{QStringLiteral("%"), 0.0, 100.0}));
    }

    void parametersOverlayDefaults() {
        const CatalogEntry e = CatalogEntry::from_dict(valid_entry());
        const RoasterProfile p = e.to_profile("x", QStringLiteral("x"), 500.0, Method::DIRECT, Json{{"ambient_c", 30.0}});
        // The overlay works member by member: ambient_c goes from 22.0 to 30.0, while seed and
        // max_load_g stay. The load of 500 passed above is the profile's own limit and does not
        // change the driver's max_load_g of 800.
        KT_COMPARE_JSON(p.connection().params, json_parse(R"({"seed": 7, "ambient_c": 30.0, "max_load_g": 800.0})"));
        // The entry keeps its own defaults.
        KT_COMPARE_JSON(e.data()["connection_defaults"]["ambient_c"], Json(22.0));
    }

    // The refusal belongs to to_profile itself, so a caller that skips the selectable() check
    // still cannot make a profile from an unsupported entry.
    void unselectableRefuses() {
        const CatalogEntry e = CatalogEntry::from_dict(unsupported_entry());
        const Failure f = failure_of([&] { (void)e.to_profile("x", QStringLiteral("x"), 500.0, Method::DIRECT); });
        QCOMPARE(f.kind, QStringLiteral("profile"));
        QCOMPARE(f.message, QStringLiteral("추후 지원 기종은 선택할 수 없습니다"));
    }

    void parametersBreakingTheProfileFail() {
        const CatalogEntry e = CatalogEntry::from_dict(valid_entry());
        // The entry is valid and the fault is in the caller's id, which has capitals and a space.
        // The finished profile is therefore validated as well. Only the start of the message is
        // compared, so the rest of its wording may change.
        const Failure f = failure_of([&] { (void)e.to_profile("Bad Id", QStringLiteral("x"), 500.0, Method::DIRECT); });
        QCOMPARE(f.kind, QStringLiteral("profile"));
        QVERIFY2(f.message.startsWith(QStringLiteral("id는")), qPrintable(f.message));
    }

private:
    // Counts a snapshot as empty when it is not an object or lacks "connection", so a null or a
    // bare {} cannot pass as a stored recipe.
    static bool is_empty_recipe(const Json& r) { return !r.is_object() || !r.contains("connection"); }
};
KT_TEST_CLASS(CatalogToProfile)

class CatalogIndex : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_catalog_hooks(); }

    void rows() {
        const Json b = patched(valid_entry(), json_parse(R"({"catalog_id": "b-model", "aliases": ["b-model"]})"));
        const Json a = patched(unsupported_entry(), json_parse(R"({"catalog_id": "a-model", "aliases": ["a-old"]})"));
        // The entries go in with b-model first, and a-model is expected at row 0, so the index is
        // ordered by id and not by input. An index that followed the input order would change
        // whenever files were renamed.
        const Json index = index_for({CatalogEntry::from_dict(b), CatalogEntry::from_dict(a)});
        KT_COMPARE_JSON(index["schema_version"], Json(1));
        const Json& rows = index["entries"];
        QCOMPARE(int(rows.size()), 2);
        // An index row is a summary: controls shrink to their capability words, and measurements
        // to the names of the available ones. This row has no hardware_verified because the entry
        // has none; it is not filled in from verified.
        KT_COMPARE_JSON(rows[0], json_parse(R"({
  "catalog_id": "a-model", "revision": 3, "brand": "Test", "model": "Sim 1", "variant": null, "aliases": ["a-old"],
  "kind": "simulator", "support": {"status": "unsupported"}, "verified": false,
  "controls": {"heat": "device_manual", "air": "device_manual", "drum": "unavailable"},
  "measurements": ["BT", "ET"]})"));
        KT_COMPARE_JSON(rows[1]["catalog_id"], Json("b-model"));
        KT_COMPARE_JSON(rows[1]["hardware_verified"], Json(true)); // only where the entry has it
    }

    void conflicts_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("message");
        auto row = [](const char* name, const char* first, const char* second, const char* message) {
            QTest::newRow(name) << QString::fromUtf8(first) << QString::fromUtf8(second) << QString::fromUtf8(message);
        };
        row("same id", R"({"catalog_id": "m1", "aliases": []})", R"({"catalog_id": "m1", "aliases": []})", "중복 catalog_id");
        row("same alias", R"({"catalog_id": "m1", "aliases": ["old"]})", R"({"catalog_id": "m2", "aliases": ["old"]})",
            "중복 카탈로그 alias");
        row("alias is another id", R"({"catalog_id": "m1", "aliases": []})", R"({"catalog_id": "m2", "aliases": ["m1"]})",
            "alias가 다른 catalog_id와 충돌합니다");
        // The clashing id belongs to an entry that comes after the alias. Comparing aliases just
        // with the ids seen so far would miss it, so the outcome must not depend on the order of
        // entries.
        row("alias is a later id", R"({"catalog_id": "m1", "aliases": ["m2"]})", R"({"catalog_id": "m2", "aliases": []})",
            "alias가 다른 catalog_id와 충돌합니다");
        // An entry may repeat its own id among its aliases, since both lead to the same model. The
        // empty message means that index_for succeeds.
        row("own id as alias", R"({"catalog_id": "m1", "aliases": ["m1"]})", R"({"catalog_id": "m2", "aliases": ["m2", "x"]})", "");
    }
    void conflicts() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, message);
        // Both entries come from valid_entry and differ in nothing but id and aliases, so each
        // passes validation alone and the conflict can be found only when the index is built.
        const std::vector<CatalogEntry> entries = {CatalogEntry::from_dict(patched(valid_entry(), json_parse(u8(first)))),
                                                   CatalogEntry::from_dict(patched(valid_entry(), json_parse(u8(second))))};
        const Failure f = failure_of([&] { (void)index_for(entries); });
        QCOMPARE(f.message, message);
    }
};
KT_TEST_CLASS(CatalogIndex)

// Lookups over a small catalog of three models.
class CatalogLookups : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    // Lies inside _dir, which deletes its contents when this object is destroyed.
    std::filesystem::path _root;

private Q_SLOTS:
    void initTestCase() {
        install_catalog_hooks();
        _root = temp_path(_dir) / "catalog";
        // The three entries differ in support status, and the file names fix their order.
        // sim-ready drops its roasting_method so that traitsForProfiles can test the fallback to
        // the profile's own method.
        write_catalog(_root, {
            {"a_future.json", unsupported_entry()},
            {"b_ready.json", patched(valid_entry(), json_parse(R"({"catalog_id": "sim-ready", "aliases": ["sim-r"],
                 "support": {"status": "ready"}, "roasting_method": "__delete__", "hardware_verified": "__delete__"})"))},
            {"c_sim.json", valid_entry()},
        });
    }
    // Runs before each test. Choosing the folder again also empties the caches, so no test depends
    // on what an earlier one loaded.
    void init() { set_catalog_dir(_root); }
    void cleanupTestCase() { set_catalog_dir(std::nullopt); }

    void entriesInFileOrder() {
        std::vector<std::string> ids;
        for (const CatalogEntry& e : catalog_entries()) ids.push_back(e.id());
        // Sorted by id, sim-ready would come first. The expected list starts with test-future,
        // which shows that the file names decide the order.
        QCOMPARE(ids, (std::vector<std::string>{"test-future", "sim-ready", "test-sim"}));
        const auto listed = supported_entries();
        QCOMPARE(int(listed.size()), 1);
        QCOMPARE(listed[0].id(), std::string("test-sim"));
    }

    void lookupByIdOrAlias() {
        QCOMPARE(catalog_entry("sim-r")->id(), std::string("sim-ready"));
        QCOMPARE(catalog_entry("test-sim-old")->id(), std::string("test-sim"));
        QVERIFY(!catalog_entry("nothing"));
        // A caller may edit the dict it received; the entry kept by the catalog must still have
        // its old brand.
        Json changed = catalog_entry("test-sim")->to_dict();
        changed["brand"] = "Other";
        KT_COMPARE_JSON(catalog_entry("test-sim")->data()["brand"], Json("Test"));
    }

    void listing_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("listed");
        QTest::newRow("absent") << QString() << false;
        QTest::newRow("unknown") << QStringLiteral("nothing") << false;
        QTest::newRow("ready") << QStringLiteral("sim-ready") << false;
        QTest::newRow("unsupported") << QStringLiteral("test-future") << false;
        QTest::newRow("supported") << QStringLiteral("test-sim") << true;
        QTest::newRow("supported by alias") << QStringLiteral("test-sim-old") << true;
    }
    void listing() {
        QFETCH(QString, id);
        QFETCH(bool, listed);
        // An empty QString in the table stands for a profile without a catalog_id. Like an unknown
        // id, it must give false and not an error.
        const std::optional<std::string> cid = id.isEmpty() ? std::nullopt : std::optional<std::string>(u8(id));
        QCOMPARE(profile_listed(cid), listed);
    }

    void traitsForProfiles() {
        // The catalog's method comes first; without one the profile's method is used.
        KT_COMPARE_JSON(profile_traits("test-sim", "direct").value("capacity.heating_method"), Json("hot_air"));
        KT_COMPARE_JSON(profile_traits("test-sim", "direct").value("capacity.nominal_g"), Json(800.0));
        // sim-ready names no method in the catalog, so the "radiant" passed by the profile is
        // used. For test-sim above, the catalog's hot_air wins over "direct".
        KT_COMPARE_JSON(profile_traits("sim-ready", "radiant").value("capacity.heating_method"), Json("radiant"));
        // An id the catalog does not know is not an error: the result equals the plain traits of
        // the method, the same as with no id at all.
        QVERIFY(profile_traits("nothing", "semi_hot_air") == resolve_traits("semi_hot_air"));
        QVERIFY(profile_traits(std::nullopt, "direct") == resolve_traits("direct"));
    }

    void concurrentFirstFill() {
        set_catalog_dir(_root); // empty caches: the threads race for the first fill
        std::vector<std::size_t> counts(4, 0);
        std::vector<char> listed(4, 0);   // not vector<bool>: its elements share words, so the threads' writes would race
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < counts.size(); ++i)
            threads.emplace_back([&, i] {
                // The threads enter through entries, listing and traits, so the different caches
                // are filled at the same time. The index i is captured by value because the loop
                // keeps changing it, and each thread writes its own element.
                counts[i] = catalog_entries().size();
                listed[i] = profile_listed(std::string("test-sim")) &&
                            profile_traits("test-sim", "direct").value_ref("capacity.nominal_g") == 800.0;
            });
        // All threads are joined before the first check. A failing QCOMPARE returns from the test,
        // and destroying a std::thread that is still joinable ends the process. The join also
        // makes the threads' writes visible here.
        for (auto& t : threads) t.join();
        for (std::size_t i = 0; i < counts.size(); ++i) {
            QCOMPARE(counts[i], std::size_t(3));
            QVERIFY(listed[i]);
        }
    }

    void hooksReachProfiles() {
        Json file = kt::test::base_profile_json();
        file["connection"] = json_parse(R"({"driver": "simulator", "channels": [{"signal": "BT"}]})");
        file["catalog_id"] = "test-sim";
        // Built from plain profile JSON without a call to the catalog. That listed() and traits()
        // still find test-sim's data shows that the installed hooks connect the two.
        const RoasterProfile p = RoasterProfile::from_dict(file);
        QVERIFY(p.listed());
        KT_COMPARE_JSON(p.traits().value("capacity.nominal_g"), Json(800.0));
        file["catalog_id"] = "sim-ready";
        QVERIFY(!RoasterProfile::from_dict(file).listed());
    }
};
KT_TEST_CLASS(CatalogLookups)

class CatalogBadInput : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    // A private copy of the shipped catalog that these tests damage. It is rebuilt before each
    // test, so the damage does not last.
    std::filesystem::path _root;

private Q_SLOTS:
    void initTestCase() { install_catalog_hooks(); }
    void init() {
        _root = temp_path(_dir) / "catalog";
        // The previous test's copy has to go first, because copy_tree cannot write over existing
        // files.
        std::filesystem::remove_all(_root);
        copy_tree(resource_root() / "catalog", _root);
        set_catalog_dir(_root);
    }
    void cleanupTestCase() { set_catalog_dir(std::nullopt); }

    void damagedEntryNamesTheFile() {
        const auto file = _root / "entries" / "simulator.json";
        std::string text = read_file(file);
        // Half of a JSON object lacks its closing brace, so the parser must fail wherever the cut
        // falls.
        write_file_atomic(file, text.substr(0, text.size() / 2));
        for (int attempt = 0; attempt < 2; ++attempt) { // a failure is not kept: each call reads again
            const Failure f = failure_of([] { (void)catalog_entries(); });
            QCOMPARE(f.kind, QStringLiteral("profile"));
            QVERIFY2(f.message.startsWith(path_text(file) + QStringLiteral(": JSON 오류 ")), qPrintable(f.message));
        }
        // Once the file is whole again, the next call has to succeed without another
        // set_catalog_dir, so a failed load must leave nothing behind that blocks a later one.
        write_file_atomic(file, text);
        int files = 0;
        for (const auto& f : std::filesystem::directory_iterator(_root / "entries")) files += f.path().extension() == ".json";
        QCOMPARE(int(catalog_entries().size()), files);
    }

    void brokenRuleNamesTheFile() {
        const auto file = _root / "entries" / "simulator.json";
        Json entry = json_parse(read_file(file));
        entry["revision"] = 0;
        write_file_atomic(file, json_pretty(entry));
        // Written out by hand because failure_of keeps no cause. For a broken rule the message
        // holds just the rule text and cause() holds the file path, whereas a JSON error puts the
        // path into the message.
        try {
            (void)catalog_entries();
            QFAIL("no error");
        } catch (const ProfileError& e) {
            QCOMPARE(e.message(), QStringLiteral("카탈로그 revision 오류"));
            QCOMPARE(QString::fromStdString(e.cause()), path_text(file));
        }
    }

    void staleIndex() {
        const auto file = _root / "entries" / "simulator.json";
        Json entry = json_parse(read_file(file));
        // The entry stays valid on its own; it is merely one revision ahead of index.json, which
        // is not regenerated here.
        entry["revision"] = entry["revision"].get<int>() + 1;
        write_file_atomic(file, json_pretty(entry));
        try {
            (void)catalog_entry("simulator");
            QFAIL("no error");
        } catch (const ProfileError& e) {
            QCOMPARE(e.message(), QStringLiteral("카탈로그 index/entries가 일치하지 않습니다"));
            // The cause names the index and not the entry, since the index is the file to
            // regenerate.
            QCOMPARE(QString::fromStdString(e.cause()), path_text(_root / "index.json"));
        }
        // The raw table behind profile traits and listing does not validate.
        QVERIFY(profile_listed(std::string("simulator")));
        // Member order inside the index does not matter; content does.
        write_file_atomic(_root / "index.json", catalog_index_text(index_for(read_catalog_folder(_root / "entries"))));
        // The index now matches again, so the reversed member order introduced below is the one
        // remaining difference.
        Json index = json_parse(read_file(_root / "index.json"));
        Json row = Json::object();
        for (auto it = index["entries"][0].rbegin(); it != index["entries"][0].rend(); ++it) row[it.key()] = it.value();
        index["entries"][0] = row;
        write_file_atomic(_root / "index.json", json_pretty(index));
        // Besides accepting the reordered index, this shows that the raised revision is now
        // served, although the same lookup failed earlier in this test.
        QCOMPARE(catalog_entry("simulator")->revision(), entry["revision"].get<std::int64_t>());
    }

    void shippedDataIsNeverWritten() {
        // init chose the temporary copy, so the test has to switch back, or it would watch the
        // shipped folder while the calls read another one.
        set_catalog_dir(std::nullopt);
        const auto before_catalog = snapshot_files(resource_root() / "catalog");
        const auto before_presets = snapshot_files(resource_root() / "presets");
        (void)catalog_entries();
        (void)supported_entries();
        (void)catalog_entry("simulator");
        (void)profile_traits(std::string("simulator"), "direct");
        (void)builtin_presets();
        (void)catalog_entry("simulator")->to_profile("x", QStringLiteral("x"), 500.0, Method::DIRECT);
        // Compares the bytes after the load, lookup, trait, preset and profile calls with those
        // from before, so a cache or a repaired index written into the resource folder would show
        // up.
        QVERIFY(snapshot_files(resource_root() / "catalog") == before_catalog);
        QVERIFY(snapshot_files(resource_root() / "presets") == before_presets);
    }
};
KT_TEST_CLASS(CatalogBadInput)

#include "tst_catalog.moc"
