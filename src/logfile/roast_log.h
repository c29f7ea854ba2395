#pragma once
// RoastLog: the complete record of one batch, as built by the recording session or read from a file.

#include "core/errors.h"
#include "core/events.h"
#include "core/json_text.h"
#include "core/signals.h"
#include "logfile/product_key.h"

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt {

// A log breaks one of the rules of RoastLog::validate, or cannot be turned into a file.
KT_DECLARE_USER_ERROR(RoastLogError, UserError, "The roast log is not valid.");

inline constexpr int KTLOG_FORMAT_VERSION = 1;
inline constexpr const char* AUX_IMPORT_WARNING = "보조 곡선을 읽지 못했습니다";
inline constexpr const char* DEFAULT_AUX_LABEL = "보조 온도";

// The file's "etypes" list; the position is the special-event type number.
inline constexpr std::array<std::string_view, 5> SPECIAL_EVENT_TYPES = {"Air", "Drum", "Damper", "Burner", "--"};
// AIR 0, DRUM 1, DAMPER 2, HEAT 3.
int special_event_type(Control c);
// Type 4 ("--") and unknown numbers have no control.
[[nodiscard]] std::optional<Control> control_for_special_event_type(std::int64_t type);
// Grams per unit for "g", "kg", "lb", "oz" (lower case); nullopt for any other unit.
[[nodiscard]] std::optional<double> weight_unit_factor(std::string_view unit);
// The seven slot events after CHARGE, whose index 0 means "unset".
[[nodiscard]] bool index_zero_is_unset(RoastEvent e);

// One recorded control change. origin and delivery take no part in equality.
struct ControlChange {
    std::int64_t index = 0;           // sample index in timex
    Control control = Control::HEAT;
    double value = 0.0;               // percent 0..100
    bool manual = false;
    std::string origin = "legacy_unknown";   // one of ORIGINS
    std::string delivery = "record_only";    // one of DELIVERIES

    friend bool operator==(const ControlChange& a, const ControlChange& b) {
        return a.index == b.index && a.control == b.control && a.value == b.value && a.manual == b.manual;
    }
};

// A value shown on the display of a manually operated device, in the device's own unit.
struct PhysicalControlChange {
    std::int64_t index = 0;
    Control control = Control::HEAT;  // HEAT, AIR or DRUM
    double physical_value = 0.0;
    QString unit;                     // not blank
    std::optional<double> normalized_value;  // percent when the unit has a known range

    // {"index", "control", "physical_value", "unit", "normalized_value"} in this order.
    Json to_dict() const;
    friend bool operator==(const PhysicalControlChange& a, const PhysicalControlChange& b);
};

// Equality of series where NaN equals NaN (missing readings on both sides).
[[nodiscard]] bool series_equal(const std::vector<double>& a, const std::vector<double>& b);

// Named curves in insertion order (the file keeps this order). Names are signal words such as
// "HEAT" or "POWER_W"; names read from files are kept as they are.
class CurveMap {
public:
    using Entry = std::pair<std::string, std::vector<double>>;
    const std::vector<double>* find(std::string_view name) const;
    std::vector<double>* find(std::string_view name);
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // Replaces an existing curve in place, else appends.
    void set(std::string name, std::vector<double> values);
    [[nodiscard]] bool erase(std::string_view name);
    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }
    friend bool operator==(const CurveMap& a, const CurveMap& b);

private:
    std::vector<Entry> _entries;
};

// The top-level keys of a file that no reader understood: a mapping, in file order. The log reader
// keeps them as the text they were read from, made into the mapping only when it is first asked for:
// most logs read are shown or listed, never written back, and an Artisan file's carried keys are
// most of its entries. The text is read by the reader's own parser, so the mapping is the file's.
// A const value may be read from several threads at once (a log handed over whole).
class CarriedKeys {
public:
    CarriedKeys() = default;   // none
    CarriedKeys(Json mapping) : _tree(std::move(mapping)) {}   // NOLINT(google-explicit-constructor): a plain mapping
    // `text`: the entries as one mapping in the log reader's text forms, "{key: value, ...}".
    static CarriedKeys from_text(std::string text);
    CarriedKeys(const CarriedKeys&) = default;
    CarriedKeys(CarriedKeys&&) = default;
    CarriedKeys& operator=(const CarriedKeys&) = default;
    CarriedKeys& operator=(CarriedKeys&&) = default;
    ~CarriedKeys();

