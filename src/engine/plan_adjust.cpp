/*
 * Turns a finished log into settings for a new batch. adjust_from_log first takes the temperatures
 * and DTR, then, for the same machine and a known charge point, sorts the control changes before
 * the drop into a START row and rows keyed by BT. reduce_rows trims those rows before
 * ControlSchedule checks the table. A change that cannot become a row is left out with a warning,
 * and the result goes through drop_unsupported_controls with or without a table.
 */
#include "engine/plan_adjust.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "engine/auto_plan.h"
#include "logfile/roast_log.h"
#include "roasters/roaster_profile.h"

#include <algorithm>
#include <cmath>

namespace kt {

namespace {

constexpr double ROW_MERGE_C = 2.0;
// With the START row these make 12, the most the ControlSchedule constructor accepts before it
// throws.
constexpr std::size_t MAX_BT_ROWS = 11;
constexpr double START_WINDOW_S = 30.0;
constexpr int MIN_ROW_BT = 50;

struct StepRow {
    std::int64_t bt;
    std::array<std::optional<int>, 3> cells;
};

struct Change {
    std::int64_t index;
    int value;
};

// An empty cell in `from` leaves the value in `into` alone, and `into` keeps its own temperature.
void overlay(StepRow& into, const StepRow& from)
{
    for (std::size_t c = 0; c < 3; ++c)
        if (from.cells[c]) into.cells[c] = from.cells[c];
}

std::vector<StepRow> reduce_rows(std::vector<StepRow> rows, std::size_t maximum)
{
    std::stable_sort(rows.begin(), rows.end(), [](const StepRow& a, const StepRow& b) { return a.bt < b.bt; });
    std::vector<StepRow> out;
    for (const StepRow& r : rows) {
        // The distance is measured from the temperature kept, not from the last one merged: 100,
        // 102 and 104 give rows 100 and 104.
        if (!out.empty() && double(r.bt - out.back().bt) <= ROW_MERGE_C) overlay(out.back(), r);
        else out.push_back(r);
    }
    // Joins the closest neighbours, the lowest pair on a tie; the hotter row's set cells win.
    // `maximum` must be at least 1, since a join needs two rows.
    while (out.size() > maximum) {
        std::size_t best = 0;
        for (std::size_t i = 1; i + 1 < out.size(); ++i)
            if (out[i + 1].bt - out[i].bt < out[best + 1].bt - out[best].bt) best = i;
        overlay(out[best], out[best + 1]);
        out.erase(out.begin() + std::ptrdiff_t(best) + 1);
    }
    return out;
}

// The control's changes before the drop index, ordered by index; the last record of an index wins.
std::vector<Change> changes_before(const RoastLog& log, Control c, std::int64_t drop_index)
{
    std::vector<const ControlChange*> records;
    for (const ControlChange& r : log.controls)
        if (r.control == c && r.index >= 0 && r.index < drop_index) records.push_back(&r);
    // Stable, so records sharing an index stay in log order and the last one overwrites the others
    // below.
    std::stable_sort(records.begin(), records.end(),
                     [](const ControlChange* a, const ControlChange* b) { return a->index < b->index; });
    std::vector<Change> out;
    for (const ControlChange* r : records) {
        const int v = int(round_to_int(r->value));
        if (!out.empty() && out.back().index == r->index) out.back().value = v;
        else out.push_back({r->index, v});
    }
    return out;
}

std::optional<double> bt_at(const RoastLog& log, std::int64_t index)
{
    if (index < 0 || std::size_t(index) >= log.bt.size() || !std::isfinite(log.bt[std::size_t(index)]))
        return std::nullopt;
    return log.bt[std::size_t(index)];
}

std::optional<QString> text_of(const Json& v)
{
    if (v.is_string() && !v.get<std::string>().empty()) return QString::fromStdString(v.get<std::string>());
    return std::nullopt;
}

// When both sides carry a machine id it alone decides, even if the names agree; otherwise
// non-empty names are compared through machine_key.
bool same_machine(const RoastLog& log, const RoasterProfile& profile)
{
    const std::optional<QString> profile_id = text_of(profile.data().cloud_machine_id);
    if (log.cloud_machine_id && !log.cloud_machine_id->isEmpty() && profile_id)
        return *log.cloud_machine_id == *profile_id;
    const QString key = machine_key(log.roaster_name);
    return !key.isEmpty() && key == machine_key(profile.name());
}

} // namespace

QString machine_key(const QString& name)
{
    return name.normalized(QString::NormalizationForm_C).simplified().toCaseFolded();
}

std::pair<PlanAdjust, QStringList> adjust_from_log(const RoastLog& log, const RoasterProfile& profile)
{
    QStringList warnings;
    PlanAdjust adjust;
    auto rounded = [](std::optional<double> v) -> std::optional<double> {
        if (!v) return std::nullopt;
        return round_half_even(*v);
    };
    adjust.charge_temp = rounded(log.event_bt(RoastEvent::CHARGE));
    adjust.drop_bt = rounded(log.event_bt(RoastEvent::DROP));
    if (const auto dtr = log.dtr()) adjust.dtr = round_half_even(*dtr, 1);
    adjust.maillard_bt = log.event_bt(RoastEvent::DRY_END);
    adjust.fc_bt = log.event_bt(RoastEvent::FC_START);
    const auto max_bt = std::int64_t(std::floor(profile.traits().real("safety.max_bt_c")));

    const auto charge = log.charge_index();
    if (!same_machine(log, profile)) {
        warnings << _("로스터기가 달라 제어값은 가져오지 않았습니다. 투입 온도·배출 목표·DTR·마이야르·1차팝 온도를 가져왔습니다.");
    } else if (charge) {
        const auto n = std::int64_t(log.sample_count());
        std::int64_t drop = log.event_index(RoastEvent::DROP).value_or(n);
        // Keeps the drop after the charge and no later than the sample count; a log without DROP
        // is used to its end.
        drop = std::min(std::max(drop, *charge + 1), n);
        std::optional<std::int64_t> tp = log.event_index(RoastEvent::TP);
        if (!tp) tp = log.event_index(RoastEvent::FC_START);
        const double charge_time = log.timex[std::size_t(*charge)];

        std::array<std::optional<int>, 3> start{};
        std::array<std::vector<Change>, 3> after;
        for (std::size_t c = 0; c < 3; ++c) {
            for (const Change& ch : changes_before(log, ROAST_CONTROLS[c], drop)) {
                if (ch.index <= *charge) start[c] = ch.value;
                else after[c].push_back(ch);
            }
        }
        std::vector<StepRow> rows;
        for (std::size_t c = 0; c < 3; ++c) {
            const std::string key(to_string(ROAST_CONTROLS[c]));
            for (const Change& ch : after[c]) {
                std::optional<double> bt;
                // BT falls until the turning point, so a temperature read there would be met again
                // on the way up. A change within 30 s of charge joins START; a later one takes the
                // BT at `tp`. With 92 °C there, a change at 20 s goes to START and one at 45 s to
                // row 92.
                if (tp && ch.index < *tp) {
                    if (log.timex[std::size_t(ch.index)] - charge_time <= START_WINDOW_S) {
                        start[c] = ch.value;
                        continue;
                    }
                    bt = bt_at(log, *tp);
                } else {
                    bt = bt_at(log, ch.index);
                }
                if (!bt) {
                    warnings << _("{control} 제어 변경을 BT 단계로 만들 수 없어 생략했습니다.", {{"control", key}});
                    continue;
                }
                const std::int64_t t = round_to_int(*bt);
                // A limit of 230.6 was floored to 230, so 229 is the highest row temperature kept.
                if (t < MIN_ROW_BT || t >= max_bt) {
                    warnings << _("BT {temperature}°C의 {control} 제어 변경은 안전 온도 범위(50–{maximum}°C) 밖이라 생략했습니다.",
                                  {{"temperature", t}, {"control", key}, {"maximum", max_bt - 1}});
                    continue;
                }
                // A change within 2 °C of a row shares it and replaces that control's earlier
                // value: heat 80 at 150 and 70 at 152 leave row 150 with heat 70.
                auto row = std::find_if(rows.begin(), rows.end(),
                                        [t](const StepRow& r) { return std::llabs(r.bt - t) <= 2; });
                if (row == rows.end()) {
                    rows.push_back({t, {}});
                    row = rows.end() - 1;
                }
                row->cells[c] = ch.value;
            }
        }
        std::vector<ControlStep> steps{ControlStep(StepTrigger::START, std::nullopt, start[0], start[1], start[2])};
        for (const StepRow& r : reduce_rows(std::move(rows), MAX_BT_ROWS))
            steps.emplace_back(StepTrigger::BT, r.bt, r.cells[0], r.cells[1], r.cells[2]);
        adjust.schedule = ControlSchedule(std::move(steps));
    }
    return {drop_unsupported_controls(adjust, profile, true, nullptr), warnings};
}

} // namespace kt
