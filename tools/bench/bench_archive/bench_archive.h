#pragma once
// What the archive benchmark's two parts share: the generated logs, and the figures through the real program.

#include "logfile/roast_log.h"

#include <array>
#include <filesystem>
#include <string>

namespace bench_archive {

// The coffees the generated logs cycle through: a filter by one of them keeps a fifth of the rows.
inline constexpr std::array<const char*, 5> COFFEES = {"케냐 AA", "에티오피아 구지", "콜롬비아 수프리모", "과테말라 안티구아",
                                                       "브라질 산토스"};

// Different logs among the generated ones; the others are further names of these.
inline constexpr int DISTINCT_LOGS = 2000;

// About 100 KB of native log text: 12.5 minutes at 1 s with BT, ET, drum temperature and three control curves.
kt::RoastLog sample_log();
// `logs` native logs in `folder` and `alogs` Artisan files, variants of sample_log numbered from `first` (every
// DISTINCT_LOGS-th the same file), unless the folder holds them already from an earlier run.
void generate(const std::filesystem::path& folder, int logs, int alogs, int first);

// The program built beside this benchmark, or empty when it or the ui driver was not built.
std::string built_program();
// The program's figures over a folder of `logs` logs: the first scan, `rounds` warm starts, filters and the peak
// memory of each run. Returns the exit code.
int program_figures(const std::string& binary, const std::filesystem::path& logs_dir, int logs, int rounds,
                    const std::filesystem::path& work);

} // namespace bench_archive
