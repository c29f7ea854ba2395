#pragma once
// Reviewed operator notes about connecting particular roaster models, the rules a catalog entry's notes
// follow, the per-transport guide texts and the IP hint. No state; safe from any thread.

#include "core/json_text.h"
#include "devices/net_hints.h" // LOCAL_NETWORK_HINT: the device layer owns it, it cannot link upward

#include <QString>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kt {

// Appended to the guide when the entry asks for a connection review; also a host field's placeholder.
inline constexpr const char* IP_HINT = "기기 화면에서 IP를 확인해 입력하세요";

// The documents a note may cite (opaque ids).
inline constexpr std::array<std::string_view, 15> NOTE_SOURCES = {
    "AT",      "TH",        "A42",          "CRg",           "AC-mb",           "AC-ws",
    "AW-imf",  "AW-mcr",    "AW-buhler",    "AW-giesen",     "AW-trinitas",     "CV-P4.2",
    "CM180322-p4-5", "CM180322-p7-12", "CM180322-p44-47"};

// The reviewed notes: Korean text and its English twin.
extern const std::array<std::pair<std::string_view, std::string_view>, 14> CONNECTION_NOTE_EN;

// The English twin of a reviewed note, if it is one.
[[nodiscard]] std::optional<std::string_view> connection_note_en(std::string_view korean);

// ProfileError unless `value` is a list of 1 to 3 valid notes.
void validate_notes(const Json& value);

// Notes for an entry from its brand, model and channel addresses, in the form of "connection_notes"
// (possibly empty). Requires "brand", "model" and "measurements" (std::out_of_range otherwise).
Json reviewed_notes(const Json& entry);

// "invalid_ipv4", "loopback_placeholder", "public_ip", or nothing (empty, private, link-local, shared).
[[nodiscard]] std::optional<std::string> ip_review(const QString& host);

// The Korean guide text for a transport; callers pass it through _.
QString protocol_guide(std::string_view driver, const Json& params);

} // namespace kt
