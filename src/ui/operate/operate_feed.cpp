// The alarm tick, the silence actions, the graph feed and hover text, the header and the responsive layout.

#include "ui/operate/operate_screen.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "ui/kit/alarm_sound.h"
#include "ui/kit/control_values.h"
#include "ui/graph/roast_graph.h"
#include "ui/operate/operate_util.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// Stands for "no value" in the series given to the graph, which keeps them the same length as
// their time axis.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Copies samples from up to but not including to, and fills with NaN where the series is shorter
// than the range. The result thus lines up with the times cut from the same range: a series of 8
// values cut from 6 to 10 gives two values and two NaN. An empty or reversed range gives an empty
// vector, and the reserve guards its unsigned subtraction for that case.
std::vector<double> slice(const std::vector<double>& s, std::size_t from, std::size_t to)
{
    std::vector<double> out;
    out.reserve(to > from ? to - from : 0);
    for (std::size_t i = from; i < to; ++i) out.push_back(i < s.size() ? s[i] : NaN);
    return out;
}

double last_or_nan(const std::vector<double>& s) { return s.empty() ? NaN : s.back(); }

} // namespace

// ---------------------------------------------------------------- alarm tick

Json OperateScreen::preheat_context(const RoastOperation& op)
{
    // The operation's identity: one operation per batch, alive as long as its screen.
    return Json::array({"preheat", std::uintptr_t(&op)});
}

// One step of the alarms: runs the safety check, works out which batch is being preheated, feeds
// the preheat alarm and then starts or stops the shared sound. The band is refreshed on each path
// past the shutdown check, since either alarm may have changed what it has to say.
void OperateScreen::_preheat_tick(std::optional<double> time)
{
    if (_shut) return;
    // Minutes of the charge-ready alarm are roast minutes, as the curve counts them.
    const double now = time.value_or(_clock()) * _roast_time_scale();
    // Called before any branch so that the safety check also runs on the early returns; each of
    // them still plays its sound.
    const bool safety_sound = op.safety_tick();
    if (op.ceroffee()) {
        // A CEROFFEE gets no charge-ready alarm: the null context and missing BT tell it that no
        // preheat is being watched. Only a safety alert can sound here.
        preheat_alarm->update(now, std::nullopt, 0.0, nullptr);
        if (safety_sound) alarm_sound->play();
        _refresh_band_for_events();
        refresh_controls();
        return;
    }
    // The context names the preheat being watched and stays null when there is none. Before CHARGE
    // it is this operation with the plan's charge temperature; after DROP it is the next batch,
    // with the target taken from that batch.
    Json context = nullptr;
    double target = op.plan.charge_temp;
    if (op.session.recording() && !op.session.has_event(RoastEvent::CHARGE)) {
        context = preheat_context(op);
    } else if (_post_drop_next && _dropped()) {
        context = Json::array({"next", _post_drop_next->first, _post_drop_next->second});
        target = _post_drop_next->second;
    }
    // After a handoff the alarm is left untouched until this operation has its first update, so it
    // is not fed without live data. The flag then falls for good, or at once if no preheat is
    // being watched.
    if (_alarm_handoff && !op.last_update && !context.is_null()) {
        if (safety_sound) alarm_sound->play();
        _refresh_band_for_events();
        return;
    }
    _alarm_handoff = false;
    // During a connection error no BT is passed on, so a last reading from before the failure
    // cannot count as reaching the target.
    const std::optional<double> bt = _connection_error_message ? std::nullopt : _live_bt();
    const bool sound = preheat_alarm->update(now, bt, target, context);
    if (sound || safety_sound) alarm_sound->play();
    // Both alarms share one sound. It may stop only when neither of them still needs it.
    if (!preheat_alarm->ringing() && !_unsilenced_safety()) alarm_sound->stop();
    _refresh_band_for_events();
    _update_aside_layout();
}

