/*
 * Paints a push button with a title of one or more lines above a smaller hint, in colours that
 * follow its state. Setting a state stores hint and state, puts the joined caption into the
 * button's text and tooltip and binds a style sheet. Painting leaves that text out and draws title
 * and hint itself inside the styled frame. The elision check, the shown text and the painter use
 * the same content width and the same hint wrapping, so they agree on what is visible.
 */
#include "ui/kit/event_button.h"

#include "core/i18n.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"
#include "ui/kit/widgets_impl.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QStyle>
#include <QStylePainter>
#include <algorithm>
#include <cmath>

namespace kt {

using widgets_impl::button_text;

EventButton::EventButton(const QString& title_text, QWidget* parent) : QPushButton(parent)
{
    QStringList lines = title_text.split(QLatin1Char('\n'));
    // Lines are looked up one at a time, so a title of two lines needs two catalogue entries, not
    // one for the pair.
    for (QString& line : lines) line = _(line);
    title = lines.join(QLatin1Char('\n'));
    setMinimumHeight(72);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Comes last because set_state() builds the caption from `title`.
    set_state(QStringLiteral("누르기"), QStringLiteral("idle"));
}

void EventButton::set_state(const QString& sub, const QString& state)
{
    // Kept as source text; it is translated again wherever it is measured or drawn.
    _sub = sub;
    _state = state;
    const QString caption = title + QLatin1Char('\n') + _(sub);
    setText(button_text(caption));
    setToolTip(plain_tooltip(caption));
    const char* subColor = state == QLatin1String("next")   ? "EMBER"
                           : state == QLatin1String("done") ? "OK"
                                                            : "INK_FAINT";
    setProperty("subColor", theme::color(subColor).text());
    // The function reads _state and _compact when it runs instead of holding copies, so running it
    // again gives the look of that moment. States other than "next" and "done" get the neutral
    // look.
    theme::bind_style(this, [this] {
        QString border, background;
        if (_state == QLatin1String("next")) {
            border = theme::color("EMBER");
            background = theme::rgba(theme::color("EMBER"), 0.16);
        } else if (_state == QLatin1String("done")) {
            border = theme::color("OK_BORDER");
            background = theme::rgba(theme::color("OK"), 0.08);
        } else {
            border = theme::color("LINE_STRONG");
            background = QStringLiteral("transparent");
        }
        const QString pad = _compact ? QStringLiteral("6px") : QStringLiteral("14px");
        const QString font = _compact ? QStringLiteral("16px") : QStringLiteral("18px");
        return QStringLiteral("QPushButton { border: 2px solid ") + border + QStringLiteral("; border-radius: 12px; background: ")
               + background + QStringLiteral("; text-align: left; padding: 8px ") + pad + QStringLiteral("; font-size: ") + font
               + QStringLiteral("; font-weight: 700; }\nQPushButton:disabled { color: ") + theme::color("INK_DISABLED").text()
               + QStringLiteral("; }");
    });
}

void EventButton::set_compact(bool compact)
{
    if (compact == _compact) return;
    _compact = compact;
    // Binds the style again, because the sheet in use still has the old padding and font size.
    set_state(_sub, _state);
}

QStyleOptionButton EventButton::_option() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    return option;
}

int EventButton::_content_width() const
{
    const QStyleOptionButton option = _option();
    return style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
}

QFont EventButton::_sub_font() const
{
    QFont f = font();
    // In pixels, like the style sheet's sizes: 13 below the 18 px title, 12 below the 16 px title
    // when compact.
    f.setPixelSize(_compact ? 12 : 13);
    f.setWeight(QFont::DemiBold);
    return f;
}

// Gives one line when the whole hint fits, otherwise at most two. With "A · B · C", where only "A
// · B" fits, the lines are "A · B" and "C".
QStringList EventButton::_sub_lines(int width) const
{
    const QString sub = _(_sub);
    const QFontMetrics fm(_sub_font());
    if (fm.horizontalAdvance(sub) <= width) return {sub};
    // The first line takes as many parts as fit, the second the rest; only what still does not fit is elided.
    const QString dot = QStringLiteral(" · ");
    const QStringList parts = sub.split(dot);
    // Taken even when it is too wide by itself; it is then elided below. A hint without a
    // separator ends up as this one elided line.
    QString first = parts.front();
    qsizetype i = 1;
    while (i < parts.size() && fm.horizontalAdvance(first + dot + parts[i]) <= width) first += dot + parts[i++];
    QStringList lines{first};
    if (i < parts.size()) lines << parts.mid(i).join(dot);
    for (QString& line : lines) line = fm.elidedText(line, Qt::ElideRight, width);
    return lines;
}

