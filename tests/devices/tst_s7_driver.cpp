// Siemens S7: the ISO-on-TCP frames byte for byte, the driver's read plan, addresses and writes on a
// recording client, and the real client against node-snap7's S7 server on loopback.

#include "devices/driver_registry.h"
#include "devices/s7/s7_driver.h"
#include "line_peer.h"
#include "support/test_main.h"

#include <QDir>
#include <cerrno>
#include <QProcess>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::s7;

namespace {

// The address moves straight into the spec with no checks here. Malformed addresses therefore
// reach the driver unchanged, which address_errors relies on.
ChannelSpec s7_channel(const char* signal, Json address)
{
    ChannelSpec ch;
    ch.signal = signal;
    ch.address = std::move(address);
    return ch;
}

// Nothing is validated or defaulted here beyond the host. A test that needs a port, rack or slot
// passes its own params, which replace the default object as a whole, host included.
ConnectionConfig s7_connection(std::vector<ChannelSpec> channels, std::vector<ControlSpec> controls = {},
                               Json params = Json{{"host", "127.0.0.1"}})
{
    ConnectionConfig c;
    c.driver = "s7";
    c.params = std::move(params);
    c.channels = std::move(channels);
    c.controls = std::move(controls);
    return c;
}

// raw_min keeps whatever ControlSpec gives it. A test that writes negative raw values has to lower
// it afterwards, as writes() does.
ControlSpec s7_control(Control control, Json command, double raw_max = 100.0, bool integer = true)
{
    ControlSpec s;
    s.control = control;
    s.command = std::move(command);
    s.raw_max = raw_max;
    s.integer = integer;
    return s;
}

// Runs fn and returns the text of the exception it throws, or an empty string when it returns
// normally. Comparing the result with an expected message therefore also fails when nothing was
// thrown. Anything not derived from std::exception passes through.
QString s7_failure_of(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return error_text(e);
    }
    return {};
}

// A client over in-memory areas that records every call.
struct FakePlc {
    std::map<std::pair<int, int>, QByteArray> areas;   // (area code, db) -> bytes (elements: 2 bytes each)
    std::vector<std::string> calls;
    // Answers can_write_bits(). Set to false, it makes the driver change a bit by reading the
    // byte, altering it and writing it back.
    bool bit_writes = true;
    // When set, the text is thrown from read_area, after the call has been recorded. Calls that
    // failed therefore still show up in calls.
    std::optional<std::string> fail_reads;
    std::optional<std::string> fail_connect;

    // Gives the bytes of one area, creating 512 zero bytes on first use, so reads of an untouched
    // block succeed with zeros. The reference stays good while other areas are added, because
    // std::map does not move its elements.
    QByteArray& area(std::uint8_t a, int db)
    {
        QByteArray& b = areas[{a, db}];
        if (b.isEmpty()) b = QByteArray(512, '\0');
        return b;
    }

    // The returned factory keeps a pointer to this object, and so do the clients it makes. The
    // FakePlc must outlive the drivers using it, so tests declare it first. Clients from one
    // FakePlc share its memory and call list, as the two drivers in read_failure_names_the_block
    // do.
    S7ClientFactory factory()
    {
        return [this]() -> std::unique_ptr<S7ClientApi> {
            struct Client : S7ClientApi {
                FakePlc* plc;
                void connect_to(const std::string& host, int rack, int slot, int port) override
                {
                    // The order is host, rack, slot, port. Tests compare this text literally, so
                    // changing the format here means changing the expected strings too.
                    plc->calls.push_back("connect " + host + " " + std::to_string(rack) + " " + std::to_string(slot) + " "
                                         + std::to_string(port));
                    if (plc->fail_connect) throw std::runtime_error(*plc->fail_connect);
                }
                void disconnect() override { plc->calls.push_back("disconnect"); }
                QByteArray read_area(std::uint8_t a, int db, int start, int amount, std::uint8_t wl) override
                {
                    // Numbers are decimal: "read 132 1 0 13 2" is area 0x84, DB 1, start 0, 13
                    // units, word length 2.
                    plc->calls.push_back("read " + std::to_string(a) + " " + std::to_string(db) + " " + std::to_string(start)
                                         + " " + std::to_string(amount) + " " + std::to_string(wl));
                    if (plc->fail_reads) throw std::runtime_error(*plc->fail_reads);
                    // start and amount count elements, so both are scaled to bytes. Counter
                    // element 2 with two-byte elements begins at byte 4. mid() returns fewer
                    // bytes, without an error, when the range runs past the 512 held.
                    const int unit = element_size(wl);
                    return plc->area(a, db).mid(qsizetype(start) * unit, qsizetype(amount) * unit);
                }
                void write_area(std::uint8_t a, int db, int start, int amount, std::uint8_t wl, const QByteArray& data) override
                {
                    plc->calls.push_back("write " + std::to_string(a) + " " + std::to_string(db) + " " + std::to_string(start)
                                         + " " + std::to_string(amount) + " " + std::to_string(wl) + " "
                                         + data.toHex().toStdString());
                    // Taken by reference, so the change lands in the stored area and later reads
                    // see it.
                    QByteArray& b = plc->area(a, db);
                    // For a bit write, start is a bit address, not a byte offset: 33 means byte 33
                    // / 8 = 4, bit 33 % 8 = 1, mask 0x02. The other seven bits of the byte are
                    // kept.
                    if (wl == WL_BIT) {
                        const char mask = char(1 << (start % 8));
                        b[start / 8] = data.at(0) ? char(b.at(start / 8) | mask) : char(b.at(start / 8) & ~mask);
                    } else {
                        // Replaces as many bytes as data holds, whatever amount says, so the area
                        // keeps its size as long as the write lies inside it.
                        b.replace(qsizetype(start) * element_size(wl), data.size(), data);
                    }
                }
                bool can_write_bits() const override { return plc->bit_writes; }
            };
            auto c = std::make_unique<Client>();
            c->plc = this;
            return c;
        };
    }
};

} // namespace

