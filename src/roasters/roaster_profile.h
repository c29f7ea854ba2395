#pragma once
// A registered roaster: identity, connection, plan values, detection and alarm settings, capabilities,
// test stamp, cloud bookkeeping, catalog link and site adjustments.
//
// ProfileData is the editable record; RoasterProfile is an immutable, validated instance built from it
// (RoasterProfile::create) or from its JSON form (RoasterProfile::from_dict, profile_file.h). Its derived
// values (effective traits, recipe fingerprint, connection status) are computed once at construction,
// so a driver can read a bound std::shared_ptr<const RoasterProfile> from its polling thread.

#include "core/errors.h"
#include "core/json_text.h"
#include "core/signals.h"
#include "roasters/device_traits.h"

#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kt {

KT_DECLARE_USER_ERROR(ProfileError, UserError, "Invalid roaster profile settings.");

// Transport names a profile may use.
inline constexpr std::array<std::string_view, 7> DRIVERS = {"s7", "modbus", "serial", "ceroffee",
                                                            "phidgets", "simulator", "websocket"};
// The damper never takes part in capabilities, manual units or recipes.
inline constexpr std::array<Control, 3> ROAST_CONTROLS = {Control::HEAT, Control::AIR, Control::DRUM};
// Replaces the obsolete shared 200 °C charge default on CEROFFEE roasters.
inline constexpr double CEROFFEE_CHARGE_DEFAULT = 170.0;

// The id rule: [a-z0-9][a-z0-9_-]{0,63}, on the whole text.
bool is_valid_id(std::string_view id);

enum class Capability : std::uint8_t { APP_WRITE, DEVICE_MANUAL, UNAVAILABLE };
std::string_view to_string(Capability c); // "app_write", "device_manual", "unavailable"
[[nodiscard]] std::optional<Capability> capability_from_string(std::string_view word);

enum class Method : std::uint8_t { DIRECT, SEMI_HOT_AIR, HOT_AIR, RADIANT };
inline constexpr std::array<Method, 4> ALL_METHODS = {Method::DIRECT, Method::SEMI_HOT_AIR, Method::HOT_AIR,
                                                      Method::RADIANT};
std::string_view to_string(Method m); // "direct", "semi_hot_air", "hot_air", "radiant"
[[nodiscard]] std::optional<Method> method_from_string(std::string_view word);
QString method_label_ko(Method m);        // METHOD_LABELS Korean: "직화식", ...
QString method_label_en(Method m);        // METHOD_LABELS English: "DIRECT FIRE", ...
QString method_choice_label(Method m);    // METHOD_CHOICE_LABELS
bool is_cloud_legacy_method(Method m);    // CLOUD_LEGACY_METHODS: direct, semi_hot_air, hot_air
Method cloud_method_fallback(Method m);   // CLOUD_METHOD_FALLBACK: radiant -> direct, others unchanged

// One measurement channel.
struct ChannelSpec {
    std::string signal;                 // a Signal name
    Json address = Json::object();      // transport-specific
    double scale = 1.0;
    double offset = 0.0;
    QString unit = QStringLiteral("C"); // "F" (any case) converts to °C
    QString label;

    // raw * scale + offset, then °F to °C when the unit says so.
    double convert(double raw) const;
    friend bool operator==(const ChannelSpec&, const ChannelSpec&);
};

// One writable control.
struct ControlSpec {
    Control control = Control::HEAT;
    Json command = Json::object();      // transport-specific
    double raw_min = 0.0;               // device value at 0 %
    double raw_max = 100.0;             // device value at 100 %
    double offset = 0.0;
    QString unit = QStringLiteral("%");
    bool integer = true;
    double step_pct = 5.0;

    // Percent (clamped to 0..100) to the device value; integers round half to even.
    double to_raw(double pct) const;
    // Device value to percent, clamped to 0..100; a zero span gives 0.
    double to_pct(double raw) const;
    friend bool operator==(const ControlSpec&, const ControlSpec&);
};

// Display and input unit of a manually operated control.
struct ManualControlUnit {
    QString unit = QStringLiteral("%");   // "%", "Hz", "Pa", "RPM", "단계", "mmH₂O"
    std::optional<double> raw_min = 0.0;  // both absent when the unit has no range
    std::optional<double> raw_max = 100.0;

