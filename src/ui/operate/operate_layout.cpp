// The screen's widget tree (header, readouts, graph card, aside, event row) and its keyboard: the shortcuts,
// what counts as typing and where the focus goes when a focused button leaves.

#include "ui/operate/operate_screen.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "ui/graph/roast_graph.h"
#include "ui/operate/operate_util.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>

namespace kt {

namespace {

// The caption is UTF-8, so _build_event_row decodes it with fromUtf8 before it reaches a button.
struct EventButtonSpec {
    RoastEvent event;
    const char* caption;
};
// The array order is the left-to-right order of the buttons. A letter in a caption is only text:
// the key that really works comes from EVENT_SHORTCUTS, so the two tables have to be changed
// together.
const EventButtonSpec EVENT_BUTTONS[] = {
    {RoastEvent::CHARGE, "투입 (C)"},     {RoastEvent::TP, "TP"},
    {RoastEvent::DRY_END, "마이야르 (M)"}, {RoastEvent::FC_START, "1차팝 (F)"},
    {RoastEvent::SC_START, "2차팝 (S)"},  {RoastEvent::DROP, "배출 (D)"},
};

// TP has no entry here, which is why its caption shows no letter.
const std::pair<int, RoastEvent> EVENT_SHORTCUTS[] = {
    {Qt::Key_C, RoastEvent::CHARGE}, {Qt::Key_M, RoastEvent::DRY_END}, {Qt::Key_F, RoastEvent::FC_START},
    {Qt::Key_S, RoastEvent::SC_START}, {Qt::Key_D, RoastEvent::DROP},
};

// Each row holds a key pair twice: as Qt key codes, which _install_shortcuts binds, and as the
// text _build_aside prints on the buttons and tooltips. The two halves must name the same keys.
struct ControlKeys {
    Control control;
    int down, up;
    const char *down_text, *up_text;
};
// Qt key codes name the character typed, not the position on the keyboard, so a layout that moves
// these characters moves the shortcuts with them.
const ControlKeys CONTROL_SHORTCUTS[] = {
    {Control::HEAT, Qt::Key_BracketLeft, Qt::Key_BracketRight, "[", "]"},
    {Control::AIR, Qt::Key_Semicolon, Qt::Key_Apostrophe, ";", "'"},
    {Control::DRUM, Qt::Key_Comma, Qt::Key_Period, ",", "."},
};

// Returns a reference into the static table, so it stays valid after the call.
const ControlKeys& keys_of(Control c)
{
    for (const ControlKeys& k : CONTROL_SHORTCUTS)
        if (k.control == c) return k;
    // The fallback keeps the reference valid for a control without a row. Such a control would be
    // labelled with the HEAT keys yet have no shortcut of its own, because _install_shortcuts
    // walks the table directly.
    return CONTROL_SHORTCUTS[0];
}

} // namespace

// ---------------------------------------------------------------- widget tree

void OperateScreen::_build_header(QVBoxLayout* root)
{
    header = new QWidget(this);
    header->setObjectName(QStringLiteral("operateHeader"));
    // The style comes from a function rather than a fixed string so that it can be built again
    // with the new colour when the palette changes. The object name in the selector keeps the line
    // off the header's child widgets.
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
    // Stays empty here; it is the second row to which the batch line can move.
    _headerRow2 = new QHBoxLayout;
    _headerRow2->setContentsMargins(0, 0, 0, 0);
    _headerRow2->setSpacing(12);
    rows->addLayout(_headerLayout);
    rows->addLayout(_headerRow2);
    auto* brand = _brand = new QLabel(QStringLiteral("Kalvo"), header);
    brand->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700; border: none;"));
    auto* live = _live = new QLabel(QStringLiteral("LIVE"), header);
    // The token is captured by value because the style function is kept after this method has
    // returned.
    const theme::TokenColor ember = theme::color("EMBER");
    theme::bind_style(live, [ember] { return mono(11, ember) + QStringLiteral(" border: none; letter-spacing: 1.4px;"); });
    phase_pill = new QLabel(header);
    phase_pill->setTextFormat(Qt::RichText);
    info = label({}, QStringLiteral("soft"), false, header);
    // Ignored makes the layout disregard the text's own width, so a long batch line cannot force
    // the window wider. The stretch of 1 given to it below hands it the spare room instead.
    info->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    info->setStyleSheet(QStringLiteral("border: none;"));
    info->setWordWrap(true);   // a narrow header gives the batch line a second line rather than cut it
    queue_label = new QLabel(header);
    // Plain text keeps Qt from reading angle brackets in the text as markup, which a QLabel would
    // otherwise try to detect.
    queue_label->setTextFormat(Qt::PlainText);
    theme::bind_style(queue_label, [] { return mono(12) + QStringLiteral(" border: none; letter-spacing: 1px;"); });
    queue_label->hide();
    speed_badge = new QLabel(header);
    speed_badge->setTextFormat(Qt::PlainText);
    const theme::TokenColor amber = theme::color("AMBER");
    theme::bind_style(speed_badge, [amber] { return mono(11, amber) + QStringLiteral(" border: none;"); });
    // The badge appears only for the simulator driver at a speed other than 1. At speed 10 it
    // reads "×10" when the roaster's name already says simulator, and "시뮬레이터 ×10" otherwise.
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
    // These three buttons only emit a signal. Cancelling, saving or leaving is up to whoever is
    // connected, so nothing on the screen changes at the click itself.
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

// Creates the six readouts in the order they stand on the screen. _refresh_next later fills
// r_next, and refresh_live fills the others.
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
    // Lives inside the NEXT readout and starts hidden. _refresh_next decides at the end of each
    // pass whether it shows.
    development_target = steady_label({}, QStringLiteral("faint"), false, r_next);
    development_target->hide();
    r_next->layout()->addWidget(development_target);
    _readouts = {r_time, r_bt, r_ror, r_et, r_dev, r_next};
    // Matched to _readouts by position. A readout added to one list needs its name at the same
    // index in the other, or the loop gives wrong names or reads past the end.
    const char* names[] = {"readoutTime", "readoutBt", "readoutRor", "readoutEt", "readoutDev", "readoutNext"};
    for (std::size_t i = 0; i < _readouts.size(); ++i) {
        _readouts[i]->value->setObjectName(QString::fromLatin1(names[i]));
        row->addWidget(_readouts[i]);
    }
    main_layout->addLayout(row);
}

// Builds the graph before the legend, because the legend asks the graph whether it has a drum
// curve and an auxiliary label. The card is returned for the caller to place.
QWidget* OperateScreen::_build_graph_card()
{
    auto* card = new Card({}, {}, this);
    next_line = steady_label({}, QStringLiteral("soft"), true, card);
    drop_summary = steady_label({}, QStringLiteral("faint"), false, card);
    const RoasterProfile& p = op.profile;
    // The second argument is true when the profile measures DRUM_TEMP; the legend later tests
    // drum_curve for the same channel.
    graph = new RoastGraph(card, p.measurement("DRUM_TEMP") != nullptr);
    // A blank label falls back to a general name. Without an AUX_TEMP channel no label is set
    // here, and an empty label leaves the entry out of the legend.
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
    // "solid" is passed to legend_text for the line sample, and "control" marks the entries whose
    // tooltip explains the normalised 0–100% scale.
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
    // A CEROFFEE roaster gets a single heat entry for requested and reported heat in place of the
    // three control entries.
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
        // Entries are recognised by their untranslated text, so a changed caption must be changed
        // here as well. The RoR test uses a prefix because that entry has two wordings, with and
        // without the reference.
        if (e.text == QStringLiteral("BT 기준")) _refLegend = l;
        if (e.text.startsWith(QStringLiteral("RoR"))) _rorLegend = l;
        legend_items.push_back(l);
    }
    for (std::size_t i = 0; i < legend_items.size(); ++i) legend_layout->addWidget(legend_items[i], 0, int(i));
    // The empty column after the last entry takes the slack, so the entries stay packed to the
    // left. With eight entries in columns 0 to 7, it is column 8 that stretches.
    legend_layout->setColumnStretch(int(legend_items.size()), 1);
    card->body->addWidget(_legend);
    return card;
}