// Checks the frame builders and parsers as plain functions on byte arrays, with no socket or
// driver, so a failure here points at the encoding itself.
class S7ProtocolTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The frames are built while the rows are made, and requests() just compares them. The first
    // number given to the request builders is the PDU reference, which comes back in bytes 5 and 6
    // of the PDU.
    void requests_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QByteArray>("hex");
        QTest::newRow("connection request rack 0 slot 2")
            << connection_request(0, 2) << QByteArray("0300001611e00000000100c0010ac1020100c2020102");
        // Rack and slot share the last byte as rack * 32 + slot: rack 1, slot 3 gives 0x20 + 3 =
        // 0x23.
        QTest::newRow("connection request rack 1 slot 3")
            << connection_request(1, 3) << QByteArray("0300001611e00000000100c0010ac1020100c2020123");
        // data_frame puts seven bytes in front of the 18-byte PDU, and the length field counts
        // them all: 25 = 0x19. The requested PDU length 960 ends the frame as 0x03c0.
        QTest::newRow("negotiation") << data_frame(setup_request(1, 960))
                                     << QByteArray("0300001902f08032010000000100080000f0000001000103c0");
        QTest::newRow("read DB1 bytes 0-23") << read_request(2, AREA_DB, 1, 0, 24, WL_BYTE)
                                             << QByteArray("320100000002000e00000401120a10020018000184000000");
        // Byte addresses go out as bit addresses, 10 * 8 = 80 = 0x50. The db argument 7 must be
        // sent as 0, since only data blocks have a number.
        QTest::newRow("read MK byte 10, db ignored") << read_request(3, AREA_MK, 7, 10, 2, WL_BYTE)
                                                     << QByteArray("320100000003000e00000401120a10020002000083000050");
        // Counters and timers are addressed by element, not by bit address of a byte.
        QTest::newRow("read counters 3-4") << read_request(4, AREA_CT, 0, 3, 2, WL_COUNTER)
                                           << QByteArray("320100000004000e00000401120a101c000200001c000003");
        QTest::newRow("read timer 5") << read_request(5, AREA_TM, 0, 5, 1, WL_TIMER)
                                      << QByteArray("320100000005000e00000401120a101d000100001d000005");
        // The parameter block is 14 bytes (0x0e) and the data block 8: a 4-byte item header and
        // the value. For transport size 04 the item length is in bits, so four bytes become 0x20.
        // Start 20 becomes 20 * 8 = 0xa0.
        QTest::newRow("write real DB1.20")
            << write_request(6, AREA_DB, 1, 20, 4, WL_BYTE, QByteArray::fromHex("42c80000"))
            << QByteArray("320100000006000e00080501120a100200040001840000a000040020" "42c80000");
        // A bit is addressed directly: 4 * 8 + 1 = 33 = 0x21. Its transport size is 03 and its
        // length 1 counts bits, although a whole byte carries the value.
        QTest::newRow("write bit DB1.4.1")
            << write_request(7, AREA_DB, 1, 4 * 8 + 1, 1, WL_BIT, QByteArray::fromHex("01"))
            << QByteArray("320100000007000e00050501120a100100010001840000210003000101");
        // Counter data uses transport size 09, whose length counts octets: two bytes are sent as
        // 0002, where the byte transfer above would say 0010.
        QTest::newRow("write counter 2") << write_request(8, AREA_CT, 0, 2, 1, WL_COUNTER, QByteArray::fromHex("0042"))
                                         << QByteArray("320100000008000e00060501120a101c000100001c00000200090002" "0042");
    }
    void requests()
    {
        // The comparison is made on hex text, so a failure prints readable frames.
        QFETCH(QByteArray, frame);
        QFETCH(QByteArray, hex);
        QCOMPARE(frame.toHex(), hex);
    }

    // An empty error marks a row that must be accepted. The rows give the reference of the answer
    // in bytes 5 and 6, while read_answers() asks for reference 2 throughout.
    void read_answers_data()
    {
        QTest::addColumn<QByteArray>("pdu");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QByteArray>("data");    // hex, when accepted
        QTest::addColumn<QString>("error");
        // Length 0x0010 with transport size 04 means 16 bits, so two bytes of data follow.
        QTest::newRow("bytes") << QByteArray::fromHex("32030000000200020006000004" "01ff0400101234") << 2 << QByteArray("1234") << "";
        // With transport size 09 the length 0002 is already in bytes. Dividing it by eight, as for
        // the row above, would lose the value.
        QTest::newRow("octets of a counter") << QByteArray::fromHex("32030000000200020006000004" "01ff0900020042") << 2
                                             << QByteArray("0042") << "";
        // The item's return code, here 0a, stands where ff would report success. The data block is
        // one byte long, so the parser must look at the code before it expects an item header.
        QTest::newRow("missing data block") << QByteArray::fromHex("32030000000200020001000004" "010a") << 2 << QByteArray()
                                            << "CPU : Item not available";
        QTest::newRow("out of range") << QByteArray::fromHex("32030000000200020001000004" "0105") << 2 << QByteArray()
                                      << "CPU : Address out of range";
        QTest::newRow("other reference") << QByteArray::fromHex("32030000000900020006000004" "01ff0400101234") << 2
                                         << QByteArray() << "ISO : S7 PDU reference mismatch";
        // The answer is well formed but holds two bytes where four were asked for. This must be an
        // error, or the caller would decode a value from too few bytes.
        QTest::newRow("size mismatch") << QByteArray::fromHex("32030000000200020006000004" "01ff0400101234") << 4
                                       << QByteArray() << "CPU : Data size mismatch";
        // The header announces six data bytes and five follow, so the PDU is refused as short.
        QTest::newRow("data cut short") << QByteArray::fromHex("32030000000200020006000004" "01ff04001012") << 2
                                        << QByteArray() << "ISO : Short S7 PDU received";
        // The item claims 0x18 bits, three bytes, and they are physically there. The header,
        // however, declares a data block of five bytes, four of them item header. The parser has
        // to go by the declared block, not by what happens to lie behind it.
        QTest::newRow("length beyond data") << QByteArray::fromHex("32030000000200020005000004" "01ff040018123456") << 3
                                            << QByteArray() << "ISO : Short read answer";
        // The header itself carries error class 0x81 and code 0x04, with no parameters or data
        // after it. The error must be reported from the header before the missing item is noticed.
        QTest::newRow("function refused") << QByteArray::fromHex("320300000002000000008104") << 2 << QByteArray()
                                          << "CPU : Function refused (error class 0x81, code 0x04)";
        QTest::newRow("not S7") << QByteArray::fromHex("33030000000200020006000004" "01ff0400101234") << 2 << QByteArray()
                                << "ISO : Invalid S7 PDU received";
        QTest::newRow("a job, not an answer") << QByteArray::fromHex("320100000002000200060000" "0401ff0400101234") << 2
                                              << QByteArray() << "ISO : Unexpected S7 PDU type";
        QTest::newRow("empty") << QByteArray() << 2 << QByteArray() << "ISO : Short S7 PDU received";
    }
    void read_answers()
    {
        QFETCH(QByteArray, pdu);
        QFETCH(int, expected);
        QFETCH(QByteArray, data);
        QFETCH(QString, error);
        // A good row that throws fails too, because its message is compared with an empty text.
        // Exceptions other than S7ProtocolError are not caught and fail the test.
        try {
            const QByteArray got = parse_read_response(pdu, 2, expected);
            QVERIFY2(error.isEmpty(), "accepted a faulty answer");
            QCOMPARE(got.toHex(), data);
        } catch (const S7ProtocolError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
    }

    void negotiation_and_write_answers()
    {
        // The last two bytes are the PDU length the CPU grants: 0x00f0 = 240. A grant of 0x000a =
        // 10 is refused, since it could not even hold the headers of a read answer.
        QCOMPARE(parse_setup_response(QByteArray::fromHex("320300000001000800000000f0000001000100f0"), 1), 240);
        QVERIFY_THROWS_EXCEPTION(S7ProtocolError,
                                 parse_setup_response(QByteArray::fromHex("320300000001000800000000f00000010001000a"), 1));
        // There is no result to compare: return code ff must simply not throw. With 05 in the same
        // place the write is reported as failed.
        parse_write_response(QByteArray::fromHex("320300000006000200010000" "0501ff"), 6);
        QCOMPARE(s7_failure_of([] { parse_write_response(QByteArray::fromHex("320300000006000200010000" "050105"), 6); }),
                 QStringLiteral("CPU : Address out of range"));
        // The sixth byte tells the answers apart: d0 confirms the connection, while 80 is a
        // disconnect request and is reported as a refusal.
        check_connection_confirm(QByteArray::fromHex("0300001611d00001000100c0010ac1020100c2020102"));
        QCOMPARE(s7_failure_of([] { check_connection_confirm(QByteArray::fromHex("0300000b0680000100010000")); }),
                 QStringLiteral("ISO : Connection refused by the CPU (check rack and slot)"));
    }

    void tpkt_reader_cuts_frames_however_they_arrive_data()
    {
        QTest::addColumn<int>("chunk");   // 0: all at once
        QTest::newRow("whole") << 0;
        QTest::newRow("byte by byte") << 1;
        // The two frames are 25 and 22 bytes, 47 together, so pieces of nine bytes arrive as six.
        // The third piece holds bytes 18 to 26 and thus the end of the first frame and the start
        // of the second.
        QTest::newRow("split in three") << 9;
    }
    void tpkt_reader_cuts_frames_however_they_arrive()
    {
        QFETCH(int, chunk);
        // Two frames of different length, so a wrong cut shows up in the sizes as well as in the
        // content.
        const QByteArray a = data_frame(setup_request(1, 480)), b = connection_request(0, 1);
        const QByteArray stream = a + b;
        TpktReader reader;
        std::vector<QByteArray> frames;
        // With chunk 0 the step is the whole stream, so the loop runs once. A step of 0 would
        // never end.
        for (qsizetype at = 0; at < stream.size(); at += chunk ? chunk : stream.size()) {
            // One piece may complete several frames, as "whole" does with both, so next() is
            // called until it has nothing more to give.
            reader.feed(stream.mid(at, chunk ? chunk : stream.size()));
            while (auto f = reader.next()) frames.push_back(*f);
        }
        QCOMPARE(frames.size(), std::size_t(2));
        QCOMPARE(frames[0], a);
        QCOMPARE(frames[1], b);
        // Nothing may be left over: the bytes of the two frames are used up exactly.
        QVERIFY(reader.empty());
        QCOMPARE(parse_data_frame(frames[0]).payload, setup_request(1, 480));
    }

    void tpkt_reader_refuses_garbage_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The first byte must be 03, the TPKT version.
        QTest::newRow("wrong version") << QByteArray::fromHex("04000007020f80");
        // The length field counts its own four-byte header, so 3 is impossible. Accepting it would
        // leave the reader with a frame that cannot exist.
        QTest::newRow("length below header") << QByteArray::fromHex("03000003");
        QTest::newRow("length too large") << QByteArray::fromHex("0300ffff");
    }
    void tpkt_reader_refuses_garbage()
    {
        QFETCH(QByteArray, bytes);
        TpktReader reader;
        // The error has to come from feed() itself, before next() is called, as nothing after a
        // bad header can be matched to a frame again.
        QVERIFY_THROWS_EXCEPTION(S7ProtocolError, reader.feed(bytes));
    }
};
KT_TEST_CLASS(S7ProtocolTest)

