#include "cloud/outbox.h"

#include "cloud/outbox_rules.h"
#include "core/atomic_file.h"
#include "core/logging.h"

#include <algorithm>
#include <set>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

// The pending folder and the listing kept of it. Every writer keeps the listing and the folder's stamp: an own write
// takes the folder's new stamp only when nobody else changed the folder since it was last matched, so a later step
// trusts the stamp instead of listing the folder again.

namespace fs = std::filesystem;

namespace kt {

using namespace outbox_rules;

namespace {

// Names and inodes straight from the directory, so unchanged files cost no stat and no read; `last` gets the highest.
std::vector<std::pair<std::string, std::uint64_t>> read_names(const fs::path& folder, std::string& last)
{
    std::vector<std::pair<std::string, std::uint64_t>> listed;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
            if (e->d_type != DT_REG) {
                struct stat st {};
                if (e->d_type != DT_UNKNOWN || ::stat((folder / e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
            }
            listed.emplace_back(std::string(name), std::uint64_t(e->d_ino));
            if (name > last) last = name;
        }
        ::closedir(d);
    }
    return listed;
}

// Sorted by the names' first eight bytes (the queue number) held side by side: a long queue's sort neither builds a
// tree nor chases each name's text.
void sort_names(std::vector<std::pair<std::string, std::uint64_t>>& listed)
{
    // Only names of equal keys compare whole.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        std::uint64_t key = 0;
        const std::string& name = listed[i].first;
        for (std::size_t k = 0; k < 8; ++k) key = key << 8 | (k < name.size() ? std::uint8_t(name[k]) : 0);
        keys[i] = {key, std::uint32_t(i)};
    }
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : listed[a.second] < listed[b.second];
    });
    std::vector<std::pair<std::string, std::uint64_t>> sorted;
    sorted.reserve(listed.size());
    for (const auto& [key, i] : keys) sorted.push_back(std::move(listed[i]));
    listed = std::move(sorted);
}

std::vector<std::pair<std::string, std::uint64_t>> list_names(const fs::path& folder)
{
    std::string last;
    auto listed = read_names(folder, last);
    sort_names(listed);
    return listed;
}

enum class Bytes { Read, Empty, Gone, Unreadable, TooBig };

// A whole regular file, without blocking on anything that is not one.
Bytes read_bytes(const fs::path& path, std::string& raw, std::uint64_t& inode, int& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return errno == ENOENT ? Bytes::Gone : Bytes::Unreadable;
    }
    struct stat st {};
    Bytes out = Bytes::Read;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = EINVAL;
        out = Bytes::Unreadable;
    } else if (std::size_t(st.st_size) > item_limits().max_bytes) {
        out = Bytes::TooBig;
    } else {
        inode = std::uint64_t(st.st_ino);
        raw.resize(std::size_t(st.st_size));
        std::size_t got = 0;
        while (got < raw.size()) {
            const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += std::size_t(n);
        }
        if (got != raw.size()) {
            error = EIO;
            out = Bytes::Unreadable;
        } else if (raw.empty()) {
            out = Bytes::Empty;
        }
    }
    ::close(fd);
    return out;
}

// A pending file left empty: a write the disk never completed before a power cut, nothing anybody refused.
const std::string EMPTY_ITEM_TEXT = "저장이 끝나기 전에 전원이 꺼져 비어 있는 업로드 항목을 지웁니다: ";

std::optional<Json> parse_item(const std::string& raw, double now)
{
    try {
        const Json parsed = parse_json(raw, item_limits());
        if (parsed.is_object() && parsed.contains("kind") && parsed.contains("roast_id"))
            return Outbox::normalise_item(parsed, now);
    } catch (const UserError&) {
    } catch (const Json::exception&) {
    }
    return std::nullopt;
}

} // namespace

Outbox::Gist Outbox::Gist::of(const Json& item)
{
    Gist g;
    g.kind = item["kind"].get<std::string>();
    g.roast_id = item["roast_id"].get<std::string>();
    if (g.kind == "record") g.key = item["idempotency_key"].get<std::string>();
    if (g.kind == "reference" && item["payload"].is_object()) {
        const Json coffee = item["payload"].value("coffee", Json());
        if (coffee.is_string()) g.coffee = coffee.get<std::string>();
    }
    if (item["machine_account"].is_string()) g.account = item["machine_account"].get<std::string>();
    g.next_try = item["next_try"].get<double>();
    g.error_status = item["error_status"].get<std::int64_t>();
    return g;
}

