// The device settings form turned back into a validated profile, and the handlers of its edits.
#include "ui/setup/device_settings.h"

#include "core/i18n.h"
#include "core/json_text.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/driver_registry.h"
#include "roasters/profile_store.h"
#include "catalog/site_settings.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/kit/dialogs.h"
#include "ui/setup/manual_units.h"
#include "ui/setup/roast_settings.h"
#include "ui/setup/site_settings_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <cmath>

namespace kt {

namespace {

// Compared as values: member order does not count (ordered_json's == would count it).
bool form_same_values(const Json& a, const Json& b)
{
    // Both values go through text into nlohmann::json, which keeps members sorted by key, so
    // {"a":1,"b":2} equals {"b":2,"a":1}. Array order still counts.
    return nlohmann::json::parse(json_dumps(a)) == nlohmann::json::parse(json_dumps(b));
}

// Being noreturn, it can end a catch block or a failed check, and the code after it may rely on
// the check having passed.
[[noreturn]] void refuse(const char* sentence) { throw ProfileError(QString::fromUtf8(sentence)); }

Json baseline_json(const Baseline& b)
{
    return {{"heat", b.heat}, {"air", b.air}, {"drum", b.drum}, {"charge_temp", b.charge_temp}};
}
Json coefficients_json(const LoadCoefficients& c)
{
    return {{"heat", c.heat}, {"air", c.air}, {"drum", c.drum}, {"charge_temp", c.charge_temp}};
}

// Bookkeeping that the form has no field for. profile_from_form copies these keys from the store,
// and text_of removes them, so a change in them alone does not count as an unsaved edit.
const char* const CARRIED_KEYS[] = {"cloud_machine_id",     "cloud_account",     "cloud_sync_hash",
                                    "cloud_sync_revision",  "last_connected_at", "cloud_last_put_at",
                                    "connection_tested_at", "connection_tested_fingerprint"};

} // namespace

void DeviceSettingsScreen::carry_stored_keys(Json& target, const Json& stored)
{
    // A key absent from the stored profile is written as null, replacing what target held, so
    // target ends up with the stored state and not a mix of both.
    for (const char* key : CARRIED_KEYS) target[key] = stored.contains(key) ? stored[key] : Json();
}

double DeviceSettingsScreen::interval_value() const
{
    const int index = interval_box->currentIndex();
    // An editable combo box can keep its current index while other text is typed. The item's data
    // therefore counts only while the text is still that item's own; otherwise the typed text is
    // parsed below.
    if (index >= 0) {
        const QVariant data = interval_box->itemData(index);
        if (data.typeId() == QMetaType::Double && interval_box->currentText() == interval_box->itemText(index))
            return data.toDouble();
    }
    QString text = interval_box->currentText();
    const QString suffix = _(" 초");
    // The unit is optional: "1.5 초" and "1.5" both give 1.5.
    if (text.endsWith(suffix)) text.chop(suffix.size());
    text = text.trimmed();
    // Plain decimals only: no exponents, no "inf" or "nan", no grouping.
    static const QRegularExpression decimal(QStringLiteral(R"(^[+-]?(\d+(\.\d*)?|\.\d+)$)"));
    // The pattern accepts "2", "2." and ".5" but refuses "1,5" and "1e0". It checks the form of
    // the number alone: "0.4" passes here and is refused by the range check below.
    if (!decimal.match(text).hasMatch()) refuse("샘플 간격은 0.5–5초의 숫자여야 합니다");
    const double v = text.toDouble();
    if (!std::isfinite(v) || v < 0.5 || v > 5.0) refuse("샘플 간격은 0.5–5초여야 합니다");
    return v;
}

// Starts from the current profile's dictionary and overwrites it step by step, so keys without a
// form field survive. The first step that fails throws and no profile is returned. Later steps
// replace results of earlier ones, so their order matters.
RoasterProfile DeviceSettingsScreen::profile_from_form(bool validate_driver)
{
    // 1-2.
    load_pending();
    // Checked after load_pending, because a pick made while _defer is set has only been recorded
    // in current and _pending, not shown in the form.
    if (!current) refuse("로스터기를 선택하세요");
    const RoasterProfile& cur = *current;
    const ProfileData& cd = cur.data();
    const bool support_now = support();
    const bool cero = cur.connection().driver == "ceroffee";
    Json d = cur.to_dict();
    // Read from the store rather than from current, so that bookkeeping written since the form was
    // loaded is not overwritten with older values. A profile that is not stored keeps its own.
    if (const auto stored = stored_profile(cur.id())) carry_stored_keys(d, stored->to_dict());
    // 3.
    const QString name_text = name_edit->text().trimmed();
    // A field still equal to its displayed text keeps the profile's own value, so display text
    // does not replace it. Edited names are trimmed; edited notes are kept as typed.
    d["name"] = name_edit->text() == _displayName ? u8(cur.name()) : u8(name_text);
    d["notes"] = notes_edit->toPlainText() == _displayNotes ? u8(cd.notes) : u8(notes_edit->toPlainText());
    d["inter_batch_wait_s"] = wait_box->value();
    const Json roast = roast_settings->values();
    for (auto it = roast.begin(); it != roast.end(); ++it) d[it.key()] = it.value();
    d["sensor_offsets"] = Json{{"BT", offset_bt->value()}, {"ET", offset_et->value()}};
    // 4.
    Baseline base{base_heat->value(), base_air->value(), base_drum->value(), base_charge->value()};
    LoadCoefficients coef{coef_heat->value(), coef_air->value(), coef_drum->value(), coef_charge->value()};
    const Json stored_connection = connection_dict(cur.connection());
    // 5.
    if (!support_now) {
        // Outside support mode these fields must still show what was loaded. A difference is
        // refused rather than silently ignored.
        if (id_edit->text() != qs(cur.id()) || model_edit->text() != _displayModel ||
            method_box->currentData().toString() != qs(to_string(cur.method())))
            refuse("지원 모드 전용 정보는 변경할 수 없습니다");
        // Compared with the values as the boxes displayed them, not with the exact ones, since a
        // box may round. For ceroffee the charge temperature is exempt because it may be edited
        // without support mode.
        const bool locked_changed = base.heat != _displayBaseline.heat || base.air != _displayBaseline.air ||
                                    base.drum != _displayBaseline.drum ||
                                    (!cero && base.charge_temp != _displayBaseline.charge_temp);
        if (locked_changed || !(coef == _displayCoefficients))
            refuse("기준값은 로그 보정 또는 기종 기본값으로만 변경하세요");
        const double typed_charge = base.charge_temp;
        // The exact authorized numbers replace the box readings, so display rounding does not
        // reach the profile. The typed charge temperature was saved just before, as this
        // assignment overwrites it, and returns only for ceroffee after an edit.
        base = _authorizedBaseline;
        if (cero && _chargeBaseEdited) base.charge_temp = typed_charge;
        coef = _authorizedCoefficients;
        Json parsed;
        try {
            // Parsed here just to prove that the text still means the stored connection. Changed
            // spacing or member order passes; a changed value or broken JSON is refused.
            parsed = parse_json(u8(json_edit->toPlainText()));
        } catch (const std::exception&) {
            refuse("지원 모드 전용 연결 JSON은 변경할 수 없습니다");
        }
        if (!form_same_values(parsed, stored_connection)) refuse("연결 JSON은 지원 모드에서만 변경할 수 있습니다");
    } else {
        d["id"] = u8(id_edit->text().trimmed());
        d["model"] = model_edit->text() == _displayModel ? u8(cd.model) : u8(model_edit->text().trimmed());
        d["method"] = u8(method_box->currentData().toString());
    }
    // 6.
    if (cero && base.charge_temp != _authorizedBaseline.charge_temp &&
        (base.charge_temp < 90 || base.charge_temp > 200))
        refuse("기본 투입 온도(PH01)는 90–200°C 범위여야 합니다");
    // 7.
    const bool listed = cur.listed();
    // Listed machines and support mode write all characteristics. For the others, the dictionary
    // keeps the current profile's maximum load and coefficients.
    if (listed || support_now) {
        // An untouched box keeps the stored number, unless that number is above the box's maximum.
        // With a stored 1200 and a maximum of 1000, the box shows 1000, and 1000 is what gets
        // written.
        const bool untouched = max_load->value() == _displayMax && cd.max_load_g <= max_load->maximum();
        d["max_load_g"] = untouched ? cd.max_load_g : max_load->value();
        d["baseline"] = baseline_json(base);
        d["coefficients"] = coefficients_json(coef);
    } else {
        // The ceroffee charge temperature is neutralised in a copy, so editing it does not trip
        // the comparison below. It is then put into the kept baseline.
        Baseline check = base;
        if (cero) check.charge_temp = _authorizedBaseline.charge_temp;
        if (!(check == _authorizedBaseline) || !(coef == _authorizedCoefficients) || max_load->value() != _displayMax)
            refuse("지원 목록에 없는 기기의 특성은 변경할 수 없습니다");
        Baseline kept = cd.baseline;
        if (cero) kept.charge_temp = base.charge_temp;
        d["baseline"] = baseline_json(kept);
    }
    if (cero && (listed || support_now)) d["baseline"]["charge_temp"] = base.charge_temp;
    // 8.
    const double interval = interval_value();
    d["sampling_interval"] = interval;
    // 9.
    const Json connection = site_editor->connection(stored_connection);
    d["connection"] = connection;
    d["field_defaults"] = site_editor->defaults;
    // A ProfileError carries a message for the operator and passes through. Other failures while
    // working out the overrides leave an empty set and do not stop the build.
    try {
        d["field_overrides"] = override_values(site_editor->defaults, connection, Json(interval));
    } catch (const ProfileError&) {
        throw;
    } catch (const std::exception&) {
        d["field_overrides"] = Json::object();
    }
    d["connection_overrides"] = connection_fields->overrides(true);
    // 10.
    Json caps = d.value("control_capabilities", Json::object());
    // An unavailable control stays unavailable whatever the editor says. An enabled one keeps its
    // present capability if the current connection already defines it and becomes "app_write" if
    // not. A disabled one becomes "device_manual".
    for (Control c : ROAST_CONTROLS) {
        const std::string word(to_string(c));
        const Capability now = cur.capability(c);
        if (now == Capability::UNAVAILABLE) caps[word] = "unavailable";
        else if (site_editor->control_enabled(word))
            caps[word] = cur.connection().control(c) ? std::string(to_string(now)) : std::string("app_write");
        else caps[word] = "device_manual";
    }
    d["control_capabilities"] = caps;
    // 11.
    if (support_now) {
        Json parsed;
        try {
            parsed = parse_json(u8(json_edit->toPlainText()));
        } catch (const JsonError& e) {
            throw ProfileError(QStringLiteral("연결 설정 JSON 오류: ") + qs(e.reason()));
        } catch (const std::exception& e) {
            throw ProfileError(QStringLiteral("연결 설정 JSON 오류: ") + qs(e.what()));
        }
        // Edited JSON wins over the connection built by the site editor in step 9. The profile
        // then turns custom: its catalog link is cleared, and everything derived from the former
        // connection is emptied, including the capabilities just computed. This must therefore
        // follow steps 9 and 10. Unedited JSON leaves the site editor's result in place.
        if (!form_same_values(parsed, stored_connection)) {
            d["connection"] = parsed;
            d["recipe_kind"] = "custom";
            d["catalog_id"] = nullptr;
            d["catalog_revision"] = nullptr;
            for (const char* key : {"recipe_snapshot", "control_capabilities", "control_reasons",
                                    "connection_overrides", "field_overrides", "field_defaults"})
                d[key] = Json::object();
        }
        Json units = d.value("manual_control_units", Json::object());
        if (!units.is_object()) units = Json::object();
        // Merged control by control, so units of controls that manual_units does not return are
        // kept.
        for (const auto& [control, unit] : manual_units->values()) units[control] = unit.to_dict();
        d["manual_control_units"] = units;
    }
    // 12.
    if (listed && !support_now && cd.catalog_id_text()) {
        if (const auto entry = catalog_entry(*cd.catalog_id_text())) {
            const Json cap = entry->data().value("capacity", Json::object());
            if (cap.is_object() && cap.contains("max_load_g") && cap["max_load_g"].is_number() &&
                d["max_load_g"].get<double>() > cap["max_load_g"].get<double>())
                refuse("기종 최대 투입량을 초과했습니다");
        }
    }
    // 13-14.
    RoasterProfile built = RoasterProfile::from_dict(d);
    if (cloud) {
        ProfileData data = built.data();
        registration->apply(data);
        built = RoasterProfile::create(std::move(data));
    }
    // A successful test is recorded only if the probe had at least two responses and the tested
    // fingerprint equals that of the profile just built. It comes after registration->apply so
    // that the final profile is compared. An edit that alters the fingerprint after the test gets
    // no new mark.
    if (_successful_test_at && _probe && _probe->responses >= 2 && _tested_connection &&
        *_tested_connection == built.fingerprint()) {
        Json marked = built.to_dict();
        marked["connection_tested_fingerprint"] = *_tested_connection;
        marked["connection_tested_at"] = u8(*_successful_test_at);
        built = RoasterProfile::from_dict(marked);
    }
    // 15.
    if (validate_driver) try_driver(built);
    return built;
}

void DeviceSettingsScreen::try_driver(const RoasterProfile& built)
{
    // A profile without connection details is acceptable, so there is nothing to try.
    if (!has_connection_info(built.connection())) return;
    try {
        (void)create_driver(built.connection());
    } catch (const DeviceError& e) {
        // Translated because judge_form's second block catches ProfileError; a DeviceError would
        // pass it by.
        throw ProfileError(e.message());
    }
}

void DeviceSettingsScreen::validate_form()
{
    // Setting boxes from code fires the same signals as typing. While _loading is set, a
    // half-filled form is not judged.
    if (_loading) return;
    std::string text = judge_form();
    refresh_unsaved_status(std::move(text));
}

std::string DeviceSettingsScreen::judge_form()
{
    // Cleared first, so every early failure below leaves saving disabled.
    _form_valid = false;
    _save_controls_changed = false;
    // One build of the form per keystroke: its text tells the unsaved edits, the driver trial its validity.
    std::optional<RoasterProfile> built;
    try {
        built = profile_from_form(false);
    } catch (const std::exception&) {
        // Shown only by save, test and calculation.
    }
    try {
        if (built) {
            const RoasterProfile& p = *built;
            // A refused driver skips the rest of this block, so the form stays invalid, but its
            // text is still returned and compared for unsaved edits.
            try_driver(p);
            if (current)
                _save_controls_changed = !form_same_values(connection_dict(p.connection())["controls"],
                                                      connection_dict(current->connection())["controls"]);
            const Json def = site_editor->defaults.value("sampling_interval", Json());
            // A default that is not a number counts as different, so the marker is shown.
            const bool differs = !def.is_number() || def.get<double>() != p.data().sampling_interval;
            interval_caption->setText(differs ? _("● 샘플 간격 (0.5–5초)") : _("샘플 간격 (0.5–5초)"));
            interval_reset->setEnabled(differs && _save_editable);
            _form_valid = true;
            update_notice(p);
        }
    } catch (const ProfileError&) {
        // Shown only by save, test and calculation.
    }
    // Runs after failures too, so the save button follows the flags just set.
    evaluate_gate();
    // A form that cannot be built gives empty text. That differs from any non-empty _shown_form,
    // so invalid input also counts as an unsaved edit.
    return built ? text_of(*built) : std::string();
}

std::string DeviceSettingsScreen::text_of(const RoasterProfile& built)
{
    try {
        Json d = built.to_dict();
        for (const char* key : CARRIED_KEYS) d.erase(key);
        // Parsing into nlohmann::json sorts the members, so two texts can be compared as plain
        // strings.
        return nlohmann::json::parse(json_dumps(d)).dump();
    } catch (const std::exception&) {
        return {};
    }
}

std::string DeviceSettingsScreen::form_text()
{
    try {
        return text_of(profile_from_form(false));
    } catch (const std::exception&) {
        return {};
    }
}

bool DeviceSettingsScreen::has_unsaved_edits()
{
    // A pending pick is not in the form yet, so there is nothing to compare. Returning here also
    // keeps this question from calling load_pending through profile_from_form.
    if (!current || _pending || _loading) return false;
    return form_text() != _shown_form;
}

void DeviceSettingsScreen::refresh_unsaved_status(std::optional<std::string> text)
{
    static const char* const NOT_SAVED = "저장하지 않은 변경이 있습니다";
    // validate_form passes the text it already has, which saves a second build. Without a text the
    // form is built here.
    const bool unsaved = text ? current && !_pending && !_loading && *text != _shown_form : has_unsaved_edits();
    // The notice is withdrawn only if it is still the one showing, so other status messages stay.
    // A listing warning that it covered comes back.
    if (unsaved) set_status(QString::fromUtf8(NOT_SAVED), Tone::WARNING);
    else if (status->text() == _(QString::fromUtf8(NOT_SAVED)))
        set_status(_listWarning, _listWarning.isEmpty() ? Tone::NEUTRAL : Tone::ERROR);
}

// Returns true when the caller may go on and replace the form; reload and selected keep it on
// false. Discarding shows the stored profile again, or current if none is stored.
bool DeviceSettingsScreen::confirm_leave(bool closing)
{
    if (!has_unsaved_edits()) return true;
    // Named by its stored name: over a wizard's new roaster, "discard" must not read as discarding that one.
    return settle_unsaved_edits(this, _("저장되지 않은 로스터기 설정"),
                                _("로스터기 {name}의 설정 변경이 저장되지 않았습니다. 어떻게 할까요?",
                                  {{"name", _displayName}}),
                                closing,
                                {[this] { save(); },
                                 [this] { show_profile(stored_profile(current->id()).value_or(*current)); },
                                 [this] { return has_unsaved_edits(); }});
}

void DeviceSettingsScreen::evaluate_gate()
{
    // Changed controls additionally need the confirmation box ticked, even when the form is valid.
    save_btn->setEnabled(_save_editable && _form_valid &&
                         (!_save_controls_changed || site_editor->control_confirm->isChecked()));
}

void DeviceSettingsScreen::connection_changed()
{
    if (_loading) return;
    // Comes before validate_form, whose build reads the test state.
    forget_test();
    test_btn->setEnabled(true);
    if (current) Q_EMIT recipeChanged(qs(current->id()));
    validate_form();
}

void DeviceSettingsScreen::reset_interval()
{
    const Json def = site_editor->defaults.value("sampling_interval", Json());
    if (!def.is_number()) return;
    const QString text = _("{interval:g} 초", {{"interval", def.get<double>()}});
    const int index = interval_box->findText(text);
    // The index is set first, then the text, so a default without a list item still appears. For
    // example, 1.25 shows as "1.25 초", which interval_value parses as typed text.
    if (index >= 0) interval_box->setCurrentIndex(index);
    interval_box->setEditText(text);
}

void DeviceSettingsScreen::reset_baseline()
{
    if (!current || !(current->listed() || support())) return;
    const DeviceTraits& t = current->traits();
    const auto trait = [&](const char* group, const char* key) { return t.real(std::string("plan.") + group + "." + key); };
    // Keeps validate_form from running after each of the eight boxes, when the form would mix old
    // and new values.
    _loading = true;
    Baseline b{trait("baseline", "heat"), trait("baseline", "air"), trait("baseline", "drum"),
               trait("baseline", "charge_temp")};
    const LoadCoefficients c{trait("coefficients", "heat"), trait("coefficients", "air"),
                             trait("coefficients", "drum"), trait("coefficients", "charge_temp")};
    // This driver takes its charge temperature from a constant instead of the machine's traits.
    if (current->connection().driver == "ceroffee") b.charge_temp = CEROFFEE_CHARGE_DEFAULT;
    base_heat->setValue(b.heat);
    base_air->setValue(b.air);
    base_drum->setValue(b.drum);
    base_charge->setValue(b.charge_temp);
    coef_heat->setValue(c.heat);
    coef_air->setValue(c.air);
    coef_drum->setValue(c.drum);
    coef_charge->setValue(c.charge_temp);
    _loading = false;
    // Read back from the boxes because they may round: 0.125 in a two-decimal box no longer equals
    // 0.125. The displayed values serve to detect edits, while the exact ones below are what
    // profile_from_form writes. Both sets must change together, or the reset would be refused as a
    // locked edit.
    _displayBaseline = {base_heat->value(), base_air->value(), base_drum->value(), base_charge->value()};
    _displayCoefficients = {coef_heat->value(), coef_air->value(), coef_drum->value(), coef_charge->value()};
    _authorizedBaseline = b;
    _authorizedCoefficients = c;
    // _shown_form is left alone, so a reset that changes values shows up as an unsaved edit.
    validate_form();
}

} // namespace kt
