/*
 * Edits five plan values and the table of control steps in a dialog, and hands back the outcome in
 * result_adjust once it is accepted. The widgets hold the working state: after a change _candidate
 * reads them into adjustments that differ from the automatic plan, and _validate shows errors and
 * warnings and enables applying. Sliders that count as untouched follow the automatic values, and
 * event rows mirror two of the sliders. The _filling flag silences the change handlers while code
 * fills the widgets, and structural changes rebuild the table through _set_schedule.
 */
#include "ui/dashboard/plan_table_editor.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/auto_plan.h"
#include "engine/plan_adjust.h"
#include "ui/kit/control_values.h"
#include "ui/kit/drag_spin.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/widgets.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace kt {

namespace {

constexpr int MAX_ROWS = 12;
constexpr Control CONTROLS[] = {Control::HEAT, Control::AIR, Control::DRUM};
constexpr const char* KEYS[] = {"charge_temp", "drop_bt", "dtr", "maillard_bt", "fc_bt"};
const char* ROW_PROPERTY = "kt_editor_row";

// Gives the precision of a slider and of the rounding that decides whether its value equals the
// automatic one; the two must agree.
int decimals_of(const QString& key) { return key == QLatin1String("dtr") ? 1 : 0; }

// Returns a reference, so the same lookup serves reading and writing. A key that matches none of
// the four tests gets fc_bt.
std::optional<double>& field(PlanAdjust& a, const QString& key)
{
    if (key == QLatin1String("charge_temp")) return a.charge_temp;
    if (key == QLatin1String("drop_bt")) return a.drop_bt;
    if (key == QLatin1String("dtr")) return a.dtr;
    if (key == QLatin1String("maillard_bt")) return a.maillard_bt;
    return a.fc_bt;
}

// An empty cell travels through the spin boxes as -1, their lowest value, so that 0 stays a real
// setting.
int cell_value(const std::optional<int>& v) { return v ? *v : -1; }
std::optional<int> cell_of(int v) { return v < 0 ? std::nullopt : std::optional<int>(v); }

} // namespace

// Leaves 24 px of the available size free, caps the result at 1100 by 760 and keeps it at 1 or
// more. An area of 1024 by 600 gives 1000 by 576; one of 1920 by 1080 gives the cap.
QSize ScheduleEditDialog::dialog_size(std::optional<QSize> available)
{
    QSize size(900, 600);
    if (available) size = *available;
    else if (QScreen* s = QGuiApplication::primaryScreen()) size = s->availableSize();
    return {std::min(1100, std::max(1, size.width() - 24)), std::min(760, std::max(1, size.height() - 24))};
}