class S7DriverTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The plan is fixed when the driver is constructed, so no client or connection is needed here.
    void plan_merges_nearby_bytes_per_block()
    {
        // Area and type names are accepted in either case, as "db" and "REAL" show. An address
        // with a db and no area means a data block, and one without a type is read as a two-byte
        // int.
        S7Driver d(s7_connection({s7_channel("BT", {{"db", 1}, {"start", 0}}),
                                  s7_channel("ET", {{"area", "db"}, {"db", 1}, {"start", 2}, {"type", "int"}}),
                                  s7_channel("DRUM_TEMP", {{"db", 1}, {"start", 20}, {"type", "REAL"}}),
                                  s7_channel("AUX_TEMP", {{"db", 2}, {"start", 0}}),
                                  s7_channel("HEAT", {{"area", "CT"}, {"start", 3}, {"type", "word"}}),
                                  s7_channel("AIR", {{"area", "CT"}, {"start", 5}, {"type", "dint"}})}));
        const auto& plan = d.plan();
        QCOMPARE(plan.size(), std::size_t(3));
        // Ascending area name: CT before DB.
        QCOMPARE(plan[0].area, std::string("CT"));
        QCOMPARE(plan[0].start, 3);
        QCOMPARE(plan[0].size, 4);   // elements 3..6: a dint takes two
        QCOMPARE(plan[1].area, std::string("DB"));
        QCOMPARE(plan[1].db, 1);
        QCOMPARE(plan[1].start, 0);
        // The block runs from BT at byte 0 to the end of the four-byte real at 20, so 24 bytes.
        // The unused bytes 4 to 19 are read along, which saves a second request.
        QCOMPARE(plan[1].size, 24);
        QCOMPARE(plan[1].members.size(), std::size_t(3));
        QCOMPARE(plan[2].db, 2);
        // DB2 gets a block of its own however close its offsets are, since a read names one data
        // block.
        QCOMPARE(plan[2].size, 2);
    }

    // An empty error means the address must be accepted. Messages start with the channel and
    // repeat the address as JSON, so key order and spacing in the rows matter.
    void address_errors_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown area") << R"({"area": "XX", "start": 0})" << "BT: 알 수 없는 S7 영역 XX";
        QTest::newRow("DB without db") << R"({"start": 0})" << R"(BT: DB 번호는 1 이상이어야 합니다 ({"start": 0}))";
        QTest::newRow("db 0") << R"({"db": 0, "start": 0})" << R"(BT: DB 번호는 1 이상이어야 합니다 ({"db": 0, "start": 0}))";
        QTest::newRow("no start") << R"({"db": 1})" << R"(BT: S7 주소가 잘못됐습니다 {"db": 1} (start가 없습니다))";
        QTest::newRow("start not an integer") << R"({"db": 1, "start": "x"})"
                                              << R"(BT: S7 주소가 잘못됐습니다 {"db": 1, "start": "x"} (start 값이 정수가 아닙니다: x))";
        QTest::newRow("unknown type") << R"({"db": 1, "start": 0, "type": "lreal"})"
                                      << R"(BT: S7 주소가 잘못됐습니다 {"db": 1, "start": 0, "type": "lreal"} (지원하지 않는 S7 형식: lreal))";
        QTest::newRow("negative start") << R"({"db": 1, "start": -2})" << R"(BT: start는 0 이상이어야 합니다 ({"db": 1, "start": -2}))";
        QTest::newRow("bit 8") << R"({"db": 1, "start": 0, "type": "bool", "bit": 8})"
                               << R"(BT: bit는 0–7이어야 합니다 ({"db": 1, "start": 0, "type": "bool", "bit": 8}))";
        // Fields that the type or area does not use are not range-checked: bit counts just for
        // bool, and db just for data blocks.
        QTest::newRow("bit ignored for int") << R"({"db": 1, "start": 0, "bit": 99})" << "";
        QTest::newRow("db ignored outside DB") << R"({"area": "mk", "db": 0, "start": 4})" << "";
        QTest::newRow("text numbers convert") << R"({"db": "3", "start": "8"})" << "";
    }
    void address_errors()
    {
        QFETCH(QString, address);
        QFETCH(QString, error);
        // Bad channel addresses have to be reported when the driver is created, before any attempt
        // to connect.
        const QString got = s7_failure_of([&] {
            create_driver(s7_connection({s7_channel("BT", json_parse(address.toStdString()))}));
        });
        QCOMPARE(got, error);
    }

    void reads_decode_each_member()
    {
        FakePlc plc;
        // The bytes are big-endian: ff38 is -200 as a signed int, 0080 is 128 as a word, and
        // 42c90000 is the real 100.5.
        plc.area(AREA_DB, 1).replace(0, 8, QByteArray::fromHex("ff38" "0080" "42c90000"));
        // 0x80 has bit 7 set and bit 6 clear, so HEAT reads 1 and AIR reads 0 from the same byte.
        // This catches bits numbered from the wrong end.
        plc.area(AREA_DB, 1)[12] = char(0x80);
        S7Driver d(s7_connection({s7_channel("BT", {{"db", 1}, {"start", 0}}),
                                  s7_channel("ET", {{"db", 1}, {"start", 2}, {"type", "word"}}),
                                  s7_channel("DRUM_TEMP", {{"db", 1}, {"start", 4}, {"type", "float"}}),
                                  s7_channel("HEAT", {{"db", 1}, {"start", 12}, {"type", "bool"}, {"bit", 7}}),
                                  s7_channel("AIR", {{"db", 1}, {"start", 12}, {"type", "bool"}, {"bit", 6}})}),
                   plc.factory());
        d.connect();
        const Readings r = d.read();
        QCOMPARE(r, (Readings{{Signal::BT, -200.0}, {Signal::ET, 128.0}, {Signal::DRUM_TEMP, 100.5},
                              {Signal::HEAT, 1.0}, {Signal::AIR, 0.0}}));
        // The members span bytes 0 to 12, so 13 bytes are read.
        QCOMPARE(plc.calls.back(), std::string("read 132 1 0 13 2"));   // one block read
    }

    void read_failure_names_the_block()
    {
        FakePlc plc;
        plc.fail_reads = "CPU : Item not available";
        S7Driver d(s7_connection({s7_channel("BT", {{"db", 5}, {"start", 0}})}), plc.factory());
        d.connect();
        // The error names the block as area, db and start, and then gives the client's own text.
        // For MK below, the db part is 0 and the start follows the dot, giving MK0.7.
        QCOMPARE(s7_failure_of([&] { d.read(true); }), QStringLiteral("S7 읽기 오류 (DB5.0): CPU : Item not available"));
        S7Driver mk(s7_connection({s7_channel("BT", {{"area", "MK"}, {"start", 7}})}), plc.factory());
        mk.connect();
        QCOMPARE(s7_failure_of([&] { mk.read(true); }), QStringLiteral("S7 읽기 오류 (MK0.7): CPU : Item not available"));
    }

    void connect_errors()
    {
        FakePlc plc;
        // A host of blanks counts as missing. The driver must find that out before it calls the
        // client, hence the check for an empty call list.
        S7Driver none(s7_connection({}, {}, Json{{"host", " "}}), plc.factory());
        QCOMPARE(s7_failure_of([&] { none.connect(); }), QStringLiteral("S7 PLC 주소를 지정하세요"));
        QVERIFY(plc.calls.empty());
        plc.fail_connect = "ISO : Connection refused by the CPU (check rack and slot)";
        S7Driver d(s7_connection({}, {}, Json{{"host", "10.1.2.3"}, {"rack", 0}, {"slot", 1}}), plc.factory());
        QCOMPARE(s7_failure_of([&] { d.connect(); }),
                 QStringLiteral("S7 연결 실패 (10.1.2.3): ISO : Connection refused by the CPU (check rack and slot)"));
        // The params hold no port, so 102, the standard ISO-on-TCP port, has to be filled in.
        QCOMPARE(plc.calls.back(), std::string("connect 10.1.2.3 0 1 102"));
        // After a failed connect the driver must count as unconnected and must not go on with the
        // client whose connect threw.
        QCOMPARE(s7_failure_of([&] { d.read(true); }), QStringLiteral("S7이 연결되지 않았습니다"));
    }

    // Calls are written in the format FakePlc records. Rows with an error leave calls empty, and
    // writes() does not look at it for them.
    void writes_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("bit_writes");
        QTest::addColumn<double>("raw");
        QTest::addColumn<QString>("calls");   // the client calls after connect, joined by " | "
        QTest::addColumn<QString>("error");
        // The type comes from the part of op after "write_". 50.0 as a big-endian real is
        // 42480000.
        QTest::newRow("write_real") << R"({"op": "write_real", "db": 1, "start": 20})" << true << 50.0
                                    << "write 132 1 20 4 2 42480000" << "";
        // Without op and type the value is written as an int: -2 becomes the two bytes fffe.
        QTest::newRow("write_int default op") << R"({"db": 1, "start": 2})" << true << -2.0 << "write 132 1 2 2 2 fffe" << "";
        QTest::newRow("explicit type wins") << R"({"op": "write_int", "type": "dint", "db": 1, "start": 0})" << true << 7.0
                                            << "write 132 1 0 4 2 00000007" << "";
        // Byte 4, bit 1 goes out as bit address 4 * 8 + 1 = 33 with word length 1.
        QTest::newRow("bool as a bit write") << R"({"op": "write_bool", "db": 1, "start": 4, "bit": 1})" << true << 1.0
                                             << "write 132 1 33 1 1 01" << "";
        // Byte 4 is preset to ff by writes(), so clearing bit 1 must send fd. Any other value
        // would mean that neighbouring bits were changed.
        QTest::newRow("bool read-modify-write")
            << R"({"op": "write_bool", "db": 1, "start": 4, "bit": 1})" << false << 0.0
            << "read 132 1 4 1 2 | write 132 1 4 1 2 fd" << "";
        // Counters are written as one element with the counter word length 28, not as two bytes,
        // so start stays 2.
        QTest::newRow("counter element") << R"({"op": "write_word", "area": "CT", "start": 2})" << true << 66.0
                                         << "write 28 0 2 1 28 0042" << "";
        QTest::newRow("unknown op") << R"({"op": "set_int", "db": 1, "start": 0})" << true << 1.0 << ""
                                    << "알 수 없는 S7 제어 op: set_int";
        QTest::newRow("op with no such type") << R"({"op": "write_lreal", "db": 1, "start": 0})" << true << 1.0 << ""
                                              << R"(heat: S7 주소가 잘못됐습니다 {"op": "write_lreal", "db": 1, "start": 0} (지원하지 않는 S7 형식: lreal))";
        // 40000 is above 32767, the largest int. It must be refused rather than wrapped to a
        // negative number. The text goes on after the colon, so writes() compares the beginning.
        QTest::newRow("value does not fit") << R"({"op": "write_int", "db": 1, "start": 0})" << true << 40000.0 << ""
                                            << "40000를 S7 int로 쓸 수 없습니다: ";
    }
    void writes()
    {
        QFETCH(QString, command);
        QFETCH(bool, bit_writes);
        QFETCH(double, raw);
        QFETCH(QString, calls);
        QFETCH(QString, error);
        FakePlc plc;
        plc.bit_writes = bit_writes;
        plc.area(AREA_DB, 1)[4] = char(0xFF);
        // The limit 50000 and the raw_min of -100 set below enclose the raw values of all rows,
        // including 40000 and -2. What is tested is thus the conversion to the S7 type, not the
        // control's range.
        const ControlSpec spec = s7_control(Control::HEAT, json_parse(command.toStdString()), 50000.0);
        ConnectionConfig c = s7_connection({}, {spec});
        c.controls[0].raw_min = -100.0;
        S7Driver d(c, plc.factory());
        // Construction and connect stand outside s7_failure_of. A faulty control command must
        // therefore let both pass and come up at the write, unlike a faulty channel address.
        d.connect();
        d.grant_writes({Control::HEAT});
        // Drops the recorded connect, so the list holds just what the write itself causes.
        plc.calls.clear();
        const QString got = s7_failure_of([&] { d.write_raw(*d.config().control(Control::HEAT), raw); });
        if (error.isEmpty()) {
            QCOMPARE(got, QString());
            QStringList seen;
            for (const auto& call : plc.calls) seen << QString::fromStdString(call);
            QCOMPARE(seen.join(QStringLiteral(" | ")), calls);
        } else {
            QVERIFY2(got.startsWith(error), qPrintable(got));
        }
    }
};
KT_TEST_CLASS(S7DriverTest)

