/*
 * Tests the connection guide, which shows a catalog entry's notes above the general text for a
 * driver, and the troubleshooting buttons beside it. Entries are built from JSON, passed to load()
 * with a driver name and its parameters, and the resulting labels are compared with
 * protocol_guide() or with literal Korean and English text. The language is shared by the whole
 * process, so it is put back to Korean after each test.
 */
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "catalog/connection_notes.h"
#include "ui/setup/connection_guide.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// The notes are set last and replace a "connection_notes" key in extra.
CatalogEntry noted(const Json& notes, const Json& extra = Json::object())
{
    Json patch = extra;
    patch["connection_notes"] = notes;
    return CatalogEntry::from_dict(entry_json(patch));
}

} // namespace

class ConnectionGuideTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

private Q_SLOTS:
    void initTestCase() { isolate_app_data(); }
    // Runs after a failed check too, which returns early from the test and would otherwise leave
    // English set for the next one.
    void cleanup() { set_language("ko"); }

    void noEntryShowsOnlyTheDriverGuide()
    {
        ConnectionGuide guide;
        guide.load(std::nullopt, "s7", Json::object());
        // isHidden() reads the widget's own flag, so it works although the guide is never shown
        // here; isVisible() would be false in either case.
        QVERIFY(guide.notes->isHidden());
        QCOMPARE(guide.body->text(), protocol_guide("s7", Json::object()));
        QVERIFY(guide.body->isHidden()); // closed until the toggle opens it
        QCOMPARE(guide.toggle->arrowType(), Qt::RightArrow);
    }

    void notesListEachSourceOnceSorted()
    {
        ConnectionGuide guide;
        guide.load(noted(Json::array({Json{{"text", "첫째 안내"}, {"source_ids", {"TH", "AT"}}},
                                      Json{{"text", "둘째 안내"}, {"source_ids", {"AT", "A42"}}}})),
                   "simulator", Json::object());
        QVERIFY(!guide.notes->isHidden());
        QCOMPARE(guide.notes->text(), QStringLiteral("첫째 안내\n둘째 안내"));
        // The two notes name TH, AT and AT, A42: the shared AT appears once and the order is
        // alphabetical, not that of the notes.
        QCOMPARE(guide.notes->toolTip(), QStringLiteral("출처: A42, AT, TH"));
    }

    void englishNotes()
    {
        // A note with its own English wording shows it; one without shows the catalogue's translation.
        const auto path = to_path(_dir.path()) / "en.json";
        // The catalogue is keyed by the Korean wording, so this key must match the second note's
        // text exactly.
        write_file_atomic(path, R"({"번역된 안내": "Translated note"})");
        set_language("en", path);
        ConnectionGuide guide;
        guide.load(noted(Json::array({Json{{"text", "영어 있는 안내"}, {"en", "Own wording"}, {"source_ids", {"AT"}}},
                                      Json{{"text", "번역된 안내"}, {"source_ids", {"TH"}}}})),
                   "simulator", Json::object());
        QCOMPARE(guide.notes->text(), QStringLiteral("Own wording\nTranslated note"));
        set_language("ko");
        // Loaded again because the notes' wording is chosen for the language in force at load; in
        // Korean the note's own "en" text is ignored.
        guide.load(noted(Json::array({Json{{"text", "영어 있는 안내"}, {"en", "Own wording"}, {"source_ids", {"AT"}}}})),
                   "simulator", Json::object());
        QCOMPARE(guide.notes->text(), QStringLiteral("영어 있는 안내"));
    }

    void guideText_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("review");
        QTest::addColumn<QString>("same_as"); // the driver/mode whose guide the body must equal
        QTest::addColumn<bool>("ip_hint");
        QTest::newRow("modbus rtu: serial guide") << "modbus" << R"({"mode": "rtu"})" << "absent" << "serial" << false;
        QTest::newRow("modbus ascii: serial guide") << "modbus" << R"({"mode": "ascii"})" << "absent" << "serial" << false;
        QTest::newRow("modbus tcp: network guide") << "modbus" << R"({"mode": "tcp"})" << "absent" << "modbus" << false;
        QTest::newRow("modbus without mode: network") << "modbus" << R"({})" << "absent" << "modbus" << false;
        QTest::newRow("review true adds the IP hint") << "s7" << R"({})" << "true" << "s7" << true;
        QTest::newRow("review false adds nothing") << "s7" << R"({})" << "false" << "s7" << false;
    }
    void guideText()
    {
        QFETCH(QString, driver);
        QFETCH(QString, params);
        QFETCH(QString, review);
        QFETCH(QString, same_as);
        QFETCH(bool, ip_hint);
        Json extra = Json::object();
        // "absent" leaves the key out altogether, which tests the default apart from an explicit
        // false.
        if (review != QLatin1String("absent")) extra["connection_review"] = review == QLatin1String("true");
        const CatalogEntry entry = CatalogEntry::from_dict(entry_json(extra));
        ConnectionGuide guide;
        guide.load(entry, u8(driver), json_parse(u8(params)));
        // The expected text is asked for with empty parameters, so a Modbus RTU row must give
        // exactly what the plain "serial" driver gives.
        const QString expected = protocol_guide(u8(same_as), Json::object());
        const QStringList lines = guide.body->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.first(), expected);
        // The hint is a second line of the body; without it the guide is a single line, which also
        // shows that the protocol text itself has no line break.
        QCOMPARE(lines.size(), ip_hint ? 2 : 1);
        if (ip_hint) QCOMPARE(lines.last(), QString::fromUtf8(IP_HINT));
    }

    void loadKeepsTheBodyOpen()
    {
        ConnectionGuide guide;
        // Shown because isVisible() stays false for a child of a window that is not on screen.
        guide.show();
        guide.load(std::nullopt, "s7", Json::object());
        guide.toggle->click();
        QVERIFY(guide.body->isVisible());
        QCOMPARE(guide.toggle->arrowType(), Qt::DownArrow);
        // A second load changes the text but not the open state the user chose with the toggle.
        guide.load(std::nullopt, "websocket", Json::object());
        QVERIFY(guide.body->isVisible());
        QCOMPARE(guide.body->text(), protocol_guide("websocket", Json::object()));
        guide.toggle->click();
        QVERIFY(!guide.body->isVisible());
        QCOMPARE(guide.toggle->arrowType(), Qt::RightArrow);
    }

    void symptomButtonsEmitTheirKeys()
    {
        TroubleshootingHelp help;
        QCOMPARE(help.buttons.size(), size_t(4));
        QSignalSpy spy(&help, &TroubleshootingHelp::requested);
        // at() throws for a missing key, so a renamed button fails here instead of being skipped.
        for (const char* key : {"unit", "transport", "format", "scale"}) help.buttons.at(QString::fromLatin1(key))->click();
        QCOMPARE(spy.count(), 4);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("unit"));
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("transport"));
        QCOMPARE(spy.at(3).at(0).toString(), QStringLiteral("scale"));
        QCOMPARE(help.buttons.at(QStringLiteral("scale"))->text(), QStringLiteral("값이 10배·1/10 → 배율 (÷10·×10)"));
    }
};

KT_TEST_CLASS(ConnectionGuideTest)
#include "tst_connection_guide.moc"
