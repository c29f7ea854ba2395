/*
 * Checks the connection notes of catalog entries: the rules a stored list must satisfy, the notes
 * worked out from an entry's brand, model and register address, the review of a typed host, and
 * the guide text chosen by driver and mode. Four of the checks are QtTest pairs, where a function
 * ending in _data fills a table and its partner runs once for each row. Two helpers turn a
 * validation result and a list of notes into plain strings, so rows can state their expected
 * outcome as text. The last check switches the global language and has to put it back.
 */
#include "roasters/roaster_fixtures.h"
#include "support/test_main.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "catalog/connection_notes.h"
#include "roasters/roaster_profile.h"

#include <QStringList>
#include <QtTest/QTest>

using namespace kt;

namespace {

// Empty when validate_notes returns normally, otherwise the message of the ProfileError it threw.
// An exception of another type is not caught here, so it cannot pass for a validation message.
QString notes_error(const Json& notes) {
    try {
        validate_notes(notes);
    } catch (const ProfileError& e) {
        return e.message();
    }
    return {};
}

// The source-id lists of the notes, e.g. "AW-giesen|AW-giesen,CRg".
QString source_lists(const Json& notes) {
    // An empty list of notes gives an empty string, which is how a row says that no notes are
    // expected. Nothing is sorted, so a row also fixes the order of the notes and of the ids
    // inside each note.
    QStringList out;
    for (const Json& n : notes) {
        QStringList ids;
        for (const Json& id : n["source_ids"]) ids << qs(id.get<std::string>());
        out << ids.join(QLatin1Char(','));
    }
    return out.join(QLatin1Char('|'));
}

} // namespace

