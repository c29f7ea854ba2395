#pragma once
// The cloud's green-coffee inventory (coffees with stock per warehouse, blends, the roast schedule) and a
// coffee's list of uploaded roasts, read from the answers of the inventory and profile-list calls.
// Plain values; an inventory handed to the main thread is never changed afterwards.

#include "core/json_text.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace kt {

struct CoffeeStock {
    QString location_code;
    QString location_label;
    double amount_kg = 0.0;
};

struct Coffee {
    QString code;    // the server's "hr_id"
    QString label;
    std::vector<CoffeeStock> stock;
    Json extra = Json::object();   // every other member, unchanged
    double total_kg() const;
};

struct Blend {
    QString code;    // "hr_id"
    QString label;
    Json ingredients = Json::array();   // as sent: objects with "coffee" and "ratio"
};

struct ScheduleItem {
    QString id;      // "_id"
    QString date;
    std::int64_t count = 0;
    QString title;
    double amount_kg = 0.0;   // per batch
    std::optional<QString> coffee;
    std::optional<QString> blend;
    std::optional<QString> location;
    std::optional<QString> machine;
    std::optional<QString> machine_id;
    Json roasts = Json::array();
    Json raw = Json::object();
    std::int64_t remaining_batches() const;
};

struct Inventory {
    std::int64_t server_time = 0;
    std::vector<Coffee> coffees;
    std::vector<Blend> blends;
    std::vector<ScheduleItem> schedule;
    const Coffee* coffee(const QString& code) const;
    const Blend* blend(const QString& code) const;
};

// Lenient: missing or null lists are empty, missing members take their defaults.
Inventory parse_inventory(const Json& result);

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
    std::optional<double> agtron, agtron_ground;   // 0..150
};

struct CoffeeProfiles {
    QString coffee_code;
    QString coffee_label;
    std::optional<QString> reference_roast_id;
    std::vector<CoffeeProfile> profiles;
};

CoffeeProfiles parse_coffee_profiles(const Json& result);

} // namespace kt