    const Json& tree() const;
    // Made the log's own: a text becomes the mapping, and changes stay with this value.
    Json& tree();
    operator const Json&() const { return tree(); }   // NOLINT(google-explicit-constructor)
    Json::const_iterator begin() const { return tree().cbegin(); }
    Json::const_iterator end() const { return tree().cend(); }
    Json::iterator begin() { return tree().begin(); }
    Json::iterator end() { return tree().end(); }
    bool contains(std::string_view key) const { return tree().contains(key); }
    bool empty() const { return tree().empty(); }
    std::size_t size() const { return tree().size(); }
    Json& operator[](const std::string& key) { return tree()[key]; }
    const Json& operator[](const std::string& key) const { return tree()[key]; }
    friend bool operator==(const CarriedKeys& a, const CarriedKeys& b) { return a.tree() == b.tree(); }

private:
    struct Text {
        std::string text;
        std::once_flag parsed;
        Json tree;
        ~Text();
    };
    std::shared_ptr<Text> _text;   // until asked for; shared by copies and never changed once parsed
    Json _tree;                    // null: none
};

// percent / 10 + 1: the Artisan special-event scale.
double pct_to_internal(double percent);
// value * 10 rounded half-to-even, minus 10, clamped to 0..100; NaN stays NaN.
double internal_to_pct(double value);
// NaN for none, non-numbers, non-finite values and anything <= -1; numeric texts convert, true is 1.0.
double missing_to_nan(const Json& value);
double missing_to_nan(double value);
// The value when finite, else -1.0 (the file's marker for a missing reading).
double nan_to_missing(double value);
// 32 hex digits, or the dashed 8-4-4-4-12 form; either case.
bool is_valid_roast_id(const QString& id);
// A new random id: 32 lowercase hex digits.
QString new_roast_id();

// The complete log of one batch. A plain copyable value; the owner is one thread at a time.
// Series hold one entry per sample, NaN for a missing reading; temperatures °C, controls percent,
// times seconds. Dynamic blocks (plan, preheat, blend, metadata) are kept as ordered JSON; a null
// Json means "none".
struct RoastLog {
    // Fills roast_id with a new random id, roast_epoch with the current time and tz_offset_s with
    // the local offset from UTC.
    RoastLog();
    // For a reader that sets the id and the UTC offset itself: the id is left empty and the offset
    // 0 (a random id and a time-zone lookup cost more than reading a small file's samples). The
    // auxiliary label is left empty, and the capabilities, traits summary, field settings and
    // unknown keys null, for it to set.
    struct Unfilled {};
    explicit RoastLog(Unfilled);
    RoastLog(const RoastLog&) = default;
    RoastLog(RoastLog&&) = default;
    RoastLog& operator=(const RoastLog&) = default;
    RoastLog& operator=(RoastLog&&) = default;
    // Frees the carried keys and the other blocks leaves first: an import carries whole curves
    // there, and nlohmann's own destructor moves every element of a list onto a heap stack before
    // freeing it.
    ~RoastLog();

