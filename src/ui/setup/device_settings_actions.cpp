// Save, delete, the read test and its result, and the baseline from a roast log.
#include "ui/setup/device_settings.h"

#include "cloud/cloud_service.h"
#include "cloud/machines.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "core/utc_time.h"
#include "engine/calibration.h"
#include "logfile/ktlog.h"
#include "roasters/profile_store.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/kit/dialogs.h"
#include "ui/setup/roaster_wizard.h"
#include "ui/setup/site_settings_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QPushButton>
#include <fmt/format.h>

namespace kt {

namespace {

// Temperatures and unknown names must be sorted out before the call, as test_finished does:
// whatever is neither power nor current falls through to "%". The leading space is part of the
// unit, so 1200 reads "1200 W" but 60 reads "60%".
const char* non_temperature_unit(Signal s)
{
    if (s == Signal::POWER_W) return " W";
    if (s == Signal::CURRENT_A) return " A";
    return "%";
}

const Logger ACTIONS_LOG("kt.ui.device_settings");

// Both sides go through json_dumps and back, so the comparison rests on what would be written as
// text, not on how a value is held in memory. The order of object keys makes no difference, the
// order of array elements does.
bool same_values(const Json& a, const Json& b)
{
    return nlohmann::json::parse(json_dumps(a)) == nlohmann::json::parse(json_dumps(b));
}

// A UserError carries a ready QString for the operator; other exceptions offer only what(), read
// here as UTF-8.
QString text_of_error(const std::exception& e)
{
    if (const auto* u = dynamic_cast<const UserError*>(&e)) return u->message();
    return QString::fromUtf8(e.what());
}

} // namespace

SignalValues test_connection(const RoasterProfile& profile, const DriverFactory& factory)
{
    return read_probe(profile, factory).values;
}

// The checks throw into the single catch at the end, which turns them into the status line. They
// stand before store.save, so a refused form never overwrites a profile file.
void DeviceSettingsScreen::save(bool recreate)
{
    if (!current) return;
    // A copy, because current is replaced further down while the id, controls and connection are
    // still compared with the roaster as it was before this save.
    const RoasterProfile old = *current;
    try {
        RoasterProfile fresh = profile_from_form(true);
        const bool id_changed = fresh.id() != old.id();
        if (id_changed) {
            // A built-in's id counts as taken even when no file carries it, and then the store is
            // not asked.
            bool exists = _builtinIds.count(fresh.id()) > 0;
            try {
                exists = exists || store.get(fresh.id()).has_value();
            } catch (const ProfileError&) {
                exists = true; // a file of that id exists even though it does not load
            }
            if (exists) throw ProfileError(QStringLiteral("이미 존재하는 로스터기 id입니다"));
        }
        // The confirmation box matters only when the control part of the connection changed. A
        // save that alters just the name or the load passes without it.
        if (!same_values(connection_dict(fresh.connection())["controls"], connection_dict(old.connection())["controls"]) &&
            !site_editor->control_confirm->isChecked())
            throw ProfileError(QStringLiteral("고급 · 주의에서 '제조사 문서로 확인한 주소입니다'를 확인하세요"));
        // Saving a built-in makes a stored profile that remembers its source. The loop skips
        // builtin_source_id, so a value already in the form's profile cannot replace old.id().
        if (is_builtin(old)) {
            Json d = fresh.to_dict();
            Json out = Json{{"builtin_source_id", old.id()}};
            for (auto it = d.begin(); it != d.end(); ++it)
                if (it.key() != "builtin_source_id") out[it.key()] = it.value();
            fresh = RoasterProfile::from_dict(out);
            // A changed id that is already held was refused above, so this can find a file only
            // when the form kept the built-in's own id.
            bool taken = false;
            try {
                taken = store.get(fresh.id()).has_value();
            } catch (const ProfileError&) {
                taken = true;
            }
            if (taken) {
                // The built-in's id is held by another account's copy on this computer: the operator's
                // copy takes an id of its own instead of overwriting that file.
                ProfileData data = fresh.data();
                // The new id is built from the machine id: if ensure_machine_id returns "abc", the
                // profile is stored as "cloud-abc".
                data.id = "cloud-" + ensure_machine_id(data);
                fresh = RoasterProfile::create(std::move(data));
            }
        }
        store.save(fresh);
        // A refusal here does not undo the save. The text is held back and shown at the end in
        // place of the success message.
        const std::optional<QString> unlisted = include_on_dashboard(fresh.id());
        if (cloud) cloud->register_machine(fresh, store, recreate);
        // The old file goes only after the new one is written, so a failure in between leaves the
        // roaster under its former id. Renaming "a" to "b" writes b first, then deletes a.
        if (id_changed && !is_builtin(old) && stored_profile(old.id())) store.delete_(old.id());
        // Sent only for a changed connection and with the new id; a new name or note alone does
        // not trigger it.
        if (!same_values(connection_dict(fresh.connection()), connection_dict(old.connection())))
            Q_EMIT recipeChanged(qs(fresh.id()));
        current = fresh;
        // _relist instead of reload, because the edits have just been saved and there is nothing
        // left to ask about. The status follows the rebuild so that it is the last text written.
        _relist(fresh.id());
        if (unlisted) set_status(*unlisted, Tone::ERROR);
        else set_status(QStringLiteral("저장했습니다."), Tone::SUCCESS);
    } catch (const std::exception& e) {
        set_status(_("저장하지 못했습니다: {ex}", {{"ex", text_of_error(e)}}), Tone::ERROR);
    }
}

// Both questions are put before anything is deleted. Declining the first ends the action;
// declining the second still deletes the local profile and leaves the cloud machine in use.
void DeviceSettingsScreen::delete_current(const std::function<bool(const QString&)>& confirm)
{
    if (!current || is_builtin(*current)) return;
    // One click beside "저장" must not take a calibrated roaster away without a question.
    const QString question = _("'{name}' 로스터기를 삭제할까요? 되돌릴 수 없습니다.", {{"name", current->name()}});
    const bool yes = confirm ? confirm(question) : ask_yes_no(this, _("로스터기 삭제"), question);
    if (!yes) {
        set_status(QStringLiteral("삭제를 취소했습니다."), Tone::NEUTRAL);
        return;
    }
    // Stays empty unless the cloud is available, the profile carries a non-empty machine id and
    // the operator agrees.
    std::optional<std::string> retire;
    const Json& machine = current->data().cloud_machine_id;
    if (cloud && cloud->machines_available() && machine.is_string() && !machine.get<std::string>().empty()) {
        const QString ask = QStringLiteral("클라우드에서도 사용 중지할까요?");
        if (confirm ? confirm(ask) : ask_yes_no(this, QStringLiteral("장비 사용 중지"), ask))
            retire = machine.get<std::string>();
    }
    try {
        // The local file goes first: when it cannot be deleted, the exception skips the cloud call
        // and the machine is not retired.
        store.delete_(current->id());
        if (retire) cloud->retire_machine(*retire);
    } catch (const std::exception& e) {
        set_status(_("삭제하지 못했습니다: {ex}", {{"ex", text_of_error(e)}}), Tone::ERROR);
        return;
    }
    // Cleared before reload, which without an argument would select the form's roaster, the one
    // just deleted.
    current.reset();
    reload();
    set_status(QStringLiteral("삭제했습니다."), Tone::SUCCESS);
}

// Tests the form as typed, saved or not, and skips the driver trial. The call returns at once; the
// outcome is handled in test_finished.
void DeviceSettingsScreen::start_test()
{
    std::optional<RoasterProfile> p;
    try {
        p = profile_from_form(false);
    } catch (const ProfileError& e) {
        set_status(e.message(), Tone::ERROR);
        return;
    }
    if (!has_connection_info(p->connection())) {
        set_status(QStringLiteral("포트·IP를 입력하세요"), Tone::ERROR);
        return;
    }
    // The operator can go on typing during the test. The fingerprint and the copy let
    // test_finished decide whether the result still fits the form.
    _testing_connection = p->fingerprint();
    _testing_profile = *p;
    // The earlier result is dropped at the start, so a failing test does not leave it in place.
    _probe.reset();
    test_btn->setEnabled(false);
    set_status(QStringLiteral("연결 시험 중… 출력/원격 쓰기 없음"), Tone::NEUTRAL);
    runner->run(*p);
}

// Failures are sorted out in order: an error, no values, values that are not fresh, a form that
// has changed. Only a result that passes them all is stamped, previewed and handed to the gate.
void DeviceSettingsScreen::test_finished(std::shared_ptr<const ReadProbe> probe, const QString& error)
{
    test_btn->setEnabled(true);
    // Taken out and cleared before the first return, so that no exit leaves a finished test
    // looking as if it were still running.
    const std::optional<RoasterProfile> testing = _testing_profile;
    const std::optional<std::string> testing_fp = _testing_connection;
    _testing_profile.reset();
    _testing_connection.reset();
    if (!error.isEmpty()) {
        set_status(_("연결 실패: {error}", {{"error", error}}), Tone::ERROR);
        return;
    }
    if (!probe) {
        set_status(QStringLiteral("연결은 됐지만 읽은 값이 없습니다. 채널 주소를 확인하세요."), Tone::ERROR);
        return;
    }
    const Clock& clock = _options.clock ? *_options.clock : static_cast<const Clock&>(SystemClock::instance());
    if (!probe->fresh(clock.now())) {
        set_status(QStringLiteral("새 응답 두 건을 확인하지 못했습니다."), Tone::ERROR);
        return;
    }
    std::optional<RoasterProfile> form;
    try {
        form = profile_from_form(false);
    } catch (const ProfileError&) {
        return;
    }
    // Without a remembered test profile the form stands in for it, and the fingerprint comparison
    // below then holds by itself.
    const RoasterProfile candidate = testing ? *testing : *form;
    const std::string fp = testing_fp ? *testing_fp : candidate.fingerprint();
    if (fp != form->fingerprint()) return; // the result belongs to a connection no longer in the form
    // One timestamp serves the stored profile, the open one and the page's own state, so they
    // agree on when the test took place.
    const QString now = utc_now(clock);
    Json marked = candidate.to_dict();
    marked["connection_tested_at"] = u8(now);
    marked["connection_tested_fingerprint"] = fp;
    const RoasterProfile tested = RoasterProfile::from_dict(marked);
    // A file that cannot be read leaves this empty: the result is still shown, but no stamp is
    // written.
    std::optional<RoasterProfile> in_store;
    try {
        in_store = store.get(candidate.id());
    } catch (const std::exception&) {
    }
    // The stamp goes into the file only if the stored connection is the one tested. It is added to
    // the stored profile, not to the candidate, so unsaved edits such as a new name do not slip
    // into the file.
    if (in_store && in_store->fingerprint() == fp) {
        std::optional<RoasterProfile> saved;
        try {
            Json s = in_store->to_dict();
            s["connection_tested_at"] = u8(now);
            s["connection_tested_fingerprint"] = fp;
            saved = RoasterProfile::from_dict(s);
            store.save(*saved);
        } catch (const std::exception& e) {
            set_status(_("연결 확인 기록 저장 실패: {ex}", {{"ex", text_of_error(e)}}), Tone::ERROR);
            return;
        }
        // The open profile gets the same two keys and keeps its other values.
        if (current) {
            Json c = current->to_dict();
            c["connection_tested_at"] = u8(now);
            c["connection_tested_fingerprint"] = fp;
            current = RoasterProfile::from_dict(c);
        }
        // The test has succeeded and its stamp is saved by now, so a cloud failure is only logged
        // and the result is still shown.
        if (cloud) {
            try {
                cloud->machine_connected(*saved, store);
            } catch (const std::exception& e) {
                ACTIONS_LOG.warning(std::string("연결 기록을 클라우드에 알리지 못함: ") + e.what());
            }
        }
        Q_EMIT profilesChanged(profiles());
    }
    update_notice(tested);
    _successful_test_at = now;
    _probe = probe;
    _tested_connection = fp;
    // Emptied first, so a signal missing from this reading does not keep its value from an earlier
    // one.
    _preview_values.clear();
    for (const auto& [signal, v] : probe->values) _preview_values[signal] = v;
    refresh_preview();
    QStringList parts;
    for (const auto& [signal, v] : probe->values) {
        if (!tested.measurement(signal)) continue;
        // Both numbers fall back to the plain value when the probe has no separate one. With raw
        // 200 and corrected 198.5 the line shows 200 before and 198.5°C after correction.
        const double raw = probe->raw(signal).value_or(v);
        double corrected = v;
        for (const auto& [s, c] : probe->corrected_values)
            if (s == signal) corrected = c;
        const QString label = _(tested.measurement_label(signal));
        // A name that matches no known signal is shown as a temperature, with both numbers.
        const std::optional<Signal> known = signal_from_string(signal);
        if (!known || is_temperature_signal(*known))
            parts << _("{signal} 보정 전 {raw:g} → 보정 후 {corrected:.1f}°C",
                       {{"signal", label}, {"raw", raw}, {"corrected", corrected}});
        else   // heat, air and drum speed are percentages; power and current have their own units
            parts << format_named(QStringLiteral("{signal} {value:g}{unit}"),
                                  {{"signal", label}, {"value", raw}, {"unit", qs(non_temperature_unit(*known))}});
    }
    QString text = parts.join(QStringLiteral(" · "));
    if (!probe->warnings.isEmpty()) {
        QStringList warnings;
        for (const QString& w : probe->warnings) warnings << _(w);
        text += QStringLiteral(" · ") + _("경고: {warnings}", {{"warnings", warnings.join(QStringLiteral(" · "))}});
    }
    set_status(_("연결 성공 · {text}", {{"text", text}}), probe->warnings.isEmpty() ? Tone::SUCCESS : Tone::WARNING);
    // Comes last because the probe and the tested fingerprint must be in place before the gate is
    // judged.
    evaluate_gate();
}

// Only fills the form; the profile file stays as it is until the operator saves.
void DeviceSettingsScreen::calculate_baseline(const std::optional<std::filesystem::path>& path,
                                              const std::function<bool(const QString&)>& confirm)
{
    if (!current) return;
    if (!current->listed() && !support()) {
        set_status(QStringLiteral("지원 목록에 없는 기기의 기준값은 편집할 수 없습니다."), Tone::ERROR);
        return;
    }
    std::optional<RoasterProfile> p;
    try {
        p = profile_from_form(false);
    } catch (const ProfileError& e) {
        set_status(e.message(), Tone::ERROR);
        return;
    }
    std::filesystem::path file;
    if (path) {
        file = *path;
    } else {
        const QString chosen = QFileDialog::getOpenFileName(this, _("기준값을 계산할 배치"), QDir::homePath(),
                                                            _("로스트 로그 (*.ktlog *.alog)"));
        if (chosen.isEmpty()) return;
        file = to_path(chosen);
    }
    // An empty entry in the box leaves the level unset, and the calculation is called without a
    // chosen one.
    std::optional<RoastLevel> level;
    if (const QString word = level_box->currentData().toString(); !word.isEmpty())
        level = level_from_string(u8(word));
    CalibrationResult result;
    try {
        const RoastLog log = read_log(file);
        // The first call may ask for consent by throwing. After a yes the same calculation runs
        // again with the confirming flag, and an error from that second run lands in the outer
        // catch.
        try {
            result = baseline_from_log(*p, log, level);
        } catch (const CalibrationNeedsConfirm& ask) {
            const QString question = _(ask.message()) + QStringLiteral("\n\n") + _("이 값으로 계산할까요?");
            const bool yes = confirm ? confirm(question) : ask_yes_no(this, _("기준값 계산"), question);
            if (!yes) {
                set_status(QStringLiteral("계산을 취소했습니다."), Tone::NEUTRAL);
                return;
            }
            result = baseline_from_log(*p, log, level, true);
        }
    } catch (const std::exception& e) {
        set_status(_("계산하지 못했습니다: {ex}", {{"ex", text_of_error(e)}}), Tone::ERROR);
        return;
    }
    // setValue emits change signals; the flag marks these four as the program's filling, not the
    // operator's typing. The form is judged once afterwards, when all four are in.
    _loading = true;
    base_heat->setValue(round_half_even(result.baseline.heat));
    base_air->setValue(round_half_even(result.baseline.air));
    base_drum->setValue(round_half_even(result.baseline.drum));
    base_charge->setValue(round_half_even(result.baseline.charge_temp));
    _loading = false;
    // Read back from the boxes, since a spin box limits a value to its range and decimals. The
    // authorized baseline keeps the unrounded result: 62.4 shows as 62 while 62.4 is held here.
    _displayBaseline = {base_heat->value(), base_air->value(), base_drum->value(), base_charge->value()};
    _authorizedBaseline = result.baseline;
    validate_form();
    // The fixed key list sets the order of the text; a value the calculation did not use is left
    // out.
    QStringList used;
    for (const char* key : {"heat", "air", "drum", "charge_bt"})
        if (auto it = result.used.find(key); it != result.used.end())
            used << QString::fromUtf8(key) + QStringLiteral(" ") + qs(py_fixed(it->second, 0));
    QString late;
    if (!result.after_charge.isEmpty())
        late = _(" · 투입 뒤 첫 값 사용: ") + result.after_charge.join(QStringLiteral(", "));
    set_status(_("로그(최대 대비 {load_pct:.0f}%, {src} 배전도 {level})에서 기준값을 계산했습니다 · 읽은 값 {used}{late}. "
                 "저장을 눌러야 반영됩니다.",
                 {{"load_pct", result.load_pct},
                  {"src", result.level_from_log ? _("로그에 적힌") : _("직접 고른")},
                  {"level", _(QString::fromUtf8(level_spec(result.level).ko))},
                  {"used", used.join(QStringLiteral(", "))},
                  {"late", late}}),
               Tone::SUCCESS);
}

// ---- cloud ----

RoasterWizard* DeviceSettingsScreen::import_from_cloud()
{
    if (!cloud || !cloud->machines_available()) return nullptr;
    MachineImportDialog dialog(*cloud, store, this);
    if (dialog.exec() != QDialog::Accepted || !dialog.imported_profile) return nullptr;
    // The wizard belongs to the page and is shown without waiting, so the caller gets it while it
    // is still open. It deletes itself on closing, after which the returned pointer must not be
    // used.
    auto* wizard = new RoasterWizard(store, this, _options.clock, _options.driver_factory, cloud);
    try {
        wizard->prefill_cloud(*dialog.imported_profile);
    } catch (const ProfileError& e) {
        // Deleted directly: it was never shown, so no close event would do it.
        delete wizard;
        show_warning(this, QStringLiteral("로스터기를 추가할 수 없습니다"), e.message());
        return nullptr;
    }
    // The dashboard is tried first but its error is shown after reload, so that the rebuild does
    // not write over it.
    connect(wizard, &RoasterWizard::saved, this, [this](const RoasterProfile& added) {
        const std::optional<QString> unlisted = include_on_dashboard(added.id());
        reload(added.id());
        if (unlisted) set_status(*unlisted, Tone::ERROR);
    });
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    wizard->setWindowModality(Qt::WindowModal);
    wizard->show();
    return wizard;
}

void DeviceSettingsScreen::refresh_cloud_actions()
{
    import_btn->setVisible(cloud && cloud->machines_available());
    if (current) {
        if (const auto stored = stored_profile(current->id())) {
            // The sync and the connection stamp write these keys into the file while the form is open.
            try {
                // Works on a copy: if the merged profile does not build, current stays as it was
                // and only a log line is written. The form's fields are not touched.
                Json d = current->to_dict();
                carry_stored_keys(d, stored->to_dict());
                current = RoasterProfile::from_dict(d);
                if (registration->profile) registration->profile = *current;
            } catch (const std::exception& e) {
                ACTIONS_LOG.warning(std::string("클라우드 상태를 반영하지 못함: ") + e.what());
            }
        }
    }
    registration->refresh();
}

// With the page hidden, no roaster open, or an open one this account may not see, the list is
// rebuilt; otherwise only the signal goes out.
void DeviceSettingsScreen::machine_profiles_synced()
{
    // While the operator looks at the form, a reload would throw away unsaved edits.
    if (isVisible() && current && visible(*current)) Q_EMIT profilesChanged(profiles());
    else reload();
}

} // namespace kt
