/*
 * Queues, sends and repairs machine registrations, each a JSON item in the pending or the failed
 * folder. add_machine, cancel_machine and retire_machine change what is pending; send_machine_put
 * carries a put to the server and hands a failure to record_failure. repair_machine_requests and
 * stamp_machine_account rewrite stored items, while machine_status and machine_missing report from
 * them. Queue state is guarded by _lock, which has to allow re-locking by the same thread, since
 * these methods call one another while holding it.
 */
#include "cloud/outbox.h"

#include "cloud/machines.h"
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

namespace {

// A weak tag of digits (W/"123") becomes the digits alone, as the client's If-Match rule sends it.
std::optional<std::string> strong_digits(const Json& etag)
{
    if (!etag.is_string()) return std::nullopt;
    const std::string& t = etag.get_ref<const std::string&>();
    // The shortest match is W/"1", five characters. For W/"123", seven characters, substr(3, 3)
    // drops the three-character prefix and the closing quote and leaves 123.
    if (t.size() < 5 || t.rfind("W/\"", 0) != 0 || t.back() != '"') return std::nullopt;
    const std::string digits = t.substr(3, t.size() - 4);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return digits;
}


} // namespace

std::vector<std::pair<fs::path, Json>> Outbox::machine_items()
{
    std::lock_guard g(_lock);
    refresh();
    std::vector<std::pair<fs::path, Json>> out;
    for (const auto& name : pending_names([](const Gist& o) { return o.kind == "machine_put" || o.kind == "machine_delete"; }))
        if (auto read = read_pending(_folder / name)) out.emplace_back(_folder / name, std::move(read->item));
    return out;
}


// The network calls run without _lock, so the file may be replaced meanwhile; raw lets the end
// detect that. snapshot stays as queued, while item takes the merged payload and new condition.
OutboxStatus Outbox::send_machine_put(CloudClient& client, const fs::path& path, Json snapshot, const std::string& raw,
                                      double now)
{
    const std::string id = snapshot["roast_id"];
    Json item = snapshot;
    // The etag wins over the revision, and with neither the condition stays default-constructed.
    // The item is read through a const reference, so both keys must exist, null when unset.
    auto condition = [](const Json& d) {
        IfMatch cond;
        if (d["etag"].is_string()) cond = d["etag"].get<std::string>();
        else if (d["revision"].is_number_integer()) cond = d["revision"].get<std::int64_t>();
        return cond;
    };
    Json stored;
    try {
        try {
            stored = client.put_machine(id, item["payload"], condition(item));
        } catch (const CloudError& e) {
            // One merge per item until the flag is reset: record_failure stores the flag with the
            // item, so a 412 on a later try is not merged again.
            if (e.status != 412 || item["conflict_retried"] == true) throw;
            Json current = e.details;
            // A 412 with an etag but no details needs the current copy fetched before merging. If
            // that fetch answers 404, the original 412 is thrown instead of the 404.
            if (current.is_null() && e.etag) {
                try {
                    current = client.get_machine(id);
                } catch (const CloudError& fetch) {
                    if (fetch.status == 404) throw e;
                    throw;
                }
            }
            if (!current.is_object() || !current.contains("revision") || !current["revision"].is_number_integer()) throw;
            item["payload"] = merge_machine(current, item["payload"]);
            item["revision"] = current["revision"];
            // The retry uses the client's stored tag first, then the one from the 412. With
            // neither, the etag becomes null and the condition falls back to the revision set
            // above.
            const auto kept = client.machine_etags.find(id);
            if (kept != client.machine_etags.end()) item["etag"] = kept->second;
            else item["etag"] = e.etag ? Json(*e.etag) : Json();
            item["conflict_retried"] = true;
            stored = client.put_machine(id, item["payload"], condition(item));
        }
    } catch (const CloudError& e) {
        return record_failure(path, snapshot, raw, item, e, now);
    }
    std::lock_guard g(_lock);
    // If the item was replaced during the request, the result is not published and the newer file
    // stays queued. Sent is returned either way, so flush can go on to it.
    if (unchanged(path, raw)) {
        // Copied and swapped, not edited in place, because callers of machine_results may still
        // hold the old map.
        auto fresh = std::make_shared<MachineResults>(*_machineResults);
        (*fresh)[id] = stored;
        _machineResults = std::move(fresh);
        drop_pending(path);
    }
    return OutboxStatus::Sent;
}

