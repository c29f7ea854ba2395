#include "logfile/canonical_text.h"

#include "core/pyformat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace kt {

namespace {

// The written bytes of one read are kept for the next up to this room; a larger file's go with it.
constexpr std::size_t KEPT_ROOM = std::size_t(4) << 20;

} // namespace

void CanonicalText::reset(std::string_view text) {
    source = text;
    patches.clear();
    if (written.capacity() > KEPT_ROOM) std::string().swap(written);
    traced = false;
}

CanonicalTrace::CanonicalTrace(CanonicalText& into, std::string_view source)
    : _out(into), _copied(source.data()), _source_end(source.data() + source.size()) {
    _out.reset(source);
    _w = _out.written.data();
    _w_end = _w + _out.written.size();
}

void CanonicalTrace::grow(std::size_t n) {
    const std::size_t at = used();
    _out.written.resize(std::max({2 * _out.written.size(), at + n + 64, std::size_t(4096)}));
    _w = _out.written.data() + at;
    _w_end = _out.written.data() + _out.written.size();
}

void CanonicalTrace::close_patch() {
    const std::size_t at = used();
    const std::size_t to = offset(_copied);
    if (to > _patch_from || at > _written_from) _out.patches.push_back({_patch_from, to, _written_from, at - _written_from});
    _written_from = at;
    _patch_from = to;
}

void CanonicalTrace::take_far(const char* to) {
    const auto n = std::size_t(to - _copied);
    const bool open = offset(_copied) > _patch_from || used() > _written_from;
    if (open && n < LONG_RUN) {
        put(_copied, n);
        _copied = to;
        return;
    }
    if (open) close_patch();
    _copied = to;
    _patch_from = offset(to);
}

// Within repr's fixed range, a spelling with a point that equals the shortest fixed form is repr's
// own (both have the fewest digits that read back); only the others need repr.
void CanonicalTrace::real(const char* a, const char* b, double v) {
    const std::string_view spelled(a, std::size_t(b - a));
    char buf[PY_REPR_ROOM];
    const double m = std::fabs(v);
    if (m >= 1e-4 && m < 1e16 && spelled.find('.') != spelled.npos) {
        const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        if (fixed.ec == std::errc() && std::string_view(buf, std::size_t(fixed.ptr - buf)) == spelled) return;
    }
    const std::string_view repr(buf, std::size_t(py_repr_to(buf, v) - buf));
    if (repr != spelled) patch(a, b, repr);
}

std::size_t CanonicalTrace::open_paren(const char* open, const char* first) {
    take(open);
    close_patch();
    put("[", 1);
    _copied = first;
    const std::size_t opened = _out.patches.size();
    close_patch();
    return opened;
}

void CanonicalTrace::finish() {
    take(_source_end);
    close_patch();
    _out.traced = !_lost;
}

bool CanonicalText::feed(const std::function<void(std::string_view)>& consume) const {
    if (!traced) return false;
    std::size_t at = 0;   // the source is handed on up to here
    for (const Patch& p : patches) {
        if (p.from > at) consume(source.substr(at, p.from - at));
        if (p.size) consume(std::string_view(written.data() + p.text_at, p.size));
        at = p.to;
    }
    if (at < source.size()) consume(source.substr(at));
    return true;
}

} // namespace kt
