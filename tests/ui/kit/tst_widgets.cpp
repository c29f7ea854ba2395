/*
 * Drives the formatters, the widgets and the application-wide input filters as an operator would,
 * and compares texts, style sheets, geometry and painted pixels with fixed expectations. A slot
 * ending in _data fills a table, and the slot of the same name then runs once per row. The widget
 * tests start from the dark palette, because the expected colours are its values. The input tests
 * build a small page, put the focus in a known place, send hand-made events with chosen flags or
 * times, and then check both what reacted and where the focus stayed. Windows have to be shown,
 * and for focus also active, before such events are sent.
 */
#include "support/test_main.h"
#include "ui/kit/theme.h"
#include "ui/kit/input_rules.h"
#include "ui/kit/widgets.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QGridLayout>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <string>
#include <QtTest/QTest>
#include <QtTest/qtestspontaneevent.h>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace kt;

namespace {
// Test columns carry plain values, so an optional travels as a flag and a number; without the flag
// the number is ignored.
std::optional<double> opt(bool has, double v) { return has ? std::optional<double>(v) : std::nullopt; }
// The real minus sign, which is a different character from the ASCII hyphen that fmt_num writes
// when no sign is asked for.
const QString M = QString::fromUtf8("−");
}

// The formatters are plain functions; mono alone looks at the current palette, when it is given no
// colour.
class FormatterTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Seconds are rounded to a whole number, halves to the even one, before they are split into
    // minutes. So 59.5 becomes 60 and shows as 1:00, not as 0:60.
    void time_data()
    {
        QTest::addColumn<bool>("has");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("sign");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing") << false << 0.0 << false << QString::fromUtf8("—");
        // NaN is present as a value but says nothing, so it shows the same dash as a missing one.
        QTest::newRow("nan") << true << std::nan("") << false << QString::fromUtf8("—");
        QTest::newRow("59.5 to even 60") << true << 59.5 << false << "1:00";
        QTest::newRow("2.5 to even 2") << true << 2.5 << false << "0:02";
        QTest::newRow("61") << true << 61.0 << false << "1:01";
        // Minutes run on past 60: 3725 s is 62 * 60 + 5.
        QTest::newRow("no hours") << true << 3725.0 << false << "62:05";
        QTest::newRow("negative") << true << -5.0 << false << M + "0:05";
        // Without the sign option the minus follows the value before rounding, so -0.4 keeps it
        // even though the digits show zero.
        QTest::newRow("negative rounding to zero") << true << -0.4 << false << M + "0:00";
        // With the sign option the sign is chosen after rounding: -0.5 and 0.5 both round to the
        // even 0, which is neither plus nor minus and shows ±.
        QTest::newRow("signed -0.5") << true << -0.5 << true << QString::fromUtf8("±0:00");
        QTest::newRow("signed 0.5") << true << 0.5 << true << QString::fromUtf8("±0:00");
        // -1.5 rounds to the even -2, so the sign option shows a plain minus again.
        QTest::newRow("signed -1.5") << true << -1.5 << true << M + "0:02";
        QTest::newRow("signed 1.5") << true << 1.5 << true << "+0:02";
    }
    void time()
    {
        QFETCH(bool, has);
        QFETCH(double, seconds);
        QFETCH(bool, sign);
        QFETCH(QString, expected);
        QCOMPARE(fmt_time(opt(has, seconds), sign), expected);
    }

    void remaining()
    {
        // Time left that has gone below zero is shown as time over, with a plus: -30 s reads
        // +0:30. Time still left carries no sign.
        QCOMPARE(fmt_remaining(-30.0), QStringLiteral("+0:30"));
        QCOMPARE(fmt_remaining(30.0), QStringLiteral("0:30"));
        QCOMPARE(fmt_remaining(std::nullopt), QString::fromUtf8("—"));
    }

    void number_data()
    {
        QTest::addColumn<bool>("has");
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("digits");
        QTest::addColumn<bool>("sign");
        QTest::addColumn<QString>("expected");
        // -1.25 can be stored exactly, so it is a true tie and goes to the even digit: -1.2.
        QTest::newRow("half to even, hyphen") << true << -1.25 << 1 << false << "-1.2";
        QTest::newRow("signed uses U+2212") << true << -1.25 << 1 << true << M + "1.2";
        QTest::newRow("signed zero") << true << 0.0 << 1 << true << "+0.0";
        // Negative zero equals zero and must not bring a minus into the text.
        QTest::newRow("signed negative zero") << true << -0.0 << 1 << true << "+0.0";
        // The nearest double to 2.675 lies slightly below it, so this is no tie and it rounds down
        // to 2.67.
        QTest::newRow("exact binary value") << true << 2.675 << 2 << false << "2.67";
        QTest::newRow("2.5 no digits") << true << 2.5 << 0 << false << "2";
        QTest::newRow("3.5 no digits") << true << 3.5 << 0 << false << "4";
        // The nearest double to 12.05 lies slightly above it, so it rounds up to 12.1 where a true
        // tie would go to the even 12.0.
        QTest::newRow("signed positive") << true << 12.05 << 1 << true << "+12.1";
        QTest::newRow("nothing") << false << 0.0 << 1 << false << QString::fromUtf8("—");
        // Infinity is treated as nothing to show, and the sign option adds no plus to the dash.
        QTest::newRow("infinite") << true << std::numeric_limits<double>::infinity() << 1 << true << QString::fromUtf8("—");
    }
    void number()
    {
        QFETCH(bool, has);
        QFETCH(double, value);
        QFETCH(int, digits);
        QFETCH(bool, sign);
        QFETCH(QString, expected);
        QCOMPARE(fmt_num(opt(has, value), digits, sign), expected);
    }

    void mono_declarations()
    {
        QCOMPARE(mono(24, QStringLiteral("#de8158")),
                 "font-family: \"" + theme::Fonts::mono() + "\"; font-size: 24px; font-weight: 600; color: #de8158;");
        // This class has no init that applies a palette, so the test does it before it relies on
        // the dark ink #e6ebed.
        theme::apply("dark");
        // An empty colour falls back to the ink of the current palette, and the third argument
        // replaces the default weight of 600.
        QVERIFY(mono(10, {}, 500).endsWith(QStringLiteral("font-weight: 500; color: #e6ebed;")));
    }
};
KT_TEST_CLASS(FormatterTest)

class WidgetsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test and data row; the hex values expected below are those of the dark
    // palette.
    void init() { theme::apply("dark"); }

    void value_slider_keeps_decimal_steps()
    {
        // The last argument is the number of decimals. A QSlider counts in whole numbers, so with
        // one decimal the range 10 to 20 is held as 100 to 200.
        ValueSlider s(QStringLiteral("화력"), 10, 20, 15, 1);
        QCOMPARE(s.slider->minimum(), 100);
        QCOMPARE(s.slider->maximum(), 200);
        QSignalSpy spy(&s, &ValueSlider::valueChanged);
        // 12.34 becomes step 123 and so 12.3; label, signal and value all give the rounded number,
        // not the one passed in.
        s.setValue(12.34);
        QCOMPARE(s.value_label->text(), QStringLiteral("12.3 %"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.last().at(0).toDouble(), 12.3);
        // A value outside the range is clamped to its end instead of being refused.
        s.setValue(99);
        QCOMPARE(s.value(), 20.0);
        spy.clear();
        s.setAutomaticValue(15.25);  // 152.5 rounds to even 152
        QCOMPARE(s.value_label->text(), QStringLiteral("15.2 %"));
        // An automatic value moves the slider but tells no listener, so it cannot be taken for a
        // change by the operator.
        QCOMPARE(spy.count(), 0);
        // If the signals stayed blocked after an automatic value, later changes by hand would go
        // unreported.
        QVERIFY(!s.signalsBlocked());
        s.setAutomaticHint(15.0);
        QCOMPARE(s.hint_label->text(), QString::fromUtf8("자동값 15.0 %"));

        // Without a number of decimals the slider works in whole steps and the label shows none.
        ValueSlider t(QStringLiteral("투입 온도"), 150, 250, 205);
        QCOMPARE(t.value_label->text(), QString::fromUtf8("205 °C"));
    }

    // The wheel moves the slider by one step of 0.1 for each event, whatever the size of the
    // delta; its sign alone gives the direction.
    void value_slider_wheel_data()
    {
        QTest::addColumn<QPoint>("delta");
        QTest::addColumn<bool>("focused");
        QTest::addColumn<double>("expected");
        QTest::newRow("one notch up") << QPoint(0, 120) << true << 15.1;
        // 960 is eight notches of 120 in one event and still counts as a single step.
        QTest::newRow("big delta is still one step") << QPoint(0, 960) << true << 15.1;
        QTest::newRow("high-resolution small delta") << QPoint(0, 8) << true << 15.1;
        QTest::newRow("down") << QPoint(0, -15) << true << 14.9;
        // Without a vertical part the horizontal one is used, and a negative delta means down here
        // as well.
        QTest::newRow("horizontal only") << QPoint(-120, 0) << true << 14.9;
        // A wheel passing over a slider the operator did not click belongs to the page around it.
        QTest::newRow("focused, not clicked") << QPoint(0, 120) << false << 15.0;
    }
    void value_slider_wheel()
    {
        QFETCH(QPoint, delta);
        QFETCH(bool, focused);
        QFETCH(double, expected);
        ValueSlider s(QStringLiteral("화력"), 10, 20, 15, 1);
        QCOMPARE(s.slider->focusPolicy(), Qt::StrongFocus);   // the wheel itself never gives focus
        s.show();
        s.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&s));
        if (focused) {
            // Held by the operator's click on the handle, which moves nothing.
            QStyleOptionSlider option;
            // The option is filled by hand because QSlider keeps its own initStyleOption
            // protected. Range and position are both needed, or the style would place the handle
            // somewhere else.
            option.initFrom(s.slider);
            option.orientation = s.slider->orientation();
            option.minimum = s.slider->minimum();
            option.maximum = s.slider->maximum();
            option.sliderPosition = option.sliderValue = s.slider->value();
            const QRect handle = s.slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, s.slider);
            // A click beside the handle could move the slider, so the handle's centre is hit, and
            // the value is checked to be 15.0 still.
            QTest::mouseClick(s.slider, Qt::LeftButton, {}, handle.center());
            QTRY_VERIFY(s.slider->hasFocus());
            QCOMPARE(s.value(), 15.0);
        } else {
            s.slider->setFocus();   // focus alone, by the program or Tab, does not hold it
            QTRY_VERIFY(s.slider->hasFocus());
        }
        QWheelEvent e(QPointF(5, 5), QPointF(5, 5), QPoint(), delta, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // The flag starts out opposite to what is expected, so a wheel event that nobody judges
        // fails the check below.
        e.setAccepted(!focused);
        QApplication::sendEvent(s.slider, &e);
        // An ignored wheel event is what lets the page around the slider scroll, so the flag
        // matters as much as the unchanged value.
        QCOMPARE(e.isAccepted(), focused);
        QCOMPARE(s.value(), expected);
    }

    // A wheel over a spin box or combo box without focus scrolls the page; with focus it changes the value.
    void wheel_needs_focus_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("takes");
        // Each kind gets the same rows, so the rule is shown to be the same for spin boxes and
        // combo boxes.
        for (const char* kind : {"spin", "double", "combo", "editable combo"}) {
            const QString k = QString::fromLatin1(kind);
            QTest::addRow("%s without focus", kind) << k << "elsewhere" << false;
            // The focus a finish, a save or a pick leaves there, or Tab's, is no hold on the wheel.
            QTest::addRow("%s focused by the program", kind) << k << "program" << false;
            QTest::addRow("%s focused by Tab", kind) << k << "tab" << false;
            // A click on a list box opens its list; the pick is the choice.
            if (k != QLatin1String("combo")) QTest::addRow("%s clicked", kind) << k << "click" << true;
        }
        // Typing ends the hold that the click gave, so a wheel that passes after an entry does not
        // alter the number just typed.
        QTest::newRow("spin clicked, then typed") << "spin" << "click, type" << false;
        QTest::newRow("combo picked") << "combo" << "pick" << false;
        // X11 reports a notch as a press of button 4 or 5 besides the wheel itself: no hold by the wheel.
        QTest::newRow("spin focused, the wheel's own press") << "spin" << "wheel press" << false;
    }
    void wheel_needs_focus()
    {
        QFETCH(QString, kind);
        QFETCH(QString, how);
        QFETCH(bool, takes);
        // The filter is a local object. If a check returns early, its destruction takes it out of
        // the application, so it cannot reach into the next row.
        WheelNeedsFocus filter;
        qApp->installEventFilter(&filter);
        QScrollArea page;
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        QWidget* box = nullptr;
        // Reads the box as text whichever type it is, so a single comparison of before and after
        // serves all kinds.
        std::function<QString()> value;
        if (kind == QLatin1String("spin")) {
            auto* s = new QSpinBox;
            s->setRange(0, 10);
            // The start value lies between the limits, as index 1 of three does for the combo box.
            // At a limit the wheel could change nothing and the result would prove nothing.
            s->setValue(5);
            box = s;
            value = [s] { return QString::number(s->value()); };
        } else if (kind == QLatin1String("double")) {
            auto* s = new QDoubleSpinBox;
            s->setRange(0, 10);
            s->setValue(5);
            box = s;
            value = [s] { return QString::number(s->value()); };
        } else {
            auto* c = new QComboBox;
            c->setEditable(kind == QLatin1String("editable combo"));
            c->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
            c->setCurrentIndex(1);
            box = c;
            value = [c] { return c->currentText(); };
        }
        auto* other = new QPushButton(QStringLiteral("other"));
        layout->addWidget(other);
        layout->addWidget(box);
        // Makes the content far taller than the 200 pixel page, so the scroll bar has room to move
        // when the box leaves the wheel alone.
        layout->addSpacing(2000);
        page.setWidget(content);
        page.resize(300, 200);
        page.show();
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        // Says where the focus is expected, not whether the wheel may act; several rows have the
        // focus and still leave the wheel to the page.
        const bool focused = how != QLatin1String("elsewhere");
        // Spin boxes and editable combo boxes have a line edit inside that receives the clicks and
        // keys. A plain combo box has none and is used itself.
        QWidget* edit = box->findChild<QLineEdit*>() ? box->findChild<QLineEdit*>() : box;
        if (how.startsWith(QLatin1String("click"))) {
            QTest::mouseClick(edit, Qt::LeftButton, {}, edit->rect().center());
            if (how.endsWith(QLatin1String("type"))) {
                // Deletes the 5 from behind and types 7, so the box has been edited since the
                // click.
                QTest::keyClick(edit, Qt::Key_End);
                QTest::keyClick(edit, Qt::Key_Backspace);
                QTest::keyClicks(edit, QStringLiteral("7"));
            }
        } else if (how == QLatin1String("pick")) {
            auto* combo = static_cast<QComboBox*>(box);
            // Opens the list at index 1, moves down to 2 and picks it. The list is a window of its
            // own, so both its opening and its closing are waited for.
            QTest::mouseClick(combo, Qt::LeftButton);
            QTRY_VERIFY(combo->view()->isVisible());
            QAbstractItemView* list = combo->view();
            QTest::keyClick(list, Qt::Key_Down);
            QTest::keyClick(list, Qt::Key_Return);
            QTRY_VERIFY(!combo->view()->isVisible());
            QCOMPARE(combo->currentIndex(), 2);
            box->setFocus();   // the list hands the focus back to its box
        } else if (how == QLatin1String("wheel press")) {
            box->setFocus();
            // The press names no button, as a wheel's own press may arrive, and is marked
            // spontaneous so that it looks like input from the window system. It must not count as
            // a click that gives the wheel to the box.
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(edit->rect().center()), edit->mapToGlobal(QPointF(edit->rect().center())),
                              Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QSpontaneKeyEvent::setSpontaneous(&press);
            qApp->notify(edit, &press);
        } else if (how == QLatin1String("tab")) {
            other->setFocus();
            // The box follows the button on the page, so Tab carries the focus to it without any
            // click.
            QTest::keyClick(other, Qt::Key_Tab);
        } else {
            (focused ? box : other)->setFocus();
        }
        // Waits until the focus has settled, because the wheel event below is judged by where the
        // focus is at that moment.
        QTRY_COMPARE(box->hasFocus(), focused);
        const QString before = value();
        QScrollBar* bar = page.verticalScrollBar();
        // The page starts at the top, so a downward wheel that reaches it has to show as a value
        // above zero.
        QCOMPARE(bar->value(), 0);

        // As the window system delivers it: to the innermost widget under the pointer, passed up while ignored.
        // sendEvent would clear the spontaneous flag, and only a spontaneous wheel travels up the parents.
        const QPoint centre = box->rect().center();
        // A real pointer is over the innermost child, such as the line edit of a spin box. Sending
        // to the box directly would skip the way up from there.
        QWidget* under = box->childAt(centre) ? box->childAt(centre) : box;
        const QPoint local = under->mapFrom(box, centre);
        // One notch down lowers a spin box, takes a combo box to its next item and scrolls the
        // page down, so each possible receiver shows a change.
        QWheelEvent e(local, under->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QSpontaneKeyEvent::setSpontaneous(&e);
        qApp->notify(under, &e);

        QCOMPARE(box->hasFocus(), focused);   // the wheel gave no focus
        // Together with the next line this demands exactly one taker: either the box changes or
        // the page scrolls, not both and not neither.
        QCOMPARE(value() != before, takes);
        QCOMPARE(bar->value() > 0, !takes);
        qApp->removeEventFilter(&filter);
    }

    // Return on a focused button presses it as Space does; inside a dialog Return keeps its default-button role.
    void return_presses_focused_button_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("pressed");
        QTest::newRow("push button") << "push" << int(Qt::NoModifier) << true;
        // The keypad modifier also selects the other key code further down, since the Enter on the
        // keypad is not Key_Return.
        QTest::newRow("keypad Enter") << "push" << int(Qt::KeypadModifier) << true;
        QTest::newRow("check box") << "check" << int(Qt::NoModifier) << true;
        // With a modifier held, the key may be a shortcut and is no plain press of the button.
        QTest::newRow("with Control") << "push" << int(Qt::ControlModifier) << false;
        QTest::newRow("disabled") << "disabled" << int(Qt::NoModifier) << false;
        QTest::newRow("unfocused") << "unfocused" << int(Qt::NoModifier) << false;
        QTest::newRow("in a dialog") << "dialog" << int(Qt::NoModifier) << false;
    }
    void return_presses_focused_button()
    {
        QFETCH(QString, kind);
        QFETCH(int, modifiers);
        QFETCH(bool, pressed);
        ReturnPressesButton filter;
        // Installed on the application, so it sees the key before the button does; a plain
        // QPushButton outside a dialog ignores Return by itself.
        qApp->installEventFilter(&filter);
        std::unique_ptr<QWidget> window = kind == QLatin1String("dialog") ? std::make_unique<QDialog>() : std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        QAbstractButton* button = kind == QLatin1String("check") ? static_cast<QAbstractButton*>(new QCheckBox(QStringLiteral("c")))
                                                                 : new QPushButton(QStringLiteral("b"));
        if (auto* push = qobject_cast<QPushButton*>(button)) push->setAutoDefault(false);   // the dialog's Return goes to its default
        auto* other = new QPushButton(QStringLiteral("other"));
        layout->addWidget(button);
        layout->addWidget(other);
        button->setEnabled(kind != QLatin1String("disabled"));
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        (kind == QLatin1String("unfocused") ? other : button)->setFocus();
        // Clicks of the tested button alone are counted; in a dialog the Return may press another
        // one.
        QSignalSpy clicks(button, &QAbstractButton::clicked);
        const int key = modifiers == int(Qt::KeypadModifier) ? Qt::Key_Enter : Qt::Key_Return;
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
        // The key is sent to the tested button in every row, also where the other button has the
        // focus. The filter therefore has to look at the focus and cannot go by the receiver.
        QApplication::sendEvent(button, &press);
        QCOMPARE(clicks.count(), pressed ? 1 : 0);
        qApp->removeEventFilter(&filter);
    }

    void toggle_group_layout_and_signals()
    {
        const std::vector<std::pair<QString, QString>> options = {
            {"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E&F"}};
        // Without a number of columns all five options share one row.
        ToggleGroup row(options);
        auto* grid = qobject_cast<QGridLayout*>(row.layout());
        QCOMPARE(grid->rowCount(), 1);
        QCOMPARE(grid->columnCount(), 5);
        // Five options in two columns need three rows, the last one half filled. The third
        // argument adds a second line to the button of the given key.
        ToggleGroup two(options, 2, {{"a", QStringLiteral("sub line")}});
        QCOMPARE(qobject_cast<QGridLayout*>(two.layout())->rowCount(), 3);
        QCOMPARE(two.button("a")->text(), QStringLiteral("A\nsub line"));
        QCOMPARE(two.button("e")->text(), QStringLiteral("E&&F"));  // shown as typed, not as a mnemonic

        QSignalSpy spy(&row, &ToggleGroup::changed);
        // Nothing is selected at first, which the empty optional tells apart from any key.
        QVERIFY(!row.selected());
        row.select("c");
        // An unknown key is ignored: the selection stays on "c". Selecting from code sends no
        // signal, so the count below is still zero.
        row.select("zzz");
        QCOMPARE(spy.count(), 0);
        QCOMPARE(row.selected().value(), QStringLiteral("c"));
        // A click on the option that is already chosen reports it again, so two clicks on "c" give
        // two signals.
        row.button("c")->click();
        row.button("c")->click();
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.last().at(0).toString(), QStringLiteral("c"));
        row.button("a")->click();
        QCOMPARE(row.selected().value(), QStringLiteral("a"));
        // Choosing "a" releases "c"; the group keeps one button checked at a time.
        QVERIFY(!row.button("c")->isChecked());
    }

    void control_row_set_data()
    {
        QTest::addColumn<bool>("has");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("expected");
        // Whole percents, with halves rounded to the even number: 37.5 goes up to 38, while 36.5
        // goes down to 36.
        QTest::newRow("37.5 to even 38") << true << 37.5 << QString() << "38%";
        QTest::newRow("36.5 to even 36") << true << 36.5 << QString() << "36%";
        QTest::newRow("nothing") << false << 0.0 << QString() << QString::fromUtf8("—");
        // A display text takes the place of the number and is shown as it stands, without a
        // percent sign.
        QTest::newRow("display value unchanged") << true << 40.0 << QString::fromUtf8("3단계") << QString::fromUtf8("3단계");
    }
    void control_row_set()
    {
        QFETCH(bool, has);
        QFETCH(double, value);
        QFETCH(QString, display);
        QFETCH(QString, expected);
        // The row is built without a step handler, as just its text is checked here.
        ControlRow row(QStringLiteral("화력"), theme::color("AMBER"), nullptr);
        row.set(opt(has, value), QStringLiteral("AUTO"), false,
                display.isEmpty() ? std::nullopt : std::optional<QString>(display));
        QCOMPARE(row.value->text(), expected);
    }

    void control_row_steps_and_tag()
    {
        std::vector<double> steps;
        // The last argument is the step. The handler receives it with its sign, -2.5 from the
        // lower button and 2.5 from the raise button, and adding it to a value is left to the
        // handler.
        ControlRow row(QStringLiteral("배기"), theme::color("BLUE"), [&](double d) { steps.push_back(d); }, 2.5);
        QCOMPARE(row.down->accessibleName(), QString::fromUtf8("배기 2.5% 낮추기"));
        QCOMPARE(row.up->accessibleName(), QString::fromUtf8("배기 2.5% 높이기"));
        row.down->click();
        row.up->click();
        QCOMPARE(steps, (std::vector<double>{-2.5, 2.5}));
        // The value is drawn in the colour given at construction, here the dark BLUE.
        QVERIFY(row.value->styleSheet().contains(QStringLiteral("#6fa8dc")));
        // The third argument decides the tag's colour, not its text: true gives EMBER, false gives
        // the green of OK.
        row.set(50.0, QStringLiteral("수동"), true);
        QCOMPARE(row.tag->text(), QString::fromUtf8("수동"));
        QVERIFY(row.tag->styleSheet().contains(QStringLiteral("color: #de8158;")));
        row.set(50.0, QStringLiteral("AUTO"), false);
        QVERIFY(row.tag->styleSheet().contains(QStringLiteral("color: #6fc3a8;")));
    }

    // What reaches the window after a value changes equals a whole fresh paint of it, in every palette, on a
    // plain card, an accented one and one with a coloured border, for a changed value and for the whole card.
    void readout_repaints_as_drawn_whole_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::addColumn<QString>("look");
        // Three palettes times three looks give nine rows, each with its own name in the output.
        for (const char* palette : {"dark", "light", "high_contrast"})
            for (const char* look : {"plain", "accent", "border"})
                QTest::newRow((std::string(palette) + " " + look).c_str()) << QString::fromLatin1(palette) << QString::fromLatin1(look);
    }
    void readout_repaints_as_drawn_whole()
    {
        QFETCH(QString, palette);
        QFETCH(QString, look);
        theme::apply(palette, qApp);
        QWidget w;
        auto* box = new QHBoxLayout(&w);
        // This neighbour changes its second line too, while the other card changes just its value,
        // so both kinds of update are compared.
        auto* plain = new Readout(QStringLiteral("BT"), QStringLiteral("원두"), theme::color("EMBER"));
        auto* r = new Readout(QStringLiteral("NEXT"), QStringLiteral("예상"), {}, look == QLatin1String("accent"));
        // The accent flag at construction is not enough for this look: the card was built without
        // a colour, so the accent colour is set here.
        if (look == QLatin1String("accent")) r->set_accent(theme::color("AMBER"));
        if (look == QLatin1String("border"))
            theme::bind_style(r, [] { return QStringLiteral("QFrame#card { border: 1px solid ") + theme::color("OK").text() + QStringLiteral("; }"); });
        box->addWidget(plain);
        box->addWidget(r);
        w.resize(640, 160);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Reads back what is really on the screen, the result of all partial repaints so far.
        const auto on_screen = [&w] {
            return w.screen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        };
        // Paints the whole window afresh into an image. Both images are brought to RGB32, since a
        // comparison of images also looks at their format.
        const auto whole = [&w] { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); };
        // Shows before any change that the two ways of taking the picture agree, so a later
        // difference comes from the update.
        QCOMPARE(on_screen(), whole());
        int checks = 0;
        // 198.3 and 198.4 differ in one digit, while the others change width and characters, so
        // both small and large repaints occur.
        for (const char* v : {"198.3", "198.4", "1:05", "—", "+0:12"}) {
            plain->set(QString::fromUtf8(v), QStringLiteral("원두 ") + QString::fromUtf8(v));
            r->set(QString::fromUtf8(v));
            // Setting a text merely asks for a repaint; the events have to run before the screen
            // shows it.
            QApplication::processEvents();
            QVERIFY2(on_screen() == whole(), v);
            ++checks;
        }
        // Asks for the whole card instead of the changed part, which must give the same picture.
        r->update();
        QApplication::processEvents();
        QVERIFY(on_screen() == whole());
        QCOMPARE(checks, 5);
        theme::apply("dark", qApp);
    }

    void readout_keeps_colour()
    {
        Readout r(QStringLiteral("BT"), QStringLiteral("°C"));
        // Before the first value arrives the card shows the dash.
        QCOMPARE(r.value->text(), QString::fromUtf8("—"));
        QVERIFY(r.value->styleSheet().contains(QStringLiteral("font-size: 44px")));
        r.set(QStringLiteral("<b>205.3</b>"), QStringLiteral("목표"), theme::color("GREEN"));
        QCOMPARE(r.value->text(), QStringLiteral("<b>205.3</b>"));
        // Plain text keeps the tags visible, so a value that looks like markup is shown as
        // written.
        QCOMPARE(r.value->textFormat(), Qt::PlainText);
        QCOMPARE(r.sub->text(), QString::fromUtf8("목표"));
        QVERIFY(r.value->styleSheet().contains(QStringLiteral("#7fc0a0")));
        // A new accent recolours the card but leaves the value's text alone. AMBER is #d9a441,
        // which is 217, 164 and 65 in the rgba form.
        r.set_accent(theme::color("AMBER"));
        QCOMPARE(r.value->text(), QStringLiteral("<b>205.3</b>"));
        QVERIFY(r.styleSheet().contains(QStringLiteral("rgba(217,164,65,0.1)")));
        QVERIFY(r.caption->styleSheet().contains(QStringLiteral("#d9a441")));
    }

    void steady_label_lays_out_like_a_label_data()
    {
        QTest::addColumn<bool>("wrap");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("restyleAt");   // both labels take a bigger font before this text; -1: never
        // Same-width digits keep the layout; wider, narrower and empty texts move it as a QLabel would.
        QTest::newRow("digits") << false
                                << QStringList{"198.3", "198.4", "1198.4", "9.0", "", "-", "12:05", "12:06"} << -1;
        QTest::newRow("lines") << false << QStringList{"1\n2", "3\n4", "34", "1\n2\n3", "기준 1:05", "기준 1:06"} << -1;
        // A text measured in the old font says nothing about the new one.
        QTest::newRow("restyled") << false << QStringList{"198.3", "198.4", "198.5", "198.6"} << 2;
        QTest::newRow("wrapped") << true
                                 << QStringList{"다음 단계 · BT 150°C", "다음 단계 · BT 151°C",
                                                "다음 단계 · BT 150°C → 화력 70% · 배기 40% · 드럼 속도 60%", "짧게"}
                                 << -1;
    }

    void steady_label_lays_out_like_a_label()
    {
        QFETCH(bool, wrap);
        QFETCH(QStringList, texts);
        QFETCH(int, restyleAt);
        // The two labels are children of the window, so they go with it when the struct is
        // destroyed at the end of the test.
        struct Window {
            QWidget w;
            QLabel* probe = nullptr;
            QLabel* other = nullptr;
        };
        // Twin windows, one with a QLabel and one with a SteadyLabel, fed the same texts.
        auto build = [wrap](Window& win, QLabel* probe) {
            // Everything but the type of the tested label is the same in both windows, so a
            // difference in geometry can come from nowhere else.
            auto* box = new QVBoxLayout(&win.w);
            auto* row = new QHBoxLayout;
            probe->setParent(&win.w);
            probe->setWordWrap(wrap);
            probe->setStyleSheet(mono(30));
            win.probe = probe;
            win.other = new QLabel(QStringLiteral("뒤"), &win.w);
            row->addWidget(probe);
            // The label behind the tested one shows a shift at once, because it moves whenever the
            // width before it changes.
            row->addWidget(win.other);
            row->addStretch(1);
            box->addLayout(row);
            box->addStretch(1);
            // The wrapping rows get a narrower window, so that their long text really breaks into
            // several lines.
            win.w.resize(wrap ? 260 : 500, 300);
            win.w.show();
        };
        Window plain, steady;
        build(plain, new QLabel);
        auto* label = new SteadyLabel;
        build(steady, label);
        // Lets the first layout finish in both windows, so its requests are not taken for those of
        // the first text.
        QApplication::processEvents();

        // Layout requests anywhere in the steady window.
        struct Counter : QObject {
            QWidget* window = nullptr;
            int requests = 0;
            bool eventFilter(QObject* o, QEvent* e) override
            {
                auto* w = qobject_cast<QWidget*>(o);
                // The filter sits on the application and also sees the plain window, so requests
                // from outside the steady window are left out.
                if (e->type() == QEvent::LayoutRequest && w && (w == window || window->isAncestorOf(w))) ++requests;
                return false;
            }
        } counter;
        counter.window = &steady.w;
        int kept = 0;
        qApp->installEventFilter(&counter);
        for (const QString& text : texts) {
            // The index of a text is its first place in the list, so a restyled row must not
            // repeat a text. For -1 this is never true, since each text is found.
            if (texts.indexOf(text) == restyleAt) {
                plain.probe->setStyleSheet(mono(40));
                label->setStyleSheet(mono(40));
                // The restyle causes layout requests of its own; they are dealt with before the
                // counter is reset.
                QApplication::processEvents();
            }
            // The measures are taken with the old text, but after a restyle, so they show what the
            // new text alone changes.
            const QSize hint = label->sizeHint();
            const int tall = label->heightForWidth(label->width());
            counter.requests = 0;
            plain.probe->setText(text);
            label->setText(text);
            QApplication::processEvents();
            QCOMPARE(label->text(), text);
            // Position and size equal to the QLabel's mean that no layout was left out that would
            // have been needed.
            QCOMPARE(label->geometry(), plain.probe->geometry());
            QCOMPARE(steady.other->geometry(), plain.other->geometry());
            // Without wrapping a label narrower than its hint would cut its text, which is the
            // risk of skipping a layout.
            QVERIFY2(label->width() >= label->sizeHint().width() || wrap, qPrintable(text));
            // A wrapped text may keep its hint and still need another height at the present width,
            // so the height is compared as well.
            const bool same = label->sizeHint() == hint && (!wrap || label->heightForWidth(label->width()) == tall);
            // Holds in both directions: an unchanged size must cause no layout request, and a
            // changed one must cause at least one.
            QVERIFY2(same == (counter.requests == 0), qPrintable(text + QLatin1Char(' ') + QString::number(counter.requests)));
            kept += same ? 1 : 0;
        }
        // Each row needs texts of both kinds. Without this a label that asks for a layout each
        // time, or not at all, could pass on one-sided data.
        QVERIFY(kept > 0 && kept < texts.size());
        qApp->removeEventFilter(&counter);
        QVERIFY(label->grab().toImage() == plain.probe->grab().toImage());
    }

    void steady_label_takes_its_class_style()
    {
        // Texts set before the style class and before the first show still get the class's font.
        QWidget w;
        auto* box = new QVBoxLayout(&w);
        QLabel* plain = label(QStringLiteral("기준 —"), QStringLiteral("mono"), false, &w);
        SteadyLabel* steady = steady_label(QStringLiteral("기준 —"), QStringLiteral("mono"), false, &w);
        box->addWidget(plain);
        box->addWidget(steady);
        w.show();
        QApplication::processEvents();
        QCOMPARE(steady->font(), plain->font());
        QCOMPARE(steady->size(), plain->size());
        // The first texts were set before the style was known; this one comes afterwards and must
        // be measured in the same font as the plain label's.
        steady->setText(QStringLiteral("기준 1:05"));
        plain->setText(QStringLiteral("기준 1:05"));
        QApplication::processEvents();
        QCOMPARE(steady->font(), plain->font());
        QCOMPARE(steady->size(), plain->size());
    }

    // A card without title and tag has no head row, and both label pointers are null, so users of
    // them have to check first.
    void card_head_row()
    {
        Card plain;
        QVERIFY(!plain.title_label && !plain.tag_label);
        plain.set_tag(QStringLiteral("x"));  // no head row: nothing happens
        Card card(QStringLiteral("<i>배치</i>"), QStringLiteral("QUEUE"));
        QCOMPARE(card.objectName(), QStringLiteral("card"));
        // Plain text again, so the tags in the title are shown instead of turned into italics.
        QCOMPARE(card.title_label->textFormat(), Qt::PlainText);
        card.set_tag(QStringLiteral("대기"), theme::color("OK"));
        QCOMPARE(card.tag_label->text(), QString::fromUtf8("대기"));
        QCOMPARE(card.tag_label->styleSheet(), QStringLiteral("color: #6fc3a8;"));
        // A tag set without a colour drops the earlier one: the label's own sheet becomes empty
        // and the general style applies again.
        card.set_tag(QStringLiteral("끝"));
        QCOMPARE(card.tag_label->styleSheet(), QString());
    }

    void event_button_states()
    {
        EventButton b(QStringLiteral("투입\n1차팝"));
        // Before any state is set, the text ends in a standing hint below the name, which itself
        // may have more than one line.
        QCOMPARE(b.text(), QString::fromUtf8("투입\n1차팝\n누르기"));
        QVERIFY(b.styleSheet().contains(QStringLiteral("border: 2px solid #6d777b")));
        QVERIFY(b.styleSheet().contains(QStringLiteral("background: transparent")));
        // The state sets the hint and, with it, the border, the ground and the colour of the hint.
        b.set_state(QStringLiteral("9:12 · 196.0°C"), QStringLiteral("done"));
        QVERIFY(b.styleSheet().contains(QStringLiteral("border: 2px solid #3d7a66")));
        QVERIFY(b.styleSheet().contains(QStringLiteral("rgba(111,195,168,0.08)")));
        // A style sheet has one text colour per button, so the colour of the hint is held apart in
        // a property.
        QCOMPARE(b.property("subColor").toString(), QStringLiteral("#6fc3a8"));
        QVERIFY(b.styleSheet().contains(QStringLiteral("padding: 8px 14px; font-size: 18px")));
        // Compact changes the padding and the font size and leaves the state alone; the last check
        // finds the hint still in place.
        b.set_compact(true);
        QVERIFY(b.styleSheet().contains(QStringLiteral("padding: 8px 6px; font-size: 16px")));
        QVERIFY(b.text().endsWith(QString::fromUtf8("9:12 · 196.0°C")));
    }

    // A narrower button first breaks its hint onto a second line at " · ", and only where a part is wider than
    // the button does it cut the hint with "…"; the name is never cut, and the height never changes.
    void event_button_squeezed_keeps_its_name_data()
    {
        QTest::addColumn<bool>("compact");
        QTest::addColumn<QString>("fit");   // "whole": one line; "two lines"; "cut": a part is too wide
        // Both sizes are run through each of the three fits, which makes six rows.
        for (bool compact : {false, true})
            for (const char* fit : {"whole", "two lines", "cut"})
                QTest::addRow("%s, %s", compact ? "compact" : "wide", fit) << compact << QString::fromLatin1(fit);
    }
    void event_button_squeezed_keeps_its_name()
    {
        QFETCH(bool, compact);
        QFETCH(QString, fit);
        EventButton b(QStringLiteral("배출 (D)"));
        b.set_compact(compact);
        // Has one " · " where it may break, and an "&" that has to be doubled for the button's
        // text but not for the painted one.
        const QString sub = QStringLiteral("자동 감지 대기 · 수동 가능 & 더 긴 설명");
        b.set_state(sub, QStringLiteral("next"));
        // The sheet's font applies once the button is polished; measured earlier, the widths below
        // would belong to another font.
        b.ensurePolished();
        const QFontMetrics fm = b.fontMetrics();
        // The least width lies below the preferred one but above the width of the name, so a
        // layout can squeeze the hint and not the name.
        QVERIFY(b.minimumSizeHint().width() < b.sizeHint().width());
        QVERIFY(b.minimumSizeHint().width() > fm.horizontalAdvance(b.title));
        const int full = b.sizeHint().width();
        b.resize(full, b.sizeHint().height());
        QCOMPARE(b.elided(), false);
        // Fixed here and compared after the squeeze, because a button that grew taller would push
        // the others in its column.
        const int height = b.sizeHint().height();
        // The widest part ("수동 가능 & 더 긴 설명") still fits at `two`; below `cut` nothing but the name does.
        const int two = full - 40;
        const int cut = b.minimumSizeHint().width();
        b.resize(fit == QLatin1String("whole") ? full : fit == QLatin1String("two lines") ? two : cut, height);
        // text() keeps the full name and hint whatever is painted, with "&" doubled so that Qt
        // does not make a mnemonic of it.
        QCOMPARE(b.text(), QString(b.title + QStringLiteral("\n") + sub).replace(QStringLiteral("&"), QStringLiteral("&&")));
        QVERIFY(b.toolTip().contains(sub));
        QCOMPARE(b.sizeHint().height(), height);
        // shown_text gives the lines as painted, with a single "&" again; the first is the name
        // and the rest belong to the hint.
        const QStringList shown = b.shown_text().split(QLatin1Char('\n'));
        QCOMPARE(shown.front(), b.title);
        if (fit == QLatin1String("whole")) {
            QCOMPARE(shown.mid(1), QStringList{sub});
            QVERIFY(!b.elided());
        } else if (fit == QLatin1String("two lines")) {
            // The hint breaks at " · ", and the separator itself is dropped from both lines.
            QCOMPARE(shown.mid(1), (QStringList{QStringLiteral("자동 감지 대기"), QStringLiteral("수동 가능 & 더 긴 설명")}));
            QVERIFY(!b.elided());
        } else {
            QVERIFY(b.elided());
            // Name and two hint lines: the hint is broken first and then cut in its last line.
            QCOMPARE(shown.size(), 3);
            QVERIFY(shown.back().endsWith(QStringLiteral("…")));
            // A pixel below its least width the name itself is painted cut, and that counts as cut too.
            b.set_state(QStringLiteral("—"), QStringLiteral("next"));
            // The short dash cannot be what is cut here, so one pixel less than the minimum has to
            // come out of the name.
            b.resize(b.minimumSizeHint().width() - 1, height);
            QVERIFY(b.elided());
            QVERIFY(b.shown_text().startsWith(b.title.left(2)));
            QVERIFY(b.shown_text().split(QLatin1Char('\n')).front().endsWith(QStringLiteral("…")));
            // Puts the long hint and the width back, so the painted check at the end runs on the
            // state the row is about.
            b.set_state(sub, QStringLiteral("next"));
            b.resize(cut, height);
        }
        // The name and the hint are painted: the button's middle is not blank.
        const QImage img = b.grab().toImage();
        QSet<QRgb> colours;
        for (int x = 0; x < img.width(); ++x) colours.insert(img.pixel(x, img.height() / 2));
        // Border and ground alone could give two colours in a row through the middle; a third
        // means that text is painted there.
        QVERIFY(colours.size() > 2);
    }

    void alert_band_kinds()
    {
        AlertBand fatal, info;
        // isHidden looks at the band's own flag, so it can be asked without any window being
        // shown.
        QVERIFY(fatal.isHidden());
        // "fatal" is no kind the band styles by itself; it gets the look of "info", as the equal
        // sheets below show.
        fatal.show_message(QStringLiteral("DROP"), QStringLiteral("배출"), {}, QStringLiteral("fatal"));
        info.show_message(QStringLiteral("DROP"), QStringLiteral("배출"), {}, QStringLiteral("info"));
        QCOMPARE(fatal.styleSheet(), info.styleSheet());
        // Qt style sheets write the "::" of a namespaced class as "--"; with the C++ spelling the
        // selector would match nothing.
        QVERIFY(fatal.styleSheet().startsWith(QStringLiteral("kt--AlertBand { background: rgba(111,168,220,0.1); "
                                                             "border-bottom: 1px solid #3f6283; }")));
        QVERIFY(!fatal.isHidden());
        QVERIFY(fatal.action->isHidden());
        // The action button appears when a text for it is given and stays hidden otherwise.
        fatal.show_message(QStringLiteral("TP"), QStringLiteral("TP 지연"), {}, QStringLiteral("warn"), QStringLiteral("확인"));
        QVERIFY(!fatal.action->isHidden());
        QCOMPARE(fatal.action->text(), QString::fromUtf8("확인"));
        QVERIFY(fatal.tag->styleSheet().contains(QStringLiteral("color: #d9a441;")));

        // The band's style really applies (the namespaced class selector matches): its middle is tinted.
        AlertBand error;
        error.resize(400, 48);
        error.show_message(QStringLiteral("ERR"), QStringLiteral("연결 오류"), {}, QStringLiteral("error"));
        const QImage img = error.grab().toImage();
        // Two pixels below the top near the right end there is neither text nor button, so this is
        // the bare ground of the band.
        const QColor mid = img.pixelColor(390, 2);
        QVERIFY2(mid != QColor("#12161a"), qPrintable(mid.name()));
        // In a band 48 pixels high, row 47 is the last one and holds the bottom border.
        QCOMPARE(img.pixelColor(200, 47).name(), QStringLiteral("#a35a3b"));
    }

    void alert_text_is_one_line_plain_text()
    {
        AlertBand band;
        // Holds markup, a line break and a text far wider than the band, the three things that
        // might spoil a single line.
        const QString long_text = QStringLiteral("<b>첫 줄</b>\n") + QString(300, QLatin1Char('x'));
        band.resize(300, 48);
        band.show_message(QStringLiteral("INFO"), long_text);
        // The label keeps the whole text; shortening happens in the painting alone.
        QCOMPARE(band.text->text(), long_text);
        QCOMPARE(band.text->textFormat(), Qt::PlainText);
        // Tool tips can render markup, so the text is escaped before it goes there.
        QVERIFY(band.text->toolTip().contains(QStringLiteral("&lt;b&gt;")));  // markup shown, not rendered
        QCOMPARE(band.text->sizeHint().height(), band.text->fontMetrics().height());
        // A height that grew when the label got narrower would make the band push the page below
        // it around.
        QCOMPARE(band.text->heightForWidth(10), band.text->fontMetrics().height());
        // A least width of zero lets a long message shrink with the window instead of forcing the
        // window to be wider.
        QCOMPARE(band.text->minimumSizeHint().width(), 0);
        band.show_message(QStringLiteral("INFO"), QStringLiteral("짧은 알림"));
        QCOMPARE(band.text->toolTip(), QString::fromUtf8("짧은 알림"));
    }

    void elided_label_gives_way_in_a_row()
    {
        QWidget row;
        auto* lay = new QHBoxLayout(&row);
        auto* label = new ElidedLabel;
        label->setText(QStringLiteral("<span style=\"color:#ff0000\">●</span> Device connected · A &amp; B Roastmaster"));
        auto* button = new QPushButton(QStringLiteral("Device settings"));
        lay->addWidget(label);
        lay->addWidget(button);
        // Gives the row exactly what its layout asks for, so nothing needs to be cut at the start.
        row.resize(lay->sizeHint());
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        const QString plain = QString::fromUtf8("● Device connected · A & B Roastmaster");
        // plain_text drops the tags and turns &amp; back into "&", which is the text that gets
        // measured and cut.
        QCOMPARE(label->plain_text(), plain);
        QVERIFY(!label->elided());
        QCOMPARE(label->shown_text(), plain);

        // Narrower than both: the button keeps its caption, the label shows a head of its text and "…".
        row.resize(lay->contentsMargins().left() + button->sizeHint().width() + lay->spacing() + 90, row.height());
        QApplication::processEvents();
        // The row has 90 pixels beyond the left margin, the button and the spacing. The right
        // margin comes out of those 90 as well, so the label gets less, and the button must not
        // pay for it.
        QCOMPARE(button->width(), button->sizeHint().width());
        QVERIFY(label->elided());
        const QString shown = label->shown_text();
        // Without its last character, the ellipsis, what is shown must be a beginning of the full
        // text, with at least two characters left.
        QVERIFY2(shown.endsWith(QChar(0x2026)) && shown.size() > 2 && plain.startsWith(shown.chopped(1)), qPrintable(shown));
        QVERIFY2(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width(), qPrintable(shown));
        // The original markup stays in text(), so the whole text can come back when there is room
        // again.
        QVERIFY(label->text().endsWith(QStringLiteral("A &amp; B Roastmaster")));
        // The mark keeps its colour in the cut painting.
        const QImage img = label->grab().toImage();
        bool red = false;
        for (int y = 0; y < img.height() && !red; ++y)
            for (int x = 0; x < img.width() && !red; ++x) {
                const QColor c = img.pixelColor(x, y);
                // The limits leave room for smoothed edges, where the red mixes with the ground.
                red = c.red() > 200 && c.green() < 80 && c.blue() < 80;
            }
        QVERIFY(red);
        // Too narrow for any of it: the ellipsis alone.
        QCOMPARE(label->minimumSizeHint().width(), label->fontMetrics().horizontalAdvance(QChar(0x2026)));
        // The least width is that of the ellipsis, so at this size no letter fits beside it.
        label->setFixedWidth(label->minimumSizeHint().width());
        QCOMPARE(label->shown_text(), QString(QChar(0x2026)));
    }

    // Left alone once painted, a label paints no more: measuring whether it is cut must not ask for a paint.
    void elided_label_paints_once_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("wrap");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("spare");   // pixels of height beyond what the label says it needs at that width
        QTest::addColumn<bool>("cut");
        const QString rich = QStringLiteral("<span style=\"color:#6fc3a8\">●</span> Device connected · Simulator");
        const QString plain = QStringLiteral("Device connected · Simulator");
        QTest::newRow("rich, wrapping, on one line") << rich << true << 600 << 0 << false;
        QTest::newRow("rich, wrapping, on two lines") << rich << true << 120 << 0 << false;
        // One pixel less than the needed height already counts as cut, since the last line is no
        // longer whole.
        QTest::newRow("rich, wrapping, a pixel short") << rich << true << 120 << -1 << true;
        QTest::newRow("plain, wrapping, on one line") << plain << true << 600 << 0 << false;
        QTest::newRow("plain, wrapping, a pixel short") << plain << true << 600 << -1 << true;
        QTest::newRow("plain, wrapping, on three lines") << plain << true << 80 << 0 << false;
        QTest::newRow("plain, wrapping, three lines a pixel short") << plain << true << 80 << -1 << true;
        // Without wrapping it is the width of 60 that cuts the text; the height is the full one.
        QTest::newRow("rich, one line, cut") << rich << false << 60 << 0 << true;
        QTest::newRow("rich, one line, whole") << rich << false << 600 << 0 << false;
    }

    void elided_label_paints_once()
    {
        QFETCH(QString, text);
        QFETCH(bool, wrap);
        QFETCH(int, width);
        QFETCH(int, spare);
        QFETCH(bool, cut);
        QWidget window;
        auto* label = new ElidedLabel(&window);
        label->setWordWrap(wrap);
        label->setText(text);
        label->ensurePolished();   // in its final font
        // The height is what the label itself asks for at this width, plus the row's spare. With
        // -1 it is one pixel short, which is the edge between whole and cut.
        label->setGeometry(0, 0, width, (wrap ? label->heightForWidth(width) : label->sizeHint().height()) + spare);
        // The window is just as large as the label, so no layout steps in and changes its size.
        window.resize(width, label->height());
        struct Paints : QObject {
            int count = 0;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Paint) ++count;
                return false;
            }
        } paints;
        // Installed on the label alone, so paints of the window around it are not counted.
        label->installEventFilter(&paints);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(paints.count > 0);
        // This is the call under test: finding out whether the text is cut lays it out, and that
        // must not schedule another paint.
        QCOMPARE(label->elided(), cut);
        // Three rounds let paints that were already waiting go through before the count is taken.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        const int painted = paints.count;
        // A label that asked for a new paint from within its paint would raise the count in these
        // rounds.
        for (int i = 0; i < 20; ++i) QApplication::processEvents();
        QCOMPARE(paints.count, painted);
    }

    void safety_band()
    {
        AlertBand band;
        const std::vector<AlertBand::Alert> two = {
            {"overheat_bt", QString::fromUtf8("BT 센서 이상 또는 과열 · 812.0°C / 300°C")},
            {"stale", QString::fromUtf8("새 온도 데이터 없음 · 센서·통신을 확인하세요")}};
        // With two alerts the headline gives their number. The second line joins a short name for
        // each known key, and the actions follow on a line of their own.
        band.show_safety(two, {QStringLiteral("배출 · 확정")});
        QCOMPARE(band.tag->text(), QStringLiteral("SAFETY"));
        QCOMPARE(band.text->text(), QString::fromUtf8("안전 알람 2건"));
        QCOMPARE(band.sub->text(), QString::fromUtf8("BT 센서 이상/과열 · 데이터 없음\n배출 · 확정"));
        // The full texts, with the measured values, are kept in the tool tip, as the short names
        // leave them out.
        QCOMPARE(band.toolTip(), two[0].text + "\n" + two[1].text);
        QVERIFY(band.action->isHidden());

        // A type of its own with std::string members: show_safety accepts alerts of another type
        // as long as they have key and text.
        struct EngineAlert {
            std::string key, text;
        };
        const std::vector<EngineAlert> one = {{"ceroffee_error", "장치 오류 E12 · 전원을 확인하세요"}};
        // A single alert is shown in full as the headline, with nothing below it. The third
        // argument labels the action button.
        band.show_safety(one, {}, QStringLiteral("예열 알람 끄기"));
        QCOMPARE(band.text->text(), QString::fromUtf8("장치 오류 E12 · 전원을 확인하세요"));
        QCOMPARE(band.sub->text(), QString());
        QCOMPARE(band.action->text(), QString::fromUtf8("예열 알람 끄기"));
        // The fourth argument takes over the headline, and the alert's text moves down to the
        // second line.
        band.show_safety(one, {}, std::nullopt, QStringLiteral("예열 자동 조절 중지"));
        QCOMPARE(band.text->text(), QString::fromUtf8("예열 자동 조절 중지"));
        QCOMPARE(band.sub->text(), QString::fromUtf8("장치 오류 E12 · 전원을 확인하세요"));

        // For unknown keys the part before the first " · " serves as the short name: "가 · 나" gives
        // "가", and "다" has no separator and is used whole.
        const std::vector<AlertBand::Alert> unknown = {{"x", QString::fromUtf8("가 · 나")}, {"y", QString::fromUtf8("다")}};
        band.show_safety(unknown);
        QCOMPARE(band.sub->text(), QString::fromUtf8("가 · 다"));
    }
};
KT_TEST_CLASS(WidgetsTest)

