#include "engine/log_archive.h"

#include "core/atomic_file.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/archive_files.h"
#include "engine/archive_threads.h"
#include "engine/capped_json.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kt {

namespace {
constexpr std::size_t CACHE_MAX_BYTES = std::size_t(256) << 20;
} // namespace

std::shared_ptr<LogArchive::CacheEntry> LogArchive::cache_entry(const std::string& key, const Json& v, std::string text)
{
    auto e = std::make_shared<CacheEntry>();
    if (!v.is_object() || !archive_int(v, "mtime_ns", e->mtime_ns) || !archive_int(v, "size", e->size)) return nullptr;
    const Json* src = json_member(v, "source");
    const Json* summary = json_member(v, "summary");
    if (!src || !src->is_string() || !summary) return nullptr;
    e->source = src->get<std::string>();
    if (summary->is_null()) e->unusable = true;
    else e->summary = LogMetadata::from_dict(*summary);
    // A summary that names another file or stamp than its entry does not fit: the file is read again.
    if (e->summary && (u8(e->summary->path) != key || u8(e->summary->source) != e->source ||
                       e->summary->mtime_ns != e->mtime_ns || e->summary->size != e->size))
        e->summary.reset();
    e->text = std::move(text);
    return e;
}

// The texts that many entries share (their source, coffee, roaster, day), made once for a run of entries: made
// for each of tens of thousands of entries, each cost a conversion and an allocation. The texts are views of the
// cache file's bytes, which outlive it.
class SharedTexts {
public:
    // False, and nothing made, for bytes that are no UTF-8; `check` false where the caller knows they are.
    // Bytes met before were checked then.
    bool get(std::string_view utf8, bool check, QString& out)
    {
        auto [at, added] = _made.try_emplace(utf8);
        if (added) {
            if (check && !is_valid_utf8(utf8)) {
                _made.erase(at);
                return false;
            }
            at->second = qs(utf8);
        }
        out = at->second;
        return true;
    }

private:
    std::unordered_map<std::string_view, QString> _made;
};

namespace {

// The first quote or bracket at or after `k`, or npos. Between them a cache's entries hold only numbers, words
// and separators, looked at 16 bytes at a time.
std::size_t next_quote_or_bracket(std::string_view text, std::size_t k)
{
#if defined(__SSE2__)
    // '[' and ']' are '{' and '}' with bit 5 clear: one compare for each pair.
    const __m128i quote = _mm_set1_epi8('"'), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'), bit5 = _mm_set1_epi8(0x20);
    for (; k + 16 <= text.size(); k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k));
        const __m128i folded = _mm_or_si128(v, bit5);
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
        if (const int mask = _mm_movemask_epi8(hit)) return k + std::size_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    for (; k < text.size(); ++k)
        if (const char c = text[k]; c == '"' || c == '{' || c == '}' || c == '[' || c == ']') return k;
    return std::string_view::npos;
}

