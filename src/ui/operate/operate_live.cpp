// The per-sample redraw (readouts, NEXT prediction, TP card, drop detection) and the alert band.

#include "ui/operate/operate_screen.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "ui/kit/control_values.h"
#include "ui/operate/operate_util.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// Formats without decimals: 204.6 becomes "205".
QString f0(double v) { return format_named(QStringLiteral("{v:.0f}"), {{"v", v}}); }

// A static vector, so the returned reference stays valid after the call. It stands in when a roast
// has no ET samples.
const std::vector<double>& empty_series()
{
    static const std::vector<double> none;
    return none;
}

} // namespace

// Answers in one of four ways: inside the band, above it, no prediction, or minutes left. With a
// target of 200 and a tolerance of 3, a BT of 198 is inside, 210 reads as 10°C too high, and 190
// goes on to the time estimate.
QString OperateScreen::_preheat_eta_text(double target, std::optional<double> bt, double tolerance,
                                         std::optional<double> eta)
{
    // Within or above the ready band there is no time left to wait for: say where BT stands instead.
    if (bt && std::isfinite(*bt) && *bt >= target - tolerance) {
        // Both ends of the band count as inside, so 203 is still within 200 ±3.
        if (*bt <= target + tolerance)
            return _("목표 {target:.0f}°C ±{tolerance:g}°C 안", {{"target", target}, {"tolerance", tolerance}});
        return _("목표 {target:.0f}°C보다 {delta:.0f}°C 높음", {{"target", target}, {"delta", *bt - target}});
    }
    // A missing, non-finite or negative estimate is reported as no prediction, which also keeps
    // such a value out of the conversion to whole minutes below.
    if (!eta || !std::isfinite(*eta) || *eta < 0)
        return _("목표 {target:.0f}°C까지 · 도달 시간 예측 없음", {{"target", target}});
    // Rounds up and shows at least one minute: 61 seconds gives 2, 120 gives 2, and 0 gives 1.
    const std::int64_t minutes = std::max<std::int64_t>(1, std::int64_t(std::ceil(*eta / 60.0)));
    return _("목표 {target:.0f}°C까지 약 {minutes}분", {{"target", target}, {"minutes", minutes}});
}

// Reads BT from the last update instead of the session's readouts. After DROP it is compared with
// the next batch's charge temperature. The result is empty when there is no update yet or its BT
// is not a finite number.
std::optional<double> OperateScreen::_live_bt() const
{
    if (op.last_update && op.last_update->bt && std::isfinite(*op.last_update->bt)) return op.last_update->bt;
    return std::nullopt;
}

// The text brings its own leading separator and is empty outside the simulator, so callers can
// append it without a test.
QString OperateScreen::_ambient_text() const
{
    if (!_simulator()) return {};
    double ambient = 26.0;
    const Json& params = op.profile.connection().params;
    // A missing or non-numeric ambient_c keeps the default of 26.
    if (params.is_object() && params.contains("ambient_c") && params["ambient_c"].is_number())
        ambient = params["ambient_c"].get<double>();
    return _(" · 주위 {ambient:.0f}°C", {{"ambient", ambient}});
}

void OperateScreen::_set_bt_border(bool on, const theme::TokenColor& color)
{
    // Only a repeated "off" is skipped. A repeated "on" goes through because its colour may have
    // changed, as when the next batch becomes ready. The stored state starts empty, so the first
    // call takes effect either way.
    if (_btBorder == std::optional<bool>(on) && !on) return;
    _btBorder = on;
    if (!on) {
        theme::bind_style(r_bt, [] { return QString(); });
        return;
    }
    // The colour is captured by value, as the style function is kept for later re-binding.
    theme::bind_style(r_bt, [color] { return QStringLiteral("QFrame#card { border: 1px solid ") + color.text() + QStringLiteral("; }"); });
}

