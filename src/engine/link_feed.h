#pragma once
// What passes between a batch's operation and its device link, whichever screen shows the batch, or with none
// shown: the link's reports (deliveries, connection, permissions, read health, samples, device events, statuses,
// action and program results) and the operation's ways out (write policy, CEROFFEE write guard, device
// callables). The batch's owner binds it on start and on each new link; screens only listen. Main thread.

#include "core/signals.h"

#include <QMetaObject>
#include <QString>
#include <optional>
#include <vector>

class QObject;

namespace kt {

class DeviceLink;
class RoastOperation;

// What each report means to the operation, in the link's own terms: also for a run that carries its driver's
// reports itself, with no link and no event loop.
class LinkFeed {
public:
    explicit LinkFeed(RoastOperation& op) : _op(op) {}

    void delivery(Control control, double percent, const std::optional<QString>& error,
                  std::optional<WriteTicket> ticket = std::nullopt);
    // A poller state's text; only "connected" counts as connected.
    void state(const QString& state);
    // Reads working again reaffirm the link's present state.
    void health(int failures, const QString& state);
    void permissions();

private:
    RoastOperation& _op;
};

// Connects `link`'s reports to `op` until `context` goes or the connections are dropped; the operation must
// outlive both. The link's present state is told at once, a stopped one only with `tell_stopped` (a link put in
// place of a lost one: until it connects the roaster counts as disconnected).
std::vector<QMetaObject::Connection> bind_link_feed(DeviceLink& link, RoastOperation& op, QObject* context,
                                                    bool tell_stopped);

// The operation's ways out through `link`: the device callables and the write policy. The policy is also asked
// on the polling thread (CEROFFEE write guard): it holds the driver and the profile rather than the link, which
// its owner may delete. No link: nothing is writable.
void give_link_access(RoastOperation& op, DeviceLink* link);

// Everything of `link` a batch hears (bind_link_feed and the rest of the link's reports), and the CEROFFEE write
// guard on its poller; the connections last as bind_link_feed's do.
std::vector<QMetaObject::Connection> bind_batch_link(DeviceLink& link, RoastOperation& op, QObject* context,
                                                     bool tell_stopped);

// Takes the CEROFFEE START grant back and leaves the other grants as they are.
void withdraw_start_grant(DeviceLink& link);

} // namespace kt
