/*
 * Feeds connection mappings full of marker strings to the filters that decide which device
 * settings a log may keep, and looks for a marker in what comes out. One generator mixes plain
 * settings with random markers under nested and unknown keys; the first test dumps the filtered
 * results to text and searches them. The other tests pin what must remain, using small
 * hand-written mappings on both sides of a limit: sampling intervals, trait ranges, capability
 * words and identifiers. The tests share nothing but the marker list and its generator.
 */
#include "support/test_main.h"

#include "logfile/alogfmt.h"
#include "logfile/device_metadata.h"

#include <QRandomGenerator>
#include <QTest>

using namespace kt;

namespace {

// Values that must never reach a log; each is unique so a substring search finds any leak.
const std::vector<std::string> SECRETS = {
    "leak-host.example", "10.9.8.7", "leak-url-https://x", "/dev/ttyLEAK0", "COM-LEAK9", "SN-LEAK-123",
    "leak-label", "leak-password", "leak-token", "leak-unknown", "leak-api-key", "LEAKNODE!"};

// Each pick draws a fresh marker from rng, so a key holds different text from call to call, while
// a fixed seed repeats the whole sequence. The exact results further down show that only the first
// channel and the first control survive.
Json stuffed_connection(QRandomGenerator& rng, const std::string& driver) {
    auto pick = [&]() { return SECRETS[rng.bounded(int(SECRETS.size()))]; };
    // The port is a number, so it cannot come from the marker list and is searched for separately.
    // Parity and baudrate get marker text: a plausible key must not carry an arbitrary value
    // through.
    Json params = {{"host", pick()}, {"port", 50210}, {"url", pick()}, {"serial_port", pick()}, {"serial_number", pick()},
                   {"password", pick()}, {"token", pick()}, {"api_key", pick()}, {"label", pick()}, {"mystery", pick()},
                   {"timeout", 1.5}, {"mode", "tcp"}, {"parity", pick()}, {"baudrate", pick()}};
    Json address = {{"register", 10}, {"host", pick()}, {"node", pick()}, {"label", pick()}, {"format", "int16"},
                    {"serial_number", pick()}, {"area", pick()}};
    Json channels = Json::array({Json{{"signal", "BT"}, {"address", address}, {"label", pick()}, {"unit", "C"},
                                      {"scale", 0.1}, {"secret", pick()}},
                                 Json{{"signal", "HEAT"}, {"address", {{"register", 1}}}, {"label", pick()}}});
    Json controls = Json::array({Json{{"control", "heat"}, {"command", {{"op", "write_register"}, {"url", pick()}}},
                                      {"label", pick()}, {"raw_max", 100}},
                                 Json{{"control", "damper"}, {"command", {{"register", 3}}}}});
    // Override keys are paths, not values: params.host may stay as a name although the host itself
    // may not. The random marker and the password and api_key paths must go.
    Json overrides = Json::array({"params.host", "params.password", "channels.BT.label", pick(), "controls.heat.command.message.x_1",
                                  "params.port", "params.api_key"});
    return Json{{"driver", driver}, {"params", params}, {"channels", channels}, {"controls", controls},
                {"override_keys", overrides}, {"password", pick()}, {"host", pick()}, {"sampling_interval", 1.0},
                {"label", pick()}};
}

} // namespace

class DeviceMetadataTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void no_endpoint_or_secret_passes() {
        QRandomGenerator rng(42);
        for (int round = 0; round < 200; ++round) {
            for (const char* driver : {"modbus", "s7", "serial", "websocket", "phidgets", "simulator", "ceroffee"}) {
                const Json in = stuffed_connection(rng, driver);
                // Searching the dumped text finds a marker at any depth, and also one that ended
                // up as a key.
                const std::string out = dumps(safe_field_settings(in)) + dumps(safe_capabilities(in))
                    + dumps(safe_traits_summary(in));
                for (const auto& secret : SECRETS) QVERIFY2(out.find(secret) == std::string::npos, secret.c_str());
                QVERIFY(out.find("50210") == std::string::npos);   // the port number
            }
        }
        // The markers drawn here depend on all the rounds before, yet the expected texts are
        // fixed: they match only if no marker reached them.
        const Json kept = safe_field_settings(stuffed_connection(rng, "modbus"));
        QCOMPARE(QString::fromStdString(dumps(kept["params"])), QStringLiteral("{'timeout': 1.5, 'mode': 'tcp'}"));
        QCOMPARE(QString::fromStdString(dumps(kept["channels"])),
                 QStringLiteral("[{'unit': 'C', 'scale': 0.1, 'signal': 'BT', 'address': {'register': 10, 'format': 'int16'}}]"));
        QCOMPARE(QString::fromStdString(dumps(kept["controls"])),
                 QStringLiteral("[{'raw_max': 100, 'control': 'heat', 'command': {'op': 'write_register'}}]"));
        QCOMPARE(QString::fromStdString(dumps(kept["override_keys"])),
                 QStringLiteral("['channels.BT.label', 'controls.heat.command.message.x_1', 'params.host', 'params.port']"));
        QVERIFY((kept["adjusted"]) == (Json(true)));
        // An unlisted driver, or an input that is no mapping, gives an empty mapping and not an
        // error.
        QVERIFY((safe_field_settings(Json{{"driver", "telnet"}, {"params", {{"timeout", 1}}}})) == (Json::object()));
        QVERIFY((safe_field_settings(Json::array({1}))) == (Json::object()));
    }

    void node_and_sampling_interval() {
        Json in = {{"driver", "websocket"}, {"channels", Json::array({Json{{"signal", "ET"}, {"address", {{"node", "Roaster.temp_2"}}}}})}};
        QVERIFY((safe_field_settings(in)["channels"][0]["address"]["node"]) == (Json("Roaster.temp_2")));
        in["channels"][0]["address"]["node"] = "2bad";
        QVERIFY(!safe_field_settings(in)["channels"][0]["address"].contains("node"));
        // The bounds 0.5 and 5 are themselves accepted. A boolean is refused although true would
        // count as 1 in a numeric comparison.
        for (auto [value, kept] : std::vector<std::pair<Json, bool>>{{0.4, false}, {true, false}, {0.5, true}, {5, true}, {5.5, false}}) {
            in["sampling_interval"] = value;
            QVERIFY((safe_field_settings(in).contains("sampling_interval")) == (kept));
        }
        in["driver"] = "ceroffee";
        QCOMPARE(QString::fromStdString(dumps(safe_field_settings(in)["measurements"]["CURRENT_A"])),
                 QStringLiteral("{'unit': 'A', 'raw_scale': 0.1, 'estimated': True, 'source': 'field_observation_2026-10-14'}"));
        QVERIFY((safe_field_settings(in)["adjusted"]) == (Json(false)));
    }

    void traits_summary_ranges() {
        // Runs one trait alone through the filter, so a lost key can only be due to its own value.
        auto kept = [](const char* key, const Json& v) { return safe_traits_summary(Json{{key, v}}).contains(key); };
        // 3 is accepted, 2 is below the range and 101 above it. The type counts as well: 3.0 and
        // true are refused.
        QVERIFY(kept("ror_min_points", 3));
        QVERIFY(!kept("ror_min_points", 2));
        QVERIFY(!kept("ror_min_points", 101));
        QVERIFY(!kept("ror_min_points", 3.0));
        QVERIFY(!kept("ror_min_points", true));
        QVERIFY(kept("bridge_samples", 0));
        QVERIFY(!kept("ror_window_s", 0));
        QVERIFY(!kept("ror_window_s", -1));
        QVERIFY(!kept("max_bt_c", std::nan("")));
        QVERIFY(kept("max_bt_c", 250));
        // Offsets are dropped one by one: 25 for BT goes, -2.5 for ET stays. The mapping itself
        // remains even when nothing is left in it, as the next two checks show.
        const Json offsets = safe_traits_summary(Json{{"sensor_offsets", {{"BT", 25}, {"ET", -2.5}, {"DRUM", 1}}}});
        QCOMPARE(QString::fromStdString(dumps(offsets)), QStringLiteral("{'sensor_offsets': {'ET': -2.5}}"));
        QVERIFY((safe_traits_summary(Json{{"sensor_offsets", Json::object()}})["sensor_offsets"]) == (Json::object()));
        QVERIFY(!safe_traits_summary(Json{{"sensor_offsets", {{"BT", "1"}}}})["sensor_offsets"].contains("BT"));
    }

    void capabilities_and_identities() {
        QCOMPARE(QString::fromStdString(dumps(safe_capabilities(Json::object()))),
                 QStringLiteral("{'controls': {}, 'measurements': {}, 'verification': {}}"));
        // Entries are judged singly. ET given as 1 is not a boolean and goes, while a false under
        // simulated is kept.
        const Json caps = safe_capabilities(Json{{"controls", {{"heat", "manual"}, {"air", "app_write"}, {"damper", "app_write"}}},
                                                 {"measurements", {{"BT", true}, {"ET", 1}}},
                                                 {"verification", {{"simulated", false}, {"other", true}}}});
        QCOMPARE(QString::fromStdString(dumps(caps)),
                 QStringLiteral("{'controls': {'air': 'app_write'}, 'measurements': {'BT': True}, 'verification': {'simulated': False}}"));
        // A refused id takes its revision with it, whereas a refused revision, such as 0, leaves
        // the id in place.
        QVERIFY((catalog_identity(Json("Giesen"), Json(3))) == (std::make_pair(std::optional<std::string>(), std::optional<std::int64_t>())));
        QCOMPARE(catalog_identity(Json("giesen-w1a"), Json(0)),
                 std::make_pair(std::optional<std::string>("giesen-w1a"), std::optional<std::int64_t>()));
        QVERIFY((catalog_identity(Json("giesen-w1a"), Json(2)).second) == (std::optional<std::int64_t>(2)));
        QVERIFY(!catalog_identity(Json("x"), Json(true)).second);
        QVERIFY(!catalog_identity(Json("-x"), Json(1)).first);
        // Length and letter case both count: 32 lower-case letters pass, the same in capitals do
        // not, and a digest of 63 characters is one short.
        QVERIFY(machine_identity(Json(std::string(32, 'a'))));
        QVERIFY(!machine_identity(Json(std::string(32, 'A'))));
        QVERIFY(traits_digest(Json(std::string(64, '0'))));
        QVERIFY(!traits_digest(Json(std::string(63, '0'))));
    }
};
KT_TEST_CLASS(DeviceMetadataTest)

#include "tst_device_metadata.moc"
