#pragma once
// A plot item that shows a small rich text (bold, coloured spans, line breaks) in a filled, bordered box.
// QCustomPlot's own text item draws plain text only; the roast graph's chips need Qt's rich text.

#include "ui/graph/qcp.h"

#include <QTextDocument>

namespace kt {

class RichTextItem : public QCPAbstractItem {
    Q_OBJECT
    Q_PROPERTY(QString html READ html)   // lets a test read what the plot shows
public:
    explicit RichTextItem(QCustomPlot* plot);

    // Where the box sits; which point of the box lies there is set_alignment's choice.
    QCPItemPosition* const position;

    void set_html(const QString& html);
    QString html() const { return _html; }
    // Qt::AlignLeft|Qt::AlignTop puts the box's top-left corner at the position, AlignRight its top-right, ...
    void set_alignment(Qt::Alignment alignment) { _alignment = alignment; }
    Qt::Alignment alignment() const { return _alignment; }
    void set_brush(const QBrush& brush) { _brush = brush; }
    void set_pen(const QPen& pen) { _pen = pen; }
    QBrush brush() const { return _brush; }
    QPen pen() const { return _pen; }
    void set_font(const QFont& font);
    // The colour of text without its own colour.
    void set_default_color(const QColor& color) { _defaultColor = color; }

    QSizeF box_size() const;
    // The box in widget pixels at the position's current pixel place.
    QRectF pixel_rect() const;
    // The box's top-left corner for a given pixel position of the anchor point.
    QPointF top_left_for(const QPointF& anchor) const;

    double selectTest(const QPointF& pos, bool onlySelectable, QVariant* details = nullptr) const override;

protected:
    void draw(QCPPainter* painter) override;

private:
    QTextDocument _doc;
    QString _html;
    Qt::Alignment _alignment = Qt::AlignLeft | Qt::AlignTop;
    QBrush _brush;
    QPen _pen;
    QColor _defaultColor = Qt::black;
};

} // namespace kt
