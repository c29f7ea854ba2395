#pragma once
// What the device settings page's files share. Only the page's own code includes this.

#include "core/errors.h"
#include "core/text_util.h"
#include "ui/kit/theme.h"
#include "ui/setup/device_settings.h"

#include <QString>
#include <exception>
#include <string>

namespace kt::device_settings_impl {

inline std::string error_text_of(const std::exception& e)
{
    if (const auto* u = dynamic_cast<const UserError*>(&e)) return u8(u->message());
    return e.what();
}

// The status line's colour for its kind, from the live theme.
inline QString status_style(DeviceSettingsScreen::Tone tone)
{
    using Tone = DeviceSettingsScreen::Tone;
    const char* token = tone == Tone::ERROR     ? "ERR_TEXT"
                        : tone == Tone::WARNING ? "AMBER"
                        : tone == Tone::SUCCESS ? "OK"
                                                : "INK_SOFT";
    return QStringLiteral("color: %1;").arg(theme::color(QString::fromUtf8(token)).text());
}

} // namespace kt::device_settings_impl
