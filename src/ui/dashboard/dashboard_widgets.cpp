/*
 * Builds the labels, caption rows and see-through containers that the dashboard's cards are put
 * together from, and holds the language test and text helpers they share.
 */
#include "ui/dashboard/dashboard_widgets.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "ui/kit/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kt {

bool english() { return language() == QLatin1String("en"); }

QString dash_text() { return QString::fromUtf16(NO_VALUE); }

QString fmt_text(const char* tmpl, const FmtArgs& args) { return format_named(QString::fromUtf8(tmpl), args); }

QLabel* faint(const QString& text, bool wrap) { return label(text, QStringLiteral("faint"), wrap); }

QHBoxLayout* section(QBoxLayout* rows, const QString& title, QLabel* value)
{
    auto* row = new QHBoxLayout();
    row->addWidget(label(title, QStringLiteral("soft")));
    row->addStretch(1);
    if (value) row->addWidget(value);
    rows->addLayout(row);
    return row;
}

QHBoxLayout* section(Card* card, const QString& title, QLabel* value) { return section(card->body, title, value); }

QLabel* tag_label(const QString& text)
{
    auto* l = new QLabel(text);
    l->setObjectName(QStringLiteral("tag"));
    // Plain text, so a name containing markup is shown literally.
    l->setTextFormat(Qt::PlainText);
    return l;
}

namespace {

// The selector names this object, so the transparent background does not spread to child widgets;
// giving the widget another object name later would undo it.
void see_through(QWidget* w)
{
    w->setObjectName(QStringLiteral("cardBox"));
    w->setStyleSheet(QStringLiteral("QWidget#cardBox { background: transparent; }"));
}

} // namespace

QWidget* transparent_box()
{
    auto* w = new QWidget();
    see_through(w);
    return w;
}

// The part must have no layout yet, as Qt refuses to install a second one.
QVBoxLayout* card_rows(QWidget* part)
{
    see_through(part);
    auto* lay = new QVBoxLayout(part);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(8);
    return lay;
}

} // namespace kt
