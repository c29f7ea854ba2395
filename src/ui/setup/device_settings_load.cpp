// A roaster shown in the edit form, and the page's notice, preview and status line.
#include "ui/setup/device_settings.h"
#include "ui/setup/device_settings_impl.h"

#include "catalog/site_settings.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/kit/catalog_labels.h"
#include "ui/kit/widgets.h"
#include "ui/kit/theme.h"
#include "ui/setup/connection_guide.h"
#include "ui/setup/manual_units.h"
#include "ui/setup/roast_settings.h"
#include "ui/setup/site_settings_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>

namespace kt {

namespace {

const Logger LOAD_LOG("kt.ui.device_settings");
const char* const ERROR_FALLBACK = "The device operation failed. Check the connection settings and try again.";

bool is_ceroffee(const RoasterProfile& p) { return p.connection().driver == "ceroffee"; }

// The form shows baselines and coefficients as whole numbers; show_profile keeps the exact stored
// figures apart, in _authorizedBaseline and _authorizedCoefficients.
double whole(double v) { return round_half_even(v, 0); }

} // namespace

// Shows the profile held in _pending. The stored copy with the same id is preferred, since it may
// have changed while the profile waited; with none stored, the waiting copy is shown.
void DeviceSettingsScreen::load_pending()
{
    if (!_pending) return;
    const RoasterProfile p = stored_profile(_pending->id()).value_or(*_pending);
    // p is a copy of its own, so clearing _pending here leaves it intact for show_profile.
    _pending.reset();
    show_profile(p);
}

// Drops a running test and what an earlier one proved, so a result can't be credited to another
// profile or connection. The preview labels keep their old text until refresh_preview runs.
void DeviceSettingsScreen::forget_test()
{
    runner->cancel();
    _probe.reset();
    _successful_test_at.reset();
    _tested_connection.reset();
    _testing_connection.reset();
    _testing_profile.reset();
    _preview_values.clear();
}

// Brings the field that belongs to a symptom key into view and gives it the keyboard focus. A key
// without a field leaves the page as it is.
void DeviceSettingsScreen::focus_symptom(const QString& key)
{
    QWidget* target = focus_site_field(*connection_fields, *site_editor, key.toStdString());
    if (!target) return;
    scroll->ensureWidgetVisible(target);
    target->setFocus(Qt::OtherFocusReason);
}

// Fills the whole form from one profile. The order matters: old test state goes first, ranges are
// set before values, and the form is judged only when the last field is filled. What the widgets
// show is read back into the _display members, because rounding and range limits can make it
// differ from the profile.
void DeviceSettingsScreen::show_profile(const RoasterProfile& p)
{
    // 1.
    _pending.reset();
    // Stays true while the fields are being filled and is cleared just before the preview, status
    // and unsaved state are worked out.
    _loading = true;
    forget_test();
    current = p;
    const ProfileData& d = p.data();
    const bool support_now = support();
    // 2.
    const bool ceroffee = p.connection().driver == "ceroffee";
    journal_btn->setVisible(ceroffee);
    journal_hint->setVisible(ceroffee);
    // 3.
    {
        // Without the blocker, setChecked would emit toggled as if the user had changed the
        // dashboard choice.
        const QSignalBlocker block(dashboard_check);
        dashboard_check->setChecked(dashboard_ids().count(p.id()) > 0);
    }
    revision_card->set_profile(p);
    roast_settings->load(p);
    manual_units->load(p);
    // Has to follow load, which shows the editor as soon as the profile has a hand-operated
    // control; this line narrows that to support mode.
    manual_units->setVisible(support_now && !manual_units->active().empty());
    json_toggle->setChecked(false);
    baseline_toggle->setChecked(false);
    // 4-5.
    const bool builtin = is_builtin(p);
    _save_editable = true;
    registration->load(p);
    // Set after load, so that for a built-in profile the tick wins over whatever load put there.
    if (builtin) registration->share->setChecked(true);
    update_notice(p);
    unlisted_note->setVisible(!p.listed());
    unlisted_note->setText(builtin ? _("기본 제공 기기도 연결 주소와 설정을 바로 저장할 수 있습니다.")
                                   : _("목록 외 기기 · 통신값과 측정 채널을 현장에 맞게 조정하세요."));
    // 6.
    for (QWidget* w : form_widgets()) w->setEnabled(true);
    // form_widgets() has just been enabled as a whole; from here on, single fields are narrowed.
    // An unlisted roaster outside support mode can't have its baseline reset or calculated, nor
    // its level or maximum load changed.
    const bool calibratable = p.listed() || support_now;
    baseline_reset->setEnabled(calibratable);
    calculate_btn->setEnabled(calibratable);
    level_box->setEnabled(calibratable);
    id_edit->setEnabled(support_now);
    // 7.
    const auto entry = d.catalog_id_text() ? catalog_entry(*d.catalog_id_text()) : std::nullopt;
    _displayName = profile_name(p, builtin);
    _displayModel = profile_model(p, builtin);
    name_edit->setText(_displayName);
    id_edit->setText(qs(p.id()));
    model_edit->setText(_displayModel);
    // findData gives -1 for a method the box doesn't offer, which leaves the box without a
    // selection.
    method_box->setCurrentIndex(method_box->findData(qs(to_string(p.method()))));
    model_edit->setReadOnly(!support_now);
    method_box->setEnabled(support_now);
    // 8.
    double upper = 1000000;
    // The catalog's capacity limits the load only for a listed roaster outside support mode. With
    // a catalog limit of 1000 g and a stored load of 1200 g, the field shows 1000.
    if (entry && p.listed() && !support_now) {
        const Json& cap = entry->data().value("capacity", Json::object());
        if (cap.is_object() && cap.contains("max_load_g") && cap["max_load_g"].is_number())
            upper = cap["max_load_g"].get<double>();
    }
    // The maximum goes in before the value, since setValue clamps to the current range and a lower
    // limit left by the previous roaster would cut the new load.
    max_load->setMaximum(upper);
    max_load->setValue(std::min(d.max_load_g, upper));
    _displayMax = max_load->value();
    max_load->setEnabled(calibratable);
    // 9-11.
    wait_box->setValue(int(d.inter_batch_wait_s));
    std::vector<double> choices = {0.5, 1, 1.5, 2, 3, 4, 5};
    const double own = d.sampling_interval;
    // The profile's own interval joins the fixed choices if it lies within 0.5 to 5 s or the
    // roaster is unlisted. An own value of 2.5 lands between 2 and 3; a listed roaster with 8 s
    // gets no entry of its own and falls to the nearest, 5.
    if ((own >= 0.5 && own <= 5) || !p.listed()) choices.push_back(own);
    // unique removes only neighbouring duplicates, so the list must be sorted first; an own value
    // of 2 would otherwise appear twice.
    std::sort(choices.begin(), choices.end());
    choices.erase(std::unique(choices.begin(), choices.end()), choices.end());
    interval_box->clear();
    int nearest = 0;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        interval_box->addItem(_("{interval:g} 초", {{"interval", choices[i]}}), choices[i]);
        if (std::abs(choices[i] - own) < std::abs(choices[std::size_t(nearest)] - own)) nearest = int(i);
    }
    interval_box->setCurrentIndex(nearest);
    // 12.
    const bool cero = is_ceroffee(p);
    charge_caption->setText(cero ? _("기본 투입 온도(PH01)") : _("투입 온도"));
    // Range before value again: a charge temperature of 210 would be held at 200 on a ceroffee
    // roaster but kept on others.
    base_charge->setRange(cero ? 90 : 80, cero ? 200 : 300);
    base_heat->setValue(whole(d.baseline.heat));
    base_air->setValue(whole(d.baseline.air));
    base_drum->setValue(whole(d.baseline.drum));
    base_charge->setValue(whole(d.baseline.charge_temp));
    for (QDoubleSpinBox* b : {base_heat, base_air, base_drum, coef_heat, coef_air, coef_drum, coef_charge})
        b->setEnabled(support_now);
    // The charge temperature is the one baseline value a ceroffee roaster lets the user edit
    // without support mode.
    base_charge->setEnabled(support_now || cero);
    _chargeBaseEdited = false;
    coef_heat->setValue(whole(d.coefficients.heat));
    coef_air->setValue(whole(d.coefficients.air));
    coef_drum->setValue(whole(d.coefficients.drum));
    coef_charge->setValue(whole(d.coefficients.charge_temp));
    delete_btn->setEnabled(!builtin);
    // Read from the boxes, not from the profile: a stored heat of 72.4 is remembered here as the
    // 72 on screen, while _authorizedBaseline below keeps 72.4.
    _displayBaseline = {base_heat->value(), base_air->value(), base_drum->value(), base_charge->value()};
    _displayCoefficients = {coef_heat->value(), coef_air->value(), coef_drum->value(), coef_charge->value()};
    _authorizedBaseline = d.baseline;
    _authorizedCoefficients = d.coefficients;
    // 13.
    Json defaults = Json::object();
    // Missing model defaults don't stop the form from loading. The failure is logged and the
    // connection fields get an empty set of default parameters.
    try {
        defaults = defaults_for(p);
    } catch (const std::exception& e) {
        LOAD_LOG.warning(std::string("기종 기본값을 읽지 못함: ") + e.what());
    }
    const Json def_params = defaults.contains("connection") ? defaults["connection"].value("params", Json::object())
                                                            : Json::object();
    connection_fields->load(entry, p.connection().params, p.connection().driver, true, def_params);
    connection_guide->load(entry, p.connection().driver, p.connection().params);
    site_editor->load(p);
    site_note->setText(_("통신값·측정 채널을 바꿨다면 저장 뒤 로스팅 전에 연결 시험으로 온도를 확인하세요."));
    json_edit->setPlainText(qs(json_dumps(connection_dict(p.connection()), JsonLayout{2})));
    // 14.
    _displayNotes = profile_notes(p, builtin);
    notes_edit->setPlainText(_displayNotes);
    offset_bt->setValue(p.sensor_offset(Signal::BT));
    offset_et->setValue(p.sensor_offset(Signal::ET));
    // A model without an ET sensor offers no ET offset.
    if (auto* form = findChild<QFormLayout*>(QStringLiteral("sensorForm"))) {
        const bool et = !model_lacks_signal(p, "ET");
        form->setRowVisible(offset_et, et);
        form->setRowVisible(preview_et, et);
    }
    // 15.
    _loading = false;
    // forget_test emptied the preview values, so both labels go back to dashes here.
    refresh_preview();
    // A warning about the profile list outlives the change of profile; without one the status line
    // is cleared.
    if (_listWarning.isEmpty()) set_status({}, Tone::NEUTRAL);
    else set_status(_listWarning, Tone::ERROR);
    // One build of the form judges it and gives the text later edits are compared with.
    _shown_form = judge_form();
    refresh_unsaved_status(_shown_form);
}

