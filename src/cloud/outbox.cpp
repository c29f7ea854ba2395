#include "cloud/outbox.h"

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <QDateTime>
#include <QUuid>
#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;

namespace kt {

namespace {

std::string random_hex32() { return QUuid::createUuid().toString(QUuid::Id128).toStdString(); }

JsonLimits item_limits()
{
    JsonLimits l;
    l.max_bytes = std::size_t(32) << 20;
    l.nan_tokens = true;
    return l;
}

bool is_item_file(const fs::path& p) { return p.extension() == ".json"; }

std::vector<fs::path> list_json(const fs::path& folder)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file() && is_item_file(e.path())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

double backoff(std::int64_t attempts)
{
    return std::min(OUTBOX_BACKOFF_CAP, OUTBOX_BACKOFF_BASE * std::pow(2.0, double(std::max<std::int64_t>(0, attempts - 1))));
}

} // namespace

std::string_view outbox_status_word(OutboxStatus s)
{
    switch (s) {
    case OutboxStatus::Idle: return "idle";
    case OutboxStatus::Sent: return "sent";
    case OutboxStatus::Waiting: return "waiting";
    case OutboxStatus::NeedLogin: return "need_login";
    case OutboxStatus::FailedItem: return "failed_item";
    }
    return "idle";
}

Outbox::Outbox(fs::path folder, WallClock clock)
    : _folder(std::move(folder)), _failedFolder(_folder / "failed"), _clock(std::move(clock))
{
    if (!_clock) _clock = [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
    fs::create_directories(_failedFolder);
}

Json Outbox::normalise_item(const Json& raw, double now)
{
    Json d = Json::object();
    d["kind"] = raw.at("kind");
    d["roast_id"] = raw.at("roast_id");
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
    if (!d["attempts"].is_number_integer()) d["attempts"] = 0;
    if (!d["next_try"].is_number()) d["next_try"] = 0.0;
    if (!d["last_error"].is_string()) d["last_error"] = "";
    if (!d["error_status"].is_number_integer()) d["error_status"] = 0;
    if (!d["idempotency_key"].is_string()) d["idempotency_key"] = random_hex32();
    if (!d["refusals"].is_number_integer()) d["refusals"] = 0;
    return d;
}

Json Outbox::make_item(const std::string& kind, const std::string& roast_id) const
{
    return normalise_item(Json{{"kind", kind}, {"roast_id", roast_id}}, _clock());
}

void Outbox::write_item(const fs::path& path, const Json& item, bool sync) const
{
    AtomicWriteOptions o;
    o.sync = sync;
    write_file_atomic(path, json_dumps(item), o);
}

std::optional<Json> Outbox::read_item(const fs::path& path) const
{
    try {
        const Json raw = read_json_file(path, item_limits());
        if (!raw.is_object() || !raw.contains("kind") || !raw.contains("roast_id")) return std::nullopt;
        return normalise_item(raw, _clock());
    } catch (const UserError&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

fs::path Outbox::new_name()
{
    std::lock_guard g(_lock);
    const auto files = list_json(_folder);
    long next = 1;
    if (!files.empty()) {
        const std::string name = files.back().filename().string();
        const auto dash = name.find('-');
        try {
            next = std::stol(name.substr(0, dash)) + 1;
        } catch (...) {
            next = long(files.size()) + 1;
        }
    }
    return _folder / fmt::format("{:08d}-{}.json", next, random_hex32().substr(0, 8));
}

std::vector<std::pair<fs::path, Json>> Outbox::items()
{
    std::lock_guard g(_lock);
    std::vector<std::pair<fs::path, Json>> out;
    for (const auto& p : list_json(_folder)) {
        if (auto item = read_item(p)) {
            out.emplace_back(p, std::move(*item));
            continue;
        }
        std::error_code ec;
        fs::rename(p, _failedFolder / p.filename(), ec);
        log_message(LogLevel::WARNING, "kt.cloud.outbox", "읽을 수 없는 업로드 항목을 실패 폴더로 옮겼습니다: " + p.filename().string());
    }
    return out;
}

std::size_t Outbox::size() const
{
    std::lock_guard g(_lock);
    return list_json(_folder).size();
}

std::vector<std::pair<fs::path, Json>> Outbox::failed_with_paths()
{
    std::lock_guard g(_lock);
    std::vector<std::pair<fs::path, Json>> out;
    for (const auto& p : list_json(_failedFolder)) {
        auto item = read_item(p);
        if (!item) continue;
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

void Outbox::add_roast(const Json& record, const std::optional<fs::path>& profile_path)
{
    std::lock_guard g(_lock);
    const std::string roast_id = record.contains("roast_id") && record["roast_id"].is_string()
                                     ? record["roast_id"].get<std::string>()
                                     : json_dumps(record.value("roast_id", Json()));
    const auto pending = items();
    bool replaced = false, has_profile = false;
    for (const auto& [path, item] : pending) {
        if (!replaced && item["kind"] == "record" && item["roast_id"] == roast_id) {
            Json d = item;
            d["payload"] = record;
            d["attempts"] = 0;
            d["next_try"] = 0.0;
            d["last_error"] = "";
            d["idempotency_key"] = random_hex32();
            write_item(path, d, true);
            replaced = true;
        }
        if (item["kind"] == "profile" && item["roast_id"] == roast_id) has_profile = true;
    }
    if (!replaced) {
        Json d = make_item("record", roast_id);
        d["payload"] = record;
        write_item(new_name(), d, true);
    }
    if (profile_path && !has_profile) {
        Json d = make_item("profile", roast_id);
        d["profile_path"] = profile_path->string();
        write_item(new_name(), d, true);
    }
}

void Outbox::add_reference(const std::string& coffee, const std::string& roast_id)
{
    std::lock_guard g(_lock);
    const Json payload{{"coffee", coffee}, {"roast_id", roast_id}};
    for (const auto& [path, item] : items()) {
        if (item["kind"] == "reference" && item["payload"].is_object() && item["payload"].value("coffee", Json()) == coffee) {
            Json d = item;
            d["roast_id"] = roast_id;
            d["payload"] = payload;
            d["attempts"] = 0;
            d["next_try"] = 0.0;
            d["last_error"] = "";
            d["error_status"] = 0;
            d["error_code"] = nullptr;
            write_item(path, d, true);
            return;
        }
    }
    Json d = make_item("reference", roast_id);
    d["payload"] = payload;
    write_item(new_name(), d, true);
}

int Outbox::retry_failed()
{
    std::lock_guard g(_lock);
    int n = 0;
    for (auto& [path, item] : failed_with_paths()) {
        if (item["server_missing"] == true) continue;
        const std::string kind = item["kind"].get<std::string>();
        const bool machine = kind == "machine_put" || kind == "machine_delete";
        if (machine && item["machine_account"].is_string() && (!_machineAccount || item["machine_account"] != *_machineAccount))
            continue;
        item["attempts"] = 0;
        item["next_try"] = 0.0;
        item["conflict_retried"] = false;
        item["failed_at"] = nullptr;
        item["error_fields"] = Json::array();
        item["refusals"] = 0;
        item["first_refusal_at"] = nullptr;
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
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) continue;
        std::error_code ec;
        if (fs::remove(path, ec)) ++n;
    }
    return n;
}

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

void Outbox::move_to_failed(const fs::path& path, Json item, const QString& error)
{
    std::lock_guard g(_lock);
    const double now = _clock();
    item["last_error"] = error.toStdString();
    item["failed_at"] = now;
    write_item(_failedFolder / path.filename(), item, true);
    fs::remove(path);
    const std::string kind = item["kind"].get<std::string>();
    const std::string roast_id = item["roast_id"].get<std::string>();
    if (kind != "record" && kind != "profile") return;
    for (auto [p, other] : items()) {
        const std::string okind = other["kind"].get<std::string>();
        if (other["roast_id"] != roast_id) continue;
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
        fs::remove(p);
    }
}

OutboxStatus Outbox::process_once(CloudClient& client)
{
    const auto pending = items();
    if (pending.empty()) return OutboxStatus::Idle;
    const double now = _clock();
    const auto account = machine_account();
    std::vector<std::string> records, profiles;
    for (const auto& [p, item] : pending) {
        if (item["kind"] == "record") records.push_back(item["roast_id"]);
        if (item["kind"] == "profile") profiles.push_back(item["roast_id"]);
    }
    auto has = [](const std::vector<std::string>& v, const Json& id) { return std::find(v.begin(), v.end(), id.get<std::string>()) != v.end(); };
    const std::pair<fs::path, Json>* candidate = nullptr;
    for (const auto& entry : pending) {
        const Json& item = entry.second;
        const std::string kind = item["kind"];
        const bool machine = kind == "machine_put" || kind == "machine_delete";
        if (kind == "profile" && has(records, item["roast_id"])) continue;
        if (kind == "reference" && (has(records, item["roast_id"]) || has(profiles, item["roast_id"]))) continue;
        if (machine && client.machines_supported && !*client.machines_supported) continue;
        if (machine && account && account->empty()) continue;
        if (machine && item["machine_account"].is_string() && (!account || item["machine_account"] != *account)) continue;
        if (!machine && kind != "record" && kind != "profile" && kind != "reference") continue; // unknown kind: keep, never send
        candidate = &entry;
        break;
    }
    if (!candidate) return OutboxStatus::Waiting;
    if (candidate->second["next_try"].get<double>() > now) return OutboxStatus::Waiting;

    const fs::path path = candidate->first;
    const Json snapshot = candidate->second;
    const std::string kind = snapshot["kind"];
    const std::string roast_id = snapshot["roast_id"];
    auto unchanged = [&] {
        // Compared as text: NaN never equals itself, so a tree comparison would call an item
        // holding NaN changed and leave it in the queue for ever.
        const auto now_item = read_item(path);
        return now_item && json_dumps(*now_item) == json_dumps(snapshot);
    };
    try {
        if (kind == "record") {
            client.post_roast(snapshot["payload"], snapshot["idempotency_key"].get<std::string>());
        } else if (kind == "profile") {
            std::string text;
            bool readable = snapshot["profile_path"].is_string();
            if (readable) {
                try {
                    text = read_file(fs::path(snapshot["profile_path"].get<std::string>()), std::size_t(256) << 20);
                    readable = is_valid_utf8(text);
                } catch (const FileError&) {
                    readable = false;
                }
            }
            // An unreadable curve can never be sent; waiting on it would block the queue for ever.
            if (!readable) {
                std::lock_guard g(_lock);
                if (unchanged()) move_to_failed(path, snapshot, QStringLiteral("곡선 파일이 없습니다"));
                return OutboxStatus::FailedItem;
            }
            client.put_profile(roast_id, text);
        } else if (kind == "reference") {
            client.set_coffee_reference(snapshot["payload"].value("coffee", ""), roast_id);
        } else if (kind == "machine_put") {
            std::variant<std::monostate, std::int64_t, std::string> cond;
            if (snapshot["etag"].is_string()) cond = snapshot["etag"].get<std::string>();
            else if (snapshot["revision"].is_number_integer()) cond = snapshot["revision"].get<std::int64_t>();
            client.put_machine(roast_id, snapshot["payload"], cond);
        } else {
            try {
                client.retire_machine(roast_id);
            } catch (const CloudError& e) {
                if (e.status != 404) throw;
            }
        }
    } catch (const CloudError& e) {
        std::lock_guard g(_lock);
        if (!unchanged()) return OutboxStatus::Sent;
        Json d = snapshot;
        d["attempts"] = d["attempts"].get<std::int64_t>() + 1;
        d["last_error"] = e.text().toStdString();
        d["error_status"] = e.status;
        d["error_code"] = e.code ? Json(*e.code) : Json();
        d["error_fields"] = Json::array();
        if (e.status == 422) {
            if (e.details.is_object())
                for (const auto& [k, v] : e.details.items()) d["error_fields"].push_back(k);
        }
        d["server_missing"] = kind == "machine_put" && e.status == 412 && e.details.is_null() && !e.etag;
        const int s = e.status;
        if (s == 401) {
            write_item(path, d, false);
            return OutboxStatus::NeedLogin;
        }
        if (s != 0) {
            d["refusals"] = d["refusals"].get<std::int64_t>() + 1;
            if (!d["first_refusal_at"].is_number()) d["first_refusal_at"] = now;
            if (d["refusals"].get<std::int64_t>() >= OUTBOX_MAX_REFUSALS
                && now - d["first_refusal_at"].get<double>() >= OUTBOX_REFUSAL_SPAN_S) {
                move_to_failed(path, d, e.text());
                return OutboxStatus::FailedItem;
            }
        }
        if (s == 404 && kind == "profile") {
            d["next_try"] = now + backoff(d["attempts"].get<std::int64_t>());
            write_item(path, d, false);
            return OutboxStatus::Waiting;
        }
        if (s == 400 || s == 403 || s == 409 || s == 412 || s == 413 || s == 422
            || (s == 404 && (kind == "machine_put" || kind == "reference"))) {
            move_to_failed(path, d, e.text());
            return OutboxStatus::FailedItem;
        }
        d["next_try"] = now + backoff(d["attempts"].get<std::int64_t>());
        write_item(path, d, false);
        return OutboxStatus::Waiting;
    }
    std::lock_guard g(_lock);
    if (unchanged()) fs::remove(path);
    return OutboxStatus::Sent;
}

OutboxStatus Outbox::flush(CloudClient& client, int limit)
{
    OutboxStatus last = OutboxStatus::Idle;
    for (int i = 0; i < limit; ++i) {
        last = process_once(client);
        if (last != OutboxStatus::Sent && last != OutboxStatus::FailedItem) break;
    }
    return last;
}

} // namespace kt