// Works on copies of the profile, plan, adjustments and reference, so the caller's data stays as
// it was. The sliders are built before the rows, which take event temperatures from them, and the
// state for has_edits is recorded last.
ScheduleEditDialog::ScheduleEditDialog(QWidget* parent, RoasterProfile profile_, RoastPlan plan_, PlanAdjust adjust,
                                       const RoastLog* reference_, std::optional<QSize> available)
    : QDialog(parent), profile(std::move(profile_)), plan(std::move(plan_)),
      reference(reference_ ? std::optional<RoastLog>(*reference_) : std::nullopt), result_adjust(std::move(adjust))
{
    setObjectName(QStringLiteral("scheduleEditor"));
    setWindowTitle(_("자동 설정 단계표 편집"));
    const QSize size = dialog_size(available);
    resize(size);
    if (QScreen* s = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = s->availableGeometry();
        move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    // The highest temperature offered is one degree below the floored limit: 240.5 gives 239. The
    // sliders and rows built below use it in their ranges.
    _maxBt = int(std::floor(profile.traits().real("safety.max_bt_c"))) - 1;
    _drag = new SpinDragFilter(this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 12, 14, 12);
    root->setSpacing(8);
    auto* grid = new QGridLayout();
    grid->setSpacing(6);
    build_scalars(grid);
    root->addLayout(grid);

    table = new QTableWidget(0, 8);
    table->setObjectName(QStringLiteral("editorTable"));
    table->setHorizontalHeaderLabels({_("단계"), _("조건"), QStringLiteral("BT °C"), _("화력 %"), _("배기 %"),
                                      _("드럼 속도 %"), _("이동 / 삭제"), _("끄기(초)")});
    const int widths[] = {46, 156, 166, 78, 78, 98, 172, 92};
    for (int c = 0; c < 8; ++c) table->setColumnWidth(c, widths[c]);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(62);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setMaximumHeight(292);
    table->installEventFilter(this);
    connect(table, &QTableWidget::cellClicked, this, [this](int r, int) { select_row(r); });
    root->addWidget(table, 1);

    message = label({}, QStringLiteral("faint"), true);
    message->setObjectName(QStringLiteral("editorMessage"));
    root->addWidget(message);

    auto* buttons = new QHBoxLayout();
    add_btn = new QPushButton(_("+ 온도 단계"));
    import_btn = new QPushButton(_("기준에서 가져오기"));
    import_btn->setVisible(reference.has_value());
    reset_btn = new QPushButton(_("자동값으로 되돌리기"));
    apply_btn = new QPushButton(_("적용"));
    apply_btn->setObjectName(QStringLiteral("primary"));
    cancel_btn = new QPushButton(_("취소"));
    buttons->addWidget(add_btn);
    buttons->addWidget(import_btn);
    buttons->addWidget(reset_btn);
    buttons->addStretch(1);
    buttons->addWidget(apply_btn);
    buttons->addWidget(cancel_btn);
    root->addLayout(buttons);
    connect(add_btn, &QPushButton::clicked, this, &ScheduleEditDialog::_add_bt_step);
    connect(import_btn, &QPushButton::clicked, this, &ScheduleEditDialog::_import_reference);
    connect(reset_btn, &QPushButton::clicked, this, &ScheduleEditDialog::_reset_all);
    connect(apply_btn, &QPushButton::clicked, this, &ScheduleEditDialog::_apply);
    // Calls the base class directly and so skips the question about unsaved edits that the
    // overridden reject asks on Escape or closing.
    connect(cancel_btn, &QPushButton::clicked, this, [this] { QDialog::reject(); });

    _set_schedule(rows_of(result_adjust.schedule ? *result_adjust.schedule : plan.auto_schedule));
    _refresh_automatic();
    _validate();
    // Taken after _validate, which has by then written the event temperatures into their rows;
    // taken earlier, an untouched dialog could look edited.
    _opened_rows = rows();
    for (const auto& [key, slider] : _scalar_spins) _opened_scalars[key] = slider->value();
}

bool ScheduleEditDialog::has_edits() const
{
    if (rows() != _opened_rows) return true;
    for (const auto& [key, slider] : _scalar_spins)
        if (slider->value() != _opened_scalars.at(key)) return true;
    return false;
}

void ScheduleEditDialog::reject()
{
    if (has_edits()
        && !settle_unsaved_edits(this, _("적용하지 않은 단계표"), _("편집한 단계표가 적용되지 않았습니다. 어떻게 할까요?"),
                                 false, {[this] { _apply(); }, {}, [this] { return result() != Accepted; }}))
        return;
    // Applied by the answer: the dialog is already accepted.
    if (result() != Accepted) QDialog::reject();
}

void ScheduleEditDialog::build_scalars(QGridLayout* grid)
{
    const bool ceroffee = profile.connection().driver == "ceroffee";
    struct Spec {
        const char* key;
        const char* title;
        double lo, hi, value;
    };
    const Spec specs[] = {
        {"charge_temp", "투입 온도", ceroffee ? 90.0 : 80.0, ceroffee ? 200.0 : double(_maxBt), plan.charge_temp},
        {"drop_bt", "배출 목표", 150.0, double(_maxBt), plan.drop_bt},
        {"dtr", "DTR", 5.0, 35.0, plan.level.dtr},
        {"maillard_bt", "마이야르 BT", 80.0, 220.0, plan.maillard_bt},
        {"fc_bt", "1차팝 예상 BT", 150.0, double(_maxBt), plan.fc_bt},
    };
    int i = 0;
    for (const Spec& s : specs) {
        const QString key = QString::fromLatin1(s.key);
        auto* box = new QWidget();
        auto* lay = new QVBoxLayout(box);
        lay->setContentsMargins(0, 0, 0, 0);
        lay->setSpacing(2);
        auto* slider = new ValueSlider(_(s.title), s.lo, s.hi, s.value, decimals_of(key));
        slider->setObjectName(QStringLiteral("scalar_") + key);
        lay->addWidget(slider);
        _scalar_spins[key] = slider;
        // A value that is already adjusted counts as touched, so _refresh_automatic does not
        // overwrite it when the dialog opens.
        if (field(result_adjust, key)) _scalar_touched.insert(key);
        connect(slider, &ValueSlider::valueChanged, this, [this, key] { _scalar_changed(key); });
        if (key == QLatin1String("charge_temp")) {
            lay->addSpacing(26);
        } else {
            auto* button = new QPushButton(_("자동"));
            button->setFixedHeight(24);
            button->setStyleSheet(QStringLiteral("min-height: 24px; max-height: 24px; padding: 0 8px;"));
            button->setToolTip(_("이 항목만 자동값으로 복원"));
            connect(button, &QPushButton::clicked, this, [this, key] { _restore_scalar(key); });
            auto_buttons[key] = button;
            lay->addWidget(button, 0, Qt::AlignLeft);
        }
        grid->addWidget(box, i / 3, i % 3);
        ++i;
    }
}

// The charge_temp, dtr and fc_bt values come from the plan itself. The automatic drop_bt has to
// fit the charge_temp and fc_bt now on the sliders, so a plan is computed with those two alone as
// adjustments; maillard_bt follows from the charge_temp slider.
std::map<QString, double> ScheduleEditDialog::_automatic_values() const
{
    std::map<QString, double> a;
    a["charge_temp"] = plan.auto_charge_temp.value_or(plan.charge_temp);
    a["dtr"] = plan.auto_dtr.value_or(plan.level.dtr);
    a["fc_bt"] = plan.auto_fc_bt;
    PlanAdjust only;
    only.charge_temp = _scalar_spins.at("charge_temp")->value();
    only.fc_bt = _scalar_spins.at("fc_bt")->value();
    const RoastPlan p = make_plan(profile, plan.level.level, plan.load_g, 0.0, only, reference ? &*reference : nullptr);
    a["drop_bt"] = p.auto_drop_bt.value_or(p.drop_bt);
    a["maillard_bt"] = profile.maillard_threshold(_scalar_spins.at("charge_temp")->value());
    return a;
}

// Updates in two steps, because drop_bt and maillard_bt are derived from the charge_temp and fc_bt
// sliders, which must hold their new values first. Touched sliders keep their value; the hint is
// set for all five.
void ScheduleEditDialog::_refresh_automatic()
{
    for (const char* k : {"charge_temp", "fc_bt", "dtr"}) {
        const QString key = QString::fromLatin1(k);
        if (!_scalar_touched.count(key)) _scalar_spins[key]->setAutomaticValue(_automatic_values()[key]);
    }
    const auto autos = _automatic_values();
    for (const char* k : {"drop_bt", "maillard_bt"}) {
        const QString key = QString::fromLatin1(k);
        if (!_scalar_touched.count(key)) _scalar_spins[key]->setAutomaticValue(autos.at(key));
    }
    for (const char* k : KEYS) _scalar_spins[QString::fromLatin1(k)]->setAutomaticHint(autos.at(QString::fromLatin1(k)));
    _refresh_triggers();
}

// A value set back to the automatic one, compared at the slider's precision, stops counting as
// touched and follows later changes again. An automatic 203.6 with no decimals rounds to 204, so
// 204 on the slider is automatic and 205 is touched.
void ScheduleEditDialog::_scalar_changed(const QString& key)
{
    if (_filling) return;
    const double automatic = round_half_even(_automatic_values().at(key), decimals_of(key));
    if (std::fabs(_scalar_spins[key]->value() - automatic) < 1e-9) _scalar_touched.erase(key);
    else _scalar_touched.insert(key);
    _refresh_automatic();
    _validate();
}

void ScheduleEditDialog::_restore_scalar(const QString& key)
{
    _scalar_touched.erase(key);
    _refresh_automatic();
    _validate();
}

// ---------------------------------------------------------------- the table

std::vector<ScheduleEditDialog::Row> ScheduleEditDialog::rows_of(const ControlSchedule& t)
{
    // Empty fields become plain numbers the widgets can hold: a BT 180 step with heat 60 alone
    // turns into bt 180, heat 60, air -1, drum -1 and pause 0. _read_schedule reverses this.
    std::vector<Row> out;
    for (const ControlStep& s : t.steps())
        out.push_back({s.trigger(), int(s.bt_c().value_or(0)), cell_value(s.heat()), cell_value(s.air()),
                       cell_value(s.drum()), int(s.pause_s().value_or(0))});
    return out;
}

// Row 0 has labels in columns 1 and 2, so this and bt_slider return null there; callers have to
// treat that row apart.
QComboBox* ScheduleEditDialog::condition_box(int r) const { return qobject_cast<QComboBox*>(table->cellWidget(r, 1)); }
ValueSlider* ScheduleEditDialog::bt_slider(int r) const { return qobject_cast<ValueSlider*>(table->cellWidget(r, 2)); }
QSpinBox* ScheduleEditDialog::control_box(int r, Control c) const
{
    const int col = c == Control::HEAT ? 3 : c == Control::AIR ? 4 : 5;
    return qobject_cast<QSpinBox*>(table->cellWidget(r, col));
}
QSpinBox* ScheduleEditDialog::pause_box(int r) const { return qobject_cast<QSpinBox*>(table->cellWidget(r, 7)); }

// Reads the widgets as they stand, without checking them. Row 0 is the start step whatever it
// shows, and the combo index gives the other triggers: 0 is BT, 1 DRY_END, 2 FC_START. Event rows
// carry their slider's temperature too, which has_edits compares.
std::vector<ScheduleEditDialog::Row> ScheduleEditDialog::rows() const
{
    std::vector<Row> out;
    for (int r = 0; r < table->rowCount(); ++r) {
        Row row;
        if (r == 0) {
            row.trigger = StepTrigger::START;
        } else {
            const int t = condition_box(r)->currentIndex();
            row.trigger = t == 1 ? StepTrigger::DRY_END : t == 2 ? StepTrigger::FC_START : StepTrigger::BT;
            row.bt = int(round_half_even(bt_slider(r)->value(), 0));
        }
        row.heat = control_box(r, Control::HEAT)->value();
        row.air = control_box(r, Control::AIR)->value();
        row.drum = control_box(r, Control::DRUM)->value();
        row.pause = pause_box(r)->value();
        out.push_back(row);
    }
    return out;
}

// A temperature is passed on for BT rows alone, and a pause of 0 becomes no pause. Rows that form
// no schedule can raise a UserError, which _candidate and _move_row catch.
ControlSchedule ScheduleEditDialog::_read_schedule() const
{
    std::vector<ControlStep> steps;
    for (const Row& r : rows()) {
        const std::optional<std::int64_t> bt = r.trigger == StepTrigger::BT ? std::optional<std::int64_t>(r.bt) : std::nullopt;
        steps.emplace_back(r.trigger, bt, cell_of(r.heat), cell_of(r.air), cell_of(r.drum),
                           r.pause > 0 ? std::optional<std::int64_t>(r.pause) : std::nullopt);
    }
    return ControlSchedule(std::move(steps));
}

// Collects what differs from the automatic plan: sliders are compared at their own precision, and
// the schedule is included if it differs from the automatic one. When the rows form no schedule it
// returns nothing and puts the reason in error, if given.
std::optional<PlanAdjust> ScheduleEditDialog::_candidate(QString* error) const
{
    PlanAdjust c;
    const auto autos = _automatic_values();
    for (const char* k : KEYS) {
        const QString key = QString::fromLatin1(k);
        const double v = _scalar_spins.at(key)->value();
        if (std::fabs(v - round_half_even(autos.at(key), decimals_of(key))) >= 1e-9) field(c, key) = v;
    }
    try {
        PlanAdjust read;
        read.schedule = _read_schedule();
        PlanAdjust automatic;
        automatic.schedule = plan.auto_schedule;
        // Unsupported controls are dropped from both tables, so a value for a control this roaster
        // lacks cannot make them differ.
        const auto cleaned = drop_unsupported_controls(read, profile).schedule;
        const auto automatic_cleaned = drop_unsupported_controls(automatic, profile).schedule;
        if (!(cleaned == automatic_cleaned)) c.schedule = cleaned;
    } catch (const UserError& e) {
        if (error) *error = e.display_text();
        return std::nullopt;
    }
    // The dialog has no input for these, and result_adjust is replaced by this object on applying,
    // so they would be lost without the copy.
    c.ignored_controls = result_adjust.ignored_controls;
    return c;
}

// Copies the two event sliders into the rows of those events. _filling is set meanwhile, or the
// row's handler could send the value back to the slider; the earlier state is restored rather than
// cleared, so a nested call cannot end an outer fill.
void ScheduleEditDialog::_refresh_triggers()
{
    const bool was = _filling;
    _filling = true;
    for (int r = 1; r < table->rowCount(); ++r) {
        const int t = condition_box(r)->currentIndex();
        if (t == 1) bt_slider(r)->setAutomaticValue(_scalar_spins["maillard_bt"]->value());
        else if (t == 2) bt_slider(r)->setAutomaticValue(_scalar_spins["fc_bt"]->value());
        bt_slider(r)->show();
    }
    for (int r = 0; r < table->rowCount(); ++r)
        if (auto* item = table->item(r, 0)) item->setText(qs(std::to_string(r + 1)));
    _filling = was;
}

// Runs after a change and decides whether applying is possible. Skipped during filling, when rows
// may still lack widgets that rows() reads.
void ScheduleEditDialog::_validate()
{
    if (_filling) return;
    _refresh_triggers();
    QString error;
    const auto cand = _candidate(&error);
    if (!cand) {
        apply_btn->setEnabled(false);
        message->setText(error);
        return;
    }
    const RoastPlan effective = make_plan(profile, plan.level.level, plan.load_g, 0.0,
                                          cand->is_empty() ? std::nullopt : std::optional<PlanAdjust>(*cand),
                                          reference ? &*reference : nullptr);
    QStringList lines = validate_adjust(*cand, profile, &effective, &plan.auto_schedule);
    // Decided before the warnings are appended: errors block applying, warnings are shown and do
    // not.
    const bool ok = lines.isEmpty();
    if (cand->schedule)
        lines << schedule_warnings(*cand->schedule, {{StepTrigger::DRY_END, _scalar_spins["maillard_bt"]->value()},
                                                     {StepTrigger::FC_START, _scalar_spins["fc_bt"]->value()}});
    message->setText(lines.join(QStringLiteral(" · ")));
    apply_btn->setEnabled(ok);
}

void ScheduleEditDialog::select_row(int r)
{
    if (r < 0 || r >= table->rowCount()) return;
    _selected_row = r;
    if (table->currentRow() != r) table->selectRow(r);
}

// Call it once the cell's children exist, since findChildren sees just those present. The children
// need the filter too, because focus can land on a button or a line edit inside the cell; the row
// number stays on the cell, where row_of finds it.
void ScheduleEditDialog::watch(QWidget* cell, int r)
{
    cell->setProperty(ROW_PROPERTY, r);
    cell->installEventFilter(this);
    for (QWidget* child : cell->findChildren<QWidget*>()) child->installEventFilter(this);
}

int ScheduleEditDialog::row_of(QObject* watched) const
{
    for (QObject* o = watched; o && o != table; o = o->parent()) {
        const QVariant v = o->property(ROW_PROPERTY);
        if (v.isValid()) return v.toInt();
    }
    return -1;
}

bool ScheduleEditDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Handled before the focused widget sees the key, as a spin box would otherwise use the
        // arrows to step its value. The event is consumed even when _move_row refuses the move.
        if ((key->modifiers() & Qt::AltModifier) && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
            const int r = table->currentRow() >= 0 ? table->currentRow() : _selected_row;
            _move_row(r, key->key() == Qt::Key_Up ? -1 : +1);
            return true;
        }
    } else if (event->type() == QEvent::FocusIn) {
        const int r = row_of(watched);
        if (r >= 0) select_row(r);
    }
    return QDialog::eventFilter(watched, event);
}

