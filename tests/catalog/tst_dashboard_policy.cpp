/*
 * Checks which roasters a dashboard offers and which saved choice it restores. Two helpers build
 * profiles that differ in one decisive way, having a catalog link or not, and the tests feed mixed
 * lists of them to the policy functions. Results are flattened to comma-joined ids, so one string
 * comparison covers both membership and order. The catalog setup in initTestCase has to run first,
 * because later tests take the first built-in preset as their model of a listed roaster.
 */
#include "roasters/roaster_fixtures.h"
#include "support/test_main.h"

#include "catalog/catalog.h"
#include "catalog/dashboard_policy.h"
#include "roasters/profile_file.h"

#include <QtTest/QTest>
#include <limits>

using namespace kt;
using namespace kt::test;

namespace {

// The shipped simulator preset with another id, name or load: listed, since it keeps its catalog link.
RoasterProfile simulator_like(const std::string& id, double max_load_g = 1000.0, const Json& extra = Json::object())
{
    // The load limit stands both in the profile and in its connection parameters, so both are set
    // to the same value. Entries of extra come last and replace whole top-level members: passing a
    // "connection" here would discard the limit just written into it.
    Json d = builtin_presets().front().to_dict();
    d["id"] = id;
    d["max_load_g"] = max_load_g;
    d["connection"]["params"]["max_load_g"] = max_load_g;
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = *it;
    return RoasterProfile::from_dict(d);
}

// A Modbus roaster without catalog link: never listed.
RoasterProfile unlisted(const std::string& id, double max_load_g = 1000.0)
{
    // No catalog_id is passed, and that is what keeps the profile out of the listed ones; compare
    // restoreFallbacks, where adding only that key makes a fixture profile listed.
    return make_profile(Json{{"id", id}, {"max_load_g", max_load_g}});
}

std::vector<std::string> ids_of(const std::vector<RoasterProfile>& ps)
{
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.id());
    return out;
}

QString joined(const std::vector<std::string>& ids)
{
    QStringList out;
    for (const auto& id : ids) out << QString::fromStdString(id);
    return out.join(',');
}

} // namespace

class DashboardPolicyTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt runs this before the other test functions and skips them all if it fails, so a first
    // preset that is not listed stops the run here instead of causing puzzling failures later.
    void initTestCase()
    {
        install_catalog_hooks();
        set_catalog_dir(std::nullopt);
        QVERIFY(builtin_presets().front().listed());
    }

    // In the first row the last id is "giesen-w1a", yet "simulator" is expected: with nothing
    // registered the last roaster has no say. Otherwise a last id missing from the list is added
    // at the end (a,b with c gives a,b,c), and one already present is not repeated.
    void initialRoasters_data()
    {
        QTest::addColumn<QStringList>("registered");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing registered") << QStringList{} << "giesen-w1a" << "simulator";
        QTest::newRow("last among them") << QStringList{"a", "b"} << "b" << "a,b";
        QTest::newRow("last appended") << QStringList{"a", "b"} << "c" << "a,b,c";
        QTest::newRow("no last") << QStringList{"a"} << "" << "a";
    }
    void initialRoasters()
    {
        QFETCH(QStringList, registered);
        QFETCH(QString, last);
        QFETCH(QString, expected);
        std::vector<RoasterProfile> profiles;
        for (const auto& id : registered) profiles.push_back(unlisted(id.toStdString()));
        // A table cell cannot hold a missing value, so an empty string stands for "no last
        // roaster" and becomes nullopt here.
        const auto last_id = last.isEmpty() ? std::nullopt : std::optional<std::string>(last.toStdString());
        QCOMPARE(joined(initial_dashboard_roasters(profiles, last_id)), expected);
    }

    void listedEntriesAreTheSupportedOnes()
    {
        const auto entries = listed_catalog_entries();
        // Without this check an empty result would pass, since the loop below would have nothing
        // to test.
        QVERIFY(!entries.empty());
        for (const auto& e : entries) QVERIFY(e.listed());
    }

    void registeredCopyHidesItsBuiltin()
    {
        const auto builtins = builtin_presets();
        // Same source id and catalog id: a copy; the built-in goes.
        const auto copy = simulator_like("my-sim", 1000.0, Json{{"builtin_source_id", "simulator"}});
        QCOMPARE(joined(ids_of(dashboard_profiles(builtins, {copy}))), QStringLiteral("my-sim"));
        // Same source id but another catalog id: not a copy of this built-in.
        Json other = unlisted("other").to_dict();
        // This profile has the source id but no catalog id of the simulator. Both must match
        // before the built-in is hidden, so both appear, the built-in ahead of the registered one.
        other["builtin_source_id"] = "simulator";
        const auto not_copy = RoasterProfile::from_dict(other);
        QCOMPARE(joined(ids_of(dashboard_profiles(builtins, {not_copy}))), QStringLiteral("simulator,other"));
    }

    void registeredWithBuiltinIdTakesItsPlace()
    {
        // The registered "simulator" comes second in its own list but first in the result, in the
        // slot of the built-in with that id; "a" matches no built-in and follows "zeta". The 3000
        // g limit tells the registered profile from the built-in, which has 1000 g.
        const auto builtins = std::vector<RoasterProfile>{simulator_like("simulator"), simulator_like("zeta")};
        const auto mine = simulator_like("simulator", 3000.0);
        const auto result = dashboard_profiles(builtins, {unlisted("a"), mine});
        QCOMPARE(joined(ids_of(result)), QStringLiteral("simulator,zeta,a"));
        QCOMPARE(result.front().data().max_load_g, 3000.0);
    }

    // The list taken by value moves the registered profiles into the result: their trees are not copied.
    void registeredAreMovedNotCopied()
    {
        std::vector<RoasterProfile> registered{unlisted("a"), simulator_like("mine")};
        std::vector<const Json*> nodes;
        for (const RoasterProfile& p : registered) {
            // The snapshot must have an element before begin() may be dereferenced. The address of
            // that first element is the evidence: a move hands over the same heap node, while a
            // copy would allocate another.
            QVERIFY(!p.data().recipe_snapshot.empty());
            nodes.push_back(&*p.data().recipe_snapshot.begin());
        }
        // After this call the registered list is moved from and is not read again. The built-in
        // simulator takes index 0, so the two registered profiles are found at 1 and 2.
        const auto result = dashboard_profiles(builtin_presets(), std::move(registered));
        QCOMPARE(joined(ids_of(result)), QStringLiteral("simulator,a,mine"));
        QCOMPARE(&*result[1].data().recipe_snapshot.begin(), nodes[0]);
        QCOMPARE(&*result[2].data().recipe_snapshot.begin(), nodes[1]);
    }

    void unlistedBuiltinsNeverShownRegisteredAlways()
    {
        const auto result = dashboard_profiles({unlisted("builtin-x"), simulator_like("simulator")}, {unlisted("b")});
        QCOMPARE(joined(ids_of(result)), QStringLiteral("simulator,b"));
    }

    // Each row spoils or omits some saved members, and each member falls back by itself: a roaster
    // that is gone still leaves the level "light" in force. The simulator's limit is 1000 g, so
    // 1000.0 is kept and 1000.5 becomes 500. A load must be a JSON number; true and "700" are not
    // converted. 9000 g is kept only because the limit of "big" is 15000 g.
    void restore_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("roaster");
        QTest::addColumn<QString>("level");
        QTest::addColumn<double>("load");
        QTest::newRow("zero load") << R"({"roaster_id": "simulator", "load_g": 0})" << "simulator" << "medium" << 500.0;
        QTest::newRow("20 % kept") << R"({"roaster_id": "simulator", "load_g": 200})" << "simulator" << "medium" << 200.0;
        QTest::newRow("100 % kept") << R"({"load_g": 1000.0})" << "simulator" << "medium" << 1000.0;
        QTest::newRow("above max") << R"({"load_g": 1000.5})" << "simulator" << "medium" << 500.0;
        QTest::newRow("boolean load") << R"({"load_g": true})" << "simulator" << "medium" << 500.0;
        QTest::newRow("text load") << R"({"load_g": "700"})" << "simulator" << "medium" << 500.0;
        QTest::newRow("bad level word") << R"({"level": "burnt"})" << "simulator" << "medium" << 500.0;
        QTest::newRow("level of another type") << R"({"level": 2})" << "simulator" << "medium" << 500.0;
        QTest::newRow("dark kept") << R"({"level": "dark", "load_g": 650.5})" << "simulator" << "dark" << 650.5;
        QTest::newRow("gone roaster") << R"({"roaster_id": "gone", "level": "light"})" << "simulator" << "light" << 500.0;
        QTest::newRow("other roaster, its range") << R"({"roaster_id": "big", "load_g": 9000})" << "big" << "medium" << 9000.0;
        QTest::newRow("not an object") << R"([1, 2])" << "simulator" << "medium" << 500.0;
    }
    void restore()
    {
        QFETCH(QString, saved);
        QFETCH(QString, roaster);
        QFETCH(QString, level);
        QFETCH(double, load);
        // An unlisted profile stands first on purpose: rows that expect "simulator" cannot pass by
        // simply taking the first element.
        const std::vector<RoasterProfile> profiles{unlisted("a"), simulator_like("simulator"),
                                                   simulator_like("big", 15000.0)};
        const auto choice = restore_dashboard_choice(profiles, json_parse(saved.toStdString()));
        QVERIFY(choice);
        QCOMPARE(QString::fromStdString(choice->profile.id()), roaster);
        QCOMPARE(QString::fromStdString(choice->level), level);
        QCOMPARE(choice->load_g, load);
    }

    void restoreFallbacks()
    {
        // Without a simulator the first listed profile; without any listed one, the first.
        const auto listed = make_profile(Json{{"id", "listed-one"}, {"catalog_id", "simulator"}});
        QVERIFY(listed.listed());
        auto c = restore_dashboard_choice({unlisted("a"), listed}, json_parse(R"({"roaster_id": "gone"})"));
        QVERIFY(c);
        QCOMPARE(c->profile.id(), std::string("listed-one"));
        c = restore_dashboard_choice({unlisted("a"), unlisted("b")}, Json());
        QVERIFY(c);
        QCOMPARE(c->profile.id(), std::string("a"));
        // JSON text has no notation for NaN, so the value is built directly. Every ordered
        // comparison with NaN is false, so a check that only asks "too small or too large?" would
        // let it through.
        const Json nan_load = Json{{"load_g", std::numeric_limits<double>::quiet_NaN()}};
        QCOMPARE(restore_dashboard_choice({unlisted("a")}, nan_load)->load_g, 500.0);
    }

    void restoreEmptyListHasNoChoice()
    {
        // A saved id alone gives no choice; callers have to test the result before using it.
        QVERIFY(!restore_dashboard_choice({}, json_parse(R"({"roaster_id": "simulator"})")));
    }
};
KT_TEST_CLASS(DashboardPolicyTest)

#include "tst_dashboard_policy.moc"
