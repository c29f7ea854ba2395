#pragma once
// The command line of the small tools that take no options, only positional arguments: --help or -h prints
// the usage and exits 0 before any work is done; an option or more than `max_positional` arguments print
// it to stderr and exit 2.

#include <string>

namespace kt::tool {

void plain_arguments(int argc, char** argv, const char* usage, int max_positional = 0);

// One line of a tool's report on stdout.
void print_line(const std::string& line);
// The tool's name (the program file's), the text on stderr, and exit status 2: for bad options and for work
// that cannot start.
[[noreturn]] void usage_error(const std::string& text);

} // namespace kt::tool
