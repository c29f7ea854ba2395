/*
 * Decides which names a setup's extras may use and writes one JSON value into the log field of
 * that name. Names fall into two lists: recorded ones, which apply_log_field skips, and settable
 * ones, each with its own branch there. Nearly all values pass through a small converter that
 * checks the JSON kind and throws through bad on a mismatch. The check comes before the
 * assignment, so a refused value leaves the log unchanged.
 */
#include "engine/run_setup.h"

#include "core/text_util.h"

#include <array>
#include <stdexcept>
#include <string>

namespace kt {

namespace {

// The size must match the number of names: too small fails to compile, while too large leaves
// empty entries at the end, and an empty name would then count as a field.
constexpr std::array<std::string_view, 15> RECORDED = {
    "sampling_interval", "timex", "bt", "et", "drum_temp", "aux_temp", "extra_curves", "device_status",
    "events", "auto_events", "controls", "physical_controls", "roast_epoch", "drop_detection", "drop_sensitivity"};

// Must name the same fields as the branches of apply_log_field. A name only in this list would
// pass is_log_field and then be refused there as "no such field".
constexpr std::array<std::string_view, 40> SETTABLE = {
    "roast_id", "title", "roaster_name", "aux_temp_label", "ceroffee_program", "weight_in_g", "weight_out_g",
    "tz_offset_s", "batch_prefix", "batch_number", "batch_pos", "coffee_code", "coffee_label", "location_code",
    "location_label", "blend", "schedule_id", "notes", "agtron", "agtron_ground", "level_target",
    "reference_roast_id", "simulator_speed", "tp_compensation", "tp_adjusted", "charge_offset", "plan", "preheat",
    "roaster_info", "preset_id", "preset_name", "queue_id", "cloud_machine_id", "catalog_id", "catalog_revision",
    "device_capabilities", "traits_hash", "traits_summary", "field_settings", "unknown"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name)
{
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}

// Being noreturn lets mapping end with a call to it and no return value.
[[noreturn]] void bad(std::string_view name, const char* what)
{
    throw std::invalid_argument("roast log field " + std::string(name) + ": " + what);
}

QString text(std::string_view name, const Json& v)
{
    if (!v.is_string()) bad(name, "expected a text");
    return qs(v.get_ref<const std::string&>());
}

// Null clears the field, whereas an empty string is stored as a text that is present.
std::optional<QString> opt_text(std::string_view name, const Json& v)
{
    if (v.is_null()) return std::nullopt;
    return text(name, v);
}

// Whole numbers are accepted as well, so 350 is taken as 350.0.
double real(std::string_view name, const Json& v)
{
    if (!v.is_number()) bad(name, "expected a number");
    return v.get<double>();
}

std::optional<double> opt_real(std::string_view name, const Json& v)
{
    if (v.is_null()) return std::nullopt;
    return real(name, v);
}

// Goes by how the number is written in JSON: 3 is accepted, 3.0 is refused.
std::int64_t integer(std::string_view name, const Json& v)
{
    if (!v.is_number_integer()) bad(name, "expected an integer");
    return v.get<std::int64_t>();
}

// Numbers are not converted, so 0 and 1 are refused.
bool boolean(std::string_view name, const Json& v)
{
    if (!v.is_boolean()) bad(name, "expected true or false");
    return v.get<bool>();
}

// Only plan and preheat are called with nullable set; the other mappings need an object, though it
// may be empty.
Json mapping(std::string_view name, const Json& v, bool nullable)
{
    if (v.is_object() || (nullable && v.is_null())) return v;
    bad(name, "expected a mapping");
}

} // namespace

bool is_recorded_log_field(std::string_view name) { return among(RECORDED, name); }

// Also true for recorded names, whose values apply_log_field ignores; to learn whether a value
// would take effect, ask is_recorded_log_field as well.
bool is_log_field(std::string_view name) { return among(RECORDED, name) || among(SETTABLE, name); }

void apply_log_field(RoastLog& log, std::string_view n, const Json& v)
{
    // Returns before looking at the value, so even one of the wrong kind raises no error for a
    // recorded name.
    if (is_recorded_log_field(n)) return;
    // Most branches leave the kind check to a converter. The exception is blend, stored as it
    // comes, whatever its kind; tp_adjusted and catalog_revision test for null in place because
    // there is no optional form of boolean or integer.
    if (n == "roast_id") log.roast_id = text(n, v);
    else if (n == "title") log.title = text(n, v);
    else if (n == "roaster_name") log.roaster_name = text(n, v);
    else if (n == "aux_temp_label") log.aux_temp_label = text(n, v);
    else if (n == "ceroffee_program") log.ceroffee_program = opt_text(n, v);
    else if (n == "weight_in_g") log.weight_in_g = real(n, v);
    else if (n == "weight_out_g") log.weight_out_g = real(n, v);
    else if (n == "tz_offset_s") log.tz_offset_s = int(integer(n, v));
    else if (n == "batch_prefix") log.batch_prefix = text(n, v);
    else if (n == "batch_number") log.batch_number = integer(n, v);
    else if (n == "batch_pos") log.batch_pos = integer(n, v);
    else if (n == "coffee_code") log.coffee_code = opt_text(n, v);
    else if (n == "coffee_label") log.coffee_label = text(n, v);
    else if (n == "location_code") log.location_code = opt_text(n, v);
    else if (n == "location_label") log.location_label = text(n, v);
    else if (n == "blend") log.blend = v;
    else if (n == "schedule_id") log.schedule_id = opt_text(n, v);
    else if (n == "notes") log.notes = text(n, v);
    else if (n == "agtron") log.agtron = opt_real(n, v);
    else if (n == "agtron_ground") log.agtron_ground = opt_real(n, v);
    else if (n == "level_target") log.level_target = opt_text(n, v);
    else if (n == "reference_roast_id") log.reference_roast_id = opt_text(n, v);
    else if (n == "simulator_speed") log.simulator_speed = opt_real(n, v);
    else if (n == "tp_compensation") log.tp_compensation = boolean(n, v);
    else if (n == "tp_adjusted") log.tp_adjusted = v.is_null() ? std::nullopt : std::optional<bool>(boolean(n, v));
    else if (n == "charge_offset") log.charge_offset = real(n, v);
    else if (n == "plan") log.plan = mapping(n, v, true);
    else if (n == "preheat") log.preheat = mapping(n, v, true);
    else if (n == "roaster_info") log.roaster_info = mapping(n, v, false);
    else if (n == "preset_id") log.preset_id = opt_text(n, v);
    else if (n == "preset_name") log.preset_name = opt_text(n, v);
    else if (n == "queue_id") log.queue_id = opt_text(n, v);
    else if (n == "cloud_machine_id") log.cloud_machine_id = opt_text(n, v);
    else if (n == "catalog_id") log.catalog_id = opt_text(n, v);
    else if (n == "catalog_revision")
        log.catalog_revision = v.is_null() ? std::nullopt : std::optional<std::int64_t>(integer(n, v));
    else if (n == "device_capabilities") log.device_capabilities = mapping(n, v, false);
    else if (n == "traits_hash") log.traits_hash = opt_text(n, v);
    else if (n == "traits_summary") log.traits_summary = mapping(n, v, false);
    else if (n == "field_settings") log.field_settings = mapping(n, v, false);
    else if (n == "unknown") log.unknown = mapping(n, v, false);
    else bad(n, "no such field");
}

} // namespace kt
