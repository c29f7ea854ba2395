#pragma once
// Roast events with their labels, file prefixes, cloud prefixes and time-index slots.

#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kt {

// Declaration order is the chronological order of a roast.
enum class RoastEvent : std::uint8_t { CHARGE, TP, DRY_END, FC_START, FC_END, SC_START, SC_END, DROP, COOL_END };
inline constexpr std::size_t EVENT_COUNT = 9;
inline constexpr std::array<RoastEvent, EVENT_COUNT> ALL_EVENTS = {
    RoastEvent::CHARGE, RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::FC_END,
    RoastEvent::SC_START, RoastEvent::SC_END, RoastEvent::DROP, RoastEvent::COOL_END};

// The eight events with a place in the roast file's "timeindex" list, in slot order 0..7.
inline constexpr std::array<RoastEvent, 8> TIMEINDEX_SLOTS = {
    RoastEvent::CHARGE, RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::FC_END,
    RoastEvent::SC_START, RoastEvent::SC_END, RoastEvent::DROP, RoastEvent::COOL_END};

std::string_view to_string(RoastEvent e);                    // stored word: "CHARGE", "TP", "DRY_END", "FCs", ...
[[nodiscard]] std::optional<RoastEvent> event_from_string(std::string_view word);
QString event_label_ko(RoastEvent e);                        // EVENT_LABELS_KO (a translation key)
std::string_view computed_prefix(RoastEvent e);              // COMPUTED_PREFIX: "CHARGE", "TP", "DRY", "FCs", ...
[[nodiscard]] std::optional<std::string_view> cloud_event_prefix(RoastEvent e); // CLOUD_EVENT_PREFIX; none for FCe, SCe, COOL
[[nodiscard]] std::optional<int> timeindex_slot(RoastEvent e);              // none for TP

} // namespace kt
