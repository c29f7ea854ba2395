#pragma once
// SHA-256 of file contents for the archive's duplicate check. OpenSSL's digest (hardware SHA where the
// CPU has it) instead of QCryptographicHash, which costs about ten times as much per file and would
// dominate a cold scan of thousands of logs. Thread-safe.

#include <string>
#include <string_view>

namespace kt {

// Lowercase hexadecimal, 64 characters.
std::string sha256_hex(std::string_view bytes);

} // namespace kt
