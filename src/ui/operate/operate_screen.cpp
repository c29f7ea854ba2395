// Construction, lifecycle, the device link's slots (what the screen shows of the link's reports), the
// operation's change listener, remote-control permissions and the operator's presses.

#include "ui/operate/operate_screen.h"

#include "core/clock.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "ui/kit/alarm_sound.h"
#include "ui/kit/dialogs.h"
#include "ui/graph/roast_graph.h"
#include "ui/operate/operate_util.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace kt {

namespace {

const Logger LOG("kt.ui.operate");

// Each pair holds the key handed to silence_safety and the name shown for it. The name is stored
// untranslated and goes through _() when the constructor builds the buttons; the key also ends the
// button's object name, as in silence_overheat_bt. The order here is the order of the buttons in
// the band.
const char* SAFETY_KEYS[][2] = {
    {"overheat_bt", "BT"}, {"overheat_et", "ET"}, {"stale", "데이터"}, {"disconnected", "연결"},
    {"preheat_probe", "BT 프로브"}, {"ceroffee_error", "장치 오류"},
};

} // namespace

// ---------------------------------------------------------------- construction

OperateScreen::OperateScreen(RoastOperation& operation, DeviceLink* device_link, QWidget* parent,
                             std::shared_ptr<PreheatAlarm> carried_alarm, Options options)
    : QWidget(parent), op(operation), link(device_link), _diagnose(std::move(options.curve_diagnosis))
{
    // _press measures its repeat window with this clock, so a caller that passes its own clock
    // also controls which presses count as repeats.
    _clock = options.clock ? std::move(options.clock) : [] { return SystemClock::instance().now(); };
    // A refused profile is only remembered here: the label that shows it is not built yet, and the
    // link's state, shown near the end of the constructor, would overwrite it.
    std::optional<QString> bind_error;
    if (link) {
        // The batch has started already: a profile the link refuses must not cost the batch its screen.
        try {
            link->ensure_profile(op.profile.share());
        } catch (const std::exception& e) {
            bind_error = error_message(error_text(e), QStringLiteral("Device connection failed."));
            LOG.warning("장치에 프로파일을 묶지 못함: " + u8(*bind_error));
        }
    }

    // This must be read before the next statement, which moves carried_alarm away and leaves it
    // empty.
    _alarm_handoff = bool(carried_alarm);
    // The alarm runs on roast time (see _preheat_tick); its sound still repeats every 10 s of the clock.
    preheat_alarm = carried_alarm ? std::move(carried_alarm)
                                  : std::make_shared<PreheatAlarm>(int(op.profile.data().preheat_alarm_min),
                                                                   10.0 * _roast_time_scale(), op.traits);
    alarm_sound = options.alarm_sound ? options.alarm_sound : new AlarmSound(this);
    // A sound that already has a parent keeps it; one without is adopted, so that Qt deletes it
    // together with the screen.
    if (alarm_sound->parent() == nullptr) alarm_sound->setParent(this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    // The header comes first because the loop below already uses its cancel_btn and back_btn.
    _build_header(root);
    // Buttons that leave the screen take no keyboard focus: Space and Return never leave it mid-batch (after
    // DROP the finish button gets the focus on purpose).
    for (QPushButton* b : {cancel_btn, back_btn}) b->setFocusPolicy(Qt::ClickFocus);
    connect(qApp, &QApplication::focusChanged, this, &OperateScreen::_keep_focus);

    connection_band = new AlertBand(this);
    connection_band->sub->hide();
    if (auto* row = qobject_cast<QHBoxLayout*>(connection_band->layout())) {
        // The second item of the band's row takes the spare width and the third gives its up,
        // which keeps the buttons together at the end.
        row->setStretch(1, 1);
        row->setStretch(2, 0);
        device_settings_btn = new QPushButton(_("장치 설정"), connection_band);
        row->addWidget(device_settings_btn);
    }
    device_settings_btn->hide();
    connect(connection_band->action, &QPushButton::clicked, this, [this] { Q_EMIT reconnectRequested(); });
    device_settings_btn->setFocusPolicy(Qt::ClickFocus);
    connect(device_settings_btn, &QPushButton::clicked, this, [this] { Q_EMIT deviceSettingsRequested(); });
    root->addWidget(connection_band);

    band = new AlertBand(this);
    root->addWidget(band);

    main_layout = new QVBoxLayout;
    main_layout->setContentsMargins(20, 14, 20, 18);
    main_layout->setSpacing(12);
    root->addLayout(main_layout, 1);
    _build_readouts();
    auto* middle = new QHBoxLayout;
    middle->setSpacing(12);
    middle->addWidget(_build_graph_card(), 1);
    middle->addWidget(_build_aside());
    main_layout->addLayout(middle, 1);
    _build_event_row();

    // One silence button per safety key, all hidden at the start and kept in safety_buttons with
    // their key so that they can be found again. The lambda copies k, because the loop variable is
    // gone by the time of a click.
    if (auto* row = qobject_cast<QHBoxLayout*>(band->layout())) {
        for (const auto& [key, name] : SAFETY_KEYS) {
            auto* b = new QPushButton(_("{name} 알람 끄기", {{"name", _(name)}}), band);
            b->setStyleSheet(QStringLiteral("min-height: 32px; max-height: 32px; padding: 0 6px; font-size: 12px;"));
            b->hide();
            const QString k = QString::fromUtf8(key);
            b->setObjectName(QStringLiteral("silence_") + k);
            connect(b, &QPushButton::clicked, this, [this, k] { silence_safety(k); });
            row->addWidget(b);
            safety_buttons.emplace_back(k, b);
        }
    }
    connect(band->action, &QPushButton::clicked, this, [this] { _silence_alarm(); });

    // The preheat check runs once a second; _on_connection also calls it directly, so a connection
    // change does not wait for the next tick.
    alarm_timer = new QTimer(this);
    alarm_timer->setInterval(1000);
    connect(alarm_timer, &QTimer::timeout, this, [this] { _preheat_tick(); });
    alarm_timer->start();

    _install_shortcuts();
    // The returned id is kept for shutdown, where 0 means that no listener is registered.
    _listener = op.add_listener([this](std::string_view kind) { _on_change(kind); });
    // The slots are connected before the state is read below, so a change that comes between the
    // two is still delivered.
    _bind_link(link, true);

    // The signal reports changes only, so the present state has to be read once by hand. A stopped
    // link is shown like a missing one, except that its message goes into the tooltip.
    if (link && link->state() != PollerState::STOPPED) {
        _on_connection(qs(to_string(link->state())), link->message());
    } else {
        _set_conn(theme::color("INK_FAINT"), _("연결 안 함"));
        conn->setToolTip(link ? error_message(link->message(), QStringLiteral("Device connection failed."))
                              : _("연결 정보 없음"));
    }
    // This has to follow _on_connection, which sets the same label and, for a connected link,
    // clears _connection_error_message.
    if (bind_error) {
        _set_conn(theme::color("ERR_TEXT"), _("연결 오류"));
        conn->setToolTip(*bind_error);
        _connection_error_message = *bind_error;
    }
    _set_reference_curve();
    refresh_all();
}

OperateScreen::~OperateScreen()
{
    // QObject drops the connection only after ~QWidget, whose own hiding moves the focus: the slot would
    // then run on a screen already destroyed down to its QWidget.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    // Running it a second time after an explicit shutdown does no harm: the connection list is
    // empty and the listener id is 0 by then.
    shutdown();
}

// ---------------------------------------------------------------- lifecycle

void OperateScreen::_bind_link(DeviceLink* l, bool on)
{
    // Switching off ignores the link argument and drops the stored connections. Switching on
    // replaces the list, so the old link must be switched off first; otherwise its handles are
    // lost and its signals keep arriving.
    if (!on) {
        for (const auto& c : _linkConnections) disconnect(c);
        _linkConnections.clear();
        return;
    }
    if (!l) return;
    _linkConnections = {
        connect(l, &DeviceLink::stateChanged, this, &OperateScreen::_on_connection),
        connect(l, &DeviceLink::healthChanged, this, &OperateScreen::_on_health),
        connect(l, &DeviceLink::writeResult, this, &OperateScreen::_on_write),
        connect(l, &DeviceLink::deviceStatus, this, &OperateScreen::_on_device_status),
        connect(l, &DeviceLink::actionResult, this, &OperateScreen::_on_action_result),
    };
}

// Swaps the link under a running screen; null is accepted and leaves nothing connected. The old
// link is unbound before the pointer changes, so its late reports cannot be taken for the new
// link's.
void OperateScreen::attach_link(DeviceLink* new_link)
{
    _bind_link(link, false);
    link = new_link;
    _bind_link(link, true);
    // Write errors belong to the link that reported them and would otherwise stay on show for the
    // new one.
    _control_errors.clear();
    _control_error_messages.clear();
    if (link) _on_connection(qs(to_string(link->state())), link->message());
    refresh_all();
}

// Cuts the screen off from the link and the operation, and silences it. Nothing is deleted here,
// and no redraw happens afterwards.
void OperateScreen::shutdown()
{
    _bind_link(link, false);
    if (_listener) {
        op.remove_listener(_listener);
        _listener = 0;
    }
    if (alarm_timer) alarm_timer->stop();
    if (alarm_sound) alarm_sound->stop();
    // A redraw may still be waiting in the event queue; flush_redraw and _on_change check this
    // flag and return.
    _shut = true;
    _dirty = DIRTY_NONE;
}

// Covers both waiting times: before CHARGE while the batch can still be cancelled, and after DROP
// once a next batch has been set by set_post_drop_next.
bool OperateScreen::preparing() const { return op.can_cancel_before_charge() || _post_drop_next.has_value(); }

void OperateScreen::refresh_preparation()
{
    const bool prep = preparing();
    cancel_btn->setVisible(prep);
    cancel_btn->setText(op.setup.queue_id ? _("이 배치 취소·큐 중지") : _("로스팅 취소"));
    // Connecting and error count as disconnected too, so the band stays until the link is really
    // CONNECTED.
    const bool disconnected = !link || link->state() != PollerState::CONNECTED;
    connection_band->setVisible(prep && disconnected);
    device_settings_btn->setVisible(prep && disconnected);
    if (!prep || !disconnected) return;
    // Without a link there is nothing to connect again, so the reconnect caption is passed only in
    // the call further down.
    if (!link) {
        connection_band->show_message(QStringLiteral("DEVICE"), QStringLiteral("연결 정보 없음 · 장치 설정에서 입력"), {},
                                      QStringLiteral("warn"));
        return;
    }
    QString reason = link->message();
    // A link without a message still needs a reason in the band, so one is derived from its state.
    if (reason.isEmpty())
        reason = link->state() == PollerState::CONNECTING ? QStringLiteral("연결 중…") : QStringLiteral("연결 안 함");
    reason = error_message(reason, QStringLiteral("Device connection failed."));
    connection_band->show_message(QStringLiteral("DEVICE"), _("장치 연결 안 됨 · {reason}", {{"reason", reason}}), {},
                                  QStringLiteral("warn"), QStringLiteral("다시 연결"));
}

void OperateScreen::set_queue_status(const QString& text)
{
    queue_label->setText(text);
    queue_label->setVisible(!text.isEmpty());
    refresh_preparation();
}

void OperateScreen::set_post_drop_next(std::optional<std::int64_t> number, std::optional<double> charge)
{
    // A next batch needs both its number and its charge: number 12 without a charge clears the
    // stored pair just as two empty values do.
    if (number && charge) _post_drop_next = std::make_pair(*number, *charge);
    else _post_drop_next.reset();
    refresh_preparation();
    // Only after DROP are the controls and live readouts redrawn for a changed next batch; before
    // that, the preparation widgets are enough.
    if (_dropped()) {
        refresh_controls();
        refresh_live();
    }
}

void OperateScreen::refresh_all()
{
    refresh_header();
    refresh_events();
    refresh_controls();
    refresh_settings();
    refresh_live();
}

void OperateScreen::refresh_settings()
{
    align->select(op.alignment == Alignment::TP ? QStringLiteral("tp") : QStringLiteral("charge"));
    {
        // setChecked would emit the box's signals as if the operator had clicked it; the blocker
        // keeps this copy of the operation's state from being sent back as a change.
        const QSignalBlocker block(tp_comp);
        tp_comp->setChecked(op.auto_.tp_compensation());
    }
    tp_card->setEnabled(op.reference.has_value());
    _update_aside_layout();
}

// ---------------------------------------------------------------- change listener and coalescing

void OperateScreen::_on_change(std::string_view kind)
{
    if (_shut) return;
    // Samples come often and touch only the live part, while events and settings can change
    // everything. A kind not named here is ignored.
    if (kind == "sample") {
        _schedule(DIRTY_LIVE);
    } else if (kind == "events" || kind == "settings") {
        _schedule(DIRTY_ALL);
    } else if (kind == "controls" || kind == "device_status") {
        _schedule(DIRTY_CONTROLS);
    } else if (kind == "message") {
        // Messages are shown at once instead of going through the coalesced redraw, and only the
        // newest one is shown.
        if (op.messages.empty()) return;
        const OperationMessage& m = op.messages.back();
        _show_band(QStringLiteral("알림"), m.text, {}, m.level == "warn" ? QStringLiteral("warn") : QStringLiteral("info"));
        // The message has just taken the band, so with a safety alert active the band is refreshed
        // again straight away.
        if (op.safety.has_active_alerts()) _refresh_band_for_events();
    }
}

void OperateScreen::_schedule(unsigned dirty)
{
    // Changes are gathered as bits and drawn once. A sample followed by a controls change before
    // the event loop runs gives one flush with both bits set, not two redraws.
    _dirty |= dirty;
    if (_flushQueued) return;
    _flushQueued = true;
    // The queued call has this screen as its context, so Qt drops it if the screen is destroyed
    // first.
    QMetaObject::invokeMethod(this, [this] { flush_redraw(); }, Qt::QueuedConnection);
}

void OperateScreen::flush_redraw()
{
    // Both the flag and the bits are cleared before drawing, so a change reported during the
    // redraw queues a new flush instead of being lost.
    _flushQueued = false;
    const unsigned d = _dirty;
    _dirty = DIRTY_NONE;
    if (_shut || d == DIRTY_NONE) return;
    // The full redraw includes events, controls and live values, so the narrower bits need no pass
    // of their own. The reference curve is set first because the refresh draws after it.
    if (d & DIRTY_ALL) {
        _set_reference_curve();
        refresh_all();
        return;
    }
    if (d & DIRTY_CONTROLS) {
        refresh_controls();
        // A CEROFFEE DROP button asks for the eject and shows its wait: it follows the eject permission.
        if (op.ceroffee()) refresh_events();
    }
    if (d & DIRTY_LIVE) refresh_live();   // feeds the graph too
    else if (d & DIRTY_CONTROLS) refresh_graph();
}

// ---------------------------------------------------------------- device link slots

void OperateScreen::_set_conn(const theme::TokenColor& color, const QString& caption)
{
    // The caption is put into rich text, where an unescaped < or & would be read as markup.
    const QString text = caption.toHtmlEscaped();
    // The callback keeps the color token rather than its text, so the color is looked up each time
    // the label's text is built.
    theme::bind_text(conn, [color, text] {
        return QStringLiteral("<span style=\"color:") + color.text() + QStringLiteral("\">●</span> ") + text;
    });
}

void OperateScreen::_on_connection(const QString& state, const QString& message)
{
    // These defaults serve the stopped state and any state string not matched below.
    const char* token = "INK_FAINT";
    const char* caption = "연결 안 함";
    if (state == QLatin1String("connected")) token = "OK", caption = "장치 연결됨";
    else if (state == QLatin1String("connecting")) token = "AMBER", caption = "연결 중…";
    else if (state == QLatin1String("error")) token = "ERR_TEXT", caption = "연결 오류";
    _set_conn(theme::color(QString::fromLatin1(token)), _(caption));
    const QString shown = error_message(message, QStringLiteral("Device connection failed."));
    conn->setToolTip(plain_tooltip(shown));
    // The error text outlives a following "connecting" and is dropped only on connected or
    // stopped.
    if (state == QLatin1String("error")) {
        _connection_error_message = shown;
    } else if (state == QLatin1String("connected") || state == QLatin1String("stopped")) {
        _connection_error_message.reset();
        // The band is shared, so it is hidden only while it carries the DEVICE tag; another notice
        // stays up.
        if (_bandTag == QLatin1String("DEVICE")) _hide_band();
    }
    refresh_preparation();
    _preheat_tick();
}

void OperateScreen::_on_health(int failures, const QString& message)
{
    // Failed reads turn the label amber without touching the link's state. A count of 0 means
    // recovery, and the label is then rebuilt from the state and message the link holds now.
    if (failures > 0) {
        _set_conn(theme::color("AMBER"), _("통신 불안정({count}회)", {{"count", failures}}));
        conn->setToolTip(plain_tooltip(error_message(message, QStringLiteral("Device read failed unexpectedly."))));
        return;
    }
    if (link) _on_connection(qs(to_string(link->state())), link->message());
}

void OperateScreen::_on_write(Control control, double, const OptionalText& error)
{
    refresh_controls();
    // Removing the old entry before adding a new one keeps at most one message per control, with
    // the latest failure at the end of the list.
    auto drop_entry = [this](Control c) {
        _control_error_messages.erase(std::remove_if(_control_error_messages.begin(), _control_error_messages.end(),
                                                     [c](const auto& e) { return e.first == c; }),
                                      _control_error_messages.end());
    };
    if (error) {
        _control_errors.insert(control);
        drop_entry(control);
        _control_error_messages.emplace_back(control, error_message(*error, QStringLiteral("Device write failed.")));
        _refresh_band_for_events();
        return;
    }
    _control_errors.erase(control);
    drop_entry(control);
    // The CONTROL notice goes only when the last failing control has recovered; if heat recovers
    // while another control still fails, it stays.
    if (_control_errors.empty() && _bandTag == QLatin1String("CONTROL")) _hide_band();
    _refresh_band_for_events();
}

void OperateScreen::_on_device_status(const StatusPtr&)
{
    // The operation has taken the CEROFFEE status (and the roaster's leaving remote mode) already.
    if (op.ceroffee()) _schedule(DIRTY_CONTROLS);
}

void OperateScreen::_on_action_result(DeviceAction action, const OptionalText& error)
{
    // Only a failed START on a CEROFFEE roaster is passed on; successes and other actions end
    // here.
    if (op.ceroffee() && action == DeviceAction::START && error) Q_EMIT programStartFailed(*error);
}

// ---------------------------------------------------------------- permissions

void OperateScreen::_warn(const QString& text) { op.post_message("warn", text); }

// Grants or withdraws remote control for the ticked controls. Each path ends in refresh_controls,
// which brings the widgets back in line when the link refused or is absent.
void OperateScreen::_remote_toggled(bool on)
{
    if (!link) {
        refresh_controls();
        return;
    }
    try {
        if (on) {
            std::set<Control> chosen;
            // A box can be ticked yet disabled, so both are checked before its control is granted.
            for (const auto& [c, box] : remote_choices)
                if (box->isChecked() && box->isEnabled()) chosen.insert(c);
            link->allow_controls(chosen);
        } else if (op.ceroffee()) {
            // On a CEROFFEE roaster, switching off goes through allow_controls with an empty set,
            // inside the same try, so a refusal is caught and reported as well.
            link->allow_controls({});
        } else {
            link->revoke_controls();
        }
    } catch (const DeviceError& e) {
        // After a refusal everything is revoked, so a failed change never leaves the earlier grant
        // standing as if it had been confirmed.
        link->revoke_controls();
        _warn(e.message());
    }
    refresh_controls();
}

void OperateScreen::_remote_choice_changed(Control)
{
    // The link takes the whole set at once, so one changed box sends all choices again. With the
    // toggle off, the choice just waits for it.
    if (remote_toggle->isChecked()) _remote_toggled(true);
}

void OperateScreen::_eject_permission_changed(bool ticked)
{
    if (!link) return;
    // Starts from what is granted already, because allow_actions gets the complete set: with START
    // granted, ticking sends START and EJECT, and unticking sends START alone.
    std::set<DeviceAction> actions = link->driver().granted_actions();
    if (ticked) actions.insert(DeviceAction::EJECT);
    else actions.erase(DeviceAction::EJECT);
    try {
        link->allow_actions(actions);
    } catch (const DeviceError& e) {
        _warn(e.message());
    }
    refresh_controls();
}

std::function<void(double)> OperateScreen::_nudger(Control control)
{
    return [this, control](double step) { op.nudge(control, step); };
}

void OperateScreen::_set_alignment(const QString& key)
{
    // Any key other than "charge" selects TP. The reference curve is placed by the alignment, so
    // it is set again at once.
    op.set_alignment(key == QLatin1String("charge") ? Alignment::CHARGE : Alignment::TP);
    _set_reference_curve();
}

// Tells _press whether this press would take a recorded event back, and so needs a question first.
bool OperateScreen::_press_removes(RoastEvent event) const
{
    if (!op.session.has_event(event)) return false;
    // An automatic DRY_END is moved to now, and a CEROFFEE CHARGE is refused by the operation: neither removes.
    if (event == RoastEvent::DRY_END && op.session.auto_events().count(event)) return false;
    return !(event == RoastEvent::CHARGE && op.ceroffee());
}

void OperateScreen::_press(RoastEvent event, bool by_key)
{
    // Once DROP is recorded, presses do nothing, so DROP itself cannot be taken back here.
    if (op.session.has_event(RoastEvent::DROP)) return;
    // A double press or a bouncing key within a second of the same event's press is one press.
    const double now = _clock();
    // The time is kept per event, so two different events may follow each other quickly. A
    // swallowed press returns before the time is stored, so the window runs from the last accepted
    // press and a bouncing key cannot extend it.
    if (const auto it = _lastPress.find(event); it != _lastPress.end() && now - it->second < REPEAT_PRESS_S) return;
    _lastPress[event] = now;
    if (_press_removes(event)) {
        // Removing CHARGE hands the heat back to preheat control with beans in the drum: never without a yes.
        const QString text = event == RoastEvent::CHARGE
                                 ? _("투입 기록을 취소할까요? 화력이 다시 예열 제어로 돌아갑니다.")
                                 : _("{event} 기록을 취소할까요?", {{"event", _(event_label_ko(event))}});
        if (!ask_yes_no(this, _("이벤트 기록 취소"), text)) return;
        // The question took its own time: the press that follows the answer is a new one.
        _lastPress[event] = _clock();
        // The session can change while the question is open. If the event has gone meanwhile,
        // going on would record it anew instead of removing it.
        if (!op.session.has_event(event) || op.session.has_event(RoastEvent::DROP)) return;
    }
    (void)op.press(event);
    // Remembered only if the operation really recorded the DROP, since it may refuse the press.
    if (event == RoastEvent::DROP && op.session.has_event(RoastEvent::DROP)) _dropByKey = by_key;
}

std::optional<double> OperateScreen::_feedback_value(Signal series) const
{
    const std::vector<double>* s = op.session.feedback(series);
    // Only the newest value counts: if it is not finite the result is empty, and no older reading
    // is used in its place.
    if (!s || s->empty() || !std::isfinite(s->back())) return std::nullopt;
    return s->back();
}

void OperateScreen::_record_physical(Control control)
{
    // A written control takes a hand reading only while the roaster's value is unknown.
    if (op.can_write(control) && op.held_value(control)) return;
    const std::optional<DisplaySpec> spec = _spec(control);
    if (!spec) return;
    // Both kinds of spec convert percent to the unit on the machine, and either may have no value
    // for it.
    auto raw = [&spec](double pct) -> std::optional<double> {
        if (const auto* c = std::get_if<ControlSpec>(&*spec)) return c->to_raw(pct);
        return std::get<ManualControlUnit>(*spec).to_raw(pct);
    };
    const QString unit = std::visit([](const auto& s) { return s.unit; }, *spec);
    std::optional<double> initial;
    const auto& phys = op.session.physical_controls();
    // Searched from the end, so the dialog opens with the latest hand reading of this control;
    // without one it starts from the control's current percent, converted.
    for (auto it = phys.rbegin(); it != phys.rend(); ++it)
        if (it->control == control) {
            initial = it->physical_value;
            break;
        }
    if (!initial) initial = raw(op.auto_.value(control).value_or(0.0));
    // The wide limits apply only when the ends of the scale cannot be converted.
    double lo = -1'000'000.0, hi = 1'000'000.0;
    const std::optional<double> a = raw(0.0), b = raw(100.0);
    // A scale may run backwards: if 0 % is 10 and 100 % is 0, the limits must still be 0 to 10.
    if (a && b) lo = std::min(*a, *b), hi = std::max(*a, *b);
    bool ok = false;
    const double v = QInputDialog::getDouble(
        this, _("조작값 기록"),
        _("기기에서 {control} 조절 후 실제 조작값({unit})을 기록하세요. 원격 전송하지 않습니다.",
          {{"control", control_text(control)}, {"unit", unit}}),
        initial.value_or(0.0), lo, hi, 3, &ok);
    // A cancelled dialog records nothing, even though getDouble returns a number then too.
    if (ok) op.record_physical_unit(control, v);
}

// ---------------------------------------------------------------- small readers

bool OperateScreen::_simulator() const { return op.profile.connection().driver == "simulator"; }

// Roast seconds per clock second: at simulator speed 4 the alarm's repeat of 10.0 times the scale
// is 40 roast seconds, which pass in 10 seconds of the clock. A real device, or a speed that is
// zero, negative or not finite, gives 1.0.
double OperateScreen::_roast_time_scale() const
{
    const double speed = op.setup.simulator_speed;
    return _simulator() && std::isfinite(speed) && speed > 0.0 ? speed : 1.0;
}

bool OperateScreen::_dropped() const { return op.session.has_event(RoastEvent::DROP); }

std::optional<DisplaySpec> OperateScreen::_spec(Control c) const { return op.profile.display_spec(c); }

} // namespace kt
