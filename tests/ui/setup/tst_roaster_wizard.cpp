/*
 * Drives the roaster wizard against small test catalogs and checks what an operator would see:
 * which models are listed and in what order, how search and filters narrow them, and what a chosen
 * model puts on the later pages. Each test class writes its own catalog folder in initTestCase,
 * points the global catalog at it and builds one roaster store. A test then makes a fresh wizard
 * on that store, sets its widgets directly and reads its members back. The catalog must be set
 * before a wizard is made, and the support-mode variable and language are restored because they
 * outlive the wizard.
 */
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"
#include "support/fixtures/wizard_fixtures.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "ui/kit/catalog_labels.h"
#include "ui/setup/roaster_wizard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QGraphicsOpacityEffect>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// Keeps the order of model_items, so comparing the result with a list checks the sorting as well
// as the content.
QStringList listed_ids(RoasterWizard& w)
{
    QStringList ids;
    for (QTreeWidgetItem* item : w.model_items) ids << item->data(0, CATALOG_ID_ROLE).toString();
    return ids;
}

// A disabled model is still listed; it only lacks the ItemIsEnabled flag. The result is therefore
// a subset of listed_ids in the same order.
QStringList disabled_ids(RoasterWizard& w)
{
    QStringList ids;
    for (QTreeWidgetItem* item : w.model_items)
        if (!(item->flags() & Qt::ItemIsEnabled)) ids << item->data(0, CATALOG_ID_ROLE).toString();
    return ids;
}

// Rows are built only for expanded groups.
QStringList ids_with_rows(RoasterWizard& w)
{
    // itemWidget gives null for an item that has no row widget yet, which is how built rows are
    // told from listed ones.
    QStringList ids;
    for (QTreeWidgetItem* item : w.model_items)
        if (w.catalog_list->itemWidget(item, 0)) ids << item->data(0, CATALOG_ID_ROLE).toString();
    return ids;
}

} // namespace

// Shares one catalog of eight models among its tests. Five are listed normally; the three of brand
// "zeta" are unverified, unsupported and ready, and appear only in support mode.
class WizardCatalogTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    // Made in initTestCase once the catalog is set. No test of this class finishes a wizard, so
    // none leaves a saved roaster behind for the next.
    std::unique_ptr<ProfileStore> _store;