// The band has one action button, so what a press means depends on what the band shows at that
// moment. The cases are tried in order and one press settles only one of them.
void OperateScreen::_silence_alarm()
{
    const bool ringing = preheat_alarm->ringing();
    // Silencing the preheat alarm must not mute a safety alert that is still unacknowledged.
    auto stop_unless_safety = [this] {
        if (!_unsilenced_safety()) alarm_sound->stop();
    };
    // Ringing alone is not enough: the band must be offering this very action. Otherwise a press
    // aimed at another message would silence the alarm.
    if (ringing && _bandAction == QStringLiteral("예열 알람 끄기")) {
        preheat_alarm->silence();
        stop_unless_safety();
        _refresh_band_for_events();
        return;
    }
    if (_bandTag == QLatin1String("DROP DETECTED") && _bandAction == QStringLiteral("자동 배출 취소")) {
        // A false detection: the operator takes it back and the batch roasts on.
        if (op.session.auto_events().count(RoastEvent::DROP)) op.undo_auto_drop();
        return;
    }
    // In a safety hold the press hands heat back to automatic control. The sound is not touched
    // here; the next tick settles it.
    if (qs(op.preheat_status().control) == QLatin1String("safety_hold")) {
        op.revert_to_auto();
        _refresh_band_for_events();
        return;
    }
    if ((_bandTag == QLatin1String("PREHEAT") || _bandTag == QLatin1String("SAFETY")) && ringing) {
        preheat_alarm->silence();
        stop_unless_safety();
        _refresh_band_for_events();
    }
}

// Acknowledges one alert by its key. The sound goes on while another alert is unacknowledged or
// the preheat alarm rings.
void OperateScreen::silence_safety(const QString& key)
{
    op.safety.silence(u8(key));
    if (!_unsilenced_safety() && !preheat_alarm->ringing()) alarm_sound->stop();
    _refresh_band_for_events();
}

// ---------------------------------------------------------------- graph

void OperateScreen::_set_reference_curve()
{
    // Equality means a mismatch: the legend entry is hidden although there is a reference, or
    // shown without one. Text and layout are touched only then.
    if (_refLegend && _refLegend->isHidden() == op.reference.has_value()) {
        _refLegend->setVisible(op.reference.has_value());
        if (_rorLegend)
            theme::bind_text(_rorLegend, legend_text("GREEN", true, op.reference ? QStringLiteral("RoR (점선: 기준)") : QStringLiteral("RoR")));
        _update_aside_layout();
    }
    if (!op.reference) {
        graph->clear_reference();
        return;
    }
    const ReferenceCurve& ref = *op.reference;
    const double shift = op.shift();
    std::vector<double> xs(ref.times()), ror(ref.ror());
    // The shift moves the reference along the time axis to align it with this roast: with a shift
    // of 12, its sample at 60 s is drawn at 72 s.
    for (double& x : xs) x += shift;
    const double from = ref.tp_time().value_or(0.0);
    // RoR before the reference's turning point is blanked, or before its time zero if it has none.
    // The test uses the unshifted times because tp_time belongs to the same clock.
    for (std::size_t i = 0; i < ror.size() && i < ref.times().size(); ++i)
        if (ref.times()[i] < from) ror[i] = NaN;
    graph->set_reference(xs, ref.bt(), ror, ref.bridge_samples());
}

