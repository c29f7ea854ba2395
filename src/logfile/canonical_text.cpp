#include "logfile/canonical_text.h"

#include "core/pyformat.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kt {

void CanonicalText::reset(std::string_view text) {
    source = text;
    patches.clear();
    patch_text.clear();
    reals.clear();
    traced = false;
}

CanonicalTrace::CanonicalTrace(CanonicalText& into, std::string_view source) : _out(into) { _out.reset(source); }

void CanonicalTrace::requote(const char* a, const char* b) {
    close_run();
    CanonicalText::Patch p{offset(a), offset(b), 0, 0};
    p.requote = true;
    _out.patches.push_back(p);
}

void CanonicalTrace::patch(const char* a, const char* b, std::string_view canonical) {
    close_run();
    _out.patches.push_back({offset(a), offset(b), _out.patch_text.size(), canonical.size()});
    _out.patch_text.append(canonical);
}

void CanonicalTrace::close_open_run() {
    CanonicalText::Patch run{offset(_run_from), offset(_run_to), 0, 0};
    run.separators = true;
    _out.patches.push_back(run);
    _run_from = _run_to = nullptr;
}

void CanonicalTrace::resume_run(const char* after) {
    auto& patches = _out.patches;
    if (_paused.second == after && !patches.empty() && patches.back().separators && offset(_paused.first) == patches.back().to) {
        _run_from = _out.source.data() + patches.back().from;
        patches.pop_back();
    }
    _paused = {};
}

void CanonicalTrace::finish() {
    close_run();
    _out.traced = !_lost;
    // Nearly always in order already; stable_sort would still take a buffer and merge.
    const auto before = [](const CanonicalText::Patch& a, const CanonicalText::Patch& b) { return a.from < b.from; };
    if (!std::is_sorted(_out.patches.begin(), _out.patches.end(), before))
        std::stable_sort(_out.patches.begin(), _out.patches.end(), before);
}

namespace {

// Gathers small pieces (separators, one number, a requoted key) in a room of its own, so the
// consumer sees few calls; a long piece goes to it as it stands.
class Gather {
public:
    explicit Gather(const std::function<void(std::string_view)>& consume) : _consume(consume) {}
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;

    void put(const char* p, std::size_t n) {
        if (n > ROOM - _used || n >= DIRECT) {
            put_long(p, n);
            return;
        }
        std::memcpy(_buf + _used, p, n);
        _used += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void flush() {
        if (_used) _consume(std::string_view(_buf, _used));
        _used = 0;
    }

private:
    static constexpr std::size_t ROOM = 1 << 14;
    static constexpr std::size_t DIRECT = 4096;   // pieces this long go to the consumer as they stand

    void put_long(const char* p, std::size_t n) {
        flush();
        if (n >= DIRECT) {
            _consume(std::string_view(p, n));
            return;
        }
        std::memcpy(_buf, p, n);
        _used = n;
    }

    const std::function<void(std::string_view)>& _consume;
    std::size_t _used = 0;
    char _buf[ROOM];
};

} // namespace

bool CanonicalText::feed(const std::function<void(std::string_view)>& consume) const {
    if (!traced) return false;
    Gather out(consume);
    const char* const base = source.data();
    std::size_t at = 0;   // the source is handed on up to here
    auto next_real = reals.begin();
    // The source up to `to`, each real in it as repr writes it.
    auto source_to = [&](std::size_t to) {
        for (; next_real != reals.end() && next_real->at < to; ++next_real) {
            const Real& r = *next_real;
            const std::string_view spelled = source.substr(r.at, r.size);
            char buf[PY_REPR_ROOM];
            // Within repr's fixed range, a spelling with a point that equals the shortest fixed form is
            // repr's own (both have the fewest digits that read back); only the others need repr.
            const double a = std::fabs(r.value);
            if (a >= 1e-4 && a < 1e16 && spelled.find('.') != spelled.npos) {
                const auto fixed = std::to_chars(buf, buf + sizeof buf, r.value, std::chars_format::fixed);
                if (fixed.ec == std::errc() && std::string_view(buf, std::size_t(fixed.ptr - buf)) == spelled) continue;
            }
            const std::string_view written(buf, std::size_t(py_repr_to(buf, r.value) - buf));
            if (written == spelled) continue;
            out.put(base + at, r.at - at);
            out.put(written);
            at = r.at + r.size;
        }
        out.put(base + at, to - at);
        at = to;
    };
    const auto skip_blanks = [&](std::size_t to) {
        while (at < to && (base[at] == ' ' || base[at] == '\t' || base[at] == '\n' || base[at] == '\r')) ++at;
    };
    for (const Patch& p : patches) {
        if (next_real == reals.end() || next_real->at >= p.from) out.put(base + at, p.from - at);
        else source_to(p.from);
        at = p.from;
        if (p.requote) {
            out.put("'", 1);
            out.put(base + p.from + 1, p.to - p.from - 2);
            out.put("'", 1);
            at = p.to;
            continue;
        }
        if (!p.separators) {
            out.put(patch_text.data() + p.text_at, p.size);
            at = p.to;
            continue;
        }
        for (std::size_t comma = source.find(',', at); comma < p.to; comma = source.find(',', at)) {
            source_to(comma);
            out.put(", ", 2);
            at = comma + 1;
            skip_blanks(p.to);
        }
        source_to(p.to);
    }
    source_to(source.size());
    out.flush();
    return true;
}

} // namespace kt
