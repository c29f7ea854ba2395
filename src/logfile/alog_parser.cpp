#include "logfile/alog_parser_impl.h"

#include "logfile/alogfmt.h"

#include <algorithm>
#include <utility>

namespace kt::literal {

Json Parser::value(int depth) {
    if (depth > ALOG_MAX_DEPTH) fail("nesting deeper than " + std::to_string(ALOG_MAX_DEPTH) + " levels");
    expect_more();
    const char c = *_p;
    switch (c) {
    case '{': return dict(depth);
    case '[': return list(depth);
    case '(': return paren(depth);
    case '\'':
    case '"': return texts();
    case '-':
    case '+': return signed_number();
    default: break;
    }
    if ((c >= '0' && c <= '9') || (c == '.' && peek(1) >= '0' && peek(1) <= '9')) return number(false, _p);
    if (is_ident_byte(static_cast<unsigned char>(c))) return word();
    fail(std::string("unexpected character '") + c + "'");
}

std::uint32_t& Parser::slot_of(const KeyTable& t, std::string_view key) {
    const std::size_t mask = t.slot_count - 1;
    std::uint32_t* const slots = _slots.data() + t.slot_base;
    std::size_t i = key_hash(key) & mask;
    while (slots[i] != 0 && _entries[t.base + slots[i] - 1].first != key) i = (i + 1) & mask;
    return slots[i];
}

// A repeated key keeps its first place and takes the last value, as Python's dict does.
void Parser::add_entry(KeyTable& t, std::string&& key, Json&& v) {
    const std::size_t count = _entries.size() - t.base;
    std::size_t found = count;
    if (count <= 16) {
        for (std::size_t i = 0; i < count; ++i) {
            if (_entries[t.base + i].first == key) { found = i; break; }
        }
    } else {
        if (t.slot_count < 2 * (count + 1)) {
            t.slot_count = std::bit_ceil(4 * (count + 1));
            _slots.resize(t.slot_base);
            _slots.resize(t.slot_base + t.slot_count, 0);
            for (std::size_t i = 0; i < count; ++i) slot_of(t, _entries[t.base + i].first) = std::uint32_t(i + 1);
        }
        std::uint32_t& slot = slot_of(t, key);
        if (slot != 0) found = slot - 1;
        else slot = std::uint32_t(count + 1);   // the entry pushed below
    }
    if (found < count) {
        _entries[t.base + found].second = std::move(v);
        if (_trace) _trace->lose();
    } else {
        _entries.emplace_back(std::move(key), std::move(v));
    }
}

// The mapping of the entries from t.base on, taken off the stack; only those named `keep` where
// it is given.
Json Parser::take_entries(const KeyTable& t, std::string_view keep) {
    Json obj = Json::object();
    auto& out = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
    out.reserve(keep.empty() ? _entries.size() - t.base : 1);
    for (auto it = _entries.begin() + std::ptrdiff_t(t.base); it != _entries.end(); ++it) {
        if (keep.empty() || it->first == keep) out.emplace_back(std::move(it->first), std::move(it->second));
    }
    _entries.erase(_entries.begin() + std::ptrdiff_t(t.base), _entries.end());
    return obj;
}

// A key of one literal whose bytes are its text (no escape, no literal joined to it), left in
// the source and traced as texts_into would trace it: most keys are, and most are never built.
bool Parser::plain_key(std::string_view& view) {
    const char* const start = _p;
    const char q = *_p;
    if (peek(1) == q && peek(2) == q) return false;
    const char* const close = plain_run_end(_p + 1, _end, q);
    if (close >= _end || *close != q) return false;
    const std::string_view text(start + 1, std::size_t(close - start - 1));
    if (_trace && !repr_plain(text)) return false;
    _p = close + 1;
    skip_blank();
    const bool joined = peek() == '\'' || peek() == '"' || at_prefixed_text();
    _p = close + 1;
    if (joined) {
        _p = start;
        return false;
    }
    if (_trace && q == '"') _trace->requote(start, _p);
    view = text;
    return true;
}

// The entries of a mapping, _p at its brace: `entry(view, key)` reads each value (at its first
// byte) and keeps it. The key is `view` where that is set (plain_key), else `key`.
template <class Entry>
void Parser::entries(int depth, Entry&& entry) {
    ++_p;
    const char* after = _p;
    skip_blank();
    canon(after, _p, {});
    if (peek() == '}') {
        ++_p;
        return;
    }
    while (true) {
        _key_at = _p;
        std::string key;
        std::string_view view;   // the key as it stands in the source, where it was not built
        if (peek() == '\'' || peek() == '"') {
            if (!plain_key(view)) texts_into(key);
        } else {
            const char* key_at = _p;
            const CanonicalTrace::Mark mark = _trace ? _trace->mark() : CanonicalTrace::Mark{};
            // Built whatever is being skipped: a list must still be refused as a key.
            const bool build = std::exchange(_build, true);
            key = key_text(value(depth + 1));
            _build = build;
            if (_trace) {
                _trace->rewind(mark);
                _trace->span(key_at, _p, repr_text_form(key));
            }
        }
        after = _p;
        skip_blank();
        expect_more();
        if (*_p != ':') fail(*_p == ',' || *_p == '}' ? "sets are not accepted" : "expected ':'");
        ++_p;
        skip_blank();
        canon(after, _p, ": ");
        entry(view, key);
        if (repeated_separator(depth)) continue;
        after = _p;
        skip_blank();
        expect_more();
        if (*_p == ',') {
            ++_p;
            skip_blank();
            if (peek() == '}') { canon(after, _p, {}); ++_p; return; }
            canon(after, _p, ", ");
            note_separator(depth, after);
            continue;
        }
        if (*_p == '}') { canon(after, _p, {}); ++_p; return; }
        fail("expected ',' or '}'");
    }
}

Json Parser::dict(int depth) {
    // The one key a mapping read for LogTopSpec::Use::one_member keeps; its others are skipped.
    const std::string_view keep = std::exchange(_keep, {});
    const std::string_view* const readings = std::exchange(_reading_members, nullptr);
    const std::size_t reading_count = std::exchange(_reading_member_count, 0);
    const bool build = _build;
    const bool stand_in = _stand_in_readings;
    KeyTable table{_entries.size(), _slots.size(), 0};
    DropSlots drop_slots{_slots, table.slot_base};
    entries(depth, [&](std::string_view view, std::string& key) {
        std::string k = key_of(view, key);
        if (!keep.empty()) _build = build && k == keep;
        if (readings) _stand_in_readings = stand_in || std::find(readings, readings + reading_count, k) != readings + reading_count;
        Json v = value(depth + 1);
        _build = build;
        _stand_in_readings = stand_in;
        // Skipped entries are still pushed (as null), so a repeated key is seen as loads sees it.
        add_entry(table, std::move(k), std::move(v));
    });
    if (!build) {
        _entries.erase(_entries.begin() + std::ptrdiff_t(table.base), _entries.end());
        return Json();
    }
    return take_entries(table, keep);
}

// The top level as LogTopSpec sorts it (see loads_log_top); false where the text is not a
// mapping.
bool Parser::document_top(const LogTopSpec& spec, LogTop& top) {
    start_document();
    if (peek() != '{') return false;
    // A LogTop read into again may hold an earlier file's values: freed leaves first.
    for (Json& v : top.known) discard_tree(v);
    top.known.resize(spec.count);
    top.present.assign(spec.count, 0);
    top.carried_before.assign(spec.count, 0);
    top.carried_spans.clear();
    top.carried_repeated = false;
    top.source = std::string_view(_begin, std::size_t(_end - _begin));
    KeyTable carried{_entries.size(), _slots.size(), 0};
    DropSlots drop_slots{_slots, carried.slot_base};
    entries(1, [&](std::string_view view, std::string& key) {
        const int index = spec.classify(view.data() ? view : std::string_view(key));
        if (index < 0) {
            const char* const key_at = _key_at;
            std::string k = key_of(view, key);
            // Where the spec asks, a carried value is only read and traced, or built in part; its text is kept.
            const LogTopSpec::Use use = spec.carried_use ? spec.carried_use(k) : LogTopSpec::Use::keep;
            _build = use != LogTopSpec::Use::skip;
            _first_only = use == LogTopSpec::Use::first_item && peek() == '[';
            Json v = value(2);
            _build = true;
            const std::size_t count = _entries.size();
            add_entry(carried, std::move(k), std::move(v));
            if (spec.carried_use) {
                top.carried_spans.emplace_back(std::size_t(key_at - _begin), std::size_t(_p - _begin));
                if (_entries.size() == count) top.carried_repeated = true;
            }
            return;
        }
        const auto i = std::size_t(index);
        const LogTopSpec::Use use = spec.uses[i];
        _build = use != LogTopSpec::Use::skip;
        _stand_in_readings = use == LogTopSpec::Use::readings;
        if (use == LogTopSpec::Use::one_member && peek() == '{') _keep = spec.member;
        if (index == spec.product && peek() == '{') {
            _reading_members = spec.product_readings;
            _reading_member_count = spec.product_reading_count;
        }
        Json v = value(2);
        _build = true;
        _stand_in_readings = false;
        _keep = {};
        _reading_members = nullptr;
        _reading_member_count = 0;
        if (top.present[i]) {
            if (_trace) _trace->lose();   // as a repeated key of a mapping
        } else {
            top.present[i] = 1;
            top.carried_before[i] = _entries.size() - carried.base;
        }
        top.known[i] = std::move(v);
    });
    top.carried = take_entries(carried);
    end_document();
    return true;
}

std::string Parser::key_text(Json key) {
    switch (key.type()) {
    case Json::value_t::string: return std::move(key.get_ref<std::string&>());
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return dumps(key);
    default: fail("a list cannot be a mapping key");
    }
}

// (x) is x itself; (), (x,) and (x, y) are tuples, read as lists.
Json Parser::paren(int depth) {
    const char* open = _p;
    ++_p;
    skip_blank();
    if (peek() == ')') { ++_p; canon(open, _p, "[]"); return _build ? Json::array() : Json(); }
    // Whether the parenthesis reads as "[" is known only after the first item.
    const std::size_t opened = _trace ? _trace->open_paren(open, _p) : 0;
    Json first = value(depth + 1);
    const char* after = _p;
    skip_blank();
    expect_more();
    if (*_p == ')') {
        ++_p;
        if (_trace) _trace->tuple(opened, false);
        canon(after, _p, {});
        return first;
    }
    if (*_p != ',') fail("expected ',' or ')'");
    if (_trace) _trace->tuple(opened, true);
    Json arr = _build ? Json::array() : Json();
    if (_build) arr.push_back(std::move(first));
    while (true) {
        ++_p;   // the comma
        skip_blank();
        if (peek() == ')') { ++_p; canon(after, _p, "]"); return arr; }
        canon(after, _p, ", ");
        Json item = value(depth + 1);
        if (_build) arr.push_back(std::move(item));
        after = _p;
        skip_blank();
        expect_more();
        if (*_p == ')') { ++_p; canon(after, _p, "]"); return arr; }
        if (*_p != ',') fail("expected ',' or ')'");
    }
}

[[noreturn]] void Parser::refuse_word(const char* start, std::string_view w, WordAt at) {
    static constexpr std::string_view WORDS[] = {"NaN", "nan", "inf", "Infinity", "True", "False", "None",
                                                 "true", "false", "null", "u'", "U'", "r'", "R'"};
    const std::size_t accepted = at == WordAt::bare ? std::size(WORDS) : at == WordAt::after_minus ? 4 : 0;
    const auto cut_of = [w](std::string_view word) { return w.size() < word.size() && word.starts_with(w); };
    if (_p == _end && std::any_of(WORDS, WORDS + accepted, cut_of)) fail("unexpected end of text");
    _p = start;
    if (at != WordAt::bare) fail("a sign must stand before a number");
    fail("names are not accepted: '" + std::string(w.substr(0, 40)) + "'");
}

std::string_view Parser::scan_word() {
    const char* start = _p;
    while (_p < _end && is_ident_byte(static_cast<unsigned char>(*_p))) ++_p;
    return {start, std::size_t(_p - start)};
}

Json Parser::word() {
    if (at_prefixed_text()) return texts();
    char c = peek();
    if ((c == 'b' || c == 'B' || c == 'f' || c == 'F') && (peek(1) == '\'' || peek(1) == '"'))
        fail("byte and formatted texts are not accepted");
    const char* start = _p;
    std::string_view w = scan_word();
    if (w == "True") return true;
    if (w == "False") return false;
    if (w == "None") return nullptr;
    if (is_repair_word(w)) {
        canon(start, _p, "None");
        return nullptr;
    }
    if (w == "true" || w == "false" || w == "null") {
        if (_json_word_at < 0) _json_word_at = start - _begin;
        canon(start, _p, w == "null" ? "None" : w == "true" ? "True" : "False");
        return w == "null" ? Json() : Json(w == "true");
    }
    refuse_word(start, w, WordAt::bare);
}

Json Parser::signed_number() {
    const char* sign_at = _p;
    const bool negative = *_p == '-';
    ++_p;
    skip_blank();
    expect_more();
    char c = *_p;
    if ((c >= '0' && c <= '9') || (c == '.' && peek(1) >= '0' && peek(1) <= '9')) return number(negative, sign_at);
    if (is_ident_byte(static_cast<unsigned char>(c))) {
        const char* start = _p;
        std::string_view w = scan_word();
        // Repair of non-finite numbers: the minus before the word is dropped.
        if (negative && is_repair_word(w)) {
            canon(sign_at, _p, "None");
            return nullptr;
        }
        refuse_word(start, w, negative ? WordAt::after_minus : WordAt::after_plus);
    }
    fail("a sign must stand before a number");
}

} // namespace kt::literal

namespace kt {

Json parse_value(std::string_view text, ParseRoom& room, CanonicalTrace* trace, ParseNotes& notes) {
    literal::Parser parser(text, room, trace);
    Json v = parser.document();
    notes.json_word_at = parser.json_word_offset();
    return v;
}

bool parse_log_top(std::string_view text, const LogTopSpec& spec, LogTop& top, ParseRoom& room, CanonicalTrace* trace,
                   ParseNotes& notes) {
    literal::Parser parser(text, room, trace);
    const bool ok = parser.document_top(spec, top);
    notes.json_word_at = parser.json_word_offset();
    return ok;
}

} // namespace kt
