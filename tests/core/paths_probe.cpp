// Prints the data folders as the application finds them under the environment it was started with.
#include "core/errors.h"
#include "core/paths.h"

#include <cstdio>
#include <string>

int main()
{
    try {
        const std::string lines = kt::app_data_dir().string() + "\n" + kt::roasts_dir().string() + "\n"
                                  + kt::imported_dir().string() + "\n" + kt::roasters_dir().string() + "\n"
                                  + kt::recovery_dir().string() + "\n" + kt::logs_dir().string() + "\n";
        std::fputs(lines.c_str(), stdout);
        return 0;
    } catch (const kt::FileError& e) {
        std::fputs(("FileError: " + e.message().toStdString() + "\n").c_str(), stdout);
        return 3;
    }
}
