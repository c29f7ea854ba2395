// CEROFFEE framing, whitelist, status fields and program record checks, byte for byte.

#include "devices/ceroffee/ceroffee_protocol.h"
#include "support/test_main.h"

#include <QtTest/QTest>

using namespace kt;
using namespace kt::ceroffee;

namespace {

// Builds a valid 61-byte status reply, with STX at 0 and ETX at 60. The mode must be two bytes and
// the heat three, or every later offset shifts; other tests patch bytes by position.
QByteArray status_frame(const QByteArray& mode = "07", const QByteArray& heat = "040")
{
    QByteArray f;
    f += STX;
    f += 'O';
    f += "PRGM CS";                  // 2-8
    f += mode;                       // 9-10
    f += "00012";                    // 11-15
    // Adjacent literals join before the plus, so this appends 19 bytes in one go: BT, drum
    // temperature, voltage, current, power and heat.
    f += "180" "175" "220" "125" "2500" + heat;   // 16-34
    f += "000100" "000020";          // 35-46
    f += "0100000" "0B0" "0";        // 47-57
    // Deliberately not printable: cut_status() still has to accept the frame, so its character
    // check must leave the reserved bytes alone.
    f += QByteArray::fromHex("aabb");   // reserved 58-59
    f += ETX;
    return f;
}

// 29 bytes in all. The serial also holds an ETX at byte 4, so neither a search for the end byte
// nor a restart at an inner STX would find this frame; its fixed length has to decide.
QByteArray info_frame()
{
    // Serial bytes 2-7 hold STX on purpose: the frame must still be found however it is split.
    QByteArray f = QByteArray::fromHex("0275") + QByteArray::fromHex("110203041202") + QByteArray(20, '0');
    f[9] = '1';
    f += ETX;
    return f;
}

// A filler record with the checked fields in place: PH01 at bytes 7-9, hold at 13-16, trigger at
// 17-19 and the slot letter in the last byte. The defaults describe a valid record, so a test
// changes just the field it wants refused.
QByteArray record(char slot = 'B', const QByteArray& ph01 = "170", const QByteArray& trigger = "150")
{
    QByteArray r(RECORD_LEN, 'x');
    r.replace(7, 3, ph01);
    r.replace(13, 4, "0600");
    r.replace(17, 3, trigger);
    r.replace(20, 2, "05");
    r[RECORD_LEN - 1] = slot;
    return r;
}

struct Run {
    QList<QByteArray> frames;
    QStringList reasons;
};

// Cuts are ascending offsets into the whole input, not piece lengths; what follows the last cut is
// fed as the final piece. Each call makes its own FrameStream, so no buffered bytes leak from one
// split to the next.
Run feed_in(const QByteArray& input, const QList<qsizetype>& cuts)
{
    Run run;
    FrameStream fs([&](const QByteArray&, const QString& reason) { run.reasons << reason; });
    qsizetype at = 0;
    for (qsizetype cut : cuts) {
        for (const QByteArray& f : fs.feed(input.mid(at, cut - at))) run.frames << f;
        at = cut;
    }
    for (const QByteArray& f : fs.feed(input.mid(at))) run.frames << f;
    return run;
}

} // namespace

class CeroffeeFramingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row gives the raw input, the frames expected out of it and the rejection reasons in
    // order. Rows that end in a good frame check that the stream recovers after the bad part.
    void frames_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<QByteArray>>("frames");
        QTest::addColumn<QStringList>("reasons");
        const QByteArray o = status_frame();
        QTest::newRow("status") << o << QList<QByteArray>{o} << QStringList{};
        QTest::newRow("garbage before") << QByteArray("AB") + o << QList<QByteArray>{o}
                                        << QStringList{"bytes before STX"};
        QByteArray bad = o;
        // Byte 60 is where ETX belongs, so the length is right and just the end mark is wrong.
        bad[60] = 'x';
        QTest::newRow("status without ETX, then a good one")
            << bad + o << QList<QByteArray>{o} << QStringList{"wrong fixed frame length/ETX"};
        // With 30 bytes of the first frame left, position 60 of the joined input is byte 30 of the
        // second frame, a '0' and not ETX. The stream must then go back to the STX at 30, not
        // discard all 61 bytes, or the good frame would be lost.
        QTest::newRow("status cut short, then a good one")
            << o.left(30) + o << QList<QByteArray>{o} << QStringList{"wrong fixed frame length/ETX"};
        QTest::newRow("info with STX in the serial") << info_frame() << QList<QByteArray>{info_frame()} << QStringList{};
        // The literal is split because a hex escape takes every hex digit that follows: joined up,
        // B00 would be read as part of the \x02 escape.
        const QByteArray b = QByteArray("\x02" "B00OK" "\x03");
        QTest::newRow("B then O") << b + o << QList<QByteArray>{b, o} << QStringList{};
        // 70 bytes and no ETX. The stream has to give up on length, or it would go on buffering
        // while it waits for an end.
        QTest::newRow("oversized B") << QByteArray("\x02" "B") + QByteArray(68, 'z') << QList<QByteArray>{}
                                     << QStringList{"oversized variable frame"};
        // Starts and ends properly, so the length alone is what gets this reply refused.
        QTest::newRow("short A") << QByteArray("\x02" "A12345" "\x03") << QList<QByteArray>{}
                                 << QStringList{"unknown reply or variable length"};
        QTest::newRow("unknown letter") << QByteArray("\x02" "X1" "\x03") + o << QList<QByteArray>{o}
                                        << QStringList{"unknown reply or variable length"};
        // A variable-length reply carries no STX inside, so a second one means that the first
        // reply was cut off. Reading starts again there and the status frame comes through whole.
        QTest::newRow("nested STX") << QByteArray("\x02" "B0") + o << QList<QByteArray>{o} << QStringList{"nested STX"};
        // Two more bytes stand between the record and ETX in this reply, so the payload is longer
        // than the record itself.
        const QByteArray r = QByteArray("\x02" "R") + record() + QByteArray("zz") + ETX;
        QTest::newRow("R record") << r << QList<QByteArray>{r} << QStringList{};
        const QByteArray w = QByteArray::fromHex("02574f03");
        QTest::newRow("W ack") << w << QList<QByteArray>{w} << QStringList{};
    }
    // Whole, split in two at every point, and byte by byte: the same frames each time.
    void frames()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<QByteArray>, frames);
        QFETCH(QStringList, reasons);
        // The unsplit input is the reference and the one run where the exact reasons are compared.
        // The split runs compare frames exactly, but reasons just by whether there were some.
        const Run whole = feed_in(input, {});
        QCOMPARE(whole.frames, frames);
        QCOMPARE(whole.reasons, reasons);
        for (qsizetype cut = 1; cut < input.size(); ++cut) {
            const Run split = feed_in(input, {cut});
            QVERIFY2(split.frames == frames, qPrintable(QStringLiteral("cut %1").arg(cut)));
            // Rejections may be cut differently (an oversized stub and its rest), never lost.
            QCOMPARE(split.reasons.isEmpty(), reasons.isEmpty());
        }
        // Cuts at 1 to size - 1 give one-byte pieces, the final byte being fed by the tail of
        // feed_in().
        QList<qsizetype> every;
        for (qsizetype i = 1; i < input.size(); ++i) every << i;
        const Run bytes = feed_in(input, every);
        QCOMPARE(bytes.frames, frames);
        QCOMPARE(bytes.reasons.isEmpty(), reasons.isEmpty());
    }
};

