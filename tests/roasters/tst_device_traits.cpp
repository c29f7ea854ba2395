/*
 * Checks how trees of device traits are resolved, upgraded, read and shared between callers. Each
 * trait is a leaf holding a value and its source; a test gives an override to resolve_traits, or
 * edits the copy from to_dict and passes it to from_dict or from_stored. It then compares values,
 * sources, digests or the exact refusal text, and uses same_instance to see whether two results
 * share one object. The class defaults path is state shared by the process, so the helper that
 * replaces it puts it back before it returns. The thread tests start two workers together and look
 * at their results after both have been joined.
 */
#include "roaster_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/text_util.h"
#include "roasters/device_traits.h"

#include <QTemporaryDir>
#include <QtTest/QTest>

#include <atomic>
#include <cmath>
#include <thread>

using namespace kt;

namespace {

// A leaf carries exactly these two members; from_dict refuses one with a third. The default source
// marks a value that the upgrade of an older tree may replace, so tests pass another source when
// the value has to stay.
Json leaf(Json v, const char* source = "class_default") { return Json{{"value", std::move(v)}, {"source", source}}; }

// Runs fn and hands back the refusal text, so that a test can compare the whole message.
// Exceptions of other types pass through and fail the test, and the placeholder makes a missing
// refusal show up as a plain text difference.
QString trait_error(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const TraitError& e) {
        return e.message();
    }
    return QStringLiteral("<no TraitError>");
}

// A tree is checked against the leaves of the class defaults in force, also after they were replaced, whichever
// way it is read (`read`); the shipped tree is read first, so a reader that keeps checks has one to keep.
void check_under_replaced_class_defaults(const std::function<DeviceTraits(const Json&)>& read) {
    // to_dict returns a copy, so this tree keeps the shipped set of leaves while the defaults
    // change underneath it.
    const Json shipped = resolve_traits("direct").to_dict();
    QVERIFY(read(shipped) == resolve_traits("direct"));
    Json defaults = read_json_file(test::data_root() / "catalog" / "class_defaults.json");
    // This adds a leaf that the shipped defaults lack. The set of expected leaves grows by one,
    // which leaves the shipped tree one short while the new file is in force.
    defaults["common"]["sampling"]["warmup_s"] = leaf(5.0);
    QTemporaryDir tmp;
    // The directory object is declared before the restore guard, so it is destroyed after it: the
    // path is set back first, and only then is the file removed.
    const std::filesystem::path path = test::temp_path(tmp) / "class_defaults.json";
    write_file_atomic(path, json_dumps(defaults));
    // A failed QCOMPARE returns from this function at once. The guard's destructor still runs
    // then, so later tests do not resolve against the temporary file.
    struct Restore {
        ~Restore() { set_class_defaults_path(std::nullopt); }
    } restore;
    Json grown = shipped;
    grown["sampling"]["warmup_s"] = leaf(5.0);

    // The same two trees are read on both sides of the switch. Under the grown defaults the
    // shipped tree lacks warmup_s and the grown one fits; after the switch back the grown tree has
    // one leaf too many. Missing and extra leaves give the same message.
    set_class_defaults_path(path);
    QCOMPARE(trait_error([&] { (void)read(shipped); }), QStringLiteral("특성 필드 누락/추가"));
    QCOMPARE(read(grown).real("sampling.warmup_s"), 5.0);
    set_class_defaults_path(std::nullopt);
    QCOMPARE(trait_error([&] { (void)read(grown); }), QStringLiteral("특성 필드 누락/추가"));
    // The shipped tree was refused a moment ago under the other defaults. It has to be accepted
    // again here, so a refusal may not outlive the defaults it was made under.
    QVERIFY(read(shipped) == resolve_traits("direct"));
}

} // namespace

