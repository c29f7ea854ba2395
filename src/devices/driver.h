#pragma once
// The contract every device protocol implements, with the per-connection write and action
// permissions that decide whether the application may change anything on a roaster.
//
// Threads: transport operations (connect, read, write, request_action, close, notify_event,
// prepare_batch) come from one thread at a time, the poller's. Permission operations may also come
// from the main thread; the permission lock serialises them and is never held while a transport waits
// (for an answer, or for the line to take the bytes), so a revoke answers at once. Every attempt of a
// write or action checks its grant under that lock as it is handed to the wire (a SendGate from
// write_gate), each retry and each further frame again: nothing is sent after a revoke, while an answer
// already awaited is still taken.

#include "core/errors.h"
#include "core/events.h"
#include "core/json_text.h"
#include "core/signals.h"
#include "core/strformat.h"
#include "roasters/roaster_profile.h"

#include <QString>
#include <exception>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kt {

// Every device communication, configuration and permission failure.
class DeviceError : public UserError {
public:
    using UserError::UserError;
    // Attaches the underlying error; its text becomes the technical cause.
    DeviceError(QString message, std::exception_ptr cause_error, int os_error = 0);
    QString fallback() const override { return QStringLiteral("Device communication failed."); }
    const std::exception_ptr& cause_error() const noexcept { return _causeError; }

private:
    std::exception_ptr _causeError;
};

// Throws DeviceError with the message template (named {placeholders}) filled in.
[[noreturn]] void raise_device_error(const char* tmpl, const FmtArgs& args = {});

// The device answered that it cannot serve the request now (a Modbus "busy" exception answer): the
// link works, so the poller loses this read but keeps the connection.
class DeviceBusyError : public DeviceError {
public:
    using DeviceError::DeviceError;
};

// A send gate refused an attempt: nothing of it went on the wire, so the link is still in step.
class SendRefused : public DeviceError {
public:
    using DeviceError::DeviceError;
};

// The sentence of an error as the device layer reports it: a UserError's own message, else what().
QString error_text(const std::exception& e);

// Immutable proof of a write or action permission.
struct WriteToken {
    std::int64_t generation = 0;
    std::string instance_id;   // bound profile id or "direct-driver"
    std::string endpoint;      // SHA-256 hex of the connection parameters
    std::string recipe;        // SHA-256 hex of the binding context
    std::string session_id;
    friend bool operator==(const WriteToken&, const WriteToken&) = default;
};

// The binding identity: (instance id, endpoint digest, context digest).
struct BindingIdentity {
    std::string instance_id;
    std::string endpoint;
    std::string recipe;
    friend bool operator==(const BindingIdentity&, const BindingIdentity&) = default;
};

// The permission state of a driver as one immutable value, published at every grant, revoke and connect.
// Questions from other threads (can_write, can_action, granted_actions, the tokens) read it without
// waiting for the permission lock, which a transport write holds for as long as the write takes.
struct PermissionState {
    std::int64_t generation = 0;
    bool connected = false;
    std::set<Control> allowed;
    std::set<DeviceAction> allowed_actions;
    std::optional<BindingIdentity> binding;   // taken at connect, or at a bind while connected
    std::string session_id;
};

// Wraps the hand-over of one attempt to the wire (`commit` must not wait): runs it only while the grant the
// write or action was checked under still stands, else raises DeviceError and `commit` never runs. An
// empty gate lets every attempt through (reads, handshakes).
using SendGate = std::function<void(const std::function<void()>& commit)>;

// A transport whose attempts a write's gate wraps while it is set.
class GatedTransport {
public:
    void set_send_gate(SendGate gate) { _sendGate = std::move(gate); }
    const SendGate& send_gate() const { return _sendGate; }

private:
    SendGate _sendGate;
};

// Sets a transport's gate for one write and clears it however the write ends.
class ScopedSendGate {
public:
    ScopedSendGate(GatedTransport& transport, SendGate gate) : _transport(transport) { transport.set_send_gate(std::move(gate)); }
    ~ScopedSendGate() { _transport.set_send_gate({}); }
    ScopedSendGate(const ScopedSendGate&) = delete;
    ScopedSendGate& operator=(const ScopedSendGate&) = delete;

private:
    GatedTransport& _transport;
};

// Empty text or a program name; a ProgramStart only for the CEROFFEE driver.
using ActionValue = std::variant<std::string, ProgramStart>;
using Readings = std::map<Signal, double>;

inline const QString DEFAULT_WRITE_REASON = QStringLiteral("user operation");

class Driver {
public:
    virtual ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    const std::string& driver_name() const { return _driverName; }
    const ConnectionConfig& config() const { return _config; }
    const Json& params() const { return _config.params; }
    bool simulated() const { return _driverName == "simulator"; }

    void bind_profile(std::shared_ptr<const RoasterProfile> profile);
    std::shared_ptr<const RoasterProfile> profile() const { return _profile.get(); }
    bool matches_profile(const RoasterProfile& profile) const;
    // Throws std::invalid_argument when the parameters hold a non-finite number.
    BindingIdentity identity() const;

    virtual void revoke_writes();
    void grant_writes(const std::set<Control>& controls);
    virtual bool can_write(Control control);
    WriteToken write_token(Control control, double pct);
    void check_token(Control control, const WriteToken& token);

