/*
 * Lets the user edit the settings that steer a roast, as a form between a RoasterProfile and a
 * Json object. The constructor fills the controls with defaults, load() overwrites them from a
 * profile, and values() reads them back without touching the profile. Two things are derived and
 * need a refresh when their inputs change: whether the sensitivity box is enabled, which follows
 * the drop mode, and the example line, which follows both Maillard boxes and _planned_charge_c.
 */
#include "ui/setup/roast_settings.h"

#include "core/i18n.h"
#include "core/strformat.h"
#include "roasters/device_traits.h"
#include "ui/kit/widgets.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <algorithm>

namespace kt {

namespace {
QDoubleSpinBox* celsius_box(double low, double high, double value, QWidget* parent)
{
    auto* box = new QDoubleSpinBox(parent);
    // The range must come before the value: a new QDoubleSpinBox ends at 99.99, so a start value
    // of 200 would be cut to that.
    box->setRange(low, high);
    box->setDecimals(1);
    box->setSingleStep(1.0);
    box->setSuffix(QStringLiteral(" °C"));
    box->setValue(value);
    return box;
}

// The class default, until a profile brings its own traits.
double class_ready_band()
{
    // at() throws on a missing key and get() on a wrong type, so a damaged defaults file does not
    // stop the form from opening.
    try {
        return class_defaults().at("common").at("preheat").at("ready_tolerance_c").at("value").get<double>();
    } catch (const std::exception&) {
        return 3.0;   // the shipped default; a broken defaults file is reported where traits are resolved
    }
}
} // namespace

RoastSettingsEditor::RoastSettingsEditor(QWidget* parent) : QWidget(parent)
{
    auto* form = new QFormLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    mode = new QComboBox(this);
    mode->setObjectName(QStringLiteral("drop_mode"));
    mode->addItem(_("자동 감지 + 버튼"), true);
    mode->addItem(_("버튼만"), false);
    sensitivity = new QComboBox(this);
    sensitivity->setObjectName(QStringLiteral("drop_sensitivity"));
    sensitivity->addItem(_("민감 · \u22126°C/4s"), 6);
    sensitivity->addItem(_("보통 · \u221210°C/4s"), 10);
    sensitivity->addItem(_("둔감 · \u221215°C/4s"), 15);
    sensitivity->setCurrentIndex(1);
    alarm = new QSpinBox(this);
    alarm->setObjectName(QStringLiteral("preheat_alarm"));
    alarm->setRange(0, 60);
    alarm->setSuffix(_(" 분"));
    alarm->setValue(3);
    set_ready_band(class_ready_band());
    maillard_ref_charge = celsius_box(80, 260, 200.0, this);
    maillard_ref_charge->setObjectName(QStringLiteral("maillard_ref_charge"));
    maillard_bt = celsius_box(80, 260, 150.0, this);
    maillard_bt->setObjectName(QStringLiteral("maillard_bt"));
    fc_bt = celsius_box(150, 240, 196.0, this);
    fc_bt->setObjectName(QStringLiteral("fc_bt"));
    form->addRow(_("배출 감지"), mode);
    form->addRow(_("감도"), sensitivity);
    form->addRow(_("투입 대기 알람 (0 = 끔)"), alarm);
    form->addRow(_("마이야르 기준 투입 온도"), maillard_ref_charge);
    form->addRow(_("기준 투입 때 마이야르 온도"), maillard_bt);
    form->addRow(_("1차팝 예상 온도(°C)"), fc_bt);
    example = label({}, QStringLiteral("faint"), true, this);
    example->setObjectName(QStringLiteral("maillard_example"));
    form->addRow(example);
    // Connected only now, when the controls the handlers read exist; the initial values raised no
    // handler, hence the two direct calls below.
    connect(mode, &QComboBox::currentIndexChanged, this, [this] { apply_sensitivity_rule(); });
    connect(maillard_bt, &QDoubleSpinBox::valueChanged, this, [this] { update_example(); });
    connect(maillard_ref_charge, &QDoubleSpinBox::valueChanged, this, [this] { update_example(); });
    apply_sensitivity_rule();
    update_example();
}

void RoastSettingsEditor::load(const RoasterProfile& profile)
{
    const ProfileData& d = profile.data();
    mode->setCurrentIndex(mode->findData(d.auto_drop));
    // Compared as numbers with 6, 10 and 15. A stored 8 matches none, leaves index -1 and comes
    // back from values() as null, not as a neighbouring choice.
    int found = -1;
    for (int i = 0; i < sensitivity->count(); ++i)
        if (sensitivity->itemData(i).toDouble() == d.drop_sensitivity) found = i;
    sensitivity->setCurrentIndex(found);
    // Clamped while still 64 bits wide, so a huge stored value becomes 60 instead of wrapping in
    // the cast to int.
    alarm->setValue(int(std::clamp<std::int64_t>(d.preheat_alarm_min, alarm->minimum(), alarm->maximum())));
    set_ready_band(profile.traits().real("preheat.ready_tolerance_c"));
    maillard_ref_charge->setValue(d.maillard_ref_charge_c);
    maillard_bt->setValue(d.maillard_bt_c);
    fc_bt->setValue(d.fc_bt_c);
    _planned_charge_c = d.baseline.charge_temp;
    // Needed although the setters above emit signals: an unchanged value emits none, and an
    // example drawn on the way still used the previous planned charge.
    apply_sensitivity_rule();
    update_example();
}

Json RoastSettingsEditor::values() const
{
    Json out = Json::object();
    out["auto_drop"] = mode->currentData().toBool();
    // Read even while the box is disabled, so the choice survives switching to button only.
    if (sensitivity->currentIndex() >= 0) out["drop_sensitivity"] = sensitivity->currentData().toInt();
    else out["drop_sensitivity"] = nullptr;
    out["preheat_alarm_min"] = alarm->value();
    out["fc_bt_c"] = fc_bt->value();
    out["maillard_bt_c"] = maillard_bt->value();
    out["maillard_ref_charge_c"] = maillard_ref_charge->value();
    return out;
}

void RoastSettingsEditor::set_ready_band(double tolerance_c)
{
    // The alarm waits from the moment BT enters the ready band, so the tooltip names the band in use.
    alarm->setToolTip(_("투입 목표 ±{tolerance:g}°C 도달 뒤 대기 시간입니다. 0분이면 알람을 끕니다.",
                        {{"tolerance", tolerance_c}}));
}

void RoastSettingsEditor::apply_sensitivity_rule() { sensitivity->setEnabled(mode->currentData().toBool()); }

void RoastSettingsEditor::update_example()
{
    // Shifts the Maillard temperature degree for degree with the charge: 150 + 165 - 200 gives 115
    // °C. The clamp catches extreme entries: 80 + 165 - 260 is -15 and shows as 60.
    const double target = std::clamp(maillard_bt->value() + _planned_charge_c - maillard_ref_charge->value(), 60.0, 260.0);
    example->setText(_("계획 투입 {charge:g}°C (중간 · 투입량 50%) → 마이야르 {temperature:g}°C",
                       {{"charge", _planned_charge_c}, {"temperature", target}}));
}

} // namespace kt
