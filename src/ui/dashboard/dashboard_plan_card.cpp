/*
 * Shows a roast plan as a card of figures, a step table and messages, and opens the editor that
 * adjusts it. The constructor builds the widgets once; show_plan then refills them from a
 * RoastPlan and from state held by the screen (profile, adjustments, active flag, presets), and
 * render_schedule marks where the shown table departs from the automatic one. Edits flow the other
 * way: edit_schedule stores the dialog's result in the screen and asks it to refresh. show_plan
 * needs a profile in the screen, since it dereferences it; show_empty covers the case of none.
 */
#include "ui/dashboard/dashboard_plan_card.h"

#include "catalog/catalog.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/dashboard_widgets.h"
#include "ui/dashboard/plan_table_editor.h"
#include "ui/dashboard/preset_panel.h"
#include "ui/kit/control_values.h"
#include "ui/kit/theme.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <set>

namespace kt {

PlanCard::PlanCard(ControlScreen& screen, QWidget* parent)
    : Card(QStringLiteral("자동 설정"), QStringLiteral("AUTO"), parent), _screen(screen)
{
    auto* row = new QHBoxLayout();
    edit_schedule_btn = new QPushButton(_("단계표 편집…"));
    edit_schedule_btn->setObjectName(QStringLiteral("editSchedule"));
    connect(edit_schedule_btn, &QPushButton::clicked, this, &PlanCard::edit_schedule);
    clear_adjust_btn = new QPushButton(_("자동값으로"));
    connect(clear_adjust_btn, &QPushButton::clicked, this, &PlanCard::clearAdjustRequested);
    row->addWidget(edit_schedule_btn);
    row->addWidget(clear_adjust_btn);
    row->addStretch(1);
    adjust_count_tag = kt::tag_label();
    row->addWidget(adjust_count_tag);
    body->addLayout(row);
    adjust_error = faint({});
    adjust_error->setObjectName(QStringLiteral("adjustError"));
    theme::bind_style(adjust_error, [] { return "color: " + theme::color("ERR_TEXT").text() + "; font-size: 12px;"; });
    adjust_error->hide();
    body->addWidget(adjust_error);
    adjust_notice = faint({});
    adjust_notice->hide();
    body->addWidget(adjust_notice);
    adjust_notice_timer = new QTimer(this);
    adjust_notice_timer->setSingleShot(true);
    adjust_notice_timer->setInterval(3500);
    connect(adjust_notice_timer, &QTimer::timeout, this, &PlanCard::clear_adjustment_notice);

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    // The keys are the ones show_plan uses to look up plan_values. A key used there but absent
    // here would make operator[] insert a null label, and the setText call on it would crash.
    const std::pair<const char*, const char*> cells[] = {{"charge", "투입 온도"}, {"drop", "배출 목표"},
                                                         {"dtr", "DTR 목표"},    {"maillard", "마이야르 기준"},
                                                         {"fc", "1차팝 예상"},   {"total", "총 시간 예상"}};
    int i = 0;
    for (const auto& [key, caption] : cells) {
        auto* box = new QVBoxLayout();
        box->setSpacing(2);
        auto* value = new QLabel(dash_text());
        value->setTextFormat(Qt::PlainText);
        theme::bind_style(value, [] { return mono(20, theme::color("EMBER")); });
        plan_values[QString::fromLatin1(key)] = value;
        box->addWidget(value);
        QLabel* cap = faint(QString::fromUtf8(caption), true);   // three to a row in a fixed column: English wraps
        box->addWidget(cap);
        if (QLatin1String(key) == QLatin1String("fc")) fc_caption = cap;
        if (QLatin1String(key) == QLatin1String("charge")) {
            charge_hint = faint(QStringLiteral("시작할 때 로스터기 PH01로 보냅니다"));
            charge_hint->hide();
            box->addWidget(charge_hint);
        }
        // The stretch takes up spare height below the caption, so figures in one row stay level
        // even when the charge cell also shows its hint.
        box->addStretch(1);
        grid->addLayout(box, i / 3, i % 3);
        ++i;
    }
    body->addLayout(grid);

    schedule_table = new QTableWidget(0, 5);
    schedule_table->setObjectName(QStringLiteral("scheduleTable"));
    const QStringList headers = english()
        ? QStringList{"Step", "Condition", "Heat %", "Air %", "Drum %"}
        : QStringList{QStringLiteral("단계"), QStringLiteral("조건"), QStringLiteral("화력 %"), QStringLiteral("배기 %"),
                      QStringLiteral("드럼 속도 %")};
    schedule_table->setHorizontalHeaderLabels(headers);
    schedule_table->verticalHeader()->hide();
    schedule_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    schedule_table->setSelectionMode(QAbstractItemView::NoSelection);
    schedule_table->setFocusPolicy(Qt::NoFocus);
    schedule_table->horizontalHeader()->setStretchLastSection(true);
    // Each column at least as wide as its title needs (translations differ); the condition column gives way.
    int widths[] = {52, 142, 58, 58, 82};
    for (int c = 0; c < 5; ++c) {
        const int need = schedule_table->horizontalHeader()->sectionSizeHint(c);
        if (c != 1 && need > widths[c]) {
            // What a column gains is taken from the condition column, so the sum stays 392 px: if
            // the heat title needs 70, that column goes from 58 to 70 and the condition column
            // from 142 to 130.
            widths[1] -= need - widths[c];
            widths[c] = need;
        }
    }
    for (int c = 0; c < 5; ++c) schedule_table->setColumnWidth(c, widths[c]);
    schedule_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    schedule_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A starting height; render_schedule replaces it with one fitted to the rows.
    schedule_table->setFixedHeight(169);
    body->addWidget(schedule_table);
    plan_note = faint(QStringLiteral(
        "조건이 여러 개 지나면 표에서 아래 단계 값이 적용됩니다 · 직접 조작한 제어는 수동으로 남습니다"));
    plan_note->setObjectName(QStringLiteral("planNote"));
    body->addWidget(plan_note);
}

void PlanCard::show_plan(const RoastPlan& p, const QStringList& errors)
{
    const auto& profile = _screen.profile;
    const PlanAdjust& adjust = _screen.adjust;
    const bool active = _screen.active;
    const auto& current_preset = _screen.presets->current_preset;
    QString name = profile->name();
    if (english()) {
        if (profile->id() == "simulator") {
            name = QStringLiteral("Simulator");
        } else {
            // In English the name is looked up in the catalog, by the profile's catalog id or by
            // its own id when it has none. Without an entry the profile's own name stays.
            const auto entry = catalog_entry(profile->data().catalog_id_text().value_or(profile->id()));
            if (entry) {
                const auto& d = entry->data();
                const QString brand = d.contains("brand") && d["brand"].is_string() ? qs(d["brand"].get<std::string>()) : QString();
                const QString model = d.contains("model") && d["model"].is_string() ? qs(d["model"].get<std::string>()) : QString();
                name = brand + ' ' + model;
            }
        }
    }
    set_tag(QStringLiteral("AUTO · ") + name);
    const bool ceroffee = profile->connection().driver == "ceroffee";
    charge_hint->setText(_screen.ceroffee_program == QLatin1String("CS") ? _("시작할 때 로스터기 PH01로 보냅니다")
                                                                 : _("로스터기 PH01과 같게 맞추세요"));
    charge_hint->setVisible(ceroffee);
    plan_values["charge"]->setText(qs(py_fixed(p.charge_temp, 0)) + QStringLiteral("°C"));
    plan_values["drop"]->setText(qs(py_fixed(p.drop_bt, 0)) + QStringLiteral("°C"));
    plan_values["dtr"]->setText(qs(py_fixed(p.level.dtr, 1)) + '%');
    plan_values["maillard"]->setText(fmt_text("BT {temperature:.0f}°C", {{"temperature", p.maillard_bt}}));
    plan_values["fc"]->setText(fmt_text("BT {temperature:.0f}°C", {{"temperature", p.fc_bt}}));
    fc_caption->setText(_("1차팝 예상 · 약 {time}", {{"time", fmt_time(p.fc_s)}}));
    plan_values["total"]->setText(fmt_time(p.total_s));

    render_schedule(p);

    const int count = p.adjustment_count();
    adjust_count_tag->setText(count > 0 ? _("조정 {count}개", {{"count", count}}) : _("자동"));

    if (!errors.isEmpty()) {
        show_errors(errors);
    } else {
        const ControlSchedule& table = adjust.schedule ? *adjust.schedule : p.schedule;
        // The warnings get the temperatures of those events in this table that are directly
        // followed by a BT step; expected_event_bt leaves out the rest.
        const QStringList warnings = schedule_warnings(table, expected_event_bt(&table));
        if (warnings.isEmpty()) {
            adjust_error->clear();
            adjust_error->hide();
        } else {
            adjust_error->setText(_("경고 · ") + warnings.join(' '));
            adjust_error->show();
        }
    }

    edit_schedule_btn->setEnabled(!active);
    clear_adjust_btn->setVisible(count > 0);
    clear_adjust_btn->setEnabled(count > 0 && !active);
    // A notice still showing has text and is left alone until its timer clears it, so a refresh
    // does not cut it short.
    if (adjust_notice->text().isEmpty()) adjust_notice->hide();

    QStringList note{_("조건이 여러 개 지나면 표에서 아래 단계 값이 적용됩니다 · 직접 조작한 제어는 수동으로 남습니다")};
    for (const auto& n : p.notes) note << _(n);
    if (current_preset && current_preset->fields().load_g && profile->data().max_load_g > 0) {
        const double preset_g = *current_preset->fields().load_g;
        // Compared in percentage points of the roaster's maximum. With a 1000 g maximum and a 500
        // g preset (50%), a load of 60% adds no note and 61% does. The test for a positive maximum
        // above keeps the division defined.
        if (std::fabs(_screen.load_pct() - preset_g / profile->data().max_load_g * 100.0) > 10.0)
            note << _("프리셋은 {weight:g} g 기준입니다 · 단계 값을 확인하세요", {{"weight", preset_g}});
    }
    plan_note->setText(note.join(QLatin1Char('\n')));   // one note a line: the notes are separate sentences
}

// Dropping the rows leaves the columns and titles in place, so the next render_schedule can fill
// the table again.
void PlanCard::show_empty()
{
    for (auto& [k, v] : plan_values) v->setText(dash_text());
    schedule_table->setRowCount(0);
    adjust_error->hide();
}

void PlanCard::show_errors(const QStringList& errors)
{
    adjust_error->setText(errors.join('\n'));
    adjust_error->show();
}

// Empties the text but leaves the label's visibility as it is; the next show_plan either fills the
// label or hides it.
void PlanCard::clear_errors() { adjust_error->clear(); }

// With a table, an event counts as needed when the very next step is a BT step. For START,
// DRY_END, BT 180, FC_START the result holds DRY_END alone, because nothing follows FC_START.
// Without a profile the map is empty.
std::map<StepTrigger, double> PlanCard::expected_event_bt(const ControlSchedule* table) const
{
    const auto& profile = _screen.profile;
    const PlanAdjust& adjust = _screen.adjust;
    std::map<StepTrigger, double> out;
    if (!profile) return out;
    bool need_dry = !table, need_fc = !table;
    if (table) {
        const auto& steps = table->steps();
        // Written as i + 1 < size so that an empty table does not wrap the unsigned size below
        // zero.
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            if (steps[i + 1].trigger() != StepTrigger::BT) continue;
            if (steps[i].trigger() == StepTrigger::DRY_END) need_dry = true;
            if (steps[i].trigger() == StepTrigger::FC_START) need_fc = true;
        }
    }
    if (need_dry) {
        if (adjust.maillard_bt) {
            out[StepTrigger::DRY_END] = *adjust.maillard_bt;
        } else {
            out[StepTrigger::DRY_END] = profile->maillard_threshold(_screen.plan().charge_temp);
        }
    }
    if (need_fc) out[StepTrigger::FC_START] = _screen.plan().fc_bt;
    return out;
}

