/*
 * Keeps a persistent queue of uploads, one JSON file per item, with a "failed" subfolder beside
 * the pending files. Work enters through add_roast and add_reference, which build a complete item
 * and write it under a queue name or over a matching pending item. Most queries answer from the
 * in-memory listing (_pending and the id counts), which refresh brings up to date, and open a file
 * only when its full content is needed. Failed items are read from disk on each request and go
 * back to the queue through retry_failed. Public methods nest while holding _lock, so it must be a
 * recursive mutex.
 */
#include "cloud/outbox.h"

#include "cloud/outbox_rules.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <QDateTime>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <set>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kt {

using namespace outbox_rules;

std::string_view outbox_status_word(OutboxStatus s)
{
    switch (s) {
    case OutboxStatus::Idle: return "idle";
    case OutboxStatus::Sent: return "sent";
    case OutboxStatus::Waiting: return "waiting";
    case OutboxStatus::NeedLogin: return "need_login";
    case OutboxStatus::FailedItem: return "failed_item";
    case OutboxStatus::Held: return "held";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so the compiler
    // can warn when a new status lacks a word.
    return "idle";
}

Outbox::Outbox(fs::path folder, WallClock clock)
    : _folder(folder.lexically_normal()), _clock(std::move(clock))
{
    // Without this, "data/outbox/" would have the parent "data/outbox" and the roasts folder would
    // become "data/outbox/roasts" instead of "data/roasts".
    if (!_folder.has_filename()) _folder = _folder.parent_path(); // "outbox/" names the same folder
    _failedFolder = _folder / "failed";
    _roastsFolder = _folder.parent_path() / "roasts";
    // Seconds since the epoch with a millisecond fraction, the unit failed_with_paths also uses
    // for failed_at.
    if (!_clock) _clock = [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
    // Creates the queue folder too, as the parent of "failed", and throws when that is impossible.
    fs::create_directories(_failedFolder);
    (void)clean_stale_temporaries(_folder);
    (void)clean_stale_temporaries(_failedFolder);
}

// Rebuilds an item from the known keys only, so any other key in the file is dropped and each
// absent one gets its default. A missing kind or roast_id makes at() throw; one of the wrong type
// ends in the FormatError below.
Json Outbox::normalise_item(const Json& raw, double now)
{
    Json d = Json::object();
    d["kind"] = raw.at("kind");
    d["roast_id"] = raw.at("roast_id");
    // A key present with null keeps the null; the default applies to absent keys only, which is
    // why the type checks at the end are needed as well.
    auto get = [&](const char* k, Json def) { return raw.contains(k) ? raw[k] : def; };
    d["payload"] = get("payload", nullptr);
    d["profile_path"] = get("profile_path", nullptr);
    d["idempotency_key"] = get("idempotency_key", random_hex32());
    d["created"] = get("created", now);
    d["attempts"] = get("attempts", 0);
    d["next_try"] = get("next_try", 0.0);
    d["last_error"] = get("last_error", "");
    d["revision"] = get("revision", nullptr);
    d["etag"] = get("etag", nullptr);
    d["retry_after_seen"] = get("retry_after_seen", false);
    d["conflict_retried"] = get("conflict_retried", false);
    d["error_status"] = get("error_status", 0);
    d["error_code"] = get("error_code", nullptr);
    d["server_missing"] = get("server_missing", false);
    d["machine_account"] = get("machine_account", nullptr);
    d["error_fields"] = get("error_fields", Json::array());
    d["failed_at"] = get("failed_at", nullptr);
    // Server refusals of a retried item, so that one refused for ever stops blocking the queue.
    d["refusals"] = get("refusals", 0);
    d["first_refusal_at"] = get("first_refusal_at", nullptr);
    // Wrong types from a damaged or foreign file must not reach the sender.
    if (!d["kind"].is_string() || !d["roast_id"].is_string()) throw FormatError(QStringLiteral("outbox item without kind or roast_id"));
    // Counts must be integers: 3 stays, while "3" or 3.5 becomes 0. next_try may be any number.
    // Members not checked here, such as profile_path or machine_account, keep whatever type the
    // file holds, so their users test is_string() first.
    if (!d["attempts"].is_number_integer()) d["attempts"] = 0;
    if (!d["next_try"].is_number()) d["next_try"] = 0.0;
    if (!d["last_error"].is_string()) d["last_error"] = "";
    if (!d["error_status"].is_number_integer()) d["error_status"] = 0;
    if (!d["idempotency_key"].is_string()) d["idempotency_key"] = random_hex32();
    if (!d["refusals"].is_number_integer()) d["refusals"] = 0;
    return d;
}

// Goes through normalise_item so that the defaults stand in one place: no attempts, next_try 0.0,
// a fresh idempotency key and the current time as created.
Json Outbox::make_item(const std::string& kind, const std::string& roast_id) const
{
    return normalise_item(Json{{"kind", kind}, {"roast_id", roast_id}}, _clock());
}


std::vector<std::pair<fs::path, Json>> Outbox::items()
{
    std::lock_guard g(_lock);
    // The whole queue is asked for: read, new files too, on whatever thread asks.
    list_whole(true);
    // The names are copied first, so that no iterator into _pending is held while files are read.
    // A file that cannot be read is left out of the result.
    std::vector<std::string> names;
    for (const auto& [name, entry] : _pending) names.push_back(name);
    std::vector<std::pair<fs::path, Json>> out;
    for (const auto& name : names)
        if (auto read = read_pending(_folder / name)) out.emplace_back(_folder / name, std::move(read->item));
    return out;
}

// Tells what is still queued for one roast: whether its record is, from the id counts alone, and
// the curve path of the first readable profile item that has one.
Outbox::PendingBatch Outbox::pending_batch(const std::string& roast_id)
{
    std::lock_guard g(_lock);
    refresh();
    PendingBatch out;
    out.record = _recordIds.count(roast_id) > 0;
    if (!_profileIds.count(roast_id)) return out;
    for (const auto& name : pending_names([&](const Gist& o) { return o.kind == "profile" && o.roast_id == roast_id; }))
        if (auto read = read_pending(_folder / name); read && read->item["profile_path"].is_string()) {
            out.curve = fs::path(read->item["profile_path"].get<std::string>());
            break;
        }
    return out;
}

// Works from the gists without opening the items. An entry without a gist is passed over, so with
// 5 entries of which one has none, length is 4 while size() gives 5.
OutboxGlance Outbox::glance()
{
    // The flush verifies the folder once; its glances trust the stamp.
    std::lock_guard g(_lock);
    refresh();
    OutboxGlance out;
    for (const auto& [name, entry] : _pending) {
        if (!entry.gist) continue;
        const Gist& item = *entry.gist;
        ++out.length;
        if (item.kind == "machine_put" || item.kind == "machine_delete") out.machine_items = true;
        if (item.kind == "reference") out.pins[name] = {item.coffee, item.roast_id};
    }
    return out;
}

// Counts files, not uploads: a roast with its record and its curve pending counts 2 here and 1 in
// pending_uploads.
std::size_t Outbox::size()
{
    std::lock_guard g(_lock);
    refresh();
    return _pending.size();
}

namespace {

// A record and a profile with the same roast id count as one upload; everything else counts
// singly, including a record whose id is not text. Record R1, profile R1, record R2 and one
// reference give 2 + 1 = 3.
std::size_t upload_count(const std::vector<const Json*>& items)
{
    std::set<std::string> batches;
    std::size_t others = 0;
    for (const Json* item : items) {
        const Json kind = item->value("kind", Json());
        const Json id = item->value("roast_id", Json());
        if ((kind == "record" || kind == "profile") && id.is_string()) batches.insert(id.get<std::string>());
        else ++others;
    }
    return batches.size() + others;
}

} // namespace

std::size_t Outbox::pending_uploads()
{
    // Counted from the listing as kept, whatever the queue's length: the folder's stamp is trusted here, and the
    // next flush verifies the whole folder.
    std::lock_guard g(_lock);
    // Entries the first pass has still to read count nothing: the count needs no merged names.
    refresh(false, false);
    // The same rule as upload_count, from kept counters: 7 entries, 1 unread, 4 batch items over 2
    // roasts give 2 + (7 - 1 - 4) = 4. The subtraction is unsigned, so the counters must stay in
    // step with _pending or the result wraps to a huge number.
    return _batchIds.size() + (_pending.size() - _unreadable - _batchItems);
}

std::size_t Outbox::failed_uploads()
{
    // The pointers collected below refer into this vector, so it must stay unchanged until the
    // count is done.
    const std::vector<Json> all = failed();
    std::vector<const Json*> items;
    for (const Json& item : all)
        if (item.is_object()) items.push_back(&item);
    return upload_count(items);
}

std::vector<std::pair<fs::path, Json>> Outbox::failed_with_paths()
{
    std::lock_guard g(_lock);
    std::vector<std::pair<fs::path, Json>> out;
    for (const auto& p : list_json(_failedFolder)) {
        auto item = read_item(p);
        if (!item) continue;
        // An item without a failure time gets its file's modification time, in the returned copy
        // only; the file is not rewritten. If that time cannot be read either, failed_at stays
        // null.
        if ((*item)["failed_at"].is_null()) {
            std::error_code ec;
            const auto t = fs::last_write_time(p, ec);
            if (!ec)
                (*item)["failed_at"] = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::file_clock::to_sys(t).time_since_epoch())
                                                  .count())
                                       / 1000.0;
        }
        out.emplace_back(p, std::move(*item));
    }
    return out;
}

