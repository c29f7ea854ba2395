#include "logfile/alogfmt.h"

#include "core/atomic_file.h"
#include "core/strformat.h"
#include "logfile/product_key.h"

#include <cerrno>
#include <optional>
#include <system_error>

namespace kt {

namespace {

QString escape_controls(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F) {
            static const char* const hex = "0123456789abcdef";
            out += QLatin1String("\\x");
            out += QLatin1Char(hex[u >> 4]);
            out += QLatin1Char(hex[u & 0xF]);
        } else {
            out += c;
        }
    }
    return out;
}

[[noreturn]] void too_large(std::uintmax_t size) {
    throw AlogFormatError(format_named(QStringLiteral("로그 파일이 너무 큽니다: {size} 바이트 (최대 {limit} 바이트)"),
                                       {{"size", std::uint64_t(size)}, {"limit", std::uint64_t(ALOG_MAX_BYTES)}}));
}

// The parser's reason stands in the message once; no cause repeats it.
AlogFormatError refusal(const std::string& message) {
    return AlogFormatError(format_named(QStringLiteral("dict 리터럴로 읽을 수 없습니다: {ex}"), {{"ex", message}}));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a key "roastUUID" in the text has a text of an id's form (32 hex digits, or 36 with the
// dashes of a UUID) as its value, as Artisan and our writer spell it. Only a guess at what the
// mapping holds: the key may stand in a nested mapping, or be repeated.
bool names_roast_id(std::string_view text) {
    static constexpr std::string_view KEY = "roastUUID";
    // Found by its rarer half: a capital U is seldom met in a log, an r in nearly every key.
    static constexpr std::string_view TAIL = "UUID";
    constexpr std::size_t HEAD = KEY.size() - TAIL.size();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (std::size_t tail = text.find(TAIL, HEAD + 1); tail != text.npos; tail = text.find(TAIL, tail + 1)) {
        const std::size_t at = tail - HEAD;
        if (text.compare(at, HEAD, KEY.substr(0, HEAD)) != 0) continue;
        std::size_t i = at + KEY.size();
        if (i >= text.size() || (text[at - 1] != '\'' && text[at - 1] != '"') || text[i] != text[at - 1]) continue;
        for (++i; i < text.size() && blank(text[i]); ++i) {}
        if (i >= text.size() || text[i] != ':') continue;
        for (++i; i < text.size() && blank(text[i]); ++i) {}
        if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) continue;
        const char quote = text[i];
        const std::string_view rest = text.substr(i + 1);
        const std::size_t end = rest.find(quote);
        if (end != 32 && end != 36) continue;
        bool ok = true;
        for (std::size_t k = 0; k < end && ok; ++k) {
            const bool dash = end == 36 && (k == 8 || k == 13 || k == 18 || k == 23);
            ok = dash ? rest[k] == '-' : is_hex_digit(rest[k]);
        }
        if (ok) return true;
    }
    return false;
}

} // namespace

AlogFormatError::AlogFormatError(const QString& message, const std::string& cause)
    : UserError(escape_controls(message), escape_controls(QString::fromStdString(cause)).toStdString()) {}

