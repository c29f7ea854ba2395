// The dashboard's application states and its last finished batch: the active and recovery bands, the start
// check of the stock, the result view (tiles, graph, phases, record sentence, events), hover, copy and CSV.
#include "ui/dashboard/control_screen.h"

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "devices/driver.h"
#include "core/text_util.h"
#include "engine/roast_diagnostics.h"
#include "engine/roast_summary.h"
#include "engine/ror.h"
#include "ui/kit/dialogs.h"
#include "ui/graph/roast_graph.h"
#include "ui/dashboard/queue_panel.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

const QString STATES_DASH = QStringLiteral("—");

// NaN and infinity become an empty optional, which deg() prints as a dash and an event mark
// carries as no temperature.
std::optional<double> finite(double v) { return std::isfinite(v) ? std::optional(v) : std::nullopt; }

// Empties a layout so it can be filled again. takeAt(0) hands each item over to this function,
// which therefore deletes it, and the loop ends when takeAt() returns null. Rows added as nested
// layouts are emptied first, or their labels would stay on screen without a layout. Widgets go
// through deleteLater(), so they live until control is back in the event loop.
void clear_layout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        if (QLayout* l = item->layout()) {
            clear_layout(l);
            l->deleteLater();
        }
        delete item;
    }
}

// The unit is joined only to a present value, so a missing reading shows a bare dash and not a
// dash with a degree sign.
QString deg(std::optional<double> v, int digits, const QString& unit)
{
    return v ? fmt_num(v, digits) + unit : STATES_DASH;
}

} // namespace

// The cancel button shows only while preparing, and its text warns when cancelling also stops the
// queue. The devices button needs both conditions: preparing and disconnected.
void ControlScreen::set_preparation(bool preparing, bool queue, bool disconnected)
{
    _active_band->setVisible(active);
    active_label->setText(preparing ? _("예열 중 · 투입 전") : _("로스팅 중"));
    cancel_btn->setText(queue ? _("이 배치 취소·큐 중지") : _("로스팅 취소"));
    cancel_btn->setVisible(preparing);
    band_devices_btn->setVisible(preparing && disconnected);
    _operate_btn->setVisible(true);
}

// A count of 0 hides the whole band. When the batch cannot be restored, discarding stays on offer
// alone. The tooltip repeats the summary, so it can be read whole even where the label is cut.
void ControlScreen::set_recovery_summary(int count, const QString& summary, bool can_restore)
{
    recovery_band->setVisible(count > 0);
    recovery_text->setText(summary);
    recovery_text->setToolTip(summary);
    recovery_restore_btn->setVisible(count > 0 && can_restore);
    recovery_discard_btn->setVisible(count > 0);
}

void ControlScreen::set_recovery_actions_enabled(bool enabled)
{
    recovery_restore_btn->setEnabled(enabled);
    recovery_discard_btn->setEnabled(enabled);
}

// An unknown stock never blocks. The load is turned from grams into kilograms, and the tiny margin
// keeps rounding from blocking a load equal to the stock: with 0.3 kg left, 300 g passes and 301 g
// is blocked.
bool ControlScreen::stock_blocked() const { return stock_kg && load_g() / 1000.0 > *stock_kg + 0.000000001; }

// Only announces the waiting batch; set_last_log() stores it in _pending_result_log before calling
// this.
void ControlScreen::_show_pending_result()
{
    result_status->setText(_("저장 안 됨 · 새 배치 결과가 있습니다"));
    pending_result_btn->show();
}

