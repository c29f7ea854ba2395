#pragma once
// The reference card's combo box: it keeps the dashboard's fixed left column and still shows long
// item texts whole in its drop-down. Main thread only.

#include <QComboBox>
#include <optional>

namespace kt {

// No signals of its own, so no meta-object either.
class ReferenceCombo : public QComboBox {
public:
    explicit ReferenceCombo(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    void showPopup() override;
    // The drop-down's width on a screen of the given available width (none known: 1264 px at most).
    int popup_width(std::optional<int> screen_width) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kt
