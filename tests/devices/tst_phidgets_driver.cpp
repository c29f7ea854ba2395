// Phidgets driver over the Phidget22 stub library built in the test tree (which records the calls
// in order), and without any library.

#include "devices/driver_registry.h"
#include "devices/phidgets/phidgets_driver.h"
#include "support/test_main.h"

#include <QLibrary>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;

namespace {

// The test's own handle on the stub library. The driver under test loads the same path through
// phidget22_factory, so both work on one loaded instance and calls() shows what the driver did.
struct Stub {
    QLibrary lib{QStringLiteral(KT_PHIDGET_STUB)};
    void (*reset)() = nullptr;
    const char* (*log_text)() = nullptr;
    void (*fail)(const char*) = nullptr;
    void (*set_temperature)(int, double) = nullptr;
    void (*on_attach)(void (*)(void*), void*) = nullptr;

    // Fails when the library or a single one of the five functions is missing, so after a true
    // result the pointers can be called without further checks.
    bool load()
    {
        if (!lib.load()) return false;
        reset = reinterpret_cast<void (*)()>(lib.resolve("phidget_stub_reset"));
        log_text = reinterpret_cast<const char* (*)()>(lib.resolve("phidget_stub_log"));
        fail = reinterpret_cast<void (*)(const char*)>(lib.resolve("phidget_stub_fail"));
        set_temperature = reinterpret_cast<void (*)(int, double)>(lib.resolve("phidget_stub_set_temperature"));
        on_attach = reinterpret_cast<void (*)(void (*)(void*), void*)>(lib.resolve("phidget_stub_on_attach"));
        return reset && log_text && fail && set_temperature && on_attach;
    }
    // The log holds one call per line; skipping empty parts makes an empty log an empty list
    // instead of a list with one empty string.
    QStringList calls() const { return QString::fromUtf8(log_text()).split(QChar('\n'), Qt::SkipEmptyParts); }
};

// The parameters are defaults for the channel and command addresses: BT takes hub port 5 from
// them, ET overrides it with 2, and both use serial number 123.
ConnectionConfig phidget_connection(Json params = Json{{"serial_number", 123}, {"hub_port", 5}})
{
    ConnectionConfig c;
    c.driver = "phidgets";
    c.params = std::move(params);
    ChannelSpec bt;
    bt.signal = "BT";
    bt.address = Json{{"channel", 0}};
    ChannelSpec et;
    et.signal = "ET";
    et.address = Json{{"channel", 1}, {"hub_port", 2}};
    c.channels = {bt, et};
    ControlSpec heat;
    heat.control = Control::HEAT;
    heat.command = Json{{"type", "voltage"}, {"channel", 0}};
    // Percent is scaled to this raw maximum: 50 % of 10.0 is written as 5 volts.
    heat.raw_max = 10.0;
    heat.integer = false;
    ControlSpec air;
    air.control = Control::AIR;
    // An explicit null is different from a missing key: it removes the hub port that the
    // parameters would otherwise supply.
    air.command = Json{{"type", "digital"}, {"channel", 3}, {"hub_port", nullptr}, {"hub_port_device", true}};
    air.raw_max = 1.0;
    air.integer = false;
    c.controls = {heat, air};
    return c;
}

// Returns the error text of what fn threw, or an empty string when it threw nothing, so one
// comparison covers both success and failure.
QString failure_of(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return error_text(e);
    }
    return {};
}

} // namespace

class PhidgetsDriverTest : public QObject {
    Q_OBJECT
    Stub _stub;

    PhidgetsDriver make(ConnectionConfig c = phidget_connection())
    {
        return PhidgetsDriver(std::move(c), phidget22_factory(QStringLiteral(KT_PHIDGET_STUB)));
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY2(_stub.load(), qPrintable(_stub.lib.errorString())); }
    // Runs before each test function and each data row. The library stays loaded for the whole
    // class, so calls logged by one test would otherwise appear in the next.
    void init() { _stub.reset(); }

