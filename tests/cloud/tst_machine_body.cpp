/*
 * Pins the contract between a roaster profile and its cloud record: the JSON body that goes up,
 * the hash that tells whether anything worth syncing changed, and the import that turns a listed
 * record back into a profile. Small helpers build profiles from catalog entries, edit copies of
 * them and add the server's own fields to a body, so the output of machine_body can be fed
 * straight into import_machine. Startup hooks are installed before a test class builds its first
 * profile. The import tests also switch the process to a temporary catalog and must switch back
 * when they end.
 */
#include "cloud/machines.h"
#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/build_info.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "catalog/catalog.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <QtTest>
#include <random>

using namespace kt;

namespace {

// The sharing flag is not a parameter of to_profile, so it is set on a copy of the data and the
// profile is created a second time. An unknown entry throws, because a helper that returns a
// profile has no empty result to give. The fixed local id "r1" is what later checks expect to
// find, or not to find, after an import.
RoasterProfile from_entry(const char* entry_id, const Json& params, bool share, Method method = Method::DIRECT)
{
    const auto entry = catalog_entry(entry_id);
    if (!entry) throw std::runtime_error(std::string("no catalog entry ") + entry_id);
    ProfileData d = entry->to_profile("r1", QStringLiteral("로스터 A"), 1000.0, method, params).data();
    d.cloud_share_connection = share;
    return RoasterProfile::create(std::move(d));
}

// An empty host yields a profile without an endpoint, which connection_object uses as its third
// kind.
RoasterProfile tcp(bool share, const char* host = "192.168.0.5") { return from_entry("generic-modbus-tcp", Json{{"host", host}}, share); }
RoasterProfile serial(bool share) { return from_entry("generic-serial-line", Json{{"port", "/dev/ttyUSB0"}}, share); }

// The edit runs on a copy and create builds a new profile from it, so p stays unchanged and can
// serve as the baseline in a comparison.
RoasterProfile changed(const RoasterProfile& p, const std::function<void(ProfileData&)>& edit)
{
    ProfileData d = p.data();
    edit(d);
    return RoasterProfile::create(std::move(d));
}

// The body as the server lists it.
Json server_record(const Json& body, const char* id = "0123456789abcdef0123456789abcdef", int revision = 3)
{
    // Works on a copy of the body, so one body can be wrapped more than once. The default id is 32
    // lower-case hex digits, the form import_machine accepts.
    Json r = body;
    r["machine_id"] = id;
    r["revision"] = revision;
    r["updated_at"] = "2026-01-02T03:04:05.000Z";
    return r;
}

// Turns the outcome of an import into one comparable text. Success gives the marker "<imported>",
// so a test can tell it from a refusal. An exception that is not a UserError passes through and
// fails the calling test.
QString import_error(const Json& record)
{
    try {
        (void)import_machine(record);
    } catch (const UserError& e) {
        return e.message();
    }
    return QStringLiteral("<imported>");
}

} // namespace

