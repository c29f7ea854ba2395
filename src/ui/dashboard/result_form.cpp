/*
 * Lets the operator enter a finished batch's weights and colour readings, shows the weight loss
 * live, and asks for a save or for a newer batch through signals instead of storing anything
 * itself. show_log loads a log and keeps two records: the exact stored values and the rounded ones
 * the inputs display. Edits are judged against both, so display rounding doesn't count as a
 * change. A newer batch that can't be shown yet waits in _pending beside the current inputs, and
 * the status line and its button offer it. The constructor ends in the empty state, with the
 * inputs disabled until a log is shown.
 */
#include "ui/dashboard/result_form.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/dashboard_widgets.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/drag_spin.h"
#include "ui/kit/theme.h"

#include <QDoubleSpinBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cmath>

namespace kt {

namespace {

// Return in a result input asks for a save even when nothing changed.
class ReturnFilter : public QObject {
public:
    // Parented to the spin box it watches, so it is destroyed together with it.
    ReturnFilter(QObject* parent, std::function<void()> on_return) : QObject(parent), _onReturn(std::move(on_return)) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                _onReturn();
                // Consuming the key stops it at whichever widget had the focus, so one press does
                // not go on from the line edit to the box and ask for a second save.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> _onReturn;
};

// Tolerance for two values read from the same spin box: it absorbs floating-point noise but stays
// far below one display step.
bool close_to(double a, double b) { return std::fabs(a - b) <= 1e-9; }

} // namespace

ResultForm::ResultForm(SpinDragFilter* spin_filter, QWidget* parent) : QWidget(parent)
{
    const QString DASH = dash_text();
    auto spin = [this, spin_filter, &DASH](const QString& name, int decimals, double maximum, const QString& suffix,
                                           bool dash_at_zero) {
        auto* s = new QDoubleSpinBox();
        s->setObjectName(name);
        s->setDecimals(decimals);
        s->setRange(0.0, maximum);
        s->setSingleStep(1.0);
        s->setSuffix(suffix);
        // Qt shows the special text at the minimum, here 0, so an input without a reading appears
        // as a dash instead of "0".
        if (dash_at_zero) s->setSpecialValueText(DASH);
        s->setMinimumWidth(0);
        s->setFixedHeight(32);
        s->setStyleSheet(QStringLiteral("min-height: 30px; max-height: 30px; padding: 0 6px;"));
        spin_filter->install(s);
        // Keys reach the inner line edit when it has the focus, the box itself otherwise.
        auto* on_return = new ReturnFilter(s, [this] { Q_EMIT saveRequested(); });
        s->installEventFilter(on_return);
        if (auto* edit = s->findChild<QLineEdit*>()) edit->installEventFilter(on_return);
        // Connected after the range and decimals are set: refresh_state reads all the inputs, the
        // loss label and the save button, which do not exist yet while the first boxes are being
        // built.
        connect(s, &QDoubleSpinBox::valueChanged, this, [this] { refresh_state(); });
        return s;
    };
    weight_in = spin(QStringLiteral("resultWeightIn"), 0, MAX_WEIGHT_G, QStringLiteral(" g"), false);
    weight_out = spin(QStringLiteral("resultWeightOut"), 1, MAX_WEIGHT_G, QStringLiteral(" g"), true);
    agtron = spin(QStringLiteral("resultAgtron"), 0, 150.0, {}, true);
    agtron_ground = spin(QStringLiteral("resultAgtronGround"), 0, 150.0, {}, true);
    loss = new QLabel(DASH);
    loss->setObjectName(QStringLiteral("resultLoss"));
    loss->setFixedHeight(32);
    save_btn = new QPushButton(_("저장"));
    save_btn->setObjectName(QStringLiteral("resultSave"));
    save_btn->setFixedHeight(32);
    connect(save_btn, &QPushButton::clicked, this, &ResultForm::saveRequested);

    // The order here is the order in the grid, and relayout counts on exactly six entries. The
    // save button has an empty heading so that it lines up with the inputs beside it.
    const std::pair<QString, QWidget*> fields[] = {
        {QStringLiteral("투입 (g)"), weight_in}, {QStringLiteral("배출 (g)"), weight_out},
        {QStringLiteral("손실"), loss},          {QStringLiteral("Agtron 홀빈"), agtron},
        {QStringLiteral("Agtron 분쇄"), agtron_ground}, {QString(), save_btn}};
    for (const auto& [heading, widget] : fields) {
        auto* box = transparent_box();
        auto* lay = new QVBoxLayout(box);
        lay->setContentsMargins(0, 0, 0, 0);
        lay->setSpacing(1);
        QLabel* h = faint(heading, false);
        h->setFixedHeight(16);
        lay->addWidget(h);
        lay->addWidget(widget);
        _fields.push_back(box);
    }
    _lay = card_rows(this);
    _grid = new QGridLayout();
    _grid->setSpacing(4);
    _lay->addLayout(_grid);
    // Width 0 is below any needed width, so the form starts with three columns in two rows.
    relayout(0);

    auto* statusRow = new QHBoxLayout();
    status = faint(QStringLiteral("완료 배치 없음"), false);
    status->setObjectName(QStringLiteral("resultStatus"));
    statusRow->addWidget(status);
    statusRow->addStretch(1);
    pending_btn = new QPushButton(_("새 결과 보기"));
    pending_btn->setMinimumHeight(32);
    pending_btn->hide();
    connect(pending_btn, &QPushButton::clicked, this, &ResultForm::pendingRequested);
    statusRow->addWidget(pending_btn);
    _lay->addLayout(statusRow);
    // Comes last because it ends in refresh_state, which writes to the status label and the save
    // button.
    show_log(nullptr);
}

ResultFormValues ResultForm::values() const
{
    // An input the operator left alone gives back the stored value, not its rounded display.
    ResultFormValues v;
    v.weight_in = weight_in->value();
    v.weight_out = weight_out->value();
    // Zero means "no reading" and is returned as an empty optional.
    if (agtron->value() > 0) v.agtron = agtron->value();
    if (agtron_ground->value() > 0) v.agtron_ground = agtron_ground->value();
    // Example: a stored 212.34 g is displayed as 212.3. Untouched, it is returned as 212.34; typed
    // over with 212.5, it is returned as 212.5. Typing 212.3 again also gives back 212.34.
    if (_base && _stored) {
        if (close_to(v.weight_in, _base->weight_in)) v.weight_in = _stored->weight_in;
        if (close_to(v.weight_out, _base->weight_out)) v.weight_out = _stored->weight_out;
        auto keep = [](std::optional<double>& now, const std::optional<double>& base, const std::optional<double>& stored) {
            // Both empty also counts as untouched: a stored reading of 0.3 displays as 0, so both
            // sides are empty and 0.3 is kept.
            if (now.has_value() == base.has_value() && (!now || close_to(*now, *base))) now = stored;
        };
        keep(v.agtron, _base->agtron, _stored->agtron);
        keep(v.agtron_ground, _base->agtron_ground, _stored->agtron_ground);
    }
    return v;
}

bool ResultForm::is_dirty() const
{
    // Without a log there is nothing to save, whatever the inputs hold.
    if (!_stored) return false;
    const ResultFormValues now = values();
    auto differs = [](const std::optional<double>& a, const std::optional<double>& b) {
        if (a.has_value() != b.has_value()) return true;
        // Well below the finest input step of 0.1 g, so any real edit exceeds it.
        return a && std::fabs(*a - *b) > 0.001;
    };
    return differs(now.weight_in, _stored->weight_in) || differs(now.weight_out, _stored->weight_out)
           || differs(now.agtron, _stored->agtron) || differs(now.agtron_ground, _stored->agtron_ground);
}

void ResultForm::show_log(const RoastLog* log)
{
    QDoubleSpinBox* spins[] = {weight_in, weight_out, agtron, agtron_ground};
    // Signals stay blocked while the inputs are filled; otherwise each setValue would run
    // refresh_state on a mix of old and new values. One refresh follows at the end.
    for (auto* s : spins) s->blockSignals(true);
    if (log) {
        _stored = ResultFormValues{log->weight_in_g, log->weight_out_g, log->agtron, log->agtron_ground};
        weight_in->setValue(log->weight_in_g);
        weight_out->setValue(log->weight_out_g);
        agtron->setValue(log->agtron.value_or(0.0));
        agtron_ground->setValue(log->agtron_ground.value_or(0.0));
        // The base is what the inputs show, so an untouched log never counts as changed.
        ResultFormValues base;
        base.weight_in = weight_in->value();
        base.weight_out = weight_out->value();
        if (agtron->value() > 0) base.agtron = agtron->value();
        if (agtron_ground->value() > 0) base.agtron_ground = agtron_ground->value();
        _base = base;
    } else {
        _stored.reset();
        _base.reset();
        for (auto* s : spins) s->setValue(0.0);
    }
    for (auto* s : spins) {
        s->setEnabled(log != nullptr);
        s->blockSignals(false);
    }
    refresh_state();
}

// Returns true when the caller may show the newer log, because the current edits are settled.
// False means the newer log was put in _pending and the current inputs stay. Without confirm no
// question is asked. The discard callback reads shown, so it must stay valid until this returns.
bool ResultForm::accept_replacement(const RoastLog& newer, bool confirm, const RoastLog& shown)
{
    if (!confirm) {
        _pending = newer;
        show_pending_state();
        return false;
    }
    // The save may show the same batch again (a nested call): the state is read afresh after it.
    if (settle_unsaved_edits(this, _("저장되지 않은 결과 입력"), _("현재 배치의 입력이 저장되지 않았습니다. 어떻게 할까요?"),
                             false, {[this] { Q_EMIT saveRequested(); }, [this, &shown] { show_log(&shown); },
                                     [this] { return is_dirty(); }}))
        return true;
    _pending = newer;
    show_pending_state();
    return false;
}

// Collects the inputs that differ from what show_log displayed, so that restore_typed can put them
// back after another show_log has overwritten them. Empty when no log is shown.
ResultForm::Typed ResultForm::typed_inputs() const
{
    Typed typed;
    if (!_base) return typed;
    const std::pair<QDoubleSpinBox*, double> shown[] = {{weight_in, _base->weight_in},
                                                        {weight_out, _base->weight_out},
                                                        {agtron, _base->agtron.value_or(0.0)},
                                                        {agtron_ground, _base->agtron_ground.value_or(0.0)}};
    for (const auto& [spin, base] : shown)
        if (std::fabs(spin->value() - base) > 1e-9) typed.inputs.emplace_back(spin, spin->value());
    return typed;
}

void ResultForm::restore_typed(const Typed& typed)
{
    if (!typed.inputs.empty()) {
        for (const auto& [spin, value] : typed.inputs) {
            // Blocked per input so that the state is refreshed once, after all typed values are
            // back, and compared with the log now shown.
            const QSignalBlocker quiet(spin);
            spin->setValue(value);
        }
        refresh_state();
    }
    // A newer batch still waiting is offered beside the inputs' own state: saved unless something typed stays.
    if (_pending) {
        if (is_dirty()) show_pending_state();
        else show_saved();
    }
}

void ResultForm::drop_pending()
{
    _pending.reset();
    pending_btn->hide();
}

void ResultForm::show_pending_state()
{
    status->setText(_("저장 안 됨 · 새 배치 결과가 있습니다"));
    pending_btn->show();
}

// Derives the loss, the status text and the save button from the current inputs. The waiting batch
// and its button are left as they are.
void ResultForm::refresh_state()
{
    const double in = weight_in->value();
    const double out = weight_out->value();
    if (out > in) {
        loss->setText(_("오류 · 배출 > 투입"));
        theme::bind_style(loss, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    } else {
        // Example: 250 g in and 212.5 g out give 37.5 / 250 = 15.0%. With either weight at zero
        // there is no loss to compute, which also avoids dividing by zero.
        loss->setText(in > 0 && out > 0 ? qs(py_fixed((in - out) / in * 100.0, 1)) + '%' : dash_text());
        // Clears the amber left by an earlier output-above-input state.
        theme::bind_style(loss, [] { return QString(); });
    }
    const bool dirty = is_dirty();
    status->setText(dirty ? _("저장 안 됨") : (_stored ? _("저장됨") : _("완료 배치 없음")));
    save_btn->setEnabled(dirty);
    theme::bind_style(save_btn, [dirty] {
        QString s = QStringLiteral("min-height: 30px; max-height: 30px; padding: 0 12px;");
        if (dirty)
            s += " background: " + theme::color("AMBER").text() + "; color: " + theme::color("PRIMARY_TEXT").text()
                 + "; font-weight: 700;";
        return s;
    });
}

// Changes only the status line: the inputs and stored values stay, so the form is still dirty and
// the save can be tried again.
void ResultForm::set_error(const QString& message)
{
    status->setText(error_message(message, QStringLiteral("Could not save the batch result.")));
    theme::bind_style(status, [] { return "color: " + theme::color("AMBER").text() + "; font-size: 12px;"; });
}

// Only reports the save. The values is_dirty compares with are replaced by show_log, not here.
void ResultForm::show_saved()
{
    // A newer batch kept back while these inputs were unsaved can now be opened for its own weights.
    status->setText(_pending ? _("저장됨 · 새 배치 결과가 있습니다") : _("저장됨"));
    theme::bind_style(status, [] { return "color: " + theme::color("OK").text() + "; font-size: 12px;"; });
    pending_btn->setVisible(_pending.has_value());
}

void ResultForm::relayout(int available_width)
{
    int widest = 0;
    for (QWidget* f : _fields) widest = std::max(widest, f->minimumSizeHint().width());
    // Six equal columns plus five gaps of 4 px. With a widest field of 90 px this is 560: at 560
    // the fields fit in one row, at 559 they go into two rows of three.
    const int needed = 6 * widest + 20;
    const int cols = available_width >= needed ? 6 : 3;
    // Leaves the grid untouched while the column count stays the same, so repeated calls during a
    // resize are cheap.
    if (cols == _columns) return;
    _columns = cols;
    for (QWidget* f : _fields) _grid->removeWidget(f);
    for (int c = 0; c < 6; ++c) {
        // All six columns are set, because going from six to three would otherwise leave the last
        // three with their old stretch, taking width while empty.
        _grid->setColumnStretch(c, c < cols ? 1 : 0);
        _grid->setColumnMinimumWidth(c, 0);
    }
    // Example: field 4 with three columns lands in row 1, column 1.
    for (int i = 0; i < int(_fields.size()); ++i) _grid->addWidget(_fields[i], i / cols, i % cols);
}

void ResultForm::set_compact(bool compact) { _lay->setSpacing(compact ? 4 : 8); }

} // namespace kt