// Redraws the live part of the screen from one snapshot of the readouts. The helpers that take
// values get them from that same snapshot, so the NEXT readout and the deviation alert agree with
// the numbers above them.
void OperateScreen::refresh_live()
{
    const OperationReadouts r = op.readouts();
    const bool dropped = _dropped();
    const bool charged = op.session.has_event(RoastEvent::CHARGE);
    // After DROP the clock stands at the drop time instead of running on.
    const std::optional<double> elapsed = dropped ? op.session.event_time(RoastEvent::DROP) : r.elapsed_s;
    // Recording has begun but the beans are not in yet: the TIME readout then counts the preheat
    // instead of the roast.
    const bool pre_charge = op.session.recording() && !charged;

    // TIME
    if (pre_charge) r_time->set(fmt_time(op.preheat_status().elapsed_s), QStringLiteral("예열 경과"));
    else r_time->set(fmt_time(elapsed), dropped ? QStringLiteral("배출") : elapsed ? QStringLiteral("경과") : QStringLiteral("투입 전"));

    // BT
    if (dropped && _post_drop_next) {
        // With another batch waiting, the readout leaves the finished roast and follows the live
        // BT towards the next charge temperature. The border is on in both cases, in the OK colour
        // once ready and EMBER until then.
        const std::optional<double> live = _live_bt();
        const double target = _post_drop_next->second;
        const bool ready = op.ready_to_charge(live, target);
        const theme::TokenColor c = theme::color(ready ? "OK" : "EMBER");
        r_bt->set(fmt_num(live, 1),
                  _("다음 투입 {temperature:.0f}°C{ready}", {{"temperature", target}, {"ready", ready ? _(" · 준비됨") : QString()}}),
                  c);
        _set_bt_border(true, c);
    } else if (r.bt_out_of_range) {
        // Shown as read, so an overheated drum is not mistaken for a silent probe.
        r_bt->set(fmt_num(r.bt, 1), QStringLiteral("유효 범위 초과"), theme::color("ERR_TEXT"));
        _set_bt_border(true, theme::color("ERR_BORDER"));
    } else {
        r_bt->set(fmt_num(r.bt, 1), dropped ? QStringLiteral("배출 시") : QStringLiteral("원두"), theme::color("EMBER"));
        _set_bt_border(false, {});
    }

    // ROR, ET
    r_ror->set(fmt_num(r.bt_ror, 1));
    if (op.ceroffee()) {
        r_et->caption->setText(_("드럼 온도"));
        // A CEROFFEE roaster shows its drum temperature in the ET readout; the caption is changed
        // to match. An empty series is passed on as no value.
        const auto& drum = op.session.drum_temp();
        r_et->set(fmt_num(drum.empty() ? std::nullopt : std::optional<double>(drum.back()), 0));
    } else {
        r_et->set(fmt_num(r.et, 0));
        if (const ChannelSpec* aux = op.profile.measurement("AUX_TEMP")) {
            QString name = aux->label.trimmed().isEmpty() ? _("보조 온도") : _(aux->label);
            // Drops the ending " 온도", a space and two syllables and so three characters, to keep
            // the line short: "배기 온도" with a last value of 183.4 reads "배기 183°".
            if (name.endsWith(QStringLiteral(" 온도"))) name.chop(3);
            const auto& series = op.session.aux_temp();
            const std::optional<double> last = series.empty() ? std::nullopt : std::optional<double>(series.back());
            // set() takes the value and the line below it together, so the ET text just written is
            // handed back unchanged.
            r_et->set(r_et->value->text(), name + QLatin1Char(' ') + fmt_num(last, 0) + QStringLiteral("°"));
        }
    }

    // Δ reference
    if (!op.reference) {
        r_dev->set(QString::fromUtf8("—"), QStringLiteral("기준 없음"), theme::color("INK"));
    } else {
        // The limit itself is not yet far: a deviation of 3.0 keeps the INK colour and 3.1, above
        // or below the reference, turns AMBER.
        const bool far = r.deviation && std::abs(*r.deviation) > 3.0;
        r_dev->set(fmt_num(r.deviation, 1, true), _("시간 {time}", {{"time", fmt_time(r.event_time_diff, true)}}),
                   theme::color(far ? "AMBER" : "INK"));
    }

    // Runs before the other refreshes and touches the band only if the set of alerts has changed.
    _check_alerts(r.deviation);
    _refresh_next(r);
    _refresh_tp();
    _refresh_drop_state();
    refresh_header();
    refresh_graph();
    _preheat_tick();
    // Placed last, so the CHARGE button ends up enabled before the charge whatever the refreshes
    // above did to it.
    if (op.session.phase() == Phase::PRE_CHARGE) event_buttons.at(RoastEvent::CHARGE)->setEnabled(true);
}

// The remembered colour starts empty, so the first call sets the accent.
void OperateScreen::_set_next_accent(const theme::TokenColor& color)
{
    // Restyling the accent costs three style bindings: only on a change (a palette change re-binds on its own).
    if (_nextAccent && *_nextAccent == color) return;
    _nextAccent = color;
    r_next->set_accent(color);
}

