#include "ui/kit/elided_label.h"

#include <QAbstractTextDocumentLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QTextCursor>
#include <QTextDocument>
#include <cmath>

namespace kt {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {}

QSize ElidedLabel::minimumSizeHint() const
{
    return {fontMetrics().horizontalAdvance(QChar(0x2026)), QLabel::minimumSizeHint().height()};
}

std::unique_ptr<QTextDocument> ElidedLabel::document() const
{
    auto doc = std::make_unique<QTextDocument>();
    doc->setDefaultFont(font());
    doc->setDocumentMargin(0);
    const bool rich = textFormat() == Qt::RichText || (textFormat() == Qt::AutoText && Qt::mightBeRichText(text()));
    if (rich) doc->setHtml(text());
    else doc->setPlainText(text());
    return doc;
}

QString ElidedLabel::plain_text() const { return document()->toPlainText(); }

bool ElidedLabel::elided() const
{
    // Wrapped, it shows its whole text as long as it gets the height its lines need. Measured on a document of its
    // own: the label's heightForWidth lays out the label's own text again, which asks for a paint, and asked
    // from within a paint that asks for the next one, for ever.
    if (wordWrap()) {
        const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        const std::unique_ptr<QTextDocument> doc = document();
        doc->setTextWidth(room.width());
        return std::ceil(doc->size().height()) > room.height();
    }
    return sizeHint().width() > width();
}

std::unique_ptr<QTextDocument> ElidedLabel::fitted(int width) const
{
    const std::unique_ptr<QTextDocument> whole = document();
    const QString plain = whole->toPlainText();
    // The longest head of the text that fits with the ellipsis; the ellipsis takes the format of the last
    // character kept, so a coloured mark keeps its colour.
    auto cut = [&](int keep) {
        std::unique_ptr<QTextDocument> doc(whole->clone());
        QTextCursor c(doc.get());
        while (keep > 0 && plain.at(keep - 1).isSpace()) --keep;
        c.setPosition(keep);
        c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        c.removeSelectedText();
        c.insertText(QString(QChar(0x2026)));
        return doc;
    };
    int lo = 0;
    int hi = int(plain.size()) - 1;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (cut(mid)->idealWidth() <= width) lo = mid;
        else hi = mid - 1;
    }
    return cut(lo);
}

QString ElidedLabel::shown_text() const
{
    return elided() ? fitted(contentsRect().width())->toPlainText() : plain_text();
}

void ElidedLabel::paintEvent(QPaintEvent* event)
{
    if (!elided()) {
        QLabel::paintEvent(event);
        return;
    }
    const QRect rect = contentsRect();
    const std::unique_ptr<QTextDocument> doc = fitted(rect.width());
    QPainter painter(this);
    painter.translate(rect.left(), rect.top() + (rect.height() - int(doc->size().height())) / 2);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                                             foregroundRole()));
    context.clip = QRectF(0, 0, rect.width(), rect.height());
    doc->documentLayout()->draw(&painter, context);
}

} // namespace kt
