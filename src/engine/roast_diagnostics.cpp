/*
 * Searches a roast's curves for rate-of-rise crashes, flicks and stalls and for ET running below
 * BT, and compares the result with the planned targets. diagnose_log puts a log on a since-CHARGE
 * axis, calls diagnose_curve for the curve findings and then adds the target ones. diagnose_curve
 * first cuts the rate of rise into gap-free segments, so that no window or run bridges missing
 * data. Findings carry Korean source text, which is translated when shown. deviation_alert stands
 * apart and judges a single live value.
 */
#include "engine/roast_diagnostics.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "core/strformat.h"
#include "engine/ror.h"

#include <cmath>
#include <deque>
#include <stdexcept>

namespace kt {

namespace {

// Ties each finding to its stored word, its untranslated label and its level; the warn and info
// counts compare that level as text.
struct Meta {
    Finding f;
    const char* word;
    const char* label;
    const char* level;
};
// Rows must stay in the order of the Finding enum, because the lookups use the enum value as the
// index. A new finding needs its row at the matching position.
constexpr std::array<Meta, 8> META = {{
    {Finding::CRASH, "crash", "RoR 크래시", "warn"},
    {Finding::FLICK, "flick", "RoR 플릭", "warn"},
    {Finding::STALL, "stall", "RoR 정체", "warn"},
    {Finding::DEV_STALL, "dev_stall", "디벨롭 정체", "warn"},
    {Finding::ET_BELOW_BT, "et_below_bt", "ET가 BT보다 낮음", "info"},
    {Finding::TARGET_DTR, "target_dtr", "DTR 목표 차이", "info"},
    {Finding::TARGET_DROP, "target_drop", "배출 온도 목표 차이", "info"},
    {Finding::DEVIATION, "deviation", "기준 대비 편차", "warn"},
}};

const DiagnosisParams DEFAULTS{};

QString fx(double v, int d) { return qs(py_fixed(v, d)); }
QString duration(double s) { return mmss(std::max(0.0, s)); }
// Puts an explicit sign on differences, with the typographic minus U+2212 in place of the hyphen:
// -2.5 with one decimal becomes "−2.5".
QString signed_fx(double v, int d) { return v >= 0.0 ? QStringLiteral("+") + fx(v, d) : QStringLiteral("\u2212") + fx(-v, d); }
bool finite(std::optional<double> v) { return v && std::isfinite(*v); }

struct Point {
    double t;
    double r;
};
using Segment = std::vector<Point>;

// Splits the curve into runs of finite points with strictly increasing times, none later than end.
// Callers can then scan a segment without checking for gaps.
std::vector<Segment> segments(std::span<const double> times, std::span<const double> ror, double end)
{
    std::vector<Segment> out;
    Segment cur;
    auto close = [&] {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
    };
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i], r = ror[i];
        if (!std::isfinite(t) || !std::isfinite(r) || t > end) {
            close();
            continue;
        }
        // A time that repeats, goes back or jumps by more than MAX_SAMPLE_GAP_S ends the segment,
        // and the current point starts the next one.
        if (!cur.empty() && (t <= cur.back().t || t - cur.back().t > MAX_SAMPLE_GAP_S)) close();
        cur.push_back({t, r});
    }
    close();
    return out;
}

// The earliest crash found so far: the trigger is the sample where the fall reached its threshold,
// and the peak is the higher sample it fell from.
struct Candidate {
    double trigger_t, peak_t, fall, window;
    std::size_t segment, trigger;   // trigger index within the segment's tail points
};

// A stretch of low values: at is the moment it became long enough, not where it ends, and min
// covers only the samples up to then.
struct Run {
    double start, at, min;
};

