#include "roaster_fixtures.h"
#include "support/test_main.h"

#include "core/atomic_file.h"
#include "core/text_util.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"

#include <QTemporaryDir>
#include <QtTest/QTest>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

using namespace kt;
using kt::test::profile_error;
using kt::test::base_profile_json;
using kt::test::make_profile;
using kt::test::patched;

namespace {

std::set<std::string> listing(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) names.insert(e.path().lexically_relative(dir).string());
    return names;
}

} // namespace

class ProfileStoreTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void round_trip() {
        QTemporaryDir tmp;
        ProfileStore store(kt::test::temp_path(tmp) / "nested" / "roasters");
        QVERIFY(std::filesystem::is_directory(store.directory()));
        QVERIFY(store.list().empty());
        QVERIFY(!store.get("test-roaster").has_value());
        RoasterProfile p = make_profile();
        store.save(p);
        store.save(make_profile(Json{{"id", "another"}}));
        auto got = store.get("test-roaster");
        QVERIFY(got.has_value());
        QVERIFY(*got == p);
        auto all = store.list();
        QCOMPARE(all.size(), std::size_t(2));
        QCOMPARE(all[0].id(), std::string("another")); // path order
        store.delete_("another");
        store.delete_("another"); // a missing file is not an error
        QCOMPARE(store.list().size(), std::size_t(1));
        QCOMPARE(listing(store.directory()), (std::set<std::string>{"test-roaster.json"}));
    }

    void bad_ids_are_refused_before_any_file_is_touched_data() {
        QTest::addColumn<QString>("id");
        QTest::newRow("parent") << "../x";
        QTest::newRow("sub folder") << "a/b";
        QTest::newRow("empty") << "";
        QTest::newRow("capital") << "Roaster";
        QTest::newRow("space") << "my roaster";
        QTest::newRow("dot") << "x.json";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("leading dash") << "-x";
    }
    void bad_ids_are_refused_before_any_file_is_touched() {
        QFETCH(QString, id);
        QTemporaryDir tmp;
        auto root = kt::test::temp_path(tmp);
        ProfileStore store(root / "roasters");
        write_file_atomic(root / "x.json", "outside");
        write_file_atomic(root / "roasters" / "a" / "b.json", "inside");
        auto before = listing(root);
        QString expected = QStringLiteral("잘못된 id: '%1'").arg(id).replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
        QCOMPARE(profile_error([&] { (void)store.get(u8(id)); }), expected);
        QCOMPARE(profile_error([&] { store.delete_(u8(id)); }), expected);
        QCOMPARE(listing(root), before);
        QCOMPARE(read_file(root / "x.json"), std::string("outside"));
    }

    void failed_save_keeps_the_old_file() {
        QTemporaryDir tmp;
        ProfileStore store(kt::test::temp_path(tmp));
        RoasterProfile p = make_profile();
        store.save(p);
        const std::string before = read_file(store.directory() / "test-roaster.json");
        // A not-a-number in an unknown key cannot be written.
        ProfileData d = p.data();
        d.extra_fields["calibration"] = Json{{"gain", std::nan("")}};
        d.name = QStringLiteral("바뀐 이름");
        RoasterProfile broken = RoasterProfile::create(d);
        QVERIFY_THROWS_EXCEPTION(FormatError, store.save(broken));
        QCOMPARE(read_file(store.directory() / "test-roaster.json"), before);
        QCOMPARE(listing(store.directory()), (std::set<std::string>{"test-roaster.json"}));
    }

    void failed_rename_leaves_no_temporary_file() {
        QTemporaryDir tmp;
        ProfileStore store(kt::test::temp_path(tmp));
        std::filesystem::create_directories(store.directory() / "blocked.json" / "inside");
        QVERIFY_THROWS_EXCEPTION(FileError, store.save(make_profile(Json{{"id", "blocked"}})));
        QCOMPARE(listing(store.directory()), (std::set<std::string>{"blocked.json", "blocked.json/inside"}));
    }

    void one_broken_file_fails_the_list() {
        QTemporaryDir tmp;
        ProfileStore store(kt::test::temp_path(tmp));
        store.save(make_profile());
        write_file_atomic(store.directory() / "zz.json", "{\"id\": \"zz\"}");
        QVERIFY(profile_error([&] { (void)store.list(); }).startsWith(QStringLiteral("프로필 형식 오류: ")));
        write_file_atomic(store.directory() / "zz.json", "[]");
        QCOMPARE(profile_error([&] { (void)store.list(); }), QStringLiteral("프로필은 JSON 객체여야 합니다"));
        std::filesystem::remove(store.directory() / "zz.json");
        write_file_atomic(store.directory() / "notes.txt", "ignored");
        QCOMPARE(store.list().size(), std::size_t(1));
    }

    // Readers of the folder never see a half-written profile while the file is replaced.
    void concurrent_list_while_saving() {
        QTemporaryDir tmp;
        ProfileStore store(kt::test::temp_path(tmp));
        // A long profile makes a torn read likely if writes were not atomic.
        Json big = Json::object();
        for (int i = 0; i < 400; ++i) big["note_" + std::to_string(i)] = std::string(64, 'x');
        RoasterProfile a = make_profile(Json{{"name", "A"}, {"bulk", big}});
        RoasterProfile b = make_profile(Json{{"name", "B"}, {"bulk", big}});
        store.save(a);
        std::atomic<bool> done{false};
        std::atomic<int> failures{0}, saves{0};
        std::thread writer([&] {
            for (int i = 0; i < 150; ++i) {
                try {
                    store.save(i % 2 ? a : b);
                    saves.fetch_add(1);
                } catch (...) {
                    failures.fetch_add(1);
                }
            }
            done.store(true);
        });
        int lists = 0;
        while (!done.load() || lists < 5) {
            auto all = store.list();
            if (all.size() != 1 || (all[0].name() != QStringLiteral("A") && all[0].name() != QStringLiteral("B")))
                failures.fetch_add(1);
            ++lists;
        }
        writer.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(saves.load(), 150);
        QCOMPARE(listing(store.directory()), (std::set<std::string>{"test-roaster.json"}));
    }
};
KT_TEST_CLASS(ProfileStoreTest)

#include "tst_profile_store.moc"
