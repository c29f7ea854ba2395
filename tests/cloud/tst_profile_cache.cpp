/*
 * Checks the on-disk cache of coffee profile lists and roast logs: what survives a write and a
 * read, whose account the data belongs to, and which roast ids are accepted. Tests write through
 * the cache and then alter its files directly to imitate damage or loss. Everything hangs on the
 * bound account: binding the same one keeps lists and logs, while binding another empties both. A
 * cached entry that cannot be matched or read comes back as empty rather than as an error.
 */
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
    // The answer mixes good and wrong types on purpose: amount as text, fcs_bt as a boolean, a
    // number among the green lots and another among the diagnostics. The code is spliced into the
    // JSON unescaped, so it must not contain quotes or backslashes.
    return parse_coffee_profiles(parse_json(
        R"({"coffee": {"hr_id": ")" + code.toStdString() + R"(", "label": "Kenya", "reference_roast_id": "r1"},)"
        R"( "profiles": [{"roast_id": "r1", "label": "L", "has_curve": true, "amount": "1.5", "fcs_bt": true,)"
        R"( "tvl": {"agtron_mode": "ground", "agtron": 62}, "green_lots": ["a", 3], "diagnostics": [{"code": "ok"}, 1],)"
        R"( "uploaded_at": "2026-01-01T00:00:00Z"}]})"));
}

