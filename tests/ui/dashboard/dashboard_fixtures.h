#pragma once
// Profiles, catalogs and logs for the dashboard tests.

#include "core/json_text.h"
#include "catalog/catalog.h"
#include "roasters/roaster_profile.h"

#include <filesystem>
#include <map>
#include <string>

namespace kt::test {

// The shipped simulator preset as another roaster: id, maximum load and any top-level members replaced.
RoasterProfile sim_profile(const std::string& id = "simulator", double max_load_g = 1000.0,
                           const Json& patch = Json::object());
// A simulator-driven roaster without catalog link: never listed.
RoasterProfile unlisted_profile(const std::string& id, double max_load_g = 1000.0);

// Points the application data folder at a temporary folder for the rest of the process.
void isolate_app_data();

// A valid catalog entry object (driver "simulator") with its members patched (null removes one).
Json entry_json(const Json& patch = Json::object());
// Writes entries (file name -> object) and their index into dir/entries and dir/index.json.
void write_catalog(const std::filesystem::path& dir, const std::map<std::string, Json>& files);

} // namespace kt::test
