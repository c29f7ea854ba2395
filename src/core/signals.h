#pragma once
// Program-wide names of measured signals, operable controls and device actions, and the
// immutable records that carry measurements, device status and program starts between threads.

#include <QString>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// Names one accepted control write in every report about it; unique in the process, so a report of one link's
// write can never be taken for another's.
using WriteTicket = std::uint64_t;

// Declaration order matters: it is the index into Sample's value array.
enum class Signal : std::uint8_t { BT, ET, AUX_TEMP, DRUM_TEMP, HEAT, HEAT_OUT, POWER_W, CURRENT_A, AIR, DRUM_SPEED };
inline constexpr std::size_t SIGNAL_COUNT = 10;
inline constexpr std::array<Signal, SIGNAL_COUNT> ALL_SIGNALS = {
    Signal::BT, Signal::ET, Signal::AUX_TEMP, Signal::DRUM_TEMP, Signal::HEAT,
    Signal::HEAT_OUT, Signal::POWER_W, Signal::CURRENT_A, Signal::AIR, Signal::DRUM_SPEED};

std::string_view to_string(Signal s);
[[nodiscard]] std::optional<Signal> signal_from_string(std::string_view word);
bool is_temperature_signal(Signal s);                       // TEMPERATURE_SIGNALS: BT, ET, DRUM_TEMP, AUX_TEMP
inline constexpr std::array<Signal, 3> ELECTRICAL_SIGNALS = {Signal::HEAT_OUT, Signal::POWER_W, Signal::CURRENT_A};

enum class Control : std::uint8_t { HEAT, AIR, DRUM, DAMPER };
inline constexpr std::array<Control, 4> ALL_CONTROLS = {Control::HEAT, Control::AIR, Control::DRUM, Control::DAMPER};
std::string_view to_string(Control c);                      // "heat", "air", "drum", "damper"
[[nodiscard]] std::optional<Control> control_from_string(std::string_view word);
QString control_label_ko(Control c);                        // CONTROL_LABELS_KO: "화력", "배기", "드럼 속도", "댐퍼"

enum class DeviceAction : std::uint8_t { START, EJECT };
std::string_view to_string(DeviceAction a);                 // "start", "eject"
[[nodiscard]] std::optional<DeviceAction> device_action_from_string(std::string_view word);

// (value - 32) * 5 / 9, no rounding.
inline double f_to_c(double value) { return (value - 32.0) * 5.0 / 9.0; }

// One measurement. Values live in a fixed array indexed by Signal with a presence mask, so a
// sample is a trivially copyable 96-byte value; an absent signal differs from a NaN reading.
class Sample {
public:
    Sample() = default;
    explicit Sample(double t) : _t(t) {}

    double t() const { return _t; }
    // Stored value of a present signal, NaN included; nullopt when absent.
    std::optional<double> raw(Signal s) const {
        return has(s) ? std::optional<double>(_values[idx(s)]) : std::nullopt;
    }
    bool has(Signal s) const { return (_mask >> idx(s)) & 1u; }
    // The value when present and finite, else nullopt.
    std::optional<double> get(Signal s) const {
        if (!has(s) || !std::isfinite(_values[idx(s)])) return std::nullopt;
        return _values[idx(s)];
    }
    std::optional<double> bt() const { return get(Signal::BT); }
    std::optional<double> et() const { return get(Signal::ET); }
    // The finite value, else NaN (absent or not finite).
    double value_or_nan(Signal s) const { return get(s).value_or(std::nan("")); }

    // Builders return a changed copy; a Sample itself never changes after it is handed on.
    Sample with(Signal s, double v) const { Sample c = *this; c._values[idx(s)] = v; c._mask |= 1u << idx(s); return c; }
    Sample without(Signal s) const { Sample c = *this; c._values[idx(s)] = 0.0; c._mask &= ~(1u << idx(s)); return c; }
    Sample with_t(double t) const { Sample c = *this; c._t = t; return c; }

    std::uint16_t mask() const { return _mask; }
    bool empty() const { return _mask == 0; }
    // Present signals in declaration order.
    std::vector<Signal> signals() const;

    // Equal when t, the presence mask and every present value match (NaN equals NaN).
    friend bool operator==(const Sample& a, const Sample& b);

private:
    static constexpr std::size_t idx(Signal s) { return static_cast<std::size_t>(s); }
    double _t = 0.0;
    std::array<double, SIGNAL_COUNT> _values{};
    std::uint16_t _mask = 0;
};

// Immutable device status, kept apart from the measurement channels.
class DeviceStatus {
public:
    using Fields = std::map<std::string, std::string>;
    DeviceStatus(std::string driver, std::string connection_id, double observed_at, Fields fields,
                 std::vector<std::string> warnings = {});

    const std::string& driver() const { return _driver; }
    const std::string& connection_id() const { return _connectionId; }
    double observed_at() const { return _observedAt; }
    // A copy made at construction: later changes to the caller's mapping do not show through.
    const Fields& fields() const { return _fields; }
    const std::vector<std::string>& warnings() const { return _warnings; }
    std::optional<std::string> field(const std::string& name) const;

    // Integer of the field "mode" when it is exactly two ASCII digits, else nullopt.
    std::optional<int> mode() const { return _mode; }
    // For mode 3..42: 20 - floor((mode - 1) / 2); else nullopt.
    std::optional<int> remaining_segments() const;

    friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;

private:
    std::string _driver;
    std::string _connectionId;
    double _observedAt;
    Fields _fields;
    std::vector<std::string> _warnings;
    std::optional<int> _mode;
};

// The operator's explicit choice to start a program stored in the device.
struct ProgramStart {
    std::string program;
    int charge_temp = 0;                 // °C
    bool send_ph01 = true;
    std::optional<int> device_ph01;

    friend bool operator==(const ProgramStart&, const ProgramStart&) = default;
};

} // namespace kt