// Returns the first stretch within one segment that stays below threshold for at least min_len
// seconds, looking at times from "from" up to but not including "to". A negative min_len turns the
// search off, and an empty or NaN range finds nothing.
std::optional<Run> low_run(const std::vector<Segment>& segs, double from, double to, double threshold, double min_len)
{
    if (min_len < 0.0 || !(from < to)) return std::nullopt;
    for (const Segment& s : segs) {
        std::optional<Run> run;
        for (const Point& p : s) {
            // One sample at or above the threshold restarts the count. With a 30 s minimum, low
            // samples at 200 to 220 s, a normal one at 225 s and low ones from 230 s are reported
            // at 260 s at the earliest.
            if (p.t < from || p.t >= to || p.r >= threshold) {
                run.reset();
                continue;
            }
            if (!run) run = Run{p.t, p.t, p.r};
            else run->min = std::min(run->min, p.r);
            if (p.t - run->start >= min_len) return Run{run->start, p.t, run->min};
        }
    }
    return std::nullopt;
}

} // namespace

std::string_view to_string(Finding f) { return META[std::size_t(f)].word; }
std::optional<Finding> finding_from_string(std::string_view word)
{
    for (const Meta& m : META)
        if (word == m.word) return m.f;
    return std::nullopt;
}
QString finding_label(Finding f) { return QString::fromUtf8(META[std::size_t(f)].label); }
std::string_view finding_level(Finding f) { return META[std::size_t(f)].level; }

bool DiagnosisResult::has(Finding kind) const
{
    for (const Diagnosis& d : findings)
        if (d.kind == kind) return true;
    return false;
}
int DiagnosisResult::warn_count() const
{
    int n = 0;
    for (const Diagnosis& d : findings) n += finding_level(d.kind) == "warn";
    return n;
}
int DiagnosisResult::info_count() const
{
    int n = 0;
    for (const Diagnosis& d : findings) n += finding_level(d.kind) == "info";
    return n;
}
QString DiagnosisResult::summary() const
{
    // If part of the curve could not be examined, the reason is always part of the summary, so a
    // roast without findings is not presented as free of crashes.
    const QString unexamined =
        not_examined.isEmpty() ? QString() : _(QStringLiteral("곡선 미검사 \u00B7 {reason}"), {{"reason", _(not_examined)}});
    if (clean()) return unexamined.isEmpty() ? _(QStringLiteral("CLEAN \u00B7 크래시/플릭 없음")) : unexamined;
    QStringList labels;
    // Info findings alone are reduced to a count. As soon as there is one warning, the labels of
    // all findings are listed, info ones included, each label once.
    if (warn_count() == 0) {
        labels << _(QStringLiteral("주의 ") + qs(format_value(FmtValue(info_count()), "")) + QStringLiteral("개"));
    } else {
        for (const Diagnosis& d : findings) {
            const QString l = finding_label_for_display(d.kind);
            if (!labels.contains(l)) labels << l;
        }
    }
    if (!unexamined.isEmpty()) labels << unexamined;
    return labels.join(QStringLiteral(" \u00B7 "));
}

