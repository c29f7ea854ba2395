// The CEROFFEE start dialog offscreen: program choice, the PH01 read and its answers, the send and allow
// options, the start request; the device mode captions; and one read through a link to the fake roaster.

#include "devices/ceroffee_fixtures.h"
#include "devices/device_link.h"
#include "support/test_main.h"
#include "ui/operate/ceroffee_start_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// One answer carries the records of both programs, so a test can give CS and 01 different PH01
// values and see which one the dialog uses. Trigger and hold are the same in both.
Json records(int cs, int p01) { return Json{{"CS", {{"ph01", cs}, {"trigger", 150}, {"hold", 300}}}, {"01", {{"ph01", p01}, {"trigger", 150}, {"hold", 300}}}}; }

// A link over a CEROFFEE driver that is never started: the dialog's read request waits in its queue.
struct IdleLink {
    std::shared_ptr<CeroffeeDriver> driver = std::make_shared<CeroffeeDriver>(ceroffee_connection(2500));
    DeviceLink link{driver, 1.0};
    // An answer has to carry this id as well as the request's own; the tests change one at a time
    // to see it ignored.
    QString session() const { return QString::fromStdString(driver->session_id()); }
};

} // namespace

class CeroffeeStartDialogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void without_link()
    {
        // A null link means there is nothing to wait for: the read counts as failed from the
        // start, and the allow box alone decides whether OK is enabled.
        CeroffeeStartDialog d(nullptr, QStringLiteral("CS"), 170);
        QVERIFY(!d.read_pending());
        QVERIFY(!d.ok_button->isEnabled());
        d.allow_box->setChecked(true);
        QVERIFY(d.ok_button->isEnabled());
        QVERIFY(!d.send_box->isEnabled());
        QVERIFY(!d.send_box->isChecked());
        QCOMPARE(d.program_note->text(), QStringLiteral("CS · PH01 읽지 못함"));
        QCOMPARE(d.read_error->text(), QStringLiteral("로스터기 PH01을 읽지 못했습니다 · 로스터기 PH01로 시작합니다(보내기 불가)"));
        const ProgramStart s = d.start_request();
        // Without a value read from the roaster the request falls back to not sending, and the
        // device's PH01 stays empty rather than repeating the planned 170.
        QCOMPARE(s, (ProgramStart{"CS", 170, false, std::nullopt}));
        d.accept();
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }

    void program_01()
    {
        IdleLink l;
        CeroffeeStartDialog d(nullptr, QStringLiteral("01"), 170, &l.link);
        QVERIFY(d.program_warning->isVisibleTo(&d));
        QVERIFY(!d.send_box->isVisibleTo(&d));
        // The answer holds 170 for CS and 180 for 01. With 01 chosen the note and the request must
        // take 180, although 170 would match the plan.
        d.on_profiles_read(d.request_id(), l.session(), records(170, 180));
        QVERIFY(!d.send_box->isChecked() || !d.send_box->isVisibleTo(&d));
        QCOMPARE(d.program_note->text(), QStringLiteral("PRGM 01 · 로스터기 PH01 180°C (앱 계획 170°C와 다름)"));
        const ProgramStart s = d.start_request();
        QCOMPARE(s.program, std::string("01"));
        QVERIFY(!s.send_ph01);
        QCOMPARE(s.device_ph01, std::optional<int>(180));
        // No second answer is given here, so the CS record must have been kept from the one that
        // arrived while 01 was chosen.
        d.program_choice->setCurrentIndex(0);   // back to CS: the read CS value makes sending possible
        QVERIFY(!d.program_warning->isVisibleTo(&d));
        QVERIFY(d.send_box->isEnabled());
    }

    void read_answers_data()
    {
        QTest::addColumn<int>("planned");
        QTest::addColumn<QString>("note");
        QTest::newRow("same") << 170 << "CS · 로스터기 PH01 170°C · 현재 로스터기 값과 같음";
        QTest::newRow("different") << 180 << "CS · 로스터기 PH01 170°C (앱 계획 180°C와 다름)";
    }
    void read_answers()
    {
        QFETCH(int, planned);
        QFETCH(QString, note);
        IdleLink l;
        CeroffeeStartDialog d(nullptr, QStringLiteral("CS"), planned, &l.link);
        QVERIFY(d.read_pending());
        QVERIFY(d.read_timer->isActive());
        // Allowing is not enough while the read is pending: OK stays disabled, and accept() called
        // directly is refused too.
        d.allow_box->setChecked(true);
        QVERIFY(!d.ok_button->isEnabled());
        d.accept();   // refused while reading
        QCOMPARE(d.result(), int(QDialog::Rejected));
        // The first answer has a foreign request id and the second a foreign session. Each differs
        // in one part only, so both parts must be checked for the read to stay pending.
        d.on_profiles_read(QStringLiteral("0123456789abcdef0123456789abcdef"), l.session(), records(170, 180));
        d.on_profiles_read(d.request_id(), QStringLiteral("an earlier connection"), records(170, 180));
        QVERIFY(d.read_pending());
        d.on_profiles_read(d.request_id(), l.session(), records(170, 180));
        QVERIFY(!d.read_pending());
        QVERIFY(!d.read_timer->isActive());
        QCOMPARE(d.program_note->text(), note);
        QVERIFY(d.send_box->isEnabled() && d.send_box->isChecked());
        QCOMPARE(d.send_box->text(), QStringLiteral("투입 온도(PH01) %1°C를 로스터기에 보내고 시작 · 현재 170°C").arg(planned));
        QVERIFY(d.read_error->text().isEmpty());
        QVERIFY(d.ok_button->isEnabled());
        // Sending stays on even in the row where the planned 170 equals the roaster's 170; the
        // request then carries both numbers.
        QCOMPARE(d.start_request(), (ProgramStart{"CS", planned, true, 170}));
        // A late second answer changes nothing.
        d.on_profiles_read(d.request_id(), l.session(), records(150, 150));
        QCOMPARE(d.start_request().device_ph01, std::optional<int>(170));
    }

    void read_ends_without_answer_data()
    {
        QTest::addColumn<bool>("timeout");
        QTest::newRow("timer") << true;
        QTest::newRow("connection lost") << false;
    }
    void read_ends_without_answer()
    {
        // Both rows must end in the same state, the one a dialog without a link starts in: an
        // error text, no sending, and a start that is still possible once allowed.
        QFETCH(bool, timeout);
        IdleLink l;
        CeroffeeStartDialog d(nullptr, QStringLiteral("CS"), 170, &l.link);
        QCOMPARE(d.read_timer->interval(), 5000);
        if (timeout) {
            d.read_timer->start(1);   // the same single-shot timer, run out at once
            QTRY_VERIFY_WITH_TIMEOUT(!d.read_pending(), 5000);
        } else {
            // A report of "connected" must not end the read. The error after it is emitted by the
            // link, so the dialog's own connection to the signal is tested too.
            d.on_state_changed(QStringLiteral("connected"), {});
            QVERIFY(d.read_pending());
            Q_EMIT l.link.stateChanged(QStringLiteral("error"), QStringLiteral("lost"));
        }
        QVERIFY(!d.read_pending());
        QVERIFY(!d.read_error->text().isEmpty());
        QVERIFY(!d.send_box->isEnabled());
        d.allow_box->setChecked(true);
        QVERIFY(d.ok_button->isEnabled());
        QCOMPARE(d.start_request(), (ProgramStart{"CS", 170, false, std::nullopt}));
    }

    void mode_texts_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("text");
        QTest::newRow("RP03") << "07" << "세로피 PRGM CS · RP03";
        QTest::newRow("HD20") << "42" << "세로피 PRGM CS · HD20";
        QTest::newRow("unnamed") << "44" << "세로피 PRGM CS · 기기 모드 44";
        QTest::newRow("standby") << "51" << "세로피 PRGM CS · 대기";
        QTest::newRow("charge") << "02" << "세로피 PRGM CS · 투입 대기 · ADD BEAN";
    }
    void mode_texts()
    {
        QFETCH(QString, mode);
        QFETCH(QString, text);
        // The padded program name must come out trimmed. A mode without a name of its own is shown
        // by its number, a status without a mode gives "?", and no status at all gives the
        // disconnect message.
        const DeviceStatus s("ceroffee", "c", 0.0, {{"programName", "PRGM CS  "}, {"mode", mode.toStdString()}});
        QCOMPARE(device_mode_text(&s), text);
        QCOMPARE(device_mode_text(nullptr), QString::fromUtf8(ceroffee::DISCONNECT_MESSAGE));
        const DeviceStatus none("ceroffee", "c", 0.0, {{"programName", "PRGM 01"}});
        QCOMPARE(device_mode_text(&none), QStringLiteral("세로피 PRGM 01 · 기기 모드 ?"));
    }

    // The whole read: the dialog asks the link, the polling thread reads both records from the roaster.
    void reads_through_the_link()
    {
        if (!QFile::exists(QStringLiteral(KT_PYTHON))) QSKIP("/usr/bin/python3 is missing; the fake roaster cannot run");
        CeroffeeBench b;
        // The record written to slot B is the one the dialog later shows as CS, 176 °C against a
        // plan of 185 °C.
        b.cmd(Json{{"cmd", "record"}, {"slot", "B"}, {"ph01", 176}, {"trigger", 150}});
        DeviceLink link(b.driver, 0.2);
        QSignalSpy state(&link, &DeviceLink::stateChanged);
        link.start();
        // The dialog sends its read when it is built, so the link has to be connected before that.
        QTRY_VERIFY_WITH_TIMEOUT(link.state() == PollerState::CONNECTED, 10000);
        CeroffeeStartDialog d(nullptr, QStringLiteral("CS"), 185, &link);
        QTRY_VERIFY_WITH_TIMEOUT(!d.read_pending(), 10000);
        QCOMPARE(d.program_note->text(), QStringLiteral("CS · 로스터기 PH01 176°C (앱 계획 185°C와 다름)"));
        QCOMPARE(d.start_request(), (ProgramStart{"CS", 185, true, 176}));
        // The picture is taken only when the environment variable names a directory; a normal run
        // never shows the dialog.
        if (const QByteArray dir = qgetenv("KT_SCREENSHOT_DIR"); !dir.isEmpty()) {
            d.allow_box->setChecked(true);
            d.show();
            QVERIFY(QTest::qWaitForWindowExposed(&d));
            d.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/ceroffee_start_dialog.png"));
        }
        // The dialog lets go of the link before the link stops, so the stop is not reported to it
        // as a lost connection.
        d.disconnect_link();
        QVERIFY(link.stop());
        QVERIFY(b.violations().empty());
    }
};

KT_TEST_CLASS(CeroffeeStartDialogTest)
KT_TEST_LABELS(CeroffeeStartDialogTest, peer)

#include "tst_ceroffee_start_dialog.moc"
