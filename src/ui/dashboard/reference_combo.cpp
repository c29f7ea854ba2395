/*
 * Lets a combo box shrink with its column while its drop-down grows to fit the longest item. The
 * box reports no minimum width, and paintEvent cuts its text with an ellipsis to the field the
 * style leaves for it. showPopup measures the items anew and widens the list view before opening
 * it. The tooltip follows the current text, so a cut one can still be read.
 */
#include "ui/dashboard/reference_combo.h"

#include <QGuiApplication>
#include <QListView>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <algorithm>

namespace kt {

ReferenceCombo::ReferenceCombo(QWidget* parent) : QComboBox(parent)
{
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(10);
    setMinimumWidth(0);
    auto* list = new QListView(this);
    list->setWordWrap(true);
    list->setTextElideMode(Qt::ElideNone);
    list->setResizeMode(QListView::Adjust);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setView(list);
    connect(this, &QComboBox::currentTextChanged, this, [this](const QString& text) { setToolTip(text); });
}

QSize ReferenceCombo::minimumSizeHint() const { return {0, QComboBox::minimumSizeHint().height()}; }

int ReferenceCombo::popup_width(std::optional<int> screen_width) const
{
    int widest = 0;
    const QFontMetrics fm(font());
    for (int i = 0; i < count(); ++i) widest = std::max(widest, fm.horizontalAdvance(itemText(i)));
    // With a widest text of 500 px and a box of 280 px, a 1920 px screen gives 540; a 480 px
    // screen caps it at 464.
    const int cap = screen_width ? *screen_width - 16 : 1264;
    return std::min(cap, std::max(width(), widest + 40));
}

void ReferenceCombo::showPopup()
{
    std::optional<int> avail;
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (s) avail = s->availableGeometry().width();
    view()->setMinimumWidth(popup_width(avail));
    QComboBox::showPopup();
}

void ReferenceCombo::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    opt.currentText = fontMetrics().elidedText(currentText(), Qt::ElideRight, field.width());
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

} // namespace kt
