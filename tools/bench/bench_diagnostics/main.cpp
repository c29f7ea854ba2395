// The operate screen's live diagnostics on an hour-long roast: diagnose_curve on the trailing RoR every
// fifth sample between CHARGE and DROP, and the reference BT every sample. Figures only.

#include "engine/reference_curve.h"
#include "engine/roast_diagnostics.h"
#include "engine/ror.h"
#include "catalog/startup_hooks.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Replays a synthetic roast one sample at a time and times two calls on it. One curve formula
// feeds both the stored reference, which lies 0.5 higher, and the live readings, so the two stay
// close throughout. The loop in main appends to the time, BT, ET and RoR lists in step, then looks
// up the reference and, on every fifth sample, hands the whole history so far to diagnose_curve.
// The printed findings and checksum put the results of the timed calls to use.
double bt_at(double t) { return t < 60.0 ? 200.0 - 110.0 * t / 60.0 : 90.0 + 130.0 * std::sqrt((t - 60.0) / 3540.0); }

kt::RoastLog reference(int n)
{
    // Event positions are sample indexes that equal seconds here: with n = 3600 first crack is
    // 2700 and DROP 3598. The minimum of 100 samples in main keeps TP at 60 ahead of first crack
    // at 75.
    kt::RoastLog log;
    for (int i = 0; i < n; ++i) {
        log.timex.push_back(i);
        log.bt.push_back(bt_at(i) + 0.5);
        log.et.push_back(bt_at(i) + 40.0);
    }
    log.events = {{kt::RoastEvent::CHARGE, 0}, {kt::RoastEvent::TP, 60}, {kt::RoastEvent::FC_START, n * 3 / 4},
                  {kt::RoastEvent::DROP, n - 2}};
    return log;
}

} // namespace

int main(int argc, char** argv)
{
    int n = 3600;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::puts("usage: bench_diagnostics [--samples N]\nTimes live curve diagnostics and reference look-ups over one roast.");
            return 0;
        }
        if (a == "--samples" && i + 1 < argc) {
            // Text without leading digits becomes 0 here, which the range check refuses.
            n = std::atoi(argv[++i]);
            if (n < 100 || n > 1000000) {
                std::fputs("bench_diagnostics: --samples must be 100..1000000\n", stderr);
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "bench_diagnostics: unknown argument %s\n", a.c_str());
        return 2;
    }
    kt::install_startup_hooks();
    const kt::ReferenceCurve ref(reference(n));
    std::vector<double> times, bt, et, ror;
    times.reserve(std::size_t(n));
    double diag_ms = 0.0, ref_ms = 0.0;
    std::size_t findings = 0, calls = 0;
    double sum = 0.0;
    const auto start = Clock::now();
    // The dip below hangs on this index. With n = 3600 it starts at 2681 with 0.05, reaches 1.0 at
    // 2700 and 2.95 at 2739, and is gone at 2740.
    const int fc = n * 3 / 4;
    for (int i = 0; i < n; ++i) {
        const double t = i;
        times.push_back(t);
        // A dip around first crack so the crash search has work to do.
        bt.push_back(bt_at(t) - (i > fc - 20 && i < fc + 40 ? 0.05 * (i - fc + 20) : 0.0));
        et.push_back(bt.back() + 35.0);
        // Runs outside both timers, so its cost shows only in the loop total.
        ror.push_back(kt::trailing_ror(times, bt));
        auto t0 = Clock::now();
        if (const auto v = ref.bt_at(t)) sum += *v;
        ref_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (i % 5 == 0) {
            t0 = Clock::now();
            // First crack is passed only once the replay has reached it, as a live roast could not
            // know it earlier.
            const auto found = kt::diagnose_curve(times, ror, i >= fc ? std::optional<double>(fc) : std::nullopt,
                                                  std::nullopt, 60.0, nullptr, &bt, &et);
            diag_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            findings += found.size();
            ++calls;
        }
    }
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    fmt::print("{} samples: diagnose_curve x{} {:.1f} ms, bt_at x{} {:.2f} ms, diagnostics total {:.1f} ms "
               "(loop with trailing RoR {:.1f} ms; findings {}, checksum {:.0f})\n",
               n, calls, diag_ms, n, ref_ms, diag_ms + ref_ms, total, findings, sum);
    return 0;
}
