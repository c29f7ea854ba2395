/*
 * Exercises RoasterProfile from raw JSON to finished object: the validation rules with their exact
 * messages, connection status and fingerprint, derived traits and conversions, the filtered
 * settings snapshot, and handing profiles between threads. Most tests lay a small patch over a
 * valid base profile with make_profile, or edit its ProfileData and call create or validate, then
 * compare a value or an error text. Rules that live outside the profile come in as ProfileHooks,
 * which are shared state, so tests set or clear them in init() or swap them for one block with a
 * HookScope.
 */
#include "roaster_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "roasters/field_settings.h"
#include "roasters/roaster_profile.h"

#include <QRandomGenerator>
#include <QtTest/QTest>

#include <atomic>
#include <cmath>
#include <thread>

using namespace kt;
using kt::test::profile_error;
using kt::test::make_profile;

namespace {

using kt::test::HookScope;
using kt::test::stand_in_hooks;

} // namespace

class ProfileValidationTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls init before and cleanup after each test function, and around each data row, so
    // hooks installed here do not carry over into the next test class.
    void init() { set_profile_hooks(stand_in_hooks()); }
    void cleanup() { set_profile_hooks({}); }

    void base_profile_is_valid() {
        RoasterProfile p = make_profile();
        QCOMPARE(p.id(), std::string("test-roaster"));
        // The base profile has an endpoint but no fingerprint of a passed connection test, hence
        // the status for "not tested yet".
        QCOMPARE(p.connection_status(), QStringLiteral("연결 시험 전"));
    }

    // Where a row name opens with a number, it is the rule being broken. Validation stops at the
    // first fault it finds, so a patch must break just the rule it is meant for, or the message of
    // an earlier one comes out instead.
    void rules_data() {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("message");
        auto row = [](const char* name, const char* patch, const char* message) {
            QTest::newRow(name) << QString::fromUtf8(patch) << QString::fromUtf8(message);
        };
        row("1 machine id", R"({"cloud_machine_id": "ABCDEF0123456789ABCDEF0123456789"})", "클라우드 장비 ID 형식이 잘못됐습니다");
        row("1 machine id type", R"({"cloud_machine_id": 12})", "클라우드 장비 ID 형식이 잘못됐습니다");
        row("2 offset signal", R"({"sensor_offsets": {"DRUM_TEMP": 1.0}})", "센서 보정은 BT·ET만 허용합니다");
        row("2 offsets type", R"({"sensor_offsets": [1]})", "센서 보정은 BT·ET만 허용합니다");
        // A boolean is not taken as 0 or 1. It gets a message of its own, while the text "1"
        // further down is reported together with its value.
        row("3 offset boolean", R"({"sensor_offsets": {"BT": true}})", "센서 보정은 숫자여야 합니다");
        row("3 offset range", R"({"sensor_offsets": {"ET": 25}})", "ET 센서 보정은 -20–20 범위여야 합니다: 25");
        // {value!r} of a list or object is Python's literal form, as Python prints it.
        row("3 offset list", R"({"sensor_offsets": {"BT": [1, null, true, "x"]}})", "BT 센서 보정 값이 숫자가 아닙니다: [1, None, True, 'x']");
        row("3 offset object", R"({"sensor_offsets": {"BT": {"a": 1.0}}})", "BT 센서 보정 값이 숫자가 아닙니다: {'a': 1.0}");
        row("3 offset text", R"({"sensor_offsets": {"BT": "1"}})", "BT 센서 보정 값이 숫자가 아닙니다: '1'");
        row("4 connection overrides", R"({"connection_overrides": []})", "연결 override는 객체여야 합니다");
        row("6 field defaults", R"({"field_defaults": [1]})", "현장 override는 객체여야 합니다");
        row("6 field overrides", R"({"field_overrides": "x"})", "현장 override는 객체여야 합니다");
        // Overrides are judged against the site defaults, so overrides without field_defaults are
        // refused outright, even when the values themselves are sensible.
        row("7 overrides without defaults", R"({"field_overrides": {"sampling_interval": 2.0}})", "현장 override의 기종 기본값이 없습니다");
        row("11 manual unit control", R"({"manual_control_units": {"damper": {"unit": "%"}}})", "기기 표시 단위의 제어 이름이 잘못됐습니다");
        row("12 manual unit word", R"({"manual_control_units": {"air": {"unit": "bar"}}})", "지원하지 않는 기기 표시 단위입니다");
        // The key counts even when its value is null: raw_min is there without raw_max, so the
        // pair is judged incomplete.
        row("12 manual unit one bound", R"({"manual_control_units": {"air": {"unit": "Hz", "raw_min": null}}})", "기기 표시 범위는 최소·최대를 함께 입력하세요");
        row("12 manual unit order", R"({"manual_control_units": {"air": {"unit": "Hz", "raw_min": 10, "raw_max": 5}}})", "기기 표시 최대는 최소보다 커야 합니다");
        // raw_max is absent here as well, but the text that is not a number is reported before the
        // incomplete pair.
        row("12 manual unit number", R"({"manual_control_units": {"air": {"unit": "Pa", "raw_min": "x"}}})", "기기 표시 최소 값이 숫자가 아닙니다: 'x'");
        row("13 catalog id", R"({"catalog_id": "Giesen"})", "catalog_id 형식이 잘못됐습니다");
        // The JSON type decides, not the value: 1.0 is refused although it equals 1, and so is
        // true in the next row.
        row("14 revision real", R"({"catalog_id": "giesen-w1a", "catalog_revision": 1.0})", "catalog_revision은 양의 정수여야 합니다");
        row("14 revision boolean", R"({"catalog_id": "giesen-w1a", "catalog_revision": true})", "catalog_revision은 양의 정수여야 합니다");
        row("14 revision zero", R"({"catalog_id": "giesen-w1a", "catalog_revision": 0})", "catalog_revision은 양의 정수여야 합니다");
        row("15 capability word", R"({"control_capabilities": {"heat": "manual"}})", "제어 능력 값이 잘못됐습니다");
        row("15 capability control", R"({"control_capabilities": {"damper": "unavailable"}})", "제어 능력 값이 잘못됐습니다");
        // The word itself is allowed, but the base profile has no control entry for air, so there
        // is no command the app could send.
        row("16 app write without spec", R"({"control_capabilities": {"air": "app_write"}})", "air 앱 제어 명령이 없습니다");
        row("17 id", R"({"id": "Bad Id"})", "id는 영문 소문자·숫자·-·_만 씁니다: 'Bad Id'");
        // The characters are all allowed ones, so length alone is at fault here.
        row("17 id too long", R"({"id": "a12345678901234567890123456789012345678901234567890123456789012345"})",
            "id는 영문 소문자·숫자·-·_만 씁니다: 'a12345678901234567890123456789012345678901234567890123456789012345'");
        // Blanks do not count as a name: three spaces are treated like an empty text.
        row("18 name", R"({"name": "   "})", "이름이 비었습니다");
        row("19 max load", R"({"max_load_g": 0})", "최대 투입량(g)은 1–1e+06 범위여야 합니다: 0");
        // The message prints short numbers, so 1000001 comes out as 1e+06, the same text as the
        // limit it exceeds.
        row("19 max load high", R"({"max_load_g": 1000001})", "최대 투입량(g)은 1–1e+06 범위여야 합니다: 1e+06");
        row("20 driver", R"({"connection": {"driver": "bluetooth"}})", "지원하지 않는 드라이버: bluetooth");
        row("21 no BT", R"({"connection": {"channels": [{"signal": "ET"}]}})", "BT 채널이 없습니다");
        row("22 two BT", R"({"connection": {"channels": [{"signal": "BT"}, {"signal": "BT"}]}})", "같은 신호에 채널이 두 개 있습니다");
        // JSON has no NaN or infinity, so they arrive as text. Channel numbers given as text are
        // converted first and then checked for being finite, which is why the message shows nan
        // without quotes.
        row("23 scale nan", R"({"connection": {"channels": [{"signal": "BT", "scale": "nan"}]}})", "BT 채널 배율 값이 숫자가 아닙니다: nan");
        row("23 offset inf", R"({"connection": {"channels": [{"signal": "BT", "offset": "-inf"}]}})", "BT 채널 오프셋 값이 숫자가 아닙니다: -inf");
        // A zero scale would give the same result for any raw reading, so the channel would
        // measure nothing.
        row("23 scale zero", R"({"connection": {"channels": [{"signal": "BT", "scale": 0}]}})", "BT 채널 배율이 0입니다");
        row("24 two heat", R"({"connection": {"controls": [{"control": "heat"}, {"control": "heat"}]}})", "같은 제어가 두 번 있습니다");
        row("25 raw max", R"({"connection": {"controls": [{"control": "heat", "raw_max": "inf"}]}})", "heat 제어 최대 값이 숫자가 아닙니다: inf");
        // With raw_min equal to raw_max there is no span to spread 0 to 100 percent over.
        row("25 zero span", R"({"connection": {"controls": [{"control": "air", "raw_min": 5, "raw_max": 5}]}})", "air 제어 범위가 0입니다");
        row("25 step", R"({"connection": {"controls": [{"control": "heat", "step_pct": 0.05}]}})", "heat 조작 단위(%)은 0.1–100 범위여야 합니다: 0.05");
        row("26 baseline", R"({"baseline": {"heat": 120}})", "기준 heat(%)은 0–100 범위여야 합니다: 120");
        row("26 baseline text", R"({"baseline": {"drum": "50"}})", "기준 drum(%) 값이 숫자가 아닙니다: '50'");
        row("26 baseline boolean", R"({"baseline": {"air": true}})", "기준 air(%) 값이 숫자가 아닙니다: True");
        row("27 charge", R"({"baseline": {"charge_temp": 50}})", "기준 투입 온도(°C)은 80–300 범위여야 합니다: 50");
        row("28 coefficient", R"({"coefficients": {"air": -101}})", "보정 계수 air(%p)은 -100–100 범위여야 합니다: -101");
        // The charge temperature coefficient has the same -100 to 100 limits as the others,
        // although it counts in degrees and not in percentage points.
        row("29 coefficient charge", R"({"coefficients": {"charge_temp": 150.5}})", "보정 계수 투입 온도(°C)은 -100–100 범위여야 합니다: 150.5");
        row("30 wait", R"({"inter_batch_wait_s": 3601})", "최소 다음 배치 대기는 0초–60분이어야 합니다");
        row("31 auto drop", R"({"auto_drop": 1})", "배출 감지 모드는 참/거짓이어야 합니다");
        // The sensitivity is a choice of 6, 10 or 15, not a range, so 8 is refused although it
        // lies between two allowed values.
        row("32 sensitivity", R"({"drop_sensitivity": 8})", "배출 감도는 6·10·15°C/4s이어야 합니다");
        row("32 sensitivity boolean", R"({"drop_sensitivity": true})", "배출 감도는 6·10·15°C/4s이어야 합니다");
        // Whole minutes must be JSON integers; 3.0 is refused for its type while 61 below is
        // refused for its size.
        row("33 alarm real", R"({"preheat_alarm_min": 3.0})", "투입 대기 알람은 0–60분 정수여야 합니다");
        row("33 alarm range", R"({"preheat_alarm_min": 61})", "투입 대기 알람은 0–60분 정수여야 합니다");
        row("34 first crack", R"({"fc_bt_c": 250})", "1차팝 예상 온도(°C)은 150–240 범위여야 합니다: 250");
        row("35 maillard", R"({"maillard_bt_c": 70})", "마이야르 온도(°C)은 80–260 범위여야 합니다: 70");
        row("36 maillard reference", R"({"maillard_ref_charge_c": 270})", "마이야르 기준 투입 온도(°C)은 80–260 범위여야 합니다: 270");
        // The simulator's own parameters are judged with the profile, not when a batch starts.
        row("simulator ambient", R"({"connection": {"driver": "simulator", "params": {"ambient_c": 5000}}})", "시뮬레이터 설정 ambient_c 값이 잘못됐습니다: 5000");
        row("simulator noise", R"({"connection": {"driver": "simulator", "params": {"noise": -0.5}}})", "시뮬레이터 설정 noise 값이 잘못됐습니다: -0.5");
        row("simulator speed", R"({"connection": {"driver": "simulator", "params": {"speed": 0}}})", "시뮬레이터 설정 speed 값이 잘못됐습니다: 0");
        // Simulator messages print the value as Python would, so 1e9 reads 1000000000.0, unlike
        // the short 1e+06 form of the range messages.
        row("simulator load", R"({"connection": {"driver": "simulator", "params": {"max_load_g": 1e9}}})", "시뮬레이터 설정 max_load_g 값이 잘못됐습니다: 1000000000.0");
        row("simulator burner text", R"({"connection": {"driver": "simulator", "params": {"burner_max_kw": "6"}}})", "시뮬레이터 설정 burner_max_kw 값이 잘못됐습니다: '6'");
        row("simulator seed", R"({"connection": {"driver": "simulator", "params": {"seed": -3}}})", "시뮬레이터 설정 seed 값이 잘못됐습니다: -3");
        row("simulator seed boolean", R"({"connection": {"driver": "simulator", "params": {"seed": true}}})", "시뮬레이터 설정 seed 값이 잘못됐습니다: True");
        row("37 sampling", R"({"sampling_interval": 0.2})", "샘플 간격(초)은 0.5–5 범위여야 합니다: 0.2");
        // An empty traits snapshot sets no limits of its own, so the range stays 0.5 to 5. A
        // snapshot with a higher minimum changes the message, as
        // site_sampling_below_the_traits_minimum shows.
        row("37 sampling traits", R"({"sampling_interval": 6, "traits_snapshot": {}})", "샘플 간격(초)은 0.5–5 범위여야 합니다: 6");
    }
    void rules() {
        QFETCH(QString, patch);
        QFETCH(QString, message);
        // The patch is parsed outside the profile_error call, so a typing slip in a row's JSON
        // cannot pass for a refusal by a rule.
        Json p = json_parse(u8(patch));
        QCOMPARE(profile_error([&] { (void)make_profile(p); }), message);
    }

    // Values that no JSON text can hold.
    void non_finite_members() {
        ProfileData d = make_profile().data();
        d.connection_overrides = Json{{"scale", std::nan("")}};
        QCOMPARE(profile_error([&] { RoasterProfile::validate(d); }), QStringLiteral("연결 override JSON 오류"));
        // Start again from a fresh copy: the NaN left in connection_overrides would be reported
        // again and hide the next case. The same holds for the infinite timeout further down.
        d = make_profile().data();
        d.connection.params["timeout"] = std::numeric_limits<double>::infinity();
        QCOMPARE(profile_error([&] { RoasterProfile::validate(d); }),
                 QStringLiteral("연결 설정은 유한한 숫자를 포함한 JSON이어야 합니다"));
        d = make_profile().data();
        d.max_load_g = std::nan("");
        // create applies the same checks as validate, so a profile with a NaN load cannot be built
        // either.
        QCOMPARE(profile_error([&] { (void)RoasterProfile::create(d); }),
                 QStringLiteral("최대 투입량(g) 값이 숫자가 아닙니다: nan"));
    }

    void trait_fault_becomes_profile_error() {
        ProfileData d = make_profile().data();
        // A traits entry has to be an object with value and source; the bare 1 breaks that. The
        // fault found in the traits comes out of validate like any broken profile rule, with the
        // offending key at the end.
        d.traits_snapshot = Json{{"sampling", 1}};
        QCOMPARE(profile_error([&] { RoasterProfile::validate(d); }),
                 QStringLiteral("특성은 value/source 구조여야 합니다: sampling"));
    }

    void english_display_text() {
        set_language(QStringLiteral("en"), kt::test::data_root() / "i18n" / "en.json");
        // Both stay empty if nothing is thrown, and the comparisons below then fail.
        QString max_load, unknown;
        try {
            (void)make_profile(Json{{"max_load_g", 0}});
        } catch (const ProfileError& e) {
            max_load = e.display_text();
        }
        try {
            (void)make_profile(Json{{"name", ""}});
        } catch (const ProfileError& e) {
            unknown = e.display_text();
        }
        // The language is shared by the whole process, so it goes back to Korean before the first
        // check. A failing QCOMPARE returns at once and would otherwise leave the later tests
        // comparing Korean messages with English ones.
        set_language(QStringLiteral("ko"));
        // The translation is a sentence with gaps: the field name is translated, while the limits
        // and the value are filled in as in the Korean message.
        QCOMPARE(max_load, QStringLiteral("Maximum load (g) must be within 1–1e+06: 0"));
        QCOMPARE(unknown, QStringLiteral("The name is empty"));
        // A message without a translation has a general sentence to fall back on, one for each
        // error type. It is English even though the language is Korean again by now.
        QCOMPARE(ProfileError(QStringLiteral("번역 없는 문장")).fallback(), QStringLiteral("Invalid roaster profile settings."));
        QCOMPARE(TraitError(QStringLiteral("번역 없는 문장")).fallback(), QStringLiteral("Invalid roaster traits."));
    }

    void site_rules_through_hooks() {
        ProfileData d = make_profile().data();
        d.field_defaults = Json{{"connection", connection_dict(d.connection)}, {"sampling_interval", 1.0}};
        d.field_overrides = Json{{"params.host", "127.0.0.1"}};
        // Declared before the scope, because the hook writes to it by reference and must not
        // outlive it.
        Json seen;
        HookScope scope(ProfileHooks{
            .override_values = [&](const Json& defaults, const Json& conn, double interval) -> Json {
                // Stands for defaults that lack a needed key: validate has to catch this foreign
                // exception and report it as malformed site defaults.
                if (!defaults.contains("sampling_interval")) throw std::out_of_range("sampling_interval");
                seen = Json{{"interval", interval}, {"driver", conn["driver"]}};
                return Json{{"params.host", "127.0.0.1"}};
            },
            .validate_connection = [](const ConnectionConfig& c, bool allow_missing_host) {
                // The first validate call passes, which shows that it asks for the connection
                // check with a missing host allowed.
                if (!allow_missing_host) throw ProfileError(QStringLiteral("host required"));
                // Port 503 is merely the trigger for a refusal in this test; a connection without
                // a port reads as 0 and passes.
                if (c.params.value("port", 0) == 503) throw ProfileError(QStringLiteral("Port: 1–65535 정수 범위가 아닙니다"));
            }});
        RoasterProfile::validate(d);
        // The hook was given the profile's own interval and connection, not those stored in the
        // defaults.
        KT_COMPARE_JSON(seen, (Json{{"interval", 1.0}, {"driver", "modbus"}}));
        ProfileData other = d;
        other.field_overrides = Json{{"params.host", "10.0.0.2"}};
        QCOMPARE(profile_error([&] { RoasterProfile::validate(other); }), QStringLiteral("현장 override와 실제 연결 사양이 다릅니다"));
        other = d;
        other.field_defaults.erase("sampling_interval");
        QCOMPARE(profile_error([&] { RoasterProfile::validate(other); }), QStringLiteral("현장 기본값 형식 오류"));
        other = d;
        // The key is present, so the hook above does not throw; the refusal of the NaN comes from
        // validate itself.
        other.field_defaults["sampling_interval"] = std::nan("");
        QCOMPARE(profile_error([&] { RoasterProfile::validate(other); }), QStringLiteral("현장 기본값 형식 오류"));
        other = d;
        other.connection.params["port"] = 503;
        // A ProfileError thrown by a hook reaches the caller with its own text, whereas the
        // out_of_range above is replaced by the general message about the defaults.
        QCOMPARE(profile_error([&] { RoasterProfile::validate(other); }), QStringLiteral("Port: 1–65535 정수 범위가 아닙니다"));
    }
};
KT_TEST_CLASS(ProfileValidationTest)