std::vector<Json> Outbox::failed()
{
    std::vector<Json> out;
    for (auto& [p, item] : failed_with_paths()) out.push_back(std::move(item));
    return out;
}

// Can be repeated with the same hand-over after a failure: its flags record which half is already
// queued, and only the rest is written. With unsynced given, each path written is handed back to
// the caller.
void Outbox::add_roast(const Json& record, const std::optional<fs::path>& profile_path, RoastHandover* handover,
                       std::vector<fs::path>* unsynced)
{
    std::lock_guard g(_lock);
    // Items need a text id, so any other value is taken as its JSON text: the number 42 becomes
    // "42".
    const std::string roast_id = record.contains("roast_id") && record["roast_id"].is_string()
                                     ? record["roast_id"].get<std::string>()
                                     : json_dumps(record.value("roast_id", Json()));
    // Stored in the hand-over before anything is written, so that a repeated call sends the record
    // under the same key.
    if (handover && handover->idempotency_key.empty()) handover->idempotency_key = random_hex32();
    const std::string key = handover ? handover->idempotency_key : random_hex32();
    const bool want_record = !handover || !handover->record_queued;
    const bool want_curve = profile_path && (!handover || !handover->curve_queued);
    // A hand-over trusts the folder's stamp, which every own write keeps: listing the folder again would make a
    // batch's end wait on the length of the queue.
    refresh(!unsynced, false);
    const auto write = [&](const fs::path& path, const Json& item) {
        write_item(path, item, !unsynced);
        if (unsynced) unsynced->push_back(path);
    };
    // The listing counts records and curves by roast id: only a batch queued already is looked for among the items.
    const auto holds = [&](const std::map<std::string, int>& ids) { return ids.count(roast_id) > 0; };
    const bool has_profile = holds(_profileIds);
    // Starts true when the record is already handed over, which skips both the replacement and the
    // new item.
    bool replaced = !want_record;
    if (!replaced && holds(_recordIds)) {
        // Only the record replaced is read, to keep its other fields.
        const auto names = pending_names([&](const Gist& o) { return o.kind == "record" && o.roast_id == roast_id; });
        std::optional<Read> found;
        if (!names.empty()) found = read_pending(_folder / names.front());
        if (found) {
            const std::string& name = names.front();
            Json d = std::move(found->item);
            d["payload"] = record;
            d["attempts"] = 0;
            d["next_try"] = 0.0;
            d["last_error"] = "";
            // The key changes with the payload, so that holds_record_key finds the replaced item
            // by the hand-over's key.
            d["idempotency_key"] = key;
            write(_folder / name, d);
            replaced = true;
        }
    }
    // The folder was just listed under the lock and write_item keeps the listing: no second listing per item.
    if (!replaced) {
        Json d = make_item("record", roast_id);
        d["payload"] = record;
        d["idempotency_key"] = key;
        write(next_name(), d);
    }
    // Set only after the write has returned: an exception leaves it false and the next call tries
    // the record again.
    if (handover) handover->record_queued = true;
    // A curve already queued for this roast is left as it is, unlike the record, which is
    // replaced.
    if (want_curve && !has_profile) {
        Json d = make_item("profile", roast_id);
        d["profile_path"] = profile_path->string();
        write(next_name(), d);
    }
    if (handover && profile_path) handover->curve_queued = true;
}