// Rebuilds the whole table. The handlers capture their row number, so adding, deleting or moving a
// row has to come through here; changing the table directly would leave them pointing at the wrong
// row.
void ScheduleEditDialog::_set_schedule(const std::vector<Row>& rows)
{
    const bool was = _filling;
    // Widgets set up below can emit change signals; the flag keeps _validate from reading a
    // half-built table.
    _filling = true;
    table->setUpdatesEnabled(false);
    table->clearContents();
    table->setRowCount(int(rows.size()));
    move_up_buttons.clear();
    move_down_buttons.clear();
    delete_buttons.clear();
    const int n = int(rows.size());
    for (int r = 0; r < n; ++r) {
        const Row& row = rows[r];
        table->setRowHeight(r, 62);
        auto* step = new QTableWidgetItem(qs(std::to_string(r + 1)));
        step->setTextAlignment(Qt::AlignCenter);
        table->setItem(r, 0, step);
        if (r == 0) {
            auto* cond = new QLabel(_("투입"));
            watch(cond, r);
            table->setCellWidget(r, 1, cond);
            auto* dash = new QLabel(QString::fromUtf8("—"));
            dash->setAlignment(Qt::AlignCenter);
            watch(dash, r);
            table->setCellWidget(r, 2, dash);
        } else {
            auto* cond = new QComboBox();
            cond->addItems({_("BT ≥"), _("마이야르 시점"), _("1차팝 시점")});
            cond->setCurrentIndex(row.trigger == StepTrigger::DRY_END ? 1 : row.trigger == StepTrigger::FC_START ? 2 : 0);
            connect(cond, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { _validate(); });
            watch(cond, r);
            table->setCellWidget(r, 1, cond);
            auto* bt = new ValueSlider(QString(), 50, _maxBt, row.bt, 0, true);
            bt->title_label->hide();
            bt->hint_label->hide();
            connect(bt, &ValueSlider::valueChanged, this, [this, r](double v) {
                if (_filling) return;
                const int t = condition_box(r)->currentIndex();
                // An event row's slider is that event's temperature: moving it is a scalar edit.
                if (t == 1) _scalar_spins["maillard_bt"]->setValue(v);
                else if (t == 2) _scalar_spins["fc_bt"]->setValue(v);
                else _validate();
            });
            watch(bt, r);
            table->setCellWidget(r, 2, bt);
        }
        for (int i = 0; i < 3; ++i) {
            const Control c = CONTROLS[i];
            auto* box = new QSpinBox();
            box->setRange(-1, 100);
            box->setSpecialValueText(r == 0 ? _("자동") : _("유지"));
            box->setKeyboardTracking(false);
            // The cells are narrow: the value, not the arrows, gets the room; dragging and the keys still step it.
            box->setButtonSymbols(QAbstractSpinBox::NoButtons);
            box->setAlignment(Qt::AlignCenter);
            const int v = i == 0 ? row.heat : i == 1 ? row.air : row.drum;
            box->setValue(v);
            box->setEnabled(supports_control(profile, c));
            if (const auto spec = profile.display_spec(c))
                box->setToolTip(_("기기 단위 · {value}", {{"value", control_value_text(double(std::max(0, v)), spec)}}));
            _drag->install(box);
            connect(box, qOverload<int>(&QSpinBox::valueChanged), this, [this] { _validate(); });
            watch(box, r);
            table->setCellWidget(r, 3 + i, box);
        }
        auto* ops = new QWidget();
        auto* lay = new QHBoxLayout(ops);
        lay->setContentsMargins(3, 0, 3, 0);
        lay->setSpacing(3);
        auto* up = new QPushButton(QString::fromUtf8("▲"));
        auto* down = new QPushButton(QString::fromUtf8("▼"));
        for (auto* b : {up, down}) {
            b->setFixedSize(44, 32);
            b->setStyleSheet(QStringLiteral("min-height: 30px; max-height: 32px; padding: 0;"));
        }
        up->setToolTip(_("단계를 한 줄 위로 이동 · Alt+↑"));
        down->setToolTip(_("단계를 한 줄 아래로 이동 · Alt+↓"));
        up->setAccessibleName(_("{row}단계 위로 이동", {{"row", r + 1}}));
        down->setAccessibleName(_("{row}단계 아래로 이동", {{"row", r + 1}}));
        // The start row is fixed, so row 1 cannot go up. With four rows, up works in rows 2 and 3,
        // down in 1 and 2, and delete in 1 to 3.
        up->setEnabled(r >= 2);
        down->setEnabled(r >= 1 && r < n - 1);
        auto* del = new QPushButton(_("삭제"));
        del->setFixedHeight(40);
        const int insets = del->style()->pixelMetric(QStyle::PM_ButtonMargin) * 2;
        del->setMinimumWidth(std::max(66, del->fontMetrics().horizontalAdvance(del->text()) + insets + 8));
        del->setEnabled(r >= 1);
        connect(up, &QPushButton::clicked, this, [this, r] { _move_row(r, -1); });
        connect(down, &QPushButton::clicked, this, [this, r] { _move_row(r, +1); });
        connect(del, &QPushButton::clicked, this, [this, r] { _delete_row(r); });
        lay->addWidget(up);
        lay->addWidget(down);
        lay->addWidget(del);
        move_up_buttons.push_back(up);
        move_down_buttons.push_back(down);
        delete_buttons.push_back(del);
        watch(ops, r);
        table->setCellWidget(r, 6, ops);
        // Two 44 px arrows, the delete button, two gaps of 3 px and 6 px of margins. A 66 px
        // delete button needs 166 and fits the 172 px column; a 90 px one widens it to 190.
        const int needed = 44 + 44 + del->minimumWidth() + 3 + 3 + 6;
        if (table->columnWidth(6) < needed) table->setColumnWidth(6, needed);
        auto* pause = new QSpinBox();
        pause->setRange(0, 600);
        pause->setSpecialValueText(QString::fromUtf8("—"));
        pause->setKeyboardTracking(false);
        pause->setButtonSymbols(QAbstractSpinBox::NoButtons);
        pause->setAlignment(Qt::AlignCenter);
        pause->setValue(row.pause);
        pause->setEnabled(r >= 1 && supports_control(profile, Control::HEAT));
        _drag->install(pause);
        connect(pause, qOverload<int>(&QSpinBox::valueChanged), this, [this] { _validate(); });
        watch(pause, r);
        table->setCellWidget(r, 7, pause);
    }
    for (int i = 0; i < 3; ++i)
        table->setColumnHidden(3 + i, profile.capability(CONTROLS[i]) == Capability::UNAVAILABLE);
    table->setColumnHidden(7, profile.capability(Control::HEAT) == Capability::UNAVAILABLE);
    _selected_row = std::clamp(_selected_row, 0, std::max(0, n - 1));
    if (n > 0) table->selectRow(_selected_row);
    table->setUpdatesEnabled(true);
    table->doItemsLayout();
    _filling = was;
}

