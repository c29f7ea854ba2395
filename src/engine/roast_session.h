#pragma once
// The recording of one roast: filtered series, live BT rate of rise, events under fixed ordering
// rules, control-change records, and the roast log they make. Main thread only; no Qt events.

#include "core/errors.h"
#include "core/events.h"
#include "core/signals.h"
#include "engine/detectors.h"
#include "engine/input_filter.h"
#include "logfile/roast_log.h"
#include "roasters/device_traits.h"

#include <QString>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kt {

// A refused event mark or removal, or a sample added while not recording.
KT_DECLARE_USER_ERROR(SessionError, UserError, "This roast event cannot be recorded now.");
// A session built with settings outside the roaster's traits.
KT_DECLARE_USER_ERROR(SessionSetupError, UserError, "The sampling interval is outside the roaster's range.");

enum class Phase : std::uint8_t { IDLE, PRE_CHARGE, DRYING, MAILLARD, DEVELOPMENT, COOLING, FINISHED };

struct PhaseLabel {
    Phase phase;
    const char* word;   // stored word
    const char* ko;     // Korean label (a translation key)
    const char* tag;    // English tag shown beside it in the Korean interface
};
inline constexpr std::array<PhaseLabel, 7> PHASE_LABELS = {{
    {Phase::IDLE, "idle", "대기", "IDLE"},
    {Phase::PRE_CHARGE, "pre_charge", "예열", "PREHEAT"},
    {Phase::DRYING, "drying", "건조", "DRYING"},
    {Phase::MAILLARD, "maillard", "마이야르", "MAILLARD"},
    {Phase::DEVELOPMENT, "development", "디벨롭", "DEVELOPMENT"},
    {Phase::COOLING, "cooling", "로스팅 완료", "FINISHED"},
    {Phase::FINISHED, "finished", "완료", "FINISHED"},
}};
std::string_view to_string(Phase p);
const PhaseLabel& phase_label(Phase p);

// The events the operate screen offers as buttons, in order.
inline constexpr std::array<RoastEvent, 5> BUTTON_EVENTS = {
    RoastEvent::CHARGE, RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::SC_START, RoastEvent::DROP};

// The word with its Korean object particle: 을 after a final consonant, 를 after a vowel, else 을(를).
QString with_object_particle(const QString& word);

// The result of one added sample.
struct SessionUpdate {
    std::int64_t index = 0;
    double t = 0.0;                      // seconds since the session's first sample
    std::optional<double> bt;            // accepted °C; nullopt when absent or rejected
    std::optional<double> et;
    std::optional<double> bt_read;       // what is recorded and shown: bt, or a reading above the valid range
    double bt_ror = std::nan("");        // °C per minute
    std::vector<RoastEvent> auto_events; // set by this sample, TP before DROP
};

// The operate screen's live numbers; every field optional. The reference comparison fields are filled
// by the batch run, which owns the reference curve.
struct Readouts {
    std::optional<double> elapsed_s;        // CHARGE to the last sample
    std::optional<double> since_drop_s;     // elapsed_s minus the DROP time
    std::optional<double> bt;               // last sample's; the DROP sample's once DROP is set
    std::optional<double> et;
    bool bt_out_of_range = false;           // bt is a reading above the valid range, kept as read
    std::optional<double> bt_ror;           // °C/min, only between CHARGE and DROP
    std::optional<double> deviation;        // BT minus the aligned reference BT
    std::optional<double> event_time_diff;  // actual minus reference time of the first shared event
    friend bool operator==(const Readouts&, const Readouts&) = default;
};

struct SessionOptions {
    bool auto_drop = true;
    double drop_sensitivity = double(DropSensitivity::MEDIUM);
    std::optional<double> drop_arm_bt;
    std::optional<double> ror_window;
    double sampling_interval = 1.0;
    std::optional<DeviceTraits> traits;  // default: the "semi_hot_air" class traits
};

class RoastSession {
public:
    explicit RoastSession(const SessionOptions& options = {});

    // Whether a detected drop is recorded; the operation may change it at any time.
    bool auto_drop = true;

    const DeviceTraits& traits() const { return _traits; }
    double sampling_interval() const { return _interval; }
    int ror_min_points() const { return _rorMinPoints; }
    double ror_window() const { return _rorWindow; }