// Covers the upload direction: which members the body has, in which order, and which profile
// values are held back or rewritten on the way out.
class MachineBodyTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        install_startup_hooks();
        // The expected messages are Korean literals, so the language is fixed here instead of
        // being taken from the machine that runs the tests.
        set_language(QStringLiteral("ko"));
    }

    void connection_object_data()
    {
        // 0 is Modbus TCP with an address, 1 is the serial line, 2 is Modbus TCP with an empty
        // host.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("share");
        QTest::addColumn<QString>("expected");
        // Without sharing, the host is left out but the port 502 still goes up, since a port
        // number alone does not tell where the roaster is.
        QTest::newRow("tcp, not shared") << 0 << false << R"({"mode":"tcp","timeout":1.0,"retries":1,"port":502})";
        QTest::newRow("tcp, shared") << 0 << true << R"({"mode":"tcp","timeout":1.0,"retries":1,"port":502,"host":"192.168.0.5"})";
        // With no host the connection object is empty altogether: mode, timeout and port are
        // dropped too, even though sharing is on.
        QTest::newRow("tcp, no endpoint") << 2 << true << R"({})";
        QTest::newRow("serial, not shared") << 1 << false << R"({"baudrate":115200,"timeout":1.0})";
        // The device path travels under "port_name" here, while the profile keeps it in params
        // "port". The import has to map it back.
        QTest::newRow("serial, shared") << 1 << true << R"({"baudrate":115200,"timeout":1.0,"port_name":"/dev/ttyUSB0"})";
    }
    void connection_object()
    {
        QFETCH(int, kind);
        QFETCH(bool, share);
        QFETCH(QString, expected);
        const RoasterProfile p = kind == 0 ? tcp(share) : kind == 1 ? serial(share) : tcp(share, "");
        const Json body = machine_body(p);
        // Comparing the serialised text instead of the Json values also pins member order and
        // number form: a timeout written as 1 instead of 1.0 would fail here.
        QCOMPARE(qs(json_compact_ascii(body.at("connection"))), expected);
        QCOMPARE(body.at("share_connection").get<bool>(), share);
        // A serial port name never travels as an override, shared or not.
        QVERIFY(!body.at("site_overrides").contains("params.port"));
        QCOMPARE(body.at("transport").at("driver"), p.connection().driver);
    }

    void keys_and_values()
    {
        // Each of the three edits must surface in a different place: the offsets and the port
        // among the site overrides, the extra field as a member of the body itself.
        const RoasterProfile p = changed(tcp(false), [](ProfileData& d) {
            // The BT offset of 0.0 is deliberate: a zero that was set explicitly is still sent as
            // an override and not treated as absent.
            d.sensor_offsets = Json{{"BT", 0.0}, {"ET", -1.5}};
            d.extra_fields["builtin_source_id"] = "simulator";
            d.connection.params["port"] = 1502;
        });
        const Json body = machine_body(p);
        std::vector<std::string> keys;
        for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
        // The vectors are compared in order, so a new body member has to be added at its exact
        // position. The builtin_source_id comes last, and is there because this profile carries it
        // as an extra field.
        const std::vector<std::string> expected = {"name", "catalog_id", "catalog_revision", "brand", "model", "method",
                                                   "max_load_g", "sensors", "aux_label", "controls", "transport",
                                                   "connection", "share_connection", "site_overrides", "app",
                                                   "last_connected_at", "notes", "tvl_settings", "builtin_source_id"};
        QCOMPARE(keys, expected);
        QCOMPARE(body["brand"], Json("Generic"));
        QCOMPARE(body["sensors"], Json::parse(R"(["BT","ET"])"));
        // A control the model does not offer stays in the object with null, so the three keys are
        // present for this model as well.
        QCOMPARE(body["controls"], Json::parse(R"({"heat":null,"air":null,"drum":null})"));
        QCOMPARE(body["transport"], Json::parse(R"({"driver":"modbus","mode":"tcp"})"));
        // Overrides are flat pairs with dotted names. Port 1502 appears because it differs from
        // the model's 502; connection_object checks that an unchanged port produces no
        // "params.port".
        QCOMPARE(body["site_overrides"], Json::parse(R"({"params.port":1502,"sensor_offsets.BT":0.0,"sensor_offsets.ET":-1.5})"));
        // The local profile id does go up inside tvl_settings, which is why the hash has to leave
        // it out.
        QCOMPARE(body["tvl_settings"]["id"], Json("r1"));
        QVERIFY(body["tvl_settings"].contains("baseline"));
        // The settings copy must not contain the connection, or an address that is not shared
        // would leave through this second path.
        QVERIFY(!body["tvl_settings"].contains("connection"));
        QCOMPARE(body["builtin_source_id"], Json("simulator"));
        QCOMPARE(body["app"]["version"], Json(PROGRAM_VERSION));
    }

    void heating_method_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("legacy");
        // Radiant is sent as "direct", with the real value in the extra member heating_method. An
        // empty third column means that member must be missing, not empty.
        QTest::newRow("radiant") << "radiant" << "direct" << "radiant";
        QTest::newRow("hot air") << "hot_air" << "hot_air" << "";
        QTest::newRow("direct") << "direct" << "direct" << "";
    }
    void heating_method()
    {
        QFETCH(QString, method);
        QFETCH(QString, sent);
        QFETCH(QString, legacy);
        const RoasterProfile p = from_entry("generic-modbus-tcp", Json{{"host", "10.0.0.2"}}, false,
                                            *method_from_string(u8(method)));
        const Json body = machine_body(p);
        QCOMPARE(qs(body["method"].get<std::string>()), sent);
        QCOMPARE(body.contains("heating_method"), !legacy.isEmpty());
        if (!legacy.isEmpty()) QCOMPARE(qs(body["heating_method"].get<std::string>()), legacy);
        // The method comes back when the catalog entry does not declare one.
        QCOMPARE(import_machine(server_record(body)).method(), p.method());
    }

    void name_rule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sent"); // empty: refused
        // The raw text has 2 + 60 + 1 = 63 characters. It passes because the padding is trimmed
        // before the length is checked.
        QTest::newRow("60 characters, padded") << QStringLiteral("  ") + QString(60, QChar(u'가')) + QStringLiteral(" ")
                                               << QString(60, QChar(u'가'));
        // U+1100 and U+1161 are two code points that compose to the single syllable 가, so the same
        // name typed on different systems goes up as the same text.
        QTest::newRow("decomposed Hangul") << QStringLiteral("\u1100\u1161 로스터") << QStringLiteral("가 로스터");
        // One character above the limit, with no padding to trim, so it has to be refused.
        QTest::newRow("61 characters") << QString(61, QChar(u'가')) << QString();
    }
    void name_rule()
    {
        QFETCH(QString, name);
        QFETCH(QString, sent);
        // Creating the profile stands outside the try block: an overlong name is accepted locally,
        // and the limit applies when the body is built.
        const RoasterProfile p = changed(tcp(false), [&](ProfileData& d) { d.name = name; });
        try {
            const Json body = machine_body(p);
            QCOMPARE(qs(body["name"].get<std::string>()), sent);
        } catch (const ProfileError& e) {
            QVERIFY2(sent.isEmpty(), qPrintable(e.message()));
            QCOMPARE(e.message(), QStringLiteral("장비 이름은 1–60자로 입력하세요"));
            // The hash is refused along with the body, so a profile that cannot be uploaded does
            // not get a hash that looks valid.
            QVERIFY_THROWS_EXCEPTION(ProfileError, (void)machine_sync_hash(p));
        }
    }
};
KT_TEST_CLASS(MachineBodyTest)

class MachineHashTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    void ignored_and_counted_changes_data()
    {
        // The number selects the case in the switch below; the second column tells whether the
        // hash must stay the same.
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("same");
        // The first two rows are bookkeeping of one computer. If they counted, connecting a
        // roaster or holding it under another local id would look like an edit to be uploaded.
        QTest::newRow("last connection") << 0 << true;
        QTest::newRow("profile id") << 1 << true;
        QTest::newRow("BT offset") << 2 << false;
        QTest::newRow("sharing") << 3 << false;
        QTest::newRow("name") << 4 << false;
    }
    void ignored_and_counted_changes()
    {
        QFETCH(int, change);
        QFETCH(bool, same);
        const RoasterProfile base = tcp(false);
        const RoasterProfile other = changed(base, [&](ProfileData& d) {
            switch (change) {
            case 0: d.last_connected_at = "2026-05-05T01:02:03.000Z"; break;
            case 1: d.id = "r2"; break;
            case 2: d.sensor_offsets = Json{{"BT", 1.0}}; break;
            case 3: d.cloud_share_connection = true; break;
            default: d.name = QStringLiteral("로스터 B"); break;
            }
        });
        QCOMPARE(machine_sync_hash(base) == machine_sync_hash(other), same);
        // 64 hex characters are the 32 bytes of a SHA-256 digest, the same algorithm python_oracle
        // uses.
        QCOMPARE(machine_sync_hash(base).size(), std::size_t(64));
    }

    void app_version_ignored()
    {
        Json body = machine_body(tcp(false));
        const std::string before = machine_body_hash(body);
        // Replaces the whole app object with another version and system. The hash must not move,
        // otherwise a program update alone would mark each roaster as changed.
        body["app"] = Json{{"version", "99.0"}, {"os", "Elsewhere"}};
        QCOMPARE(machine_body_hash(body), before);
    }

    void non_finite_refused()
    {
        Json body = machine_body(tcp(false));
        // JSON has no number for infinity or NaN. Hashing has to throw, since any text written in
        // their place would give a digest that another implementation could not reproduce.
        body["max_load_g"] = std::numeric_limits<double>::infinity();
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)machine_body_hash(body));
        body["max_load_g"] = std::numeric_limits<double>::quiet_NaN();
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)machine_body_hash(body));
    }

    // The stored hashes must match what json.dumps(sort_keys=True, ensure_ascii=False) gives.
    void python_oracle()
    {
        if (!test::python_available()) QSKIP("/usr/bin/python3 is missing");
        // The fixed seed makes each run build the same bodies. Plain remainders of rng() are used
        // because the generator's output is set by the standard, while that of the library
        // distributions is not.
        std::mt19937 rng(29);
        // The numbers sit where Python changes its notation: 1e-4 is written 0.0001 but 1e-05
        // keeps its exponent, 1e16 becomes 1e+16, and 100.0 and -0.0 keep their fraction and sign.
        // The strings cover quotes, backslashes, control characters and text outside ASCII, which
        // stays unescaped in the hashed form.
        const std::vector<Json> atoms = {Json(1e16), Json(1e-05), Json(0.1), Json(100.0), Json(-0.0), Json(1e-4),
                                         Json(123456789012345678.0), Json(2.5e-7), Json(3), Json(-17),
                                         Json(true), Json(false), Json(nullptr), Json("로스터 가열"),
                                         Json("tab\there \"quoted\" back\\slash"), Json("\x01\x1f"),
                                         Json("emoji \xF0\x9F\x98\x80"), Json(""), Json("é"), Json(1.0 / 3.0)};
        std::function<Json(int)> make = [&](int depth) -> Json {
            // From depth 4 on only atoms are drawn, which ends the recursion.
            const int kind = depth >= 4 ? 0 : int(rng() % 3);
            if (kind == 0) return atoms[rng() % atoms.size()];
            if (kind == 1) {
                Json a = Json::array();
                for (int i = 0, n = int(rng() % 4); i < n; ++i) a.push_back(make(depth + 1));
                return a;
            }
            Json o = Json::object();
            // These keys expose a wrong sort order. By code point they must come out as 10, 9, B,
            // Key_1, _, a, key_1, z, é, 가. A key drawn twice overwrites the earlier value, so an
            // object can end up with fewer members than draws.
            static const std::vector<std::string> keys = {"z", "a", "가", "B", "é", "key_1", "Key_1", "10", "9", "_"};
            for (int i = 0, n = 1 + int(rng() % 5); i < n; ++i) o[keys[rng() % keys.size()]] = make(depth + 1);
            return o;
        };
        std::vector<Json> bodies;
        // Two real bodies come first, so the forms that are actually sent are compared too; the
        // other 18 are random.
        bodies.push_back(machine_body(tcp(true)));
        bodies.push_back(machine_body(serial(false)));
        while (bodies.size() < 20) {
            Json b = make(0);
            // The assignments that follow need an object, so an atom or array at the top is
            // wrapped in one.
            if (!b.is_object()) b = Json{{"value", b}};
            // The ignored members are planted in each random body, so the comparison also proves
            // that they are dropped, and that the rest of tvl_settings is still counted.
            b["tvl_settings"] = Json{{"id", "x"}, {"nested", make(1)}};
            b["app"] = Json{{"version", "1"}};
            b["last_connected_at"] = "2026-01-01T00:00:00.000Z";
            bodies.push_back(std::move(b));
        }
        std::string input;
        // Python reads one body per line. This works because JSON escapes line breaks inside
        // strings, so a compact body cannot span two lines.
        for (const Json& b : bodies) input += json_compact_ascii(b) + "\n";
        // Removes the same three members that the hash ignores. Apart from the two options shown,
        // json.dumps runs with its defaults, so a space follows each comma and colon, and these
        // spaces are part of the hashed bytes.
        const std::string script = R"(
import sys, json, hashlib
for line in sys.stdin:
    b = json.loads(line)
    b.pop("app", None); b.pop("last_connected_at", None)
    if isinstance(b.get("tvl_settings"), dict): b["tvl_settings"].pop("id", None)
    print(hashlib.sha256(json.dumps(b, sort_keys=True, ensure_ascii=False).encode("utf-8")).hexdigest())
)";
        const QStringList expected = qs(test::run_python(script, input)).split(u'\n', Qt::SkipEmptyParts);
        // Checking the count first keeps the index below inside the list if the script printed
        // fewer lines.
        QCOMPARE(expected.size(), qsizetype(bodies.size()));
        for (std::size_t i = 0; i < bodies.size(); ++i)
            QVERIFY2(qs(machine_body_hash(bodies[i])) == expected[qsizetype(i)], json_compact_ascii(bodies[i]).c_str());
    }
};
KT_TEST_CLASS(MachineHashTest)

