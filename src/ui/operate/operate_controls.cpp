// The controls card (who drives each control, its value in device units, hand readings, the permission
// widgets) and the event buttons.

#include "ui/operate/operate_screen.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "ui/operate/ceroffee_start_dialog.h"
#include "ui/kit/control_values.h"
#include "ui/operate/operate_util.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <cmath>

namespace kt {

namespace {

// An absent value reads as a dash, so an unknown reading never looks like 0%. A present one is
// rounded to whole percent: 72.6 gives "73%".
QString pct_or_dash(std::optional<double> v)
{
    return v ? _("{v:.0f}%", {{"v", *v}}) : QString::fromUtf8("—");
}

} // namespace

// Redraws the whole card from the operation, the session and the link on each call. The steps run
// in order because later ones overwrite earlier ones: the CEROFFEE part of step 9 replaces the tag
// of step 4, and the layout pass at the end has the last word on which captions fit the window.
void OperateScreen::refresh_controls()
{
    const RoasterProfile& p = op.profile;
    // Collected once per refresh, so the toggle, the badge, the card tag, the step buttons and the
    // revert button all judge by the same set.
    std::set<Control> writable;
    for (Control c : CONTROLS)
        if (op.can_write(c)) writable.insert(c);
    const bool sim = _simulator();
    const bool confirmed = p.connection_tested();
    const bool dropped = _dropped();
    const PreheatStatus pre = op.preheat_status();
    const QString mode = qs(pre.control);
    // Heat belongs to the preheat controller before CHARGE, and again after DROP once a next batch
    // is set. In between, the plan drives it.
    const bool preheat_ctx = op.session.phase() == Phase::PRE_CHARGE || (dropped && _post_drop_next);
    // During preheat the manual state of heat can also come from the preheat status, so both
    // sources are asked. The other controls depend on op.auto_ alone.
    auto manual = [&](Control c) {
        return op.auto_.is_manual(c) || (c == Control::HEAT && preheat_ctx && mode == QLatin1String("manual"));
    };
    const bool cer = op.ceroffee();
    const bool link_connected = link && link->poller().state() == PollerState::CONNECTED;

    // 1. CEROFFEE device state and eject permission.
    if (cer) {
        device_mode->setText(device_mode_text(op.device_status.get()));
        eject_permission->setEnabled(link_connected);
        {
            // Setting the box from code would emit its toggled signal as if the operator had
            // clicked. The blocker lets the refresh mirror the driver's grant without changing it.
            const QSignalBlocker block(eject_permission);
            eject_permission->setChecked(link && link->driver().granted_actions().count(DeviceAction::EJECT));
        }
        // Disabled while a request is pending, so a second press cannot ask for another eject
        // before the first is settled.
        eject_button->setEnabled(!op.eject_pending() && op.can_action(DeviceAction::EJECT));
        if (ctl_card->title_label) ctl_card->title_label->setText(_("화력 · 기기 상태"));
    }

    // 2. Remote control.
    remote_toggle->setVisible(!sim);
    // One writable control in the profile is enough to offer the toggle; a profile with none
    // leaves it disabled even when connected.
    bool any_app_write = false;
    for (Control c : CONTROLS) any_app_write = any_app_write || p.capability(c) == Capability::APP_WRITE;
    remote_toggle->setEnabled(confirmed && link && link_connected && any_app_write
                              && (!cer || op.ceroffee_program() == QLatin1String("CS")));
    // A CEROFFEE heat grant takes effect only while the roaster's program runs after CHARGE: the toggle
    // shows the grant at once and says what it waits for.
    const bool granted = cer && link && link->driver().permissions()->allowed.count(Control::HEAT);
    // Either a control that can be written now or a waiting CEROFFEE heat grant shows the toggle
    // as on. The simulator needs no permission, so it counts as off here and its badge says so
    // instead.
    const bool on = (!writable.empty() || granted) && !sim;
    {
        const QSignalBlocker block(remote_toggle);
        remote_toggle->setChecked(on);
    }
    // The first matching reason wins. With a grant but nothing writable, a finished batch is named
    // before a missing CHARGE, and that before an active safety alert; the device's own conditions
    // are what remains.
    QString caption;
    if (!on) caption = _("원격 제어 꺼짐 · 읽기만");
    else if (!writable.empty()) caption = _("원격 제어 켜짐");
    else if (dropped) caption = _("원격 제어 켜짐 · 배출 후 읽기만");
    else if (!op.session.has_event(RoastEvent::CHARGE)) caption = _("원격 제어 켜짐 · 투입 대기");
    else if (op.safety.has_active_alerts()) caption = _("원격 제어 켜짐 · 안전 경보 해제 대기");
    else caption = _("원격 제어 켜짐 · 기기 조건 대기");
    remote_toggle->setText(caption);
    // A grant that waits is one state: the header says what the toggle says.
    permission_badge->setText(sim                ? _("가상 기기")
                              : !writable.empty() ? _("원격 제어 켜짐 · 이 연결 동안 유지")
                              : on                ? caption
                                                  : _("읽기만"));

    // 3. Choices.
    remote_caption->setVisible(!sim);
    remote_reason->setVisible(!confirmed);
    // Without a tested connection the choices are cleared as well as disabled, so an old tick does
    // not survive under a greyed box. The signal is blocked to keep the clearing from acting as an
    // operator's choice.
    for (auto& [c, box] : remote_choices) {
        box->setVisible(!sim);
        box->setEnabled(confirmed);
        if (!confirmed) {
            const QSignalBlocker block(box);
            box->setChecked(false);
        }
    }
    for (auto& [c, l] : remote_manual) l->setVisible(!sim);

    // 4. Card tag.
    if (dropped && _post_drop_next) ctl_card->set_tag(QStringLiteral("다음 배치 준비"));
    else if (dropped) ctl_card->set_tag(QStringLiteral("종료"));
    else if (!writable.empty())
        ctl_card->set_tag(_("{phase} 구간", {{"phase", _(plan_phase_label_ko(op.auto_.phase()))}}));
    else ctl_card->set_tag(QStringLiteral("권장값 · 직접 조작"));

    const std::map<Control, double> recs = op.auto_.recommendations();
    // A control without a recommendation comes back empty rather than as zero, so callers can tell
    // "nothing recommended" from "0% recommended".
    auto rec_of = [&recs](Control c) -> std::optional<double> {
        const auto it = recs.find(c);
        return it == recs.end() ? std::nullopt : std::optional<double>(it->second);
    };
    const std::optional<std::int64_t> pause = op.auto_.pause_remaining_s();
    // Reads *pause directly, so it may be called only after checking that a pause is running; both
    // uses below do. With 45 s left and a resume value of 60 the text ends in "45초 → 60%".
    auto pause_text = [&] {
        return _("화력 끄기 · 남은 {seconds}초 → {heat:g}%",
                 {{"seconds", *pause}, {"heat", op.auto_.pause_resume_value().value_or(0.0)}});
    };

    // 5.-7. Rows.
    for (Control c : CONTROLS) {
        // at() throws on a missing key and runs before the capability check, so both maps need an
        // entry for every control, including those the profile does not have.
        ControlRow* row = ctl_rows.at(c);
        QPushButton* rec = record_buttons.at(c);
        const Capability cap = p.capability(c);
        // Such rows are hidden and skipped before any value is read. A CEROFFEE keeps only the
        // heat row.
        if (cap == Capability::UNAVAILABLE || (cer && c != Control::HEAT)) {
            row->hide();
            continue;
        }
        row->show();
        const bool can = writable.count(c) != 0;
        if (cer) {
            // The large value is the output the device reports, while the setting goes into the
            // tag. The two can differ, so neither stands in for the other; either may be missing
            // and then shows as a dash.
            const std::optional<double> actual = _feedback_value(Signal::HEAT_OUT);
            const std::optional<double> setting = _feedback_value(Signal::HEAT);
            row->name->setText(_("실제 출력"));
            QString tag = _("기기 {actual} · 설정 {setting}", {{"actual", pct_or_dash(actual)}, {"setting", pct_or_dash(setting)}});
            if (pause) tag = pause_text();
            row->tag->setWordWrap(pause.has_value());
            row->set(actual, tag, false);
            const std::optional<double> power = _feedback_value(Signal::POWER_W);
            const std::optional<double> current = _feedback_value(Signal::CURRENT_A);
            // Each combination has its own wording. With neither value the text stays as it was,
            // and the setVisible call after the chain hides it.
            if (power && current)
                electrical_readout->setText(_("{power} W · {current} A (추정)",
                                              {{"power", format_named(QStringLiteral("{v:,.0f}"), {{"v", *power}})},
                                               {"current", format_named(QStringLiteral("{v:.1f}"), {{"v", *current}})}}));
            else if (power)
                electrical_readout->setText(
                    _("{power} W (추정)", {{"power", format_named(QStringLiteral("{v:,.0f}"), {{"v", *power}})}}));
            else if (current)
                electrical_readout->setText(
                    _("{current} A (추정)", {{"current", format_named(QStringLiteral("{v:.1f}"), {{"v", *current}})}}));
            electrical_readout->setVisible(power || current);
            row->recommendation->hide();
            row->recorded->hide();
            rec->hide();
            // The step buttons appear with write access but stop working after DROP, so they stay
            // in place and the row does not jump.
            row->down->setVisible(can);
            row->up->setVisible(can);
            row->down->setEnabled(can && !dropped);
            row->up->setEnabled(can && !dropped);
            row->setToolTip(_("히터 상태를 반영한 실제 출력입니다. 설정 화력과 앱 요청 화력은 별도로 기록합니다."));
            continue;
        }
        // The tag is decided by a run of overwrites, the weakest first: who drives the control,
        // preheat state, hand record, rejected read-back, control-path note, heat pause, and last
        // the missing held value. Moving one of these steps changes which message wins. A writable
        // control with no held value therefore asks for a hand entry even if a note was set just
        // before.
        QString tag;
        if (cap == Capability::DEVICE_MANUAL) tag = _("수동(기기 조작)");
        else if (!can) tag = _("잠김 · 읽기만");
        else if (manual(c)) tag = _("앱 직접 조절");
        else {
            tag = _("자동(앱 제어)");
            if (c == Control::HEAT && op.auto_.tp_comp_active()) tag += _(" · TP +5");
        }
        const bool on_device = cap == Capability::DEVICE_MANUAL;
        if (c == Control::HEAT && preheat_ctx) {
            // A manual preheat is named only where the operator can act, through the app or on the
            // device. Otherwise the locked tag from above stays.
            if (mode == QLatin1String("manual")) {
                if (can || on_device) tag = _("수동 · 예열 자동 멈춤");
            } else if (mode == QLatin1String("record_only")) {
                tag = _("권장(예열 조절)");
            } else if (mode == QLatin1String("safety_hold")) {
                tag = _("안전 정지 · 권장 0%");
            } else if (can) {
                tag = _("자동(예열 조절)");
            }
        }
        // The row shows what the roaster holds; the plan's, the preheat controller's or the operator's
        // value is what was asked of it.
        std::optional<double> asked;
        // In preheat the request comes from the preheat status. Elsewhere it is the value op.auto_
        // holds if the app may write, and the bare recommendation if it may not.
        if (c == Control::HEAT && preheat_ctx) asked = pre.recommendation_pct;
        else asked = can ? op.auto_.value(c) : rec_of(c);
        const std::optional<double> held = op.held_value(c);
        const ControlChange* recorded_change = nullptr;
        // Searches from the newest change and stops at the first one for this control, whatever
        // its kind. An older hand record is thus not shown once something newer has followed it.
        for (auto it = op.session.controls().rbegin(); it != op.session.controls().rend(); ++it)
            if (it->control == c) {
                if (it->manual && it->delivery == "record_only") recorded_change = &*it;
                break;
            }
        if (recorded_change && !can && !on_device) tag = _("기기 조작 기록");
        // A read-back beyond the range is not believed: the row holds the last confirmed value, or none.
        const std::optional<double> wild = op.readback_out_of_range(c);
        if (wild) tag = _("기기 읽기값 {value:g}% · 범위 밖이라 무시", {{"value", *wild}});
        // Why the last press sent nothing, or that the read-back does not follow the confirmed value.
        if (const QString why = op.control_path().note(c); !why.isEmpty()) tag = why;
        // A pause that sent nothing (heat was the operator's) does not say the heat is off.
        const bool paused = c == Control::HEAT && pause && op.heat_pause_in_force();
        if (paused) tag = pause_text();
        const bool unknown = !held;
        if (unknown && can)
            tag = wild ? _("기기 읽기값 {value:g}% · 범위 밖 · 기기 값을 조작값 기록으로 입력하세요", {{"value", *wild}})
                       : _("기기 값 모름 · 기기 값을 조작값 기록으로 입력하세요");
        // Only the long messages wrap; the short tags stay on one line and keep the row's height.
        row->tag->setWordWrap(paused || (unknown && can) || wild.has_value() || !op.control_path().note(c).isEmpty());
        const std::optional<DisplaySpec> spec = _spec(c);
        const QString device = control_value_text(held, spec);
        row->set(held, tag, manual(c), device);
        row->name->setText(control_row_name(c));

        const PhysicalControlChange* reading = nullptr;
        const auto& phys = op.session.physical_controls();
        // Newest first, so the first match is the latest hand reading for this control.
        for (auto it = phys.rbegin(); it != phys.rend(); ++it)
            if (it->control == c) {
                reading = &*it;
                break;
            }
        if (reading) {
            // Only a reading taken at or after CHARGE has a roast time. With CHARGE at sample 120,
            // a reading at sample 150 gets its time since CHARGE and one at sample 90 gets none.
            const std::optional<double> at =
                op.session.has_event(RoastEvent::CHARGE)
                        && reading->index >= op.session.event_index(RoastEvent::CHARGE).value_or(0)
                    ? op.session.time_since_charge(reading->index)
                    : std::nullopt;
            row->recorded->setText(_("기록 {value:g} {unit} · {time}",
                                     {{"value", reading->physical_value}, {"unit", reading->unit}, {"time", fmt_time(at)}}));
        }
        row->recorded->setVisible(reading && !can);
        row->recommendation->setVisible(!can || asked.has_value());
        // A writable row normally needs no hand entry. The button returns when the held value is
        // unknown, because a recorded device value is what the tag then asks for.
        rec->setVisible(!can || unknown);
        row->down->setVisible(can);
        row->up->setVisible(can);
        rec->setEnabled(!dropped);
        // With write access but nothing asked, the text is left alone: the label was hidden above.
        if (!can) row->recommendation->setText(_("권장 {value}", {{"value", control_value_text(rec_of(c), spec)}}));
        else if (asked) row->recommendation->setText(_("요청 {value}", {{"value", control_value_text(asked, spec)}}));

        // Before charge the plan's value is not what heat is asked for: the preheat recommendation is.
        const bool preheat_heat = c == Control::HEAT && preheat_ctx;
        QString tip = preheat_heat ? _("예열 권장 {recommendation:g}% · 기기 {device}",
                                       {{"recommendation", pre.recommendation_pct}, {"device", device}})
                                   : _("권장 {recommendation:g}% · 기기 {device}",
                                       {{"recommendation", rec_of(c).value_or(0.0)}, {"device", device}});
        if (can && asked && !preheat_heat) tip += _(" · 요청 {asked:g}%", {{"asked", *asked}});
        if (!can) {
            // A reading that has no percent equivalent is quoted in the device's unit and takes
            // precedence over the percent of a record-only change. With neither, the tip only says
            // how to record one.
            QString recorded;
            if (reading && !reading->normalized_value)
                recorded = _("기록 {value:g} {unit} · 정규화 % 없음", {{"value", reading->physical_value}, {"unit", reading->unit}});
            else if (recorded_change)
                recorded = _("기록 {value:g}%", {{"value", recorded_change->value}});
            tip += recorded.isEmpty() ? _(" · 기기에서 조절 → 조작값 기록")
                                      : _(" · {recorded} · 기기에서 조절 → 조작값 기록", {{"recorded", recorded}});
        }
        row->setToolTip(plain_tooltip(tip));
        // In a safety hold the heat steps are locked. The revert button below is enabled in that
        // state and is the way out.
        const bool hold = c == Control::HEAT && preheat_ctx && mode == QLatin1String("safety_hold");
        // A step goes from the held value: none to go from, no step.
        row->down->setEnabled(!dropped && !hold && !unknown);
        row->up->setEnabled(!dropped && !hold && !unknown);
    }

    // 8. Revert.
    bool manual_writable = false;
    for (Control c : writable) manual_writable = manual_writable || manual(c);
    const bool heat_w = writable.count(Control::HEAT) != 0;
    // Open when a writable control is manual, when preheat heat is manual and writable, or in a
    // preheat safety hold. The visibility below still requires at least one writable control.
    revert_btn->setEnabled(!dropped && (manual_writable || (preheat_ctx && mode == QLatin1String("manual") && heat_w)
                                        || (preheat_ctx && mode == QLatin1String("safety_hold"))));
    revert_btn->setVisible(!writable.empty());

    // 9. Note.
    QStringList notes;
    for (const QString& n : op.plan.notes) notes << _(n);
    ctl_note->setText(notes.join(QLatin1Char(' ')));
    // For a CEROFFEE the program name replaces the phase tag, and a note about that program
    // replaces the plan's notes.
    if (cer) {
        ctl_card->set_tag(op.ceroffee_program());
        ctl_note->setText(op.ceroffee_program() == QLatin1String("CS")
                              ? _("CS에서 화력 0%는 기기의 HOLD(잔열 유지)입니다. 비상 정지나 히터 꺼짐을 보장하지 않습니다.")
                              : _("기기 프로그램 운전 · 단계표는 권장값만"));
    }
    // 10.
    remote_toggle->setToolTip(_("잠긴 자동 제어는 '원격 제어 켜기'로 이번 연결에서 허용하세요. 재연결하면 다시 읽기만입니다."));
    // Runs last because it may hide the remote caption again on a low window, after step 3 has
    // shown it.
    _update_aside_layout();
}

// Derives each button's text and state from the session, so an undone or newly detected event
// shows up without extra bookkeeping.
void OperateScreen::refresh_events()
{
    const bool dropped = _dropped();
    fc_expected_hint->setText(_("1차팝 예상 BT {temperature:.0f}°C", {{"temperature", op.plan.fc_bt}}));
    fc_expected_hint->setVisible(!op.session.has_event(RoastEvent::FC_START) && !dropped);
    const std::optional<RoastEvent> next = op.session.next_event();
    const auto& bt = op.session.bt();
    for (const auto& [e, b] : event_buttons) {
        const std::optional<std::int64_t> idx = op.session.event_index(e);
        const std::optional<double> t = idx ? op.session.time_since_charge(*idx) : std::nullopt;
        // An event counts as done only if it also has a time since CHARGE. One without such a time
        // falls through to the waiting states below.
        if (idx && t) {
            QString sub = fmt_time(t);
            // The index is checked against the series and the value for being finite, so a missing
            // BT is left out instead of being printed. A BT of 204.6 adds "205°".
            if (*idx >= 0 && std::size_t(*idx) < bt.size() && std::isfinite(bt[std::size_t(*idx)]))
                sub += QStringLiteral(" · ") + format_named(QStringLiteral("{v:.0f}°"), {{"v", bt[std::size_t(*idx)]}});
            if (op.session.auto_events().count(e))
                sub += e == RoastEvent::DRY_END ? _(" · 자동 추정") : _(" · 자동");
            b->set_state(sub, QStringLiteral("done"));
        } else if (e == RoastEvent::TP) {
            // TP is only detected, not pressed: the button is locked here and the enabling line at
            // the end of the loop passes it over.
            b->set_state(QStringLiteral("자동 감지"), QStringLiteral("locked"));
        } else if (e == RoastEvent::DROP) {
            // The wording depends on what a press leads to. With the eject action permitted on a
            // CEROFFEE it asks the device, and the event waits for the device's confirmation;
            // otherwise it records at once.
            QString sub = op.session.auto_drop ? QStringLiteral("자동 감지 대기 · 수동 가능") : QStringLiteral("눌러서 기록");
            if (op.ceroffee() && op.can_action(DeviceAction::EJECT))
                sub = op.eject_pending() ? QStringLiteral("기기 확인 대기") : QStringLiteral("배출 요청 · 기기 확인 후 기록");
            b->set_state(sub, next == e ? QStringLiteral("next") : QStringLiteral("idle"));
        } else {
            b->set_state(dropped ? QStringLiteral("—") : QStringLiteral("누르기"),
                         next == e ? QStringLiteral("next") : QStringLiteral("idle"));
        }
        // Events can be marked only while the session records and before DROP, which closes the
        // batch for all these buttons.
        if (e != RoastEvent::TP) b->setEnabled(op.session.recording() && !dropped);
    }
    _refresh_band_for_events();
}

} // namespace kt
