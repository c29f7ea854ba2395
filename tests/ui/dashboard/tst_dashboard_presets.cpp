/*
 * Checks presets on a ControlScreen: saving them, linking them to a coffee or a reference roast,
 * applying, undoing, renaming and deleting. Values go in through the screen's preset panel or
 * straight into the PresetStore, and are read back from the screen's level, load, adjustment and
 * reference, from the captions, and from the store that screen and test share. Applying a preset
 * reaches further than the panel, so the queue quantity, the plan card and the reference picker
 * are looked at too. Order matters in most tests: saving through the panel makes the saved preset
 * current, so a test that wants to start without one clears it first.
 */
#include "support/fixtures/choice_fixtures.h"
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"

#include "engine/roast_library.h"
#include "logfile/ktlog.h"
#include "catalog/catalog.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/preset_manager.h"
#include "ui/dashboard/queue_panel.h"
#include "ui/dashboard/batch_summary.h"
#include "ui/dashboard/coffee_picker.h"
#include "ui/dashboard/dashboard_plan_card.h"
#include "ui/dashboard/preset_panel.h"
#include "ui/dashboard/reference_picker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QDateTime>
#include <QTimeZone>
#include <QTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// Both coffees carry a code and a label, so a preset can be linked by either. The 40 of stock
// comes back in the coffee list as "Guji · C1 · 40.0 kg", which is why tests pick an entry by the
// start of its text.
const char* PRESETS_INVENTORY = R"({"coffees": [
    {"hr_id": "C1", "label": "Guji", "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 40}]},
    {"hr_id": "C2", "label": "Huila", "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 40}]}]})";

// One screen with its own folders, store and library. The members are declared in order of
// dependence: the screen comes after the store, the library and the folders, so it is destroyed
// before them. The store's clock holds a pointer to this object, so a setup has to stay where it
// was built.
struct PresetsSetup {
    ChoiceFolders folders;
    std::shared_ptr<PresetStore> store;
    std::shared_ptr<ProfileLibrary> library;
    std::unique_ptr<ControlScreen> s;
    // Counts the readings of the store's clock. It is initialised before the constructor's body
    // runs, so it is ready when the store is made there, although it is declared last.
    int clock = 0;
    PresetsSetup()
    {
        // The clock moves on a minute at every reading: 1'700'000'000, then 1'700'000'060, and so
        // on. Two saves in one test therefore never share a time, and "newest" has one answer
        // however fast the test runs.
        store = std::make_shared<PresetStore>(folders.presets(), PresetStore::NowFn([this] {
            return QDateTime::fromSecsSinceEpoch(1'700'000'000 + 60 * clock++, Qt::UTC);
        }));
        library = std::make_shared<ProfileLibrary>(folders.profiles());
        // The simulator comes first and is the roaster the tests start on. Its 1000.0 turns
        // percentages into grams: set_load_pct(50) gives 500 g. The second roaster is there for
        // switching away.
        s = std::make_unique<ControlScreen>(std::vector<RoasterProfile>{sim_profile("simulator", 1000.0), sim_profile("mid", 3000.0)},
                                            folders.roasts(), nullptr, library, store);
    }
    // Saves through the panel and not straight into the store, so the duplicate check runs and the
    // new preset becomes the current one. The empty id asks for a new preset, and the null
    // reference with false leaves it without one. A load of nullopt is kept as "no load of its
    // own", not as zero.
    RoastPreset save(const QString& name, std::optional<double> load, RoastLevel level = RoastLevel::MEDIUM,
                     std::optional<QString> code = std::nullopt, const QString& label = {}, const PlanAdjust& adj = {})
    {
        return s->presets->save_values(name, std::nullopt, level, load, adj, label, code, nullptr, false, {}, {});
    }
    // Picks the first coffee whose text starts with the prefix, as an operator would. With no
    // match, QFAIL marks the test as failed but returns only from this helper.
    void choose_coffee(const QString& prefix)
    {
        for (int i = 0; i < s->coffee->coffee_combo->count(); ++i)
            if (s->coffee->coffee_combo->itemText(i).startsWith(prefix)) {
                s->coffee->coffee_combo->setCurrentIndex(i);
                // QComboBox emits activated only for a choice made by the user, not for
                // setCurrentIndex, so the signal is sent by hand to have the pick handled.
                Q_EMIT s->coffee->coffee_combo->activated(i);
                return;
            }
        QFAIL("no such coffee");
    }
};

} // namespace

// Each test builds its own screen and folders, so none depends on what another one saved. Notices
// are compared with their full Korean text, and no slot here sets the language, so a change of
// wording or of the default language shows up as failures.
class DashboardPresetTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolate_app_data(); install_catalog_hooks(); set_catalog_dir(std::nullopt); }

    // Both presets are linked to C1, and the one saved later has to win. The screen is first put
    // at medium, 500 g and no adjustment, values that differ from "New" in every respect, so that
    // applying and undoing both leave a visible trace.
    void newestLinkedPresetAppliedAndUndone()
    {
        PresetsSetup t;
        PlanAdjust dtr;
        dtr.dtr = 22.0;
        t.save(QStringLiteral("Old"), 400.0, RoastLevel::LIGHT, QStringLiteral("C1"), QStringLiteral("Guji"));
        t.save(QStringLiteral("New"), 700.0, RoastLevel::DARK, QStringLiteral("C1"), QStringLiteral("Guji"), dtr);
        // The last save left "New" current. Without this reset the undo would have a preset to go
        // back to, and the check for none after it would fail.
        t.s->presets->current_preset.reset();
        t.s->set_level(RoastLevel::MEDIUM);
        t.s->set_load_pct(50);
        t.s->adjust = PlanAdjust{};
        t.s->set_inventory(inventory_json(PRESETS_INVENTORY));
        QSignalSpy selection(t.s.get(), &ControlScreen::selectionChanged);
        t.choose_coffee(QStringLiteral("Guji"));
        QVERIFY(t.s->presets->current_preset);
        QCOMPARE(t.s->presets->current_preset->name(), QStringLiteral("New"));
        QCOMPARE(t.s->level, RoastLevel::DARK);
        QCOMPARE(t.s->load_g(), 700.0);
        QCOMPARE(*t.s->adjust.dtr, 22.0);
        // The quantity is a pair of total kilograms and number of batches, so this is the grams
        // per batch: 0.7 kg in one batch gives 700, and so would 2.1 kg in three.
        QCOMPARE(t.s->queue_panel->quantity().first * 1000.0 / t.s->queue_panel->quantity().second, 700.0);
        QVERIFY(!t.s->presets->preset_undo_btn->isHidden());
        QCOMPARE(t.s->presets->preset_notice->text(), QStringLiteral("생두에 연결된 프리셋 'New'을 적용했습니다"));
        QVERIFY(selection.count() >= 1);
        // A refresh in between reorders the list; the undo still keeps the chosen coffee by its key.
        t.s->set_inventory(inventory_json(R"({"coffees": [
            {"hr_id": "C0", "label": "Added", "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 5}]},
            {"hr_id": "C2", "label": "Huila", "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 40}]},
            {"hr_id": "C1", "label": "Guji", "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 40}]}]})"));
        // Guji was listed before Huila and now comes after both Added and Huila, so an undo that
        // went by list position would land on another coffee.
        QTest::mouseClick(t.s->presets->preset_undo_btn, Qt::LeftButton);
        QVERIFY(!t.s->presets->current_preset);
        QCOMPARE(t.s->level, RoastLevel::MEDIUM);
        QCOMPARE(t.s->load_g(), 500.0);
        QVERIFY(t.s->adjust.is_empty());
        // The undo takes back what the preset set, which is level, load, adjustment and queue
        // quantity, but not the operator's choice of coffee.
        QCOMPARE(t.s->batch_values().coffee_code.value_or(QString()), QStringLiteral("C1"));
        QCOMPARE(t.s->coffee->coffee_combo->currentText(), QStringLiteral("Guji · C1 · 40.0 kg"));
        QVERIFY(t.s->presets->preset_undo_btn->isHidden());
        QCOMPARE(t.s->queue_panel->quantity().first * 1000.0 / t.s->queue_panel->quantity().second, 500.0);
    }

    // Builds the screen without PresetsSetup because the presets have to be in the store before
    // the constructor runs.
    void storedPresetsListedAtConstruction()
    {
        ChoiceFolders folders;
        auto store = std::make_shared<PresetStore>(folders.presets());
        PresetFields f;
        f.name = QStringLiteral("Stored");
        f.roaster_id = QStringLiteral("simulator");
        f.roaster_name = QStringLiteral("sim");
        f.load_g = 450.0;
        store->save(RoastPreset::create(f));
        f.name = QStringLiteral("Other roaster");
        f.roaster_id = QStringLiteral("mid");
        store->save(RoastPreset::create(f));
        ControlScreen s({sim_profile("simulator", 1000.0), sim_profile("mid", 3000.0)}, folders.roasts(), nullptr, nullptr, store);
        // Entry 0 stands for no preset, so two entries mean one preset: the other roaster's is
        // left out of the list.
        QCOMPARE(s.presets->preset_combo->count(), 2);
        QVERIFY(s.presets->preset_combo->itemText(1).startsWith(QStringLiteral("Stored · 생두 미연결 · ")));
        s.presets->choose(1);
        QCOMPARE(s.load_g(), 450.0);
        s.select_roaster("mid", true);
        // The count is the same as before the switch, so it is the text below that shows the list
        // was rebuilt for the new roaster.
        QCOMPARE(s.presets->preset_combo->count(), 2);
        QVERIFY(s.presets->preset_combo->itemText(1).startsWith(QStringLiteral("Other roaster")));
        QVERIFY(!s.presets->current_preset);
    }

    // Nothing has been saved here, so picking a coffee changes no setting. The panel says that no
    // preset is linked, and the undo button stays hidden because there is nothing to take back.
    void coffeeWithoutPreset()
    {
        PresetsSetup t;
        t.s->set_inventory(inventory_json(PRESETS_INVENTORY));
        t.choose_coffee(QStringLiteral("Huila"));
        QVERIFY(!t.s->presets->current_preset);
        QCOMPARE(t.s->presets->preset_notice->text(),
                 QStringLiteral("이 생두에 연결된 프리셋이 없습니다 · 설정 후 저장하면 다음부터 자동으로 불러옵니다"));
        QVERIFY(t.s->presets->preset_undo_btn->isHidden());
    }

    // A coffee without a code is matched by its label, ignoring case and the spaces around it: "
    // kenya aa " finds "Kenya AA". The store's lookup is checked first, then the panel that
    // applies what it finds.
    void typedNameMatchesByName()
    {
        PresetsSetup t;
        t.save(QStringLiteral("ByName"), 300.0, RoastLevel::LIGHT, std::nullopt, QStringLiteral("Kenya AA"));
        t.s->presets->current_preset.reset();
        const auto found = t.store->for_coffee(QStringLiteral("simulator"), std::nullopt, QStringLiteral("  kenya aa "));
        QCOMPARE(int(found.size()), 1);
        t.s->presets->apply_coffee_preset(std::nullopt, QStringLiteral("  kenya aa "));
        QCOMPARE(t.s->presets->current_preset->name(), QStringLiteral("ByName"));
        QCOMPARE(t.s->load_g(), 300.0);
    }

    // Names are compared without case or outer spaces, so " alpha " collides with "Alpha" and the
    // save throws a UserError.
    void duplicateNameRefusedOwnNameKept()
    {
        PresetsSetup t;
        const RoastPreset a = t.save(QStringLiteral("Alpha"), 500.0);
        t.save(QStringLiteral("Beta"), 500.0);
        bool refused = false;
        try {
            t.save(QStringLiteral(" alpha "), 600.0);
        } catch (const UserError&) {
            refused = true;
        }
        QVERIFY(refused);
        QCOMPARE(t.s->presets->current_preset->name(), QStringLiteral("Beta"));   // a refusal changes nothing
        // Passing the preset's own id turns the save into an update: its own name no longer counts
        // as a duplicate, the id stays, and the store still holds two presets.
        const RoastPreset again = t.s->presets->save_values(QStringLiteral("Alpha"), a.id(), RoastLevel::DARK, 650.0, {}, {},
                                                           std::nullopt, nullptr, false, {}, {});
        QCOMPARE(again.id(), a.id());
        QCOMPARE(int(t.store->list().size()), 2);
        QCOMPARE(t.s->presets->preset_notice->text(), QStringLiteral("프리셋 'Alpha'을 저장했습니다"));
    }

    void managerRenameUnlinkDelete()
    {
        PresetsSetup t;
        PlanAdjust adj;
        adj.dtr = 21.0;
        t.save(QStringLiteral("Keep"), std::nullopt, RoastLevel::LIGHT, QStringLiteral("C1"), QStringLiteral("Guji"));
        const RoastPreset cur = t.save(QStringLiteral("Current"), 600.0, RoastLevel::MEDIUM, std::nullopt, {}, adj);
        t.s->adjust = adj;
        // The dialog works on the store and reaches the screen only through these two callbacks:
        // one counts a preset's adjustments for the list text, the other gets an id and drops the
        // screen's current preset and overrides if they belong to it.
        PresetManagerDialog m(t.store, [&](const RoastPreset& p) { return t.s->presets->adjustment_count(p); },
                              [&](const QString& id) {
                                  if (t.s->presets->current_preset && t.s->presets->current_preset->id() == id) {
                                      t.s->presets->current_preset.reset();
                                      t.s->adjust = PlanAdjust{};
                                  }
                              });
        QCOMPARE(m.list->count(), 2);
        int keep = -1, current = -1;
        for (int i = 0; i < m.list->count(); ++i) {
            if (m.list->item(i)->text().startsWith(QStringLiteral("Keep"))) keep = i;
            if (m.list->item(i)->text().startsWith(QStringLiteral("Current"))) current = i;
        }
        // A preset without a load is listed with the words for the current load instead of a
        // weight. In the other row only dtr is set, so it counts as one adjustment.
        QVERIFY(m.list->item(keep)->text().contains(QStringLiteral(" · 현재 투입량 · ")));
        QVERIFY(m.list->item(current)->text().contains(QStringLiteral(" · 600.0 g · 조정 1개 · ")));
        // Rename: a duplicate is refused, a new name is kept.
        m.list->setCurrentRow(keep);
        // The questions for a name and for a confirmation are replaceable functions, so the test
        // can answer them without a modal box that would wait for an operator.
        m.ask_name = [](const QString&) { return std::optional<QString>(QStringLiteral("Renamed")); };
        m.rename_selected();
        QVERIFY(t.store->list().size() == 2);
        bool renamed = false;
        for (const auto& p : t.store->list()) renamed |= p.name() == QStringLiteral("Renamed");
        QVERIFY(renamed);
        // Unlink.
        for (int i = 0; i < m.list->count(); ++i)
            if (m.list->item(i)->text().startsWith(QStringLiteral("Renamed"))) m.list->setCurrentRow(i);
        // Both the code and the label have to go: a label left behind would still link the preset
        // to its coffee by name.
        m.unlink_selected();
        for (const auto& p : t.store->list())
            if (p.name() == QStringLiteral("Renamed")) QVERIFY(!p.fields().coffee_code && p.fields().coffee_label.isEmpty());
        // Delete the current one: the overrides go with it; a "no" keeps it.
        for (int i = 0; i < m.list->count(); ++i)
            if (m.list->item(i)->text().startsWith(QStringLiteral("Current"))) m.list->setCurrentRow(i);
        m.confirm_delete = [](const QString&) { return false; };
        m.delete_selected();
        QCOMPARE(int(t.store->list().size()), 2);
        m.confirm_delete = [](const QString&) { return true; };
        // No row is picked again after the refusal, so this also relies on the refused delete
        // leaving the selection alone.
        m.delete_selected();
        QCOMPARE(int(t.store->list().size()), 1);
        QVERIFY(!t.s->presets->current_preset);
        QVERIFY(t.s->adjust.is_empty());
        QVERIFY(!t.store->get(cur.id()));
    }

    // A preset refers to its reference by a file in the library. One that is there already is used
    // as it is, so the library keeps its single entry; any other gets a library file of its own.
    void libraryReferenceReusedOutsideCopied()
    {
        PresetsSetup t;
        const auto lib_file = t.library->save(finished_log(QStringLiteral("Lib ref")), QStringLiteral("Lib ref"));
        t.s->refresh_references();
        QVERIFY(t.s->references->load_file(lib_file));
        const RoastPreset a = t.s->presets->save_values(QStringLiteral("WithLib"), std::nullopt, RoastLevel::MEDIUM, 500.0, {}, {},
                                                       std::nullopt, &*t.s->reference, true, t.s->reference_name, {});
        // The preset stores the bare file name without a folder, which is why it is joined to the
        // profiles folder further down.
        QCOMPARE(a.reference()["file"].get<std::string>(), lib_file.filename().string());
        QCOMPARE(int(t.library->entries().size()), 1);
        // A reference from outside the library is copied in first.
        const auto outside = t.folders.roasts() / "outside.ktlog";
        write_log(outside, finished_log(QStringLiteral("Outside")));
        QVERIFY(t.s->references->load_file(outside));
        const RoastPreset b = t.s->presets->save_values(QStringLiteral("WithCopy"), std::nullopt, RoastLevel::MEDIUM, 500.0, {}, {},
                                                       std::nullopt, &*t.s->reference, true, t.s->reference_name, {});
        QCOMPARE(int(t.library->entries().size()), 2);
        QVERIFY(b.reference()["file"].get<std::string>() != "outside.ktlog");
        QVERIFY(std::filesystem::exists(t.folders.profiles() / b.reference()["file"].get<std::string>()));
        // Applying it later restores that library file as the reference.
        QVERIFY(t.s->set_reference(std::nullopt));
        // The reference was cleared just before, so whatever is set after this call can only have
        // come from the preset.
        t.s->presets->apply(b);
        QVERIFY(t.s->reference);
        QCOMPARE(t.s->ref_key->kind, RefKey::PATH);
        QCOMPARE(t.s->references->ref_combo->currentText().left(2), QStringLiteral("★ "));
    }

    // The queue starts at 1.5 kg in 3 batches, 500 g each, in line with the 50 % load. Applying
    // the 600 g preset has to move the queue along as well, or its batches would still be roasted
    // at 500 g.
    void queueAfterPresetRoastsItsLoad()
    {
        PresetsSetup t;
        const RoastPreset p = t.save(QStringLiteral("Six"), 600.0);
        t.s->set_load_pct(50);
        t.s->queue_panel->set_quantity(1.5, 3);
        t.s->presets->apply(p);
        QCOMPARE(t.s->load_g(), 600.0);
        std::vector<BatchValues> got;
        // Starting the queue is seen here as a signal with the batch values, so the test collects
        // those and needs no roaster.
        connect(t.s.get(), &ControlScreen::queueStartRequested, this, [&](const BatchValues& b) { got.push_back(b); });
        t.s->start_queue();
        QCOMPARE(int(got.size()), 1);
        const BatchValues& v = got.front();
        QCOMPARE(*v.total_kg * 1000.0 / *v.batches, 600.0);
        QCOMPARE(v.load_g, 600.0);
        QCOMPARE(*v.preset_name, QStringLiteral("Six"));
    }

    // A preset belongs to the roaster it was saved on. Applying it after a switch throws a
    // UserError, and the message is compared because the operator reads it.
    void otherRoastersPresetRefused()
    {
        PresetsSetup t;
        const RoastPreset p = t.save(QStringLiteral("Sim"), 600.0);
        t.s->select_roaster("mid", true);
        bool refused = false;
        try {
            t.s->presets->apply(p);
        } catch (const UserError& e) {
            refused = e.message() == QStringLiteral("다른 로스터기의 프리셋은 적용할 수 없습니다.");
        }
        QVERIFY(refused);
    }

    void dirtyMarkAndPlanNote()
    {
        PresetsSetup t;
        t.save(QStringLiteral("Mark"), 500.0);
        // 80 % of 1000 is 800 g against the preset's 500 g. The preset stays current but is marked
        // as changed, and the plan note names the weight it was made for.
        t.s->set_load_pct(80);
        QVERIFY(t.s->presets->preset_dirty);
        QCOMPARE(t.s->presets->preset_notice->text(), QStringLiteral("프리셋 수정됨 ● · Mark"));
        QVERIFY(t.s->plan_card->plan_note->text().contains(QStringLiteral("프리셋은 500 g 기준입니다")));
    }

    // The button needs a finished batch and an idle screen: it is off before the first log, off
    // while a roast is active, and off again once the log is cleared.
    void logPresetButtonAndLoad()
    {
        PresetsSetup t;
        QVERIFY(!t.s->summary->save_preset_btn->isEnabled());
        RoastLog log = finished_log(QStringLiteral("Batch 7"), 0.0);
        QVERIFY(t.s->set_last_log(log));
        QVERIFY(t.s->summary->save_preset_btn->isEnabled());
        t.s->set_active(true);
        QVERIFY(!t.s->summary->save_preset_btn->isEnabled());
        QVERIFY(!t.s->presets->preset_save_btn->isEnabled());
        t.s->set_active(false);
        QVERIFY(t.s->summary->save_preset_btn->isEnabled());
        // The dialog's save with the batch's values: without a green weight the preset has no load.
        QTimer::singleShot(0, [&] {
            auto* dlg = QApplication::activeModalWidget();
            QVERIFY(dlg);
            dlg->findChild<QLineEdit*>(QStringLiteral("presetName"))->setText(QStringLiteral("From batch"));
            static_cast<QDialog*>(dlg)->accept();
        });
        t.s->presets->save_log_as_preset_dialog();
        QVERIFY(t.s->presets->current_preset);
        QCOMPARE(t.s->presets->current_preset->name(), QStringLiteral("From batch"));
        // The log was made with a green weight of 0.0, which has to become "no load" and not a
        // load of 0 g.
        QVERIFY(!t.s->presets->current_preset->fields().load_g);
        QVERIFY(t.s->set_last_log(std::nullopt));
        QVERIFY(!t.s->summary->save_preset_btn->isEnabled());
    }

    // A preset saved from the last batch becomes current and is in force at once, as if picked: the batch's
    // reference (when included) is used and listed, and the list's adjustment count does not change when
    // the preset is picked again.
    void logPresetIsInForce_data()
    {
        QTest::addColumn<bool>("include");
        QTest::newRow("with the batch as reference") << true;
        QTest::newRow("without a reference") << false;
    }
    void logPresetIsInForce()
    {
        QFETCH(bool, include);
        PresetsSetup t;
        // Light here and dark in the log below, so that a dark level after the save can only come
        // from the batch.
        t.s->set_level(RoastLevel::LIGHT);
        RoastLog log = finished_log(QStringLiteral("Batch 9"), 800.0);
        log.level_target = QStringLiteral("dark");
        QVERIFY(t.s->set_last_log(log));
        QTimer::singleShot(0, [&] {
            auto* dlg = QApplication::activeModalWidget();
            QVERIFY(dlg);
            dlg->findChild<QLineEdit*>(QStringLiteral("presetName"))->setText(QStringLiteral("Kept"));
            dlg->findChild<QCheckBox*>(QStringLiteral("presetInclude"))->setChecked(include);
            static_cast<QDialog*>(dlg)->accept();
        });
        t.s->presets->save_log_as_preset_dialog();
        QVERIFY(t.s->presets->current_preset);
        QVERIFY(!t.s->presets->preset_dirty);
        const RoastPreset saved = *t.s->presets->current_preset;
        QCOMPARE(t.s->level, RoastLevel::DARK);
        QCOMPARE(t.s->load_g(), 800.0);
        QVERIFY(t.s->adjust == saved.fields().adjust);
        // The reference follows the check box: with it the batch itself is in use, recognised by
        // its roast id and listed with the star of a library file; without it the picker stays on
        // entry 0.
        QCOMPARE(t.s->reference.has_value(), include);
        if (include) {
            QCOMPARE(t.s->reference->roast_id, log.roast_id);
            QVERIFY2(t.s->references->ref_combo->currentText().startsWith(QStringLiteral("★ ")), qPrintable(t.s->references->ref_combo->currentText()));
        } else {
            QCOMPARE(t.s->references->ref_combo->currentIndex(), 0);
        }
        QVERIFY(t.s->presets->preset_notice->text().startsWith(QStringLiteral("프리셋 'Kept'을 저장했습니다")));
        const QString listed = t.s->presets->preset_combo->currentText();
        const int index = t.s->presets->preset_combo->currentIndex();
        QVERIFY(index > 0);
        // setCurrentIndex moves the list and choose acts on the entry, so both are called, first
        // for "no preset" and then for the saved one. Going through entry 0 makes the second pick
        // a real application of the stored preset.
        t.s->presets->preset_combo->setCurrentIndex(0);
        t.s->presets->choose(0);
        t.s->presets->preset_combo->setCurrentIndex(index);
        t.s->presets->choose(index);
        QCOMPARE(t.s->presets->preset_combo->currentText(), listed);
        QCOMPARE(t.s->reference.has_value(), include);
    }
};
KT_TEST_CLASS(DashboardPresetTest)

#include "tst_dashboard_presets.moc"
