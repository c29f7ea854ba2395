#pragma once
// The dashboard's green coffee choice: a coffee or blend of the cloud inventory, the warehouse it is taken
// from (its stock gating the load), and today's schedule item. It changes the selection through the screen.
// Main thread only.

#include "cloud/cloud_data.h"

#include <QString>
#include <QWidget>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;

namespace kt {

class ControlScreen;
struct BatchValues;

class CoffeePicker : public QWidget {
    Q_OBJECT
public:
    // ("coffee" | "blend", code): how a choice is kept across inventory refreshes.
    using StockKey = std::pair<QString, QString>;
    struct Entry {
        enum Kind : std::uint8_t { NONE, COFFEE, BLEND } kind = NONE;
        Coffee coffee;
        Blend blend;
        std::optional<StockKey> key() const;
    };
    struct BlendStock {
        std::vector<CoffeeStock> options;   // largest first
        QString error;                      // source text; empty when usable
    };

    explicit CoffeePicker(ControlScreen& screen, QWidget* parent = nullptr);

    void set_inventory(std::optional<Inventory> inv);
    const std::optional<Inventory>& inventory() const { return _inventory; }
    // The coffee list's current item taken: warehouses, stock, the name, its cloud roast list and (with
    // apply_preset, when the choice changed) its preset.
    void choose_coffee(bool apply_preset = false, const std::optional<QString>& preferred_location_code = std::nullopt);
    void choose_location();
    void choose_schedule(int index);
    bool schedule_matches(const ScheduleItem& item) const;
    void fill_schedule();
    // Per warehouse holding every ingredient, the blend batches it can give (kg); or why none.
    BlendStock blend_stock_options(const Blend& blend) const;
    const Entry* current_entry() const;   // nothing without an inventory
    const std::optional<ScheduleItem>& schedule_item() const { return _schedule_item; }
    std::optional<QString> schedule_id() const;
    // The coffee, blend, warehouse and schedule members of the batch values.
    void fill_choice_values(BatchValues& v) const;
    const std::optional<StockKey>& selected_stock_key() const { return _selected_stock_key; }
    // Selects the item of that key in the list (the first when none has it); true when one had it.
    [[nodiscard]] bool select_coffee_key(const std::optional<StockKey>& key);
    // An undo: the key in force again and its item selected, without choosing it.
    void restore_stock_key(const std::optional<StockKey>& key);
    void show_stock_notice(const QString& text);

    QComboBox* coffee_combo = nullptr;
    QComboBox* location_combo = nullptr;
    QComboBox* schedule_combo = nullptr;
    QLabel* stock_notice = nullptr;   // placed by the screen under the presets
    QLabel* stock_tag = nullptr;
    QLabel* schedule_warning = nullptr;

private:
    void set_schedule(const std::optional<ScheduleItem>& item);

    ControlScreen& _screen;
    std::optional<Inventory> _inventory;
    std::optional<ScheduleItem> _schedule_item;
    std::optional<StockKey> _selected_stock_key;
    std::vector<Entry> _coffee_entries;
    std::vector<CoffeeStock> _location_entries;
    std::vector<std::optional<ScheduleItem>> _schedule_entries;
};

} // namespace kt
