#pragma once
// Which roasters the dashboard offers and which choice it restores at start-up: pure functions over
// profile lists and the stored settings values, without state.

#include "core/json_text.h"
#include "catalog/catalog.h"
#include "roasters/roaster_profile.h"

#include <optional>
#include <string>
#include <vector>

namespace kt {

// The id of the built-in simulated roaster; the fallback list for an operator without roasters.
inline constexpr std::string_view SIMULATOR_ID = "simulator";

// The first "dashboard_roasters" list: ["simulator"] without registered profiles, else their ids and the
// last chosen id, first occurrences kept.
std::vector<std::string> initial_dashboard_roasters(const std::vector<RoasterProfile>& registered,
                                                    const std::optional<std::string>& last_id = std::nullopt);

// The catalog entries offered in the ordinary registration list.
std::vector<CatalogEntry> listed_catalog_entries();

// Listed built-ins not copied by a registered profile, then every registered profile; a registered
// profile with a kept built-in's id takes its place.
std::vector<RoasterProfile> dashboard_profiles(const std::vector<RoasterProfile>& builtins,
                                               const std::vector<RoasterProfile>& registered);
// The same, moving the chosen registered profiles out of `registered`.
std::vector<RoasterProfile> dashboard_profiles(const std::vector<RoasterProfile>& builtins,
                                               std::vector<RoasterProfile>&& registered);

struct DashboardChoice {
    RoasterProfile profile;
    std::string level;  // always "light", "medium" or "dark" (the RoastLevel words)
    double load_g = 0.0;
};

// The saved "dashboard_selection" value applied to the profiles. An empty list has nothing to choose:
// nullopt, and the caller shows its empty state.
[[nodiscard]] std::optional<DashboardChoice> restore_dashboard_choice(const std::vector<RoasterProfile>& profiles,
                                                        const Json& saved);

} // namespace kt