    void connect_opens_each_sensor_in_order_and_reads()
    {
        PhidgetsDriver d = make();
        _stub.set_temperature(0, 201.25);
        _stub.set_temperature(1, 180.5);
        d.connect();
        // Serial number, hub port and channel are set before each open, and the first sensor is
        // open before the second is created. No output appears although two controls are
        // configured: outputs open at their first write.
        QCOMPARE(_stub.calls(), (QStringList{
            "TemperatureSensor#1.create()", "TemperatureSensor#1.setDeviceSerialNumber(123)",
            "TemperatureSensor#1.setHubPort(5)", "TemperatureSensor#1.setChannel(0)",
            "TemperatureSensor#1.openWaitForAttachment(5000)",
            "TemperatureSensor#2.create()", "TemperatureSensor#2.setDeviceSerialNumber(123)",
            "TemperatureSensor#2.setHubPort(2)", "TemperatureSensor#2.setChannel(1)",
            "TemperatureSensor#2.openWaitForAttachment(5000)"}));
        QCOMPARE(d.read(), (Readings{{Signal::BT, 201.25}, {Signal::ET, 180.5}}));
    }

    void address_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("hub");      // -1: unset
        QTest::addColumn<int>("serial");   // -1: unset
        QTest::addColumn<QString>("error");
        QTest::newRow("parameters fill in") << R"({"channel": 2})" << 2 << 5 << 123 << "";
        // No channel is given, so it falls back to 0, while hub port and serial number replace the
        // 5 and 123 of the parameters.
        QTest::newRow("address overrides") << R"({"hub_port": 2, "serial_number": 9})" << 0 << 2 << 9 << "";
        QTest::newRow("null unsets") << R"({"hub_port": null, "serial_number": null})" << 0 << -1 << -1 << "";
        // In rows with an error text the three numbers are placeholders; the test returns before
        // comparing them.
        QTest::newRow("negative channel") << R"({"channel": -1})" << 0 << 0 << 0
                                          << R"(Phidgets 채널 주소는 0 이상이어야 합니다: {"channel": -1})";
        QTest::newRow("text channel") << R"({"channel": "one"})" << 0 << 0 << 0
                                      << R"(Phidgets 채널 주소가 잘못됐습니다: {"channel": "one"})";
        // A JSON boolean must not pass as the number 1.
        QTest::newRow("boolean hub") << R"({"hub_port": true})" << 0 << 0 << 0
                                     << R"(Phidgets 채널 주소가 잘못됐습니다: {"hub_port": true})";
    }
    void address()
    {
        QFETCH(QString, address);
        QFETCH(int, channel);
        QFETCH(int, hub);
        QFETCH(int, serial);
        QFETCH(QString, error);
        PhidgetsDriver d = make();
        PhidgetsDriver::Address a;
        // Address resolution works on the JSON alone, so it can be tested without connecting.
        const QString failure = failure_of([&] { a = d.address(json_parse(address.toStdString())); });
        QCOMPARE(failure, error);
        if (!error.isEmpty()) return;
        QCOMPARE(a.channel, channel);
        QCOMPARE(a.hub_port.value_or(-1), hub);
        QCOMPARE(a.serial_number.value_or(-1), serial);
    }

    void negative_channel_is_refused_before_any_device_opens()
    {
        ConnectionConfig c = phidget_connection();
        // Only the second channel is bad. An empty log therefore shows that all channel addresses
        // are resolved before the first sensor is created, not one by one while opening.
        c.channels[1].address = Json{{"channel", -1}};
        PhidgetsDriver d = make(c);
        QCOMPARE(failure_of([&] { d.connect(); }), QStringLiteral(R"(Phidgets 채널 주소는 0 이상이어야 합니다: {"channel": -1})"));
        QVERIFY(_stub.calls().isEmpty());
    }

    void bad_control_type_closes_the_opened_sensors()
    {
        ConnectionConfig c = phidget_connection();
        // Unlike a bad channel address, this error comes after the sensors were opened, so connect
        // has to undo its own work before it throws.
        c.controls[1].command["type"] = "pwm";
        PhidgetsDriver d = make(c);
        QCOMPARE(failure_of([&] { d.connect(); }), QStringLiteral("air Phidgets 제어 type은 voltage 또는 digital이어야 합니다"));
        const QStringList calls = _stub.calls();
        // Newest first, and in two passes: both sensors are closed before either is deleted.
        QCOMPARE(calls.mid(calls.size() - 4), (QStringList{"TemperatureSensor#2.close()", "TemperatureSensor#1.close()",
                                                           "TemperatureSensor#2.delete()", "TemperatureSensor#1.delete()"}));
        QVERIFY(!d.connected());
    }

    void voltage_output_opens_at_first_write_and_is_disabled_before_close()
    {
        PhidgetsDriver d = make();
        d.connect();
        d.grant_writes({Control::HEAT});
        // Clears the calls of connect, so that the list below starts with the first write.
        _stub.reset();
        QCOMPARE(d.write(Control::HEAT, 50.0), 5.0);
        QCOMPARE(d.write(Control::HEAT, 25.0), 2.5);
        // 50 % of 10 gives 5 and 25 % gives 2.5. The second write adds a single setVoltage, since
        // the output stays open and enabled after the first.
        QCOMPARE(_stub.calls(), (QStringList{
            "VoltageOutput#1.create()", "VoltageOutput#1.setDeviceSerialNumber(123)", "VoltageOutput#1.setHubPort(5)",
            "VoltageOutput#1.setChannel(0)", "VoltageOutput#1.openWaitForAttachment(5000)", "VoltageOutput#1.setEnabled(1)",
            "VoltageOutput#1.setVoltage(5)", "VoltageOutput#1.setVoltage(2.5)"}));
        _stub.reset();
        d.close();
        const QStringList calls = _stub.calls();
        QVERIFY(!calls.isEmpty());
        // The output is switched off while it is still open, ahead of every close.
        QCOMPARE(calls.first(), QStringLiteral("VoltageOutput#1.setEnabled(0)"));
        QCOMPARE(calls.indexOf("VoltageOutput#1.close()"), 1);   // newest device first
    }

    // The first write waits for its output to attach; a revoke meanwhile stops the value, and the link stays up.
    void revoke_while_the_output_attaches_sends_nothing()
    {
        PhidgetsDriver d = make();
        d.connect();
        d.grant_writes({Control::HEAT});
        _stub.reset();
        // A lambda without captures is needed to convert to a plain function pointer, so the
        // driver travels through the void pointer.
        _stub.on_attach([](void* driver) { static_cast<PhidgetsDriver*>(driver)->revoke_writes(); }, &d);
        // The grant was valid when write began and is gone once the output has attached, so it has
        // to be checked again between opening the output and sending the value.
        QVERIFY(failure_of([&] { d.write(Control::HEAT, 50.0); }).contains(QStringLiteral("원격 제어 허용이 해제되어")));
        const QStringList calls = _stub.calls();
        QVERIFY2(!calls.filter(QStringLiteral("setVoltage")).size(), qPrintable(calls.join(QChar(' '))));
        QVERIFY(d.connected());
        // The hook holds the address of this test's driver and would revoke the new grant on
        // another attach, so it is taken out before granting again.
        _stub.on_attach(nullptr, nullptr);
        d.grant_writes({Control::HEAT});
        QCOMPARE(d.write(Control::HEAT, 25.0), 2.5);
        QCOMPARE(_stub.calls().last(), QStringLiteral("VoltageOutput#1.setVoltage(2.5)"));
    }

    void digital_output_switches_on_above_zero_data()
    {
        QTest::addColumn<double>("raw");
        QTest::addColumn<QString>("call");
        // The switch point is zero itself, not half of the range: any raw value above 0 turns the
        // output on.
        QTest::newRow("0.5 on") << 0.5 << "DigitalOutput#1.setState(1)";
        QTest::newRow("0 off") << 0.0 << "DigitalOutput#1.setState(0)";
        QTest::newRow("1 on") << 1.0 << "DigitalOutput#1.setState(1)";
    }
    void digital_output_switches_on_above_zero()
    {
        QFETCH(double, raw);
        QFETCH(QString, call);
        PhidgetsDriver d = make();
        d.connect();
        d.grant_writes({Control::AIR});
        _stub.reset();
        // write_raw takes the device value directly, without the percent scaling of write, so 0.5
        // reaches the driver as it stands.
        d.write_raw(*d.config().control(Control::AIR), raw);
        // hub_port null in the command: no hub port although the parameters have one.
        QCOMPARE(_stub.calls(), (QStringList{"DigitalOutput#1.create()", "DigitalOutput#1.setDeviceSerialNumber(123)",
                                             "DigitalOutput#1.setIsHubPortDevice(1)", "DigitalOutput#1.setChannel(3)",
                                             "DigitalOutput#1.openWaitForAttachment(5000)", call}));
    }

    void failed_write_closes_and_later_reads_fail()
    {
        PhidgetsDriver d = make();
        d.connect();
        d.grant_writes({Control::HEAT});
        // Makes the stub fail the call of this name. The output still opens; the first value sent
        // to it is what goes wrong.
        _stub.fail("setVoltage");
        QCOMPARE(failure_of([&] { d.write(Control::HEAT, 10.0); }),
                 QStringLiteral("Phidgets heat 제어 쓰기 오류: setVoltage: Stub failure"));
        QVERIFY(!d.connected());
        QVERIFY(!d.can_write(Control::HEAT));
        QVERIFY(_stub.calls().contains("TemperatureSensor#1.close()"));
        // The poller reads with tolerance: the read must fail so that its reconnect takes over.
        QCOMPARE(failure_of([&] { d.read(true); }), QStringLiteral("Phidgets 장치가 연결되지 않았습니다"));
        // The same driver object can connect again after a failed write closed it, and both
        // sensors deliver once more.
        d.connect();
        QCOMPARE(d.read().size(), std::size_t(2));
    }

    void failed_temperature_read_names_the_signal()
    {
        PhidgetsDriver d = make();
        d.connect();
        _stub.fail("getTemperature");
        // The tolerant read does not swallow a device error. BT is read first, so it is the signal
        // named.
        QCOMPARE(failure_of([&] { d.read(true); }),
                 QStringLiteral("Phidgets 온도 읽기 오류 (BT): getTemperature: Stub failure"));
    }

    void failed_attach_is_a_connect_failure()
    {
        PhidgetsDriver d = make();
        _stub.fail("openWaitForAttachment");
        QCOMPARE(failure_of([&] { d.connect(); }),
                 QStringLiteral("Phidgets 연결 실패: openWaitForAttachment: Stub failure"));
        // A sensor whose attach failed was already created, so it must be closed and deleted like
        // an opened one.
        QVERIFY(_stub.calls().contains("TemperatureSensor#1.close()"));
        QVERIFY(_stub.calls().contains("TemperatureSensor#1.delete()"));
    }

    void timeout_must_be_a_positive_integer_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("ok");
        QTest::newRow("250") << "250" << true;
        QTest::newRow("0") << "0" << false;
        QTest::newRow("negative") << "-5" << false;
        // A whole number written as a JSON real is refused too: the type counts, not the value.
        QTest::newRow("real") << "5000.0" << false;
        QTest::newRow("text") << R"("5000")" << false;
        QTest::newRow("boolean") << "true" << false;
    }
    void timeout_must_be_a_positive_integer()
    {
        QFETCH(QString, value);
        QFETCH(bool, ok);
        // These parameters replace the default ones entirely, so serial number and hub port are
        // absent here.
        const Json params{{"timeout_ms", json_parse(value.toStdString())}};
        // The timeout is checked while the driver is created, before connect and without the
        // library.
        const QString failure = failure_of([&] { create_driver(phidget_connection(params)); });
        QCOMPARE(failure, ok ? QString() : QStringLiteral("Phidgets timeout_ms는 양의 정수여야 합니다"));
        if (ok) {
            PhidgetsDriver d = make(phidget_connection(params));
            d.connect();
            // The configured 250 takes the place of the 5000 seen in the other tests.
            QVERIFY(_stub.calls().contains("TemperatureSensor#1.openWaitForAttachment(250)"));
        }
    }
};
KT_TEST_CLASS(PhidgetsDriverTest)

class PhidgetsAbsentTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void missing_library_is_reported_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("no such file") << "missing";
        QTest::newRow("not a library") << "text";
    }
    void missing_library_is_reported()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("libphidget22.so"));
        // The file exists but cannot be loaded, and must give the same message as no file. QFile
        // closes at the end of this block, so the text is on disk before the driver looks at it.
        if (kind == "text") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not a shared library\n");
        }
        // Building the driver with an unusable library path succeeds; the problem is reported by
        // connect.
        PhidgetsDriver d(phidget_connection(), phidget22_factory(path));
        QCOMPARE(failure_of([&] { d.connect(); }), QStringLiteral("Phidget22 라이브러리가 설치되지 않았습니다"));
        QVERIFY(!d.connected());
        QCOMPARE(failure_of([&] { d.read(true); }), QStringLiteral("Phidgets 장치가 연결되지 않았습니다"));
    }

    void system_library_absent_here()
    {
        QLibrary probe(QStringLiteral("phidget22"));
        // create_driver uses the system-wide library here, so the test means something only where
        // none can be loaded.
        if (probe.load()) QSKIP("a Phidget22 library is installed on this machine");
        auto d = create_driver(phidget_connection());
        QCOMPARE(failure_of([&] { d->connect(); }), QStringLiteral("Phidget22 라이브러리가 설치되지 않았습니다"));
    }
};
KT_TEST_CLASS(PhidgetsAbsentTest)

#include "tst_phidgets_driver.moc"
