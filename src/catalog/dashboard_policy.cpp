/*
 * Decides which roasters the dashboard shows and which one starts selected. dashboard_order merges
 * built-in and registered profiles as indexes, and both dashboard_profiles overloads turn that
 * order into profiles, one by copying and one by moving. restore_dashboard_choice then applies
 * stored settings to a profile list, replacing each unusable value with a default of its own.
 */
#include "catalog/dashboard_policy.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace kt {

std::vector<std::string> initial_dashboard_roasters(const std::vector<RoasterProfile>& registered,
                                                    const std::optional<std::string>& last_id)
{
    // Without registered profiles last_id is ignored.
    if (registered.empty()) return {std::string(SIMULATOR_ID)};
    std::vector<std::string> ids;
    std::set<std::string> seen;
    // The set detects repeats while the vector keeps the order: profiles a, b with last id a give
    // a, b; with last id c they give a, b, c.
    auto add = [&](const std::string& id) {
        if (seen.insert(id).second) ids.push_back(id);
    };
    for (const auto& p : registered) add(p.id());
    if (last_id) add(*last_id);
    return ids;
}

std::vector<CatalogEntry> listed_catalog_entries() { return supported_entries(); }

namespace {

// A wrong type reads the same as a missing member, so damaged settings fall back to defaults
// instead of throwing.
std::optional<std::string> policy_text_member(const Json& object, const char* key)
{
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

namespace {

// The listed profiles in order, as (registered, index); each profile at most once.
std::vector<std::pair<bool, std::size_t>> dashboard_order(const std::vector<RoasterProfile>& builtins,
                                                          const std::vector<RoasterProfile>& registered)
{
    // A registered copy names its source preset and catalog id; both must match to hide the preset.
    std::set<std::pair<std::string, std::optional<std::string>>> copied;
    for (const auto& r : registered) {
        if (auto source = policy_text_member(r.data().extra_fields, "builtin_source_id"))
            copied.insert({*source, r.data().catalog_id_text()});
    }
    // Profiles are costly to copy: the choice is made on indexes, and each chosen one is copied (or moved) once.
    std::vector<std::string> order;
    std::map<std::string, std::pair<bool, std::size_t>> by_id;
    for (std::size_t i = 0; i < builtins.size(); ++i) {
        const auto& b = builtins[i];
        // The listed() filter applies to built-ins alone; registered profiles are kept even when
        // unlisted.
        if (!b.listed() || copied.count({b.id(), b.data().catalog_id_text()})) continue;
        // For built-ins that share an id, the first one stays.
        if (by_id.emplace(b.id(), std::pair(false, i)).second) order.push_back(b.id());
    }
    // Replacing changes the map but not `order`, so the profile keeps the built-in's position.
    // Built-ins s, a and registered b, a give s, a, b, with a taken from registered index 1. Among
    // registered profiles with the same id the last wins.
    for (std::size_t i = 0; i < registered.size(); ++i) {
        auto [it, added] = by_id.emplace(registered[i].id(), std::pair(true, i));
        if (added) order.push_back(registered[i].id());
        else it->second = {true, i};
    }
    std::vector<std::pair<bool, std::size_t>> out;
    out.reserve(order.size());
    // An id enters `order` only when its map insertion succeeds, so at() finds it and no index
    // appears twice.
    for (const auto& id : order) out.push_back(by_id.at(id));
    return out;
}

} // namespace

std::vector<RoasterProfile> dashboard_profiles(const std::vector<RoasterProfile>& builtins,
                                               const std::vector<RoasterProfile>& registered)
{
    const auto order = dashboard_order(builtins, registered);
    std::vector<RoasterProfile> result;
    result.reserve(order.size());
    for (const auto& [reg, i] : order) result.push_back(reg ? registered[i] : builtins[i]);
    return result;
}

std::vector<RoasterProfile> dashboard_profiles(const std::vector<RoasterProfile>& builtins,
                                               std::vector<RoasterProfile>&& registered)
{
    const auto order = dashboard_order(builtins, registered);
    std::vector<RoasterProfile> result;
    result.reserve(order.size());
    // Two pushes, not one of `reg ? std::move(a) : b`: that expression is a const temporary, which is copied.
    for (const auto& [reg, i] : order) {
        // Moving is sound because each registered index occurs once in `order`. The moved-from
        // profiles stay in the caller's vector with unspecified content.
        if (reg) result.push_back(std::move(registered[i]));
        else result.push_back(builtins[i]);
    }
    return result;
}

std::optional<DashboardChoice> restore_dashboard_choice(const std::vector<RoasterProfile>& profiles,
                                                        const Json& saved_value)
{
    if (profiles.empty()) return std::nullopt;
    const Json saved = saved_value.is_object() ? saved_value : Json::object();

    // Preference is the simulator driver, then the first listed profile, then simply the first.
    // The pointers refer into `profiles` and are copied from on return.
    const RoasterProfile* fallback = nullptr;
    for (const auto& p : profiles)
        if (p.connection().driver == "simulator") { fallback = &p; break; }
    if (!fallback)
        for (const auto& p : profiles)
            if (p.listed()) { fallback = &p; break; }
    if (!fallback) fallback = &profiles.front();

    const RoasterProfile* chosen = fallback;
    // An id no longer in the list leaves the fallback in place; a match is accepted even if that
    // profile is unlisted.
    if (auto id = policy_text_member(saved, "roaster_id")) {
        auto it = std::find_if(profiles.begin(), profiles.end(), [&](const RoasterProfile& p) { return p.id() == *id; });
        if (it != profiles.end()) chosen = &*it;
    }

    std::string level = "medium";
    if (auto word = policy_text_member(saved, "level"); word && (*word == "light" || *word == "medium" || *word == "dark"))
        level = *word;

    // The load is judged against the profile finally chosen, not the one it was saved with. For a
    // maximum of 1000 g the default is 500 and 200 to 1000 is accepted; a saved 150 becomes 500
    // and is not clamped to 200.
    const double max_g = chosen->data().max_load_g;
    double load = max_g * 0.5;
    auto it = saved.find("load_g");
    if (it != saved.end() && it->is_number() && !it->is_boolean()) {
        const double v = it->get<double>();
        if (std::isfinite(v) && v >= max_g * 0.2 && v <= max_g) load = v;
    }
    return DashboardChoice{*chosen, level, load};
}

} // namespace kt
