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
        if (state != QLatin1String("preheat")) probe(s).press(RoastEvent::CHARGE);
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

    // Each line says what its numbers are: the preheat heat tooltip gives the preheat recommendation once
    // (not the plan's value for after charge), the line of the next queued batch says how far BT has to go,
    // the preheat line says why it has no time, and the RoR legend names a dotted reference only with one.
    void lines_say_what_their_numbers_are_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("shown");     // contained
        QTest::addColumn<QString>("absent");    // not contained
        QTest::newRow("ko, preheat heat tooltip") << "ko" << "heat tooltip" << QString::fromUtf8("예열 권장 ") << QString::fromUtf8("요청");
        QTest::newRow("en, preheat heat tooltip") << "en" << "heat tooltip" << "Preheat recommendation " << "asked";
        QTest::newRow("ko, granted preheat heat tooltip") << "ko" << "granted heat tooltip" << QString::fromUtf8("예열 권장 ") << QString::fromUtf8("요청");
        QTest::newRow("en, granted preheat heat tooltip") << "en" << "granted heat tooltip" << "Preheat recommendation " << "asked";
        QTest::newRow("ko, next batch") << "ko" << "next batch" << QString::fromUtf8("현재 BT 180°C · 42°C 남음") << "-42";
        QTest::newRow("en, next batch") << "en" << "next batch" << "BT now 180°C · 42°C to go" << "-42";
        QTest::newRow("ko, preheat without estimate") << "ko" << "preheat line" << QString::fromUtf8("도달 시간 예측 없음") << QString::fromUtf8("까지 —");
        QTest::newRow("en, preheat without estimate") << "en" << "preheat line" << "no time estimate" << QString::fromUtf8("°C —");
        QTest::newRow("ko, RoR legend without reference") << "ko" << "ror legend" << "RoR" << QString::fromUtf8("점선");
        QTest::newRow("en, RoR legend without reference") << "en" << "ror legend" << "RoR" << "dotted";
    }
    void lines_say_what_their_numbers_are()
    {
        QFETCH(QString, language);
        QFETCH(QString, place);
        QFETCH(QString, shown);
        QFETCH(QString, absent);
        set_language(language);
        if (place == QLatin1String("granted heat tooltip")) {
            // Heat granted on this connection before charge: the roaster holds a known heat, the preheat asks.
            LinkRig link("modbus", true);
            QVERIFY(link.run(10.0));
            link.op->record_physical(Control::HEAT, 50.0);
            link.screen->remote_choices.at(Control::HEAT)->setChecked(true);
            link.screen->remote_toggle->click();
            QVERIFY(link.run(12.0));
            link.screen->refresh_controls();
            const QString tip = link.screen->ctl_rows.at(Control::HEAT)->toolTip();
            QVERIFY2(tip.contains(shown) && !tip.contains(absent), qPrintable(tip));
            return;
        }
        SampleRig rig;
        OperateScreen& s = *rig.screen;
        QString text;
        if (place == QLatin1String("heat tooltip")) {
            rig.run_to(10.0);
            s.refresh_controls();
            text = s.ctl_rows.at(Control::HEAT)->toolTip();
        } else if (place == QLatin1String("preheat line")) {
            rig.feed(0.0, 120.0);   // one reading: no rise yet to estimate from
            s.refresh_live();
            text = s.next_line->text();
        } else if (place == QLatin1String("next batch")) {
            rig.run_charged(600.0);
            probe(s).press(RoastEvent::DROP);
            SampleRig::pump();
            rig.feed(605.0, 180.0);
            s.set_post_drop_next(5, 222.0);
            text = s.next_line->text();
        } else {
            QVERIFY(!rig.op->reference);
            for (QLabel* l : s.legend_items)
                if (l->text().contains(QStringLiteral("RoR"))) text = l->text();
        }
        QVERIFY2(text.contains(shown), qPrintable(text));
        QVERIFY2(!text.contains(absent), qPrintable(text));
    }
};
KT_TEST_CLASS(OperateTextsTest)

#include "tst_operate_texts.moc"
