/*
 * Turns Modbus register words and big-endian S7 bytes into doubles and back, and plans merged
 * reads. Decoders collect the raw bits in an unsigned integer and then reinterpret them by format
 * name; encoders first round and range-check, so a value that does not fit throws CodecError
 * instead of wrapping. The format tables in the header decide which names exist, and the lookup
 * runs before the chains of name comparisons, which lets the last branch of a chain stand for the
 * one format left over. The functions share no mutable state.
 */
#include "devices/codecs.h"

#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

namespace kt {

namespace {

// Being noreturn lets lookups such as register_count end in this call without a return value.
// Numeric helpers pass the format as both "fmt" and "type", because the Modbus template names
// {fmt} and the S7 template names {type}.
[[noreturn]] void fail(const char* tmpl, const FmtArgs& args = {})
{
    throw CodecError(format_named(QString::fromUtf8(tmpl), args));
}

// A whole number without ".0", anything else in its shortest round-trip form.
std::string number_text(double v)
{
    // 42.0 becomes "42" and 2.5 goes to py_repr. The finite and 1e16 tests come before the cast,
    // since casting a double that long long cannot hold is undefined.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16)
        return std::to_string(static_cast<long long>(v));
    return py_repr(v);
}

void check_word_order(std::string_view word_order)
{
    if (std::find(WORD_ORDERS.begin(), WORD_ORDERS.end(), word_order) == WORD_ORDERS.end())
        fail("워드 순서는 big 또는 little: {word_order}", {{"word_order", py_repr_text(word_order)}});
}

// Gives a pointer into the constant table, so it stays valid; null for an unknown name, which each
// caller turns into its own error.
const S7Type* find_s7(std::string_view type)
{
    for (const auto& t : S7_TYPES)
        if (t.name == type) return &t;
    return nullptr;
}

// Reads four decimal digits from the high nibble down: 0x1234 grows through 1, 12, 123 to 1234.
// One nibble above 9 rejects the whole word, and the message shows it in hex, as in 0x12A4.
int bcd_digits(std::uint16_t word)
{
    int value = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
        int nibble = (word >> shift) & 0xF;
        if (nibble > 9) {
            static const char* hex = "0123456789ABCDEF";
            std::string text;
            for (int s = 12; s >= 0; s -= 4) text += hex[(word >> s) & 0xF];
            fail("BCD가 아닌 값: 0x{word}", {{"word", text}});
        }
        value = value * 10 + nibble;
    }
    return value;
}

// Needs a value of 0-9999, which the callers ensure; higher digits would be dropped. The lowest
// digit goes in first: 1234 puts 4 in bits 0-3 and 1 in bits 12-15, giving 0x1234.
std::uint16_t bcd_word(std::int64_t value)
{
    std::uint16_t word = 0;
    for (int shift = 0; shift < 16; shift += 4) {
        word |= static_cast<std::uint16_t>((value % 10) << shift);
        value /= 10;
    }
    return word;
}

// Rounds half to even; a non-finite value cannot be written.
std::int64_t whole(double value, std::string_view fmt, const char* tmpl)
{
    if (!std::isfinite(value))
        fail(tmpl, {{"value", number_text(value)}, {"fmt", fmt}, {"type", fmt}, {"reason", "유한한 숫자가 아님"}});
    // Just below the 64-bit limit of about 9.22e18, so the rounded result still fits the return
    // type.
    if (std::fabs(value) > 9.2e18)
        fail(tmpl, {{"value", number_text(value)}, {"fmt", fmt}, {"type", fmt}, {"reason", "범위를 벗어남"}});
    return round_to_int(value);
}

// Tests the rounded `n` but reports the value as it was given: for uint16, 65535.4 passes as
// 65535, while 65535.5 rounds to 65536 and is refused.
void check_range(double value, std::int64_t n, std::int64_t lo, std::int64_t hi, std::string_view fmt, const char* tmpl)
{
    if (n < lo || n > hi)
        fail(tmpl, {{"value", number_text(value)}, {"fmt", fmt}, {"type", fmt},
                    {"reason", "범위(" + std::to_string(lo) + "–" + std::to_string(hi) + ")를 벗어남"}});
}

std::uint32_t float_bits(double value, std::string_view fmt, const char* tmpl)
{
    if (!std::isfinite(value))
        fail(tmpl, {{"value", number_text(value)}, {"fmt", fmt}, {"type", fmt}, {"reason", "유한한 숫자가 아님"}});
    // Must come before the cast below, because converting a double outside float's range is
    // undefined. Values inside the range may still lose precision.
    if (std::fabs(value) > double(FLT_MAX))
        fail(tmpl, {{"value", number_text(value)}, {"fmt", fmt}, {"type", fmt}, {"reason", "단정밀도 범위를 벗어남"}});
    return std::bit_cast<std::uint32_t>(static_cast<float>(value));
}

template <typename Word>
double decode_words(std::span<const Word> registers, std::string_view fmt, std::string_view word_order)
{
    // Checked even for one-register formats, where the order has no effect.
    check_word_order(word_order);
    const int n = register_count(fmt);
    if (registers.size() < std::size_t(n))
        fail("{fmt}에는 레지스터 {n}개가 필요합니다", {{"fmt", fmt}, {"n", n}});
    // The mask brings signed 64-bit input to a raw word: -1 becomes 0xFFFF, the same as from the
    // unsigned overload.
    std::uint16_t w0 = static_cast<std::uint16_t>(std::int64_t(registers[0]) & 0xFFFF);
    std::uint16_t w1 = n == 2 ? static_cast<std::uint16_t>(std::int64_t(registers[1]) & 0xFFFF) : 0;
    // From here on w0 is the high word. Little-order registers 0x0000, 0x41C8 become 0x41C80000,
    // which as float32 is 25.0.
    if (n == 2 && word_order == "little") std::swap(w0, w1);
    const std::uint32_t both = (std::uint32_t(w0) << 16) | w1;
    if (fmt == "uint16") return w0;
    // The cast restores the sign: 0xFFFE reads as -2.
    if (fmt == "int16") return static_cast<std::int16_t>(w0);
    if (fmt == "bcd16") return bcd_digits(w0);
    // Each word holds four decimal digits, so the high one weighs 10000: 0x0012 and 0x3456 give 12
    // * 10000 + 3456 = 123456.
    if (fmt == "bcd32") return double(bcd_digits(w0)) * 10000.0 + bcd_digits(w1);
    if (fmt == "uint32") return both;
    if (fmt == "int32") return static_cast<std::int32_t>(both);
    return std::bit_cast<float>(both);   // float32
}

} // namespace

