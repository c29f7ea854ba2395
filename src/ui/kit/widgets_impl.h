#pragma once
// Caption helpers shared by the kit's widget files. Only the kit's own code includes this.

#include <QString>
#include <cstdint>
#include <string>

namespace kt::widgets_impl {

inline QString int_text(std::int64_t v) { return QString::fromStdString(std::to_string(v)); }

// Buttons read "&" as a mnemonic marker; captions from outside must show it as typed.
inline QString button_text(const QString& s)
{
    QString out = s;
    return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace kt::widgets_impl
