#pragma once
// Small shared helpers of the operate screen's source files.

#include "core/i18n.h"
#include "core/signals.h"
#include "ui/kit/theme.h"

#include <QString>

namespace kt {

// The translated control label.
inline QString control_text(Control c) { return _(control_label_ko(c)); }
// The control row's name: in English the drum label loses its " speed".
inline QString control_row_name(Control c)
{
    QString t = control_text(c);
    if (c == Control::DRUM && language() == QLatin1String("en") && t.endsWith(QLatin1String(" speed"))) t.chop(6);
    return t;
}
inline theme::TokenColor control_color(Control c)
{
    switch (c) {
    case Control::HEAT: return theme::color("AMBER");
    case Control::AIR: return theme::color("BLUE");
    default: return theme::color("DRUM");
    }
}

} // namespace kt