// Shows the time since first crack and its share of the roast. Before DROP it is given the running
// time, afterwards the drop time, which freezes the result. With 600 s elapsed and first crack at
// 510 s, development is 90 s and DTR 15.0%.
void OperateScreen::_refresh_development(std::optional<double> elapsed)
{
    const std::optional<double> fc = op.session.event_time(RoastEvent::FC_START);
    std::optional<double> dev, dtr;
    // Clamped at zero, in case first crack is recorded later than the elapsed time passed in.
    if (elapsed && fc) dev = std::max(0.0, *elapsed - *fc);
    // No ratio is formed at zero elapsed time, which would divide by zero; the text then shows a
    // dash.
    if (dev && elapsed && *elapsed > 0) dtr = *dev / *elapsed * 100.0;
    r_next->set(fmt_time(dev), dtr ? _("디벨롭 · DTR {dtr}%", {{"dtr", fmt_num(dtr, 1)}}) : _("디벨롭 · DTR —"));
    development_target->setText(_("목표 {target:g}%", {{"target", op.plan.level.dtr}}));
    // This only raises the flag. The label becomes visible when _refresh_next ends, so a call from
    // anywhere else would not show it.
    _developmentShown = true;
    next_k->setText(_dropped() ? _("최종 DTR") : _("현재 DTR"));
    next_v->setText(dtr ? fmt_num(dtr, 1) + QLatin1Char('%') : QString::fromUtf8("—"));
}

