/*
 * Answers lookups about roast events from one constant table indexed by the enum value, with a
 * linear search for the way back from a stored word. Row order must therefore match the enum's
 * declaration order.
 */
#include "core/events.h"

namespace kt {

namespace {
struct EventRow {
    std::string_view word;
    const char16_t* label_ko;
    std::string_view computed;
    std::string_view cloud; // empty: not sent
    int slot;               // -1: no time-index slot
};

constexpr std::array<EventRow, EVENT_COUNT> ROWS = {{
    {"CHARGE", u"투입", "CHARGE", "charge", 0},
    {"TP", u"TP", "TP", "TP", -1},
    {"DRY_END", u"마이야르", "DRY", "DRY", 1},
    {"FCs", u"1차팝", "FCs", "FCs", 2},
    {"FCe", u"1차팝 끝", "FCe", "", 3},
    {"SCs", u"2차팝", "SCs", "SCs", 4},
    {"SCe", u"2차팝 끝", "SCe", "", 5},
    {"DROP", u"배출", "DROP", "drop", 6},
    {"COOL", u"냉각 끝", "COOL", "", 7},
}};

const EventRow& row(RoastEvent e) { return ROWS[static_cast<std::size_t>(e)]; }
} // namespace

std::string_view to_string(RoastEvent e) { return row(e).word; }

std::optional<RoastEvent> event_from_string(std::string_view word)
{
    // The match is exact and case-sensitive: "FCs" is found at index 3 and gives FC_START, while
    // an unknown word gives nullopt.
    for (std::size_t i = 0; i < EVENT_COUNT; ++i)
        if (ROWS[i].word == word) return static_cast<RoastEvent>(i);
    return std::nullopt;
}

QString event_label_ko(RoastEvent e) { return QString::fromUtf16(row(e).label_ko); }

std::string_view computed_prefix(RoastEvent e) { return row(e).computed; }

std::optional<std::string_view> cloud_event_prefix(RoastEvent e)
{
    if (row(e).cloud.empty()) return std::nullopt;
    return row(e).cloud;
}

std::optional<int> timeindex_slot(RoastEvent e)
{
    // Slot 0 is valid (CHARGE), so only a negative slot means none.
    if (row(e).slot < 0) return std::nullopt;
    return row(e).slot;
}

} // namespace kt
