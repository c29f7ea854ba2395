/*
 * Keeps the dashboard's current device link in _link and the dropped ones that would not stop in
 * time in _old. build() and replace() both run drop() and then adopt(), which sets the polling
 * interval, wires the signals and makes the new link current. A link that outlasts its bounded
 * stop is retried by reap() on a timer until it can be deleted. _profile outlives the link, so
 * must_follow() can still judge a roaster that has none.
 */
#include "app/shell/dashboard_link.h"

#include "core/logging.h"
#include "devices/device_link.h"
#include "devices/driver_registry.h"

#include <QTimer>

namespace kt {

namespace {

Logger LINK_LOG("kt.ui.main_window");

// A profile's connection as its link is built: the simulator also learns the run's speed and the heating method.
ConnectionConfig link_connection(const RoasterProfile& profile, double speed)
{
    ConnectionConfig conn = profile.connection();
    if (is_simulator(profile)) {
        conn.params["speed"] = speed;
        conn.params["method"] = std::string(to_string(profile.method()));
    }
    return conn;
}

double link_interval(const RoasterProfile& profile, double speed)
{
    const double interval = profile.data().sampling_interval;
    // At speed 10 an interval of 1.0 becomes 0.1, so polling keeps pace with the faster simulator.
    return is_simulator(profile) ? interval / speed : interval;
}

} // namespace

bool is_simulator(const RoasterProfile& p) { return p.connection().driver == "simulator"; }

DashboardLink::DashboardLink(double speed, bool start_links, QObject* parent)
    : QObject(parent), _speed(speed), _start_links(start_links)
{
}

DashboardLink::~DashboardLink()
{
    if (_link) {
        (void)_link->stop(0.3);
        delete _link.data();
    }
    for (const auto& old : _old)
        if (old) delete old.data();
}

DeviceLink* DashboardLink::current() const { return _link.data(); }

bool DashboardLink::connected() const
{
    return _link && _link->state() == PollerState::CONNECTED && _link->poller().state() == PollerState::CONNECTED;
}

bool DashboardLink::matches(const RoasterProfile& profile) const
{
    // _profile is a copy taken when the link was made, so later edits, even a changed test status
    // alone, show up as a mismatch.
    if (!_link || !_profile) return false;
    return _link->driver().matches_profile(profile) && _profile->method() == profile.method() &&
           _profile->data().sampling_interval == profile.data().sampling_interval &&
           _profile->traits().digest() == profile.traits().digest() &&
           _profile->connection_status() == profile.connection_status();
}

bool DashboardLink::can_write_any(const RoasterProfile& profile) const
{
    if (!_link) return false;
    for (Control c : ALL_CONTROLS)
        if (_link->can_write_for(profile, c)) return true;
    return false;
}

std::optional<DashboardLink::Status> DashboardLink::build(const RoasterProfile& profile)
{
    drop();
    _let_go = false;
    // Set before the early returns below, so must_follow() does not ask again for a roaster whose
    // build has just failed.
    _profile = profile;
    if (!has_connection_info(profile.connection()))
        return Status{QStringLiteral("stopped"), QStringLiteral("연결 정보 없음 · 장치 설정에서 입력")};
    std::shared_ptr<Driver> driver;
    try {
        driver = make_driver(profile);
    } catch (const DeviceError& e) {
        LINK_LOG.info("장치 연결 상태: " + profile.id() + " · error");
        return Status{QStringLiteral("error"), e.message()};
    }
    DeviceLink* fresh = adopt(std::move(driver), profile);
    if (_start_links) {
        fresh->start();
        return std::nullopt;
    }
    LINK_LOG.info("장치 연결 상태: " + profile.id() + " · stopped");
    return Status{QStringLiteral("stopped"), QString()};
}

std::shared_ptr<Driver> DashboardLink::make_driver(const RoasterProfile& profile) const
{
    return create_driver(link_connection(profile, _speed));
}

DeviceLink* DashboardLink::replace(std::shared_ptr<Driver> driver, const RoasterProfile& profile)
{
    // The driver arrives ready made: a caller whose make_driver() throws still has its old link.
    drop();
    return adopt(std::move(driver), profile);
}

DeviceLink* DashboardLink::adopt(std::shared_ptr<Driver> driver, const RoasterProfile& profile)
{
    const bool sim = is_simulator(profile);
    auto* fresh = new DeviceLink(std::move(driver), link_interval(profile, _speed), this, sim ? _speed : 1.0,
                                 profile.share());
    QPointer<DeviceLink> guard(fresh);
    connect(fresh, &DeviceLink::stateChanged, this, [this, guard, profile](const QString& state, const QString& msg) {
        // The null test matters: after drop() _link is null, and a deleted link's guard would
        // compare equal to it.
        if (guard && guard == _link) Q_EMIT stateChanged(profile, state, msg);
    });
    connect(fresh, &DeviceLink::permissionsChanged, this, &DashboardLink::permissionsChanged);
    _link = fresh;
    _profile = profile;
    return fresh;
}

void DashboardLink::drop()
{
    QPointer<DeviceLink> old = _link;
    // Cleared before the stop, so a report arriving during or after it no longer counts as
    // current.
    _link = nullptr;
    if (!old) return;
    if (old->stop(0.3)) {
        old->deleteLater();
        return;
    }
    _old.push_back(old);
    QTimer::singleShot(500, this, &DashboardLink::reap);
}

void DashboardLink::let_go()
{
    drop();
    // drop() leaves this flag alone; build() and end_hold() clear it, replace() does not.
    _let_go = true;
}

bool DashboardLink::must_follow(const RoasterProfile& p) const
{
    if (_link) return !matches(p);
    // With no link, an unchanged roaster would only fail the same way again; entering a missing
    // host changes the connection and gives true.
    const bool unbuilt_same = _profile && _profile->id() == p.id() && _profile->connection() == p.connection() &&
                              _profile->connection_status() == p.connection_status();
    return !unbuilt_same;
}

void DashboardLink::reap()
{
    std::vector<QPointer<DeviceLink>> still;
    for (const auto& old : _old) {
        if (!old) continue;
        if (old->stop(0.1)) old->deleteLater();
        else still.push_back(old);
    }
    _old = std::move(still);
    // Rearmed only while a link remains; overlapping timers from several drops do no harm, as an
    // empty list ends the round.
    if (!_old.empty()) QTimer::singleShot(500, this, &DashboardLink::reap);
}

bool DashboardLink::stop_all()
{
    bool stopped = true;
    // stop() stands left of && so that it runs even after an earlier link failed to stop.
    if (_link) stopped = _link->stop(0.3) && stopped;
    for (const auto& old : _old)
        if (old) stopped = old->stop(0.1) && stopped;
    return stopped;
}

} // namespace kt
