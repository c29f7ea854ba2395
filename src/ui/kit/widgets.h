#pragma once
// The building blocks of every screen: formatters for times and numbers, label and monospace-style helpers,
// and the value slider, card, readout, toggle group and control row; the event button, alert band, elided
// label and flow layout come with it from their own headers.
// Colours are live theme tokens and styles are theme bindings, so everything follows a palette change.
// Texts handed in are Korean source texts (translated here where noted) and are always shown as plain text.
// Main thread only.

#include "ui/kit/alert_band.h"
#include "ui/kit/elided_label.h"
#include "ui/kit/event_button.h"
#include "ui/kit/flow_layout.h"
#include "ui/kit/input_rules.h"
#include "ui/kit/theme.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QButtonGroup;
class QStackedWidget;
class QHBoxLayout;
class QVBoxLayout;

namespace kt {

inline constexpr const char16_t* NO_VALUE = u"—";

// m:ss with whole minutes unpadded; halves round to even. Signed: "+", "−" (U+2212) or "±0:00".
// Nothing or a non-finite value gives "—".
QString fmt_time(std::optional<double> seconds, bool signed_ = false);
// Time left until an estimate; once passed (below 0) "+" and the time since it.
QString fmt_remaining(std::optional<double> seconds);
// Fixed-point with `digits` decimals, halves to even. Unsigned uses the hyphen-minus; signed "+" or "−" (U+2212).
// Nothing or a non-finite value gives "—".
QString fmt_num(std::optional<double> value, int digits = 1, bool signed_ = false);

class SteadyLabel;

// A plain-text label showing _(text); `name` is its style class (object name).
QLabel* label(const QString& text = {}, const QString& name = {}, bool wrap = false, QWidget* parent = nullptr);
// The same as a SteadyLabel, for texts rewritten on every sample.
SteadyLabel* steady_label(const QString& text = {}, const QString& name = {}, bool wrap = false, QWidget* parent = nullptr);
// Style declarations for monospace text: font-family: "<mono>"; font-size: <size>px; font-weight: <w>; color: <c>;
// An empty colour means the live INK token.
QString mono(int size, const theme::TokenColor& color = {}, int weight = 600);
// A log's title as the screens show it: the queue's own name of a batch without a coffee ("배치 2/3" or "Batch 2/3",
// stored so in the log) in the interface's language, any other title as it is.
QString log_title_text(const QString& title);
// A log's title for a heading that names its coffee beside it, so that the coffee is not named twice: nothing for
// a title that is empty or the coffee itself (the caller names something else in its place), the rest for one
// that begins with the coffee (a queued batch, "Kenya AA 2/3", shows as the queue names one without a coffee).
[[nodiscard]] std::optional<QString> log_title_beside_coffee(const QString& title, const QString& coffee);
// A tooltip text that Qt shows as the given text even when it looks like markup.
QString plain_tooltip(const QString& text);

// A slider wheel step is always one single step, whatever the wheel's resolution. The slider takes the wheel
// only while the operator holds it by a click (wheel_is_claimed); otherwise the wheel scrolls the page around it.
class SingleStepSlider : public QSlider {
    Q_OBJECT
public:
    explicit SingleStepSlider(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

// An integer slider that edits a value with `decimals` decimals (unit "%" with decimals, else "°C").
class ValueSlider : public QWidget {
    Q_OBJECT
public:
    ValueSlider(const QString& title, double minimum, double maximum, double value, int decimals = 0,
                bool compact = false, QWidget* parent = nullptr);

    double value() const;
    void setValue(double value);
    // Moves the slider without emitting valueChanged (the automatic controller's value).
    void setAutomaticValue(double value);
    void setAutomaticHint(double value);

    QLabel* title_label;
    QLabel* value_label;
    SingleStepSlider* slider;
    QLabel* hint_label;

Q_SIGNALS:
    void valueChanged(double value);

private:
    QString value_text(double value) const;
    void on_slider(int position);

    int _decimals;
    double _scale;
    QString _unit;
};

// A label for texts that change often, such as live readouts. QLabel::setText asks every layout up to the
// window to recompute, whatever the new text's size; this setText does so only when the label's size hints
// (and, word-wrapped, its height at its width) really change, and otherwise only repaints. text() is the
// full text. Call it through a SteadyLabel pointer: QLabel::setText through a QLabel pointer still works, at
// the old price.
class SteadyLabel : public QLabel {
    Q_OBJECT
public:
    explicit SteadyLabel(const QString& text = {}, QWidget* parent = nullptr);
    void setText(const QString& text);
    // QLabel::setWordWrap re-lays out even when nothing changes.
    void setWordWrap(bool on);

private:
    // The size of a one-line plain text's box in the current font, kept for the last text measured.
    QSize _box(const QString& text);

    QString _boxText;
    QFont _boxFont;
    QSize _boxSize;
    bool _boxKept = false;
};

class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(const QString& title = {}, const QString& tag = {}, QWidget* parent = nullptr);
    // Sets _(text) as the tag; with a colour the tag is drawn in it, else in its class style.
    void set_tag(const QString& text, const std::optional<theme::TokenColor>& color = std::nullopt);

    QVBoxLayout* body;
    QLabel* title_label = nullptr;  // nullptr when the card has no head row
    SteadyLabel* tag_label = nullptr;
};

// A big live number with a caption.
class Readout : public QFrame {
    Q_OBJECT
public:
    explicit Readout(const QString& caption, const QString& sub = {}, const theme::TokenColor& color = {},
                     bool accent = false, QWidget* parent = nullptr);
    // The value text is shown unchanged; sub is translated; a colour different from the kept one restyles.
    void set(const QString& value, const std::optional<QString>& sub = std::nullopt,
             const std::optional<theme::TokenColor>& color = std::nullopt);
    void set_accent(const theme::TokenColor& color);

    SteadyLabel* caption;
    SteadyLabel* sub;
    SteadyLabel* value;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void bind_value_style();
    theme::TokenColor _color;
};

// Exactly one of several choices. Captions are shown as given (the caller translates); keys are reported.
class ToggleGroup : public QWidget {
    Q_OBJECT
public:
    ToggleGroup(const std::vector<std::pair<QString, QString>>& options, std::optional<int> columns = std::nullopt,
                const std::map<QString, QString>& sub = {}, QWidget* parent = nullptr);
    // Checks the key's button without emitting changed; unknown keys are ignored.
    void select(const QString& key);
    std::optional<QString> selected() const;

    QButtonGroup* group;
    std::vector<std::pair<QString, QPushButton*>> buttons;  // in option order
    QPushButton* button(const QString& key) const;

Q_SIGNALS:
    // Also emitted when the clicked button was already checked.
    void changed(const QString& key);
};

// One control line of the operate screen: name, −, value with its AUTO/manual tag, +.
class ControlRow : public QWidget {
    Q_OBJECT
public:
    ControlRow(const QString& name, const theme::TokenColor& color, std::function<void(double)> on_step,
               double step = 5.0, QWidget* parent = nullptr);
    // Shows the display value unchanged when given, else "—" or the whole percent (halves to even).
    void set(std::optional<double> value, const QString& tag, bool manual,
             const std::optional<QString>& display_value = std::nullopt);

    QLabel* name;
    QPushButton* down;
    QPushButton* up;
    QLabel* recommendation;
    SteadyLabel* value;
    SteadyLabel* tag;
    SteadyLabel* recorded;

private:
    theme::TokenColor _color;
};

} // namespace kt