// The widgets that are enabled for each profile shown. Those whose use depends on support mode or
// the catalog are mostly left out and set one by one in show_profile.
std::vector<QWidget*> DeviceSettingsScreen::form_widgets() const
{
    return {name_edit, model_edit, wait_box, interval_box, interval_reset, connection_fields, site_editor,
            roast_settings, offset_bt, offset_et, read_now_btn, notes_edit, json_edit, test_btn, save_btn,
            dashboard_check};
}

void DeviceSettingsScreen::update_notice(const RoasterProfile& p)
{
    const QString s = p.connection_status();
    // The status is compared in its untranslated Korean form; _() is applied only to the text on
    // screen, so the comparison holds in other languages.
    if (s == QStringLiteral("연결 확인됨")) {
        notice->hide();
        return;
    }
    notice->show();
    const bool none = s == QStringLiteral("연결 정보 없음");
    notice_text->setText(_(s) + QStringLiteral(" · ") +
                         (none ? _("포트·IP를 입력하세요") : _("연결 시험으로 온도가 기기 표시창과 같은지 확인하세요")));
    // With no connection details there is nothing to test, so the notice asks for a port or IP and
    // its test button is disabled.
    notice_test_btn->setEnabled(!none);
}

// Puts the last test's readings beside the offsets now in the form, saved or not. A reading of
// 200.0 with an offset of -1.5 shows 200.0 before and 198.5 after; a signal without a reading
// shows dashes.
void DeviceSettingsScreen::refresh_preview()
{
    const auto show = [this](QLabel* target, const char* signal, double offset) {
        auto it = _preview_values.find(signal);
        if (it == _preview_values.end()) {
            target->setText(_("보정 전 — · 보정 후 —"));
            return;
        }
        target->setText(_("보정 전 {before:.1f}°C · 보정 후 {after:.1f}°C",
                          {{"before", it->second}, {"after", it->second + offset}}));
    };
    show(preview_bt, "BT", offset_bt->value());
    show(preview_et, "ET", offset_et->value());
}

void DeviceSettingsScreen::set_status(const QString& text, Tone tone)
{
    // Stored before the style is bound, because the style function reads _tone from the screen and
    // not from the argument.
    _tone = tone;
    status->setText(tone == Tone::ERROR ? error_message(text, QString::fromUtf8(ERROR_FALLBACK)) : _(text));
    theme::bind_style(status, [this] { return device_settings_impl::status_style(_tone); });
}

// A profile that waited while the page was hidden is loaded first, so the gate is evaluated for
// the roaster on screen before the timer starts.
void DeviceSettingsScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    load_pending();
    evaluate_gate();
    gate_timer->start();
}

void DeviceSettingsScreen::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    gate_timer->stop();
    // A cancelled run never emits finished, so the state of the running test and its button must
    // be put back here. The outcome of an earlier, completed test is kept, unlike in forget_test.
    runner->cancel();
    _testing_connection.reset();
    _testing_profile.reset();
    test_btn->setEnabled(true);
}

} // namespace kt
