// Cost of one recorded sample at the start and at the end of long roasts: the per-sample path must be
// flat (trailing rate of rise over an index range, traits read once per session).

#include "engine/roast_session.h"
#include "catalog/startup_hooks.h"
#include "tool_cli.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

// Builds one sample per second: BT holds 200 until 30 s, falls linearly to 90 at 90 s, climbs as a
// square root to 208, then drops 5 a second over the last samples. The climb stretches with the
// length: for 600 samples it ends at 594 s, and at 216 s it is halfway, at 149.
std::vector<kt::Sample> roast(int samples)
{
    std::vector<kt::Sample> out;
    const double charge = 30.0, tp = 90.0, end = samples - 6.0;
    for (int i = 0; i < samples; ++i) {
        const double t = i;
        double bt;
        if (t <= charge) bt = 200.0;
        else if (t <= tp) bt = 200.0 - 110.0 * (t - charge) / (tp - charge);
        else if (t <= end) bt = 90.0 + 118.0 * std::sqrt((t - tp) / (end - tp));
        else bt = 208.0 - 5.0 * (t - end);
        bt += (i % 2 ? 0.2 : -0.2);   // a little noise, as a probe gives
        out.push_back(kt::Sample(t).with(kt::Signal::BT, bt).with(kt::Signal::ET, bt + 40.0)
                          .with(kt::Signal::HEAT, 60.0).with(kt::Signal::AIR, 40.0));
    }
    return out;
}

struct Result {
    double first_us = 0.0;
    double last_us = 0.0;
    bool dropped = false;
};

// Each round feeds the same input to a fresh session. The two minima are kept independently, so
// they may come from different rounds, while dropped reflects the last round.
Result run(int samples, int rounds)
{
    const std::vector<kt::Sample> input = roast(samples);
    Result best{1e30, 1e30, false};
    for (int r = 0; r < rounds; ++r) {
        kt::RoastSession s;
        s.start();
        double first = 0.0, last = 0.0;
        for (int i = 0; i < samples; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            // Only add_sample sits between the clock reads; the summing and the CHARGE mark stay
            // outside the timing.
            s.add_sample(input[std::size_t(i)]);
            const auto t1 = std::chrono::steady_clock::now();
            const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            // At 600 samples the windows are 0 to 499 and 100 to 599, sharing 400 samples, which
            // pulls that ratio towards 1. Fewer than 500 samples would not fill a window, though
            // the divisor is fixed at 500.
            if (i < 500) first += us;
            if (i >= samples - 500) last += us;
            if (i == 30) (void)s.mark(kt::RoastEvent::CHARGE);   // a fresh session always takes CHARGE
        }
        best.first_us = std::min(best.first_us, first / 500.0);
        best.last_us = std::min(best.last_us, last / 500.0);
        best.dropped = s.has_event(kt::RoastEvent::DROP);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    kt::tool::plain_arguments(argc, argv,
                              "usage: bench_session\n"
                              "  Times one recorded sample at the start and at the end of roasts of 600 to 7,200 samples.\n");
    kt::install_startup_hooks();
    fmt::print("{:>8} {:>14} {:>14} {:>10} {:>6}\n", "samples", "first 500 us", "last 500 us", "last/first", "drop");
    for (int n : {600, 1200, 3600, 7200}) {
        const Result r = run(n, 5);
        // A last/first ratio near 1 means the cost does not grow with the samples already
        // recorded.
        fmt::print("{:>8} {:>14.3f} {:>14.3f} {:>10.2f} {:>6}\n", n, r.first_us, r.last_us, r.last_us / r.first_us,
                   r.dropped ? "yes" : "no");
    }
    return 0;
}
