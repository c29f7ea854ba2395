/*
 * Folds text for caseless comparison with Unicode's full case folding, in which one character may
 * become several. Each code point is looked up in a sorted table of such expansions, and one that
 * is not listed goes through Qt's one-to-one folding. The work needs no locale and changes no
 * shared state. Two texts match without regard to case when their folded forms are equal.
 */
#include "core/case_fold.h"

#include <algorithm>
#include <iterator>

namespace kt {

namespace {

struct Expansion {
    // The search key. lower_bound needs the table in strictly ascending order of this field; an
    // entry added out of place could be missed, or hide others, without any error.
    char32_t code;
    // UTF-16 ended by a null, which fromUtf16 relies on to find the length. The text is already
    // fully folded, since it is appended without another pass.
    const char16_t* folded;
};

// The code points whose full folding has more than one code point; every other code point folds
// as QString::toCaseFolded does. Generated from the Unicode case-folding data (status F).
constexpr Expansion EXPANSIONS[] = {
    {0x00DF, u"\u0073\u0073"},
    {0x0130, u"\u0069\u0307"},
    {0x0149, u"\u02BC\u006E"},
    {0x01F0, u"\u006A\u030C"},
    {0x0390, u"\u03B9\u0308\u0301"},
    {0x03B0, u"\u03C5\u0308\u0301"},
    {0x0587, u"\u0565\u0582"},
    {0x1E96, u"\u0068\u0331"},
    {0x1E97, u"\u0074\u0308"},
    {0x1E98, u"\u0077\u030A"},
    {0x1E99, u"\u0079\u030A"},
    {0x1E9A, u"\u0061\u02BE"},
    {0x1E9E, u"\u0073\u0073"},
    {0x1F50, u"\u03C5\u0313"},
    {0x1F52, u"\u03C5\u0313\u0300"},
    {0x1F54, u"\u03C5\u0313\u0301"},
    {0x1F56, u"\u03C5\u0313\u0342"},
    {0x1F80, u"\u1F00\u03B9"},
    {0x1F81, u"\u1F01\u03B9"},
    {0x1F82, u"\u1F02\u03B9"},
    {0x1F83, u"\u1F03\u03B9"},
    {0x1F84, u"\u1F04\u03B9"},
    {0x1F85, u"\u1F05\u03B9"},
    {0x1F86, u"\u1F06\u03B9"},
    {0x1F87, u"\u1F07\u03B9"},
    {0x1F88, u"\u1F00\u03B9"},
    {0x1F89, u"\u1F01\u03B9"},
    {0x1F8A, u"\u1F02\u03B9"},
    {0x1F8B, u"\u1F03\u03B9"},
    {0x1F8C, u"\u1F04\u03B9"},
    {0x1F8D, u"\u1F05\u03B9"},
    {0x1F8E, u"\u1F06\u03B9"},
    {0x1F8F, u"\u1F07\u03B9"},
    {0x1F90, u"\u1F20\u03B9"},
    {0x1F91, u"\u1F21\u03B9"},
    {0x1F92, u"\u1F22\u03B9"},
    {0x1F93, u"\u1F23\u03B9"},
    {0x1F94, u"\u1F24\u03B9"},
    {0x1F95, u"\u1F25\u03B9"},
    {0x1F96, u"\u1F26\u03B9"},
    {0x1F97, u"\u1F27\u03B9"},
    {0x1F98, u"\u1F20\u03B9"},
    {0x1F99, u"\u1F21\u03B9"},
    {0x1F9A, u"\u1F22\u03B9"},
    {0x1F9B, u"\u1F23\u03B9"},
    {0x1F9C, u"\u1F24\u03B9"},
    {0x1F9D, u"\u1F25\u03B9"},
    {0x1F9E, u"\u1F26\u03B9"},
    {0x1F9F, u"\u1F27\u03B9"},
    {0x1FA0, u"\u1F60\u03B9"},
    {0x1FA1, u"\u1F61\u03B9"},
    {0x1FA2, u"\u1F62\u03B9"},
    {0x1FA3, u"\u1F63\u03B9"},
    {0x1FA4, u"\u1F64\u03B9"},
    {0x1FA5, u"\u1F65\u03B9"},
    {0x1FA6, u"\u1F66\u03B9"},
    {0x1FA7, u"\u1F67\u03B9"},
    {0x1FA8, u"\u1F60\u03B9"},
    {0x1FA9, u"\u1F61\u03B9"},
    {0x1FAA, u"\u1F62\u03B9"},
    {0x1FAB, u"\u1F63\u03B9"},
    {0x1FAC, u"\u1F64\u03B9"},
    {0x1FAD, u"\u1F65\u03B9"},
    {0x1FAE, u"\u1F66\u03B9"},
    {0x1FAF, u"\u1F67\u03B9"},
    {0x1FB2, u"\u1F70\u03B9"},
    {0x1FB3, u"\u03B1\u03B9"},
    {0x1FB4, u"\u03AC\u03B9"},
    {0x1FB6, u"\u03B1\u0342"},
    {0x1FB7, u"\u03B1\u0342\u03B9"},
    {0x1FBC, u"\u03B1\u03B9"},
    {0x1FC2, u"\u1F74\u03B9"},
    {0x1FC3, u"\u03B7\u03B9"},
    {0x1FC4, u"\u03AE\u03B9"},
    {0x1FC6, u"\u03B7\u0342"},
    {0x1FC7, u"\u03B7\u0342\u03B9"},
    {0x1FCC, u"\u03B7\u03B9"},
    {0x1FD2, u"\u03B9\u0308\u0300"},
    {0x1FD3, u"\u03B9\u0308\u0301"},
    {0x1FD6, u"\u03B9\u0342"},
    {0x1FD7, u"\u03B9\u0308\u0342"},
    {0x1FE2, u"\u03C5\u0308\u0300"},
    {0x1FE3, u"\u03C5\u0308\u0301"},
    {0x1FE4, u"\u03C1\u0313"},
    {0x1FE6, u"\u03C5\u0342"},
    {0x1FE7, u"\u03C5\u0308\u0342"},
    {0x1FF2, u"\u1F7C\u03B9"},
    {0x1FF3, u"\u03C9\u03B9"},
    {0x1FF4, u"\u03CE\u03B9"},
    {0x1FF6, u"\u03C9\u0342"},
    {0x1FF7, u"\u03C9\u0342\u03B9"},
    {0x1FFC, u"\u03C9\u03B9"},
    {0xFB00, u"\u0066\u0066"},
    {0xFB01, u"\u0066\u0069"},
    {0xFB02, u"\u0066\u006C"},
    {0xFB03, u"\u0066\u0066\u0069"},
    {0xFB04, u"\u0066\u0066\u006C"},
    {0xFB05, u"\u0073\u0074"},
    {0xFB06, u"\u0073\u0074"},
    {0xFB13, u"\u0574\u0576"},
    {0xFB14, u"\u0574\u0565"},
    {0xFB15, u"\u0574\u056B"},
    {0xFB16, u"\u057E\u0576"},
    {0xFB17, u"\u0574\u056D"},
};

} // namespace

// "Straße" and "STRASSE" both become "strasse", so the result can be longer than the input, and
// positions in it do not map back to the original. Nothing is normalised: a precomposed "é" and an
// "e" followed by a combining accent stay different. Empty text gives empty text.
QString full_case_fold(const QString& text)
{
    QString out;
    // Only a starting size; the string grows when expansions make it longer.
    out.reserve(text.size());
    // Works on whole code points, because a character beyond U+FFFF takes two QChars, and neither
    // half could be folded alone.
    const auto codes = text.toUcs4();
    for (const char32_t cp : codes) {
        // Finds the first entry whose code is not below cp. For 'A' (0x41) that is the first
        // entry, 0x00DF, which is not equal, so 'A' takes the simple path. For a code above 0xFB17
        // it is the end of the table, which must be ruled out before the entry is read.
        const auto it = std::lower_bound(std::begin(EXPANSIONS), std::end(EXPANSIONS), cp,
                                         [](const Expansion& e, char32_t c) { return e.code < c; });
        if (it != std::end(EXPANSIONS) && it->code == cp) {
            // U+FB03, the "ffi" ligature, is appended here as the three letters "ffi".
            out += QString::fromUtf16(it->folded);
            continue;
        }
        // The length of 1 is required because cp is a single value with no terminator after it.
        out += QString::fromUcs4(&cp, 1).toCaseFolded();
    }
    return out;
}

} // namespace kt