// Shows a finished batch, or the empty view for no log. Returns false only when the new batch was
// put aside in _pending_result_log because the shown one has unsaved inputs; the view then still
// belongs to the old batch. The same roast_id again, or no log, skips that check.
bool ControlScreen::set_last_log(const std::optional<RoastLog>& log, bool confirm_unsaved)
{
    // 1. A different batch while the shown one's inputs are unsaved.
    if (log && last_log && log->roast_id != last_log->roast_id && result_is_dirty()) {
        // Without permission to ask, the new batch waits behind the pending button and no dialog
        // interrupts the operator.
        if (!confirm_unsaved) {
            _pending_result_log = log;
            _show_pending_result();
            return false;
        }
        const QString answer = ask_save_discard_cancel(this, _("저장되지 않은 결과 입력"),
                                                       _("현재 배치의 입력이 저장되지 않았습니다. 어떻게 할까요?"));
        if (answer == QLatin1String("save")) {
            Q_EMIT resultSaveRequested();
            // The save may have shown the same batch again (nested call): read the state afresh.
            if (result_is_dirty()) {
                _pending_result_log = log;
                _show_pending_result();
                return false;
            }
        } else if (answer == QLatin1String("discard")) {
            // Discarding puts the stored inputs of the batch still shown back in place, then goes
            // on to the new one.
            _set_result_inputs(&*last_log);
        } else {
            // Any answer other than save or discard counts as cancel: the typed inputs stay and
            // the new batch waits.
            _pending_result_log = log;
            _show_pending_result();
            return false;
        }
    }
    // 2.
    const bool same = log && last_log && log->roast_id == last_log->roast_id;
    // The same batch again after a log detail edit written to it: that copy carries the stored weights, so
    // an input the operator changed and has not saved keeps its value.
    std::vector<std::pair<QDoubleSpinBox*, double>> typed;
    if (same && _result_base) {
        // Each box is compared with the value it was last filled from, a missing colour reading
        // counting as 0. With a base of 250 and 212.5 in the box, 212.5 is remembered and put back
        // below; a box still at 250 takes whatever the new copy holds.
        const std::pair<QDoubleSpinBox*, double> shown[] = {
            {result_weight_in, _result_base->weight_in},
            {result_weight_out, _result_base->weight_out},
            {result_agtron, _result_base->agtron.value_or(0.0)},
            {result_agtron_ground, _result_base->agtron_ground.value_or(0.0)}};
        for (const auto& [spin, base] : shown)
            if (std::fabs(spin->value() - base) > 1e-9) typed.emplace_back(spin, spin->value());
    }
    // The comparison and the typed values above had to be taken first, as both depend on the batch
    // shown until now.
    last_log = log;
    if (!same) {
        // Moving to another batch, or to none, drops the waiting one and its button; showing the
        // same batch again keeps both.
        _pending_result_log.reset();
        pending_result_btn->hide();
        // A low window keeps the queue card on a tab of its own; a batch just finished must not come back
        // behind it, with its result and record sentence out of sight.
        if (log) tabs->setCurrentIndex(0);
    }
    // 3. The last batch is a reference choice and the source of a preset.
    _fill_reference_choices();
    refresh_preset_buttons();
    _update_cloud_reference_action();
    // 4-6.
    copy_sentence_btn->setEnabled(log.has_value());
    csv_btn->setEnabled(log.has_value());
    // This overwrites all the inputs with the log's stored values, which is why the typed ones are
    // put back only afterwards.
    _set_result_inputs(log ? &*log : nullptr);
    if (!typed.empty()) {
        for (const auto& [spin, value] : typed) {
            // Signals are held back while each box is restored, so the state is worked out once,
            // after the last box, and not from a half-restored set.
            const QSignalBlocker quiet(spin);
            spin->setValue(value);
        }
        refresh_result_state();
    }
    // A newer batch still waiting is offered beside the inputs' own state: saved unless something typed stays.
    if (same && _pending_result_log) {
        if (result_is_dirty()) _show_pending_result();
        else show_result_saved();
    }
    // Cleared ahead of the empty-log return, so the old batch's events vanish in that case too.
    clear_layout(event_list);

    // 7. Nothing to show.
    if (!log) {
        for (KpiCard* k : kpis) k->set(STATES_DASH, {}, theme::color("INK_FAINT"));
        graph->set_live({});
        graph->set_events({}, std::nullopt);
        graph->set_controls({}, 0.0);
        graph->set_reported_heat({}, {});
        // With _log and _xs empty, _hover() returns at once and the dashes set below are not
        // overwritten.
        _log.reset();
        _xs.clear();
        _ror.clear();
        for (auto& [key, v] : hover_values) v->setText(STATES_DASH);
        if (profile && profile->measurement("AUX_TEMP")) set_graph_aux_label(_(profile->measurement_label("AUX_TEMP")));
        else set_graph_aux_label(std::nullopt);
        sentence_label->setText(_("배치를 마치면 여기에 기록 문장이 생깁니다."));
        for (QLabel* p : phase_values) p->setText(STATES_DASH);
        return true;
    }

    // 8-9. Status card.
    const RoastSummary sum = summarize(*log);
    // Stays empty when the log has no target or its text names no known level; the card then shows
    // a dash and the colour tile no level.
    std::optional<RoastLevel> level;
    if (log->level_target) level = level_from_string(log->level_target->toStdString());
    const QString level_ko = level ? _(level_spec(*level).ko) : STATES_DASH;
    // A batch started from the dashboard is titled with its coffee: the title then names the roaster instead.
    status_title->setText(_("완료 · {title} · {coffee}",
                            {{"title", log_title_beside_coffee(log->title, log->coffee_label).value_or(log->roaster_name)},
                             {"coffee", log->coffee_label.isEmpty() ? _("생두 미지정") : _(log->coffee_label)}}));
    status_level->setText(level_ko + QStringLiteral(" · ") + (sum.drop_bt ? fmt_num(sum.drop_bt, 0) : STATES_DASH) +
                          QStringLiteral("°C · ") + fmt_time(sum.total_s));

    // 10. Tiles.
    kpis[0]->set(fmt_time(sum.total_s));
    kpis[1]->set(fmt_time(sum.tp_s), QStringLiteral("/ ") + deg(sum.tp_bt, 0, QStringLiteral("°")));
    kpis[2]->set(fmt_time(sum.fc_s));
    kpis[3]->set(deg(sum.development_s, 0, QStringLiteral("s")), QStringLiteral("· ") + deg(sum.dtr, 1, QStringLiteral("%")));
    kpis[4]->set(deg(sum.drop_bt, 0, QStringLiteral("°C")));
    // A drop weight of 0 or less means none was entered, so the caption says so instead of
    // printing a zero weight.
    const QString loss_caption =
        sum.weight_out_g <= 0 ? QStringLiteral("중량 손실 · {charge:,.0f} g → 미입력")
                              : QStringLiteral("중량 손실 · {charge:,.0f} → {drop:,.0f} g");
    kpis[5]->set(deg(sum.weight_loss_pct, 1, QStringLiteral("%")), {}, {},
                 _(loss_caption, {{"charge", sum.weight_in_g}, {"drop", sum.weight_out_g}}));
    kpis[6]->set(agtron_text(sum.agtron, sum.agtron_ground), level ? QStringLiteral("· ") + level_ko : QString());
    const DiagnosisResult diagnosis = diagnose_log(*log);
    QStringList lines;
    // Holds each kind of finding once, in order of first appearance, while the tooltip lines keep
    // every finding. Findings of kinds A, A and B give three lines but two kinds.
    std::vector<Finding> kinds;
    for (const Diagnosis& d : diagnosis.findings) {
        lines << finding_label_for_display(d.kind) + QStringLiteral(" · ") +
                     (finding_level(d.kind) == "warn" ? _("경고") : _("안내")) + QStringLiteral(" · ") +
                     finding_text_for_display(d.text);
        if (std::find(kinds.begin(), kinds.end(), d.kind) == kinds.end()) kinds.push_back(d.kind);
    }
    const QString tip = lines.isEmpty() ? _("진단된 항목이 없습니다.") : lines.join(QLatin1Char('\n'));
    const QString diag_caption = QStringLiteral("로스팅 진단");
    // One warning is enough for the amber tile, however many notices stand beside it. Blue is for
    // notices alone, green for no findings at all.
    if (diagnosis.findings.empty()) {
        kpis[7]->set(_("진단 이상 없음"), {}, theme::color("OK"), diag_caption, tip);
    } else if (diagnosis.warn_count() > 0) {
        QString value = finding_label_for_display(kinds.front());
        // Counts the further kinds, not the further findings: for A, A and B the tile names A and
        // one more.
        if (kinds.size() > 1) value = _("{label} 외 {count}건", {{"label", value}, {"count", int(kinds.size() - 1)}});
        kpis[7]->set(value,
                     _("경고 {warnings} · 안내 {info}", {{"warnings", diagnosis.warn_count()}, {"info", diagnosis.info_count()}}),
                     theme::color("AMBER"), diag_caption, tip);
    } else {
        kpis[7]->set(_n(QStringLiteral("주의 1개"), QStringLiteral("주의 {count}개"), diagnosis.info_count()), _("목표·열 상태 안내"), theme::color("BLUE"),
                     diag_caption, tip);
    }
    // Besides drawing, this stores the log and sample range that _hover() reads.
    _draw_log(*log);

    // 11. Phases.
    phase_values[0]->setText(fmt_time(sum.phases.drying_s));
    phase_values[1]->setText(fmt_time(sum.phases.maillard_s));
    phase_values[2]->setText(fmt_time(sum.phases.development_s) + QStringLiteral(" · ") + deg(sum.dtr, 1, QStringLiteral("%")));

    // 12. Record sentence, with this roaster's method and capacity only for its own logs.
    QString roaster_text = log->roaster_name;
    std::optional<double> max_load;
    if (profile && log->roaster_name == profile->name()) {
        roaster_text = profile->name() + QStringLiteral(" (") + _(method_label_ko(profile->method())) + QLatin1Char(')');
        max_load = profile->data().max_load_g;
    }
    sentence_label->setText(record_sentence(*log, roaster_text, max_load));

    // 13. Events.
    for (const auto& [name, value] : event_rows(*log)) {
        // Every row is a layout inside event_list, so clear_layout() has to descend into it next
        // time.
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 2, 0, 2);
        row->addWidget(label(name, QStringLiteral("soft")));
        row->addStretch(1);
        auto* v = new QLabel(value);
        theme::bind_style(v, [] { return mono(13, theme::color("INK"), 500); });
        row->addWidget(v);
        event_list->addLayout(row);
    }
    return true;
}