namespace {
// A name's painted width: the painter elides on fractional widths, which a rounded width can fall short of.
int name_width(const QFont& font, const QString& line) { return int(std::ceil(QFontMetricsF(font).horizontalAdvance(line))); }
} // namespace

QSize EventButton::sizeHint() const
{
    // The style sheet sets the font size, so measuring before it is applied would use the wrong
    // font.
    ensurePolished();
    const QFontMetrics name(font()), hint(_sub_font());
    const QStringList names = title.split(QLatin1Char('\n'));
    // The preferred width holds the whole hint on one line; wrapping starts only when the button
    // gets less.
    int width = hint.horizontalAdvance(_(_sub));
    for (const QString& line : names) width = std::max(width, name_width(font(), line));
    // Room for two hint lines always, so that a button does not change its height when its hint wraps.
    const int height = int(names.size()) * name.height() + 2 * hint.height();
    const QStyleOptionButton option = _option();
    const QSize size = style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(width, height), this);
    // The larger of the style's answer and text plus frame wins: with 120 px of text, a 32 px
    // frame and 148 px from the style, the width is 152.
    return {std::max(size.width(), width + _frame_width()), size.height()};
}

int EventButton::_frame_width() const
{
    // The style sheet's border and padding as painting takes them off: the style's size from contents leaves
    // some of them out, and a name given that size was painted shortened.
    return width() - _content_width();
}

QSize EventButton::minimumSizeHint() const
{
    ensurePolished();
    const QSize hint = sizeHint();
    const QFontMetrics fm = fontMetrics();
    // Starts from the ellipsis, so that an empty title still has a width. The hint is not counted,
    // since it may wrap or be elided, while the title lines should stay whole.
    int name = fm.horizontalAdvance(QStringLiteral("…"));
    for (const QString& line : title.split(QLatin1Char('\n'))) name = std::max(name, name_width(font(), line));
    const QStyleOptionButton option = _option();
    const int width = style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(name, fm.height()), this).width();
    // Capped so that the minimum never exceeds the preferred width; the height is that of
    // sizeHint(), with its room for two hint lines.
    return {std::min(std::max(width, name + _frame_width()), hint.width()), hint.height()};
}

bool EventButton::elided() const
{
    const int room = _content_width();
    for (const QString& line : title.split(QLatin1Char('\n')))
        if (name_width(font(), line) > room) return true;
    // Joining with the separator undoes the wrapping, so a hint merely split over two lines equals
    // its source and does not count as elided; an ellipsis makes the two differ.
    QString shown = _sub_lines(room).join(QStringLiteral(" · "));
    return shown != _(_sub);
}

QString EventButton::shown_text() const
{
    const int room = _content_width();
    QStringList names = title.split(QLatin1Char('\n'));
    for (QString& line : names) line = fontMetrics().elidedText(line, Qt::ElideRight, room);
    return names.join(QLatin1Char('\n')) + QLatin1Char('\n') + _sub_lines(room).join(QLatin1Char('\n'));
}

void EventButton::paintEvent(QPaintEvent*)
{
    // The frame as the style sheet draws it, then the name and the hint in their own sizes.
    QStylePainter painter(this);
    QStyleOptionButton option = _option();
    // With the caption left in, the style would draw it as well, beneath the lines painted here.
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
    const QRect r = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    const QFont hintFont = _sub_font();
    const QFontMetrics name(font()), hint(hintFont);
    const QStringList names = title.split(QLatin1Char('\n'));
    const QStringList hints = _sub_lines(r.width());
    // Centres the block of lines: in 72 px of height, one 24 px title line and two 16 px hint
    // lines take 56, so the block starts 8 px down.
    int y = r.top() + (r.height() - int(names.size()) * name.height() - int(hints.size()) * hint.height()) / 2;
    // The lines are drawn by hand, so the disabled colour has to be picked here.
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    const int flags = int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine);
    for (const QString& line : names) {
        painter.drawText(QRect(r.left(), y, r.width(), name.height()), flags, name.elidedText(line, Qt::ElideRight, r.width()));
        y += name.height();
    }
    // Switched only after the title, whose lines are measured and drawn in the button's own font.
    painter.setFont(hintFont);
    for (const QString& line : hints) {
        painter.drawText(QRect(r.left(), y, r.width(), hint.height()), flags, line);
        y += hint.height();
    }
}

} // namespace kt
