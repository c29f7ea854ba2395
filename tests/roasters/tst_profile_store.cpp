/*
 * Runs a ProfileStore against real temporary folders and judges it both by what it returns or
 * throws and by which files are left behind. Each test makes its own folder and store, so the
 * tests share no state and can run in any order. Profiles go in through save, or as raw text
 * written straight to disk when a test needs a file the store would not write itself, and come
 * back through get and list. Comparing the whole folder listing afterwards exposes a stray
 * temporary file that a check on a single path would miss.
 */
#include "roaster_fixtures.h"
#include "support/test_main.h"

#include "core/atomic_file.h"
#include "core/text_util.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "support/test_support.h"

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

// Descends into subfolders and records folders as well as files, relative to dir, so a nested
// entry reads "blocked.json/inside". The set makes the result independent of directory order.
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
        // Neither "nested" nor "roasters" exists yet: building the store creates the whole path,
        // before the first save.
        QVERIFY(std::filesystem::is_directory(store.directory()));
        QVERIFY(store.list().profiles.empty());
        QVERIFY(!store.get("test-roaster").has_value());
        RoasterProfile p = make_profile();
        store.save(p);
        store.save(make_profile(Json{{"id", "another"}}));
        auto got = store.get("test-roaster");
        QVERIFY(got.has_value());
        QVERIFY(*got == p);
        auto all = store.list().profiles;
        QCOMPARE(all.size(), std::size_t(2));
        QCOMPARE(all[0].id(), std::string("another")); // path order
        store.delete_("another");
        store.delete_("another"); // a missing file is not an error
        QCOMPARE(store.list().profiles.size(), std::size_t(1));
        QCOMPARE(listing(store.directory()), (std::set<std::string>{"test-roaster.json"}));
    }

    // Each row breaks the id rule of lowercase letters, digits, - and _; "-x" shows that a dash
    // may not come first.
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
        // These files sit where two of the ids would lead if joined to the folder: "../x" to
        // x.json and "a/b" to roasters/a/b.json. A get or delete_ that went to the disk first
        // would find something to read or remove.
        write_file_atomic(root / "x.json", "outside");
        write_file_atomic(root / "roasters" / "a" / "b.json", "inside");
        auto before = listing(root);
        // The message shows a backslash doubled, so the id a\b is expected as 'a\\b'.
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
        // create lets this through because a NaN in extra_fields passes validation; the fault
        // appears when save turns the profile into JSON text, which has no NaN.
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
        // A file cannot replace a folder of the same name, so the save fails at its target.
        std::filesystem::create_directories(store.directory() / "blocked.json" / "inside");
        QVERIFY_THROWS_EXCEPTION(FileError, store.save(make_profile(Json{{"id", "blocked"}})));
        QCOMPARE(listing(store.directory()), (std::set<std::string>{"blocked.json", "blocked.json/inside"}));
    }

    // One bad file costs only itself: the rest of the roasters still list, the failures name their files.
    void broken_files_are_listed_beside_the_good_ones() {
        QTemporaryDir tmp;
        ProfileStore store(kt::test::temp_path(tmp));
        store.save(make_profile());
        const auto dir = store.directory();
        // A readable object whose id matches its file name, so what fails is the format check on
        // the rest.
        write_file_atomic(dir / "aa.json", "{\"id\": \"aa\"}");
        write_file_atomic(dir / "zz.json", "[]");
        std::filesystem::create_directories(dir / "folder.json");
        write_file_atomic(dir / "notes.txt", "ignored");
        // A valid profile filed under another id would be saved to its own file, leaving a duplicate.
        write_file_atomic(dir / "renamed.json", profile_file_text(make_profile(Json{{"id", "original"}})));
        // Five entries end in .json: one loads and four fail, in path order, while notes.txt turns
        // up in neither list.
        const ProfileListing all = store.list();
        QCOMPARE(all.profiles.size(), std::size_t(1));
        QCOMPARE(all.profiles[0].id(), std::string("test-roaster"));
        QCOMPARE(all.failures.size(), std::size_t(4));
        QCOMPARE(all.failures[0].path, dir / "aa.json");
        QVERIFY2(all.failures[0].message.startsWith(QStringLiteral("프로필 형식 오류: ")), qPrintable(all.failures[0].message));
        QCOMPARE(all.failures[1].path, dir / "folder.json");
        QVERIFY(!all.failures[1].message.isEmpty());
        QCOMPARE(all.failures[2].path, dir / "renamed.json");
        QCOMPARE(all.failures[2].message, QStringLiteral("프로필 id가 파일 이름과 다릅니다: 'original'"));
        QCOMPARE(all.failures[3].path, dir / "zz.json");
        QCOMPARE(all.failures[3].message, QStringLiteral("프로필은 JSON 객체여야 합니다"));
        // get applies the same name check as list, but throws where list records a failure.
        QCOMPARE(profile_error([&] { (void)store.get("renamed"); }), QStringLiteral("프로필 id가 파일 이름과 다릅니다: 'original'"));
    }

    // Saving over a file that does not load keeps that file aside first: nothing is lost unseen.
    void save_over_a_damaged_file_keeps_it() {
        QTemporaryDir tmp;
        ProfileStore store(kt::test::temp_path(tmp));
        write_file_atomic(store.directory() / "test-roaster.json", "{\"id\": \"test-roaster\", \"name\": ");
        test::LogCapture log;
        store.save(make_profile());
        QVERIFY(store.get("test-roaster").has_value());
        const auto names = listing(store.directory());
        // Two distinct names mean at least one differs from test-roaster.json, so the find_if
        // below cannot return end.
        QCOMPARE(names.size(), std::size_t(2));
        const std::string kept = *std::find_if(names.begin(), names.end(), [](const std::string& n) { return n != "test-roaster.json"; });
        QVERIFY2(kept.rfind("test-roaster.json.damaged-", 0) == 0, kept.c_str());
        QCOMPARE(read_file(store.directory() / kept), std::string("{\"id\": \"test-roaster\", \"name\": "));
        QVERIFY(log.contains(LogLevel::WARNING, kept));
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
        // Failures in the writer are counted, because an exception leaving the thread's function
        // would end the process.
        std::atomic<int> failures{0}, saves{0};
        std::thread writer([&] {
            for (int i = 0; i < 150; ++i) {
                try {
                    // a is on disk already, so starting with b for i = 0 and alternating makes
                    // each save change the content of the one file they share.
                    store.save(i % 2 ? a : b);
                    saves.fetch_add(1);
                } catch (...) {
                    failures.fetch_add(1);
                }
            }
            done.store(true);
        });
        int lists = 0;
        // The lists < 5 part keeps a few passes in the test even if the writer finishes first.
        while (!done.load() || lists < 5) {
            auto listed = store.list();
            const auto& all = listed.profiles;
            if (!listed.failures.empty() || all.size() != 1 || (all[0].name() != QStringLiteral("A") && all[0].name() != QStringLiteral("B")))
                failures.fetch_add(1);
            ++lists;
        }
        // Join before the checks: a failing QCOMPARE returns at once, and destroying a thread that
        // is still joinable terminates the program.
        writer.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(saves.load(), 150);
        QCOMPARE(listing(store.directory()), (std::set<std::string>{"test-roaster.json"}));
    }
};
KT_TEST_CLASS(ProfileStoreTest)

#include "tst_profile_store.moc"
