#pragma once
// Small builders the dashboard's parts share, so every card of the page reads alike. Main thread only.

#include "core/strformat.h"

#include <QString>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace kt {

class Card;

[[nodiscard]] bool english();
// The empty value of a figure.
QString dash_text();
// A named-placeholder template that is not translated.
QString fmt_text(const char* tmpl, const FmtArgs& args);
QLabel* faint(const QString& text, bool wrap = true);
QLabel* tag_label(const QString& text = {});
// A caption row in the card's body, the value (if any) at its right end.
QHBoxLayout* section(Card* card, const QString& title, QLabel* value = nullptr);
QHBoxLayout* section(QBoxLayout* rows, const QString& title, QLabel* value = nullptr);
// A layout holder inside a card: the card's surface shows through it.
QWidget* transparent_box();
// A part of a card's body: the card shows through it and its rows are spaced as the card's own.
QVBoxLayout* card_rows(QWidget* part);

} // namespace kt
