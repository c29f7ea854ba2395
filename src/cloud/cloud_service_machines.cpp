// The cloud service's machine registry (list, two-way sync with the roaster store, registration,
// retirement, connection stamps) and its two downloads with the account cache as fallback.
#include "cloud/cloud_service.h"

#include "cloud/machine_status.h"
#include "cloud/machines.h"
#include "core/case_fold.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "core/utc_time.h"
#include "logfile/alogfmt.h"
#include "logfile/ktlog.h"
#include "logfile/roast_log.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "catalog/site_settings.h"

#include <algorithm>
#include <set>

namespace kt {

namespace {

const char* MACHINES_LOGGER = "kt.cloud";

QString tr_source(const char* text) { return QString::fromUtf8(text); }

// Zero stands for "no revision known": a record that is no object, or whose revision is absent or
// not an integer, gives 0, so {"revision": 7} gives 7 and {"revision": "7"} gives 0.
// register_machine turns a 0 into an upload without a revision condition.
std::int64_t revision_of(const Json& record)
{
    if (!record.is_object()) return 0;
    const auto it = record.find("revision");
    return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Machine items keep their machine id under roast_id. The failed list is filtered through this
// test, because without it another item's roast id would be taken for a machine id.
bool machine_item(const Json& item) { return item["kind"] == "machine_put" || item["kind"] == "machine_delete"; }

// A roast log text as downloaded or cached: byte-order mark removed, the bounded native reader.
RoastLogPtr parse_log_text(LogReader& reader, std::string text, QString& error)
{
    // rfind with position 0 compares the start of the text only, so a long log is not searched and
    // the same bytes further in stay untouched.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    try {
        return std::make_shared<const RoastLog>(reader.read_text(text));
    } catch (const UserError& e) {
        error = e.message();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // Null is the sign of failure. The error text can still be empty when the exception had none,
    // so do_cloud_profile puts a general wording in its place.
    return nullptr;
}

// The record is the body whose hash the profile stored at its last upload, plus the server's own
// fields. A server that changed or added anything makes it an import as before.
bool holds_upload(const Json& record, const Json& sync_hash)
{
    // Without a stored hash nothing proves that the record is our own upload, so the caller goes
    // on to import it.
    if (!sync_hash.is_string()) return false;
    Json body = record;
    // The hash was taken over the body as register_machine queued it, so the server's own fields
    // must go before the two can be equal. The work is done on a copy; the record itself is still
    // imported or compared later.
    for (const std::string_view field : SERVER_FIELDS) body.erase(std::string(field));
    try {
        return machine_body_hash(body) == sync_hash.get<std::string>();
    } catch (const std::exception&) {
        return false;
    }
}

// The record carries no device address: the local one is kept on a re-import.
void keep_local_address(Json& params, const RoasterProfile& local, const std::string& driver)
{
    // An address is only carried over between equal drivers, since the parameters of another
    // driver describe a different kind of connection.
    const Json& mine = local.connection().params;
    if (!mine.is_object() || local.connection().driver != driver) return;
    // Blank means absent or an empty string. A value of another type, such as a numeric port,
    // counts as filled in and is left as the server sent it.
    auto blank = [&](const char* key) {
        return !params.contains(key) || (params[key].is_string() && params[key].get<std::string>().empty());
    };
    for (const char* key : {"host", "port", "url"}) {
        if (!mine.contains(key) || !mine[key].is_string() || mine[key].get<std::string>().empty()) continue;
        if (std::string(key) == "url") {
            // An unshared WebSocket address imports without a host: "ws://:80/path".
            const std::string url = params.value("url", std::string());
            if (url.find("://:") == std::string::npos) continue;
        } else if (!blank(key)) {
            continue;
        }
        params[key] = mine[key];
    }
}

} // namespace

void CloudService::connect_machine_signals()
{
    // A queued connection copies its arguments into an event, for which Qt has to know their
    // types. The registration therefore comes before the connections below.
    qRegisterMetaType<kt::MachineListPtr>("kt::MachineListPtr");
    qRegisterMetaType<kt::CoffeeProfilesPtr>("kt::CoffeeProfilesPtr");
    qRegisterMetaType<kt::RoastLogPtr>("kt::RoastLogPtr");
    connect(this, &CloudService::_machinesFromWorker, this, [this](kt::MachineListPtr r) { receive_machines(r); },
            Qt::QueuedConnection);
    connect(this, &CloudService::_coffeeFromWorker, this, &CloudService::coffeeProfilesReady, Qt::QueuedConnection);
    connect(this, &CloudService::_cloudProfileFromWorker, this, &CloudService::cloudProfileReady, Qt::QueuedConnection);
}

// Trimming and case folding make the same e-mail typed differently one account. Profiles store
// this form in cloud_account, so it must be compared with that field in this form too; it is empty
// while no e-mail is set.
std::string CloudService::account() const { return full_case_fold(_email.trimmed()).toStdString(); }

void CloudService::refresh_machines() { queue({"machines"}); }

void CloudService::clear_machines()
{
    // An unset value, unlike false, means that the server has not answered. machines_available()
    // is false from here on, so sync_machines and register_machine do nothing until
    // receive_machines takes the next list.
    _machinesSupported.reset();
    _machines.clear();
    _machineStatuses.clear();
    Q_EMIT machinesChanged(nullptr);
    Q_EMIT machineProfilesChanged();
}

// ---- worker: the machine list ----

void CloudService::do_machine_list()
{
    // This path emits nothing, so the main thread keeps what it has; emptying the list is left to
    // clear_machines.
    if (!_client->logged_in()) return;
    Json list;
    try {
        list = _client->list_machines(true);
    } catch (const CloudError& e) {
        // A failed request ends here without a result, so the last list received stays in use.
        // Only a 401 asks the user to log in again; the other failures show as a plain error.
        set_status_w(e.status == 401 ? QStringLiteral("need_login") : QStringLiteral("error"), e.text());
        return;
    }
    auto result = std::make_shared<MachineList>();
    // The list carries its account because it reaches the main thread later: receive_machines
    // drops it if another account has logged in by then.
    result->account = _outbox->machine_account().value_or(std::string());
    result->supported = _client->machines_supported;
    std::set<std::string> retired;
    for (const Json& record : list) {
        // One malformed record costs only itself and an error status; the others still go through.
        // The code after this, here and in sync_machines, reads machine_id as a string from the
        // kept records without another check.
        if (!is_valid_machine_record(record)) {
            set_status_w(QStringLiteral("error"), QStringLiteral("클라우드 기기 항목 형식이 잘못됐습니다"));
            continue;
        }
        if (record.value("retired", false) == true) retired.insert(record["machine_id"].get<std::string>());
        result->machines.push_back(record);
    }
    // Statuses are wanted for more than the server's list: a machine whose upload is still queued
    // or has failed may not be on it yet. An id can come from several of these sources, and the
    // loop below works out its status once.
    std::vector<std::string> ids;
    for (const Json& r : result->machines) ids.push_back(r["machine_id"].get<std::string>());
    for (const auto& [p, item] : _outbox->machine_items()) ids.push_back(item["roast_id"].get<std::string>());
    for (const auto& item : _outbox->failed())
        if (machine_item(item) && item["roast_id"].is_string()) ids.push_back(item["roast_id"].get<std::string>());
    const auto uploads = _outbox->machine_results();
    for (const std::string& id : ids) {
        if (result->statuses.count(id)) continue;
        QString status = _outbox->machine_status(id);
        // Only a status of "registered" is refined, so a waiting or failed upload stays visible.
        // Retirement goes before a dropped address: a machine with both marks shows as retired.
        if (status == tr_source(MACHINE_REGISTERED)) {
            const auto up = uploads->find(id);
            if (retired.count(id)) status = tr_source(MACHINE_RETIRED);
            else if (up != uploads->end() && up->second.is_object() && up->second.value("dropped", false) == true)
                status = tr_source(MACHINE_ADDRESS_DROPPED);
        }
        result->statuses[id] = status;
    }
    // From here the result is shared as a pointer to const, so nothing may change it after this
    // signal: the main thread reads the same object.
    Q_EMIT _machinesFromWorker(result, QPrivateSignal());
    do_notifications();
}

// ---- main thread: receiving, binding, sync ----

void CloudService::receive_machines(const MachineListPtr& result)
{
    // Between the worker's request and this call the user may have logged out or changed accounts.
    // Such a late list must not be synced into the present account's profiles.
    if (!result || !logged_in() || result->account != account()) return;
    _machinesSupported = result->supported;
    _machines = result->machines;
    _machineStatuses = result->statuses;
    // The sync runs before the signal because its uploads set the status of their machines to
    // waiting. Listeners that read machine_statuses() then see those marks and not the older ones
    // just copied in.
    sync_machines();
    Q_EMIT machinesChanged(result);
}

void CloudService::bind_machine_store(ProfileStore& store)
{
    // Only the address is kept, so the store must stay alive for as long as this service may sync
    // or look up names.
    _machineStore = &store;
    bool stamped = false;
    try {
        const std::string acc = account();
        for (const RoasterProfile& p : store.list().profiles) {
            if (acc.empty()) break; // nobody to stamp them with yet
            // A profile with a machine id but no account gets the present one. Left unstamped, it
            // would pass read_local in sync_machines under whichever account logs in next, and be
            // synced there.
            if (!machine_id_of(p) || !p.data().cloud_account.is_null()) continue;
            ProfileData d = p.data();
            d.cloud_account = acc;
            store.save(RoasterProfile::create(std::move(d)));
            stamped = true;
        }
    } catch (const UserError& e) {
        Q_EMIT statusChanged(QStringLiteral("error"), format_named(QStringLiteral("기기 동기화 실패: {error}"), {{"error", e.message()}}));
    }
    sync_machines();
    if (stamped) Q_EMIT machineProfilesChanged();
}

void CloudService::sync_machines()
{
    // register_machine emits machinesChanged in the middle of the sync, and a slot could call back
    // into it. The flag turns that nested call away while the outer one still holds pointers into
    // its list of profiles.
    if (!_machineStore || !machines_available() || _syncing) return;
    _syncing = true;
    ProfileStore& store = *_machineStore;
    bool changed = false;
    auto announce = [this](const QString& error) {
        Q_EMIT statusChanged(QStringLiteral("error"), format_named(QStringLiteral("기기 동기화 실패: {error}"), {{"error", error}}));
    };
    try {
        const std::string acc = account();
        // Profiles without an account belong to whoever is logged in; those stamped with another
        // account stay out of the whole sync.
        auto read_local = [&] {
            std::vector<RoasterProfile> out;
            for (RoasterProfile& p : store.list().profiles)
                if (p.data().cloud_account.is_null() || p.data().cloud_account == acc) out.push_back(std::move(p));
            return out;
        };
        std::vector<RoasterProfile> locals = read_local();
        // The pointer leads into locals, so it lasts only until the vector grows. The import below
        // appends only when no local profile was found, that is, when no such pointer is in use.
        auto local_of = [&](const std::string& id) -> RoasterProfile* {
            for (RoasterProfile& p : locals)
                if (machine_id_of(p) == id) return &p;
            return nullptr;
        };
        // Machines whose upload is queued or has failed are left out of both directions, so that a
        // server record does not overwrite a local change that has not arrived yet.
        std::set<std::string> pending, failed;
        for (const auto& [path, item] : _outbox->machine_items())
            if (item["machine_account"].is_null() || item["machine_account"] == acc)
                pending.insert(item["roast_id"].get<std::string>());
        for (const Json& item : _outbox->failed())
            if (machine_item(item) && item["roast_id"].is_string()) failed.insert(item["roast_id"].get<std::string>());
        std::vector<RoasterProfile> defaults;
        for (RoasterProfile& p : builtin_presets())
            if (p.listed()) defaults.push_back(std::move(p));
        const auto uploads = _outbox->machine_results();

        // 2. Server to local.
        for (const Json& record : _machines) {
            const std::string id = record["machine_id"].get<std::string>();
            if (record.value("retired", false) == true || pending.count(id) || failed.count(id)) continue;
            const std::int64_t revision = revision_of(record);
            const auto up = uploads->find(id);
            const std::int64_t uploaded = up != uploads->end() ? revision_of(up->second) : 0;
            // The list was made before our latest upload was answered. With an upload at revision
            // 6 and a list still showing 5, an import would put the older settings back.
            if (uploaded > revision) continue;
            RoasterProfile* local = local_of(id);
            // A local profile with cloud registration turned off is not overwritten by the
            // server's record.
            if (local && !local->data().cloud_registered) continue;
            // A hash that is absent or differs means that the profile was edited since its last
            // sync. The local edit wins and is uploaded, even if the server's record has changed
            // too.
            if (local && (local->data().cloud_sync_hash.is_null() || local->data().cloud_sync_hash != machine_sync_hash(*local))) {
                register_machine(*local, store);
                // Marking it pending keeps step 4 from registering the same machine a second time
                // in this pass.
                pending.insert(id);
                changed = true;
                continue;
            }
            if (local && local->data().cloud_sync_revision == revision) continue;
            // The list answers our own upload, of this run or of one that closed before the list
            // came: the local copy is what the server holds.
            if (local && (uploaded == revision || holds_upload(record, local->data().cloud_sync_hash))) {
                // Only the revision moves, say from 4 to 5. The next list at 5 then stops at the
                // equality check above, without comparing hashes or importing.
                ProfileData d = local->data();
                d.cloud_sync_revision = revision;
                *local = RoasterProfile::create(std::move(d));
                store.save(*local);
                changed = true;
                continue;
            }
            // Each record has its own try block, so one that cannot be imported is announced and
            // the rest are still synced.
            try {
                RoasterProfile imported = import_machine(record);
                ProfileData d = imported.data();
                const std::optional<std::string> catalog = d.catalog_id_text();
                const Json source = d.extra_fields.value("builtin_source_id", Json());
                const bool keeps_source =
                    source.is_string() && std::any_of(defaults.begin(), defaults.end(), [&](const RoasterProfile& def) {
                        return def.id() == source.get<std::string>() && def.data().catalog_id_text() == catalog;
                    });
                // The link to a preset is kept only if a listed preset has that id and the same
                // catalog id. Step 3 reads the link to decide whether a preset already has its
                // counterpart.
                if (!keeps_source) d.extra_fields.erase("builtin_source_id");
                if (local) {
                    d.id = local->id();
                } else {
                    // A new machine normally gets an id of its own. It takes a preset's id instead
                    // if the catalog ids agree, the name or the tvl_settings id matches, and the
                    // store holds nothing under that id; step 3 then finds the preset matched and
                    // does not adopt it again.
                    d.id = "cloud-" + id;
                    const Json tvl_id = record.contains("tvl_settings") && record["tvl_settings"].is_object()
                                            ? record["tvl_settings"].value("id", Json())
                                            : Json();
                    for (const RoasterProfile& def : defaults) {
                        if (def.data().catalog_id_text() != catalog) continue;
                        if (def.name() != d.name && Json(def.id()) != tvl_id) continue;
                        if (store.get(def.id())) continue;
                        d.id = def.id();
                        d.extra_fields["builtin_source_id"] = def.id();
                        break;
                    }
                }
                if (local) {
                    keep_local_address(d.connection.params, *local, d.connection.driver);
                    // An earlier connection test holds only for the settings it was made with, so
                    // its marks survive only if recipe and sensor offsets are unchanged. The
                    // address has to be restored first, because the fingerprint is taken from the
                    // connection as it will be stored.
                    const bool same_recipe = recipe_fingerprint(d.connection) == local->fingerprint()
                                             && json_equivalent(d.sensor_offsets, local->data().sensor_offsets);
                    if (same_recipe) {
                        d.connection_tested_at = local->data().connection_tested_at;
                        d.connection_tested_fingerprint = local->data().connection_tested_fingerprint;
                        d.verified = local->data().verified;
                    }
                    // This stamp is kept even when the recipe changed: machine_connected reads it
                    // to hold uploads to one a day.
                    d.cloud_last_put_at = local->data().cloud_last_put_at;
                }
                d.cloud_import_pending = false;
                d.cloud_account = acc;
                d.cloud_sync_revision = revision;
                // Kept addresses change the site overrides the profile must agree with.
                if (d.field_defaults.is_object() && !d.field_defaults.empty())
                    d.field_overrides = override_values(d.field_defaults, connection_dict(d.connection), d.sampling_interval);
                // The hash is computed from a finished profile, so the profile is built once
                // without it and again with it. Without the stored hash the next sync would take
                // the import for a local edit and upload it.
                RoasterProfile fresh = RoasterProfile::create(d);
                ProfileData hashed = fresh.data();
                hashed.cloud_sync_hash = machine_sync_hash(fresh);
                fresh = RoasterProfile::create(std::move(hashed));
                store.save(fresh);
                // A setting that is not an array is replaced by an empty one, and an id already on
                // the dashboard is not added twice.
                Json ids = _settings.get("dashboard_roasters", Json::array());
                if (!ids.is_array()) ids = Json::array();
                if (std::find(ids.begin(), ids.end(), Json(fresh.id())) == ids.end()) {
                    ids.push_back(fresh.id());
                    _settings.set("dashboard_roasters", ids);
                }
                if (local) *local = fresh;
                else locals.push_back(fresh);
                changed = true;
            } catch (const UserError& e) {
                announce(e.message());
            } catch (const std::exception& e) {
                announce(QString::fromUtf8(e.what()));
            }
        }

        // 3. Built-in presets without a local counterpart are adopted for this account.
        locals = read_local();
        for (const RoasterProfile& def : defaults) {
            // A preset counts as present under its own id, or through a profile linked to it with
            // the same catalog id. A linked profile whose catalog id has changed no longer stands
            // for it.
            const bool matched = std::any_of(locals.begin(), locals.end(), [&](const RoasterProfile& p) {
                const Json source = p.data().extra_fields.value("builtin_source_id", Json());
                return p.id() == def.id()
                       || (source == def.id() && p.data().catalog_id_text() == def.data().catalog_id_text());
            });
            if (matched) continue;
            ProfileData d = def.data();
            // The preset's id can be taken by a profile that read_local left out, such as one of
            // another account. The adopted copy then gets an id made from its machine id, so that
            // the other profile is not overwritten.
            if (store.get(def.id())) d.id = "cloud-" + ensure_machine_id(d);
            d.extra_fields["builtin_source_id"] = def.id();
            d.cloud_share_connection = true;
            // The adopted preset exists in memory only. It reaches the store when step 4 registers
            // it, so a preset without cloud registration is not saved here.
            locals.push_back(RoasterProfile::create(std::move(d)));
        }

        // 4. Local to server.
        std::set<std::string> listed, retired;
        for (const Json& r : _machines) {
            listed.insert(r["machine_id"].get<std::string>());
            if (r.value("retired", false) == true) retired.insert(r["machine_id"].get<std::string>());
        }
        for (RoasterProfile& p : locals) {
            if (!p.data().cloud_registered) continue;
            const auto id = machine_id_of(p);
            if (id && (pending.count(*id) || failed.count(*id))) continue;
            const bool has_hash = !p.data().cloud_sync_hash.is_null();
            // An id with a hash means that the machine was uploaded before. If the server no
            // longer lists it or has retired it, the sync does not bring it back; that takes a
            // call of register_machine with recreate.
            if (id && has_hash && (!listed.count(*id) || retired.count(*id))) continue;
            // Uploaded are profiles that have no id, have no hash, or were edited since the hash
            // was stored. An unchanged profile costs no request.
            if (!id || !has_hash || p.data().cloud_sync_hash != machine_sync_hash(p)) {
                register_machine(p, store);
                changed = true;
            }
        }
    } catch (const UserError& e) {
        announce(e.message());
    } catch (const std::exception& e) {
        announce(QString::fromUtf8(e.what()));
    }
    // The handlers above fall through to this line, so a failed sync clears the flag too. Left
    // set, it would turn away every later sync.
    _syncing = false;
    if (changed) Q_EMIT machineProfilesChanged();
}

// ---- main thread: registration, retirement, connection stamps, names ----

void CloudService::register_machine(RoasterProfile& profile, ProfileStore& store, bool recreate)
{
    // This reference leads into profile, so it must not be read after profile takes the saved copy
    // below.
    const ProfileData& current = profile.data();
    if (!current.cloud_registered) {
        if (const auto id = machine_id_of(profile)) {
            // Turning registration off withdraws the queued upload and asks for a fresh list. It
            // does not retire the machine on the server; retire_machine does that.
            _outbox->cancel_machine(*id);
            queue({"machines"});
        }
        return;
    }
    const std::string acc = account();
    // Nothing is stamped or saved on this path. The profile still lacks a matching hash, so the
    // sync after the next machine list can pick it up.
    if (!machines_available()) return;
    if (current.cloud_account.is_string() && current.cloud_account.get<std::string>() != acc) return;
    const Json body = machine_body(profile);
    ProfileData d = current;
    const std::string id = ensure_machine_id(d);
    const bool missing = _outbox->machine_missing(id);
    if (missing && !recreate) return;
    d.cloud_last_put_at = utc_text(_deps.clock->wall()).toStdString();
    d.cloud_account = acc.empty() ? Json() : Json(acc);
    // The hash comes from the very body queued below. That lets holds_upload recognise the
    // server's copy later, even after a restart.
    d.cloud_sync_hash = machine_body_hash(body);
    RoasterProfile saved = RoasterProfile::create(std::move(d));
    // The save comes before the queueing: if it throws, no upload goes out under a machine id that
    // the store does not know.
    store.save(saved);
    profile = saved;
    // The revision the server last showed us; the client sends its kept entity tag in its place
    // when it has one (read on the worker, where the tags live).
    Outbox::IfMatch if_match;
    // A machine being created again has no revision on the server to match, so the condition stays
    // empty.
    if (!(recreate && missing)) {
        std::int64_t revision = 0;
        for (const Json& r : _machines)
            if (r["machine_id"] == id) revision = revision_of(r);
        const auto uploads = _outbox->machine_results();
        // The higher of the two revisions counts, since the list can be older than our last
        // upload: a list at 4 and an upload answered with 6 give 6. If neither is known, the
        // revision stays 0 and no condition is sent.
        if (const auto up = uploads->find(id); up != uploads->end()) revision = std::max(revision, revision_of(up->second));
        if (revision > 0) if_match = revision;
    }
    _machineStatuses[id] = tr_source(MACHINE_WAITING);
    Q_EMIT machinesChanged(nullptr);
    _outbox->add_machine(id, body, if_match, acc.empty() ? std::nullopt : std::optional<std::string>(acc));
    queue({"flush"});
    Q_EMIT _countsLater(QPrivateSignal());
}

void CloudService::retire_machine(const std::string& machine_id)
{
    const std::string acc = account();
    // The machine id is enough here: no local profile is looked up or changed.
    _outbox->retire_machine(machine_id, acc.empty() ? std::nullopt : std::optional<std::string>(acc));
    queue({"flush"});
    Q_EMIT _countsLater(QPrivateSignal());
}

// The store's copy and the caller's object are stamped separately. What is saved and uploaded is
// the stored copy, so differences in the caller's object do not reach the disk or the server just
// because a connection succeeded.
void CloudService::machine_connected(RoasterProfile& profile, ProfileStore& store)
{
    std::optional<RoasterProfile> stored;
    try {
        stored = store.get(profile.id());
    } catch (const UserError& e) {
        log_message(LogLevel::WARNING, MACHINES_LOGGER, "연결 기록을 남길 프로필을 읽지 못했습니다", e.message().toStdString());
        return;
    }
    if (!stored) return;
    const std::string stamp = utc_text(_deps.clock->wall()).toStdString();
    const Json last_put = stored->data().cloud_last_put_at;
    ProfileData sd = stored->data();
    sd.last_connected_at = stamp;
    RoasterProfile copy = RoasterProfile::create(std::move(sd));
    store.save(copy);
    ProfileData gd = profile.data();
    gd.last_connected_at = stamp;
    // The first ten characters are the date in the form yyyy-mm-dd. The stamp is written by every
    // upload of the profile, so an edit uploaded earlier that day also makes the upload here
    // unnecessary.
    const bool same_day = last_put.is_string() && last_put.get<std::string>().substr(0, 10) == stamp.substr(0, 10);
    if (!same_day) {
        try {
            register_machine(copy, store);
        } catch (const ProfileError& e) {
            // The connection itself succeeded, so the caller's profile keeps its connection stamp
            // although the upload was refused.
            profile = RoasterProfile::create(std::move(gd));
            Q_EMIT statusChanged(QStringLiteral("error"), e.message());
            return;
        }
        // register_machine may have given the stored copy a machine id and a new upload time. The
        // caller's object takes both, or a later save of it would lose them.
        gd.cloud_machine_id = copy.data().cloud_machine_id;
        gd.cloud_last_put_at = copy.data().cloud_last_put_at;
    }
    profile = RoasterProfile::create(std::move(gd));
}

std::map<std::string, QString> CloudService::machine_names() const
{
    std::map<std::string, QString> out;
    if (!_machineStore) return out;
    try {
        for (const RoasterProfile& p : _machineStore->list().profiles)
            if (const auto id = machine_id_of(p)) out.emplace(*id, p.name());
    } catch (const UserError&) {
    }
    return out;
}

QString CloudService::machine_name(const std::string& machine_id) const
{
    // Each call reads the store's whole list; for many ids, take machine_names() once.
    const auto names = machine_names();
    const auto it = names.find(machine_id);
    return it == names.end() ? QString() : it->second;
}

// ---- downloads ----

void CloudService::request_coffee_profiles(const QString& coffee_code, qint64 request_id)
{
    Task t{"coffee_profiles", coffee_code, QString()};
    // The number comes back unchanged with the answer, so the asker can tell its own reply from
    // that of an earlier request.
    t.n = request_id;
    queue(std::move(t));
}

void CloudService::request_cloud_profile(const QString& roast_id, const QString& uploaded_at, qint64 request_id)
{
    Task t{"cloud_profile", roast_id, uploaded_at};
    t.n = request_id;
    queue(std::move(t));
}

bool CloudService::run_download_task(const Task& task)
{
    if (task.word == "coffee_profiles") do_coffee_profiles(task.a, task.n);
    else if (task.word == "cloud_profile") do_cloud_profile(task.a, task.b, task.n);
    else return false;
    return true;
}

void CloudService::do_coffee_profiles(const QString& code, qint64 request_id)
{
    // Every path below ends in one answer, so a request is not left open when the cache or the
    // server fails.
    auto answer = [&](CoffeeProfilesPtr list, bool from_cache, const QString& message) {
        Q_EMIT _coffeeFromWorker(code, request_id, std::move(list), from_cache, message, QPrivateSignal());
    };
    std::optional<CoffeeProfiles> cached;
    try {
        cached = _cache->read_list(code);
    } catch (const std::exception& e) {
        log_message(LogLevel::WARNING, MACHINES_LOGGER, "저장된 생두 목록을 읽지 못했습니다", e.what());
    }
    CoffeeProfilesPtr cached_ptr = cached ? std::make_shared<const CoffeeProfiles>(*cached) : nullptr;
    if (!_client->logged_in()) {
        answer(cached_ptr, bool(cached_ptr),
               cached_ptr ? QString() : QStringLiteral("클라우드 로그인 후 생두 목록을 받을 수 있습니다."));
        return;
    }
    std::optional<CoffeeProfiles> list;
    try {
        list = _client->coffee_profiles(code.toStdString(), 30);
    } catch (const CloudError& e) {
        // The cached list stands in only for failures worth retrying, such as a lost connection. A
        // definite refusal is reported as it is, because an old list would hide it.
        if (e.retryable() && cached_ptr) {
            set_status_w(QStringLiteral("error"), e.text());
            answer(cached_ptr, true, QStringLiteral("오프라인 · 저장된 기준"));
        } else {
            answer(nullptr, false, e.text());
        }
        return;
    }
    CoffeeProfiles out;
    if (list) out = std::move(*list);
    else out.coffee_code = code; // no roasts: an empty list, no label, no reference
    if (out.coffee_code.isEmpty()) out.coffee_code = code;
    try {
        _cache->write_list(out);
    } catch (const std::exception& e) {
        log_message(LogLevel::WARNING, MACHINES_LOGGER, "생두 목록을 저장하지 못했습니다", e.what());
    }
    answer(std::make_shared<const CoffeeProfiles>(std::move(out)), false, QString());
}

void CloudService::do_cloud_profile(const QString& roast_id, const QString& uploaded_at, qint64 request_id)
{
    auto answer = [&](RoastLogPtr log, bool from_cache, const QString& message) {
        Q_EMIT _cloudProfileFromWorker(request_id, roast_id, std::move(log), from_cache, message, QPrivateSignal());
    };
    // An unreadable cached copy is deleted, so that the next request does not stumble over it
    // again.
    auto forget = [&] {
        try {
            _cache->delete_profile(roast_id);
        } catch (const std::exception& e) {
            log_message(LogLevel::WARNING, MACHINES_LOGGER, "저장된 기준 파일을 지우지 못했습니다", e.what());
        }
    };
    std::optional<QString> cached;
    try {
        cached = _cache->read_profile(roast_id, uploaded_at);
    } catch (const std::exception& e) {
        log_message(LogLevel::WARNING, MACHINES_LOGGER, "저장된 기준 파일을 읽지 못했습니다", e.what());
    }
    bool online = false;
    {
        std::lock_guard g(_mutex);
        // Before the worker has published a status it counts as online, so the first request tries
        // the server and does not settle for the cache.
        online = _workerStatus ? *_workerStatus == QLatin1String("online") : true;
    }
    const bool token = _client->logged_in();
    // Logged out or offline, the cached copy is the only source: it is handed over marked as such,
    // or the request ends with an error.
    if (cached && (!token || !online)) {
        QString error;
        if (RoastLogPtr log = parse_log_text(_logReader, cached->toStdString(), error)) {
            answer(log, true, QStringLiteral("오프라인 · 저장된 기준"));
        } else {
            forget();
            answer(nullptr, false,
                   format_named(QStringLiteral("저장된 기준 파일을 읽을 수 없습니다 · {error}"),
                                {{"error", error.isEmpty() ? QStringLiteral("형식 오류") : error}}));
        }
        return;
    }
    if (!token) {
        answer(nullptr, false, QStringLiteral("클라우드에 로그인해야 합니다."));
        return;
    }
    if (cached) {
        QString error;
        if (RoastLogPtr log = parse_log_text(_logReader, cached->toStdString(), error)) {
            // While online, a copy cached for this roast and upload time spares the download. It
            // is reported like a fresh one, without the offline note.
            answer(log, false, QString());
            return;
        }
        forget();
    }
    std::string text;
    try {
        text = _client->get_profile(roast_id.toStdString());
    } catch (const CloudProfileContentError& e) {
        answer(nullptr, false, format_named(QStringLiteral("기준 파일을 읽을 수 없습니다 · {error}"), {{"error", e.text()}}));
        return;
    } catch (const CloudError& e) {
        answer(nullptr, false, e.text());
        return;
    }
    QString error;
    RoastLogPtr log = parse_log_text(_logReader, text, error);
    if (!log) {
        forget();
        answer(nullptr, false,
               format_named(QStringLiteral("기준 파일을 읽을 수 없습니다 · {error}"),
                            {{"error", error.isEmpty() ? QStringLiteral("형식 오류") : error}}));
        return;
    }
    try {
        // Only text that has been parsed is cached, so a broken download is not stored. If the
        // write fails, the log is still delivered and the next request downloads it again.
        _cache->write_profile(roast_id, uploaded_at, QString::fromStdString(text));
    } catch (const std::exception& e) {
        log_message(LogLevel::WARNING, MACHINES_LOGGER, "기준 파일을 저장하지 못했습니다", e.what());
    }
    answer(log, false, QString());
}

} // namespace kt