void Outbox::write_item(const fs::path& path, const Json& item, bool sync)
{
    std::lock_guard g(_lock);
    AtomicWriteOptions o;
    o.sync = sync;
    const bool pending = path.parent_path() == _folder;
    const auto before = pending ? folder_stamp() : std::nullopt;
    write_file_atomic(path, json_dumps(item), o);
    if (!pending) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        _stamp.reset();
        return;
    }
    set_entry(path.filename().string(), Entry{std::uint64_t(st.st_ino), Gist::of(item), false});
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

void Outbox::drop_empty(const std::string& name)
{
    std::lock_guard g(_lock);
    log_message(LogLevel::WARNING, "kt.cloud.outbox", EMPTY_ITEM_TEXT + name);
    drop_pending(_folder / name);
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

std::optional<Outbox::Read> Outbox::read_pending(const fs::path& path) const
{
    Read out;
    std::uint64_t inode = 0;
    int error = 0;
    ++_reads;
    if (read_bytes(path, out.raw, inode, error) != Bytes::Read) return std::nullopt;
    auto item = parse_item(out.raw, _clock());
    if (!item) return std::nullopt;
    out.item = std::move(*item);
    return out;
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
    if (!entry.gist) ++_unreadable;
    if (entry.unloaded) ++_unloaded;
    if (entry.gist) {
        const Gist& item = *entry.gist;
        const bool record = item.kind == "record", profile = item.kind == "profile";
        if (record) ++_recordIds[item.roast_id];
        if (profile) ++_profileIds[item.roast_id];
        if (record || profile) {
            ++_batchIds[item.roast_id];
            ++_batchItems;
        }
    }
    _pending[name] = std::move(entry);
}

void Outbox::erase_entry(const std::string& name)
{
    const auto it = _pending.find(name);
    if (it == _pending.end()) return;
    if (!it->second.gist) --_unreadable;
    if (it->second.unloaded) --_unloaded;
    if (it->second.gist) {
        const Gist& item = *it->second.gist;
        auto drop = [&](std::map<std::string, int>& ids) {
            const auto id = ids.find(item.roast_id);
            if (id != ids.end() && --id->second <= 0) ids.erase(id);
        };
        if (item.kind == "record") drop(_recordIds);
        if (item.kind == "profile") drop(_profileIds);
        if (item.kind == "record" || item.kind == "profile") {
            drop(_batchIds);
            --_batchItems;
        }
    }
    _pending.erase(it);
}

std::vector<std::string> Outbox::pending_names(const std::function<bool(const Gist&)>& match) const
{
    std::lock_guard g(_lock);
    std::vector<std::string> out;
    for (const auto& [name, entry] : _pending)
        if (entry.gist && match(*entry.gist)) out.push_back(name);
    return out;
}

std::optional<Outbox::Entry> Outbox::read_entry(const std::string& name, bool& moved_aside)
{
    const fs::path p = _folder / name;
    std::string raw;
    std::uint64_t inode = 0;
    int error = 0;
    ++_reads;
    const Bytes got = read_bytes(p, raw, inode, error);
    if (got == Bytes::Gone) return std::nullopt;
    if (got == Bytes::Empty) {
        log_message(LogLevel::WARNING, "kt.cloud.outbox", EMPTY_ITEM_TEXT + name);
        std::error_code ec;
        fs::remove(p, ec);
        moved_aside = true;
        return std::nullopt;
    }
    if (got == Bytes::Unreadable) {
        // Unreadable for now (permissions, I/O): it keeps its place and is read again.
        if (_unreadableSeen.insert(name).second)
            log_message(LogLevel::WARNING, "kt.cloud.outbox", "업로드 항목을 지금은 읽을 수 없어 다음 차례에 다시 읽습니다: " + name,
                        std::string(std::strerror(error)));
        struct stat st {};
        return Entry{::stat(p.c_str(), &st) == 0 ? std::uint64_t(st.st_ino) : 0, std::nullopt, false};
    }
    _unreadableSeen.erase(name);
    if (got == Bytes::Read)
        if (auto item = parse_item(raw, _clock())) return Entry{inode, Gist::of(*item), false};
    // Content that can never be read: out of the queue, unchanged, and never listed again.
    std::error_code ec;
    fs::rename(p, _failedFolder / name, ec);
    moved_aside = true;
    log_message(LogLevel::WARNING, "kt.cloud.outbox", "읽을 수 없는 업로드 항목을 실패 폴더로 옮겼습니다: " + name);
    return std::nullopt;
}

void Outbox::reread(const std::string& name, bool& moved_aside)
{
    auto entry = read_entry(name, moved_aside);
    if (entry) set_entry(name, std::move(*entry));
    else erase_entry(name);
}

void Outbox::refresh(bool verify, bool all_names)
{
    std::lock_guard g(_lock);
    // Before the worker's first listing, the names alone: a long queue is read by the worker, never here. A step
    // that needs only the last name waits only for the names' reading.
    const bool early = !verify && !all_names;
    list_first(early);
    if (early && !_listed.load() && early_trusted()) return;
    list_pending();
    const auto stamp = folder_stamp();
    if (!verify && stamp && _stamp && *stamp == *_stamp) {
        // Unchanged folder; only files that could not be read last time are tried again (never those the worker's
        // first pass has still to read).
        bool moved_aside = false;
        std::vector<std::string> unread;
        // Those the first pass has still to read are no reason to walk the queue on every hand-over.
        if (_unreadable > _unloaded)
            for (const auto& [name, entry] : _pending)
                if (!entry.gist && !entry.unloaded) unread.push_back(name);
        for (const auto& name : unread) reread(name, moved_aside);
        if (moved_aside) _stamp.reset();
        return;
    }
    list_whole(false);
}

bool Outbox::early_trusted()
{
    std::lock_guard g(_lock);
    const auto stamp = folder_stamp();
    if (!stamp) return false;
    if (!_early) {
        // Only on a queue nothing else listed: then whatever _pending holds was written since, by this object.
        std::lock_guard f(_first.mutex);
        if (_stamp || !_pending.empty() || _first.before != stamp) return false;
        _early = Early{_first.last, _first.count};
        _stamp = stamp;
    }
    return _stamp == stamp;
}

void Outbox::list_whole(bool read_new)
{
    std::lock_guard g(_lock);
    ++_listings;
    const auto stamp = folder_stamp();
    reconcile(stamp ? list_names(_folder) : Listed{}, stamp, read_new);
}

void Outbox::verify()
{
    // Listed without the lock, so that a hand-over meanwhile waits only for the comparison; taken only when the
    // folder did not change while it was listed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto before = folder_stamp();
        if (!before) break;
        const auto listed = list_names(_folder);
        std::lock_guard g(_lock);
        ++_listings;
        if (folder_stamp() != before) continue;
        reconcile(listed, before, true);
        return;
    }
    // A folder that kept changing under three listings is left to its stamp until the next flush: every own write
    // keeps the stamp and any other change moves it, so the next step lists the folder then. Listing a long queue
    // here, under the lock, would hold up every hand-over meanwhile.
    if (!folder_stamp()) list_whole(true);
}

