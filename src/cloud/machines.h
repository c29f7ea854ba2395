#pragma once
// Machine records of the cloud registry: the allow-lists that decide which parts of a roaster
// profile may leave the computer, and the merge after a 412 conflict. No Qt widgets, no network.

#include "core/errors.h"
#include "core/json_text.h"
#include "roasters/roaster_profile.h"

#include <QString>
#include <string>

#include <array>
#include <optional>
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
[[nodiscard]] bool override_key_allowed(std::string_view key);
// A key and value pair that may be sent: allowed key, plain value, and message parts limited to the
// command name and the "{value}" placeholder.
[[nodiscard]] bool override_pair_safe(std::string_view key, const Json& value);

// The server's current record merged under the app's body after a conflict, app values first,
// server-only keys kept, server fields, unshared addresses and every secret-looking key removed.
// Neither argument is changed.
Json merge_machine(const Json& server, const Json& local);

// ---- A roaster profile as a cloud machine and back: body, sync hash, import, machine id ----
// A server record that cannot be read as a machine: a missing member, a value of the wrong kind.
// Callers treat it like the ProfileErrors of an import.
KT_DECLARE_USER_ERROR(MachineRecordError, FormatError, "The cloud machine entry is malformed.");

// 32 lower-case hexadecimal digits.
bool is_machine_id(const Json& value);
// An object with a valid "machine_id" and an integer (not boolean) "revision" above 0.
bool is_valid_machine_record(const Json& record);

// Gives the profile a new random machine id when it has none; ProfileError
// "클라우드 장비 ID 형식이 잘못됐습니다" for a stored id of the wrong form. Returns the id.
std::string ensure_machine_id(ProfileData& data);
std::string ensure_machine_id(RoasterProfile& profile);
// The profile's stored cloud machine id, when it holds a non-empty text; its form is not checked.
[[nodiscard]] std::optional<std::string> machine_id_of(const RoasterProfile& profile);
[[nodiscard]] std::optional<QString> machine_id_text(const RoasterProfile& profile);

// The PUT body, from allow-lists only. ProfileError "장비 이름은 1–60자로 입력하세요" for a bad name.
Json machine_body(const RoasterProfile& profile);
// SHA-256 hex of the body without app, last_connected_at and tvl_settings.id, serialised with
// sorted keys and Python's default separators. FormatError for a non-finite number.
std::string machine_sync_hash(const RoasterProfile& profile);
// The hash of an already built body (the same serialisation).
std::string machine_body_hash(const Json& body);

// A new, untested profile of the record's catalog model with its site adjustments. ProfileError
// with the import texts or the profile's validation text; MachineRecordError for malformed members.
RoasterProfile import_machine(const Json& record);

} // namespace kt
