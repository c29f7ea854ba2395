#pragma once
// Machine records of the cloud registry: the allow-lists that decide which parts of a roaster
// profile may leave the computer, and the merge after a 412 conflict. No Qt widgets, no network.

#include "core/json_text.h"

#include <array>
#include <string_view>

namespace kt {

// Connection parameters that travel; host, port and url travel only through the connection rules.
inline constexpr std::array<std::string_view, 22> PARAMS = {
    "baudrate", "bytesize", "channel", "command_node", "connect_timeout", "data_command", "data_node", "hub_port",
    "id_node", "machine_id", "machine_node", "mode", "parity", "path", "rack", "request_timeout", "retries",
    "serial_number", "slot", "stopbits", "timeout", "unit_id"};
inline constexpr std::array<std::string_view, 5> CHANNEL_FIELDS = {"enabled", "label", "offset", "scale", "unit"};
inline constexpr std::array<std::string_view, 16> ADDRESS_FIELDS = {
    "area", "bit", "byte_order", "channel", "db", "format", "function", "hub_port", "index", "node", "register",
    "serial_number", "start", "type", "unit_id", "word_order"};
// The address fields plus these two.
inline constexpr std::array<std::string_view, 2> COMMAND_EXTRA_FIELDS = {"op", "template"};
inline constexpr std::array<std::string_view, 4> OVERRIDE_SIGNALS = {"BT", "ET", "DRUM_TEMP", "AUX_TEMP"};
inline constexpr std::array<std::string_view, 3> OVERRIDE_CONTROLS = {"heat", "air", "drum"};
inline constexpr std::array<std::string_view, 4> CONTROL_FIELDS = {"enabled", "raw_min", "raw_max", "unit"};
inline constexpr std::array<std::string_view, 5> SECRET_WORDS = {"token", "password", "secret", "authorization",
                                                                 "credential"};
// Fields of a server record that the server alone owns.
inline constexpr std::array<std::string_view, 7> SERVER_FIELDS = {"machine_id", "revision", "created_at", "updated_at",
                                                                  "updated_by", "retired", "dropped"};

bool is_machine_param(std::string_view name);
bool is_command_field(std::string_view name);
// Whether the text, fully case-folded, contains a secret word.
bool contains_secret_word(std::string_view utf8);
// A dotted site-override key (flat form) that may be sent at all.
bool override_key_allowed(std::string_view key);
// A key and value pair that may be sent: allowed key, plain value, and message parts limited to the
// command name and the "{value}" placeholder.
bool override_pair_safe(std::string_view key, const Json& value);

// The server's current record merged under the app's body after a conflict, app values first,
// server-only keys kept, server fields, unshared addresses and every secret-looking key removed.
// Neither argument is changed.
Json merge_machine(const Json& server, const Json& local);

} // namespace kt
