#include "cloud/outbox.h"

#include "cloud/machines.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <QDateTime>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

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
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::error_code tec;
        if (e.is_regular_file(tec) && is_item_file(e.path())) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<fs::path> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(folder / n);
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
    case OutboxStatus::Held: return "held";
    }
    return "idle";
}

Outbox::Outbox(fs::path folder, WallClock clock)
    : _folder(folder.lexically_normal()), _clock(std::move(clock))
{
    if (!_folder.has_filename()) _folder = _folder.parent_path(); // "outbox/" names the same folder
    _failedFolder = _folder / "failed";
    _roastsFolder = _folder.parent_path() / "roasts";
    if (!_clock) _clock = [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
    fs::create_directories(_failedFolder);
    (void)clean_stale_temporaries(_folder);
    (void)clean_stale_temporaries(_failedFolder);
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

void Outbox::write_item(const fs::path& path, const Json& item, bool sync)
{
    std::lock_guard g(_lock);
    AtomicWriteOptions o;
    o.sync = sync;
    const bool pending = path.parent_path() == _folder;
    const auto before = pending ? folder_stamp() : std::nullopt;
    std::string raw = json_dumps(item);
    write_file_atomic(path, raw, o);
    if (!pending) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        _stamp.reset();
        return;
    }
    set_entry(path.filename().string(), Entry{std::uint64_t(st.st_ino), std::move(raw), std::make_shared<const Json>(item)});
    // Our own change moves the folder's stamp; take the new one only when nobody else changed the
    // folder since it was last matched, else the next use lists it again.
    _stamp = before && _stamp && *before == *_stamp ? folder_stamp() : std::nullopt;
}

void Outbox::drop_pending(const fs::path& path)
{
    std::lock_guard g(_lock);
    const auto before = folder_stamp();
    fs::remove(path);
    erase_entry(path.filename().string());
    _stamp = before && _stamp && *before == *_stamp ? folder_stamp() : std::nullopt;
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

bool Outbox::unchanged(const fs::path& path, const std::string& raw) const
{
    // Compared as bytes: every write of an item is whole, so equal bytes are the same item (and
    // NaN, which never equals itself in a tree, compares as its token).
    try {
        return read_file(path, item_limits().max_bytes) == raw;
    } catch (const FileError&) {
        return false;
    }
}

std::optional<Outbox::FolderStamp> Outbox::folder_stamp() const
{
    struct stat st {};
    if (::stat(_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderStamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino),
                       std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

void Outbox::set_entry(const std::string& name, Entry entry)
{
    erase_entry(name);
    if (!entry.item) ++_unreadable;
    if (entry.item) {
        const Json& item = *entry.item;
        const bool record = item["kind"] == "record", profile = item["kind"] == "profile";
        if (record) ++_recordIds[item["roast_id"].get<std::string>()];
        if (profile) ++_profileIds[item["roast_id"].get<std::string>()];
        if (record || profile) {
            ++_batchIds[item["roast_id"].get<std::string>()];
            ++_batchItems;
        }
    }
    _pending[name] = std::move(entry);
}

void Outbox::erase_entry(const std::string& name)
{
    const auto it = _pending.find(name);
    if (it == _pending.end()) return;
    if (!it->second.item) --_unreadable;
    if (it->second.item) {
        const Json& item = *it->second.item;
        auto drop = [&](std::map<std::string, int>& ids) {
            const auto id = ids.find(item["roast_id"].get<std::string>());
            if (id != ids.end() && --id->second <= 0) ids.erase(id);
        };
        if (item["kind"] == "record") drop(_recordIds);
        if (item["kind"] == "profile") drop(_profileIds);
        if (item["kind"] == "record" || item["kind"] == "profile") {
            drop(_batchIds);
            --_batchItems;
        }
    }
    _pending.erase(it);
}

void Outbox::refresh(bool verify)
{
    std::lock_guard g(_lock);
    const auto stamp = folder_stamp();
    bool moved_aside = false;
    auto read_entry = [&](const fs::path& p, std::uint64_t inode) -> std::optional<Entry> {
        const std::string name = p.filename().string();
        std::string raw;
        bool too_big = false;
        try {
            raw = read_file(p, item_limits().max_bytes);
        } catch (const FileError& e) {
            if (e.os_error() == ENOENT) return std::nullopt; // gone meanwhile
            too_big = e.os_error() == EFBIG;
            if (!too_big) {
                // Unreadable for now (permissions, I/O): it keeps its place and is read again.
                if (_unreadableSeen.insert(name).second)
                    log_message(LogLevel::WARNING, "kt.cloud.outbox", "업로드 항목을 지금은 읽을 수 없어 다음 차례에 다시 읽습니다: " + name,
                                e.cause());
                return Entry{inode, {}, nullptr};
            }
        }
        _unreadableSeen.erase(name);
        std::optional<Json> item;
        if (!too_big) {
            try {
                const Json parsed = parse_json(raw, item_limits());
                if (parsed.is_object() && parsed.contains("kind") && parsed.contains("roast_id"))
                    item = normalise_item(parsed, _clock());
            } catch (const UserError&) {
            } catch (const Json::exception&) {
            }
        }
        if (item) return Entry{inode, std::move(raw), std::make_shared<const Json>(std::move(*item))};
        // Content that can never be read: out of the queue, unchanged, and never listed again.
        std::error_code ec;
        fs::rename(p, _failedFolder / name, ec);
        moved_aside = true;
        log_message(LogLevel::WARNING, "kt.cloud.outbox", "읽을 수 없는 업로드 항목을 실패 폴더로 옮겼습니다: " + name);
        return std::nullopt;
    };
    auto reread = [&](const std::string& name, std::uint64_t inode) {
        auto entry = read_entry(_folder / name, inode);
        if (entry) set_entry(name, std::move(*entry));
        else erase_entry(name);
    };
    if (!verify && stamp && _stamp && *stamp == *_stamp) {
        // Unchanged folder; only files that could not be read last time are tried again.
        std::vector<std::pair<std::string, std::uint64_t>> unread;
        if (_unreadable > 0)
            for (const auto& [name, entry] : _pending)
                if (!entry.item) unread.emplace_back(name, entry.inode);
        for (const auto& [name, inode] : unread) reread(name, inode);
        if (moved_aside) _stamp.reset();
        return;
    }
    // Names and inodes straight from the directory, so unchanged files cost no stat and no read.
    std::map<std::string, std::uint64_t> listed;
    if (DIR* d = stamp ? ::opendir(_folder.c_str()) : nullptr) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
            if (e->d_type != DT_REG) {
                struct stat st {};
                if (e->d_type != DT_UNKNOWN || ::stat((_folder / e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
            }
            listed.emplace(std::string(name), std::uint64_t(e->d_ino));
        }
        ::closedir(d);
    }
    std::vector<std::string> gone;
    for (const auto& [name, entry] : _pending)
        if (!listed.count(name)) gone.push_back(name);
    for (const auto& name : gone) erase_entry(name);
    for (const auto& [name, inode] : listed) {
        const auto known = _pending.find(name);
        if (known != _pending.end() && known->second.inode == inode && known->second.item) continue;
        reread(name, inode);
    }
    // A change while listing (or a file moved aside) leaves the folder unmatched: listed again next time.
    _stamp = stamp && !moved_aside && folder_stamp() == stamp ? stamp : std::nullopt;
}

namespace {

// The name after the last of `pending` (names in order).
template <class Pending>
fs::path name_after(const fs::path& folder, const Pending& pending)
{
    long next = 1;
    if (!pending.empty()) {
        const std::string& name = pending.rbegin()->first;
        const auto dash = name.find('-');
        try {
            next = std::stol(name.substr(0, dash)) + 1;
        } catch (...) {
            next = long(pending.size()) + 1;
        }
    }
    return folder / fmt::format("{:08d}-{}.json", next, random_hex32().substr(0, 8));
}

} // namespace

fs::path Outbox::new_name()
{
    std::lock_guard g(_lock);
    refresh(true);
    return name_after(_folder, _pending);
}

std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> Outbox::pending_refs()
{
    std::lock_guard g(_lock);
    refresh(true);
    std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> out;
    out.reserve(_pending.size());
    for (const auto& [name, entry] : _pending)
        if (entry.item) out.emplace_back(_folder / name, entry.item);
    return out;
}

std::vector<std::pair<fs::path, Json>> Outbox::items()
{
    std::lock_guard g(_lock);
    std::vector<std::pair<fs::path, Json>> out;
    for (auto& [p, item] : pending_refs()) out.emplace_back(p, *item);
    return out;
}

OutboxGlance Outbox::glance()
{
    std::lock_guard g(_lock);
    refresh(true);
    OutboxGlance out;
    for (const auto& [name, entry] : _pending) {
        if (!entry.item) continue;
        const Json& item = *entry.item;
        ++out.length;
        if (item["kind"] == "machine_put" || item["kind"] == "machine_delete") out.machine_items = true;
        if (item["kind"] == "reference") {
            const Json& payload = item["payload"];
            out.pins[name] = {payload.is_object() ? payload.value("coffee", std::string()) : std::string(),
                              item["roast_id"].get<std::string>()};
        }
    }
    return out;
}

std::vector<std::pair<fs::path, Json>> Outbox::machine_items()
{
    std::lock_guard g(_lock);
    refresh(true);
    std::vector<std::pair<fs::path, Json>> out;
    for (const auto& [name, entry] : _pending)
        if (entry.item && ((*entry.item)["kind"] == "machine_put" || (*entry.item)["kind"] == "machine_delete"))
            out.emplace_back(_folder / name, *entry.item);
    return out;
}

std::optional<double> Outbox::next_retry(double after, bool without_machine_items)
{
    std::lock_guard g(_lock);
    refresh();
    std::optional<double> out;
    for (const auto& [name, entry] : _pending) {
        if (!entry.item) continue;
        const Json& item = *entry.item;
        if (item["error_status"] == 401) continue;
        if (without_machine_items && (item["kind"] == "machine_put" || item["kind"] == "machine_delete")) continue;
        const double t = item["next_try"].get<double>();
        if (t > after && (!out || t < *out)) out = t;
    }
    return out;
}

std::size_t Outbox::size()
{
    std::lock_guard g(_lock);
    refresh(true);
    return _pending.size();
}

namespace {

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
    refresh();
    return _batchIds.size() + (_pending.size() - _unreadable - _batchItems);
}

std::size_t Outbox::failed_uploads()
{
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

void Outbox::add_roast(const Json& record, const std::optional<fs::path>& profile_path, RoastHandover* handover,
                       std::vector<fs::path>* unsynced)
{
    std::lock_guard g(_lock);
    const std::string roast_id = record.contains("roast_id") && record["roast_id"].is_string()
                                     ? record["roast_id"].get<std::string>()
                                     : json_dumps(record.value("roast_id", Json()));
    if (handover && handover->idempotency_key.empty()) handover->idempotency_key = random_hex32();
    const std::string key = handover ? handover->idempotency_key : random_hex32();
    const bool want_record = !handover || !handover->record_queued;
    const bool want_curve = profile_path && (!handover || !handover->curve_queued);
    // A hand-over trusts the folder's stamp, which every own write keeps: listing the folder again would make a
    // batch's end wait on the length of the queue.
    refresh(!unsynced);
    const auto write = [&](const fs::path& path, const Json& item) {
        write_item(path, item, !unsynced);
        if (unsynced) unsynced->push_back(path);
    };
    // The listing counts records and curves by roast id: only a batch queued already is looked for among the items.
    const auto holds = [&](const std::map<std::string, int>& ids) { return ids.count(roast_id) > 0; };
    const bool has_profile = holds(_profileIds);
    bool replaced = !want_record;
    if (!replaced && holds(_recordIds)) {
        std::string name;
        std::shared_ptr<const Json> found;
        for (const auto& [n, entry] : _pending)
            if (entry.item && (*entry.item)["kind"] == "record" && (*entry.item)["roast_id"] == roast_id) {
                name = n;
                found = entry.item;
                break;
            }
        if (found) {
            Json d = *found;
            d["payload"] = record;
            d["attempts"] = 0;
            d["next_try"] = 0.0;
            d["last_error"] = "";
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
        write(name_after(_folder, _pending), d);
    }
    if (handover) handover->record_queued = true;
    if (want_curve && !has_profile) {
        Json d = make_item("profile", roast_id);
        d["profile_path"] = profile_path->string();
        write(name_after(_folder, _pending), d);
    }
    if (handover && profile_path) handover->curve_queued = true;
}

void Outbox::sync_items(const std::vector<fs::path>& paths)
{
    std::set<fs::path> folders;
    for (const auto& p : paths) {
        if (const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        folders.insert(p.parent_path());
    }
    // The names too, so that a power loss keeps the items where the next start lists them.
    for (const auto& f : folders)
        if (const int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
}

bool Outbox::load(const std::function<bool()>& stop)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(_folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name.size() > 5 && name.substr(name.size() - 5) == ".json") names.emplace_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    struct Read {
        std::string name;
        Entry entry;
    };
    std::vector<Read> reads;
    // Merged only where the file still stands as read and nobody listed it meanwhile; whatever is skipped or left
    // unparsed here is the next listing's, as before.
    const auto merge = [&] {
        std::lock_guard g(_lock);
        for (Read& r : reads) {
            struct stat st {};
            if (_pending.count(r.name) || ::stat((_folder / r.name).c_str(), &st) != 0 || std::uint64_t(st.st_ino) != r.entry.inode)
                continue;
            set_entry(r.name, std::move(r.entry));
        }
        reads.clear();
    };
    constexpr std::size_t STEP = 64;
    for (const std::string& name : names) {
        if (stop && stop()) {
            merge();
            return false;
        }
        {
            std::lock_guard g(_lock);
            if (_pending.count(name)) continue;
        }
        const fs::path path = _folder / name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        std::string raw;
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) <= item_limits().max_bytes;
        if (ok) {
            raw.resize(std::size_t(st.st_size));
            std::size_t got = 0;
            while (got < raw.size()) {
                const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += std::size_t(n);
            }
            ok = got == raw.size();
        }
        ::close(fd);
        if (!ok) continue;
        try {
            const Json parsed = parse_json(raw, item_limits());
            if (!parsed.is_object() || !parsed.contains("kind") || !parsed.contains("roast_id")) continue;
            auto item = std::make_shared<const Json>(normalise_item(parsed, _clock()));
            reads.push_back({name, Entry{std::uint64_t(st.st_ino), std::move(raw), std::move(item)}});
        } catch (const UserError&) {
            continue;
        } catch (const Json::exception&) {
            continue;
        }
        if (reads.size() >= STEP) merge();
    }
    merge();
    return true;
}

bool Outbox::holds_record_key(const std::string& key)
{
    std::lock_guard g(_lock);
    const auto carries = [&](const Json& item) {
        return item.is_object() && item.value("kind", Json()) == "record" && item.value("idempotency_key", Json()) == key;
    };
    for (const auto& [path, ref] : pending_refs())
        if (carries(*ref)) return true;
    for (const Json& item : failed())
        if (carries(item)) return true;
    return false;
}

fs::path Outbox::add_reference(const std::string& coffee, const std::string& roast_id)
{
    std::lock_guard g(_lock);
    const Json payload{{"coffee", coffee}, {"roast_id", roast_id}};
    for (const auto& [path, ref] : pending_refs()) {
        const Json& item = *ref;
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
    drop_pending(path);
    const std::string kind = item["kind"].get<std::string>();
    const std::string roast_id = item["roast_id"].get<std::string>();
    if (kind != "record" && kind != "profile") return;
    for (const auto& [p, ref] : pending_refs()) {
        Json other = *ref;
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
        drop_pending(p);
    }
}

namespace {

bool is_machine_kind(const Json& item)
{
    return item["kind"] == "machine_put" || item["kind"] == "machine_delete";
}

bool account_is(const Json& item, const std::optional<std::string>& account)
{
    return item["machine_account"].is_string() && account && item["machine_account"].get<std::string>() == *account;
}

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

// A weak tag of digits (W/"123") becomes the digits alone, as the client's If-Match rule sends it.
std::optional<std::string> strong_digits(const Json& etag)
{
    if (!etag.is_string()) return std::nullopt;
    const std::string& t = etag.get_ref<const std::string&>();
    if (t.size() < 5 || t.rfind("W/\"", 0) != 0 || t.back() != '"') return std::nullopt;
    const std::string digits = t.substr(3, t.size() - 4);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return digits;
}

// Whether the server's copy of a record (from a 412 answer) equals ours: every member we send is
// there with the same value (96 and 96.0 alike); members only the server keeps do not count.
bool server_holds(const Json& server, const Json& ours)
{
    if (!server.is_object() || !ours.is_object() || ours.empty()) return false;
    for (const auto& [k, v] : ours.items()) {
        const auto it = server.find(k);
        if (it == server.end() || *it != v) return false;
    }
    return true;
}

} // namespace

bool Outbox::inside_roasts(const fs::path& curve) const
{
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(_roastsFolder, ec);
    if (ec) return false;
    const fs::path real = fs::weakly_canonical(curve, ec);
    if (ec || !curve.is_absolute()) return false;
    const fs::path rel = real.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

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
        auto has = [](const std::map<std::string, int>& ids, const Json& id) { return ids.count(id.get<std::string>()) > 0; };
        const Entry* candidate = nullptr;
        std::string candidate_name;
        bool waits_on_order = false; // held back only behind another pending item, not by account or service
        for (const auto& [name, entry] : _pending) {
            // An item that cannot be read now may be anything: nothing behind it goes first.
            if (!entry.item) return OutboxStatus::Waiting;
            const Json& item = *entry.item;
            const std::string kind = item["kind"];
            const bool machine = kind == "machine_put" || kind == "machine_delete";
            if (kind == "profile" && has(_recordIds, item["roast_id"])) { waits_on_order = true; continue; }
            if (kind == "reference" && (has(_recordIds, item["roast_id"]) || has(_profileIds, item["roast_id"]))) { waits_on_order = true; continue; }
            if (machine && client.machines_supported && !*client.machines_supported) continue;
            if (machine && account && account->empty()) continue;
            if (machine && item["machine_account"].is_string() && (!account || item["machine_account"] != *account)) continue;
            if (!machine && kind != "record" && kind != "profile" && kind != "reference") continue; // unknown kind: keep, never send
            candidate = &entry;
            candidate_name = name;
            break;
        }
        if (!candidate) return waits_on_order ? OutboxStatus::Waiting : OutboxStatus::Held;
        if ((*candidate->item)["next_try"].get<double>() > now) return OutboxStatus::Waiting;
        path = _folder / candidate_name;
        snapshot = *candidate->item;
        raw = candidate->raw;
    }

    const std::string kind = snapshot["kind"];
    const std::string roast_id = snapshot["roast_id"];
    if (kind == "machine_put") return send_machine_put(client, path, snapshot, raw, now);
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
            const Json coffee = payload.is_object() ? payload.value("coffee", Json("")) : Json("");
            client.set_coffee_reference(coffee.is_string() ? coffee.get<std::string>() : coffee.dump(), roast_id);
        } else {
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

OutboxStatus Outbox::send_machine_put(CloudClient& client, const fs::path& path, Json snapshot, const std::string& raw,
                                      double now)
{
    const std::string id = snapshot["roast_id"];
    Json item = snapshot;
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
            if (e.status != 412 || item["conflict_retried"] == true) throw;
            Json current = e.details;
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
    if (unchanged(path, raw)) {
        auto fresh = std::make_shared<MachineResults>(*_machineResults);
        (*fresh)[id] = stored;
        _machineResults = std::move(fresh);
        drop_pending(path);
    }
    return OutboxStatus::Sent;
}

OutboxStatus Outbox::record_failure(const fs::path& path, const Json& snapshot, const std::string& raw, Json d,
                                    const CloudError& e, double now)
{
    std::lock_guard g(_lock);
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
    d["server_missing"] = kind == "machine_put" && e.status == 412 && e.details.is_null() && !e.etag;
    const int s = e.status;
    if (s == 401) {
        write_item(path, d, false);
        return OutboxStatus::NeedLogin;
    }
    if (s != 0) {
        // No-connection failures never count: only the server's own refusals.
        d["refusals"] = d["refusals"].get<std::int64_t>() + 1;
        if (!d["first_refusal_at"].is_number()) d["first_refusal_at"] = now;
        if (d["refusals"].get<std::int64_t>() >= OUTBOX_MAX_REFUSALS
            && now - d["first_refusal_at"].get<double>() >= OUTBOX_REFUSAL_SPAN_S) {
            move_to_failed(path, d, e.text());
            return OutboxStatus::FailedItem;
        }
    }
    const std::int64_t attempts = d["attempts"].get<std::int64_t>();
    if (s == 404 && kind == "profile") {
        d["next_try"] = now + backoff(attempts);
        write_item(path, d, false);
        return OutboxStatus::Waiting;
    }
    if (s == 400 || s == 403 || s == 409 || s == 412 || s == 413 || s == 422
        || (s == 404 && (kind == "machine_put" || kind == "reference"))) {
        move_to_failed(path, d, e.text());
        return OutboxStatus::FailedItem;
    }
    double delay = backoff(attempts);
    if (s == 503 && kind == "machine_put") {
        if (e.retry_after) d["retry_after_seen"] = true;
        const bool seen = d["retry_after_seen"] == true;
        const std::int64_t exponent = std::clamp<std::int64_t>(seen ? attempts - 2 : attempts - 1, 0, 9);
        delay = std::min(OUTBOX_BACKOFF_CAP,
                         std::max(e.retry_after.value_or(0.0), std::min(OUTBOX_BACKOFF_CAP, std::pow(2.0, double(exponent)))));
    }
    d["next_try"] = now + delay;
    write_item(path, d, false);
    return OutboxStatus::Waiting;
}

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
    d["machine_account"] = account ? Json(*account) : Json();
    for (const auto& [path, item] : machine_items()) {
        if (item["kind"] == "machine_put" && item["roast_id"] == machine_id) {
            write_item(path, d, true);
            return;
        }
    }
    write_item(new_name(), d, true);
}

void Outbox::cancel_machine(const std::string& machine_id)
{
    std::lock_guard g(_lock);
    delete_failed_machine(machine_id, true);
    for (const auto& [path, item] : pending_refs())
        if ((*item)["kind"] == "machine_put" && (*item)["roast_id"] == machine_id) drop_pending(path);
}

void Outbox::retire_machine(const std::string& machine_id, const std::optional<std::string>& account)
{
    std::lock_guard g(_lock);
    delete_failed_machine(machine_id, false);
    for (const auto& [path, item] : pending_refs())
        if (is_machine_kind(*item) && (*item)["roast_id"] == machine_id) drop_pending(path);
    Json d = make_item("machine_delete", machine_id);
    d["machine_account"] = account ? Json(*account) : Json();
    write_item(new_name(), d, true);
}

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
        if (!(((f.sensors || f.controls) && status == 422) || (f.condition && status == 400))) continue;
        apply(item, f);
        const std::string id = item["roast_id"];
        if (std::find(pending_ids.begin(), pending_ids.end(), id) == pending_ids.end()) {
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
            write_item(new_name(), item, true);
            pending_ids.push_back(id);
        }
        fs::remove(path);
        ++n;
    }
    return n;
}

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

OutboxStatus Outbox::flush(CloudClient& client, int limit)
{
    // Once per flush the queue is checked against the whole folder, whatever its stamp says.
    refresh(true);
    OutboxStatus last = OutboxStatus::Idle;
    for (int i = 0; i < limit; ++i) {
        last = process_once(client);
        if (last != OutboxStatus::Sent && last != OutboxStatus::FailedItem) break;
    }
    return last;
}

} // namespace kt