// Picks the stage of the roast and fills the NEXT readout, the line above the graph and the small
// box. The order of the tests matters: a dropped batch also has its CHARGE and perhaps FC_START,
// so the later stage has to be tested before the earlier ones.
void OperateScreen::_refresh_next(const OperationReadouts& r)
{
    // The development target shows only when _refresh_development runs; set once on the way out, as hiding
    // and showing it again re-lays out the window.
    _developmentShown = false;
    // The accent is chosen first and set once on the way out too: setting one colour and then the other
    // restyles the readout twice per sample.
    theme::TokenColor accent = theme::color("EMBER");
    // Runs on each of the returns below. The accent is captured by reference, so the colour chosen
    // last is the one applied.
    const auto shown = qScopeGuard([this, &accent] {
        // isHidden() equal to the wanted visibility means the two disagree, so the label is
        // touched only when it really has to change.
        if (development_target->isHidden() == _developmentShown) development_target->setVisible(_developmentShown);
        _set_next_accent(accent);
    });
    const bool dropped = _dropped();
    const bool charged = op.session.has_event(RoastEvent::CHARGE);
    // Reset on each pass, because the CEROFFEE branch turns wrapping on.
    next_k->setWordWrap(false);

    // Covers a CEROFFEE roaster before CHARGE and after DROP. Between the two it goes through the
    // same stages as the other roasters below.
    if (op.ceroffee() && (dropped || !charged)) {
        r_next->set(dropped ? _("배출") : _("기기"), QStringLiteral("기기 프로그램"));
        next_line->setText(op.device_status ? _("세로피 {program}", {{"program", op.ceroffee_program()}})
                                            : _("장치 연결 끊김"));
        next_k->setText(_("실제 출력"));
        next_k->setWordWrap(true);
        // The heat the roaster reports, not the requested one; a dash stands for no report.
        const std::optional<double> out = _feedback_value(Signal::HEAT_OUT);
        next_v->setText(out ? f0(*out) + QLatin1Char('%') : QString::fromUtf8("—"));
        return;
    }
    if (dropped) {
        QString queue_value;
        if (_post_drop_next) {
            // The pair holds the next batch's number and its charge temperature.
            const auto [number, charge] = *_post_drop_next;
            const std::optional<double> live = _live_bt();
            const bool ready = op.ready_to_charge(live, charge);
            QString detail;
            // For a charge at 200, a live BT of 185 gives "현재 BT 185°C · 15°C 남음", while 210 gives
            // the BT alone.
            if (ready) detail = _("투입 준비됨");
            // Above the charge the ETA text already says by how much; below it, the gap is what is left to heat.
            else if (live && *live < charge) detail = _("현재 BT {temperature:.0f}°C · {gap:.0f}°C 남음", {{"temperature", *live}, {"gap", charge - *live}});
            else if (live) detail = _("현재 BT {temperature:.0f}°C", {{"temperature", *live}});
            else detail = _("현재 BT —");
            const PreheatStatus pre = op.preheat_status();
            const double tolerance = op.traits.real("preheat.ready_tolerance_c");
            next_line->setText(_("다음 #{number} · 예열 {elapsed} · {eta} · {detail}{ambient}",
                                 {{"number", number},
                                  {"elapsed", fmt_time(pre.elapsed_s)},
                                  {"eta", _preheat_eta_text(charge, pre.bt, tolerance, pre.eta_s)},
                                  {"detail", detail},
                                  {"ambient", _ambient_text()}}));
            queue_value = ready ? _("투입 준비됨") : f0(charge) + QStringLiteral("°C");
        } else {
            QStringList parts;
            // Fixed values, heat 0 and air 100, written out in each control's own format. They are
            // not read back from the roaster.
            parts << control_text(Control::HEAT) + QLatin1Char(' ') + control_value_text(0.0, _spec(Control::HEAT));
            parts << control_text(Control::AIR) + QLatin1Char(' ') + control_value_text(100.0, _spec(Control::AIR));
            next_line->setText(_("로스팅 완료 · {controls}", {{"controls", parts.join(QStringLiteral(" · "))}}));
        }
        // A roast that reached first crack keeps its development result on show even when another
        // batch waits; that batch is then described only in the line above the graph.
        if (op.session.has_event(RoastEvent::FC_START)) {
            _refresh_development(op.session.event_time(RoastEvent::DROP));
        } else if (_post_drop_next) {
            r_next->set(_("준비"), QStringLiteral("다음 배치"));
            next_k->setText(_("다음 투입"));
            next_v->setText(queue_value);
        } else {
            r_next->set(_("완료"), QStringLiteral("배치 완료"));
            next_k->setText(_("다음"));
            next_v->setText(_("배치 완료 · 저장"));
        }
        return;
    }
    if (!charged) {
        const PreheatStatus pre = op.preheat_status();
        const double tolerance = op.traits.real("preheat.ready_tolerance_c");
        r_next->set(_("예열"), _("투입 목표 {temperature:.0f}°C", {{"temperature", op.plan.charge_temp}}));
        next_line->setText(_("예열 · {elapsed} 경과 · {eta} · {level} · 최대 대비 {load:.0f}%{ambient}",
                             {{"elapsed", fmt_time(pre.elapsed_s)},
                              {"eta", _preheat_eta_text(op.plan.charge_temp, pre.bt, tolerance, pre.eta_s)},
                              {"level", _(op.plan.level.ko)},
                              {"load", op.plan.load_pct},
                              {"ambient", _ambient_text()}}));
        next_k->setText(_("예열 화력"));
        // The recommended preheat heat, not a measured output.
        next_v->setText(f0(pre.recommendation_pct) + QLatin1Char('%'));
        return;
    }
    if (op.session.has_event(RoastEvent::FC_START)) {
        // The running time is passed here, so development and DTR grow with each redraw until
        // DROP.
        _refresh_development(r.elapsed_s);
        next_line->setText(_("배출 목표 · {temperature:.0f}°C · DTR {dtr:.0f}%",
                             {{"temperature", op.plan.drop_bt}, {"dtr", op.plan.level.dtr}}));
        return;
    }
    // Drying or Maillard.
    const bool drying = !op.session.has_event(RoastEvent::DRY_END);
    const RoastEvent target = drying ? RoastEvent::DRY_END : RoastEvent::FC_START;
    const QString name = drying ? _("마이야르") : _("1차팝");
    const QString key = drying ? QStringLiteral("M") : QStringLiteral("F");
    // The prediction is used only if it is for the event this stage waits for. Otherwise the
    // planned time less the elapsed time is shown and marked as coming from the plan: planned 300
    // s, elapsed 280 s, 20 s left.
    const bool counts = r.next_event && r.next_event->event == target;
    std::optional<double> remaining;
    if (counts) remaining = r.next_event->remaining_s;
    else if (r.elapsed_s) remaining = (drying ? op.plan.dry_s : op.plan.fc_s) - *r.elapsed_s;
    // Rounding noise around zero is set to exactly zero, so a value such as -1e-12 does not count
    // as overdue in the test below.
    if (remaining && std::abs(*remaining) < 1e-9) remaining = 0.0;
    QString sub = _("{event} 예상까지{plan}", {{"event", name}, {"plan", counts ? QString() : _(" (플랜)")}});
    if (remaining && *remaining < 0) {
        // If the turning point was not detected either, the text asks for M directly instead of
        // saying that the expected time has passed.
        if (drying && !op.session.has_event(RoastEvent::TP)) {
            sub = _("TP 미감지 · M을 눌러 마이야르 기록");
        } else {
            // Korean needs a different particle after each letter: the name of M ends in a
            // consonant and takes "으로", that of F ends in a vowel and takes "로". English needs
            // none.
            const QString particle = language() == QLatin1String("en") ? QString()
                                     : drying                          ? QStringLiteral("으로")
                                                                       : QStringLiteral("로");
            sub = _("{event} 예상 지남 · {key}{particle} 기록", {{"event", name}, {"key", key}, {"particle", particle}});
        }
        // Only chosen here; the guard at the top applies it on the way out.
        accent = theme::color("AMBER");
    }
    r_next->set(fmt_remaining(remaining), sub);

    if (const std::optional<ControlStep> step = op.auto_.next_step()) {
        QString condition;
        if (step->trigger() == StepTrigger::BT && step->bt_c())
            condition = _("BT {temperature}°C", {{"temperature", *step->bt_c()}});
        else if (step->trigger() == StepTrigger::DRY_END) condition = _("마이야르 시점 대기");
        else condition = _("1차팝 시점 대기");
        // Controls for which the step has no value are left out. If none has one, the line says
        // that the values are kept.
        QStringList values;
        for (Control c : CONTROLS)
            if (const std::optional<int> v = step->cell(c))
                values << control_text(c) + QLatin1Char(' ') + control_value_text(double(*v), _spec(c));
        next_line->setText(_("다음 단계 · {condition} → {values}",
                             {{"condition", condition}, {"values", values.isEmpty() ? _("값 유지") : values.join(QStringLiteral(" · "))}}));
    } else {
        next_line->setText(_("단계표의 남은 자동 단계가 없습니다"));
    }
    next_k->setText(_("배출 목표"));
    next_v->setText(f0(op.plan.drop_bt) + QStringLiteral("°C · DTR ") + f0(op.plan.level.dtr) + QLatin1Char('%'));
}