void ScheduleEditDialog::_add_bt_step()
{
    // Rows as they stand, readable or not: an unreadable table must not fall back to another one.
    std::vector<Row> current = rows();
    if (int(current.size()) >= MAX_ROWS) {
        message->setText(_("단계표는 12행까지 만들 수 있습니다."));
        return;
    }
    // The new step goes 10 degrees above the highest BT step, counted from 150 at least: no BT
    // step gives 160, steps at 170 and 195 give 205.
    int highest = 150;
    for (std::size_t i = 1; i < current.size(); ++i)
        if (current[i].trigger == StepTrigger::BT) highest = std::max(highest, current[i].bt);
    const int threshold = highest + 10;
    if (threshold > _maxBt) {
        message->setText(_("BT 단계는 {maximum}°C 이하로 추가할 수 있습니다.", {{"maximum", _maxBt}}));
        return;
    }
    current.push_back({StepTrigger::BT, threshold, -1, -1, -1, 0});
    _set_schedule(current);
    _validate();
}

// Row 0, the start step, cannot be deleted. The other rows are read from the widgets first, so
// their unsaved edits survive the rebuild.
void ScheduleEditDialog::_delete_row(int r)
{
    std::vector<Row> current = rows();
    if (r < 1 || r >= int(current.size())) return;
    current.erase(current.begin() + r);
    _set_schedule(current);
    _validate();
}

