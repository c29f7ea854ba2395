#pragma once
// The canonical text of a mapping just read: the text dumps writes for it, made in the same pass as
// the parse, so a file's derived id is had without serialising the tree again. The text is the
// source but for its patches, the stretches where the two differ: a file in our own layout has
// none, and the long lists of numbers of a JSON file stand as they are.
//
// What holds of a trace:
// - `source` is the text read and outlives the trace; every offset is into it.
// - The parser tells the trace each difference in source order, so the patches are made as it
//   goes: a short stretch of source between two differences is copied into the patch that spans
//   both, a longer one stays in the source.
// - Patches are in source order and never overlap.
// - `traced` is false after a failed read, when a repeated key moved a value (the text then no
//   longer reads in the mapping's order), or when the read was not traced at all.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

struct CanonicalText {
    // Source span [from, to) reads as written[text_at, text_at + size).
    struct Patch {
        std::size_t from = 0;
        std::size_t to = 0;
        std::size_t text_at = 0;
        std::size_t size = 0;
    };
    std::string_view source;
    std::vector<Patch> patches;
    std::string written;   // the patches' bytes; its size is the room, kept from one read to the next
    bool traced = false;

    // An empty trace of `text`, not traced; the buffers keep their room (up to a bound).
    void reset(std::string_view text);
    // Hands the text to `consume` in consecutive pieces. False, handing on nothing, when not traced.
    [[nodiscard]] bool feed(const std::function<void(std::string_view)>& consume) const;
};

// What a parser tells the trace as it reads, in source order. Pointers are into the source.
class CanonicalTrace {
public:
    // Starts the trace of `source` afresh, on the buffers `into` already has.
    CanonicalTrace(CanonicalText& into, std::string_view source);

    // [a, b) reads as `canonical`; nothing is done where it already does.
    void span(const char* a, const char* b, std::string_view canonical) {
        const auto n = std::size_t(b - a);
        if (n == canonical.size()) {
            if (n == 0) return;
            if (n <= 2 && a[0] == canonical[0] && (n == 1 || a[1] == canonical[1])) return;
            if (std::string_view(a, n) == canonical) return;
        }
        patch(a, b, canonical);
    }
    // [a, b) is a text in double quotes whose bytes need no escape: the same bytes in single quotes.
    void requote(const char* a, const char* b) {
        take(a);
        put_quote();
        _copied = a + 1;
        take(b - 1);
        put_quote();
        _copied = b;
    }
    // [a, b), a "," and blanks between two numbers of a list, reads as ", ". The loop over a
    // log's curves: kept inline, and the number before it copied in one move.
    // The write pointer is held in a local: a byte written through it might, for all the compiler
    // knows, be the pointer itself, which would then be stored and loaded again for each byte.
    [[gnu::always_inline]] void separator(const char* a, const char* b) {
        char* w = _w;
        const char* const copied = _copied;
        const auto n = std::size_t(a - copied);
        if (n <= SHORT_MOVE && std::size_t(_w_end - w) >= SHORT_MOVE + 2 && std::size_t(_source_end - copied) >= SHORT_MOVE) {
            std::memcpy(w, copied, SHORT_MOVE);
            w += n;
            w[0] = ',';
            w[1] = ' ';
            _w = w + 2;
            _copied = b;
            return;
        }
        patch(a, b, ", ");
    }
    // The real [a, b) of value v, spelled as it stands: replaced by repr's spelling where that differs.
    void real(const char* a, const char* b, double v);
    // A parenthesised value opens at `open`, its first item at `first`: the parenthesis and blanks
    // read as "[" if it is a tuple, as nothing if not (tuple says which, once it is known).
    std::size_t open_paren(const char* open, const char* first);
    void tuple(std::size_t opened, bool is_tuple) { _out.patches[opened].size = is_tuple ? 1 : 0; }
    // A repeated key moved a value: the text cannot be had from the source.
    void lose() { _lost = true; }

    // How far the trace has got, to drop what follows again (a key read as a value, then spelled
    // as a text).
    struct Mark {
        std::size_t patches = 0, written = 0, written_from = 0, patch_from = 0;
        const char* copied = nullptr;
    };
    Mark mark() const { return {_out.patches.size(), used(), _written_from, _patch_from, _copied}; }
    void rewind(Mark m) {
        _out.patches.resize(m.patches);
        _w = _out.written.data() + m.written;
        _written_from = m.written_from;
        _patch_from = m.patch_from;
        _copied = m.copied;
    }
    // Takes the rest of the source and settles `traced`.
    void finish();

private:
    // A stretch of source this short is copied in one move of this many bytes.
    static constexpr std::size_t SHORT_MOVE = 32;
    // A stretch of source at least this long between two differences stays in the source.
    static constexpr std::size_t LONG_RUN = 64;

    std::size_t used() const { return std::size_t(_w - _out.written.data()); }
    std::size_t offset(const char* p) const { return std::size_t(p - _out.source.data()); }
    void patch(const char* a, const char* b, std::string_view canonical) {
        take(a);
        put(canonical.data(), canonical.size());
        _copied = b;
    }
    // The source from where it was taken up to `to`, ahead of a difference: a short stretch inside
    // a patch is copied in one move.
    void take(const char* to) {
        const auto n = std::size_t(to - _copied);
        if (n <= SHORT_MOVE && std::size_t(_w_end - _w) >= SHORT_MOVE && std::size_t(_source_end - _copied) >= SHORT_MOVE
            && (used() > _written_from || offset(_copied) > _patch_from)) {
            std::memcpy(_w, _copied, SHORT_MOVE);
            _w += n;
            _copied = to;
            return;
        }
        take_far(to);
    }
    void take_far(const char* to);
    void put(const char* p, std::size_t n) {
        room(n);
        if (n <= 8) {
            for (std::size_t i = 0; i < n; ++i) _w[i] = p[i];
        } else {
            std::memcpy(_w, p, n);
        }
        _w += n;
    }
    void put_quote() {
        room(1);
        *_w++ = '\'';
    }
    void room(std::size_t n) {
        if (std::size_t(_w_end - _w) < n) grow(n);
    }
    void grow(std::size_t n);
    // The open patch, if any, is done.
    void close_patch();

    CanonicalText& _out;
    const char* _copied;             // the source is taken up to here
    const char* _source_end;
    char* _w = nullptr;              // next byte of `written`, whose size is its room
    char* _w_end = nullptr;
    // The open patch: source [_patch_from, _copied) reads as written [_written_from, used()).
    std::size_t _written_from = 0;
    std::size_t _patch_from = 0;
    bool _lost = false;
};

} // namespace kt
