#pragma once
// Press on a number input and drag sideways (mouse or finger) to change it: one unit per 8 px, right or up
// increases; Alt ×0.1, Shift ×5. One filter serves any number of spin boxes. Main thread only.

#include <QCursor>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <optional>

class QAbstractSpinBox;
class QEvent;

namespace kt {

class SpinDragFilter : public QObject {
    Q_OBJECT
public:
    explicit SpinDragFilter(QObject* parent = nullptr);
    // Watches the spin box and its inner line edit (presses on the text reach the line edit).
    void install(QAbstractSpinBox* spin);
    bool eventFilter(QObject* watched, QEvent* event) override;

    static constexpr double START_DISTANCE_PX = 4.0;
    static constexpr double PX_PER_UNIT = 8.0;

private:
    struct Gesture {
        QPointer<QAbstractSpinBox> spin;
        QPointer<QObject> source;  // the object that received the press
        QPointF start;  // global position of the press
        double startValue = 0.0;
        bool dragging = false;
        bool touch = false;
        std::optional<QCursor> ownCursor;  // the spin box's cursor before the drag, if it had one
    };
    std::optional<Gesture> _state;
};

} // namespace kt