// Rebuilds the table from the adjusted schedule, or from the automatic one without an adjustment,
// and compares each row with the automatic row that has the same condition. Amber and a dot mark a
// difference. Row heights follow the wrapped texts, and the table's height is summed from them at
// the end.
void PlanCard::render_schedule(const RoastPlan& p)
{
    const auto& profile = _screen.profile;
    if (!profile) return;
    const PlanAdjust& adjust = _screen.adjust;
    const QSignalBlocker block(schedule_table);
    const Control controls[] = {Control::HEAT, Control::AIR, Control::DRUM};
    for (int i = 0; i < 3; ++i)
        schedule_table->setColumnHidden(2 + i, profile->capability(controls[i]) == Capability::UNAVAILABLE);

    const ControlSchedule& source = adjust.schedule ? *adjust.schedule : p.auto_schedule;
    using Cond = std::pair<StepTrigger, std::optional<std::int64_t>>;
    // A step is identified by its trigger and temperature, not by its position. An automatic BT
    // 150 step edited to BT 155 therefore finds no counterpart and shows as an added step rather
    // than a changed one.
    auto cond = [](const ControlStep& s) { return Cond{s.trigger(), s.bt_c()}; };
    const auto& autos = p.auto_schedule.steps();
    auto find_auto = [&](const Cond& c) -> const ControlStep* {
        for (const auto& s : autos)
            if (cond(s) == c) return &s;
        return nullptr;
    };
    // Reordering is judged on the conditions both tables share, so an added or deleted step does
    // not make its neighbours look moved. One list keeps the automatic order, the other the shown
    // order; the index comparison below relies on both having the same length, which holds when a
    // condition occurs once per table.
    std::vector<Cond> common_auto, common_source;
    for (const auto& s : autos) {
        for (const auto& t : source.steps())
            if (cond(t) == cond(s)) { common_auto.push_back(cond(s)); break; }
    }
    for (const auto& t : source.steps())
        if (find_auto(cond(t))) common_source.push_back(cond(t));
    // With automatic START, 150, 180 and shown START, 180, 150, positions 1 and 2 differ and both
    // BT steps are marked as reordered.
    std::set<Cond> reordered;
    if (common_auto != common_source)
        for (std::size_t i = 0; i < common_source.size(); ++i)
            if (common_auto[i] != common_source[i]) reordered.insert(common_source[i]);

    const QColor amber = theme::qcolor(theme::color("AMBER"));
    const auto& rows = source.steps();
    schedule_table->setRowCount(int(rows.size()));
    const QFontMetrics fm(schedule_table->font());
    auto wrapped = [&](const QString& text, int width) {
        return fm.boundingRect(QRect(0, 0, std::max(1, width), 10000), Qt::TextWordWrap, text).height();
    };
    for (int r = 0; r < int(rows.size()); ++r) {
        const ControlStep& row = rows[r];
        const ControlStep* base = find_auto(cond(row));
        const bool added = !base;
        std::set<Control> changed_cells;
        bool pause_changed = false;
        if (base) {
            for (Control c : controls)
                if (row.cell(c) != base->cell(c)) changed_cells.insert(c);
            pause_changed = row.pause_s() != base->pause_s();
        }
        const bool is_reordered = reordered.count(cond(row)) > 0;
        const bool changed = added || !changed_cells.empty() || pause_changed || is_reordered;

        auto* step = new QTableWidgetItem(qs(std::to_string(r + 1)) + (changed ? QStringLiteral(" ●") : QString()));
        step->setTextAlignment(Qt::AlignCenter);
        if (changed) {
            step->setForeground(amber);
            step->setToolTip(is_reordered ? _("표 순서를 조정한 단계") : _("자동값과 다른 단계"));
        }
        schedule_table->setItem(r, 0, step);

        QString condition;
        switch (row.trigger()) {
        case StepTrigger::BT: condition = QStringLiteral("BT ≥ ") + qs(std::to_string(row.bt_c().value_or(0))) + QStringLiteral("°C"); break;
        case StepTrigger::START: condition = _("투입"); break;
        case StepTrigger::DRY_END: condition = _("마이야르 · BT {temperature:.0f}°C", {{"temperature", p.maillard_bt}}); break;
        case StepTrigger::FC_START:
            condition = _("1차팝 시점 · BT {temperature:.0f}°C · 약 {time}", {{"temperature", p.fc_bt}, {"time", fmt_time(p.fc_s)}});
            break;
        }
        auto* condItem = new QTableWidgetItem(condition);
        if (added) {
            condItem->setForeground(amber);
            condItem->setToolTip(_("추가한 단계"));
        }
        schedule_table->setItem(r, 1, condItem);

        QString heat_text;
        for (int i = 0; i < 3; ++i) {
            const Control c = controls[i];
            const auto v = row.cell(c);
            // An empty cell reads as automatic in the first row, which has no earlier value to
            // keep, and as keep in later rows.
            QString text = v ? qs(std::to_string(*v)) : (r == 0 ? _("자동") : _("유지"));
            if (c == Control::HEAT && row.pause_s())
                text = _("0% {seconds}초 → {heat}", {{"seconds", *row.pause_s()}, {"heat", text}});
            // A changed pause marks the heat cell because the pause is written into that cell's
            // text; an added row marks just the cells that hold a value.
            const bool cell_changed = changed_cells.count(c) || (c == Control::HEAT && pause_changed) || (added && v);
            if (cell_changed) text += QStringLiteral(" ●");
            auto* item = new QTableWidgetItem(text);
            item->setTextAlignment(Qt::AlignCenter);
            if (cell_changed) item->setForeground(amber);
            QStringList tip;
            if (v && profile->display_spec(c)) tip << _("Device display · {value}", {{"value", control_value_text(double(*v), profile->display_spec(c))}});
            if (base && changed_cells.count(c)) {
                const auto old = base->cell(c);
                tip << _("Automatic {old} → adjusted {value}",
                         {{"old", old ? qs(std::to_string(*old)) : _("유지")}, {"value", v ? qs(std::to_string(*v)) : _("유지")}});
            } else if (added) {
                tip << _("추가한 단계");
            } else if (!v && r == 0) {
                tip << _("Using the automatically calculated value");
            }
            item->setToolTip(tip.join(QStringLiteral(" · ")));
            schedule_table->setItem(r, 2 + i, item);
            if (c == Control::HEAT) heat_text = text;
        }
        // At least 27 px; beyond that the taller of the wrapped condition and heat texts sets the
        // row, with 8 px of padding.
        const int h = std::max({27, wrapped(condition, schedule_table->columnWidth(1) - 12) + 8,
                                wrapped(heat_text, schedule_table->columnWidth(2) - 12) + 8});
        schedule_table->setRowHeight(r, h);
    }
    // Two rows show two, four show four and eight show five; the rest are reached with the
    // vertical scroll bar.
    const int visible = std::min<int>(int(rows.size()), std::min(5, std::max(3, int(rows.size()))));
    // 34 px is the header of the default style; a taller styled header must not hide the last row.
    int height = std::max(34, schedule_table->horizontalHeader()->sizeHint().height()) + 2 * schedule_table->frameWidth();
    for (int r = 0; r < visible; ++r) height += schedule_table->rowHeight(r);
    schedule_table->setFixedHeight(height);
}