class S7PeerTest : public QObject {
    Q_OBJECT
    test::PeerProcess _peer;
    // 0 means that no peer is running. params() reads this field, so it has to be called after
    // start_peer().
    int _port = 0;

    static QString peer_dir() { return QDir(QStringLiteral(KT_SOURCE_ROOT_DIR)).filePath(QStringLiteral("tests/peers/s7")); }

    // A skip or failure in here only leaves this function: it leaves _port at 0, and callers
    // return on that instead of running on without a peer.
    void start_peer(int pdu)
    {
        // The test object lives through all its test functions, so a port from an earlier one has
        // to be cleared before anything here can leave early.
        _port = 0;
        QProcess probe;
        // With -e, node looks for modules from the working directory, so the probe must run where
        // node-snap7 is installed.
        probe.setWorkingDirectory(peer_dir());
        probe.start(QStringLiteral("node"), {QStringLiteral("-e"), QStringLiteral("require('node-snap7')")});
        if (!probe.waitForStarted(10000)) QSKIP("node is missing (scripts/setup installs nodejs)");
        // A missing module makes node exit with a non-zero code. That is a gap in the setup and
        // skips the test, while a peer that fails to start below is a real failure.
        if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
            QSKIP("node-snap7 is missing in tests/peers/s7 (scripts/setup installs it)");
        QVERIFY(_peer.start(QStringLiteral("node"), {QDir(peer_dir()).filePath(QStringLiteral("s7_peer.js")),
                                                     QStringLiteral("--pdu"), QString::fromStdString(std::to_string(pdu))}));
        const auto port = _peer.port_line();
        // The peer's error output serves as the failure text, as it is the likeliest place to find
        // out why no port was reported.
        QVERIFY2(port.has_value(), _peer.stderr_text().constData());
        _port = port->at("port").get<int>();
    }
    Json params() const { return Json{{"host", "127.0.0.1"}, {"port", _port}, {"rack", 0}, {"slot", 1}}; }
    void set(const char* area, int db, int start, const char* hex)
    {
        QVERIFY(_peer.command(Json{{"set", {{"area", area}, {"db", db}, {"start", start}, {"hex", hex}}}}));
    }
    std::string get(const char* area, int db, int start, int size)
    {
        // Events such as reads and writes may come in between, so the answer is picked out by its
        // ack. Without one, a text that is no hex is returned, and the caller's comparison fails
        // with a clear message.
        _peer.write_line(Json{{"get", {{"area", area}, {"db", db}, {"start", start}, {"size", size}}}});
        const auto ack = _peer.next([](const Json& j) { return j.value("ack", "") == "get"; });
        return ack ? ack->at("hex").get<std::string>() : std::string("(no answer)");
    }
    // The next area read or write the server reports.
    Json next_event(const char* kind)
    {
        // Successive calls give successive events, so tests must ask in the order in which the
        // requests were made. A null Json is returned when none comes.
        const auto e = _peer.next_with(kind);
        return e ? e->at(kind) : Json();
    }

private Q_SLOTS:
    // QtTest runs this after each test function, so every one that needs a peer starts with a
    // fresh server and empty memory. It also runs after refused_connection_names_the_host, which
    // has already stopped its peer.
    void cleanup() { _peer.stop(); }

