// Site adjustments (flattening, overrides, defaults) and the per-transport connection validation,
// also as the hooks of profile validation.

#include "core/i18n.h"
#include "devices/driver_registry.h"
#include "roasters/roaster_fixtures.h"
#include "catalog/catalog.h"
#include "catalog/site_settings.h"
#include "support/test_main.h"

#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

Json j(const char* text) { return json_parse(text); }

// The connection of the base profile as plain data.
Json base_connection() { return base_profile_json().at("connection"); }

// The base profile's connection in the full form profile validation compares against.
Json full_connection() { return connection_dict(make_profile().connection()); }

// Builds the two-member shape that override_values reads as its defaults: a connection and a
// sampling interval.
Json defaults_of(Json connection, Json interval = 1.0)
{
    return Json{{"connection", std::move(connection)}, {"sampling_interval", std::move(interval)}};
}

// A connection built without profile validation, so that validate_connection alone judges it.
ConnectionConfig raw_config(const Json& c)
{
    // Only the driver, and in a list entry its signal or control name, is required; at() throws
    // when one is missing. The remaining members get fallbacks, so a table row has to spell out
    // just what it tests.
    ConnectionConfig out;
    out.driver = c.at("driver").get<std::string>();
    out.params = c.value("params", Json::object());
    for (const Json& ch : c.value("channels", Json::array())) {
        ChannelSpec s;
        s.signal = ch.at("signal").get<std::string>();
        s.address = ch.value("address", Json::object());
        s.unit = QString::fromStdString(ch.value("unit", std::string("C")));
        out.channels.push_back(s);
    }
    for (const Json& co : c.value("controls", Json::array())) {
        ControlSpec s;
        // The lookup result is dereferenced at once, so rows must use control names that
        // control_from_string knows.
        s.control = *control_from_string(co.at("control").get<std::string>());
        s.command = co.value("command", Json::object());
        // With these fallbacks a row that gives no range gets 0 to 100, which passes the rule that
        // the maximum exceeds the minimum.
        s.raw_min = co.value("raw_min", 0.0);
        s.raw_max = co.value("raw_max", 100.0);
        out.controls.push_back(s);
    }
    return out;
}

// Clears the hooks when the test function is left. A failed QCOMPARE returns from the function
// early, so a plain call at its end would be skipped and the site rules would stay active in the
// following tests.
struct SiteHooksScope {
    SiteHooksScope() { install_site_settings_hooks(); }
    ~SiteHooksScope() { set_profile_hooks({}); }
};

} // namespace

class SiteOverridesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Nested objects become dotted keys down to their leaves, as in "params.opt.a.b", while a list
    // stays one value. The empty object "e" leaves no key, and neither does the driver. Channels
    // and controls are keyed by signal or control name instead of position and gain an "enabled"
    // flag. Members that are absent are not filled in: raw_max appears, raw_min does not.
    void flattenedOrderAndKeys()
    {
        const Json flat = flat_settings(j(R"({"driver": "modbus", "params": {"host": "h", "opt": {"a": {"b": 1}, "e": {}}, "list": [1, 2]},
            "channels": [{"signal": "BT", "address": {"register": 1}, "unit": "C"}],
            "controls": [{"control": "heat", "command": {"register": 10}, "raw_max": 100}]})"),
                                        Json(2.0));
        KT_COMPARE_JSON(flat, j(R"({"sampling_interval": 2.0, "params.host": "h", "params.opt.a.b": 1, "params.list": [1, 2],
            "channels.BT.enabled": true, "channels.BT.address.register": 1, "channels.BT.unit": "C",
            "controls.heat.enabled": true, "controls.heat.command.register": 10, "controls.heat.raw_max": 100})"));
    }

    void overrides_data()
    {
        QTest::addColumn<QString>("patch");      // applied to the base connection
        QTest::addColumn<double>("interval");
        QTest::addColumn<QString>("expected");
        // The defaults carry the interval as the integer 1 and the row passes 1.0, so this row
        // also shows that the two are taken as equal.
        QTest::newRow("unchanged") << "{}" << 1.0 << "{}";
        QTest::newRow("host") << R"({"params": {"host": "10.0.0.9"}})" << 1.0 << R"({"params.host": "10.0.0.9"})";
        // A patch replaces the channel list as a whole, so ET has to be repeated here; left out,
        // it would count as removed, as in the next row.
        QTest::newRow("BT register")
            << R"({"channels": [{"signal": "BT", "address": {"register": 7}}, {"signal": "ET", "address": {"register": 2}}]})"
            << 1.0 << R"({"channels.BT.address.register": 7})";
        // A removed channel yields a single key, enabled = false; its former address is not
        // listed.
        QTest::newRow("ET removed") << R"({"channels": [{"signal": "BT", "address": {"register": 1}}]})" << 1.0
                                    << R"({"channels.ET.enabled": false})";
        // An added channel yields enabled = true and every address member, since the defaults hold
        // nothing to compare them with.
        QTest::newRow("AUX added")
            << R"({"channels": [{"signal": "BT", "address": {"register": 1}}, {"signal": "ET", "address": {"register": 2}},
                   {"signal": "AUX_TEMP", "address": {"register": 9, "format": "int16"}}]})"
            << 1.0 << R"({"channels.AUX_TEMP.enabled": true, "channels.AUX_TEMP.address.register": 9, "channels.AUX_TEMP.address.format": "int16"})";
        QTest::newRow("interval") << "{}" << 2.0 << R"({"sampling_interval": 2.0})";
        // Numbers are compared by value and not by JSON type: 502.0 against the default port gives
        // no override.
        QTest::newRow("integer equals real") << R"({"params": {"port": 502.0}})" << 1.0 << "{}";
    }
    void overrides()
    {
        QFETCH(QString, patch);
        QFETCH(double, interval);
        QFETCH(QString, expected);
        const Json connection = patched(base_connection(), json_parse(patch.toStdString()));
        KT_COMPARE_JSON(override_values(defaults_of(base_connection(), 1), connection, Json(interval)),
                        json_parse(expected.toStdString()));
    }

    void missingDefaultsMemberIsALookupFailure()
    {
        // The defaults lack "sampling_interval". That has to raise an exception and not pass as an
        // unchanged interval; exceptions derived from std::exception satisfy the check too.
        QVERIFY_THROWS_EXCEPTION(std::exception, override_values(Json{{"connection", base_connection()}}, base_connection(), 1.0));
    }

    // Profile validation runs the site rules through the installed hooks.
    void profileValidationUsesTheHooks_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("message");   // empty: valid
        // The defaults are turned into text because each row is a JSON string. This function
        // builds its profile without the hooks, which the test function installs only later.
        const std::string defaults = defaults_of(full_connection()).dump();
        // The host differs from the default and field_overrides names just that difference, so
        // stored overrides and calculated ones agree. The next row has the same host without the
        // overrides and is refused.
        QTest::newRow("consistent") << QString::fromStdString(R"({"field_defaults": )" + defaults + R"(, "connection": {"params": {"host": "10.0.0.9"}},
            "field_overrides": {"params.host": "10.0.0.9"}})") << "";
        QTest::newRow("overrides disagree") << QString::fromStdString(R"({"field_defaults": )" + defaults + R"(, "connection": {"params": {"host": "10.0.0.9"}}})")
                                            << "현장 override와 실제 연결 사양이 다릅니다";
        QTest::newRow("defaults malformed") << R"({"field_defaults": {"connection": {}}})" << "현장 기본값 형식 오류";
        // Both changes are listed as overrides, so the refusal cannot come from a mismatch. The
        // empty host is let through and the unit id 0 is what is reported.
        QTest::newRow("host may be missing, unit id may not")
            << QString::fromStdString(R"({"field_defaults": )" + defaults + R"(, "connection": {"params": {"host": ""},
                "channels": [{"signal": "BT", "address": {"register": 1, "unit_id": 0}}, {"signal": "ET", "address": {"register": 2}}]},
                "field_overrides": {"params.host": "", "channels.BT.address.unit_id": 0}})")
            << "Unit ID: 1–255 정수 범위가 아닙니다";
    }
    void profileValidationUsesTheHooks()
    {
        QFETCH(QString, patch);
        QFETCH(QString, message);
        // The hooks must be in place before make_profile runs, since that call does the validation
        // under test.
        SiteHooksScope hooks;
        // profile_error gives the text of the ProfileError, or the marker "<no ProfileError>" when
        // none was thrown. An empty message in the table is translated to that marker below.
        const QString got = profile_error([&] { make_profile(json_parse(patch.toStdString())); });
        QCOMPARE(got, message.isEmpty() ? QStringLiteral("<no ProfileError>") : message);
    }

    void defaultsForPrefersStoredDefaults()
    {
        const Json stored = defaults_of(full_connection(), 2.0);
        SiteHooksScope hooks;
        // The stored default interval is 2.0 while the profile runs at 1.0, so the override is
        // needed for the profile to be valid. It also makes the result telling: defaults_for must
        // return the stored 2.0, not the current 1.0.
        const RoasterProfile p = make_profile(Json{{"field_defaults", stored}, {"field_overrides", {{"sampling_interval", 1.0}}}});
        KT_COMPARE_JSON(defaults_for(p), stored);
        // Without stored defaults or a catalog entry: the recipe snapshot's connection, else the current one.
        const RoasterProfile plain = make_profile(Json{{"sampling_interval", 3.0}});
        const Json d = defaults_for(plain);
        KT_EQUIV_JSON(d.at("connection"), connection_dict(plain.connection()));
        KT_COMPARE_JSON(d.at("sampling_interval"), Json(3.0));
    }

    void defaultsForTakesTheCatalogEntry()
    {
        install_catalog_hooks();
        SiteHooksScope hooks;
        // The fixture's own connection uses the Modbus driver, so "simulator" in the result can
        // only have come from the catalog entry.
        RoasterProfile p = make_profile(Json{{"catalog_id", "simulator"}});
        const Json d = defaults_for(p);
        QCOMPARE(d.at("connection").at("driver").get<std::string>(), std::string("simulator"));
        // A custom recipe never takes the model's connection.
        const RoasterProfile custom = make_profile(Json{{"catalog_id", "simulator"}, {"recipe_kind", "custom"}});
        QCOMPARE(defaults_for(custom).at("connection").at("driver").get<std::string>(), std::string("modbus"));
    }
};

class SiteValidationTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The command column says how the address is used: false for reading a channel, true for a
    // control's write command. Messages are compared in full, so the field name and the limits in
    // them are part of what is tested.
    void addresses_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("command");
        QTest::addColumn<QString>("message");   // empty: valid
        // Modbus
        QTest::newRow("modbus ok") << "modbus" << R"({"register": 0})" << false << "";
        QTest::newRow("unit 0") << "modbus" << R"({"register": 0, "unit_id": 0})" << false << "Unit ID: 1–255 정수 범위가 아닙니다";
        // Type matters as well as value: 1.0 and true are refused though both would convert to 1.
        // This is stricter than the override comparison, where 502.0 equals 502.
        QTest::newRow("unit real") << "modbus" << R"({"register": 0, "unit_id": 1.0})" << false << "Unit ID: 1–255 정수 범위가 아닙니다";
        QTest::newRow("unit bool") << "modbus" << R"({"register": 0, "unit_id": true})" << false << "Unit ID: 1–255 정수 범위가 아닙니다";
        QTest::newRow("format") << "modbus" << R"({"register": 0, "format": "real"})" << false << "지원하지 않는 Modbus 자료형입니다";
        // A missing register gets the range message; it is not taken as 0, which would be valid.
        QTest::newRow("no register") << "modbus" << "{}" << false << "레지스터: 0–65535 정수 범위가 아닙니다";
        // A float32 fills two 16-bit registers, so the last possible start is 65534, with the
        // second half in 65535. The upper limit in the message drops by one accordingly, and the
        // next row tests that limit itself.
        QTest::newRow("float32 at 65535") << "modbus" << R"({"register": 65535, "format": "float32"})" << false
                                          << "레지스터: 0–65534 정수 범위가 아닙니다";
        QTest::newRow("float32 at 65534") << "modbus" << R"({"register": 65534, "format": "float32"})" << false << "";
        QTest::newRow("word order") << "modbus" << R"({"register": 1, "word_order": "mid"})" << false << "워드 순서는 big/little이어야 합니다";
        // Function codes 1 and 4 are both real Modbus reads, but code 1 reads coils, which are
        // single bits and cannot carry a temperature.
        QTest::newRow("fc1 temperature") << "modbus" << R"({"register": 1, "function": 1})" << false << "온도 기능 코드는 fc3/fc4여야 합니다";
        QTest::newRow("fc4 temperature") << "modbus" << R"({"register": 1, "function": 4})" << false << "";
        QTest::newRow("command op") << "modbus" << R"({"register": 1, "op": "write_file"})" << true << "지원하지 않는 Modbus 쓰기입니다";
        QTest::newRow("command coil") << "modbus" << R"({"register": 1, "op": "write_coil"})" << true << "";
        // S7
        QTest::newRow("s7 ok") << "s7" << R"({"db": 3, "start": 4, "type": "real"})" << false << "";
        QTest::newRow("s7 area") << "s7" << R"({"area": "XX", "start": 0})" << false << "지원하지 않는 S7 영역입니다";
        // No area is given and the DB number is still tested, so DB is the default area. The
        // following row uses the marker area, where the same db value of 0 is ignored.
        QTest::newRow("s7 db 0") << "s7" << R"({"db": 0, "start": 0})" << false << "DB 번호: 1–65535 정수 범위가 아닙니다";
        QTest::newRow("s7 marker db ignored") << "s7" << R"({"area": "MK", "db": 0, "start": 0})" << false << "";
        // The start address has no default, whereas the later rows with a start and no db get past
        // the DB number test.
        QTest::newRow("s7 no start") << "s7" << R"({"db": 1})" << false << "DB 바이트 주소: 0–65535 정수 범위가 아닙니다";
        QTest::newRow("s7 type") << "s7" << R"({"start": 0, "type": "long"})" << false << "지원하지 않는 S7 자료형입니다";
        QTest::newRow("s7 write_real") << "s7" << R"({"start": 0, "op": "write_real"})" << true << "";
        // For a write command the data type is taken from the op: "write_real" passes above,
        // "write_long" fails with the same message as the type "long", and a command with no op
        // fails that way too.
        QTest::newRow("s7 write_long") << "s7" << R"({"start": 0, "op": "write_long"})" << true << "지원하지 않는 S7 자료형입니다";
        QTest::newRow("s7 command without op") << "s7" << R"({"start": 0})" << true << "지원하지 않는 S7 자료형입니다";
        // A byte has bits 0 to 7, so 8 is the first value out of range.
        QTest::newRow("s7 bit 8") << "s7" << R"({"start": 0, "type": "bool", "bit": 8})" << false << "비트: 0–7 정수 범위가 아닙니다";
        // WebSocket
        QTest::newRow("ws node") << "websocket" << R"({"node": "  "})" << false << "WebSocket 노드가 비었습니다";
        QTest::newRow("ws node ok") << "websocket" << R"({"node": "bt"})" << false << "";
        // The message has to be structured data: the text "x" is refused, the object in the next
        // row is accepted.
        QTest::newRow("ws command") << "websocket" << R"({"op": "send", "message": "x"})" << true << "WebSocket 쓰기 메시지가 잘못됐습니다";
        QTest::newRow("ws command ok") << "websocket" << R"({"op": "send", "message": {"a": 1}})" << true << "";
        // Serial line
        QTest::newRow("serial index") << "serial" << R"({"index": "1"})" << false << "채널 위치: 0–65535 정수 범위가 아닙니다";
        QTest::newRow("serial index ok") << "serial" << R"({"index": 2})" << false << "";
        // Without the {value} placeholder the line would be the same for every setting of the
        // control. The \n stays two characters in the raw string and becomes a line break only
        // when the JSON is parsed.
        QTest::newRow("serial template") << "serial" << R"({"template": "SET,42\n"})" << true << "시리얼 쓰기 명령에는 {value}가 있어야 합니다";
        QTest::newRow("serial template ok") << "serial" << R"({"template": "SET,{value}\n"})" << true << "";
        // Phidget22
        QTest::newRow("phidgets hub null") << "phidgets" << R"({"channel": 1, "hub_port": null})" << false << "";
        // A hub port of null passes, as the row above shows, but a number must be in range. Large
        // limits are printed with six significant digits in exponent form, and the expected text
        // has to follow that.
        QTest::newRow("phidgets hub") << "phidgets" << R"({"hub_port": -1})" << false << "hub_port: 0–2.14748e+09 정수 범위가 아닙니다";
        QTest::newRow("phidgets channel") << "phidgets" << R"({"channel": 70000})" << false << "센서 채널: 0–65535 정수 범위가 아닙니다";
        QTest::newRow("phidgets output") << "phidgets" << R"({"type": "pwm"})" << true << "Phidgets 출력 방식은 voltage/digital이어야 합니다";
        // Others test nothing.
        QTest::newRow("simulator") << "simulator" << R"({"anything": 1})" << true << "";
    }
    void addresses()
    {
        QFETCH(QString, driver);
        QFETCH(QString, address);
        QFETCH(bool, command);
        QFETCH(QString, message);
        // The address is judged alone, without a connection or profile around it, so a refusal can
        // only concern the row's own members.
        const QString got = profile_error([&] { validate_address(driver.toStdString(), json_parse(address.toStdString()), command); });
        QCOMPARE(got, message.isEmpty() ? QStringLiteral("<no ProfileError>") : message);
    }

    void connections_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<bool>("allowMissingHost");
        QTest::addColumn<QString>("message");
        // One valid channel shared by the Modbus rows, so their result depends on the parameters
        // alone.
        const char* bt_mb = R"("channels": [{"signal": "BT", "address": {"register": 1}}])";
        // Wraps a parameter object into a full connection text. The lambda captures bt_mb by
        // reference, which is fine as long as it is called only inside this function.
        auto mb = [&](const char* params) {
            return QString::fromStdString(std::string(R"({"driver": "modbus", "params": )") + params + ", " + bt_mb + "}");
        };
        QTest::newRow("tcp ok") << mb(R"({"host": "10.0.0.2"})") << false << "";
        // For a serial mode the port is a device path, so the number range of a network port does
        // not apply.
        QTest::newRow("rtu ignores port number") << mb(R"({"mode": "rtu", "port": "/dev/ttyUSB0"})") << false << "";
        // 99 is one below the lower limit of 100. The upper limit of four million appears as 4e+06
        // in the message.
        QTest::newRow("rtu baud default 9600 ok") << mb(R"({"mode": "rtu", "baudrate": 99})") << false
                                                  << "통신 속도: 100–4e+06 정수 범위가 아닙니다";
        // The row gives no mode, yet the network port is tested: TCP is the default.
        QTest::newRow("tcp port default") << mb(R"({"port": 0})") << false << "네트워크 포트: 1–65535 정수 범위가 아닙니다";
        // A baud rate of 1 would fail in a serial mode; over TCP it is not looked at.
        QTest::newRow("tcp no baud check") << mb(R"({"baudrate": 1})") << false << "";
        // Mode names are case-sensitive, so "TCP" is an unknown mode and does not fall back to the
        // default.
        QTest::newRow("mode") << mb(R"({"mode": "TCP"})") << false << "지원하지 않는 Modbus 통신 방식입니다";
        QTest::newRow("parity") << mb(R"({"mode": "ascii", "parity": "M"})") << false << "데이터 비트 또는 패리티가 잘못됐습니다";
        QTest::newRow("bytesize") << mb(R"({"mode": "ascii", "bytesize": 9})") << false << "데이터 비트 또는 패리티가 잘못됐습니다";
        // One and a half stop bits are accepted, so the value must not be forced into an integer
        // before it is tested.
        QTest::newRow("stopbits 1.5") << mb(R"({"mode": "ascii", "stopbits": 1.5})") << false << "";
        QTest::newRow("stopbits 3") << mb(R"({"mode": "rtu", "stopbits": 3})") << false << "정지 비트가 잘못됐습니다";
        QTest::newRow("timeout") << mb(R"({"timeout": 0.001})") << false << "timeout: 0.01–60 숫자 범위가 아닙니다";
        // true is refused and not read as 1 second, which would lie within the range.
        QTest::newRow("request_timeout") << mb(R"({"request_timeout": true})") << false << "request_timeout: 0.01–60 숫자 범위가 아닙니다";
        QTest::newRow("temperature unit")
            << R"({"driver": "modbus", "params": {}, "channels": [{"signal": "ET", "address": {"register": 1}, "unit": "K"}]})" << false
            << "온도 단위는 °C/°F여야 합니다";
        // An AIR channel with an empty address passes, although a BT channel without a register is
        // refused. The row also passes without a host while missing hosts are not allowed, so a
        // Modbus host is not demanded here.
        QTest::newRow("other channels untested")
            << R"({"driver": "modbus", "params": {}, "channels": [{"signal": "AIR", "address": {}}]})" << false << "";
        QTest::newRow("control range")
            << R"({"driver": "modbus", "params": {}, "controls": [{"control": "heat", "command": {"op": "write_register", "register": 3}, "raw_min": 100, "raw_max": 0}]})"
            << false << "제어 최대값은 최소값보다 커야 합니다";
        QTest::newRow("control command")
            << R"({"driver": "modbus", "params": {}, "controls": [{"control": "heat", "command": {"op": "write", "register": 3}}]})" << false
            << "지원하지 않는 Modbus 쓰기입니다";
        // A control command without an op is accepted, while the unknown op "write" in the row
        // above is refused. The range comes from the fallbacks of raw_config.
        QTest::newRow("control command default op")
            << R"({"driver": "modbus", "params": {}, "controls": [{"control": "heat", "command": {"register": 3}}]})" << false << "";
        QTest::newRow("serial baud default 115200")
            << R"({"driver": "serial", "params": {"port": "/dev/ttyACM0"}, "channels": [{"signal": "BT", "address": {"index": 1}}]})" << false << "";
        // 4000001 is one above the limit that the message shows as 4e+06.
        QTest::newRow("serial baud")
            << R"({"driver": "serial", "params": {"baudrate": 4000001}})" << false << "통신 속도: 100–4e+06 정수 범위가 아닙니다";
        QTest::newRow("s7 rack") << R"({"driver": "s7", "params": {"host": "h", "rack": 256}})" << false << "rack: 0–255 정수 범위가 아닙니다";
        QTest::newRow("s7 port") << R"({"driver": "s7", "params": {"host": "h", "port": 70000}})" << false << "네트워크 포트: 1–65535 정수 범위가 아닙니다";
        QTest::newRow("ws ok") << R"({"driver": "websocket", "params": {"url": "wss://roaster.local:8080/ws"}})" << false << "";
        QTest::newRow("ws no host") << R"({"driver": "websocket", "params": {"url": "ws:///ws"}})" << false << "WebSocket 주소가 잘못됐습니다";
        QTest::newRow("ws no host allowed") << R"({"driver": "websocket", "params": {"url": "ws:///ws"}})" << true << "";
        // The flag excuses only the missing host; a wrong scheme is refused even when it is set.
        QTest::newRow("ws scheme") << R"({"driver": "websocket", "params": {"url": "http://h/ws"}})" << true << "WebSocket 주소가 잘못됐습니다";
        QTest::newRow("ws port 0") << R"({"driver": "websocket", "params": {"url": "ws://h:0/"}})" << false << "WebSocket 주소가 잘못됐습니다";
        QTest::newRow("ws machine id") << R"({"driver": "websocket", "params": {"url": "ws://h/", "machine_id": -1}})" << false
                                       << "machine id: 0–2.14748e+09 정수 범위가 아닙니다";
        // The timeout range applies to the simulator too, although its addresses are not tested at
        // all.
        QTest::newRow("simulator") << R"({"driver": "simulator", "params": {"timeout": 100}})" << false << "timeout: 0.01–60 숫자 범위가 아닙니다";
    }
    void connections()
    {
        QFETCH(QString, connection);
        QFETCH(bool, allowMissingHost);
        QFETCH(QString, message);
        // raw_config skips profile validation, so a malformed connection reaches
        // validate_connection instead of being stopped earlier.
        const ConnectionConfig c = raw_config(json_parse(connection.toStdString()));
        const QString got = profile_error([&] { validate_connection(c, allowMissingHost); });
        QCOMPARE(got, message.isEmpty() ? QStringLiteral("<no ProfileError>") : message);
    }

    // The refusals as the wizard and the site-settings dialog show them to an English operator: the field's name
    // inside the sentence in English too.
    void refusals_read_in_english_data()
    {
        // Expected texts are whole English sentences. A message whose sentence was translated but
        // whose field name stayed Korean would fail.
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QString>("message");
        QTest::newRow("unit id") << R"({"driver": "modbus", "params": {}, "channels": [{"signal": "BT", "address": {"register": 1, "unit_id": 0}}]})"
                                 << "Unit ID: not a whole number in 1–255";
        QTest::newRow("register") << R"({"driver": "modbus", "params": {}, "channels": [{"signal": "BT", "address": {}}]})"
                                  << "Register: not a whole number in 0–65535";
        QTest::newRow("port") << R"({"driver": "modbus", "params": {"port": 0}, "channels": [{"signal": "BT", "address": {"register": 1}}]})"
                              << "Network port: not a whole number in 1–65535";
        QTest::newRow("timeout") << R"({"driver": "simulator", "params": {"timeout": 100}})" << "timeout: not a number in 0.01–60";
        QTest::newRow("ws address") << R"({"driver": "websocket", "params": {"url": "http://h/ws"}})" << "The WebSocket address is invalid";
    }
    void refusals_read_in_english()
    {
        QFETCH(QString, connection);
        QFETCH(QString, message);
        set_language(QStringLiteral("en"));
        const ConnectionConfig c = raw_config(json_parse(connection.toStdString()));
        // The refusal is both raised and translated while English is set, so the result does not
        // depend on which of the two steps picks the language.
        const QString got = _(profile_error([&] { validate_connection(c, false); }));
        // Korean is restored before the comparison, because a failing QCOMPARE leaves the function
        // at once and the other tests expect Korean messages.
        set_language(QStringLiteral("ko"));
        QCOMPARE(got, message);
    }

    // A roaster registered from any shipped model can be saved before its address is known.
    void shippedEntriesPassTheSiteRules()
    {
        install_catalog_hooks();
        for (const CatalogEntry& e : catalog_entries()) {
            // Entries that cannot be selected are passed over, and so are CEROFFEE ones, whose
            // verdict depends on the drivers in the build; ceroffeeGoesThroughTheDriver covers
            // that case.
            if (!e.selectable() || e.data().at("transport").at("driver") == "ceroffee") continue;
            const RoasterProfile p = e.to_profile("site-check", QStringLiteral("site"), 1000, Method::DIRECT);
            // Missing hosts are allowed here because a shipped model cannot know the address of a
            // roaster on site.
            const QString got = profile_error([&] { validate_connection(p.connection(), true); });
            // The entry's id goes into the failure text, since the loop would otherwise not tell
            // which model was refused. The first failure ends the test.
            QVERIFY2(got == QStringLiteral("<no ProfileError>"), qPrintable(QString::fromStdString(e.id()) + ": " + got));
        }
    }

    // A CEROFFEE connection is judged by the driver's own construction: without that driver in the
    // build it fails closed, never passes unchecked.
    void ceroffeeGoesThroughTheDriver()
    {
        const ConnectionConfig c = raw_config(j(R"({"driver": "ceroffee", "params": {}})"));
        // The expected refusal depends on the build, so the list of drivers is asked at run time
        // and one test serves both kinds of build.
        const bool registered = std::any_of(DRIVER_CLASSES.begin(), DRIVER_CLASSES.end(),
                                            [](const DriverClass& d) { return d.key == "ceroffee"; });
        if (!registered) {
            // Allowing a missing host must not open a way around an unknown driver, so both
            // settings have to give the same refusal, which ends with the driver's key.
            for (bool allow : {false, true})
                QCOMPARE(profile_error([&] { validate_connection(c, allow); }),
                         QStringLiteral("아직 지원하지 않는 연결 방식입니다: ceroffee"));
            return;
        }
        // With the driver present, the empty parameters are refused with a message of its own that
        // names the settings to check.
        QCOMPARE(profile_error([&] { validate_connection(c, false); }),
                 QStringLiteral("세로피 연결 설정이 잘못됐습니다 · IPv4·포트·timeout·모델을 확인하세요"));
    }
};

KT_TEST_CLASS(SiteOverridesTest)
KT_TEST_CLASS(SiteValidationTest)
#include "tst_site_settings.moc"
