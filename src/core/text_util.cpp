/*
 * Encodes, decodes and checks UTF-8, and tests a QString for Hangul. The decoder and the validity
 * checks share one strict routine, so they agree on what is malformed. utf8_valid_prefix skips
 * ASCII in blocks and calls that routine only for what the blocks cannot settle.
 */
#include "core/text_util.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kt {

// Looks for precomposed syllables, U+AC00 to U+D7A3; single jamo lie outside the range. Surrogates
// start above it, so testing UTF-16 units one by one is enough.
bool has_hangul(const QString& s)
{
    for (const QChar c : s)
        if (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3) return true;
    return false;
}

// Expects `cp` to be at most 0x10FFFF, which format_int checks before calling. U+AC00 becomes EA
// B0 80.
void append_utf8(std::string& out, std::uint32_t cp)
{
    // One append, not one per byte: decoding a text of escapes appends a code point at a time.
    char b[4];
    std::size_t n = 0;
    if (cp < 0x80) {
        b[n++] = char(cp);
    } else if (cp < 0x800) {
        b[n++] = char(0xC0 | (cp >> 6));
        b[n++] = char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        b[n++] = char(0xE0 | (cp >> 12));
        b[n++] = char(0x80 | ((cp >> 6) & 0x3F));
        b[n++] = char(0x80 | (cp & 0x3F));
    } else {
        b[n++] = char(0xF0 | (cp >> 18));
        b[n++] = char(0x80 | ((cp >> 12) & 0x3F));
        b[n++] = char(0x80 | ((cp >> 6) & 0x3F));
        b[n++] = char(0x80 | (cp & 0x3F));
    }
    out.append(b, n);
}

namespace {

// decode_utf8's own body, inlined where a text is checked: as a call to the exported function it
// was most of the time of checking a short text beyond ASCII.
[[gnu::always_inline]] inline long decode_one(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    long cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return -1;
    }
    // Every failure moves `i` by one byte only, so a caller that goes on can pick up a valid
    // character right after the bad byte.
    if (i + std::size_t(len) > s.size()) {
        ++i;
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + std::size_t(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Two-byte forms need no overlong test, since a lead byte from 0xC2 up already gives at least
    // 0x80. E0 80 80 would decode to 0 and is refused here.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += std::size_t(len);
    return cp;
}

} // namespace

long decode_utf8(std::string_view s, std::size_t& i) { return decode_one(s, i); }

std::size_t utf8_valid_prefix(std::string_view bytes)
{
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs, 64, 32 and then eight bytes at a time: roast files are almost all ASCII.
#if defined(__SSE2__)
        while (i + 64 <= n) {
            const auto* p = reinterpret_cast<const __m128i*>(bytes.data() + i);
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                             _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
            // The mask holds the top bit of each byte, which is clear in ASCII.
            if (_mm_movemask_epi8(any) != 0) break;
            i += 64;
        }
#endif
        while (i + 32 <= n) {
            std::uint64_t c[4];
            // memcpy allows the read at any alignment.
            std::memcpy(c, bytes.data() + i, 32);
            if ((c[0] | c[1] | c[2] | c[3]) & 0x8080808080808080ull) break;
            i += 32;
        }
        while (i + 8 <= n) {
            std::uint64_t chunk;
            std::memcpy(&chunk, bytes.data() + i, 8);
            if (chunk & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        // Kept because decode_one moves `i` even when it fails, and the result must be where the
        // bad sequence starts.
        const std::size_t at = i;
        if (decode_one(bytes, i) < 0) return at;
    }
    return n;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

} // namespace kt