    TurningPointDetector& tp_detector() { return _tp; }
    DropDetector& drop_detector() { return _drop; }
    InputFilter& input_filter() { return _filter; }

    const std::vector<double>& timex() const { return _timex; }
    const std::vector<double>& bt() const { return _bt; }
    // bt() with readings above the valid range left out: what detection and the rate of rise read.
    const std::vector<double>& bt_accepted() const { return _btAccepted; }
    const std::vector<double>& et() const { return _et; }
    const std::vector<double>& drum_temp() const { return _drumTemp; }
    const std::vector<double>& aux_temp() const { return _auxTemp; }
    const std::vector<double>& bt_ror() const { return _btRor; }
    // Device feedback series, one value per sample (NaN where absent). HEAT, AIR and DRUM_SPEED always.
    const std::vector<std::pair<Signal, std::vector<double>>>& feedback() const { return _feedback; }
    const std::vector<double>* feedback(Signal s) const;
    // Adds a feedback series (CEROFFEE electrical signals) before recording starts; earlier samples get NaN.
    void add_feedback(Signal s);

    const std::map<RoastEvent, std::int64_t>& events() const { return _events; }
    const std::set<RoastEvent>& auto_events() const { return _autoEvents; }
    bool has_event(RoastEvent e) const { return _events.count(e) != 0; }
    std::optional<std::int64_t> event_index(RoastEvent e) const;

    // The operation updates delivery states in place and appends physical records itself.
    std::vector<ControlChange>& controls() { return _controls; }
    const std::vector<ControlChange>& controls() const { return _controls; }
    std::vector<PhysicalControlChange>& physical_controls() { return _physical; }
    const std::vector<PhysicalControlChange>& physical_controls() const { return _physical; }
    // Last recorded value per control in insertion order, kept also while not recording.
    const std::vector<std::pair<Control, double>>& control_values() const { return _controlValues; }
    std::optional<double> control_value(Control c) const;

    bool recording() const { return _recording; }
    bool finished() const { return _finished; }
    Phase phase() const;
    std::optional<std::int64_t> last_index() const;
    std::optional<double> time_since_charge(std::optional<std::int64_t> index = std::nullopt) const;
    std::optional<double> event_time(RoastEvent e) const;
    std::optional<RoastEvent> next_event() const;

    void start();
    void stop();

    // charge_transition: the roaster itself reported the charge at this sample and CHARGE is not set yet.
    SessionUpdate add_sample(const Sample& sample, bool charge_transition = false);
    // Toggles as a button does: true when set, false when removed.
    [[nodiscard]] bool mark(RoastEvent e, std::optional<std::int64_t> index = std::nullopt);
    void set_event(RoastEvent e, std::optional<std::int64_t> index = std::nullopt, bool automatic = false);
    void unmark(RoastEvent e);
    void undo_auto_drop();
    void set_drop_sensitivity(double threshold_c) { _drop.drop_c = threshold_c; }

    ControlChange record_control(Control control, double value, bool manual = false,
                                 const std::string& origin = "legacy_unknown",
                                 const std::string& delivery = "record_only", bool deduplicate = true);

    // The log of the recording so far, cut after DROP; `fields` carries the caller's other fields.
    RoastLog to_log(RoastLog fields = RoastLog()) const;
    std::vector<SessionUpdate> replay(const std::vector<Sample>& samples);
    // The session's part of the live numbers (no reference fields).
    Readouts readouts() const;

private:
    [[noreturn]] static void refuse(const QString& message);
    void set_control_value(Control c, double v);

    DeviceTraits _traits;
    double _interval;
    int _rorMinPoints;
    double _rorWindow;
    TurningPointDetector _tp;
    DropDetector _drop;
    InputFilter _filter;

    std::vector<double> _timex, _bt, _btAccepted, _et, _drumTemp, _auxTemp, _btRor;
    std::vector<std::pair<Signal, std::vector<double>>> _feedback;
    std::map<RoastEvent, std::int64_t> _events;
    std::set<RoastEvent> _autoEvents;
    std::vector<ControlChange> _controls;
    std::vector<PhysicalControlChange> _physical;
    std::vector<std::pair<Control, double>> _controlValues;

    std::optional<double> _origin;
    bool _recording = false;
    bool _finished = false;
};

} // namespace kt
