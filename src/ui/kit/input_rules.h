#pragma once
// The program's input rules, installed once on the application: Return presses a focused button, the wheel of a
// page scroll is never taken by a box the operator did not click, an empty box takes typing, and input aimed at one
// page or window never acts on the next. Main thread only.

#include <QObject>
#include <QPointF>
#include <optional>

class QStackedWidget;
class QWidget;

namespace kt {

// Return and Enter press a focused button as Space does, outside dialogs (whose Return belongs to their default
// button). Installed once on the application; main thread only.
class ReturnPressesButton : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The wheel belongs to a spin box, combo box or value slider only while the operator holds it by a click: from a
// press on it until they type into it, pick from it or it loses the focus. A box focused by the program or by Tab
// lets the wheel scroll the page, so a box scrolled past under the pointer keeps its value.
void claim_wheel(QWidget* box);
[[nodiscard]] bool wheel_is_claimed(const QWidget* box);

// Spin boxes and combo boxes take the wheel only while claimed (above), and the wheel never gives them focus;
// otherwise it scrolls the page around them. Installed once on the application; main thread only.
class WheelNeedsFocus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// A spin box showing its special value text ("—", "자동") holds no number: a key that types a character replaces
// that text, however the box got its focus. Installed once on the application; main thread only.
class EmptyBoxTakesTyping : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Input aimed at one page or window never acts on the next, in every window of the program. A page change (a stack
// or wizard page shown) or a window shown or closed (a dialog, a question) is a scene change:
// - a mouse press after one is judged as Qt judges a double click: at the place of the press before it (within the
//   double-click distance) and within the double-click interval of it, it is that click's second press and acts on
//   nothing, nor does its release; a press elsewhere, or later, is the operator's own;
// - a Return, Enter, Space or Escape held down across one repeats nothing until a key is pressed afresh.
// Times are the input events' own. One per application (install); main thread only.
class InputGuard : public QObject {
    Q_OBJECT
public:
    // Installs the guard on the application once; later calls return the same guard.
    static InputGuard* install();
    // A page of `stack` shown is a scene change (installs the guard).
    static void watch_pages(QStackedWidget* stack);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
    void scene_changed();
    bool judge_press(const QEvent* event);

    struct Press {
        quint64 stamp;
        QPointF global;
        int button;
    };
    std::optional<Press> _last_press;
    bool _changed_since_press = false;   // the scene changed after _last_press
    bool _last_voided = false;           // _last_press acted on nothing
    bool _swallow_release = false;       // the press of the release to come acted on nothing
    bool _held_keys_void = false;        // a repeat of a held key belongs to the scene before
    struct KeyStamp {
        int key;
        quint64 stamp;
    };
    std::optional<KeyStamp> _void_release;   // the last release while void: a press of its moment is a repeat
};

} // namespace kt