Json AlogReader::load(std::string_view text, CanonicalText* canonical, bool utf8_checked) {
    if (text.size() > ALOG_MAX_BYTES) too_large(text.size());
    if (!utf8_checked) {
        if (const std::size_t at = utf8_valid_prefix(text); at != text.size())
            throw refusal("the text is not valid UTF-8 at offset " + std::to_string(at));
    }
    std::optional<CanonicalTrace> trace;
    if (canonical) trace.emplace(*canonical, text);
    ParseNotes notes;
    Json result;
    try {
        result = parse_value(text, _room, trace ? &*trace : nullptr, notes);
    } catch (const ParseFailure& f) {
        throw refusal(f.message);
    }
    if (!result.is_object()) throw AlogFormatError(QStringLiteral("파일 최상위가 dict가 아닙니다"));
    // Artisan also ships and exports its files in JSON form; our own files never use these words.
    if (notes.json_word_at >= 0 && result.contains(TVL_KEY)) {
        const std::string_view rest = text.substr(std::size_t(notes.json_word_at));
        const std::string word(rest.substr(0, rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz")));
        throw refusal("names are not accepted: '" + word + "' at offset " + std::to_string(notes.json_word_at));
    }
    if (trace) trace->finish();
    return result;
}

Json AlogReader::loads(std::string_view text, bool utf8_checked) { return load(text, nullptr, utf8_checked); }

Json AlogReader::loads(std::string_view text, CanonicalText& canonical, Trace when, bool utf8_checked) {
    canonical.reset(text);
    if (when == Trace::unless_id && names_roast_id(text)) return load(text, nullptr, utf8_checked);
    return load(text, &canonical, utf8_checked);
}

bool AlogReader::loads_log_top(std::string_view text, const LogTopSpec& spec, LogTop& top, CanonicalText& canonical,
                               Trace when, bool utf8_checked) {
    canonical.reset(text);
    if (text.size() > ALOG_MAX_BYTES) return false;
    if (!utf8_checked && utf8_valid_prefix(text) != text.size()) return false;
    std::optional<CanonicalTrace> trace;
    if (when == Trace::always || !names_roast_id(text)) trace.emplace(canonical, text);
    ParseNotes notes;
    try {
        if (!parse_log_top(text, spec, top, _room, trace ? &*trace : nullptr, notes)) return false;
    } catch (const ParseFailure&) {
        return false;
    }
    if (notes.json_word_at >= 0 && spec.product >= 0 && top.present[std::size_t(spec.product)]) return false;
    if (trace) trace->finish();
    return true;
}

Json loads(std::string_view text) { return AlogReader().loads(text); }

Json loads(std::string_view text, CanonicalText& canonical, Trace when) { return AlogReader().loads(text, canonical, when); }

std::string read_log_text(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = read_file(path, ALOG_MAX_BYTES + 3);
    } catch (const FileError& e) {
        // read_file refuses a file beyond the limit before reading it; its size is asked only then.
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (e.os_error() == EFBIG && !ec && size > ALOG_MAX_BYTES + 3) too_large(size);
        throw;
    }
    std::size_t bom = 0;
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        bytes.erase(0, 3);
        bom = 3;
    }
    if (bytes.size() > ALOG_MAX_BYTES) too_large(bytes.size());
    refuse_text_not_utf8(bytes, bom);
    return bytes;
}

void refuse_text_not_utf8(std::string_view text, std::size_t offset_in_file) {
    // UTF-16 is named as such, which tells the operator what to do: a log starts with a brace or a
    // blank, so a NUL in its first two bytes, or UTF-16's byte-order mark, is no UTF-8 text.
    if (text.size() >= 2 && offset_in_file == 0 &&
        (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF" || text[0] == '\0' || text[1] == '\0'))
        throw TextDecodeError(QStringLiteral("로그 파일이 UTF-16 텍스트입니다: UTF-8로 저장한 파일만 읽습니다"));
    // The offset counts the file's bytes, the byte-order mark included, so it points into the file.
    if (const std::size_t at = utf8_valid_prefix(text); at != text.size())
        throw TextDecodeError(format_named(QStringLiteral("로그 파일이 UTF-8 텍스트가 아닙니다: 오프셋 {offset}"),
                                           {{"offset", std::uint64_t(offset_in_file + at)}}));
}

// Flattened: nlohmann's out-of-line destructor of each number in a curve was a call per reading.
[[gnu::flatten]] void discard_tree(Json& tree) {
    if (tree.is_array()) {
        auto& items = tree.get_ref<Json::array_t&>();
        for (Json& item : items) {
            if (item.is_structured()) discard_tree(item);   // leaves null
        }
        items.clear();
    } else if (tree.is_object()) {
        auto& entries = tree.get_ref<Json::object_t&>();
        for (auto& entry : entries) {
            if (entry.second.is_structured()) discard_tree(entry.second);
        }
        entries.clear();
    }
    tree = Json();
}

Json read_dict(const std::filesystem::path& path) { return AlogReader().loads(read_log_text(path), true); }

void write_dict(const std::filesystem::path& path, const Json& mapping) {
    const std::string text = dumps(mapping);
    AtomicWriteOptions options;
    options.sync = true;
    options.mode = 0600;
    options.prefix = "." + path.filename().string() + ".";
    options.suffix = ".tmp";
    write_file_atomic(path, text, options);
}

} // namespace kt
