#pragma once
// Raw register words and S7 bytes to numbers and back, and the planning of merged read ranges.

#include "core/errors.h"

#include <QByteArray>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kt {

KT_DECLARE_USER_ERROR(CodecError, UserError, "The device response has an invalid format.");

struct ModbusFormat {
    std::string_view name;
    int registers;
};
// Table order is the order the site settings offer them.
inline constexpr std::array<ModbusFormat, 7> MODBUS_FORMATS = {{
    {"uint16", 1}, {"int16", 1}, {"bcd16", 1}, {"bcd32", 2}, {"uint32", 2}, {"int32", 2}, {"float32", 2}}};

inline constexpr std::array<std::string_view, 2> WORD_ORDERS = {"big", "little"};

struct S7Type {
    std::string_view name;
    int bytes;
};
inline constexpr std::array<S7Type, 6> S7_TYPES = {{
    {"int", 2}, {"word", 2}, {"dint", 4}, {"real", 4}, {"float", 4}, {"bool", 1}}};

// Number of 16-bit registers of a Modbus format. Throws CodecError for an unknown format.
int register_count(std::string_view fmt);

// Register values are cut to their low 16 bits; values beyond the format's count are ignored.
double decode_registers(std::span<const std::int64_t> registers, std::string_view fmt,
                        std::string_view word_order = "big");
double decode_registers(std::span<const std::uint16_t> registers, std::string_view fmt,
                        std::string_view word_order = "big");
// Integer formats round half to even first.
std::vector<std::uint16_t> encode_registers(double value, std::string_view fmt, std::string_view word_order = "big");

int s7_size(std::string_view type);
double decode_s7(const QByteArray& bytes, qsizetype offset, std::string_view type, int bit = 0);
// Bool is never written as a byte: bits go through the driver's bit write.
QByteArray encode_s7(double value, std::string_view type);

struct Span {
    std::int64_t start;
    std::int64_t length;
    friend bool operator==(const Span&, const Span&) = default;
};
// Few reads over nearby addresses: items join a span while the gap after its end is at most
// `max_gap` and the joined span stays within `max_span` (a single longer item keeps its own span).
std::vector<Span> merge_spans(std::vector<Span> items, std::int64_t max_gap, std::int64_t max_span);

} // namespace kt
