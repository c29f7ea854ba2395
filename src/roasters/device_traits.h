#pragma once
// Roaster characteristics as an immutable tree of {value, source} leaves, resolved from the class
// defaults, the heating method and catalog or stored overrides, and read by dotted path.

#include "core/errors.h"
#include "core/json_text.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

KT_DECLARE_USER_ERROR(TraitError, UserError, "Invalid roaster traits.");
// The shipped class-default file itself is broken (unreadable, not JSON, wrong schema). Its text and
// cause name that file; readers of profiles and catalog entries pass it on rather than blaming the
// file they were reading.
KT_DECLARE_USER_ERROR(ClassDefaultsError, TraitError, "The built-in roaster traits could not be read.");

// The words a leaf's "source" may take.
inline constexpr std::array<std::string_view, 7> TRAIT_SOURCES = {
    "class_default", "app_default", "user_override", "measured", "vendor_app", "artisan_fact", "manufacturer"};

// JSON values equal as Python compares them: objects regardless of member order, an integer equal
// to the equal real, booleans never equal to numbers.
[[nodiscard]] bool json_equivalent(const Json& a, const Json& b);

// A validated, deeply immutable trait tree. Copies share one instance; any thread may read it.
class DeviceTraits {
public:
    // Upgrades an older tree from the class-default template and validates it. Throws TraitError.
    static DeviceTraits from_dict(const Json& tree);
    // The same for a stored snapshot tree (profiles of one model hold the same one, and a profile is read again
    // at each edit and save): a tree identical to one checked before against the class defaults in force (the
    // same members in the same order, of the same types, reals bit for bit) shares that check's instance while
    // it stays among the 16 most recently used. A refused tree is checked again each time. Throws TraitError.
    static DeviceTraits from_stored(const Json& tree);

    // The leaf's value (a copy); throws std::out_of_range when the path does not end at a leaf.
    Json value(std::string_view path) const;
    // The same without a copy; valid while this instance (or a copy of it) lives.
    const Json& value_ref(std::string_view path) const;
    // The leaf's value as a real (integers widen); throws std::out_of_range for a non-number leaf.
    double real(std::string_view path) const;
    std::int64_t integer(std::string_view path) const;
    std::string source(std::string_view path) const;

    // A mutable deep copy of the tree.
    Json to_dict() const;
    const Json& tree() const;
    // SHA-256 hex of the compact canonical tree, computed once at the first call (from any thread).
    const std::string& digest() const;

    // BT present and finite, target finite, |BT - target| <= preheat.ready_tolerance_c.
    bool ready(std::optional<double> bt, double target) const;
    // max(leaf value, min_points * interval), in seconds.
    double window(std::string_view path, double interval, int min_points) const;
    // The operating numbers stored in a roast log, keys in their stored order.
    Json summary(double interval, double sensitivity) const;

    bool same_instance(const DeviceTraits& other) const { return _d == other._d; }
    friend bool operator==(const DeviceTraits& a, const DeviceTraits& b);

private:
    struct Data;
    explicit DeviceTraits(std::shared_ptr<const Data> d) : _d(std::move(d)) {}
    std::shared_ptr<const Data> _d;
};

// The class defaults for a heating method with `overrides` (an object of trait members) laid over
// them. Equal (method, overrides) give the same shared instance while it stays among the 512 most
// recently used. Safe to call from several threads. Throws TraitError.
DeviceTraits resolve_traits(std::string_view method, const std::optional<Json>& overrides = std::nullopt);

// A CEROFFEE roaster's charge temperature: a class-default 200 °C baseline becomes 170 °C with
// source "app_default". Other trees come back unchanged (the same instance).
DeviceTraits ceroffee_charge_traits(const DeviceTraits& traits);

// The parsed class-default file (catalog/class_defaults.json under resource_root()), read once per
// process; a failure is not kept, so every later call retries and fails the same way. Throws
// ClassDefaultsError.
const Json& class_defaults();

// Reads class defaults from another file from now on (tests). Clears the resolution cache.
void set_class_defaults_path(const std::optional<std::filesystem::path>& path);

} // namespace kt