// Draws the part of the log from CHARGE to DROP with CHARGE at time 0: if CHARGE was recorded at
// 60 s, a sample taken at 75 s is drawn at 15 s. Without a usable CHARGE drawing begins at the
// first sample with its recorded times; without a usable DROP it runs to the last sample.
void ControlScreen::_draw_log(const RoastLog& log)
{
    const auto n = std::int64_t(log.sample_count());
    const auto charge = log.charge_index();
    const double x0 = charge && *charge < n ? log.timex[std::size_t(*charge)] : 0.0;
    const std::int64_t start = charge && *charge < n ? *charge : 0;
    // For a log without samples this is -1, so the loops from start to end do nothing and _xs
    // stays empty.
    std::int64_t end = n - 1;
    if (const auto drop = log.event_index(RoastEvent::DROP); drop && *drop < n) end = *drop;
    _xs.clear();
    for (std::int64_t i = start; i <= end; ++i) _xs.push_back(log.timex[std::size_t(i)] - x0);
    const auto tp = log.event_index(RoastEvent::TP);
    // Worked out over the whole log, not the drawn part, so _ror is indexed by sample number like
    // the temperatures; slice() cuts it for the graph. Without a turning point the sample count is
    // passed in its place.
    _ror = centered_ror(log.timex, log.bt, log.ror_window(), tp ? std::size_t(*tp) : std::size_t(n), log.ror_min_points());
    // The copy and its start index let _hover() turn a position in _xs back into a sample of the
    // log.
    _log = log;
    _log_start_idx = start;
    _log_end_idx = end;
    set_graph_aux_label(log.aux_temp ? std::optional(log.aux_temp_label) : std::nullopt);

    // Cuts a channel to the drawn range and fills missing samples with NaN, so each curve has
    // exactly as many points as _xs even when its channel is shorter.
    auto slice = [&](const std::vector<double>& v) {
        Series out;
        for (std::int64_t i = start; i <= end; ++i) out.push_back(std::size_t(i) < v.size() ? v[std::size_t(i)] : NAN);
        return out;
    };
    graph->reset_ror_range();
    LiveCurves curves;
    curves.xs = _xs;
    curves.bt = slice(log.bt);
    curves.et = slice(log.et);
    curves.ror = slice(_ror);
    if (log.drum_temp) curves.drum = slice(*log.drum_temp);
    if (log.aux_temp) curves.aux = slice(*log.aux_temp);
    curves.bridge_samples = log.bridge_samples();
    graph->set_live(curves);

    // Control steps: a value set before CHARGE stands at 0; changes past the drawn range are left out.
    std::vector<ControlChange> changes = log.controls;
    // A stable sort keeps changes at the same sample in their recorded order, so the one recorded
    // last wins.
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    ControlSteps steps;
    // The last value of each control before CHARGE, as later changes overwrite earlier ones. With
    // CHARGE at sample 30, heat 60 at sample 5 and 80 at sample 20 leave 80, which becomes the
    // step at time 0.
    std::map<Control, double> before;
    for (const ControlChange& c : changes) {
        if (c.index > end) continue;
        if (charge && c.index < *charge) {
            before[c.control] = c.value;
            continue;
        }
        if (std::size_t(c.index) >= log.timex.size()) continue;
        steps[c.control].emplace_back(log.timex[std::size_t(c.index)] - x0, c.value);
    }
    // Put in front so the steps stay in time order; a change made at CHARGE itself also stands at
    // 0 and follows it.
    for (const auto& [control_, value] : before) steps[control_].insert(steps[control_].begin(), {0.0, value});
    const double last_x = _xs.empty() ? 0.0 : _xs.back();
    graph->set_controls(steps, last_x);
    // The empty call removes the previous batch's reported heat when this log has none.
    if (const auto heat = log.actual_heat_curve()) graph->set_reported_heat(_xs, slice(*heat));
    else graph->set_reported_heat({}, {});

    EventMarks marks;
    for (const auto& [event, index] : log.events) {
        // Marks outside the drawn range are dropped; this also keeps the index within the drawn
        // samples.
        if (index < start || index > end) continue;
        marks[event] = EventMark{log.timex[std::size_t(index)] - x0, finite(log.bt[std::size_t(index)])};
    }
    // Without CHARGE the recorded times are used as they are, so the axis starts below 0 if the
    // first one is negative.
    const double lo = charge ? 0.0 : std::min(0.0, _xs.empty() ? 0.0 : _xs.front());
    // The axis spans at least 600 s and otherwise leaves 30 s after the last sample: a 540 s roast
    // gets 600, a 720 s roast gets 750.
    graph->set_x_range(lo, std::max(600.0, last_x + 30.0));
    // Stays empty when no bean temperature in range is finite; NaN must be skipped, as it would
    // upset the comparison.
    std::optional<double> top;
    for (double v : curves.bt)
        if (std::isfinite(v)) top = top ? std::max(*top, v) : v;
    graph->ensure_visible(last_x, top);
    graph->set_events(marks, _xs.empty() ? std::nullopt : std::optional(last_x), log.auto_events);
}