std::vector<Diagnosis> diagnose_curve(std::span<const double> times, std::span<const double> ror,
                                      std::optional<double> fc_time, std::optional<double> drop_time,
                                      std::optional<double> tp_time, const DiagnosisParams* params,
                                      const std::vector<double>* bt, const std::vector<double>* et)
{
    // The loops below index all series with the same i, so unequal lengths are refused here.
    if (times.size() != ror.size()) throw std::invalid_argument("times와 ror의 길이가 같아야 합니다");
    if ((bt && bt->size() != times.size()) || (et && et->size() != times.size()))
        throw std::invalid_argument("온도 곡선과 times의 길이가 같아야 합니다");
    const DiagnosisParams& p = params ? *params : DEFAULTS;

    // The examined curve ends at DROP or, without one, at the last finite time; it stays 0 if
    // there is no such time.
    double end = 0.0;
    if (finite(drop_time)) end = *drop_time;
    else
        for (std::size_t i = times.size(); i-- > 0;)
            if (std::isfinite(times[i])) {
                end = times[i];
                break;
            }
    const auto segs = segments(times, ror, end);
    std::vector<Diagnosis> out;

    // Crash and flick are looked for only when first crack is known.
    if (finite(fc_time)) {
        // Keeps the points from 30 s before first crack onward, so a fall that starts shortly
        // before the crack still has its peak in view. With the crack at 540 s, points from 510 s
        // count.
        std::vector<Segment> tails;
        for (const Segment& s : segs) {
            Segment tail;
            for (const Point& pt : s)
                if (pt.t >= *fc_time - 30.0) tail.push_back(pt);
            tails.push_back(std::move(tail));
        }
        std::optional<Candidate> crash;
        // Two window and drop pairs are tried on each segment, and whichever reaches its drop
        // first in time supplies the crash. On a tie the one tried earlier stays.
        const std::pair<double, double> pairs[2] = {{p.crash_window_s, p.crash_drop}, {p.crash_window_60s, p.crash_drop_60s}};
        for (std::size_t si = 0; si < tails.size(); ++si) {
            const Segment& s = tails[si];
            for (const auto& [window, threshold] : pairs) {
                if (!(window > 0.0)) continue;
                // Sliding maximum; an equal later value never displaces the earlier peak.
                std::deque<std::size_t> peaks;
                // The deque holds indices whose values never rise from front to back, so its front
                // is the highest point within the window. It cannot run empty, because the current
                // sample has just been added and is inside its own window.
                for (std::size_t j = 0; j < s.size(); ++j) {
                    while (!peaks.empty() && s[peaks.back()].r < s[j].r) peaks.pop_back();
                    peaks.push_back(j);
                    while (s[peaks.front()].t < s[j].t - window) peaks.pop_front();
                    const Point& peak = s[peaks.front()];
                    // For example, 10 °C/min at 520 s and 4 at 545 s is a fall of 6 within a 30 s
                    // window, which triggers when the threshold is 6 or less.
                    if (peak.r - s[j].r >= threshold) {
                        if (!crash || s[j].t < crash->trigger_t)
                            crash = Candidate{s[j].t, peak.t, peak.r - s[j].r, window, si, j};
                        // Later falls in this segment could not be earlier for this pair, so the
                        // scan moves on.
                        break;
                    }
                }
            }
        }
        // At most one crash is reported, and a flick is only judged as the rebound after it.
        if (crash) {
            out.push_back({Finding::CRASH, crash->peak_t, crash->fall,
                           mmss(crash->peak_t) + QStringLiteral("부터 ") + fx(crash->window, 0) +
                               QStringLiteral("초 안에 RoR이 ") + fx(crash->fall, 1) + QStringLiteral(" °C/분 급락")});
            const Segment& s = tails[crash->segment];
            // Finds the lowest point from the trigger to the end of the segment, then the highest
            // point after it. A low of 4 followed by a high of 9 is a rebound of 5. If the low is
            // the last point there is no high and no flick.
            std::size_t low = crash->trigger;
            for (std::size_t j = crash->trigger; j < s.size(); ++j)
                if (s[j].r < s[low].r) low = j;
            std::optional<double> high;
            for (std::size_t j = low + 1; j < s.size(); ++j)
                if (!high || s[j].r > *high) high = s[j].r;
            if (high && *high - s[low].r >= p.flick_rise)
                out.push_back({Finding::FLICK, s[low].t, *high - s[low].r,
                               mmss(s[low].t) + QStringLiteral(" 이후 RoR이 ") + fx(*high - s[low].r, 1) +
                                   QStringLiteral(" °C/분 다시 상승")});
        }
    }

    if (finite(tp_time)) {
        // The first 20 s after TP are left out of the stall search. It stops just before first
        // crack, so the crack sample belongs to the development search below, which uses its own
        // minimum length.
        const double to = finite(fc_time) ? *fc_time : end;
        if (std::isfinite(to))
            if (const auto run = low_run(segs, *tp_time + 20.0, to, p.stall_ror, p.stall_s))
                out.push_back({Finding::STALL, run->start, run->min,
                               mmss(run->start) + QStringLiteral("부터 RoR이 ") + fx(p.stall_ror, 0) +
                                   QStringLiteral(" °C/분 아래로 정체")});
        if (finite(fc_time) && std::isfinite(end))
            if (const auto run = low_run(segs, *fc_time, end, p.stall_ror, p.dev_stall_s))
                out.push_back({Finding::DEV_STALL, run->start, run->min,
                               mmss(run->start) + QStringLiteral("부터 ") + duration(run->at - run->start) +
                                   QStringLiteral(" 동안 RoR ") + fx(run->min, 1) + QStringLiteral(" °C/분 이하")});
    }

    if (bt && et && finite(tp_time)) {
        double stop = end;
        if (finite(drop_time) && *drop_time < stop) stop = *drop_time;
        // Plain flags, not a closing lambda: this loop runs over every sample of every log shown.
        // The first walk finds a run that reaches the threshold; the second follows that run to
        // its end, so the finding gives the span found, from its first to its last sample.
        double prev = 0.0, start = 0.0, largest = 0.0, last = 0.0;
        // have_prev says that prev holds the directly preceding usable sample, open that a run is
        // in progress. A missing value clears both, so the sample after it is not compared with a
        // time from before the gap.
        bool have_prev = false, open = false, reached = false;
        const double tp = *tp_time;
        const std::size_t n = times.size();
        const double* bs = bt->data();
        const double* es = et->data();
        std::size_t i = 0;
        for (; i < n; ++i) {
            const double t = times[i], b = bs[i], e = es[i];
            if (!(std::isfinite(t) && std::isfinite(b) && std::isfinite(e) && t <= stop)) {
                open = have_prev = false;
                continue;
            }
            // A gap ends the run but does not discard the current sample, which may start a new
            // run further down.
            if (have_prev && (t <= prev || t - prev > MAX_SAMPLE_GAP_S)) open = false;
            prev = t;
            have_prev = true;
            // Samples at TP or earlier, and at the stop time itself, do not count; ET equal to BT
            // ends the run as well.
            if (t <= tp || t >= stop || !(b - e > 0.0)) {
                open = false;
                continue;
            }
            if (!open) {
                open = true;
                start = t;
                largest = b - e;
            } else {
                largest = std::max(largest, b - e);
            }
            if (t - start >= p.et_below_bt_s) {
                reached = true;
                last = t;
                // The break skips the loop's own increment. Without this step the second walk
                // would meet the same sample again, see a time not later than prev and stop at
                // once.
                ++i;
                break;
            }
        }
        // With a 30 s minimum, a run from 200 to 260 s is recognised at 230 s and followed here to
        // 260 s, so the text says 60 s and the largest gap covers the whole span.
        if (reached) {
            for (; i < n; ++i) {
                const double t = times[i], b = bs[i], e = es[i];
                if (!(std::isfinite(t) && std::isfinite(b) && std::isfinite(e) && t <= stop)) break;
                if (t <= prev || t - prev > MAX_SAMPLE_GAP_S || t >= stop || !(b - e > 0.0)) break;
                prev = last = t;
                largest = std::max(largest, b - e);
            }
            out.push_back({Finding::ET_BELOW_BT, start, largest,
                           mmss(start) + QStringLiteral("부터 ET가 BT보다 낮은 상태가 ") + duration(last - start) +
                               QStringLiteral(" 이어짐")});
        }
    }
    return out;
}

