/*
 * Builds the roaster profiles and the scripted driver that the setup screen tests run against.
 * Several profiles are made by turning a preset or catalog entry into JSON, changing keys there
 * and reading the result back with from_dict. The driver plays a Script and counts its calls in a
 * ScriptLog that the test holds too. The log's mutex and condition variable let a test hold reads
 * back and wait for closes made on another thread.
 */
#include "setup_fixtures.h"

#include "core/i18n.h"
#include "catalog/catalog.h"
#include "roasters/profile_file.h"
#include "catalog/startup_hooks.h"

#include <mutex>

namespace kt::test {

void install_setup_hooks()
{
    static std::once_flag once;
    std::call_once(once, [] { install_startup_hooks(); });
}

Json patched_profile(const RoasterProfile& p, const Json& patch)
{
    Json d = p.to_dict();
    // Replaces whole top-level keys and merges nothing below them: a patch of "connection" must
    // bring the complete connection object.
    for (auto it = patch.begin(); it != patch.end(); ++it) d[it.key()] = *it;
    return d;
}

RoasterProfile simulator_preset() { return builtin_presets().front(); }

RoasterProfile modbus_profile(const std::string& id, const std::string& host, int port, const Json& patch)
{
    const auto entry = catalog_entry("generic-modbus-tcp");
    if (!entry) throw std::runtime_error("no generic-modbus-tcp entry");
    RoasterProfile p = entry->to_profile(id, QStringLiteral("시험 모드버스"), 1000.0, Method::DIRECT,
                                         Json{{"host", host}, {"port", port}, {"timeout", 0.5}});
    return patch.empty() ? p : RoasterProfile::from_dict(patched_profile(p, patch));
}

RoasterProfile ceroffee_profile(const std::string& id)
{
    Json d = simulator_preset().to_dict();
    d["id"] = id;
    d["name"] = "세로피";
    d["catalog_id"] = nullptr;
    d["catalog_revision"] = nullptr;
    d["field_defaults"] = Json::object();
    d["field_overrides"] = Json::object();
    d["connection"]["driver"] = "ceroffee";
    d["connection"]["params"] = Json{{"host", "127.0.0.1"}, {"port", 2500}};
    d["connection"]["controls"] = Json::array();
    d["control_capabilities"] = Json{{"heat", "device_manual"}, {"air", "device_manual"}, {"drum", "device_manual"}};
    d["recipe_snapshot"] = Json::object();
    return RoasterProfile::from_dict(d);
}

RoasterProfile manual_air_profile(const std::string& id)
{
    Json d = simulator_preset().to_dict();
    d["id"] = id;
    d["name"] = "수동 배기";
    Json controls = Json::array();
    for (const Json& c : d["connection"]["controls"])
        if (c["control"] != "air") controls.push_back(c);
    d["connection"]["controls"] = controls;
    d["control_capabilities"]["air"] = "device_manual";
    d["manual_control_units"] = Json{{"air", {{"unit", "Pa"}, {"raw_min", 10.0}, {"raw_max", 90.0}}}};
    d["field_defaults"] = Json::object();
    d["field_overrides"] = Json::object();
    return RoasterProfile::from_dict(d);
}

void ScriptLog::shut()
{
    std::lock_guard lock(_mutex);
    _open = false;
}
void ScriptLog::open()
{
    {
        std::lock_guard lock(_mutex);
        _open = true;
    }
    _cv.notify_all();
}
void ScriptLog::wait_open()
{
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [this] { return _open; });
}

bool ScriptLog::wait_closes(int n)
{
    std::unique_lock lock(_mutex);
    // Closes made before the call count as well, so there is no race with a driver that has
    // already closed. False means that fewer than n came within the time.
    return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return closes.load() >= n; });
}
void ScriptLog::note_close()
{
    {
        // The counter is atomic, yet it changes under the mutex: otherwise the notify could fall
        // between a waiter's check and its sleep and be lost.
        std::lock_guard lock(_mutex);
        closes++;
    }
    _cv.notify_all();
}

namespace {
class ScriptedDriver final : public Driver {
public:
    ScriptedDriver(const ConnectionConfig& c, Script s) : Driver(c.driver, c), _s(std::move(s)) {}
    // Closes here because the _close override no longer exists once the base destructor runs.
    ~ScriptedDriver() override { close(); }

protected:
    void _connect() override
    {
        _s.log->connects++;
        // Set before the scripted failure is thrown, so a _close after a failed connect is still
        // counted.
        _open = true;
        if (_s.clock) _s.clock->advance(_s.connect_s);
        if (!_s.fail_connect.empty()) throw DeviceError(QString::fromStdString(_s.fail_connect));
    }
    void _close() override
    {
        if (_open) _s.log->note_close();
        _open = false;
    }
    Readings read_raw() override
    {
        _s.log->wait_open();
        if (_s.on_read) _s.on_read();
        // The old value is the index of this read: with two scripted entries, reads 0, 1 and 2
        // return entries 0, 1 and 1.
        const int n = _s.log->reads++;
        if (_s.clock) _s.clock->advance(_s.read_s);
        if (_s.reads.empty()) return {};
        return _s.reads[std::min<std::size_t>(std::size_t(n), _s.reads.size() - 1)];
    }
    void _write_raw(const ControlSpec&, double) override { _s.log->writes++; }

private:
    Script _s;
    bool _open = false;
};
} // namespace

std::function<std::unique_ptr<Driver>(const ConnectionConfig&)> scripted_factory(Script script)
{
    // Each driver gets its own copy of the script but shares the log, so the read index runs on
    // across drivers instead of starting again at the first entry.
    return [script](const ConnectionConfig& c) -> std::unique_ptr<Driver> {
        return std::make_unique<ScriptedDriver>(c, script);
    };
}

} // namespace kt::test