// With keep_missing, failures marked server_missing survive, so machine_missing still reports
// them. A file that cannot be removed is skipped without an error.
void Outbox::delete_failed_machine(const std::string& machine_id, bool keep_missing)
{
    std::lock_guard g(_lock);
    for (const auto& [path, item] : failed_with_paths()) {
        if (!is_machine_kind(item) || item["roast_id"] != machine_id) continue;
        if (keep_missing && item["server_missing"] == true) continue;
        std::error_code ec;
        fs::remove(path, ec);
    }
}

void Outbox::add_machine(const std::string& machine_id, const Json& body, const IfMatch& if_match,
                         const std::optional<std::string>& account)
{
    std::lock_guard g(_lock);
    delete_failed_machine(machine_id, false);
    Json d = make_item("machine_put", machine_id);
    d["payload"] = body;
    if (const auto* rev = std::get_if<std::int64_t>(&if_match)) d["revision"] = *rev;
    if (const auto* tag = std::get_if<std::string>(&if_match)) d["etag"] = *tag;
    // A null account marks an item not yet tied to one; stamp_machine_account can fill it in
    // later.
    d["machine_account"] = account ? Json(*account) : Json();
    // A put already pending is overwritten under its own name, so it keeps its place in the queue.
    // A pending delete is not matched, and the put then gets a new name.
    for (const auto& [path, item] : machine_items()) {
        if (item["kind"] == "machine_put" && item["roast_id"] == machine_id) {
            write_item(path, d, true);
            return;
        }
    }
    write_item(new_name(), d, true);
}

// Only pending puts are dropped; a pending delete for the machine stays queued.
void Outbox::cancel_machine(const std::string& machine_id)
{
    std::lock_guard g(_lock);
    delete_failed_machine(machine_id, true);
    refresh();
    for (const auto& name : pending_names([&](const Gist& o) { return o.kind == "machine_put" && o.roast_id == machine_id; }))
        drop_pending(_folder / name);
}

// Earlier puts and deletes for the machine are dropped before the one delete is queued, so no
// stale put is sent and deletes do not pile up.
void Outbox::retire_machine(const std::string& machine_id, const std::optional<std::string>& account)
{
    std::lock_guard g(_lock);
    delete_failed_machine(machine_id, false);
    refresh();
    for (const auto& name : pending_names([&](const Gist& o) {
             return (o.kind == "machine_put" || o.kind == "machine_delete") && o.roast_id == machine_id;
         }))
        drop_pending(_folder / name);
    Json d = make_item("machine_delete", machine_id);
    d["machine_account"] = account ? Json(*account) : Json();
    write_item(new_name(), d, true);
}