// Marks the plan's pending steps, then draws one of two pictures: before CHARGE only the current
// temperatures, afterwards the curves with time counted from CHARGE. The live curves grow by
// appending where possible, and _graphFed remembers what is already drawn. Controls and events are
// set anew on each call, because they can change for samples already drawn.
void OperateScreen::refresh_graph()
{
    // Pending step-table thresholds.
    std::int64_t last_fired = -1;
    std::set<std::int64_t> fired;
    for (const Json& rec : op.auto_.fired_steps()) {
        // Records without an integer index are skipped, so one odd entry does not cost the whole
        // graph.
        if (!rec.is_object() || !rec.contains("index") || !rec["index"].is_number_integer()) continue;
        // Records count steps from 1 and the schedule from 0: a record with index 3 is steps[2].
        const std::int64_t i = rec["index"].get<std::int64_t>() - 1;
        fired.insert(i);
        last_fired = std::max(last_fired, i);
    }
    const std::map<Control, double> recs = op.auto_.recommendations();
    std::vector<double> pending;
    const auto& steps = op.plan.schedule.steps();
    // Steps before the last fired one are treated as passed even if they did not fire. With
    // steps[2] fired last the search starts at steps[3]; with none fired it starts at 0.
    for (std::size_t i = std::size_t(std::max<std::int64_t>(last_fired + 1, 0)); i < steps.size(); ++i) {
        const ControlStep& s = steps[i];
        if (s.trigger() != StepTrigger::BT || !s.bt_c() || fired.count(std::int64_t(i))) continue;
        bool changes = false;
        for (Control c : CONTROLS) {
            const std::optional<int> v = s.cell(c);
            const auto it = recs.find(c);
            // A step is worth a mark only if it would change something. With heat recommended at
            // 70, a step to 70 gets none and a step to 65 does. An empty cell leaves its control
            // alone and does not count.
            if (v && (it == recs.end() || double(*v) != it->second)) changes = true;
        }
        if (changes) pending.push_back(double(*s.bt_c()));
    }
    graph->set_pending_steps(pending);

    const RoastSession& s = op.session;
    const auto& timex = s.timex();
    const std::size_t n = timex.size();
    // Comes after the pending steps, so the plan's thresholds are on the graph even before the
    // first sample.
    if (n == 0) return;
    const std::optional<std::int64_t> ci = s.event_index(RoastEvent::CHARGE);
    if (!ci || std::size_t(*ci) >= n) {
        // Forgets the drawn curves, so the first refresh after CHARGE, or after a CHARGE taken
        // back, sends the complete set again.
        _graphFed.reset();
        const double bt = last_or_nan(s.bt()), et = last_or_nan(s.et());
        graph->set_preheat(bt, et, last_or_nan(s.aux_temp()));
        graph->set_x_range(0.0, 600.0);
        std::optional<double> top;
        // The higher of BT and ET that is finite decides the needed height. With neither, top
        // stays empty.
        for (double v : {bt, et})
            if (std::isfinite(v)) top = top ? std::max(*top, v) : v;
        graph->ensure_visible(0.0, top);
        graph->set_events({}, 0.0, s.auto_events());
        if (op.ceroffee()) {
            // Session times run on while "now" stands at 0:00: shift so the latest report sits at 0:00.
            if (const std::vector<double>* heat = s.feedback(Signal::HEAT_OUT)) {
                std::vector<double> xs(timex);
                // Times of 100, 110 and 120 become -20, -10 and 0.
                const double last = timex.back();
                for (double& x : xs) x -= last;
                graph->set_reported_heat(xs, *heat);
            }
        }
        return;
    }
    const std::size_t c = std::size_t(*ci);
    // The origin of the roast's time axis: each x below is a session time minus this one.
    const double x0 = timex[c];
    // Walks back over the samples of the last 5 s before CHARGE and stops at index 0. With CHARGE
    // at 300 and samples at 294, 296 and 298, first ends up on the one at 296.
    std::size_t first = c;
    while (first > 0 && x0 - timex[first - 1] <= 5.0) --first;
    std::vector<double> pre_x;
    for (std::size_t i = first; i <= c; ++i) pre_x.push_back(timex[i] - x0);
    // The range includes the CHARGE sample, where the live curves also start, so the two pieces
    // meet without a gap.
    graph->set_precharge(pre_x, slice(s.bt(), first, c + 1), slice(s.et(), first, c + 1),
                         slice(s.drum_temp(), first, c + 1), slice(s.aux_temp(), first, c + 1));

    // One past the last drawn sample. The DROP sample itself is kept and the cooling samples after
    // it are left out.
    std::size_t end = n;
    if (const auto di = s.event_index(RoastEvent::DROP); di && std::size_t(*di) < n) end = std::size_t(*di) + 1;
    GraphFeed feed;
    feed.charge = c;
    feed.end = end;
    // The second test covers a DROP on the newest sample: with 500 samples and DROP at 499, end is
    // 500 and no smaller than n.
    feed.dropped = end < n || s.has_event(RoastEvent::DROP);
    const std::optional<std::int64_t> ti = s.event_index(RoastEvent::TP);
    // Without a turning point the largest index is used, so the comparison below blanks RoR
    // throughout. When TP is found the feed differs from the last one, which lets same_drawing
    // notice it.
    feed.tp = ti ? std::size_t(std::max<std::int64_t>(*ti, 0)) : std::numeric_limits<std::size_t>::max();
    // A missing or unusable trait leaves the feed's default in place; the graph must not fail over
    // a device setting.
    try {
        const Json b = op.traits.value("signals.bridge_samples");
        if (b.is_number_integer()) feed.bridge = b.get<int>();
    } catch (const std::exception&) {
    }
    const auto& drum_temp = s.drum_temp();
    // The drum curve is shown if one of the last 30 drawn samples has a finite value. The minimum
    // keeps the search from reaching back before CHARGE: with CHARGE at 100 and end at 110 it
    // starts at 100.
    for (std::size_t i = end - std::min<std::size_t>(30, end - c); i < end && !feed.drum; ++i)
        feed.drum = i < drum_temp.size() && std::isfinite(drum_temp[i]);
    // Only the samples not drawn yet while the drawing stands; everything when it changed.
    const bool grown = _graphFed && _graphFed->same_drawing(feed) && _graphFed->end <= end;
    // With 250 as the previous end and 253 now, only samples 250, 251 and 252 are sent. A changed
    // drawing starts over at CHARGE.
    const std::size_t from = grown ? _graphFed->end : c;
    LiveCurves live;
    live.xs.reserve(end - from);
    for (std::size_t i = from; i < end; ++i) live.xs.push_back(timex[i] - x0);
    live.bt = slice(s.bt(), from, end);
    live.et = slice(s.et(), from, end);
    live.aux = slice(s.aux_temp(), from, end);
    if (feed.drum) live.drum = slice(drum_temp, from, end);
    live.ror = slice(s.bt_ror(), from, end);
    // The piece may begin in mid-roast, so its local index needs from added before it can be
    // compared with the session index of TP.
    for (std::size_t i = 0; i < live.ror.size(); ++i)
        if (from + i < feed.tp) live.ror[i] = NaN;
    live.bridge_samples = feed.bridge;
    if (grown) graph->append_live(live);
    else graph->set_live(live);
    // Stored only after drawing, so the next call compares against what the graph really holds.
    _graphFed = feed;

    const double x_end = timex[end - 1] - x0;
    ControlSteps stepsOut;
    std::vector<const ControlChange*> records;
    // Changes made after the last drawn sample are dropped. This also keeps their index inside
    // timex where it is used below.
    for (const ControlChange& r : s.controls())
        if (r.index < std::int64_t(end)) records.push_back(&r);
    // Stable, so two changes on the same sample keep the order in which they were recorded and the
    // later one stays last.
    std::stable_sort(records.begin(), records.end(), [](const ControlChange* a, const ControlChange* b) { return a->index < b->index; });
    for (Control ctl : CONTROLS) {
        std::vector<std::pair<double, double>> pts;
        std::optional<double> at_charge;
        for (const ControlChange* r : records) {
            if (r->control != ctl) continue;
            // All changes up to CHARGE collapse into the latest one, placed at time 0. With CHARGE
            // at sample 100, 60% at sample 80 and 70% at sample 100 become one point (0, 70), and
            // a change at sample 130 keeps its own time.
            if (r->index <= std::int64_t(c)) at_charge = r->value;
            else pts.emplace_back(timex[std::size_t(r->index)] - x0, r->value);
        }
        if (at_charge) pts.insert(pts.begin(), {0.0, *at_charge});
        // A control with no record gets no entry at all, which differs from one held at zero.
        if (!pts.empty()) stepsOut[ctl] = std::move(pts);
    }
    graph->set_controls(stepsOut, x_end);
    if (op.ceroffee())
        if (const std::vector<double>* heat = s.feedback(Signal::HEAT_OUT)) {
            // Starts at CHARGE and ends with the temperature curves, so the reported heat shares
            // their axis and stops at DROP.
            std::vector<double> xs;
            xs.reserve(end - c);
            for (std::size_t i = c; i < end; ++i) xs.push_back(timex[i] - x0);
            graph->set_reported_heat(xs, slice(*heat, c, end));
        }

    EventMarks marks;
    for (const auto& [e, idx] : s.events()) {
        // An event whose index lies outside the samples cannot be placed and is left out.
        if (idx < 0 || std::size_t(idx) >= n) continue;
        const double bt = std::size_t(idx) < s.bt().size() ? s.bt()[std::size_t(idx)] : NaN;
        marks[e] = EventMark{timex[std::size_t(idx)] - x0, std::isfinite(bt) ? std::optional<double>(bt) : std::nullopt};
    }
    // Uses the last drawn sample, not the newest one, so samples after DROP do not move the view.
    const double last_bt = end - 1 < s.bt().size() ? s.bt()[end - 1] : NaN;
    graph->ensure_visible(x_end, std::isfinite(last_bt) ? std::optional<double>(last_bt) : std::nullopt);
    graph->set_events(marks, x_end, s.auto_events());
}

