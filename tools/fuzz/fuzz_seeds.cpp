// Replays files through a fuzz target's checks without libFuzzer, so every test run fuzzes its parser a
// little on its seeds. A finding aborts, as under the fuzzer. FUZZ_TARGET names the target.
#include "tool_cli.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    kt::tool::plain_arguments(argc, argv,
                              "usage: " FUZZ_TARGET "_seeds FOLDER\n"
                              "  feeds every file in FOLDER through the checks of " FUZZ_TARGET "; aborts on a finding\n",
                              1);
    if (argc != 2) kt::tool::usage_error("a folder of seeds is needed");
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    if (ec || files.empty()) kt::tool::usage_error(std::string("no seeds in ") + argv[1]);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // Every prefix too: the reader's ends of text are where its faults were found.
        for (std::size_t n = 0; n < bytes.size(); n += 1 + n / 64)
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
    }
    kt::tool::print_line(std::to_string(files.size()) + " seeds read");
    return 0;
}
