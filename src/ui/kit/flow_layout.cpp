/*
 * Places items left to right at their size hints and starts a new line when the next one would
 * pass the right edge. arrange() does this for both callers: heightForWidth() runs it without
 * moving anything to learn the height, setGeometry() runs it again to place the items. The layout
 * owns the items in _items, kept in the order they were added.
 */
#include "ui/kit/flow_layout.h"

#include <algorithm>
#include <utility>

namespace kt {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

FlowLayout::~FlowLayout()
{
    // QLayout leaves its items to the subclass to delete; deleting a widget's item does not delete
    // the widget.
    for (QLayoutItem* item : _items) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.push_back(item); }

QLayoutItem* FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < int(_items.size()) ? _items[std::size_t(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= int(_items.size())) return nullptr;
    // Ownership passes to the caller, and the items after it move down one index.
    QLayoutItem* item = _items[std::size_t(index)];
    _items.erase(_items.begin() + index);
    return item;
}

QSize FlowLayout::sizeHint() const
{
    // Everything on one line when there is room for it.
    int w = 0, h = 0, n = 0;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        w += s.width() + (n++ ? spacing() : 0);
        h = std::max(h, s.height());
    }
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

QSize FlowLayout::minimumSize() const
{
    // The widest item alone on its line: never narrower, or its caption would be cut.
    QSize s;
    for (QLayoutItem* item : _items)
        if (!item->isEmpty()) s = s.expandedTo(item->sizeHint());
    const QMargins m = contentsMargins();
    return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const bool right = alignment() & Qt::AlignRight;
    int x = area.x(), y = area.y(), line = 0;
    std::vector<std::pair<QLayoutItem*, QRect>> row;
    // A line is placed once it is complete, so that a right-aligned one can be moved over whole.
    auto place = [&] {
        // A line wider than the area gives a negative shift; max() below turns it into 0, so the
        // line keeps its left edge.
        const int shift = right && !row.empty() ? area.right() + 1 - row.back().second.right() - 1 : 0;
        if (apply)
            for (auto& [item, r] : row) item->setGeometry(r.translated(std::max(0, shift), 0));
        row.clear();
    };
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        // The first item of a line never wraps, so one wider than the area is still placed. With
        // width 100, spacing 8 and three items of 40, the third would end at 136 and opens the
        // second line.
        if (x > area.x() && x + s.width() > area.right() + 1) {
            place();
            x = area.x();
            y += line + spacing();
            line = 0;
        }
        row.emplace_back(item, QRect(QPoint(x, y), s));
        x += s.width() + spacing();
        line = std::max(line, s.height());
    }
    place();
    const QMargins m = contentsMargins();
    return y + line - rect.y() + m.bottom();
}

} // namespace kt
