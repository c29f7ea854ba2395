#pragma once
// The one parser of the literal subset (Python's literals as Artisan and our writer spell them,
// and JSON): the whole value, or a log's top level read without building what the log never uses.

#include "core/json_text.h"
#include "logfile/canonical_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt {

// Outside input (imports, downloads, archive scans) is bounded: deeper nesting, longer text and
// integers outside 64 bits are refused.
inline constexpr int ALOG_MAX_DEPTH = 200;
inline constexpr std::size_t ALOG_MAX_BYTES = std::size_t(64) << 20;

// Where and why a text does not parse ("... at offset N").
struct ParseFailure {
    std::string message;
};

// The top level of a roast log read without the mapping loads would build: each key is sorted
// by `classify` into one of the reader's own keys (an index below `count`) or carried (-1), and
// only what the reader looks at is built. The trace is that of the whole read all the same.
struct LogTopSpec {
    enum class Use : std::uint8_t {
        keep,         // the value as loads reads it
        skip,         // read and traced, never built: left null (numbers and constants are kept)
        one_member,   // a mapping keeps only the entry `member` (any other value is kept whole)
        first_item,   // a list keeps only its first item, unless numbers lead it (any other value is kept whole)
        // As keep, but a list's plain decimals not negative (the most of a curve) are checked as ever and
        // read as 1.0, unvalued: whether each item is a reading, and is one, holds; not what it reads. A
        // list whose every item reads 1.0 is left as readings_of_one.
        readings,
    };
    int (*classify)(std::string_view key) = nullptr;
    const Use* uses = nullptr;   // per index
    std::size_t count = 0;
    std::string_view member;
    int product = -1;            // the index whose presence makes JSON words a refusal, as loads has it
    // Entries of the mapping at `product` read as Use::readings has it.
    const std::string_view* product_readings = nullptr;
    std::size_t product_reading_count = 0;
    // Where given: how each carried value is read (keep, skip or first_item), the text of every carried
    // entry being kept (LogTop::carried_spans); else each is kept.
    Use (*carried_use)(std::string_view key) = nullptr;
};
// A list of readings read as Use::readings has it whose every item read as 1.0: no list, only its count. Kept
// as a binary value, which the parser makes of nothing else.
inline Json readings_of_one(std::size_t items) { return Json::binary(Json::binary_t::container_type{}, std::uint64_t(items)); }
inline bool is_readings_of_one(const Json& v) { return v.is_binary(); }
// The items of a list, or of readings_of_one.
inline std::size_t curve_items(const Json& v) { return is_readings_of_one(v) ? std::size_t(v.get_binary().subtype()) : v.size(); }

struct LogTop {
    // Per index: the value where present (null where skipped, unless a number or a constant).
    std::vector<Json> known;
    std::vector<char> present;                // per index
    std::vector<std::size_t> carried_before;  // per index: carried entries read before its first place
    Json carried;                             // the carried entries, in file order, as loads reads them
    // Where the spec has carried_use: the source offsets of each carried entry, from its key to the end
    // of its value, in file order, and whether a carried key stood twice (the entries then no longer
    // match their spans one to one).
    std::vector<std::pair<std::size_t, std::size_t>> carried_spans;
    bool carried_repeated = false;
    std::string_view source;                  // the text read, while its owner keeps it
};

// The parser's buffers, kept by their owner from one read to the next (a log's lists of numbers,
// the entries and key tables of the mappings being read).
struct ParseRoom {
    std::vector<double> reals;
    std::vector<std::int64_t> ints;
    std::vector<std::pair<std::string, Json>> entries;
    std::vector<std::uint32_t> slots;
};

// What a read found beside its value: the offset of the first JSON word (true, false, null), or -1.
struct ParseNotes {
    std::ptrdiff_t json_word_at = -1;
};

// The value of the whole text, traced where `trace` is given. Throws ParseFailure.
Json parse_value(std::string_view text, ParseRoom& room, CanonicalTrace* trace, ParseNotes& notes);
// The top level as `spec` sorts it into `top`; false, `top` meaningless, where the text is not a
// mapping. Throws ParseFailure.
[[nodiscard]] bool parse_log_top(std::string_view text, const LogTopSpec& spec, LogTop& top, ParseRoom& room, CanonicalTrace* trace,
                   ParseNotes& notes);

} // namespace kt