int register_count(std::string_view fmt)
{
    for (const auto& f : MODBUS_FORMATS)
        if (f.name == fmt) return f.registers;
    fail("지원하지 않는 Modbus 형식: {fmt}", {{"fmt", fmt}});
}

double decode_registers(std::span<const std::int64_t> registers, std::string_view fmt, std::string_view word_order)
{
    return decode_words(registers, fmt, word_order);
}

double decode_registers(std::span<const std::uint16_t> registers, std::string_view fmt, std::string_view word_order)
{
    return decode_words(registers, fmt, word_order);
}

std::vector<std::uint16_t> encode_registers(double value, std::string_view fmt, std::string_view word_order)
{
    static const char* tmpl = "{value}를 {fmt}로 쓸 수 없습니다: {reason}";
    check_word_order(word_order);
    const int n = register_count(fmt);
    std::vector<std::uint16_t> words;
    if (fmt == "float32") {
        const std::uint32_t bits = float_bits(value, fmt, tmpl);
        words = {std::uint16_t(bits >> 16), std::uint16_t(bits & 0xFFFF)};
    } else {
        // Integer and BCD formats are checked after rounding, so each range test below sees the
        // number that will be written.
        const std::int64_t v = whole(value, fmt, tmpl);
        if (fmt == "uint16") {
            check_range(value, v, 0, 65535, fmt, tmpl);
            words = {std::uint16_t(v)};
        } else if (fmt == "int16") {
            check_range(value, v, -32768, 32767, fmt, tmpl);
            words = {std::uint16_t(v & 0xFFFF)};
        } else if (fmt == "bcd16") {
            if (v < 0 || v > 9999) fail("BCD 범위(0–9999)를 벗어남: {value}", {{"value", number_text(value)}});
            words = {bcd_word(v)};
        } else if (fmt == "bcd32") {
            if (v < 0 || v > 99999999) fail("BCD32 범위(0–99999999)를 벗어남: {value}", {{"value", number_text(value)}});
            // The inverse of the decoding: 123456 splits into 12 and 3456, written as 0x0012 and
            // 0x3456.
            words = {bcd_word(v / 10000), bcd_word(v % 10000)};
        } else if (fmt == "uint32") {
            check_range(value, v, 0, 4294967295LL, fmt, tmpl);
            words = {std::uint16_t(v >> 16), std::uint16_t(v & 0xFFFF)};
        } else {   // int32
            check_range(value, v, -2147483648LL, 2147483647LL, fmt, tmpl);
            // Goes through unsigned so the shift works on the plain bit pattern: -2 is 0xFFFFFFFE,
            // giving words 0xFFFF and 0xFFFE.
            const auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
            words = {std::uint16_t(u >> 16), std::uint16_t(u & 0xFFFF)};
        }
    }
    // Every two-register branch builds its words high first, so this one swap serves them all and
    // mirrors the swap in decode_words.
    if (n == 2 && word_order == "little") std::swap(words[0], words[1]);
    return words;
}

