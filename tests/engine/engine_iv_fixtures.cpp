#include "engine_iv_fixtures.h"

namespace kt::test {

RoastLog linear_roast(std::optional<double> fc_s, std::optional<double> drop_s, double ror, double length_s)
{
    RoastLog log;
    for (int i = 0; i <= int(length_s); ++i) {
        const double t = i;
        log.timex.push_back(t);
        log.bt.push_back(t <= 60.0 ? 200.0 - 110.0 * t / 60.0 : 90.0 + ror * (t - 60.0) / 60.0);
        log.et.push_back(log.bt.back() + 40.0);
    }
    log.events[RoastEvent::CHARGE] = 0;
    log.events[RoastEvent::TP] = 60;
    if (fc_s) log.events[RoastEvent::FC_START] = std::int64_t(*fc_s);
    if (drop_s) log.events[RoastEvent::DROP] = std::int64_t(*drop_s);
    log.weight_in_g = 1000.0;
    log.weight_out_g = 850.0;
    return log;
}

} // namespace kt::test
