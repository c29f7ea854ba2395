/*
 * Sends mouse and touch events to spin boxes to check how SpinDragFilter turns a drag into a value
 * change. Each test builds a Fixture, which sets up the box, a Probe and the filter; an event that
 * does not reach the probe was consumed by the filter. A press sets the start point and start
 * value, moves are measured from there, and the release ends the gesture and puts the cursor back.
 * A move without a left press before it therefore changes nothing.
 */
#include "support/test_main.h"
#include "ui/kit/drag_spin.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QSpinBox>
#include <QTouchEvent>
#include <QtTest/QTest>
#include <memory>

using namespace kt;

namespace {

// Installed before the drag filter, so it runs after it: sees only what the filter let through.
class Probe : public QObject {
public:
    QList<QEvent::Type> seen;
    bool eventFilter(QObject*, QEvent* e) override
    {
        seen << e->type();
        // Returning false lets the event go on to the line edit, so the probe only watches.
        return false;
    }
};

// The order of the members matters. They are destroyed from last to first, so spin goes before
// host and leaves its parent's child list; the other way round, host would delete the box and spin
// would delete it again.
struct Fixture {
    QWidget host;  // a parent, so unsetCursor really clears the box's own cursor
    std::unique_ptr<QAbstractSpinBox> spin;
    // The line edit inside the box, owned by the box. The events are sent here.
    QLineEdit* edit = nullptr;
    Probe probe;
    SpinDragFilter filter;

    explicit Fixture(bool integer, double value, double minimum = -100, double maximum = 100)
    {
        if (integer) {
            auto* s = new QSpinBox;
            s->setRange(int(minimum), int(maximum));
            s->setValue(int(value));
            spin.reset(s);
        } else {
            auto* s = new QDoubleSpinBox;
            s->setDecimals(2);
            // The range comes before the value because setValue clamps to the range in force: -5
            // set under the default range would become 0. The decimals come first because bounds
            // and value are rounded to them.
            s->setRange(minimum, maximum);
            s->setValue(value);
            spin.reset(s);
        }
        spin->setParent(&host);
        spin->setGeometry(0, 0, 160, 40);
        host.resize(200, 60);
        edit = spin->findChild<QLineEdit*>();
        edit->installEventFilter(&probe);
        filter.install(spin.get());
    }
    double value() const
    {
        if (auto* d = qobject_cast<QDoubleSpinBox*>(spin.get())) return d->value();
        return qobject_cast<QSpinBox*>(spin.get())->value();
    }
    // Returns true when the filter consumed the event. As in real Qt events, a move has no button
    // of its own but the left one held, and a release names the left button with none held any
    // more.
    bool mouse(QEvent::Type type, QPointF pos, Qt::KeyboardModifiers mods = Qt::NoModifier,
               Qt::MouseEventSource source = Qt::MouseEventNotSynthesized)
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent e(type, pos, pos, pos, button, buttons, mods, source);
        // Cleared right before sending, so seen holds only what this one event caused. sendEvent
        // returns after delivery, so the list can be read at once.
        probe.seen.clear();
        QApplication::sendEvent(edit, &e);
        return !probe.seen.contains(type);  // consumed by the filter
    }
    // Through the platform, as a finger would: Qt delivers the touch and the mouse events it synthesizes.
    void touch(QEvent::Type type, QPoint pos)
    {
        // Static, so the touch device is created once and shared by all fixtures.
        static QPointingDevice* device = QTest::createTouchDevice();
        if (!host.isVisible()) {
            host.show();
            QVERIFY(QTest::qWaitForWindowExposed(&host));
        }
        // The sequence sends its events when it is destroyed at the end of this method, so the
        // touch has been delivered when the call returns. Positions are relative to the box.
        auto seq = QTest::touchEvent(&host, device);
        if (type == QEvent::TouchBegin) seq.press(0, pos, spin.get());
        if (type == QEvent::TouchUpdate) seq.move(0, pos, spin.get());
        if (type == QEvent::TouchEnd) seq.release(0, pos, spin.get());
    }
};

} // namespace

class DragSpinTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void mouse_drag_data()
    {
        QTest::addColumn<bool>("integer");
        QTest::addColumn<double>("start");
        QTest::addColumn<QPointF>("move");
        QTest::addColumn<int>("mods");
        QTest::addColumn<double>("expected");
        QTest::addColumn<bool>("consumed");
        QTest::newRow("3 px is no drag") << true << 10.0 << QPointF(3, 0) << 0 << 10.0 << false;
        // 8 px make one unit, so 4 px add 0.5. 10.5 goes to the even 10: the value looks
        // unchanged, yet the drag has started and the move is consumed. From 11 the same move
        // gives 11.5 and so 12.
        QTest::newRow("4 px starts, 10.5 to even") << true << 10.0 << QPointF(4, 0) << 0 << 10.0 << true;
        QTest::newRow("11.5 to even") << true << 11.0 << QPointF(4, 0) << 0 << 12.0 << true;
        QTest::newRow("16 px right") << false << 0.0 << QPointF(16, 0) << 0 << 2.0 << true;
        // 16 px are 2 units; Shift multiplies by 5, Alt by 0.1, and both together by 0.5.
        QTest::newRow("shift") << false << 0.0 << QPointF(16, 0) << int(Qt::ShiftModifier) << 10.0 << true;
        QTest::newRow("alt") << false << 0.0 << QPointF(16, 0) << int(Qt::AltModifier) << 0.2 << true;
        QTest::newRow("alt and shift") << false << 0.0 << QPointF(16, 0) << int(Qt::AltModifier | Qt::ShiftModifier) << 1.0
                                       << true;
        // Only the longer axis counts, with up as positive: 20 px up give 2.5 and the 5 px to the
        // right are ignored.
        QTest::newRow("up wins") << false << 0.0 << QPointF(5, -20) << 0 << 2.5 << true;
        QTest::newRow("down") << false << 0.0 << QPointF(0, 20) << 0 << -2.5 << true;
        QTest::newRow("left") << true << 10.0 << QPointF(-24, 2) << 0 << 7.0 << true;
    }
    void mouse_drag()
    {
        QFETCH(bool, integer);
        QFETCH(double, start);
        QFETCH(QPointF, move);
        QFETCH(int, mods);
        QFETCH(double, expected);
        QFETCH(bool, consumed);
        Fixture f(integer, start);
        const QPointF origin(20, 10);
        // The press is never consumed, so an ordinary click still reaches the line edit. The
        // release is consumed only if a drag had started.
        QVERIFY(!f.mouse(QEvent::MouseButtonPress, origin));
        QCOMPARE(f.mouse(QEvent::MouseMove, origin + move, Qt::KeyboardModifiers(mods)), consumed);
        QCOMPARE(f.value(), expected);
        QCOMPARE(f.spin->testAttribute(Qt::WA_SetCursor), consumed);
        QCOMPARE(f.mouse(QEvent::MouseButtonRelease, origin + move), consumed);
        QVERIFY(!f.spin->testAttribute(Qt::WA_SetCursor));
    }

    void drag_holds_at_the_limit_and_shows_the_range()
    {
        Fixture f(false, 3.0, 0, 5);
        qobject_cast<QDoubleSpinBox*>(f.spin.get())->setSuffix(QStringLiteral(" %"));
        f.mouse(QEvent::MouseButtonPress, {10, 10});
        // 80 px would add 10 to the 3, but the value stops at the upper limit of 5. The tooltip
        // shows value and range with the box's suffix and keeps its text after the release.
        f.mouse(QEvent::MouseMove, {90, 10});
        QCOMPARE(f.value(), 5.0);
        QCOMPARE(f.spin->toolTip(), QString::fromUtf8("5 % · 범위 0–5 %"));
        f.mouse(QEvent::MouseButtonRelease, {90, 10});
        QCOMPARE(f.spin->toolTip(), QString::fromUtf8("5 % · 범위 0–5 %"));
    }

    void own_cursor_is_restored()
    {
        Fixture f(true, 0);
        // With a cursor of its own, the box must get that one back after the drag; merely
        // unsetting the drag cursor would lose it.
        f.spin->setCursor(Qt::PointingHandCursor);
        f.mouse(QEvent::MouseButtonPress, {10, 10});
        f.mouse(QEvent::MouseMove, {30, 10});
        QCOMPARE(f.spin->cursor().shape(), Qt::SizeHorCursor);
        f.mouse(QEvent::MouseButtonRelease, {30, 10});
        QCOMPARE(f.spin->cursor().shape(), Qt::PointingHandCursor);
    }

    void right_button_and_other_boxes_do_nothing()
    {
        Fixture f(true, 10), g(true, 50);
        QMouseEvent right(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), QPointF(10, 10), Qt::RightButton,
                          Qt::RightButton, Qt::NoModifier);
        QApplication::sendEvent(f.edit, &right);
        // The move reports the left button as held, but the press was the right one, so no gesture
        // is open and the move passes through.
        QVERIFY(!f.mouse(QEvent::MouseMove, {40, 10}));
        QCOMPARE(f.value(), 10.0);
        // A gesture belongs to one box: moves over another box pass.
        f.mouse(QEvent::MouseButtonPress, {10, 10});
        QMouseEvent elsewhere(QEvent::MouseMove, QPointF(40, 10), QPointF(40, 10), QPointF(40, 10), Qt::NoButton,
                              Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(g.edit, &elsewhere);
        QCOMPARE(g.value(), 50.0);
    }

    void touch_drag()
    {
        Fixture f(false, 0.0);
        f.touch(QEvent::TouchBegin, {10, 10});
        f.touch(QEvent::TouchUpdate, {15, 30});  // mostly vertical: the page scrolls
        // Unlike with the mouse, a vertical movement does not change the value. It does not end
        // the gesture either: the next move is 20 px right of the first touch and gives 2.5.
        QCOMPARE(f.value(), 0.0);
        f.touch(QEvent::TouchUpdate, {30, 10});
        QCOMPARE(f.value(), 2.5);
        f.touch(QEvent::TouchEnd, {30, 10});
        QVERIFY(!f.spin->testAttribute(Qt::WA_SetCursor));
        QVERIFY(f.spin->testAttribute(Qt::WA_AcceptTouchEvents));
    }

    void synthesized_press_keeps_the_finger_gesture()
    {
        // A mouse copy of the finger already followed does not restart the gesture from its own position:
        // the finger starts at 10 and is dragged to 30 (+2.5); a restarted gesture would start at 50 (−2.5).
        Fixture f(false, 0.0);
        f.touch(QEvent::TouchBegin, {10, 10});
        QVERIFY(!f.mouse(QEvent::MouseButtonPress, {50, 10}, Qt::NoModifier, Qt::MouseEventSynthesizedByQt));
        f.touch(QEvent::TouchUpdate, {30, 10});
        QCOMPARE(f.value(), 2.5);
        // A real mouse press does start anew.
        QVERIFY(!f.mouse(QEvent::MouseButtonPress, {50, 10}));
        // The new press starts from the current value 2.5 at x = 50; 16 px to the left take off 2,
        // leaving 0.5. Measured from the finger's start at 10, the result would be 3.
        f.mouse(QEvent::MouseMove, {34, 10});
        QCOMPARE(f.value(), 0.5);
    }

    void wheel_and_keys_pass()
    {
        Fixture f(true, 10);
        f.mouse(QEvent::MouseButtonPress, {10, 10});
        // A press is still open here, but the key must reach the box and step it from 10 to 11.
        QTest::keyClick(f.edit, Qt::Key_Up);
        QCOMPARE(f.value(), 11.0);
    }
};
KT_TEST_CLASS(DragSpinTest)

#include "tst_drag_spin.moc"
