#pragma once
// The road from process start to the event loop.

#include <QStringList>
#include <optional>

namespace kt {

// The whole start-up; without a list the process's own arguments (without the program path) are parsed.
// Returns the process exit code: the event loop's, 0 after help, 2 for an invalid command line, 1 when start-up
// fails (an unknown roaster, an unreadable reference).
int run(int argc, char** argv, const std::optional<QStringList>& args = std::nullopt);

} // namespace kt
