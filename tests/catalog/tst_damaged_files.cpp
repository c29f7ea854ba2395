// Every reader of a stored or shipped JSON file, fed the same damaged files: each gives its own
// message, keeps (or copies aside) the file, and never crashes.
#include "roasters/roaster_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "catalog/catalog.h"
#include "roasters/device_traits.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace kt;
namespace fs = std::filesystem;

namespace {

// The first five kinds leave a regular, readable file with bad content, and the last three cannot
// be read as a file at all. verify_message expects a different message for each group, so a new
// kind has to be placed in one of them.
enum class Damage { TRUNCATED, BAD_UTF8, NAN_VALUE, DEEP, HUGE, FOLDER, NO_PERMISSION, FIFO };

// Rows of every table below.
void damage_rows() {
    // The kind travels through the table as an int, and each test casts it back with
    // Damage(damage).
    QTest::addColumn<int>("damage");
    QTest::newRow("truncated") << int(Damage::TRUNCATED);
    QTest::newRow("bad UTF-8 byte") << int(Damage::BAD_UTF8);
    QTest::newRow("NaN") << int(Damage::NAN_VALUE);
    QTest::newRow("100000 nested brackets") << int(Damage::DEEP);
    QTest::newRow("200 MB") << int(Damage::HUGE);
    QTest::newRow("folder in its place") << int(Damage::FOLDER);
    QTest::newRow("no read permission") << int(Damage::NO_PERMISSION);
    // Nothing ever writes to it: a reader that opened it as a file would wait for ever.
    QTest::newRow("FIFO in its place") << int(Damage::FIFO);
}

// Writes `good` damaged as `d` to `path`.
void write_damaged(const fs::path& path, Damage d, const std::string& good) {
    fs::create_directories(path.parent_path());
    std::string text = good;
    switch (d) {
    // Keeps the first half. The settings text is 48 characters long, so 24 remain and the cut
    // falls right after the comma that follows "light": the first member is whole, but the object
    // is never closed.
    case Damage::TRUNCATED: text = good.substr(0, good.size() / 2); break;
    // The byte 0xFF cannot occur in valid UTF-8. Placed just after the first quote it sits inside
    // a string, where the JSON syntax around it is still correct.
    case Damage::BAD_UTF8: text.insert(good.find('"') + 1, "\xff"); break;
    // JSON has no NaN literal. The inserted member ends with a comma, so `good` has to be an
    // object with at least one member, or the text would be wrong for a second reason.
    case Damage::NAN_VALUE: text.insert(good.find('{') + 1, "\"nan_value\": NaN, "); break;
    // The brackets are balanced, so depth is the only unusual thing about the text. A parser that
    // recurses for each level without a limit could run out of stack here.
    case Damage::DEEP: text.insert(good.find('{') + 1, "\"deep\": " + std::string(100000, '[') + std::string(100000, ']') + ", "); break;
    // The text is written unchanged; the damage is done afterwards, by growing the file.
    case Damage::HUGE: break;
    // The subfolder keeps the folder from being empty, so a plain remove of `path` fails and
    // verify_kept would notice if the folder were lost. Nothing is written, hence the early
    // return.
    case Damage::FOLDER: fs::create_directories(path / "inside"); return;
    case Damage::FIFO: QVERIFY(::mkfifo(path.c_str(), 0600) == 0); return;
    case Damage::NO_PERMISSION:
        // Root reads through permission bits, so the readers run as another user (AsReader); the
        // folders on the way must let that user pass.
        for (fs::path p = path.parent_path(); p.has_relative_path() && p != fs::temp_directory_path(); p = p.parent_path()) {
            // Errors are collected in ec and ignored, so a folder whose mode cannot be changed
            // does not end the test with an exception.
            std::error_code ec;
            // Group too: the reader keeps root's group, and a matching group class is checked instead of others.
            fs::permissions(p, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::add, ec);
        }
        break;
    }
    {
        // The inner scope closes and flushes the stream first, so the size and mode below are set
        // on the finished file.
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // Growing a file fills it with zero bytes: 200 << 20 is 209,715,200 bytes in all, which begin
    // with the valid JSON text. The reader therefore meets a content fault and not a read fault.
    if (d == Damage::HUGE) fs::resize_file(path, std::uintmax_t(200) << 20); // sparse: costs no disk
    // With no permission bits even the owner is refused, so when the tests do not run as root no
    // change of user is needed.
    if (d == Damage::NO_PERMISSION) fs::permissions(path, fs::perms::none);
}

// Runs the reader of a no-permission row as an unprivileged user when the tests run as root.
class AsReader {
public:
    // Only the effective user changes, which is what lets the destructor go back to root. If the
    // switch fails, _dropped is cleared and the destructor leaves the user alone.
    explicit AsReader(Damage d) : _dropped(d == Damage::NO_PERMISSION && ::geteuid() == 0) {
        if (_dropped && ::seteuid(65534) != 0) _dropped = false;
    }
    ~AsReader() {
        if (_dropped) (void)::seteuid(0);
    }
    // A copy would also switch back when destroyed, ending the unprivileged stretch while the
    // first object still counts on it.
    AsReader(const AsReader&) = delete;
    AsReader& operator=(const AsReader&) = delete;

private:
    bool _dropped;
};

// What a row must leave behind: the same bytes (or the same folder) at `path`.
struct Kept {
    fs::path path;
    bool folder = false;
    bool fifo = false;
    std::uintmax_t size = 0;
    // At most the first 4096 bytes. Together with the size this checks the 200 MB file without
    // loading it.
    std::string head;
};
// Call it after write_damaged and before an AsReader exists: it changes the mode of the file for a
// moment, which the unprivileged user may not do.
Kept remember(const fs::path& path) {
    Kept k{path};
    k.folder = fs::is_directory(path);
    k.fifo = fs::is_fifo(path);
    // Opening a FIFO for reading waits until someone opens it for writing, so its kind is all that
    // is recorded. The same holds for a folder, which has no bytes to compare.
    if (!k.folder && !k.fifo) {
        const fs::perms was = fs::status(path).permissions();
        // A file of the no-permission row cannot be read by its owner either, so the read bit is
        // added for the snapshot and the former mode put back before the reader under test runs.
        fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
        k.size = fs::file_size(path);
        std::ifstream in(path, std::ios::binary);
        k.head.resize(std::min<std::uintmax_t>(k.size, 4096));
        in.read(k.head.data(), std::streamsize(k.head.size()));
        fs::permissions(path, was);
    }
    return k;
}
// `now` may be another path than the one remembered, as when the settings move a damaged file
// aside. The assertions return from this helper alone, so after a failure the calling test still
// runs on.
void verify_kept(const Kept& k, const fs::path& now) {
    QVERIFY2(fs::exists(now), now.string().c_str());
    QCOMPARE(fs::is_directory(now), k.folder);
    QCOMPARE(fs::is_fifo(now), k.fifo);
    if (k.folder || k.fifo) return;
    // This replaces the mode for good, so a no-permission file is readable afterwards. Use it once
    // the reader is done and root's rights are back.
    fs::permissions(now, fs::perms::owner_read | fs::perms::owner_write);
    QCOMPARE(fs::file_size(now), k.size);
    std::ifstream in(now, std::ios::binary);
    std::string head(k.head.size(), '\0');
    in.read(head.data(), std::streamsize(head.size()));
    QVERIFY(head == k.head);
}

// The JSON fault rows give "<path>: JSON 오류 ..."; the rest are read faults of the file.
void verify_message(Damage d, const QString& message, const fs::path& path) {
    // The nested and the 200 MB file are content faults too: both can be opened, and both must be
    // refused with a JSON message that starts with the path.
    const bool content = d != Damage::FOLDER && d != Damage::NO_PERMISSION && d != Damage::FIFO;
    if (content)
        QVERIFY2(message.startsWith(path_text(path) + QStringLiteral(": JSON 오류 ")), qPrintable(message));
    else
        QVERIFY2(message == QStringLiteral("파일을 읽지 못했습니다"), qPrintable(message));
}

// Returns the message on the first line and the cause after it. Callers that need only the message
// cut at the first line feed; "<no error>" has none, so it survives the cut whole and then fails
// the message check visibly.
std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const UserError& e) {
        return u8(e.message()) + "\n" + e.cause();
    }
    return "<no error>";
}

} // namespace

