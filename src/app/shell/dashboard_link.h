#pragma once
// The device link of the dashboard's roaster: built on its driver, replaced when the roaster changes in anything
// the link depends on, let go while another page holds the roaster, and reaped once its thread has stopped.
// Reports of a link that has since been replaced are dropped. Main thread only.

#include "roasters/roaster_profile.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace kt {

class DeviceLink;
class Driver;

// The roaster is the built-in simulator: its link runs at the program's speed factor.
bool is_simulator(const RoasterProfile& profile);

class DashboardLink : public QObject {
    Q_OBJECT
public:
    // `speed`: the simulator's speed factor; `start_links` false builds links and never starts them.
    DashboardLink(double speed, bool start_links, QObject* parent = nullptr);
    ~DashboardLink() override;   // stops the link and deletes it with every one still stopping

    DeviceLink* current() const;
    // The roaster the link was last built for, also when no link could be built for it.
    const std::optional<RoasterProfile>& profile() const { return _profile; }
    // The link and its poller both report connected.
    bool connected() const;
    // The link drives this roaster as it stands: same driver recipe, method, interval, traits and test state.
    bool matches(const RoasterProfile& profile) const;
    // Any control of the roaster may be written through the link.
    bool can_write_any(const RoasterProfile& profile) const;

    // What the dashboard shows of a link that could not be built or is not started; none when it started.
    struct Status {
        QString state;
        QString message;
    };
    // Drops the link and builds one for `profile`.
    [[nodiscard]] std::optional<Status> build(const RoasterProfile& profile);
    // The driver a link of the roaster is built on; DeviceError when it cannot be made.
    std::shared_ptr<Driver> make_driver(const RoasterProfile& profile) const;
    // Drops the current link and puts one on `driver` in its place, not started.
    DeviceLink* replace(std::shared_ptr<Driver> driver, const RoasterProfile& profile);
    void drop();
    // Drops the link on purpose (the device settings page or the wizard holds the roaster): a changed
    // dashboard roaster is not relinked until a link is built again or the hold is ended.
    void let_go();
    void end_hold() { _let_go = false; }
    bool held_elsewhere() const { return _let_go; }
    // The relink rule for a changed dashboard roaster: a link that no longer matches it, or a link never built
    // (no host yet, a driver error) whose connection has changed since.
    bool must_follow(const RoasterProfile& profile) const;

    // Bounded stops of the link and of every old one; true when all of them report stopped.
    [[nodiscard]] bool stop_all();

Q_SIGNALS:
    // The current link's state reports, with the roaster it was built for.
    void stateChanged(const kt::RoasterProfile& profile, const QString& state, const QString& message);
    void permissionsChanged();

private:
    DeviceLink* adopt(std::shared_ptr<Driver> driver, const RoasterProfile& profile);
    void reap();

    double _speed = 1.0;
    bool _start_links = true;
    QPointer<DeviceLink> _link;
    std::optional<RoasterProfile> _profile;
    bool _let_go = false;
    std::vector<QPointer<DeviceLink>> _old;   // dropped links whose thread has not stopped yet
};

} // namespace kt