class MachineImportTest : public QObject {
    Q_OBJECT
    QTemporaryDir _catalog;

private Q_SLOTS:
    // The shipped catalog plus one model nobody can select, which the shipped one no longer has.
    void initTestCase()
    {
        install_startup_hooks();
        const std::filesystem::path root = to_path(_catalog.path());
        std::filesystem::copy(resource_root() / "catalog", root, std::filesystem::copy_options::recursive);
        // Starting from a working entry means that the support status, not some other defect of
        // the entry, decides that the model cannot be selected.
        Json unsupported = json_parse(read_file(root / "entries" / "generic-modbus-tcp.json"));
        unsupported["catalog_id"] = "test-unsupported";
        unsupported["support"] = Json{{"status", "unsupported"}};
        unsupported.erase("connection_defaults");
        write_file_atomic(root / "entries" / "zz-unsupported.json", json_dumps(unsupported));
        // The index is computed from the folder, so this has to come after the new entry is
        // written; otherwise the index would not list it.
        write_file_atomic(root / "index.json", catalog_index_text(index_for(read_catalog_folder(root / "entries"))));
        // Switches the catalog last, when entries and index agree. The setting is global and
        // affects later catalog lookups.
        set_catalog_dir(root);
    }
    // The temporary folder is deleted together with the test object, so the global setting must
    // not keep pointing at it for the classes that run afterwards.
    void cleanupTestCase() { set_catalog_dir(std::nullopt); }

