#pragma once
// Small builders for device tests: connections, roaster profiles and a scripted fake driver.

#include "devices/driver.h"
#include "devices/waits.h"
#include "roasters/roaster_profile.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kt::test {

inline ConnectionConfig make_connection(const std::string& driver, const std::vector<Control>& controls = {Control::HEAT},
                                        Json params = Json::object())
{
    ConnectionConfig c;
    c.driver = driver;
    if (params.empty() && driver == "modbus") params = Json{{"host", "127.0.0.1"}, {"port", 502}};
    c.params = params;
    ChannelSpec bt;
    bt.signal = "BT";
    bt.address = Json{{"register", 1}};
    ChannelSpec et;
    et.signal = "ET";
    et.address = Json{{"register", 2}};
    c.channels = {bt, et};
    for (Control ctl : controls) {
        ControlSpec s;
        s.control = ctl;
        s.command = Json{{"register", 100 + int(ctl)}};
        c.controls.push_back(s);
    }
    return c;
}

// A valid profile of the connection, tested unless `tested` is false.
inline std::shared_ptr<const RoasterProfile> make_profile(const ConnectionConfig& conn, bool tested = true,
                                                          const std::string& id = "test-roaster",
                                                          Json capabilities = Json::object())
{
    ProfileData d;
    d.id = id;
    d.name = QStringLiteral("Test roaster");
    d.method = Method::SEMI_HOT_AIR;
    d.max_load_g = 1000.0;
    d.connection = conn;
    d.control_capabilities = std::move(capabilities);
    if (tested) d.connection_tested_fingerprint = recipe_fingerprint(conn);
    return RoasterProfile::create(std::move(d)).share();
}

// What a fake driver does on each call; the test changes it under `mutex` (the poller thread reads it).
struct FakeScript {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::optional<QString>> connects;   // front: nullopt connects, a text fails; empty: connects
    std::deque<std::optional<QString>> reads;      // likewise for reads; a text starting "busy" is a busy answer
    std::map<Signal, double> values{{Signal::BT, 100.0}, {Signal::ET, 150.0}};
    VirtualWaiter* waiter = nullptr;               // when set, a read advances it by read_duration
    double read_duration = 0.0;
    std::deque<double> durations;                  // per read, before read_duration applies
    std::optional<QString> write_failure;          // every transport write fails with this
    bool writes_in_force = false;                  // every write finds its value already held and sends nothing
    bool hang_connect = false;                     // connect blocks until released
    bool hang_read = false;
    bool hang_write = false;                       // a transport write blocks until released
    int unknown_connects = 0;                      // connects that throw something not a std::exception
    int unknown_reads = 0;                         // likewise for reads
    bool released = false;
    bool in_hang = false;

    std::vector<double> connect_times, read_times, close_times;
    std::vector<std::pair<Control, double>> writes;
    std::vector<double> write_times;
    std::vector<RoastEvent> events;
    std::vector<std::string> actions;

    void release()
    {
        std::lock_guard<std::mutex> l(mutex);
        released = true;
        cv.notify_all();
    }
    // Blocks the test until the poller thread is inside a hang (bounded in real time).
    bool wait_hanging()
    {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return in_hang; });
    }
};

class FakeDriver : public Driver {
public:
    FakeDriver(ConnectionConfig config, std::shared_ptr<FakeScript> script, const Clock& clock,
               std::set<DeviceAction> actions = {}, double delay = 0.0, double spacing = 0.0)
        : Driver(config.driver, config), _script(std::move(script)), _clock(clock), _actions(std::move(actions)),
          _delay(delay), _spacing(spacing)
    {
    }
    std::set<DeviceAction> supported_actions() const override { return _actions; }
    double control_delay(Control) const override { return _delay; }
    double control_min_interval(Control) const override { return _spacing; }
    void notify_event(RoastEvent e) override
    {
        std::lock_guard<std::mutex> l(_script->mutex);
        _script->events.push_back(e);
    }
    Json read_programs() override { return Json::array({Json{{"name", "P1"}}}); }
    bool take_write_suppressed() override { return std::exchange(_suppressed, false); }

protected:
    void _connect() override
    {
        std::unique_lock<std::mutex> l(_script->mutex);
        _script->connect_times.push_back(_clock.now());
        hang(l, _script->hang_connect);
        if (_script->unknown_connects > 0) {
            --_script->unknown_connects;
            throw 7;   // a foreign library's own error type
        }
        if (_script->connects.empty()) return;
        auto r = _script->connects.front();
        _script->connects.pop_front();
        if (r) throw DeviceError(*r);
    }
    void _close() override
    {
        std::lock_guard<std::mutex> l(_script->mutex);
        _script->close_times.push_back(_clock.now());
        _script->cv.notify_all();
    }
    Readings read_raw() override
    {
        std::unique_lock<std::mutex> l(_script->mutex);
        _script->read_times.push_back(_clock.now());
        hang(l, _script->hang_read);
        std::optional<QString> r;
        if (!_script->reads.empty()) {
            r = _script->reads.front();
            _script->reads.pop_front();
        }
        if (_script->unknown_reads > 0) {
            --_script->unknown_reads;
            throw 42;
        }
        Readings values = _script->values;
        VirtualWaiter* w = _script->waiter;
        double d = _script->read_duration;
        if (!_script->durations.empty()) {
            d = _script->durations.front();
            _script->durations.pop_front();
        }
        l.unlock();
        if (w && d > 0) w->advance(d);
        if (r && r->startsWith(QLatin1String("busy"))) throw DeviceBusyError(*r);
        if (r) throw DeviceError(*r);
        return values;
    }
    void _write_raw(const ControlSpec& spec, double raw) override
    {
        std::unique_lock<std::mutex> l(_script->mutex);
        hang(l, _script->hang_write);
        if (_script->write_failure) throw DeviceError(*_script->write_failure);
        if (_script->writes_in_force) {
            _suppressed = true;
            return;
        }
        _script->writes.emplace_back(spec.control, raw);
        _script->write_times.push_back(_clock.now());
    }
    void _request_action(DeviceAction a, const ActionValue&, const QString&) override
    {
        std::lock_guard<std::mutex> l(_script->mutex);
        _script->actions.emplace_back(to_string(a));
    }

private:
    void hang(std::unique_lock<std::mutex>& l, bool on)
    {
        if (!on) return;
        _script->in_hang = true;
        _script->cv.notify_all();
        _script->cv.wait(l, [&] { return _script->released; });
        _script->in_hang = false;
    }

    std::shared_ptr<FakeScript> _script;
    const Clock& _clock;
    std::set<DeviceAction> _actions;
    double _delay, _spacing;
    bool _suppressed = false;   // poller thread only
};

} // namespace kt::test