// Stacks the control card, the TP card and the box with the next target, and returns the holder
// for the caller to place. _install_shortcuts depends on the control rows made here.
QWidget* OperateScreen::_build_aside()
{
    auto* holder = new QWidget(this);
    holder->setMinimumWidth(370);
    // Fixed across and expanding down: the column keeps its own width, at least 370 pixels, and
    // leaves any extra width to its neighbours.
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
    // The toggled signal also fires when code changes the tick, unlike clicked, so unticking the
    // box from code runs the handler too.
    connect(eject_permission, &QCheckBox::toggled, this, [this](bool on) { _eject_permission_changed(on); });
    // Enabled by refresh_controls while the operation can ask for an eject.
    eject_button->setEnabled(false);
    // The request may be refused, and then the operator gets a warning. The controls are refreshed
    // either way so the buttons follow the operation's state after the click.
    connect(eject_button, &QPushButton::clicked, this, [this] {
        if (!op.request_eject()) _warn(QStringLiteral("배출 요청을 보낼 수 없습니다"));
        refresh_controls();
    });
    _ctlBody->addWidget(device_mode);
    _ctlBody->addWidget(eject_permission);
    _ctlBody->addWidget(eject_button);
    // For other roasters the three widgets are built and then hidden rather than skipped, so their
    // pointers stay valid for code that updates them.
    if (!op.ceroffee()) {
        device_mode->hide();
        eject_permission->hide();
        eject_button->hide();
    }
    remote_toggle = new QPushButton(_("원격 제어 꺼짐 · 읽기만"), ctl_card);
    remote_toggle->setObjectName(QStringLiteral("remoteToggle"));
    remote_toggle->setCheckable(true);
    remote_toggle->setToolTip(_("선택한 제어를 이 연결에서 허용합니다. 재연결하면 다시 읽기만으로 시작합니다."));
    // Connected to toggled, so setting the button from code goes through _remote_toggled just as a
    // click does.
    connect(remote_toggle, &QPushButton::toggled, this, [this](bool on) { _remote_toggled(on); });
    remote_caption = label(QStringLiteral("허용할 제어:"), QStringLiteral("faint"), false, ctl_card);
    remote_reason = label(QStringLiteral("연결 시험 전에는 원격 제어를 허용할 수 없습니다 · 장치 설정에서 연결 시험"),
                          {}, true, ctl_card);
    _ctlBody->addWidget(remote_toggle);
    _ctlBody->addWidget(remote_caption);
    _ctlBody->addWidget(remote_reason);
    auto* choices = new QHBoxLayout;
    // Names of the controls whose boxes start ticked. If the trait is not an array, or looking it
    // up throws, the list stays empty and no box starts ticked. Entries that are not strings are
    // skipped.
    std::vector<std::string> allowed;
    try {
        const Json v = op.traits.value("controls.default_allow");
        if (v.is_array())
            for (const Json& x : v)
                if (x.is_string()) allowed.push_back(x.get<std::string>());
    } catch (const std::exception&) {
    }
    // An unavailable control gets nothing, one the app cannot write gets a "manual" label, and a
    // writable one gets a checkbox. remote_choices therefore has no entry for the first two, and a
    // lookup has to allow for that.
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
        // Set before the signal is connected, so the starting tick does not count as a choice made
        // by the operator.
        box->setChecked(std::find(allowed.begin(), allowed.end(), std::string(to_string(c))) != allowed.end());
        connect(box, &QCheckBox::toggled, this, [this, c](bool) { _remote_choice_changed(c); });
        remote_choices[c] = box;
        choices->addWidget(box);
    }
    choices->addStretch(1);
    _ctlBody->addLayout(choices);
    // Unlike the checkboxes above, a row is made for each control whatever its capability.
    // _install_shortcuts looks the rows up with at(), which throws if one is missing.
    for (Control c : CONTROLS) {
        const ControlSpec* spec = p.connection().control(c);
        // The step comes from the profile's control entry, or is 5.0 percent when the profile has
        // none for this control.
        auto* row = new ControlRow(control_row_name(c), control_color(c), _nudger(c), spec ? spec->step_pct : 5.0, ctl_card);
        // Ties the row's minimum size to what its layout needs, so the row cannot be squeezed
        // below its contents when the record button added further down is shown.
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
        // The control is captured by value, as the loop variable is gone by the time of a click.
        connect(rec, &QPushButton::clicked, this, [this, c] { _record_physical(c); });
        row->layout()->addWidget(rec);
        // Kept by control so that other code can show the button, which starts hidden.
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
    // English uses shorter captions for the two alignment choices.
    const bool en = language() == QLatin1String("en");
    // The keys "tp" and "charge" are what the changed signal hands to _set_alignment, so they are
    // not display text and must not be translated.
    align = new ToggleGroup({{QStringLiteral("tp"), en ? QStringLiteral("TP") : _("TP 기준")},
                             {QStringLiteral("charge"), en ? _("투입") : _("투입 기준")}},
                            std::nullopt, {}, tp_card);
    // Puts the toggle beside the card's title, taking the title row to be the first item of the
    // body. The check and the cast cover a body that is empty or starts with something else.
    if (auto* head = qobject_cast<QHBoxLayout*>(_tpBody->itemAt(0) ? _tpBody->itemAt(0)->layout() : nullptr))
        head->addWidget(align);
    connect(align, &ToggleGroup::changed, this, [this](const QString& key) { _set_alignment(key); });
    tp_comp = new QCheckBox(_("자동 보정 · 마이야르 화력 +5%"), tp_card);
    // The caption given above is only a start: _refresh_tp rewrites it on each redraw with the
    // state of the compensation.
    connect(tp_comp, &QCheckBox::toggled, this, [this](bool on) { op.set_tp_compensation(on); });
    _tpBody->addWidget(tp_details);
    _tpBody->addWidget(tp_comp);
    aside_layout->addWidget(tp_card);
    // Pushes the box with the next target down to the bottom of the column.
    aside_layout->addStretch(1);

    next_box = new QWidget(holder);
    next_box->setObjectName(QStringLiteral("nextBox"));
    theme::bind_style(next_box, [] {
        return QStringLiteral("QWidget#nextBox { background: ") + theme::color("MIST").text()
               + QStringLiteral("; border-radius: 8px; }");
    });
    // Asks Qt to paint the style sheet's background, with its rounded corners, on this plain
    // QWidget.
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
        // A copy for the handler to capture, since the loop variable does not outlive the loop.
        const RoastEvent e = spec.event;
        connect(b, &QPushButton::clicked, this, [this, e] { _press(e); });
        // Starts disabled, and TP has no key either, so the operator cannot record it from here
        // while the button stays that way.
        if (e == RoastEvent::TP) b->setEnabled(false);
        event_buttons[e] = b;
        // The stretches add up to 66, five buttons at 10 and DROP at 16, so DROP gets about 24% of
        // the row and the others about 15% each, as far as their own sizes allow.
        row->addWidget(b, e == RoastEvent::DROP ? 16 : 10);
    }
    main_layout->addLayout(row);
}
// ---------------------------------------------------------------- keyboard