    void reads_the_plan_and_every_type()
    {
        start_peer(0);
        if (_port == 0) return;
        set("DB", 1, 0, "ff38" "0080");           // int -200, word 128
        set("DB", 1, 20, "42c90000");             // real 100.5
        set("DB", 2, 0, "fffffffe");              // dint -2
        set("MK", 0, 4, "80");                    // bit 7
        S7Driver d(s7_connection({s7_channel("BT", {{"db", 1}, {"start", 0}}),
                                  s7_channel("ET", {{"db", 1}, {"start", 2}, {"type", "word"}}),
                                  s7_channel("DRUM_TEMP", {{"db", 1}, {"start", 20}, {"type", "real"}}),
                                  s7_channel("AUX_TEMP", {{"db", 2}, {"start", 0}, {"type", "dint"}}),
                                  s7_channel("HEAT", {{"area", "MK"}, {"start", 4}, {"type", "bool"}, {"bit", 7}})},
                                 {}, params()));
        d.connect();
        // One read() gathers the values of all three blocks into a single result, whatever area
        // they come from.
        QCOMPARE(d.read(), (Readings{{Signal::BT, -200.0}, {Signal::ET, 128.0}, {Signal::DRUM_TEMP, 100.5},
                                     {Signal::AUX_TEMP, -2.0}, {Signal::HEAT, 1.0}}));
        // The plan as the server saw it: DB1 0-23, DB2 0-3, MK 4. (Counters are not read here: the
        // server keeps counter N at byte N/2 of its buffer, a layout of its own; the counter requests
        // are checked byte for byte instead.)
        QCOMPARE(json_dumps(next_event("read")), std::string(R"({"area": "DB", "db": 1, "start": 0, "size": 24, "ret": 0})"));
        QCOMPARE(json_dumps(next_event("read")), std::string(R"({"area": "DB", "db": 2, "start": 0, "size": 4, "ret": 0})"));
        QCOMPARE(json_dumps(next_event("read")), std::string(R"({"area": "MK", "db": 0, "start": 4, "size": 1, "ret": 0})"));
    }

