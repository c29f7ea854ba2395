/*
 * Lays out a small HTML text in a QTextDocument and paints it inside a filled, bordered box hung
 * on one plot position. The document's size is the box's size, the alignment turns the anchor
 * pixel into the box's top-left corner, and drawing uses that same rectangle for the border and
 * the text. Empty HTML gives a zero size and draws nothing.
 */
#include "ui/graph/rich_text_item.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>

namespace kt {

namespace {
constexpr double DOC_MARGIN = 3.0;  // inner padding between border and text, px
}

RichTextItem::RichTextItem(QCustomPlot* plot)
    : QCPAbstractItem(plot), position(createPosition(QStringLiteral("position"))) {
    _doc.setDocumentMargin(DOC_MARGIN);
    _doc.setUndoRedoEnabled(false);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);  // a chip is as wide as its longest line
    _doc.setDefaultTextOption(option);
}

void RichTextItem::set_html(const QString& html) {
    if (html == _html) return;
    _html = html;
    _doc.setHtml(html);
}

void RichTextItem::set_font(const QFont& font) {
    _doc.setDefaultFont(font);
    // The HTML is set again so the text is rebuilt in the new font; set_html would return early on
    // the unchanged string.
    _doc.setHtml(_html);
}

QSizeF RichTextItem::box_size() const {
    if (_html.isEmpty()) return {0.0, 0.0};
    return _doc.size();
}

QPointF RichTextItem::top_left_for(const QPointF& anchor) const {
    const QSizeF size = box_size();
    double x = anchor.x();
    double y = anchor.y();
    // A box 80 px wide anchored at x = 200 starts at 120 with AlignRight and at 160 with
    // AlignHCenter.
    if (_alignment & Qt::AlignRight) x -= size.width();
    else if (_alignment & Qt::AlignHCenter) x -= size.width() / 2.0;
    if (_alignment & Qt::AlignBottom) y -= size.height();
    else if (_alignment & Qt::AlignVCenter) y -= size.height() / 2.0;
    return {x, y};
}

QRectF RichTextItem::pixel_rect() const {
    return QRectF(top_left_for(position->pixelPosition()), box_size());
}

double RichTextItem::selectTest(const QPointF&, bool, QVariant*) const {
    return -1.0;  // chips are never selected or clicked
}

void RichTextItem::draw(QCPPainter* painter) {
    if (_html.isEmpty()) return;
    const QRectF box = pixel_rect();
    if (!box.intersects(clipRect())) return;
    painter->save();
    painter->setPen(_pen);
    painter->setBrush(_brush);
    // Half the border width inside the box, so the border stays within pixel_rect.
    const double inset = _pen.style() == Qt::NoPen ? 0.0 : _pen.widthF() / 2.0;
    painter->drawRect(box.adjusted(inset, inset, -inset, -inset));
    // The document paints from its own origin, so the painter moves to the box's corner.
    painter->translate(box.topLeft());
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.palette.setColor(QPalette::Text, _defaultColor);
    _doc.documentLayout()->draw(painter, ctx);
    painter->restore();
}

} // namespace kt
