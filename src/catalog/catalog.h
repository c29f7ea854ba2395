#pragma once
// The built-in catalog of roaster models: validated entries (each can make a new RoasterProfile), the
// derived search index, and the unvalidated lookup table behind the traits and listing of profiles.
//
// The catalog is shipped data, read on first use and kept for the process; nothing here writes it.
// Lookups are safe from any thread: caches are filled under a lock and immutable afterwards.

#include "core/json_text.h"
#include "roasters/device_traits.h"
#include "roasters/roaster_profile.h"

#include <QString>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

inline constexpr std::array<std::string_view, 4> SUPPORT_STATUSES = {"ready", "unverified", "unsupported",
                                                                     "supported"};

// One model of the catalog. Holds its own deep copy of the entry object, so no caller can alter the
// catalog through it.
class CatalogEntry {
public:
    // Validates an entry object. ProfileError at the first broken rule; the driver factory's
    // DeviceError passes unchanged.
    static CatalogEntry from_dict(const Json& data);

    const Json& data() const { return _data; }
    Json to_dict() const { return _data; }

    std::string id() const;
    std::int64_t revision() const;
    std::string status() const;
    bool selectable() const { return status() != "unsupported"; } // a profile can be made from it
    bool listed() const { return status() == "supported"; }       // shown in the ordinary lists
    bool hardware_verified() const;
    // The entry's traits over its "roasting_method" (direct when missing or empty). TraitError.
    DeviceTraits traits() const;

    // A new, untested profile of this model. ProfileError "추후 지원 기종은 선택할 수 없습니다" for an
    // unselectable entry; `params` overlays the connection defaults member by member.
    RoasterProfile to_profile(const std::string& instance_id, const QString& name, double max_load_g, Method method,
                              const std::optional<Json>& params = std::nullopt) const;

private:
    explicit CatalogEntry(Json data) : _data(std::move(data)) {}
    Json _data;
};

// The search index of entries. ProfileError for duplicate ids or aliases.
Json index_for(const std::vector<CatalogEntry>& entries);
// The index file's text: two-space indentation, UTF-8, one trailing line feed.
std::string catalog_index_text(const Json& index);

// Every *.json of an entries folder, in file-name order, validated; no index check, nothing cached.
// "{path}: JSON 오류 {ex}" for a file that does not parse; a rule failure keeps its message and
// carries the file's path as its cause.
std::vector<CatalogEntry> read_catalog_folder(const std::filesystem::path& entries_dir);

// All entries, validated and checked against index.json; kept for the process once they pass.
std::vector<CatalogEntry> catalog_entries();
// The first entry whose id or one of whose aliases equals `id_or_alias`.
[[nodiscard]] std::optional<CatalogEntry> catalog_entry(std::string_view id_or_alias);
// The listed ("supported") entries, in catalog order.
std::vector<CatalogEntry> supported_entries();

// Traits of a profile without a snapshot: the catalog's "roasting_method" first, else `method`; the
// entry's traits over it (none without an entry). Reads the raw entry files, without validation.
DeviceTraits profile_traits(const std::optional<std::string>& catalog_id, std::string_view method);
// Whether the raw table has a "supported" entry for the id.
[[nodiscard]] bool profile_listed(const std::optional<std::string>& catalog_id);

// Installs the catalog's profile hooks (traits, listing, legacy catalog link), keeping any other hook
// already installed. Call once at start-up before worker threads exist.
void install_catalog_hooks();

// The catalog data folder: catalog/ under resource_root(), or the folder set for tests.
std::filesystem::path catalog_dir();
// Reads the catalog from another folder from now on (tests); clears every catalog cache.
void set_catalog_dir(const std::optional<std::filesystem::path>& dir);

} // namespace kt