// Covers resolve_traits: the defaults for each heating method, how overrides are laid over them,
// when results share an instance, and which overrides are refused with which message.
class TraitsResolutionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void class_defaults_resolve_for_every_method() {
        // The name passed in has to come back as the capacity.heating_method leaf, so a method
        // that fell through to another one's defaults would be noticed.
        for (const char* m : {"direct", "semi_hot_air", "hot_air", "radiant"}) {
            DeviceTraits t = resolve_traits(m);
            KT_COMPARE_JSON(t.value("capacity.heating_method"), Json(m));
            QCOMPARE(t.source("plan.baseline.charge_temp"), std::string("class_default"));
            // The CEROFFEE repair relies on the class-default charge temperature being 200.
            QCOMPARE(t.real("plan.baseline.charge_temp"), 200.0);
            KT_COMPARE_JSON(t.value("sampling.interval_s"), Json(1.0));
        }
    }

    void equal_resolutions_share_one_instance() {
        // Both texts hold the same two leaves, but the order differs at both levels: the leaves
        // within sampling, and value and source within a leaf. Sharing an instance must therefore
        // not depend on the order of the override's members.
        Json a = json_parse(R"({"sampling": {"interval_s": {"value": 2.0, "source": "manufacturer"},
                                              "max_interval_s": {"value": 5.0, "source": "manufacturer"}}})");
        Json b = json_parse(R"({"sampling": {"max_interval_s": {"source": "manufacturer", "value": 5.0},
                                              "interval_s": {"source": "manufacturer", "value": 2.0}}})");
        DeviceTraits x = resolve_traits("direct", a), y = resolve_traits("direct", b);
        QVERIFY(x.same_instance(y));
        QCOMPARE(x.real("sampling.interval_s"), 2.0);
        QCOMPARE(x.source("sampling.interval_s"), std::string("manufacturer"));
        // The method is part of what identifies a resolution: the same overrides on hot_air give
        // another instance. Leaving the overrides out and passing an empty object count as the
        // same request.
        QVERIFY(!x.same_instance(resolve_traits("hot_air", a)));
        QVERIFY(resolve_traits("direct").same_instance(resolve_traits("direct", Json::object())));
    }

    void values_are_copies() {
        DeviceTraits t = resolve_traits("direct");
        // The instance may be shared by several callers, so what value and to_dict return must be
        // detached from it. The list grows to four here while the traits still report three, and
        // the edited interval of 3.0 leaves 1.0 in place.
        Json allow = t.value("controls.default_allow");
        QVERIFY(allow.is_array());
        allow.push_back("damper");
        KT_COMPARE_JSON(t.value("controls.default_allow").size(), std::size_t(3));
        Json tree = t.to_dict();
        tree["sampling"]["interval_s"]["value"] = 3.0;
        QCOMPARE(t.real("sampling.interval_s"), 1.0);
        // A path has to end on a leaf. Stopping at an inner node and naming an unknown member both
        // throw std::out_of_range, not TraitError, so trait_error would not catch them.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, t.value("sampling"));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, t.value("sampling.nope"));
    }

    // Each row holds one fault, so the message shows which check refused it. The overrides are
    // kept as JSON text because the difference between 3 and 3.0, or between true and 1, matters
    // to several rows.
    void refused_overrides_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("overrides");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown method") << "steam" << "{}" << "특성 가열 방식 오류: steam";
        QTest::newRow("not an object") << "direct" << "[1]" << "특성 override는 객체여야 합니다";
        QTest::newRow("value without source") << "direct" << R"({"sampling": {"interval_s": {"value": 2.0}}})"
                                              << "특성 출처 오류: sampling.interval_s";
        QTest::newRow("unknown source") << "direct" << R"({"sampling": {"interval_s": {"value": 2.0, "source": "guess"}}})"
                                        << "특성 출처 오류: sampling.interval_s";
        QTest::newRow("unknown member") << "direct" << R"({"sampling": {"bogus": {"value": 1, "source": "measured"}}})"
                                        << "알 수 없는 특성: bogus";
        // The template has a leaf at interval_s, and the override puts an object without value or
        // source there. The shape is refused while the override is laid over the template, before
        // any number is looked at.
        QTest::newRow("inner node over leaf") << "direct" << R"({"sampling": {"interval_s": {"x": {}}}})"
                                              << "특성 구조 오류: interval_s";
        // Here value and source sit on sampling itself, so the whole group reads as one leaf. What
        // fails is the comparison of the leaf sets, hence the message about missing or extra
        // fields.
        QTest::newRow("leaf over inner node") << "direct" << R"({"sampling": {"value": 1.0, "source": "measured"}})"
                                              << "특성 필드 누락/추가";
        QTest::newRow("bare value") << "direct" << R"({"sampling": {"interval_s": 2.0}})"
                                    << "특성은 value/source 구조여야 합니다: sampling.interval_s";
        // 3.0 equals 3 as a number, but an integer trait needs a JSON integer. The default of 3
        // passes, and the same amount written as a real is refused.
        QTest::newRow("integer leaf as real") << "direct" << R"({"ror": {"min_points": {"value": 3.0, "source": "measured"}}})"
                                              << "정수 특성이 아닙니다: ror.min_points";
        // A JSON boolean does not count as 1, and the next row shows that text holding digits is
        // not converted either. Profile members are read more leniently than traits.
        QTest::newRow("boolean number") << "direct" << R"({"sampling": {"interval_s": {"value": true, "source": "measured"}}})"
                                        << "유한한 특성 숫자가 아닙니다: sampling.interval_s";
        QTest::newRow("text number") << "direct" << R"({"safety": {"max_bt_c": {"value": "240", "source": "measured"}}})"
                                     << "유한한 특성 숫자가 아닙니다: safety.max_bt_c";
        QTest::newRow("not positive") << "direct" << R"({"safety": {"stale_data_s": {"value": 0, "source": "measured"}}})"
                                      << "양수 특성이 아닙니다: safety.stale_data_s";
        // Checks between leaves run on the merged tree. The default interval_s is 1.0, so raising
        // only min_interval_s to 2.0 puts the minimum above the interval, though 2.0 is a fine
        // number by itself.
        QTest::newRow("interval chain") << "direct" << R"({"sampling": {"min_interval_s": {"value": 2.0, "source": "measured"}}})"
                                        << "샘플 간격 특성 범위 오류";
        QTest::newRow("sensor range") << "direct" << R"({"signals": {"ET": {"valid_max_c": {"value": -5, "source": "measured"}}}})"
                                      << "센서 유효 범위 오류";
        QTest::newRow("tp range") << "direct" << R"({"detection": {"tp": {"min_c": {"value": 170, "source": "measured"}}}})"
                                  << "TP 온도 범위 오류";
        // Too few points and too many are caught by different checks with different messages: 2
        // falls under the lower bound here, and 101 in the "max points" row is refused as too
        // many. The default is 3.
        QTest::newRow("min points") << "direct" << R"({"ror": {"min_points": {"value": 2, "source": "measured"}}})"
                                    << "최소 샘플/실패 허용 수 오류";
        QTest::newRow("alarm minutes") << "direct" << R"({"preheat": {"alarm_default_min": {"value": 61, "source": "measured"}}})"
                                       << "예열 특성 오류";
        QTest::newRow("horizon") << "direct" << R"({"preheat": {"prediction_horizon_s": {"value": 31, "source": "measured"}}})"
                                 << "예열 제어 특성 오류";
        QTest::newRow("backoff") << "direct" << R"({"comms": {"max_backoff_s": {"value": 1.0, "source": "measured"}}})"
                                 << "특성 비율/백오프 오류";
        QTest::newRow("sensitivity") << "direct" << R"({"detection": {"drop": {"default_sensitivity": {"value": 8, "source": "measured"}}}})"
                                     << "배출 기본 감도 오류";
        QTest::newRow("retries") << "direct" << R"({"comms": {"retries": {"value": 11, "source": "measured"}}})"
                                 << "재시도/보간 수 오류";
        QTest::newRow("max points") << "direct" << R"({"ror": {"min_points": {"value": 101, "source": "measured"}}})"
                                    << "최소 점/실패 허용 수 오류";
        // With raw_max at 0 the raw range of the air control has no width, and a percentage could
        // not be mapped onto it.
        QTest::newRow("zero control range") << "direct" << R"({"controls": {"air": {"raw_max": {"value": 0, "source": "measured"}}}})"
                                            << "제어 범위가 0입니다";
        QTest::newRow("baseline range") << "direct" << R"({"plan": {"baseline": {"drum": {"value": 101, "source": "measured"}}}})"
                                        << "기준 제어값 범위 오류";
        QTest::newRow("charge range") << "direct" << R"({"plan": {"baseline": {"charge_temp": {"value": 301, "source": "measured"}}}})"
                                      << "기준 투입 온도 범위 오류";
        QTest::newRow("coefficient") << "direct" << R"({"plan": {"coefficients": {"charge_temp": {"value": -101, "source": "measured"}}}})"
                                     << "플랜 보정 계수 오류";
        QTest::newRow("capacity") << "direct" << R"({"capacity": {"nominal_g": {"value": 0, "source": "measured"}}})"
                                  << "용량 특성 오류";
        QTest::newRow("level") << "direct" << R"({"plan": {"level_deltas": {"dark": {"drop_rise_c": {"value": 51, "source": "measured"}}}}})"
                               << "배전도 특성 오류";
        QTest::newRow("step") << "direct" << R"({"controls": {"drum": {"step_pct": {"value": 0, "source": "measured"}}}})"
                              << "제어 조작 간격 오류";
        // The list of allowed controls is checked as a whole: a repeated name is refused, and so
        // is a name outside the permitted ones, such as damper in the next row. Both give the same
        // message.
        QTest::newRow("allow list repeat") << "direct" << R"({"controls": {"default_allow": {"value": ["heat", "heat"], "source": "measured"}}})"
                                           << "권장 허용 제어 목록 오류";
        QTest::newRow("allow damper") << "direct" << R"({"controls": {"default_allow": {"value": ["damper"], "source": "measured"}}})"
                                      << "권장 허용 제어 목록 오류";
        QTest::newRow("maillard method") << "direct" << R"({"phases": {"maillard_method": {"value": "time", "source": "measured"}}})"
                                         << "마이야르 방식 오류";
        QTest::newRow("heating method") << "direct" << R"({"capacity": {"heating_method": {"value": "steam", "source": "measured"}}})"
                                        << "가열 방식 오류";
        // Display units come from a fixed set. "bar" is refused here, while "mmH₂O" and "단계" are
        // accepted in other tests of this file.
        QTest::newRow("display unit") << "direct" << R"({"controls": {"air": {"display_unit": {"value": "bar", "source": "measured"}}}})"
                                      << "제어 표시 단위 오류";
    }
    void refused_overrides() {
        QFETCH(QString, method);
        QFETCH(QString, overrides);
        QFETCH(QString, message);
        // The text is parsed outside trait_error, so a row with broken JSON fails the test by
        // itself and cannot be mistaken for a refused override.
        Json over = json_parse(u8(overrides));
        QCOMPARE(trait_error([&] { (void)resolve_traits(u8(method), over); }), message);
        // Nothing is cached for a failure: the same request fails again.
        QCOMPARE(trait_error([&] { (void)resolve_traits(u8(method), over); }), message);
    }

    void accepted_overrides() {
        DeviceTraits t = resolve_traits(
            "direct", json_parse(R"({"capacity": {"max_load_g": {"value": null, "source": "manufacturer"},
                                                  "nominal_g": {"value": 1000, "source": "manufacturer"}},
                                     "controls": {"air": {"display_unit": {"value": "mmH₂O", "source": "manufacturer"}}}})"));
        // Null is a legal value for this leaf as long as it has a source. It is stored as null and
        // is not taken for a missing leaf or filled from the defaults.
        QVERIFY(t.value("capacity.max_load_g").is_null());
        KT_COMPARE_JSON(t.value("capacity.nominal_g"), Json(1000));
        KT_COMPARE_JSON(t.value("controls.air.display_unit"), Json("mmH₂O"));
    }

    void not_an_object() {
        QCOMPARE(trait_error([] { (void)DeviceTraits::from_dict(Json::array()); }), QStringLiteral("특성은 객체여야 합니다"));
        Json tree = resolve_traits("direct").to_dict();
        // value and source are both still present and valid; the third member alone makes the leaf
        // invalid. The message is the one for a bad source.
        tree["ror"]["window_s"]["note"] = "x";
        QCOMPARE(trait_error([&] { (void)DeviceTraits::from_dict(tree); }), QStringLiteral("특성 출처 오류: ror.window_s"));
    }
};
KT_TEST_CLASS(TraitsResolutionTest)

class TraitsUpgradeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Rebuilds what a tree saved before some traits existed looks like, then reads it through
    // from_dict. Gaps are cut at several depths, as the upgrade has to fill a whole group, one
    // entry of a group and a single leaf.
    void older_tree_is_filled_from_the_template() {
        Json tree = resolve_traits("hot_air").to_dict();
        tree["signals"].erase("AUX_TEMP");
        tree["controls"].erase("default_allow");
        tree["preheat"].erase("hold_feedforward_pct");
        tree["plan"].erase("level_phase_deltas");
        // Two gaps of different depth in the same table: dark goes completely, while light loses
        // only its high entry. Filling just the missing top-level names would repair the first and
        // leave the second incomplete.
        tree["plan"]["level_phase_load_deltas"].erase("dark");
        tree["plan"]["level_phase_load_deltas"]["light"].erase("high");
        tree["plan"]["level_deltas"]["light"].erase("drop_rise_c");
        // The same number is stored under two sources to show that the source decides. Marked
        // class_default, 30.0 is a stale default and becomes 19.0; marked manufacturer, it is a
        // statement about the device and stays 30.0.
        tree["plan"]["level_deltas"]["medium"]["dtr"] = leaf(30.0, "class_default");
        tree["plan"]["level_deltas"]["dark"]["dtr"] = leaf(30.0, "manufacturer");
        DeviceTraits t = DeviceTraits::from_dict(tree);
        KT_COMPARE_JSON(t.value("signals.AUX_TEMP.valid_max_c"), Json(450.0));
        KT_COMPARE_JSON(t.value("controls.default_allow"), json_parse(R"(["heat", "air", "drum"])"));
        KT_COMPARE_JSON(t.value("preheat.hold_feedforward_pct"), Json(30.0));
        QCOMPARE(t.source("plan.level_phase_deltas.medium.d_maillard_heat"), std::string("class_default"));
        KT_COMPARE_JSON(t.value("plan.level_phase_load_deltas.dark.high.d_total_s"), Json(0.0));
        KT_COMPARE_JSON(t.value("plan.level_phase_load_deltas.light.high.d_drying_air"), Json(0.0));
        KT_COMPARE_JSON(t.value("plan.level_deltas.light.drop_rise_c"), Json(6.0));
        QCOMPARE(t.real("plan.level_deltas.medium.dtr"), 19.0); // class default replaced by the current one
        QCOMPARE(t.real("plan.level_deltas.dark.dtr"), 30.0);   // a manufacturer's value stays
        QCOMPARE(t.real("plan.baseline.heat"), 60.0);           // the method's own value is kept
    }

    // The upgrade fills only certain gaps. comms.retries is not one of them, so a tree without it
    // is refused and not quietly completed from the class defaults.
    void missing_leaf_is_refused() {
        Json tree = resolve_traits("direct").to_dict();
        tree["comms"].erase("retries");
        QCOMPARE(trait_error([&] { (void)DeviceTraits::from_dict(tree); }), QStringLiteral("특성 필드 누락/추가"));
    }
};
KT_TEST_CLASS(TraitsUpgradeTest)

class TraitsReadTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void window_ready_summary() {
        DeviceTraits t = resolve_traits("direct");
        // Three samples at 2.0 s need 6.0 s, and that is the result. At 1.0 s they would need only
        // 3.0 s, yet 4.0 comes back, so the sample count can widen the window but does not narrow
        // it below that.
        QCOMPARE(t.window("detection.drop.window_s", 2.0, 3), 6.0);
        QCOMPARE(t.window("detection.drop.window_s", 1.0, 3), 4.0);
        // An absent reading and a NaN reading both mean not ready, and so does a NaN target below.
        // Comparisons with NaN are false, so a test written as "not too far away" would let such a
        // reading through.
        QVERIFY(!t.ready(std::nullopt, 200));
        QVERIFY(!t.ready(std::nan(""), 200));
        QVERIFY(t.ready(203.0, 200)); // exactly the 3 °C tolerance
        QVERIFY(!t.ready(203.5, 200));
        QVERIFY(!t.ready(200.0, std::nan("")));
        // The interval and the drop window come from the arguments: 2.0 is reported although the
        // trait's own interval is 1.0. Comparing the JSON text also fixes the member order and
        // tells 3 from 3.0, which comparing JSON values would not.
        Json s = t.summary(2.0, 6.0);
        QCOMPARE(u8(qs(json_dumps(s))),
                 std::string(R"({"sampling_interval_s": 2.0, "ror_window_s": 15.0, "ror_min_points": 3, "drop_window_s": 6.0, )"
                             R"("drop_arm_bt_c": 190.0, "drop_sensitivity_c": 6.0, "max_bt_c": 240.0, "max_et_c": 320.0, "bridge_samples": 3})"));
    }

    // The repair looks at the source as well as the number. A class-default 200.0 becomes 170.0
    // with the source app_default, in a new object.
    void ceroffee_charge_repair() {
        DeviceTraits t = resolve_traits("direct");
        DeviceTraits r = ceroffee_charge_traits(t);
        KT_COMPARE_JSON(r.value("plan.baseline.charge_temp"), Json(170.0));
        QCOMPARE(r.source("plan.baseline.charge_temp"), std::string("app_default"));
        KT_COMPARE_JSON(t.value("plan.baseline.charge_temp"), Json(200.0)); // the input is never altered
        // After the repair the source is app_default, so a second pass finds nothing to do and
        // returns the same instance. The repair can be applied repeatedly without harm to the
        // result.
        QVERIFY(ceroffee_charge_traits(r).same_instance(r));
        // Also 200.0, but stated by the manufacturer: the value is kept, and the unchanged
        // instance is returned.
        DeviceTraits m = resolve_traits(
            "direct", json_parse(R"({"plan": {"baseline": {"charge_temp": {"value": 200.0, "source": "manufacturer"}}}})"));
        QVERIFY(ceroffee_charge_traits(m).same_instance(m));
    }

    void digest_matches_python() {
        // The overrides include Korean text, a subscript character and a fractional number, the
        // places where two JSON writers are most likely to differ in escapes or number format.
        DeviceTraits t = resolve_traits(
            "radiant", json_parse(R"({"controls": {"air": {"display_unit": {"value": "단계", "source": "vendor_app"}},
                                                  "drum": {"display_unit": {"value": "mmH₂O", "source": "measured"}}},
                                     "sampling": {"interval_s": {"value": 1.25, "source": "measured"}}})"));
        // Defines the digest independently of the C++ code: SHA-256 over compact JSON with sorted
        // keys and non-ASCII characters escaped. Any change to this form changes the digest of
        // every tree.
        const std::string script =
            "import sys, json, hashlib\n"
            "tree = json.loads(sys.stdin.read())\n"
            "text = json.dumps(tree, sort_keys=True, separators=(',', ':'), ensure_ascii=True, allow_nan=False)\n"
            "print(hashlib.sha256(text.encode('utf-8')).hexdigest())\n";
        // print adds a line ending, so only the first 64 characters are taken, the length of a
        // SHA-256 in hexadecimal.
        std::string expected = kt::test::run_python(script, json_dumps(t.tree()));
        QCOMPARE(t.digest(), expected.substr(0, 64));
        QCOMPARE(t.digest().size(), std::size_t(64));
        QVERIFY(t.digest() != resolve_traits("radiant").digest());
    }

    void equality_ignores_member_order() {
        DeviceTraits t = resolve_traits("direct");
        Json tree = t.to_dict();
        // The group is copied out before the erase, which destroys the original. Adding it again
        // appends it, because Json keeps its members in the order of insertion.
        Json sampling = tree["sampling"];
        tree.erase("sampling");
        tree["sampling"] = sampling; // moved to the end
        DeviceTraits u = DeviceTraits::from_dict(tree);
        // from_dict built a separate object, so the equality on the next line is decided by
        // content and not by a shared instance.
        QVERIFY(!u.same_instance(t));
        QVERIFY(u == t);
        QCOMPARE(u.digest(), t.digest());
    }

    void trees_follow_replaced_class_defaults() { check_under_replaced_class_defaults(DeviceTraits::from_dict); }
};
KT_TEST_CLASS(TraitsReadTest)

class TraitsThreadTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void two_threads_resolve_the_same_instance() {
        for (int round = 0; round < 20; ++round) {
            // Each round uses another limit, from 200.0 to 219.0, so both threads meet a request
            // that earlier rounds have not already resolved.
            Json over = Json{{"safety", {{"max_bt_c", leaf(200.0 + round, "measured")}}}};
            std::atomic<int> ready{0};
            std::optional<DeviceTraits> a, b;
            auto work = [&](std::optional<DeviceTraits>& out) {
                // Each thread counts itself in and spins until the count is 2. Without this the
                // first could finish before the second started, and the two calls would hardly
                // ever overlap.
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                out = resolve_traits("semi_hot_air", over);
            };
            std::thread t1(work, std::ref(a)), t2(work, std::ref(b));
            // Both joins come before the first check. A failing QVERIFY returns from the function,
            // and destroying a std::thread that is still joinable ends the process; the joins also
            // make the two results visible here.
            t1.join();
            t2.join();
            QVERIFY(a->same_instance(*b));
            QCOMPARE(a->real("safety.max_bt_c"), 200.0 + round);
        }
    }

    // The digest is made on first use: two threads asking one fresh instance at once get the same text.
    void two_threads_ask_one_fresh_tree_for_its_digest() {
        // The reference digest is made by a single thread on the resolved instance. The workers
        // use another object with the same content, so this call does not prepare the digest they
        // are about to ask for.
        const std::string expected = resolve_traits("hot_air").digest();
        for (int round = 0; round < 20; ++round) {
            // from_dict gives a new object each round, so no digest has been requested from it
            // yet. Taking the shared instance here would test the first use at most once.
            const DeviceTraits fresh = DeviceTraits::from_dict(resolve_traits("hot_air").to_dict());
            std::atomic<int> ready{0};
            std::string a, b;
            auto work = [&](std::string& out) {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                out = fresh.digest();
            };
            std::thread t1(work, std::ref(a)), t2(work, std::ref(b));
            t1.join();
            t2.join();
            QCOMPARE(a, expected);
            QCOMPARE(b, expected);
        }
    }
};
KT_TEST_CLASS(TraitsThreadTest)

