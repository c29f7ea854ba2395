/*
 * Joins a roast operation to a device link in both directions. Inbound, link signals are turned
 * into calls on the operation, through a short-lived LinkFeed for delivery, state, health and
 * permissions and directly for the batch-only reports. Outbound, give_link_access gives the
 * operation callables and a write policy that reach the link or its driver. bind_batch_link starts
 * from bind_link_feed and adds its own connections to the same list, so the caller can drop them
 * all together. The lambdas capture bare pointers to the operation, so it must still exist
 * whenever a signal is delivered.
 */
#include "engine/link_feed.h"

#include "core/text_util.h"
#include "devices/device_link.h"
#include "engine/roast_operation.h"

#include <QPointer>
#include <cmath>

namespace kt {

void LinkFeed::delivery(Control control, double percent, const std::optional<QString>& error,
                        std::optional<WriteTicket> ticket)
{
    _op.control_delivery(control, percent, error, ticket);
}

void LinkFeed::state(const QString& state) { _op.connection_changed(state == QLatin1String("connected")); }

// The failing flag is updated first. At zero failures the state is told again, so the operation's
// connection flag matches the link once reads recover; with failures above zero that flag is left
// alone.
void LinkFeed::health(int failures, const QString& state)
{
    _op.reads_failing(failures > 0);
    if (failures == 0) this->state(state);
}

void LinkFeed::permissions() { _op.permissions_changed(); }

std::vector<QMetaObject::Connection> bind_link_feed(DeviceLink& link, RoastOperation& op, QObject* context,
                                                    bool tell_stopped)
{
    DeviceLink* l = &link;
    RoastOperation* o = &op;
    std::vector<QMetaObject::Connection> out{
        QObject::connect(l, &DeviceLink::controlDelivery, context,
                         [o](Control c, double pct, const OptionalText& error, quint64 ticket) {
                             LinkFeed(*o).delivery(c, pct, error, WriteTicket(ticket));
                         }),
        QObject::connect(l, &DeviceLink::stateChanged, context,
                         [o](const QString& state, const QString&) { LinkFeed(*o).state(state); }),
        QObject::connect(l, &DeviceLink::permissionsChanged, context, [o] { LinkFeed(*o).permissions(); }),
        QObject::connect(l, &DeviceLink::healthChanged, context, [o, l](int failures, const QString&) {
            // The signal's own text is ignored: the state is asked of the link when the handler
            // runs, so a report delivered late still passes on the present state.
            LinkFeed(*o).health(failures, qs(to_string(l->state())));
        }),
    };
    // Comes after the connects, so a state change that happens meanwhile is still heard through
    // the signal.
    if (tell_stopped || link.state() != PollerState::STOPPED) LinkFeed(op).state(qs(to_string(link.state())));
    return out;
}

void give_link_access(RoastOperation& op, DeviceLink* link)
{
    if (!link) {
        op.set_write_policy([](Control) { return false; });
        return;
    }
    // The operation may keep these callables longer than the link lives. The QPointer turns null
    // when the link is deleted, and each callable then answers false or does nothing.
    QPointer<DeviceLink> l = link;
    std::shared_ptr<const RoasterProfile> profile = op.profile.share();
    op.set_device_callbacks(
        [l](Control c, double v) -> SendResult { return l ? SendResult::of_link(l->set_control(c, v)) : false; },
        [l](RoastEvent e) {
            if (l) l->notify_event(e);
        },
        [l](Control c, double v, const QString& reason) -> SendResult {
            return l ? SendResult::of_link(l->set_control(c, v, reason)) : false;
        },
        [l](DeviceAction a, const OperationActionValue& value, const QString& reason) {
            if (!l) return false;
            // Converts the operation's variant to the link's. Anything that is not a ProgramStart
            // is taken as a string, and std::get throws for any other alternative.
            ActionValue v = std::holds_alternative<ProgramStart>(value) ? ActionValue(std::get<ProgramStart>(value))
                                                                        : ActionValue(std::get<std::string>(value));
            return l->request_action(a, v, reason);
        },
        [l, profile](DeviceAction a) { return l && l->can_action_for(*profile, a); });
    // Shared ownership keeps driver and profile alive for as long as the policy is held, even
    // after the link is gone.
    std::shared_ptr<Driver> driver = link->poller().driver_ptr();
    op.set_write_policy([driver, profile](Control c) {
        // Asked afresh for each control. The profile's own test result comes first, so an untested
        // profile is refused without asking the driver.
        return profile->connection_tested() && driver->matches_profile(*profile) && driver->can_write(c);
    });
}

void withdraw_start_grant(DeviceLink& link)
{
    std::set<DeviceAction> granted = link.driver().granted_actions();
    // erase returns 0 when START was not granted, and the link's grants are then not touched at
    // all.
    if (!granted.erase(DeviceAction::START)) return;
    try {
        link.allow_actions(granted);
    } catch (const DeviceError&) {
        // allow_actions revoked every grant itself
    }
}

std::vector<QMetaObject::Connection> bind_batch_link(DeviceLink& link, RoastOperation& op, QObject* context,
                                                     bool tell_stopped)
{
    std::vector<QMetaObject::Connection> out = bind_link_feed(link, op, context, tell_stopped);
    // The guard is taken from the operation, so the write policy given to the operation is also
    // consulted on the polling thread.
    if (op.ceroffee()) link.poller().set_write_guard(op.write_guard());
    DeviceLink* l = &link;
    RoastOperation* o = &op;
    out.push_back(QObject::connect(l, &DeviceLink::sampleReceived, context, [o](const Sample& s) { o->on_sample(s); }));
    out.push_back(QObject::connect(l, &DeviceLink::deviceEvent, context, [o](RoastEvent e) { o->on_device_event(e); }));
    out.push_back(QObject::connect(l, &DeviceLink::writeResult, context,
                                   [o, l](Control, double raw, const OptionalText& error) {
                                       // No raw value: the roaster already held it and nothing was sent.
                                       if (!error && std::isfinite(raw) && !l->driver().simulated())
                                           o->remote_write_sent = true;
                                   }));
    out.push_back(QObject::connect(l, &DeviceLink::deviceStatus, context, [o, l](const StatusPtr& status) {
        if (!o->ceroffee()) return;   // other drivers' statuses are not the operation's business
        // The roaster left remote mode: a START granted for this batch must not outlive it.
        if (status && status->mode() == std::optional<int>(1)) withdraw_start_grant(*l);
        // Told after the grant is withdrawn, so whatever the operation does in answer already
        // finds START gone. A status without a mode does not equal 1 and leaves the grant
        // standing.
        o->on_device_status(status);
    }));
    out.push_back(QObject::connect(l, &DeviceLink::actionResult, context,
                                   [o, l](DeviceAction action, const OptionalText& error) {
                                       if (o->ceroffee()) {
                                           // A failed START uses up its grant: another attempt
                                           // needs a new one. Other failed actions keep theirs.
                                           if (action == DeviceAction::START && error) withdraw_start_grant(*l);
                                           o->action_delivery(action, error);   // tells the operator, ends the wait
                                       } else if (error) {
                                           o->post_message("warn", *error);
                                       } else if (!l->driver().simulated()) {
                                           // An action that succeeded on a real device counts as a
                                           // remote write, just as a control write does above; a
                                           // simulated driver never sets the flag.
                                           o->remote_write_sent = true;
                                       }
                                   }));
    out.push_back(QObject::connect(l, &DeviceLink::programResult, context, [o](const JsonPtr& record) {
        if (o->ceroffee() && record) o->apply_program_result(*record);
    }));
    return out;
}

} // namespace kt