// Compares this batch's turning point with the reference, in the card's tag and its two lines, and
// then explains on the checkbox what the compensation is doing.
void OperateScreen::_refresh_tp()
{
    const std::optional<double> cur = op.tp_time();
    std::optional<double> cur_bt;
    if (const std::optional<std::int64_t> i = op.session.event_index(RoastEvent::TP)) {
        const auto& bt = op.session.bt();
        // The index is checked against the series and the value for being finite, since either
        // could otherwise put a meaningless temperature on the card.
        if (*i >= 0 && std::size_t(*i) < bt.size() && std::isfinite(bt[std::size_t(*i)])) cur_bt = bt[std::size_t(*i)];
    }
    const bool en = language() == QLatin1String("en");
    if (!op.reference) {
        tp_card->set_tag(QStringLiteral("기준 없음"));
        tp_ref->setText(_("기준 —"));
    } else {
        const ReferenceCurve& ref = *op.reference;
        QString temp;
        const auto it = ref.event_bt().find(RoastEvent::TP);
        // A reference temperature of exactly 0.0 is treated as not recorded and left out.
        if (it != ref.event_bt().end() && it->second != 0.0) temp = QStringLiteral(" · ") + f0(it->second) + QStringLiteral("°");
        const QString time = fmt_time(ref.tp_time());
        tp_ref->setText(en ? QStringLiteral("Ref ") + time + temp : _("기준 {time}{temperature}", {{"time", time}, {"temperature", temp}}));
        const std::optional<double> delay = ref.tp_delay(cur);
        // No delay can be given until this batch has a turning point to compare, so the tag says
        // it is waiting. More than 3 s either way turns it AMBER, while exactly 3 s is still OK.
        if (!delay) tp_card->set_tag(QStringLiteral("TP 대기"));
        else tp_card->set_tag(fmt_time(delay, true), theme::color(std::abs(*delay) > 3.0 ? "AMBER" : "OK"));
    }
    const QString ctemp = cur_bt ? QStringLiteral(" · ") + f0(*cur_bt) + QStringLiteral("°") : QString();
    tp_cur->setText(en ? QStringLiteral("Now ") + fmt_time(cur) + ctemp
                       : _("현재 {time}{temperature}", {{"time", fmt_time(cur)}, {"temperature", ctemp}}));
    const std::optional<double> delay = op.tp_delay();
    QString caption;
    // The order matters: a missing TP explains a missing delay, so it is tested first, and after
    // DROP the compensation is reported as ended whatever the delay was.
    if (!cur) caption = _("자동 보정 · TP 감지 대기");
    else if (!delay) caption = _("자동 보정 · 기준 TP 없음");
    else if (_dropped()) caption = _("자동 보정 · 종료");
    else if (*delay > 3.0) caption = _("자동 보정 · 마이야르 화력 +5%");
    else caption = _("자동 보정 · 차이 3초 이내 · 보정 안 함");
    tp_comp->setText(caption);
}

// Says how DROP will be recorded: by the roaster's own report, by the button alone, or by
// detection together with its sensitivity.
void OperateScreen::_refresh_drop_state()
{
    // The roaster reports its own discharge, which the batch records as an automatic drop.
    if (op.ceroffee()) {
        drop_summary->setText(_("배출 자동 기록 · 로스터기 알림"));
        return;
    }
    if (!op.session.auto_drop) {
        drop_summary->setText(_("배출 버튼만"));
        return;
    }
    const double c = op.session.drop_detector().drop_c;
    // Both limits belong to the outer words: 6 reads "민감", 15 reads "둔감" and 10 falls between them
    // as "보통".
    const char* word = c <= 6.0 ? "민감" : c >= 15.0 ? "둔감" : "보통";
    drop_summary->setText(_("배출 자동 감지 · {sensitivity}", {{"sensitivity", _(word)}}));
}

// ---------------------------------------------------------------- alert band

