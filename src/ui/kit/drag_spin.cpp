/*
 * Turns a press and drag on a number input into value changes through one event filter. A press
 * records the spin box, the global press position and the value at that moment. Later moves work
 * out the value from those start figures, so rounding and clamping do not add up along the way.
 * Release or cancel ends the gesture and puts the cursor back. All watched spin boxes share the
 * one gesture, so a press on another replaces it.
 */
#include "ui/kit/drag_spin.h"

#include "core/i18n.h"
#include "core/pyformat.h"

#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSpinBox>
#include <QToolTip>
#include <QTouchEvent>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// Starts with the object itself and climbs its parents, so an event on the inner line edit finds
// the spin box around it. Null when the chain ends or reaches an object that is no widget.
QAbstractSpinBox* spin_of(QObject* watched)
{
    for (QObject* o = watched; o; o = o->parent()) {
        if (auto* spin = qobject_cast<QAbstractSpinBox*>(o)) return spin;
        if (!o->isWidgetType()) return nullptr;
    }
    return nullptr;
}

bool is_touch(const QEvent* e)
{
    return e->type() == QEvent::TouchBegin || e->type() == QEvent::TouchUpdate || e->type() == QEvent::TouchEnd
           || e->type() == QEvent::TouchCancel;
}

// Empty for a touch event without points. Anything that is not touch must be a mouse event,
// because the cast is unchecked.
std::optional<QPointF> global_position(QEvent* e)
{
    if (is_touch(e)) {
        auto* t = static_cast<QTouchEvent*>(e);
        if (t->points().isEmpty()) return std::nullopt;
        return t->points().front().globalPosition();
    }
    return static_cast<QMouseEvent*>(e)->globalPosition();
}

double spin_value(const QAbstractSpinBox* spin)
{
    if (auto* d = qobject_cast<const QDoubleSpinBox*>(spin)) return d->value();
    if (auto* i = qobject_cast<const QSpinBox*>(spin)) return i->value();
    return 0.0;
}

} // namespace

SpinDragFilter::SpinDragFilter(QObject* parent) : QObject(parent) {}

void SpinDragFilter::install(QAbstractSpinBox* spin)
{
    if (!spin) return;
    // Without this attribute Qt delivers no touch events to the widget, only the mouse events made
    // from them.
    spin->setAttribute(Qt::WA_AcceptTouchEvents);
    spin->installEventFilter(this);
    if (auto* edit = spin->findChild<QLineEdit*>()) edit->installEventFilter(this);
}

bool SpinDragFilter::eventFilter(QObject* watched, QEvent* event)
{
    QAbstractSpinBox* spin = spin_of(watched);
    if (!spin) return false;
    const QEvent::Type type = event->type();
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseMove || type == QEvent::MouseButtonRelease;
    const Qt::MouseEventSource source =
        mouse ? static_cast<QMouseEvent*>(event)->source() : Qt::MouseEventNotSynthesized;

    if (type == QEvent::MouseButtonPress || type == QEvent::TouchBegin) {
        const bool touch = type == QEvent::TouchBegin;
        if (_state && _state->touch && !touch
            && (source == Qt::MouseEventSynthesizedByQt || source == Qt::MouseEventSynthesizedBySystem))
            return false;  // Qt's mouse copy of the finger we already follow
        // Distances are measured on the screen: a finger's touch events reach the spin box, the mouse events
        // Qt makes from it reach the line edit inside, whose local coordinates differ.
        const std::optional<QPointF> pos = global_position(event);
        if (pos && (touch || static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton))
            _state = Gesture{spin, watched, *pos, spin_value(spin), false, touch, std::nullopt};
        return false;  // focus, caret and arrow buttons work as usual
    }

    // The gesture's pointer becomes null when its spin box is deleted, so a gesture left over from
    // it matches nothing here.
    if (!_state || _state->spin != spin) return false;

    if (type == QEvent::MouseMove || type == QEvent::TouchUpdate) {
        const std::optional<QPointF> pos = global_position(event);
        if (!pos) return false;
        const double dx = pos->x() - _state->start.x();
        const double dy = pos->y() - _state->start.y();
        // Checked on each update, also in mid-drag: at 10 px across and 12 px down the value stays
        // as last set.
        if (_state->touch && std::fabs(dx) < std::fabs(dy)) return false;  // a vertical swipe scrolls the page
        if (!_state->dragging) {
            if (std::max(std::fabs(dx), std::fabs(dy)) < START_DISTANCE_PX) return false;
            _state->dragging = true;
            // Kept only when the cursor was set on the spin box itself; otherwise the end of the
            // drag unsets it, so that it is inherited again.
            if (spin->testAttribute(Qt::WA_SetCursor)) _state->ownCursor = spin->cursor();
            spin->setCursor(Qt::SizeHorCursor);
        }
        // The longer axis counts, a tie going to sideways. Screen y grows downwards, hence the
        // minus: 24 px right gives +3, 16 px up gives +2.
        double change = std::fabs(dx) >= std::fabs(dy) ? dx / PX_PER_UNIT : -dy / PX_PER_UNIT;
        const Qt::KeyboardModifiers mods = static_cast<QInputEvent*>(event)->modifiers();
        // The keys are read at each move and scale the whole distance: pressing Shift 16 px into a
        // drag turns +2 into +10. Both keys together give a factor of 0.5.
        if (mods & Qt::AltModifier) change *= 0.1;
        if (mods & Qt::ShiftModifier) change *= 5.0;
        const double target = _state->startValue + change;
        QString suffix;
        double minimum = 0, maximum = 0, now = 0;
        if (auto* d = qobject_cast<QDoubleSpinBox*>(spin)) {
            // The value is clamped, not the distance: from 98 with a maximum of 100, 40 px right
            // asks for 103 and gets 100, and the pointer must come back to under 16 px before the
            // value falls.
            d->setValue(std::clamp(target, d->minimum(), d->maximum()));
            suffix = d->suffix(), minimum = d->minimum(), maximum = d->maximum(), now = d->value();
        } else if (auto* i = qobject_cast<QSpinBox*>(spin)) {
            const double rounded = round_half_even(target);
            // Clamped as a double before the cast, so a target beyond the int range never reaches
            // the conversion.
            i->setValue(int(std::clamp(rounded, double(i->minimum()), double(i->maximum()))));
            suffix = i->suffix(), minimum = i->minimum(), maximum = i->maximum(), now = i->value();
        }
        const QString tip = _("{value:g}{suffix} · 범위 {minimum:g}–{maximum:g}{suffix}",
                              {{"value", now}, {"suffix", suffix}, {"minimum", minimum}, {"maximum", maximum}});
        spin->setToolTip(tip);
        if (const auto global = global_position(event)) QToolTip::showText(global->toPoint(), tip, spin);
        if (type == QEvent::TouchUpdate) event->accept();
        // Consumed, otherwise the line edit would select text under the moving pointer.
        return true;
    }

    if (type == QEvent::MouseButtonRelease || type == QEvent::TouchEnd || type == QEvent::TouchCancel) {
        const bool dragged = _state->dragging;
        // Copied first, because the reset destroys the gesture together with its cursor.
        const std::optional<QCursor> own = _state->ownCursor;
        _state.reset();
        if (!dragged) return false;
        if (own)
            spin->setCursor(*own);
        else
            spin->unsetCursor();
        event->accept();
        return true;  // the end of a drag is no click
    }
    return false;
}

} // namespace kt
