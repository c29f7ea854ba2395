// The Modbus driver's read plan, block skipping, writes and parameter errors, over a scripted client.

#include "core/i18n.h"
#include "devices/driver_registry.h"
#include "devices/modbus/modbus_driver.h"
#include "devices/net_socket.h"
#include "device_fixtures.h"
#include "support/test_main.h"

#include <QRegularExpression>
#include <QtTest/QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <map>
#include <set>
#include <tuple>

using namespace kt;
using namespace kt::modbus;

namespace {

// A device the fake client answers from: registers and bits by (unit, function, address).
struct FakeDevice {
    // The function is part of the key, so bit 4 under function 2 and register 4 under function 3
    // are separate values. An address without an entry reads as 0.
    std::map<std::tuple<int, int, int>, std::uint16_t> words;
    // A read fails only when its start address matches exactly. A block that merely covers the
    // address is still answered, so tests must insert the start of the planned block.
    std::set<std::pair<int, int>> failing;   // (unit, start) of reads answered with an exception
    std::vector<Request> requests;
    std::optional<QString> connect_error;
};

// The driver owns this client, while the device behind it is shared with the test, which can
// change values and look at the requests after the driver has taken the client over.
class FakeClient final : public ModbusClient {
public:
    explicit FakeClient(std::shared_ptr<FakeDevice> d) : _d(std::move(d)) {}
    void connect() override
    {
        if (_d->connect_error) throw SocketError(*_d->connect_error, ECONNREFUSED);
    }
    void close() noexcept override {}
    Response execute(const Request& req) override
    {
        // Logged before any answer is chosen, so refused reads and writes are in the list too. An
        // empty list therefore proves that nothing was sent.
        _d->requests.push_back(req);
        Response r;
        const int fn = req.function();
        r.function = std::uint8_t(fn);
        // Start and count are sent high byte first. The casts matter because a char of 0xFF may be
        // negative, and its sign bits would spoil the sum: 00 64 must give 100 and FF FE must give
        // 65534.
        const int start = (std::uint8_t(req.pdu[1]) << 8) | std::uint8_t(req.pdu[2]);
        const int count = (std::uint8_t(req.pdu[3]) << 8) | std::uint8_t(req.pdu[4]);
        // Functions above 4 are writes here. They get a bare answer with the function alone and do
        // not change words, so tests check a write by its logged PDU and not by reading it back.
        if (fn > 4) return r;
        if (_d->failing.count({req.unit, start})) {
            // Code 2 is the one the driver's message later shows as IllegalDataAddress.
            r.exception = 2;
            return r;
        }
        for (int i = 0; i < count; ++i) {
            const auto it = _d->words.find({req.unit, fn, start + i});
            const std::uint16_t w = it == _d->words.end() ? 0 : it->second;
            // Functions 1 and 2 read bits and fill r.bits, 3 and 4 read registers. Any value other
            // than 0 counts as a set bit.
            if (fn <= 2) r.bits.push_back(w != 0);
            else r.registers.push_back(w);
        }
        return r;
    }

private:
    std::shared_ptr<FakeDevice> _d;
};

ChannelSpec channel(const char* signal, Json address)
{
    ChannelSpec c;
    c.signal = signal;
    c.address = std::move(address);
    return c;
}

// The default parameters name a host and no mode, which the driver treats as TCP.
ConnectionConfig config(std::vector<ChannelSpec> channels, Json params = Json{{"host", "127.0.0.1"}})
{
    ConnectionConfig c;
    c.driver = "modbus";
    c.params = std::move(params);
    c.channels = std::move(channels);
    return c;
}

using Block = std::tuple<int, int, int, int>;   // unit, function, start, count

// The plan's order is kept, so comparing the result pins the order in which blocks are read as
// well as their bounds.
std::vector<Block> blocks(const ModbusDriver& d)
{
    std::vector<Block> out;
    for (const ModbusBlock& b : d.read_plan()) out.emplace_back(b.unit, b.function, b.start, b.count);
    return out;
}

// Only DeviceError is turned into text; another exception type escapes and fails the test. The
// marker returned when nothing is thrown makes a missing error show up as a plain text difference.
QString refusal(const std::function<void()>& f)
{
    try {
        f();
    } catch (const DeviceError& e) {
        return e.message();
    }
    return QStringLiteral("<nothing raised>");
}

// A driver wired to a fake device. Tests fill rig.device before or between reads, and the driver
// sees the change at its next request.
struct Rig {
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::unique_ptr<ModbusDriver> driver;
    explicit Rig(ConnectionConfig c)
    {
        // The local copy lets the lambda hold the shared pointer itself. Naming the member would
        // capture this instead and tie the factory to the address of the Rig.
        auto d = device;
        driver = std::make_unique<ModbusDriver>(std::move(c), [d](const ModbusClientSettings&) {
            return std::unique_ptr<ModbusClient>(new FakeClient(d));
        });
    }
};

} // namespace

class ModbusPlanTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Auxiliary probes are planned in blocks of their own, so that skipping a failed AUX_TEMP block
    // never drops BT or ET.
    void auxiliaryProbeGetsItsOwnBlock()
    {
        ModbusDriver d(config({channel("BT", {{"register", 0}, {"format", "int16"}}),
                               channel("ET", {{"register", 1}, {"format", "int16"}}),
                               channel("AUX_TEMP", {{"register", 10}, {"format", "float32"}}),
                               channel("DRUM_TEMP", {{"register", 120}})}));
        // BT and ET sit side by side and merge into registers 0 and 1. DRUM_TEMP at 120 is too far
        // away to join them. AUX_TEMP lies between the two by address, yet it comes last, with two
        // registers for its float32.
        QCOMPARE(blocks(d), (std::vector<Block>{{1, 3, 0, 2}, {1, 3, 120, 1}, {1, 3, 10, 2}}));
        QVERIFY(!d.read_plan()[0].aux_only);
        QVERIFY(d.read_plan()[2].aux_only);
    }

    void spanLimitSplitsBlocks()
    {
        std::vector<ChannelSpec> chans;
        // Thirteen channels, eight registers apart, from 0 to 96. The gaps are read along with
        // them, so they form one block of 97 registers.
        for (int r = 0; r <= 96; r += 8) chans.push_back(channel("BT", {{"register", r}}));
        // The float32 covers 99 and 100. Joining it would stretch the first block to 101
        // registers, so it starts a second one.
        chans.push_back(channel("ET", {{"register", 99}, {"format", "float32"}}));
        ModbusDriver d(config(chans));
        QCOMPARE(blocks(d), (std::vector<Block>{{1, 3, 0, 97}, {1, 3, 99, 2}}));
    }

    void unitsAndFunctionsNeverShareBlocks()
    {
        // BT is listed first but has unit 2 and ends up last: the plan goes by unit, then by
        // function, not by the order of the channels. ET and AIR have neighbouring addresses and
        // still stay apart, as one reads coils and the other registers.
        ModbusDriver d(config({channel("BT", {{"register", 0}, {"unit_id", 2}}),
                               channel("ET", {{"register", 0}, {"function", 1}, {"format", "float32"}}),
                               channel("AIR", {{"register", 1}, {"function", 3}}),
                               channel("HEAT", {{"register", 5}, {"function", 4}})}));
        // Bits read one bit whatever the format says.
        QCOMPARE(blocks(d), (std::vector<Block>{{1, 1, 0, 1}, {1, 3, 1, 1}, {1, 4, 5, 1}, {2, 3, 0, 1}}));
    }

    void badAddressesAreRefused_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("message");
        QTest::newRow("no register") << R"({"unit_id": 1})" << R"(BT 채널 주소가 잘못됐습니다: {"unit_id": 1})";
        QTest::newRow("text register") << R"({"register": "x1"})" << R"(BT 채널 주소가 잘못됐습니다: {"register": "x1"})";
        // A fraction is refused, not cut down to register 3.
        QTest::newRow("fraction") << R"({"register": 3.5})" << R"(BT 채널 주소가 잘못됐습니다: {"register": 3.5})";
        // The register alone is valid, but an int32 needs two of them, and the second would be
        // 65536.
        QTest::newRow("beyond 65535") << R"({"register": 65535, "format": "int32"})"
                                      << R"(BT 채널 주소가 잘못됐습니다: {"register": 65535, "format": "int32"})";
        // Function 5 writes a coil, so it makes no sense for a channel that is read.
        QTest::newRow("function 5") << R"({"register": 1, "function": 5})" << "BT 채널 function 5은 지원하지 않습니다 (1·2·3·4)";
        QTest::newRow("format") << R"({"register": 1, "format": "real"})" << "지원하지 않는 Modbus 형식: real";
        QTest::newRow("word order") << R"({"register": 1, "word_order": "middle"})"
                                    << "BT 채널 word_order는 big 또는 little: 'middle'";
    }
    void badAddressesAreRefused()
    {
        QFETCH(QString, address);
        QFETCH(QString, message);
        // The constructor itself throws, so a bad address is reported before anything connects.
        QCOMPARE(refusal([&] { ModbusDriver d(config({channel("BT", json_parse(address.toStdString()))})); }), message);
    }

    void registryBuildsTheDriver()
    {
        auto d = create_driver(config({channel("BT", {{"register", 0}})}));
        QCOMPARE(d->driver_name(), std::string("modbus"));
    }
};

class ModbusReadWriteTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readsDecodeEveryFormat()
    {
        Rig rig(config({channel("BT", {{"register", 0}, {"format", "int16"}}),
                        channel("ET", {{"register", 2}, {"format", "float32"}, {"word_order", "little"}}),
                        channel("AIR", {{"register", 4}, {"function", 2}}),
                        channel("HEAT", {{"register", 6}, {"format", "bcd16"}})}));
        auto& w = rig.device->words;
        // As int16, 0xFF38 is 65336 - 65536 = -200.
        w[{1, 3, 0}] = 0xFF38;                       // -200
        w[{1, 3, 2}] = 0x0000;
        // With little word order the word at the higher address is the upper half: 0x4148 and
        // 0x0000 join to 0x41480000, which is 12.5.
        w[{1, 3, 3}] = 0x4148;                       // 12.5, low word first
        w[{1, 2, 4}] = 1;
        // Filed under function 2, so it reaches the AIR channel and not the register block that
        // also covers address 4.
        w[{1, 3, 6}] = 0x0042;                       // BCD 42
        rig.driver->connect();
        const Readings r = rig.driver->read();
        QCOMPARE(r.at(Signal::BT), -200.0);
        QCOMPARE(r.at(Signal::ET), 12.5);
        QCOMPARE(r.at(Signal::AIR), 1.0);
        QCOMPARE(r.at(Signal::HEAT), 42.0);
        // The block spans seven registers and includes the unused ones at 1 and 5.
        QCOMPARE(rig.device->requests.size(), std::size_t(2));   // registers 0-6 in one block, the bit apart
    }

    void failedAuxBlockIsSkippedOthersFail()
    {
        Rig rig(config({channel("BT", {{"register", 0}}), channel("ET", {{"register", 1}}),
                        channel("AUX_TEMP", {{"register", 10}})}));
        rig.device->words[{1, 3, 0}] = 200;
        rig.device->words[{1, 3, 1}] = 210;
        // The auxiliary block starts at register 10, so this entry hits that block and leaves the
        // one at 0 alone.
        rig.device->failing.insert({1, 10});
        rig.driver->connect();
        const Readings r = rig.driver->read();
        // The skipped probe is absent from the readings. It is not reported as 0, which could pass
        // for a temperature.
        QCOMPARE(r.size(), std::size_t(2));
        QCOMPARE(r.at(Signal::ET), 210.0);
        // Now the block with BT and ET fails as well. It holds main probes, so the whole read
        // throws instead of returning what is left.
        rig.device->failing.insert({1, 0});
        QCOMPARE(refusal([&] { rig.driver->read(true); }),
                 QStringLiteral("Modbus 응답 오류: ExceptionResponse(function 3, code 2: IllegalDataAddress)"));
    }

    void notConnectedRefuses()
    {
        Rig rig(config({channel("BT", {{"register", 0}})}));
        // connect is never called, so the refusal comes from the driver and no request reaches the
        // fake device.
        QCOMPARE(refusal([&] { rig.driver->read(true); }), QStringLiteral("Modbus가 연결되지 않았습니다"));
    }

    void writesChooseTheFunction_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<double>("raw");
        QTest::addColumn<QByteArray>("pdu");
        // Without an op, the format chooses: one register goes out as function 6, and 42 is 002A.
        QTest::newRow("uint16 single") << R"({"register": 100})" << 42.0 << QByteArray::fromHex("060064002A");
        // Two registers need function 16 (hex 10). The value -2 is FFFFFFFE, sent as two words
        // with byte count 04.
        QTest::newRow("int32 multiple") << R"({"register": 100, "format": "int32"})" << -2.0
                                        << QByteArray::fromHex("1000640002" "04FFFFFFFE");
        // The op asks for function 16 even though one register would fit function 6. The unit 3
        // given here is checked at the end of the test.
        QTest::newRow("registers uint16") << R"({"op": "write_registers", "register": 7, "unit_id": 3})" << 5.0
                                          << QByteArray::fromHex("1000070001" "020005");
        QTest::newRow("coil on") << R"({"op": "write_coil", "register": 9})" << 1.0 << QByteArray::fromHex("050009FF00");
        QTest::newRow("coil off") << R"({"op": "write_coil", "register": 9})" << 0.0 << QByteArray::fromHex("0500090000");
    }
    void writesChooseTheFunction()
    {
        QFETCH(QString, command);
        QFETCH(double, raw);
        QFETCH(QByteArray, pdu);
        ConnectionConfig c = config({channel("BT", {{"register", 0}})});
        ControlSpec heat;
        heat.control = Control::HEAT;
        heat.command = json_parse(command.toStdString());
        // Puts the -2.0 of the int32 row inside the control's raw range.
        heat.raw_min = -100;
        c.controls = {heat};
        Rig rig(c);
        // The profile is made from the same configuration that the driver got, so both know the
        // HEAT control. The grant follows the connect, and the write follows the grant.
        rig.driver->bind_profile(test::make_profile(c));
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT});
        rig.driver->write_raw(heat, raw);
        QCOMPARE(rig.device->requests.back().pdu.toHex(), pdu.toHex());
        // The command's own unit_id decides the unit, and 1 is used when it has none.
        QCOMPARE(int(rig.device->requests.back().unit), heat.command.value("unit_id", 1));
    }

    void badCommandsSendNothing_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("message");
        QTest::newRow("no register") << R"({"op": "write_register"})" << R"(heat 제어 명령이 잘못됐습니다: {"op": "write_register"})";
        // The register is valid here, so the refusal is down to the op name alone.
        QTest::newRow("unknown op") << R"({"op": "write_file", "register": 1})" << "알 수 없는 Modbus 제어 op: write_file";
        // Four BCD digits end at 9999, so the 10000 written below is one too many.
        QTest::newRow("does not fit") << R"({"register": 1, "format": "bcd16"})" << "BCD 범위(0–9999)를 벗어남: 10000";
    }
    void badCommandsSendNothing()
    {
        QFETCH(QString, command);
        QFETCH(QString, message);
        ConnectionConfig c = config({channel("BT", {{"register", 0}})});
        ControlSpec heat;
        heat.control = Control::HEAT;
        heat.command = json_parse(command.toStdString());
        // Keeps 10000 within the control's raw range, so that the BCD row is refused by the format
        // and not by the range.
        heat.raw_max = 20000;
        c.controls = {heat};
        Rig rig(c);
        rig.driver->bind_profile(test::make_profile(c));
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT});
        QCOMPARE(refusal([&] { rig.driver->write_raw(heat, 10000); }), message);
        // No read has taken place either, so a single logged request would mean that the bad
        // command got out.
        QVERIFY(rig.device->requests.empty());
        QVERIFY(!rig.driver->can_write(Control::HEAT));   // a failed write revokes the grant
    }
};

class ModbusParamsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clientSettings_data()
    {
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("message");   // empty: accepted
        // The mode is matched whatever its case, and with no port given the check below expects
        // 502.
        QTest::newRow("TCP in capitals") << R"({"mode": "TCP", "host": "10.0.0.5"})" << "";
        QTest::newRow("udp") << R"({"mode": "udp", "host": "10.0.0.5", "port": 1502})" << "";
        // In the serial modes port is a device path, while in the network modes it is a number.
        // The 1.5 stop bits and the unusual rate must both come through unchanged.
        QTest::newRow("rtu") << R"({"mode": "rtu", "port": "/dev/ttyUSB0", "stopbits": 1.5, "baudrate": 250000})" << "";
        // A host made of a blank counts as missing.
        QTest::newRow("no host") << R"({"mode": "tcp", "host": " "})" << "Modbus 호스트 주소를 지정하세요";
        QTest::newRow("no serial port") << R"({"mode": "ascii"})" << "Modbus 시리얼 포트를 지정하세요";
        QTest::newRow("unknown mode") << R"({"mode": "can", "host": "x"})" << "알 수 없는 Modbus 방식: can";
        // A number written as text is refused, not converted.
        QTest::newRow("timeout text") << R"({"host": "x", "timeout": "1"})"
                                      << "Modbus 클라이언트를 만들지 못했습니다: timeout must be a positive number";
        QTest::newRow("stop bits") << R"({"mode": "rtu", "port": "p", "stopbits": 3})"
                                   << "Modbus 클라이언트를 만들지 못했습니다: stopbits must be 1, 1.5 or 2";
    }
    void clientSettings()
    {
        QFETCH(QString, params);
        QFETCH(QString, message);
        // Bad parameters do not stop the constructor: it runs outside refusal, so a throw here
        // would fail the row. The error is expected from client_settings.
        ModbusDriver d(config({channel("BT", {{"register", 0}})}, json_parse(params.toStdString())));
        if (message.isEmpty()) {
            const ModbusClientSettings s = d.client_settings();
            // The parameters are parsed again so that each check runs only for the rows that set
            // the value in question.
            const Json p = json_parse(params.toStdString());
            if (p.contains("baudrate")) QCOMPARE(s.serial.baudrate, 250000);   // never silently another rate
            if (p.contains("stopbits")) QCOMPARE(s.serial.stopbits, 1.5);
            if (p.value("mode", "") == "udp") QCOMPARE(s.port, 1502);
            if (p.value("mode", "") == "TCP") QVERIFY(s.framing == Framing::Tcp && s.port == 502);
        } else {
            QCOMPARE(refusal([&] { (void)d.client_settings(); }), message);
        }
    }

    // The real client against a closed loopback port: the OS error and its number reach the operator.
    void refusedConnectKeepsTheSystemError()
    {
        // No factory is passed, so the driver builds its real client and opens a real socket.
        ModbusDriver d(config({channel("BT", {{"register", 0}})}, Json{{"host", "127.0.0.1"}, {"port", closed_port()}}));
        try {
            d.connect();
            QFAIL("connect must fail");
        } catch (const DeviceError& e) {
            QVERIFY2(e.message().startsWith(QStringLiteral("Modbus 연결 실패: ")), qPrintable(e.message()));
            // The number is kept beside the text, so callers can tell a refusal from other
            // failures without reading a message that depends on the language.
            QCOMPARE(e.os_error(), ECONNREFUSED);
        }
    }

