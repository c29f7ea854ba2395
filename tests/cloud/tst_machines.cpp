/*
 * Checks two sets of rules for machine data: which site override keys and values are accepted, and
 * what a merge keeps from the server's copy and from the local one. The first class is table
 * driven: each _data method fills rows, and Qt Test runs the method of the same name once per row.
 * The second class merges JSON documents and mostly compares the whole result, so a member too
 * many fails as surely as a missing one.
 */
#include "cloud/machines.h"
#include "support/test_main.h"

#include <QtTest>

using namespace kt;

class MachineAllowListTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void override_keys_data()
    {
        // Column names and types must match the QFETCH calls in override_keys, which look them up
        // by name at run time.
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("sampling") << "sampling_interval" << true;
        QTest::newRow("param") << "params.unit_id" << true;
        // The "params." prefix alone admits nothing: port passes while host and url do not.
        QTest::newRow("param port") << "params.port" << true;
        QTest::newRow("param host") << "params.host" << false;
        QTest::newRow("param url") << "params.url" << false;
        // A parameter is a single name, so one more dotted part makes the key invalid.
        QTest::newRow("param nested") << "params.mode.x" << false;
        QTest::newRow("channel field") << "channels.BT.scale" << true;
        QTest::newRow("channel unknown signal") << "channels.XX.scale" << false;
        // The part after address is checked as well: register passes, host is refused.
        QTest::newRow("channel address") << "channels.ET.address.register" << true;
        QTest::newRow("channel address bad") << "channels.ET.address.host" << false;
        QTest::newRow("control field") << "controls.heat.raw_max" << true;
        QTest::newRow("control unknown") << "controls.damper.raw_max" << false;
        QTest::newRow("command field") << "controls.air.command.op" << true;
        QTest::newRow("command template") << "controls.air.command.template" << true;
        QTest::newRow("command bad field") << "controls.air.command.url" << false;
        QTest::newRow("message") << "controls.drum.command.message.command" << true;
        // Below message, free names at further depth are accepted, unlike under params.
        QTest::newRow("message deep") << "controls.drum.command.message.params.value" << true;
        // Each name there must look like an identifier: Korean letters count, but a leading digit
        // or a dash does not.
        QTest::newRow("message korean identifier") << "controls.drum.command.message.값" << true;
        QTest::newRow("message digit first") << "controls.drum.command.message.1x" << false;
        QTest::newRow("message dash") << "controls.drum.command.message.a-b" << false;
        // Names of secrets are refused whatever their case, even though they are valid
        // identifiers.
        QTest::newRow("message secret") << "controls.drum.command.message.Token" << false;
        QTest::newRow("message secret upper") << "controls.drum.command.message.PASSWORD" << false;
        // At least one name must follow message.
        QTest::newRow("message bare") << "controls.drum.command.message" << false;
        QTest::newRow("empty part") << "controls.drum..op" << false;
        QTest::newRow("unknown top") << "url" << false;
        QTest::newRow("sensor offsets are not overrides") << "sensor_offsets.BT" << false;
    }
    void override_keys()
    {
        QFETCH(QString, key);
        QFETCH(bool, allowed);
        QCOMPARE(override_key_allowed(key.toStdString()), allowed);
    }

    void safe_pairs_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // JSON
        QTest::addColumn<bool>("safe");
        QTest::newRow("number") << "params.unit_id" << "3" << true;
        // Null is accepted as a value, but objects and lists are refused even under an allowed
        // key.
        QTest::newRow("null") << "params.unit_id" << "null" << true;
        QTest::newRow("object") << "params.unit_id" << "{}" << false;
        QTest::newRow("list") << "channels.BT.label" << "[1]" << false;
        // The key is checked too: a harmless text value does not rescue a refused key.
        QTest::newRow("not allowed") << "params.host" << "\"h\"" << false;
        QTest::newRow("message command text") << "controls.heat.command.message.command" << "\"setHeat\"" << true;
        // Message members have stricter values: command must be text, so the number 1 fails.
        QTest::newRow("message command number") << "controls.heat.command.message.command" << "1" << false;
        // The value member accepts the literal "{value}" placeholder or null, but not other text
        // such as "abc".
        QTest::newRow("message placeholder") << "controls.heat.command.message.value" << "\"{value}\"" << true;
        QTest::newRow("message null") << "controls.heat.command.message.value" << "null" << true;
        QTest::newRow("message other text") << "controls.heat.command.message.value" << "\"abc\"" << false;
        QTest::newRow("message object") << "controls.heat.command.message.args" << "{\"a\": 1}" << false;
    }
    void safe_pairs()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, safe);
        QCOMPARE(override_pair_safe(key.toStdString(), parse_json(value.toStdString())), safe);
    }
};
KT_TEST_CLASS(MachineAllowListTest)

class MachineMergeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void app_first_server_extras_kept()
    {
        const Json server = parse_json(R"({"machine_id": "0123456789abcdef0123456789abcdef", "revision": 4,)"
            R"( "created_at": "a", "updated_at": "b", "updated_by": "c", "retired": false, "dropped": false,)"
            R"( "name": "Old", "notes": "server", "heating_method": "radiant", "share_connection": true,)"
            R"( "connection": {"port": 502, "host": "10.0.0.5", "url": "ws://x", "vendor_extra": 7},)"
            R"( "site_overrides": {"channels.BT.scale": 2, "server.only": 1, "sensor_offsets.ET": 1.5,)"
            R"( "params.unit_id": 9},)"
            R"( "sensors": ["BT", "ET"], "future": {"a": 1}})");
        const Json local = parse_json(R"({"name": "New", "share_connection": true,)"
            R"( "connection": {"port": 503, "host": "10.0.0.6"}, "site_overrides": {"params.unit_id": 2},)"
            R"( "sensors": ["BT"]})");
        // Copies taken before the merge show that it leaves both of its arguments unchanged.
        const Json serverCopy = server, localCopy = local;
        const Json merged = merge_machine(server, local);
        QCOMPARE(server, serverCopy);
        QCOMPARE(local, localCopy);
        // Of the server's overrides only server.only survives: channels.BT.scale and
        // sensor_offsets.ET are absent locally and so dropped, and params.unit_id becomes 2
        // instead of 9. Likewise url and heating_method go because the local copy lacks them,
        // while notes, vendor_extra and future stay. The identity, revision and timestamp members
        // are not carried over.
        const Json expected = parse_json(R"({"name": "New", "notes": "server", "share_connection": true,)"
            R"( "connection": {"port": 503, "host": "10.0.0.6", "vendor_extra": 7},)"
            R"( "site_overrides": {"server.only": 1, "params.unit_id": 2},)"
            R"( "sensors": ["BT"], "future": {"a": 1}})");
        QCOMPARE(merged, expected);
    }

    void unshared_address_removed()
    {
        const Json server = parse_json(R"({"share_connection": true, "connection": {"host": "h", "port_name": "COM3", "port": 1},)"
            R"( "site_overrides": {"params.host": "h", "params.port_name": "p", "params.url": "u", "x.y": 1}})");
        const Json local = parse_json(R"({"share_connection": false, "connection": {"port": 2}, "heating_method": "radiant"})");
        const Json merged = merge_machine(server, local);
        // Without sharing, host and port_name leave the connection, and the matching params
        // overrides go too. The unrelated x.y stays although the local copy has no site_overrides
        // at all.
        QCOMPARE(merged, parse_json(R"({"share_connection": false, "connection": {"port": 2}, "site_overrides": {"x.y": 1},)"
            R"( "heating_method": "radiant"})"));
        // A share flag that is not exactly true counts as not sharing.
        const Json merged2 = merge_machine(server, parse_json(R"({"share_connection": 1})"));
        // merged2 is const, so operator[] requires the connection member to exist; the local
        // document has none, so it must come from the server's.
        QVERIFY(!merged2["connection"].contains("host"));
        QVERIFY(!merged2["connection"].contains("port_name"));
    }

    void secrets_removed_at_any_depth()
    {
        // The secret words sit inside longer names and in mixed case, in the top level, in an
        // object within a list and two objects deep.
        const Json server = parse_json(R"({"apiToken": "t", "connection": {"Authorization": "Bearer x", "port": 1},)"
            R"( "list": [{"user_password": "p", "ok": 1}, 2], "nested": {"deep": {"clientSecret": 1, "CREDENTIALS": 2, "keep": 3}}})");
        const Json merged = merge_machine(server, Json::object());
        // Only the secret members go: their containers, the plain list element 2 and the other
        // members stay. The port survives because the empty local document has no connection to
        // replace the server's.
        QCOMPARE(merged, parse_json(R"({"connection": {"port": 1}, "list": [{"ok": 1}, 2], "nested": {"deep": {"keep": 3}}})"));
    }
};
KT_TEST_CLASS(MachineMergeTest)

#include "tst_machines.moc"
