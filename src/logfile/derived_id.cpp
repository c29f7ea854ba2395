#include "logfile/derived_id.h"

#include "logfile/alog_writer.h"

#include <QByteArray>
#include <QUuid>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>

namespace kt {

namespace {

// Fixed namespace for ids derived from file bytes.
const QUuid LOG_ID_NAMESPACE(QStringLiteral("{6f1c9a52-3d0e-4b7a-9c41-2e8d5b7f0a13}"));

} // namespace

// A traced text is hashed from its pieces, the source's and the patches'; the writer's text as it is
// produced, never held whole: on a large file, building it would cost as much as the read. OpenSSL's SHA-1 (SHA extensions where the CPU has them) hashes several
// times faster than QCryptographicHash's.
QString derived_roast_id(const Json* mapping, const CanonicalText* canonical) {
    // Fetched once: an implicit fetch on every init looks the algorithm up by name each time. A
    // fetched digest may be shared by threads.
    static EVP_MD* const SHA1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static const QByteArray NAME_SPACE = LOG_ID_NAMESPACE.toRfc4122();
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!SHA1 || !ctx || EVP_DigestInit_ex(ctx.get(), SHA1, nullptr) != 1) throw std::runtime_error("SHA-1 is not available");
    EVP_DigestUpdate(ctx.get(), NAME_SPACE.constData(), std::size_t(NAME_SPACE.size()));
    const auto add = [&](std::string_view piece) { EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()); };
    if (!canonical || !canonical->feed(add)) dumps_to(*mapping, add);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length < 16) throw std::runtime_error("SHA-1 failed");
    QByteArray bytes(reinterpret_cast<const char*>(digest), 16);
    bytes[6] = char((bytes[6] & 0x0F) | 0x50);   // version 5
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);   // RFC 4122 variant
    return QUuid::fromRfc4122(bytes).toString(QUuid::Id128);
}

} // namespace kt