private:
    // A loopback port bound a moment ago and closed again, so nobody listens there.
    static int closed_port()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroing the address leaves port 0, which asks the kernel for a free port. getsockname
        // then reads the number it chose, and that has to happen before the close.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        // The port is stored in network byte order and must be turned round before it goes into
        // the parameters.
        return ntohs(a.sin_port);
    }
};

// The client's own failures, worded in Korean inside the driver's Korean sentence, reach an English operator
// as one English sentence: over a closed loopback port, a listener that never answers, and a link never opened.
class ModbusEnglishTest : public QObject {
    Q_OBJECT

    // A real client whose connect leaves the link closed.
    class Unopened final : public ModbusClient {
    public:
        // Takes over a real client. Because connect does nothing, the driver believes the link is
        // up and the request reaches the inner client, whose own "not connected" error is the text
        // under test. A driver that never connected would refuse earlier, with its own message.
        explicit Unopened(std::unique_ptr<ModbusClient> inner) : _inner(std::move(inner)) {}
        void connect() override {}
        void close() noexcept override { _inner->close(); }
        Response execute(const Request& r) override { return _inner->execute(r); }

    private:
        std::unique_ptr<ModbusClient> _inner;
    };

private Q_SLOTS:
    // The language outlives a single test function. QtTest runs cleanup after each row, also after
    // a failed check, so later tests get their Korean messages back.
    void cleanup() { set_language(QStringLiteral("ko")); }

