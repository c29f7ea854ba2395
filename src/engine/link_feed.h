#pragma once
// The reports of a device link that the operation of a batch hears whichever screen shows it, or with none
// shown: deliveries, connection, permissions and read health. Main thread.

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

    void delivery(Control control, double percent, const std::optional<QString>& error);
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

} // namespace kt
