#pragma once
// Machine status texts: Korean source texts that code compares untranslated and screens show
// through _ (the outbox derives most of them from its queue).

namespace kt {

inline constexpr const char* MACHINE_WAITING = "대기 중";
inline constexpr const char* MACHINE_REGISTERED = "등록됨";
inline constexpr const char* MACHINE_NAME_CONFLICT = "이름 충돌";
// The server no longer has the machine; the full status text contains MACHINE_DELETED_MARK.
inline constexpr const char* MACHINE_DELETED_ON_SERVER = "서버에서 삭제됨 · 다시 등록하려면 확인하세요.";
inline constexpr const char* MACHINE_DELETED_MARK = "서버에서 삭제됨";
inline constexpr const char* MACHINE_RETIRED = "클라우드에서 사용 중지됨";
inline constexpr const char* MACHINE_ADDRESS_DROPPED = "등록됨 · 연결 주소는 저장되지 않았습니다";
inline constexpr const char* MACHINE_NOT_REGISTERED = "아직 등록되지 않음";

} // namespace kt