// Searches the pending items by gist first and reads the failed folder only when none matches.
bool Outbox::holds_record_key(const std::string& key)
{
    std::lock_guard g(_lock);
    refresh();
    if (!pending_names([&](const Gist& o) { return o.kind == "record" && o.key == key; }).empty()) return true;
    const auto carries = [&](const Json& item) {
        return item.is_object() && item.value("kind", Json()) == "record" && item.value("idempotency_key", Json()) == key;
    };
    for (const Json& item : failed())
        if (carries(item)) return true;
    return false;
}

// With curve_only, a queued or failed record alone does not count; a profile item is required.
bool Outbox::holds_batch(const std::string& roast_id, bool curve_only)
{
    std::lock_guard g(_lock);
    refresh();
    if (_profileIds.count(roast_id) || (!curve_only && _recordIds.count(roast_id))) return true;
    for (const Json& item : failed())
        if (item.value("roast_id", Json()) == roast_id && (!curve_only || item.value("kind", Json()) == "profile")) return true;
    return false;
}

// Keeps one pending reference per coffee: pinning a coffee to R1 and then to R2 rewrites the same
// file, which then names R2. Failed references are not searched, and a match that cannot be read
// leads to a new item.
fs::path Outbox::add_reference(const std::string& coffee, const std::string& roast_id)
{
    std::lock_guard g(_lock);
    const Json payload{{"coffee", coffee}, {"roast_id", roast_id}};
    refresh();
    for (const auto& name : pending_names([&](const Gist& o) { return o.kind == "reference" && o.coffee == coffee; })) {
        const fs::path path = _folder / name;
        if (auto read = read_pending(path)) {
            Json d = std::move(read->item);
            d["roast_id"] = roast_id;
            d["payload"] = payload;
            d["attempts"] = 0;
            d["next_try"] = 0.0;
            d["last_error"] = "";
            d["error_status"] = 0;
            d["error_code"] = nullptr;
            write_item(path, d, true);
            return path;
        }
    }
    Json d = make_item("reference", roast_id);
    d["payload"] = payload;
    const fs::path path = new_name();
    write_item(path, d, true);
    return path;
}

