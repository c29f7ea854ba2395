// Feeds arbitrary bytes through the roast log reader. The reader may refuse input only with its own
// errors; anything else (another exception, a crash, a sanitizer report) is a finding. The canonical
// text traced while reading must be the writer's text of what was read, the top level read apart
// must be the mapping, and a log it accepts must write and read back to the same bytes and an
// equal log, also when read in memory as the program reads a file; the listing's read refuses what it
// refuses and keeps the same fields of what it accepts. Seeds: seeds/ beside this file;
// fuzz_read_log_seeds replays them on every test run.
#include "logfile/logfile.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// A top level read apart (AlogReader::loads_log_top) is the mapping loads reads, sorted by a small
// spec, and its trace is the writer's text of that mapping.
int classify_some(std::string_view key) {
    if (key == "timex") return 0;
    if (key == "computed") return 1;
    if (key == "version") return 2;
    return -1;
}
constexpr kt::LogTopSpec::Use SOME_USES[] = {kt::LogTopSpec::Use::keep, kt::LogTopSpec::Use::one_member,
                                             kt::LogTopSpec::Use::skip};
const kt::LogTopSpec SOME_SPEC{classify_some, SOME_USES, 3, "TP_idx", 0};

void top_read_apart_is_the_mapping(std::string_view text, const kt::Json& mapping) {
    kt::AlogReader reader;
    kt::LogTop top;
    kt::CanonicalText canonical;
    if (!reader.loads_log_top(text, SOME_SPEC, top, canonical, kt::Trace::always)) {
        // Only a text whose JSON words stand beside the product key ("timex" here) is left to loads.
        if (!mapping.contains("timex")) std::abort();
        return;
    }
    std::string traced;
    if (canonical.feed([&](std::string_view piece) { traced.append(piece); }) && traced != kt::dumps(mapping)) std::abort();
    kt::Json carried = kt::Json::object();
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        const int k = classify_some(it.key());
        if (k < 0) {
            carried[it.key()] = it.value();
            continue;
        }
        if (!top.present[std::size_t(k)]) std::abort();
        if (k == 2) continue;   // skipped: what is left of it is never looked at
        kt::Json expected = it.value();
        if (k == 1 && expected.is_object()) {
            kt::Json kept = kt::Json::object();
            if (expected.contains("TP_idx")) kept["TP_idx"] = expected["TP_idx"];
            expected = kept;
        }
        if (top.known[std::size_t(k)] != expected) std::abort();
    }
    if (kt::dumps(top.carried) != kt::dumps(carried)) std::abort();
}

// What a listing shows of a log, and the times and events its rows are kept by. A log without its time takes the
// time it is read at, which the listing does not show.
void listed_fields_are_the_logs(const kt::RoastLog& listed, const kt::RoastLog& log) {
    const auto same_real = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    if (listed.title != log.title || listed.coffee_label != log.coffee_label || listed.roaster_name != log.roaster_name ||
        listed.batch_prefix != log.batch_prefix || listed.batch_number != log.batch_number || listed.notes != log.notes ||
        listed.roast_id != log.roast_id || listed.simulator_speed != log.simulator_speed ||
        listed.roast_epoch_missing != log.roast_epoch_missing ||
        (!log.roast_epoch_missing && !same_real(listed.roast_epoch, log.roast_epoch)) ||
        listed.tz_offset_s != log.tz_offset_s || listed.charge_index() != log.charge_index() ||
        listed.timex.size() != log.timex.size() || listed.events != log.events)
        std::abort();
    for (std::size_t i = 0; i < log.timex.size(); ++i)
        if (!same_real(listed.timex[i], log.timex[i])) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kt::Json mapping;
    kt::CanonicalText canonical;
    try {
        mapping = kt::loads(text, canonical, kt::Trace::always);
    } catch (const kt::AlogFormatError&) {
        return 0;
    }
    std::string traced;
    if (canonical.feed([&](std::string_view piece) { traced.append(piece); }) && traced != kt::dumps(mapping)) std::abort();
    if (mapping.is_object()) top_read_apart_is_the_mapping(text, mapping);
    // The listing's read (curves checked, not valued) refuses what the program's read of a file refuses.
    std::optional<kt::RoastLog> listed, read;
    try {
        listed = kt::LogReader().read_listing(text);
    } catch (const kt::AlogFormatError&) {
    }
    try {
        read = kt::LogReader().read_text(text);
    } catch (const kt::AlogFormatError&) {
    }
    if (listed.has_value() != read.has_value()) std::abort();
    if (listed) listed_fields_are_the_logs(*listed, *read);
    kt::RoastLog log;
    try {
        log = kt::from_alog(mapping);
    } catch (const kt::AlogFormatError&) {
        return 0;
    }
    // An accepted log passed validate, so it must turn into a file that reads back and writes the
    // same bytes again.
    const std::string written = kt::dumps(kt::to_alog(log));
    const kt::RoastLog back = kt::from_alog(kt::loads(written));
    if (!(kt::dumps(kt::to_alog(back)) == written)) std::abort();
    // Read as a file is read (the trace left out where the text names an id): the same log, the
    // derived id included.
    const kt::RoastLog as_file = kt::from_alog(kt::loads(text, canonical), canonical);
    if (as_file.roast_id != log.roast_id || kt::dumps(kt::to_alog(as_file)) != written) std::abort();
    // Read in memory as the program reads a file's bytes (its carried keys kept as their text until asked
    // for): the same log again.
    const kt::RoastLog in_memory = kt::LogReader().read_text(text);
    if (in_memory.roast_id != log.roast_id || kt::dumps(kt::to_alog(in_memory)) != written) std::abort();
    return 0;
}
