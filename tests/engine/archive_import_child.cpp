// Runs one folder import so a test can kill the process part-way: prints "import <done> <total>" per report.
#include "engine/log_archive.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fputs("usage: archive_import_child ROASTS REFERENCES IMPORTED CACHE FOLDER\n", stderr);
        return 2;
    }
    kt::LogArchive archive(argv[1], argv[2], argv[3], argv[4]);
    const auto results = archive.import_logs({argv[5]}, true, nullptr,
                                             [](std::int64_t done, std::int64_t total, const QString& stage) {
                                                 if (stage != QString::fromUtf8(kt::STAGE_IMPORT)) return;
                                                 std::printf("import %lld %lld\n", (long long)done, (long long)total);
                                                 std::fflush(stdout);
                                             });
    std::printf("done %zu\n", results.size());
    return 0;
}
