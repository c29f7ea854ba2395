#pragma once
// The building blocks of every screen: formatters for times and numbers, label and monospace-style helpers,
// and the value slider, card, readout, toggle group, control row, event button and alert band.
// Colours are live theme tokens and styles are theme bindings, so everything follows a palette change.
// Texts handed in are Korean source texts (translated here where noted) and are always shown as plain text.
// Main thread only.

#include "ui/kit/input_rules.h"
#include "ui/kit/theme.h"

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QSlider>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class QButtonGroup;
class QStackedWidget;
class QTextDocument;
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

// A big roast-event button: the event's name over one line of time, temperature or hint. Squeezed below its
// caption's width, the name stays whole and the hint line gives way with a "…"; the tooltip always holds both.
class EventButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(bool elided READ elided)   // for the test driver, which links no library of the program
public:
    explicit EventButton(const QString& title, QWidget* parent = nullptr);
    // state: "idle", "next", "done" or "locked".
    void set_state(const QString& sub, const QString& state);
    void set_compact(bool compact);
    bool compact() const { return _compact; }
    const QString& state() const { return _state; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Whether the name or the hint line is cut at the present width, and the caption as it is painted.
    bool elided() const;
    QString shown_text() const;

    QString title;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStyleOptionButton _option() const;
    // The hint in smaller type than the name, on one line or, where that is too narrow, two broken at " · ".
    QFont _sub_font() const;
    QStringList _sub_lines(int width) const;
    int _content_width() const;
    int _frame_width() const;

    QString _sub;
    QString _state;
    bool _compact = false;
};

// Keeps its full text (tooltip, accessibility) but paints one elided line.
class AlertText : public QLabel {
    Q_OBJECT
public:
    explicit AlertText(QWidget* parent = nullptr);
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A one-line label, rich text allowed, that gives way in a crowded row: where it is narrower than its text it
// paints what fits followed by "…". text() stays whole; the owner puts the whole text in the tooltip.
class ElidedLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(bool elided READ elided)   // for the test driver, which links no library of the program
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text without markup, whole.
    QString plain_text() const;
    // Whether the label is narrower than its text, and the text as it is painted then (plain, ending in "…").
    bool elided() const;
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<QTextDocument> document() const;
    std::unique_ptr<QTextDocument> fitted(int width) const;
};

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

// The horizontal notice band at the top of a screen. Hidden until the first show_message or show_safety.
class AlertBand : public QFrame {
    Q_OBJECT
public:
    explicit AlertBand(QWidget* parent = nullptr);

    void setToolTip(const QString& text);
    // kind: "ok", "warn", "error"; anything else looks like "info". An empty action hides the button.
    void show_message(const QString& tag, const QString& text, const QString& sub = {},
                      const QString& kind = QStringLiteral("info"), const QString& action = {});

    // One alert as the band reads it: the safety monitor's key and its Korean source text.
    struct Alert {
        QString key;
        QString text;
    };
    void show_safety(const std::vector<Alert>& alerts, const QStringList& context = {},
                     const std::optional<QString>& action = std::nullopt,
                     const std::optional<QString>& title = std::nullopt);
    // The same for any alert record with `key` and `text` members (QString or UTF-8 std::string).
    template <class Range>
        requires(!std::is_same_v<std::decay_t<Range>, std::vector<Alert>>)
    void show_safety(const Range& alerts, const QStringList& context = {},
                     const std::optional<QString>& action = std::nullopt,
                     const std::optional<QString>& title = std::nullopt)
    {
        std::vector<Alert> plain;
        for (const auto& a : alerts) plain.push_back({to_text(a.key), to_text(a.text)});
        show_safety(plain, context, action, title);
    }

    QLabel* tag;
    AlertText* text;
    QLabel* sub;
    QPushButton* action;

private:
    static QString to_text(const QString& s) { return s; }
    static QString to_text(const std::string& s) { return QString::fromStdString(s); }
};

} // namespace kt
