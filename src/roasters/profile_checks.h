#pragma once
// Checks shared by profile validation and profile reading (internal to kt_roasters).

#include "core/json_text.h"
#include "core/strformat.h"
#include "roasters/roaster_profile.h"

#include <QString>
#include <optional>
#include <utility>

namespace kt::profile_detail {

// The value as format_named inserts it ({value!r} quotes texts, shows None, True, reals as repr).
FmtValue fmt_json(const Json& v);
// Throws ProfileError with the filled Korean template.
[[noreturn]] void fail(const char* tmpl, const FmtArgs& args = {});
bool is_finite_number(const Json& v);
// The label is translated first; then "not a number" and, with a range, the range message.
void number_check(const QString& label, const Json& value,
                  std::optional<std::pair<double, double>> range = std::nullopt);
void range_check(const QString& label, double value, double lo, double hi);
// Finite numbers and JSON types only.
[[nodiscard]] bool strict_json(const Json& v);
// Python truthiness: false for null, false, 0, and empty texts, lists and objects.
[[nodiscard]] bool truth_of(const Json& v);
// null, or an empty object, list or text.
bool is_empty_value(const Json& v);
void validate_manual_unit(const Json& unit, const Json& raw_min, const Json& raw_max);
// The catalog's traits for a model; ProfileError when the catalog hooks are not installed.
DeviceTraits catalog_traits(const ProfileHooks& hooks, const std::string& catalog_id, const std::string& method);

} // namespace kt::profile_detail
