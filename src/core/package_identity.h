#pragma once
// Whether the process runs as an installed MSIX package (Windows only).

#include <QString>
#include <optional>

namespace kt {

[[nodiscard]] std::optional<QString> package_family_name();
bool is_msix_packaged();

} // namespace kt
