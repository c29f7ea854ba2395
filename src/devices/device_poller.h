#pragma once
// Runs one driver on its own "device-poller" thread: connects with a growing delay, reads at a fixed
// rate, and between reads executes queued commands and sends coalesced, paced control writes.
// Other threads only grant or revoke permissions and queue commands.
//
// Lock order: the execution lock may be held while the writes lock or the driver's permission lock
// is taken, never the reverse; the writes lock and the permission lock are never held together.
// No callback runs and no transport call is made under the writes lock.

#include "core/signals.h"
#include "devices/driver.h"
#include "devices/waits.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace kt {

class OwnedThread;

// The poller's state, signalled as its word. (Named PollerState at namespace scope because the
// roaster profile module already uses ConnectionState for the connection-test state.)
enum class PollerState : std::uint8_t { STOPPED, CONNECTING, CONNECTED, ERROR };

// Called on the poller thread, except the reports that set_control, request_action and the
// operations dropping pending writes make at once on their caller's thread. They must not block.
struct PollerCallbacks {
    std::function<void(PollerState, const QString& message)> on_state;
    std::function<void(const Sample&)> on_sample;
    std::function<void(const std::shared_ptr<const DeviceStatus>&)> on_status;
    std::function<void(RoastEvent)> on_event;
    std::function<void(int failures, const QString& message)> on_health;
    std::function<void(Control, double raw, const std::optional<QString>& error)> on_write;
    // The write `ticket` names (set_control's answer) was taken, refused or never sent (see write_replaced).
    std::function<void(Control, double percent, const std::optional<QString>& error, WriteTicket ticket)> on_delivery;
    std::function<void(DeviceAction, const std::optional<QString>& error)> on_action;
    std::function<void(const QString& request_id, const QString& session_id, const Json& records)> on_profiles;
    std::function<void(const Json& record)> on_program;
};

struct PollerOptions {
    double reconnect_delay = 2.0;
    double max_reconnect_delay = 10.0;
    int failure_tolerance = 3;
    double time_scale = 1.0;
    std::shared_ptr<Waiter> waiter;   // clock and timed waits; the system clock when null
};

class DevicePoller {
public:
    using ConnectionState = PollerState;
    using Callbacks = PollerCallbacks;
    using Options = PollerOptions;

    // Throws std::invalid_argument for an invalid interval, time scale, tolerance or backoff range.
    DevicePoller(std::shared_ptr<Driver> driver, double interval = 1.0, Callbacks callbacks = {}, Options options = {});
    // Disconnects every callback, stops the thread and waits a short bound for it to close the driver;
    // a thread still inside a driver call after that is let go and finishes on its own.
    ~DevicePoller();
    DevicePoller(const DevicePoller&) = delete;
    DevicePoller& operator=(const DevicePoller&) = delete;

    void start(std::optional<double> time_origin = std::nullopt);
    // Revokes, asks the thread to stop and waits up to `timeout_s`; false while it still runs.
    [[nodiscard]] bool stop(double timeout_s = 5.0);

    Driver& driver() const;
    const std::shared_ptr<Driver>& driver_ptr() const;
    ConnectionState state() const;
    bool running() const;
    double time_origin() const;
    double interval() const;
    int failures() const;
    std::int64_t writes_sent() const;

    // Settings from the roaster's traits; published whole, safe while the thread runs. Unchecked.
    void set_retry_policy(int failure_tolerance, double reconnect_delay, double max_reconnect_delay);
    int failure_tolerance() const;
    double reconnect_delay() const;
    double max_reconnect_delay() const;
    double backoff() const;

    // Asked on the poller thread just before each pending write; replaced whole; null removes it.
    void set_write_guard(std::function<bool(Control)> guard);

    void allow_controls(const std::set<Control>& controls);
    void revoke_controls();
    void allow_actions(const std::set<DeviceAction>& actions);
    // The write's ticket, or none when the driver refuses it (reported through on_write).
    [[nodiscard]] std::optional<WriteTicket> set_control(Control control, double pct,
                                                         const QString& reason = DEFAULT_WRITE_REASON);
    [[nodiscard]] bool request_action(DeviceAction action, const ActionValue& value = std::string(),
                        const QString& reason = DEFAULT_WRITE_REASON);
    void read_programs(const QString& request_id);
    void notify_event(RoastEvent event);
    void prepare_batch(double load_g);
    void discard_commands();

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;   // shared with the thread, so a let-go thread never dangles
    std::unique_ptr<OwnedThread> _thread;
};

// Whether a delivery report's error says the write never went on the wire, rather than that the roaster
// refused it: replaced in its slot by a newer value, or dropped by a connection or permission change.
[[nodiscard]] bool write_replaced(const QString& error);
[[nodiscard]] bool write_dropped(const QString& error);

std::string_view to_string(PollerState s);   // "stopped", "connecting", "connected", "error"
[[nodiscard]] std::optional<PollerState> poller_state_from_string(std::string_view word);

} // namespace kt