void Outbox::reconcile(const Listed& listed, const std::optional<FolderStamp>& stamp, bool worker)
{
    std::lock_guard g(_lock);
    bool moved_aside = false;
    // Both in name order: one walk side by side, so that an unchanged queue costs no lookup per name.
    std::vector<std::string> gone, changed, unknown, unloaded;
    auto known = _pending.begin();
    for (const auto& [name, inode] : listed) {
        while (known != _pending.end() && known->first < name) gone.push_back((known++)->first);
        if (known != _pending.end() && known->first == name) {
            const Entry& e = known->second;
            if (e.unloaded && e.inode == inode) unloaded.push_back(name);
            else if (e.inode != inode || !e.gist) changed.push_back(name);
            ++known;
        } else {
            unknown.push_back(name);
        }
    }
    for (; known != _pending.end(); ++known) gone.push_back(known->first);
    // This listing stands for the folder on its own: the first listing's names, if still to come, merge beside it.
    _early.reset();
    for (const auto& name : gone) erase_entry(name);
    for (const auto& name : changed) reread(name, moved_aside);
    for (const auto& name : unknown) reread(name, moved_aside);
    // What the first pass listed is the worker's to read, whoever lists the folder meanwhile.
    if (worker)
        for (const auto& name : unloaded) read_unloaded(name);
    // A change while listing (or a file moved aside) leaves the folder unmatched: listed again next time.
    _stamp = stamp && !moved_aside && folder_stamp() == stamp ? stamp : std::nullopt;
}