void OperateScreen::_show_band(const QString& tag, const QString& text, const QString& sub, const QString& kind,
                               const QString& action)
{
    // The band is refreshed on every tick and sample: an unchanged band is not restyled.
    const QStringList shown{tag, text, sub, kind, action};
    // An unchanged message is still shown again if the band has been hidden in the meantime.
    if (shown == _bandShown && !band->isHidden()) return;
    _bandShown = shown;
    _bandTag = tag;
    _bandAction = action;
    band->show_message(tag, text, sub, kind, action);
}

// Lists the active safety alerts in one band. As in _show_band, everything on display is gathered
// into one list first, and the band is redrawn only if that list differs from the last.
void OperateScreen::_show_safety_band(const QStringList& context, const std::optional<QString>& action,
                                      const std::optional<QString>& title)
{
    std::vector<AlertBand::Alert> list;
    // A missing action or title is noted as "-", so that it differs from one that is present but
    // empty.
    QStringList shown{QStringLiteral("SAFETY"), action.value_or(QStringLiteral("-")), title.value_or(QStringLiteral("-"))};
    shown << context;
    for (const auto& [key, a] : op.safety.active()) {
        list.push_back({qs(a.key), a.text});
        // With each alert's text in the list, an alert that comes or goes changes it and forces a
        // redraw.
        shown << a.text;
    }
    if (shown == _bandShown && !band->isHidden()) return;
    _bandShown = shown;
    _bandTag = QStringLiteral("SAFETY");
    _bandAction = action.value_or(QString());
    band->show_safety(list, context, action, title);
}

// Forgetting the tag matters as much as hiding: a stale tag would make a later band test act on a
// message that is gone.
void OperateScreen::_hide_band()
{
    _bandShown.clear();
    _bandTag.clear();
    _bandAction.clear();
    band->hide();
}

// True if at least one active alert has not been silenced. Keys silenced earlier whose alert is no
// longer active do not count.
bool OperateScreen::_unsilenced_safety() const
{
    for (const auto& [key, a] : op.safety.active())
        if (!op.safety.silenced().count(key)) return true;
    return false;
}

