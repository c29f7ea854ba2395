// The dashboard's cloud references: roast lists and logs downloaded by the cloud service, the
// automatic reference of a coffee without preset, and the pin of the last batch.
#include "ui/dashboard/control_screen.h"

#include "cloud/cloud_api.h"
#include "cloud/machines.h"
#include "cloud/cloud_service.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "engine/plan_adjust.h"

#include <QLabel>
#include <QPushButton>
#include <cmath>

namespace kt {

namespace {

// Fetches a coffee's roast list and then a roast log from the cloud service and puts that log in
// force as the reference. Both requests are asynchronous: a list answer counts for the screen when
// its id is the newest, and a log answer is matched to its entry in _pending_cloud_profiles. Each
// request also carries the selection generation, so bumping that counter makes answers in flight
// stale. A coffee without a preset runs this path by itself: _pending_cloud_auto waits for the
// list, and _cloud_previous_snapshot keeps the earlier state for the undo until the log arrives.
const char* RECEIVING = "기준 받는 중…";
// This text doubles as state: _clear_cloud_auto_check_notice compares the preset notice with it,
// and _apply_coffee_preset writes the same literal on its own. Change one without the other and
// the notice is no longer recognised and stays on screen.
const char* CHECKING = "생두 프리셋이 없습니다 · 클라우드 기준 확인 중…";
const char* OFFLINE_CACHE = "오프라인 · 저장된 기준";
const char* LIST_UNAVAILABLE = "생두 목록을 사용할 수 없습니다";
const char* FILE_UNREADABLE = "파일을 읽을 수 없습니다";

// The service's message (its own source texts are looked up; nothing is filled into it), or the fallback.
QString server_text(const QString& message, const char* when_empty)
{
    return message.isEmpty() ? _(when_empty) : _(message);
}

} // namespace

void ControlScreen::bind_cloud_service(CloudService* service)
{
    // Drops every connection from the former service to this screen, the destroyed handler
    // included. Otherwise the later destruction of a replaced service would null the pointer to
    // its successor, and binding the same service twice would deliver each answer twice.
    if (_cloud_service) disconnect(_cloud_service, nullptr, this, nullptr);
    _cloud_service = service;
    // A null service is a valid argument: it unbinds, and the pin button is then disabled with the
    // reason in its tooltip.
    if (service) {
        connect(service, &CloudService::coffeeProfilesReady, this, &ControlScreen::_cloud_profiles_arrived);
        connect(service, &CloudService::cloudProfileReady, this, &ControlScreen::_cloud_profile_arrived);
        connect(service, &CloudService::referenceResult, this, &ControlScreen::_cloud_reference_result);
        connect(service, &CloudService::profileCacheCleared, this, &ControlScreen::_cloud_cache_cleared);
        // A service destroyed before the screen must not leave a dangling pointer behind.
        connect(service, &QObject::destroyed, this, [this] {
            _cloud_service = nullptr;
            _update_cloud_reference_action();
        });
    }
    _update_cloud_reference_action();
}

bool ControlScreen::chosen_single_coffee(const QString& code) const
{
    // A blend never matches, even one with the same code, and neither does an empty selection, so
    // late answers for them are not shown.
    const CoffeeEntry* e = current_coffee_entry();
    return e && e->kind == CoffeeEntry::COFFEE && e->coffee.code == code;
}

// ---------------------------------------------------------------- notices

void ControlScreen::_render_cloud_reference_notice()
{
    if (!cloud_ref_notice) return;
    const QString text = _cloud_reference_notice.isEmpty()
                             ? QString()
                             : error_message(_cloud_reference_notice, QStringLiteral("Could not load the Cloud reference."));
    cloud_ref_notice->setText(text);
    cloud_ref_notice->setVisible(!text.isEmpty());
}

void ControlScreen::_clear_cloud_auto_check_notice()
{
    // Clears the notice only while it still shows the checking text. A message about an applied or
    // modified preset that has replaced it must survive.
    if (!preset_notice || preset_notice->text() != _(CHECKING)) return;
    preset_notice->clear();
    preset_notice->hide();
    preset_undo_btn->hide();
}

void ControlScreen::_cloud_auto_failed(const QString& message)
{
    // Ends the automatic attempt: neither a waiting list nor a stored snapshot is left, so a later
    // answer cannot pick up the old state. No undo is offered, since nothing was applied. An empty
    // message simply hides the notice.
    _pending_cloud_auto.reset();
    _cloud_previous_snapshot.reset();
    _cloud_reference_notice.clear();
    _render_cloud_reference_notice();
    const QString text =
        message.isEmpty() ? QString() : error_message(message, QStringLiteral("Could not update the Cloud reference."));
    preset_notice->setText(text);
    preset_notice->setVisible(!text.isEmpty());
    preset_undo_btn->hide();
}

void ControlScreen::_invalidate_cloud_requests()
{
    // Log requests under way keep their entries but carry the old number. One sent at generation 4
    // finds 5 when its answer arrives, and _cloud_profile_arrived discards it.
    ++_cloud_selection_generation;
    _pending_cloud_auto.reset();
    _cloud_previous_snapshot.reset();
    _clear_cloud_auto_check_notice();
    // The notice text is the marker for a running download, so it is compared in its translated
    // form. Errors and the offline mark stay.
    if (_cloud_reference_notice == _(RECEIVING)) {
        _cloud_reference_notice.clear();
        _render_cloud_reference_notice();
    }
}

// ---------------------------------------------------------------- roast lists

void ControlScreen::_request_cloud_profiles(const QString& code)
{
    if (!_cloud_service) return;
    // The newest id wins. If requests 7 and 8 are both out, answer 7 still updates the stored list
    // of its coffee but leaves the notices and the reference choices alone.
    ++_cloud_profiles_request_id;
    _cloud_service->request_coffee_profiles(code, _cloud_profiles_request_id);
}

void ControlScreen::_cloud_profiles_arrived(const QString& code, qint64 request_id, const CoffeeProfilesPtr& list,
                                            bool from_cache, const QString& message)
{
    // 1. Every answer, a stale one too, is the newest list of its coffee.
    if (list) _cloud_profiles[code] = *list;
    else _cloud_profiles.erase(code);
    // 2.
    if (request_id != _cloud_profiles_request_id || !chosen_single_coffee(code)) return;
    // 3.
    const bool automatic = _pending_cloud_auto && _pending_cloud_auto->first == code &&
                           _pending_cloud_auto->second == _cloud_selection_generation;
    // 4.
    if (!list && automatic) {
        // Without a list the automatic attempt cannot continue, so it ends here with the reason in
        // the preset notice. A list chosen by hand reports in the reference notice instead,
        // further down.
        _cloud_auto_failed(_("클라우드 기준을 확인하지 못했습니다 · {error}", {{"error", server_text(message, LIST_UNAVAILABLE)}}));
        _fill_reference_choices();
        return;
    }
    // 5.
    if (!automatic) {
        // An offline list is marked before the message is looked at, so a cached answer that also
        // carries an error shows the offline text.
        if (from_cache) _cloud_reference_notice = _(OFFLINE_CACHE);
        else if (!message.isEmpty()) _cloud_reference_notice = _("생두 목록을 불러오지 못했습니다: {error}", {{"error", _(message)}});
        else _cloud_reference_notice.clear();
    }
    _render_cloud_reference_notice();
    _fill_reference_choices();
    // 6.
    if (automatic) _try_auto_cloud_reference(code, _pending_cloud_auto->second);
}

void ControlScreen::_try_auto_cloud_reference(const QString& code, std::int64_t generation)
{
    // 1.
    if (_reference_locked || generation != _cloud_selection_generation || !chosen_single_coffee(code)) return;
    // 2.
    const auto it = _cloud_profiles.find(code);
    // This is also reached from _apply_coffee_preset, which checks for a stored list first.
    if (it == _cloud_profiles.end()) {
        _cloud_auto_failed(_("클라우드 기준을 확인하지 못했습니다 · {error}", {{"error", _(LIST_UNAVAILABLE)}}));
        return;
    }
    // 3.
    const CoffeeProfiles& list = it->second;
    // Stays null when the list names no reference, when the named roast is not among the profiles,
    // or when it has no curve to follow. All three end in the same notice below.
    const CoffeeProfile* ref = nullptr;
    if (list.reference_roast_id)
        for (const CoffeeProfile& p : list.profiles)
            if (p.roast_id == *list.reference_roast_id && p.has_curve) {
                ref = &p;
                break;
            }
    // Cleared before the log is requested: a second list of the same coffee, such as the one
    // fetched after a pin, must not start another automatic download. The snapshot stays until the
    // log is in.
    _pending_cloud_auto.reset();
    // 4.
    if (!ref) {
        _cloud_auto_failed(_("생두 클라우드 기준이 없습니다 · 기준 프로파일을 골라 설정할 수 있습니다"));
        return;
    }
    // 5. A copy: the request outlives any later list of this coffee.
    const CoffeeProfile chosen = *ref;
    _request_cloud_profile(code, chosen, true);
}

// ---------------------------------------------------------------- roast logs

void ControlScreen::_request_cloud_profile(const QString& code, const CoffeeProfile& cloud_profile, bool automatic)
{
    if (!_cloud_service || _reference_locked) return;
    // The entry is stored before the service is called, so an answer emitted during the call
    // itself already finds it. It keeps its own copy of the profile, the automatic flag and the
    // generation at the time of asking.
    ++_cloud_request_sequence;
    _pending_cloud_profiles[_cloud_request_sequence] = {code, cloud_profile, automatic, _cloud_selection_generation};
    _cloud_reference_notice = _(RECEIVING);
    _render_cloud_reference_notice();
    _cloud_service->request_cloud_profile(cloud_profile.roast_id, cloud_profile.uploaded_at, _cloud_request_sequence);
}

void ControlScreen::_cloud_profile_arrived(qint64 request_id, const QString& roast_id, const RoastLogPtr& log,
                                           bool from_cache, const QString& message)
{
    // The request id alone identifies the answer; the roast id is taken from the stored entry.
    Q_UNUSED(roast_id);
    // 1.
    const auto it = _pending_cloud_profiles.find(request_id);
    // No entry means the cache was cleared since the request was made, or that the id was already
    // answered.
    if (it == _pending_cloud_profiles.end()) return;
    // Moved out before the erase, which destroys the element.
    const PendingCloudProfile request = std::move(it->second);
    _pending_cloud_profiles.erase(it);
    if (request.generation != _cloud_selection_generation) return;
    if (_reference_locked) {
        // A queue took the reference meanwhile; nothing is on its way any more once the last answer is in.
        if (_pending_cloud_profiles.empty() && _cloud_reference_notice == _(RECEIVING)) {
            _cloud_reference_notice.clear();
            _render_cloud_reference_notice();
        }
        if (request.automatic) _clear_cloud_auto_check_notice();
        return;
    }
    // 2.
    if (!log) {
        const QString error = server_text(message, FILE_UNREADABLE);
        if (request.automatic) {
            _cloud_auto_failed(_("클라우드 기준을 받지 못했습니다 · {error}", {{"error", error}}));
        } else {
            _cloud_reference_notice = _("기준을 받지 못했습니다: {error}", {{"error", error}});
            _render_cloud_reference_notice();
        }
        // The reference in force has not changed on this path, so the selection has to follow it
        // again rather than the roast that failed.
        _select_ref_key();
        return;
    }
    // 3.
    std::optional<PresetSnapshot> saved;
    if (request.automatic) {
        // Taken by _apply_coffee_preset before the wait began, so the undo goes back to that
        // moment and not to the moment the log arrived.
        saved = std::move(_cloud_previous_snapshot);
        // Needed after the move: an optional that was moved from still counts as holding a value.
        _cloud_previous_snapshot.reset();
    }
    // 4. Taken before the reference changes: the undo returns to the state before this reference.
    const PresetSnapshot now = _preset_snapshot();
    const QString name = request.profile.label.isEmpty() ? _("클라우드 기준") : request.profile.label;
    // A refusal leaves the old reference in force, so the plan and the undo state are not touched
    // either.
    if (!set_reference(*log, name, RefKey::cloud(request.code, request.profile.roast_id))) {
        _cloud_reference_notice = _("클라우드 기준에 투입 이벤트가 없어 기존 기준을 유지합니다.");
        _render_cloud_reference_notice();
        _select_ref_key();
        return;
    }
    if (request.automatic) {
        // 5.
        const QStringList warnings = _apply_cloud_reference_plan(*reference);
        // The snapshot from before the wait has priority; the one taken just above serves when
        // there is none.
        _preset_undo = saved ? std::move(*saved) : now;
        // A roast without a label is shown by the first 8 characters of its id: "a1b2c3d4e5"
        // becomes "a1b2c3d4".
        QString text = _("클라우드 생두 기준 '{name}'을 적용했습니다",
                         {{"name", request.profile.label.isEmpty() ? request.profile.roast_id.left(8) : request.profile.label}});
        if (from_cache) text += QStringLiteral(" · ") + _(OFFLINE_CACHE);
        QStringList shown;
        for (const QString& w : warnings)
            shown << error_message(w, QStringLiteral("Could not import one or more Cloud reference settings."));
        if (!shown.isEmpty()) text += QStringLiteral(" · ") + shown.join(QStringLiteral(" · "));
        preset_notice->setText(text);
        preset_notice->show();
        preset_undo_btn->show();
        // The preset notice already carries the result and the offline mark, so the receiving text
        // goes.
        _cloud_reference_notice.clear();
    } else {
        // 6.
        _cloud_reference_notice = from_cache ? _(OFFLINE_CACHE) : QString();
    }
    // 7.
    _render_cloud_reference_notice();
    refresh_plan();
    emit_selection();
}

QStringList ControlScreen::_apply_cloud_reference_plan(const RoastLog& log)
{
    // Takes level and load first, then the plan values, then drops and validates them. The order
    // matters: the plan used for validation is made with the new level and load. Problems are
    // collected as warnings, and the reference set by the caller stays in force whatever happens
    // here.
    QStringList warnings;
    if (!profile) return warnings;
    // 1. Temperatures and controls of another roaster do not carry over.
    if (!matches_machine(profile->name(), machine_id_text(*profile), log.roaster_name, log.cloud_machine_id)) {
        // Returns before level, load or adjustments are touched.
        warnings << _("다른 로스터기 기준입니다 · 기준에서 가져오기로 온도만 가져올 수 있습니다");
        return warnings;
    }
    PlanAdjust overrides;
    const Json* plan_block = log.plan.is_object() ? &log.plan : nullptr;
    // 2. The batch records its level and load at the top of the plan block; "effective" holds only
    // the plan's values.
    if (plan_block) {
        // A missing or non-text level keeps the current one silently; a text that names no known
        // level does so with a warning.
        if (const Json* lv = json_member(*plan_block, "level"); lv && lv->is_string()) {
            if (const auto l = level_from_string(lv->get<std::string>())) {
                level = *l;
                levels->select(qs(to_string(level)));
            } else {
                warnings << _("기록된 배전도를 읽지 못해 현재 배전도를 유지했습니다.");
            }
        }
        if (const Json* ld = json_member(*plan_block, "load_g");
            ld && ld->is_number() && !ld->is_boolean() && std::isfinite(ld->get<double>())) {
            const double grams = ld->get<double>();
            // With a maximum of 500 g, 100 g gives 10000 against 10000 and is taken, while 99 g
            // gives 9900 and is refused, as is 501 g.
            const double max = profile->data().max_load_g;
            // In percent, compared without dividing: 20 % and 100 % themselves are inside.
            if (grams * 100.0 >= max * 20.0 && grams <= max) {
                // Never under the operator's finger: a held slider takes the load when it is let go.
                if (load_slider && load_slider->isSliderDown()) _held_cloud_load = grams;
                else set_load_in_step(grams);
            } else warnings << _("기록된 투입량이 이 로스터기 범위 밖이라 현재 값을 유지했습니다.");
        }
    }
    // The recorded plan values come first; without them the adjustments are derived from the log
    // itself.
    const Json* effective = plan_block ? json_member(*plan_block, "effective") : nullptr;
    if (effective && effective->is_object()) {
        Json picked = Json::object();
        // A fixed choice of keys: anything else in the recorded block is left out before parsing.
        for (const char* key : {"charge_temp", "drop_bt", "dtr", "maillard_bt", "fc_bt", "schedule"})
            if (const Json* v = json_member(*effective, key)) picked[key] = *v;
        auto [read, w] = PlanAdjust::from_dict(picked);
        overrides = std::move(read);
        warnings << w;
    } else {
        // 3.
        auto [read, w] = adjust_from_log(log, *profile);
        overrides = std::move(read);
        warnings << w;
    }
    // 4.
    std::optional<ControlSchedule> automatic_table;
    // Each level is checked for its type, since a log may lack any of them. The optional lives to
    // the end of the method because the table pointer below points into it.
    if (plan_block)
        if (const Json* au = json_member(*plan_block, "auto"); au && au->is_object())
            if (const Json* sc = json_member(*au, "schedule"); sc && sc->is_array())
                automatic_table = ControlSchedule::from_value(*sc).first;
    const ControlSchedule* table = automatic_table ? &*automatic_table : nullptr;
    // 5.
    overrides = drop_unsupported_controls(overrides, *profile, true, table);
    // 6.
    const std::optional<PlanAdjust> as_given = overrides.is_empty() ? std::nullopt : std::optional<PlanAdjust>(overrides);
    const RoastPlan checked = make_plan(*profile, level, load_g(), 0.0, as_given, reference ? &*reference : nullptr);
    const QStringList errors = validate_adjust(overrides, *profile, &checked, table);
    if (!errors.isEmpty()) {
        // One error discards the whole set of adjustments, not just the failing value. The level
        // and load taken above remain.
        warnings << errors;
        overrides = PlanAdjust{};
    }
    // 7.
    adjust = overrides;
    // The settings now come from the cloud reference, so no preset may be shown as current or
    // modified.
    current_preset.reset();
    preset_dirty = false;
    sync_slider();
    refresh_plan();
    return warnings;
}

// ---------------------------------------------------------------- pin and cache

void ControlScreen::_cloud_reference_result(const QString& code, const QString& roast_id, bool success,
                                            const QString& message)
{
    Q_UNUSED(roast_id);
    _cloud_reference_notice = _(message);
    _render_cloud_reference_notice();
    _update_cloud_reference_action();
    // A new list is fetched because the stored one still names the former reference. Its new
    // request id also outdates earlier list requests.
    if (success) _request_cloud_profiles(code);
}

void ControlScreen::_cloud_cache_cleared()
{
    _cloud_profiles.clear();
    // Answers still under way then find no entry and are ignored, so the generation need not
    // change here.
    _pending_cloud_profiles.clear();
    _pending_cloud_auto.reset();
    _cloud_previous_snapshot.reset();
    _cloud_choice_by_key.clear();
    // A cloud reference in force goes with the cache and the plan is made again without it. A
    // reference from elsewhere stays, and just the choices are rebuilt.
    if (_ref_key && _ref_key->kind == RefKey::CLOUD) {
        set_reference(std::nullopt);
        refresh_plan();
    } else {
        _fill_reference_choices();
    }
    _cloud_reference_notice.clear();
    _render_cloud_reference_notice();
    _clear_cloud_auto_check_notice();
}

void ControlScreen::_update_cloud_reference_action()
{
    if (!pin_reference_btn) return;
    bool enabled = false;
    QString tip;
    // The conditions are tested in order and the first one that fails supplies the tooltip.
    // Permission comes last because asking for it needs a service.
    if (_reference_locked) {
        tip = _("배치 큐가 끝난 뒤 생두 기준을 지정할 수 있습니다.");
    } else if (!last_log || !last_log->coffee_code || last_log->coffee_code->isEmpty()) {
        tip = _("생두 코드가 기록된 배치만 기준으로 지정할 수 있습니다.");
    } else if (!_cloud_service) {
        tip = _("클라우드 연결이 필요합니다.");
    } else {
        enabled = _cloud_service->can_set_reference();
        const QString reason = _cloud_service->reference_permission_reason();
        tip = reason.isEmpty() ? _("이 배치를 생두의 클라우드 기준으로 지정합니다.") : _(reason);
    }
    pin_reference_btn->setEnabled(enabled);
    pin_reference_btn->setToolTip(tip);
}

void ControlScreen::_pin_reference_clicked()
{
    // Checked again at the click, since the service's permission may have changed since the button
    // was last updated. The log is then handed on through the signal, and the outcome is shown by
    // _cloud_reference_result.
    _update_cloud_reference_action();
    if (pin_reference_btn->isEnabled() && last_log) Q_EMIT pinReferenceRequested(*last_log, QVariant());
}

} // namespace kt
