#pragma once
// What an operator on a small screen would miss: visible widgets that reach outside their window (or, inside
// a scroll area, outside its viewport sideways), horizontal scroll bars, labels narrower than their text, and
// push buttons narrower than their caption needs (a clipped button hides what it does). A label made to give
// way (ElidedLabel) may be cut, with its "…", as long as its tooltip holds its whole text.

#include "ui/kit/widgets.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStringList>
#include <QTextDocumentFragment>
#include <QVBoxLayout>
#include <QWidget>

namespace kt::test {

inline QString describe_widget(const QWidget* w)
{
    QString text;
    if (auto* l = qobject_cast<const QLabel*>(w)) text = l->text().left(40);
    else if (auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text().left(40);
    return QStringLiteral("%1#%2 \"%3\"").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text);
}

// A stack in the given window, hosting as the main window does: it ignores its pages' size hints, so a page
// gets the window's size and never widens it, and what does not fit shows as it does to the operator.
inline QStackedWidget* main_window_stack(QWidget& window)
{
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QStackedWidget();
    stack->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    column->addWidget(stack);
    return stack;
}

inline QStringList layout_faults(QWidget* window)
{
    QApplication::processEvents();
    QStringList out;
    const QRect frame = window->rect();
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->isWindow() || !w->isVisibleTo(window) || w->width() <= 0 || w->height() <= 0) continue;
        const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
        const QWidget* viewport = nullptr;
        for (QWidget* a = w->parentWidget(); a && a != window && !viewport; a = a->parentWidget())
            if (auto* area = qobject_cast<QAbstractScrollArea*>(a->parentWidget()); area && area->viewport() == a)
                viewport = a;
        if (viewport) {
            // Scrolling down is how a column shows the rest; scrolling sideways is not.
            const QRect v(viewport->mapTo(window, QPoint(0, 0)), viewport->size());
            if (r.left() < v.left() || r.right() > v.right())
                out << describe_widget(w) + QStringLiteral(" sideways out of its scroll area");
        } else if (!frame.contains(r)) {
            out << describe_widget(w) + QStringLiteral(" outside the window");
        }
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w); area && area->horizontalScrollBar()->isVisibleTo(window)
                                                                && area->horizontalScrollBar()->maximum() > 0
                                                                && !qobject_cast<QAbstractItemView*>(w))
            out << describe_widget(w) + QStringLiteral(" scrolls sideways");
        if (auto* e = qobject_cast<ElidedLabel*>(w)) {
            const QString tip = e->toolTip();
            const QString plain_tip = Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
            if (e->elided() && !plain_tip.contains(e->plain_text()))
                out << describe_widget(w) + QStringLiteral(" cut without its whole text in the tooltip");
        } else if (auto* l = qobject_cast<QLabel*>(w); l && !l->wordWrap() && !l->text().isEmpty()
                                                && l->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored
                                                && l->sizeHint().width() > l->width())
            out << describe_widget(w) + QStringLiteral(" clipped (%1 of %2 px)").arg(l->width()).arg(l->sizeHint().width());
        if (auto* e = qobject_cast<EventButton*>(w)) {
            // Its hint line may give way, never the event's name, and never without the whole caption at hand.
            if (e->width() < e->minimumSizeHint().width())
                out << describe_widget(w) + QStringLiteral(" name clipped (%1 of %2 px)").arg(e->width()).arg(e->minimumSizeHint().width());
            else if (const QString tip = e->toolTip(), hint = e->text().section(QLatin1Char('\n'), -1).replace(QStringLiteral("&&"), QStringLiteral("&"));
                     e->elided() && !(Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip).contains(hint))
                out << describe_widget(w) + QStringLiteral(" cut without its whole caption in the tooltip");
        } else if (auto* b = qobject_cast<QPushButton*>(w); b && !b->text().isEmpty() && b->sizeHint().width() > b->width())
            out << describe_widget(w) + QStringLiteral(" caption clipped (%1 of %2 px)").arg(b->width()).arg(b->sizeHint().width());
    }
    return out;
}

} // namespace kt::test
