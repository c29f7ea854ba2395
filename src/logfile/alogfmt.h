#pragma once
// The dict-literal text of roast log files (the Python literal subset Artisan writes): the bounded
// reader, its reuse from one read to the next, and the atomic file write.

#include "core/errors.h"
#include "core/json_text.h"
#include "core/text_util.h"
#include "logfile/alog_parser.h"
#include "logfile/alog_writer.h"
#include "logfile/canonical_text.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kt {

// A file or text is not a readable roast log. Control bytes of the message and the cause (a NUL
// or a line break copied from the file) are shown as \xNN escapes, so what() is the whole text on
// one line.
class AlogFormatError : public UserError {
public:
    explicit AlogFormatError(const QString& message, const std::string& cause = {});
    QString fallback() const override { return QStringLiteral("The roast log could not be read."); }
};
// The file's bytes are not UTF-8 text.
KT_DECLARE_USER_ERROR(TextDecodeError, UserError, "The file is not valid UTF-8 text.");

// When a read traces the canonical text. The trace serves only the id derived for a file without a
// usable roast id: `unless_id` leaves it out when the text names one (a key "roastUUID" with a
// text of the id's form). A text that only seems to, such as a nested mapping's key, reads
// untraced all the same, and the id is then had from the mapping (the same id, more slowly).
enum class Trace { unless_id, always };

// Reads texts into mappings, keeping its buffers from one read to the next: a caller that reads
// many texts (the archive scan, the cloud service) owns one and reuses it. One thread at a time.
class AlogReader {
public:
    // Parses a roast file's text into a mapping; bare NaN/nan/inf/Infinity (with a leading minus)
    // read as None. A foreign file (no product block) may be in JSON form: true, false and null
    // read as True, False and None. Never recurses beyond ALOG_MAX_DEPTH. Throws AlogFormatError,
    // also for text that is not valid UTF-8. `utf8_checked`: the text is known to be UTF-8.
    Json loads(std::string_view text, bool utf8_checked = false);
    // The same, also tracing the canonical text of the result.
    Json loads(std::string_view text, CanonicalText& canonical, Trace when = Trace::unless_id, bool utf8_checked = false);
    // The top level sorted by `spec`, traced as loads(text, canonical, when) traces. False where the
    // text is not read this way (it does not parse, it is too large, not UTF-8 or not a mapping,
    // or loads refuses it for JSON words): loads then gives the answer, errors included.
    [[nodiscard]] bool loads_log_top(std::string_view text, const LogTopSpec& spec, LogTop& top, CanonicalText& canonical,
                                     Trace when = Trace::unless_id, bool utf8_checked = false);

private:
    Json load(std::string_view text, CanonicalText* canonical, bool utf8_checked);

    ParseRoom _room;
};

// AlogReader::loads on a reader of its own.
Json loads(std::string_view text);
Json loads(std::string_view text, CanonicalText& canonical, Trace when = Trace::unless_id);

// Reads the file as UTF-8 (a leading byte-order mark skipped) and loads it. FileError passes
// through; bytes that are not UTF-8 raise TextDecodeError; a file larger than ALOG_MAX_BYTES is
// refused with AlogFormatError before it is read.
Json read_dict(const std::filesystem::path& path);
// Reads the bytes read_dict would parse (byte-order mark removed, size checked, UTF-8 checked).
std::string read_log_text(const std::filesystem::path& path);
// Raises TextDecodeError where `text` is not UTF-8, at its offset in the file: `text` begins
// `offset_in_file` bytes into it (after a byte-order mark, say).
void refuse_text_not_utf8(std::string_view text, std::size_t offset_in_file);

// Frees a tree leaves first and leaves null. nlohmann's own destructor first moves every child of a
// container onto a heap stack, which for a large log costs a third of its parse. Recurses as deep
// as the tree: meant for trees from loads (at most ALOG_MAX_DEPTH levels).
void discard_tree(Json& tree);

// dumps first, then an atomic synced write readable by the owner only.
void write_dict(const std::filesystem::path& path, const Json& mapping);

} // namespace kt
