/*
 * Builds the dashboard's result column and fills it from one finished roast log. show_log is the
 * entry: it summarizes and diagnoses the log, writes the cards, tiles and event rows, and calls
 * draw_log for the curves. draw_log cuts the log to the span from CHARGE to DROP and keeps a copy
 * with the shifted times, which hover uses to turn a graph position back into a sample. Tiles and
 * readouts are addressed by the position or key they were built with, so building and filling must
 * agree. apply_layout changes geometry, not data.
 */
#include "ui/dashboard/batch_summary.h"

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "devices/driver.h"
#include "engine/roast_diagnostics.h"
#include "engine/roast_summary.h"
#include "engine/ror.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/dashboard_widgets.h"
#include "ui/dashboard/result_form.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/dialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

const QString STATES_DASH = QStringLiteral("—");
const QString DASH = STATES_DASH;

// Turns NaN and infinity into nullopt, so deg can print a dash and an event mark can go without a
// temperature.
std::optional<double> finite(double v) { return std::isfinite(v) ? std::optional(v) : std::nullopt; }

// Empties a layout so it can be filled again. Deleting a layout does not delete the widgets it
// arranged, so each widget is scheduled for deletion itself, and nested layouts such as the event
// rows are emptied by recursion. takeAt hands the item over, so it is freed here.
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

// A missing value gives the bare dash without its unit.
QString deg(std::optional<double> v, int digits, const QString& unit)
{
    return v ? fmt_num(v, digits) + unit : STATES_DASH;
}

} // namespace

// ---------------------------------------------------------------- KpiCard

KpiCard::KpiCard(const QString& caption_text, QWidget* parent) : QFrame(parent), _caption(caption_text)
{
    setObjectName(QStringLiteral("card"));
    setAttribute(Qt::WA_StyledBackground, true);
    theme::bind_style(this, [] {
        return "QFrame#card { background: " + theme::color("SURFACE").text() + "; border: 1px solid "
               + theme::color("LINE").text() + "; border-radius: 10px; } QFrame#card QLabel { background: transparent; }";
    });
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(14, 10, 14, 10);
    lay->setSpacing(2);
    // These two cards put the extra text on a wrapped line of its own under the value. They are
    // recognized by the Korean source caption, here and in value_size, so captions have to be
    // passed in untranslated, and rewording one in the BatchSummary constructor means changing it
    // here too.
    const bool below = caption_text == QStringLiteral("로스팅 진단") || caption_text == QStringLiteral("Agtron / 배전도");
    value = new QLabel(DASH, this);
    value->setTextFormat(Qt::PlainText);
    if (caption_text == QStringLiteral("Agtron / 배전도")) value->setWordWrap(true);
    extra = new QLabel(this);
    extra->setTextFormat(Qt::PlainText);
    extra->setWordWrap(below);
    theme::bind_style(extra, [] { return mono(12, theme::color("INK_SOFT"), 500); });
    extra->hide();
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(value);
    if (!below) row->addWidget(extra, 0, Qt::AlignBottom);
    row->addStretch(1);
    lay->addLayout(row);
    if (below) lay->addWidget(extra);
    caption = faint(caption_text, false);
    lay->addWidget(caption);
    set(DASH);
}

int KpiCard::value_size() const { return _caption == QStringLiteral("Agtron / 배전도") ? 18 : 22; }

void KpiCard::set(const QString& v, const QString& x, const theme::TokenColor& colour,
                  const std::optional<QString>& new_caption, const QString& tooltip)
{
    value->setText(v);
    // A colour with an empty snapshot means the caller gave none, as for the weight loss tile, and
    // EMBER is used. The style is bound again on each call because the colour belongs to the
    // value: the diagnosis tile moves between OK, AMBER and BLUE from log to log.
    const theme::TokenColor c = colour.snapshot().isEmpty() ? theme::color("EMBER") : colour;
    const int size = value_size();
    theme::bind_style(value, [c, size] { return mono(size, c); });
    extra->setText(x);
    extra->setVisible(!x.isEmpty());
    // Without a new caption the present one stays. An empty tooltip, by contrast, removes the
    // earlier one.
    if (new_caption) caption->setText(_(*new_caption));
    const QString tip = tooltip.isEmpty() ? QString() : plain_tooltip(tooltip);
    for (QWidget* w : std::initializer_list<QWidget*>{this, value, extra, caption}) w->setToolTip(tip);
}

