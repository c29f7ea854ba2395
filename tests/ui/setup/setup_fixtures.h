#pragma once
// Roasters for the setup screen tests: the simulator preset, a Modbus TCP roaster of the catalog, a
// CEROFFEE roaster, an unlisted roaster and one whose air is set by hand; and a scripted driver.
#include "core/clock.h"
#include "devices/driver.h"
#include "roasters/roaster_profile.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kt::test {

void install_setup_hooks(); // start-up hooks, once
RoasterProfile simulator_preset();
// A roaster of the generic Modbus TCP model (unlisted: its model is unverified) on host and port.
RoasterProfile modbus_profile(const std::string& id = "mb-1", const std::string& host = "127.0.0.1", int port = 502,
                              const Json& patch = Json::object());
RoasterProfile ceroffee_profile(const std::string& id = "cero-1");
RoasterProfile manual_air_profile(const std::string& id = "manual-1");
Json patched_profile(const RoasterProfile& p, const Json& patch);

// What a scripted driver did, shared with the test (the driver itself belongs to the code under test).
struct ScriptLog {
    std::atomic<int> connects{0}, reads{0}, closes{0}, writes{0};
    // A latch the reads wait at while it is shut.
    void shut();
    void open();
    void wait_open();
    // Waits up to 10 s until the driver closed `n` times.
    bool wait_closes(int n);
    void note_close();

private:
    std::mutex _mutex; // guards _open
    std::condition_variable _cv;
    bool _open = true;
};

struct Script {
    std::vector<Readings> reads;           // raw values per read; the last one repeats
    double connect_s = 0.0;                // virtual seconds a connect takes
    double read_s = 0.0;                   // virtual seconds each read takes
    std::string fail_connect;              // non-empty: connect fails with this text
    ManualClock* clock = nullptr;
    std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
    std::function<void()> on_read;         // runs inside each read (on the test thread)
};

std::function<std::unique_ptr<Driver>(const ConnectionConfig&)> scripted_factory(Script script);

} // namespace kt::test
