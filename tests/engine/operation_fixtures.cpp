#include "operation_fixtures.h"

#include "engine_fixtures.h"

#include <QTest>
#include <cmath>

namespace kt::test {

// The engine tests' simulator profile, stamped as tested with its own connection.
ProfileData operation_profile_data()
{
    ProfileData d = simulator_profile_data();
    d.connection_tested_fingerprint = recipe_fingerprint(d.connection);
    return d;
}

ProfileData heat_feedback_profile_data()
{
    ProfileData d = operation_profile_data();
    ChannelSpec ch;
    ch.signal = "HEAT";
    ch.address = Json{{"signal", "HEAT"}};
    ch.unit = QStringLiteral("%");
    d.connection.channels.push_back(ch);
    d.connection_tested_fingerprint = recipe_fingerprint(d.connection);
    return d;
}

RoasterProfile operation_profile(Capability air)
{
    ProfileData d = operation_profile_data();
    if (air != Capability::APP_WRITE) d.control_capabilities = Json{{"air", std::string(to_string(air))}};
    d.connection_tested_fingerprint = recipe_fingerprint(d.connection);
    return RoasterProfile::create(d);
}

double roast_bt(double t, double charge_s, double end_s)
{
    const double tp_s = charge_s + 60.0;
    if (t <= charge_s) return 200.0;
    if (t <= tp_s) return 200.0 - 110.0 * (t - charge_s) / 60.0;
    if (t <= end_s) return 90.0 + 118.0 * std::sqrt((t - tp_s) / (end_s - tp_s));
    return 208.0 - 5.0 * (t - end_s);
}

OperationHarness::OperationHarness(RunSetup setup, OperationOptions o, bool with_sender)
{
    if (with_sender && !o.send_control_reason && !o.send_control)
        o.send_control_reason = [this](Control c, double v, const QString& reason) -> SendResult {
            sent.push_back({c, v, reason});
            if (confirm && answer != false) unreported.emplace_back(c, v);
            return answer;
        };
    if (!o.can_write) o.can_write = [this](Control) { return policy; };
    if (!o.notify_device) o.notify_device = [this](RoastEvent e) { notified.push_back(e); };
    o.clock = [this] { return clock.now(); };
    o.wall_clock = [this] { return wall; };
    op = std::make_unique<RoastOperation>(std::move(setup), std::move(o));
    op->add_listener([this](std::string_view k) { kinds.emplace_back(k); });
}

OperationHarness::OperationHarness(double load_g)
    : OperationHarness([load_g] {
          RunSetup s(operation_profile());
          s.load_g = load_g;
          return s;
      }())
{
}

void OperationHarness::settle()
{
    std::vector<std::pair<Control, double>> due;
    due.swap(unreported);
    for (const auto& [c, v] : due) op->control_delivery(c, v, std::nullopt);
}

std::optional<SessionUpdate> OperationHarness::feed(double t, std::optional<double> bt)
{
    settle();
    clock.set(t);
    Sample s(t);
    if (bt) s = s.with(Signal::BT, *bt).with(Signal::ET, *bt + 20.0);
    if (heat_feedback) s = s.with(Signal::HEAT, *heat_feedback);
    return op->on_sample(s);
}

void OperationHarness::run_charged(double until)
{
    op->start();
    run(0, 30);
    QVERIFY(op->press(RoastEvent::CHARGE));
    run(31, until);
}

void OperationHarness::run(double t0, double t1, double charge_s, double end_s)
{
    for (double t = t0; t <= t1 + 1e-9; t += 1.0) feed(t, roast_bt(t, charge_s, end_s));
}

int OperationHarness::count(const std::string& kind) const
{
    return int(std::count(kinds.begin(), kinds.end(), kind));
}

const ControlChange* OperationHarness::last_record(Control c) const
{
    const auto& recs = op->session.controls();
    for (auto it = recs.rbegin(); it != recs.rend(); ++it)
        if (it->control == c) return &*it;
    return nullptr;
}

std::vector<const ControlChange*> OperationHarness::records(const std::string& origin) const
{
    std::vector<const ControlChange*> out;
    for (const ControlChange& c : op->session.controls())
        if (c.origin == origin) out.push_back(&c);
    return out;
}

bool OperationHarness::has_message(const QString& text) const
{
    for (const auto& m : op->messages)
        if (m.text == text) return true;
    return false;
}

} // namespace kt::test