    void failures_read_in_english_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("expected");   // the whole message, or its start when it ends in "…"
        // The trailing "…" limits the comparison to the start, because the system's own error text
        // follows.
        QTest::newRow("refused") << "closed" << "Modbus connection failed: …";
        // One retry makes two tries, each with the 0.2 s timeout set below.
        QTest::newRow("no answer") << "silent" << "Modbus communication error: no answer from unit 1 within 0.2 s (2 tries)";
        QTest::newRow("never opened") << "unopened" << "Modbus communication error: not connected";
    }
    void failures_read_in_english()
    {
        QFETCH(QString, peer);
        QFETCH(QString, expected);
        set_language(QStringLiteral("en"));
        // A bound, listening socket that is never accepted from: the kernel completes the connect, nobody answers.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // Only the silent peer listens. Its connect succeeds from the backlog without an accept,
        // so the failure comes later, when the request gets no answer.
        if (peer == "silent") QCOMPARE(::listen(fd, 4), 0);
        const int port = ntohs(a.sin_port);
        // The number is read first and the socket closed afterwards, so the connect meets a port
        // that was valid a moment ago and is refused.
        if (peer == "closed") ::close(fd);

        // Left empty for the closed and silent rows, which use the driver's own real client.
        ModbusClientFactory factory;
        if (peer == "unopened")
            factory = [](const ModbusClientSettings& s) { return std::unique_ptr<ModbusClient>(new Unopened(make_modbus_client(s))); };
        ModbusDriver d(config({channel("BT", {{"register", 0}})},
                              Json{{"host", "127.0.0.1"}, {"port", port}, {"timeout", 0.2}, {"retries", 1}}),
                       factory);
        // Both calls are inside because the rows fail in different places: the closed port in
        // connect, the other two in read.
        const QString message = refusal([&] {
            d.connect();
            d.read(true);
        });
        // The socket has to stay open until the read is over, or the silent peer would turn into a
        // closed one. For the closed row it is already gone, and a second close could hit a
        // descriptor number that has been reused.
        if (peer != "closed") ::close(fd);
        // The range covers the Hangul syllables. One Korean syllable left inside an otherwise
        // English sentence is enough to fail the row.
        static const QRegularExpression hangul(QStringLiteral("[\\x{AC00}-\\x{D7A3}]"));
        QVERIFY2(!message.contains(hangul), qPrintable(message));
        // 0x2026 is the "…" from the table. It is cut off before the comparison, as it is not part
        // of the message.
        if (expected.endsWith(QChar(0x2026))) QVERIFY2(message.startsWith(expected.chopped(1)), qPrintable(message));
        else QCOMPARE(message, expected);
    }
};

KT_TEST_CLASS(ModbusPlanTest)
KT_TEST_CLASS(ModbusReadWriteTest)
KT_TEST_CLASS(ModbusParamsTest)
KT_TEST_CLASS(ModbusEnglishTest)
#include "tst_modbus_driver.moc"
