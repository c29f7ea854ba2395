/*
 * Watches a roast's temperatures, data flow and connection, and tells the caller when an alarm
 * sound is due. on_sample only stores the latest readings and the time of the last usable one;
 * update derives the alerts from that state, compares them with those already active and schedules
 * the sounds. start must come first, since update on a stopped monitor clears everything and
 * returns false. Times are passed in by the caller in seconds and must come from one clock.
 */
#include "engine/safety_monitor.h"

#include "core/logging.h"
#include "core/pyformat.h"
#include "core/strformat.h"

#include <cmath>

namespace kt {

namespace {

const Logger LOG{"kt.engine.safety"};

// One whole template per description: the screens translate the finished text against the catalogue's
// patterns, and a description filled in as a field would stay in Korean.
const char* SENSOR_OR_OVERHEAT_TEXT = "{signal} 센서 이상 또는 과열 · {value:.1f}°C (기준 {limit:g}°C)";
const char* ABOVE_LIMIT_TEXT = "{signal} 안전 온도 초과 · {value:.1f}°C (기준 {limit:g}°C)";
const char* STALE_TEXT = "새 온도 데이터 없음 · 센서·통신을 확인하세요";
const char* DISCONNECTED_TEXT = "장치 연결 끊김 · 연결을 확인하세요";

// A silenced alert that returns within this time of clearing is the same fault flapping (a connection that
// opens and drops again): it comes back silenced instead of sounding at every flap.
constexpr double SILENCE_HOLD_S = 30.0;

const char* signal_word(Signal s) { return s == Signal::BT ? "BT" : "ET"; }

} // namespace

// The body reads from _traits because the parameter has already been moved from.
SafetyMonitor::SafetyMonitor(DeviceTraits traits, double repeat_s) : _traits(std::move(traits)), _repeatS(repeat_s)
{
    _maxBt = _traits.real("safety.max_bt_c");
    _maxEt = _traits.real("safety.max_et_c");
    _staleS = _traits.real("safety.stale_data_s");
}

// External alerts set before this call are dropped. The start time stands in for the last data
// until a first usable sample arrives, so a roast that never delivers one still goes stale.
void SafetyMonitor::start(double now)
{
    stop();
    _kept.clear();
    _external.clear();
    _running = true;
    _startTime = now;
    _lastData.reset();
}

void SafetyMonitor::stop()
{
    _running = false;
    stale_deferred_until.reset();
    _active.clear();
    _silenced.clear();
    _silenceHeld.clear();
    _nextSound.clear();
    _external.clear();
}

// With a limit of 240, a raw 300 beside an accepted 205 keeps 300 but still counts as fresh data.
// A signal with no usable value keeps its previous reading, so an overheat alert lasts until a
// lower one arrives.
void SafetyMonitor::take(Signal s, const Sample& sample, const std::optional<Sample>& accepted, bool& fresh)
{
    const std::string word = signal_word(s);
    const double lo = _traits.real("signals." + word + ".valid_min_c");
    const double hi = _traits.real("signals." + word + ".valid_max_c");
    const double limit = s == Signal::BT ? _maxBt : _maxEt;
    const std::optional<double> raw = sample.get(s);
    std::optional<double> filtered = accepted ? accepted->get(s) : raw;
    // An implausible value does not count as fresh, so a sensor stuck out of range ends in the
    // stale alert.
    if (filtered && (*filtered < lo || *filtered > hi)) filtered.reset();
    // A spike above the limit that the input filter rejected still counts for the overheat test.
    if (raw && *raw > limit) _kept[s] = *raw;
    else if (filtered) _kept[s] = *filtered;
    if (filtered) fresh = true;
}

void SafetyMonitor::on_sample(const Sample& sample, double now, const std::optional<Sample>& accepted)
{
    bool fresh = false;
    take(Signal::BT, sample, accepted, fresh);
    take(Signal::ET, sample, accepted, fresh);
    // One usable signal is enough to restart the stale clock.
    if (fresh) _lastData = now;
}

std::optional<SafetyAlert> SafetyMonitor::overheat(Signal s) const
{
    auto it = _kept.find(s);
    const double limit = s == Signal::BT ? _maxBt : _maxEt;
    // A reading exactly at the limit raises nothing.
    if (it == _kept.end() || !(it->second > limit)) return std::nullopt;
    const std::string word = signal_word(s);
    const double valid_max = _traits.real("signals." + word + ".valid_max_c");
    const char* pattern = it->second > valid_max ? SENSOR_OR_OVERHEAT_TEXT : ABOVE_LIMIT_TEXT;
    QString text = format_named(QString::fromUtf8(pattern), {{"signal", word}, {"value", it->second}, {"limit", limit}});
    return SafetyAlert{s == Signal::BT ? "overheat_bt" : "overheat_et", text};
}

bool SafetyMonitor::update(double now)
{
    if (!_running) {
        stop();
        return false;
    }
    SafetyAlerts found;
    for (Signal s : {Signal::BT, Signal::ET})
        if (auto a = overheat(s)) found.insert_or_assign(a->key, *a);
    const std::optional<double> ref = _lastData ? _lastData : _startTime;
    if (ref && now - *ref >= _staleS && (!stale_deferred_until || now >= *stale_deferred_until))
        found.insert_or_assign("stale", SafetyAlert{"stale", QString::fromUtf8(STALE_TEXT)});
    if (!_connected) found.insert_or_assign("disconnected", SafetyAlert{"disconnected", QString::fromUtf8(DISCONNECTED_TEXT)});
    for (const auto& [key, alert] : _external) found.insert_or_assign(key, alert);

    // An alert silenced and then cleared at 100 s comes back silent at 129 s, but sounds again at
    // 130 s.
    std::erase_if(_silenceHeld, [now](const auto& held) { return now - held.second >= SILENCE_HOLD_S; });
    for (const auto& [key, alert] : _active)
        if (!found.count(key)) {
            if (_silenced.erase(key)) _silenceHeld[key] = now;
            _nextSound.erase(key);
            LOG.info("안전 알람 해제: " + key);
        }
    for (const auto& [key, alert] : found)
        if (!_active.count(key)) {
            LOG.warning("안전 알람: " + alert.text.toStdString());
            // Scheduling a new alert for now makes the loop below report it in this same call.
            if (_silenceHeld.erase(key)) _silenced.insert(key);
            else _nextSound[key] = now;
        }
    // Alerts that stay keep their place; new ones follow in the order they were found.
    SafetyAlerts next;
    // The alert is taken from the new findings, so its text shows the current temperature.
    for (const auto& [key, alert] : _active)
        if (const auto it = found.find(key); it != found.end()) next.insert_or_assign(key, it->second);
    for (const auto& [key, alert] : found) next.insert_or_assign(key, alert);
    _active = std::move(next);

    bool due = false;
    for (const auto& [key, alert] : _active) {
        if (_silenced.count(key)) continue;
        auto it = _nextSound.find(key);
        if (it == _nextSound.end() || now >= it->second) {
            // Counted from this call, not from the planned time: with a repeat of 5 s, a sound due
            // at 105 but reported at 107 is next due at 112. Several alerts due together give a
            // single true.
            _nextSound[key] = now + _repeatS;
            due = true;
        }
    }
    return due;
}

// Ignored unless the alert is active, so nothing can be silenced in advance.
void SafetyMonitor::silence(const std::string& key)
{
    if (!_active.count(key)) return;
    _silenced.insert(key);
    _nextSound.erase(key);
}

// Refusing the monitor's own keys keeps an outside alert from replacing a built-in one in update,
// where external alerts are merged last. It becomes active at the next update.
void SafetyMonitor::set_external_alert(const std::string& key, const QString& text)
{
    if (key.empty() || key == "stale" || key == "overheat_bt" || key == "overheat_et" || key == "disconnected")
        throw SafetyKeyError(QStringLiteral("외부 안전 알림 키가 올바르지 않습니다"));
    _external.insert_or_assign(key, SafetyAlert{key, text});
}

// The alert stays active until the next update finds it gone.
void SafetyMonitor::clear_external_alert(const std::string& key) { _external.erase(key); }

} // namespace kt