    void connect();
    void close();

    virtual Readings read(bool tolerate_failure = false);
    double write(Control control, double pct, const std::optional<WriteToken>& token = std::nullopt,
                 const QString& reason = DEFAULT_WRITE_REASON);
    void write_raw(const ControlSpec& spec, double raw, const std::optional<WriteToken>& token = std::nullopt);

    virtual void notify_event(RoastEvent event) {}
    virtual void prepare_batch(double load_g) {}

    virtual std::set<DeviceAction> supported_actions() const { return {}; }
    std::set<DeviceAction> granted_actions() const;
    void grant_actions(const std::set<DeviceAction>& actions);
    virtual bool can_action(DeviceAction action);
    WriteToken action_token(DeviceAction action);
    virtual void request_action(DeviceAction action, const ActionValue& value = std::string(),
                                const std::optional<WriteToken>& token = std::nullopt,
                                const QString& reason = DEFAULT_WRITE_REASON);

    // Seconds a new value is collected before it is sent, and the least spacing between sends.
    virtual double control_delay(Control control) const { return 0.0; }
    virtual double control_min_interval(Control control) const { return 0.0; }
    // Events pushed by the device since the last call.
    virtual std::vector<RoastEvent> drain_events() { return {}; }
    // Program records of a device that stores programs (CEROFFEE); others raise DeviceError.
    virtual Json read_programs();
    // A copy of the last program-start transaction's result; empty for drivers that keep none.
    virtual Json program_result() const { return Json::object(); }
    // Whether the last successful write sent nothing because the device already holds the value; cleared
    // by the call, so the poller counts only what really went out.
    [[nodiscard]] virtual bool take_write_suppressed() { return false; }

    // Values of the last successful read_raw in device units; read on the thread that reads.
    const Readings& last_raw() const { return _lastRaw; }
    // Latest device status, published whole; null when the driver reports none.
    std::shared_ptr<const DeviceStatus> device_status() const;
    std::string session_id() const;
    QString write_reason() const;
    bool connected() const;
    std::int64_t generation() const;
    // The current permission state; never waits for a transport write.
    std::shared_ptr<const PermissionState> permissions() const;

protected:
    // Throws std::invalid_argument when config.driver differs from `name`.
    Driver(std::string name, ConnectionConfig config);

    virtual void _connect() = 0;   // open the transport, closing whatever was open first
    virtual void _close() = 0;     // release the transport; safe when nothing is open
    virtual Readings read_raw() = 0;
    virtual void _write_raw(const ControlSpec& spec, double raw) = 0;
    virtual void _request_action(DeviceAction action, const ActionValue& value, const QString& reason);

    void set_device_status(std::shared_ptr<const DeviceStatus> status);
    // A token of the current permission state, without asking any action or write check.
    WriteToken current_token() const { return token_from(*permissions()); }
    // Revokes and marks disconnected (the caller holds the permission lock or takes it here).
    void revoke_and_disconnect();

    // Guards every permission field below; held for a check, a change or a send on the wire, never while a
    // transport waits. Questions read the published PermissionState instead.
    mutable std::recursive_mutex _permissionLock;
    // The gate of the running write or action (see SendGate), for its transport to wrap every attempt in.
    SendGate write_gate();
    // Raises DeviceError unless the grant the running write or action was checked under still stands;
    // the caller holds the permission lock and hands its attempt over before letting it go.
    void check_send_grant() const;

private:
    bool profile_untested() const;
    bool identity_changed() const;   // connected with a binding different from a fresh one (or none computable)
    std::string context_digest(const RoasterProfile* profile) const;
    WriteToken make_token() const;
    WriteToken token_from(const PermissionState& p) const;
    // Publishes the permission fields; called under the permission lock after every change.
    void publish_permissions();
    // A revoke that a lock-free question found necessary: done now unless a send holds the lock, in which
    // case the send's own check under the lock finds the same condition.
    void revoke_if_free(bool disconnect);
    bool identity_differs(const PermissionState& p) const;

    const std::string _driverName;
    const ConnectionConfig _config;
    std::optional<std::string> _endpointDigest;   // absent when the parameters cannot be digested
    std::optional<std::string> _configFingerprint;

    Readings _lastRaw;
    ProfileBinding _profile;

    // Held through each transport write and action, taken before the permission lock: orders them with
    // each other only, never grants or revokes.
    std::recursive_mutex _transportLock;
    std::int64_t _writeGeneration = -1;   // the generation the running write or action was checked under
    std::int64_t _generation = 0;
    bool _connected = false;
    std::set<Control> _allowed;
    std::set<DeviceAction> _allowedActions;
    QString _writeReason = DEFAULT_WRITE_REASON;
    std::optional<BindingIdentity> _binding;
    std::string _sessionId;

    mutable std::mutex _publishedMutex;   // guards _published (the pointer); a leaf lock
    std::shared_ptr<const PermissionState> _published;

    mutable std::mutex _statusMutex;   // guards _deviceStatus (the pointer)
    std::shared_ptr<const DeviceStatus> _deviceStatus;
};

// 32 lower-case hex digits of a random UUID.
std::string new_session_id();

} // namespace kt