class DamagedFileTest : public QObject {
    Q_OBJECT
    QTemporaryDir _tmp;
    fs::path root() const { return test::temp_path(_tmp); }

private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }
    // QtTest runs this after each row, failed ones included, so paths and language set by one test
    // do not reach the next.
    void cleanup() {
        set_class_defaults_path(std::nullopt);
        set_catalog_dir(std::nullopt);
        set_language(QStringLiteral("ko"));
    }

    void settings_data() { damage_rows(); }
    void settings() {
        QFETCH(int, damage);
        const auto d = Damage(damage);
        QTemporaryDir tmp;
        const fs::path path = test::temp_path(tmp) / "settings.json";
        write_damaged(path, d, "{\n  \"ui_theme\": \"light\",\n  \"ui_language\": \"en\"\n}");
        const Kept before = remember(path);
        test::LogCapture log;
        // The optional lets the test give up the reader's identity midway with reset(). If an
        // assertion returns earlier, its destructor does the same.
        std::optional<AsReader> as(std::in_place, d);
        Settings s(path);
        // No value is salvaged from a damaged file, even in the truncated row, where the
        // "ui_theme" member is still complete.
        QVERIFY(s.get("ui_theme").is_null());
        if (d == Damage::NO_PERMISSION) {
            // Reported, and the operator's file is never replaced by an empty one.
            QVERIFY(s.load_error().has_value());
            QVERIFY_THROWS_EXCEPTION(FileError, s.set("ui_theme", "dark"));
            // verify_kept changes the mode and reads the file, so the former user has to be back
            // first.
            as.reset();
            verify_kept(before, path);
            return;
        }
        as.reset();
        // A file that was moved aside does not count as a load error, and this is what allows the
        // set call below to succeed.
        QVERIFY(!s.load_error());
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(path.parent_path()))
            if (e.path().filename().string().rfind("settings.json.damaged-", 0) == 0) kept.push_back(e.path());
        // Exactly one copy with the prefix "settings.json.damaged-" must exist. The folder and the
        // FIFO are moved aside under such a name as well.
        QCOMPARE(kept.size(), std::size_t(1));
        verify_kept(before, kept[0]);
        const auto warnings = log.records();
        // Exactly one warning must name the kept copy, so the operator can find it. The cast gives
        // QCOMPARE the same type on both sides, since count_if returns a signed difference.
        QCOMPARE(std::count_if(warnings.begin(), warnings.end(), [&](const LogRecord& r) {
                     return r.level == LogLevel::WARNING && r.message.find(kept[0].string()) != std::string::npos;
                 }), std::ptrdiff_t(1));
        s.set("ui_theme", "dark"); // a fresh file beside the kept one
        // The whole text is compared, so a leftover of the old file, such as "ui_language", would
        // fail the test.
        QCOMPARE(read_file(path), std::string("{\n  \"ui_theme\": \"dark\"\n}"));
        verify_kept(before, kept[0]);
        // A second damaged file never replaces the first copy.
        write_file_atomic(path, "{");
        Settings again(path);
        std::size_t copies = 0;
        for (const auto& e : fs::directory_iterator(path.parent_path()))
            copies += e.path().filename().string().rfind("settings.json.damaged-", 0) == 0;
        // The lone "{" written above is damaged again, so opening it adds a second copy next to
        // the first.
        QCOMPARE(copies, std::size_t(2));
    }

    void profile_data() { damage_rows(); }
    void profile() {
        QFETCH(int, damage);
        const auto d = Damage(damage);
        QTemporaryDir tmp;
        ProfileStore store(test::temp_path(tmp) / "roasters");
        // A sound profile is stored beside the damaged one, to show that one bad file does not
        // hide the others.
        store.save(test::make_profile(Json{{"id", "good"}}));
        const fs::path path = store.directory() / "test-roaster.json";
        write_damaged(path, d, profile_file_text(test::make_profile()));
        const Kept before = remember(path);
        std::optional<AsReader> as(std::in_place, d);
        const ProfileListing all = store.list();
        QCOMPARE(all.profiles.size(), std::size_t(1)); // the good one still lists
        // A folder or FIFO under a profile's name is listed as a failure too, unlike in the preset
        // folder, where it is passed over.
        QCOMPARE(all.failures.size(), std::size_t(1));
        QCOMPARE(all.failures[0].path, path);
        verify_message(d, all.failures[0].message, path);
        const std::string got = error_text([&] { (void)store.get("test-roaster"); });
        as.reset();
        // list and get must report the same fault for the same file, so both messages go through
        // the same check.
        verify_message(d, QString::fromStdString(got.substr(0, got.find('\n'))), path);
        verify_kept(before, path);
    }

    void preset_data() { damage_rows(); }
    void preset() {
        QFETCH(int, damage);
        const auto d = Damage(damage);
        QTemporaryDir tmp;
        const fs::path path = test::temp_path(tmp) / "test_roaster.json";
        write_damaged(path, d, profile_file_text(test::make_profile()));
        const Kept before = remember(path);
        if (d == Damage::FOLDER || d == Damage::FIFO) {
            // Not a preset file at all: the folder of presets reads without it.
            QVERIFY(builtin_presets(path.parent_path()).empty());
        } else {
            const std::string got = error_text([&] {
                // The guard lives inside the lambda, so the former user is back before error_text
                // builds its result, also when the reader throws.
                AsReader as(d);
                (void)builtin_presets(path.parent_path());
            });
            verify_message(d, QString::fromStdString(got.substr(0, got.find('\n'))), path);
        }
        verify_kept(before, path);
    }

    void catalog_entry_data() { damage_rows(); }
    void catalog_entry() {
        QFETCH(int, damage);
        const auto d = Damage(damage);
        QTemporaryDir tmp;
        const fs::path dir = test::temp_path(tmp) / "catalog";
        // Works on a copy of the shipped catalog, so the damage never touches the real data
        // folder.
        fs::copy(test::data_root() / "catalog", dir, fs::copy_options::recursive);
        const fs::path path = dir / "entries" / "simulator.json";
        const std::string good = read_file(path);
        // The sound file has to go first: neither a folder nor a FIFO can be created under a name
        // that is already taken.
        fs::remove(path);
        write_damaged(path, d, good);
        const Kept before = remember(path);
        // Both paths point into the copy, so the read does not mix it with the shipped class
        // defaults. cleanup() resets them.
        set_class_defaults_path(dir / "class_defaults.json");
        set_catalog_dir(dir);
        if (d == Damage::FOLDER || d == Damage::FIFO) {
            // No entry file: every real entry file still reads, the simulator is simply absent.
            const auto entries = read_catalog_folder(dir / "entries");
            // Counts the regular files left in the folder, so the test needs no fixed number and
            // keeps working as entries are added.
            QCOMPARE(entries.size(), std::size_t(std::count_if(fs::directory_iterator(dir / "entries"), fs::directory_iterator(),
                                                                [](const auto& e) { return e.is_regular_file(); })));
            for (const auto& e : entries) QVERIFY(e.id() != "simulator");
        } else {
            const std::string got = error_text([&] {
                AsReader as(d);
                (void)read_catalog_folder(dir / "entries");
            });
            verify_message(d, QString::fromStdString(got.substr(0, got.find('\n'))), path);
            // The lookup through the configured catalog folder must fail as well, not quietly
            // return a list without the broken entry.
            QVERIFY(error_text([&] {
                AsReader as(d);
                (void)catalog_entries();
            }) != "<no error>");
        }
        verify_kept(before, path);
    }

    // The shipped class defaults are read while catalog entries and profiles are: a fault is reported
    // against class_defaults.json itself, never against the entry or profile being read.
    void class_defaults_data() { damage_rows(); }
    void class_defaults() {
        QFETCH(int, damage);
        const auto d = Damage(damage);
        QTemporaryDir tmp;
        const fs::path dir = test::temp_path(tmp) / "catalog";
        fs::copy(test::data_root() / "catalog", dir, fs::copy_options::recursive);
        const fs::path path = dir / "class_defaults.json";
        const std::string good = read_file(path);
        fs::remove(path);
        write_damaged(path, d, good);
        const Kept before = remember(path);
        set_class_defaults_path(path);
        set_catalog_dir(dir);
        // One guard spans all the reads below, and is dropped just before the file is compared.
        std::optional<AsReader> as(std::in_place, d);
        const std::string entry = error_text([&] { (void)read_catalog_folder(dir / "entries"); });
        QVERIFY2(entry.find("simulator.json") == std::string::npos, entry.c_str());
        // The searched text holds message and cause. In the rows with a read fault the message
        // names no file, so the path must come from the cause.
        QVERIFY2(entry.find(path.string()) != std::string::npos, entry.c_str());
        const std::string profile = error_text([&] { (void)test::make_profile(); });
        QVERIFY2(profile.find(path.string()) != std::string::npos, profile.c_str());
        // The fault must not be wrapped in the message about a malformed profile, as the profile
        // being built is sound.
        QVERIFY2(profile.find("프로필 형식 오류") == std::string::npos, profile.c_str());
        // Caught by hand because the exception type matters here: error_text would reduce it to
        // text and accept another UserError.
        try {
            (void)resolve_traits("direct");
            QFAIL("resolved traits from a damaged class-default file");
        } catch (const ClassDefaultsError& e) {
            if (d == Damage::FOLDER || d == Damage::NO_PERMISSION || d == Damage::FIFO)
                QCOMPARE(e.message(), QStringLiteral("파일을 읽지 못했습니다"));
            else verify_message(d, e.message(), path);
        }
        as.reset();
        verify_kept(before, path);
    }

    void english_catalogue_data() { damage_rows(); }
    void english_catalogue() {
        QFETCH(int, damage);
        const auto d = Damage(damage);
        QTemporaryDir tmp;
        const fs::path path = test::temp_path(tmp) / "en.json";
        write_damaged(path, d, "{\"안녕\": \"Hello\", \"이름\": \"Name\"}");
        const Kept before = remember(path);
        test::LogCapture log;
        {
            // The guard covers just the loading, so the checks that follow run as the former user.
            AsReader as(d);
            set_language(QStringLiteral("en"), path);
        }
        // The chosen language stays set although its catalogue could not be loaded; the failure
        // shows in the log instead.
        QCOMPARE(language(), QStringLiteral("en"));
        QVERIFY(log.contains(LogLevel::ERROR, "Unable to load English language catalog: "));
        if (d != Damage::FOLDER && d != Damage::NO_PERMISSION && d != Damage::FIFO)
            QVERIFY(log.contains(LogLevel::ERROR, path.string() + ": JSON 오류 "));
        // A text without a translation comes back as it is. In the truncated row 18 of 37 bytes
        // remain, which end right after "Hello", so the pair for this very word is complete and
        // still must not be used.
        QCOMPARE(_("안녕"), QStringLiteral("안녕"));
        verify_kept(before, path);
    }
};
KT_TEST_CLASS(DamagedFileTest)

