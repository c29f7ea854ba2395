#pragma once
// Decides which safety alerts of one batch are active (overheat, stale data, lost connection and alerts
// reported by other parts) and paces the alarm sound per alert. No clock of its own: the caller passes
// the monotonic time. Main thread only; has_active_alerts is also read by the device write guard, which
// the roast operation serves from a published snapshot.

#include "core/signals.h"
#include "roasters/device_traits.h"

#include <QString>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kt {

// A bad key for an external alert: a programming error.
KT_DECLARE_USER_ERROR(SafetyKeyError, UserError, "The safety alert key is invalid.");

struct SafetyAlert {
    std::string key;
    QString text;   // Korean source text; screens translate it when they show it
    friend bool operator==(const SafetyAlert&, const SafetyAlert&) = default;
};

// Active alerts by key, in the order they arose: the first is the one the screens lead with.
class SafetyAlerts {
public:
    using Entry = std::pair<std::string, SafetyAlert>;
    using const_iterator = std::vector<Entry>::const_iterator;

    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }
    bool empty() const { return _entries.empty(); }
    std::size_t size() const { return _entries.size(); }
    std::size_t count(const std::string& key) const { return find(key) != end() ? 1 : 0; }
    const_iterator find(const std::string& key) const
    {
        return std::find_if(begin(), end(), [&key](const Entry& e) { return e.first == key; });
    }
    // Throws std::out_of_range for a key that is not active.
    const SafetyAlert& at(const std::string& key) const
    {
        const auto it = find(key);
        if (it == end()) throw std::out_of_range("no active safety alert " + key);
        return it->second;
    }
    // Adds the alert at the end, or replaces the text of one already there in its place.
    void insert_or_assign(const std::string& key, const SafetyAlert& alert)
    {
        for (Entry& e : _entries)
            if (e.first == key) {
                e.second = alert;
                return;
            }
        _entries.emplace_back(key, alert);
    }
    void erase(const std::string& key)
    {
        _entries.erase(std::remove_if(_entries.begin(), _entries.end(), [&key](const Entry& e) { return e.first == key; }),
                       _entries.end());
    }
    void clear() { _entries.clear(); }

private:
    std::vector<Entry> _entries;
};

class SafetyMonitor {
public:
    explicit SafetyMonitor(DeviceTraits traits, double repeat_s = 10.0);

    const DeviceTraits& traits() const { return _traits; }
    double repeat_s() const { return _repeatS; }
    const SafetyAlerts& active() const { return _active; }
    const std::set<std::string>& silenced() const { return _silenced; }
    bool connected() const { return _connected; }
    bool running() const { return _running; }

    // Clock time before which "stale" is not raised; none: no deferral.
    std::optional<double> stale_deferred_until;
    void set_connected(bool connected) { _connected = connected; }

    void start(double now);
    void stop();
    // sample: offset-applied raw values; accepted: the input filter's BT and ET (a rejected value absent).
    void on_sample(const Sample& sample, double now, const std::optional<Sample>& accepted = std::nullopt);
    // Evaluates every condition; true when an unsilenced alert's sound is due now.
    bool update(double now);
    void silence(const std::string& key);
    // Throws SafetyKeyError for an empty key or one of the monitor's own keys.
    void set_external_alert(const std::string& key, const QString& text);
    void clear_external_alert(const std::string& key);
    bool has_active_alerts() const { return !_active.empty() || !_external.empty(); }

private:
    void take(Signal s, const Sample& sample, const std::optional<Sample>& accepted, bool& fresh);
    std::optional<SafetyAlert> overheat(Signal s) const;

    DeviceTraits _traits;
    double _repeatS;
    double _maxBt, _maxEt, _staleS;
    SafetyAlerts _active;
    std::set<std::string> _silenced;
    std::map<std::string, double> _silenceHeld;   // silenced key -> clock time it cleared (a flap keeps the silence)
    std::optional<double> _lastData;
    std::optional<double> _startTime;
    bool _connected = true;
    bool _running = false;
    std::map<Signal, double> _kept;
    std::map<std::string, double> _nextSound;
    SafetyAlerts _external;   // in the order they were reported
};

} // namespace kt
