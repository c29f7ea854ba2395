/*
 * Builds roaster profiles and catalog folders for the dashboard tests. Each builder starts from
 * one complete JSON object, changes top-level members, and hands the result to the application's
 * own parser or writer. The application data folder is redirected through an environment variable,
 * so isolate_app_data has to run before anything reads that folder.
 */
#include "dashboard_fixtures.h"

#include "core/atomic_file.h"
#include "roasters/profile_file.h"

#include <QTemporaryDir>

namespace kt::test {

RoasterProfile sim_profile(const std::string& id, double max_load_g, const Json& patch)
{
    Json d = builtin_presets().front().to_dict();
    d["id"] = id;
    d["max_load_g"] = max_load_g;
    // The limit is written both at the top level and in the connection parameters, so the two
    // agree. The patch is applied afterwards and can still override either; a nested object in it
    // replaces the whole member.
    d["connection"]["params"]["max_load_g"] = max_load_g;
    for (auto it = patch.begin(); it != patch.end(); ++it) d[it.key()] = *it;
    return RoasterProfile::from_dict(d);
}

RoasterProfile unlisted_profile(const std::string& id, double max_load_g)
{
    // Here null is stored as the member's value, unlike in entry_json, where it erases the member.
    return sim_profile(id, max_load_g, Json{{"catalog_id", nullptr}, {"catalog_revision", nullptr}});
}

void isolate_app_data()
{
    // Static keeps the folder until the process ends, and repeated calls point at the same one.
    static QTemporaryDir dir;
    qputenv("KALVO_TVL_HOME", dir.path().toUtf8());
}

Json entry_json(const Json& patch)
{
    Json e = json_parse(R"({
  "schema_version": 1, "catalog_id": "test-sim", "revision": 3,
  "brand": "Test", "brand_ko": "테스트", "model": "Sim 1", "variant": null, "aliases": ["test-sim-old"],
  "kind": "simulator", "support": {"status": "supported"}, "verified": true, "hardware_verified": true,
  "roasting_method": "hot_air",
  "traits": {"capacity": {"nominal_g": {"value": 800.0, "source": "manufacturer"}}},
  "controls": {
    "heat": {"capability": "app_write", "command": {}, "raw_min": 0.0, "raw_max": 100.0, "offset": 0.0,
             "integer": true, "unit": "%", "step_pct": 5.0},
    "air": {"capability": "device_manual", "unit": "Hz", "role_source": "default_index"},
    "drum": {"capability": "unavailable"}
  },
  "measurements": {
    "BT": {"available": true, "label": "원두", "channel": {"address": {}, "scale": 1.0, "offset": 0.0, "unit": "C"}},
    "ET": {"available": true, "channel": {"address": {}, "scale": 1.0, "offset": 0.0, "unit": "C"}},
    "DRUM_TEMP": {"available": false},
    "AUX_TEMP": {"available": false}
  },
  "sources": [{"kind": "kalvo"}],
  "transport": {"driver": "simulator"},
  "connection_defaults": {"seed": 7, "ambient_c": 22.0, "max_load_g": 800.0},
  "connection_fields": [{"name": "ambient_c", "type": "number", "default": 22.0}],
  "capacity": {"nominal_g": 800, "max_load_g": 1000},
  "notes": "시험용 모델"
})");
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        // Erasing lets a test leave out a required member; a null value itself cannot be patched
        // in.
        if (it->is_null()) e.erase(it.key());
        else e[it.key()] = *it;
    }
    return e;
}

void write_catalog(const std::filesystem::path& dir, const std::map<std::string, Json>& files)
{
    std::filesystem::create_directories(dir / "entries");
    for (const auto& [name, entry] : files) write_file_atomic(dir / "entries" / name, json_pretty(entry));
    // The index is computed from the entries read back from disk, so they must be written first.
    write_file_atomic(dir / "index.json", catalog_index_text(index_for(read_catalog_folder(dir / "entries"))));
}

} // namespace kt::test