    QString roast_id;
    QString title;
    QString roaster_name;
    double sampling_interval = 1.0;
    std::vector<double> timex;
    std::vector<double> bt;
    std::vector<double> et;
    std::optional<std::vector<double>> drum_temp;
    std::optional<std::vector<double>> aux_temp;
    QString aux_temp_label = QString::fromUtf8(DEFAULT_AUX_LABEL);
    CurveMap extra_curves;            // never AUX_TEMP
    // Rows {"index": int, "t": real, "connection_id": text, "fields": {text: text}}.
    Json device_status = Json(Json::value_t::array);
    std::optional<QString> ceroffee_program;
    std::map<RoastEvent, std::int64_t> events;   // sample index of each event that happened
    std::set<RoastEvent> auto_events;            // set by a detector; a subset of events' keys
    std::vector<ControlChange> controls;
    std::vector<PhysicalControlChange> physical_controls;
    double weight_in_g = 0.0;         // 0: unknown
    double weight_out_g = 0.0;
    double roast_epoch = 0.0;         // seconds since the Unix epoch
    // Set by the reader when the file gave no "roastepoch" (or 0): roast_epoch then holds the time
    // of reading, and callers that know better (the archive: the file's modification time) should
    // replace it. The writer keeps the date missing (roastepoch 0) while the flag is set; two logs
    // that both lack it compare equal whatever their times of reading.
    bool roast_epoch_missing = false;
    int tz_offset_s = 0;
    QString batch_prefix;
    std::int64_t batch_number = 0;
    std::int64_t batch_pos = 0;
    std::optional<QString> coffee_code;
    QString coffee_label;
    std::optional<QString> location_code;
    QString location_label;
    Json blend;                       // BlendRecord mapping, carried unchanged; null: none
    std::optional<QString> schedule_id;
    QString notes;
    std::optional<double> agtron;
    std::optional<double> agtron_ground;
    std::optional<QString> level_target;
    std::optional<QString> reference_roast_id;
    QString drop_detection = QStringLiteral("manual");
    std::optional<double> drop_sensitivity;     // 6, 10 or 15 °C per 4 s
    std::optional<double> simulator_speed;
    bool tp_compensation = false;
    std::optional<bool> tp_adjusted;
    double charge_offset = 0.0;       // °C
    Json plan;                        // mapping or null
    Json preheat;                     // mapping or null; checked by validate
    Json roaster_info = Json(Json::value_t::object);
    std::optional<QString> preset_id;
    std::optional<QString> preset_name;
    std::optional<QString> queue_id;
    std::optional<QString> cloud_machine_id;
    std::optional<QString> catalog_id;
    std::optional<std::int64_t> catalog_revision;
    Json device_capabilities = Json(Json::value_t::object);
    std::optional<QString> traits_hash;
    Json traits_summary = Json(Json::value_t::object);
    Json field_settings = Json(Json::value_t::object);
    CarriedKeys unknown;              // top-level file keys no reader understood, in file order
    QStringList import_warnings;      // not written; takes no part in equality

    std::size_t sample_count() const { return timex.size(); }
    std::optional<std::int64_t> event_index(RoastEvent e) const;
    std::optional<std::int64_t> charge_index() const { return event_index(RoastEvent::CHARGE); }
    // Seconds from the charge (else from the first sample); nullopt when unset or out of range.
    std::optional<double> event_time(RoastEvent e) const;
    std::optional<double> event_bt(RoastEvent e) const;
    std::optional<double> event_et(RoastEvent e) const;
    std::optional<double> total_time() const { return event_time(RoastEvent::DROP); }
    std::optional<double> development_time() const;
    std::optional<double> dtr() const;                 // percent
    std::optional<double> weight_loss_pct() const;

    int ror_min_points() const;       // sanitized traits_summary, default 3
    int bridge_samples() const;       // sanitized traits_summary, default 0
    double ror_window() const;        // seconds: max(ror_window_s, ror_min_points * sampling_interval)
    bool is_ceroffee() const;
    // The heat curve to display for CEROFFEE logs (never changes the stored curves); nullopt otherwise.
    std::optional<std::vector<double>> actual_heat_curve() const;

    // Throws RoastLogError with the Korean message of the first broken rule.
    void validate() const;
    // The times as a file holds them: to the millisecond, unless that would merge or reorder two
    // samples (times under half a millisecond apart, as a device clock may give), then as they are.
    std::vector<double> written_times() const;
    // The Artisan "computed" block, built fresh from the events and the times as written
    // (written_times), so that a file read back writes the same block again.
    Json computed() const;
    Json computed(const std::vector<double>& written) const;

    friend bool operator==(const RoastLog& a, const RoastLog& b);
};

// Rows whose BT differs from the finite BT before it by a step no roast makes: more than 50 °C at
// more than 10 °C a second, as a controller restarted in another unit gives. A fall counts only from
// 30 s after CHARGE up to DROP, since the charge itself and an emptying drum fall fast. Times are
// the recording's own; the rate of rise is never taken across such a row.
std::vector<std::size_t> impossible_bt_steps(const RoastLog& log);

} // namespace kt