// permitted_frame() takes the frame to send and the frame currently armed. Read requests pass with
// nothing armed; a record write needs its own exact bytes armed and a permitted slot as well.
class CeroffeeWhitelistTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void whitelist_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("armed");
        QTest::addColumn<bool>("permitted");
        QTest::addColumn<QByteArray>("other_armed");   // armed instead of the frame itself
        // Differs from the next frame in the slot letter alone, so the two armed rows isolate the
        // slot rule.
        const QByteArray w = QByteArray("\x02" "W") + record('B') + ETX;
        const QByteArray wc = QByteArray("\x02" "W") + record('C') + ETX;
        QTest::newRow("O") << read_frame('O') << false << true << QByteArray();
        QTest::newRow("B00") << read_frame('B') << false << true << QByteArray();
        QTest::newRow("RB") << QByteArray("\x02RB\x03") << false << true << QByteArray();
        QTest::newRow("gB") << QByteArray("\x02gB\x03") << false << true << QByteArray();
        QTest::newRow("Z00") << QByteArray("\x02Z00\x03") << false << true << QByteArray();
        QTest::newRow("P000") << QByteArray("\x02P000\x03") << false << true << QByteArray();
        // The upper end of the range: 100 passes and 101 in the next row does not.
        QTest::newRow("P100") << QByteArray("\x02P100\x03") << false << true << QByteArray();
        QTest::newRow("P101") << QByteArray("\x02P101\x03") << false << false << QByteArray();
        // A number parser that accepts a sign would read this as 40, within the range. The frame
        // is refused, so the check has to look at the digits themselves.
        QTest::newRow("P+40") << QByteArray("\x02P+40\x03") << false << false << QByteArray();
        QTest::newRow("GB00") << QByteArray("\x02GB00\x03") << false << true << QByteArray();
        QTest::newRow("GC00") << QByteArray("\x02GC00\x03") << false << true << QByteArray();
        QTest::newRow("GA00") << QByteArray("\x02GA00\x03") << false << false << QByteArray();
        // The slots are allowed per command: C passes for the capital G request above but not for
        // this lower-case one.
        QTest::newRow("gC") << QByteArray("\x02gC\x03") << false << false << QByteArray();
        QTest::newRow("W unarmed") << w << false << false << QByteArray();
        QTest::newRow("W armed") << w << true << true << QByteArray();
        // Arming does not widen the whitelist: the bytes match exactly and the frame is still
        // refused for its slot.
        QTest::newRow("W slot C, armed") << wc << true << false << QByteArray();
        // A valid W frame passes only as the frame that was armed.
        const QByteArray w186 = QByteArray("\x02" "W") + record('B', "186") + ETX;
        // Both frames are well formed and differ just in PH01, 170 against 186, so a check for
        // "some write is armed" would wrongly let this one through.
        QTest::newRow("W, another armed") << w << false << false << w186;
        QTest::newRow("network setting") << QByteArray("\x02N192\x03") << false << false << QByteArray();
    }
    void whitelist()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, armed);
        QFETCH(bool, permitted);
        QFETCH(QByteArray, other_armed);
        // An armed row passes the frame as its own permission. Otherwise other_armed is used,
        // which is empty in the rows where nothing is armed.
        QCOMPARE(permitted_frame(frame, armed ? frame : other_armed), permitted);
    }
};