// Returns how many items were corrected in place, requeued or removed; without an account it does
// nothing.
int Outbox::repair_machine_requests()
{
    std::lock_guard g(_lock);
    if (!_machineAccount || _machineAccount->empty()) return 0;
    const auto account = _machineAccount;
    std::vector<std::string> pending_ids;
    const auto pending = machine_items();
    for (const auto& [p, item] : pending)
        if (is_machine_kind(item) && account_is(item, account)) pending_ids.push_back(item["roast_id"]);

    struct Fixes {
        bool sensors = false, controls = false, condition = false;
    };
    auto fixes_of = [](const Json& item) {
        Fixes f;
        const Json& payload = item["payload"];
        if (payload.contains("sensors") && payload["sensors"].is_array()) {
            const Json& s = payload["sensors"];
            // HEAT, AIR and DRUM_SPEED are dropped only from a list that also has BT: ["BT","AIR"]
            // becomes ["BT"], while ["AIR"] alone is left.
            const bool bt = std::find(s.begin(), s.end(), Json("BT")) != s.end();
            if (bt)
                for (const char* x : {"HEAT", "AIR", "DRUM_SPEED"})
                    if (std::find(s.begin(), s.end(), Json(x)) != s.end()) f.sensors = true;
        }
        if (payload.contains("controls") && payload["controls"].is_object())
            for (const auto& [k, v] : payload["controls"].items())
                if (v == "unavailable") f.controls = true;
        f.condition = strong_digits(item["etag"]).has_value();
        return f;
    };
    auto apply = [](Json& item, const Fixes& f) {
        Json& payload = item["payload"];
        if (f.sensors) {
            Json kept = Json::array();
            for (const auto& x : payload["sensors"])
                if (x != "HEAT" && x != "AIR" && x != "DRUM_SPEED") kept.push_back(x);
            payload["sensors"] = kept;
        }
        if (f.controls)
            for (auto& [k, v] : payload["controls"].items())
                if (v == "unavailable") v = nullptr;
        if (f.condition) item["etag"] = *strong_digits(item["etag"]);
    };
    auto eligible = [&](const Json& item) {
        return item["kind"] == "machine_put" && account_is(item, account) && item["payload"].is_object()
               && !item["payload"].empty();
    };
    int n = 0;
    for (auto [path, item] : pending) {
        if (!eligible(item)) continue;
        const Fixes f = fixes_of(item);
        if (!f.sensors && !f.controls && !f.condition) continue;
        apply(item, f);
        write_item(path, item, true);
        ++n;
    }
    for (auto [path, item] : failed_with_paths()) {
        if (!eligible(item)) continue;
        const Fixes f = fixes_of(item);
        const std::int64_t status = item["error_status"].get<std::int64_t>();
        // A 422 calls for a payload correction and a 400 for a condition correction. A 422 item
        // that would only change its etag stays failed.
        if (!(((f.sensors || f.controls) && status == 422) || (f.condition && status == 400))) continue;
        apply(item, f);
        const std::string id = item["roast_id"];
        // If the machine already has a pending item, requeueing this one under a new name would
        // send it after that item, so it is only removed. Adding the id below treats further
        // failed items the same way.
        if (std::find(pending_ids.begin(), pending_ids.end(), id) == pending_ids.end()) {
            // Counters and the refusal window restart, or record_failure would count the old
            // refusals against the corrected item.
            item["attempts"] = 0;
            item["next_try"] = 0.0;
            item["last_error"] = "";
            item["error_status"] = 0;
            item["error_code"] = nullptr;
            item["error_fields"] = Json::array();
            item["failed_at"] = nullptr;
            item["conflict_retried"] = false;
            item["refusals"] = 0;
            item["first_refusal_at"] = nullptr;
            // Written before the old file is removed, so an interruption leaves two copies, not
            // none.
            write_item(new_name(), item, true);
            pending_ids.push_back(id);
        }
        fs::remove(path);
        ++n;
    }
    return n;
}

// Ties items queued without an account to this one; process_once could otherwise send them under
// whichever account is set. Items that already name an account are not changed.
void Outbox::stamp_machine_account(const std::string& account)
{
    std::lock_guard g(_lock);
    for (auto [path, item] : machine_items())
        if (item["machine_account"].is_null()) {
            item["machine_account"] = account;
            write_item(path, item, true);
        }
    for (auto [path, item] : failed_with_paths())
        if (is_machine_kind(item) && item["machine_account"].is_null()) {
            item["machine_account"] = account;
            write_item(path, item, true);
        }
}

// Pending items are checked before failures, so a machine waiting to be resent does not show its
// old error. The last text means only that nothing is pending or failed.
QString Outbox::machine_status(const std::string& machine_id)
{
    std::lock_guard g(_lock);
    for (const auto& [p, item] : machine_items())
        if (item["roast_id"] == machine_id) return QStringLiteral("대기 중");
    for (const auto& [p, item] : failed_with_paths()) {
        if (!is_machine_kind(item) || item["roast_id"] != machine_id) continue;
        if (item["server_missing"] == true) return QStringLiteral("서버에서 삭제됨 · 다시 등록하려면 확인하세요.");
        const auto status = item["error_status"].get<std::int64_t>();
        if (status == 403) return QStringLiteral("이 계정은 장비를 등록할 권한이 없습니다");
        if (status == 413) return QStringLiteral("오류 · 현장 맞춤 설정(site_overrides)을 줄여서 다시 저장하세요.");
        if (status == 412 && item["conflict_retried"] == true)
            return QStringLiteral("오류 · 동시 수정이 반복됐습니다. 내용을 확인하고 다시 저장하세요.");
        const std::string last = item["last_error"].get<std::string>();
        if (item["error_code"] == "name_taken" || last.find("name_taken") != std::string::npos) return QStringLiteral("이름 충돌");
        return format_named(QStringLiteral("오류 · {error}"), {{"error", QString::fromStdString(last)}});
    }
    return QStringLiteral("등록됨");
}

bool Outbox::machine_missing(const std::string& machine_id)
{
    std::lock_guard g(_lock);
    for (const auto& [p, item] : failed_with_paths())
        if (is_machine_kind(item) && item["roast_id"] == machine_id && item["server_missing"] == true) return true;
    return false;
}

std::shared_ptr<const Outbox::MachineResults> Outbox::machine_results() const
{
    std::lock_guard g(_lock);
    return _machineResults;
}
} // namespace kt
