#include "logfile/alog_parser_impl.h"

#include "core/text_util.h"

namespace kt::literal {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character a one-letter escape (\n, \t, \' and the like) stands for, or 0.
char escaped_char(char e) {
    switch (e) {
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return 0;
    }
}

// The character of an escape (at most U+10FFFF), `p` just after it. A surrogate escape pair
// (\ud83d\ude00, as JSON writers and Python's ensure_ascii produce for characters beyond the basic
// plane) is the one character it encodes, and p is moved past the second half. A surrogate without
// its partner names no character and has no UTF-8 form: it reads as U+FFFD, so one broken
// character in a note does not make a whole roast unreadable; what follows it is read on its own.
void append_escaped(std::string& out, std::uint32_t cp, const char*& p, const char* end) {
    if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        std::uint32_t low = 0;
        bool hex = true;
        for (int i = 2; i < 6; ++i) {
            const int h = hex_digit(p[i]);
            hex = hex && h >= 0;
            low = low * 16 + std::uint32_t(h < 0 ? 0 : h);
        }
        if (hex && low >= 0xDC00 && low <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            p += 6;
            return;
        }
    }
    append_utf8(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
}

} // namespace

// One or more adjacent text literals, joined.
Json Parser::texts() {
    std::string out;
    texts_into(out);
    if (!_build) return Json();
    return out;
}

void Parser::texts_into(std::string& out) {
    const char* start = _p;
    bool verbatim = true;   // one literal in single quotes, its bytes copied as they stand
    bool single = true;     // one literal, its bytes copied as they stand
    while (true) {
        single = text(out) && single;
        verbatim = single && verbatim && *start == '\'';
        const char* save = _p;
        skip_blank();
        if (peek() == '\'' || peek() == '"' || at_prefixed_text()) {
            verbatim = single = false;
            continue;
        }
        _p = save;
        // As the writer has it unless a byte needs repr's escapes; else compared in full.
        if (!_trace || (verbatim && repr_plain(out))) return;
        // JSON's double quotes around plain bytes: the same bytes in single quotes, marked
        // without building the text again.
        if (*start == '"' && single && std::size_t(_p - start) == out.size() + 2 && repr_plain(out)) {
            _trace->requote(start, _p);
            return;
        }
        canon_text(start, _p, out);
        return;
    }
}

// Appends one literal's text; true when it was one run of plain bytes between its quotes.
bool Parser::text(std::string& out) {
    bool raw = false;
    if (peek() == 'u' || peek() == 'U') ++_p;
    else if (peek() == 'r' || peek() == 'R') { raw = true; ++_p; }
    const char q = *_p;
    const bool triple = peek(1) == q && peek(2) == q;
    _p += triple ? 3 : 1;
    bool first_run = true;
    while (true) {
        // Copy plain runs in one step.
        const char* run = _p;
        _p = plain_run_end(_p, _end, q);
        out.append(run, std::size_t(_p - run));
        if (_p >= _end) fail("unterminated text");
        const char c = *_p;
        if (c == q) {
            if (!triple) { ++_p; return first_run; }
            if (peek(1) == q && peek(2) == q) { _p += 3; return false; }
            out += c;
            ++_p;
            first_run = false;
            continue;
        }
        first_run = false;
        if (c == '\n' || c == '\r') {
            if (!triple) fail("line break inside a text");
            out += c;
            ++_p;
            continue;
        }
        // Backslash.
        if (_end - _p < 2) fail("unterminated text");
        if (raw) {
            out += '\\';
            out += _p[1];
            _p += 2;
            continue;
        }
        escape(out, q);
    }
}

std::uint32_t Parser::hex_value(int count) {
    if (_end - _p < count) fail("truncated escape");
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        int h = hex_digit(_p[i]);
        if (h < 0) fail("malformed escape");
        v = v * 16 + std::uint32_t(h);
    }
    _p += count;
    return v;
}

void Parser::code_point(std::string& out, std::uint32_t cp) {
    if (cp > 0x10FFFF) fail("escape beyond the Unicode range");
    append_escaped(out, cp, _p, _end);
}

void Parser::escape(std::string& out, char quote) {
    const char e = _p[1];
    _p += 2;
    if (const char c = escaped_char(e)) {
        out += c;
        return;
    }
    switch (e) {
    case '\n': return;
    case '\r': if (peek() == '\n') ++_p; return;
    case 'x': code_point(out, hex_value(2)); return;
    case 'u': code_point(out, hex_value(4)); return;
    case 'U': code_point(out, hex_value(8)); return;
    case 'N': fail("named escapes are not accepted");
    default: break;
    }
    if (e >= '0' && e <= '7') {
        std::uint32_t v = std::uint32_t(e - '0');
        for (int i = 0; i < 2 && _p < _end && *_p >= '0' && *_p <= '7'; ++i) v = v * 8 + std::uint32_t(*_p++ - '0');
        code_point(out, v);
        return;
    }
    // JSON escapes the solidus; Python keeps unknown escapes as they stand (our writer and
    // Python's repr never write this one).
    if (e == '/' && quote == '"') {
        out += '/';
        return;
    }
    out += '\\';
    out += e;
}

} // namespace kt::literal
