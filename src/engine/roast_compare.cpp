/*
 * Prepares roasts for side-by-side viewing and works out how one differs from another. make_entry
 * moves a log's times so that CHARGE or first crack falls at zero and attaches the rate of rise,
 * summary and diagnosis. delta then subtracts two such entries, reading both BT curves at the same
 * aligned moments. Both entries must be made with the same alignment, or those moments do not
 * correspond.
 */
#include "engine/roast_compare.h"

#include "engine/ror.h"

#include <algorithm>
#include <cmath>

namespace kt {

std::string_view to_string(CompareAlign a) { return a == CompareAlign::FCS ? "fcs" : "charge"; }

std::optional<CompareAlign> compare_align_from_string(std::string_view word)
{
    if (word == "charge") return CompareAlign::CHARGE;
    if (word == "fcs") return CompareAlign::FCS;
    return std::nullopt;
}

std::optional<double> CompareEntry::bt_at(double t) const
{
    // Only the stretch covered by both vectors is used, so a shorter BT series ends the curve
    // early instead of being read past its end.
    const std::size_t n = std::min(times.size(), bt.size());
    // The negated comparisons also reject a NaN time, which would pass a plain "outside the range"
    // test.
    if (n == 0 || !(t >= times.front()) || !(t <= times[n - 1])) return std::nullopt;
    const auto it = std::lower_bound(times.begin(), times.begin() + std::ptrdiff_t(n), t);
    const std::size_t i = std::size_t(it - times.begin());
    double v;
    if (times[i] == t) {
        v = bt[i];
    } else {
        const double t0 = times[i - 1], t1 = times[i];
        v = bt[i - 1] + (bt[i] - bt[i - 1]) * (t - t0) / (t1 - t0);
    }
    // A NaN at either neighbour carries through the interpolation and becomes an absent value
    // here.
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

std::optional<CompareEntry> make_entry(const QString& name, const RoastLog& log, CompareAlign align)
{
    const std::size_t n = log.sample_count();
    const auto charge = log.charge_index();
    // CHARGE is required even under first-crack alignment, where it does not set the origin.
    if (!charge || *charge < 0 || std::size_t(*charge) >= n) return std::nullopt;
    std::int64_t anchor = *charge;
    if (align == CompareAlign::FCS) {
        const auto fc = log.event_index(RoastEvent::FC_START);
        if (!fc || *fc < 0 || std::size_t(*fc) >= n) return std::nullopt;
        anchor = *fc;
    }
    CompareEntry e;
    e.name = name;
    e.log = log;
    const double origin = log.timex[std::size_t(anchor)];
    e.times.reserve(n);
    for (double t : log.timex) e.times.push_back(t - origin);
    e.bt = log.bt;
    e.ror.assign(n, std::nan(""));
    const auto tp = log.event_index(RoastEvent::TP);
    if (tp && *tp >= 0 && std::size_t(*tp) < n && log.bt.size() == n)
        e.ror = log_bt_ror(log, std::size_t(*tp));
    e.summary = summarize(log);
    e.diagnosis = diagnose_log(log);
    return e;
}

Delta delta(const CompareEntry& entry, const CompareEntry& base)
{
    // Differences are entry minus base, so a positive value means the entry is longer or hotter;
    // one missing side leaves the difference empty.
    auto diff = [](std::optional<double> a, std::optional<double> b) -> std::optional<double> {
        if (!a || !b) return std::nullopt;
        return *a - *b;
    };
    Delta d;
    d.total_s = diff(entry.summary.total_s, base.summary.total_s);
    d.dtr = diff(entry.summary.dtr, base.summary.dtr);
    d.drop_bt = diff(entry.summary.drop_bt, base.summary.drop_bt);
    d.fc_s = diff(entry.summary.fc_s, base.summary.fc_s);
    d.loss_pct = diff(entry.summary.weight_loss_pct, base.summary.weight_loss_pct);
    // Moves the base's since-charge times onto the aligned axis. Under first-crack alignment with
    // the crack 540 s after CHARGE, CHARGE sits at -540, so a dry end at 300 s is looked up at
    // -240 and the crack at 0. Under CHARGE alignment the offset is 0.
    std::optional<double> charge_pos;
    if (const auto c = base.log.charge_index(); c && *c >= 0 && std::size_t(*c) < base.times.size())
        charge_pos = base.times[std::size_t(*c)];
    const std::pair<const char*, std::optional<double>> moments[] = {
        {"마이야르", base.summary.dry_s}, {"1C", base.summary.fc_s}, {"배출", base.summary.total_s}};
    for (const auto& [key, since_charge] : moments) {
        std::optional<double> v;
        if (since_charge && charge_pos) {
            const double t = *since_charge + *charge_pos;
            v = diff(entry.bt_at(t), base.bt_at(t));
        }
        // A moment without a value is still added, so the list keeps its length and order.
        d.bt_at.emplace_back(QString::fromUtf8(key), v);
    }
    return d;
}

} // namespace kt
