// Preloaded into the real binary by the crash trials: ends the process with SIGKILL at a rename that completes a
// save, just before it (=before: the temporary file is whole, the file is not there) or just after it (=after).
// KT_KILL_AT_SAVE with KT_KILL_AT_SAVE_DIR and KT_KILL_AT_SAVE_NTH (default 1): the n-th rename of a roast log
// into that folder (the log in place, its recovery snapshot not yet removed, its upload not yet queued; 2 after a
// finish: the write of an edit of that batch). KT_KILL_AT_OUTBOX with KT_KILL_AT_OUTBOX_DIR and
// KT_KILL_AT_OUTBOX_NTH: the n-th rename of an item file into that outbox folder (1: a batch's record, 2: its
// curve). Timing the kill from outside never lands inside a save of a few milliseconds.
// KT_FREEZE_AT_SYNC_DIR with KT_UNSYNCED_LIST: a power cut's emulation. At the first sync of an item file in that
// outbox folder (the cloud worker making a hand-over durable) the process writes to the list every file it renamed
// into place without syncing its data first, and ends with SIGKILL before that sync; the trial then empties them,
// as a file system that does not order a rename after its data may leave them.
#include <dlfcn.h>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// A file with this extension directly in the folder.
bool is_file_in(const char* path, const char* folder, const char* ext)
{
    const std::size_t n = std::strlen(folder), len = std::strlen(path), e = std::strlen(ext);
    return len > n + 1 + e && std::strncmp(path, folder, n) == 0 && path[n] == '/' &&
           std::strchr(path + n + 1, '/') == nullptr && std::strcmp(path + len - e, ext) == 0;
}

std::atomic<int> outbox_renames{0};
std::atomic<int> save_renames{0};

int nth_of(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : 1;
}

// The kill mode for this rename, or nullptr.
const char* kill_mode(const char* to)
{
    const char* save = std::getenv("KT_KILL_AT_SAVE");
    const char* save_dir = std::getenv("KT_KILL_AT_SAVE_DIR");
    if (save && save_dir && is_file_in(to, save_dir, ".ktlog") && ++save_renames == nth_of("KT_KILL_AT_SAVE_NTH"))
        return save;
    const char* outbox = std::getenv("KT_KILL_AT_OUTBOX");
    const char* outbox_dir = std::getenv("KT_KILL_AT_OUTBOX_DIR");
    if (outbox && outbox_dir && is_file_in(to, outbox_dir, ".json") && ++outbox_renames == nth_of("KT_KILL_AT_OUTBOX_NTH"))
        return outbox;
    return nullptr;
}

std::mutex files_lock;              // guards the two sets
std::set<std::string> synced_files;  // paths whose data was synced
std::set<std::string> unsynced;      // rename targets whose data was never synced

std::string fd_path(int fd)
{
    char link[64], buf[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

void note_rename(const char* from, const char* to)
{
    if (!std::getenv("KT_FREEZE_AT_SYNC_DIR")) return;
    std::lock_guard g(files_lock);
    if (synced_files.erase(from)) unsynced.erase(to);
    else unsynced.insert(to);
}

} // namespace

extern "C" int fsync(int fd)
{
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    const char* dir = std::getenv("KT_FREEZE_AT_SYNC_DIR");
    const char* list = std::getenv("KT_UNSYNCED_LIST");
    if (!dir || !list) return real(fd);
    const std::string path = fd_path(fd);
    if (is_file_in(path.c_str(), dir, ".json")) {
        std::lock_guard g(files_lock);
        if (FILE* f = std::fopen(list, "w")) {
            for (const std::string& p : unsynced)
                if (::access(p.c_str(), F_OK) == 0) std::fprintf(f, "%s\n", p.c_str());
            std::fclose(f);
        }
        ::kill(::getpid(), SIGKILL);
    }
    const int result = real(fd);
    std::lock_guard g(files_lock);
    synced_files.insert(path);
    return result;
}

extern "C" int rename(const char* from, const char* to)
{
    using Fn = int (*)(const char*, const char*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
    const char* mode = to ? kill_mode(to) : nullptr;
    if (!mode) {
        const int result = real(from, to);
        if (result == 0 && from && to) note_rename(from, to);
        return result;
    }
    if (std::strcmp(mode, "before") == 0) ::kill(::getpid(), SIGKILL);
    const int result = real(from, to);
    ::kill(::getpid(), SIGKILL);
    return result;
}
