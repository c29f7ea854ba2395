// The connection fields and site settings editors: an unedited form gives back the stored connection
// byte for byte (every shipped model and preset), marks and resets against the model defaults, the
// strict host rule, the WebSocket URL parts, serial ports, and the channel and control rebuild.

#include "setup_fixtures.h"
#include "support/test_main.h"

#include "core/json_text.h"
#include "core/text_util.h"
#include "catalog/catalog.h"
#include "roasters/profile_file.h"
#include "catalog/site_settings.h"
#include "ui/setup/connection_fields.h"
#include "ui/setup/site_settings_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

std::string dumped(const Json& j) { return json_dumps(j); }

// Runs the call and hands back the message of a ProfileError, or a null string when nothing is
// thrown. QString treats null and empty as equal, so data rows can write "" for "no error". An
// exception of another type is not caught and fails the test.
QString profile_error(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const ProfileError& e) {
        return e.message();
    }
    return QString();
}

PortEnumerator fixed_ports(std::vector<SerialPortEntry> ports)
{
    // The list is captured by value, so the enumerator stays valid after the argument is gone. The
    // tests then see the same ports on every machine, whatever is plugged in.
    return [ports] { return ports; };
}

// A connection-fields widget in site mode for a profile, and its site editor.
struct SiteRig {
    // Must stay declared before the editor, which is built with a pointer to it. Members are
    // destroyed in reverse order, so the editor also goes first.
    ConnectionFields fields{nullptr, fixed_ports({})};
    SiteSettingsEditor editor{&fields};
    // Loads the fields first and then the editor, both from the same profile. The profile's own
    // parameters and driver are passed along with the catalog entry, so the form shows what is
    // stored and not the model's values.
    explicit SiteRig(const RoasterProfile& p)
    {
        const Json defaults = defaults_for(p);
        // Defaults without a connection give an empty object here, so the fields have no default
        // parameters to compare against.
        const Json def_params = defaults.contains("connection") ? defaults["connection"]["params"] : Json::object();
        // A profile without a catalog id is loaded with no entry at all, as happens for the one
        // from websocket_profile.
        fields.load(p.data().catalog_id_text() ? catalog_entry(*p.data().catalog_id_text()) : std::nullopt,
                    p.connection().params, p.connection().driver, true, def_params);
        editor.load(p);
    }
};

// Builds a websocket profile with a BT channel. With a null message there is no control and heat
// is device_manual; with a message, heat gets a "send" command and becomes app_write.
RoasterProfile websocket_profile(const std::string& url, const Json& heat_message = nullptr)
{
    // Starting from a complete preset dictionary means only the parts that matter here need
    // replacing.
    Json d = simulator_preset().to_dict();
    d["id"] = "ws-1";
    // The catalog link, defaults, overrides and recipe snapshot belong to the simulator preset, so
    // they are cleared before the connection is swapped for another driver.
    d["catalog_id"] = nullptr;
    d["catalog_revision"] = nullptr;
    d["field_defaults"] = Json::object();
    d["field_overrides"] = Json::object();
    d["recipe_snapshot"] = Json::object();
    d["connection"] = {{"driver", "websocket"},
                       {"params", {{"url", url}}},
                       {"channels", Json::array({{{"signal", "BT"}, {"address", {{"node", "bt"}}}}})},
                       {"controls", Json::array()}};
    if (!heat_message.is_null())
        d["connection"]["controls"].push_back(
            {{"control", "heat"}, {"command", {{"op", "send"}, {"message", heat_message}}}});
    // The heat capability follows the same null test as the control list above, so the two agree:
    // app_write goes with a command, device_manual with none.
    d["control_capabilities"] = Json{{"heat", heat_message.is_null() ? "device_manual" : "app_write"},
                                     {"air", "device_manual"}, {"drum", "device_manual"}};
    return RoasterProfile::from_dict(d);
}

} // namespace

class ConnectionFieldsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QTest runs this once before the first test of the class, so the hooks are in place before a
    // widget is built.
    void initTestCase() { install_setup_hooks(); }

    void unedited_round_trip()
    {
        // Every shipped model in both modes, and every preset in site mode.
        int checked = 0;
        for (const CatalogEntry& entry : catalog_entries()) {
            // An entry without connection_defaults is compared with an empty object: its unedited
            // form must add nothing.
            const Json defaults = entry.data().value("connection_defaults", Json::object());
            for (bool site : {false, true}) {
                // Without defaults the site set writes its host and port; nothing to compare with.
                if (site && !entry.data().contains("connection_defaults")) continue;
                ConnectionFields f(nullptr, fixed_ports({}));
                // Parameters and driver are left unset, so the form has only the catalog entry to
                // fill itself from.
                f.load(entry, std::nullopt, std::nullopt, site);
                // The text comparison is waived for websocket entries, whose form takes the URL
                // apart and builds it again; websocket_url covers that driver. The no-overrides
                // check below still applies to them.
                QVERIFY2(dumped(f.params(true)) == dumped(defaults.is_object() ? defaults : Json::object()) ||
                             f.driver() == "websocket",
                         (entry.id() + (site ? " site: " : ": ") + dumped(f.params(true))).c_str());
                QVERIFY(f.overrides(true).empty());
                ++checked;
            }
        }
        for (const RoasterProfile& p : builtin_presets()) {
            ConnectionFields f(nullptr, fixed_ports({}));
            // Here it is the other way round from the catalog loop: no entry, just the stored
            // parameters and driver.
            f.load(std::nullopt, p.connection().params, p.connection().driver, true);
            QCOMPARE(dumped(f.params(true)), dumped(p.connection().params));
            ++checked;
        }
        // A stored integer timeout stays an integer; a real port stays real.
        ConnectionFields f(nullptr, fixed_ports({}));
        // "extra" is not among the site fields for modbus (host, port, timeout), so it checks that
        // a key the form does not show still comes back. The port is written as a real and the
        // timeout as an integer on purpose.
        const Json odd = {{"host", "10.0.0.2"}, {"port", 502.0}, {"timeout", 2}, {"extra", "x"}};
        f.load(std::nullopt, odd, std::string("modbus"), true);
        QCOMPARE(dumped(f.params()), dumped(odd));
        // Guards against an empty catalog or preset list, with which the loops above would pass
        // without checking anything.
        QVERIFY(checked >= 8);
    }

    // An empty error column means the host must be accepted. An empty host has its own message,
    // apart from the one for a malformed address, and is accepted only when allow_missing is set.
    void host_rule_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("allow_missing");
        QTest::addColumn<QString>("error");
        QTest::newRow("address") << "192.168.1.10" << false << "";
        QTest::newRow("blanks trimmed") << " 10.0.0.1 " << false << "";
        QTest::newRow("leading zero") << "192.168.1.010" << false << "IPv4 주소를 입력하세요 (예: 192.168.1.10)";
        QTest::newRow("three parts") << "1.2.3" << false << "IPv4 주소를 입력하세요 (예: 192.168.1.10)";
        QTest::newRow("host name") << "roaster.local" << false << "IPv4 주소를 입력하세요 (예: 192.168.1.10)";
        QTest::newRow("ipv6") << "::1" << false << "IPv4 주소를 입력하세요 (예: 192.168.1.10)";
        QTest::newRow("empty, required") << "" << false << "host: 연결 값을 입력하세요";
        QTest::newRow("empty, allowed") << "" << true << "";
    }
    void host_rule()
    {
        QFETCH(QString, host);
        QFETCH(bool, allow_missing);
        QFETCH(QString, error);
        ConnectionFields f(nullptr, fixed_ports({}));
        // Everything loaded is valid, so once the text is replaced the host is the one value that
        // can be refused.
        f.load(std::nullopt, Json{{"host", "127.0.0.1"}, {"port", 502}}, std::string("modbus"), true);
        static_cast<QLineEdit*>(f.fields.at("host"))->setText(host);
        QCOMPARE(profile_error([&] { (void)f.values(allow_missing); }), error);
        if (error.isEmpty()) QCOMPARE(qs(f.values(allow_missing)["host"].get<std::string>()), host.trimmed());
    }

    void optional_host_refuses_names()
    {
        // The catalog's host field is not required: an empty host still needs an address unless missing is allowed.
        ConnectionFields f(nullptr, fixed_ports({}));
        f.load(catalog_entry("generic-modbus-tcp"));
        // The message differs from the required host in host_rule: there an empty text gives
        // "host: ...", here it fails the address check instead.
        QCOMPARE(profile_error([&] { (void)f.values(); }), QStringLiteral("IPv4 주소를 입력하세요 (예: 192.168.1.10)"));
        // When missing values are allowed, the key is still present and holds an empty string.
        QVERIFY(f.values(true)["host"] == Json(""));
    }

    // The order of the names is part of the check, since the lists are compared as a whole. The
    // "none" row expects a set without a mode to match the tcp one.
    void site_sets_by_mode_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("rtu") << "rtu" << QStringList{"port", "baudrate", "bytesize", "parity", "stopbits", "timeout"};
        QTest::newRow("tcp") << "tcp" << QStringList{"host", "port", "timeout"};
        QTest::newRow("none") << "" << QStringList{"host", "port", "timeout"};
    }
    void site_sets_by_mode()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, names);
        Json params = Json::object();
        // For the "none" row the key is left out entirely, not stored as an empty string.
        if (!mode.isEmpty()) params["mode"] = mode.toStdString();
        const Json set = site_fields("modbus", params);
        QStringList got;
        for (const Json& f : set) got << qs(f["name"].get<std::string>());
        QCOMPARE(got, names);
        // Index 1 is a different field in each set: baudrate for rtu, with 9600, and port for the
        // others, with 502.
        QVERIFY(set[1]["default"] == Json(mode == "rtu" ? 9600 : 502));
    }

    void port_mark_and_reset()
    {
        ConnectionFields f(nullptr, fixed_ports({}));
        // The last argument holds the defaults the marks are judged by. The stored port equals its
        // default of 502 and starts unmarked; the stored host differs from the empty default and
        // is marked from the start.
        f.load(std::nullopt, Json{{"host", "10.0.0.2"}, {"port", 502}}, std::string("modbus"), true,
               Json{{"host", ""}, {"port", 502}});
        QSignalSpy spy(&f, &ConnectionFields::changed);
        QCOMPARE(f.caption_text("port"), QStringLiteral("포트"));
        QVERIFY(!f.reset_buttons.at("port")->isEnabled());
        // Moving one step from 502 to 503 must do three things at once: add the mark, enable the
        // reset button and put 503 in the overrides.
        static_cast<QSpinBox*>(f.fields.at("port"))->setValue(503);
        QCOMPARE(f.caption_text("port"), QStringLiteral("● 포트"));
        QVERIFY(f.reset_buttons.at("port")->isEnabled());
        QVERIFY(f.overrides()["port"] == Json(503));
        QTest::mouseClick(f.reset_buttons.at("port"), Qt::LeftButton);
        QCOMPARE(f.caption_text("port"), QStringLiteral("포트"));
        // After a reset the key has to be gone from the overrides; holding the default value 502
        // there would not do.
        QVERIFY(!f.overrides().contains("port"));
        // The edit and the reset must each report a change. More signals than that are accepted,
        // so the count is a lower bound.
        QVERIFY(spy.count() >= 2);
        QCOMPARE(f.caption_text("host"), QStringLiteral("● IPv4 주소")); // differs from the empty default
    }

    void default_left_out_of_params()
    {
        // A value equal to its declared default is not added to parameters that lacked it.
        ConnectionFields f(nullptr, fixed_ports({}));
        f.load(std::nullopt, Json{{"host", "10.0.0.2"}}, std::string("modbus"), true);
        // The stored parameters have neither port nor timeout. The port is written with the modbus
        // set's 502, while the timeout, which is in the same set, stays out.
        QCOMPARE(dumped(f.params()), dumped(Json{{"host", "10.0.0.2"}, {"port", 502}}));
    }

    // A stored port that the machine does not currently list must stay selected, or opening and
    // saving the form would silently change the connection.
    void stored_port_kept()
    {
        ConnectionFields f(nullptr, fixed_ports({{"/dev/ttyUSB0", "FT232R"}}));
        f.load(std::nullopt, Json{{"port", "COM7"}, {"baudrate", 115200}}, std::string("serial"), true);
        auto* box = static_cast<QComboBox*>(f.fields.at("port"));
        // The three items are the prompt, the one enumerated port and the stored COM7, which the
        // enumerator does not report.
        QCOMPARE(box->count(), 3);
        QCOMPARE(box->itemText(0), QStringLiteral("시리얼 포트를 선택하세요"));
        QCOMPARE(box->itemText(1), QStringLiteral("/dev/ttyUSB0 · FT232R"));
        QCOMPARE(box->currentText(), QStringLiteral("COM7 · 현재 설정 (연결 확인 필요)"));
        QVERIFY(f.values()["port"] == Json("COM7"));
        box->setCurrentIndex(1);
        // The value is the bare device path, without the description shown after it in the list.
        QVERIFY(f.values()["port"] == Json("/dev/ttyUSB0"));
        // Item 0 is the prompt, so choosing it counts as no port and is refused as a missing
        // value.
        box->setCurrentIndex(0);
        QCOMPARE(profile_error([&] { (void)f.values(); }), QStringLiteral("port: 연결 값을 입력하세요"));
    }

    void phidget_auto_is_unset()
    {
        ConnectionFields f(nullptr, fixed_ports({}));
        f.load(std::nullopt, Json{{"timeout_ms", 5000}}, std::string("phidgets"), true);
        auto* box = static_cast<QSpinBox*>(f.fields.at("serial_number"));
        // Nothing is stored for the serial number, and the box then shows words in place of a
        // number.
        QCOMPARE(box->text(), QStringLiteral("자동 / 전체 장치"));
        // Goes to a real number and back, so that the unset state is reached by editing and not
        // just left over from loading. The -1 of the box must come out as null.
        box->setValue(5);
        box->setValue(-1);
        QVERIFY(f.values()["serial_number"].is_null());
        QCOMPARE(f.caption_text("serial_number"), QStringLiteral("serial_number"));
    }

    // In the last column "!" stands for a refused path; other rows give the URL expected back. The
    // untouched URL without a port must not gain one.
    void websocket_url_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("port_to"); // 0: leave the port
        QTest::addColumn<QString>("path_to");
        QTest::addColumn<QString>("result");
        QTest::newRow("unchanged, explicit port") << "ws://10.0.0.5:8080/live?a=1" << 0 << "" << "ws://10.0.0.5:8080/live?a=1";
        QTest::newRow("unchanged, no port") << "ws://10.0.0.5/live" << 0 << "" << "ws://10.0.0.5/live";
        // Only the port may change: the user part, the encoded blank in the query and the fragment
        // all have to come through exactly as they were.
        QTest::newRow("port changed keeps query") << "ws://u@10.0.0.5:8080/live?a=%201#f" << 9000 << ""
                                                  << "ws://u@10.0.0.5:9000/live?a=%201#f";
        // Once a part is edited, the URL is rebuilt with the port shown in the form. Here only the
        // path changes, from /x to /y, and :443 appears although the stored URL had no port.
        QTest::newRow("wss shows 443") << "wss://10.0.0.5/x" << 0 << "/y" << "wss://10.0.0.5:443/y";
        QTest::newRow("path without slash") << "ws://10.0.0.5/x" << 0 << "y" << "!";
        QTest::newRow("path with blank") << "ws://10.0.0.5/x" << 0 << "/a b" << "!";
    }
    void websocket_url()
    {
        QFETCH(QString, url);
        QFETCH(int, port_to);
        QFETCH(QString, path_to);
        QFETCH(QString, result);
        ConnectionFields f(nullptr, fixed_ports({}));
        // machine_id is an ordinary parameter stored beside the URL, so the form is not loaded
        // with a URL alone.
        f.load(std::nullopt, Json{{"url", url.toStdString()}, {"machine_id", 0}}, std::string("websocket"), true);
        if (port_to) static_cast<QSpinBox*>(f.fields.at("port"))->setValue(port_to);
        if (!path_to.isEmpty()) static_cast<QLineEdit*>(f.fields.at("path"))->setText(path_to);
        if (result == "!") {
            QCOMPARE(profile_error([&] { (void)f.params(); }), QStringLiteral("WebSocket 경로는 /로 시작해야 합니다"));
            return;
        }
        const Json p = f.params();
        QCOMPARE(qs(p["url"].get<std::string>()), result);
        // Host, port and path exist only as fields of the form. They go back into the URL and must
        // not turn up as parameters of their own.
        QVERIFY(!p.contains("host") && !p.contains("port") && !p.contains("path"));
        if (url.startsWith("wss")) QCOMPARE(static_cast<QSpinBox*>(f.fields.at("port"))->value(), 443);
    }

    void websocket_without_url()
    {
        ConnectionFields f(nullptr, fixed_ports({}));
        f.load(std::nullopt, Json::object(), std::string("websocket"), true);
        QCOMPARE(static_cast<QLineEdit*>(f.fields.at("host"))->text(), QStringLiteral("127.0.0.1"));
        static_cast<QLineEdit*>(f.fields.at("host"))->setText(QStringLiteral("10.1.1.1"));
        QCOMPARE(qs(f.params()["url"].get<std::string>()), QStringLiteral("ws://10.1.1.1:80/"));
    }

    // Only the exact text "1" turns the mode on; blanks around it are not trimmed.
    void support_mode_word_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("on");
        QTest::newRow("one") << QByteArray("1") << true;
        QTest::newRow("blank around") << QByteArray(" 1 ") << false;
        QTest::newRow("word") << QByteArray("yes") << false;
        QTest::newRow("absent") << QByteArray() << false;
    }
    void support_mode_word()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, on);
        // A null QByteArray marks the "absent" row, where the variable has to be missing and not
        // set to an empty value.
        if (value.isNull()) qunsetenv("KALVO_SUPPORT_MODE");
        else qputenv("KALVO_SUPPORT_MODE", value);
        // The rows run in one process and expect different answers, so the variable has to be read
        // again on each call.
        QCOMPARE(support_mode(), on);
        // The environment is shared by the whole process, so the variable is removed before other
        // tests run.
        qunsetenv("KALVO_SUPPORT_MODE");
    }
};
KT_TEST_CLASS(ConnectionFieldsTest)

class SiteSettingsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_setup_hooks(); }

    // Collects presets, selectable catalog models and hand-made profiles, then checks that loading
    // and rebuilding each one changes nothing in the connection, channels and controls included.
    void unedited_round_trip()
    {
        std::vector<RoasterProfile> profiles = builtin_presets();
        for (const CatalogEntry& e : catalog_entries())
            if (e.selectable())
                profiles.push_back(e.to_profile("rt-" + std::to_string(profiles.size()), QStringLiteral("rt"), 1000.0,
                                                Method::DIRECT));
        profiles.push_back(modbus_profile());
        profiles.push_back(ceroffee_profile());
        profiles.push_back(manual_air_profile());
        // Adds what a plain address would not test: an explicit port with a query, and a control
        // whose {value} sits inside a nested message.
        profiles.push_back(websocket_profile("ws://10.0.0.5:81/x?q=1",
                                             Json{{"command", "set"}, {"params", {{"heat", "{value}"}}}}));
        for (const RoasterProfile& p : profiles) {
            SiteRig rig(p);
            const Json stored = connection_dict(p.connection());
            // The stored connection is passed to the rebuild as well as loaded in the form, and
            // the result must match it as text. On failure both texts are printed with the
            // profile's id.
            QVERIFY2(dumped(rig.editor.connection(stored)) == dumped(stored),
                     (p.id() + ": " + dumped(rig.editor.connection(stored)) + " vs " + dumped(stored)).c_str());
        }
        QVERIFY(profiles.size() >= 8);
    }

    void function_key_written_only_when_chosen()
    {
        const RoasterProfile p = modbus_profile("fn-1");
        Json d = p.to_dict();
        // Removes the key from each channel, giving a connection that never named a function code.
        for (Json& ch : d["connection"]["channels"]) ch["address"].erase("function");
        // The defaults are set to the same connection without the key, so the profile starts with
        // no difference from them and no mark.
        d["field_defaults"] = Json{{"connection", d["connection"]}, {"sampling_interval", d["sampling_interval"]}};
        d["field_overrides"] = Json::object();
        const RoasterProfile q = RoasterProfile::from_dict(d);
        SiteRig rig(q);
        FieldForm* bt = rig.editor.channel_form("BT");
        auto* fn = static_cast<QComboBox*>(bt->fields.at("function"));
        QCOMPARE(fn->currentText(), QStringLiteral("fc3"));
        QCOMPARE(bt->caption_text("function"), QStringLiteral("기능 코드"));
        const Json stored = connection_dict(q.connection());
        // The form shows fc3, but that is only how a missing key is displayed; without an edit the
        // key must not be written.
        QVERIFY(!rig.editor.connection(stored)["channels"][0]["address"].contains("function"));
        // Item 1 is fc4, so the rebuild now has to write the number 4 and the caption gets its
        // mark.
        fn->setCurrentIndex(1);
        QCOMPARE(bt->caption_text("function"), QStringLiteral("● 기능 코드"));
        const Json with4 = rig.editor.connection(stored);
        QVERIFY(with4["channels"][0]["address"]["function"] == Json(4));
        // Once stored with the key, choosing fc3 again writes 3 and clears the mark.
        Json d4 = q.to_dict();
        d4["connection"] = with4;
        // The overrides are worked out again from the defaults and the changed connection, so the
        // dictionary is consistent before it is parsed.
        d4["field_overrides"] = override_values(d4["field_defaults"], with4, d4["sampling_interval"]);
        const RoasterProfile r = RoasterProfile::from_dict(d4);
        SiteRig rig4(r);
        auto* fn4 = static_cast<QComboBox*>(rig4.editor.channel_form("BT")->fields.at("function"));
        // The defaults still lack the key, yet fc3 counts as equal to them. The mark clears, but 3
        // is written because the stored address already has the key.
        fn4->setCurrentIndex(0);
        QCOMPARE(rig4.editor.channel_form("BT")->caption_text("function"), QStringLiteral("기능 코드"));
        QVERIFY(rig4.editor.connection(with4)["channels"][0]["address"]["function"] == Json(3));
    }

    void channels_on_and_off()
    {
        const RoasterProfile p = modbus_profile("ch-1");
        SiteRig rig(p);
        const Json stored = connection_dict(p.connection());
        // Switches one channel off and another on in the same edit, so the rebuild has to drop ET
        // and add DRUM_TEMP while BT keeps its first place.
        static_cast<QCheckBox*>(rig.editor.channel_form("ET")->fields.at("enabled"))->setChecked(false);
        static_cast<QCheckBox*>(rig.editor.channel_form("DRUM_TEMP")->fields.at("enabled"))->setChecked(true);
        const Json c = rig.editor.connection(stored);
        QCOMPARE(c["channels"].size(), std::size_t(2));
        QVERIFY(c["channels"][0]["signal"] == "BT");
        // A newly enabled channel has no stored address, so every key comes from the form's
        // starting values. The comparison is by text and so fixes the key order and the 1.0 and
        // 0.0 forms too.
        QCOMPARE(dumped(c["channels"][1]),
                 dumped(Json{{"signal", "DRUM_TEMP"},
                             {"address", {{"unit_id", 1}, {"register", 0}, {"function", 4}, {"format", "uint16"}, {"word_order", "big"}}},
                             {"scale", 1.0}, {"offset", 0.0}, {"unit", "C"}, {"label", ""}}));
        // The user cannot untick BT; bt_cannot_be_off covers the refusal when it is unticked
        // anyway.
        QVERIFY(!rig.editor.channel_form("BT")->fields.at("enabled")->isEnabled());
    }

    void quick_scale()
    {
        const RoasterProfile p = modbus_profile("sc-1");
        SiteRig rig(p);
        FieldForm* bt = rig.editor.channel_form("BT");
        auto* quick = bt->findChild<QComboBox*>(QStringLiteral("quick_scale"));
        QVERIFY(quick);
        quick->setCurrentIndex(2);
        // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so the
        // signal is sent by hand. Item 2 sets the scale to 0.1.
        Q_EMIT quick->activated(2);
        QVERIFY(bt->value("scale") == Json(0.1));
        QCOMPARE(bt->caption_text("scale"), QStringLiteral("● 배율 · 직접 입력"));
    }

    // Scale and offset hold six decimals but read as the numbers they are: no trailing zeros, the integer
    // part's zeros kept.
    void plain_numbers_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("scale 1") << "scale" << 1.0 << "1";
        QTest::newRow("scale 0.1") << "scale" << 0.1 << "0.1";
        QTest::newRow("scale 0.003125") << "scale" << 0.003125 << "0.003125";
        QTest::newRow("scale 100") << "scale" << 100.0 << "100";
        QTest::newRow("offset 0") << "offset" << 0.0 << "0";
        QTest::newRow("offset -1.5") << "offset" << -1.5 << "-1.5";
        QTest::newRow("offset 20") << "offset" << 20.0 << "20";
    }
    void plain_numbers()
    {
        QFETCH(QString, field);
        QFETCH(double, value);
        QFETCH(QString, text);
        SiteRig rig(modbus_profile("pn-1"));
        // A field of another widget type gives null here and is caught by the next check before it
        // is used.
        auto* box = qobject_cast<QDoubleSpinBox*>(rig.editor.channel_form("BT")->fields.at(field.toStdString()));
        QVERIFY(box);
        box->setValue(value);
        // The shown text and the held value are checked separately, because trimming zeros must
        // not alter the number. 0.003125 uses all six decimals, and 100 must not be cut to 1.
        QCOMPARE(box->text(), text);
        QCOMPARE(box->value(), value);
    }

    void serial_template()
    {
        Json d = simulator_preset().to_dict();
        d["id"] = "line-1";
        d["catalog_id"] = nullptr;
        d["catalog_revision"] = nullptr;
        d["field_defaults"] = Json::object();
        d["field_overrides"] = Json::object();
        d["recipe_snapshot"] = Json::object();
        // The template ends in a real newline character, which a one-line text field cannot show
        // as it is.
        d["connection"] = {{"driver", "serial"},
                           {"params", {{"port", "/dev/ttyS0"}, {"baudrate", 115200}}},
                           {"channels", Json::array({{{"signal", "BT"}, {"address", {{"index", 0}}}}})},
                           {"controls", Json::array({{{"control", "heat"}, {"command", {{"op", "send"}, {"template", "{value}\n"}}}}})}};
        d["control_capabilities"] = Json{{"heat", "app_write"}, {"air", "device_manual"}, {"drum", "device_manual"}};
        const RoasterProfile p = RoasterProfile::from_dict(d);
        SiteRig rig(p);
        FieldForm* heat = rig.editor.control_form("heat");
        auto* tmpl = static_cast<QLineEdit*>(heat->fields.at("template"));
        // The field shows the newline as a backslash followed by n. The way back is checked below,
        // where a typed \r\n becomes the two real control characters.
        QCOMPARE(tmpl->text(), QStringLiteral("{value}\\n"));
        QCOMPARE(heat->caption_text("template"), QStringLiteral("쓰기 명령 ({value})"));
        tmpl->setText(QStringLiteral("H{value}\\r\\n"));
        const Json c = rig.editor.connection(connection_dict(p.connection()));
        QVERIFY(c["controls"][0]["command"]["template"] == Json("H{value}\r\n"));
    }

    void control_edit_unticks_confirmation()
    {
        const RoasterProfile p = simulator_preset();
        SiteRig rig(p);
        // Ticked before the edit, because the edit itself has to clear it. The 80 set next must
        // differ from the loaded raw_max, since the spin box signals only a real change.
        rig.editor.control_confirm->setChecked(true);
        static_cast<QDoubleSpinBox*>(rig.editor.control_form("heat")->fields.at("raw_max"))->setValue(80);
        QVERIFY(!rig.editor.control_confirm->isChecked());
    }

    // The target is a dotted path to the place of {value} in the message. Moving it from
    // params.heat to params.heat.value turns heat into an object, while "command" is refused
    // because that key already holds "set".
    void placeholder_moves_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("result"); // JSON, or the error text
        QTest::newRow("one level down") << "params.heat.value"
                                        << R"({"command":"set","params":{"heat":{"value":"{value}"}}})";
        QTest::newRow("unchanged") << "params.heat" << R"({"command":"set","params":{"heat":"{value}"}})";
        QTest::newRow("collides") << "command" << "쓰기 값 주소가 메시지 항목과 겹칩니다";
        QTest::newRow("empty part") << "params..heat" << "쓰기 값의 노드 주소가 잘못됐습니다";
        QTest::newRow("digit first") << "params.1heat" << "쓰기 값의 노드 주소가 잘못됐습니다";
        // Letters outside ASCII are allowed in a path part, whereas a leading digit is not.
        QTest::newRow("hangul part") << "params.화력" << R"({"command":"set","params":{"화력":"{value}"}})";
    }
    void placeholder_moves()
    {
        QFETCH(QString, target);
        QFETCH(QString, result);
        const Json message = {{"command", "set"}, {"params", {{"heat", "{value}"}}}};
        const RoasterProfile p = websocket_profile("ws://10.0.0.5:81/x", message);
        SiteRig rig(p);
        FieldForm* heat = rig.editor.control_form("heat");
        QCOMPARE(static_cast<QLineEdit*>(heat->fields.at("target"))->text(), QStringLiteral("params.heat"));
        static_cast<QLineEdit*>(heat->fields.at("target"))->setText(target);
        static_cast<QLineEdit*>(heat->fields.at("command_name"))->setText(QStringLiteral("set"));
        const Json stored = connection_dict(p.connection());
        // Tells the two kinds of expected result apart: JSON starts with a brace, and the error
        // texts do not.
        if (result.startsWith('{')) {
            const Json c = rig.editor.connection(stored);
            // The expected texts have no blanks and keep hangul as it is, so the message is
            // written in a matching layout.
            QCOMPARE(qs(json_dumps(c["controls"][0]["command"]["message"], JsonLayout{-1, false, false, true})), result);
            // The first key of the command must still be the operation, so the rebuild has to keep
            // the key order.
            QCOMPARE(dumped(c["controls"][0]["command"].items().begin().value()), dumped(Json("send")));
        } else {
            QCOMPARE(profile_error([&] { (void)rig.editor.connection(stored); }), result);
        }
    }

    void ceroffee_forms_disabled()
    {
        SiteRig rig(ceroffee_profile());
        for (auto& [s, f] : rig.editor.channels) QVERIFY(!f->isEnabled());
        for (auto& [c, f] : rig.editor.controls) QVERIFY(!f->isEnabled());
        // Only the channel and control forms are locked for this profile; the address can still be
        // edited.
        QVERIFY(rig.fields.fields.at("host")->isEnabled());
    }

    void bt_cannot_be_off()
    {
        SiteRig rig(modbus_profile("bt-1"));
        // setChecked works from code even on a disabled box, so this gets past the locked checkbox
        // and tests the rebuild's own refusal.
        static_cast<QCheckBox*>(rig.editor.channel_form("BT")->fields.at("enabled"))->setChecked(false);
        QCOMPARE(profile_error([&] { (void)rig.editor.connection(connection_dict(modbus_profile("bt-1").connection())); }),
                 QStringLiteral("BT는 끌 수 없습니다"));
    }

    // Not every key has a widget of its own name: "format" leads to the word order box, and
    // "transport" to the host field or, for the simulator, to the connection fields widget.
    void focus_targets_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("object");
        QTest::newRow("modbus format") << "modbus" << "format" << "site_word_order";
        QTest::newRow("modbus scale") << "modbus" << "scale" << "site_scale";
        QTest::newRow("modbus transport") << "modbus" << "transport" << "field_host";
        QTest::newRow("simulator transport") << "simulator" << "transport" << "connection_fields";
    }
    void focus_targets()
    {
        QFETCH(QString, which);
        QFETCH(QString, key);
        QFETCH(QString, object);
        SiteRig rig(which == "modbus" ? modbus_profile("f-1") : simulator_preset());
        QWidget* w = focus_site_field(rig.fields, rig.editor, key.toStdString());
        QVERIFY(w);
        // Checks the widget that is returned by its object name, so the test does not depend on a
        // window having the focus.
        QCOMPARE(w->objectName(), object);
    }

    void reset_everything()
    {
        const RoasterProfile p = modbus_profile("rs-1");
        SiteRig rig(p);
        QSignalSpy reset(&rig.editor, &SiteSettingsEditor::resetRequested);
        // One edit is made in the editor's own form and one in the connection fields, because
        // reset_all has to reach both.
        static_cast<QDoubleSpinBox*>(rig.editor.channel_form("BT")->fields.at("offset"))->setValue(3);
        static_cast<QSpinBox*>(rig.fields.fields.at("port"))->setValue(1502);
        rig.editor.reset_all();
        QCOMPARE(reset.count(), 1);
        // The rebuilt connection holds both parts: the offset goes from 3 back to 0.0 and the port
        // from 1502 back to 502.
        const Json c = rig.editor.connection(connection_dict(p.connection()));
        QVERIFY(c["channels"][0]["offset"] == Json(0.0));
        QVERIFY(c["params"]["port"] == Json(502));
        QCOMPARE(rig.fields.caption_text("port"), QStringLiteral("포트"));
    }
};
KT_TEST_CLASS(SiteSettingsTest)

#include "tst_setup_editors.moc"