void OperateScreen::_install_shortcuts()
{
    _shortcut_actions.clear();
    for (const auto& [key, event] : EVENT_SHORTCUTS) {
        const RoastEvent e = event;
        // The true tells _press that the event came from a key; the buttons leave that argument
        // out.
        _shortcut_actions[key] = [this, e] { _press(e, true); };
    }
    for (const ControlKeys& k : CONTROL_SHORTCUTS) {
        ControlRow* row = ctl_rows.at(k.control);
        // Goes through the button's click(), which does nothing on a disabled button. The shortcut
        // thus obeys the same enabling as the mouse and needs no check of its own.
        _shortcut_actions[k.down] = [row] { row->down->click(); };
        _shortcut_actions[k.up] = [row] { row->up->click(); };
    }
}

// Says whether a key press would be typed into the widget. No focused widget counts as not typing,
// and a combo box counts only when it is editable, so a plain drop-down does not block the
// shortcuts.
bool OperateScreen::_is_text_input(QWidget* w)
{
    if (!w) return false;
    // QTextEdit and QPlainTextEdit are separate classes in Qt, neither derived from the other, so
    // both are tested.
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QSpinBox*>(w)
        || qobject_cast<QTextEdit*>(w))
        return true;
    if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->isEditable();
    return false;
}

