/*
 * Checks the texts and widgets that describe catalog entries and roaster profiles, mostly by
 * comparing whole Korean strings. A small temporary catalog is written once and made the current
 * one; entry() and proaster() then build variants by laying JSON patches over fixture data. The
 * catalog directory and the language are global state that the label functions depend on, so a
 * test that changes the directory has to set it back itself, while the language is reset after
 * each test. Expected strings pin word order and separators, so a change of wording in the labels
 * has to be made here too.
 */
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"

#include "core/i18n.h"
#include "core/paths.h"
#include "core/atomic_file.h"
#include "core/text_util.h"
#include "catalog/catalog.h"
#include "roasters/profile_file.h"
#include "ui/kit/catalog_labels.h"

#include <QFontMetrics>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// Also spelled out in the raw JSON of the "found by own id" row and of
// noCatalogIdMeansNoEntryForNames(), so the three have to change together.
const char* PROASTER = "proaster-2temp-1a779e89e8";

CatalogEntry entry(const Json& patch = Json::object()) { return CatalogEntry::from_dict(entry_json(patch)); }

// A roaster of the scale-checked model: BT (and optionally ET or drum) channels at the given scales.
RoasterProfile proaster(const Json& patch, double bt_scale = 0.1, double drum_scale = 1.0)
{
    // Starts from the simulator's whole connection and changes only the scales of BT and
    // DRUM_TEMP; channels with other signals keep theirs.
    Json conn = sim_profile().to_dict()["connection"];
    for (auto& ch : conn["channels"]) {
        if (ch["signal"] == "BT") ch["scale"] = bt_scale;
        if (ch["signal"] == "DRUM_TEMP") ch["scale"] = drum_scale;
    }
    Json p = Json{{"catalog_id", PROASTER}, {"catalog_revision", nullptr}, {"connection", conn}};
    // Applied last and by top-level key: a patch value replaces the default whole, so a patch with
    // its own "connection" would discard the scales set above. A null counts as a value too, which
    // is how a test takes the catalog id away.
    for (auto it = patch.begin(); it != patch.end(); ++it) p[it.key()] = *it;
    return sim_profile("pro-1", 1000.0, p);
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus "_data", and the
// fixture slots initTestCase(), cleanup() and cleanupTestCase() around them.
class CatalogLabelsTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

private Q_SLOTS:
    void initTestCase()
    {
        install_catalog_hooks();
        const auto root = to_path(_dir.path()) / "catalog";
        // The simulator entry is the shipped one, so the tests that compare a profile with its
        // revision and names work on real data; the other two entries come from the fixture.
        const Json shipped = json_parse(read_file(resource_root() / "catalog" / "entries" / "simulator.json"));
        // The third entry is the fixture's under another id, brand and model. Its aliases are
        // emptied so that it doesn't carry those of the entry it is copied from.
        write_catalog(root, {{"a_sim.json", shipped},
                             {"b_test.json", entry_json()},
                             {"c_pro.json", entry_json({{"catalog_id", PROASTER}, {"aliases", Json::array()},
                                                        {"brand", "Pro"}, {"model", "2T"}})}});
        set_catalog_dir(root);
    }
    // Lets go of the temporary directory before _dir deletes it along with the test object.
    void cleanupTestCase() { set_catalog_dir(std::nullopt); }
    // Runs after each test and each data row, failed ones included, so a check that returns early
    // while English is set doesn't change the texts the next test sees.
    void cleanup() { set_language("ko"); }

    void capabilityWords()
    {
        // A control missing from the map reads as manual, with the same word that "device_manual"
        // gives below; the order heat, air, drum is fixed.
        QCOMPARE(capability_text({}), QStringLiteral("화력 수동 · 배기 수동 · 드럼 속도 수동"));
        QCOMPARE(capability_text({{"heat", "app_write"}, {"air", "unavailable"}, {"drum", "device_manual"}}),
                 QStringLiteral("화력 자동 · 배기 미지원 · 드럼 속도 수동"));
    }

    void connectionWords_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("expected");
        QTest::newRow("driver only") << R"({})" << "Simulator";
        // The parts are driver, mode and variant. A variant that repeats the driver or the mode in
        // other letter case is dropped: "rtu" with "RTU" gives one RTU, while "tcp" with "w1a"
        // keeps both.
        QTest::newRow("variant duplicates mode") << R"({"transport": {"driver": "simulator", "mode": "rtu"}, "variant": "RTU"})"
                                                 << "Simulator / RTU";
        QTest::newRow("variant duplicates driver") << R"({"variant": "SIMULATOR"})" << "Simulator";
        QTest::newRow("other words upper case") << R"({"transport": {"driver": "simulator", "mode": "tcp"}, "variant": "w1a"})"
                                                << "Simulator / TCP / W1A";
        QTest::newRow("empty mode skipped") << R"({"transport": {"driver": "simulator", "mode": ""}})" << "Simulator";
    }
    void connectionWords()
    {
        QFETCH(QString, patch);
        QFETCH(QString, expected);
        QCOMPARE(connection_text(entry(json_parse(patch.toStdString()))), expected);
    }

    void names()
    {
        QCOMPARE(catalog_name(entry()), QStringLiteral("테스트 Sim 1"));
        // An empty Korean brand falls back to the plain brand even while the interface is Korean.
        QCOMPARE(catalog_name(entry({{"brand_ko", ""}})), QStringLiteral("Test Sim 1"));
        set_language("en");
        QCOMPARE(catalog_name(entry()), QStringLiteral("Test Sim 1"));
        set_language("ko");

        // The built-in simulator has one name, its preset's, in the interface's language: in the list, the header
        // and the wizard alike.
        const auto builtin = sim_profile();
        QCOMPARE(profile_name(builtin), QStringLiteral("시뮬레이터"));
        QCOMPARE(catalog_name(*catalog_entry("simulator")), QStringLiteral("시뮬레이터"));
        set_language("en");
        QCOMPARE(profile_name(builtin), QStringLiteral("Simulator"));
        // For the built-in itself the flag makes no difference; it matters for the renamed copy
        // below.
        QCOMPARE(profile_name(builtin, true), QStringLiteral("Simulator"));
        QCOMPARE(catalog_name(*catalog_entry("simulator")), QStringLiteral("Simulator"));
        set_language("ko");
        // A copy renamed by the operator keeps the operator's name unless shown as the built-in.
        const auto copy = sim_profile("my-sim", 1000.0, Json{{"name", "내 기계"}, {"builtin_source_id", "simulator"}});
        QCOMPARE(profile_name(copy), QStringLiteral("내 기계"));
        QCOMPARE(profile_name(copy, true), QStringLiteral("시뮬레이터"));
        // No catalog entry: the stored name, whatever the flag.
        QCOMPARE(profile_name(unlisted_profile("x"), true), QStringLiteral("시뮬레이터"));
        QCOMPARE(profile_model(builtin), QStringLiteral("Simulator"));
        // A model stored in the profile wins over the simulator's own word.
        QCOMPARE(profile_model(sim_profile("m", 1000.0, Json{{"model", "내 모델"}})), QStringLiteral("내 모델"));
    }

    void notes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The verb ending attached to the remark goes with it, so the text that is left starts at
        // a whole word.
        QTest::newRow("pending with 이며") << "실기 확인 전이며 읽기만 됩니다" << "읽기만 됩니다";
        QTest::newRow("done with 이다") << "연결 방식. 실기 확인 완료이다" << "연결 방식.";
        QTest::newRow("remark without suffix") << "실기 확인 전 BT만 읽습니다" << "BT만 읽습니다";
        QTest::newRow("read-only joiner") << "ET 포함이며 읽기만" << "ET 포함읽기만";
        // The same opening words followed by another state are not taken for a remark, so matching
        // on the opening alone would break this row.
        QTest::newRow("other words stay") << "실기 확인 예정" << "실기 확인 예정";
        // The second remark is cut without the spaces on either side, which leaves two between A
        // and B; the space left at the start of the text is trimmed.
        QTest::newRow("two remarks") << "실기 확인 전 A 실기 확인 완료 B" << "A  B";
    }
    void notes()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(display_notes(text), expected);
    }

    void profileNotesKeepCatalogText()
    {
        // Notes equal to the catalog's own are shown whole, remark included; others lose the remark on display.
        const QString remark = QStringLiteral("실기 확인 전이며 읽기만 됩니다");
        // A second catalog whose entry has exactly the notes the profile will store. The id
        // "test-sim" resolves in both catalogs, so switching directories is enough to make the
        // notes equal or different.
        write_catalog(to_path(_dir.path()) / "catalog2",
                      {{"a.json", entry_json({{"notes", u8(remark)}})}});
        set_catalog_dir(to_path(_dir.path()) / "catalog2");
        const auto same = sim_profile("n1", 1000.0, Json{{"catalog_id", "test-sim"}, {"notes", u8(remark)}});
        QCOMPARE(profile_notes(same), remark);
        set_catalog_dir(to_path(_dir.path()) / "catalog");
        // Apart from its id this profile has the same fields as the first; the catalog now in
        // force is what turns the same notes into the shortened form.
        const auto other = sim_profile("n2", 1000.0, Json{{"catalog_id", "test-sim"}, {"notes", u8(remark)}});
        QCOMPARE(profile_notes(other), QStringLiteral("읽기만 됩니다"));
        // The remark is dropped for display and stays in the stored data.
        QCOMPARE(other.data().notes, remark);
    }

    void revisionNotice_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<double>("bt_scale");
        QTest::addColumn<double>("drum_scale");
        QTest::addColumn<bool>("notice");
        // A notice needs the listed model, a BT scale of 0.1, a revision that is absent or older,
        // and a recipe that isn't custom. Most rows below break one of these conditions to show
        // that it counts.
        QTest::newRow("old scale, no revision") << R"({})" << 0.1 << 1.0 << true;
        QTest::newRow("older revision") << R"({"catalog_revision": 2})" << 0.1 << 1.0 << true;
        // The notice ends at 3, so 2 is behind and 3 is not. If the fixture entry's revision is
        // raised, this row and the one above have to follow.
        QTest::newRow("current revision") << R"({"catalog_revision": 3})" << 0.1 << 1.0 << false;
        QTest::newRow("custom recipe") << R"({"recipe_kind": "custom"})" << 0.1 << 1.0 << false;
        // The scales are swapped, BT 1.0 and drum 0.1, so a check that accepted 0.1 on just any
        // channel would fail here.
        QTest::newRow("only drum at 0.1") << R"({})" << 1.0 << 0.1 << false;
        // With the catalog id null, the entry has to be found through the profile's own id, which
        // here equals the model's.
        QTest::newRow("found by own id") << R"({"catalog_id": null, "id": "proaster-2temp-1a779e89e8"})" << 0.1 << 1.0 << true;
        QTest::newRow("other model") << R"({"catalog_id": "test-sim"})" << 0.1 << 1.0 << false;
    }
    void revisionNotice()
    {
        QFETCH(QString, patch);
        QFETCH(double, bt_scale);
        QFETCH(double, drum_scale);
        QFETCH(bool, notice);
        const auto p = proaster(json_parse(patch.toStdString()), bt_scale, drum_scale);
        QCOMPARE(!catalog_revision_notice(p).isEmpty(), notice);

        CatalogRevisionCard card;
        card.set_profile(p);
        QCOMPARE(!card.isHidden(), notice);
        // The card is reused with a profile that needs no notice, so set_profile() has to hide it
        // again as well as show it.
        card.set_profile(sim_profile());
        QVERIFY(card.isHidden());
    }

    // A simulator stored before the current catalog revision keeps its old starting values while the plan
    // takes the catalog's current corrections (their mix stalls before the drop target): told before a batch
    // starts, unless the stored values are the current ones or the recipe is the operator's own.
    void simulatorRevisionNotice_data()
    {
        QTest::addColumn<int>("behind");   // revisions behind the catalog's; -1: none stored
        QTest::addColumn<QString>("values");
        QTest::addColumn<bool>("custom");
        QTest::addColumn<bool>("notice");
        QTest::newRow("shipped preset") << 0 << "current" << false << false;
        QTest::newRow("one revision behind, its starting values") << 1 << "second" << false << true;
        QTest::newRow("two behind, the first starting values") << 2 << "first" << false << true;
        QTest::newRow("no revision stored, old values") << -1 << "second" << false << true;
        // Same revision gap as the second row but with the preset's values: the gap alone doesn't
        // bring the notice.
        QTest::newRow("behind, values already current") << 1 << "current" << false << false;
        QTest::newRow("behind, operator's own recipe") << 1 << "second" << true << false;
    }
    void simulatorRevisionNotice()
    {
        QFETCH(int, behind);
        QFETCH(QString, values);
        QFETCH(bool, custom);
        QFETCH(bool, notice);
        const auto sim = catalog_entry("simulator");
        QVERIFY(sim);
        std::optional<RoasterProfile> shipped;
        for (const RoasterProfile& p : builtin_presets())
            if (p.id() == "simulator") shipped = p;
        QVERIFY(shipped);
        // The untouched preset has to give no notice; whatever notice appears further down then
        // comes from the changes made to its copy.
        QVERIFY(catalog_revision_notice(*shipped).isEmpty());
        ProfileData d = shipped->data();
        // Counted back from the entry's own revision, so the rows stay valid when the catalog
        // moves on. With an entry at revision 4, for example, behind 2 stores 2, while -1 stores
        // null.
        d.catalog_revision = behind < 0 ? Json() : Json(sim->revision() - behind);
        // "current" matches neither branch and keeps the preset's values. The numbers below stand
        // for earlier starting values and the notice depends on them, so they must not be updated
        // along with the preset.
        if (values == "second") {
            d.baseline = Baseline{100.0, 25.0, 50.0, 229.0};
            d.coefficients = LoadCoefficients{0.0, 0.0, 10.0, 4.0};
        } else if (values == "first") {
            d.baseline = Baseline{80.0, 50.0, 50.0, 200.0};
            d.coefficients = LoadCoefficients{25.0, 10.0, 10.0, 15.0};
        }
        // The recipe kind travels in the extra fields, not in a member of its own, and outweighs
        // old values: this row differs from the second one in nothing else.
        if (custom) d.extra_fields["recipe_kind"] = "custom";
        const RoasterProfile stored = RoasterProfile::create(d);
        const QString text = catalog_revision_notice(stored);
        QCOMPARE(!text.isEmpty(), notice);

        CatalogRevisionCard card;
        card.set_profile(stored);
        QCOMPARE(!card.isHidden(), notice);
        if (notice) {
            QVERIFY(text.contains(QStringLiteral("시뮬레이터")));
            QCOMPARE(card.title_label->text(), QStringLiteral("기본값 갱신 필요"));
            // The notice is asked for again after the switch, since the text fetched above was
            // made in Korean. cleanup() sets the language back.
            set_language("en");
            QVERIFY(!catalog_revision_notice(stored).contains(QRegularExpression(QStringLiteral("[가-힣]"))));
        }
    }

    void noCatalogIdMeansNoEntryForNames()
    {
        // Looked up by id for the notice, but without catalog id the names and badges treat it as unlisted.
        const auto p = proaster(json_parse(R"({"catalog_id": null, "id": "proaster-2temp-1a779e89e8"})"));
        QVERIFY(!catalog_revision_notice(p).isEmpty());
        QVERIFY(profile_badges(p).contains(QStringLiteral("목록 외 기기")));
        // Even with the flag that asks for the built-in's name, the stored name is used when there
        // is no catalog id to lead to an entry.
        QCOMPARE(profile_name(p, true), p.name());
    }

    // What the setup screens say of every shipped model in English: its catalog texts and those of a roaster
    // registered from it, with no Korean of the catalog's own.
    void shipped_models_read_english()
    {
        // Without a directory set, the lookups use the shipped catalog instead of the temporary
        // one.
        set_catalog_dir(std::nullopt);
        // A failing QVERIFY2 returns from the function at once; the guard restores the temporary
        // catalog on that path too, which the later tests need.
        const auto back = qScopeGuard([this] { set_catalog_dir(to_path(_dir.path()) / "catalog"); });
        set_language("en");
        static const QRegularExpression hangul(QStringLiteral("[\\x{AC00}-\\x{D7A3}]"));
        const std::vector<CatalogEntry> entries = catalog_entries();
        // An empty or unfound catalog would let the loop below pass without checking a single
        // text.
        QVERIFY(entries.size() >= 5);
        for (const CatalogEntry& e : entries) {
            QStringList texts{entry_text(e), catalog_name(e)};
            // Entries that can't be selected are checked by their catalog texts alone; a profile
            // is made just from the selectable ones.
            if (e.selectable()) {
                // The name given here is plain Latin, so Korean found in the profile's texts can't
                // come from it.
                const RoasterProfile p = e.to_profile("r-" + e.id(), QStringLiteral("R"), 1000.0, Method::DIRECT);
                texts << profile_model(p) << profile_badges(p) << profile_listing_subtitle(p, false);
            }
            for (const QString& t : texts) QVERIFY2(!t.contains(hangul), qPrintable(QString::fromStdString(e.id()) + ": " + t));
        }
        // A model the operator typed stays as typed, in any language.
        const CatalogEntry generic = *catalog_entry("generic-modbus-tcp");
        // Goes through JSON to overwrite the model the entry supplied. The language is still
        // English here, so a Korean model coming back shows that it wasn't replaced.
        Json typed = generic.to_profile("g", QStringLiteral("G"), 1000.0, Method::DIRECT).to_dict();
        typed["model"] = "우리 집 로스터";
        QCOMPARE(profile_model(RoasterProfile::from_dict(typed)), QStringLiteral("우리 집 로스터"));
    }

    void subtitles()
    {
        // The flag picks the opening words, built-in or the operator's own; the rest is taken from
        // the profile.
        QCOMPARE(profile_listing_subtitle(sim_profile(), true), QStringLiteral("기본 제공 · Simulator"));
        // A simulator registered through the wizard is the operator's, and still has no brand or model to show.
        QCOMPARE(profile_listing_subtitle(sim_profile("my-sim"), false), QStringLiteral("내 로스터기 · Simulator"));
        QCOMPARE(profile_listing_subtitle(unlisted_profile("u"), false),
                 QStringLiteral("내 로스터기 · 목록 외 기기"));
        // A changed connection is untested.
        Json conn = sim_profile().to_dict()["connection"];
        // One changed parameter is enough. The profile still belongs to "test-sim", so its catalog
        // name stays and the untested mark goes in front of it.
        conn["params"]["seed"] = 5;
        const auto listed = sim_profile("t1", 1000.0, Json{{"catalog_id", "test-sim"}, {"connection", conn}});
        QCOMPARE(profile_listing_subtitle(listed, false),
                 QStringLiteral("내 로스터기 · 연결 시험 전 · 테스트 Sim 1 · Simulator"));
    }

    void badges()
    {
        const QString sim = QStringLiteral("화력 자동 · 배기 자동 · 드럼 속도 자동\nBT · ET · 드럼 온도 · 가상 기기");
        QCOMPARE(profile_badges(sim_profile()), sim);
        // The second argument changes nothing for the simulator: both calls have to give the same
        // two lines.
        QCOMPARE(profile_badges(sim_profile(), true), sim);
        // The unlisted badge goes before the virtual device badge, not at the end.
        QCOMPARE(profile_badges(unlisted_profile("u")),
                 QStringLiteral("화력 자동 · 배기 자동 · 드럼 속도 자동\nBT · ET · 드럼 온도 · 목록 외 기기 · 가상 기기"));
        QCOMPARE(permission_text(true), QStringLiteral("원격 제어 켜짐 · 이 연결 동안 유지"));
        QCOMPARE(permission_text(false), QStringLiteral("읽기만"));
    }

    void entryDescription()
    {
        QCOMPARE(entry_text(entry()), QStringLiteral("테스트 Sim 1\nSimulator · 원두 · ET\n"
                                                     "화력 자동 · 배기 수동 · 드럼 속도 미지원\n역할 추정(이름 없음): 배기"));
        // Turning ET off and BT on changes the second line from the fixture's bean and ET words to
        // BT alone, and the "ready" status adds the bracketed badge after the name.
        const auto ready = entry({{"support", {{"status", "ready"}}},
                                  {"measurements", {{"BT", {{"available", true}, {"channel", {{"address", Json::object()}}}}}, {"ET", {{"available", false}}},
                                                    {"DRUM_TEMP", {{"available", false}}}, {"AUX_TEMP", {{"available", false}}}}}});
        // Compares the first two lines only; the capability lines are already pinned by the check
        // above.
        QCOMPARE(entry_text(ready).section('\n', 0, 1),
                 QStringLiteral("테스트 Sim 1  [목록 외 기기]\nSimulator · BT"));
    }

    void search_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("matches");
        // The query is split into words and each must be found, in any order and letter case. A
        // blank query has no word that could fail, while "test probat" fails on its second word
        // although the first matches.
        QTest::newRow("blank matches all") << "  " << true;
        QTest::newRow("both words any order") << "sim TEST" << true;
        QTest::newRow("korean brand") << "테스트" << true;
        QTest::newRow("alias only") << "old" << true;
        QTest::newRow("one word missing") << "test probat" << false;
    }
    void search()
    {
        QFETCH(QString, query);
        QFETCH(bool, matches);
        QCOMPARE(matches_search(entry(), query), matches);
    }

    void chipNeverClips()
    {
        CatalogChip chip(QStringLiteral("아주 긴 칩 글자 Very long chip text"), QStringLiteral("EMBER"));
        // Applies the style before measuring; otherwise the font read on the next line could
        // differ from the one the chip is drawn with.
        chip.ensurePolished();
        const int advance = QFontMetrics(chip.font()).horizontalAdvance(chip.text());
        QVERIFY(chip.sizeHint().width() >= advance + 14);
        // With the minimum equal to the hint, a layout has no room to squeeze the chip below the
        // width of its text.
        QCOMPARE(chip.minimumSizeHint(), chip.sizeHint());
    }

    void rowChips()
    {
        CatalogRow row(entry({{"support", {{"status", "ready"}}}}));
        QStringList texts;
        for (auto* c : row.chips) texts << c->text();
        // The order is part of the check: the listing badge first, then heat, air and drum, then
        // the measured channels.
        QCOMPARE(texts, (QStringList{"목록 외 기기", "화력 자동", "배기 수동", "드럼 속도 미지원", "원두", "ET"}));
        // The row is read out with the full entry text, so what the chips show separately is also
        // there for a screen reader.
        QCOMPARE(row.accessibleName(), entry_text(entry({{"support", {{"status", "ready"}}}})));
    }
};
KT_TEST_CLASS(CatalogLabelsTest)

#include "tst_catalog_labels.moc"