// Each refused row breaks one rule and keeps the rest of the record valid, so a refusal points at
// that rule.
class CeroffeeRecordTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void record_checks_data()
    {
        QTest::addColumn<QByteArray>("rec");
        QTest::addColumn<char>("slot");
        QTest::addColumn<int>("ph01");   // 0: refused
        QTest::newRow("valid B") << record('B') << 'B' << 170;
        QTest::newRow("slot letter mismatch") << record('B') << 'C' << 0;
        // The trigger is lowered to 080 as well. With the default of 150 it would lie above PH01,
        // and the row would be refused for that instead of for the low PH01.
        QTest::newRow("PH01 85") << record('B', "085", "080") << 'B' << 0;
        // The trigger has to be strictly below PH01; equal is already refused.
        QTest::newRow("trigger equal PH01") << record('B', "150", "150") << 'B' << 0;
        QTest::newRow("PH01 not digits") << record('B', "1 0") << 'B' << 0;
        QTest::newRow("short") << record('B').left(288) << 'B' << 0;
    }
    void record_checks()
    {
        QFETCH(QByteArray, rec);
        QFETCH(char, slot);
        QFETCH(int, ph01);
        const auto v = validate_record(rec, slot);
        // An empty result is mapped to 0, which stands for refused in the table, so one comparison
        // covers both kinds of row.
        QCOMPARE(v ? v->ph01 : 0, ph01);
        if (v) {
            QCOMPARE(v->trigger, 150);
            // Read from the four digits "0600", so the leading zero must not matter.
            QCOMPARE(v->hold, 600);
        }
    }

    // Fields come out as the raw text of the frame, leading zeros included; turning them into
    // numbers is left to status_values().
    void status_fields_cut()
    {
        const auto f = cut_status(status_frame());
        QVERIFY(f);
        QCOMPARE(f->at("programName"), std::string("PRGM CS"));
        QCOMPARE(f->at("mode"), std::string("07"));
        QCOMPARE(f->at("currency"), std::string("125"));
        QCOMPARE(f->at("power"), std::string("2500"));
        QCOMPARE(f->at("heatPower"), std::string("040"));
        QCOMPARE(f->at("error"), std::string("0"));
        QCOMPARE(f->at("position"), std::string("B"));
        // The full count guards against a field being added or lost without a check of its own
        // above.
        QCOMPARE(f->size(), std::size_t(22));
        QString reason;
        // Two digits are not enough: 53 is well formed but not a known mode. The call returns
        // nothing and explains itself through the reason pointer.
        QVERIFY(!cut_status(status_frame("53"), &reason));
        QCOMPARE(reason, QStringLiteral("unknown mode"));
        QVERIFY(!cut_status(status_frame("5 "), &reason));
        QCOMPARE(reason, QStringLiteral("unknown mode"));
        QByteArray ctl = status_frame();
        // Byte 20 is the middle digit of the drum temperature "175", so the refusal comes from a
        // control character inside a field.
        ctl[20] = 0x01;
        QVERIFY(!cut_status(ctl, &reason));
        QCOMPARE(reason, QStringLiteral("non-printable O field"));
    }

    // Current is sent in tenths, so "125" becomes 12.5 A. In Fahrenheit mode both temperatures are
    // converted: 392 gives (392 - 32) * 5 / 9 = 200, and the unchanged drum value 175 gives
    // 79.4444.
    void values_data()
    {
        QTest::addColumn<QByteArray>("bt");
        QTest::addColumn<QByteArray>("heat");
        QTest::addColumn<char>("heater");
        QTest::addColumn<bool>("fahrenheit");
        QTest::addColumn<QString>("expected");   // signal=value pairs, sorted by signal word
        QTest::addColumn<QString>("ranged");     // fields left out as out of range
        QTest::newRow("celsius") << QByteArray("180") << QByteArray("040") << '1' << false
                                 << "BT=180 CURRENT_A=12.5 DRUM_TEMP=175 HEAT=40 HEAT_OUT=40 POWER_W=2500" << "";
        QTest::newRow("fahrenheit 392") << QByteArray("392") << QByteArray("040") << '0' << true
                                        << "BT=200 CURRENT_A=12.5 DRUM_TEMP=79.4444 HEAT=40 HEAT_OUT=0 POWER_W=2500" << "";
        // The blank is padding to three characters. -5 gives (-5 - 32) * 5 / 9 = -20.5556, so a
        // negative reading is kept as a value.
        QTest::newRow("fahrenheit minus five") << QByteArray(" -5") << QByteArray("040") << '0' << true
                                               << "BT=-20.5556 CURRENT_A=12.5 DRUM_TEMP=79.4444 HEAT=40 HEAT_OUT=0 POWER_W=2500" << "";
        // Text that is no number drops the signal without an out_of_range entry; that list is for
        // numbers that were read but are not plausible.
        QTest::newRow("letters leave BT out") << QByteArray("abc") << QByteArray("040") << '1' << false
                                              << "CURRENT_A=12.5 DRUM_TEMP=175 HEAT=40 HEAT_OUT=40 POWER_W=2500" << "";
        QTest::newRow("heat 120, heater on") << QByteArray("180") << QByteArray("120") << '1' << false
                                             << "BT=180 CURRENT_A=12.5 DRUM_TEMP=175 POWER_W=2500" << "heatPower";
        // With the heater off the output is known to be 0 whatever the heat field says, so
        // HEAT_OUT stays while HEAT is dropped. With the heater on, as in the row above, both
        // depend on the bad number and both go.
        QTest::newRow("heat 120, heater off") << QByteArray("180") << QByteArray("120") << '0' << false
                                              << "BT=180 CURRENT_A=12.5 DRUM_TEMP=175 HEAT_OUT=0 POWER_W=2500" << "heatPower";
    }
    void values()
    {
        QFETCH(QByteArray, bt);
        QFETCH(QByteArray, heat);
        QFETCH(char, heater);
        QFETCH(bool, fahrenheit);
        QFETCH(QString, expected);
        QFETCH(QString, ranged);
        QByteArray frame = status_frame("07", heat);
        // Bytes 16-18 hold BT and byte 48 the heater flag. The replacement has to be three bytes
        // long, or the flag would land on another field.
        frame.replace(16, 3, bt);
        frame[48] = heater;
        const auto fields = cut_status(frame);
        QVERIFY(fields);
        const StatusValues v = status_values(*fields, fahrenheit);
        QStringList got;
        for (const auto& [sig, value] : v.values)
            got << QString::fromStdString(sig) + '=' + QString::number(value, 'g', 6);
        QCOMPARE(got.join(' '), expected);
        QStringList out;
        for (const auto& r : v.out_of_range) out << QString::fromStdString(r.field);
        QCOMPARE(out.join(' '), ranged);
        // The voltage has its own member and is missing from the signal list, so it is checked
        // apart, with the same value in each row.
        QCOMPARE(v.voltage, std::optional<long long>(220));
    }

    // From 03 to 42 the tested modes alternate: an odd mode m is RP with (m - 1) / 2, an even one
    // HD with (m - 2) / 2. So 07 gives RP03 and 42 gives HD20.
    void captions_data()
    {
        QTest::addColumn<QString>("mode");   // "-": field absent
        QTest::addColumn<QString>("caption");
        QTest::newRow("03") << "03" << "RP01";
        QTest::newRow("04") << "04" << "HD01";
        QTest::newRow("07") << "07" << "RP03";
        QTest::newRow("41") << "41" << "RP20";
        QTest::newRow("42") << "42" << "HD20";
        QTest::newRow("01") << "01" << QStringLiteral("예열 (기기 프로그램)");
        QTest::newRow("51") << "51" << QStringLiteral("대기");
        // The pattern would make this HD21, but the numbering stops before it. The text comes back
        // with {mode} still in it, so filling in the placeholder is left to the caller.
        QTest::newRow("44 unnamed") << "44" << QStringLiteral("기기 모드 {mode}");
        QTest::newRow("absent") << "-" << QStringLiteral("기기 모드 {mode}");
    }
    void captions()
    {
        QFETCH(QString, mode);
        QFETCH(QString, caption);
        // "-" becomes an empty optional, which is how a status without a mode field reaches
        // mode_caption().
        const auto m = mode == "-" ? std::nullopt : std::optional<std::string>(mode.toStdString());
        QCOMPARE(mode_caption(m), caption);
    }

    // Leading blanks and a sign are accepted, as the device pads its numbers; anything else that
    // is not a digit makes the whole text invalid, with no partial result.
    void integers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");   // -9999: none
        QTest::newRow("plain") << "392" << 392;
        QTest::newRow("blank minus five") << " -5" << -5;
        QTest::newRow("plus") << "+12" << 12;
        QTest::newRow("letters") << "ab1" << -9999;
        QTest::newRow("sign only") << "-" << -9999;
        QTest::newRow("blank") << "   " << -9999;
        // A parser that stops at the first bad character would return 1 here.
        QTest::newRow("inner blank") << "1 2" << -9999;
    }
    void integers()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        const auto v = parse_integer(text.toStdString());
        QCOMPARE(v ? int(*v) : -9999, value);
    }
};

KT_TEST_CLASS(CeroffeeFramingTest)
KT_TEST_CLASS(CeroffeeWhitelistTest)
KT_TEST_CLASS(CeroffeeRecordTest)

#include "tst_ceroffee_protocol.moc"