// What the keyboard and the mouse do around a focused empty box and a page change.
class InputGuardTest : public QObject {
    Q_OBJECT

    // As the window system delivers it: to the window, which hands it to the widget under the pointer.
    static void send_mouse(QWidget* w, QEvent::Type type, quint64 stamp)
    {
        QWindow* window = w->window()->windowHandle();
        const QPointF global = w->mapToGlobal(QPointF(w->width() / 2.0, w->height() / 2.0));
        QMouseEvent e(type, window->mapFromGlobal(global), global, Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        e.setTimestamp(stamp);
        QSpontaneKeyEvent::setSpontaneous(&e);
        QApplication::sendEvent(window, &e);
    }
    // Sends one Return to the widget. No time is set on the event, so a repeat is recognised by
    // its flag alone.
    static void send_return(QWidget* w, bool repeat)
    {
        QKeyEvent e(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeat);
        QApplication::sendEvent(w, &e);
    }

private Q_SLOTS:
    // Digits typed into a box that shows its special text replace it, however the box got its focus.
    void empty_box_takes_typing_data()
    {
        // The reason column is the focus reason passed to setFocus, since Qt's boxes select their
        // text for some reasons and not for others.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<double>("value");
        QTest::newRow("dash, focus set by the program") << "double" << int(Qt::OtherFocusReason) << "425" << 425.0;
        QTest::newRow("dash, focus by a click") << "double" << int(Qt::MouseFocusReason) << "425" << 425.0;
        QTest::newRow("dash, decimals") << "double" << int(Qt::OtherFocusReason) << "42.5" << 42.5;
        QTest::newRow("auto, integer box") << "int" << int(Qt::OtherFocusReason) << "7" << 7.0;
        // The box holds 3 and shows no special text, so the 5 goes behind it and makes 35 instead
        // of replacing it.
        QTest::newRow("a number already there is typed after") << "set" << int(Qt::OtherFocusReason) << "5" << 35.0;
    }
    void empty_box_takes_typing()
    {
        QFETCH(QString, kind);
        QFETCH(int, reason);
        QFETCH(QString, typed);
        QFETCH(double, value);
        // A local object on the application again; its end at the close of the test also ends the
        // filtering.
        EmptyBoxTakesTyping filter;
        qApp->installEventFilter(&filter);
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        QAbstractSpinBox* box = nullptr;
        std::function<double()> read;
        if (kind == QLatin1String("int")) {
            auto* b = new QSpinBox;
            // The special text is shown while the box is at its minimum, and a new box starts
            // there, at 0.
            b->setRange(0, 99);
            b->setSpecialValueText(QStringLiteral("자동"));
            read = [b] { return double(b->value()); };
            box = b;
        } else {
            auto* b = new QDoubleSpinBox;
            b->setRange(0, 5000);
            b->setDecimals(1);
            b->setSuffix(QStringLiteral(" g"));
            b->setSpecialValueText(QStringLiteral("—"));
            // A value above the minimum shows the number, so this box does not count as empty.
            if (kind == QLatin1String("set")) b->setValue(3);
            read = [b] { return b->value(); };
            box = b;
        }
        // Takes the first place in the tab order, so the box gets its focus from the call below
        // with the reason of the row.
        layout->addWidget(new QPushButton(QStringLiteral("other")));
        layout->addWidget(box);
        page.show();
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        box->setFocus(Qt::FocusReason(reason));
        QTRY_VERIFY(box->hasFocus());
        if (kind == QLatin1String("set")) box->findChild<QLineEdit*>()->setCursorPosition(1);   // after the "3"
        // The keys go to the spin box, which passes them on to its line edit, as it does with real
        // typing.
        QTest::keyClicks(box, typed);
        // Turns the text that stands in the editor into the value before it is read.
        box->interpretText();
        QCOMPARE(read(), value);
    }

    // Each case on a time of its own: the guard is the application's and remembers the last press.
    static quint64 fresh_time()
    {
        // Each call moves on by 1,000,000 ms, while a case uses no more than a few thousand, so
        // the last press of one case lies far outside the interval of the next.
        static quint64 t = 0;
        return t += 1000000;
    }
    static void send_mouse_at(QWidget* window_widget, QPointF global, QEvent::Type type, quint64 stamp)
    {
        // The window handle exists once the widget has been shown, so this has to come after
        // show().
        QWindow* window = window_widget->window()->windowHandle();
        // A release reports no button as still held, while a press and a double click report the
        // left one.
        QMouseEvent e(type, window->mapFromGlobal(global), global, Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        e.setTimestamp(stamp);
        QSpontaneKeyEvent::setSpontaneous(&e);
        // Sent to the window and not to a widget, so that Qt looks for the widget under the point,
        // which has changed between the two presses.
        QApplication::sendEvent(window, &e);
    }

    // The second press of a double click lands on the page or window the first one opened or uncovered: at the
    // first one's place and within the double-click interval it acts on nothing there; elsewhere or later it is a
    // click of its own. A question's window counts as the page does.
    void a_press_after_a_scene_change_is_judged_as_a_double_click_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("gap_ms");
        QTest::addColumn<int>("clicks");
        // Read from the application, so the rows on either side of the limit follow the platform's
        // setting.
        const int interval = QApplication::doubleClickInterval();
        QTest::newRow("page, double click") << "page" << "beneath" << 100 << 0;
        QTest::newRow("page, just inside the interval") << "page" << "beneath" << interval - 1 << 0;
        QTest::newRow("page, after the interval") << "page" << "beneath" << interval + 50 << 1;
        // At another place the second press cannot be half of a double click, so it counts even
        // this early.
        QTest::newRow("page, a press elsewhere 0.1 s after") << "page" << "aside" << 100 << 1;
        QTest::newRow("page, a press elsewhere 0.2 s after") << "page" << "aside" << 200 << 1;
        QTest::newRow("question, yes double-clicked") << "question" << "beneath" << 100 << 0;
        QTest::newRow("question, a press elsewhere 0.15 s after") << "question" << "aside" << 150 << 1;
        QTest::newRow("question, after the interval") << "question" << "beneath" << interval + 50 << 1;
    }
    void a_press_after_a_scene_change_is_judged_as_a_double_click()
    {
        QFETCH(QString, scene);
        QFETCH(QString, target);
        QFETCH(int, gap_ms);
        QFETCH(int, clicks);
        // The guard works for the whole application and goes on after this test, which is why the
        // times must not start over in each row.
        InputGuard::install();
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* stack = new QStackedWidget;
        layout->addWidget(stack);
        auto* finish = new QPushButton(QStringLiteral("finish"));
        // Fills its page, so its middle lies over the large button at the same place on the next
        // page.
        finish->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        auto* next = new QWidget;
        auto* next_layout = new QVBoxLayout(next);
        auto* beneath = new QPushButton(QStringLiteral("beneath"));
        beneath->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        auto* aside = new QPushButton(QStringLiteral("aside"));
        // A fixed height keeps this button low on the page, well away from the place of the first
        // press.
        aside->setFixedHeight(40);
        auto* result = new QLineEdit;
        next_layout->addWidget(beneath, 1);
        next_layout->addWidget(aside);
        next_layout->addWidget(result);
        stack->addWidget(finish);
        stack->addWidget(next);
        // Makes the guard take a change of page in this stack for a change of scene.
        InputGuard::watch_pages(stack);
        // The question is a window of its own over the page, its "yes" where the page's button is.
        QWidget question;
        auto* question_layout = new QVBoxLayout(&question);
        auto* yes = new QPushButton(QStringLiteral("yes"));
        yes->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        question_layout->addWidget(yes);
        // Moves the focus into the field on purpose: whether it is still there later shows if the
        // second press did anything.
        auto turn = [stack, result] {
            stack->setCurrentIndex(1);
            result->setFocus();
        };
        if (scene == QLatin1String("page")) {
            QObject::connect(finish, &QPushButton::clicked, stack, turn);
        } else {
            // The page with the buttons is already up, and the question covers it, so closing the
            // question uncovers the button beneath.
            stack->setCurrentIndex(1);
            QObject::connect(yes, &QPushButton::clicked, &question, [&question, result] {
                question.hide();
                result->setFocus();
            });
        }
        QSignalSpy pressed(target == QLatin1String("aside") ? aside : beneath, &QPushButton::clicked);
        window.resize(300, 300);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QWidget* first = finish;
        if (scene == QLatin1String("question")) {
            // With the same geometry as the window, "yes" lies over the place of the button
            // beneath.
            question.setGeometry(window.geometry());
            question.show();
            QVERIFY(QTest::qWaitForWindowExposed(&question));
            first = yes;
        }
        // Taken as a point on the screen before the click, because the button under it will be
        // hidden afterwards.
        const QPointF place = first->mapToGlobal(QPointF(first->width() / 2.0, first->height() / 2.0));
        const quint64 t = fresh_time();
        send_mouse_at(first, place, QEvent::MouseButtonPress, t);
        // A button clicks on the release, so the scene changes here, one millisecond after the
        // press.
        send_mouse_at(first, place, QEvent::MouseButtonRelease, t + 1);
        QCOMPARE(stack->currentIndex(), 1);
        QVERIFY(!question.isVisible());
        window.activateWindow();   // as the window manager does when the question closes
        QTRY_VERIFY(result->hasFocus());
        QWidget* second = target == QLatin1String("aside") ? aside : beneath;
        const QPointF at = target == QLatin1String("aside")
                               ? aside->mapToGlobal(QPointF(aside->width() / 2.0, aside->height() / 2.0))
                               : place;
        // Proves that the second press is aimed at the intended button; a miss would also give
        // zero clicks and look like success.
        QCOMPARE(window.childAt(window.mapFromGlobal(at.toPoint())), second);
        send_mouse_at(&window, at, QEvent::MouseButtonPress, t + quint64(gap_ms));
        // For the second press of a double click Qt sends a window the press and then a
        // double-click event with the same time, so both have to be held back.
        send_mouse_at(&window, at, QEvent::MouseButtonDblClick, t + quint64(gap_ms));
        send_mouse_at(&window, at, QEvent::MouseButtonRelease, t + 1 + quint64(gap_ms));
        // The rows expect zero or one: the press and the double-click event together make at most
        // one click.
        QCOMPARE(pressed.count(), clicks);
        // A press that acts on nothing takes no focus either: it stays where the change put it.
        QCOMPARE(result->hasFocus(), clicks == 0);
        // The next click is the operator's own.
        send_mouse_at(&window, at, QEvent::MouseButtonPress, t + 5000);
        // Five seconds later the place is the same but the interval is long over, so one more
        // click must get through in every row.
        send_mouse_at(&window, at, QEvent::MouseButtonRelease, t + 5001);
        QCOMPARE(pressed.count(), clicks + 1);
    }

    // Return held down across a page change or a dialog's opening or closing: its repeats reach nothing in the new
    // scene, a fresh press does. A dialog opened by Return and closed by Return opens once.
    void a_key_held_across_a_scene_change_repeats_nothing_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<bool>("marked");   // false: each repeat a release and a press of one moment, unmarked
        QTest::newRow("page") << "page" << true;
        QTest::newRow("dialog") << "dialog" << true;
        QTest::newRow("page, repeats as unmarked pairs") << "page" << false;
        QTest::newRow("dialog, repeats as unmarked pairs") << "dialog" << false;
    }
    void a_key_held_across_a_scene_change_repeats_nothing()
    {
        QFETCH(QString, scene);
        QFETCH(bool, marked);
        // The test's own clock in milliseconds; each event made below moves it on, so the times
        // rise as they would in real use.
        quint64 now = fresh_time();
        // One repeat of a held Return as the window system reports it.
        auto repeat = [&](QWidget* to) {
            if (marked) return send_return(to, true);
            // Release and press carry the same time, 40 ms after the last event. Nobody can let go
            // and press again within one moment, and this is what marks the pair as a repeat.
            now += 40;
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), false);
            release.setTimestamp(now);
            QApplication::sendEvent(to, &release);
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), false);
            press.setTimestamp(now);
            QApplication::sendEvent(to, &press);
        };
        // A fresh press, some time after the last release.
        auto fresh = [&](QWidget* to) {
            // A gap of 300 ms and a single press without a release at the same time make it a new
            // press.
            now += 300;
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), false);
            press.setTimestamp(now);
            QApplication::sendEvent(to, &press);
        };
        InputGuard::install();
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* stack = new QStackedWidget;
        layout->addWidget(stack);
        auto* first = new QLineEdit;
        auto* next = new QLineEdit;
        stack->addWidget(first);
        stack->addWidget(next);
        // Needed for the page rows; without it the guard would not hear of the change of page.
        InputGuard::watch_pages(stack);
        QDialog dialog(&window);
        auto* dialog_layout = new QVBoxLayout(&dialog);
        auto* name = new QLineEdit;
        auto* save = new QPushButton(QStringLiteral("save"));
        // As the default button it is clicked by a Return in the name field, which accepts and
        // closes the dialog.
        save->setDefault(true);
        QObject::connect(save, &QPushButton::clicked, &dialog, &QDialog::accept);
        dialog_layout->addWidget(name);
        dialog_layout->addWidget(save);
        int opened = 0;
        if (scene == QLatin1String("page")) {
            // Runs inside the handling of the key press, so the page has changed and the focus has
            // moved while the key still counts as held.
            QObject::connect(first, &QLineEdit::returnPressed, stack, [stack, next] {
                stack->setCurrentIndex(1);
                next->setFocus();
            });
        } else {
            // The preset dialog: Return on the field behind opens it, Return in it saves and closes it.
            QObject::connect(first, &QLineEdit::returnPressed, &dialog, [&] {
                // Counts openings, because a dialog that closed and opened again at once would
                // look the same at the end.
                ++opened;
                dialog.show();
                dialog.activateWindow();
                name->setFocus();
            });
        }
        // Counts the Returns that reach the field of the new page.
        QSignalSpy entered(next, &QLineEdit::returnPressed);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        first->setFocus();
        QTRY_VERIFY(first->hasFocus());
        // The one real press that changes the scene; the repeats that follow belong to it.
        fresh(first);
        if (scene == QLatin1String("page")) {
            QCOMPARE(stack->currentIndex(), 1);
            // Sent to the field that has the focus now, as a held key would be, and none may get
            // through.
            for (int i = 0; i < 3; ++i) repeat(next);
            QCOMPARE(entered.count(), 0);
            fresh(next);
            // A new press ends the holding back, so the field on the new page reacts as usual.
            QCOMPARE(entered.count(), 1);
            repeat(next);   // held on the page it was pressed on, it repeats as usual
            QCOMPARE(entered.count(), 2);
            // The page rows end here; what follows concerns the dialog.
            return;
        }
        QCOMPARE(opened, 1);
        QTRY_VERIFY(name->hasFocus());
        for (int i = 0; i < 3; ++i) repeat(name);
        QCOMPARE(accepted.count(), 0);   // the press that opened it does not save it
        // A press of its own saves and closes the dialog, which is the second change of scene.
        fresh(name);
        QCOMPARE(accepted.count(), 1);
        QVERIFY(!dialog.isVisible());
        window.activateWindow();   // as the window manager does when the dialog closes
        first->setFocus();   // where the focus goes back to
        QTRY_VERIFY(first->hasFocus());
        // The key that closed the dialog still counts as held. Its repeats now go to the field
        // whose Return opens the dialog, so letting them through would open it again.
        for (int i = 0; i < 3; ++i) repeat(first);
        QCOMPARE(opened, 1);   // the leftover repeats open nothing behind
    }
};
KT_TEST_CLASS(InputGuardTest)

#include "tst_widgets.moc"