// The (key, value) texts of the "files" of a cache file in the layout the archive writes, found by matching
// brackets outside strings; each is parsed on its own (and on several threads), so one entry that is not
// what the archive writes costs that entry only. Nothing for any other layout, which is then parsed whole.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> cache_slices(std::string_view text)
{
    constexpr std::string_view head = "{\"version\": 1, \"files\": {";
    if (text.substr(0, head.size()) != head) return std::nullopt;
    constexpr auto npos = std::string_view::npos;
    // The end of the string opening at `at`, past its closing quote: the next quote not escaped, that is after
    // an even number of backslashes. Most of the file is strings, so their quotes are looked for, not every byte.
    const auto string_end = [&](std::size_t at) {
        for (std::size_t k = at + 1; k < text.size();) {
            const void* hit = std::memchr(text.data() + k, '"', text.size() - k);
            if (!hit) return npos;
            const std::size_t quote = std::size_t(static_cast<const char*>(hit) - text.data());
            std::size_t slashes = 0;
            while (quote - slashes > at + 1 && text[quote - slashes - 1] == '\\') ++slashes;
            if (slashes % 2 == 0) return quote + 1;
            k = quote + 1;
        }
        return npos;
    };
    // The end of the value starting at `at`, past it: a container to its closing bracket, a string to its
    // quote, anything else (a number, a word, something no JSON) to the next comma or brace.
    const auto value_end = [&](std::size_t at) {
        if (at >= text.size()) return npos;
        if (text[at] == '"') return string_end(at);
        if (text[at] != '{' && text[at] != '[') {
            const std::size_t end = text.find_first_of(",}", at);
            return end == at ? npos : end;
        }
        int depth = 0;
        for (std::size_t k = at; (k = next_quote_or_bracket(text, k)) != npos;) {
            const char c = text[k];
            if (c == '"') {
                k = string_end(k);
                if (k == npos) return npos;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if (--depth == 0) return k + 1;
            ++k;
        }
        return npos;
    };
    std::vector<std::pair<std::string_view, std::string_view>> out;
    std::size_t i = head.size();
    if (text.substr(i) == "}}") return out;
    for (;;) {
        if (i >= text.size() || text[i] != '"') return std::nullopt;
        const std::size_t key_end = string_end(i);
        if (key_end == npos || text.substr(key_end, 2) != ": ") return std::nullopt;
        const std::size_t from = key_end + 2;
        const std::size_t end = value_end(from);
        if (end == npos) return std::nullopt;
        out.emplace_back(text.substr(i, key_end - i), text.substr(from, end - from));
        i = end;
        if (text.substr(i, 2) == ", ") {
            i += 2;
            continue;
        }
        if (text.substr(i) == "}}") return out;
        return std::nullopt;
    }
}

// An entry's text in the one layout the archive writes (its keys in its order, ", " and ": ", texts without
// \\u escapes), read straight into its fields: the general reader builds a tree of it first and the row then
// copies every text out of it. Each read returns false at anything else, and the entry is read the general way.
class EntryText {
public:
    explicit EntryText(std::string_view t) : _t(t) {}
    bool at_end() const { return _i == _t.size(); }
    bool word(std::string_view w)
    {
        if (_t.substr(_i, w.size()) != w) return false;
        _i += w.size();
        return true;
    }
    // A JSON integer in 64 bits; a number with a fraction or an exponent is not one.
    bool integer(std::int64_t& out)
    {
        const std::size_t n = _t.size();
        std::size_t k = _i;
        const bool negative = k < n && _t[k] == '-';
        if (negative) ++k;
        const std::size_t digits = k;
        std::uint64_t v = 0;
        bool over = false;
        for (; k < n && _t[k] >= '0' && _t[k] <= '9'; ++k)
            over = over || __builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(_t[k] - '0'), &v);
        if (k == digits || (_t[digits] == '0' && k - digits > 1)) return false;
        if (k < n && (_t[k] == '.' || _t[k] == 'e' || _t[k] == 'E')) return false;
        constexpr std::uint64_t most = std::uint64_t(std::numeric_limits<std::int64_t>::max());
        if (over || v > most + (negative ? 1 : 0)) return false;
        out = negative ? std::int64_t(0 - v) : std::int64_t(v);
        _i = k;
        return true;
    }
    bool real(double& out)
    {
        const std::size_t from = _i;
        if (!number_end()) return false;
        const std::string_view n = _t.substr(from, _i - from);
        const auto r = std::from_chars(n.data(), n.data() + n.size(), out);
        return r.ec == std::errc() && r.ptr == n.data() + n.size() && std::isfinite(out);
    }
    bool text(QString& out)
    {
        std::string_view raw;
        if (!text_bytes(raw)) return false;
        out = qs(raw);
        return true;
    }
    // The same, made once among `shared` where its bytes stand in the entry as they are (no escapes).
    bool text(QString& out, SharedTexts& shared)
    {
        std::string_view raw;
        if (!text_bytes(raw, false)) return false;
        if (raw.data() != _unescaped.data()) return shared.get(raw, _unchecked, out);
        if (_unchecked && !is_valid_utf8(raw)) return false;
        out = qs(raw);
        return true;
    }
    // The same, telling whether its text is `expected`.
    bool text(QString& out, std::string_view expected, bool& same)
    {
        std::string_view raw;
        if (!text_bytes(raw)) return false;
        same = raw == expected;
        out = qs(raw);
        return true;
    }
    bool text(std::string& out)
    {
        std::string_view raw;
        if (!text_bytes(raw)) return false;
        out.assign(raw);
        return true;
    }

private:
    // Past a number of JSON's grammar; its text is judged by the caller.
    bool number_end()
    {
        std::size_t k = _i;
        if (k < _t.size() && _t[k] == '-') ++k;
        const std::size_t digits = k;
        while (k < _t.size() && _t[k] >= '0' && _t[k] <= '9') ++k;
        if (k == digits || (_t[digits] == '0' && k - digits > 1)) return false;
        if (k < _t.size() && _t[k] == '.') {
            const std::size_t frac = ++k;
            while (k < _t.size() && _t[k] >= '0' && _t[k] <= '9') ++k;
            if (k == frac) return false;
        }
        if (k < _t.size() && (_t[k] == 'e' || _t[k] == 'E')) {
            ++k;
            if (k < _t.size() && (_t[k] == '+' || _t[k] == '-')) ++k;
            const std::size_t exp = k;
            while (k < _t.size() && _t[k] >= '0' && _t[k] <= '9') ++k;
            if (k == exp) return false;
        }
        _i = k;
        return true;
    }
    // A string's UTF-8 with its escapes undone (the short ones only), in `_unescaped` where it had any. Without
    // `check`, a text with bytes above ASCII is left unchecked as UTF-8, and `_unchecked` says so.
    bool text_bytes(std::string_view& out, bool check = true)
    {
        if (_i >= _t.size() || _t[_i] != '"') return false;
        const std::size_t n = _t.size();
        std::size_t k = ++_i;
        bool escaped = false;
        std::uint64_t seen = 0;   // the bytes passed eight at a time, or'ed: their high bits tell whether all were ASCII
        for (;;) {
            // Eight bytes at a time while none is a quote, a backslash or a control character.
            constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
            for (std::uint64_t w; k + 8 <= n; k += 8) {
                std::memcpy(&w, _t.data() + k, 8);
                const std::uint64_t q = w ^ ('"' * ones), b = w ^ ('\\' * ones);
                if (((w - 0x20 * ones) | (q - ones) | (b - ones)) & ~w & ~q & ~b & high) break;
                seen |= w;
            }
            if (k >= n) return false;
            const auto c = static_cast<unsigned char>(_t[k]);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                k += 2;
                continue;
            }
            seen |= c;
            ++k;
        }
        out = _t.substr(_i, k - _i);
        _i = k + 1;
        if (escaped) {
            _unescaped.clear();
            for (std::size_t j = 0; j < out.size(); ++j) {
                if (out[j] != '\\') {
                    _unescaped += out[j];
                    continue;
                }
                // \\u and anything else is the general reader's.
                const char e = json_short_escape(out[++j]);
                if (!e) return false;
                _unescaped += e;
            }
            out = _unescaped;
        }
        // Only bytes passed here can be above ASCII (an escape makes ASCII): without them the text is valid UTF-8.
        _unchecked = (seen & 0x8080808080808080ull) != 0;
        return !check || !_unchecked || is_valid_utf8(out);
    }

    std::string_view _t;
    std::size_t _i = 0;
    std::string _unescaped;
    bool _unchecked = false;
};