// Stored snapshot trees: an identical tree shares the check made before, and a tree that differs in anything
// the check could tell apart is checked on its own.
class StoredTraitsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void an_identical_tree_shares_one_check() {
        const Json tree = resolve_traits("semi_hot_air").to_dict();
        const DeviceTraits a = DeviceTraits::from_stored(tree);
        // The argument is a separate copy, so finding the earlier check again has to rest on the
        // content and not on the address of the Json object.
        const DeviceTraits b = DeviceTraits::from_stored(Json(tree));
        QVERIFY(a.same_instance(b));
        const DeviceTraits fresh = DeviceTraits::from_dict(tree);
        QVERIFY(!fresh.same_instance(a)); // from_dict checks every time
        QVERIFY(a == fresh);
        QCOMPARE(json_dumps(a.tree()), json_dumps(fresh.tree()));
        QCOMPARE(a.digest(), fresh.digest());
    }

    // A wrong text of the same length leaves the tree's shape and numbers alike: still refused, every time.
    void a_fault_the_shape_does_not_show_is_found() {
        Json tree = resolve_traits("direct").to_dict();
        (void)DeviceTraits::from_stored(tree);
        Json bad_source = tree;
        // Confirms the text being replaced. The altered text has the same number of characters,
        // and the test relies on that to keep the fault out of the tree's shape.
        QCOMPARE(bad_source["safety"]["max_bt_c"]["source"], Json("class_default"));
        bad_source["safety"]["max_bt_c"]["source"] = "class_defaulx";
        // Runs twice because the first refusal must not be stored as a check already done;
        // otherwise the second read would accept the tree.
        for (int round = 0; round < 2; ++round)
            QCOMPARE(trait_error([&] { (void)DeviceTraits::from_stored(bad_source); }),
                     QStringLiteral("특성 출처 오류: safety.max_bt_c"));
        Json bad_unit = tree;
        bad_unit["controls"]["air"]["display_unit"]["value"] = "RPX";
        QCOMPARE(trait_error([&] { (void)DeviceTraits::from_stored(bad_unit); }), QStringLiteral("제어 표시 단위 오류"));
        // The good tree still reads correctly after its faulty near-copies were refused.
        QVERIFY(DeviceTraits::from_stored(tree) == resolve_traits("direct"));
    }

    // JSON that compares equal as values is not the same tree: a real in an integer leaf is refused, and
    // -0.0 is kept apart from 0.0.
    void equal_values_of_other_types_are_other_trees() {
        Json tree = resolve_traits("direct").to_dict();
        // The test depends on this leaf being an integer. If it were already a real, the
        // conversion below would change nothing and there would be nothing to refuse.
        QVERIFY(tree["comms"]["retries"]["value"].is_number_integer());
        (void)DeviceTraits::from_stored(tree);
        Json real_retries = tree;
        real_retries["comms"]["retries"]["value"] = tree["comms"]["retries"]["value"].get<double>();
        QVERIFY(real_retries == tree); // nlohmann's equality would take it for the same tree
        QCOMPARE(trait_error([&] { (void)DeviceTraits::from_stored(real_retries); }),
                 QStringLiteral("정수 특성이 아닙니다: comms.retries"));
        // 0.0 and -0.0 compare equal, so only the sign bit can tell the results apart. The
        // positive tree is read first; a lookup that relied on equality would then hand its result
        // to the negative one.
        Json plus = tree, minus = tree;
        plus["plan"]["coefficients"]["heat"]["value"] = 0.0;
        minus["plan"]["coefficients"]["heat"]["value"] = -0.0;
        const DeviceTraits p = DeviceTraits::from_stored(plus), m = DeviceTraits::from_stored(minus);
        QVERIFY(!p.same_instance(m));
        QVERIFY(!std::signbit(p.real("plan.coefficients.heat")));
        QVERIFY(std::signbit(m.real("plan.coefficients.heat")));
    }

    void member_order_makes_another_tree() {
        Json tree = resolve_traits("radiant").to_dict();
        const DeviceTraits t = DeviceTraits::from_stored(tree);
        Json moved = tree;
        const Json sampling = moved["sampling"];
        moved.erase("sampling");
        moved["sampling"] = sampling;
        const DeviceTraits u = DeviceTraits::from_stored(moved);
        // Unlike overrides in resolve_traits, stored trees are told apart by member order. Sharing
        // one instance would make tree() return the wrong order for one of them, although the two
        // are equal as traits.
        QVERIFY(!u.same_instance(t));
        QVERIFY(u == t);
        QCOMPARE(json_dumps(u.tree()), json_dumps(moved)); // each keeps its own order
        QCOMPARE(json_dumps(t.tree()), json_dumps(tree));
    }

    // The upgrade fills an older tree each time it is read, from the same given tree.
    void an_older_tree_is_upgraded_alike() {
        Json tree = resolve_traits("hot_air").to_dict();
        tree["controls"].erase("default_allow");
        tree["plan"]["level_deltas"]["medium"]["dtr"] = leaf(30.0, "class_default");
        // Kept to show that reading leaves the caller's tree alone. It also serves as the
        // untouched input for from_dict at the end, which has to reach the same upgraded tree.
        const Json given = tree;
        const DeviceTraits a = DeviceTraits::from_stored(tree);
        const DeviceTraits b = DeviceTraits::from_stored(tree);
        // The tree as given identifies the check, not the upgraded result, so an old tree is
        // recognised again although it differs from the one that was built from it.
        QVERIFY(a.same_instance(b));
        QCOMPARE(json_dumps(tree), json_dumps(given)); // the input is never altered
        KT_COMPARE_JSON(a.value("controls.default_allow"), json_parse(R"(["heat", "air", "drum"])"));
        QCOMPARE(a.real("plan.level_deltas.medium.dtr"), 19.0);
        QCOMPARE(json_dumps(a.tree()), json_dumps(DeviceTraits::from_dict(given).tree()));
    }

    // A tree accepted under the shipped class defaults is checked again under replaced ones.
    void replaced_class_defaults_check_again() { check_under_replaced_class_defaults(DeviceTraits::from_stored); }

    void not_an_object() {
        QCOMPARE(trait_error([] { (void)DeviceTraits::from_stored(Json::array()); }), QStringLiteral("특성은 객체여야 합니다"));
    }

    // More trees than are kept, from two threads at once: each answer is its own tree's.
    void two_threads_read_many_trees() {
        // Forty trees that differ only in max_bt_c, from 200.0 to 239.0, so the value read back
        // identifies the tree it came from. The vector is complete before the threads start and is
        // only read afterwards.
        std::vector<Json> trees;
        for (int i = 0; i < 40; ++i) {
            Json t = resolve_traits("direct").to_dict();
            t["safety"]["max_bt_c"] = leaf(200.0 + i, "measured");
            trees.push_back(std::move(t));
        }
        // A failing QCOMPARE inside the lambda would leave only the lambda, so the workers count
        // mismatches and the test compares the total once both are joined.
        std::atomic<int> ready{0}, wrong{0};
        auto work = [&](int offset) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            for (int round = 0; round < 3; ++round)
                for (std::size_t k = 0; k < trees.size(); ++k) {
                    // The offset makes the threads walk the same list out of step. At k = 0 one
                    // reads tree 0 and the other tree 7; at k = 35 the second wraps round to (35 +
                    // 7) % 40 = 2.
                    const std::size_t i = (k + std::size_t(offset)) % trees.size();
                    if (DeviceTraits::from_stored(trees[i]).real("safety.max_bt_c") != 200.0 + double(i)) wrong.fetch_add(1);
                }
        };
        std::thread t1(work, 0), t2(work, 7);
        t1.join();
        t2.join();
        QCOMPARE(wrong.load(), 0);
    }
};
KT_TEST_CLASS(StoredTraitsTest)

#include "tst_device_traits.moc"