private Q_SLOTS:
    void initTestCase()
    {
        isolate_app_data();
        install_startup_hooks();
        const auto root = to_path(_dir.path()) / "catalog";
        // Heat and air can only be set at the device and the drum is unavailable, so a model with
        // these controls has nothing to operate remotely and must fall to the remote filter.
        const Json remote_heat = json_parse(R"({"controls": {"heat": {"capability": "device_manual"},
            "air": {"capability": "device_manual"}, "drum": {"capability": "unavailable"}}})");
        // The file order differs from the expected listing on purpose. "Beta" comes before "alpha"
        // and "B model" before "A model", so the expected ids hold only if models are sorted by
        // name, without regard to case, inside their brand.
        write_catalog(root, {{"a.json", sim_entry("kalvo-b", "Kalvo", "Beta")},
                             {"b.json", sim_entry("kalvo-a", "Kalvo", "alpha")},
                             {"c.json", modbus_entry("acme-mb")},
                             {"d.json", sim_entry("x", "Xbrand", "B model")},
                             {"e.json", sim_entry("x-2", "Xbrand", "A model", "supported", remote_heat)},
                             {"f.json", sim_entry("zeta-unv", "zeta", "Z", "unverified")},
                             {"g.json", sim_entry("zeta-uns", "zeta", "Y", "unsupported")},
                             {"h.json", sim_entry("zeta-ready", "zeta", "X", "ready")}});
        set_catalog_dir(root);
        _store = std::make_unique<ProfileStore>(to_path(_dir.path()) / "roasters");
    }
    // The catalog folder is a process-wide setting; it is cleared before the temporary folder it
    // points to is deleted.
    void cleanupTestCase() { set_catalog_dir(std::nullopt); }
    // Runs after each data row, also when a check has returned early, so support mode cannot leak
    // into the next row.
    void cleanup() { qunsetenv("KALVO_SUPPORT_MODE"); }

    void listing_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("disabled");
        QTest::addColumn<QString>("summary");
        // Sorted by brand, then by model name: "x-2" is "A model" and so precedes "x", which is "B
        // model".
        const QStringList normal{"acme-mb", "kalvo-a", "kalvo-b", "x-2", "x"};
        QTest::newRow("normal mode: supported only") << QByteArray() << normal << QStringList{}
                                                     << "지원 가능 5종 · 3개 브랜드 · 브랜드 화살표를 눌러 펼치세요";
        // The value is compared exactly: a leading space is enough to leave support mode off.
        QTest::newRow("value other than 1 is normal") << QByteArray(" 1") << normal << QStringList{}
                                                      << "지원 가능 5종 · 3개 브랜드 · 브랜드 화살표를 눌러 펼치세요";
        // The zeta models are named X, Y and Z, which gives ready, unsupported, unverified. All
        // eight count in the summary, though the unsupported one is disabled.
        QTest::newRow("support mode: whole catalog")
            << QByteArray("1") << (normal + QStringList{"zeta-ready", "zeta-uns", "zeta-unv"}) << QStringList{"zeta-uns"}
            << "지원 가능 8종 · 4개 브랜드 · 브랜드 화살표를 눌러 펼치세요";
    }
    void listing()
    {
        QFETCH(QByteArray, mode);
        QFETCH(QStringList, ids);
        QFETCH(QStringList, disabled);
        QFETCH(QString, summary);
        // A null QByteArray leaves the variable unset. It has to be set before the wizard is made,
        // because the first listing is built in the constructor.
        if (!mode.isNull()) qputenv("KALVO_SUPPORT_MODE", mode);
        RoasterWizard w(*_store);
        QCOMPARE(listed_ids(w), ids);
        QCOMPARE(disabled_ids(w), disabled);
        QCOMPARE(w.summary->text(), summary);
        QVERIFY(w.empty_note->isHidden());
        // Support mode is read at construction and again at use: switched off later, the list shrinks.
        qunsetenv("KALVO_SUPPORT_MODE");
        // Clearing an empty line edit emits no textChanged, so a space goes in first to make the
        // wizard list its models again.
        w.search->setText(QStringLiteral(" "));
        w.search->clear();
        // In the support row the list goes from eight models to five; in the other rows it stays
        // as it was.
        QCOMPARE(listed_ids(w), QStringList({"acme-mb", "kalvo-a", "kalvo-b", "x-2", "x"}));
    }

    // The summary counts in the language's own number (one model, two models), and asks to open a brand
    // only while a brand is closed: a search opens every brand it finds.
    void summary_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("summary");
        QTest::newRow("ko, all") << "ko" << "" << "지원 가능 5종 · 3개 브랜드 · 브랜드 화살표를 눌러 펼치세요";
        QTest::newRow("ko, one found") << "ko" << "acme" << "지원 가능 1종 · 1개 브랜드";
        QTest::newRow("en, all") << "en" << "" << "5 supported models · 3 brands · press a brand arrow to expand";
        QTest::newRow("en, one found") << "en" << "acme" << "1 supported model · 1 brand";
        // Models and brands choose singular or plural separately: two models but one brand.
        QTest::newRow("en, one brand") << "en" << "kalvo" << "2 supported models · 1 brand";
    }
    void summary()
    {
        QFETCH(QString, language);
        QFETCH(QString, search);
        QFETCH(QString, summary);
        set_language(language);
        // Runs also when the comparison below returns early. The other tests compare Korean texts
        // and would fail in another language.
        const auto restore = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        RoasterWizard w(*_store);
        w.search->setText(search);
        QCOMPARE(w.summary->text(), summary);
    }

    // An unsupported model stays visible in support mode but yields no entry and does not complete
    // the page, while an unverified one of the same brand does both.
    void unsupportedEntryCannotBeChosen()
    {
        qputenv("KALVO_SUPPORT_MODE", "1");
        RoasterWizard w(*_store);
        w.catalog_list->setCurrentItem(model_item(w, "zeta-uns"));
        QVERIFY(!w.entry());
        QVERIFY(!w.pages[0]->isComplete());
        w.catalog_list->setCurrentItem(model_item(w, "zeta-unv"));
        QVERIFY(w.entry());
        QCOMPARE(w.entry()->id(), std::string("zeta-unv"));
        // Drawn faint with the reason, where a selectable model of the same brand is drawn in full.
        auto* no = qobject_cast<CatalogRow*>(w.catalog_list->itemWidget(model_item(w, "zeta-uns"), 0));
        auto* yes = qobject_cast<CatalogRow*>(w.catalog_list->itemWidget(model_item(w, "zeta-unv"), 0));
        // Either pointer is null if its row was not built or is of another class; the test stops
        // here before reading them.
        QVERIFY(no && yes);
        auto* faint = qobject_cast<QGraphicsOpacityEffect*>(no->graphicsEffect());
        // Checks for a clearly reduced opacity rather than an exact value, so the shade can be
        // tuned without touching the test.
        QVERIFY(faint && faint->opacity() < 0.6);
        QVERIFY(!yes->graphicsEffect());
        auto* reason = no->findChild<QLabel*>(QStringLiteral("catalogRowReason"));
        QVERIFY(reason);
        QCOMPARE(reason->text(), QStringLiteral("추후 지원 기종은 선택할 수 없습니다"));
        // Only the beginning is compared, so the tooltip may carry more text after the reason.
        QVERIFY(no->toolTip().startsWith(reason->text()));
        QVERIFY(!yes->findChild<QLabel*>(QStringLiteral("catalogRowReason")));
        // Saves a picture only when KT_SHOTS_DIR names a folder; an ordinary run neither shows the
        // window nor waits for it here.
        if (const QByteArray keep = qgetenv("KT_SHOTS_DIR"); !keep.isEmpty()) {
            w.resize(900, 700);
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            w.grab().save(QString::fromLocal8Bit(keep) + QStringLiteral("/wizard-support-mode.png"));
        }
    }

    // Searching opens each brand it finds, and clearing the search brings back the open and closed
    // groups from before it.
    void typingExpandsClearingCollapses()
    {
        RoasterWizard w(*_store);
        // Kalvo is already open before anything is typed. This is the state that clearing the
        // search has to restore further down.
        QCOMPARE(group_states(w), QStringList({"Acme · 1종:closed", "Kalvo · 2종:open", "Xbrand · 2종:closed"}));
        QCOMPARE(ids_with_rows(w), QStringList({"kalvo-a", "kalvo-b"}));
        // The letter occurs in "Acme" and in both Xbrand model names but in neither Kalvo name, so
        // Kalvo leaves the list altogether instead of closing.
        w.search->setText(QStringLiteral("m"));
        QCOMPARE(group_states(w), QStringList({"Acme · 1종:open", "Xbrand · 2종:open"}));
        QCOMPARE(ids_with_rows(w), QStringList({"acme-mb", "x-2", "x"}));
        // Down from the search box enters the list at the first model found.
        w.show();
        // A widget gets keyboard focus only in an active window; without the wait hasFocus could
        // be false for a reason that has nothing to do with the wizard.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.search->setFocus();
        QTest::keyClick(w.search, Qt::Key_Down);
        QVERIFY(w.catalog_list->hasFocus());
        QCOMPARE(w.catalog_list->currentItem(), model_item(w, "acme-mb"));
        // Removes the selection made by the key press, so the groups are compared with no current
        // model.
        w.catalog_list->setCurrentItem(nullptr);
        w.search->clear();
        QCOMPARE(group_states(w), QStringList({"Acme · 1종:closed", "Kalvo · 2종:open", "Xbrand · 2종:closed"}));
        // Opening a group by hand builds its rows, once.
        w.catalog_list->topLevelItem(0)->setExpanded(true);
        // Keeps the pointer: after closing and opening the group again the same widget must still
        // be there, not a new one with equal content.
        QWidget* row = w.catalog_list->itemWidget(model_item(w, "acme-mb"), 0);
        QVERIFY(qobject_cast<CatalogRow*>(row));
        w.catalog_list->topLevelItem(0)->setExpanded(false);
        w.catalog_list->topLevelItem(0)->setExpanded(true);
        QCOMPARE(w.catalog_list->itemWidget(model_item(w, "acme-mb"), 0), row);
    }

    // The transport column is an index into the filter's combo box: 0 filters nothing, 1 keeps
    // Modbus models and 2 keeps S7 models, of which this catalog has none.
    void filters_data()
    {
        QTest::addColumn<int>("transport");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("modbus") << 1 << false << "" << QStringList{"acme-mb"};
        QTest::newRow("s7: none, note shown") << 2 << false << "" << QStringList{};
        // "x-2" drops out because of its remote_heat controls, and "acme-mb" is not offered as
        // remote either.
        QTest::newRow("remote hides all-manual models") << 0 << true << "" << QStringList{"kalvo-a", "kalvo-b", "x"};
        // The query alone would find both Xbrand models; the remote filter then removes "x-2". A
        // model has to pass every filter that is set.
        QTest::newRow("remote and query") << 0 << true << "x" << QStringList{"x"};
        // The text is split at spaces, the double one included, and each word is looked for by
        // itself. As one phrase it would match nothing, since the brand stands before the model
        // name.
        QTest::newRow("two words in any order") << 0 << false << "model  xbrand" << QStringList{"x-2", "x"};
    }
    void filters()
    {
        QFETCH(int, transport);
        QFETCH(bool, remote);
        QFETCH(QString, query);
        QFETCH(QStringList, ids);
        RoasterWizard w(*_store);
        w.transport_filter->setCurrentIndex(transport);
        w.remote_filter->setChecked(remote);
        w.search->setText(query);
        QCOMPARE(listed_ids(w), ids);
        // The note is the opposite of the list: shown exactly when no model is left, as in the S7
        // row.
        QCOMPARE(w.empty_note->isHidden(), !ids.isEmpty());
    }

    // completeChanged is emitted when the page turns complete or incomplete, not on each
    // selection. Going from kalvo-a to kalvo-b stays complete, so the count remains 1.
    void selectionAnnouncesOnlyChanges()
    {
        RoasterWizard w(*_store);
        QSignalSpy spy(w.pages[0], &QWizardPage::completeChanged);
        w.catalog_list->setCurrentItem(model_item(w, "kalvo-a"));
        QCOMPARE(spy.count(), 1);
        QVERIFY(w.pages[0]->isComplete());
        w.catalog_list->setCurrentItem(model_item(w, "kalvo-b"));
        QCOMPARE(spy.count(), 1);
        // Top-level item 1 is the Kalvo brand itself. A brand is no model, so the page becomes
        // incomplete and the second signal follows.
        w.catalog_list->setCurrentItem(w.catalog_list->topLevelItem(1));
        QCOMPARE(spy.count(), 2);
        QVERIFY(!w.pages[0]->isComplete());
        // The current row is marked, the others not.
        w.catalog_list->setCurrentItem(model_item(w, "kalvo-b"));
        QVERIFY(w.catalog_list->itemWidget(model_item(w, "kalvo-b"), 0)->styleSheet().contains(
            theme::color("EMBER").text()));
        QVERIFY(!w.catalog_list->itemWidget(model_item(w, "kalvo-a"), 0)->styleSheet().contains(
            theme::color("EMBER").text()));
    }

    void selectionFillsTheLaterPages()
    {
        RoasterWizard w(*_store);
        w.catalog_list->setCurrentItem(model_item(w, "kalvo-a"));
        // The suggested name is the brand followed by the model name.
        QCOMPARE(w.name->text(), QStringLiteral("Kalvo alpha"));
        QCOMPARE(w.load->value(), 800);     // nominal before maximum
        QCOMPARE(w.load->maximum(), 1000);  // the model's maximum
        QCOMPARE(w.load_hint->text(), QStringLiteral("명목 용량 제안: 800 g · 실제 최대 투입량 확인이 필요합니다."));
        QCOMPARE(w.method->currentData().toString(), QStringLiteral("hot_air"));
        QVERIFY(!w.method->isEnabled());    // the model's method is fixed outside support mode
        QCOMPARE(w.sources->text(), QStringLiteral("앱에서 작성한 시뮬레이터 사양"));
        // The page shows the text that entry_text makes of the chosen entry, so the wording itself
        // is not pinned here.
        QCOMPARE(w.description->text(), entry_text(*w.entry()));
    }

    // Prefilling finds the model by its exact id, clears filters that would hide it, and starts a
    // new roaster from the old one's values.
    void prefillPicksTheExactEntry()
    {
        // "x-2" sorts first and contains "x"; the S7 filter would hide "x": both must not matter.
        RoasterWizard w(*_store);
        w.transport_filter->setCurrentIndex(2);
        w.remote_filter->setChecked(true);
        // Load and name differ from what the wizard would suggest for the model, so the checks
        // below can tell that they come from the old profile.
        const RoasterProfile old = sim_profile("old-x", 900.0, Json{{"catalog_id", "x"}, {"name", "내 X"}});
        w.prefill(old);
        QVERIFY(w.entry());
        QCOMPARE(w.entry()->id(), std::string("x"));
        QCOMPARE(w.transport_filter->currentIndex(), 0);
        QVERIFY(!w.remote_filter->isChecked());
        QCOMPARE(w.name->text(), QStringLiteral("내 X"));
        QCOMPARE(w.load->value(), 900);
        // The model is already known, so the wizard moves on to its second page.
        QCOMPARE(w.currentId(), w.pageIds().at(1));
        // The new roaster has an id of its own, so saving it would not overwrite the old one.
        QVERIFY(w.instance_id() != old.id());
    }

    void prefillRefusesUnlistedModels_data()
    {
        QTest::addColumn<QString>("catalog_id");
        QTest::newRow("unverified model") << "zeta-unv";
        QTest::newRow("model gone from the catalog") << "gone";
    }
    // Outside support mode an unverified model is refused just like one that no longer exists. The
    // lookup has to come before any widget is changed, since the search text must survive the
    // failure.
    void prefillRefusesUnlistedModels()
    {
        QFETCH(QString, catalog_id);
        RoasterWizard w(*_store);
        w.search->setText(QStringLiteral("kalvo"));
        const RoasterProfile old = sim_profile("old", 900.0, Json{{"catalog_id", u8(catalog_id)}});
        try {
            w.prefill(old);
            // Reached only if prefill returns normally, which would mean that the model was
            // accepted.
            QFAIL("prefill accepted an unlisted model");
        } catch (const ProfileError& e) {
            QCOMPARE(e.message(), QStringLiteral("같은 기종의 지원 사양을 찾을 수 없습니다"));
        }
        QCOMPARE(w.search->text(), QStringLiteral("kalvo")); // nothing changed
        QVERIFY(!w.entry());
    }

    // Very long search text must simply find nothing. In the second case "kalvo" alone would
    // match, but the 10000-character word does not, and every word is needed.
    void hugeSearchText()
    {
        RoasterWizard w(*_store);
        w.search->setText(QString(10000, QLatin1Char('k')));
        QVERIFY(w.model_items.empty());
        QVERIFY(!w.empty_note->isHidden());
        w.search->setText(QStringLiteral("kalvo ") + QString(10000, QChar(0xAC00)));
        QVERIFY(w.model_items.empty());
    }
};

