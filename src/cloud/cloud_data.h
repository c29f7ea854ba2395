#pragma once
// The cloud's data as the rest of the program reads it: green-coffee inventory, blends, schedule,
// and a coffee's list of uploaded roasts, with their parsers. Handed to the main thread as
// immutable snapshots (shared_ptr<const T>).

#include "core/json_text.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kt {

struct CoffeeStock {
    QString location_code;
    QString location_label;
    double amount_kg = 0.0;
};

struct Coffee {
    QString code;
    QString label;
    std::vector<CoffeeStock> stock;
    Json extra = Json::object(); // every other member of the server's object, unchanged
    double total_kg() const;
};

struct Blend {
    QString code;
    QString label;
    Json ingredients = Json::array();
};

struct ScheduleItem {
    QString id;
    QString date;
    std::int64_t count = 0;
    QString title;
    double amount_kg = 0.0;
    Json coffee;     // text or null, as the server sent it
    Json blend;
    Json location;
    Json machine;
    Json roasts = Json::array();
    Json raw = Json::object();
    Json machine_id;
    std::int64_t remaining_batches() const;
};

struct Inventory {
    std::int64_t server_time = 0;
    std::vector<Coffee> coffees;
    std::vector<Blend> blends;
    std::vector<ScheduleItem> schedule;
    const Coffee* coffee(const QString& code) const;
};

struct CoffeeProfile {
    QString roast_id;
    QString label;
    QString date;
    bool has_curve = false;
    bool is_reference = false;
    std::optional<double> amount, end_weight, loss_pct, totaltime, tp_time, dry_time, fcs_time, fcs_bt, fce_time,
        scs_time, drop_bt, dev_time, dev_ratio, auc, cupping_score;
    QString machine;
    Json tvl = Json::object();
    Json diagnostics = Json::array();
    std::vector<QString> green_lots;
    bool mixed_lots = false;
    QString uploaded_at;
    std::optional<double> agtron, agtron_ground;
};

struct CoffeeProfiles {
    QString coffee_code;
    QString coffee_label;
    std::optional<QString> reference_roast_id;
    std::vector<CoffeeProfile> profiles;
};

using InventoryPtr = std::shared_ptr<const Inventory>;
using CoffeeProfilesPtr = std::shared_ptr<const CoffeeProfiles>;

Inventory parse_inventory(const Json& result);
CoffeeProfiles parse_coffee_profiles(const Json& result);
// The list in the server's form, which parse_coffee_profiles reads back to the same values.
Json coffee_profiles_json(const CoffeeProfiles& profiles);

} // namespace kt
