/*
 * Asks Windows for the family name of the package the process runs in; elsewhere, or when there is
 * none, the answer is nullopt.
 */
#include "core/package_identity.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <QLibrary>
#include <cstdint>
#endif

namespace kt {

std::optional<QString> package_family_name()
{
#ifdef Q_OS_WIN
    // Loaded at run time: the call is missing before Windows 8.
    using Fn = long(__stdcall*)(std::uint32_t*, wchar_t*);
    QLibrary kernel(QStringLiteral("kernel32"));
    const auto fn = reinterpret_cast<Fn>(kernel.resolve("GetCurrentPackageFamilyName"));
    if (!fn) return std::nullopt;
    std::uint32_t length = 512;
    wchar_t buffer[512] = {};
    // A nonzero result covers both a process without package identity and a name longer than the
    // buffer.
    if (fn(&length, buffer) != 0) return std::nullopt;
    const QString name = QString::fromWCharArray(buffer);
    if (name.isEmpty()) return std::nullopt;
    return name;
#else
    return std::nullopt;
#endif
}

bool is_msix_packaged() { return package_family_name().has_value(); }

} // namespace kt