    void validate() const; // ProfileError
    std::optional<double> to_raw(double pct) const;
    // ProfileError for an invalid unit, a non-finite raw or one outside the range.
    std::optional<double> to_pct(double raw) const;
    Json to_dict() const;
    friend bool operator==(const ManualControlUnit&, const ManualControlUnit&) = default;
};

struct ConnectionConfig {
    std::string driver;
    Json params = Json::object();
    std::vector<ChannelSpec> channels;
    std::vector<ControlSpec> controls;

    // The first spec of the control, or nullptr.
    const ControlSpec* control(Control c) const;
    friend bool operator==(const ConnectionConfig&, const ConnectionConfig&);
};

// Plan start values at medium level and 50 % load.
struct Baseline {
    double heat = 50.0, air = 50.0, drum = 50.0; // percent
    double charge_temp = 200.0;                   // °C
    friend bool operator==(const Baseline&, const Baseline&) = default;
};

// Added when the load rises from 50 % to 100 % of the maximum.
struct LoadCoefficients {
    double heat = 25.0, air = 10.0, drum = 10.0; // percentage points
    double charge_temp = 15.0;                    // °C
    friend bool operator==(const LoadCoefficients&, const LoadCoefficients&) = default;
};

// The editable fields of a roaster, in declaration order. Members typed Json hold values as stored
// (null = absent) and are judged by validation.
struct ProfileData {
    std::string id;
    QString name;
    Method method = Method::DIRECT;
    double max_load_g = 0.0;
    ConnectionConfig connection;
    QString model;
    Baseline baseline;
    LoadCoefficients coefficients;
    std::int64_t inter_batch_wait_s = 0;
    double sampling_interval = 1.0;
    bool auto_drop = true;
    double drop_sensitivity = 10.0;               // 6, 10 or 15 °C per 4 s
    std::int64_t preheat_alarm_min = 3;
    double fc_bt_c = 196.0;
    double maillard_bt_c = 150.0;
    double maillard_ref_charge_c = 200.0;
    bool auto_charge_drop = false;
    bool verified = false;
    QString notes;
    Json connection_tested_at;                    // text time stamp
    Json connection_tested_fingerprint;           // recipe_fingerprint at the last successful test
    Json cloud_machine_id;                        // 32 lower-case hex digits
    bool cloud_registered = true;
    bool cloud_share_connection = false;
    bool cloud_import_pending = false;
    Json last_connected_at;
    Json cloud_last_put_at;
    Json cloud_account;
    Json cloud_sync_hash;
    Json cloud_sync_revision;                     // integer
    Json catalog_id;                              // id rule
    Json catalog_revision;                        // integer >= 1
    Json recipe_snapshot = Json::object();        // {"connection", "capabilities"}
    Json traits_snapshot = Json::object();        // trait tree captured at registration
    Json sensor_offsets = Json::object();         // "BT"/"ET" -> °C, -20..20
    Json connection_overrides = Json::object();
    Json field_overrides = Json::object();
    Json field_defaults = Json::object();         // {"connection", "sampling_interval"}
    Json control_capabilities = Json::object();   // control word -> capability word
    Json control_reasons = Json::object();        // control word -> text
    bool legacy_measurement_verified = false;
    std::vector<std::pair<std::string, ManualControlUnit>> manual_control_units; // control word -> unit
    Json extra_fields = Json::object();           // unknown stored keys, written back first

    // The catalog id when it is a non-empty text.
    std::optional<std::string> catalog_id_text() const;
    // The declared capability, else APP_WRITE with a ControlSpec, else DEVICE_MANUAL.
    Capability capability(Control c) const;
    // Sets recipe_snapshot from the connection and the roast controls' capabilities.
    void capture_recipe();
};

// Calls into the catalog side (which builds on the device layer), installed once at start-up by
// install_startup_hooks() (roasters/startup_hooks.h) before worker threads exist. A missing hook never
// passes silently: a profile naming a catalog id, a schema-1 file matching a built-in preset, and a
// profile with site defaults are refused with a ProfileError until the hooks exist. Profiles without
// a catalog id or site defaults need none.
struct ProfileHooks {
    // Traits of a profile without a snapshot that names a catalog id.
    std::function<DeviceTraits(const std::string& catalog_id, const std::string& method)> profile_traits;
    std::function<bool(const std::optional<std::string>& catalog_id)> profile_listed;
    // The catalog entry (id, revision) found by id or alias.
    std::function<std::optional<std::pair<std::string, std::int64_t>>(const std::string& id_or_alias)> catalog_link;
    // override_values(field_defaults, connection_dict, sampling_interval); any exception counts as malformed defaults.
    std::function<Json(const Json& defaults, const Json& connection, double interval)> override_values;
    // validate_connection(connection, allow_missing_host); raises ProfileError with its own message.
    std::function<void(const ConnectionConfig& connection, bool allow_missing_host)> validate_connection;
};
void set_profile_hooks(ProfileHooks hooks);
std::shared_ptr<const ProfileHooks> profile_hooks();