    void refused_data()
    {
        QTest::addColumn<QString>("patch"); // merged into the record; null removes a member
        QTest::addColumn<QString>("message");
        const QString catalog = QStringLiteral("이 장비의 카탈로그 기종을 찾을 수 없습니다. 지원 기종을 먼저 확인하세요.");
        const QString form = QStringLiteral("클라우드 기기 설정 형식이 잘못됐습니다");
        // A missing id, an unknown id and a model that exists but cannot be selected give the same
        // message.
        QTest::newRow("no catalog_id") << R"({"catalog_id":null})" << catalog;
        QTest::newRow("unknown model") << R"({"catalog_id":"no-such-model"})" << catalog;
        QTest::newRow("unselectable model") << R"({"catalog_id":"test-unsupported"})" << catalog;
        QTest::newRow("site_overrides a list") << R"({"site_overrides":[1]})" << form;
        QTest::newRow("connection a text") << R"({"connection":"10.0.0.1"})" << form;
        QTest::newRow("tvl_settings a number") << R"({"tvl_settings":5})" << form;
        QTest::newRow("s7 on a Modbus model") << R"({"transport":{"driver":"s7"}})"
                                              << QStringLiteral("카탈로그 기종과 클라우드의 통신 방식이 다릅니다. 장비 설정을 확인하세요.");
        // For a required member that is missing or has the wrong type, the message is just the
        // member's name in quotes.
        QTest::newRow("no name") << R"({"name":null})" << "'name'";
        QTest::newRow("no load") << R"({"max_load_g":null})" << "'max_load_g'";
        QTest::newRow("load not a number") << R"({"max_load_g":[1]})" << "'max_load_g'";
        QTest::newRow("no machine id") << R"({"machine_id":null})" << "'machine_id'";
        // The id is compared as text, so only lower-case hex digits are accepted.
        QTest::newRow("upper-case machine id") << R"({"machine_id":"0123456789ABCDEF0123456789ABCDEF"})"
                                               << QStringLiteral("클라우드 장비 ID 형식이 잘못됐습니다");
    }
    void refused()
    {
        QFETCH(QString, patch);
        QFETCH(QString, message);
        // Unpatched, this record imports without error, as the shared row of the address test
        // shows. The patch is therefore the sole cause of the message.
        Json record = server_record(machine_body(tcp(true)));
        const Json p = Json::parse(u8(patch));
        for (auto it = p.begin(); it != p.end(); ++it) {
            if (it.value().is_null()) record.erase(it.key());
            else record[it.key()] = it.value();
        }
        QCOMPARE(import_error(record), message);
    }