    void writes_reach_the_plc()
    {
        start_peer(0);
        if (_port == 0) return;
        set("DB", 1, 8, "f0");
        // integer is false here, so 62.5 is not rounded on its way to the real.
        const ControlSpec heat = s7_control(Control::HEAT, {{"op", "write_real"}, {"db", 1}, {"start", 20}}, 100.0, false);
        // With raw_max 1, writing 100 gives raw 1 and sets the bit, and writing 0 clears it.
        const ControlSpec air = s7_control(Control::AIR, {{"op", "write_bool"}, {"db", 1}, {"start", 8}, {"bit", 1}}, 1.0);
        const ControlSpec drum = s7_control(Control::DRUM, {{"op", "write_int"}, {"db", 1}, {"start", 30}}, 1000.0);
        // BT reads the very address that HEAT writes, so the value can be checked through the
        // driver as well as on the server.
        S7Driver d(s7_connection({s7_channel("BT", {{"db", 1}, {"start", 20}, {"type", "real"}})}, {heat, air, drum}, params()));
        d.connect();
        d.grant_writes({Control::HEAT, Control::AIR, Control::DRUM});
        QCOMPARE(d.write(Control::HEAT, 62.5), 62.5);
        // 427a0000 is 62.5 as a big-endian real.
        QCOMPARE(get("DB", 1, 20, 4), std::string("427a0000"));
        QCOMPARE(d.read().at(Signal::BT), 62.5);
        d.write(Control::AIR, 100.0);
        QCOMPARE(get("DB", 1, 8, 1), std::string("f2"));   // only bit 1 changed
        d.write(Control::AIR, 0.0);
        QCOMPARE(get("DB", 1, 8, 1), std::string("f0"));
        d.write(Control::DRUM, 45.0);
        // 45 of 100 on a scale up to 1000 is 450, which is 0x01c2.
        QCOMPARE(get("DB", 1, 30, 2), std::string("01c2"));
    }

