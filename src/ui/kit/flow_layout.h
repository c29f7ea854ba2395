#pragma once
// A layout of buttons that wraps onto further lines. Main thread only.

#include <QLayout>
#include <QRect>
#include <QSize>
#include <vector>

namespace kt {

// A row of buttons that wraps onto further lines where the width runs out, so that no caption is cut when a
// translation is longer or the window is narrow; hidden items take no place. Left-aligned, items at their size hints.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8);
    ~FlowLayout() override;
    void addItem(QLayoutItem* item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;
    std::vector<QLayoutItem*> _items;
};

} // namespace kt
