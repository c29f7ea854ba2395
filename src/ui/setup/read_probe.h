#pragma once
// The read-only connection test: its own driver, connect, two reads checked against the roaster's
// plausible ranges, always closed; and the runner that does it on a short-lived worker thread and
// reports to the main thread. Nothing here writes to a device or grants a permission.
#include "core/clock.h"
#include "devices/driver.h"
#include "roasters/roaster_profile.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kt {

// Under every read test's values, in the wizard and in device settings.
inline constexpr const char* DISPLAY_TEMPERATURE_NOTE = "기기 표시창의 온도와 같은지 확인하세요";

// Seconds after its second response for which a test still confirms a connection.
inline constexpr double MAX_TEST_AGE = 60.0;

using SignalValues = std::vector<std::pair<std::string, double>>; // in signal order

// One successful read test (immutable once made).
struct ReadProbe {
    SignalValues values;            // second read, before the sensor offsets
    double received_at = 0.0;       // monotonic seconds right after the second read
    double elapsed_s = 0.0;         // from just before connecting to received_at
    int responses = 2;
    QStringList warnings;           // distinct, sorted
    SignalValues raw_values;        // the driver's raw values after the second read; may be empty
    SignalValues corrected_values;  // values plus the sensor offsets

    // At least two responses, aged 0..MAX_TEST_AGE seconds at `now` (inclusive).
    bool fresh(double now) const;
    std::optional<double> value(const std::string& signal) const;
    std::optional<double> raw(const std::string& signal) const;
};

using DriverFactory = std::function<std::unique_ptr<Driver>(const ConnectionConfig&)>;
// create_driver of the registry.
DriverFactory default_driver_factory();

// Blocks for the whole test; meant for a worker thread. DeviceError (or the factory's own error) on
// failure, including "읽기 응답이 늦습니다 (…초)" when the test took longer than
// max(10 s, 3 × sampling interval).
ReadProbe read_probe(const RoasterProfile& profile, const DriverFactory& factory = default_driver_factory(),
                     const Clock& clock = SystemClock::instance());

// The endpoint a connection occupies (serial port, host and port, URL host and port), so two tests of
// one device never overlap: a serial line, an RS-485 bus or a single-client socket takes one master.
std::string endpoint_key(const ConnectionConfig& connection);

// Runs one read test at a time on its own thread ("connection-test", "catalog-read-test", ...) and
// reports only the latest uncancelled one, on the main thread. A test started while an earlier one
// still holds the same endpoint (in any runner of the process) waits, without blocking the caller,
// until that one has closed its driver. The test thread co-owns its profile, driver factory and clock,
// so it may outlive the runner; its report is then dropped.
class ProbeRunner : public QObject {
    Q_OBJECT
public:
    ProbeRunner(std::string thread_name, QObject* parent = nullptr, DriverFactory factory = default_driver_factory(),
                std::shared_ptr<const Clock> clock = {});
    ~ProbeRunner() override;
    ProbeRunner(const ProbeRunner&) = delete;
    ProbeRunner& operator=(const ProbeRunner&) = delete;

    // Cancels any running test and starts (or queues) a test of `profile`.
    void run(const RoasterProfile& profile);
    // The report of every test started so far is dropped.
    void cancel();
    std::int64_t generation() const { return _generation; }
    // A test has been started or queued and has not reported.
    bool busy() const { return _pending.has_value() || _awaiting != 0; }
    const std::string& thread_name() const { return _threadName; }
    // Waits up to `timeout_s` real seconds for every test thread to end; their reports are then queued.
    [[nodiscard]] bool join(double timeout_s);

Q_SIGNALS:
    // Exactly one of the two is set: the probe of a successful test or the failure text.
    void finished(std::shared_ptr<const kt::ReadProbe> probe, const QString& error);

private:
    struct Mailbox;
    struct Pending {
        std::int64_t generation;
        std::shared_ptr<const RoasterProfile> profile;
        std::string endpoint;
    };
    void try_start();
    void deliver(std::int64_t generation, std::shared_ptr<const ReadProbe> probe, const QString& error);

    std::string _threadName;
    DriverFactory _factory;
    std::shared_ptr<const Clock> _clock;
    std::shared_ptr<Mailbox> _mailbox;
    std::int64_t _generation = 0;
    std::int64_t _awaiting = 0;     // generation of the started test whose report counts, 0 for none
    std::optional<Pending> _pending;
    QMetaObject::Connection _boardConnection;
};

} // namespace kt

Q_DECLARE_METATYPE(std::shared_ptr<const kt::ReadProbe>)