// The connection as plain nested data in declaration order.
Json connection_dict(const ConnectionConfig& conn);
// SHA-256 hex of the canonical connection text (sorted keys, ", " and ": ", non-ASCII as itself).
// ProfileError for a non-finite number.
std::string recipe_fingerprint(const ConnectionConfig& conn);
// Whether the connection's endpoint is filled in.
bool has_connection_info(const ConnectionConfig& conn);

enum class ConnectionState : std::uint8_t { NO_INFO, UNTESTED, TESTED };
// "연결 정보 없음", "연결 시험 전", "연결 확인됨" (untranslated: other code compares these texts).
QString connection_state_text(ConnectionState s);

// Whatever a display or manual input uses as the control's unit.
using DisplaySpec = std::variant<ControlSpec, ManualControlUnit>;

class RoasterProfile {
public:
    // Validates and builds; ProfileError at the first broken rule.
    static RoasterProfile create(ProfileData data);
    // The same for a reader that already made DeviceTraits::from_dict of data.traits_snapshot (CEROFFEE
    // charge repair included): the snapshot is not checked a second time.
    static RoasterProfile create(ProfileData data, const DeviceTraits& snapshot_traits);
    // Reads the stored JSON form with defaults, repairs and validation (profile_file.cpp). ProfileError.
    static RoasterProfile from_dict(const Json& data, bool legacy_sampling = false);
    // Raises ProfileError unless `data` passes every rule; nothing is built.
    static void validate(const ProfileData& data);

    const ProfileData& data() const { return _data; }
    const std::string& id() const { return _data.id; }
    const QString& name() const { return _data.name; }
    Method method() const { return _data.method; }
    const ConnectionConfig& connection() const { return _data.connection; }

    // The stored JSON form (profile_file.cpp).
    Json to_dict() const;

    // Effective traits and the connection's fingerprint, computed once at construction.
    const DeviceTraits& traits() const { return _traits; }
    const std::string& fingerprint() const { return _fingerprint; }
    ConnectionState connection_state() const { return _state; }
    QString connection_status() const { return connection_state_text(_state); }
    bool connection_tested() const { return _state == ConnectionState::TESTED; }

    bool listed() const;
    Capability capability(Control c) const { return _data.capability(c); }
    bool can_control() const;
    const ChannelSpec* measurement(std::string_view signal) const;
    QString measurement_label(std::string_view signal) const;
    std::optional<DisplaySpec> display_spec(Control c) const;
    // Dry-end BT for a charge temperature, clamped to 60..260 °C.
    double maillard_threshold(std::optional<double> charge_temp = std::nullopt) const;
    double sensor_offset(Signal s) const; // 0 when none is set

    // Field by field, except cloud_account, cloud_sync_hash and cloud_sync_revision.
    friend bool operator==(const RoasterProfile& a, const RoasterProfile& b);

    std::shared_ptr<const RoasterProfile> share() const { return std::make_shared<const RoasterProfile>(*this); }

private:
    RoasterProfile(ProfileData data, DeviceTraits traits, std::string fingerprint);
    ProfileData _data;
    DeviceTraits _traits;
    std::string _fingerprint;
    ConnectionState _state;
};

// Effective traits of profile data (snapshot, catalog or method; CEROFFEE charge; site adjustments).
DeviceTraits effective_traits(const ProfileData& data);

// The profile a driver is bound to; replaced whole, read from any thread.
class ProfileBinding {
public:
    std::shared_ptr<const RoasterProfile> get() const {
        std::lock_guard lock(_mutex);
        return _profile;
    }
    void set(std::shared_ptr<const RoasterProfile> profile) {
        std::lock_guard lock(_mutex);
        _profile.swap(profile);
    } // the old profile is released outside the lock

private:
    mutable std::mutex _mutex; // guards _profile (the pointer, not the immutable profile)
    std::shared_ptr<const RoasterProfile> _profile;
};

} // namespace kt