// One stored text as the one JSON reader reads it; nothing when it refuses it.
std::optional<Json> cache_json(std::string_view text, int max_depth)
{
    if (auto value = read_plain_json(text, max_depth)) return value;
    try {
        return parse_json_capped(text, max_depth);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::shared_ptr<LogArchive::CacheEntry> LogArchive::direct_cache_entry(std::string_view key_text, std::string_view value_text,
                                                                      std::string& key, SharedTexts& shared)
{
    EntryText k(key_text);
    if (!k.text(key) || !k.at_end()) return nullptr;
    EntryText t(value_text);
    auto e = std::make_shared<CacheEntry>();
    if (!t.word("{\"mtime_ns\": ") || !t.integer(e->mtime_ns) || !t.word(", \"size\": ") || !t.integer(e->size) ||
        !t.word(", \"source\": ") || !t.text(e->source) || !t.word(", \"summary\": "))
        return nullptr;
    if (t.word("null")) {
        e->unusable = true;
    } else {
        LogMetadata m;
        double speed = 0.0;
        bool same_path = false, same_source = false;
        if (!t.word("{\"path\": ") || !t.text(m.path, key, same_path) || !t.word(", \"source\": ") ||
            !t.text(m.source, e->source, same_source) || !t.word(", \"mtime_ns\": ") || !t.integer(m.mtime_ns) ||
            !t.word(", \"size\": ") || !t.integer(m.size) || !t.word(", \"title\": ") || !t.text(m.title, shared) ||
            !t.word(", \"coffee\": ") || !t.text(m.coffee, shared) || !t.word(", \"roaster\": ") || !t.text(m.roaster, shared) ||
            !t.word(", \"batch_prefix\": ") || !t.text(m.batch_prefix, shared) || !t.word(", \"batch_number\": ") ||
            !t.integer(m.batch_number) || !t.word(", \"epoch\": ") || !t.real(m.epoch) || !t.word(", \"date\": ") ||
            !t.text(m.date, shared) || !t.word(", \"notes\": ") || !t.text(m.notes, shared) || !t.word(", \"roast_id\": ") ||
            !t.text(m.roast_id) || !t.word(", \"sha256\": ") || !t.text(m.sha256) || !t.word(", \"simulator_speed\": "))
            return nullptr;
        if (!t.word("null")) {
            if (!t.real(speed)) return nullptr;
            m.simulator_speed = speed;
        }
        if (!t.word("}")) return nullptr;
        // As cache_entry has it: a summary of another file or stamp is read again.
        if (same_path && same_source && m.mtime_ns == e->mtime_ns && m.size == e->size) e->summary = std::move(m);
    }
    if (!t.word("}") || !t.at_end()) return nullptr;
    e->stored = value_text;
    return e;
}

void LogArchive::load_cache()
{
    if (_cacheLoaded) return;
    _cacheLoaded = true;
    std::string& bytes = _cacheText;
    try {
        bytes = read_file(_cacheFile, CACHE_MAX_BYTES);
    } catch (const std::exception&) {
        return;   // missing or unreadable: start empty
    }
    const std::size_t size = bytes.size();
    std::vector<std::string> keys;
    std::vector<EntryPtr> loaded;
    bool whole = true;
    if (const auto slices = cache_slices(bytes)) {
        keys.resize(slices->size());
        loaded.resize(slices->size());
        in_parallel(slices->size(), 512, [&](std::size_t from, std::size_t to) {
            SharedTexts shared;
            for (std::size_t k = from; k < to; ++k) {
                if ((loaded[k] = direct_cache_entry((*slices)[k].first, (*slices)[k].second, keys[k], shared))) continue;
                const auto key = cache_json((*slices)[k].first, 1);
                const auto value = cache_json((*slices)[k].second, ENGINE_JSON_MAX_DEPTH);
                // An entry that cannot be read is left out: its file is read again, the others stand.
                if (!key || !key->is_string() || !value) continue;
                keys[k] = key->get<std::string>();
                loaded[k] = cache_entry(keys[k], *value, std::string((*slices)[k].second));
            }
        });
        whole = false;
    }
    if (whole) {
        keys.clear();
        loaded.clear();
        // No entry views it.
        std::string text;
        text.swap(bytes);
        Json doc;
        try {
            // Any layout up to the cache's own cap, not the 16 MB of a settings file.
            doc = parse_json(text, JsonLimits{CACHE_MAX_BYTES, ENGINE_JSON_MAX_DEPTH});
        } catch (const std::exception&) {
            return;   // not JSON: start empty
        }
        const Json* version = json_member(doc, "version");
        const Json* files = json_member(doc, "files");
        if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1 || !files || !files->is_object())
            return;
        for (const auto& [key, v] : files->items()) {
            keys.push_back(key);
            loaded.push_back(cache_entry(key, v, json_dumps(v, archive_layout())));
        }
    }
    // Entries added by an import before this first read stay first and stand for their keys.
    _cache.reserve(_cache.size() + keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (loaded[k]) _cache.push_back({std::move(keys[k]), std::move(loaded[k])});
    _cacheAt.clear();
    _cacheSize = std::int64_t(size);
}

void LogArchive::index_cache()
{
    if (!_cacheAt.empty() || _cache.empty()) return;
    // Sized once: growing it entry by entry rehashed a cache of tens of thousands some fifteen times.
    _cacheAt.reserve(_cache.size());
    std::vector<Cached> kept;
    kept.reserve(_cache.size());
    for (Cached& c : _cache)
        if (_cacheAt.emplace(c.key, kept.size()).second) kept.push_back(std::move(c));
    _cache = std::move(kept);
}

void LogArchive::put_cache(const std::string& key, EntryPtr entry)
{
    index_cache();
    if (const auto at = _cacheAt.find(key); at != _cacheAt.end()) {
        _cache[at->second].entry = std::move(entry);
        return;
    }
    _cacheAt.emplace(key, _cache.size());
    _cache.push_back({key, std::move(entry)});
}

void LogArchive::save_cache(bool changed)
{
    // Unchanged, the file is left alone (no rewrite, no sync), unless it went missing or was changed
    // behind the archive's back.
    const auto on_disk = file_stamp(_cacheFile);
    if (!changed && on_disk && _cacheSize && on_disk->size == *_cacheSize) return;
    std::string text = "{\"version\": 1, \"files\": {";
    for (std::size_t k = 0; k < _cache.size(); ++k) {
        if (k) text += ", ";
        text += json_dumps(Json(_cache[k].key), archive_layout());
        text += ": ";
        text += _cache[k].entry->value_text();
    }
    text += "}}";
    try {
        _ops.write_atomic(_cacheFile, text);
        ++_cacheWrites;
        _cacheSize = std::int64_t(text.size());
        _cacheUnsaved = false;
    } catch (const std::exception& e) {
        // The cache only saves reading the files again; the next scan tries once more.
        _cacheSize.reset();
        if (!_cacheUnsaved) {
            ARCHIVE_LOG.warning(format_named(std::string_view("분석 목록 캐시를 저장하지 못했습니다: {file} ({error})"),
                                             {{"file", _cacheFile.string()}, {"error", u8(archive_error_text(e))}}));
            _notices.emplace_back(NOTICE_CACHE_UNSAVED, path_text(_cacheFile.filename()), e);
        }
        _cacheUnsaved = true;
    }
}

} // namespace kt
