#pragma once
// The Qt bridge between one device poller and the screens: owns the driver and its poller, binds the
// roaster profile, configures the poller from the roaster's traits, and re-emits every poller report
// on the main thread. Lives on and is used from the main thread only.
//
// Each poller callback emits a relay signal (_w...) that has exactly one queued connection to a slot
// of this object, so public signals always arrive on the main thread, in the order the poller made
// them: for one poll deviceStatus comes before sampleReceived.

#include "core/events.h"
#include "core/signals.h"
#include "devices/device_poller.h"
#include "devices/driver.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <set>

namespace kt {

using OptionalText = std::optional<QString>;
using StatusPtr = std::shared_ptr<const DeviceStatus>;
using JsonPtr = std::shared_ptr<const Json>;

class DeviceLink : public QObject {
    Q_OBJECT

public:
    // Binds `profile` first when given (its DeviceError propagates, no link is made).
    DeviceLink(std::shared_ptr<Driver> driver, double interval, QObject* parent = nullptr, double time_scale = 1.0,
               std::shared_ptr<const RoasterProfile> profile = nullptr, std::shared_ptr<Waiter> waiter = nullptr);
    ~DeviceLink() override;

    Driver& driver() const { return _poller->driver(); }
    DevicePoller& poller() const { return *_poller; }
    std::shared_ptr<const RoasterProfile> profile() const { return _profile; }
    PollerState state() const { return _state; }
    const QString& message() const { return _message; }

    void start(std::optional<double> time_origin = std::nullopt);
    [[nodiscard]] bool stop(double timeout_s = 5.0);
    void ensure_profile(std::shared_ptr<const RoasterProfile> profile);
    bool can_write_for(const RoasterProfile& profile, Control control) const;
    void allow_controls(const std::set<Control>& controls);
    void revoke_controls();
    void discard_commands();
    // The write's ticket (named again by controlDelivery), or none when the driver refuses it.
    [[nodiscard]] std::optional<WriteTicket> set_control(Control control, double pct,
                                                         const QString& reason = DEFAULT_WRITE_REASON);
    bool can_action_for(const RoasterProfile& profile, DeviceAction action) const;
    void allow_actions(const std::set<DeviceAction>& actions);
    [[nodiscard]] bool request_action(DeviceAction action, const ActionValue& value = std::string(),
                        const QString& reason = DEFAULT_WRITE_REASON);
    void notify_event(RoastEvent event);
    void prepare_batch(double load_g);
    void read_programs(const QString& request_id);

Q_SIGNALS:
    void sampleReceived(const kt::Sample& sample);
    void stateChanged(const QString& state, const QString& message);
    void deviceEvent(kt::RoastEvent event);
    void writeResult(kt::Control control, double raw, const kt::OptionalText& error);
    void permissionsChanged();
    void controlDelivery(kt::Control control, double percent, const kt::OptionalText& error, quint64 ticket);
    void healthChanged(int failures, const QString& message);
    void deviceStatus(const kt::StatusPtr& status);
    void actionResult(kt::DeviceAction action, const kt::OptionalText& error);
    void profilesRead(const QString& request_id, const QString& session_id, const kt::JsonPtr& records);
    void programResult(const kt::JsonPtr& record);

    // Relays: emitted from poller callbacks, each queued to its slot.
    void _wSample(const kt::Sample& sample);
    void _wState(const QString& state, const QString& message);
    void _wEvent(kt::RoastEvent event);
    void _wWrite(kt::Control control, double raw, const kt::OptionalText& error);
    void _wDelivery(kt::Control control, double percent, const kt::OptionalText& error, quint64 ticket);
    void _wHealth(int failures, const QString& message);
    void _wStatus(const kt::StatusPtr& status);
    void _wAction(kt::DeviceAction action, const kt::OptionalText& error);
    void _wProfiles(const QString& request_id, const QString& session_id, const kt::JsonPtr& records);
    void _wProgram(const kt::JsonPtr& record);

private:
    void configure_from_traits(const RoasterProfile& profile);
    void record_state(const QString& state, const QString& message);
    void relay_state(const QString& state, const QString& message);
    void relay_profiles(const QString& request_id, const QString& session_id, const kt::JsonPtr& records);

    std::unique_ptr<DevicePoller> _poller;
    std::shared_ptr<const RoasterProfile> _profile;
    PollerState _state = PollerState::STOPPED;
    QString _message;
};

} // namespace kt

Q_DECLARE_METATYPE(kt::Sample)
Q_DECLARE_METATYPE(kt::RoastEvent)
Q_DECLARE_METATYPE(kt::Control)
Q_DECLARE_METATYPE(kt::DeviceAction)
Q_DECLARE_METATYPE(kt::OptionalText)
Q_DECLARE_METATYPE(kt::StatusPtr)
Q_DECLARE_METATYPE(kt::JsonPtr)