// Finds the sample under the pointer and writes its values as HTML: first the temperatures with
// the reference, then the control settings. Without a sample the readings are dashes, while the
// reference can still be read at the pointer's time.
void OperateScreen::_graph_hover(std::optional<double> x)
{
    const RoastSession& s = op.session;
    const auto& timex = s.timex();
    const std::size_t n = timex.size();
    if (!x || n == 0) {
        graph->set_cursor_info(std::nullopt);
        return;
    }
    std::optional<std::size_t> sample;
    double shown_time = *x;
    double x0 = 0.0;
    std::size_t ci_sz = 0;
    const std::optional<std::int64_t> ci = s.event_index(RoastEvent::CHARGE);
    if (!ci || std::size_t(*ci) >= n) {
        // Before CHARGE only the present is drawn, at the left edge. Pointing at x = 12 therefore
        // reads the newest sample as time 0, while x = 45 has no sample and keeps its own time.
        if (*x <= 20.0) {
            sample = n - 1;
            shown_time = 0.0;
        }
    } else {
        ci_sz = std::size_t(*ci);
        x0 = timex[ci_sz];
        // The same 5 s lead and the same end at DROP as in refresh_graph, so only samples that are
        // drawn can be picked.
        std::size_t first = ci_sz;
        while (first > 0 && x0 - timex[first - 1] <= 5.0) --first;
        std::size_t end = n;
        if (const auto di = s.event_index(RoastEvent::DROP); di && std::size_t(*di) < n) end = std::size_t(*di) + 1;
        const double lo = timex[first] - x0, hi = timex[end - 1] - x0;
        if (*x >= lo && *x <= hi) {
            std::size_t best = first;
            // The comparison allows equality, so a tie goes to the later sample: between samples
            // at 10 and 12, x = 11 picks 12.
            for (std::size_t i = first; i < end; ++i)
                if (std::abs(timex[i] - x0 - *x) <= std::abs(timex[best] - x0 - *x)) best = i;
            sample = best;
        }
    }
    auto val = [&](const std::vector<double>& series, int digits) {
        const std::optional<double> v =
            sample && *sample < series.size() && std::isfinite(series[*sample]) ? std::optional<double>(series[*sample]) : std::nullopt;
        return v ? fmt_num(v, digits) + QStringLiteral("°") : QString::fromUtf8("—");
    };
    QString ror = QString::fromUtf8("—");
    // RoR is given only for samples from CHARGE on; the lead before it shows a dash.
    if (sample && ci && *sample >= ci_sz && *sample < s.bt_ror().size() && std::isfinite(s.bt_ror()[*sample]))
        ror = fmt_num(s.bt_ror()[*sample], 1);
    std::optional<double> ref_bt;
    // The live sample of a preheat is compared with the reference at time 0. Otherwise the
    // pointer's exact time is used, not that of the nearest sample.
    if (op.reference) ref_bt = op.reference->bt_at(sample && !ci ? 0.0 : *x, op.shift());
    const QString ref_text = ref_bt ? fmt_num(ref_bt, 1) + QStringLiteral("°") : QString::fromUtf8("—");
    const QString ink = theme::color("INK").text();
    QString html = QStringLiteral("<div style=\"color:") + ink + QStringLiteral("\">") + fmt_time(shown_time)
                   + QStringLiteral(" · BT ") + val(s.bt(), 1) + QStringLiteral(" · ") + _("기준").toHtmlEscaped()
                   + QLatin1Char(' ') + ref_text + QStringLiteral(" · ET ") + val(s.et(), 0) + QStringLiteral(" · RoR ")
                   + ror + QStringLiteral("</div>");
    if (sample) {
        QStringList parts;
        for (Control c : CONTROLS) {
            QString value;
            // The newest hand reading at or before the sample comes first and is shown in the
            // device's own unit. Stopping at the sample keeps later settings out of earlier
            // moments.
            for (auto it = s.physical_controls().rbegin(); it != s.physical_controls().rend(); ++it)
                if (it->control == c && it->index <= std::int64_t(*sample)) {
                    value = physical_value_text(it->physical_value, it->unit);
                    break;
                }
            if (value.isEmpty()) {
                std::optional<double> pct;
                // Used only without a hand reading. Runs forward without a break, so the last
                // matching change is the one kept.
                for (const ControlChange& r : s.controls())
                    if (r.control == c && r.index <= std::int64_t(*sample)) pct = r.value;
                if (pct) value = control_value_text(pct, _spec(c));
            }
            // Names and units go into HTML, so both are escaped.
            if (!value.isEmpty()) parts << control_text(c).toHtmlEscaped() + QLatin1Char(' ') + value.toHtmlEscaped();
        }
        if (!parts.isEmpty())
            html += QStringLiteral("<div style=\"color:") + ink + QStringLiteral("\">") + parts.join(QStringLiteral(" · "))
                    + QStringLiteral("</div>");
    }
    graph->set_cursor_info(html);
}

