/*
 * Works through the queue: chooses an item, sends it, and decides from the answer whether it is
 * done, retried or failed. flush repeats process_once, which chooses under _lock, sends without
 * it, then locks again and drops the item only if its file is unchanged. Errors go to
 * record_failure, which rewrites the item for a later try or gives it to move_to_failed. Pending
 * records go before their profiles, and both before the references for the same roast_id.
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

namespace {

// Doubles per attempt up to the cap: attempts 0 and 1 give the base, 2 gives twice the base, 3
// four times.
double backoff(std::int64_t attempts)
{
    return std::min(OUTBOX_BACKOFF_CAP, OUTBOX_BACKOFF_BASE * std::pow(2.0, double(std::max<std::int64_t>(0, attempts - 1))));
}

// Takes either an object keyed by field or an array of entries with a loc path; other shapes give
// an empty array. The path ["body","sensors",0] is joined to body.sensors.0 and listed as
// sensors.0.
Json error_fields_of(const Json& details)
{
    Json out = Json::array();
    auto add = [&](std::string name) {
        if (name.rfind("body.", 0) == 0) name = name.substr(5);
        if (!name.empty()) out.push_back(name);
    };
    if (details.is_object()) {
        for (const auto& [k, v] : details.items()) add(k);
    } else if (details.is_array()) {
        for (const auto& d : details) {
            if (!d.is_object() || !d.contains("loc") || !d["loc"].is_array()) continue;
            std::string joined;
            for (const auto& part : d["loc"]) {
                const std::string text = part.is_string() ? part.get<std::string>() : part.dump();
                if (text.empty()) continue;
                if (!joined.empty()) joined += '.';
                joined += text;
            }
            add(joined);
        }
    }
    return out;
}


// Whether the server's copy of a record (from a 412 answer) equals ours: every member we send is
// there with the same value (96 and 96.0 alike); members only the server keeps do not count.
bool server_holds(const Json& server, const Json& ours)
{
    // An empty payload is refused, since it would otherwise match any server object.
    if (!server.is_object() || !ours.is_object() || ours.empty()) return false;
    for (const auto& [k, v] : ours.items()) {
        const auto it = server.find(k);
        if (it == server.end() || *it != v) return false;
    }
    return true;
}

} // namespace

// Finds the earliest next_try strictly after the given time: with after 100 and tries at 90, 130
// and 120 it returns 120. Unread items are skipped, and so are those stopped by a 401, because
// time alone does not free them. Empty means no such time.
std::optional<double> Outbox::next_retry(double after, bool without_machine_items)
{
    std::lock_guard g(_lock);
    refresh();
    std::optional<double> out;
    for (const auto& [name, entry] : _pending) {
        if (!entry.gist) continue;
        const Gist& item = *entry.gist;
        if (item.error_status == 401) continue;
        if (without_machine_items && (item.kind == "machine_put" || item.kind == "machine_delete")) continue;
        const double t = item.next_try;
        if (t > after && (!out || t < *out)) out = t;
    }
    return out;
}

// Failing an item takes its dependants along: a record its profile and references, a profile its
// references. Otherwise process_once, which holds them back only while the item ahead is pending,
// would send them without it.
void Outbox::move_to_failed(const fs::path& path, Json item, const QString& error)
{
    std::lock_guard g(_lock);
    const double now = _clock();
    item["last_error"] = error.toStdString();
    item["failed_at"] = now;
    // The failed copy is written before the pending one is dropped, so an interruption leaves the
    // item in both places, not in neither.
    write_item(_failedFolder / path.filename(), item, true);
    drop_pending(path);
    const std::string kind = item["kind"].get<std::string>();
    const std::string roast_id = item["roast_id"].get<std::string>();
    if (kind != "record" && kind != "profile") return;
    // Only the items of this batch that follow it are read; the rest of the queue is not looked at.
    const bool record = kind == "record";
    const auto followers = pending_names([&](const Gist& o) {
        return o.roast_id == roast_id && ((record && o.kind == "profile") || o.kind == "reference");
    });
    for (const auto& name : followers) {
        const fs::path p = _folder / name;
        auto read = read_pending(p);
        if (!read) continue;
        Json other = std::move(read->item);
        const std::string okind = other["kind"].get<std::string>();
        QString text;
        if (kind == "record" && okind == "profile")
            text = format_named(QStringLiteral("기록 실패로 보류: {error}"), {{"error", error}});
        else if (okind == "reference")
            text = format_named(QStringLiteral("기준 배치 전송 실패: {error}"), {{"error", error}});
        else
            continue;
        other["last_error"] = text.toStdString();
        other["failed_at"] = now;
        write_item(_failedFolder / p.filename(), other, true);
        drop_pending(p);
    }
}

// Sends at most one item. Idle means an empty queue; Waiting a retry time, an unreadable item or
// an order to keep; Held that what remains is kept back by account, service or unknown kind.
OutboxStatus Outbox::process_once(CloudClient& client)
{
    fs::path path;
    Json snapshot;
    std::string raw;
    double now = 0.0;
    {
        std::lock_guard g(_lock);
        refresh();
        if (_pending.empty()) return OutboxStatus::Idle;
        now = _clock();
        const auto account = _machineAccount;
        auto has = [](const std::map<std::string, int>& ids, const std::string& id) { return ids.count(id) > 0; };
        // An item the first pass has not read yet is read now, by the worker, before anything behind it goes.
        // Items no step has read yet are read here, by the worker, before any is chosen.
        if (_unloaded > 0) {
            std::vector<std::string> unread;
            for (const auto& [name, entry] : _pending)
                if (entry.unloaded) unread.push_back(name);
            for (const auto& name : unread) read_unloaded(name);
            if (_pending.empty()) return OutboxStatus::Idle;
        }
        std::string candidate;
        bool waits_on_order = false; // held back only behind another pending item, not by account or service
        for (const auto& [name, entry] : _pending) {
            // An item that cannot be read now may be anything: nothing behind it goes first.
            if (!entry.gist) return OutboxStatus::Waiting;
            const Gist& item = *entry.gist;
            const std::string& kind = item.kind;
            const bool machine = kind == "machine_put" || kind == "machine_delete";
            // continue, not return: only the dependent item is passed over, and items of other
            // batches may go ahead of it.
            if (kind == "profile" && has(_recordIds, item.roast_id)) { waits_on_order = true; continue; }
            if (kind == "reference" && (has(_recordIds, item.roast_id) || has(_profileIds, item.roast_id))) { waits_on_order = true; continue; }
            // An unset machines_supported does not hold the item back; only a known false does.
            if (machine && client.machines_supported && !*client.machines_supported) continue;
            // An empty account stops machine items altogether. With no account set, only items
            // that name none may go; an item that names one needs an exact match.
            if (machine && account && account->empty()) continue;
            if (machine && item.account && (!account || *item.account != *account)) continue;
            if (!machine && kind != "record" && kind != "profile" && kind != "reference") continue; // unknown kind: keep, never send
            // Returning here makes the delay of the first item free to go hold the whole queue,
            // which keeps the order.
            if (item.next_try > now) return OutboxStatus::Waiting;
            candidate = name;
            break;
        }
        if (candidate.empty()) return waits_on_order ? OutboxStatus::Waiting : OutboxStatus::Held;
        path = _folder / candidate;
        // The one item sent is read whole; the listing keeps only its gist.
        auto read = read_pending(path);
        if (!read) {
            _stamp.reset(); // the next listing reads it again, or moves it aside
            return OutboxStatus::Waiting;
        }
        snapshot = std::move(read->item);
        raw = std::move(read->raw);
    }

    const std::string kind = snapshot["kind"];
    const std::string roast_id = snapshot["roast_id"];
    if (kind == "machine_put") return send_machine_put(client, path, snapshot, raw, now);
    // For curves that no retry could send: no attempts are counted, and an item replaced meanwhile
    // is left alone.
    auto fail_for_good = [&](const QString& text) {
        std::lock_guard g(_lock);
        if (unchanged(path, raw)) move_to_failed(path, snapshot, text);
        return OutboxStatus::FailedItem;
    };
    try {
        if (kind == "record") {
            try {
                client.post_roast(snapshot["payload"], snapshot["idempotency_key"].get<std::string>());
            } catch (const CloudError& e) {
                // The server already has this very record (an answer lost after it was stored):
                // sent, so its curve goes on.
                if (e.status != 412 || !server_holds(e.details, snapshot["payload"])) throw;
                log_message(LogLevel::INFO, "kt.cloud.outbox", "서버에 같은 기록이 있어 보낸 것으로 칩니다: " + roast_id);
            }
        } else if (kind == "profile") {
            std::string text;
            bool readable = snapshot["profile_path"].is_string();
            if (readable) {
                const fs::path curve(snapshot["profile_path"].get<std::string>());
                // Only the program's own roast logs leave the computer, whatever a queue file names.
                if (!inside_roasts(curve)) return fail_for_good(QStringLiteral("곡선 파일이 roasts 폴더 밖에 있어 보내지 않습니다"));
                try {
                    text = read_file(curve, std::size_t(256) << 20);
                    readable = is_valid_utf8(text);
                } catch (const FileError&) {
                    readable = false;
                }
            }
            // An unreadable curve can never be sent; waiting on it would block the queue for ever.
            if (!readable) return fail_for_good(QStringLiteral("곡선 파일이 없습니다"));
            client.put_profile(roast_id, text);
        } else if (kind == "reference") {
            const Json& payload = snapshot["payload"];
            // value() throws on anything but an object, hence the check. A missing coffee becomes
            // an empty string, and a coffee that is not a string is sent as its JSON text.
            const Json coffee = payload.is_object() ? payload.value("coffee", Json("")) : Json("");
            client.set_coffee_reference(coffee.is_string() ? coffee.get<std::string>() : coffee.dump(), roast_id);
        } else {
            // Only machine_delete reaches this branch. A 404 means the machine is already gone, so
            // the delete counts as done.
            try {
                client.retire_machine(roast_id);
            } catch (const CloudError& e) {
                if (e.status != 404) throw;
            }
        }
    } catch (const CloudError& e) {
        return record_failure(path, snapshot, raw, snapshot, e, now);
    }
    std::lock_guard g(_lock);
    if (unchanged(path, raw)) drop_pending(path);
    return OutboxStatus::Sent;
}

// Does nothing if a record for this roast_id is pending or failed, or if no source is set. The new
// record is queued under a later name than the curve but goes first, since process_once passes
// over a profile whose record is pending.
void Outbox::requeue_lost_record(const Json& curve)
{
    const std::string roast_id = curve["roast_id"].get<std::string>();
    if (!_recordSource || !curve["profile_path"].is_string() || _recordIds.count(roast_id)) return;
    for (const Json& item : failed())
        if (item.value("kind", Json()) == "record" && item.value("roast_id", Json()) == roast_id) return;
    std::optional<Json> record;
    try {
        record = _recordSource(fs::path(curve["profile_path"].get<std::string>()));
    } catch (const std::exception& e) {
        log_message(LogLevel::WARNING, "kt.cloud.outbox", "곡선의 기록을 다시 만들지 못했습니다: " + roast_id, e.what());
    }
    // A record rebuilt under another roast_id would not help this curve, so it is dropped.
    if (!record || record->value("roast_id", Json()) != roast_id) return;
    Json d = make_item("record", roast_id);
    d["payload"] = std::move(*record);
    write_item(new_name(), d, true);
    log_message(LogLevel::WARNING, "kt.cloud.outbox", "서버에도 대기열에도 기록이 없어 곡선의 로그로 기록을 다시 보냅니다: " + roast_id);
}

// d is the item to store, which for a machine put may hold a merged payload. now is the time the
// item was chosen, so the retry delay counts from then, not from the answer.
OutboxStatus Outbox::record_failure(const fs::path& path, const Json& snapshot, const std::string& raw, Json d,
                                    const CloudError& e, double now)
{
    std::lock_guard g(_lock);
    // This failure does not concern a replaced item; Sent lets flush go on to the new one.
    if (!unchanged(path, raw)) return OutboxStatus::Sent;
    const std::string kind = snapshot["kind"];
    d["attempts"] = d["attempts"].get<std::int64_t>() + 1;
    d["last_error"] = e.text().toStdString();
    d["error_status"] = e.status;
    d["error_code"] = e.code ? Json(redact(*e.code)) : Json();
    d["error_fields"] = Json::array();
    if (e.status == 422) {
        for (const Json& field : error_fields_of(e.details)) d["error_fields"].push_back(redact(field.get<std::string>()));
        if (kind == "machine_put") {
            std::string fields;
            for (const auto& f : d["error_fields"]) fields += (fields.empty() ? "" : ", ") + f.get<std::string>();
            log_message(LogLevel::WARNING, "kt.cloud.outbox",
                        "클라우드 기기 형식 오류 (HTTP 422): " + e.text().toStdString() + " · 필드=" + fields);
        }
    }
    // A 412 with no details and no etag is read as the server holding no copy. machine_status and
    // machine_missing report this flag.
    d["server_missing"] = kind == "machine_put" && e.status == 412 && e.details.is_null() && !e.etag;
    // Every rewrite below is synced: a power cut must leave the item as it was or as rewritten, never empty.
    const int s = e.status;
    // The item stays pending without counting a refusal, and its error_status of 401 makes
    // next_retry pass over it.
    if (s == 401) {
        write_item(path, d, true);
        return OutboxStatus::NeedLogin;
    }
    if (s != 0) {
        // No-connection failures never count: only the server's own refusals.
        d["refusals"] = d["refusals"].get<std::int64_t>() + 1;
        if (!d["first_refusal_at"].is_number()) d["first_refusal_at"] = now;
        // Both limits must be reached, so a quick burst of refusals does not fail an item, nor
        // does age with few of them.
        if (d["refusals"].get<std::int64_t>() >= OUTBOX_MAX_REFUSALS
            && now - d["first_refusal_at"].get<double>() >= OUTBOX_REFUSAL_SPAN_S) {
            move_to_failed(path, d, e.text());
            return OutboxStatus::FailedItem;
        }
    }
    const std::int64_t attempts = d["attempts"].get<std::int64_t>();
    // A 404 here can mean the server lacks the record, so the curve waits instead of failing.
    // Rebuilding the record is tried only on the item's first counted refusal, and the limits
    // above end the waiting.
    if (s == 404 && kind == "profile") {
        if (d["refusals"] == 1) requeue_lost_record(d);
        d["next_try"] = now + backoff(attempts);
        write_item(path, d, true);
        return OutboxStatus::Waiting;
    }
    // Sending the same content again would be expected to get the same answer, so these fail at
    // once.
    if (s == 400 || s == 403 || s == 409 || s == 412 || s == 413 || s == 422
        || (s == 404 && (kind == "machine_put" || kind == "reference"))) {
        move_to_failed(path, d, e.text());
        return OutboxStatus::FailedItem;
    }
    double delay = backoff(attempts);
    if (s == 503 && kind == "machine_put") {
        if (e.retry_after) d["retry_after_seen"] = true;
        const bool seen = d["retry_after_seen"] == true;
        // Without retry_after, attempt 3 gives exponent 2 and a delay of 4. Once a retry_after has
        // been seen the exponent lags by one, so attempt 3 gives 2, and a retry_after of 5 raises
        // that to 5. The cap limits the result in each case.
        const std::int64_t exponent = std::clamp<std::int64_t>(seen ? attempts - 2 : attempts - 1, 0, 9);
        delay = std::min(OUTBOX_BACKOFF_CAP,
                         std::max(e.retry_after.value_or(0.0), std::min(OUTBOX_BACKOFF_CAP, std::pow(2.0, double(exponent)))));
    }
    d["next_try"] = now + delay;
    write_item(path, d, true);
    return OutboxStatus::Waiting;
}

OutboxStatus Outbox::flush(CloudClient& client, int limit)
{
    // Once per flush the queue is checked against the whole folder, whatever its stamp says.
    verify();
    // Sent and FailedItem let the next item go, so the loop continues; after other results another
    // try at once would gain nothing. A limit of zero gives Idle.
    OutboxStatus last = OutboxStatus::Idle;
    for (int i = 0; i < limit; ++i) {
        last = process_once(client);
        if (last != OutboxStatus::Sent && last != OutboxStatus::FailedItem) break;
    }
    return last;
}
} // namespace kt