// Swaps a row with its neighbour, leaving the start row in place. Moves are refused while the rows
// form no valid schedule.
void ScheduleEditDialog::_move_row(int r, int delta)
{
    try {
        (void)_read_schedule();
    } catch (const UserError&) {
        return;
    }
    std::vector<Row> current = rows();
    const int t = r + delta;
    if (r < 1 || t < 1 || r >= int(current.size()) || t >= int(current.size())) return;
    std::swap(current[r], current[t]);
    // Set before the rebuild, which selects this row, so the selection follows the moved step and
    // Alt+arrow can be repeated.
    _selected_row = t;
    _set_schedule(current);
    _validate();
}

void ScheduleEditDialog::_reset_all()
{
    _scalar_touched.clear();
    _refresh_automatic();
    _set_schedule(rows_of(plan.auto_schedule));
    _validate();
}

void ScheduleEditDialog::_import_reference()
{
    if (!reference) return;
    auto [imported, warnings] = adjust_from_log(*reference, profile);
    // Assigned at once because _candidate takes ignored_controls from result_adjust, and the
    // validation below must already see the imported ones.
    result_adjust = imported;
    _scalar_touched.clear();
    const bool was = _filling;
    // Without the flag, setting one slider could run _scalar_changed and recompute the others
    // halfway through the import.
    _filling = true;
    for (const char* k : KEYS) {
        const QString key = QString::fromLatin1(k);
        if (const auto& v = field(imported, key)) {
            _scalar_touched.insert(key);
            _scalar_spins[key]->setAutomaticValue(*v);
        }
    }
    _filling = was;
    _refresh_automatic();
    _set_schedule(rows_of(imported.schedule ? *imported.schedule : plan.auto_schedule));
    _validate();
    // Added after _validate, which overwrites the message; its own text is kept behind the import
    // warnings.
    if (!warnings.isEmpty()) {
        QStringList parts;
        for (const QString& w : warnings) parts << error_message(w, QStringLiteral("Could not import one or more reference settings."));
        if (!message->text().isEmpty()) parts << message->text();
        message->setText(parts.join(QStringLiteral(" · ")));
    }
}

// Also called from the question in reject, so it tests the button's state itself. When it returns
// early the dialog is not accepted and result_adjust stays unchanged.
void ScheduleEditDialog::_apply()
{
    if (!apply_btn->isEnabled()) return;
    const auto cand = _candidate();
    if (!cand) return;
    result_adjust = *cand;
    accept();
}

} // namespace kt
