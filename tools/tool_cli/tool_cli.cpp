/*
 * Checks the command line and writes the output of small tools. The argument check only counts
 * positionals and hands nothing back, so callers read argv themselves afterwards. Bad input ends
 * the process with std::exit, which does not unwind the caller's stack.
 */
#include "tool_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kt::tool {

void plain_arguments(int argc, char** argv, const char* usage, int max_positional)
{
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        // A lone "-" has size 1 and counts as positional; "-5" is taken for an option.
        if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), usage);
            std::exit(2);
        }
        ++positional;
    }
    if (positional > max_positional) {
        std::fprintf(stderr, "too many arguments\n%s", usage);
        std::exit(2);
    }
}

void print_line(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);  // a script reading the report sees each line as it comes
}

void usage_error(const std::string& text)
{
    const std::string name = program_invocation_short_name;
    std::fputs((name + ": " + text + "\n").c_str(), stderr);
    std::exit(2);
}

} // namespace kt::tool
