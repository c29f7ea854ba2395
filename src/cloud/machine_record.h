#pragma once
// A roaster profile as a cloud machine and back: the body the outbox sends, its sync hash, the
// import of a server record and the machine id rule. Pure functions: no network, no devices.

#include "core/errors.h"
#include "core/json_text.h"
#include "roasters/roaster_profile.h"

#include <QString>
#include <string>

namespace kt {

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