    void not_an_object() { QVERIFY(!import_error(Json::array()).isEmpty()); }

    void address_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("share");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("status");
        // The status follows from the endpoint: with an address the roaster waits for its
        // connection test, without one it has no connection data.
        QTest::newRow("tcp shared") << 0 << true << "192.168.0.5" << QStringLiteral("연결 시험 전");
        QTest::newRow("tcp not shared") << 0 << false << "" << QStringLiteral("연결 정보 없음");
        QTest::newRow("serial shared") << 1 << true << "/dev/ttyUSB0" << QStringLiteral("연결 시험 전");
        QTest::newRow("serial not shared") << 1 << false << "" << QStringLiteral("연결 정보 없음");
    }
    void address()
    {
        QFETCH(int, kind);
        QFETCH(bool, share);
        QFETCH(QString, endpoint);
        QFETCH(QString, status);
        // The roaster is marked as tested before it is sent, so the checks below show that a test
        // made on one computer does not count on another.
        const RoasterProfile local = changed(kind == 0 ? tcp(share) : serial(share), [](ProfileData& d) {
            d.verified = true;
            d.connection_tested_at = "2026-01-01T00:00:00.000Z";
        });
        const RoasterProfile p = import_machine(server_record(machine_body(local)));
        const Json& params = p.connection().params;
        // When nothing was shared the key still exists and holds an empty text, so code that reads
        // the parameter with at() keeps working.
        QCOMPARE(qs(params.at(kind == 0 ? "host" : "port").get<std::string>()), endpoint);
        if (kind == 0) QCOMPARE(params.at("port"), Json(502));
        QCOMPARE(p.connection_status(), status);
        QCOMPARE(p.data().cloud_machine_id, Json("0123456789abcdef0123456789abcdef"));
        QVERIFY(p.data().cloud_registered);
        // The import only marks the profile as pending. The mark is cleared later, when the sync
        // has stored it, which the peer tests check.
        QVERIFY(p.data().cloud_import_pending);
        QCOMPARE(p.data().cloud_share_connection, share);
        QVERIFY(!p.data().verified);
        QVERIFY(p.data().connection_tested_at.is_null());
        QCOMPARE(p.name(), QStringLiteral("로스터 A"));
        // The record carries "r1" inside tvl_settings, but the import gives the profile an id of
        // its own, so it cannot replace a local roaster that has that id.
        QVERIFY(p.id() != "r1");
    }

    void site_overrides_data()
    {
        // The check column is a label that picks the branch of assertions below.
        QTest::addColumn<QString>("overrides");
        QTest::addColumn<QString>("check");
        QTest::newRow("ET removed") << R"({"channels.ET.enabled":false})" << "no ET";
        // The pairs are out of order on purpose: a command part comes before the pair that enables
        // the control, so the result must not depend on their order.
        QTest::newRow("drum added with its command")
            << R"({"controls.drum.command.register":7,"controls.drum.enabled":true,"controls.drum.command.op":"write_register","controls.drum.command.unit_id":2})"
            << "drum";
        QTest::newRow("register moved and scaled") << R"({"channels.BT.address.register":40,"channels.BT.scale":0.1})" << "BT";
        QTest::newRow("offsets and interval") << R"({"sensor_offsets.BT":2.5,"sampling_interval":2.0})" << "offsets";
        // Each of these four pairs must be dropped: the address itself, a parameter "url", a whole
        // address object in place of a single field, and a port that is text on a TCP model.
        QTest::newRow("unsafe pairs skipped") << R"({"params.host":"evil","params.url":"http://x","channels.BT.address":{"register":9},"params.port":"/dev/ttyS9"})" << "untouched";
        // The profile has no AUX_TEMP channel, so there is nothing to scale; the pair must not
        // create one.
        QTest::newRow("absent item dropped") << R"({"channels.AUX_TEMP.scale":3.0})" << "untouched";
    }
    void site_overrides()
    {
        QFETCH(QString, overrides);
        QFETCH(QString, check);
        Json record = server_record(machine_body(tcp(false)));
        record["site_overrides"] = Json::parse(u8(overrides));
        const RoasterProfile p = import_machine(record);
        const ConnectionConfig& c = p.connection();
        if (check == "no ET") {
            QVERIFY(!p.measurement("ET"));
            QVERIFY(p.measurement("BT"));
        } else if (check == "drum") {
            const ControlSpec* drum = c.control(Control::DRUM);
            QVERIFY(drum);
            // The command object is put together from three separate dotted pairs.
            QCOMPARE(drum->command, Json::parse(R"({"op":"write_register","register":7,"unit_id":2})"));
            QCOMPARE(p.data().field_overrides.value("controls.drum.enabled", Json()), Json(true));
        } else if (check == "BT") {
            QCOMPARE(p.measurement("BT")->address.at("register"), Json(40));
            QCOMPARE(p.measurement("BT")->scale, 0.1);
        } else if (check == "offsets") {
            QCOMPARE(p.sensor_offset(Signal::BT), 2.5);
            QCOMPARE(p.data().sampling_interval, 2.0);
        } else {
            QCOMPARE(c.params.at("host"), Json(""));
            QVERIFY(!c.params.contains("url"));
            QCOMPARE(p.measurement("BT")->address.at("register"), Json(0));
            // Dropped pairs must not linger among the stored overrides either, whereas an accepted
            // pair is kept there, as the drum branch checks.
            QCOMPARE(p.data().field_overrides, Json::object());
        }
    }

    // A CEROFFEE machine in the cloud becomes a CEROFFEE roaster here: the model's connection, its expected
    // model and the site's address when the owner shared it.
    void ceroffee_models_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("share");
        QTest::newRow("CRF-800 shared") << "ceroffee-crf-800" << "CRF-800" << true;
        QTest::newRow("CRF-1600 not shared") << "ceroffee-crf-1600" << "CRF-1600" << false;
    }
    void ceroffee_models()
    {
        QFETCH(QString, entry);
        QFETCH(QString, model);
        QFETCH(bool, share);
        // Only the host is supplied here. The port and the expected model checked below therefore
        // come with the model, and are present even when the address is not shared.
        const RoasterProfile local = from_entry(qPrintable(entry), Json{{"host", "192.168.0.20"}}, share);
        const RoasterProfile p = import_machine(server_record(machine_body(local)));
        const ConnectionConfig& c = p.connection();
        QCOMPARE(c.driver, std::string("ceroffee"));
        QCOMPARE(c.params.at("host"), Json(share ? "192.168.0.20" : ""));
        QCOMPARE(c.params.at("port"), Json(2500));
        QCOMPARE(c.params.at("expected_model"), Json(u8(model)));
        QCOMPARE(p.data().catalog_id, Json(u8(entry)));
        QCOMPARE(p.data().fc_bt_c, 187.0);
        QCOMPARE(p.capability(Control::HEAT), Capability::APP_WRITE);
        QCOMPARE(p.connection_status(), share ? QStringLiteral("연결 시험 전") : QStringLiteral("연결 정보 없음"));
    }

    void incomplete_command_refused()
    {
        Json record = server_record(machine_body(tcp(false)));
        // The drum is enabled with an operation that does not exist and without a register. Unlike
        // the pairs that are skipped one by one, this refuses the whole import, so no control with
        // a half-built command results.
        record["site_overrides"] = Json{{"controls.drum.enabled", true}, {"controls.drum.command.op", "explode"}};
        const QString message = import_error(record);
        QVERIFY2(message != QStringLiteral("<imported>"), qPrintable(message));
    }

    void unavailable_control_stays_unavailable()
    {
        Json record = server_record(machine_body(tcp(false)));
        // The record claims write access, but this model has no commands for these controls. What
        // a record says about a control must not grant a capability.
        record["controls"] = Json{{"heat", "app_write"}, {"air", "device_manual"}, {"drum", "app_write"}};
        const RoasterProfile p = import_machine(record);
        for (Control c : ROAST_CONTROLS) QCOMPARE(p.capability(c), Capability::UNAVAILABLE);
    }

    void settings_copied_without_id()
    {
        Json record = server_record(machine_body(tcp(false)));
        // The settings are copied member by member except the id, which belongs to the computer
        // that sent them.
        record["tvl_settings"] = Json{{"id", "elsewhere"}, {"inter_batch_wait_s", 90}, {"fc_bt_c", 201.0}};
        record["notes"] = "창가 쪽";
        record["builtin_source_id"] = "simulator";
        const RoasterProfile p = import_machine(record);
        QCOMPARE(p.data().inter_batch_wait_s, std::int64_t(90));
        QCOMPARE(p.data().fc_bt_c, 201.0);
        QVERIFY(p.id() != "elsewhere");
        QCOMPARE(p.data().notes, QStringLiteral("창가 쪽"));
        QCOMPARE(p.data().extra_fields.value("builtin_source_id", Json()), Json("simulator"));
    }

    // What was sent comes back as the same machine: the hash of the import equals the sent body's.
    void round_trip_hash()
    {
        // The offset and the timeout, 2.5 in place of 1.0, both differ from the model's values, so
        // the hashes can agree only if the import restores both.
        const RoasterProfile local = changed(tcp(true), [](ProfileData& d) {
            d.sensor_offsets = Json{{"ET", -2.0}};
            d.connection.params["timeout"] = 2.5;
        });
        const RoasterProfile p = import_machine(server_record(machine_body(local)));
        // The local copy takes over the imported id, which leaves just the losses of the round
        // trip to compare.
        QCOMPARE(machine_sync_hash(p), machine_sync_hash(changed(local, [&](ProfileData& d) { d.id = p.id(); })));
    }
};
KT_TEST_CLASS(MachineImportTest)

class MachineIdTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    void records_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("valid");
        QTest::newRow("valid") << R"({"machine_id":"0123456789abcdef0123456789abcdef","revision":1})" << true;
        // Revisions start at 1, so 0 is not a lower bound that happens to be accepted.
        QTest::newRow("revision 0") << R"({"machine_id":"0123456789abcdef0123456789abcdef","revision":0})" << false;
        // The type is checked, not just the value: true, 2.0 and "2" could each be converted to a
        // usable number but are refused.
        QTest::newRow("revision true") << R"({"machine_id":"0123456789abcdef0123456789abcdef","revision":true})" << false;
        QTest::newRow("revision real") << R"({"machine_id":"0123456789abcdef0123456789abcdef","revision":2.0})" << false;
        QTest::newRow("revision text") << R"({"machine_id":"0123456789abcdef0123456789abcdef","revision":"2"})" << false;
        QTest::newRow("upper-case id") << R"({"machine_id":"0123456789ABCDEF0123456789abcdef","revision":1})" << false;
        QTest::newRow("short id") << R"({"machine_id":"0123456789abcdef","revision":1})" << false;
        QTest::newRow("not an object") << R"([1])" << false;
    }
    void records()
    {
        QFETCH(QString, record);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_machine_record(Json::parse(u8(record))), valid);
    }

    void ensure()
    {
        RoasterProfile p = tcp(false);
        // The new id is returned and also written into the profile passed in, so the caller's copy
        // must be the one that is kept.
        const std::string id = ensure_machine_id(p);
        QVERIFY(is_machine_id(Json(id)));
        QCOMPARE(p.data().cloud_machine_id, Json(id));
        QCOMPARE(ensure_machine_id(p), id); // kept once given
        RoasterProfile other = tcp(false);
        // Two profiles with equal content get different ids, so the id is not derived from the
        // content.
        QVERIFY(ensure_machine_id(other) != id);

        ProfileData bad = tcp(false).data();
        // A malformed id is reported and not quietly replaced, as a fresh id would detach the
        // roaster from the record it belongs to.
        bad.cloud_machine_id = "NOT-A-MACHINE-ID";
        try {
            (void)ensure_machine_id(bad);
            QFAIL("a malformed id passed");
        } catch (const ProfileError& e) {
            QCOMPARE(e.message(), QStringLiteral("클라우드 장비 ID 형식이 잘못됐습니다"));
        }
    }
};
KT_TEST_CLASS(MachineIdTest)

#include "tst_machine_body.moc"