    void missing_data_block_fails_the_read()
    {
        start_peer(0);
        if (_port == 0) return;
        // The two channels need separate blocks. DB1 exists and DB9 does not, and one refused
        // block must fail the whole read instead of returning BT alone.
        S7Driver d(s7_connection({s7_channel("BT", {{"db", 1}, {"start", 0}}), s7_channel("ET", {{"db", 9}, {"start", 0}})},
                                 {}, params()));
        d.connect();
        QCOMPARE(s7_failure_of([&] { d.read(true); }), QStringLiteral("S7 읽기 오류 (DB9.0): CPU : Item not available"));
        // The connection stays usable after the CPU refused an item.
        S7Driver ok(s7_connection({s7_channel("BT", {{"db", 1}, {"start", 0}})}, {}, params()));
        // This driver opens a connection of its own while the first still exists, so the server
        // has to serve both.
        ok.connect();
        QCOMPARE(ok.read().size(), std::size_t(1));
    }

    void requests_are_split_by_the_negotiated_pdu()
    {
        start_peer(240);
        if (_port == 0) return;
        QByteArray pattern;
        // The values repeat after 256 bytes, which is no multiple of the piece sizes below. A
        // piece that is swapped, repeated or put at a wrong offset therefore changes the data.
        for (int i = 0; i < 600; ++i) pattern.append(char(i * 7));
        S7Client client;
        client.connect_to("127.0.0.1", 0, 1, _port);
        QCOMPARE(client.pdu_length(), 240);
        client.write_area(AREA_DB, 3, 10, 600, WL_BYTE, pattern);
        // 240 less 35 bytes of overhead leaves 205 per write, and 205 + 205 + 190 = 600.
        for (int size : {205, 205, 190}) QCOMPARE(next_event("write").at("size").get<int>(), size);
        QCOMPARE(client.read_area(AREA_DB, 3, 10, 600, WL_BYTE), pattern);
        // A read answer needs 18 bytes besides its data: 12 of header, 2 of parameters and 4 of
        // item header. That leaves 240 - 18 = 222 per request, and 222 + 222 + 156 = 600.
        for (int size : {222, 222, 156}) QCOMPARE(next_event("read").at("size").get<int>(), size);
        client.disconnect();
    }

