// Preloaded into the real binary by the crash trials: ends the process with SIGKILL at the rename that completes
// the save of a roast log into the folder KT_KILL_AT_SAVE_DIR, just before it (KT_KILL_AT_SAVE=before: the
// temporary file is whole, the log is not there) or just after it (=after: the log is there, its recovery
// snapshot not yet removed). Timing the kill from outside never lands inside a save of a few milliseconds.
#include <dlfcn.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

bool is_roast_log_in(const char* path, const char* folder)
{
    const std::size_t n = std::strlen(folder), len = std::strlen(path);
    const char* const ext = ".ktlog";
    const std::size_t e = std::strlen(ext);
    return len > n + 1 + e && std::strncmp(path, folder, n) == 0 && path[n] == '/' &&
           std::strchr(path + n + 1, '/') == nullptr && std::strcmp(path + len - e, ext) == 0;
}

} // namespace

extern "C" int rename(const char* from, const char* to)
{
    using Fn = int (*)(const char*, const char*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
    const char* mode = std::getenv("KT_KILL_AT_SAVE");
    const char* folder = std::getenv("KT_KILL_AT_SAVE_DIR");
    if (!mode || !folder || !to || !is_roast_log_in(to, folder)) return real(from, to);
    if (std::strcmp(mode, "before") == 0) ::kill(::getpid(), SIGKILL);
    const int result = real(from, to);
    ::kill(::getpid(), SIGKILL);
    return result;
}
