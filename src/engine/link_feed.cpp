#include "engine/link_feed.h"

#include "core/text_util.h"
#include "devices/device_link.h"
#include "engine/roast_operation.h"

namespace kt {

void LinkFeed::delivery(Control control, double percent, const std::optional<QString>& error)
{
    _op.control_delivery(control, percent, error);
}

void LinkFeed::state(const QString& state) { _op.connection_changed(state == QLatin1String("connected")); }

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
                         [o](Control c, double pct, const OptionalText& error) { LinkFeed(*o).delivery(c, pct, error); }),
        QObject::connect(l, &DeviceLink::stateChanged, context,
                         [o](const QString& state, const QString&) { LinkFeed(*o).state(state); }),
        QObject::connect(l, &DeviceLink::permissionsChanged, context, [o] { LinkFeed(*o).permissions(); }),
        QObject::connect(l, &DeviceLink::healthChanged, context, [o, l](int failures, const QString&) {
            LinkFeed(*o).health(failures, qs(to_string(l->state())));
        }),
    };
    if (tell_stopped || link.state() != PollerState::STOPPED) LinkFeed(op).state(qs(to_string(link.state())));
    return out;
}

} // namespace kt
