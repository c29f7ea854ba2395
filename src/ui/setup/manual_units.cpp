/*
 * Lets the user state which unit and range a roaster's own display uses for its hand-operated
 * controls. The constructor builds one row per roast control; load fills the rows from a profile
 * and shows those that are manual, and values turns the shown rows back into units. The set of
 * active controls, filled by load, decides which rows count, so load has to run before values can
 * return anything. Edits by the user are announced through changed().
 */
#include "ui/setup/manual_units.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "ui/kit/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace kt {

namespace {
const QString MMH2O = QStringLiteral("mmH₂O");

// mmH₂O is entered with one decimal, the other units as whole numbers. A spin box rounds to its
// decimals, so this must run before a value is set: 12.5 would not survive in a box with none.
void set_precision(ManualUnitsEditor::Row& row, const QString& unit)
{
    const int decimals = unit == MMH2O ? 1 : 0;
    row.minimum->setDecimals(decimals);
    row.maximum->setDecimals(decimals);
}

QDoubleSpinBox* bound_box(const QString& tip, QWidget* parent)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setRange(-1000000, 1000000);
    box->setDecimals(0);
    box->setMinimumWidth(110);
    box->setToolTip(tip);
    return box;
}
} // namespace

ManualUnitsEditor::ManualUnitsEditor(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("manual_units"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label(QStringLiteral("기기에 표시되는 단위"), QStringLiteral("title"), false, this));
    layout->addWidget(label(QStringLiteral("기기를 보고 단위와 범위를 확인하세요. 범위를 모르면 선택을 해제하세요. "
                                           "원격 제어는 추가되지 않습니다."),
                            QStringLiteral("faint"), true, this));
    for (Control c : ROAST_CONTROLS) {
        Row row;
        row.widget = new QWidget(this);
        row.widget->setObjectName(QStringLiteral("manual_") + qs(to_string(c)));
        auto* line = new QHBoxLayout(row.widget);
        line->setContentsMargins(0, 0, 0, 0);
        row.label = new QLabel(_(control_label_ko(c)), row.widget);
        row.unit = new QComboBox(row.widget);
        for (const char* unit : MANUAL_UNITS) {
            const QString word = QString::fromUtf8(unit);
            // The item's data keeps the stored unit word while its text may be translated, so
            // reading and saving go through the data.
            row.unit->addItem(word == QStringLiteral("단계") ? _(word) : word, word);
        }
        row.range = new QCheckBox(_("범위"), row.widget);
        row.minimum = bound_box(_("기기에 표시되는 최소값 (정규화 0%)"), row.widget);
        row.maximum = bound_box(_("기기에 표시되는 최대값 (정규화 100%)"), row.widget);
        line->addWidget(row.label);
        line->addWidget(row.unit);
        line->addWidget(row.range);
        line->addWidget(new QLabel(_("최소"), row.widget));
        line->addWidget(row.minimum);
        line->addWidget(new QLabel(_("최대"), row.widget));
        line->addWidget(row.maximum);
        line->addStretch(1);
        layout->addWidget(row.widget);
        _rows.emplace(c, row);
        Row& kept = _rows.at(c);
        // The defaults are set before the signals are connected, so building the editor emits no
        // changed().
        kept.range->setChecked(true);
        kept.maximum->setValue(100);
        // The handlers capture the control and look its row up again, since the local row is gone
        // after this pass of the loop.
        connect(kept.unit, &QComboBox::currentIndexChanged, this, [this, c] { unit_changed(c); });
        connect(kept.range, &QCheckBox::toggled, this, [this, c](bool on) {
            _rows.at(c).minimum->setEnabled(on);
            _rows.at(c).maximum->setEnabled(on);
            Q_EMIT changed();
        });
        connect(kept.minimum, &QDoubleSpinBox::valueChanged, this, [this] { Q_EMIT changed(); });
        connect(kept.maximum, &QDoubleSpinBox::valueChanged, this, [this] { Q_EMIT changed(); });
    }
    hide();
}

// Takes over a profile: controls operated by hand become active and visible, the rest are hidden
// and left out of values(). With no such control the whole editor hides.
void ManualUnitsEditor::load(const RoasterProfile& profile)
{
    _loading = true;
    _active.clear();
    for (Control c : ROAST_CONTROLS) {
        Row& row = _rows.at(c);
        const bool manual = profile.capability(c) == Capability::DEVICE_MANUAL;
        if (manual) _active.insert(c);
        row.widget->setVisible(manual);
        const auto spec = profile.display_spec(c);
        if (!spec || !std::holds_alternative<ManualControlUnit>(*spec)) continue;
        const auto& unit = std::get<ManualControlUnit>(*spec);
        {
            const QSignalBlocker block(row.unit);
            // A unit word the box doesn't offer gives -1 from findData, which is raised to 0, the
            // first entry "%".
            row.unit->setCurrentIndex(std::max(0, row.unit->findData(unit.unit)));
        }
        set_precision(row, unit.unit);
        row.minimum->setValue(unit.raw_min.value_or(0.0));
        row.maximum->setValue(unit.raw_max.value_or(100.0));
        // The range counts as known only if both bounds are stored. With one missing, its box
        // shows the stand-by figure, 0 or 100, and both boxes are disabled.
        row.range->setChecked(unit.raw_min.has_value() && unit.raw_max.has_value());
        row.minimum->setEnabled(row.range->isChecked());
        row.maximum->setEnabled(row.range->isChecked());
    }
    setVisible(!_active.empty());
    _loading = false;
}

// Bounds given in one unit mean nothing in another, so a new unit resets them to 0 and 100. Only
// "%" has its range switched on at once; after a change to Hz, for example, the range stays off
// until the user ticks it.
void ManualUnitsEditor::unit_changed(Control c)
{
    Row& row = _rows.at(c);
    const QString unit = row.unit->currentData().toString();
    set_precision(row, unit);
    if (_loading) return;
    {
        // Blocked so that one change of unit emits changed() once, not up to four times. This also
        // silences the toggled handler, so the bound boxes are enabled or disabled by hand below.
        const QSignalBlocker a(row.minimum), b(row.maximum), r(row.range);
        row.minimum->setValue(0);
        row.maximum->setValue(100);
        row.range->setChecked(unit == QStringLiteral("%"));
        row.minimum->setEnabled(row.range->isChecked());
        row.maximum->setEnabled(row.range->isChecked());
    }
    Q_EMIT changed();
}

// Collects the active rows. An unticked range leaves both bounds empty, whatever numbers the
// disabled boxes still show.
std::map<std::string, ManualControlUnit> ManualUnitsEditor::values() const
{
    std::map<std::string, ManualControlUnit> out;
    for (Control c : ROAST_CONTROLS) {
        if (!_active.count(c)) continue;
        const Row& row = _rows.at(c);
        ManualControlUnit unit;
        unit.unit = row.unit->currentData().toString();
        if (row.range->isChecked()) {
            unit.raw_min = row.minimum->value();
            unit.raw_max = row.maximum->value();
        } else {
            unit.raw_min.reset();
            unit.raw_max.reset();
        }
        // An exception from here ends the whole call, so the caller gets either a complete map or
        // none.
        unit.validate();
        out.emplace(std::string(to_string(c)), unit);
    }
    return out;
}

} // namespace kt