namespace {

// Reads a number from the plan's "effective" object. A plan of another shape, a missing key, or a
// value that is not a finite number means no target, and the comparison is then skipped.
std::optional<double> target(const Json& plan, const char* key)
{
    if (!plan.is_object()) return std::nullopt;
    const auto eff = plan.find("effective");
    if (eff == plan.end() || !eff->is_object()) return std::nullopt;
    const auto v = eff->find(key);
    if (v == eff->end() || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

} // namespace

DiagnosisResult diagnose_log(const RoastLog& log, const DiagnosisParams* params)
{
    DiagnosisResult result;
    const auto charge = log.charge_index();
    const std::size_t n = log.sample_count();
    // Without a usable CHARGE there is no time origin, so the target comparisons are skipped along
    // with the curve checks.
    if (!charge || *charge < 0 || std::size_t(*charge) >= n) {
        result.not_examined = QStringLiteral("투입이 없어 곡선을 보지 않았습니다");
        return result;
    }
    const DiagnosisParams& p = params ? *params : DEFAULTS;
    const double origin = log.timex[std::size_t(*charge)];
    std::vector<double> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = log.timex[i] - origin;
    // Time stamped on the target findings: DROP, or the last sample when DROP is missing.
    double end = 0.0;
    if (const auto drop = log.event_time(RoastEvent::DROP)) end = *drop;
    else if (n > 0) end = times.back();

    // Starts as all NaN, which yields no segments, so without a usable TP the rate-of-rise checks
    // find nothing while the target comparisons still run.
    std::vector<double> ror(n, std::nan(""));
    const auto tp = log.event_index(RoastEvent::TP);
    if (tp && *tp >= 0 && std::size_t(*tp) < n && log.bt.size() == n)
        ror = log_bt_ror(log, std::size_t(*tp));
    else result.not_examined = QStringLiteral("TP가 없어 RoR을 보지 않았습니다");
    // BT and ET are handed over only if both match the time axis; diagnose_curve would throw on a
    // shorter or longer series.
    const bool series_ok = log.bt.size() == n && log.et.size() == n;
    result.findings = diagnose_curve(times, ror, log.event_time(RoastEvent::FC_START), log.event_time(RoastEvent::DROP),
                                     log.event_time(RoastEvent::TP), &p, series_ok ? &log.bt : nullptr,
                                     series_ok ? &log.et : nullptr);

    const auto dtr_target = target(log.plan, "dtr");
    const auto drop_target = target(log.plan, "drop_bt");
    // A difference exactly at the tolerance is not reported. An actual 22.5 against a target of 20
    // gives +2.5 and is reported only if the tolerance is below 2.5.
    if (const auto dtr = log.dtr(); dtr_target && dtr && std::fabs(*dtr - *dtr_target) > p.target_dtr_pct) {
        const double diff = *dtr - *dtr_target;
        result.findings.push_back({Finding::TARGET_DTR, end, diff,
                                   QStringLiteral("DTR ") + fx(*dtr, 1) + QStringLiteral("% \u00B7 목표 ") +
                                       qs(py_g(*dtr_target)) + QStringLiteral("% 대비 ") + signed_fx(diff, 1) +
                                       QStringLiteral("%p")});
    }
    if (const auto drop = log.event_bt(RoastEvent::DROP);
        drop_target && drop && std::fabs(*drop - *drop_target) > p.target_drop_c) {
        const double diff = *drop - *drop_target;
        result.findings.push_back({Finding::TARGET_DROP, end, diff,
                                   QStringLiteral("배출 ") + fx(*drop, 0) + QStringLiteral("°C \u00B7 목표 ") +
                                       fx(*drop_target, 0) + QStringLiteral("°C 대비 ") + signed_fx(diff, 0) +
                                       QStringLiteral("°C")});
    }
    return result;
}

// Judges one live deviation; unlike the target checks, a value exactly at the limit already raises
// the alert. The sign picks the word for higher or lower, the text shows the size, and the
// finding's time is a fixed 0.
std::optional<Diagnosis> deviation_alert(std::optional<double> deviation, const DiagnosisParams* params)
{
    const DiagnosisParams& p = params ? *params : DEFAULTS;
    if (!deviation || !std::isfinite(*deviation) || std::fabs(*deviation) < p.deviation_c) return std::nullopt;
    return Diagnosis{Finding::DEVIATION, 0.0, *deviation,
                     QStringLiteral("기준보다 BT가 ") + fx(std::fabs(*deviation), 1) + QStringLiteral(" °C ") +
                         (*deviation > 0.0 ? _(QStringLiteral("높음")) : _(QStringLiteral("낮음")))};
}

QString finding_label_for_display(Finding kind) { return _(finding_label(kind)); }
QString finding_text_for_display(const QString& text) { return _(text); }

} // namespace kt
