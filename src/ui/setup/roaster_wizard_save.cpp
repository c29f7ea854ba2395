// The profile the wizard's pages describe, its save, and the prefills from a stored or cloud roaster.
#include "ui/setup/roaster_wizard.h"
#include "ui/setup/roaster_wizard_impl.h"

#include "catalog/site_settings.h"
#include "cloud/cloud_service.h"
#include "cloud/machines.h"
#include "core/errors.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/driver_registry.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/kit/dialogs.h"
#include "ui/setup/connection_fields.h"
#include "ui/setup/manual_units.h"
#include "ui/setup/roast_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <algorithm>

namespace kt {

using roaster_wizard_impl::ENTRY_ROLE;
using roaster_wizard_impl::connection_defaults;
using roaster_wizard_impl::shown_error;
using roaster_wizard_impl::text_of;

// Builds the profile in layers on top of the catalog entry: site settings, roast settings, cloud
// identity, imported values, registration choices, overrides, test marks and manual units. Later
// layers win over earlier ones, so their order matters. Incomplete or refused input throws;
// nothing is stored here.
RoasterProfile RoasterWizard::profile() const
{
    // Checked before completeness, so that an unlisted model gets its own message and not the one
    // about missing input.
    if (_entry && !_entry->listed() && !support_now())
        throw ProfileError(QStringLiteral("지원 목록에 없는 기기는 일반 모드에서 등록할 수 없습니다"));
    if (!_entry || !connection_ok()) throw ProfileError(QStringLiteral("기종·이름·최대 투입량·가열 방식을 완료하세요"));
    // connection_ok() has just made sure that a method is chosen, so the optional holds a value.
    const Method chosen = *chosen_method();
    const QString entry_method = text_of(_entry->data(), "roasting_method");
    // Repeats the lock that load_entry() puts on the method box, for a value that got there
    // another way.
    if (!entry_method.isEmpty() && !support_now() && qs(to_string(chosen)) != entry_method)
        throw ProfileError(QStringLiteral("기종의 가열 방식은 변경할 수 없습니다"));

    const Json params = fields->params(true);
    RoasterProfile base = _entry->to_profile(_instance_id, name->text().trimmed(), double(load->value()), chosen, params);
    // The site profile supplies the connection, control capabilities, sampling interval and field
    // defaults. The parameters still come from the page, so edits made after the dialog are kept.
    if (_site_profile) {
        Json d = base.to_dict();
        const Json s = _site_profile->to_dict();
        Json conn = s.at("connection");
        conn["params"] = params;
        d["connection"] = conn;
        d["control_capabilities"] = s.value("control_capabilities", Json::object());
        d["sampling_interval"] = s.at("sampling_interval");
        d["field_defaults"] = s.value("field_defaults", Json::object());
        // Worked out from the merged connection, so the overrides match the parameters now on the
        // page.
        d["field_overrides"] = override_values(d["field_defaults"], conn, d["sampling_interval"]);
        base = RoasterProfile::from_dict(d);
    }
    ProfileData data = base.data();
    const Json settings = roast_settings->values();
    data.auto_drop = settings.at("auto_drop").get<bool>();
    // Tested before get<double>(), so a missing number is reported as an incomplete form and not
    // as a JSON type error.
    if (!settings.at("drop_sensitivity").is_number())
        throw ProfileError(QStringLiteral("기종·이름·최대 투입량·가열 방식을 완료하세요"));
    data.drop_sensitivity = settings.at("drop_sensitivity").get<double>();
    data.preheat_alarm_min = settings.at("preheat_alarm_min").get<std::int64_t>();
    data.fc_bt_c = settings.at("fc_bt_c").get<double>();
    data.maillard_bt_c = settings.at("maillard_bt_c").get<double>();
    data.maillard_ref_charge_c = settings.at("maillard_ref_charge_c").get<double>();
    // Cloud marks come along from the prefilled profile unless another stored profile already owns
    // that machine.
    if (registration->profile) {
        const RoasterProfile carried = own_cloud_identity(*registration->profile);
        const ProfileData& c = carried.data();
        data.cloud_account = c.cloud_account;
        data.cloud_sync_hash = c.cloud_sync_hash;
        data.cloud_sync_revision = c.cloud_sync_revision;
        data.cloud_machine_id = c.cloud_machine_id;
        data.cloud_registered = c.cloud_registered;
        data.cloud_share_connection = c.cloud_share_connection;
        data.last_connected_at = c.last_connected_at;
    }
    // Runs after the carried values, so the imported connection time replaces theirs.
    if (_imported_profile) {
        data.sensor_offsets = _imported_profile->data().sensor_offsets;
        data.last_connected_at = _imported_profile->data().last_connected_at;
    }
    // Applied on top of the carried copy, so what the registration form sets takes precedence.
    if (_cloud) registration->apply(data);
    data.connection_overrides = fields->overrides(true);
    // An empty time or fingerprint becomes JSON null: the roaster can be saved without a test, but
    // is not marked as tested.
    data.connection_tested_at = _tested_at.isEmpty() ? Json() : Json(u8(_tested_at));
    data.connection_tested_fingerprint = _tested_fingerprint.empty() ? Json() : Json(_tested_fingerprint);
    if (support_now()) {
        for (const auto& entry : manual_units->values()) {
            const auto& [word, unit] = entry;
            // A unit for a control already in the list replaces the old one, and a new control is
            // appended, so no control is listed twice. The lambda captures the pair because
            // structured bindings cannot be captured before C++20.
            auto it = std::find_if(data.manual_control_units.begin(), data.manual_control_units.end(),
                                   [&entry](const auto& p) { return p.first == entry.first; });
            if (it != data.manual_control_units.end())
                it->second = unit;
            else
                data.manual_control_units.emplace_back(word, unit);
        }
    }
    RoasterProfile built = RoasterProfile::create(std::move(data));
    // The driver is discarded at once. Creating it lets an exception over unusable settings stop
    // the profile before it is tested or saved; without connection info there is nothing to try.
    if (has_connection_info(built.connection())) (void)create_driver(built.connection());
    return built;
}

// Keeps two stored profiles from claiming one cloud machine. If another profile in the store has
// the same machine id, the copy loses its identity; otherwise it is returned unchanged. Adding a
// second roaster from a stored one that holds a machine thus yields a profile without a machine
// id.
RoasterProfile RoasterWizard::own_cloud_identity(const RoasterProfile& carried) const
{
    const std::optional<std::string> id = machine_id_of(carried);
    if (!id) return carried;
    const ProfileListing stored = _store.list();
    const bool held = std::any_of(stored.profiles.begin(), stored.profiles.end(), [&](const RoasterProfile& p) {
        // The wizard's own instance is left out, or a profile it has already stored would count as
        // a rival and lose its machine.
        return p.id() != _instance_id && machine_id_of(p) == id;
    });
    if (!held) return carried;
    // The registration choices stay; the machine, its account and its sync marks stay with the profile that has them.
    ProfileData d = carried.data();
    d.cloud_machine_id = Json();
    d.cloud_account = Json();
    d.cloud_sync_hash = Json();
    d.cloud_sync_revision = Json();
    d.cloud_last_put_at = Json();
    return RoasterProfile::create(std::move(d));
}

// Returns true only when every step went through; any exception ends in the save status as text.
// The recreate flag is just handed on to the cloud registration.
bool RoasterWizard::save(bool recreate)
{
    try {
        RoasterProfile built = profile();
        _store.save(built);
        if (_cloud) {
            // A successful read test counts as the last connection. The profile is rebuilt with
            // that time and stored again before registration, so the store and the cloud call get
            // the same data.
            if (!_tested_at.isEmpty()) {
                ProfileData data = built.data();
                data.last_connected_at = u8(_tested_at);
                built = RoasterProfile::create(std::move(data));
            }
            _store.save(built);
            _cloud->register_machine(built, _store, recreate);
        }
        runner->cancel();
        Q_EMIT saved(built);
        return true;
    } catch (const std::exception& ex) {
        save_status->setText(_(QStringLiteral("저장 실패: ") + shown_error(ex)));
        return false;
    }
}

void RoasterWizard::accept()
{
    // After a failed save the wizard stays open, with the reason in the save status.
    if (save()) QWizard::accept();
}

void RoasterWizard::reject()
{
    // Past the list, something was chosen or typed: leaving asks as every form with edits does.
    if (currentId() > 0 && _entry) {
        // The callbacks report through this flag: it tells the prompt whether edits are still
        // unsaved, and tells the code below how to close.
        bool saved = false;
        const auto save_entry = [this, &saved] {
            saved = save();
            if (!saved) show_warning(this, _("저장되지 않은 로스터기 추가"), save_status->text());
        };
        if (!settle_unsaved_edits(this, _("저장되지 않은 로스터기 추가"),
                                  _("추가 중인 로스터기가 저장되지 않았습니다. 어떻게 할까요?"), true,
                                  {save_entry, {}, [&saved] { return !saved; }}))
            return;
        // The prompt has already saved, so the base class is called directly; the wizard's own
        // accept() would save a second time.
        if (saved) {
            QWizard::accept();
            return;
        }
    }
    runner->cancel();
    QWizard::reject();
}

// ---- prefill ----

void RoasterWizard::prefill(const RoasterProfile& profile)
{
    // A profile without a catalog id is looked up by its own id instead.
    const std::string key = profile.data().catalog_id_text().value_or(profile.id());
    const std::optional<CatalogEntry> found = catalog_entry(key);
    if (!found || !found->listed()) throw ProfileError(QStringLiteral("같은 기종의 지원 사양을 찾을 수 없습니다"));

    // Filters left set would hide the entry; the search also lists models whose texts merely contain
    // the id, so the item is picked by its entry id, not by its place in the list.
    {
        // Blocked so that resetting three widgets does not set off a search for each; run_search()
        // follows once with all of them in place.
        const QSignalBlocker b1(transport_filter), b2(remote_filter), b3(search);
        transport_filter->setCurrentIndex(0);
        remote_filter->setChecked(false);
        search->setText(qs(found->id()));
    }
    run_search();
    for (QTreeWidgetItem* item : model_items)
        if (_catalog[size_t(item->data(0, ENTRY_ROLE).toInt())].id() == found->id()) {
            // run_search() has cleared _entry, and it is set again only if this change of the
            // current item reaches select_item(). An unselectable entry leaves it empty, which the
            // check after the loop reports.
            catalog_list->setCurrentItem(item);
            break;
        }
    if (!_entry) throw ProfileError(QStringLiteral("같은 기종의 지원 사양을 찾을 수 없습니다"));

    // Starts from the catalog's defaults and takes over just the stored parameters the entry
    // declares. With a default baud of 9600, a stored {"baud": 19200, "x": 1} and only "baud"
    // declared, the result has 19200 and no "x".
    Json params = connection_defaults(*_entry);
    const Json& stored = profile.connection().params;
    if (auto decl = _entry->data().find("connection_fields"); decl != _entry->data().end() && decl->is_array())
        for (const Json& f : *decl)
            if (f.is_object() && f.contains("name") && f["name"].is_string()) {
                const std::string n = f["name"].get<std::string>();
                if (stored.is_object() && stored.contains(n)) params[n] = stored[n];
            }
    // The address of a websocket roaster is carried over even where the entry does not declare it
    // as a field.
    if (profile.connection().driver == "websocket" && stored.is_object() && stored.contains("url"))
        params["url"] = stored["url"];
    fields->load(_entry, params);
    name->setText(profile.name());
    registration->load(own_cloud_identity(profile));
    // Replaces the suggestion from load_entry(), within the limit set there: a stored 1500 under a
    // maximum of 1200 becomes 1200.
    load->setValue(int(std::min<double>(round_to_int(profile.data().max_load_g), load->maximum())));
    // Going back to the start and one page on skips the list, since the model is already picked.
    restart();
    next();
    invalidate();
}

// ---- cloud ----

void RoasterWizard::refresh_cloud_import()
{
    import_button->setVisible(_cloud && _cloud->machines_available());
}

void RoasterWizard::prefill_cloud(const RoasterProfile& imported)
{
    // Has to come first: picking the entry runs select_item(), which resets both profiles set
    // below.
    prefill(imported);
    _imported_profile = imported;
    _site_profile = imported;
    // prefill() kept only declared parameters; the imported connection is loaded with its full
    // set.
    fields->load(_entry, imported.connection().params);
    registration->load(own_cloud_identity(imported));
    invalidate();
}

void RoasterWizard::import_from_cloud()
{
    if (!_cloud || !_cloud->machines_available()) return;
    MachineImportDialog dialog(*_cloud, _store, this);
    if (dialog.exec() != QDialog::Accepted || !dialog.imported_profile) return;
    // A model without a supported entry is reported in a warning and the wizard stays open.
    try {
        prefill_cloud(*dialog.imported_profile);
    } catch (const ProfileError& e) {
        show_warning(this, QStringLiteral("로스터기를 추가할 수 없습니다"), e.message());
    }
}

} // namespace kt