// Chooses the single message the band shows. The cases run from most to least urgent and each
// returns once it has shown its message, so moving one changes what hides what: safety, preheat
// hold, preheat alarm, refused heat-off, drop, connection, control, then diagnoses and
// compensation.
void OperateScreen::_refresh_band_for_events()
{
    // Emitted on each call, whether or not an alert changed, so receivers must cope with repeats.
    Q_EMIT safetyChanged();
    const auto& active = op.safety.active();
    for (const auto& [key, b] : safety_buttons) {
        const std::string k = u8(key);
        // A silenced alert keeps its button in view but disabled; the button goes away when the
        // alert itself clears.
        b->setVisible(active.count(k) != 0);
        b->setEnabled(!op.safety.silenced().count(k));
    }
    const bool ringing = preheat_alarm->ringing();
    const QString mode = qs(op.preheat_status().control);
    const bool dropped = _dropped();
    if (!active.empty()) {
        if (mode == QLatin1String("safety_hold") && op.preheat_safety_message) {
            // While the preheat alarm rings, the band's one action is to stop it. Once it is
            // quiet, the same place offers the return to automatic values.
            _show_safety_band({}, ringing ? QStringLiteral("예열 알람 끄기") : QStringLiteral("자동값으로 되돌리기"),
                              _("예열 자동 조절 중지 · 안전 경보: {count}건", {{"count", std::int64_t(active.size())}}));
            band->setToolTip(_(*op.preheat_safety_message));
        } else {
            QStringList context;
            if (dropped)
                context << (_drop_reported_by_roaster()                    ? QStringLiteral("로스터기 배출 · 확정")
                            : op.session.auto_events().count(RoastEvent::DROP) ? QStringLiteral("배출 자동 감지 · 확정")
                                                                               : QStringLiteral("배출 · 확정"));
            // A connection error ranks below safety and would go unseen, so it is carried along as
            // context.
            if (_connection_error_message)
                context << _("장치 연결 오류 중 · {message}", {{"message", *_connection_error_message}});
            _show_safety_band(context, ringing ? std::optional<QString>(QStringLiteral("예열 알람 끄기")) : std::nullopt,
                              std::nullopt);
        }
        for (const auto& [key, a] : active)
            for (const auto& [k, b] : safety_buttons)
                if (k == qs(key)) b->setToolTip(plain_tooltip(_(a.text)));
        return;
    }
    // The hold outlasts the alerts: with none active any more, preheat still waits until the
    // operator returns it to the automatic values.
    if (op.preheat_active() && mode == QLatin1String("safety_hold") && op.preheat_safety_message) {
        _show_band(QStringLiteral("SAFETY"), *op.preheat_safety_message,
                   QStringLiteral("경보가 해제됐습니다 · 자동값으로 되돌리기를 눌러 예열을 재개하세요."), QStringLiteral("error"),
                   QStringLiteral("자동값으로 되돌리기"));
        return;
    }
    if (ringing) {
        _show_band(QStringLiteral("PREHEAT"),
                   _("투입 온도 도달 후 {elapsed} 경과 · 투입하세요", {{"elapsed", fmt_time(preheat_alarm->elapsed_s())}}), {},
                   QStringLiteral("warn"), QStringLiteral("알람 끄기"));
        return;
    }
    // Ranks above the drop message because the operator has to act: the heat must be turned off at
    // the roaster. The last control error is added as detail when there is one.
    if (dropped && op.heat_off_refused()) {
        _show_band(QStringLiteral("HEAT"), _("배출 후 화력 끄기를 로스터기가 받지 않았습니다 · 로스터기에서 화력을 끄세요"),
                   _control_error_messages.empty() ? QString() : _control_error_messages.back().second,
                   QStringLiteral("error"));
        return;
    }
    if (dropped) {
        // A discharge the roaster reported is neither a steep-fall detection nor undoable (the roaster has
        // emptied the drum); only a detection offers its undo.
        const bool reported = _drop_reported_by_roaster();
        const bool automatic = !reported && op.session.auto_events().count(RoastEvent::DROP) != 0;
        const std::optional<double> t = op.session.event_time(RoastEvent::DROP);
        std::optional<double> bt;
        // The index is checked against the series, and without a sample the temperature is passed
        // on as missing.
        if (const auto i = op.session.event_index(RoastEvent::DROP); i && std::size_t(*i) < op.session.bt().size())
            bt = op.session.bt()[std::size_t(*i)];
        const FmtArgs args{{"time", fmt_time(t)}, {"temperature", fmt_num(bt, 1)}};
        QString sub = reported    ? _("로스터기가 배출을 알렸습니다 · 배치 완료를 누르면 저장합니다")
                      : automatic ? _("급강하 시작점으로 기록 · 배치 완료를 누르면 저장합니다")
                      : _dropByKey ? _("D 키 기록")
                                   : _("버튼 기록");
        // This case returns before the connection and control cases, so their errors are added to
        // the drop message instead of being lost behind it.
        QStringList errors;
        if (_connection_error_message)
            errors << _("장치 연결 오류 중{detail}",
                        {{"detail", _connection_error_message->isEmpty() ? QString() : QStringLiteral(": ") + *_connection_error_message}});
        if (!_control_error_messages.empty())
            errors << _("제어 값 전송 실패{suffix}", {{"suffix", QStringLiteral(": ") + _control_error_messages.back().second}});
        if (!errors.isEmpty()) sub += QStringLiteral(" · ") + errors.join(QStringLiteral(" · "));
        _show_band(automatic ? QStringLiteral("DROP DETECTED") : QStringLiteral("DROP"),
                   reported    ? _("로스터기 배출 · {time} · {temperature}°C", args)
                   : automatic ? _("배출 감지 · {time} · {temperature}°C", args)
                               : _("배출 (수동) · {time} · {temperature}°C", args),
                   sub, QStringLiteral("ok"), automatic ? QStringLiteral("자동 배출 취소") : QString());
        return;
    }
    if (_connection_error_message) {
        _show_band(QStringLiteral("DEVICE"), QStringLiteral("장치 연결 오류 · 다시 연결하는 중"), *_connection_error_message,
                   QStringLiteral("error"));
        return;
    }
    if (!_control_error_messages.empty()) {
        // Shows the last entry in the list of control errors.
        const auto& [c, text] = _control_error_messages.back();
        _show_band(QStringLiteral("CONTROL"), _("{control} control value could not be sent", {{"control", control_text(c)}}),
                   text, QStringLiteral("error"));
        return;
    }
    // These three findings rank above the TP compensation message; the other diagnoses wait until
    // after it.
    const auto serious = [](const Diagnosis& d) {
        return d.kind == Finding::CRASH || d.kind == Finding::STALL || d.kind == Finding::DEV_STALL;
    };
    if (std::any_of(alerts.begin(), alerts.end(), serious)) {
        _show_alert_band();
        return;
    }
    if (op.auto_.tp_comp_active()) {
        // Without a delay to quote, the compensation message is skipped and the remaining alerts
        // get their turn.
        if (const std::optional<double> delay = op.tp_delay()) {
            // The delay is part of the tag, so 4.6 s gives "TP +5s". That is why the test at the
            // end looks for the prefix and not the whole tag.
            _show_band(QStringLiteral("TP +") + f0(*delay) + QStringLiteral("s"),
                       _("TP is {delay:.0f}s behind target · heat +5% automatically during Maillard", {{"delay", *delay}}),
                       op.alignment == Alignment::TP ? QStringLiteral("Baseline is aligned to TP") : QString(),
                       QStringLiteral("warn"));
            return;
        }
    }
    if (!alerts.empty()) {
        _show_alert_band();
        return;
    }
    // Nothing is left to show, so a band carrying one of these tags is taken down. A band with
    // another tag, such as DEVICE or CONTROL, is not hidden here.
    static const QStringList OWN = {QStringLiteral("DROP DETECTED"), QStringLiteral("DROP"), QStringLiteral("ALERT"),
                                    QStringLiteral("INFO"), QStringLiteral("PREHEAT"), QStringLiteral("SAFETY")};
    if (OWN.contains(_bandTag) || _bandTag.startsWith(QStringLiteral("TP +"))) _hide_band();
}