#ifndef KT_CATALOG_INDEX
#define KT_CATALOG_INDEX ""
#endif
// The index generator never writes an empty index for a folder that is not a catalog.
class CatalogIndexToolTest : public QObject {
    Q_OBJECT

    static std::pair<int, QString> run(const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral(KT_CATALOG_INDEX), args);
        // waitForFinished also returns false when the program could not be started, so that case
        // is reported as a timeout too. The code -1 differs from the 0, 1 and 2 that the tests
        // expect.
        if (!p.waitForFinished(60000)) return {-1, QStringLiteral("timed out")};
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput())};
    }

private Q_SLOTS:
    void init() {
        // Runs before each row, so without a tool path the tests are skipped instead of failing to
        // start a program.
        if (std::string_view(KT_CATALOG_INDEX).empty()) QSKIP("tools are not part of this build");
    }

    void refuses_a_folder_that_is_no_catalog_data() {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("check");
        QTest::newRow("missing folder") << "missing" << false;
        QTest::newRow("missing folder, check") << "missing" << true;
        QTest::newRow("no entries") << "empty" << false;
        QTest::newRow("no entries, check") << "empty" << true;
    }
    void refuses_a_folder_that_is_no_catalog() {
        QFETCH(QString, layout);
        QFETCH(bool, check);
        QTemporaryDir tmp;
        const fs::path dir = test::temp_path(tmp) / "catalog";
        // In the "missing" rows nothing is created, so the tool gets a path that does not exist.
        // In the "empty" rows the folder exists but has no entries.
        if (layout == QStringLiteral("empty")) fs::create_directories(dir);
        QStringList args;
        if (check) args << QStringLiteral("--check");
        args << path_text(dir);
        const auto [code, text] = run(args);
        // Exit code 2 means that the folder was refused. It must differ from 1, which --check
        // gives for an index that is out of date.
        QCOMPARE(code, 2);
        QVERIFY2(text.contains(path_text(dir)), qPrintable(text));
        QVERIFY(!fs::exists(dir / "index.json"));
    }

    void checks_and_regenerates_a_real_catalog() {
        QTemporaryDir tmp;
        const fs::path dir = test::temp_path(tmp) / "catalog";
        fs::copy(test::data_root() / "catalog", dir, fs::copy_options::recursive);
        QCOMPARE(run({QStringLiteral("--check"), path_text(dir)}).first, 0);
        write_file_atomic(dir / "index.json", "{}\n");
        // "{}" is valid JSON but not the index of these entries, so --check reports a mismatch.
        // The next call, without the option, rewrites the file.
        QCOMPARE(run({QStringLiteral("--check"), path_text(dir)}).first, 1);
        QCOMPARE(run({path_text(dir)}).first, 0);
        // The regenerated index must equal the shipped one byte for byte, so its output has to be
        // reproducible, and the shipped index must be regenerated whenever an entry changes it.
        QCOMPARE(read_file(dir / "index.json"), read_file(test::data_root() / "catalog" / "index.json"));
        QCOMPARE(run({QStringLiteral("--help")}).first, 0);
        QCOMPARE(run({QStringLiteral("--bogus")}).first, 2);
    }
};
KT_TEST_CLASS(CatalogIndexToolTest)

#include "tst_damaged_files.moc"