// Does nothing when no adjustment is in force. start() also restarts a running timer, so a second
// notice gets the full 3.5 s again.
void PlanCard::show_adjustment_notice(const std::optional<RoastPlan>& given)
{
    if (!_screen.profile) return;
    const RoastPlan p = given ? *given : _screen.plan();
    const int count = p.adjustment_count();
    if (count <= 0) return;
    adjust_notice->setText(_("조정값 {count}개가 유지됩니다", {{"count", count}}));
    adjust_notice->show();
    adjust_notice_timer->start();
}

// Also the timer's own slot. Stopping the timer keeps an early call from being followed by a
// needless second one; the emptied text is what show_plan tests to keep the label hidden.
void PlanCard::clear_adjustment_notice()
{
    adjust_notice_timer->stop();
    adjust_notice->clear();
    adjust_notice->hide();
}

// Runs the editor modally on copies of the screen's state, so a cancelled dialog changes nothing.
// On acceptance the new adjustments are stored before refresh_plan runs, as the refresh has to
// work from them, and the selection is announced last.
void PlanCard::edit_schedule()
{
    if (_screen.active || !_screen.profile) return;
    std::optional<QSize> available;
    if (QScreen* screen = QGuiApplication::primaryScreen()) available = screen->availableSize();
    ScheduleEditDialog dialog(this, *_screen.profile, _screen.plan(), _screen.adjust,
                              _screen.reference ? &*_screen.reference : nullptr, available);
    if (dialog.exec() != QDialog::Accepted) return;
    _screen.adjust = dialog.result_adjust;
    _screen.presets->mark_dirty();
    adjust_error->clear();
    _screen.refresh_plan();
    _screen.emit_selection();
}

} // namespace kt