// ---------------------------------------------------------------- the column

BatchSummary::BatchSummary(ControlScreen& screen, Card* queue_panel, SpinDragFilter* spin_filter, QWidget* parent)
    : QWidget(parent), _screen(screen)
{
    setAttribute(Qt::WA_StyledBackground, true);   // the page's surface, as a plain widget has it
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(12);

    auto* status = new Card();
    auto* head = new QHBoxLayout();
    auto* title = new QLabel(_("완료 배치 없음"));
    title->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 700;"));
    // A long English title ("Finished · Simulator · No green coffee") wraps: kept on one line it made the column
    // wider than its viewport at 1024 px, and the cards' right edges were cut.
    title->setWordWrap(true);
    head->addWidget(title, 1);
    auto* levelText = new QLabel();
    theme::bind_style(levelText, [] { return mono(13, theme::color("INK_SOFT")); });
    head->addWidget(levelText, 0, Qt::AlignTop);
    status->body->addLayout(head);
    status_title = title;
    status_level = levelText;
    auto* statusButtons = new QHBoxLayout();
    _status_buttons = statusButtons;
    statusButtons->addStretch(1);
    save_preset_btn = new QPushButton(_("이 배치로 프리셋 저장…"));
    save_preset_btn->setObjectName(QStringLiteral("saveLogPreset"));
    save_preset_btn->setEnabled(false);
    connect(save_preset_btn, &QPushButton::clicked, this, &BatchSummary::saveLogAsPresetRequested);
    statusButtons->addWidget(save_preset_btn);
    pin_reference_btn = new QPushButton(_("이 배치를 생두 기준으로 지정"));
    pin_reference_btn->setObjectName(QStringLiteral("pinReference"));
    pin_reference_btn->setEnabled(false);
    pin_reference_btn->setToolTip(_("클라우드 연결이 필요합니다."));
    connect(pin_reference_btn, &QPushButton::clicked, this, &BatchSummary::pinReferenceClicked);
    statusButtons->addWidget(pin_reference_btn);
    status->body->addLayout(statusButtons);
    notice_label = label({}, QStringLiteral("soft"), true);
    theme::bind_style(notice_label, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    notice_label->hide();
    status->body->addWidget(notice_label);
    _column->addWidget(status);
    _cards.push_back(status);

    // Takes index 1, right after the status card. restore_queue_panel inserts at that same index,
    // so adding anything above this panel means changing the number there.
    _column->addWidget(queue_panel);
    _cards.push_back(queue_panel);

    auto* grid = new QGridLayout();
    grid->setSpacing(10);
    _kpi_grid = grid;
    // show_log fills the tiles by position, from 0 for the total time to 7 for the diagnosis, so
    // this order and those indexes must change together.
    const char* captions[] = {"총 시간 · 배출", "TP 시간 / 온도", "1차 크랙 시작", "디벨롭 절대 초 / DTR",
                              "배출 온도",      "중량 손실",      "Agtron / 배전도", "로스팅 진단"};
    for (int i = 0; i < 8; ++i) kpis.push_back(new KpiCard(QString::fromUtf8(captions[i])));
    layout_kpis(4);
    _column->addLayout(grid);

    // No other entry of the column has a stretch, so spare height goes to the graph card first.
    _column->addWidget(build_graph_card(spin_filter), 1);

    auto* phase = new Card(QStringLiteral("로스팅 구간"), QStringLiteral("PHASE TIMELINE · DTR = 1C START → DROP"));
    auto* phases = new QHBoxLayout();
    phases->setSpacing(10);
    // show_log writes drying, Maillard and development to phase_values 0, 1 and 2, in this order.
    const std::pair<const char*, const char*> boxes[] = {{"건조 · 마이야르까지", "PHASE_DRY"},
                                                         {"갈변 · 1C까지", "PHASE_BROWNING"},
                                                         {"디벨롭먼트", "PHASE_DEVELOP"}};
    for (const auto& [caption, token] : boxes) {
        auto* box = new QFrame();
        box->setObjectName(QStringLiteral("phaseBox"));
        // Captured by value, so the style callback does not depend on a loop variable that ends
        // with this pass.
        const QString tok = QString::fromLatin1(token);
        theme::bind_style(box, [tok] {
            return "QFrame#phaseBox { background: " + theme::rgba(theme::tint(tok).color, 0.18)
                   + "; border-radius: 8px; } QFrame#phaseBox QLabel { background: transparent; }";
        });
        auto* lay = new QVBoxLayout(box);
        lay->setContentsMargins(12, 8, 12, 8);
        auto* v = new QLabel(DASH);
        theme::bind_style(v, [] { return mono(18); });
        lay->addWidget(v);
        phase_values.push_back(v);
        auto* c = new QLabel(_(QString::fromUtf8(caption)));
        theme::bind_style(c, [] { return "font-size: 12px; color: " + theme::color("INK_SOFT").text() + ";"; });
        lay->addWidget(c);
        phases->addWidget(box, 1);
    }
    phase->body->addLayout(phases);
    _column->addWidget(phase);
    _cards.push_back(phase);

    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(12);
    _bottom_row = bottom;
    auto* sentence = new Card(QStringLiteral("기계 독립 기록"), QStringLiteral("WHAT TO WRITE DOWN"));
    auto* text = label(QStringLiteral("배치를 마치면 여기에 기록 문장이 생깁니다."), QStringLiteral("soft"), true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sentence->body->addWidget(text);
    sentence_label = text;
    auto* buttons = new QHBoxLayout();
    copy_sentence_btn = new QPushButton(_("기록 문장 복사"));
    copy_sentence_btn->setObjectName(QStringLiteral("copySentence"));
    csv_btn = new QPushButton(_("CSV 내려받기"));
    csv_btn->setObjectName(QStringLiteral("saveCsv"));
    copy_sentence_btn->setEnabled(false);
    csv_btn->setEnabled(false);
    connect(copy_sentence_btn, &QPushButton::clicked, this, &BatchSummary::copy_sentence);
    connect(csv_btn, &QPushButton::clicked, this, &BatchSummary::save_csv);
    buttons->addWidget(copy_sentence_btn);
    buttons->addWidget(csv_btn);
    buttons->addStretch(1);
    sentence->body->addLayout(buttons);
    auto* events = new Card(QStringLiteral("이벤트 기록"), QString());
    event_list = new QVBoxLayout();
    event_list->setSpacing(0);
    events->body->addLayout(event_list);
    bottom->addWidget(sentence, 3);
    bottom->addWidget(events, 2);
    _column->addLayout(bottom);
    _cards.push_back(sentence);
    _cards.push_back(events);
}

// Sets the graph, the result form, the auxiliary readout and the hint. show_log,
// set_graph_aux_label and apply_layout use these pointers without a check, so this has to run
// first, as it does in the constructor.
Card* BatchSummary::build_graph_card(SpinDragFilter* spin_filter)
{
    _graph_card = new Card(QStringLiteral("열 프로파일"), QStringLiteral("DRUM / ET / BT / RoR / HEAT"));
    _cards.push_back(_graph_card);
    result_form = new ResultForm(spin_filter);
    _graph_card->body->addWidget(result_form);

    graph = new RoastGraph();
    connect(graph, &RoastGraph::hovered, this, &BatchSummary::hover);
    graph->setMinimumHeight(360);
    _graph_card->body->addWidget(graph, 1);

    auto* strip = new QHBoxLayout();
    strip->setSpacing(18);
    _hover_strip = strip;
    // hover finds its labels by these keys. One renamed only here would leave hover looking up an
    // entry that has no label to write to.
    const std::pair<const char*, const char*> keys[] = {{"TIME", "INK"}, {"BT", "EMBER"}, {"ET", "BLUE"},
                                                        {"AUX_TEMP", "AUX"}, {"DRUM", "DRUM_TEMP"}, {"ROR", "GREEN"},
                                                        {"HEAT", "AMBER"}};
    for (const auto& [key, token] : keys) {
        auto* box = transparent_box();
        auto* lay = new QVBoxLayout(box);
        lay->setContentsMargins(0, 0, 0, 0);
        lay->setSpacing(0);
        auto* cap = new QLabel(QString::fromLatin1(key));
        theme::bind_style(cap, [] { return mono(10, theme::color("INK_FAINT"), 500); });
        auto* val = new QLabel(DASH);
        const QString tok = QString::fromLatin1(token);
        theme::bind_style(val, [tok] { return mono(18, theme::color(tok)); });
        lay->addWidget(cap);
        lay->addWidget(val);
        strip->addWidget(box);
        hover_values[QString::fromLatin1(key)] = val;
        // The auxiliary channel's name depends on the roaster or the log, so its caption and value
        // labels are kept for later changes. The readout stays hidden until set_graph_aux_label
        // receives a name.
        if (QLatin1String(key) == QLatin1String("AUX_TEMP")) {
            _aux_readout = box;
            _aux_caption = cap;
            _aux_value = val;
            box->hide();
        }
    }
    strip->addStretch(1);
    auto* hint = faint(QStringLiteral("그래프 위를 문지르면 그 시점 값을 읽습니다"), false);
    _graph_hint = hint;
    strip->addWidget(hint);
    _graph_card->body->addLayout(strip);
    return _graph_card;
}

// Shows one log, or the empty state for nullopt. The event rows are cleared before the branch, so
// neither path leaves rows of an earlier log behind.
void BatchSummary::show_log(const std::optional<RoastLog>& log)
{
    clear_layout(event_list);

    // 7. Nothing to show.
    if (!log) {
        for (KpiCard* k : kpis) k->set(STATES_DASH, {}, theme::color("INK_FAINT"));
        graph->set_live({});
        graph->set_events({}, std::nullopt);
        graph->set_controls({}, 0.0);
        graph->set_reported_heat({}, {});
        // Dropping the log and its times makes hover return at once instead of reading a roast
        // that is no longer drawn.
        _log.reset();
        _xs.clear();
        _ror.clear();
        for (auto& [key, v] : hover_values) v->setText(STATES_DASH);
        show_roaster_aux_label();
        sentence_label->setText(_("배치를 마치면 여기에 기록 문장이 생깁니다."));
        for (QLabel* p : phase_values) p->setText(STATES_DASH);
        return;
    }

    // 8-9. Status card.
    const RoastSummary sum = summarize(*log);
    std::optional<RoastLevel> level;
    // Without a level target the status line shows a dash and the Agtron tile gets no extra text.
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
    // A drop weight of 0 or less counts as not entered. A charge of 1000 g with 850 g out is
    // captioned with 1,000 → 850 g, while a drop weight of 0 shows the charge and 미입력.
    const QString loss_caption =
        sum.weight_out_g <= 0 ? QStringLiteral("중량 손실 · {charge:,.0f} g → 미입력")
                              : QStringLiteral("중량 손실 · {charge:,.0f} → {drop:,.0f} g");
    kpis[5]->set(deg(sum.weight_loss_pct, 1, QStringLiteral("%")), {}, {},
                 _(loss_caption, {{"charge", sum.weight_in_g}, {"drop", sum.weight_out_g}}));
    kpis[6]->set(agtron_text(sum.agtron, sum.agtron_ground), level ? QStringLiteral("· ") + level_ko : QString());
    const DiagnosisResult diagnosis = diagnose_log(*log);
    QStringList lines;
    std::vector<Finding> kinds;
    // Each finding gets its own tooltip line, but kinds holds a kind once, in order of first
    // appearance, so repeated findings of one kind do not raise the number in the headline.
    for (const Diagnosis& d : diagnosis.findings) {
        lines << finding_label_for_display(d.kind) + QStringLiteral(" · ") +
                     (finding_level(d.kind) == "warn" ? _("경고") : _("안내")) + QStringLiteral(" · ") +
                     finding_text_for_display(d.text);
        if (std::find(kinds.begin(), kinds.end(), d.kind) == kinds.end()) kinds.push_back(d.kind);
    }
    const QString tip = lines.isEmpty() ? _("진단된 항목이 없습니다.") : lines.join(QLatin1Char('\n'));
    const QString diag_caption = QStringLiteral("로스팅 진단");
    if (diagnosis.findings.empty()) {
        kpis[7]->set(_("진단 이상 없음"), {}, theme::color("OK"), diag_caption, tip);
    } else if (diagnosis.warn_count() > 0) {
        // The headline names the first kind and counts the remaining kinds, not the findings: five
        // findings of three kinds show the first label and a count of 2. The line under it takes
        // its numbers from warn_count and info_count.
        QString value = finding_label_for_display(kinds.front());
        if (kinds.size() > 1) value = _("{label} 외 {count}건", {{"label", value}, {"count", int(kinds.size() - 1)}});
        kpis[7]->set(value,
                     _("경고 {warnings} · 안내 {info}", {{"warnings", diagnosis.warn_count()}, {"info", diagnosis.info_count()}}),
                     theme::color("AMBER"), diag_caption, tip);
    } else {
        kpis[7]->set(_n(QStringLiteral("주의 1개"), QStringLiteral("주의 {count}개"), diagnosis.info_count()), _("목표·열 상태 안내"), theme::color("BLUE"),
                     diag_caption, tip);
    }
    draw_log(*log);

    // 11. Phases.
    phase_values[0]->setText(fmt_time(sum.phases.drying_s));
    phase_values[1]->setText(fmt_time(sum.phases.maillard_s));
    phase_values[2]->setText(fmt_time(sum.phases.development_s) + QStringLiteral(" · ") + deg(sum.dtr, 1, QStringLiteral("%")));

    // 12. Record sentence, with this roaster's method and capacity only for its own logs.
    QString roaster_text = log->roaster_name;
    std::optional<double> max_load;
    if (_screen.profile && log->roaster_name == _screen.profile->name()) {
        roaster_text = _screen.profile->name() + QStringLiteral(" (") + _(method_label_ko(_screen.profile->method())) + QLatin1Char(')');
        max_load = _screen.profile->data().max_load_g;
    }
    sentence_label->setText(record_sentence(*log, roaster_text, max_load));

    // 13. Events.
    for (const auto& [name, value] : event_rows(*log)) {
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 2, 0, 2);
        row->addWidget(label(name, QStringLiteral("soft")));
        row->addStretch(1);
        auto* v = new QLabel(value);
        theme::bind_style(v, [] { return mono(13, theme::color("INK"), 500); });
        row->addWidget(v);
        event_list->addLayout(row);
    }
}

// Draws the span from CHARGE to DROP with time zero at CHARGE. With CHARGE at sample 10 and DROP
// at 500, _xs holds 491 times and the first is 0. If CHARGE is absent or past the samples, the
// span starts at sample 0 and the log's own times stand; if DROP is, the span runs to the last
// sample. A log without samples gives an end of -1, so _xs and the curves stay empty.
void BatchSummary::draw_log(const RoastLog& log)
{
    const auto n = std::int64_t(log.sample_count());
    const auto charge = log.charge_index();
    const double x0 = charge && *charge < n ? log.timex[std::size_t(*charge)] : 0.0;
    const std::int64_t start = charge && *charge < n ? *charge : 0;
    std::int64_t end = n - 1;
    if (const auto drop = log.event_index(RoastEvent::DROP); drop && *drop < n) end = *drop;
    _xs.clear();
    for (std::int64_t i = start; i <= end; ++i) _xs.push_back(log.timex[std::size_t(i)] - x0);
    const auto tp = log.event_index(RoastEvent::TP);
    // Kept uncut and indexed by log sample, unlike _xs, which begins at start. slice cuts it for
    // the graph, while hover reads it with the full sample number; storing the cut form here would
    // shift the hover values.
    _ror = log_bt_ror(log, tp ? std::size_t(*tp) : std::size_t(n));
    // A copy, so hover can still read the samples when the caller's log has gone.
    _log = log;
    _log_start_idx = start;
    _log_end_idx = end;
    set_graph_aux_label(log.aux_temp ? std::optional(log.aux_temp_label) : std::nullopt);

    // Pads a channel that is shorter than the span with NaN, so each curve has as many points as
    // _xs. For the span 10 to 500 and a channel of 300 values, the last 201 points are NaN.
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
    // Works on a copy because the log is const. The stable sort keeps two changes at the same
    // sample in their recorded order, so the one recorded later also comes later here.
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    ControlSteps steps;
    // Holds the last value each control had before CHARGE. With CHARGE at sample 10 and heat set
    // to 70 at sample 3, 80 at sample 8 and 60 at sample 40, this keeps 80, and the steps become
    // 80 at time 0 and 60 at the shifted time of sample 40.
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
    // Inserted at the front to keep the steps in time order. A control not touched after CHARGE
    // gets its only step here.
    for (const auto& [control_, value] : before) steps[control_].insert(steps[control_].begin(), {0.0, value});
    const double last_x = _xs.empty() ? 0.0 : _xs.back();
    graph->set_controls(steps, last_x);
    // A log without a reported heat curve passes empty series, so the curve of an earlier log is
    // replaced too.
    if (const auto heat = log.actual_heat_curve()) graph->set_reported_heat(_xs, slice(*heat));
    else graph->set_reported_heat({}, {});

    EventMarks marks;
    // Events outside the drawn span get no mark. An event at a sample whose BT is NaN keeps its
    // time but has no temperature.
    for (const auto& [event, index] : log.events) {
        if (index < start || index > end) continue;
        marks[event] = EventMark{log.timex[std::size_t(index)] - x0, finite(log.bt[std::size_t(index)])};
    }
    // With CHARGE the axis starts at 0; without it, at the first time if that is negative. The
    // right end leaves 30 s of room and is at least 600 s: a last sample at 540 gives 600, one at
    // 700 gives 730.
    const double lo = charge ? 0.0 : std::min(0.0, _xs.empty() ? 0.0 : _xs.front());
    graph->set_x_range(lo, std::max(600.0, last_x + 30.0));
    // The highest finite BT of the drawn span. It stays empty when there is none, and NaN is kept
    // out of the comparison because std::max gives no useful result with it.
    std::optional<double> top;
    for (double v : curves.bt)
        if (std::isfinite(v)) top = top ? std::max(*top, v) : v;
    graph->ensure_visible(last_x, top);
    graph->set_events(marks, _xs.empty() ? std::nullopt : std::optional(last_x), log.auto_events);
}

// Reads the log at a time on the graph. lower_bound picks the first drawn time that is not below
// it, so 1.4 among 0, 1 and 2 reads the sample at 2, and a time past the end is held to the last
// sample. An empty time leaves the last readings in place.
void BatchSummary::hover(std::optional<double> time)
{
    if (!time || !_log || _xs.empty()) return;
    auto it = std::lower_bound(_xs.begin(), _xs.end(), *time);
    const std::size_t i = std::min<std::size_t>(std::size_t(it - _xs.begin()), _xs.size() - 1);
    // The channels start at sample 0 but _xs at the drawn span, so its start is added: with CHARGE
    // at 10, drawn position 25 is sample 35.
    const std::size_t sample = std::size_t(_log_start_idx) + i;
    std::optional<double> heat;
    std::vector<ControlChange> changes = _log->controls;
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    // A heat setting holds until the next change, so the last one at or before the sample counts,
    // including those made before CHARGE. With 70 set at sample 3 and 60 at sample 40, sample 35
    // reads 70.
    for (const ControlChange& c : changes)
        if (c.control == Control::HEAT && std::size_t(c.index) <= sample) heat = c.value;
    // A channel that ends before this sample, or a NaN in it, gives nullopt and so a dash.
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

// Takes the label's text, so the clipboard gets exactly what is on screen.
void BatchSummary::copy_sentence() { QApplication::clipboard()->setText(sentence_label->text()); }

// Exports the screen's last_log, not the copy draw_log keeps for hover. Without a log, or when the
// file dialog is cancelled and returns an empty path, it ends without a message.
void BatchSummary::save_csv()
{
    if (!_screen.last_log) return;
    const QString folder = _screen.recent_dir ? path_text(*_screen.recent_dir) : QDir::homePath();
    const QString path = QFileDialog::getSaveFileName(this, _("CSV 내려받기"), QDir(folder).filePath(QStringLiteral("roast.csv")),
                                                      QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty()) return;
    const QByteArray bytes = csv_file_bytes(*_screen.last_log);
    try {
        // The string_view only points into bytes, which therefore has to live until the write is
        // done. A failed write is caught and shown as a warning.
        write_file_atomic(to_path(path), std::string_view(bytes.constData(), std::size_t(bytes.size())));
    } catch (const std::exception& e) {
        show_warning(this, _("CSV 저장 실패"), _("CSV를 저장하지 못했습니다.\n{error}", {{"error", error_text(e)}}));
    }
}

// Names the auxiliary readout after the current roaster while no log is shown; draw_log replaces
// this with the log's own label. Without a profile, or with one that does not measure AUX_TEMP,
// the readout is hidden.
void BatchSummary::show_roaster_aux_label()
{
    const auto& profile = _screen.profile;
    if (profile && profile->measurement("AUX_TEMP")) set_graph_aux_label(_(profile->measurement_label("AUX_TEMP")));
    else set_graph_aux_label(std::nullopt);
}

// Keeps the graph, the readout and the card's tag in step on the auxiliary channel's name. nullopt
// hides the readout and takes the name off the tag. The value returns to a dash because the number
// shown belonged to the earlier channel.
void BatchSummary::set_graph_aux_label(const std::optional<QString>& text)
{
    graph->set_aux_label(text.value_or(QString()));
    _aux_caption->setText(text ? _(*text) : _("보조 온도"));
    _aux_readout->setVisible(text.has_value());
    _aux_value->setText(DASH);
    _graph_card->set_tag(QStringLiteral("DRUM / ET / BT / RoR / HEAT") + (text ? QStringLiteral(" / ") + *text : QString()));
}

void BatchSummary::set_notice(const QString& text)
{
    notice_label->setText(_("알림 · {text}", {{"text", text}}));
    // Decided by the raw text, because the label carries its prefix even for an empty notice.
    notice_label->setVisible(!text.isEmpty());
}

// Moves the existing cards to another number of columns: card 6 sits at row 1, column 2 of four,
// and at row 3, column 0 of two. An unchanged number returns early, so frequent apply_layout calls
// do not rebuild the grid. The value must lie between 1 and 4, as it is a divisor and only four
// columns get a stretch.
void BatchSummary::layout_kpis(int columns)
{
    if (columns == _kpi_columns) return;
    _kpi_columns = columns;
    for (KpiCard* k : kpis) _kpi_grid->removeWidget(k);
    // Sets all four columns each time, so the last two fall back to 0 in the two-column form. An
    // empty column with a stretch would still take up width.
    for (int c = 0; c < 4; ++c) _kpi_grid->setColumnStretch(c, c < columns ? 1 : 0);
    for (int i = 0; i < int(kpis.size()); ++i) _kpi_grid->addWidget(kpis[i], i / columns, i % columns);
}

// Fits the column to the window: narrow stacks the rows and halves the tiles per line, small
// tightens margins and spacing, and h limits the graph. Each setting is written for both cases, so
// no value of an earlier size remains when the window grows again.
void BatchSummary::apply_layout(bool narrow, bool small, int h)
{
    layout_kpis(narrow ? 2 : 4);
    const auto fold = narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    _status_buttons->setDirection(fold);
    _bottom_row->setDirection(fold);
    _hover_strip->setSpacing(narrow ? 10 : 18);
    _column->setSpacing(small ? 6 : 12);
    // Below 800 px the graph keeps its 220: less leaves the temperature panel too low for its chips above BT.
    graph->setMinimumHeight(h < 800 ? 220 : small ? 220 : 360);
    // A height below 800 outranks small and fixes the graph at 220, as minimum and maximum are
    // then equal. From 800 on, small allows 220 to 300, and otherwise the graph grows from 360
    // without a limit.
    graph->setMaximumHeight(h < 800 ? 220 : small ? 300 : QWIDGETSIZE_MAX);
    _graph_hint->setVisible(!small);
    // The queue panel stays in this list even after release_queue_panel, so it has to stay alive
    // as long as this method can run.
    for (Card* c : _cards) {
        c->body->setContentsMargins(small ? QMargins(12, 5, 12, 5) : QMargins(12, 12, 12, 12));
        c->body->setSpacing(small ? 4 : 8);
    }
    result_form->set_compact(small);
    for (KpiCard* k : kpis) k->layout()->setContentsMargins(small ? QMargins(10, 3, 10, 3) : QMargins(10, 10, 10, 10));
}

// Uses the width the graph card has at this moment, so it has to be called after the card is
// resized; before that the form would be laid out for the old width.
void BatchSummary::relayout_result_form() { result_form->relayout(_graph_card->contentsRect().width()); }

// Index 1 puts the panel back under the status card, where the constructor placed it.
void BatchSummary::restore_queue_panel(QWidget* queue_panel) { _column->insertWidget(1, queue_panel); }

// Takes the panel out of the layout without deleting it or changing its parent, so the caller has
// to give it a new place.
void BatchSummary::release_queue_panel(QWidget* queue_panel) { _column->removeWidget(queue_panel); }

} // namespace kt
