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

void Outbox::sync_items(const std::vector<fs::path>& paths)
{
    std::set<fs::path> folders;
    for (const auto& p : paths) {
        if (const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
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
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
} // namespace kt