// Fills the hover readings from the sample at or after the given time. With no time, or no batch
// drawn, the readings stay as they are.
void ControlScreen::_hover(std::optional<double> time)
{
    if (!time || !_log || _xs.empty()) return;
    auto it = std::lower_bound(_xs.begin(), _xs.end(), *time);
    // lower_bound() needs _xs in ascending order and may point past its end, hence the clamp. For
    // times 0, 2 and 4, hovering at 2.5 picks 4, and hovering at 9 also picks 4.
    const std::size_t i = std::min<std::size_t>(std::size_t(it - _xs.begin()), _xs.size() - 1);
    // _xs begins at the drawn start, the log's channels at sample 0: with a start of 30, position
    // 2 is sample 32.
    const std::size_t sample = std::size_t(_log_start_idx) + i;
    std::optional<double> heat;
    std::vector<ControlChange> changes = _log->controls;
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    // The heat in force is the last change at or before the sample. Whole-log indices are
    // compared, so a setting made before CHARGE still counts; with no change so far a dash is
    // shown.
    for (const ControlChange& c : changes)
        if (c.control == Control::HEAT && std::size_t(c.index) <= sample) heat = c.value;
    // A channel shorter than the log, or a sample that is not finite, gives a dash instead of a
    // read past the end.
    auto at = [sample](const std::vector<double>& v) {
        return sample < v.size() ? finite(v[sample]) : std::nullopt;
    };
    hover_values[QStringLiteral("TIME")]->setText(fmt_time(_xs[i]));
    hover_values[QStringLiteral("BT")]->setText(deg(at(_log->bt), 1, QStringLiteral("°")));
    hover_values[QStringLiteral("ET")]->setText(deg(at(_log->et), 0, QStringLiteral("°")));
    hover_values[QStringLiteral("DRUM")]->setText(_log->drum_temp ? deg(at(*_log->drum_temp), 0, QStringLiteral("°")) : STATES_DASH);
    hover_values[QStringLiteral("AUX_TEMP")]->setText(_log->aux_temp ? deg(at(*_log->aux_temp), 0, QStringLiteral("°")) : STATES_DASH);
    hover_values[QStringLiteral("ROR")]->setText(deg(at(_ror), 1, QString()));
    hover_values[QStringLiteral("HEAT")]->setText(deg(heat, 0, QStringLiteral("%")));
}

void ControlScreen::_copy_sentence() { QApplication::clipboard()->setText(sentence_label->text()); }

void ControlScreen::_save_csv()
{
    // Exports the batch held in last_log; a batch still waiting in _pending_result_log is not
    // included.
    if (!last_log) return;
    const QString folder = recent_dir ? path_text(*recent_dir) : QDir::homePath();
    const QString path = QFileDialog::getSaveFileName(this, _("CSV 내려받기"), QDir(folder).filePath(QStringLiteral("roast.csv")),
                                                      QStringLiteral("CSV (*.csv)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    const QByteArray bytes = csv_file_bytes(*last_log);
    try {
        // The length is passed along, so the content is written whole whatever bytes it holds. A
        // failed write throws and ends in the warning below, not in the caller.
        write_file_atomic(to_path(path), std::string_view(bytes.constData(), std::size_t(bytes.size())));
    } catch (const std::exception& e) {
        show_warning(this, _("CSV 저장 실패"), _("CSV를 저장하지 못했습니다.\n{error}", {{"error", error_text(e)}}));
    }
}

} // namespace kt
