/*
 * Feeds inventory JSON to a ControlScreen and checks what its coffee picker, queue panel and batch
 * values make of it. One test class parses inventories with no screen; the other builds a fresh
 * screen per test, applies an inventory, picks entries as a user would, and reads back stock,
 * labels and the values a batch would record. Stock follows the chosen warehouse or blend, and a
 * schedule item also sets quantity and load. A later inventory, or none at all, must keep, replace
 * or drop earlier choices. The shared fixture holds a roaster marker that has to be filled in from
 * the screen, so the screen is created before its inventory.
 */
#include "support/fixtures/choice_fixtures.h"
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"

#include "core/pyformat.h"
#include "core/text_util.h"
#include "catalog/catalog.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/queue_panel.h"
#include "ui/dashboard/coffee_picker.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QDoubleSpinBox>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// Two coffees in two warehouses, a blend of both and a blend listing one coffee twice.
const char* COFFEE_INVENTORY = R"({
  "serverTime": 1700000000,
  "coffees": [
    {"hr_id": "C1", "label": "Guji", "origin": "ET",
     "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 12},
               {"location_hr_id": "W2", "location_label": "Annex", "amount": 30}]},
    {"hr_id": "C2", "label": "Huila",
     "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 10}]}
  ],
  "blends": [
    {"hr_id": "B1", "label": "House", "ingredients": [{"coffee": "C1", "ratio": 0.6}, {"coffee": "C2", "ratio": 0.4}]}
  ],
  "schedule": [
    {"_id": "S1", "date": "2026-12-15", "title": "Morning", "count": 4, "amount": 2.5, "coffee": "C1",
     "location": "W2", "machine": "@ME@", "roasts": ["r1"]},
    {"_id": "S2", "date": "2026-12-15", "title": "Big", "count": 20, "amount": 60, "coffee": "C1", "machine": "@ME@"},
    {"_id": "S3", "date": "2026-12-15", "title": "Blend day", "count": 3, "amount": 1.0, "coffee": "C1",
     "blend": "B1", "machine": "Elsewhere"},
    {"_id": "S4", "date": "2026-12-15", "title": "Gone", "count": 2, "amount": 1.0, "coffee": "NOPE", "machine": "@ME@"},
    {"_id": "S5", "date": "2026-12-15", "title": "Done", "count": 1, "amount": 1.0, "coffee": "C2", "machine": "@ME@",
     "roasts": ["x"]}
  ]
})";

// Turns the "@ME@" marker into this screen's profile name, which makes the marked schedule items
// belong to its roaster. The text is taken by value, so a test can pass an edited copy and the
// shared fixture stays unchanged.
Inventory inventory_for(const ControlScreen& s, std::string text = COFFEE_INVENTORY)
{
    const std::string me = s.profile->name().toStdString();
    // The search restarts from the beginning after each replacement, so the loop ends because the
    // profile name does not itself contain the marker.
    for (std::size_t at; (at = text.find("@ME@")) != std::string::npos;) text.replace(at, 4, me);
    return inventory_json(text);
}

// Returns the first entry whose text starts with the prefix, or -1. Matching on the prefix lets
// tests name an entry without repeating the stock figures that follow it.
int entry_of(const QComboBox* combo, const QString& prefix)
{
    for (int i = 0; i < combo->count(); ++i)
        if (combo->itemText(i).startsWith(prefix)) return i;
    return -1;
}

// Mimics a user's pick. Qt emits activated() for user interaction but not for setCurrentIndex(),
// so the signal is sent by hand; without it, code listening for activated() would not run.
void choose(ControlScreen& s, QComboBox* combo, const QString& prefix)
{
    const int i = entry_of(combo, prefix);
    // A failing check returns from this helper, not from the test that called it, so the prefix is
    // put in the message to show which choice was missing.
    QVERIFY2(i >= 0, qPrintable(prefix));
    combo->setCurrentIndex(i);
    Q_EMIT combo->activated(i);
}

