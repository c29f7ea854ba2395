// Strict network texts, UTC stamps and the two small editors (roast settings, manual units).

#include "setup_fixtures.h"
#include "support/test_main.h"

#include "core/clock.h"
#include "core/i18n.h"
#include "core/net_text.h"
#include "core/utc_time.h"
#include "ui/setup/manual_units.h"
#include "ui/setup/roast_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

// Qt Test runs each slot that has a matching _data slot once per table row, and QFETCH reads a
// column by its exact name and type.
class NetTextTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void ipv4_data()
    {
        // An accepted text has four decimal parts from 0 to 255 and nothing around them. A lone 0
        // is fine but 01 is refused.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::newRow("plain") << "192.168.1.10" << true;
        QTest::newRow("zeros") << "0.0.0.0" << true;
        QTest::newRow("top") << "255.255.255.255" << true;
        QTest::newRow("three parts") << "1.2.3" << false;
        QTest::newRow("leading zero") << "192.168.01.10" << false;
        QTest::newRow("256") << "1.2.3.256" << false;
        QTest::newRow("five parts") << "1.2.3.4.5" << false;
        QTest::newRow("blank") << " 1.2.3.4" << false;
        QTest::newRow("empty part") << "1..3.4" << false;
        QTest::newRow("trailing dot") << "1.2.3.4." << false;
        QTest::newRow("host name") << "roaster.local" << false;
        QTest::newRow("ipv6") << "::1" << false;
        QTest::newRow("sign") << "+1.2.3.4" << false;
        QTest::newRow("empty") << "" << false;
    }
    void ipv4()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QCOMPARE(is_ipv4(text.toStdString()), ok);
    }

    void url_data()
    {
        // Hosts come back in lower case and without the IPv6 brackets, and the fragment #top
        // belongs to neither path nor query. When the text has no path, the path is empty, not a
        // slash.
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port"); // -1: none
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("user");
        QTest::newRow("full") << "ws://10.0.0.5:8080/live?x=1%20y#top" << "10.0.0.5" << 8080 << "/live" << "x=1%20y" << "";
        QTest::newRow("no port") << "wss://Roaster.Local/a" << "roaster.local" << -1 << "/a" << "" << "";
        // The user part ends at the last @: u:p@w@ gives u:p@w, and the host starts after the
        // second @.
        QTest::newRow("user info") << "ws://u:p@w@1.2.3.4:81" << "1.2.3.4" << 81 << "" << "" << "u:p@w";
        QTest::newRow("ipv6") << "ws://[::1]:9000/" << "::1" << 9000 << "/" << "" << "";
    }
    void url()
    {
        QFETCH(QString, url);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QString, user);
        const auto parts = split_url(url.toStdString());
        QVERIFY(parts);
        QCOMPARE(QString::fromStdString(parts->hostname), host);
        // An absent port is an empty optional; value_or() maps it to -1, which no real port can
        // be.
        QCOMPARE(parts->port.value_or(-1), port);
        QCOMPARE(QString::fromStdString(parts->path), path);
        QCOMPARE(QString::fromStdString(parts->query), query); // never re-encoded
        QCOMPARE(QString::fromStdString(parts->userinfo), user);
    }

    void bad_urls()
    {
        // Each of these is refused as a whole, with no partial result: 99999 is above 65535, the
        // highest port, 8o has a letter in the number, and the last bracket is not closed.
        QVERIFY(!split_url("ws://host:99999/"));
        QVERIFY(!split_url("ws://host:8o/"));
        QVERIFY(!split_url("ws://[::1/"));
    }

    void utc_stamps()
    {
        QCOMPARE(utc_text(0.0), QStringLiteral("1970-01-01T00:00:00.000Z"));
        // Milliseconds are cut, not rounded: .1239 becomes .123, where rounding would give .124.
        QCOMPARE(utc_text(1781537854.1239), QStringLiteral("2026-06-15T15:37:34.123Z"));
        // utc_now() prints the clock's second argument, the wall time; the first, 5.0, leaves no
        // trace in the text.
        ManualClock clock(5.0, 1781537854.5);
        QCOMPARE(utc_now(clock), QStringLiteral("2026-06-15T15:37:34.500Z"));
    }
};
KT_TEST_CLASS(NetTextTest)

class RoastSettingsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_setup_hooks(); }

    void fresh_form()
    {
        RoastSettingsEditor f;
        QCOMPARE(f.mode->currentText(), QStringLiteral("자동 감지 + 버튼"));
        QCOMPARE(f.sensitivity->currentText(), QStringLiteral("보통 · \u221210°C/4s"));
        // The example moves the planned charge by the distance between threshold and reference:
        // 165 + (150 - 200) = 115.
        QCOMPARE(f.example->text(), QStringLiteral("계획 투입 165°C (중간 · 투입량 50%) → 마이야르 115°C"));
        const Json v = f.values();
        // Comparing the dumped text also pins the key order and the number form: 10 and 3 stay
        // integers, 196.0 stays a real number.
        QCOMPARE(QString::fromStdString(v.dump()),
                 QStringLiteral(R"({"auto_drop":true,"drop_sensitivity":10,"preheat_alarm_min":3,"fc_bt_c":196.0,"maillard_bt_c":150.0,"maillard_ref_charge_c":200.0})"));
    }

    void example_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<double>("charge");   // the loaded roaster's planned charge; 0: no roaster loaded
        QTest::addColumn<double>("maillard");
        QTest::addColumn<double>("reference");
        QTest::addColumn<QString>("text");
        // The rows follow charge + (maillard - reference), held within 60 to 260. Here 165 + 150.5
        // - 200 = 115.5, and the half degree is kept.
        QTest::newRow("half degree") << "ko" << 0.0 << 150.5 << 200.0 << "계획 투입 165°C (중간 · 투입량 50%) → 마이야르 115.5°C";
        // 165 + 80 - 260 = -15, raised to 60.
        QTest::newRow("floor 60") << "ko" << 0.0 << 80.0 << 260.0 << "계획 투입 165°C (중간 · 투입량 50%) → 마이야르 60°C";
        // 165 + 260 - 80 = 345, lowered to 260.
        QTest::newRow("ceiling 260") << "ko" << 0.0 << 260.0 << 80.0 << "계획 투입 165°C (중간 · 투입량 50%) → 마이야르 260°C";
        // The roaster's own plan, not a fixed charge: a roaster planned at 222 °C reads 222 and its threshold.
        QTest::newRow("roaster's charge") << "ko" << 222.0 << 150.0 << 200.0 << "계획 투입 222°C (중간 · 투입량 50%) → 마이야르 172°C";
        QTest::newRow("roaster's charge, English")
            << "en" << 222.0 << 150.0 << 200.0 << "Planned charge 222°C (medium · 50% load) → Maillard 172°C";
    }
    void example()
    {
        QFETCH(QString, language);
        QFETCH(double, charge);
        QFETCH(double, maillard);
        QFETCH(double, reference);
        QFETCH(QString, text);
        set_language(language);
        // The language is shared by the whole process, and a failing QCOMPARE returns early, so a
        // guard brings Korean back for the tests that follow.
        const auto restore = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        RoastSettingsEditor f;
        // With charge 0 nothing is loaded and the example uses 165. Loading comes before the two
        // setValue() calls, so the row's numbers are the last ones set.
        if (charge > 0) {
            ProfileData d = simulator_preset().data();
            d.baseline.charge_temp = charge;
            f.load(RoasterProfile::create(std::move(d)));
        }
        f.maillard_bt->setValue(maillard);
        f.maillard_ref_charge->setValue(reference);
        QCOMPARE(f.example->text(), text);
    }

    void charge_wait_tooltip_data()
    {
        QTest::addColumn<double>("band");   // 0: the fresh form, before any profile
        QTest::addColumn<QString>("ko");
        QTest::addColumn<QString>("en");
        QTest::newRow("class default") << 0.0 << QStringLiteral("투입 목표 ±3°C 도달 뒤 대기 시간입니다. 0분이면 알람을 끕니다.")
                                       << QStringLiteral("Waiting time after the charge target is reached within ±3°C. 0 minutes turns the alarm off.");
        QTest::newRow("roaster's own band") << 2.5 << QStringLiteral("투입 목표 ±2.5°C 도달 뒤 대기 시간입니다. 0분이면 알람을 끕니다.")
                                            << QStringLiteral("Waiting time after the charge target is reached within ±2.5°C. 0 minutes turns the alarm off.");
    }
    void charge_wait_tooltip()
    {
        QFETCH(double, band);
        QFETCH(QString, ko);
        QFETCH(QString, en);
        // The form is built after the language is set, so its tooltip is made in that language
        // from the start.
        for (const char* lang : {"ko", "en"}) {
            set_language(QString::fromLatin1(lang));
            RoastSettingsEditor f;
            if (band > 0) {
                // The band sits deep in the traits, so the whole traits object is taken, one value
                // is changed, and the object goes back as the snapshot.
                Json traits = simulator_preset().traits().to_dict();
                traits["preheat"]["ready_tolerance_c"]["value"] = band;
                f.load(RoasterProfile::from_dict(patched_profile(simulator_preset(), Json{{"traits_snapshot", traits}})));
            }
            QCOMPARE(f.alarm->toolTip(), QString::fromLatin1(lang) == "ko" ? ko : en);
        }
        set_language(QStringLiteral("ko"));
    }

    void load_button_only_keeps_sensitivity()
    {
        // 15 and 0 differ from the fresh form's 10 and 3, so the checks below see loaded values
        // and not defaults.
        const RoasterProfile p = RoasterProfile::from_dict(
            patched_profile(simulator_preset(), Json{{"auto_drop", false}, {"drop_sensitivity", 15.0}, {"preheat_alarm_min", 0}}));
        RoastSettingsEditor f;
        f.load(p);
        QCOMPARE(f.mode->currentText(), QStringLiteral("버튼만"));
        // Button-only mode disables the sensitivity box, yet values() still returns its number, so
        // a later switch back loses nothing.
        QVERIFY(!f.sensitivity->isEnabled());
        QVERIFY(f.values()["drop_sensitivity"] == Json(15));
        QVERIFY(f.values()["preheat_alarm_min"] == Json(0));
        // The spin box clamps 61 to its maximum of 60. The 0 loaded above is a valid value too and
        // turns the alarm off.
        f.alarm->setValue(61);
        QCOMPARE(f.alarm->value(), 60);
        f.mode->setCurrentIndex(0);
        QVERIFY(f.sensitivity->isEnabled());
    }
};
KT_TEST_CLASS(RoastSettingsTest)

class ManualUnitsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_setup_hooks(); }

    void only_hand_operated_rows()
    {
        ManualUnitsEditor e;
        QVERIFY(e.isHidden());
        e.load(manual_air_profile());
        QVERIFY(!e.isHidden());
        // Air is the one hand-operated control of this profile, so the heat row stays hidden and
        // values() has a single entry.
        QCOMPARE(e.active(), (std::set<Control>{Control::AIR}));
        QVERIFY(e.row(Control::HEAT).widget->isHidden());
        QVERIFY(!e.row(Control::AIR).widget->isHidden());
        const auto v = e.values();
        QCOMPARE(v.size(), std::size_t(1));
        QCOMPARE(v.at("air").unit, QStringLiteral("Pa"));
        QCOMPARE(v.at("air").raw_min, std::optional<double>(10.0));
        QCOMPARE(v.at("air").raw_max, std::optional<double>(90.0));
        // The same editor takes a second profile: its load must drop the row and values of the
        // first, not add to them.
        e.load(simulator_preset());
        QVERIFY(e.isHidden());
        QVERIFY(e.values().empty());
    }

    void unit_change_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<bool>("range");
        QTest::addColumn<int>("decimals");
        // Of these units, % alone switches the range on, and mmH₂O alone uses a decimal.
        QTest::newRow("percent") << "%" << true << 0;
        QTest::newRow("hertz") << "Hz" << false << 0;
        QTest::newRow("mmH2O") << "mmH₂O" << false << 1;
        QTest::newRow("step") << "단계" << false << 0;
    }
    void unit_change()
    {
        QFETCH(QString, unit);
        QFETCH(bool, range);
        QFETCH(int, decimals);
        ManualUnitsEditor e;
        e.load(manual_air_profile());
        auto& row = e.row(Control::AIR);
        // Starting from RPM with a minimum of 7 makes each row a real change of unit and makes the
        // return to 0 visible.
        row.unit->setCurrentIndex(row.unit->findData(QStringLiteral("RPM")));
        row.minimum->setValue(7);
        // Created after the setup, the spy counts the unit change alone. That change touches
        // several widgets of the row, yet changed() must be sent once.
        QSignalSpy spy(&e, &ManualUnitsEditor::changed);
        row.unit->setCurrentIndex(row.unit->findData(unit));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(row.range->isChecked(), range);
        QCOMPARE(row.minimum->decimals(), decimals);
        QCOMPARE(row.minimum->value(), 0.0);
        QCOMPARE(row.maximum->value(), 100.0);
        const ManualControlUnit v = e.values().at("air");
        QCOMPARE(v.unit, unit); // the stored word, never its translation
        // With the range off, the bounds are absent from the values although the spin boxes still
        // show 0 and 100.
        QCOMPARE(v.raw_min.has_value(), range);
    }

    void equal_bounds_refused()
    {
        ManualUnitsEditor e;
        e.load(manual_air_profile());
        // The profile's minimum is 10, so this leaves no span between the bounds, and values()
        // throws instead of returning them.
        e.row(Control::AIR).maximum->setValue(10);
        try {
            (void)e.values();
            QFAIL("equal bounds passed");
        } catch (const ProfileError& err) {
            QCOMPARE(err.message(), QStringLiteral("기기 표시 최대는 최소보다 커야 합니다"));
        }
    }

    void default_unit_for_unstored()
    {
        Json d = manual_air_profile().to_dict();
        // Air is still hand-operated but has no stored unit, so its row falls back to % with a
        // maximum of 100.
        d["manual_control_units"] = Json::object();
        ManualUnitsEditor e;
        e.load(RoasterProfile::from_dict(d));
        const ManualControlUnit v = e.values().at("air");
        QCOMPARE(v.unit, QStringLiteral("%"));
        QCOMPARE(v.raw_max, std::optional<double>(100.0));
    }
};
// Classes with Q_OBJECT in a .cpp need the .moc include that follows; without it the link fails.
KT_TEST_CLASS(ManualUnitsTest)

#include "tst_setup_texts.moc"
