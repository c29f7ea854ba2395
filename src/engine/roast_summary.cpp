/*
 * Turns a finished roast log into summary numbers, a one-sentence record, event rows and a CSV
 * table, without changing the log. summarize gathers the numbers and record_sentence words them,
 * adding the diagnosis and any plan adjustment; event_rows and to_csv read the log directly. A
 * value the log cannot give is left out or becomes an empty cell rather than a zero. Durations
 * that depend on the order of events are filled only when events_in_order accepts the log.
 */
#include "engine/roast_summary.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/roast_diagnostics.h"
#include "engine/ror.h"

#include <algorithm>
#include <cmath>

namespace kt {

namespace {

const QString DOT = QStringLiteral(" \u00B7 ");

// The result has one entry per sample. A missing or out-of-range start, or a BT series of another
// length, gives NaN throughout, so callers can index it without a separate check.
std::vector<double> ror_from(const RoastLog& log, std::optional<std::int64_t> start)
{
    const std::size_t n = log.sample_count();
    if (!start || *start < 0 || std::size_t(*start) >= n || log.bt.size() != n) return std::vector<double>(n, std::nan(""));
    return log_bt_ror(log, std::size_t(*start));
}

QString fixed(double v, int decimals) { return qs(py_fixed(v, decimals)); }

// True only if the plan holds an object under "adjust". adjustment_changes relies on this, as it
// fetches that key with at(), which throws when the key is absent.
bool plan_adjusted(const RoastLog& log)
{
    if (!log.plan.is_object()) return false;
    const auto it = log.plan.find("adjust");
    return it != log.plan.end() && it->is_object();
}

} // namespace

// Unset events are skipped and the others must rise strictly. CHARGE 10 and DROP 600 pass;
// FC_START 300 with DROP 300 fails.
bool events_in_order(const RoastLog& log)
{
    std::optional<std::int64_t> last;
    for (RoastEvent e : {RoastEvent::CHARGE, RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::DROP}) {
        const auto idx = log.event_index(e);
        if (!idx) continue;
        if (last && *idx <= *last) return false;
        last = idx;
    }
    return true;
}

RoastSummary summarize(const RoastLog& log)
{
    RoastSummary s;
    const bool ok = events_in_order(log);
    // Total, development and DTR are differences between events, so they mean nothing if the order
    // is broken. The readings at single events below are still filled in.
    if (ok) {
        s.total_s = log.total_time();
        s.development_s = log.development_time();
        s.dtr = log.dtr();
    }
    s.drop_bt = log.event_bt(RoastEvent::DROP);
    s.tp_s = log.event_time(RoastEvent::TP);
    s.tp_bt = log.event_bt(RoastEvent::TP);
    s.fc_s = log.event_time(RoastEvent::FC_START);
    s.fc_bt = log.event_bt(RoastEvent::FC_START);
    s.dry_s = log.event_time(RoastEvent::DRY_END);
    s.dry_bt = log.event_bt(RoastEvent::DRY_END);
    s.weight_in_g = log.weight_in_g;
    s.weight_out_g = log.weight_out_g;
    s.weight_loss_pct = log.weight_loss_pct();
    s.agtron = log.agtron;
    s.agtron_ground = log.agtron_ground;
    // The slope series starts at TP, or at CHARGE if TP is missing, or else at the first sample.
    // The value is taken at the FC_START sample and stays empty when it is not finite there.
    if (const auto fc = log.event_index(RoastEvent::FC_START)) {
        std::optional<std::int64_t> start = log.event_index(RoastEvent::TP);
        if (!start) start = log.charge_index();
        if (!start) start = 0;
        const auto ror = ror_from(log, start);
        if (*fc >= 0 && std::size_t(*fc) < ror.size() && std::isfinite(ror[std::size_t(*fc)]))
            s.fc_ror = ror[std::size_t(*fc)];
    }
    if (ok) {
        s.phases.drying_s = s.dry_s;
        // With DRY_END at 280 s and FC_START at 480 s this gives 200 s.
        if (s.fc_s && s.dry_s) s.phases.maillard_s = *s.fc_s - *s.dry_s;
        s.phases.development_s = s.development_s;
        s.phases.dtr = s.dtr;
    }
    s.events_ok = ok;
    return s;
}

namespace {

// A number of the plan block as the log writer stores it; anything else (text, boolean, non-finite,
// from a hand-edited or foreign file) is passed over.
std::optional<double> plan_number(const Json& v)
{
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// Lists the adjusted settings in the order of the table below, then the schedule. Entries that are
// missing or not finite numbers are passed over.
QString adjustment_changes(const Json& plan)
{
    const Json& adjust = plan.at("adjust");
    QStringList pieces;
    const std::pair<const char*, const char*> scalars[] = {
        {"charge_temp", "투입 {temperature:.0f}°C"}, {"drop_bt", "배출 {temperature:.0f}°C"},
        {"maillard_bt", "마이야르 {temperature:g}°C"}, {"fc_bt", "1차팝 {temperature:g}°C"}, {"dtr", "DTR {percent:g}%"}};
    for (const auto& [key, tmpl] : scalars) {
        const auto it = adjust.find(key);
        if (it == adjust.end()) continue;
        const auto v = plan_number(*it);
        if (!v) continue;
        // The argument name has to match the placeholder in the template, and the DTR template is
        // the one that uses percent.
        const char* name = std::string_view(key) == "dtr" ? "percent" : "temperature";
        pieces << _(QString::fromUtf8(tmpl), {{name, *v}});
    }
    auto is_list = [&](const char* k) {
        const auto it = adjust.find(k);
        return it != adjust.end() && it->is_array();
    };
    // Either list marks the schedule as changed, but the step count and temperatures come from the
    // effective schedule, meaning the steps as they stand after the adjustment. If that is absent
    // the count is 0.
    if (is_list("schedule") || is_list("schedule_order")) {
        const Json* rows = nullptr;
        if (const auto eff = plan.find("effective"); eff != plan.end() && eff->is_object())
            if (const auto sch = eff->find("schedule"); sch != eff->end() && sch->is_array()) rows = &*sch;
        pieces << _n(QStringLiteral("단계 1개"), QStringLiteral("단계 {count}개"), rows ? std::int64_t(rows->size()) : std::int64_t(0));
        QStringList temps;
        if (rows)
            for (const Json& row : *rows) {
                if (!row.is_object()) continue;
                const auto trig = row.find("trigger");
                // Only steps triggered by BT contribute a temperature. Steps at 150 and 190.0 with
                // a step of another trigger between them read as 150/190.
                if (trig == row.end() || !trig->is_string() || trig->get_ref<const std::string&>() != "bt") continue;
                const auto bt = row.find("bt_c");
                if (bt == row.end()) continue;
                if (bt->is_number_integer()) temps << qs(format_value(FmtValue(bt->get<std::int64_t>()), ""));
                else if (const auto v = plan_number(*bt)) temps << fixed(*v, 0);
            }
        if (!temps.isEmpty()) pieces << _(QStringLiteral("BT {temperatures}°C"), {{"temperatures", temps.join('/')}});
        if (is_list("schedule_order")) pieces << _(QStringLiteral("표 순서 조정"));
    }
    // The adjustment may hold nothing this function can word; a general term then says that one
    // exists.
    return pieces.isEmpty() ? _(QStringLiteral("있음")) : pieces.join(DOT);
}

} // namespace

// The sentence is a head with name and load, then the comma-separated facts that are known. The
// diagnosis part is added in either case, so the list after the head is never empty.
QString record_sentence(const RoastLog& log, const QString& roaster_label, std::optional<double> max_load_g)
{
    const RoastSummary s = summarize(log);
    QString name = roaster_label;
    if (name.isEmpty()) name = log.roaster_name;
    if (name.isEmpty()) name = _(QStringLiteral("로스터기"));
    QString load = _(QStringLiteral("투입 {weight:,.0f} g"), {{"weight", s.weight_in_g}});
    // The test for zero protects the division. A load of 800 g against a maximum of 1000 g adds
    // (80%).
    if (max_load_g && *max_load_g != 0.0 && std::isfinite(*max_load_g))
        load += _(QStringLiteral("({percent:.0f}%)"), {{"percent", s.weight_in_g / *max_load_g * 100.0}});
    const QString head = _(QStringLiteral("{name} \u00B7 {load}"), {{"name", name}, {"load", load}});

    QStringList d;
    if (s.development_s) d << _(QStringLiteral("FC 시작 후 {seconds:.0f}초"), {{"seconds", *s.development_s}});
    if (s.total_s) d << _(QStringLiteral("총 {time}"), {{"time", mmss(s.total_s)}});
    if (s.drop_bt) d << _(QStringLiteral("배출 {temperature:.0f}°C"), {{"temperature", *s.drop_bt}});
    if (s.weight_loss_pct) d << _(QStringLiteral("중량손실 {percent:.1f}%"), {{"percent", *s.weight_loss_pct}});
    if (s.agtron || s.agtron_ground)
        d << _(QStringLiteral("Agtron {values}"), {{"values", agtron_text(s.agtron, s.agtron_ground)}});
    if (s.dtr) d << _(QStringLiteral("DTR {percent:.1f}%(1C 시작)"), {{"percent", *s.dtr}});
    // This is the time of DRY_END, when the Maillard phase begins, and not the length of that
    // phase, which summarize keeps in phases.maillard_s.
    if (s.dry_s) d << _(QStringLiteral("마이야르 {time}"), {{"time", mmss(s.dry_s)}});
    if (s.tp_s && s.tp_bt)
        d << _(QStringLiteral("TP {time} \u00B7 {temperature:.0f}°C"), {{"time", mmss(s.tp_s)}, {"temperature", *s.tp_bt}});
    const DiagnosisResult diag = diagnose_log(log);
    if (diag.clean()) {
        d << _(QStringLiteral("진단 이상 없음"));
    } else {
        QStringList labels;
        for (const Diagnosis& f : diag.findings) labels << finding_label_for_display(f.kind);
        d << _(QStringLiteral("진단 {findings}"), {{"findings", labels.join(DOT)}});
    }
    if (plan_adjusted(log)) d << _(QStringLiteral("설정 조정: {changes}"), {{"changes", adjustment_changes(log.plan)}});
    return head + DOT + d.join(QStringLiteral(", ")) + QLatin1Char('.');
}

// With neither value the result is a dash, for callers that show a fixed field; record_sentence
// calls it only when at least one is present.
QString agtron_text(std::optional<double> whole, std::optional<double> ground)
{
    QStringList parts;
    if (whole) parts << _(QStringLiteral("홀빈 {value:g}"), {{"value", *whole}});
    if (ground) parts << _(QStringLiteral("분쇄 {value:g}"), {{"value", *ground}});
    if (parts.isEmpty()) return QStringLiteral("\u2014");
    return parts.join(DOT);
}

// One row per event in order of sample index, leaving out events for which the log gives no time.
// The BT is added when there is one, followed by a mark on automatic events; DRY_END has its own
// wording as an estimate.
std::vector<std::pair<QString, QString>> event_rows(const RoastLog& log)
{
    std::vector<std::pair<std::int64_t, RoastEvent>> order;
    for (const auto& [e, idx] : log.events) order.emplace_back(idx, e);
    // Map order is the fixed event order, so a stable sort by index keeps it for equal indices.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<QString, QString>> rows;
    for (const auto& [idx, e] : order) {
        const auto t = log.event_time(e);
        if (!t) continue;
        QString value = mmss(t);
        if (const auto bt = log.event_bt(e)) {
            value += DOT + fixed(*bt, 0) + QStringLiteral("°");
            if (log.auto_events.count(e))
                value += DOT + (e == RoastEvent::DRY_END ? _("자동 추정") : _("자동"));
        }
        rows.emplace_back(event_label_ko(e), value);
    }
    return rows;
}

namespace {

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// a,b"c becomes "a,b""c".
QString csv_field(const QString& f)
{
    if (!f.contains(QLatin1Char(',')) && !f.contains(QLatin1Char('"')) && !f.contains(QLatin1Char('\n')) &&
        !f.contains(QLatin1Char('\r')))
        return f;
    QString q = f;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// A null series, one too short for this sample or a value that is not finite gives an empty cell,
// so the row keeps its number of columns.
QString num_field(const std::vector<double>* series, std::size_t i, int decimals)
{
    if (!series || i >= series->size()) return {};
    const double v = (*series)[i];
    if (!std::isfinite(v)) return {};
    return fixed(v, decimals);
}

} // namespace

// Writes the header and then one row per sample. Header and rows list their columns separately,
// including the three extra ones for a CEROFFEE log, so a column has to be added to both at the
// same position.
QString to_csv(const RoastLog& log)
{
    const std::size_t n = log.sample_count();
    // The column begins at TP and is empty throughout in a log without one.
    const auto ror = ror_from(log, log.event_index(RoastEvent::TP));
    double origin = 0.0;
    // Time zero is CHARGE, so earlier rows are negative: with CHARGE at 60.0 s, the sample at 45.0
    // s is written as -15.0. Without a usable CHARGE the first sample is zero.
    if (const auto c = log.charge_index(); c && *c >= 0 && std::size_t(*c) < n) origin = log.timex[std::size_t(*c)];
    else if (n > 0) origin = log.timex[0];
    const bool ceroffee = log.is_ceroffee();
    const QString adjusted = plan_adjusted(log) ? QStringLiteral("yes") : QStringLiteral("no");

    QStringList header{QStringLiteral("time_s"), QStringLiteral("BT"), QStringLiteral("ET"), QStringLiteral("drum_temp"),
                       // The control labels are the only words of the header: in the interface's language.
                       QStringLiteral("RoR"), _(control_label_ko(Control::HEAT)), _(control_label_ko(Control::AIR)),
                       _(control_label_ko(Control::DRUM)), QStringLiteral("event"), QStringLiteral("plan_adjusted")};
    std::optional<std::vector<double>> heat_out;
    if (ceroffee) {
        header << QStringLiteral("HEAT_OUT_pct") << QStringLiteral("POWER_W_estimated") << QStringLiteral("CURRENT_A_estimated");
        heat_out = log.actual_heat_curve();
    }

    std::vector<ControlChange> changes = log.controls;
    // The loop below walks this list once, so it must be sorted by index. The stable sort keeps
    // changes on the same sample in log order, and the last of them wins.
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    const Control ctl[3] = {Control::HEAT, Control::AIR, Control::DRUM};
    std::optional<double> current[3];
    std::size_t next_change = 0;

    // Several events can share a sample; their labels are joined with a slash in the one event
    // cell.
    std::vector<QStringList> labels(n);
    for (const auto& [e, idx] : log.events)
        if (idx >= 0 && std::size_t(idx) < n) labels[std::size_t(idx)] << _(event_label_ko(e));

    QString out;
    out.reserve(qsizetype(n) * 48 + 128);
    auto row = [&](const QStringList& fields) {
        QStringList q;
        q.reserve(fields.size());
        for (const QString& f : fields) q << csv_field(f);
        out += q.join(QLatin1Char(',')) + QLatin1Char('\n');
    };
    row(header);
    const std::vector<double>* drum = log.drum_temp ? &*log.drum_temp : nullptr;
    const std::vector<double>* power = log.extra_curves.find("POWER_W");
    const std::vector<double>* current_a = log.extra_curves.find("CURRENT_A");
    for (std::size_t i = 0; i < n; ++i) {
        // Applies the changes due by this sample and carries each setting forward. With HEAT 60 at
        // index 0 and 40 at index 30, rows 0 to 29 show 60 and row 30 onwards 40. A control's
        // cells stay empty until its first change.
        while (next_change < changes.size() && changes[next_change].index <= std::int64_t(i)) {
            const ControlChange& c = changes[next_change++];
            for (int k = 0; k < 3; ++k)
                if (c.control == ctl[k]) current[k] = c.value;
        }
        const double t = log.timex[i] - origin;
        QStringList f;
        f << (std::isfinite(t) ? fixed(t, 1) : QString()) << num_field(&log.bt, i, 1) << num_field(&log.et, i, 1)
          << num_field(drum, i, 1) << num_field(&ror, i, 1);
        for (int k = 0; k < 3; ++k) f << (current[k] && std::isfinite(*current[k]) ? fixed(*current[k], 0) : QString());
        f << labels[i].join(QLatin1Char('/')) << adjusted;
        if (ceroffee) {
            f << num_field(heat_out ? &*heat_out : nullptr, i, 0) << num_field(power, i, 0) << num_field(current_a, i, 1);
        }
        row(f);
    }
    return out;
}

QByteArray csv_file_bytes(const RoastLog& log)
{
    // The three leading bytes are the UTF-8 byte order mark, which lets spreadsheet programs
    // recognise the encoding of the Korean words. to_csv itself returns the text without it.
    return QByteArray("\xEF\xBB\xBF") + to_csv(log).toUtf8();
}

} // namespace kt
