// The Modbus PDU codec and its four framers, byte for byte. CRC and LRC fixtures were computed with
// pymodbus's own checksum functions.

#include "devices/modbus/modbus_framer.h"
#include "devices/modbus/modbus_pdu.h"
#include "support/test_main.h"

#include <QtTest/QTest>

using namespace kt;
using namespace kt::modbus;

// The metatype lets Framing travel through QTest::addColumn and QFETCH. The macro specializes a Qt
// template, so it has to stand at global scope with the full type name, outside the anonymous
// namespace below.
Q_DECLARE_METATYPE(kt::modbus::Framing)

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a typo in a fixture yields
// fewer bytes instead of an error.
QByteArray hex(const char* h) { return QByteArray::fromHex(QByteArray(h)); }

// Feeds the bytes in pieces of `piece` bytes (0: whole) and collects every frame taken.
std::vector<Adu> feed(Framer& f, const Request& expected, const QByteArray& bytes, int piece)
{
    std::vector<Adu> out;
    // An empty input with piece 0 gives a step of 0, but the loop then never starts, so it cannot
    // spin.
    const qsizetype step = piece <= 0 ? bytes.size() : piece;
    for (qsizetype at = 0; at < bytes.size(); at += step) {
        // The last piece may be shorter than step: 9 bytes in pieces of 5 go in as 5 and 4. Taking
        // frames after each piece, not once at the end, also shows a frame that comes out too
        // early or twice.
        f.feed(QByteArrayView(bytes).sliced(at, std::min(step, bytes.size() - at)));
        while (auto adu = f.take(expected)) out.push_back(*adu);
    }
    return out;
}

// Unit 1, function 3, two registers from address 0. Answers that fit it carry byte count 04, which
// the answer fixtures below rely on.
const Request READ_HR = read_request(1, READ_HOLDING_REGISTERS, 0, 2);

} // namespace

class ModbusFramerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void encodesRequests_data()
    {
        QTest::addColumn<Framing>("framing");
        QTest::addColumn<QByteArray>("wire");
        // RTU sends the CRC low byte first: crc16 gives 0x0BC4 for these six bytes and the wire
        // ends in C4 0B.
        QTest::newRow("rtu") << Framing::Rtu << hex("010300000002C40B");
        // The LRC is the two's complement of the byte sum: 01 + 03 + 02 = 06, hence FA.
        QTest::newRow("ascii") << Framing::Ascii << QByteArray(":010300000002FA\r\n");
        // The header holds transaction 0x002A (42), protocol 0 and length 6, which counts the unit
        // byte and the five PDU bytes.
        QTest::newRow("tcp") << Framing::Tcp << hex("002A00000006010300000002");
        QTest::newRow("udp") << Framing::Udp << hex("002A00000006010300000002");
    }
    void encodesRequests()
    {
        QFETCH(Framing, framing);
        QFETCH(QByteArray, wire);
        // The transaction number 42 goes to all four framers, but it appears on the wire in the
        // tcp and udp rows alone.
        QCOMPARE(make_framer(framing)->encode(READ_HR, 42), wire);
    }

    // One good answer, fed whole, split in two, byte by byte, after garbage and after a frame whose
    // check fails: exactly one frame comes out, with the registers 0x00D7 0x0726.
    void takesOneGoodFrame_data()
    {
        QTest::addColumn<Framing>("framing");
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<int>("piece");
        const QByteArray rtu = hex("01030400D70726C9E1");
        const QByteArray ascii(":01030400D70726F4\r\n");
        // Length 7 is the unit plus six PDU bytes: function, byte count and two registers.
        const QByteArray tcp = hex("002A0000000701030400D70726");
        // A piece size of 5 cuts the clean RTU frame after its third data byte's predecessor
        // fields, as 5 + 4 bytes, and the 13 byte TCP frame inside its header, as 5 + 5 + 3.
        for (int piece : {0, 5, 1}) {
            QTest::addRow("rtu %d", piece) << Framing::Rtu << rtu << piece;
            QTest::addRow("ascii %d", piece) << Framing::Ascii << ascii << piece;
            QTest::addRow("tcp %d", piece) << Framing::Tcp << tcp << piece;
            // The garbage ends in 01, the unit asked for, so the framer meets a false start
            // directly before the real one.
            QTest::addRow("rtu garbage %d", piece) << Framing::Rtu << (hex("FF0001") + rtu) << piece;
            QTest::addRow("ascii garbage %d", piece) << Framing::Ascii << ("zz\r\n" + ascii) << piece;
            // Three stray bytes shift the header by an odd amount, so the framer has to look for
            // the next start byte by byte.
            QTest::addRow("tcp garbage %d", piece) << Framing::Tcp << (hex("FFFF01") + tcp) << piece;
            // The same frame with one flipped data bit: refused, then the good one is found.
            QTest::addRow("rtu bad crc %d", piece) << Framing::Rtu << (hex("01030400D60726C9E1") + rtu) << piece;
            // With D6 in place of D7 the right LRC would be F5, so the F4 sent here no longer
            // matches.
            QTest::addRow("ascii bad lrc %d", piece) << Framing::Ascii << (":01030400D60726F4\r\n" + ascii) << piece;
            // The first frame stops without CR LF. The next colon has to start a new frame, or the
            // good one would be swallowed as the tail of the broken one.
            QTest::addRow("ascii cut off %d", piece) << Framing::Ascii << (":0103040" + ascii) << piece;
            QTest::addRow("ascii bad hex %d", piece) << Framing::Ascii << (":01030400D7G726F4\r\n" + ascii) << piece;
        }
    }
    void takesOneGoodFrame()
    {
        QFETCH(Framing, framing);
        QFETCH(QByteArray, wire);
        QFETCH(int, piece);
        auto f = make_framer(framing);
        const auto frames = feed(*f, READ_HR, wire, piece);
        QCOMPARE(frames.size(), std::size_t(1));
        QCOMPARE(frames[0].unit, std::uint8_t(1));
        // Framers without a transaction field have nothing to compare here. The others must hand
        // back 0x002A from the header.
        if (f->has_transaction_id()) QCOMPARE(frames[0].transaction, std::uint16_t(42));
        const Response r = parse_response(READ_HR, frames[0].pdu);
        QVERIFY(!r.exception);
        QCOMPARE(r.registers, (std::vector<std::uint16_t>{0x00D7, 0x0726}));
        // Nothing may stay behind: leftover garbage would sit in front of the next answer.
        QCOMPARE(f->buffered(), qsizetype(0));
    }

    void rtuFindsExceptionAndWriteEcho_data()
    {
        // The request is given as a PDU because the RTU answer has no length field of its own for
        // the whole frame. What was asked tells the framer what to expect.
        QTest::addColumn<QByteArray>("request");   // PDU
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<int>("exception");        // -1: a normal answer
        // An exception answer is the function with its high bit set (03 becomes 83) and one code
        // byte, so it is shorter than the normal answer to the same request.
        QTest::newRow("exception") << hex("0300000002") << hex("018302C0F1") << 2;
        QTest::newRow("write single") << hex("06006400FA") << hex("0106006400FA4856") << -1;
        // The answer repeats just the start 0x0064 and the count 2, not the byte count and values
        // of the request.
        QTest::newRow("write multiple") << hex("1000640002040001" "0002") << hex("0110006400020017") << -1;
        // Three coils fit into one data byte, so the byte count is 01.
        QTest::newRow("coils") << hex("0100000003") << hex("01010105918B") << -1;
    }
    void rtuFindsExceptionAndWriteEcho()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, wire);
        QFETCH(int, exception);
        Request req;
        req.unit = 1;
        req.pdu = request;
        auto f = make_framer(Framing::Rtu);
        // The stray 00 in front has to be dropped, and feeding single bytes makes the framer
        // decide again after each one whether the frame is complete.
        const auto frames = feed(*f, req, hex("00") + wire, 1);
        QCOMPARE(frames.size(), std::size_t(1));
        const Response r = parse_response(req, frames[0].pdu);
        QCOMPARE(r.exception ? int(*r.exception) : -1, exception);
    }

    // The RTU framer never waits on a frame start that noise only pretends: a byte count other than
    // the one asked for, or another unit, is skipped at once.
    void rtuSkipsWrongUnitAndCount()
    {
        auto f = make_framer(Framing::Rtu);
        // First comes a frame of unit 2, then a start that claims 0xFF data bytes where 4 were
        // asked for. A framer that believed the claim would wait for 3 + 255 + 2 = 260 bytes and
        // return nothing here.
        const auto frames = feed(*f, READ_HR, hex("0203040000000000") + hex("0103FF") + hex("01030400D70726C9E1"), 0);
        QCOMPARE(frames.size(), std::size_t(1));
        QVERIFY(f->dropped() > 0);
    }

    void incompleteFrameWaits()
    {
        for (Framing fr : {Framing::Rtu, Framing::Ascii, Framing::Tcp}) {
            auto f = make_framer(fr);
            const QByteArray whole = fr == Framing::Rtu ? hex("01030400D70726C9E1")
                                   : fr == Framing::Ascii ? QByteArray(":01030400D70726F4\r\n")
                                                          : hex("002A0000000701030400D70726");
            // The byte held back is the second CRC byte for RTU, the line feed for ASCII and the
            // last register byte for TCP.
            f->feed(whole.left(whole.size() - 1));
            // An early take must return nothing and also keep what is buffered, or the single byte
            // fed next could not complete the frame.
            QVERIFY(!f->take(READ_HR));
            f->feed(whole.right(1));
            QVERIFY(f->take(READ_HR));
        }
    }
};

class ModbusPduTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void requestsByteForByte_data()
    {
        QTest::addColumn<QByteArray>("pdu");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("read coils") << read_request(1, READ_COILS, 10, 13).pdu << hex("01000A000D");
        // Registers 65534 and 65535 are the last two there are, so this is the highest range that
        // still fits. Starting one later is refused further down.
        QTest::newRow("read input") << read_request(1, READ_INPUT_REGISTERS, 65534, 2).pdu << hex("04FFFE0002");
        QTest::newRow("coil on") << write_coil_request(1, 5, true).pdu << hex("050005FF00");
        QTest::newRow("coil off") << write_coil_request(1, 5, false).pdu << hex("0500050000");
        QTest::newRow("register") << write_register_request(1, 100, 250).pdu << hex("06006400FA");
        const std::uint16_t two[] = {0x4148, 0x0000};
        // The byte count 04 is two registers of two bytes, each sent high byte first.
        QTest::newRow("registers") << write_registers_request(1, 100, two).pdu << hex("1000640002044148" "0000");
    }
    void requestsByteForByte()
    {
        QFETCH(QByteArray, pdu);
        QFETCH(QByteArray, expected);
        // Comparing the hex text makes a failed row print readable bytes.
        QCOMPARE(pdu.toHex(), expected.toHex());
    }

    void refusesWhatTheProtocolCannotCarry()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, read_request(256, READ_COILS, 0, 1));
        // Two registers from 65535 would need address 65536, which 16 bits cannot hold.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, read_request(1, READ_HOLDING_REGISTERS, 65535, 2));
        // The protocol allows at most 125 registers in one read, 250 data bytes, so 126 is the
        // first count refused.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, read_request(1, READ_HOLDING_REGISTERS, 0, 126));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, read_request(1, 7, 0, 1));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, write_register_request(1, 65536, 0));
        // Unit 0 is the serial broadcast address and 255 a valid TCP unit.
        QCOMPARE(read_request(255, READ_COILS, 0, 1).unit, std::uint8_t(255));
        QCOMPARE(write_register_request(0, 1, 1).unit, std::uint8_t(0));
    }

    void parseRefusesAnswersThatDoNotFit_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("other function") << hex("0300000002") << hex("040400D70726");
        // The count says five bytes but four follow.
        QTest::newRow("byte count too big") << hex("0300000002") << hex("030500D70726");
        // Count and data agree at three bytes, so a length check alone would pass this. It is
        // refused because a register takes two bytes.
        QTest::newRow("odd register bytes") << hex("0300000001") << hex("030300D707");
        QTest::newRow("exception too long") << hex("0300000002") << hex("830200");
        // The echo has the right shape but reports 251 where 250 was written.
        QTest::newRow("write echo differs") << hex("06006400FA") << hex("06006400FB");
        QTest::newRow("empty") << hex("0300000002") << QByteArray();
    }
    void parseRefusesAnswersThatDoNotFit()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        Request req;
        // The unit keeps its default, since an answer at this level is a bare PDU and carries
        // none.
        req.pdu = request;
        QVERIFY_THROWS_EXCEPTION(ModbusProtocolError, parse_response(req, answer));
    }

    void bitsAndExceptionText()
    {
        const Request req = read_request(1, READ_COILS, 0, 3);
        const Response r = parse_response(req, hex("010105"));
        // Three coils were asked for, but the whole data byte is unpacked, so callers get eight
        // bits and must not take the size for the count. 0x05 is 101 in binary, lowest bit first.
        QCOMPARE(r.bits.size(), std::size_t(8));
        QVERIFY(r.bits[0] && !r.bits[1] && r.bits[2]);
        const Response e = parse_response(READ_HR, hex("8302"));
        // The text names function 3, not the 0x83 on the wire.
        QCOMPARE(e.text(), QStringLiteral("ExceptionResponse(function 3, code 2: IllegalDataAddress)"));
    }

    void checksums()
    {
        QCOMPARE(crc16(hex("010300000002")), std::uint16_t(0x0BC4));
        QCOMPARE(lrc(hex("010300000002")), std::uint8_t(0xFA));
    }
};

KT_TEST_CLASS(ModbusFramerTest)
KT_TEST_CLASS(ModbusPduTest)
#include "tst_modbus_codec.moc"
