// Feeds arbitrary bytes through the roast log reader. The reader may refuse input only with its own
// errors; anything else (another exception, a crash, a sanitizer report) is a finding. A log it
// accepts must write and read back to an equal log.
#include "logfile/logfile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kt::Json mapping;
    try {
        mapping = kt::loads(text);
    } catch (const kt::AlogFormatError&) {
        return 0;
    }
    kt::RoastLog log;
    try {
        log = kt::from_alog(mapping);
    } catch (const kt::AlogFormatError&) {
        return 0;
    }
    // An accepted log passed validate, so it must turn into a file and read back the same.
    const std::string written = kt::dumps(kt::to_alog(log));
    const kt::RoastLog back = kt::from_alog(kt::loads(written));
    if (!(kt::dumps(kt::to_alog(back)) == written)) std::abort();
    return 0;
}
