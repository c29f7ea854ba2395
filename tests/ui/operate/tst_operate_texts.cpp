// What the operate screen says agrees with itself in both languages: the first-crack hint in whole
// degrees, the simulator named once in the header, and one account of a CEROFFEE batch's remote control
// and drop in the header, the controls card and the drop line.

#include "core/i18n.h"
#include "operate_fixtures.h"
#include "support/test_main.h"

#include <QLabel>
#include <QPushButton>
#include <QCheckBox>
#include <QScopeGuard>
#include <QtTest>

using namespace kt;
using namespace kt::test;

class OperateTextsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { set_language(QStringLiteral("ko")); }
    void cleanup() { set_language(QStringLiteral("ko")); }

    // A reference moves the expected first crack off whole degrees; the hint still reads like every
    // other plan temperature.
    void first_crack_hint_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<double>("fc_bt");
        QTest::addColumn<QString>("hint");
        QTest::newRow("ko, from a reference") << "ko" << 196.309 << QString::fromUtf8("1차팝 예상 BT 196°C");
        QTest::newRow("ko, whole") << "ko" << 201.0 << QString::fromUtf8("1차팝 예상 BT 201°C");
        QTest::newRow("en, from a reference") << "en" << 196.309 << QString::fromUtf8("First crack expected at BT 196°C");
        QTest::newRow("en, rounds up") << "en" << 196.5001 << QString::fromUtf8("First crack expected at BT 197°C");
    }
    void first_crack_hint()
    {
        QFETCH(QString, language);
        QFETCH(double, fc_bt);
        QFETCH(QString, hint);
        set_language(language);
        SampleRig rig;
        rig.op->plan.fc_bt = fc_bt;
        rig.screen->refresh_events();
        QCOMPARE(rig.screen->fc_expected_hint->text(), hint);
    }

    // The batch line opens with the roaster's name; the speed badge beside it does not repeat it.
    void simulator_named_once_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<double>("speed");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("badge");
        QTest::newRow("ko, x20") << "ko" << 20.0 << QString::fromUtf8("시뮬레이터") << QString::fromUtf8("×20");
        QTest::newRow("en, x20") << "en" << 20.0 << QString::fromUtf8("Simulator") << QString::fromUtf8("×20");
        QTest::newRow("en, x0.5") << "en" << 0.5 << QString::fromUtf8("Simulator") << QString::fromUtf8("×0.5");
    }
    void simulator_named_once()
    {
        QFETCH(QString, language);
        QFETCH(double, speed);
        QFETCH(QString, name);
        QFETCH(QString, badge);
        set_language(language);
        ScreenRigOptions o;
        o.simulator_speed = speed;
        SampleRig rig(tested_simulator(speed), o);
        OperateScreen& s = *rig.screen;
        s.show();
        SampleRig::pump();
        QVERIFY(s.info->text().startsWith(name + QStringLiteral(" · ")));
        QVERIFY(!s.speed_badge->isHidden());
        QCOMPARE(s.speed_badge->text(), badge);
        const QString header = s.info->text() + QLatin1Char(' ') + s.speed_badge->text();
        QCOMPARE(header.count(name), 1);
    }

    // A CEROFFEE heat grant that cannot act yet, or no longer can after the drop, is one state: the header
    // badge says what the toggle says. The drop line says the roaster reports the drop that its button
    // marks as automatic.
    void ceroffee_state_said_once_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("state");   // "preheat", "charged", "dropped"
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("drop_line");
        const QString ko_drop = QString::fromUtf8("배출 자동 기록 · 로스터기 알림");
        const QString en_drop = QStringLiteral("Drop recorded automatically · reported by the roaster");
        QTest::newRow("ko, preheat") << "ko" << "preheat" << QString::fromUtf8("원격 제어 켜짐 · 투입 대기") << ko_drop;
        QTest::newRow("ko, charged") << "ko" << "charged" << QString::fromUtf8("원격 제어 켜짐 · 기기 조건 대기") << ko_drop;
        QTest::newRow("ko, dropped") << "ko" << "dropped" << QString::fromUtf8("원격 제어 켜짐 · 배출 후 읽기만") << ko_drop;
        QTest::newRow("en, charged") << "en" << "charged"
                                     << QStringLiteral("Remote control on · waiting for the roaster's conditions") << en_drop;
        QTest::newRow("en, dropped") << "en" << "dropped" << QStringLiteral("Remote control on · read only after the drop")
                                     << en_drop;
    }
    void ceroffee_state_said_once()
    {
        QFETCH(QString, language);
        QFETCH(QString, state);
        QFETCH(QString, caption);
        QFETCH(QString, drop_line);
        set_language(language);
        LinkRig rig("ceroffee", true);
        OperateScreen& s = *rig.screen;
        QVERIFY(rig.op->ceroffee());
        QVERIFY(rig.run(31.0));
        if (state != QLatin1String("preheat")) s._press(RoastEvent::CHARGE);
        s.remote_choices.at(Control::HEAT)->setChecked(true);
        s.remote_toggle->click();
        QVERIFY(rig.run(32.0));
        if (state == QLatin1String("dropped")) {
            rig.op->on_device_event(RoastEvent::DROP);
            QVERIFY(rig.run(33.0));
            s.refresh_controls();
            s.refresh_events();
            QVERIFY(rig.op->session.has_event(RoastEvent::DROP));
            // The drop button marks the roaster's drop as automatic, as the drop line says.
            const QString tip = s.event_buttons.at(RoastEvent::DROP)->toolTip();
            QVERIFY2(tip.contains(language == QLatin1String("en") ? QStringLiteral(" · auto") : QString::fromUtf8(" · 자동")),
                     qPrintable(tip));
        }
        QVERIFY(s.remote_toggle->isChecked());
        QCOMPARE(s.remote_toggle->text(), caption);
        QCOMPARE(s.permission_badge->text(), caption);
        QCOMPARE(s.drop_summary->text(), drop_line);
    }
};
KT_TEST_CLASS(OperateTextsTest)

#include "tst_operate_texts.moc"