int Outbox::retry_failed()
{
    std::lock_guard g(_lock);
    int n = 0;
    for (auto& [path, item] : failed_with_paths()) {
        if (item["server_missing"] == true) continue;
        const std::string kind = item["kind"].get<std::string>();
        const bool machine = kind == "machine_put" || kind == "machine_delete";
        // A machine change stays in the failed folder unless the account it was made under is the
        // current one; with no account set, it stays too. An item that names no account is
        // retried.
        if (machine && item["machine_account"].is_string() && (!_machineAccount || item["machine_account"] != *_machineAccount))
            continue;
        item["attempts"] = 0;
        item["next_try"] = 0.0;
        item["conflict_retried"] = false;
        item["failed_at"] = nullptr;
        item["error_fields"] = Json::array();
        item["refusals"] = 0;
        item["first_refusal_at"] = nullptr;
        // The new file is written before the old one is removed, so an interruption between the
        // two leaves the item in both folders rather than in neither.
        write_item(new_name(), item, true);
        fs::remove(path);
        ++n;
    }
    return n;
}

int Outbox::delete_failed(const std::vector<fs::path>& paths)
{
    std::lock_guard g(_lock);
    int n = 0;
    for (const auto& [path, item] : failed_with_paths()) {
        // Only files found in the failed folder now can be removed, and paths are compared as
        // spelled, so callers should pass them as failed_with_paths returned them. A file that
        // cannot be removed is not counted.
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) continue;
        std::error_code ec;
        if (fs::remove(path, ec)) ++n;
    }
    return n;
}

// The account is what retry_failed compares machine items with; an empty optional holds back those
// that name an account.
void Outbox::set_machine_account(std::optional<std::string> account)
{
    std::lock_guard g(_lock);
    _machineAccount = std::move(account);
}

std::optional<std::string> Outbox::machine_account() const
{
    std::lock_guard g(_lock);
    return _machineAccount;
}

// Both paths are resolved first, so a link or ".." leading out of the roasts folder is judged by
// its real target. A relative path is refused, as is any path that cannot be resolved.
bool Outbox::inside_roasts(const fs::path& curve) const
{
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(_roastsFolder, ec);
    if (ec) return false;
    const fs::path real = fs::weakly_canonical(curve, ec);
    if (ec || !curve.is_absolute()) return false;
    const fs::path rel = real.lexically_relative(root);
    // Compares whole path components, not text prefixes: against "/d/roasts", "/d/roasts2/a" gives
    // "../roasts2/a" and is refused, "/d/roasts/x/a" gives "x/a" and passes. The folder itself
    // gives "." and is refused.
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}
} // namespace kt
