// Register and S7 value codecs, read-span planning and the network error hint.

#include "core/i18n.h"
#include "devices/codecs.h"
#include "devices/driver.h"
#include "devices/net_hints.h"
#include "support/test_main.h"

#include <QtTest/QTest>
#include <cerrno>
#include <cmath>
#include <system_error>

using namespace kt;

namespace {

// Turns "4148 0000" into register values. They are 64 bits wide on purpose, so that "1FFFF"
// reaches the decoder uncut. A word that is not hex would silently become 0, so check new rows for
// typing errors.
std::vector<std::int64_t> words(const QString& hex)
{
    std::vector<std::int64_t> out;
    for (const QString& w : hex.split(' ', Qt::SkipEmptyParts)) out.push_back(w.toLongLong(nullptr, 16));
    return out;
}

// Returns the message of a CodecError, or an empty string when nothing was thrown, which then
// fails against the expected text. Other exception types are not caught and fail the test by
// themselves.
QString codec_refusal(const std::function<void()>& f)
{
    try {
        f();
    } catch (const CodecError& e) {
        return e.message();
    }
    return {};
}

} // namespace

class CodecTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The order names which word comes first; the two bytes within a word stay as they are. So
    // "0000 4148" in little order is the same 0x41480000 as "4148 0000" in big order.
    void decodeRegisters_data()
    {
        QTest::addColumn<QString>("registers");
        QTest::addColumn<QString>("fmt");
        QTest::addColumn<QString>("order");
        QTest::addColumn<double>("value");
        // 0x41480000 has exponent 130 - 127 = 3 and fraction 1.5625, and 8 * 1.5625 = 12.5. The
        // value is exact in single precision, so no tolerance is needed.
        QTest::newRow("float32 big") << "4148 0000" << "float32" << "big" << 12.5;
        QTest::newRow("float32 little") << "0000 4148" << "float32" << "little" << 12.5;
        // Each hex digit is one decimal digit, so the words 1234 and 5678 read as 12345678 and not
        // as a binary number.
        QTest::newRow("bcd32") << "1234 5678" << "bcd32" << "big" << 12345678.0;
        QTest::newRow("bcd32 little") << "5678 1234" << "bcd32" << "little" << 12345678.0;
        QTest::newRow("bcd16") << "9999" << "bcd16" << "big" << 9999.0;
        QTest::newRow("uint16") << "FFFF" << "uint16" << "big" << 65535.0;
        QTest::newRow("int16") << "FFFF" << "int16" << "big" << -1.0;
        // Cut to its low 16 bits, 0x1FFFF is 0xFFFF, which as a signed word is -1.
        QTest::newRow("cut to 16 bits") << "1FFFF" << "int16" << "big" << -1.0;
        QTest::newRow("extra ignored") << "0001 FFFF" << "uint16" << "big" << 1.0;
        QTest::newRow("uint32") << "0001 0000" << "uint32" << "big" << 65536.0;
        // Swapped into place the words form 0xFFFFFFFE, which is -2. The sign is taken after
        // joining, not from each word.
        QTest::newRow("int32 little") << "FFFE FFFF" << "int32" << "little" << -2.0;
        QTest::newRow("int32 min") << "8000 0000" << "int32" << "big" << -2147483648.0;
    }
    void decodeRegisters()
    {
        QFETCH(QString, registers);
        QFETCH(QString, fmt);
        QFETCH(QString, order);
        QFETCH(double, value);
        const auto regs = words(registers);
        QCOMPARE(decode_registers(std::span<const std::int64_t>(regs), fmt.toStdString(), order.toStdString()), value);
    }

    // The full message is compared, so the offending value, the format name and the required count
    // are part of what is promised to the user.
    void decodeErrors_data()
    {
        QTest::addColumn<QString>("registers");
        QTest::addColumn<QString>("fmt");
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("error");
        QTest::newRow("not bcd") << "12A4" << "bcd16" << "big" << QStringLiteral("BCD가 아닌 값: 0x12A4");
        // The first word is valid, so the message has to name the second one alone, padded to four
        // hex digits.
        QTest::newRow("bcd32 second word") << "0001 00F0" << "bcd32" << "big" << QStringLiteral("BCD가 아닌 값: 0x00F0");
        QTest::newRow("too few") << "0001" << "float32" << "big" << QStringLiteral("float32에는 레지스터 2개가 필요합니다");
        QTest::newRow("format") << "0001" << "uint8" << "big" << QStringLiteral("지원하지 않는 Modbus 형식: uint8");
        QTest::newRow("order") << "0001" << "uint16" << "middle" << QStringLiteral("워드 순서는 big 또는 little: 'middle'");
    }
    void decodeErrors()
    {
        QFETCH(QString, registers);
        QFETCH(QString, fmt);
        QFETCH(QString, order);
        QFETCH(QString, error);
        const auto regs = words(registers);
        QCOMPARE(codec_refusal([&] {
                     (void)decode_registers(std::span<const std::int64_t>(regs), fmt.toStdString(), order.toStdString());
                 }),
                 error);
    }

    // Each row is also decoded again in encodeRegisters(), so a mistake made alike in the expected
    // registers and the encoder still shows up as a wrong value.
    void encodeRegisters_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("fmt");
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("registers");
        // A tie goes to the even neighbour: 2.5 becomes 2 and 3.5 in the next row becomes 4.
        // Rounding ties upward would give 3 for this one.
        QTest::newRow("half to even down") << 2.5 << "uint16" << "big" << "0002";
        QTest::newRow("half to even up") << 3.5 << "uint16" << "big" << "0004";
        QTest::newRow("int16 negative") << -1.0 << "int16" << "big" << "FFFF";
        QTest::newRow("bcd32 little") << 12345678.0 << "bcd32" << "little" << "5678 1234";
        QTest::newRow("bcd16") << 1234.0 << "bcd16" << "big" << "1234";
        QTest::newRow("float32 little") << 12.5 << "float32" << "little" << "0000 4148";
        QTest::newRow("int32") << -2.0 << "int32" << "big" << "FFFF FFFE";
        // The largest value that fits. It is above the signed 32-bit range, so a detour through a
        // signed int would spoil it.
        QTest::newRow("uint32 max") << 4294967295.0 << "uint32" << "big" << "FFFF FFFF";
    }
    void encodeRegisters()
    {
        QFETCH(double, value);
        QFETCH(QString, fmt);
        QFETCH(QString, order);
        QFETCH(QString, registers);
        const auto got = encode_registers(value, fmt.toStdString(), order.toStdString());
        const auto want = words(registers);
        // Sizes are compared first because the loop below indexes both lists by the size of the
        // encoded one.
        QCOMPARE(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) QCOMPARE(std::int64_t(got[i]), want[i]);
        // Decoding gives the (rounded) value back.
        QCOMPARE(decode_registers(std::span<const std::uint16_t>(got), fmt.toStdString(), order.toStdString()),
                 fmt == "float32" ? value : double(std::nearbyint(value)));
    }

    void encodeErrors_data()
    {
        QTest::addColumn<double>("value");
        // The order is left to the default argument of encode_registers(), as a value is refused
        // whatever the word order.
        QTest::addColumn<QString>("fmt");
        QTest::addColumn<QString>("error");
        QTest::newRow("uint16 over") << 65536.0 << "uint16" << QStringLiteral("65536를 uint16로 쓸 수 없습니다: 범위(0–65535)를 벗어남");
        QTest::newRow("uint16 negative") << -1.0 << "uint16" << QStringLiteral("-1를 uint16로 쓸 수 없습니다: 범위(0–65535)를 벗어남");
        QTest::newRow("int16 over") << 32768.0 << "int16" << QStringLiteral("32768를 int16로 쓸 수 없습니다: 범위(-32768–32767)를 벗어남");
        // NaN compares false with both ends of a range, so a plain range test could let it slip
        // by. It is refused earlier, with its own message.
        QTest::newRow("nan") << std::nan("") << "int32" << QStringLiteral("nan를 int32로 쓸 수 없습니다: 유한한 숫자가 아님");
        // Finite as a double but above the single-precision maximum of about 3.4e38, so a plain
        // cast could not keep the value.
        QTest::newRow("float32 too big") << 1e39 << "float32" << QStringLiteral("1e+39를 float32로 쓸 수 없습니다: 단정밀도 범위를 벗어남");
        QTest::newRow("bcd16") << 10000.0 << "bcd16" << QStringLiteral("BCD 범위(0–9999)를 벗어남: 10000");
        QTest::newRow("bcd32") << -1.0 << "bcd32" << QStringLiteral("BCD32 범위(0–99999999)를 벗어남: -1");
    }
    void encodeErrors()
    {
        QFETCH(double, value);
        QFETCH(QString, fmt);
        QFETCH(QString, error);
        QCOMPARE(codec_refusal([&] { (void)encode_registers(value, fmt.toStdString()); }), error);
    }

    // S7 data is big-endian and starts at a byte offset. The rows with offset 1 begin with a
    // filler byte, so a decoder that ignores the offset gives a wrong value.
    void s7Decode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("bit");
        QTest::addColumn<double>("value");
        // 0x04 is binary 100: bit 2 is set and bit 3, in the next row, is clear. Bits count from
        // the least significant one.
        QTest::newRow("bool bit 2") << QByteArray::fromHex("04") << 0 << "bool" << 2 << 1.0;
        QTest::newRow("bool bit 3") << QByteArray::fromHex("04") << 0 << "bool" << 3 << 0.0;
        QTest::newRow("int") << QByteArray::fromHex("00FFFE") << 1 << "int" << 0 << -2.0;
        QTest::newRow("word") << QByteArray::fromHex("FFFE") << 0 << "word" << 0 << 65534.0;
        QTest::newRow("dint") << QByteArray::fromHex("FFFFFFFF") << 0 << "dint" << 0 << -1.0;
        QTest::newRow("real") << QByteArray::fromHex("0041480000") << 1 << "real" << 0 << 12.5;
        // Same bytes and result as "real", so the two names are equivalent. Bit 9 would be refused
        // for a bool; here it must be ignored.
        QTest::newRow("float") << QByteArray::fromHex("41480000") << 0 << "float" << 9 << 12.5;
    }
    void s7Decode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, offset);
        QFETCH(QString, type);
        QFETCH(int, bit);
        QFETCH(double, value);
        QCOMPARE(decode_s7(bytes, offset, type.toStdString(), bit), value);
    }

    void s7Errors()
    {
        // An int at offset 1 needs bytes 1 and 2, but the answer ends after byte 1. The offset has
        // to be part of the length check, since two bytes would be enough at offset 0.
        QCOMPARE(codec_refusal([] { (void)decode_s7(QByteArray::fromHex("0041"), 1, "int"); }), QStringLiteral("S7 응답이 짧습니다"));
        QCOMPARE(codec_refusal([] { (void)decode_s7(QByteArray::fromHex("01"), 0, "bool", 8); }), QStringLiteral("bit는 0–7: 8"));
        QCOMPARE(codec_refusal([] { (void)s7_size("lreal"); }), QStringLiteral("지원하지 않는 S7 형식: lreal"));
        // A bool shares its byte with seven other bits, so writing a whole byte would change them
        // too. Encoding is refused and the message points to the bit write.
        QCOMPARE(codec_refusal([] { (void)encode_s7(1, "bool"); }),
                 QStringLiteral("S7 bool는 바이트 쓰기를 지원하지 않습니다 (bool은 비트 쓰기)"));
        QCOMPARE(codec_refusal([] { (void)encode_s7(70000, "word"); }),
                 QStringLiteral("70000를 S7 word로 쓸 수 없습니다: 범위(0–65535)를 벗어남"));
    }

    void s7Encode()
    {
        // Ties go to the even number here as well, so 2.5 is written as 2.
        QCOMPARE(encode_s7(2.5, "int"), QByteArray::fromHex("0002"));
        QCOMPARE(encode_s7(-2, "dint"), QByteArray::fromHex("FFFFFFFE"));
        QCOMPARE(encode_s7(12.5, "real"), QByteArray::fromHex("41480000"));
        QCOMPARE(encode_s7(65535, "word"), QByteArray::fromHex("FFFF"));
    }

    // Pins the first and last entry of both tables, so a reordering is noticed by whatever depends
    // on the sequence.
    void tables()
    {
        QCOMPARE(register_count("bcd32"), 2);
        QCOMPARE(MODBUS_FORMATS.front().name, std::string_view("uint16"));
        QCOMPARE(MODBUS_FORMATS.back().name, std::string_view("float32"));
        QCOMPARE(s7_size("dint"), 4);
        QCOMPARE(S7_TYPES.back().name, std::string_view("bool"));
    }

    // A QPoint stands for a span here: x is the start and y the length. Test columns need a type
    // known to the meta-object system, and this one is ready-made.
    void mergeSpans_data()
    {
        QTest::addColumn<QList<QPoint>>("items");
        QTest::addColumn<int>("gap");
        QTest::addColumn<int>("span");
        QTest::addColumn<QList<QPoint>>("spans");
        // The first item ends at 1 and the next starts at 5, a gap of 4, so they join as 0 to 7.
        // From 7 to 20 is a gap of 13, more than 8, so a new span begins.
        QTest::newRow("gap joins") << QList<QPoint>{{0, 1}, {5, 2}, {20, 2}} << 8 << 100 << QList<QPoint>{{0, 7}, {20, 2}};
        // The shorter item ends inside the longer one, so joining must keep the larger end and not
        // take that of the last item.
        QTest::newRow("contained") << QList<QPoint>{{0, 2}, {0, 1}} << 8 << 100 << QList<QPoint>{{0, 2}};
        // The gap of 5 would allow joining, but the result would run from 0 to 105 and pass the
        // cap of 100.
        QTest::newRow("span cap") << QList<QPoint>{{0, 50}, {55, 50}} << 8 << 100 << QList<QPoint>{{0, 50}, {55, 50}};
        // An item longer than the cap is neither split nor dropped; the cap limits merging alone.
        // The items come in unsorted and the result is ordered by start.
        QTest::newRow("long single") << QList<QPoint>{{10, 300}, {0, 2}} << 16 << 256 << QList<QPoint>{{0, 2}, {10, 300}};
        // A gap of 0 still joins neighbours, and a joined length of exactly the cap is allowed.
        QTest::newRow("touching") << QList<QPoint>{{4, 4}, {0, 4}} << 0 << 8 << QList<QPoint>{{0, 8}};
        QTest::newRow("empty") << QList<QPoint>{} << 8 << 100 << QList<QPoint>{};
    }
    void mergeSpans()
    {
        QFETCH(QList<QPoint>, items);
        QFETCH(int, gap);
        QFETCH(int, span);
        QFETCH(QList<QPoint>, spans);
        std::vector<Span> in;
        for (const QPoint& p : items) in.push_back({p.x(), p.y()});
        const auto out = merge_spans(in, gap, span);
        QList<QPoint> got;
        for (const Span& s : out) got.append(QPoint(int(s.start), int(s.length)));
        QCOMPARE(got, spans);
    }
};
KT_TEST_CLASS(CodecTest)

class NetHintTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A hint needs three things at once: a driver and mode it covers, an error that looks like a
    // blocked network, and the platform "darwin". The error can be known by its number or by its
    // text.
    void hint_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("hint");
        // A missing mode counts as a network connection here; "rtu" two rows below is what
        // switches the hint off for modbus.
        QTest::newRow("modbus without mode") << "modbus" << "" << EHOSTUNREACH << "" << "darwin" << true;
        QTest::newRow("modbus udp, text") << "modbus" << "udp" << 0 << "No route to host" << "darwin" << true;
        QTest::newRow("modbus rtu") << "modbus" << "rtu" << EACCES << "" << "darwin" << false;
        QTest::newRow("s7 eperm") << "s7" << "" << EPERM << "" << "darwin" << true;
        // No error number, so the match rests on the text and must ignore case.
        QTest::newRow("websocket text") << "websocket" << "" << 0 << "PERMISSION DENIED" << "darwin" << true;
        // A refused connection means that the other side was reached and answered, so local
        // network permission is not the cause.
        QTest::newRow("refused") << "s7" << "" << ECONNREFUSED << "Connection refused" << "darwin" << false;
        QTest::newRow("ceroffee") << "ceroffee" << "" << EHOSTUNREACH << "" << "darwin" << false;
        QTest::newRow("linux") << "s7" << "" << EHOSTUNREACH << "" << "linux" << false;
    }
    void hint()
    {
        QFETCH(QString, driver);
        QFETCH(QString, mode);
        QFETCH(int, errorNumber);
        QFETCH(QString, text);
        QFETCH(QString, platform);
        QFETCH(bool, hint);
        Json params = Json::object();
        // The key is left out altogether when the row has no mode, which is a different input from
        // an empty string.
        if (!mode.isEmpty()) params["mode"] = mode.toStdString();
        // The fallback text matches no known phrase, so the rows without text can succeed by their
        // error number alone.
        const DeviceError e(text.isEmpty() ? QStringLiteral("연결 실패") : text, std::string(), errorNumber);
        const QString got = network_error_hint(e, driver.toStdString(), params, platform.toStdString());
        QCOMPARE(!got.isEmpty(), hint);
        if (hint) {
            // The hint brings its own line break, so a caller can append it directly to the error
            // message.
            QVERIFY(got.startsWith('\n'));
            QVERIFY(got.contains(QString::fromUtf8(LOCAL_NETWORK_HINT)));
        }
    }

    // Covers the two ways a cause can be attached: a stored exception_ptr in DeviceError and the
    // standard nested exception.
    void walksTheCauseChain()
    {
        std::exception_ptr inner;
        try {
            throw std::system_error(EHOSTUNREACH, std::generic_category(), "connect");
        } catch (...) {
            inner = std::current_exception();
        }
        // The outer error has neither a telling text nor a number of its own, so a hint can come
        // just from the stored system_error.
        const DeviceError outer(QStringLiteral("연결 실패"), inner);
        QVERIFY(!network_error_hint(outer, "s7", Json::object(), "darwin").isEmpty());

        // Raised while handling another error: found through std::nested_exception.
        try {
            try {
                throw std::runtime_error("operation not permitted");
            } catch (...) {
                // Throws a new error that carries the one being handled. "connect failed" says
                // nothing useful, so the phrase has to be found one level down, and there in the
                // text, as a runtime_error has no number.
                std::throw_with_nested(std::runtime_error("connect failed"));
            }
        } catch (const std::exception& e) {
            QVERIFY(!network_error_hint(e, "websocket", Json::object(), "darwin").isEmpty());
        }
    }
};
KT_TEST_CLASS(NetHintTest)

#include "tst_codecs.moc"
