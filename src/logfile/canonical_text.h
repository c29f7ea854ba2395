#pragma once
// The canonical text of a mapping just read: the text dumps writes for it, kept as the source text
// and the spans where the two differ, so a file's derived id is had in one pass over its bytes
// instead of serialising the tree again. A file in our own layout has no span at all, a JSON file
// one span per list of numbers.
//
// What holds of a trace, and what feed relies on:
// - `source` is the text read and outlives the trace; every offset is into it.
// - Patches are in source order once the read is finished and never overlap. A parenthesised
//   value's patches are recorded after those inside it and put in order at the end.
// - A separator run [from, to) holds only numbers, "," and blanks (space, tab, line breaks):
//   each "," with the blanks after it reads as ", ", each number as it stands but for the reals
//   listed in it.
// - Reals are in source order and lie outside every patch but separator runs; each is a number
//   spelled as it stands whose shortest repr is not yet known.
// - `traced` is false after a failed read, when a repeated key moved a value (the text then no
//   longer reads in the mapping's order), or when the read was not traced at all.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt {

struct CanonicalText {
    struct Patch {
        std::size_t from = 0;      // source span [from, to) reads as patch_text[text_at, text_at + size)
        std::size_t to = 0;
        std::size_t text_at = 0;
        std::size_t size = 0;
        bool separators = false;   // instead: a separator run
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
    };
    std::string_view source;
    std::vector<Patch> patches;
    std::string patch_text;
    std::vector<Real> reals;
    bool traced = false;

    // An empty trace of `text`, not traced; the buffers keep their room.
    void reset(std::string_view text);
    // Hands the text to `consume` in consecutive pieces. False, handing on nothing, when not traced.
    [[nodiscard]] bool feed(const std::function<void(std::string_view)>& consume) const;
};

// What a parser tells the trace as it reads, in source order but for the parentheses (see above).
// Pointers are into the source.
class CanonicalTrace {
public:
    // Starts the trace of `source` afresh, on the buffers `into` already has.
    CanonicalTrace(CanonicalText& into, std::string_view source);

    // [a, b) reads as `canonical`; nothing is kept where it already does.
    void span(const char* a, const char* b, std::string_view canonical) {
        const auto n = std::size_t(b - a);
        if (n == canonical.size()) {
            if (n == 0) return;
            if (n <= 2 && a[0] == canonical[0] && (n == 1 || a[1] == canonical[1])) return;
            if (std::string_view(a, n) == canonical) return;
        }
        patch(a, b, canonical);
    }
    // [a, b) is a text in double quotes whose bytes need no escape.
    void requote(const char* a, const char* b);
    // [a, b), a "," and blanks between two numbers of a list: opens a separator run or widens it.
    void separator(const char* a, const char* b) {
        if (!_run_from) _run_from = a;
        _run_to = b;
    }
    // A ", " between two numbers, as written: widens the open run, if any, to b.
    void written_separator(const char* b) {
        if (_run_from) _run_to = b;
    }
    // The open separator run ends here.
    void close_run() {
        if (_run_from) close_open_run();
    }
    // The number [a, b) read outside a run stood as written: a run closed just before it may go
    // on after it (resume_run).
    void number_as_written(const char* a, const char* b) { _paused = {a, b}; }
    // The separator at `after` follows the number last passed to number_as_written.
    void resume_run(const char* after);
    // The real [a, b) of value v: its shortest spelling is settled when the text is fed.
    void real(const char* a, const char* b, double v) { _out.reals.push_back({offset(a), std::size_t(b - a), v}); }
    // A repeated key moved a value: the text cannot be had from the source.
    void lose() { _lost = true; }

    // How far the trace has got, to drop what follows again (a key read as a value, then spelled
    // as a text).
    struct Mark {
        std::size_t patches = 0, reals = 0;
    };
    Mark mark() const { return {_out.patches.size(), _out.reals.size()}; }
    void rewind(Mark m) {
        _out.patches.resize(m.patches);
        _out.reals.resize(m.reals);
    }
    // Puts the patches in order and settles `traced`.
    void finish();

private:
    std::size_t offset(const char* p) const { return std::size_t(p - _out.source.data()); }
    void patch(const char* a, const char* b, std::string_view canonical);
    void close_open_run();

    CanonicalText& _out;
    const char* _run_from = nullptr;
    const char* _run_to = nullptr;
    std::pair<const char*, const char*> _paused;
    bool _lost = false;
};

} // namespace kt
