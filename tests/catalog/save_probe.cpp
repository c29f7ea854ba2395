// Saves through the real owners, for tests of interrupted saves. With KT_TEST_STOP_BEFORE_RENAME=1
// the process kills itself after the temporary file is complete and before its rename, exactly as a
// power cut or a kill at that instant would.
//
//   save_probe settings <settings.json> <key> <text value>
//   save_probe profile <store folder> <profile file to copy>
#include "core/atomic_file.h"
#include "core/settings.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    kt::install_startup_hooks();
    const char* stop = std::getenv("KT_TEST_STOP_BEFORE_RENAME");
    if (stop && std::strcmp(stop, "1") == 0)
        kt::set_before_rename_hook([](const std::filesystem::path&, const std::filesystem::path&) { ::kill(::getpid(), SIGKILL); });
    try {
        if (argc == 5 && std::strcmp(argv[1], "settings") == 0) {
            kt::Settings settings{std::filesystem::path(argv[2])};
            settings.set(argv[3], std::string(argv[4]));
            return 0;
        }
        if (argc == 4 && std::strcmp(argv[1], "profile") == 0) {
            kt::ProfileStore store{std::filesystem::path(argv[2])};
            store.save(kt::load_profile(argv[3]));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fputs("usage: save_probe settings <file> <key> <value> | profile <folder> <profile file>\n", stderr);
    return 2;
}