// Validation never passes for want of the code that would judge it.
class MissingHooksTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Clears whatever is installed, so each test starts with no hooks. The tests that need some
    // put them in a HookScope, and no cleanup is required.
    void init() { set_profile_hooks({}); }

    void plain_profiles_need_no_hooks() {
        QCOMPARE(make_profile().connection_status(), QStringLiteral("연결 시험 전"));
        // Without a catalog_id the answer is false straight away, and no lookup is needed. With
        // one, listed() throws when the lookup is not installed.
        QVERIFY(!make_profile().listed());
        (void)make_profile(json_parse(R"({"connection": {"driver": "simulator", "params": {"ambient_c": 30.0, "noise": 0.5}}})"));
    }

    void site_rules_refuse_without_their_hooks() {
        ProfileData d = make_profile().data();
        d.field_defaults = Json{{"connection", connection_dict(d.connection)}, {"sampling_interval", 1.0}};
        d.field_overrides = Json{{"params.anything", 1}, {"controls.heat.raw_max", 9999}};
        QCOMPARE(profile_error([&] { RoasterProfile::validate(d); }), QStringLiteral("현장 기본값 형식 오류"));
        // Empty overrides do not get past the rule: field_defaults alone are enough to require the
        // hook.
        d.field_overrides = Json::object();
        QCOMPARE(profile_error([&] { RoasterProfile::validate(d); }), QStringLiteral("현장 기본값 형식 오류"));
        // With the override rules but no connection check, rule 10 still refuses.
        ProfileHooks half = stand_in_hooks();
        // d still holds its defaults and empty overrides, so the override rule now passes and
        // validation gets as far as the connection check.
        half.validate_connection = nullptr;
        HookScope scope(std::move(half));
        QCOMPARE(profile_error([&] { RoasterProfile::validate(d); }), QStringLiteral("연결 설정 검사가 설치되지 않았습니다"));
    }

    void catalog_profiles_fail_loudly() {
        QCOMPARE(profile_error([&] { (void)make_profile(Json{{"catalog_id", "giesen-w1a"}}); }),
                 QStringLiteral("카탈로그 조회가 설치되지 않았습니다: giesen-w1a"));
        // Kept outside the block so that the profile outlives the hooks it was built with, and
        // listed() is then asked after they are gone.
        std::optional<RoasterProfile> made;
        {
            HookScope scope(stand_in_hooks());
            made = make_profile(Json{{"catalog_id", "giesen-w1a"}});
        }
        // Read as "not listed" would hide the model from every list: refuse instead.
        QCOMPARE(profile_error([&] { (void)made->listed(); }), QStringLiteral("카탈로그 조회가 설치되지 않았습니다: giesen-w1a"));
    }
};
KT_TEST_CLASS(MissingHooksTest)

class ConnectionStatusTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { set_profile_hooks(stand_in_hooks()); }
    void cleanup() { set_profile_hooks({}); }

    // Which parameter counts as the endpoint depends on the driver, and for modbus on the mode
    // too: a port for serial lines, a host for network ones, a url for websocket. Blank text and
    // null count as no endpoint.
    void endpoint_data() {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<bool>("has_info");
        auto row = [](const char* name, const char* conn, bool info) { QTest::newRow(name) << QString::fromUtf8(conn) << info; };
        row("serial port", R"({"driver": "serial", "params": {"port": "/dev/ttyUSB0"}})", true);
        row("serial blank port", R"({"driver": "serial", "params": {"port": "  "}})", false);
        row("serial null port", R"({"driver": "serial", "params": {"port": null}})", false);
        row("serial no params", R"({"driver": "serial"})", false);
        row("modbus rtu port", R"({"driver": "modbus", "params": {"mode": "rtu", "port": "COM3", "host": ""}})", true);
        // ascii runs over a serial line like rtu, so a host does not help when the port is
        // missing.
        row("modbus ascii host only", R"({"driver": "modbus", "params": {"mode": "ascii", "host": "127.0.0.1"}})", false);
        row("modbus tcp host", R"({"driver": "modbus", "params": {"mode": "tcp", "host": "127.0.0.1"}})", true);
        row("modbus tcp blank", R"({"driver": "modbus", "params": {"host": " "}})", false);
        row("s7 host", R"({"driver": "s7", "params": {"host": "127.0.0.1"}})", true);
        // A port number alone leads nowhere; this driver needs the host.
        row("ceroffee no host", R"({"driver": "ceroffee", "params": {"port": 2500}})", false);
        // (no "//" inside raw strings: moc reads it as a comment)
        row("websocket url", "{\"driver\": \"websocket\", \"params\": {\"url\": \"ws://127.0.0.1:9000/ws\"}}", true);
        // Without a scheme and slashes, URL syntax reads "localhost" as the scheme, so no host is
        // found.
        row("websocket no host", R"({"driver": "websocket", "params": {"url": "localhost:9000"}})", false);
        // The bracket of the IPv6 address is never closed. Text that is no valid URL has to give
        // false, not an exception.
        row("websocket garbage", "{\"driver\": \"websocket\", \"params\": {\"url\": \"ws://[::1\"}}", false);
        // This driver and the next need no endpoint, so they count as connected even without
        // parameters.
        row("simulator", R"({"driver": "simulator"})", true);
        row("phidgets", R"({"driver": "phidgets"})", true);
    }
    void endpoint() {
        QFETCH(QString, connection);
        QFETCH(bool, has_info);
        Json c = json_parse(u8(connection));
        // A profile without a BT channel is refused, so one is added to each row; otherwise the
        // rows would fail before the endpoint is looked at.
        c["channels"] = json_parse(R"([{"signal": "BT"}])");
        Json input = kt::test::base_profile_json();
        input["connection"] = c; // whole, not merged with the base connection
        RoasterProfile p = RoasterProfile::from_dict(input);
        QCOMPARE(has_connection_info(p.connection()), has_info);
        // Rows with an endpoint are not checked here, since their status also depends on whether
        // the connection was tested.
        if (!has_info) QCOMPARE(p.connection_status(), QStringLiteral("연결 정보 없음"));
    }

    void tested_until_the_connection_changes() {
        RoasterProfile untested = make_profile();
        ProfileData d = untested.data();
        // A connection counts as tested when the stored fingerprint equals the one computed now.
        // Storing it does not alter the computed one, which covers the connection alone.
        d.connection_tested_fingerprint = untested.fingerprint();
        RoasterProfile tested = RoasterProfile::create(d);
        QCOMPARE(tested.connection_status(), QStringLiteral("연결 확인됨"));
        QVERIFY(tested.connection_tested());
        // The scale belongs to the connection, so the fingerprint changes and the stored one no
        // longer matches. Nothing has to clear the stored value.
        d.connection.channels[0].scale = 0.1;
        QCOMPARE(RoasterProfile::create(d).connection_status(), QStringLiteral("연결 시험 전"));
        // Going back to the tested data undoes the scale, so the emptied host is the one
        // difference left.
        d = tested.data();
        d.connection.params["host"] = "";
        QCOMPARE(RoasterProfile::create(d).connection_status(), QStringLiteral("연결 정보 없음"));
    }

    void fingerprint_matches_python() {
        // The values are ones that number and text writers tend to print differently: 0.1, 1e-05,
        // 1e16, null, a nested list and Korean text. One differing character would change the
        // hash.
        RoasterProfile p = make_profile(json_parse(R"({"connection": {
            "params": {"host": "127.0.0.1", "timeout": 0.1, "unit": 1e-05, "big": 1e16, "mode": "tcp", "z": [1, 2.5, null, true]},
            "channels": [{"signal": "BT", "address": {"register": 1, "format": "float32"}, "scale": 0.1, "label": "원두 온도"},
                         {"signal": "ET", "unit": "F"}]}})"));
        ProfileData d = p.data();
        // Adds a quote, a backslash and a tab, which have to be escaped in the same way as Python
        // does, while the Korean letters stay as plain UTF-8.
        d.connection.channels[0].label = QStringLiteral("원두 \"BT\" \\ 온도\t");
        p = RoasterProfile::create(d);
        // Python reads the connection as JSON and writes it again with sorted keys and its default
        // separators, then hashes the UTF-8 bytes. The C++ fingerprint has to be built from
        // exactly that text.
        const std::string script =
            "import sys, json, hashlib\n"
            "conn = json.loads(sys.stdin.read())\n"
            "text = json.dumps(conn, sort_keys=True, ensure_ascii=False, allow_nan=False)\n"
            "print(hashlib.sha256(text.encode('utf-8')).hexdigest())\n";
        std::string expected = kt::test::run_python(script, json_dumps(connection_dict(p.connection())));
        // A SHA-256 hash is 64 hex digits; the cut drops the line end that print adds.
        QCOMPARE(recipe_fingerprint(p.connection()), expected.substr(0, 64));
        QCOMPARE(p.fingerprint(), recipe_fingerprint(p.connection()));
    }
};
KT_TEST_CLASS(ConnectionStatusTest)

class ProfileOperationsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { set_profile_hooks(stand_in_hooks()); }
    void cleanup() { set_profile_hooks({}); }

    void conversions() {
        ControlSpec c;
        c.raw_min = 0;
        c.raw_max = 5;
        c.offset = 1;
        QCOMPARE(c.to_raw(50), 3.0); // 2.5 rounds to the even 2, then the offset
        // 150 is limited to 100 percent first, so the result is 5 plus the offset of 1.
        QCOMPARE(c.to_raw(150), 6.0);
        c.raw_max = 255;
        c.offset = 0;
        QCOMPARE(c.to_raw(50), 128.0); // 127.5 to the even 128
        c.raw_max = 0;
        // raw_min and raw_max are both 0, and the empty span gives 0 percent instead of a division
        // by zero.
        QCOMPARE(c.to_pct(3), 0.0);
        c.raw_max = 200;
        QCOMPARE(c.to_pct(50), 25.0);
        // 400 of 200 would be 200 percent; a ControlSpec limits it to 100.
        QCOMPARE(c.to_pct(400), 100.0);
        ChannelSpec ch;
        // The small letter is meant: the unit is matched whatever its case. 106 x 2 = 212 °F,
        // which is 100 °C, so the scale is applied before the change of unit.
        ch.unit = QStringLiteral("f");
        ch.scale = 2;
        QCOMPARE(ch.convert(106), 100.0);
        ManualControlUnit hz{QStringLiteral("Hz"), 10.0, 60.0};
        // The range starts at 10, so (35 - 10) / (60 - 10) is 50 percent, and to_raw goes the same
        // way back.
        QCOMPARE(*hz.to_pct(35), 50.0);
        QCOMPARE(*hz.to_raw(50), 35.0);
        // Unlike ControlSpec, a manual unit refuses a value outside its range instead of limiting
        // it: 61 lies just above 60.
        QCOMPARE(profile_error([&] { (void)hz.to_pct(61); }), QStringLiteral("기기 조작값이 표시 범위를 벗어났습니다"));
        QCOMPARE(profile_error([&] { (void)hz.to_pct(std::nan("")); }), QStringLiteral("기기 조작값은 유한한 숫자여야 합니다"));
        ManualControlUnit steps{QStringLiteral("단계"), std::nullopt, std::nullopt};
        // With no bounds there is no scale to convert on, so both directions give an empty result
        // and not an error. Callers must check before using the value.
        QVERIFY(!steps.to_pct(3).has_value());
        QVERIFY(!steps.to_raw(30).has_value());
    }

    void capabilities_and_display_units() {
        RoasterProfile p = make_profile(json_parse(R"({
            "control_capabilities": {"heat": "device_manual", "drum": "unavailable"},
            "connection": {"controls": [{"control": "heat", "raw_min": 0, "raw_max": 10, "offset": 1, "unit": "단계"}]}})"));
        QCOMPARE(p.capability(Control::HEAT), Capability::DEVICE_MANUAL);
        QCOMPARE(p.capability(Control::AIR), Capability::DEVICE_MANUAL); // no spec
        QCOMPARE(p.capability(Control::DRUM), Capability::UNAVAILABLE);
        // A control entry alone is not enough: heat has one, but its stated capability is
        // device_manual.
        QVERIFY(!p.can_control());
        auto heat = p.display_spec(Control::HEAT);
        QVERIFY(heat && std::holds_alternative<ManualControlUnit>(*heat));
        // For a manual control the raw range becomes the displayed one, with the offset added to
        // both ends: 0 + 1 and 10 + 1.
        QCOMPARE(std::get<ManualControlUnit>(*heat), (ManualControlUnit{QStringLiteral("단계"), 1.0, 11.0}));
        QVERIFY(!p.display_spec(Control::DRUM));
        // air has neither a control entry nor a manual unit, so a default one comes back. drum,
        // being unavailable, gets nothing at all.
        QCOMPARE(std::get<ManualControlUnit>(*p.display_spec(Control::AIR)), ManualControlUnit{});
        // The written form spells out the capability of all three controls, including air, which
        // the patch left unstated.
        Json written = p.to_dict()["control_capabilities"];
        KT_COMPARE_JSON(written, json_parse(R"({"heat": "device_manual", "air": "device_manual", "drum": "unavailable"})"));

        RoasterProfile q = make_profile();
        // The base profile has a heat entry that the app can write to, so display_spec hands out
        // the ControlSpec itself and not a manual unit.
        QVERIFY(q.can_control());
        QVERIFY(std::holds_alternative<ControlSpec>(*q.display_spec(Control::HEAT)));
        QCOMPARE(q.measurement_label("DRUM_TEMP"), QStringLiteral("드럼 온도"));
        QCOMPARE(q.measurement_label("AUX_TEMP"), QStringLiteral("보조 온도"));
        QCOMPARE(q.measurement_label("ET"), QStringLiteral("ET"));
        // A label does not depend on a channel: DRUM_TEMP was named above, yet the profile has no
        // channel for it.
        QVERIFY(q.measurement("ET") && !q.measurement("DRUM_TEMP"));
    }

    void maillard_threshold() {
        RoasterProfile p = make_profile();
        // With no charge temperature given, the stored threshold is returned as it stands.
        QCOMPARE(p.maillard_threshold(), 150.0);
        // The threshold moves degree for degree with the distance from the reference charge: 150 +
        // (170 - 200) = 120, the base profile's reference being 200.
        QCOMPARE(p.maillard_threshold(170.0), 120.0);
        // A reference of 165 turns the shift round: 150 + (170 - 165) = 155.
        QCOMPARE(make_profile(Json{{"maillard_ref_charge_c", 165}}).maillard_threshold(170.0), 155.0);
        // 250 + (230 - 200) would be 280; the result is held at 260.
        QCOMPARE(make_profile(Json{{"maillard_bt_c", 250}}).maillard_threshold(230.0), 260.0);
        // A NaN charge is treated as none given, so it cannot spread into the result.
        QCOMPARE(p.maillard_threshold(std::nan("")), 150.0);
        // The plain shift would give 150 + (60 - 200) = 10, but the expected result is 60, the
        // same as the charge temperature passed in.
        QCOMPARE(p.maillard_threshold(60.0), 60.0);
    }

    void site_sampling_below_the_traits_minimum() {
        // Builds a snapshot whose own minimum is 1.0 s, above the 0.5 s that the profile below
        // asks for.
        Json snapshot = resolve_traits("direct", json_parse(R"({"sampling": {"min_interval_s": {"value": 1.0, "source": "manufacturer"}}})")).to_dict();
        Json patch = {{"traits_snapshot", snapshot}, {"sampling_interval", 0.5}, {"field_overrides", {{"sampling_interval", 0.5}}}};
        // The connection in the defaults is the base profile's own, so the sampling interval is
        // the one thing that departs from them.
        patch["field_defaults"] = Json{{"connection", connection_dict(make_profile().connection())}, {"sampling_interval", 1.0}};
        RoasterProfile p = make_profile(patch);
        // The site override lowers the minimum together with the interval, and the source changes
        // with it. With the minimum left at 1.0 the profile would fail its own range check.
        QCOMPARE(p.traits().real("sampling.min_interval_s"), 0.5);
        QCOMPARE(p.traits().source("sampling.min_interval_s"), std::string("user_override"));
        QCOMPARE(p.traits().real("sampling.interval_s"), 0.5);
        // The maximum is not touched by the override, so it keeps its source.
        QCOMPARE(p.traits().source("sampling.max_interval_s"), std::string("class_default"));
        // Without site defaults the traits' own minimum holds.
        QCOMPARE(profile_error([&] { (void)make_profile(Json{{"traits_snapshot", snapshot}, {"sampling_interval", 0.5}}); }),
                 QStringLiteral("샘플 간격(초)은 1–5 범위여야 합니다: 0.5"));
    }

    void site_timeout_override() {
        Json patch = {{"field_overrides", {{"params.timeout", 2.5}, {"params.request_timeout", 3.0}}}};
        patch["field_defaults"] = Json{{"connection", connection_dict(make_profile().connection())}, {"sampling_interval", 1.0}};
        // The connection carries the same two timeouts that the overrides name, since overrides
        // and actual connection have to agree.
        patch["connection"] = {{"params", {{"host", "127.0.0.1"}, {"timeout", 2.5}, {"request_timeout", 3.0}}}};
        RoasterProfile p = make_profile(patch);
        QCOMPARE(p.traits().real("comms.timeout_s"), 3.0); // request_timeout wins
        QCOMPARE(p.traits().source("comms.timeout_s"), std::string("user_override"));
    }

    void ceroffee_traits_see_170() {
        Json patch = {{"connection", {{"driver", "ceroffee"}, {"params", {{"host", "127.0.0.1"}}}, {"controls", Json::array()}}},
                      {"baseline", {{"charge_temp", 180.0}}}};
        RoasterProfile p = make_profile(patch);
        // This driver's traits bring a charge temperature of 170 of their own, where "direct" has
        // 200. The 180 in the profile's baseline does not flow into the traits, and it is not
        // changed by them either.
        KT_COMPARE_JSON(p.traits().value("plan.baseline.charge_temp"), Json(170.0));
        QCOMPARE(p.traits().source("plan.baseline.charge_temp"), std::string("app_default"));
        KT_COMPARE_JSON(resolve_traits("direct").value("plan.baseline.charge_temp"), Json(200.0));
        QCOMPARE(p.data().baseline.charge_temp, 180.0);
    }

    void derived_values_are_computed_once() {
        RoasterProfile p = make_profile();
        RoasterProfile copy = p;
        // Copies hold on to the same resolved traits, so copying a profile does not resolve them
        // again.
        QVERIFY(copy.traits().same_instance(p.traits()));
        // Two calls return the very same object, so a reference taken from a living profile stays
        // usable.
        QVERIFY(&p.traits() == &p.traits());
        QVERIFY(p.traits().same_instance(resolve_traits("direct"))); // served by the shared resolution
        auto shared = p.share();
        QVERIFY(shared->traits().same_instance(p.traits()));
        QCOMPARE(shared->fingerprint(), p.fingerprint());
    }

    void equality_skips_cloud_sync_state() {
        RoasterProfile p = make_profile();
        // Account and sync revision are left out of the comparison, so a sync alone does not make
        // a profile look edited. The name and the sensor offsets do count.
        QVERIFY(p == make_profile(Json{{"cloud_account", "someone"}, {"cloud_sync_revision", 4}}));
        QVERIFY(!(p == make_profile(Json{{"name", "다른 이름"}})));
        QVERIFY(!(p == make_profile(Json{{"sensor_offsets", {{"BT", 1.5}}}})));
    }

    void listed_through_hooks() {
        QVERIFY(!make_profile(Json{{"catalog_id", "giesen-w1a"}}).listed());
        ProfileHooks hooks = stand_in_hooks();
        // The id is optional: for a profile without one the comparison with a text is false.
        hooks.profile_listed = [](const std::optional<std::string>& id) { return id == "giesen-w1a"; };
        HookScope scope(std::move(hooks));
        QVERIFY(make_profile(Json{{"catalog_id", "giesen-w1a"}}).listed());
        // A custom recipe stays off the list even though the lookup would list its catalog id.
        QVERIFY(!make_profile(Json{{"catalog_id", "giesen-w1a"}, {"recipe_kind", "custom"}}).listed());
        QVERIFY(!make_profile().listed());
    }
};
KT_TEST_CLASS(ProfileOperationsTest)

class FieldSettingsSnapshotTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { set_profile_hooks(stand_in_hooks()); }
    void cleanup() { set_profile_hooks({}); }

    void serial_defaults() {
        // The address mixes keys that may pass, index and node, with a host that may not. The
        // label and the HEAT channel have to stay out of the snapshot as well.
        RoasterProfile p = make_profile(json_parse(R"({"connection": {"driver": "serial", "params": {"port": "/dev/ttyS0"},
            "channels": [{"signal": "BT", "address": {"index": 0, "node": "bt.value", "host": "x"}, "label": "secret"},
                         {"signal": "HEAT", "address": {"index": 1}}], "controls": []}})"));
        Json s = field_settings_snapshot(p);
        // The port is dropped as an endpoint, and the line settings the profile left out are
        // filled in with the serial defaults, so the snapshot tells what the connection really
        // uses.
        KT_COMPARE_JSON(s["params"], json_parse(R"({"baudrate": 115200, "bytesize": 8, "parity": "N", "stopbits": 1, "timeout": 1.0})"));
        KT_EQUIV_JSON(s["channels"], json_parse(R"([{"scale": 1.0, "offset": 0.0, "unit": "C", "signal": "BT",
                                               "address": {"index": 0, "node": "bt.value"}}])"));
        // No overrides are stored, so nothing counts as adjusted.
        KT_COMPARE_JSON(s["adjusted"], Json(false));
        KT_COMPARE_JSON(s["sampling_interval"], Json(1.0));
        // The key is left out altogether here; the ceroffee driver below is one that has it.
        QVERIFY(!s.contains("measurements"));
    }

    void modbus_endpoint_never_passes() {
        // Puts things that must not pass beside things that may: host, port and url in the
        // parameters, a host inside a command, a control named "damper" and an override key named
        // params.secret.
        Json patch = json_parse(R"({"connection": {"params": {"host": "10.1.2.3", "port": 502, "mode": "rtu", "parity": "E", "url": "wss:x"},
            "controls": [{"control": "heat", "command": {"register": 10, "op": "write_register", "host": "h"}},
                         {"control": "damper", "command": {"register": 11}}]},
            "field_overrides": {"params.host": "10.1.2.3", "params.secret": 1, "channels.BT.scale": 0.1, "sampling_interval": 2.0}})");
        patch["field_defaults"] = Json{{"connection", connection_dict(make_profile().connection())}, {"sampling_interval", 1.0}};
        patch["sampling_interval"] = 2.0;
        // The site rules are not under test here: the stored overrides are taken as they stand.
        ProfileHooks hooks = stand_in_hooks();
        // Returns the stored overrides themselves, so the comparison in validate holds. patch is
        // captured by reference and has to outlive the scope.
        hooks.override_values = [&](const Json&, const Json&, double) { return patch["field_overrides"]; };
        HookScope scope(std::move(hooks));
        Json s = field_settings_snapshot(make_profile(patch));
        // Settings come through by name: mode and parity as stored, the rest from defaults, with
        // baudrate 9600 here against 115200 for serial. Host, port and url are gone.
        KT_EQUIV_JSON(s["params"], json_parse(R"({"mode": "rtu", "timeout": 1.0, "baudrate": 9600, "bytesize": 8, "parity": "E", "stopbits": 1})"));
        // The damper entry is dropped, and so is the host inside the heat command, while register
        // and op stay.
        KT_EQUIV_JSON(s["controls"], json_parse(R"([{"offset": 0.0, "raw_max": 100.0, "raw_min": 0.0, "step_pct": 5.0, "control": "heat",
                                               "command": {"register": 10, "op": "write_register"}}])"));
        // Just the names of the overrides are kept, in sorted order, never their values, so
        // params.host may appear without the address. The unknown params.secret is left out even
        // by name.
        KT_COMPARE_JSON(s["override_keys"], json_parse(R"(["channels.BT.scale", "params.host", "sampling_interval"])"));
        KT_COMPARE_JSON(s["adjusted"], Json(true));
        // Searches the whole text, because the address was stored twice, in the connection and as
        // an override value.
        QVERIFY(json_dumps(s).find("10.1.2.3") == std::string::npos);
    }

    // The log model's sanitizer property, run over whole profiles: whatever a profile holds, no
    // endpoint, label or credential reaches the snapshot that logs and cloud records carry.
    void no_endpoint_or_secret_passes() {
        // Texts that appear nowhere else in a profile, so finding one in the output proves that a
        // stored value got through.
        const std::vector<std::string> secrets = {"leak-host.example", "10.9.8.7", "leak-url-https://x", "/dev/ttyLEAK0",
                                                  "SN-LEAK-123", "leak-label", "leak-password", "leak-token", "leak-api-key",
                                                  "LEAKNODE!", "leak-unknown"};
        // The fixed seed gives the same picks on each run, so a failure can be repeated.
        QRandomGenerator rng(7);
        auto pick = [&] { return secrets[std::size_t(rng.bounded(int(secrets.size())))]; };
        // 40 rounds over 7 drivers make 280 snapshots, with the secrets landing in different keys
        // each time.
        for (int round = 0; round < 40; ++round) {
            for (const char* driver : {"modbus", "s7", "serial", "websocket", "phidgets", "simulator", "ceroffee"}) {
                // parity is a setting that the snapshot does carry, so filling it with a secret
                // shows that the value has to be checked and not just the key. timeout and mode
                // hold ordinary values.
                Json params = {{"host", pick()}, {"port", 50210}, {"url", pick()}, {"serial_port", pick()},
                               {"serial_number", pick()}, {"password", pick()}, {"token", pick()}, {"api_key", pick()},
                               {"label", pick()}, {"mystery", pick()}, {"timeout", 1.5}, {"mode", "tcp"}, {"parity", pick()}};
                // node is another key that may pass, as "bt.value" does for serial, so here too
                // the text itself must be judged.
                Json address = {{"register", 10}, {"host", pick()}, {"node", pick()}, {"label", pick()}, {"serial_number", pick()}};
                Json conn = {{"driver", driver}, {"params", params},
                             {"channels", {{{"signal", "BT"}, {"address", address}, {"label", pick()}},
                                           {{"signal", "ET"}, {"address", {{"node", pick()}}}, {"unit", "C"}}}},
                             {"controls", {{{"control", "heat"}, {"command", {{"op", "write_register"}, {"url", pick()}, {"template", pick()}}}}}}};
                // Covers the fields outside the connection as well, including extra_secret, a key
                // the profile does not know.
                const RoasterProfile p = make_profile(Json{{"connection", conn}, {"notes", pick()}, {"model", pick()}, {"name", pick()},
                                                          {"cloud_account", pick()}, {"extra_secret", pick()}});
                const std::string out = json_dumps(field_settings_snapshot(p));
                // The message names the driver and the text that got through, which the loops
                // would otherwise hide.
                for (const auto& secret : secrets) QVERIFY2(out.find(secret) == std::string::npos, (driver + (": " + secret)).c_str());
                // The port is a number and not in the list of secrets, so it is looked for
                // separately.
                QVERIFY2(out.find("50210") == std::string::npos, driver);
            }
        }
    }

    void ceroffee_notes() {
        RoasterProfile p = make_profile(json_parse(R"({"connection": {"driver": "ceroffee", "params": {"host": "127.0.0.1", "port": 2500}, "controls": []}})"));
        Json s = field_settings_snapshot(p);
        // Host and port are both endpoint data, and no defaults are added for this driver, so an
        // empty object remains.
        KT_COMPARE_JSON(s["params"], Json::object());
        // These notes come with the driver, not from the patch. The estimated flag and the source
        // travel with the scale, so a reader of the snapshot can tell that 0.1 is not a confirmed
        // figure.
        KT_COMPARE_JSON(s["measurements"]["CURRENT_A"], json_parse(R"({"unit": "A", "raw_scale": 0.1, "estimated": true, "source": "field_observation_2026-10-14"})"));
    }
};
KT_TEST_CLASS(FieldSettingsSnapshotTest)

class ProfileBindingThreadTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reader_sees_whole_snapshots_while_binding_changes() {
        RoasterProfile first = make_profile();
        ProfileData d = first.data();
        // Gives two profiles with the same connection that differ in the stored fingerprint, and
        // therefore in status.
        d.connection_tested_fingerprint = first.fingerprint();
        RoasterProfile tested = RoasterProfile::create(d);
        ProfileBinding binding;
        // Must come before the reader starts, because the reader uses the result of get() without
        // a null check.
        binding.set(first.share());
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0}, bad{0};
        std::thread reader([&] {
            while (!stop.load()) {
                // One get() for the whole pass: status, traits and data then belong to the same
                // profile even if the binding changes in between. A second call could return the
                // other profile.
                auto p = binding.get();
                QString status = p->connection_status();
                double interval = p->traits().real("sampling.interval_s");
                // A tested profile is the one with the stored fingerprint; the two never mix.
                bool tested_now = status == QStringLiteral("연결 확인됨");
                // The untested profile stores no text as its fingerprint, so status and data must
                // agree on which of the two was read. A sampling interval of zero or less would
                // mean traits that are not ready.
                if (tested_now != p->data().connection_tested_fingerprint.is_string() || interval <= 0) bad.fetch_add(1);
                reads.fetch_add(1);
            }
        });
        // Mixes new and reused profiles of both kinds: i = 0 sets a new untested one, 1 the shared
        // tested one, 2 the shared untested one and 3 a new tested one.
        for (int i = 0; i < 2000; ++i) {
            if (i % 3 == 0)
                binding.set(RoasterProfile::create(i % 2 ? d : first.data()).share()); // fresh instances too
            else
                binding.set(i % 2 ? tested.share() : first.share());
        }
        // The writer may be done before the reader has had much time, so wait for at least 100
        // passes; otherwise zero bad reads could mean hardly any reads.
        while (reads.load() < 100) {
        }
        // Stop and join before the check: a failing QCOMPARE returns at once, and destroying a
        // running thread terminates the program.
        stop.store(true);
        reader.join();
        QCOMPARE(bad.load(), 0);
    }
};
KT_TEST_CLASS(ProfileBindingThreadTest)

#include "tst_roaster_profile.moc"
