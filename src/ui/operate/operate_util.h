#pragma once
// Small shared helpers of the operate screen's source files.

#include "core/i18n.h"
#include "core/signals.h"
#include "ui/kit/theme.h"

#include <QString>
#include <functional>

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
// The text of a graph legend entry: its line mark in the curve's colour, then the (translated, escaped) name.
inline std::function<QString()> legend_text(const char* token, bool solid, const QString& name)
{
    const theme::TokenColor colour = theme::color(QString::fromLatin1(token));
    const QString mark = solid ? QStringLiteral("━") : QStringLiteral("┅");
    const QString text = _(name).toHtmlEscaped();
    return [colour, mark, text] {
        return QStringLiteral("<span style=\"color:") + colour.text() + QStringLiteral("\">") + mark + QStringLiteral("</span> ") + text;
    };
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
