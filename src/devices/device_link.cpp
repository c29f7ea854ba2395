/*
 * Connects a DevicePoller to Qt signals and passes commands from the screens down to it. Reports
 * travel from a poller callback through a queued relay signal to a public signal; state changes
 * and profile lists go through a private slot on the way, which adds the permission notice or
 * drops stale answers. Commands go straight to the poller, and methods that change what is allowed
 * emit permissionsChanged afterwards so that listeners ask again. The cached state and message are
 * written only when a report is delivered, so they can trail the poller for a moment.
 */
#include "devices/device_link.h"

#include "core/logging.h"

namespace kt {

namespace {

// Compared as text with the profile's connection_status(), so it must equal that wording exactly.
// Both allow_controls and can_write_for depend on it.
const QString LINK_TESTED = QStringLiteral("연결 확인됨");

// Queued connections store copies of their arguments, which requires the types to be known to Qt's
// meta-type system. The static local makes the registration run once, however many links are
// created.
void register_types()
{
    static const bool done = [] {
        qRegisterMetaType<kt::Sample>();
        qRegisterMetaType<kt::RoastEvent>();
        qRegisterMetaType<kt::Control>();
        qRegisterMetaType<kt::DeviceAction>();
        qRegisterMetaType<kt::OptionalText>();
        qRegisterMetaType<kt::StatusPtr>();
        qRegisterMetaType<kt::JsonPtr>();
        return true;
    }();
    (void)done;
}

// Passes the length explicitly, so the text need not be null-terminated. record_state turns the
// word back into the enum.
QString word(PollerState s) { return QString::fromLatin1(to_string(s).data(), qsizetype(to_string(s).size())); }

} // namespace

DeviceLink::DeviceLink(std::shared_ptr<Driver> driver, double interval, QObject* parent, double time_scale,
                       std::shared_ptr<const RoasterProfile> profile, std::shared_ptr<Waiter> waiter)
    : QObject(parent)
{
    register_types();
    if (!driver) throw std::invalid_argument("DeviceLink needs a driver");
    // Done on the local pointer because driver() goes through _poller, which does not exist yet,
    // and the pointer is moved away further down.
    if (profile) driver->bind_profile(profile);

    // Stated explicitly because the automatic type would call the slot directly if a callback ran
    // on this object's own thread, letting that report overtake others still queued.
    const auto q = Qt::QueuedConnection;
    connect(this, &DeviceLink::_wSample, this, &DeviceLink::sampleReceived, q);
    // State and profile lists go to private slots; the other relays are connected straight to
    // their public signals.
    connect(this, &DeviceLink::_wState, this, &DeviceLink::relay_state, q);
    connect(this, &DeviceLink::_wEvent, this, &DeviceLink::deviceEvent, q);
    connect(this, &DeviceLink::_wWrite, this, &DeviceLink::writeResult, q);
    connect(this, &DeviceLink::_wDelivery, this, &DeviceLink::controlDelivery, q);
    connect(this, &DeviceLink::_wHealth, this, &DeviceLink::healthChanged, q);
    connect(this, &DeviceLink::_wStatus, this, &DeviceLink::deviceStatus, q);
    connect(this, &DeviceLink::_wAction, this, &DeviceLink::actionResult, q);
    connect(this, &DeviceLink::_wProfiles, this, &DeviceLink::relay_profiles, q);
    connect(this, &DeviceLink::_wProgram, this, &DeviceLink::programResult, q);

    // Poller callbacks only emit relays; no slot of this object runs on the poller thread.
    PollerCallbacks cb;
    // The callbacks hold a bare `this`, so the poller must never outlive this object; the
    // destructor sees to that.
    cb.on_state = [this](PollerState s, const QString& m) { Q_EMIT _wState(word(s), m); };
    cb.on_sample = [this](const Sample& s) { Q_EMIT _wSample(s); };
    cb.on_status = [this](const StatusPtr& s) { Q_EMIT _wStatus(s); };
    cb.on_event = [this](RoastEvent e) { Q_EMIT _wEvent(e); };
    cb.on_health = [this](int n, const QString& m) { Q_EMIT _wHealth(n, m); };
    cb.on_write = [this](Control c, double raw, const OptionalText& e) { Q_EMIT _wWrite(c, raw, e); };
    cb.on_delivery = [this](Control c, double pct, const OptionalText& e, WriteTicket t) {
        Q_EMIT _wDelivery(c, pct, e, quint64(t));
    };
    cb.on_action = [this](DeviceAction a, const OptionalText& e) { Q_EMIT _wAction(a, e); };
    // The records are copied once into a shared constant object. The queued signal then copies
    // only a pointer, and delivery does not depend on the callback's reference staying valid.
    cb.on_profiles = [this](const QString& id, const QString& session, const Json& records) {
        Q_EMIT _wProfiles(id, session, std::make_shared<const Json>(records));
    };
    cb.on_program = [this](const Json& record) { Q_EMIT _wProgram(std::make_shared<const Json>(record)); };

    PollerOptions options;
    options.time_scale = time_scale;
    options.waiter = std::move(waiter);
    _poller = std::make_unique<DevicePoller>(std::move(driver), interval, std::move(cb), std::move(options));

    // First receiver of stateChanged, so every later one already reads the new state.
    connect(this, &DeviceLink::stateChanged, this, &DeviceLink::record_state, Qt::DirectConnection);

    // Has to follow the creation of the poller, which receives the retry settings. A link built
    // without a profile can get one later through ensure_profile.
    if (profile) {
        _profile = profile;
        configure_from_traits(*profile);
    }
}

DeviceLink::~DeviceLink()
{
    // The poller's destructor disconnects its callbacks before this object's signals go away.
    _poller.reset();
}

void DeviceLink::configure_from_traits(const RoasterProfile& profile)
{
    const DeviceTraits& t = profile.traits();
    _poller->set_retry_policy(int(t.integer("comms.failure_tolerance")), t.real("comms.reconnect_backoff_s"),
                              t.real("comms.max_backoff_s"));
}

// An unrecognised word counts as STOPPED. Runs inside the stateChanged emission, ahead of the
// other receivers.
void DeviceLink::record_state(const QString& state, const QString& message)
{
    _state = poller_state_from_string(state.toStdString()).value_or(PollerState::STOPPED);
    _message = message;
}

// The order matters: stateChanged updates the cached state first, so whoever handles
// permissionsChanged already reads the new one.
void DeviceLink::relay_state(const QString& state, const QString& message)
{
    Q_EMIT stateChanged(state, message);
    // Every state but CONNECTED has revoked the grants, and a new connection starts with none.
    Q_EMIT permissionsChanged();
}

// The comparison is made at delivery, not when the poller queued the answer, because the driver's
// session may have changed in between.
void DeviceLink::relay_profiles(const QString& request_id, const QString& session_id, const JsonPtr& records)
{
    // An answer that belongs to an earlier connection is dropped.
    if (session_id.toStdString() != driver().session_id()) return;
    Q_EMIT profilesRead(request_id, session_id, records);
}

void DeviceLink::start(std::optional<double> time_origin) { _poller->start(time_origin); }

// Reports queued before the poller stopped can still be delivered after this returns, since they
// wait in the event loop.
bool DeviceLink::stop(double timeout_s) { return _poller->stop(timeout_s); }

// The first profile stays for the life of the link; later calls and null do nothing. Binding comes
// before the assignment, so if the driver throws, _profile remains empty and another call can try
// again.
void DeviceLink::ensure_profile(std::shared_ptr<const RoasterProfile> profile)
{
    if (_profile || !profile) return;
    driver().bind_profile(profile);
    _profile = profile;
    configure_from_traits(*profile);
}

// Judges the profile passed in, which need not be the bound one: its connection must be tested,
// the driver must match it, and the driver must currently permit this control.
bool DeviceLink::can_write_for(const RoasterProfile& profile, Control control) const
{
    return profile.connection_status() == LINK_TESTED && driver().matches_profile(profile) && driver().can_write(control);
}

void DeviceLink::allow_controls(const std::set<Control>& controls)
{
    // Applies once a profile is bound. Waiting commands are discarded before the throw, so a
    // refused request leaves none of them behind to be sent.
    if (_profile && _profile->connection_status() != LINK_TESTED) {
        _poller->discard_commands();
        throw DeviceError(QStringLiteral("연결 시험 전에는 원격 제어를 허용할 수 없습니다 · 장치 설정에서 연결 시험"));
    }
    _poller->allow_controls(controls);
    Q_EMIT permissionsChanged();
}

void DeviceLink::revoke_controls()
{
    _poller->revoke_controls();
    Q_EMIT permissionsChanged();
}

// Announces permissions as well, so screens re-read them after a discard just as after a revoke.
void DeviceLink::discard_commands()
{
    _poller->discard_commands();
    Q_EMIT permissionsChanged();
}

std::optional<WriteTicket> DeviceLink::set_control(Control control, double pct, const QString& reason)
{
    return _poller->set_control(control, pct, reason);
}

// Unlike can_write_for, this does not look at the connection status; only the driver's match and
// its own permission decide.
bool DeviceLink::can_action_for(const RoasterProfile& profile, DeviceAction action) const
{
    return driver().matches_profile(profile) && driver().can_action(action);
}

void DeviceLink::allow_actions(const std::set<DeviceAction>& actions)
{
    _poller->allow_actions(actions);
    Q_EMIT permissionsChanged();
}

bool DeviceLink::request_action(DeviceAction action, const ActionValue& value, const QString& reason)
{
    return _poller->request_action(action, value, reason);
}

// These three forward their arguments unchanged, with no profile check and no permissionsChanged
// of their own.
void DeviceLink::notify_event(RoastEvent event) { _poller->notify_event(event); }
void DeviceLink::prepare_batch(double load_g) { _poller->prepare_batch(load_g); }
void DeviceLink::read_programs(const QString& request_id) { _poller->read_programs(request_id); }

} // namespace kt
