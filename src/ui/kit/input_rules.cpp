#include "ui/kit/input_rules.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyleHints>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <QWizardPage>
#include <cmath>

namespace kt {

// ---- ReturnPressesButton ----

bool ReturnPressesButton::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || (key->modifiers() & ~Qt::KeypadModifier))
        return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || qobject_cast<QDialog*>(button->window())) return false;
    if (auto* push = qobject_cast<QPushButton*>(button); push && (push->autoDefault() || push->isDefault())) return false;
    // A held key repeats: one press is one click, as with Space.
    if (!key->isAutoRepeat()) button->click();
    return true;
}

// ---- the wheel ----

namespace {

QPointer<QWidget> g_claimed;   // the box the operator holds by a click, if any

bool is_box(const QWidget* w)
{
    return qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w);
}

// The spin box or combo box that `w` is, or is a part of (a spin box's line edit).
QWidget* box_of(QWidget* w)
{
    for (int depth = 0; w && depth < 3 && !w->isWindow(); ++depth, w = w->parentWidget())
        if (is_box(w)) return w;
    return nullptr;
}

} // namespace

void claim_wheel(QWidget* box)
{
    static bool watching = false;
    if (!watching) {
        watching = true;
        QObject::connect(qApp, &QApplication::focusChanged, qApp, [] {
            if (g_claimed && !g_claimed->hasFocus()) g_claimed = nullptr;
        });
    }
    g_claimed = box;
}

bool wheel_is_claimed(const QWidget* box)
{
    return box && g_claimed == box && box->hasFocus();
}

bool WheelNeedsFocus::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::Polish && type != QEvent::Wheel && type != QEvent::MouseButtonPress && type != QEvent::KeyPress)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return false;
    if (type == QEvent::MouseButtonPress) {
        // A wheel's own buttons (X11 reports notches as presses of buttons 4 and 5) hold nothing.
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
        QWidget* box = box_of(widget);
        auto* combo = qobject_cast<QComboBox*>(box);
        // A press on a list box opens its list: the pick is the whole choice, the wheel stays the page's.
        if (box && (!combo || (combo->isEditable() && widget == combo->lineEdit()))) claim_wheel(box);
        return false;
    }
    if (type == QEvent::KeyPress) {
        // Typing ends the hold: the operator's hand has left the mouse for the value.
        const auto* key = static_cast<QKeyEvent*>(event);
        QWidget* box = box_of(widget);
        if (box && g_claimed == box && (!key->text().isEmpty() || key->key() == Qt::Key_Backspace)) g_claimed = nullptr;
        return false;
    }
    if (!is_box(widget)) return false;
    if (type == QEvent::Polish) {
        // Qt hands focus to a WheelFocus widget before delivering the wheel, which would defeat the check below.
        if (widget->focusPolicy() == Qt::WheelFocus) widget->setFocusPolicy(Qt::StrongFocus);
        return false;
    }
    if (wheel_is_claimed(widget)) return false;
    // Ignored, a window system's wheel goes on to the parents, up to the scroll area.
    event->ignore();
    return true;
}

// ---- EmptyBoxTakesTyping ----

bool EmptyBoxTakesTyping::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) return false;
    auto* spin = qobject_cast<QAbstractSpinBox*>(watched);
    if (!spin || spin->specialValueText().isEmpty() || spin->text() != spin->specialValueText() || spin->isReadOnly())
        return false;
    const QString typed = static_cast<QKeyEvent*>(event)->text();
    // Left in place, "—" and a digit make a text the box refuses: the digit is lost.
    if (!typed.isEmpty() && typed.at(0).isPrint()) spin->selectAll();
    return false;
}

// ---- InputGuard ----

InputGuard* InputGuard::install()
{
    static QPointer<InputGuard> guard;
    if (!guard) {
        guard = new InputGuard(qApp);
        qApp->installEventFilter(guard);
    }
    return guard;
}

