/*
 * Draws a one-line alert strip: a tag, a bold message cut with an ellipsis, a wrapping secondary
 * text and an optional button. show_message() fills and colours the strip by kind and makes it
 * visible. show_safety() condenses a list of alerts into a heading and detail lines, passes them
 * to show_message() as an error, then puts the full texts into the tooltip. That order matters,
 * because show_message() clears the band's tooltip.
 */
#include "ui/kit/alert_band.h"

#include "core/i18n.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"
#include "ui/kit/widgets_impl.h"

#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <map>

namespace kt {

namespace {
const QString ALERT_SEP = QString::fromUtf8(" · ");
} // namespace

using widgets_impl::button_text;
using widgets_impl::int_text;

AlertText::AlertText(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

// The tooltip keeps the whole text readable when paintEvent() cuts it. Setting a text therefore
// replaces a tooltip given earlier.
void AlertText::setText(const QString& t)
{
    QLabel::setText(t);
    setToolTip(plain_tooltip(t));
}

QSize AlertText::sizeHint() const { return {QLabel::sizeHint().width(), fontMetrics().height()}; }
// A minimum width of 0 lets the layout squeeze the message below its text width; paintEvent() then
// elides it. All three size hints keep the height at one line.
QSize AlertText::minimumSizeHint() const { return {0, fontMetrics().height()}; }
int AlertText::heightForWidth(int) const { return fontMetrics().height(); }

void AlertText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect rect = contentsRect();
    QString line = text();
    // Line breaks become spaces so that a message of several lines still fits the single painted
    // row.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString elided = fontMetrics().elidedText(line, Qt::ElideRight, rect.width());
    style()->drawItemText(&painter, rect, int(Qt::AlignLeft | Qt::AlignVCenter), palette(), isEnabled(), elided,
                          foregroundRole());
}

AlertBand::AlertBand(QWidget* parent) : QFrame(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(14);
    tag = new QLabel;
    tag->setTextFormat(Qt::PlainText);
    text = new AlertText;
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    theme::bind_style(text, [] { return QStringLiteral("font-size: 14px; font-weight: 600; background: transparent;"); });
    sub = new QLabel;
    sub->setTextFormat(Qt::PlainText);
    sub->setObjectName(QStringLiteral("soft"));
    sub->setWordWrap(true);
    action = new QPushButton;
    action->hide();
    row->addWidget(tag);
    row->addWidget(text, 1);
    row->addWidget(sub);
    row->addWidget(action);
    hide();
}

void AlertBand::setToolTip(const QString& t)
{
    QFrame::setToolTip(plain_tooltip(t));
    // An empty tooltip clears the band's own but leaves the message's, which still holds its full
    // text.
    if (!t.isEmpty()) text->setToolTip(plain_tooltip(t));
}

void AlertBand::show_message(const QString& tag_text, const QString& message, const QString& sub_text,
                             const QString& kind, const QString& action_text)
{
    QFrame::setToolTip(QString());
    // These values serve as the information look, and a kind other than ok, warn or error falls
    // back to it.
    const char* colour = "BLUE";
    const char* border = "INFO_BORDER";
    double alpha = 0.1;
    if (kind == QLatin1String("ok")) {
        colour = "OK", border = "OK_BORDER", alpha = 0.12;
    } else if (kind == QLatin1String("warn")) {
        colour = "AMBER", border = "WARN_BORDER", alpha = 0.1;
    } else if (kind == QLatin1String("error")) {
        colour = "ERR_TEXT", border = "ERR_BORDER", alpha = 0.12;
    }
    const theme::TokenColor c = theme::color(colour), b = theme::color(border);
    // Qt matches a namespaced class in a type selector with "::" written as "--".
    const QString selector = QString::fromLatin1(metaObject()->className()).replace(QLatin1Char(':'), QLatin1Char('-'));
    // The type selector keeps the background and bottom border on the band itself; the labels
    // inside get a transparent background so the tint shows through.
    theme::bind_style(this, [c, b, alpha, selector] {
        return selector + QStringLiteral(" { background: ") + theme::rgba(c, alpha) + QStringLiteral("; border-bottom: 1px solid ")
               + b.text() + QStringLiteral("; }\nQLabel { background: transparent; }");
    });
    tag->setText(_(tag_text));
    theme::bind_style(tag, [c] { return mono(11, c, 700); });
    text->setText(_(message));
    sub->setText(_(sub_text));
    if (!action_text.isEmpty()) {
        action->setText(button_text(_(action_text)));
        action->show();
    } else {
        action->hide();
    }
    show();
}

void AlertBand::show_safety(const std::vector<Alert>& alerts, const QStringList& context,
                            const std::optional<QString>& action_text, const std::optional<QString>& title)
{
    // An empty list changes nothing: a band already on screen keeps its message and stays visible.
    if (alerts.empty()) return;
    static const std::map<QString, const char*> SHORT = {
        {QStringLiteral("overheat_bt"), "BT 과열"}, {QStringLiteral("overheat_et"), "ET 과열"},
        {QStringLiteral("stale"), "데이터 없음"},   {QStringLiteral("disconnected"), "연결 끊김"},
        {QStringLiteral("preheat_probe"), "BT 프로브"},
    };
    QStringList lines;
    QString heading;
    // Several alerts share one heading, the given title or a count, and their short names are
    // joined on one line below it.
    if (alerts.size() > 1) {
        heading = title ? *title
                        : _(QString::fromUtf8("안전 알람 ") + int_text(std::int64_t(alerts.size())) + QString::fromUtf8("건"));
        QStringList names;
        for (const Alert& a : alerts) {
            QString shortName;
            // An overheat alert whose text also mentions a sensor fault gets a combined name, so
            // the summary does not present it as plain overheating.
            const bool overheat = a.key == QLatin1String("overheat_bt") || a.key == QLatin1String("overheat_et");
            if (overheat && a.text.contains(QString::fromUtf8("센서 이상"))) {
                shortName = _("{signal} 센서 이상/과열",
                              {{"signal", a.key == QLatin1String("overheat_bt") ? "BT" : "ET"}});
            } else if (const auto it = SHORT.find(a.key); it != SHORT.end()) {
                shortName = QString::fromUtf8(it->second);
            } else {
                // An unlisted key is shortened to the text before the first separator: "A · B"
                // gives "A", and a text without one is used whole.
                const qsizetype cut = a.text.indexOf(ALERT_SEP);
                shortName = cut < 0 ? a.text : a.text.left(cut);
            }
            names << _(shortName);
        }
        lines << names.join(ALERT_SEP);
    } else {
        const QString alertText = _(alerts.front().text);
        heading = title ? *title : alertText;
        // With a title, a single alert's text moves to the detail lines, unless it equals the
        // title and would appear twice.
        if (title && _(*title) != alertText) lines << alertText;
    }
    for (const QString& c : context) lines << _(c);
    show_message(QStringLiteral("SAFETY"), _(heading), lines.join(QLatin1Char('\n')), QStringLiteral("error"),
                 action_text ? _(*action_text) : QString());
    QStringList all;
    for (const Alert& a : alerts) all << _(a.text);
    // Runs after show_message(), which has just reset both tooltips; the full alert texts then
    // replace the heading's tooltip on the message too.
    setToolTip(all.join(QLatin1Char('\n')));
}

} // namespace kt
