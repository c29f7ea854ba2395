#include "cloud/profile_cache.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace kt;
namespace fs = std::filesystem;

namespace {

CoffeeProfiles list_for(const QString& code)
{
    return parse_coffee_profiles(parse_json(
        R"({"coffee": {"hr_id": ")" + code.toStdString() + R"(", "label": "Kenya", "reference_roast_id": "r1"},)"
        R"( "profiles": [{"roast_id": "r1", "label": "L", "has_curve": true, "amount": "1.5", "fcs_bt": true,)"
        R"( "tvl": {"agtron_mode": "ground", "agtron": 62}, "green_lots": ["a", 3], "diagnostics": [{"code": "ok"}, 1],)"
        R"( "uploaded_at": "2026-01-01T00:00:00Z"}]})"));
}

struct Fixture {
    QTemporaryDir tmp;
    fs::path dir = fs::path(tmp.path().toStdString()) / "cloud_profiles";
    CloudProfileCache cache{dir};
};

} // namespace

class ProfileCacheTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void list_round_trip_and_exact_code()
    {
        Fixture f;
        f.cache.write_list(list_for(QStringLiteral("Kenya-AA")));
        const auto back = f.cache.read_list(QStringLiteral("Kenya-AA"));
        QVERIFY(back);
        QCOMPARE(back->reference_roast_id, std::optional<QString>(QStringLiteral("r1")));
        QCOMPARE(back->profiles.size(), std::size_t(1));
        const auto& p = back->profiles[0];
        QCOMPARE(p.amount, std::optional<double>(1.5));
        QCOMPARE(p.fcs_bt, std::optional<double>());
        QCOMPARE(p.agtron, std::optional<double>());
        QCOMPARE(p.agtron_ground, std::optional<double>(62.0));
        QCOMPARE(p.green_lots, std::vector<QString>{QStringLiteral("a")});
        QCOMPARE(p.diagnostics.size(), std::size_t(1));
        QVERIFY(p.has_curve);
        QVERIFY(!f.cache.read_list(QStringLiteral("kenya-aa")));
        // A list file whose code does not match what was asked for is not returned.
        write_file_atomic(f.dir / "lists" / "x.json", "{}");
        QVERIFY(!f.cache.read_list(QStringLiteral("other")));
    }

    void account_binding()
    {
        Fixture f;
        f.cache.bind_account(QStringLiteral("Strasse@Example.com"));
        f.cache.write_list(list_for(QStringLiteral("C")));
        f.cache.write_profile(QStringLiteral("r1"), QStringLiteral("u1"), QStringLiteral("log\n"));
        // Full case folding: ß and ss are one account.
        f.cache.bind_account(QStringLiteral("straße@example.com"));
        QVERIFY(f.cache.read_list(QStringLiteral("C")));
        QVERIFY(f.cache.read_profile(QStringLiteral("r1")));
        const Json account = read_json_file(f.dir / "account.json");
        QCOMPARE(account, Json({{"email", "straße@example.com"}}));
        f.cache.bind_account(QStringLiteral("other@example.com"));
        QVERIFY(!f.cache.read_list(QStringLiteral("C")));
        QVERIFY(!f.cache.read_profile(QStringLiteral("r1")));
    }

    void roast_named_account_keeps_the_account()
    {
        Fixture f;
        f.cache.bind_account(QStringLiteral("a@example.com"));
        f.cache.write_profile(QStringLiteral("account"), QStringLiteral("u"), QStringLiteral("text"));
        f.cache.write_list(list_for(QStringLiteral("C")));
        f.cache.bind_account(QStringLiteral("a@example.com"));
        QVERIFY(f.cache.read_list(QStringLiteral("C")));
        QCOMPARE(f.cache.read_profile(QStringLiteral("account")), std::optional<QString>(QStringLiteral("text")));
    }

    void unusable_ids_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("dot") << "a.b";
        QTest::newRow("slash") << "a/b";
        QTest::newRow("parent") << "..";
        QTest::newRow("empty") << "";
        QTest::newRow("81 chars") << QString(81, QLatin1Char('a'));
        QTest::newRow("non-ascii") << "로스트";
    }
    void unusable_ids()
    {
        QFETCH(QString, id);
        Fixture f;
        QVERIFY_THROWS_EXCEPTION(UserError, f.cache.write_profile(id, QStringLiteral("u"), QStringLiteral("t")));
        QVERIFY(!f.cache.read_profile(id));
        f.cache.delete_profile(id);
        QVERIFY(CloudProfileCache::usable_id(QString(80, QLatin1Char('a'))));
    }

    void upload_time_and_metadata()
    {
        Fixture f;
        f.cache.write_profile(QStringLiteral("r1"), QStringLiteral("u1"), QStringLiteral("a\r\nb\r\n"));
        QCOMPARE(f.cache.read_profile(QStringLiteral("r1"), QStringLiteral("u1")), std::optional<QString>(QStringLiteral("a\r\nb\r\n")));
        QVERIFY(!f.cache.read_profile(QStringLiteral("r1"), QStringLiteral("u2")));
        QVERIFY(f.cache.read_profile(QStringLiteral("r1")));
        fs::remove(f.dir / "logs" / "r1.json");
        QVERIFY(!f.cache.read_profile(QStringLiteral("r1")));
        f.cache.write_profile(QStringLiteral("r2"), QStringLiteral("u"), QStringLiteral("x"));
        write_file_atomic(f.dir / "logs" / "r2.ktlog", std::string("\xff\xfe", 2));
        QVERIFY(!f.cache.read_profile(QStringLiteral("r2")));
        f.cache.delete_profile(QStringLiteral("r2"));
        QVERIFY(!fs::exists(f.dir / "logs" / "r2.ktlog"));
        QVERIFY(!fs::exists(f.dir / "logs" / "r2.json"));
    }
};
KT_TEST_CLASS(ProfileCacheTest)

#include "tst_profile_cache.moc"