// A long list builds rows only around what is on screen, each once.
class WizardLongListTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    std::unique_ptr<ProfileStore> _store;

private Q_SLOTS:
    void initTestCase()
    {
        isolate_app_data();
        install_startup_hooks();
        std::map<std::string, Json> files;
        // Numbers run from 100 to 159, all three digits long, so sorting by text equals sorting by
        // number and many-100 is surely the first.
        for (int i = 0; i < 60; ++i) {
            const std::string n = std::to_string(100 + i);
            files["m" + n + ".json"] = sim_entry("many-" + n, "Many", "Model " + n);
        }
        // A second brand that sorts after "Many" puts one model at the very end of the list, far
        // below the first screen.
        files["other.json"] = sim_entry("other-1", "Other", "Model O");
        const auto root = to_path(_dir.path()) / "catalog";
        write_catalog(root, files);
        set_catalog_dir(root);
        _store = std::make_unique<ProfileStore>(to_path(_dir.path()) / "roasters");
    }
    void cleanupTestCase() { set_catalog_dir(std::nullopt); }

    void rowsFollowTheView()
    {
        RoasterWizard w(*_store);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(ids_with_rows(w).isEmpty()); // both groups start closed
        // Both brands match the letter and open: 60 models of "Many" and one of "Other" make 61.
        QTest::keyClick(w.search, Qt::Key_M);
        QCOMPARE(int(w.model_items.size()), 61);
        const QStringList first = ids_with_rows(w);
        QVERIFY(!first.isEmpty());
        // How many rows fit depends on the window and font, so the test only asks for clearly
        // fewer than 61 and prints the ids if there are more.
        QVERIFY2(first.size() < 40, qPrintable(first.join(QLatin1Char(' '))));
        QCOMPARE(first.first(), QStringLiteral("many-100"));
        QVERIFY(!first.contains(QStringLiteral("other-1")));
        QWidget* top_row = w.catalog_list->itemWidget(w.model_items.front(), 0);
        w.catalog_list->scrollToBottom();
        const QStringList after = ids_with_rows(w);
        QVERIFY(after.contains(QStringLiteral("other-1")));
        QCOMPARE(w.catalog_list->itemWidget(w.model_items.front(), 0), top_row); // built once
        // Selecting a model whose row was never built still selects it.
        w.search->setText(QStringLiteral("model"));
        // All 61 names contain "model", so the last item is still other-1.
        w.catalog_list->setCurrentItem(w.model_items.back());
        QVERIFY(w.entry());
        QCOMPARE(w.entry()->id(), std::string("other-1"));
    }
};