// Runs the shortcut for a key and returns true only if it did. On false the event is left
// untouched for the caller to pass on.
bool OperateScreen::take_key(QKeyEvent* event)
{
    // Auto-repeat is refused, so holding "]" gives one step and not a run of them, and holding D
    // presses DROP once.
    if (!isVisible() || event->isAutoRepeat()) return false;
    // Combinations with Ctrl, Alt or Meta are left alone: Ctrl+C must not record CHARGE. Shift is
    // not refused, so a capital C works like a small one.
    const auto it = _shortcut_actions.find(event->key());
    if (it == _shortcut_actions.end() || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return false;
    // Without this test, typing the letter D into a text field would record a DROP.
    if (_is_text_input(QApplication::focusWidget())) return false;
    // The key counts as handled even when the action has no effect, for example on a disabled step
    // button.
    it->second();
    event->accept();
    return true;
}

void OperateScreen::keyPressEvent(QKeyEvent* event)
{
    // The base class ignores keys it does not use, so they travel on to the parent widget.
    if (!take_key(event)) QWidget::keyPressEvent(event);
}

// Takes the widgets that lost and gained the focus, and acts only when both belong to this visible
// screen. Focus that moves in from elsewhere, or out of the screen, is left alone.
void OperateScreen::_keep_focus(QWidget* old, QWidget* now)
{
    // A focused button that hides or disables itself (the cancel button at CHARGE, an event button) hands the
    // focus down the chain, at worst to a button that leaves the screen, where Space would leave mid-batch.
    if (!old || !now || old == now || !isVisible() || !isAncestorOf(old) || !isAncestorOf(now)) return;
    // If the old widget can still be used, the focus was moved on purpose, by Tab or the mouse for
    // instance, and is left where it went.
    if (old->isVisible() && old->isEnabled()) return;
    // The screen itself takes the focus. Space then presses no button, while the shortcuts still
    // arrive through keyPressEvent.
    setFocus(Qt::OtherFocusReason);
}
} // namespace kt
