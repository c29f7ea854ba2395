#include "engine_fixtures.h"

#include <cmath>

namespace kt::test {

DeviceTraits semi_hot_air_traits() { return resolve_traits("semi_hot_air"); }

ProfileData simulator_profile_data()
{
    ProfileData d;
    d.id = "simulator";
    d.name = QStringLiteral("시뮬레이터");
    d.method = Method::SEMI_HOT_AIR;
    d.max_load_g = 1000.0;
    d.connection.driver = "simulator";
    d.connection.params = Json{{"seed", 1}, {"noise", 0.0}};
    for (const char* s : {"BT", "ET"}) {
        ChannelSpec ch;
        ch.signal = s;
        ch.address = Json{{"signal", s}};
        d.connection.channels.push_back(ch);
    }
    for (Control c : {Control::HEAT, Control::AIR, Control::DRUM}) {
        ControlSpec spec;
        spec.control = c;
        spec.command = Json{{"control", std::string(to_string(c))}};
        d.connection.controls.push_back(spec);
    }
    d.baseline = Baseline{55.0, 50.0, 50.0, 200.0};
    d.verified = true;
    return d;
}

RoasterProfile simulator_profile() { return RoasterProfile::create(simulator_profile_data()); }

Sample bt_sample(double t, double bt) { return Sample(t).with(Signal::BT, bt).with(Signal::ET, bt + 40.0); }

std::vector<Sample> generated_roast(int total_s, double charge_s)
{
    std::vector<Sample> out;
    const double tp_s = charge_s + 60.0;
    const double end_s = total_s - 5.0;
    for (int i = 0; i <= total_s; ++i) {
        const double t = i;
        double bt;
        if (t <= charge_s) bt = 200.0;
        else if (t <= tp_s) bt = 200.0 - 110.0 * (t - charge_s) / 60.0;
        else if (t <= end_s) bt = 90.0 + 118.0 * std::sqrt((t - tp_s) / (end_s - tp_s));
        else bt = 208.0 - 5.0 * (t - end_s);
        out.push_back(bt_sample(t, bt).with(Signal::HEAT, 60.0).with(Signal::AIR, 40.0));
    }
    return out;
}

} // namespace kt::test