void InputGuard::watch_pages(QStackedWidget* stack)
{
    InputGuard* guard = install();
    connect(stack, &QStackedWidget::currentChanged, guard, &InputGuard::scene_changed, Qt::UniqueConnection);
}

void InputGuard::scene_changed()
{
    _changed_since_press = true;
    _held_keys_void = true;
}

bool InputGuard::judge_press(const QEvent* event)
{
    const auto* m = static_cast<const QMouseEvent*>(event);
    const quint64 stamp = m->timestamp();
    if (!stamp) return false;   // made in the program: no operator's hand behind it
    const QPointF at = m->globalPosition();
    const int button = int(m->button());
    // The window's press again, handed on to the widget under the pointer.
    if (_last_press && stamp == _last_press->stamp && button == _last_press->button) return _last_voided;
    const QStyleHints* hints = QGuiApplication::styleHints();
    const qreal distance = hints->mouseDoubleClickDistance();
    const bool second = _last_press && _changed_since_press && button == _last_press->button
                        && stamp > _last_press->stamp
                        && stamp - _last_press->stamp < quint64(hints->mouseDoubleClickInterval())
                        && std::abs(at.x() - _last_press->global.x()) <= distance
                        && std::abs(at.y() - _last_press->global.y()) <= distance;
    _last_press = Press{stamp, at, button};
    _changed_since_press = false;
    _last_voided = second;
    return second;
}

bool InputGuard::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    auto* widget = qobject_cast<QWidget*>(watched);
    if (type == QEvent::Show || type == QEvent::Hide) {
        if (!widget) return false;
        const Qt::WindowType kind = widget->windowType();
        // A dialog or question opened or closed, or a wizard page shown; a list's drop-down or a tooltip is no scene.
        if ((widget->isWindow() && kind != Qt::Popup && kind != Qt::ToolTip && kind != Qt::SplashScreen)
            || (type == QEvent::Show && qobject_cast<QWizardPage*>(widget)))
            scene_changed();
        return false;
    }
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick
                       || type == QEvent::MouseButtonRelease;
    const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease;
    if (!mouse && !key) return false;
    if (key) {
        // Counted where the keyboard delivers it; an ignored key goes on to the parents as the same press.
        if (!widget) return false;
        QWidget* focus = QApplication::focusWidget();
        if (widget != focus && (focus || !widget->isWindow())) return false;
        const auto* k = static_cast<QKeyEvent*>(event);
        if (k->key() != Qt::Key_Return && k->key() != Qt::Key_Enter && k->key() != Qt::Key_Space
            && k->key() != Qt::Key_Escape)
            return false;
        if (k->isAutoRepeat()) return _held_keys_void;
        const quint64 stamp = k->timestamp();
        if (type == QEvent::KeyRelease) {
            // The release of a key held across a change belongs to the scene before. The window system may not
            // mark a repeat's release as one: it ends nothing (only a fresh press does).
            if (_held_keys_void) _void_release = KeyStamp{k->key(), stamp};
            return _held_keys_void;
        }
        // A repeat comes as a release and a press of the same moment; when Qt cannot tell, the press looks fresh.
        const bool repeat = _held_keys_void && stamp && _void_release && _void_release->key == k->key()
                            && stamp - _void_release->stamp <= 1;
        if (repeat) return true;
        // A fresh press belongs to the scene shown.
        _held_keys_void = false;
        _void_release.reset();
        return false;
    }
    // Mouse input is judged where the window system hands it to a window, before Qt gives the widget under the
    // pointer the focus; input made in the program may reach the widget directly.
    if (!widget && !qobject_cast<QWindow*>(watched)) return false;
    if (type == QEvent::MouseButtonRelease) {
        const bool swallow = _swallow_release;
        _swallow_release = false;
        return swallow;
    }
    if (type == QEvent::MouseButtonDblClick) {
        const auto* m = static_cast<const QMouseEvent*>(event);
        return _last_voided && _last_press && m->timestamp() == _last_press->stamp;
    }
    if (!judge_press(event)) return false;
    _swallow_release = true;
    return true;
}

} // namespace kt
