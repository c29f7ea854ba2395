/*
 * Translates signals, controls and device actions to and from their fixed words, and implements
 * the larger methods of Sample and DeviceStatus. Each word table is indexed by the enum's numeric
 * value, so to_string reads a slot directly and lookup() searches the same table the other way.
 */
#include "core/signals.h"

#include "core/i18n.h"

namespace kt {

namespace {
// The order must match the enum: AIR has value 8 and so takes the ninth word. A new signal needs
// its word at the same position, and SIGNAL_COUNT and ALL_SIGNALS extended with it.
constexpr std::array<std::string_view, SIGNAL_COUNT> SIGNAL_WORDS = {
    "BT", "ET", "AUX_TEMP", "DRUM_TEMP", "HEAT", "HEAT_OUT", "POWER_W", "CURRENT_A", "AIR", "DRUM_SPEED"};
constexpr std::array<std::string_view, 4> CONTROL_WORDS = {"heat", "air", "drum", "damper"};
constexpr std::array<std::string_view, 2> ACTION_WORDS = {"start", "eject"};

template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& words, std::string_view word)
{
    // The match is exact and case-sensitive: "heat" names a control, while the signal is "HEAT".
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == word) return static_cast<E>(i);
    return std::nullopt;
}
} // namespace

std::string_view to_string(Signal s) { return SIGNAL_WORDS[static_cast<std::size_t>(s)]; }
std::optional<Signal> signal_from_string(std::string_view word) { return lookup<Signal>(SIGNAL_WORDS, word); }

bool is_temperature_signal(Signal s)
{
    return s == Signal::BT || s == Signal::ET || s == Signal::DRUM_TEMP || s == Signal::AUX_TEMP;
}

std::string_view to_string(Control c) { return CONTROL_WORDS[static_cast<std::size_t>(c)]; }
std::optional<Control> control_from_string(std::string_view word) { return lookup<Control>(CONTROL_WORDS, word); }

QString control_label_ko(Control c)
{
    switch (c) {
    case Control::HEAT: return QStringLiteral("화력");
    case Control::AIR: return QStringLiteral("배기");
    case Control::DRUM: return QStringLiteral("드럼 속도");
    case Control::DAMPER: return QStringLiteral("댐퍼");
    }
    // Reached only by a value outside the enum, such as one cast from a number; the label is then
    // empty.
    return {};
}

std::string_view to_string(DeviceAction a) { return ACTION_WORDS[static_cast<std::size_t>(a)]; }
std::optional<DeviceAction> device_action_from_string(std::string_view word)
{
    return lookup<DeviceAction>(ACTION_WORDS, word);
}

std::vector<Signal> Sample::signals() const
{
    std::vector<Signal> out;
    for (Signal s : ALL_SIGNALS)
        if (has(s)) out.push_back(s);
    return out;
}

bool operator==(const Sample& a, const Sample& b)
{
    // A NaN time makes two samples unequal, even a sample and its own copy; the NaN rule below is
    // for values only.
    if (a._t != b._t || a._mask != b._mask) return false;
    for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
        // Slots without a presence bit are skipped, so their contents cannot affect equality.
        if (!((a._mask >> i) & 1u)) continue;
        const double x = a._values[i], y = b._values[i];
        if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
    }
    return true;
}

DeviceStatus::DeviceStatus(std::string driver, std::string connection_id, double observed_at, Fields fields,
                           std::vector<std::string> warnings)
    : _driver(std::move(driver)), _connectionId(std::move(connection_id)), _observedAt(observed_at),
      _fields(std::move(fields)), _warnings(std::move(warnings))
{
    // Reads the member, since the parameter has been moved from. The mode is parsed once here:
    // "07" gives 7, while "7", "123" and "1a" leave it unset.
    auto it = _fields.find("mode");
    if (it != _fields.end()) {
        const std::string& m = it->second;
        auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
        if (m.size() == 2 && digit(m[0]) && digit(m[1])) _mode = (m[0] - '0') * 10 + (m[1] - '0');
    }
}

std::optional<std::string> DeviceStatus::field(const std::string& name) const
{
    auto it = _fields.find(name);
    if (it == _fields.end()) return std::nullopt;
    return it->second;
}

std::optional<int> DeviceStatus::remaining_segments() const
{
    if (!_mode || *_mode < 3 || *_mode > 42) return std::nullopt;
    // Integer division pairs the modes: 3 and 4 give 19, 5 and 6 give 18, and 41 and 42 give 0.
    // The range check above keeps the result within 0 to 19.
    return 20 - (*_mode - 1) / 2;
}

} // namespace kt
