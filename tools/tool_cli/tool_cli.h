#pragma once
// The command line of the small tools that take no options, only positional arguments: --help or -h prints
// the usage and exits 0 before any work is done; an option or more than `max_positional` arguments print
// it to stderr and exit 2.

namespace kt::tool {

void plain_arguments(int argc, char** argv, const char* usage, int max_positional = 0);

} // namespace kt::tool
