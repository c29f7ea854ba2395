// Construction, widget tree, lifecycle, the device link's slots, the operation's change listener,
// remote-control permissions and keyboard input.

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
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace kt {

namespace {

const Logger LOG("kt.ui.operate");

struct EventButtonSpec {
    RoastEvent event;
    const char* caption;
};
const EventButtonSpec EVENT_BUTTONS[] = {
    {RoastEvent::CHARGE, "투입 (C)"},     {RoastEvent::TP, "TP"},
    {RoastEvent::DRY_END, "마이야르 (M)"}, {RoastEvent::FC_START, "1차팝 (F)"},
    {RoastEvent::SC_START, "2차팝 (S)"},  {RoastEvent::DROP, "배출 (D)"},
};

const std::pair<int, RoastEvent> EVENT_SHORTCUTS[] = {
    {Qt::Key_C, RoastEvent::CHARGE}, {Qt::Key_M, RoastEvent::DRY_END}, {Qt::Key_F, RoastEvent::FC_START},
    {Qt::Key_S, RoastEvent::SC_START}, {Qt::Key_D, RoastEvent::DROP},
};

struct ControlKeys {
    Control control;
    int down, up;
    const char *down_text, *up_text;
};
const ControlKeys CONTROL_SHORTCUTS[] = {
    {Control::HEAT, Qt::Key_BracketLeft, Qt::Key_BracketRight, "[", "]"},
    {Control::AIR, Qt::Key_Semicolon, Qt::Key_Apostrophe, ";", "'"},
    {Control::DRUM, Qt::Key_Comma, Qt::Key_Period, ",", "."},
};

const ControlKeys& keys_of(Control c)
{
    for (const ControlKeys& k : CONTROL_SHORTCUTS)
        if (k.control == c) return k;
    return CONTROL_SHORTCUTS[0];
}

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
    _clock = options.clock ? std::move(options.clock) : [] { return SystemClock::instance().now(); };
    std::optional<QString> bind_error;
    if (link) {
        // The batch has started already: a profile the link refuses must not cost the batch its screen.
        try {
            link->ensure_profile(op.profile.share());
        } catch (const std::exception& e) {
            bind_error = error_message(error_text(e), QStringLiteral("Device connection failed."));
            LOG.warning("장치에 프로파일을 묶지 못함: " + u8(*bind_error));
        }
        if (op.ceroffee()) link->poller().set_write_guard(op.write_guard());
    }
    _install_write_policy();

    _alarm_handoff = bool(carried_alarm);
    // The alarm runs on roast time (see _preheat_tick); its sound still repeats every 10 s of the clock.
    preheat_alarm = carried_alarm ? std::move(carried_alarm)
                                  : std::make_shared<PreheatAlarm>(int(op.profile.data().preheat_alarm_min),
                                                                   10.0 * _roast_time_scale(), op.traits);
    alarm_sound = options.alarm_sound ? options.alarm_sound : new AlarmSound(this);
    if (alarm_sound->parent() == nullptr) alarm_sound->setParent(this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    _build_header(root);
    // Buttons that leave the screen take no keyboard focus: Space and Return never leave it mid-batch (after
    // DROP the finish button gets the focus on purpose).
    for (QPushButton* b : {cancel_btn, back_btn}) b->setFocusPolicy(Qt::ClickFocus);
    connect(qApp, &QApplication::focusChanged, this, &OperateScreen::_keep_focus);

    connection_band = new AlertBand(this);
    connection_band->sub->hide();
    if (auto* row = qobject_cast<QHBoxLayout*>(connection_band->layout())) {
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

    if (auto* row = qobject_cast<QHBoxLayout*>(band->layout())) {
        for (const auto& [key, name] : SAFETY_KEYS) {
            auto* b = new QPushButton(_("{name} 알람 끄기", {{"name", _(name)}}), band);
            b->setStyleSheet(QStringLiteral("min-height: 32px; max-height: 32px; padding: 0 6px; font-size: 12px;"));
            b->hide();
            const QString k = QString::fromUtf8(key);
            b->setObjectName(QStringLiteral("silence_") + k);
            connect(b, &QPushButton::clicked, this, [this, k] { _silence_safety(k); });
            row->addWidget(b);
            safety_buttons.emplace_back(k, b);
        }
    }
    connect(band->action, &QPushButton::clicked, this, [this] { _silence_alarm(); });

    alarm_timer = new QTimer(this);
    alarm_timer->setInterval(1000);
    connect(alarm_timer, &QTimer::timeout, this, [this] { _preheat_tick(); });
    alarm_timer->start();

    _install_shortcuts();
    _listener = op.add_listener([this](std::string_view kind) { _on_change(kind); });
    _bind_link(link, true);

    if (link && link->state() != PollerState::STOPPED) {
        _on_connection(qs(to_string(link->state())), link->message());
    } else {
        _set_conn(theme::color("INK_FAINT"), _("연결 안 함"));
        conn->setToolTip(link ? error_message(link->message(), QStringLiteral("Device connection failed."))
                              : _("연결 정보 없음"));
    }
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
    shutdown();
}

void OperateScreen::_install_write_policy()
{
    if (!link) {
        op.set_write_policy([](Control) { return false; });
        return;
    }
    // The policy is also asked on the polling thread (CEROFFEE write guard): it holds the driver and the
    // profile itself rather than the link, which the main window may delete.
    std::shared_ptr<Driver> driver = link->poller().driver_ptr();
    std::shared_ptr<const RoasterProfile> profile = op.profile.share();
    op.set_write_policy([driver, profile](Control c) {
        return profile->connection_tested() && driver->matches_profile(*profile) && driver->can_write(c);
    });
}

void OperateScreen::_install_device_callbacks()
{
    QPointer<DeviceLink> l = link;
    if (!l) return;
    std::shared_ptr<const RoasterProfile> profile = op.profile.share();
    op.set_device_callbacks(
        [l](Control c, double v) -> SendResult { return l ? l->set_control(c, v) : false; },
        [l](RoastEvent e) {
            if (l) l->notify_event(e);
        },
        [l](Control c, double v, const QString& reason) -> SendResult { return l ? l->set_control(c, v, reason) : false; },
        [l](DeviceAction a, const OperationActionValue& value, const QString& reason) {
            if (!l) return false;
            ActionValue v = std::holds_alternative<ProgramStart>(value) ? ActionValue(std::get<ProgramStart>(value))
                                                                        : ActionValue(std::get<std::string>(value));
            return l->request_action(a, v, reason);
        },
        [l, profile](DeviceAction a) { return l && l->can_action_for(*profile, a); });
}

void OperateScreen::_build_header(QVBoxLayout* root)
{
    header = new QWidget(this);
    header->setObjectName(QStringLiteral("operateHeader"));
    theme::bind_style(header, [] {
        return QStringLiteral("QWidget#operateHeader { border-bottom: 1px solid ") + theme::color("LINE").text()
               + QStringLiteral("; }");
    });
    auto* rows = new QVBoxLayout(header);
    rows->setContentsMargins(20, 8, 20, 8);
    rows->setSpacing(2);
    _headerLayout = new QHBoxLayout;
    _headerLayout->setContentsMargins(0, 0, 0, 0);
    _headerLayout->setSpacing(12);
    _headerRow2 = new QHBoxLayout;
    _headerRow2->setContentsMargins(0, 0, 0, 0);
    _headerRow2->setSpacing(12);
    rows->addLayout(_headerLayout);
    rows->addLayout(_headerRow2);
    auto* brand = _brand = new QLabel(QStringLiteral("Kalvo"), header);
    brand->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700; border: none;"));
    auto* live = _live = new QLabel(QStringLiteral("LIVE"), header);
    const theme::TokenColor ember = theme::color("EMBER");
    theme::bind_style(live, [ember] { return mono(11, ember) + QStringLiteral(" border: none; letter-spacing: 1.4px;"); });
    phase_pill = new QLabel(header);
    phase_pill->setTextFormat(Qt::RichText);
    info = label({}, QStringLiteral("soft"), false, header);
    info->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    info->setStyleSheet(QStringLiteral("border: none;"));
    info->setWordWrap(true);   // a narrow header gives the batch line a second line rather than cut it
    queue_label = new QLabel(header);
    queue_label->setTextFormat(Qt::PlainText);
    theme::bind_style(queue_label, [] { return mono(12) + QStringLiteral(" border: none; letter-spacing: 1px;"); });
    queue_label->hide();
    speed_badge = new QLabel(header);
    speed_badge->setTextFormat(Qt::PlainText);
    const theme::TokenColor amber = theme::color("AMBER");
    theme::bind_style(speed_badge, [amber] { return mono(11, amber) + QStringLiteral(" border: none;"); });
    const double speed = op.setup.simulator_speed;
    if (op.profile.connection().driver == "simulator" && speed != 1.0) {
        // The batch line beside it opens with the roaster's name: a simulator named so is not named twice.
        const bool named = _(op.profile.name()) == _("시뮬레이터");
        speed_badge->setText(named ? format_named(QStringLiteral("×{speed:g}"), {{"speed", speed}}) : _("시뮬레이터 ×{speed:g}", {{"speed", speed}}));
        speed_badge->setToolTip(_("실제 시간보다 {speed:g}배 빠르게 진행합니다 · 개발·시험용", {{"speed", speed}}));
    } else {
        speed_badge->hide();
    }
    conn = new QLabel(header);
    conn->setObjectName(QStringLiteral("operateConnection"));
    conn->setTextFormat(Qt::RichText);
    conn->setStyleSheet(QStringLiteral("border: none;"));
    permission_badge = label(QStringLiteral("읽기만"), QStringLiteral("faint"), false, header);
    auto* connBox = new QVBoxLayout;
    connBox->setSpacing(2);
    connBox->addWidget(conn);
    connBox->addWidget(permission_badge);
    cancel_btn = new QPushButton(_("로스팅 취소"), header);
    finish_btn = new QPushButton(_("배치 완료 · 저장"), header);
    finish_btn->setObjectName(QStringLiteral("primary"));
    back_btn = new QPushButton(_("대시보드"), header);
    cancel_btn->setObjectName(QStringLiteral("cancelBatch"));
    back_btn->setObjectName(QStringLiteral("backToDashboard"));
    connect(cancel_btn, &QPushButton::clicked, this, [this] { Q_EMIT cancelRequested(); });
    connect(finish_btn, &QPushButton::clicked, this, [this] { Q_EMIT finishRequested(); });
    connect(back_btn, &QPushButton::clicked, this, [this] { Q_EMIT backRequested(); });
    _headerLayout->addWidget(brand);
    _headerLayout->addWidget(live);
    _headerLayout->addWidget(phase_pill);
    _headerLayout->addWidget(info, 1);
    // Takes the room the batch line leaves when that line moves to the second row.
    _headerLayout->addStretch(0);
    // The queue's line over the simulator's badge: side by side they left the buttons too little room.
    auto* queueBox = _queueBox = new QVBoxLayout;
    queueBox->setSpacing(2);
    queueBox->addWidget(queue_label);
    queueBox->addWidget(speed_badge);
    _headerLayout->addLayout(queueBox);
    _headerLayout->addLayout(connBox);
    _headerLayout->addWidget(cancel_btn);
    _headerLayout->addWidget(finish_btn);
    _headerLayout->addWidget(back_btn);
    root->addWidget(header);
}

void OperateScreen::_build_readouts()
{
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    r_time = new Readout(QStringLiteral("TIME"), QStringLiteral("경과"), theme::color("INK"), false, this);
    r_bt = new Readout(QStringLiteral("BT"), QStringLiteral("원두"), theme::color("EMBER"), false, this);
    r_ror = new Readout(QStringLiteral("ROR"), QStringLiteral("°C/min"), theme::color("GREEN"), false, this);
    r_et = new Readout(QStringLiteral("ET"), QStringLiteral("환경"), theme::color("BLUE"), false, this);
    r_dev = new Readout(QStringLiteral("Δ 기준"), {}, theme::color("INK"), false, this);
    r_next = new Readout(QStringLiteral("NEXT"), {}, theme::color("EMBER"), true, this);
    r_next->sub->setWordWrap(true);
    development_target = steady_label({}, QStringLiteral("faint"), false, r_next);
    development_target->hide();
    r_next->layout()->addWidget(development_target);
    _readouts = {r_time, r_bt, r_ror, r_et, r_dev, r_next};
    const char* names[] = {"readoutTime", "readoutBt", "readoutRor", "readoutEt", "readoutDev", "readoutNext"};
    for (std::size_t i = 0; i < _readouts.size(); ++i) {
        _readouts[i]->value->setObjectName(QString::fromLatin1(names[i]));
        row->addWidget(_readouts[i]);
    }
    main_layout->addLayout(row);
}

QWidget* OperateScreen::_build_graph_card()
{
    auto* card = new Card({}, {}, this);
    next_line = steady_label({}, QStringLiteral("soft"), true, card);
    drop_summary = steady_label({}, QStringLiteral("faint"), false, card);
    const RoasterProfile& p = op.profile;
    graph = new RoastGraph(card, p.measurement("DRUM_TEMP") != nullptr);
    if (const ChannelSpec* aux = p.measurement("AUX_TEMP"))
        graph->set_aux_label(aux->label.trimmed().isEmpty() ? _("보조 온도") : _(aux->label));
    connect(graph, &RoastGraph::hovered, this, [this](std::optional<double> x) { _graph_hover(x); });
    fc_expected_hint = steady_label({}, QStringLiteral("faint"), false, card);
    card->body->addWidget(next_line);
    card->body->addWidget(drop_summary);
    card->body->addWidget(graph, 1);
    card->body->addWidget(fc_expected_hint);

    _legend = new QWidget(card);
    _legend->setStyleSheet(QStringLiteral("background: transparent;"));   // not the page's MIST inside a card
    legend_layout = new QGridLayout(_legend);
    legend_layout->setContentsMargins(0, 0, 0, 0);
    legend_layout->setSpacing(18);
    struct Entry {
        const char* token;
        QString text;
        bool solid;
        bool control;
    };
    std::vector<Entry> entries;
    const bool cer = op.ceroffee();
    entries.push_back({"EMBER", QStringLiteral("BT 현재 배치"), true, false});
    entries.push_back({"INK", QStringLiteral("BT 기준"), false, false});
    if (!cer) entries.push_back({"BLUE", QStringLiteral("ET"), false, false});
    if (graph->drum_curve) entries.push_back({"DRUM_TEMP", QStringLiteral("드럼 온도"), true, false});
    entries.push_back({"GREEN", op.reference ? QStringLiteral("RoR (점선: 기준)") : QStringLiteral("RoR"), true, false});
    if (cer) {
        entries.push_back({"AMBER", QStringLiteral("요청 화력 / 기기 보고 화력"), true, false});
    } else {
        entries.push_back({"AMBER", QStringLiteral("화력"), true, true});
        entries.push_back({"BLUE", QStringLiteral("배기"), true, true});
        entries.push_back({"DRUM", QStringLiteral("드럼 속도"), true, true});
    }
    if (!graph->aux_label().isEmpty()) entries.push_back({"AUX", graph->aux_label(), false, false});
    for (const Entry& e : entries) {
        QLabel* l = theme::rich_label(legend_text(e.token, e.solid, e.text), _legend);
        const theme::TokenColor soft = theme::color("INK_SOFT");
        theme::bind_style(l, [soft] { return QStringLiteral("color: ") + soft.text() + QStringLiteral("; font-size: 12px;"); });
        if (e.control) l->setToolTip(_("그래프 제어선은 정규화된 0–100% 기록입니다."));
        if (e.text == QStringLiteral("BT 기준")) _refLegend = l;
        if (e.text.startsWith(QStringLiteral("RoR"))) _rorLegend = l;
        legend_items.push_back(l);
    }
    for (std::size_t i = 0; i < legend_items.size(); ++i) legend_layout->addWidget(legend_items[i], 0, int(i));
    legend_layout->setColumnStretch(int(legend_items.size()), 1);
    card->body->addWidget(_legend);
    return card;
}

QWidget* OperateScreen::_build_aside()
{
    auto* holder = new QWidget(this);
    holder->setMinimumWidth(370);
    holder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    auto* wrap = new QVBoxLayout(holder);
    wrap->setContentsMargins(0, 0, 0, 0);
    aside_layout = new QVBoxLayout;
    aside_layout->setSpacing(12);
    wrap->addLayout(aside_layout);

    const RoasterProfile& p = op.profile;
    ctl_card = new Card(QStringLiteral("화력 · 배기 · 드럼 속도"), QStringLiteral(" "), holder);
    ctl_card->set_tag({});
    _ctlBody = ctl_card->body;
    _ctlBody->setSizeConstraint(QLayout::SetMinimumSize);
    device_mode = steady_label({}, QStringLiteral("soft"), true, ctl_card);
    eject_permission = new QCheckBox(_("이 연결에서 배출을 허용합니다"), ctl_card);
    eject_button = new QPushButton(_("기기 배출 요청"), ctl_card);
    connect(eject_permission, &QCheckBox::toggled, this, [this](bool on) { _eject_permission_changed(on); });
    // Enabled by refresh_controls while the operation can ask for an eject.
    eject_button->setEnabled(false);
    connect(eject_button, &QPushButton::clicked, this, [this] {
        if (!op.request_eject()) _warn(QStringLiteral("배출 요청을 보낼 수 없습니다"));
        refresh_controls();
    });
    _ctlBody->addWidget(device_mode);
    _ctlBody->addWidget(eject_permission);
    _ctlBody->addWidget(eject_button);
    if (!op.ceroffee()) {
        device_mode->hide();
        eject_permission->hide();
        eject_button->hide();
    }
    remote_toggle = new QPushButton(_("원격 제어 꺼짐 · 읽기만"), ctl_card);
    remote_toggle->setObjectName(QStringLiteral("remoteToggle"));
    remote_toggle->setCheckable(true);
    remote_toggle->setToolTip(_("선택한 제어를 이 연결에서 허용합니다. 재연결하면 다시 읽기만으로 시작합니다."));
    connect(remote_toggle, &QPushButton::toggled, this, [this](bool on) { _remote_toggled(on); });
    remote_caption = label(QStringLiteral("허용할 제어:"), QStringLiteral("faint"), false, ctl_card);
    remote_reason = label(QStringLiteral("연결 시험 전에는 원격 제어를 허용할 수 없습니다 · 장치 설정에서 연결 시험"),
                          {}, true, ctl_card);
    _ctlBody->addWidget(remote_toggle);
    _ctlBody->addWidget(remote_caption);
    _ctlBody->addWidget(remote_reason);
    auto* choices = new QHBoxLayout;
    std::vector<std::string> allowed;
    try {
        const Json v = op.traits.value("controls.default_allow");
        if (v.is_array())
            for (const Json& x : v)
                if (x.is_string()) allowed.push_back(x.get<std::string>());
    } catch (const std::exception&) {
    }
    for (Control c : CONTROLS) {
        const Capability cap = p.capability(c);
        if (cap == Capability::UNAVAILABLE) continue;
        if (cap != Capability::APP_WRITE) {
            QLabel* l = label(_("{control} 수동", {{"control", control_text(c)}}), QStringLiteral("faint"), false, ctl_card);
            remote_manual[c] = l;
            choices->addWidget(l);
            continue;
        }
        auto* box = new QCheckBox(control_text(c), ctl_card);
        box->setObjectName(QStringLiteral("remoteChoice_") + qs(to_string(c)));
        box->setChecked(std::find(allowed.begin(), allowed.end(), std::string(to_string(c))) != allowed.end());
        connect(box, &QCheckBox::toggled, this, [this, c](bool) { _remote_choice_changed(c); });
        remote_choices[c] = box;
        choices->addWidget(box);
    }
    choices->addStretch(1);
    _ctlBody->addLayout(choices);
    for (Control c : CONTROLS) {
        const ControlSpec* spec = p.connection().control(c);
        auto* row = new ControlRow(control_row_name(c), control_color(c), _nudger(c), spec ? spec->step_pct : 5.0, ctl_card);
        row->layout()->setSizeConstraint(QLayout::SetMinimumSize);
        const ControlKeys& k = keys_of(c);
        row->down->setText(QStringLiteral("− (") + QString::fromLatin1(k.down_text) + QStringLiteral(")"));
        row->up->setText(QStringLiteral("+ (") + QString::fromLatin1(k.up_text) + QStringLiteral(")"));
        row->down->setToolTip(_("{control} 낮추기 ({key})", {{"control", control_text(c)}, {"key", k.down_text}}));
        row->up->setToolTip(_("{control} 높이기 ({key})", {{"control", control_text(c)}, {"key", k.up_text}}));
        row->down->setObjectName(QStringLiteral("step"));
        row->up->setObjectName(QStringLiteral("step"));
        row->setObjectName(QStringLiteral("controlRow_") + qs(to_string(c)));
        row->value->setObjectName(QStringLiteral("controlValue"));
        row->tag->setObjectName(QStringLiteral("controlTag"));
        auto* rec = new QPushButton(_("기기 조절 후\n조작값 기록"), row);
        rec->setObjectName(QStringLiteral("recordControl"));
        rec->setStyleSheet(QStringLiteral("font-size: 11px; min-height: 40px; padding: 3px 6px;"));
        rec->hide();
        connect(rec, &QPushButton::clicked, this, [this, c] { _record_physical(c); });
        row->layout()->addWidget(rec);
        record_buttons[c] = rec;
        ctl_rows[c] = row;
        _ctlBody->addWidget(row);
    }
    revert_btn = new QPushButton(_("자동값으로 되돌리기"), ctl_card);
    connect(revert_btn, &QPushButton::clicked, this, [this] { op.revert_to_auto(); });
    ctl_note = steady_label({}, QStringLiteral("faint"), true, ctl_card);
    electrical_readout = steady_label({}, QStringLiteral("faint"), false, ctl_card);
    electrical_readout->setToolTip(_("전력·전류 단위는 실기 관찰로 추정한 값입니다."));
    electrical_readout->hide();
    _ctlBody->addWidget(revert_btn);
    _ctlBody->addWidget(ctl_note);
    _ctlBody->addWidget(electrical_readout);
    _ctlBody->addStretch(1);
    aside_layout->addWidget(ctl_card);

    tp_card = new Card(QStringLiteral("TP 맞추기"), QStringLiteral(" "), holder);
    tp_card->set_tag({});
    _tpBody = tp_card->body;
    _tpBody->setSizeConstraint(QLayout::SetMinimumSize);
    tp_details = new QWidget(tp_card);
    tp_details->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* det = new QHBoxLayout(tp_details);
    det->setContentsMargins(0, 0, 0, 0);
    tp_ref = steady_label(QStringLiteral("기준 —"), QStringLiteral("mono"), false, tp_details);
    tp_cur = steady_label(QStringLiteral("현재 (자동 감지) —"), QStringLiteral("mono"), false, tp_details);
    det->addWidget(tp_ref);
    det->addStretch(1);
    det->addWidget(tp_cur);
    const bool en = language() == QLatin1String("en");
    align = new ToggleGroup({{QStringLiteral("tp"), en ? QStringLiteral("TP") : _("TP 기준")},
                             {QStringLiteral("charge"), en ? _("투입") : _("투입 기준")}},
                            std::nullopt, {}, tp_card);
    if (auto* head = qobject_cast<QHBoxLayout*>(_tpBody->itemAt(0) ? _tpBody->itemAt(0)->layout() : nullptr))
        head->addWidget(align);
    connect(align, &ToggleGroup::changed, this, [this](const QString& key) { _set_alignment(key); });
    tp_comp = new QCheckBox(_("자동 보정 · 마이야르 화력 +5%"), tp_card);
    connect(tp_comp, &QCheckBox::toggled, this, [this](bool on) { op.set_tp_compensation(on); });
    _tpBody->addWidget(tp_details);
    _tpBody->addWidget(tp_comp);
    aside_layout->addWidget(tp_card);
    aside_layout->addStretch(1);

    next_box = new QWidget(holder);
    next_box->setObjectName(QStringLiteral("nextBox"));
    theme::bind_style(next_box, [] {
        return QStringLiteral("QWidget#nextBox { background: ") + theme::color("MIST").text()
               + QStringLiteral("; border-radius: 8px; }");
    });
    next_box->setAttribute(Qt::WA_StyledBackground, true);
    auto* grid = new QGridLayout(next_box);
    grid->setContentsMargins(10, 8, 10, 8);
    next_k = steady_label({}, QStringLiteral("faint"), false, next_box);
    next_v = steady_label({}, QStringLiteral("mono"), false, next_box);
    next_v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(next_k, 0, 0);
    grid->addWidget(next_v, 0, 1);
    aside_layout->addWidget(next_box);
    return holder;
}

void OperateScreen::_build_event_row()
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    for (const EventButtonSpec& spec : EVENT_BUTTONS) {
        auto* b = new EventButton(QString::fromUtf8(spec.caption), this);
        b->setObjectName(QStringLiteral("event_") + qs(to_string(spec.event)));
        const RoastEvent e = spec.event;
        connect(b, &QPushButton::clicked, this, [this, e] { _press(e); });
        if (e == RoastEvent::TP) b->setEnabled(false);
        event_buttons[e] = b;
        row->addWidget(b, e == RoastEvent::DROP ? 16 : 10);
    }
    main_layout->addLayout(row);
}

// ---------------------------------------------------------------- lifecycle

void OperateScreen::_bind_link(DeviceLink* l, bool on)
{
    if (!on) {
        for (const auto& c : _linkConnections) disconnect(c);
        _linkConnections.clear();
        return;
    }
    if (!l) return;
    _linkConnections = {
        connect(l, &DeviceLink::sampleReceived, this, &OperateScreen::_on_sample),
        connect(l, &DeviceLink::deviceEvent, this, &OperateScreen::_on_device_event),
        connect(l, &DeviceLink::stateChanged, this, &OperateScreen::_on_connection),
        connect(l, &DeviceLink::healthChanged, this, &OperateScreen::_on_health),
        connect(l, &DeviceLink::writeResult, this, &OperateScreen::_on_write),
        connect(l, &DeviceLink::deviceStatus, this, &OperateScreen::_on_device_status),
        connect(l, &DeviceLink::actionResult, this, &OperateScreen::_on_action_result),
        connect(l, &DeviceLink::programResult, this, &OperateScreen::_on_program_result),
    };
}

void OperateScreen::attach_link(DeviceLink* new_link)
{
    _bind_link(link, false);
    link = new_link;
    if (link && op.ceroffee()) link->poller().set_write_guard(op.write_guard());
    _install_device_callbacks();
    _install_write_policy();
    _bind_link(link, true);
    _control_errors.clear();
    _control_error_messages.clear();
    if (link) _on_connection(qs(to_string(link->state())), link->message());
    refresh_all();
}

void OperateScreen::shutdown()
{
    _bind_link(link, false);
    if (_listener) {
        op.remove_listener(_listener);
        _listener = 0;
    }
    if (alarm_timer) alarm_timer->stop();
    if (alarm_sound) alarm_sound->stop();
    _shut = true;
    _dirty = DIRTY_NONE;
}

bool OperateScreen::preparing() const { return op.can_cancel_before_charge() || _post_drop_next.has_value(); }

void OperateScreen::refresh_preparation()
{
    const bool prep = preparing();
    cancel_btn->setVisible(prep);
    cancel_btn->setText(op.setup.queue_id ? _("이 배치 취소·큐 중지") : _("로스팅 취소"));
    const bool disconnected = !link || link->state() != PollerState::CONNECTED;
    connection_band->setVisible(prep && disconnected);
    device_settings_btn->setVisible(prep && disconnected);
    if (!prep || !disconnected) return;
    if (!link) {
        connection_band->show_message(QStringLiteral("DEVICE"), QStringLiteral("연결 정보 없음 · 장치 설정에서 입력"), {},
                                      QStringLiteral("warn"));
        return;
    }
    QString reason = link->message();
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
    if (number && charge) _post_drop_next = std::make_pair(*number, *charge);
    else _post_drop_next.reset();
    refresh_preparation();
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
    if (kind == "sample") {
        _schedule(DIRTY_LIVE);
    } else if (kind == "events" || kind == "settings") {
        _schedule(DIRTY_ALL);
    } else if (kind == "controls" || kind == "device_status") {
        _schedule(DIRTY_CONTROLS);
    } else if (kind == "message") {
        if (op.messages.empty()) return;
        const OperationMessage& m = op.messages.back();
        _show_band(QStringLiteral("알림"), m.text, {}, m.level == "warn" ? QStringLiteral("warn") : QStringLiteral("info"));
        if (op.safety.has_active_alerts()) _refresh_band_for_events();
    }
}

void OperateScreen::_schedule(unsigned dirty)
{
    _dirty |= dirty;
    if (_flushQueued) return;
    _flushQueued = true;
    QMetaObject::invokeMethod(this, [this] { flush_redraw(); }, Qt::QueuedConnection);
}

void OperateScreen::flush_redraw()
{
    _flushQueued = false;
    const unsigned d = _dirty;
    _dirty = DIRTY_NONE;
    if (_shut || d == DIRTY_NONE) return;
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

void OperateScreen::_on_sample(const Sample& sample) { op.on_sample(sample); }

void OperateScreen::_on_device_event(RoastEvent event) { op.on_device_event(event); }

void OperateScreen::_set_conn(const theme::TokenColor& color, const QString& caption)
{
    const QString text = caption.toHtmlEscaped();
    theme::bind_text(conn, [color, text] {
        return QStringLiteral("<span style=\"color:") + color.text() + QStringLiteral("\">●</span> ") + text;
    });
}

void OperateScreen::_on_connection(const QString& state, const QString& message)
{
    const char* token = "INK_FAINT";
    const char* caption = "연결 안 함";
    if (state == QLatin1String("connected")) token = "OK", caption = "장치 연결됨";
    else if (state == QLatin1String("connecting")) token = "AMBER", caption = "연결 중…";
    else if (state == QLatin1String("error")) token = "ERR_TEXT", caption = "연결 오류";
    _set_conn(theme::color(QString::fromLatin1(token)), _(caption));
    const QString shown = error_message(message, QStringLiteral("Device connection failed."));
    conn->setToolTip(plain_tooltip(shown));
    if (state == QLatin1String("error")) {
        _connection_error_message = shown;
    } else if (state == QLatin1String("connected") || state == QLatin1String("stopped")) {
        _connection_error_message.reset();
        if (_bandTag == QLatin1String("DEVICE")) _hide_band();
    }
    refresh_preparation();
    _preheat_tick();
}

void OperateScreen::_on_health(int failures, const QString& message)
{
    if (failures > 0) {
        _set_conn(theme::color("AMBER"), _("통신 불안정({count}회)", {{"count", failures}}));
        conn->setToolTip(plain_tooltip(error_message(message, QStringLiteral("Device read failed unexpectedly."))));
        return;
    }
    if (link) _on_connection(qs(to_string(link->state())), link->message());
}

void OperateScreen::_on_write(Control control, double raw, const OptionalText& error)
{
    // No raw value: the roaster already held it and nothing was sent.
    if (!error && std::isfinite(raw) && link && !link->driver().simulated()) op.remote_write_sent = true;
    refresh_controls();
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
    if (_control_errors.empty() && _bandTag == QLatin1String("CONTROL")) _hide_band();
    _refresh_band_for_events();
}

void OperateScreen::_revoke_start_permission()
{
    if (!op.ceroffee() || !link) return;
    std::set<DeviceAction> granted = link->driver().granted_actions();
    if (!granted.count(DeviceAction::START)) return;
    granted.erase(DeviceAction::START);
    try {
        link->allow_actions(granted);
    } catch (const DeviceError&) {
        // Nothing to show: the grants stay as they were.
    }
}

void OperateScreen::_on_device_status(const StatusPtr& status)
{
    if (op.ceroffee() && status && status->mode() == std::optional<int>(1)) _revoke_start_permission();
    // The operation keeps the CEROFFEE status itself; other drivers' statuses are not its business.
    if (op.ceroffee()) {
        op.on_device_status(status);
        _schedule(DIRTY_CONTROLS);
    }
}

void OperateScreen::_on_action_result(DeviceAction action, const OptionalText& error)
{
    const bool failed_start = op.ceroffee() && action == DeviceAction::START && error.has_value();
    if (failed_start) _revoke_start_permission();
    if (op.ceroffee()) op.action_delivery(action, error);   // tells the operator and ends the pending wait
    else if (error) op.post_message("warn", *error);
    else if (link && !link->driver().simulated()) op.remote_write_sent = true;
    if (failed_start) Q_EMIT programStartFailed(*error);
}

void OperateScreen::_on_program_result(const JsonPtr& record)
{
    if (op.ceroffee() && record) op.apply_program_result(*record);
}

// ---------------------------------------------------------------- permissions

void OperateScreen::_warn(const QString& text) { op.post_message("warn", text); }

void OperateScreen::_remote_toggled(bool on)
{
    if (!link) {
        refresh_controls();
        return;
    }
    try {
        if (on) {
            std::set<Control> chosen;
            for (const auto& [c, box] : remote_choices)
                if (box->isChecked() && box->isEnabled()) chosen.insert(c);
            link->allow_controls(chosen);
        } else if (op.ceroffee()) {
            link->allow_controls({});
        } else {
            link->revoke_controls();
        }
    } catch (const DeviceError& e) {
        link->revoke_controls();
        _warn(e.message());
    }
    refresh_controls();
}

void OperateScreen::_remote_choice_changed(Control)
{
    if (remote_toggle->isChecked()) _remote_toggled(true);
}

void OperateScreen::_eject_permission_changed(bool ticked)
{
    if (!link) return;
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
    op.set_alignment(key == QLatin1String("charge") ? Alignment::CHARGE : Alignment::TP);
    _set_reference_curve();
}

bool OperateScreen::_press_removes(RoastEvent event) const
{
    if (!op.session.has_event(event)) return false;
    // An automatic DRY_END is moved to now, and a CEROFFEE CHARGE is refused by the operation: neither removes.
    if (event == RoastEvent::DRY_END && op.session.auto_events().count(event)) return false;
    return !(event == RoastEvent::CHARGE && op.ceroffee());
}

void OperateScreen::_press(RoastEvent event, bool by_key)
{
    if (op.session.has_event(RoastEvent::DROP)) return;
    // A double press or a bouncing key within a second of the same event's press is one press.
    const double now = _clock();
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
        if (!op.session.has_event(event) || op.session.has_event(RoastEvent::DROP)) return;
    }
    (void)op.press(event);
    if (event == RoastEvent::DROP && op.session.has_event(RoastEvent::DROP)) _dropByKey = by_key;
}

std::optional<double> OperateScreen::_feedback_value(Signal series) const
{
    const std::vector<double>* s = op.session.feedback(series);
    if (!s || s->empty() || !std::isfinite(s->back())) return std::nullopt;
    return s->back();
}

void OperateScreen::_record_physical(Control control)
{
    // A written control takes a hand reading only while the roaster's value is unknown.
    if (op.can_write(control) && op.held_value(control)) return;
    const std::optional<DisplaySpec> spec = _spec(control);
    if (!spec) return;
    auto raw = [&spec](double pct) -> std::optional<double> {
        if (const auto* c = std::get_if<ControlSpec>(&*spec)) return c->to_raw(pct);
        return std::get<ManualControlUnit>(*spec).to_raw(pct);
    };
    const QString unit = std::visit([](const auto& s) { return s.unit; }, *spec);
    std::optional<double> initial;
    const auto& phys = op.session.physical_controls();
    for (auto it = phys.rbegin(); it != phys.rend(); ++it)
        if (it->control == control) {
            initial = it->physical_value;
            break;
        }
    if (!initial) initial = raw(op.auto_.value(control).value_or(0.0));
    double lo = -1'000'000.0, hi = 1'000'000.0;
    const std::optional<double> a = raw(0.0), b = raw(100.0);
    if (a && b) lo = std::min(*a, *b), hi = std::max(*a, *b);
    bool ok = false;
    const double v = QInputDialog::getDouble(
        this, _("조작값 기록"),
        _("기기에서 {control} 조절 후 실제 조작값({unit})을 기록하세요. 원격 전송하지 않습니다.",
          {{"control", control_text(control)}, {"unit", unit}}),
        initial.value_or(0.0), lo, hi, 3, &ok);
    if (ok) op.record_physical_unit(control, v);
}

// ---------------------------------------------------------------- keyboard

void OperateScreen::_install_shortcuts()
{
    _shortcut_actions.clear();
    for (const auto& [key, event] : EVENT_SHORTCUTS) {
        const RoastEvent e = event;
        _shortcut_actions[key] = [this, e] { _press(e, true); };
    }
    for (const ControlKeys& k : CONTROL_SHORTCUTS) {
        ControlRow* row = ctl_rows.at(k.control);
        _shortcut_actions[k.down] = [row] { row->down->click(); };
        _shortcut_actions[k.up] = [row] { row->up->click(); };
    }
}

bool OperateScreen::_is_text_input(QWidget* w)
{
    if (!w) return false;
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QSpinBox*>(w)
        || qobject_cast<QTextEdit*>(w))
        return true;
    if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->isEditable();
    return false;
}

bool OperateScreen::take_key(QKeyEvent* event)
{
    if (!isVisible() || event->isAutoRepeat()) return false;
    const auto it = _shortcut_actions.find(event->key());
    if (it == _shortcut_actions.end() || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return false;
    if (_is_text_input(QApplication::focusWidget())) return false;
    it->second();
    event->accept();
    return true;
}

void OperateScreen::keyPressEvent(QKeyEvent* event)
{
    if (!take_key(event)) QWidget::keyPressEvent(event);
}

void OperateScreen::_keep_focus(QWidget* old, QWidget* now)
{
    // A focused button that hides or disables itself (the cancel button at CHARGE, an event button) hands the
    // focus down the chain, at worst to a button that leaves the screen, where Space would leave mid-batch.
    if (!old || !now || old == now || !isVisible() || !isAncestorOf(old) || !isAncestorOf(now)) return;
    if (old->isVisible() && old->isEnabled()) return;
    setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------- small readers

bool OperateScreen::_simulator() const { return op.profile.connection().driver == "simulator"; }

double OperateScreen::_roast_time_scale() const
{
    const double speed = op.setup.simulator_speed;
    return _simulator() && std::isfinite(speed) && speed > 0.0 ? speed : 1.0;
}

bool OperateScreen::_dropped() const { return op.session.has_event(RoastEvent::DROP); }

std::optional<DisplaySpec> OperateScreen::_spec(Control c) const { return op.profile.display_spec(c); }

} // namespace kt
