/*
 * Hashes a whole buffer in one OpenSSL call, throws FormatError if that fails, and writes the
 * digest as text.
 */
#include "engine/content_hash.h"

#include "core/errors.h"

#include <openssl/evp.h>

namespace kt {

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw FormatError(QStringLiteral("SHA-256을 계산하지 못했습니다"), "EVP_Digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned int i = 0; i < 32; ++i) {
        // Each byte gives two digits, high half first: 0x3f becomes 3 and f.
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

} // namespace kt