// The suggested load and its hint follow the model's capacity values.
class WizardLoadTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    std::unique_ptr<ProfileStore> _store;

private Q_SLOTS:
    void initTestCase()
    {
        isolate_app_data();
        install_startup_hooks();
        const auto root = to_path(_dir.path()) / "catalog";
        // One model knows only its maximum load. The other has an empty capacity object and a null
        // roasting method, so nothing can be suggested for it.
        write_catalog(root, {{"a.json", sim_entry("cap-max", "Cap", "Max only", "supported",
                                                  Json{{"capacity", {{"max_load_g", 1500}}}})},
                             {"b.json", sim_entry("cap-none", "Cap", "None", "supported",
                                                  Json{{"capacity", Json::object()}, {"roasting_method", nullptr}})}});
        set_catalog_dir(root);
        _store = std::make_unique<ProfileStore>(to_path(_dir.path()) / "roasters");
    }
    void cleanupTestCase() { set_catalog_dir(std::nullopt); }

    void maximumOnlyIsSuggested()
    {
        RoasterWizard w(*_store);
        w.search->setText(QStringLiteral("cap"));
        w.catalog_list->setCurrentItem(model_item(w, "cap-max"));
        // With no nominal capacity the maximum of 1500 serves as both the suggestion and the upper
        // limit, and the hint shows the same number.
        QCOMPARE(w.load->value(), 1500);
        QCOMPARE(w.load->maximum(), 1500);
        QCOMPARE(w.load_hint->text(), QStringLiteral("명목 용량 제안: 1500 g · 실제 최대 투입량 확인이 필요합니다."));
        // Name, load and method are all filled in by the selection, so the page is complete
        // without any typing.
        QVERIFY(w.pages[1]->isComplete());
    }

    void noCapacityNoMethodNeedsInput()
    {
        RoasterWizard w(*_store);
        w.search->setText(QStringLiteral("cap"));
        w.catalog_list->setCurrentItem(model_item(w, "cap-none"));
        // Zero stands for a load still to be entered, and the limit falls back to a wide 1000000
        // because the model gives none.
        QCOMPARE(w.load->value(), 0);
        QCOMPARE(w.load->maximum(), 1000000);
        QCOMPARE(w.load_hint->text(), QStringLiteral("최대 투입량을 추정하지 않습니다. 제조사/기기 값을 확인하세요."));
        QCOMPARE(w.method->currentIndex(), 0);
        QVERIFY(w.method->isEnabled()); // a model without a method lets the operator choose
        // Created after the model was chosen, so it counts only what the operator's own input
        // causes.
        QSignalSpy spy(w.pages[1], &QWizardPage::completeChanged);
        QVERIFY(!w.pages[1]->isComplete());
        w.load->setValue(700);
        QVERIFY(!w.pages[1]->isComplete());
        // Load alone was not enough. Index 0 is the entry without a method, so index 2 means the
        // second method, ALL_METHODS[1].
        w.method->setCurrentIndex(2);
        QVERIFY(w.pages[1]->isComplete());
        QCOMPARE(spy.count(), 1); // announced once, when it became complete
        // profile() may throw on incomplete input; catching it here turns the reason into the
        // test's failure message.
        try {
            (void)w.profile();
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        QCOMPARE(w.profile().method(), ALL_METHODS[1]);
        QCOMPARE(w.profile().data().max_load_g, 700.0);
    }
};

KT_TEST_CLASS(WizardCatalogTest)
KT_TEST_CLASS(WizardLoadTest)
KT_TEST_CLASS(WizardLongListTest)
#include "tst_roaster_wizard.moc"