fs::path Outbox::new_name()
{
    // The stamp, which every own write keeps, is trusted: a queueing step must not list a long queue.
    std::lock_guard g(_lock);
    refresh();
    return next_name();
}

fs::path Outbox::next_name() const
{
    std::lock_guard g(_lock);
    const std::string* last = _pending.empty() ? nullptr : &_pending.rbegin()->first;
    if (_early && !_early->last.empty() && (!last || _early->last > *last))
        return name_after(_folder, &_early->last, _early->count + _pending.size());
    return name_after(_folder, last, _pending.size());
}

namespace {

struct SyncHook {
    std::mutex mutex;
    std::function<void(const std::vector<fs::path>&)> hook;
};

SyncHook& sync_hook()
{
    static SyncHook s;
    return s;
}

} // namespace

void Outbox::set_before_sync_hook(std::function<void(const std::vector<fs::path>&)> hook)
{
    std::lock_guard g(sync_hook().mutex);
    sync_hook().hook = std::move(hook);
}

void Outbox::sync_items(const std::vector<fs::path>& paths)
{
    std::function<void(const std::vector<fs::path>&)> hook;
    {
        std::lock_guard g(sync_hook().mutex);
        hook = sync_hook().hook;
    }
    if (hook) hook(paths);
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

void Outbox::adopt(const std::string& name, std::uint64_t inode, Gist gist)
{
    std::lock_guard g(_lock);
    // A hand-over made before this item was read could not see the batch's earlier items: its newer record replaces
    // the older one, and its curve is one too many beside the older.
    if (gist.kind == "record" && _recordIds.count(gist.roast_id)) {
        log_message(LogLevel::INFO, "kt.cloud.outbox", "새 기록이 대기 중이던 기록을 대신합니다: " + gist.roast_id);
        drop_pending(_folder / name);
        return;
    }
    if (gist.kind == "profile" && _profileIds.count(gist.roast_id))
        for (const auto& newer : pending_names([&](const Gist& o) { return o.kind == "profile" && o.roast_id == gist.roast_id; }))
            drop_pending(_folder / newer);
    set_entry(name, Entry{inode, std::move(gist), false});
}

void Outbox::read_unloaded(const std::string& name)
{
    std::lock_guard g(_lock);
    bool moved_aside = false;
    auto entry = read_entry(name, moved_aside);
    if (!entry) erase_entry(name);
    else if (entry->gist) adopt(name, entry->inode, std::move(*entry->gist));
    else set_entry(name, std::move(*entry));
    if (moved_aside) _stamp.reset();
}

void Outbox::list_pending() { list_first(false); }

void Outbox::list_first(bool names_only)
{
    if (_listed.load()) return;
    {
        std::unique_lock l(_first.mutex);
        _first.made.wait(l, [&] { return !_first.listing && (names_only || !_first.building); });
        if (_listed.load()) return;
        if (!_first.names && !_first.built && !_first.building) {
            // The names first, without reading and without the lock: the listing is whole at once, so a hand-over
            // meanwhile trusts the folder's stamp and reads nothing, while load() reads the items a few at a time.
            _first.listing = true;
            l.unlock();
            std::optional<FolderStamp> before;
            Listed names;
            std::string last;
            try {
                before = folder_stamp();
                if (before) names = read_names(_folder, last);
            } catch (...) {
                l.lock();
                _first.listing = false;
                _first.made.notify_all();
                throw;
            }
            l.lock();
            _first.count = names.size();
            _first.names = std::move(names);
            _first.last = std::move(last);
            _first.before = before;
            _first.listing = false;
            _first.made.notify_all();
            if (_first.read_hook) {
                l.unlock();
                _first.read_hook();
                l.lock();
                // A step in the hook may be sorting the names meanwhile.
                _first.made.wait(l, [&] { return !_first.building; });
            }
        }
        if (names_only) return;
        if (_first.names) {
            // Sorted and made into entries here, so that the merge under the lock only splices them in.
            _first.building = true;
            Listed names = std::move(*_first.names);
            _first.names.reset();
            l.unlock();
            Pending built;
            try {
                sort_names(names);
                for (auto& [name, inode] : names)
                    built.emplace_hint(built.end(), std::move(name), Entry{inode, std::nullopt, true});
            } catch (...) {
                l.lock();
                _first.building = false;
                _first.made.notify_all();
                throw;
            }
            l.lock();
            _first.built = std::move(built);
            _first.building = false;
            _first.made.notify_all();
        }
    }
    merge_first();
}

void Outbox::merge_first()
{
    std::lock_guard g(_lock);
    if (_listed.load()) return;
    std::optional<Pending> built;
    std::optional<FolderStamp> before;
    {
        std::lock_guard f(_first.mutex);
        built.swap(_first.built);
        before = _first.before;
        // Set with the names taken, so that the worker, which lists without the lock, does not list them again.
        if (built) _listed.store(true);
    }
    if (!built) return;
    ++_listings;
    const auto now = folder_stamp();
    // After an early hand-over the listing is whole while the folder is still as the own writes since left it.
    const bool whole = _early ? now && _stamp == now : before && now == before;
    if (whole && !_early) {
        // Matched: whatever the listing lacks is gone, whatever it has unknown is still to be read. (After an early
        // hand-over _pending holds only what it wrote since.)
        std::vector<std::string> gone;
        for (const auto& [name, entry] : _pending)
            if (!built->count(name)) gone.push_back(name);
        for (const auto& name : gone) erase_entry(name);
    }
    // Known entries are newer than the listing; the rest are spliced in, so the lock is held for the few known ones.
    for (const auto& [name, entry] : _pending) built->erase(name);
    _unreadable += built->size();
    _unloaded += built->size();
    built->merge(_pending);
    _pending.swap(*built);
    if (_early) {
        if (!whole) _stamp.reset();
        _early.reset();
    } else if (whole && (!_stamp || _stamp == before)) {
        _stamp = before;
    }
}

bool Outbox::load(const std::function<bool()>& stop)
{
    list_pending();
    std::vector<std::string> unread;
    {
        // Those an earlier listing left to this pass too.
        std::lock_guard g(_lock);
        for (const auto& [name, entry] : _pending)
            if (entry.unloaded) unread.push_back(name);
    }
    // Merged only where the entry still waits for this pass with the inode read; whatever changed meanwhile was
    // read by its writer.
    struct Got {
        std::string name;
        std::uint64_t inode = 0;
        Bytes bytes = Bytes::Read;
        std::optional<Gist> gist;
    };
    std::vector<Got> reads;
    const auto merge = [&] {
        std::lock_guard g(_lock);
        for (Got& r : reads) {
            const auto it = _pending.find(r.name);
            if (it == _pending.end() || !it->second.unloaded || it->second.inode != r.inode) continue;
            if (r.bytes == Bytes::Empty) {
                drop_empty(r.name);
                continue;
            }
            if (!r.gist) {
                // Left to the next step's listing, which moves what can never be read aside.
                set_entry(r.name, Entry{r.inode, std::nullopt, false});
                _stamp.reset();
                continue;
            }
            adopt(r.name, r.inode, std::move(*r.gist));
        }
        reads.clear();
    };
    constexpr std::size_t STEP = 64;
    for (const std::string& name : unread) {
        if (stop && stop()) {
            merge();
            // What this pass did not read is the next listing's, as if never listed.
            std::lock_guard g(_lock);
            std::vector<std::string> left;
            for (const auto& [n, entry] : _pending)
                if (entry.unloaded) left.push_back(n);
            for (const auto& n : left) erase_entry(n);
            _stamp.reset();
            return false;
        }
        Got r{name};
        {
            std::lock_guard g(_lock);
            const auto it = _pending.find(name);
            if (it == _pending.end() || !it->second.unloaded) continue;
            r.inode = it->second.inode;
        }
        std::string raw;
        std::uint64_t inode = 0;
        int error = 0;
        ++_reads;
        r.bytes = read_bytes(_folder / name, raw, inode, error);
        if (r.bytes == Bytes::Gone) continue;
        if (r.bytes == Bytes::Read) {
            if (inode != r.inode) continue;
            if (auto item = parse_item(raw, _clock())) r.gist = Gist::of(*item);
        }
        reads.push_back(std::move(r));
        if (reads.size() >= STEP) merge();
    }
    merge();
    return true;
}

} // namespace kt
