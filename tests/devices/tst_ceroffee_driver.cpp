// The CEROFFEE driver against the fake roaster on loopback: handshake, polls, framing faults, late
// replies, heat writes, actions and the program start, with every frame checked against the whitelist.

#include "ceroffee_fixtures.h"
#include "core/i18n.h"
#include "devices/device_poller.h"
#include "support/test_main.h"

#include <QDir>
#include <QtTest/QTest>

using namespace kt;

// Wraps both sides in Json so that plain values compare with members of a result. The first
// argument appears twice in the expansion, so it must be harmless to evaluate again.
#define JSON_EQ(a, b) QVERIFY2(Json(a) == Json(b), Json(a).dump().c_str())
using namespace kt::test;

namespace {

using Frames = std::vector<std::string>;

bool has_python() { return QFile::exists(QStringLiteral(KT_PYTHON)); }

} // namespace

// Each test that talks to the roaster builds its own bench, so fields, faults, grants and recorded
// frames do not carry over from one test to the next. A slot ending in _data supplies the rows for
// the slot of the same name.
class CeroffeeDriverTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips the whole class, including the tests that only check
        // parameters.
        if (!has_python()) QSKIP("/usr/bin/python3 is missing; the fake roaster cannot run");
    }

    void parameters_data()
    {
        QTest::addColumn<QString>("params");
        QTest::addColumn<bool>("valid");
        // Leaves out port and timeout, so this row also shows that both are optional.
        QTest::newRow("defaults") << R"({"host":"10.0.0.7","expected_model":"CRF-1600"})" << true;
        QTest::newRow("host name") << R"({"host":"roaster.local","expected_model":"CRF-800"})" << false;
        QTest::newRow("leading zero") << R"({"host":"10.0.0.07","expected_model":"CRF-800"})" << false;
        QTest::newRow("octet 256") << R"({"host":"10.0.0.256","expected_model":"CRF-800"})" << false;
        // A JSON true must not pass as the number 1.
        QTest::newRow("port bool") << R"({"host":"10.0.0.7","port":true,"expected_model":"CRF-800"})" << false;
        QTest::newRow("port fraction") << R"({"host":"10.0.0.7","port":25.5,"expected_model":"CRF-800"})" << false;
        QTest::newRow("timeout low") << R"({"host":"10.0.0.7","timeout":0.01,"expected_model":"CRF-800"})" << false;
        QTest::newRow("model") << R"({"host":"10.0.0.7","expected_model":"CRF-900"})" << false;
        QTest::newRow("no model") << R"({"host":"10.0.0.7"})" << false;
    }
    void parameters()
    {
        QFETCH(QString, params);
        QFETCH(bool, valid);
        // Starts from the fixture's connection and replaces only the parameters, so a refusal can
        // come only from them.
        ConnectionConfig c = ceroffee_connection(2500);
        c.params = json_parse(params.toStdString());
        // The constructor does the checking; nothing is connected here. An empty string from
        // failure_of means that nothing was thrown.
        const QString error = failure_of([&] { CeroffeeDriver d(c); });
        QCOMPARE(error.isEmpty(), valid);
        if (!valid) QCOMPARE(error, QStringLiteral("세로피 연결 설정이 잘못됐습니다 · IPv4·포트·timeout·모델을 확인하세요"));
    }

    void channel_shape()
    {
        ConnectionConfig c = ceroffee_connection(2500);
        c.channels[0].address = Json{{"field", "tempSensor2"}};
        QVERIFY(!failure_of([&] { CeroffeeDriver d(c); }).isEmpty());
        // Built afresh, so that the second refusal comes from the control's raw_max and not from
        // the channel changed above.
        c = ceroffee_connection(2500);
        c.controls[0].raw_max = 255;
        QVERIFY(!failure_of([&] { CeroffeeDriver d(c); }).isEmpty());
    }

    void handshake_and_poll()
    {
        CeroffeeBench b;
        // Mixes good and bad fields in one status: the heat value 120 has to be left out of the
        // readings without failing the poll or losing the other values.
        b.set(Json{{"mode", "07"}, {"tempSensor1", "201"}, {"heatPower", "120"}, {"heater", "1"}, {"error", "3"}});
        b.driver->connect();
        QCOMPARE(b.driver->model(), std::optional<std::string>("CRF-800"));
        QCOMPARE(b.driver->unit(), std::optional<std::string>("C"));
        QCOMPARE(*b.driver->version_raw(), QStringLiteral("V1.2.3"));
        const Readings r = b.driver->read();
        QCOMPARE(r.at(Signal::BT), 201.0);
        // The drum temperature, current and power below are not set by this test; they are the
        // fake roaster's own starting values.
        QCOMPARE(r.at(Signal::DRUM_TEMP), 180.0);
        QVERIFY(!r.count(Signal::HEAT));       // 120 is out of range
        QVERIFY(!r.count(Signal::HEAT_OUT));   // heater on without a heat value
        QCOMPARE(r.at(Signal::CURRENT_A), 12.5);
        QCOMPARE(r.at(Signal::POWER_W), 1500.0);
        const auto status = b.driver->device_status();
        QVERIFY(status);
        QCOMPARE(status->mode(), std::optional<int>(7));
        QCOMPARE(status->field("source_unit"), std::optional<std::string>("C"));
        // The status carries the id of the session it was read in, the same id that every journal
        // line is checked for below.
        QCOMPARE(status->connection_id(), b.driver->session_id());
        QCOMPARE(status->warnings(), std::vector<std::string>{"세로피 장치 오류(코드 3) · PWM ER"});
        // B00, A and u are the handshake and O is the single poll. The order matters as well as
        // the set of frames.
        QCOMPARE(b.seq(), QStringLiteral("B00 A u O"));
        QVERIFY(b.violations().empty());
        // The connection's journal: every exchange as one strict JSON line.
        b.driver->close();
        const QStringList files = QDir(b.journal_dir.path()).entryList({QStringLiteral("ceroffee-*.log")}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QFile f(QDir(b.journal_dir.path()).filePath(files[0]));
        QVERIFY(f.open(QIODevice::ReadOnly));
        std::vector<std::string> events;
        Json handshake, status_line;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // The text after the last newline is an empty piece, not a journal line.
            if (line.isEmpty()) continue;
            const Json j = json_parse(line.toStdString());
            QCOMPARE(j["connection_id"].get<std::string>(), b.driver->session_id());
            events.push_back(j["event"].get<std::string>());
            // Keeps the last line of each of these two events for the checks after the loop.
            if (events.back() == "handshake_complete") handshake = j;
            if (events.back() == "status") status_line = j;
        }
        QCOMPARE(events.front(), std::string("connect"));
        QCOMPARE(events.back(), std::string("closed"));
        // Four requests and four replies, matching the four frames B00, A, u and O.
        QCOMPARE(std::count(events.begin(), events.end(), std::string("tx")), std::ptrdiff_t(4));
        QCOMPARE(std::count(events.begin(), events.end(), std::string("rx")), std::ptrdiff_t(4));
        // The serial contains the bytes 02 and 03, the same values that open and close a frame.
        // Finding all six bytes here shows that the serial was not cut at its inner 03.
        JSON_EQ(handshake["serial_hex"], Json("31 02 33 03 35 36"));
        // The journal keeps the raw text "120" although the reading left the heat value out.
        JSON_EQ(status_line["fields"]["heatPower"], Json("120"));
        JSON_EQ(status_line["values_c"]["BT"], Json(201.0));
        QVERIFY(std::count(events.begin(), events.end(), std::string("measurement_out_of_range")) == 1);
    }

    void handshake_refusals_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("expected");
        // Code 2 stands for no known model. In the next row code 1 is a known model, CRF-1600, but
        // the connection is set up for CRF-800.
        QTest::newRow("unknown model") << "2" << "세로피 모델 또는 온도 단위를 확인할 수 없습니다";
        QTest::newRow("mismatch") << "1" << "세로피 모델 불일치 · 설정 CRF-800 / 연결 CRF-1600";
    }
    void handshake_refusals()
    {
        QFETCH(QString, model);
        QFETCH(QString, expected);
        CeroffeeBench b;
        b.cmd(Json{{"cmd", "device"}, {"model", model.toStdString()}});
        QCOMPARE(failure_of([&] { b.driver->connect(); }), expected);
        // A refused handshake must not leave the driver connected.
        QVERIFY(!b.driver->connected());
    }

    // TCP may split any frame anywhere; the u frame's serial holds STX and ETX bytes.
    void split_frames_data()
    {
        QTest::addColumn<QString>("sizes");
        QTest::newRow("byte by byte") << "[1]";
        // The cut falls right behind a serial byte that has the value of STX, where a reader could
        // mistake the rest for the start of a new frame.
        QTest::newRow("after the serial's STX") << "[4, 100]";
        QTest::newRow("three pieces") << "[7, 20, 40]";
    }
    void split_frames()
    {
        QFETCH(QString, sizes);
        // Byte by byte, the peer's pause between segments makes a reply take about 0.3 s on a quiet machine:
        // the fixture's 0.5 s answer limit would measure the machine's load, not the reassembly.
        CeroffeeBench b(Json{{"timeout", 3.0 * wait_ms(1000) / 1000.0}});
        // Set before connect, so the handshake replies arrive in pieces too, among them the u
        // reply with the serial.
        b.fault(Json{{"split", json_parse(sizes.toStdString())}});
        b.driver->connect();
        QCOMPARE(b.driver->model(), std::optional<std::string>("CRF-800"));
        QCOMPARE(b.driver->read().at(Signal::BT), 172.0);
        // The count in the status is the fake roaster's own number for the O reply. 00001 shows
        // that the first poll got the first reply.
        QCOMPARE(b.driver->device_status()->field("count"), std::optional<std::string>("00001"));
    }

    void garbage_is_dropped()
    {
        CeroffeeBench b;
        b.driver->connect();
        // Two stray bytes, "AB", that belong to no frame.
        b.fault(Json{{"garbage_hex", "4142"}});
        QCOMPARE(b.driver->read().at(Signal::BT), 172.0);
        // A fixed frame with a wrong last byte, then a good poll.
        b.fault(Json{{"garbage_hex", "024f" + std::string(118, '3') }});
        // The 118 hex digits are 59 bytes of 33. With 02 4f in front they make 61 bytes that open
        // like an O reply but end in 33 instead of 03, so they must be dropped without taking the
        // real reply along.
        QCOMPARE(b.driver->read().at(Signal::BT), 172.0);
    }

    // A reply that comes after its request timed out must not answer the next request.
    void late_reply_is_not_taken_for_the_next()
    {
        // The reply is held back 1.2 s against a limit of 1.0 s, so it arrives about 0.2 s after
        // the driver has given up on it.
        CeroffeeBench b(Json{{"timeout", 1.0}});
        b.driver->connect();
        (void)b.driver->read();
        QCOMPARE(b.driver->device_status()->field("count"), std::optional<std::string>("00001"));
        b.fault(Json{{"late", {{"letter", "O"}, {"delay_s", 1.2}}}});
        QVERIFY(failure_of([&] { b.driver->read(true); }).startsWith(QStringLiteral("세로피 O 응답 시간 초과")));
        // A failed poll also drops the previous status, so old values cannot pass for current
        // ones.
        QVERIFY(!b.driver->device_status());
        // 00002 belongs to the request that timed out. Seeing it in the first of these polls would
        // mean that the late reply was taken as the answer, and every later poll would then be one
        // behind.
        for (const char* want : {"00003", "00004", "00005"}) {
            (void)b.driver->read(true);
            QCOMPARE(b.driver->device_status()->field("count"), std::optional<std::string>(want));
        }
    }

    // A request the device never answers: the next poll gets its own answer after at most one failure.
    void lost_request_recovers()
    {
        CeroffeeBench b(Json{{"timeout", 0.5}});
        b.driver->connect();
        b.fault(Json{{"mute", "O"}});
        // The muted request itself has to fail; the three polls below then measure the recovery.
        QVERIFY(!failure_of([&] { b.driver->read(true); }).isEmpty());
        int ok = 0;
        for (int i = 0; i < 3; ++i)
            if (failure_of([&] { b.driver->read(true); }).isEmpty()) ++ok;
        // The device's answer to the next request is taken for the lost one's and dropped: that poll
        // fails too, and from then on every poll gets its own answer.
        QCOMPARE(ok, 2);
        // The fake roaster does not count the muted request. Of its three later replies 00001 was
        // dropped, and 00002 and 00003 answered the second and third poll.
        QCOMPARE(b.driver->device_status()->field("count"), std::optional<std::string>("00003"));
    }

    void disconnect_fails_poll()
    {
        CeroffeeBench b;
        b.driver->connect();
        // Granted beforehand, so that the empty permissions at the end show that losing the
        // connection takes the grant away.
        b.driver->grant_writes({Control::HEAT});
        b.fault(Json{{"disconnect_on", "O"}});
        const QString error = failure_of([&] { b.driver->read(true); });
        // Only the end of the message is compared, because the driver puts text of its own in
        // front of it.
        QVERIFY(error.endsWith(CeroffeeDriver::disconnect_message()));
        QVERIFY(!b.driver->device_status());
        QVERIFY(b.driver->permissions()->allowed.empty());
    }

    void heat_writes()
    {
        CeroffeeBench b;
        b.set(Json{{"mode", "40"}, {"heatPower", "030"}});
        b.driver->connect();
        b.driver->grant_writes({Control::HEAT});
        (void)b.driver->read();
        // Checked after a poll, since the answer depends on the mode the device last reported as
        // well as on the grant.
        QVERIFY(b.driver->can_write(Control::HEAT));
        // Empties the frame record, so that the next seq() shows only what the write sent.
        b.clear();
        (void)b.driver->write(Control::HEAT, 40.0);
        QVERIFY(!b.driver->take_write_suppressed());
        // The value goes out as three digits: 40.0 becomes P040.
        QCOMPARE(b.seq(), QStringLiteral("P040"));
        // Within 3 s of the last frame, a different value is refused (and the contract revokes).
        QCOMPARE(failure_of([&] { b.driver->write(Control::HEAT, 45.0); }),
                 QStringLiteral("세로피 화력 변경은 최소 3초 간격으로 보내야 합니다"));
        // The refused write above took the grant away, so it has to be given again before the next
        // write.
        b.driver->grant_writes({Control::HEAT});
        // The device reports 40 now: sending 40 again changes nothing and is not counted as sent.
        (void)b.driver->read();
        // Moves the bench clock past the 3 s interval. The next write is then held back because
        // the value is unchanged, not because it comes too soon.
        b.clock.offset = b.clock.offset + 3.5;
        (void)b.driver->read();
        b.clear();
        (void)b.driver->write(Control::HEAT, 40.0);
        QVERIFY(b.driver->take_write_suppressed());
        // The caller sees no error for the held-back write; only take_write_suppressed() and the
        // missing frame tell it from a sent one.
        QVERIFY(b.frames().empty());
        // Changed at the roaster's panel: the same value as last sent goes out again.
        b.set(Json{{"heatPower", "020"}});
        (void)b.driver->read();
        (void)b.driver->write(Control::HEAT, 40.0);
        QVERIFY(!b.driver->take_write_suppressed());
        // The O is the poll that showed 20. P040 may follow at once, because the suppressed write
        // sent nothing and the last real frame is more than 3 s old on the bench clock.
        QCOMPARE(b.seq(), QStringLiteral("O P040"));
        // No segment left, program C, or ejecting (47, 48): refused by the contract, nothing sent.
        for (Json f : {Json{{"mode", "41"}}, Json{{"mode", "20"}, {"position", "C"}}, Json{{"mode", "47"}, {"position", "B"}},
                       Json{{"mode", "48"}}}) {
            // The row with mode 47 also puts the position back to B, so that its refusal comes
            // from the mode and not from the C of the row before.
            b.set(f);
            (void)b.driver->read();
            // Cleared after the poll, so that the empty sequence below speaks for the write alone.
            b.clear();
            QVERIFY(!b.driver->can_write(Control::HEAT));
            QVERIFY(failure_of([&] { b.driver->write(Control::HEAT, 50.0); }).contains(QStringLiteral("원격 제어 잠김")));
            QCOMPARE(b.seq(), QStringLiteral(""));
            // Each refusal revokes the grant. Without a new one the next row would be refused for
            // the missing grant, whatever its mode.
            b.driver->grant_writes({Control::HEAT});
        }
        QVERIFY(b.violations().empty());
    }

    void eject_and_start_actions()
    {
        CeroffeeBench b;
        // In mode 02 both actions are granted but neither is possible: a grant alone is not
        // enough, the last reported mode must allow the action too.
        b.set(Json{{"mode", "02"}});
        b.driver->connect();
        b.driver->grant_actions({DeviceAction::EJECT, DeviceAction::START});
        (void)b.driver->read();
        QVERIFY(!b.driver->can_action(DeviceAction::EJECT));
        QVERIFY(!b.driver->can_action(DeviceAction::START));
        // A refused action keeps the grant, unlike a refused heat write: the eject below succeeds
        // without a new one.
        QVERIFY(!failure_of([&] { b.driver->request_action(DeviceAction::EJECT); }).isEmpty());
        b.set(Json{{"mode", "10"}});
        (void)b.driver->read();
        b.clear();
        b.driver->request_action(DeviceAction::EJECT);
        (void)b.driver->read();
        // One Z00 for the eject, then the O of the poll, which reports the ejecting mode 47.
        QCOMPARE(b.seq(), QStringLiteral("Z00 O"));
        QCOMPARE(b.driver->device_status()->mode(), std::optional<int>(47));
        b.set(Json{{"mode", "50"}});
        (void)b.driver->read();
        QVERIFY(b.driver->can_start_now());
        b.clear();
        // A start given as a plain string names the program only and carries no PH01 value, so a
        // single G frame is sent. Program 01 starts with GC00, CS with GB00.
        b.driver->request_action(DeviceAction::START, std::string("01"));
        QCOMPARE(b.seq(), QStringLiteral("GC00"));
        QVERIFY(b.driver->granted_actions().count(DeviceAction::START));   // a plain start keeps the grant
        QVERIFY(b.violations().empty());
    }

    void whitelist_blocks()
    {
        CeroffeeBench b;
        b.driver->connect();
        b.driver->grant_actions({DeviceAction::START});
        (void)b.driver->read();
        b.clear();
        // The program name is checked before anything is sent, so an unknown name leaves the frame
        // record empty even though the action is granted.
        QCOMPARE(failure_of([&] { b.driver->request_action(DeviceAction::START, std::string("FS")); }),
                 QStringLiteral("확인된 세로피 프로그램은 CS와 PRGM 01뿐입니다"));
        QVERIFY(b.frames().empty());
    }

    // The read-modify-write start sends exactly this sequence, waiting twice between gB and the polls.
    void program_start_write_path()
    {
        CeroffeeBench b;
        b.driver->connect();
        b.driver->grant_actions({DeviceAction::START});
        (void)b.driver->read();
        // A copy of the device's record taken before the start, to compare byte by byte with the
        // record afterwards.
        const QByteArray before =
            QByteArray::fromHex(QByteArray::fromStdString(b.cmd(Json{{"cmd", "state"}})["record_b_hex"].get<std::string>()));
        b.clear();
        std::vector<std::string> at_wait;
        // Notes the last frame sent at the moment of each wait, which fixes where the waits fall
        // and not only how many there are.
        b.clock.on_wait = [&] { at_wait.push_back(b.seq().split(QLatin1Char(' ')).last().toStdString()); };
        b.driver->request_action(DeviceAction::START, ProgramStart{"CS", 185, true, 170});
        // Reads the record, writes it back with the new value, sends gB, polls twice and reads the
        // record again. GB00, the start itself, goes out only after that second read has matched.
        QCOMPARE(b.seq(), QStringLiteral("RB W gB O O RB GB00"));
        QCOMPARE(b.clock.waits, (std::vector<double>{0.6, 0.6}));
        // The first wait follows gB and the second follows the first O, so each poll has its own
        // 0.6 s before it.
        QCOMPARE(at_wait, (std::vector<std::string>{"gB", "O"}));
        const Json r = b.driver->program_result();
        JSON_EQ(r["path"], Json("ph01_write"));
        JSON_EQ(r["sent_ph01"], Json(185));
        JSON_EQ(r["effective_ph01"], Json(185));
        JSON_EQ(r["source"], Json("sent"));
        JSON_EQ(r["readback_match"], Json(true));
        // The bytes are STX, "W", "O", ETX. The refused write in the cancelled starts has "E" in
        // place of the "O".
        JSON_EQ(r["w_response"], Json("02574f03"));
        JSON_EQ(r["original_ph01"], Json(170));
        JSON_EQ(r["trigger"], Json(150));
        JSON_EQ(r["complete"], Json(true));
        // A start that carries a PH01 value uses up its grant, so a repeat needs a new one.
        QVERIFY(!b.driver->granted_actions().count(DeviceAction::START));
        // Only PH01 changed in the device's record.
        QByteArray expected = before;
        // PH01 is stored as three digits from byte 7 of the record, so 170 becomes 185 there and
        // every other byte must stay as it was.
        expected.replace(7, 3, "185");
        JSON_EQ(QByteArray::fromHex(QByteArray::fromStdString(b.cmd(Json{{"cmd", "state"}})["record_b_hex"].get<std::string>())),
                 expected);
        (void)b.driver->read();
        QCOMPARE(b.driver->device_status()->mode(), std::optional<int>(1));
        QVERIFY(b.violations().empty());
    }

    void program_start_direct_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("device");
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("effective");
        // A device value of 0 stands for "not known" and is passed on as nullopt. The planned 180
        // is then reported as effective, but marked as unconfirmed.
        QTest::newRow("PRGM 01, no device PH01") << "01" << 0 << "GC00" << "plan_unconfirmed" << 180;
        // The planned value equals the device's, so there is nothing to write: the record is
        // neither read nor changed, and GB00 goes out at once.
        QTest::newRow("CS equal to the device") << "CS" << 180 << "GB00" << "device" << 180;
    }
    void program_start_direct()
    {
        QFETCH(QString, program);
        QFETCH(int, device);
        QFETCH(QString, frame);
        QFETCH(QString, source);
        QFETCH(int, effective);
        CeroffeeBench b;
        b.driver->connect();
        b.driver->grant_actions({DeviceAction::START});
        (void)b.driver->read();
        b.clear();
        b.driver->request_action(DeviceAction::START, ProgramStart{program.toStdString(), 180, true,
                                                                   device ? std::optional<int>(device) : std::nullopt});
        QCOMPARE(b.seq(), frame);
        const Json r = b.driver->program_result();
        JSON_EQ(r["path"], Json("direct_g"));
        JSON_EQ(r["source"], Json(source.toStdString()));
        JSON_EQ(r["effective_ph01"], Json(effective));
        // The grant is used up here too, although the start took the direct way without a write.
        QVERIFY(!b.driver->granted_actions().count(DeviceAction::START));
    }

    void program_start_cancelled_data()
    {
        QTest::addColumn<QString>("setup");     // peer commands, a JSON array
        QTest::addColumn<int>("planned");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("frames");    // expected frames, joined by blanks
        // Mode 50 is enough for a plain start, but a start with PH01 is refused there, before even
        // the record is read.
        QTest::newRow("mode 50 is not WAIT") << R"([{"cmd":"set","fields":{"mode":"50"}}])" << 185 << "WAIT" << "";
        // The reply holds 45, "E". The sequence ends at W, so neither gB nor the start is sent.
        QTest::newRow("W refused") << R"([{"cmd":"fault","w_reply_hex":"02574503"}])" << 185 << "W" << "RB W";
        // The altered readback shows up only in the last check: everything is sent except GB00.
        QTest::newRow("readback differs") << R"([{"cmd":"fault","readback_flip":100}])" << 185 << "R readback"
                                          << "RB W gB O O RB";
        // The planned 150 equals the trigger of 150, and PH01 has to lie above it. This is known
        // once the record is read, so the sequence ends before the write.
        QTest::newRow("not above trigger") << R"([{"cmd":"record","slot":"B","ph01":170,"trigger":150}])" << 150 << "R"
                                           << "RB";
        // The connection drops on the first of the two polls, hence a single O.
        QTest::newRow("lost during O") << R"([{"cmd":"fault","disconnect_on":"O"}])" << 185 << "g / O" << "RB W gB O";
    }
    void program_start_cancelled()
    {
        QFETCH(QString, setup);
        QFETCH(int, planned);
        QFETCH(QString, stage);
        QFETCH(QString, frames);
        CeroffeeBench b;
        b.driver->connect();
        b.driver->grant_actions({DeviceAction::START});
        // Heat is granted as well, to show below that a cancelled start takes away all permissions
        // and not just its own.
        b.driver->grant_writes({Control::HEAT});
        (void)b.driver->read();
        bool set = false;
        for (const Json& c : json_parse(setup.toStdString())) {
            b.cmd(c);
            set = set || c["cmd"] == "set";
        }
        // Changed fields reach the driver only through a poll. The other rows must not poll here:
        // in the row that disconnects on O, this read would set off the loss before the start
        // begins.
        if (set) (void)b.driver->read();
        b.clear();
        const QString error = failure_of([&] {
            // The device's PH01 is passed as unknown, so the start cannot take the direct way even
            // if the values happen to be equal.
            b.driver->request_action(DeviceAction::START, ProgramStart{"CS", planned, true, std::nullopt});
        });
        QVERIFY2(error.startsWith(QStringLiteral("세로피 PH01 시작 취소 · ") + stage + QStringLiteral(": ")), qPrintable(error));
        if (stage == QLatin1String("W")) QVERIFY(error.contains(QStringLiteral("로스터기 CS 프로그램 쓰기 실패")));
        const Json r = b.driver->program_result();
        JSON_EQ(r["failure_stage"], Json(stage.toStdString()));
        JSON_EQ(r["complete"], Json(false));
        if (stage == QLatin1String("W")) {
            // The device's refusal and the value sent are both kept in the result, so a failed
            // write can be traced afterwards.
            JSON_EQ(r["w_response"], Json("02574503"));
            JSON_EQ(r["sent_ph01"], Json(planned));
        }
        QVERIFY(b.driver->granted_actions().empty());
        QVERIFY(b.driver->permissions()->allowed.empty());
        QCOMPARE(b.seq(), frames);
        QVERIFY(b.violations().empty());
    }

    // A revocation by the operator while the driver waits between gB and the polls cancels the start.
    void program_start_revoked()
    {
        CeroffeeBench b;
        b.driver->connect();
        b.driver->grant_actions({DeviceAction::START});
        (void)b.driver->read();
        b.clear();
        // Runs in the first wait, right after gB.
        b.clock.on_wait = [&] { b.driver->revoke_writes(); };
        const QString error = failure_of(
            [&] { b.driver->request_action(DeviceAction::START, ProgramStart{"CS", 185, true, 170}); });
        QVERIFY2(error.contains(QStringLiteral("g / O: PH01 시작 권한이 해제되었습니다")), qPrintable(error));
        // The grant is checked again after the wait: no O follows, and the start frame is never
        // sent.
        QCOMPARE(b.seq(), QStringLiteral("RB W gB"));
    }

    void read_programs()
    {
        CeroffeeBench b;
        b.driver->connect();
        const Json p = b.driver->read_programs();
        JSON_EQ(p["CS"], (Json{{"ph01", 170}, {"trigger", 150}, {"hold", 300}}));
        JSON_EQ(p["01"], (Json{{"ph01", 180}, {"trigger", 160}, {"hold", 200}}));
        // Gives the record in slot C the slot byte B. The driver notices the contradiction and
        // reports an error for program 01 in place of its values.
        b.cmd(Json{{"cmd", "record"}, {"slot", "C"}, {"ph01", 180}, {"trigger", 160}, {"slot_byte", "B"}});
        QVERIFY(b.driver->read_programs()["01"].contains("error"));

        // A second roaster that works in Fahrenheit: 392 °F is (392 - 32) * 5 / 9 = 200 °C, so
        // readings are converted.
        CeroffeeBench f;
        f.cmd(Json{{"cmd", "device"}, {"unit", "1"}});
        f.set(Json{{"tempSensor1", "392"}, {"tempUnit", "1"}});
        f.driver->connect();
        QCOMPARE(f.driver->read().at(Signal::BT), 200.0);
        f.clear();
        const Json pf = f.driver->read_programs();
        // Programs are not converted: both entries report an error, and no frame is sent to read
        // them.
        QVERIFY(pf["CS"].contains("error") && pf["01"].contains("error"));
        QVERIFY(f.frames().empty());
    }

    // Through the poller: a suppressed duplicate heat value is delivered but not counted as sent.
    void poller_counts_only_sent_writes()
    {
        CeroffeeBench b;
        // The roaster already reports heat 55, the value written below, so that write changes
        // nothing.
        b.set(Json{{"mode", "10"}, {"heatPower", "055"}});
        std::atomic<int> delivered{0};
        std::mutex m;
        std::condition_variable cv;
        PollerCallbacks cb;
        // Counts only deliveries without an error, so a refused write cannot satisfy the wait
        // below.
        cb.on_delivery = [&](Control, double, const std::optional<QString>& e, WriteTicket) {
            if (!e) ++delivered;
            cv.notify_all();
        };
        std::atomic<int> samples{0};
        cb.on_sample = [&](const Sample&) {
            ++samples;
            cv.notify_all();
        };
        DevicePoller poller(b.driver, 0.1, cb);
        poller.start();
        {
            std::unique_lock<std::mutex> l(m);
            // Waits for two samples, so that the driver has the device's heat value before the
            // write; without it there would be nothing to recognise the duplicate by.
            QVERIFY(cv.wait_for(l, std::chrono::seconds(10), [&] { return samples.load() >= 2; }));
        }
        poller.allow_controls({Control::HEAT});
        QVERIFY(poller.set_control(Control::HEAT, 55.0));
        {
            std::unique_lock<std::mutex> l(m);
            QVERIFY(cv.wait_for(l, std::chrono::seconds(10), [&] { return delivered.load() >= 1; }));
        }
        // Delivered without an error and yet not counted: the counter follows the frames that went
        // out, not the requests accepted.
        QCOMPARE(poller.writes_sent(), std::int64_t(0));
        QVERIFY(poller.stop());
        // The fake roaster's own record confirms the counter. rfind with position 0 looks only at
        // the first character, so this checks that no frame starts with P.
        for (const std::string& f : b.frames()) QVERIFY(f.rfind('P', 0) != 0);
    }
};

KT_TEST_CLASS(CeroffeeDriverTest)
KT_TEST_LABELS(CeroffeeDriverTest, peer)

#include "tst_ceroffee_driver.moc"