// ---------------------------------------------------------------- header and layout

void OperateScreen::refresh_header()
{
    refresh_preparation();
    const Phase phase = op.session.phase();
    const PhaseLabel& pl = phase_label(phase);
    QString ko = QString::fromUtf8(pl.ko), en = QString::fromUtf8(pl.tag);
    // After DROP with a next batch set, the phase gives way to the coming preparation in both the
    // name and the tag.
    if (_dropped() && _post_drop_next) ko = QStringLiteral("다음 배치 준비"), en = QStringLiteral("NEXT BATCH");
    const bool english = language() == QLatin1String("en");
    const QString main = phase == Phase::MAILLARD && english && !(_dropped() && _post_drop_next) ? _("갈변") : _(ko);
    const char* token = "INK_FAINT";
    switch (phase) {
    case Phase::IDLE: token = "INK_FAINT"; break;
    case Phase::PRE_CHARGE: token = "INK_SOFT"; break;
    case Phase::DRYING: token = "PHASE_DRY"; break;
    case Phase::MAILLARD: token = "PHASE_BROWNING"; break;
    case Phase::DEVELOPMENT: token = "PHASE_DEVELOP"; break;
    case Phase::COOLING: token = "PHASE_COOL"; break;
    case Phase::FINISHED: token = "OK"; break;
    }
    theme::TokenColor colour;
    try {
        colour = theme::color(QString::fromLatin1(token));
    } catch (const std::exception&) {
        // Phase band tokens are (colour, alpha) pairs: their colour is what the pill uses.
        colour = theme::tint(QString::fromLatin1(token)).color;
    }
    const QString mainText = main.toHtmlEscaped(), tag = english ? QString() : en;
    // The colour token is part of the key, so a change of colour alone still updates the pill.
    // With an equal key nothing is bound again.
    const QString pillKey = mainText + QLatin1Char('|') + tag + QLatin1Char('|') + QString::fromLatin1(token);
    if (pillKey != _pillKey) {
        _pillKey = pillKey;
    const theme::TokenColor soft = theme::color("INK_SOFT");
    // The lambda holds copies, so it does not depend on this call's local variables when the text
    // is built again later.
    theme::bind_text(phase_pill, [colour, mainText, tag, soft] {
        QString t = QStringLiteral("<span style=\"color:") + colour.text() + QStringLiteral("\">●</span> <b>") + mainText
                    + QStringLiteral("</b>");
        if (!tag.isEmpty())
            t += QStringLiteral(" <span style=\"color:") + soft.text() + QStringLiteral("; font-family:'") + theme::Fonts::mono()
                 + QStringLiteral("'; font-size:11px;\">") + tag + QStringLiteral("</span>");
        return t;
    });
    theme::bind_style(phase_pill, [colour] {
        return QStringLiteral("QLabel { border: 1px solid ") + colour.text() + QStringLiteral("; border-radius: 14px; padding: 4px 14px; background: ")
               + theme::rgba(colour, 0.04) + QStringLiteral("; }");
    });
    }

    QStringList parts;
    parts << _(op.profile.name());
    parts << _("{load:,.0f} g", {{"load", op.setup.load_g}});
    if (!op.setup.coffee_label.isEmpty()) parts << _(op.setup.coffee_label);
    // A reference without a name of its own is shown under the name from the setup.
    parts << (op.reference ? _("기준 ") + _(op.reference->name().isEmpty() ? op.setup.reference_name : op.reference->name())
                           : _("기준 없음"));
    if (!op.plan.adjust.is_empty()) parts << _("조정");
    if (op.setup.preset_name && !op.setup.preset_name->isEmpty()) parts << _("프리셋 ") + _(*op.setup.preset_name);
    const QString text = parts.join(QStringLiteral(" · "));
    if (info->text() != text) {
        info->setText(text);
        info->setToolTip(plain_tooltip(text));
    }
    const bool dropped = _dropped();
    // Must be read before setEnabled. It is true only on the first refresh after DROP, so later
    // refreshes do not pull the focus back to the button.
    const bool newly_finishable = dropped && !finish_btn->isEnabled();
    finish_btn->setEnabled(dropped);
    // After DROP the next keyboard step is the save, wherever the focus sat (the disabled event buttons
    // would otherwise hand it to whatever comes next, such as the way back to the dashboard).
    if (newly_finishable) finish_btn->setFocus(Qt::OtherFocusReason);
}

void OperateScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _update_aside_layout();
}

// Fits the screen to its size, language and batch state. It is called from resizes, ticks and
// refreshes alike, so it works from the current state alone and gives the same result when
// repeated.
void OperateScreen::_update_aside_layout()
{
    const int h = height(), w = width();
    // A height of 940 is compact but not small, and 880 is both. Compact drops secondary details;
    // small also tightens the buttons and margins.
    const bool compact = h < 980, small = h < 900;
    const bool narrow_en = language() == QLatin1String("en") && (small || w < 1500);
    // A 1024 px screen in either language: six readouts and the legend need every pixel of the row.
    const bool narrow = w < 1200;
    const bool dropped = _dropped();
    const bool sim = _simulator();
    // Every setter below re-lays out the window even with the value it has: each runs only on a change.
    auto margins = [](QLayout* l, int a, int b, int c, int d) {
        if (l && l->contentsMargins() != QMargins(a, b, c, d)) l->setContentsMargins(a, b, c, d);
    };
    auto spacing = [](QLayout* l, int v) {
        if (l->spacing() != v) l->setSpacing(v);
    };
    auto style = [](QWidget* wd, const QString& s) {
        if (wd->styleSheet() != s) wd->setStyleSheet(s);
    };
    // isHidden reports the widget's own flag. isVisible would also be false while a parent is
    // hidden, and the comparison would then misfire.
    auto visible = [](QWidget* wd, bool v) {
        if (wd->isHidden() == v) wd->setVisible(v);
    };
    if (small) margins(main_layout, 12, 6, 12, 8);
    else margins(main_layout, 20, 14, 20, 18);
    spacing(main_layout, small ? 6 : 12);
    spacing(aside_layout, compact ? 8 : 12);
    margins(header->layout(), small ? 12 : 20, small ? 4 : 8, small ? 12 : 20, small ? 4 : 8);
    // At 1024 px a queued batch's phase, queue line, batch line and three buttons overfill one row.
    spacing(_headerLayout, narrow ? 6 : 12);
    // Where the info label sits tells which arrangement is in force, so no separate flag is
    // needed. The widgets move only when crossing the width limit.
    if ((_headerRow2->indexOf(info) >= 0) != narrow) {
        for (QLabel* wd : {info, queue_label, speed_badge}) {
            _headerLayout->removeWidget(wd);
            _queueBox->removeWidget(wd);
            _headerRow2->removeWidget(wd);
        }
        if (narrow) {
            _headerRow2->addWidget(info, 1);
            _headerRow2->addWidget(queue_label);
            _headerRow2->addWidget(speed_badge);
        } else {
            // Placed right after the phase pill whatever else the row holds, which restores the
            // order of the wide header.
            _headerLayout->insertWidget(_headerLayout->indexOf(phase_pill) + 1, info, 1);
            _queueBox->addWidget(queue_label);
            _queueBox->addWidget(speed_badge);
        }
    }
    // An empty string clears the local style again once the window is high enough.
    const QString btn32 = small ? (narrow ? QStringLiteral("min-height: 32px; max-height: 32px; padding: 0 8px;")
                                          : QStringLiteral("min-height: 32px; max-height: 32px; padding: 0 14px;"))
                                : QString();
    for (QPushButton* b : {cancel_btn, finish_btn, back_btn}) style(b, btn32);
    // Below 1200 px the header's buttons and the queue's line need the brand's room.
    visible(_brand, !narrow);
    visible(_live, !narrow);
    margins(connection_band->layout(), small ? 12 : 20, small ? 4 : 8, small ? 12 : 20, small ? 4 : 8);
    const QString band32 = small ? QStringLiteral("min-height: 32px; max-height: 32px; padding: 0 10px;") : QString();
    style(connection_band->action, band32);
    style(device_settings_btn, band32);
    const int vm = small ? 6 : compact ? 8 : 12;
    margins(_ctlBody, 14, vm, 14, vm);
    margins(_tpBody, 14, vm, 14, vm);
    spacing(_ctlBody, small ? 2 : compact ? 6 : 8);
    spacing(_tpBody, small ? 2 : compact ? 6 : 8);
    const QString stepStyle = compact ? QStringLiteral("min-height: 40px; max-height: 40px; min-width: 44px; max-width: 44px; font-size: 12px;")
                                      : QStringLiteral("font-size: 14px;");
    for (auto& [c, row] : ctl_rows) {
        style(row->down, stepStyle);
        style(row->up, stepStyle);
    }
    visible(remote_caption, !sim && !small);
    style(remote_toggle, small ? QStringLiteral("min-height: 32px; max-height: 32px; padding: 4px 8px;") : QString());
    margins(band->layout(), small ? 12 : 20, small ? 4 : 8, small ? 12 : 20, small ? 4 : 8);
    style(band->action, small ? QStringLiteral("min-height: 32px; max-height: 32px; padding: 4px 8px;") : QString());
    for (auto& [e, b] : event_buttons) {
        if (b->minimumHeight() != (small ? 64 : 72)) b->setMinimumHeight(small ? 64 : 72);
        if (b->compact() != narrow_en) b->set_compact(narrow_en);
    }
    style(revert_btn, compact ? QStringLiteral("min-height: 32px;") : QString());
    visible(ctl_note, !compact && !op.plan.notes.isEmpty() && !dropped);
    // On a compact height the card keeps its space only if there is a reference; after DROP it
    // goes in any case.
    visible(tp_card, !dropped && (!compact || op.reference.has_value()));
    visible(tp_details, !compact);
    for (const auto& [k, b] : align->buttons) style(b, compact ? QStringLiteral("min-height: 32px;") : QString());
    visible(next_box, !compact && !dropped);
    // The readouts' values keep their 44 px (the Readout widget owns that style); only their margins follow.
    const int hm = narrow ? 10 : 16;
    for (Readout* r : _readouts) margins(r->layout(), hm, small ? 6 : 10, hm, small ? 6 : 10);
    // The legend: one row, or four columns in narrow English and on a narrow screen. A hidden entry (the
    // reference without one) takes no cell, or it would leave a gap in the row.
    const int cols = narrow_en || narrow ? 4 : int(legend_items.size());
    int flow = cols;
    // Packs the column count and one hidden flag per entry, from bit 8 up, into a single number.
    // Four columns with the entry at index 2 hidden give 4 + 1024 = 1028, so a change in either
    // shows as a different value.
    for (std::size_t i = 0; i < legend_items.size(); ++i) flow |= int(legend_items[i]->isHidden()) << (8 + i);
    if (legend_layout->property("ktFlow").toInt() != flow) {
        legend_layout->setProperty("ktFlow", flow);
        for (QLabel* l : legend_items) legend_layout->removeWidget(l);
        int cell = 0;
        for (QLabel* l : legend_items) {
            if (l->isHidden()) continue;
            // Counts only the shown entries, so they close up: with four columns the sixth one,
            // cell 5, goes to row 1, column 1.
            legend_layout->addWidget(l, cell / cols, cell % cols);
            ++cell;
        }
        // Clears the stretch left by an earlier column count, then gives the free width to the
        // column after the last, which keeps the entries together on the left.
        for (int c = 0; c <= int(legend_items.size()); ++c) legend_layout->setColumnStretch(c, 0);
        legend_layout->setColumnStretch(cols, 1);
    }
}

} // namespace kt