    void refused_connection_names_the_host()
    {
        start_peer(0);
        if (_port == 0) return;
        // The peer was started just to get a port that is now free again. With nothing listening
        // there, loopback refuses at once and the test need not wait for a timeout.
        _peer.stop();
        S7Driver d(s7_connection({}, {}, params()));
        try {
            d.connect();
            QFAIL("connected to a stopped server");
        } catch (const DeviceError& e) {
            // What follows the prefix is the system's wording, which differs between platforms, so
            // it is not compared.
            QVERIFY2(e.message().startsWith(QStringLiteral("S7 연결 실패 (127.0.0.1): ")), qPrintable(e.message()));
            QCOMPARE(e.os_error(), ECONNREFUSED);   // kept for the network hints
        }
    }
};
KT_TEST_CLASS(S7PeerTest)
KT_TEST_LABELS(S7PeerTest, peer)

class S7ClientFramingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fragmented_answer_joins_and_garbled_answer_disconnects()
    {
        // Declared before the client, so the client is destroyed first and the peer is still there
        // at that moment.
        test::PeerProcess peer;
        QVERIFY(peer.start(QStringLiteral(KT_PYTHON), {QDir(QStringLiteral(KT_SOURCE_ROOT_DIR))
                                                            .filePath(QStringLiteral("tests/peers/s7_scripted_peer.py"))}));
        const auto port = peer.port_line();
        QVERIFY2(port.has_value(), peer.stderr_text().constData());
        S7Client client;
        client.connect_to("127.0.0.1", 0, 2, port->at("port").get<int>());
        QCOMPARE(client.pdu_length(), 240);   // from an answer in two data units, sent in pieces
        // The answer carries a foreign reference, so it cannot be matched to this request. Its
        // data must not be returned as the value of DB1.
        QCOMPARE(s7_failure_of([&] { client.read_area(AREA_DB, 1, 0, 2, WL_BYTE); }),
                 QStringLiteral("ISO : S7 PDU reference mismatch"));
        // Waits until the peer says it has played its script, so the next request meets a settled
        // state.
        QVERIFY(peer.next_with("done"));
        // Out of step with the stream, the client has let the connection go.
        QCOMPARE(s7_failure_of([&] { client.read_area(AREA_DB, 1, 0, 2, WL_BYTE); }), QStringLiteral("ISO : Not connected"));
    }
};
KT_TEST_CLASS(S7ClientFramingTest)
KT_TEST_LABELS(S7ClientFramingTest, peer)

#include "tst_s7_driver.moc"