// Finds a schedule entry by its title, or returns -1. The separators on both sides make the title
// match as a whole field, so a word that is part of a longer title is not taken for it.
int schedule_entry(const ControlScreen& s, const QString& title)
{
    for (int i = 0; i < s.coffee->schedule_combo->count(); ++i)
        if (s.coffee->schedule_combo->itemText(i).contains(QStringLiteral(" · ") + title + QStringLiteral(" · "))) return i;
    return -1;
}

std::vector<RoasterProfile> coffee_roasters() { return {sim_profile("simulator", 1000.0), sim_profile("mid", 3000.0)}; }

} // namespace

class InventoryParseTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void defaultsAndOrder()
    {
        // Covers absent, null and empty input at once: a coffee with no keys but a stock entry
        // that is itself empty, null blends, and a null batch count beside three finished roasts.
        const Inventory inv = inventory_json(R"({"coffees": [{"stock": [{}]}, {"hr_id": "X", "label": "L"}],
                                               "blends": null, "schedule": [{"count": null, "amount": 0, "roasts": ["a", "b", "c"]}]})");
        QCOMPARE(int(inv.coffees.size()), 2);
        QCOMPARE(inv.coffees[0].code, QString());
        QCOMPARE(inv.coffees[0].stock[0].amount_kg, 0.0);
        QCOMPARE(inv.coffees[1].code, QStringLiteral("X"));
        QVERIFY(inv.blends.empty());
        QCOMPARE(inv.schedule[0].remaining_batches(), std::int64_t(0));   // 0 planned, 3 done: never negative
        // An absent coffee must stay null and not become an empty string, so "names no coffee" can
        // be told apart from an id.
        QVERIFY(inv.schedule[0].coffee.is_null());
        QCOMPARE(inv.server_time, std::int64_t(0));
        const Inventory full = inventory_json(COFFEE_INVENTORY);
        // The total spans warehouses: 12 kg in Main plus 30 kg in Annex.
        QCOMPARE(full.coffees[0].total_kg(), 42.0);
        // Keys without a field of their own are kept in extra. The id, label and stock are absent
        // from it because they have been read into fields.
        QCOMPARE(full.coffees[0].extra.dump(), std::string(R"({"origin":"ET"})"));
        // Four batches planned and one roast recorded leaves three.
        QCOMPARE(full.schedule[0].remaining_batches(), std::int64_t(3));
        QCOMPARE(full.server_time, std::int64_t(1700000000));
    }
};
KT_TEST_CLASS(InventoryParseTest)

class CoffeeChoiceTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this once before the first test function, so the isolated app data and catalog
    // setup are in place before a screen is built.
    void initTestCase() { isolate_app_data(); install_catalog_hooks(); set_catalog_dir(std::nullopt); }

    void listsHiddenWithoutInventory()
    {
        ControlScreen s(coffee_roasters());
        QVERIFY(s.coffee->coffee_combo->isHidden());
        QVERIFY(s.coffee->location_combo->isHidden());
        QVERIFY(s.coffee->schedule_combo->isHidden());
        QVERIFY(!s.coffee_name->isReadOnly());
        s.coffee_name->setText(QStringLiteral("  Typed Kenya  "));
        // Only the trimmed label reaches the batch; with no listed coffee there is no code,
        // warehouse, blend or schedule id to go with it.
        const BatchValues v = s.batch_values();
        QCOMPARE(v.coffee_label, QStringLiteral("Typed Kenya"));
        QVERIFY(!v.coffee_code && !v.location_code && v.blend.is_null() && !v.schedule_id);
    }

    void coffeeEntriesAndWarehouses()
    {
        ControlScreen s(coffee_roasters());
        s.set_inventory(inventory_for(s));
        QVERIFY(!s.coffee->coffee_combo->isHidden());
        // The indexes are fixed by the list layout: entry 0 is the typed one, so Guji comes at 1.
        // Its 42.0 kg is the sum over both warehouses.
        QCOMPARE(s.coffee->coffee_combo->itemText(1), QStringLiteral("Guji · C1 · 42.0 kg"));
        QCOMPARE(s.coffee->coffee_combo->itemText(4), QStringLiteral("House · B1 · 재료 2종"));
        choose(s, s.coffee->coffee_combo, QStringLiteral("Guji"));
        QCOMPARE(s.coffee->location_combo->count(), 2);
        QCOMPARE(s.coffee->location_combo->itemText(0), QStringLiteral("Annex · 30.0 kg"));   // largest first
        // Stock is that of the selected warehouse, here 30, and not the 42 kg shown for the coffee
        // as a whole.
        QCOMPARE(*s.stock_kg, 30.0);
        QCOMPARE(s.coffee->stock_tag->text(), QStringLiteral("재고 30.0 kg"));
        // The name is locked while a listed coffee is chosen, so the label cannot drift away from
        // the recorded code.
        QVERIFY(s.coffee_name->isReadOnly());
        const BatchValues v = s.batch_values();
        QCOMPARE(*v.coffee_code, QStringLiteral("C1"));
        QCOMPARE(*v.location_code, QStringLiteral("W2"));
        QCOMPARE(v.location_label, QStringLiteral("Annex"));
        QVERIFY(v.blend.is_null());
    }

    // The amount a blend can yield is worked out inside one warehouse: add up the ratios per
    // coffee, divide each coffee's stock by its sum, and take the smallest result. The rows also
    // pin which message wins when the recipe or the stock does not allow this.
    void blendStock_data()
    {
        QTest::addColumn<QString>("ingredients");
        QTest::addColumn<QString>("stock");   // C1 and C2 stock lists
        QTest::addColumn<double>("available");  // of the first option; negative: error expected
        QTest::addColumn<QString>("error");
        // Both stock lists travel in one column, joined by "|", and the test splits them again, so
        // that character must not occur in the JSON itself.
        const QString both = R"([{"location_hr_id": "W1", "location_label": "Main", "amount": 12}]|[{"location_hr_id": "W1", "location_label": "Main", "amount": 10}])";
        // C1 allows 12 / 0.6 = 20 kg and C2 allows 10 / 0.4 = 25 kg, so C1 sets the limit.
        QTest::newRow("0.6 / 0.4 in one warehouse") << R"([{"coffee": "C1", "ratio": 0.6}, {"coffee": "C2", "ratio": 0.4}])" << both << 20.0 << "";
        // The ratios add up to 0.9995, which is close enough to 1, while the 0.99 of the next row
        // is not. C2 limits here: 10 / 0.4995 is about 20.02, below 12 / 0.5 = 24.
        QTest::newRow("0.5 + 0.4995 accepted") << R"([{"coffee": "C1", "ratio": 0.5}, {"coffee": "C2", "ratio": 0.4995}])" << both << 10.0 / 0.4995 << "";
        QTest::newRow("0.5 + 0.49 refused") << R"([{"coffee": "C1", "ratio": 0.5}, {"coffee": "C2", "ratio": 0.49}])" << both << -1.0
                                            << "블렌드 재료 비율의 합이 1이 아닙니다.";
        // The two C1 shares must be added first: 12 / 0.6 = 20. Taken separately they would allow
        // 12 / 0.3 = 40 each, and C2 would wrongly set the limit at 25.
        QTest::newRow("a coffee twice draws once") << R"([{"coffee": "C1", "ratio": 0.3}, {"coffee": "C2", "ratio": 0.4}, {"coffee": "C1", "ratio": 0.3}])"
                                                   << both << 20.0 << "";
        // C1 sums to 0.8, giving 12 / 0.8 = 15; taken separately, 12 / 0.4 would promise 30 kg
        // from the same 12.
        QTest::newRow("a coffee twice limits") << R"([{"coffee": "C1", "ratio": 0.4}, {"coffee": "C2", "ratio": 0.2}, {"coffee": "C1", "ratio": 0.4}])"
                                               << both << 15.0 << "";
        // Each coffee has stock, but C1 lies in W1 and C2 in W9, so no single warehouse can supply
        // the blend.
        QTest::newRow("not in one warehouse") << R"([{"coffee": "C1", "ratio": 0.6}, {"coffee": "C2", "ratio": 0.4}])"
                                              << R"([{"location_hr_id": "W1", "location_label": "Main", "amount": 12}]|[{"location_hr_id": "W9", "location_label": "Far", "amount": 10}])"
                                              << -1.0 << "블렌드 재료가 한 창고에 모두 있지 않습니다.";
        // Read as the number 1, true would make a valid sum, so the type has to be checked before
        // the ratios are added.
        QTest::newRow("boolean ratio") << R"([{"coffee": "C1", "ratio": true}])" << both << -1.0 << "블렌드 재료 비율은 0보다 큰 숫자여야 합니다.";
        // The sum is exactly 1 here, so it is the check on the single ratio that must refuse the
        // recipe.
        QTest::newRow("zero ratio") << R"([{"coffee": "C1", "ratio": 0}, {"coffee": "C2", "ratio": 1}])" << both << -1.0
                                    << "블렌드 재료 비율은 0보다 큰 숫자여야 합니다.";
        QTest::newRow("unknown coffee") << R"([{"coffee": "ZZ", "ratio": 1.0}])" << both << -1.0 << "블렌드 재료 생두(ZZ)가 재고 목록에 없습니다.";
        QTest::newRow("coffee missing") << R"([{"ratio": 1.0}])" << both << -1.0 << "블렌드 재료 생두(미지정)가 재고 목록에 없습니다.";
        // An empty list sums to 0 and is refused by the sum check, with no message of its own.
        QTest::newRow("no ingredients") << "[]" << both << -1.0 << "블렌드 재료 비율의 합이 1이 아닙니다.";
    }
    void blendStock()
    {
        QFETCH(QString, ingredients);
        QFETCH(QString, stock);
        QFETCH(double, available);
        QFETCH(QString, error);
        const QStringList lists = stock.split('|');
        const std::string text = R"({"coffees": [{"hr_id": "C1", "label": "Guji", "stock": )" + lists[0].toStdString()
                                 + R"(}, {"hr_id": "C2", "label": "Huila", "stock": )" + lists[1].toStdString()
                                 + R"(}], "blends": [{"hr_id": "B1", "label": "House", "ingredients": )" + ingredients.toStdString() + "}]}";
        ControlScreen s(coffee_roasters());
        s.set_inventory(inventory_json(text));
        choose(s, s.coffee->coffee_combo, QStringLiteral("House"));
        if (available < 0) {
            QCOMPARE(s.coffee->stock_notice->text(), error);
            // The screen is never shown in this test, so isVisible() would be false regardless;
            // isVisibleTo() asks whether the notice would appear if the screen did.
            QVERIFY(s.coffee->stock_notice->isVisibleTo(&s));
            // A refused blend has a stock of zero, not an absent one. An absent value stands for a
            // typed coffee whose stock is unknown, whereas zero goes together with a blocked
            // start.
            QCOMPARE(*s.stock_kg, 0.0);
            QCOMPARE(s.coffee->stock_tag->text(), QStringLiteral("재고 없음"));
            QVERIFY(s.coffee->location_combo->isHidden());
            QVERIFY(s.start_blocked());
        } else {
            QVERIFY2(s.coffee->stock_notice->text().isEmpty(), qPrintable(s.coffee->stock_notice->text()));
            QCOMPARE(s.coffee->location_combo->itemText(0), QStringLiteral("Main · available %1 kg").arg(qs(py_fixed(available, 2))));
            QCOMPARE(*s.stock_kg, available);
            QCOMPARE(s.coffee->stock_tag->text(), QStringLiteral("가능 재고 %1 kg").arg(qs(py_fixed(available, 2))));
            const BatchValues v = s.batch_values();
            // A blend is recorded through its own JSON, ingredients included, and the single
            // coffee code stays empty; the label is the blend's.
            QVERIFY(!v.coffee_code);
            QCOMPARE(v.coffee_label, QStringLiteral("House"));
            QCOMPARE(v.blend["hr_id"].get<std::string>(), std::string("B1"));
            QCOMPARE(v.blend["ingredients"][0]["coffee"].get<std::string>(), std::string("C1"));
        }
    }

    void refreshKeepsOrFallsBack()
    {
        ControlScreen s(coffee_roasters());
        s.set_inventory(inventory_for(s));
        choose(s, s.coffee->coffee_combo, QStringLiteral("Guji"));
        // Main is deliberately not the default, since Annex holds more; otherwise the later
        // fallback to Annex could not be told from a choice that was kept.
        choose(s, s.coffee->location_combo, QStringLiteral("Main"));
        QCOMPARE(*s.stock_kg, 12.0);
        // The chosen warehouse is gone: the largest one and the not-found notice.
        std::string text = COFFEE_INVENTORY;
        // Must match the fixture text character for character. The trailing comma belongs to it so
        // that the rest stays valid JSON, and erase() throws if the text is not found.
        const std::string main_entry = R"({"location_hr_id": "W1", "location_label": "Main", "amount": 12},)";
        text.erase(text.find(main_entry), main_entry.size());
        s.set_inventory(inventory_for(s, text));
        QCOMPARE(s.coffee->location_combo->currentText(), QStringLiteral("Annex · 30.0 kg"));
        QCOMPARE(*s.stock_kg, 30.0);
        QCOMPARE(s.coffee->stock_notice->text(), QStringLiteral("선택한 창고를 찾을 수 없어 재고가 많은 창고를 선택했습니다."));
        // The chosen coffee is gone: the typed entry, the label kept and editable, no stock.
        s.set_inventory(inventory_json(R"({"coffees": [{"hr_id": "C2", "label": "Huila"}]})"));
        QCOMPARE(s.coffee->coffee_combo->currentIndex(), 0);
        QCOMPARE(s.coffee_name->text(), QStringLiteral("Guji"));
        QVERIFY(!s.coffee_name->isReadOnly());
        // Back on the typed entry the stock is unknown, so the value is absent and not 0.
        QVERIFY(!s.stock_kg);
        QVERIFY(!s.batch_values().coffee_code);
    }

    // Total is in kilograms and load in grams. Morning has 4 planned and 1 roasted, so 3 x 2.5 =
    // 7.5 kg. Big would need 20 x 60 = 1200 kg but is cut to 16 batches, 960 kg, and the notice
    // has to say so.
    void scheduleQuantity_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<double>("total");
        QTest::addColumn<int>("batches");
        QTest::addColumn<double>("load");
        QTest::addColumn<bool>("notice");
        QTest::newRow("2.5 kg, 3 of 4 left") << "Morning" << 7.5 << 3 << 2500.0 << false;
        QTest::newRow("60 kg, 20 left") << "Big" << 960.0 << 16 << 60000.0 << true;
    }
    void scheduleQuantity()
    {
        QFETCH(QString, title);
        QFETCH(double, total);
        QFETCH(int, batches);
        QFETCH(double, load);
        QFETCH(bool, notice);
        ControlScreen s(coffee_roasters());
        s.set_inventory(inventory_for(s));
        const int i = schedule_entry(s, title);
        // Above 0 and not merely found, because entry 0 means no schedule item.
        QVERIFY(i > 0);
        s.coffee->schedule_combo->setCurrentIndex(i);
        s.coffee->choose_schedule(i);
        QCOMPARE(*s.schedule_id(), s.coffee->schedule_item()->id);
        QCOMPARE(s.queue_panel->quantity(), std::make_pair(total, batches));
        QCOMPARE(s.load_g(), load);
        // value_or() turns a missing code into a plain mismatch; dereferencing the empty optional
        // would be undefined.
        QCOMPARE(s.batch_values().coffee_code.value_or(QString()), QStringLiteral("C1"));
        QCOMPARE(s.coffee->stock_notice->isVisibleTo(&s), notice);
        if (notice) QVERIFY(s.coffee->stock_notice->text().contains(QStringLiteral("16배치")));
        // Big names no warehouse in the fixture, so the check is limited to Morning, which asks
        // for W2.
        if (title == QLatin1String("Morning")) QCOMPARE(*s.batch_values().location_code, QStringLiteral("W2"));
    }

    void scheduleEntriesAndRefusals()
    {
        ControlScreen s(coffee_roasters());
        s.set_inventory(inventory_for(s));
        QVERIFY(!s.coffee->schedule_combo->isHidden());
        // One batch planned and one roasted: the finished item remains listed, showing 0 of 1
        // left, although choosing it below has no effect.
        const int done = schedule_entry(s, QStringLiteral("Done"));
        QVERIFY(s.coffee->schedule_combo->itemText(done).endsWith(QStringLiteral("남은 0/1배치")));
        QVERIFY(s.coffee->schedule_combo->itemText(schedule_entry(s, QStringLiteral("Morning"))).startsWith(QStringLiteral("이 로스터기 · ")));
        // This roaster's items come before the header of the others.
        QVERIFY(entry_of(s.coffee->schedule_combo, QStringLiteral("다른 로스터기")) > done);
        // A coffee missing from the inventory keeps the previous choice.
        const int gone = schedule_entry(s, QStringLiteral("Gone"));
        s.coffee->choose_schedule(gone);
        QVERIFY(!s.coffee->schedule_item());
        QCOMPARE(s.coffee->stock_notice->text(), QStringLiteral("이 스케줄의 생두(NOPE)가 재고 목록에 없습니다 · 재고를 새로고침하세요."));
        // The refused item must not stay selected in the list, or the display would disagree with
        // the absent schedule item.
        QCOMPARE(s.coffee->schedule_combo->currentIndex(), 0);
        // A finished item counts as none.
        s.coffee->choose_schedule(done);
        QVERIFY(!s.coffee->schedule_item());
    }

    // S3 names coffee C1 as well as blend B1, and the blend decides which entry is selected.
    // Applying the same inventory again must find the item still in place; comparing its coffee C1
    // with the chosen blend would lose it.
    void itemNamingCoffeeAndBlendIsKeyedByBlend()
    {
        ControlScreen s(coffee_roasters());
        s.set_inventory(inventory_for(s));
        const int i = schedule_entry(s, QStringLiteral("Blend day"));
        s.coffee->choose_schedule(i);
        // The check comes first because a failure ends the test here, before the next line
        // dereferences the item.
        QVERIFY(s.coffee->schedule_item());
        QCOMPARE(s.coffee->schedule_item()->id, QStringLiteral("S3"));
        QCOMPARE(s.coffee->coffee_combo->currentText(), QStringLiteral("House · B1 · 재료 2종"));
        QVERIFY(!s.coffee->schedule_warning->isHidden());   // another roaster's item
        s.set_inventory(inventory_for(s));
        QVERIFY(s.coffee->schedule_item());
        QCOMPARE(s.coffee->schedule_item()->id, QStringLiteral("S3"));
        QVERIFY(!s.batch_values().blend.is_null());
    }

    // An id on the item settles the match by itself, for or against, and a roaster without an id
    // does not fall back to the name. Names count when the item has no id; they are compared
    // without regard to case or outer blanks, and an empty one does not match.
    void scheduleMatching_data()
    {
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QString>("machine_id");
        QTest::addColumn<QString>("own_id");
        QTest::addColumn<bool>("matches");
        const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
        QTest::newRow("same name, other case and blanks") << "@ME_UPPER@" << "" << "" << true;
        QTest::newRow("other name") << "Other" << "" << "" << false;
        QTest::newRow("same id, other name") << "Other" << id << id << true;
        QTest::newRow("id differs, same name") << "@ME_UPPER@" << QStringLiteral("ffffffffffffffffffffffffffffffff") << id << false;
        QTest::newRow("item id, roaster without id") << "@ME_UPPER@" << id << "" << false;
        QTest::newRow("empty names") << "" << "" << "" << false;
    }
    void scheduleMatching()
    {
        QFETCH(QString, machine);
        QFETCH(QString, machine_id);
        QFETCH(QString, own_id);
        QFETCH(bool, matches);
        const Json patch = own_id.isEmpty() ? Json::object() : Json{{"cloud_machine_id", own_id.toStdString()}};
        std::vector<RoasterProfile> list{sim_profile("simulator", 1000.0, patch)};
        ControlScreen s(list);
        // The marker is resolved here because the profile name is known once the screen exists.
        // Upper case and added blanks make a plain string comparison fail.
        if (machine == QLatin1String("@ME_UPPER@")) machine = QStringLiteral("  ") + s.profile->name().toUpper() + QStringLiteral(" ");
        ScheduleItem item;
        item.machine = machine.toStdString();
        // The id is left unset when the row has none, since an item without an id is matched by
        // name.
        if (!machine_id.isEmpty()) item.machine_id = machine_id.toStdString();
        QCOMPARE(s.coffee->schedule_matches(item), matches);
    }

    // Removing the inventory must clear what depended on it, namely blend, warehouse, schedule
    // item and stock, yet leave the label "House" behind as ordinary editable text.
    void logoutWithBlendChosen()
    {
        ControlScreen s(coffee_roasters());
        s.set_inventory(inventory_for(s));
        s.coffee->choose_schedule(schedule_entry(s, QStringLiteral("Blend day")));
        QVERIFY(s.coffee->schedule_item());
        s.set_inventory(std::nullopt);
        QVERIFY(s.coffee->coffee_combo->isHidden());
        QVERIFY(s.coffee->location_combo->isHidden());
        QVERIFY(s.coffee->schedule_combo->isHidden());
        QVERIFY(!s.stock_kg);
        QVERIFY(!s.coffee->schedule_item());
        QVERIFY(!s.coffee_name->isReadOnly());
        QCOMPARE(s.coffee_name->text(), QStringLiteral("House"));
        const BatchValues v = s.batch_values();
        QVERIFY(v.blend.is_null() && !v.schedule_id && !v.location_code);
    }

    // Pending and failed counts are added to the text when they are not zero. An unrecognised
    // status falls back to the bare label, with no state claimed.
    void cloudStatus_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("pending");
        QTest::addColumn<int>("failed");
        QTest::addColumn<QString>("text");
        QTest::newRow("online") << "online" << 0 << 0 << "● CLOUD 연결됨";
        QTest::newRow("error with counts") << "error" << 2 << 1 << "● CLOUD 재시도 중 · 보낼 기록 2 · 전송 실패 1";
        QTest::newRow("need login") << "need_login" << 0 << 0 << "● CLOUD 다시 로그인";
        QTest::newRow("offline") << "offline" << 0 << 0 << "● CLOUD 로그인";
        QTest::newRow("unknown") << "weird" << 0 << 0 << "● CLOUD";
    }
    void cloudStatus()
    {
        QFETCH(QString, status);
        QFETCH(int, pending);
        QFETCH(int, failed);
        QFETCH(QString, text);
        ControlScreen s(coffee_roasters());
        s.set_cloud_status(status, {}, pending, failed, QStringLiteral("a@b.c"), {QStringLiteral("line one")});
        QCOMPARE(s.cloud->text(), text);
        // The same account is passed in every row, but the tooltip must name it just for these
        // three statuses; offline and unknown ones leave it out.
        const bool account = status == "online" || status == "error" || status == "need_login";
        QCOMPARE(s.cloud->toolTip().contains(QStringLiteral("계정: a@b.c")), account);
        // The hint to open the history depends on the failure count, not on the status.
        QCOMPARE(s.cloud->toolTip().contains(QStringLiteral("CLOUD 메뉴에서 내역 보기")), failed > 0);
    }
};
KT_TEST_CLASS(CoffeeChoiceTest)

#include "tst_dashboard_coffee.moc"
