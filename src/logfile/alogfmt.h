#pragma once
// The dict-literal text of roast log files (the Python literal subset Artisan writes): writer,
// bounded reader and the atomic file write.

#include "core/errors.h"
#include "core/json_text.h"
#include "core/text_util.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// A file or text is not a readable roast log. Control bytes of the message and the cause (a NUL
// or a line break copied from the file) are shown as \xNN escapes, so what() is the whole text on
// one line.
class AlogFormatError : public UserError {
public:
    explicit AlogFormatError(const QString& message, const std::string& cause = {});
    QString fallback() const override { return QStringLiteral("The roast log could not be read."); }
};
// A value that the file text has no form for (binary data).
KT_DECLARE_USER_ERROR(AlogTypeError, UserError, "The roast log could not be written.");
// The file's bytes are not UTF-8 text.
KT_DECLARE_USER_ERROR(TextDecodeError, UserError, "The file is not valid UTF-8 text.");

// Outside input (imports, downloads, archive scans) is bounded: deeper nesting, longer text and
// integers outside 64 bits are refused with AlogFormatError.
inline constexpr int ALOG_MAX_DEPTH = 200;
inline constexpr std::size_t ALOG_MAX_BYTES = std::size_t(64) << 20;

// The text form of a value, on one line: non-finite reals as None. Throws AlogTypeError.
std::string dumps(const Json& value);
// The same text handed to `consume` in consecutive pieces of at most 64 KiB, never whole.
void dumps_to(const Json& value, const std::function<void(std::string_view)>& consume);

// Parses a roast file's text into a mapping; bare NaN/nan/inf/Infinity (with a leading minus)
// read as None. A foreign file (no product block) may be in JSON form: true, false and null read
// as True, False and None. Never recurses beyond ALOG_MAX_DEPTH. Throws AlogFormatError, also for
// text that is not valid UTF-8.
Json loads(std::string_view text);

// The text dumps writes for the mapping loads has just read, kept as the source text and the spans
// where the two differ (JSON words, escapes, tuples, blanks, number spellings). A file's canonical
// text is thus had in one pass over its bytes instead of serialising the tree again: a file in our
// own layout has no span at all, a JSON file one span per list of numbers. The source text must
// outlive it.
struct CanonicalText {
    struct Patch {
        std::size_t from = 0;      // source span [from, to) reads as patch_text[text_at, text_at + size)
        std::size_t to = 0;
        std::size_t text_at = 0;
        std::size_t size = 0;
        // Instead: [from, to) holds numbers and their separators, each "," with the blanks after
        // it reading as ", " (the numbers as they stand, but for the reals listed in it).
        bool separators = false;
        // Instead: [from, to) is a text in double quotes whose bytes need no escape; it reads as
        // those bytes in single quotes.
        bool requote = false;
    };
    // A real of 16 or 17 digits: whether its spelling is the shortest one is settled only when the
    // text is fed, so a file whose id is stored never pays for it.
    struct Real {
        std::size_t at = 0;
        std::size_t size = 0;
        double value = 0.0;
        // A spelling in fixed layout (digits, a point, digits not ending in 0) with at most 17
        // significant digits: their value and how many follow the point. Else mantissa 0.
        std::uint64_t mantissa = 0;
        int places = 0;
    };
    std::string_view source;
    std::vector<Patch> patches;    // in source order, not overlapping
    std::string patch_text;
    std::vector<Real> reals;       // in source order, outside every patch but separator spans
    // False after a failed read, when a repeated key moved a value, or when the read was not traced
    // (Trace::unless_id and a text that names a usable roast id).
    bool traced = false;

    // Hands the text to `consume` in consecutive pieces. False, handing on nothing, when not traced.
    [[nodiscard]] bool feed(const std::function<void(std::string_view)>& consume) const;

    CanonicalText() = default;
    CanonicalText(const CanonicalText&) = default;
    CanonicalText& operator=(const CanonicalText&) = default;
    // Hands its buffers to the thread's next trace (see loads).
    ~CanonicalText();
};
// When loads(text, canonical) traces. The trace serves only the id derived for a file without a
// usable roast id: `unless_id` leaves it out when the text names one (a key "roastUUID" with a
// text of the id's form). A text that only seems to, such as a nested mapping's key, reads
// untraced all the same, and the id is then had from the mapping (the same id, more slowly).
enum class Trace { unless_id, always };
// loads, also tracing the canonical text of the result.
Json loads(std::string_view text, CanonicalText& canonical, Trace when = Trace::unless_id);

// The top level of a roast log read without the mapping loads would build: each key is sorted
// by `classify` into one of the reader's own keys (an index below `count`) or carried (-1), and
// only what the reader looks at is built. The trace is that of loads all the same.
struct LogTopSpec {
    enum class Use : std::uint8_t {
        keep,         // the value as loads reads it
        skip,         // read and traced, never built: left null (numbers and constants are kept)
        one_member,   // a mapping keeps only the entry `member` (any other value is kept whole)
    };
    int (*classify)(std::string_view key) = nullptr;
    const Use* uses = nullptr;   // per index
    std::size_t count = 0;
    std::string_view member;
    int product = -1;            // the index whose presence makes JSON words a refusal, as loads has it
};
struct LogTop {
    // Per index: the value where present (null where skipped, unless a number or a constant).
    // Elsewhere meaningless: a LogTop read into again may keep earlier values for their room.
    std::vector<Json> known;
    std::vector<char> present;                // per index
    std::vector<std::size_t> carried_before;  // per index: carried entries read before its first place
    Json carried;                             // the carried entries, in file order, as loads reads them
};
// False where the text is not read this way (it does not parse, it is too large, not UTF-8 or not
// a mapping, or loads refuses it for JSON words): loads then gives the answer, errors included.
// Traces as loads(text, canonical, when) does. `utf8_checked`: the text is known to be UTF-8.
[[nodiscard]] bool loads_log_top(std::string_view text, const LogTopSpec& spec, LogTop& top, CanonicalText& canonical,
                                 Trace when = Trace::unless_id, bool utf8_checked = false);

// Reads the file as UTF-8 (a leading byte-order mark skipped) and loads it. FileError passes
// through; bytes that are not UTF-8 raise TextDecodeError; a file larger than ALOG_MAX_BYTES is
// refused with AlogFormatError before it is read.
Json read_dict(const std::filesystem::path& path);
// Reads the bytes read_dict would parse (byte-order mark removed, size checked, UTF-8 checked).
std::string read_log_text(const std::filesystem::path& path);

// Frees a tree leaves first and leaves null. nlohmann's own destructor first moves every child of a
// container onto a heap stack, which for a large log costs a third of its parse. Recurses as deep
// as the tree: meant for trees from loads (at most ALOG_MAX_DEPTH levels).
void discard_tree(Json& tree);

// dumps first, then an atomic synced write readable by the owner only.
void write_dict(const std::filesystem::path& path, const Json& mapping);


} // namespace kt