class ConnectionNotes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rules_data() {
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("message"); // empty: valid
        // Each message stands for one group of faults: r1 the list itself, r2 the members of a
        // note, r3 the Korean text, r4 the English twin, r5 the source ids. Rows compare the whole
        // message, so rewording one means changing it here too.
        const QString r1 = QStringLiteral("connection_notes는 한국어 안내 1–3줄이어야 합니다");
        const QString r2 = QStringLiteral("connection_notes 문구/출처 형식 오류");
        const QString r3 = QStringLiteral("connection_notes는 한 줄 한국어 문구여야 합니다");
        const QString r4 = QStringLiteral("connection_notes 영어 문구 형식 오류");
        const QString r5 = QStringLiteral("connection_notes 출처 ID 오류");
        const QString ok = QStringLiteral(R"({"text": "포트를 확인하세요", "source_ids": ["AT"]})");
        auto row = [](const char* name, const QString& notes, const QString& message) {
            QTest::newRow(name) << notes << message;
        };
        row("one note", QStringLiteral("[%1]").arg(ok), {});
        // Both %1 marks are filled by the single arg call, so this list holds three notes, the
        // most that r1 allows. The row "four notes" is one step beyond.
        row("three with twin", QStringLiteral(R"([%1, %1, {"text": "확인", "en": "Check", "source_ids": ["CM180322-p44-47", "TH"]}])").arg(ok), {});
        // U+AC00 is a Hangul syllable that takes three bytes in UTF-8, so 400 of them are 1200
        // bytes. The row passes while 401 syllables fail, which shows that the limit counts
        // characters and not bytes.
        row("400 characters", QStringLiteral(R"([{"text": "%1", "source_ids": ["A42"]}])").arg(QString(400, QChar(0xAC00))), {});
        row("four notes", QStringLiteral("[%1, %1, %1, %1]").arg(ok), r1);
        row("empty list", QStringLiteral("[]"), r1);
        // A valid note that is not wrapped in a list gets the list message r1, not the member
        // message r2.
        row("not a list", ok, r1);
        row("extra member", QStringLiteral(R"([{"text": "확인", "source_ids": ["AT"], "url": "x"}])"), r2);
        row("no sources member", QStringLiteral(R"([{"text": "확인"}])"), r2);
        // The note has two members, but "en" does not make up for the absent "source_ids".
        row("text only en", QStringLiteral(R"([{"text": "확인", "en": "Check"}])"), r2);
        row("not an object", QStringLiteral(R"(["확인"])"), r2);
        // In a raw string the \n stays a backslash and a letter, so it reaches the JSON parser as
        // an escape and only then becomes a line feed. Writing a real line break here would test
        // the parser instead of the note rule.
        row("trailing line feed", QStringLiteral(R"([{"text": "확인\n", "source_ids": ["AT"]}])"), r3);
        row("no Hangul", QStringLiteral(R"([{"text": "Check the port", "source_ids": ["AT"]}])"), r3);
        row("blank text", QStringLiteral(R"([{"text": "  ", "source_ids": ["AT"]}])"), r3);
        row("401 characters", QStringLiteral(R"([{"text": "%1", "source_ids": ["A42"]}])").arg(QString(401, QChar(0xAC00))), r3);
        row("text number", QStringLiteral(R"([{"text": 5, "source_ids": ["AT"]}])"), r3);
        row("twin with Hangul", QStringLiteral(R"([{"text": "확인", "en": "Check 포트", "source_ids": ["AT"]}])"), r4);
        row("blank twin", QStringLiteral(R"([{"text": "확인", "en": " ", "source_ids": ["AT"]}])"), r4);
        row("twin line feed", QStringLiteral(R"([{"text": "확인", "en": "Check\nit", "source_ids": ["AT"]}])"), r4);
        row("unknown source", QStringLiteral(R"([{"text": "확인", "source_ids": ["AT", "XX"]}])"), r5);
        // The member is present but its list is empty, so this is an id fault (r5) and not a
        // missing member (r2).
        row("no source", QStringLiteral(R"([{"text": "확인", "source_ids": []}])"), r5);
        row("sources text", QStringLiteral(R"([{"text": "확인", "source_ids": "AT"}])"), r5);
        // The first note is valid and the second has a number as its id, so the row fails if
        // validation stops after the first note.
        row("second note broken", QStringLiteral(R"([%1, {"text": "확인", "source_ids": [1]}])").arg(ok), r5);
    }
    void rules() {
        QFETCH(QString, notes);
        QFETCH(QString, message);
        QCOMPARE(notes_error(json_parse(u8(notes))), message);
    }

    void reviewed_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("sources"); // source ids of the notes produced, in order
        QTest::addColumn<QString>("first");   // Korean text of the first note
        // The two measurement blocks differ only in the register of BT. With the same unlisted
        // brand, register 1000 brings the "AT" note about scale and register 1 brings none.
        const char* reg1000 = R"("measurements": {"BT": {"available": true, "channel": {"address": {"register": 1000}}}})";
        const char* reg1 = R"("measurements": {"BT": {"available": true, "channel": {"address": {"register": 1}}}})";
        auto row = [&](const char* name, const char* brand_model, const char* measurements, const char* sources, const char* first) {
            // The two-argument form of arg fills both marks in one pass, so a percent sign inside
            // the brand or measurement text would not be taken for a mark. fromUtf8 is needed
            // because the plain literals hold Korean text and the ü of Bühler.
            QTest::newRow(name) << QStringLiteral("{%1, %2}").arg(QString::fromUtf8(brand_model), QString::fromUtf8(measurements))
                                << QString::fromUtf8(sources) << QString::fromUtf8(first);
        };
        // The plus at the end of the model goes with a third note here; the row below, without it,
        // expects two.
        row("giesen plus", R"("brand": "GIESEN", "model": "W15A+")", reg1, "AW-giesen|AW-giesen,CRg|AW-giesen",
            "2014년 6월 이전 Moeller PLC 기기는 지원하지 않습니다. Siemens PLC인지 확인하세요.");
        // Register 1000 does not add the "AT" note for this brand, unlike the unlisted brand
        // further down.
        row("giesen", R"("brand": "Giesen", "model": "W6A")", reg1000, "AW-giesen|AW-giesen,CRg",
            "2014년 6월 이전 Moeller PLC 기기는 지원하지 않습니다. Siemens PLC인지 확인하세요.");
        row("buehler rm 20", R"("brand": "Bühler", "model": "RM 20 Roastmaster")", reg1, "AW-buhler",
            "RM20 일부 펌웨어는 Simatic 상태 DB를 읽지 못합니다. 제조사에 확인하고 Legacy 기종을 선택하세요.");
        // The brand is written without the umlaut and in capitals, and the model is not an RM 20.
        // The row therefore expects no "AW-buhler" note, just the one that register 1000 brings.
        row("buehler other with 1000", R"("brand": "BUHLER", "model": "Infinity")", reg1000, "AT",
            "Autonics TK 등은 소수점 설정에 따라 배율이 달라집니다. 읽기 시험에서 기기 표시창과 비교하고 현장 맞춤의 배율을 조정하세요.");
        row("unlisted with 1000", R"("brand": "Acme", "model": "R1")", reg1000, "AT",
            "Autonics TK 등은 소수점 설정에 따라 배율이 달라집니다. 읽기 시험에서 기기 표시창과 비교하고 현장 맞춤의 배율을 조정하세요.");
        row("unlisted", R"("brand": "Acme", "model": "R1")", reg1, "", "");
        // Two notes: the brand's own comes first, and the one for register 1000 follows with "TH"
        // added to its sources.
        row("proaster with 1000", R"("brand": "Proaster", "model": "THCR-01")", reg1000, "TH|AT,TH",
            "SCM-US48I(FTDI) 컨버터와 실제 포트를 확인하세요. 기본 온도는 정수 °C(배율 1)입니다.");
        row("imf", R"("brand": "IMF", "model": "RM 15")", reg1, "AW-imf",
            "원격 제어는 기기 패널에서 외부 제어를 허용해야 합니다. 펌웨어·옵션은 제조사에 확인하세요.");
        row("prometheus", R"("brand": "Prometheus", "model": "P1")", reg1, "A42",
            "프리셋 속도는 57800 baud이며 57600의 오타 가능성이 있습니다. 컨트롤러 값을 확인해 현장 맞춤에서 조정하세요.");
        row("trinitas", R"("brand": "Trinitas", "model": "T2")", reg1, "AW-trinitas,A42",
            "웹 안내는 ASCII, 프리셋은 RTU인 기종이 있습니다. 실제 통신 방식·단위·배율을 확인해 현장 맞춤에서 조정하세요.");
        row("otesla", R"("brand": "Otesla", "model": "O1")", reg1, "AC-mb,A42",
            "웹 안내는 RTU, 프리셋은 ASCII입니다. 컨트롤러 통신 메뉴를 확인해 현장 맞춤에서 조정하세요.");
        row("mill city", R"("brand": "Mill City Roasters", "model": "MCR-2")", reg1, "AW-mcr,A42",
            "웹 안내의 패널 번호(1120·1000)와 프리셋(1000·1200)이 다릅니다. 실제 패널·주소를 확인해 현장 맞춤에서 조정하세요.");
    }
    void reviewed() {
        QFETCH(QString, entry);
        QFETCH(QString, sources);
        QFETCH(QString, first);
        const Json notes = reviewed_notes(json_parse(u8(entry)));
        QCOMPARE(source_lists(notes), sources);
        // With no notes there is no first text to read, so the row ends once the empty source list
        // has been compared.
        if (notes.empty()) return;
        QCOMPARE(qs(notes[0]["text"].get<std::string>()), first);
        // Every produced note is one a catalog entry may carry.
        QCOMPARE(notes_error(notes), QString());
        // Looks the English up again by the Korean text and compares it with the "en" the note
        // carries, so the table of twins and the produced notes cannot drift apart.
        for (const Json& n : notes) KT_COMPARE_JSON(Json(std::string(*connection_note_en(n["text"].get<std::string>()))), n["en"]);
    }

    void everyReviewedNoteIsValid() {
        // Covers each pair of the table, including those that no row of reviewed_data produces as
        // a first note. The id "AT" is just one the rules accept; the check is about the two
        // texts.
        for (const auto& [ko, en] : CONNECTION_NOTE_EN) {
            const Json note = Json::array({Json{{"text", std::string(ko)}, {"en", std::string(en)}, {"source_ids", {"AT"}}}});
            QVERIFY2(notes_error(note).isEmpty(), std::string(ko).c_str());
        }
    }

    void ipReview_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("review"); // empty: none
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("private") << QStringLiteral("192.168.0.10") << QString();
        // The spaces around the address are deliberate: the row expects them to be ignored, not
        // reported as invalid_ipv4.
        QTest::newRow("private 10") << QStringLiteral(" 10.1.2.3 ") << QString();
        QTest::newRow("link-local") << QStringLiteral("169.254.1.1") << QString();
        QTest::newRow("shared") << QStringLiteral("100.64.1.1") << QString();
        QTest::newRow("documentation") << QStringLiteral("203.0.113.5") << QString();
        QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << QStringLiteral("loopback_placeholder");
        QTest::newRow("loopback other") << QStringLiteral("127.8.0.1") << QStringLiteral("loopback_placeholder");
        QTest::newRow("public") << QStringLiteral("8.8.8.8") << QStringLiteral("public_ip");
        QTest::newRow("public 172.32") << QStringLiteral("172.32.0.1") << QStringLiteral("public_ip");
        // A name is reported as a malformed address, whether or not it could be resolved.
        QTest::newRow("host name") << QStringLiteral("roaster.local") << QStringLiteral("invalid_ipv4");
        QTest::newRow("leading zero") << QStringLiteral("192.168.001.1") << QStringLiteral("invalid_ipv4");
        QTest::newRow("octet 256") << QStringLiteral("256.1.1.1") << QStringLiteral("invalid_ipv4");
        QTest::newRow("three octets") << QStringLiteral("10.0.1") << QStringLiteral("invalid_ipv4");
    }
    void ipReview() {
        QFETCH(QString, host);
        QFETCH(QString, review);
        const auto r = ip_review(host);
        // An absent review becomes an empty string, matching the empty cells of the table.
        QCOMPARE(r ? qs(*r) : QString(), review);
    }

    void guide_data() {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("text");
        const QString serial = QStringLiteral("USB 컨버터 칩(FTDI·CH340·CP210x)에 맞는 드라이버와 포트를 확인하세요. Windows는 장치 관리자의 COM, macOS는 /dev/cu.*를 선택합니다. 컨트롤러 통신 메뉴의 RTU/ASCII·주소(slave id)·속도·패리티·정지 비트를 맞추세요. RS-485 A/B 표기는 제조사마다 다르므로 배선 설명서를 확인하세요. 한 버스에는 마스터 하나만 연결하고 다른 기록 프로그램을 닫으세요.");
        const QString network = QStringLiteral("PC와 기기를 같은 서브넷에 두고 기기 IP·포트(보통 502)·unit id를 확인하세요. TCP/UDP 방식과 방화벽 허용도 확인하세요.");
        const QString s7 = QStringLiteral("PLC IP와 rack·slot을 확인하세요. 제조사가 PUT/GET 허용과 DB 최적화 블록 접근 해제를 해 두어야 합니다. PLC 프로젝트 설정은 제조사 작업입니다. 접근 거부나 읽기 실패가 계속되면 제조사에 문의하세요.");
        const QString ws = QStringLiteral("기기에서 네트워크 데이터 기능을 켜고 IP·포트·WebSocket 경로를 확인하세요. 기능 활성화·옵션은 제조사에 문의하고 다른 연결 프로그램을 닫으세요.");
        const QString general = QStringLiteral("기기의 연결 설명서에서 센서·포트 설정을 확인하고 읽기 시험에서 기기 표시창과 비교하세요.");
        QTest::newRow("serial") << QStringLiteral("serial") << QStringLiteral("{}") << serial;
        QTest::newRow("modbus rtu") << QStringLiteral("modbus") << QStringLiteral(R"({"mode": "rtu"})") << serial;
        QTest::newRow("modbus ascii") << QStringLiteral("modbus") << QStringLiteral(R"({"mode": "ascii"})") << serial;
        // Without a mode, modbus gets the network text; "rtu" and "ascii" are the modes in this
        // table that select the serial one.
        QTest::newRow("modbus without mode") << QStringLiteral("modbus") << QStringLiteral("{}") << network;
        QTest::newRow("modbus udp") << QStringLiteral("modbus") << QStringLiteral(R"({"mode": "udp"})") << network;
        QTest::newRow("s7") << QStringLiteral("s7") << QStringLiteral("{}") << s7;
        QTest::newRow("websocket") << QStringLiteral("websocket") << QStringLiteral("{}") << ws;
        QTest::newRow("phidgets") << QStringLiteral("phidgets") << QStringLiteral("{}") << general;
        QTest::newRow("simulator") << QStringLiteral("simulator") << QStringLiteral("{}") << general;
        // The same mode as in the "modbus rtu" row, yet the general text is expected: the mode
        // matters for modbus, not for this driver.
        QTest::newRow("ceroffee") << QStringLiteral("ceroffee") << QStringLiteral(R"({"mode": "rtu"})") << general;
    }
    void guide() {
        QFETCH(QString, driver);
        QFETCH(QString, params);
        QFETCH(QString, text);
        QCOMPARE(protocol_guide(u8(driver), json_parse(u8(params))), text);
    }

    void englishCatalogueCoversTexts() {
        QStringList keys = {QString::fromUtf8(IP_HINT), QString::fromUtf8(LOCAL_NETWORK_HINT)};
        // With empty parameters these five drivers yield the five different texts listed in
        // guide_data; modbus without a mode stands for the network text.
        for (const char* d : {"serial", "modbus", "s7", "websocket", "simulator"}) keys << protocol_guide(d, Json::object());
        for (const auto& [ko, en] : CONNECTION_NOTE_EN) keys << qs(ko);
        set_language(QStringLiteral("en"));
        const QStringList missing = missing_translations(keys);
        const QString reviewed_en = _(qs(CONNECTION_NOTE_EN[0].first));
        // Korean is restored before the first assertion, because a failing QVERIFY2 returns at
        // once and would leave English set for whatever runs next.
        set_language(QStringLiteral("ko"));
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
        QCOMPARE(reviewed_en, qs(CONNECTION_NOTE_EN[0].second)); // the catalogue agrees with the twins
    }
};
KT_TEST_CLASS(ConnectionNotes)

#include "tst_connection_notes.moc"