// The members build on each other in this order: dir is derived from tmp and cache from dir.
// Reordering them would use a path before it is initialised.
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
        // Parsing is lenient field by field: the text "1.5" becomes a number, but the boolean
        // fcs_bt becomes no value instead of 1. With agtron_mode "ground" the reading 62 lands in
        // agtron_ground and agtron stays empty. List entries of the wrong type are dropped and the
        // others kept.
        QCOMPARE(p.amount, std::optional<double>(1.5));
        QCOMPARE(p.fcs_bt, std::optional<double>());
        QCOMPARE(p.agtron, std::optional<double>());
        QCOMPARE(p.agtron_ground, std::optional<double>(62.0));
        QCOMPARE(p.green_lots, std::vector<QString>{QStringLiteral("a")});
        QCOMPARE(p.diagnostics.size(), std::size_t(1));
        QVERIFY(p.has_curve);
        // Codes are compared exactly, including case, unlike the account addresses in the next
        // test.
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
        // The file now holds the latest spelling, even though the binding counted as the same
        // account and kept the data.
        QCOMPARE(account, Json({{"email", "straße@example.com"}}));
        f.cache.bind_account(QStringLiteral("other@example.com"));
        QVERIFY(!f.cache.read_list(QStringLiteral("C")));
        QVERIFY(!f.cache.read_profile(QStringLiteral("r1")));
    }

    // What stands in account.json when the cache is bound to "a@example.com": only a readable other account,
    // or none at all, empties the cache; anything unreadable is kept aside and the cache with it.
    void account_file_data()
    {
        QTest::addColumn<QString>("kind");        // "missing", "file" or "folder"
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("kept");           // the cached list and log survive the binding
        QTest::addColumn<bool>("aside");          // a damaged copy stands beside the new account file
        // With no account file the owner of the cached data is unknown, so it is dropped. A
        // damaged file differs: it shows that an account was bound, and the data is kept.
        QTest::newRow("missing") << "missing" << QByteArray() << false << false;
        QTest::newRow("same account") << "file" << QByteArray(R"({"email": "a@example.com"})") << true << false;
        QTest::newRow("same account, other case") << "file" << QByteArray(R"({"email": "A@Example.COM"})") << true << false;
        QTest::newRow("other account") << "file" << QByteArray(R"({"email": "b@example.com"})") << false << false;
        QTest::newRow("cut short") << "file" << QByteArray("{\"email\": \"b@exa") << true << true;
        QTest::newRow("empty") << "file" << QByteArray() << true << true;
        // The length is given explicitly because the data starts with a zero byte, which would
        // otherwise end it and turn this row into a second empty one.
        QTest::newRow("garbage") << "file" << QByteArray("\x00\xff\xfe\x01", 4) << true << true;
        QTest::newRow("a list") << "file" << QByteArray(R"(["b@example.com"])") << true << true;
        QTest::newRow("no e-mail") << "file" << QByteArray(R"({"mail": "b@example.com"})") << true << true;
        QTest::newRow("e-mail not text") << "file" << QByteArray(R"({"email": 5})") << true << true;
        QTest::newRow("a folder in its place") << "folder" << QByteArray("inside") << true << true;
    }
    void account_file()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(bool, kept);
        QFETCH(bool, aside);
        Fixture f;
        // The cache is filled before any account is bound, so in each row the data is older than
        // the binding and only the state of account.json decides its fate.
        f.cache.write_list(list_for(QStringLiteral("C")));
        f.cache.write_profile(QStringLiteral("r1"), QStringLiteral("u1"), QStringLiteral("log\n"));
        const fs::path account = f.dir / "account.json";
        if (kind == "file") {
            write_file_atomic(account, content.toStdString());
        } else if (kind == "folder") {
            // A file inside the folder lets the check below prove that the folder was moved aside
            // with its contents, not deleted.
            fs::create_directories(account);
            write_file_atomic(account / "inside.txt", content.toStdString());
        }
        f.cache.bind_account(QStringLiteral("a@example.com"));

        QCOMPARE(bool(f.cache.read_list(QStringLiteral("C"))), kept);
        QCOMPARE(bool(f.cache.read_profile(QStringLiteral("r1"))), kept);
        // Whatever stood there before, binding must leave a valid file for the new account.
        QCOMPARE(read_json_file(account), Json({{"email", "a@example.com"}}));
        std::vector<fs::path> damaged;
        for (const auto& e : fs::directory_iterator(f.dir))
            if (e.path().filename().string().rfind("account.json.damaged-", 0) == 0) damaged.push_back(e.path());
        QCOMPARE(damaged.size(), std::size_t(aside ? 1 : 0));
        // The copy must hold the original bytes, so that nothing is lost by replacing the damaged
        // file.
        if (aside) QCOMPARE(read_file(kind == "folder" ? damaged[0] / "inside.txt" : damaged[0]), content.toStdString());
        // The cache is now this account's: another one empties it.
        f.cache.bind_account(QStringLiteral("b@example.com"));
        QVERIFY(!f.cache.read_list(QStringLiteral("C")));
    }

    // A roast id may equal the name of the account file. Logs and their metadata live in the logs
    // folder, so the metadata for "account" does not overwrite account.json; if it did, the second
    // binding would no longer find its account.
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
    // The three operations treat a bad id differently: writing throws UserError, reading finds
    // nothing, and deleting returns quietly. The last line fixes the boundary, with 80 characters
    // accepted and 81 refused.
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
        // The text uses CRLF line ends to show that the log comes back unchanged, with no newline
        // conversion on either side.
        f.cache.write_profile(QStringLiteral("r1"), QStringLiteral("u1"), QStringLiteral("a\r\nb\r\n"));
        QCOMPARE(f.cache.read_profile(QStringLiteral("r1"), QStringLiteral("u1")), std::optional<QString>(QStringLiteral("a\r\nb\r\n")));
        // An upload time that differs from the stored one makes the copy stale, so nothing is
        // returned. Leaving the time out, as in the next line, accepts whatever is cached.
        QVERIFY(!f.cache.read_profile(QStringLiteral("r1"), QStringLiteral("u2")));
        QVERIFY(f.cache.read_profile(QStringLiteral("r1")));
        // The log file itself is still there; without its metadata it is not returned.
        fs::remove(f.dir / "logs" / "r1.json");
        QVERIFY(!f.cache.read_profile(QStringLiteral("r1")));
        f.cache.write_profile(QStringLiteral("r2"), QStringLiteral("u"), QStringLiteral("x"));
        // These bytes are not valid UTF-8, so the log counts as absent instead of coming back with
        // replacement characters. Deleting still has to remove both of its files.
        write_file_atomic(f.dir / "logs" / "r2.ktlog", std::string("\xff\xfe", 2));
        QVERIFY(!f.cache.read_profile(QStringLiteral("r2")));
        f.cache.delete_profile(QStringLiteral("r2"));
        QVERIFY(!fs::exists(f.dir / "logs" / "r2.ktlog"));
        QVERIFY(!fs::exists(f.dir / "logs" / "r2.json"));
    }
};
KT_TEST_CLASS(ProfileCacheTest)

#include "tst_profile_cache.moc"