int s7_size(std::string_view type)
{
    if (const S7Type* t = find_s7(type)) return t->bytes;
    fail("지원하지 않는 S7 형식: {type}", {{"type", type}});
}

double decode_s7(const QByteArray& bytes, qsizetype offset, std::string_view type, int bit)
{
    const int size = s7_size(type);
    // `bit` counts from the least significant bit and matters only for bool; other types ignore
    // it.
    if (type == "bool" && (bit < 0 || bit > 7)) fail("bit는 0–7: {bit}", {{"bit", bit}});
    // Has to precede the pointer arithmetic and the byte reads, which do no bounds checks of their
    // own.
    if (offset < 0 || offset + size > bytes.size()) fail("S7 응답이 짧습니다");
    // Unsigned bytes are needed because a signed char of 0x80 or more would extend its sign into
    // the higher bits when combined.
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData()) + offset;
    if (type == "bool") return (p[0] >> bit) & 1 ? 1.0 : 0.0;
    // Bool has returned by now, so two bytes mean int or word, and what follows handles the
    // four-byte types.
    if (size == 2) {
        const std::uint16_t w = std::uint16_t((p[0] << 8) | p[1]);
        return type == "int" ? double(static_cast<std::int16_t>(w)) : double(w);
    }
    const std::uint32_t d = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    if (type == "dint") return static_cast<std::int32_t>(d);
    return std::bit_cast<float>(d);   // real, float
}

QByteArray encode_s7(double value, std::string_view type)
{
    static const char* tmpl = "{value}를 S7 {type}로 쓸 수 없습니다: {reason}";
    const S7Type* t = find_s7(type);
    if (!t || type == "bool")
        fail("S7 {type}는 바이트 쓰기를 지원하지 않습니다 (bool은 비트 쓰기)", {{"type", type}});
    std::uint32_t bits;
    if (type == "real" || type == "float") {
        bits = float_bits(value, type, tmpl);
    } else {
        const std::int64_t v = whole(value, type, tmpl);
        if (type == "int") check_range(value, v, -32768, 32767, type, tmpl);
        else if (type == "word") check_range(value, v, 0, 65535, type, tmpl);
        else check_range(value, v, -2147483648LL, 2147483647LL, type, tmpl);
        // Keeps the two's complement bits. For int, -2 becomes 0xFFFFFFFE and the loop below
        // writes only its low two bytes, FF FE.
        bits = static_cast<std::uint32_t>(v);
    }
    QByteArray out;
    // Highest byte first, the order in which decode_s7 reads them.
    for (int i = t->bytes - 1; i >= 0; --i) out.append(char((bits >> (8 * i)) & 0xFF));
    return out;
}

std::vector<Span> merge_spans(std::vector<Span> items, std::int64_t max_gap, std::int64_t max_span)
{
    // The loop compares an item only with the span currently open, so it relies on ascending
    // starts.
    std::sort(items.begin(), items.end(), [](const Span& a, const Span& b) {
        return a.start != b.start ? a.start < b.start : a.length < b.length;
    });
    std::vector<Span> out;
    std::int64_t start = 0, end = 0;
    bool open = false;
    for (const Span& item : items) {
        const std::int64_t item_end = item.start + item.length;
        if (open) {
            // The maximum keeps an item that lies inside the span from shortening it: 0-10
            // followed by 2-5 still ends at 10.
            const std::int64_t joined_end = std::max(end, item_end);
            // With max_gap 2 and max_span 10, items {0,2}, {4,2}, {20,1} give {0,6} and {20,1}: 4
            // is within 2 + 2, but 20 is beyond 6 + 2. When max_span prevents a join, neighbouring
            // spans in the result may overlap.
            if (item.start <= end + max_gap && joined_end - start <= max_span) {
                end = joined_end;
                continue;
            }
            out.push_back({start, end - start});
        }
        start = item.start;
        end = item_end;
        open = true;
    }
    // Writes the last span, which no later item has closed; empty input leaves `open` false and
    // gives an empty list.
    if (open) out.push_back({start, end - start});
    return out;
}

} // namespace kt