bool OperateScreen::_drop_reported_by_roaster() const
{
    // A CEROFFEE roaster's DROP is always its own report of the discharge: the operation records no other.
    return op.ceroffee() && op.session.auto_events().count(RoastEvent::DROP) != 0;
}

// Sums up the current diagnoses in one message: the most urgent is written out and the others
// follow by short name.
void OperateScreen::_show_alert_band()
{
    if (alerts.empty()) return;
    // Sorts a copy, because _check_alerts compares the order in "alerts" with the next result. The
    // lowest priority number comes first, and the stable sort keeps equal ones in the order they
    // were found.
    std::vector<Diagnosis> sorted = alerts;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Diagnosis& a, const Diagnosis& b) { return alert_priority(a.kind) < alert_priority(b.kind); });
    const Diagnosis& primary = sorted.front();
    QStringList others;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const QString name = _(alert_summary_label(sorted[i].kind));
        // Leaves out further findings of the leading kind and names that are already listed.
        if (sorted[i].kind != primary.kind && !others.contains(name)) others << name;
    }
    // One warning anywhere in the list gives the whole band the warning style, even if the finding
    // written out is milder.
    const bool warning = std::any_of(sorted.begin(), sorted.end(),
                                     [](const Diagnosis& d) { return finding_level(d.kind) == "warn"; });
    // The band's sentence names the finding in full; the short names only list the others.
    const QString label = finding_label_for_display(primary.kind);
    // A milder band starts with "주의". With two other findings the text ends in " 외 A·B".
    QString text = (warning ? label : _("주의 · {label}", {{"label", label}})) + QStringLiteral(" · ") + _(primary.text);
    if (!others.isEmpty()) text += _(" 외 {others}", {{"others", others.join(QStringLiteral("·"))}});
    _show_band(warning ? QStringLiteral("ALERT") : QStringLiteral("INFO"), text, QStringLiteral("로스팅 진단"),
               warning ? QStringLiteral("warn") : QStringLiteral("info"));
}

// Combines the curve diagnosis, which is kept between runs, with the deviation alert, which is
// worked out afresh on each call.
void OperateScreen::_check_alerts(std::optional<double> deviation)
{
    const bool charged = op.session.has_event(RoastEvent::CHARGE);
    const bool dropped = _dropped();
    const std::size_t n = op.session.timex().size();
    if (!charged || dropped) {
        // Outside the roast nothing is diagnosed. Resetting the block as well lets the next roast,
        // or one whose drop was undone, be diagnosed again from its first full block.
        _curve_alerts.clear();
        _diagnosedBlock = 0;
    } else if (_diagnose && n / 5 > _diagnosedBlock) {
        // Every fifth sample (redraws are coalesced, so a block boundary rather than an exact count).
        _diagnosedBlock = n / 5;
        const double x0 = op.session.event_time(RoastEvent::CHARGE).value_or(0.0);
        const std::optional<std::int64_t> ci = op.session.event_index(RoastEvent::CHARGE);
        // The time of the CHARGE sample, so that the copied times below count from the charge and
        // samples from the preheat come out negative. Without a usable index the times stay as
        // recorded.
        const double t0 = ci && std::size_t(*ci) < n ? op.session.timex()[std::size_t(*ci)] : 0.0;
        (void)x0;
        // A copy, because the shift must not alter the session's own time series.
        std::vector<double> times(op.session.timex());
        for (double& t : times) t -= t0;
        const CurveInput input{times,  op.session.bt_ror(),          op.session.event_time(RoastEvent::FC_START),
                               std::nullopt, op.tp_time(), op.session.bt(), op.session.et().empty() ? empty_series() : op.session.et()};
        _curve_alerts = _diagnose(input);
    }
    std::vector<Diagnosis> next = _curve_alerts;
    if (charged && !dropped)
        if (const std::optional<Diagnosis> d = deviation_alert(deviation)) next.push_back(*d);
    // The band is refreshed only when the findings differ, which includes the last one clearing.
    if (next != alerts) {
        // Stored before the refresh, because _refresh_band_for_events reads the member and would
        // otherwise show the old findings.
        alerts = std::move(next);
        _refresh_band_for_events();
    }
}

} // namespace kt
