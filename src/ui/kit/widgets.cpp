/*
 * Formats times and numbers for display and builds the small controls the screens are assembled
 * from: labels, a value slider, cards, readouts, toggle buttons and stepper rows. Colours reach
 * the widgets through expressions handed to theme::bind_style, so a palette change evaluates them
 * again without rebuilding a widget. Text that changes often goes into SteadyLabel, which asks the
 * parent layout for a new pass when the label's size hints have changed. User input leaves as a
 * signal or callback, while the setters push program state in. The log title helpers at the end
 * recognise stored batch titles and turn them into the current language.
 */
#include "ui/kit/widgets.h"
#include "ui/kit/widgets_impl.h"

#include "core/errors.h"
#include "core/i18n.h"
#include "core/pyformat.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyleOption>
#include <QStyle>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

namespace kt {

namespace {

QString no_value() { return QString::fromUtf16(NO_VALUE); }
const QString MINUS = QString::fromUtf8("−");  // U+2212

// Emptiness is judged by the snapshot, so a default-constructed TokenColor counts as "no colour
// given". The substitute is a live INK and therefore still follows later palette changes.
theme::TokenColor or_ink(const theme::TokenColor& c)
{
    return c.snapshot().isEmpty() ? theme::color("INK") : c;
}

} // namespace

using widgets_impl::button_text;
using widgets_impl::int_text;

// Minutes are not split into hours: 3661 seconds gives 61:01. A missing, infinite or NaN input
// gives the no-value text, as does a number too large to round to an integer.
QString fmt_time(std::optional<double> seconds, bool signed_)
{
    if (!seconds || !std::isfinite(*seconds)) return no_value();
    const double s = *seconds;
    try {
        QString sign;
        if (signed_) {
            // Anything that rounds to zero gets the neutral sign here; otherwise 0.3 would come
            // out as +0:00.
            if (round_to_int(s) == 0) return QString::fromUtf8("±0:00");
            sign = s > 0 ? QStringLiteral("+") : MINUS;
        } else if (s < 0) {
            sign = MINUS;
        }
        // Rounding the whole duration before splitting it carries into the minutes: 59.7 becomes
        // 60 and then 1:00, where rounding the seconds alone would give 0:60.
        const std::int64_t t = round_to_int(std::fabs(s));
        const std::int64_t secs = t % 60;
        return sign + int_text(t / 60) + QLatin1Char(':') + (secs < 10 ? QStringLiteral("0") : QString()) + int_text(secs);
    } catch (const FormatError&) {
        return no_value();  // beyond the integer range: nothing sensible to show
    }
}

// A negative remainder means the time has been overrun and is shown with a plus: -75 gives +1:15,
// 75 gives 1:15. The absolute value keeps fmt_time from adding a minus of its own.
QString fmt_remaining(std::optional<double> seconds)
{
    if (seconds && *seconds < 0) return QStringLiteral("+") + fmt_time(std::fabs(*seconds));
    return fmt_time(seconds);
}

QString fmt_num(std::optional<double> value, int digits, bool signed_)
{
    if (!value || !std::isfinite(*value)) return no_value();
    const double v = *value;
    if (!signed_) return QString::fromStdString(py_fixed(v, digits));
    // The sign is written separately so that negatives carry the typographic minus of the other
    // readings; the absolute value keeps py_fixed from adding a second one. With one digit, 2.5
    // gives +2.5 and zero counts as positive.
    return (v >= 0 ? QStringLiteral("+") : MINUS) + QString::fromStdString(py_fixed(std::fabs(v), digits));
}

namespace {

// A template because QLabel's setText and setWordWrap are not virtual: through a QLabel pointer
// the SteadyLabel versions would be bypassed. The label starts empty so that the plain-text format
// is in force before any text arrives and markup in it is shown literally. The text is translated
// here, so callers pass the source string.
template <class Label>
Label* make_label(const QString& text, const QString& name, bool wrap, QWidget* parent)
{
    auto* l = new Label(QString(), parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(_(text));
    if (!name.isEmpty()) l->setObjectName(name);
    l->setWordWrap(wrap);
    return l;
}

} // namespace

QLabel* label(const QString& text, const QString& name, bool wrap, QWidget* parent)
{
    return make_label<QLabel>(text, name, wrap, parent);
}

SteadyLabel* steady_label(const QString& text, const QString& name, bool wrap, QWidget* parent)
{
    return make_label<SteadyLabel>(text, name, wrap, parent);
}

// ---- SteadyLabel ----

SteadyLabel::SteadyLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    QLabel::setText(text);
}

void SteadyLabel::setText(const QString& t)
{
    if (t == text()) return;
    // A hidden label asks nothing of its parent's layout (Qt's own rule for hidden widgets): hidden for the
    // one call, it keeps QLabel's repaint, its own hint caches and its accessibility notice, and the layouts
    // are asked below only when they have something to recompute. A label hidden for real needs no care, and
    // one not yet polished must not be polished here by its hints, before its style class is set.
    if (isHidden() || !testAttribute(Qt::WA_WState_Polished)) {
        QLabel::setText(t);
        return;
    }
    if (!wordWrap() && textFormat() == Qt::PlainText && !buddy()) {
        // An unwrapped plain label's hints are its text's box plus fixed margins, and QLabel measures that box
        // three times for new hints: one box of each text tells whether they change.
        const QSize before = _box(text());
        // Only the state flag is flipped, not hide(), so no hide or show event is sent and the
        // label stays on screen. It has to be cleared again before updateGeometry, which also
        // skips a hidden widget.
        setAttribute(Qt::WA_WState_Hidden, true);
        QLabel::setText(t);
        setAttribute(Qt::WA_WState_Hidden, false);
        // In a fixed-width font 0:58 to 0:59 keeps the box and costs no layout pass; 9:59 to 10:00
        // widens it and does.
        if (_box(t) != before) updateGeometry();
        return;
    }
    // The old hints have to be read before the text is replaced. A wrapped label also compares its
    // height at the present width, since the text can need another line there while both hints
    // stay the same.
    const QSize hint = sizeHint(), least = minimumSizeHint();
    const bool wraps = wordWrap();
    const int tall = wraps ? heightForWidth(width()) : 0;
    setAttribute(Qt::WA_WState_Hidden, true);
    QLabel::setText(t);
    setAttribute(Qt::WA_WState_Hidden, false);
    if (sizeHint() != hint || minimumSizeHint() != least || (wraps && heightForWidth(width()) != tall)) updateGeometry();
}

// Remembers one measurement. Each change on the plain path ends by measuring the new text, so the
// next change finds its "before" box here and measures only once, unless the font has changed
// meanwhile.
QSize SteadyLabel::_box(const QString& t)
{
    const QFont f = font();
    // _boxKept tells a cache that was never filled from one holding the empty text, which the
    // default members would otherwise match.
    if (_boxKept && t == _boxText && f == _boxFont) return _boxSize;
    // As QLabel measures it: centring left out, and the width does not matter to a line that never wraps.
    const int flags = int(alignment()) & ~int(Qt::AlignVCenter | Qt::AlignHCenter);
    _boxSize = fontMetrics().boundingRect(0, 0, 2000, 2000, flags, t).size();
    _boxText = t;
    _boxFont = f;
    _boxKept = true;
    return _boxSize;
}

// QLabel recomputes its layout even when the value is the same, so a repeated call is dropped
// here.
void SteadyLabel::setWordWrap(bool on)
{
    if (on != wordWrap()) QLabel::setWordWrap(on);
}

// The colour is turned into text during this call. To follow the palette, call it inside a
// bind_style expression, as the widgets below do; a string kept from an earlier call keeps the old
// colour.
QString mono(int size, const theme::TokenColor& color, int weight)
{
    return QStringLiteral("font-family: \"") + theme::Fonts::mono() + QStringLiteral("\"; font-size: ") + int_text(size)
           + QStringLiteral("px; font-weight: ") + int_text(weight) + QStringLiteral("; color: ") + or_ink(color).text()
           + QStringLiteral(";");
}

// Qt tooltips guess whether a text is markup. One that would be taken for it is escaped and
// wrapped in a paragraph, so its characters appear literally; pre-wrap keeps the line breaks and
// runs of spaces that rich text would collapse.
QString plain_tooltip(const QString& text)
{
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

// ---- ValueSlider ----

SingleStepSlider::SingleStepSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent)
{
    // Focus by click or Tab only: a wheel passing over the slider must not take it.
    setFocusPolicy(Qt::StrongFocus);
}

void SingleStepSlider::wheelEvent(QWheelEvent* event)
{
    // Unless the operator holds it by a click the wheel belongs to the page: a column scrolled past the slider
    // must not move it.
    if (!wheel_is_claimed(this)) {
        // An ignored event travels on to the parent, which is how the surrounding page gets to
        // scroll.
        event->ignore();
        return;
    }
    // Only the direction counts: deltas of 120 and 240 both move one step. The horizontal delta
    // stands in when the vertical one is zero, as with a sideways wheel.
    int delta = event->angleDelta().y();
    if (delta == 0) delta = event->angleDelta().x();
    if (delta > 0)
        triggerAction(QAbstractSlider::SliderSingleStepAdd);
    else if (delta < 0)
        triggerAction(QAbstractSlider::SliderSingleStepSub);
    // Accepted even without a step, so a slider that holds the wheel does not scroll the page as
    // well.
    event->accept();
}

void SingleStepSlider::mousePressEvent(QMouseEvent* event)
{
    // Makes the claim that wheelEvent checks, before the base class starts its normal press and
    // drag handling.
    claim_wheel(this);
    QSlider::mousePressEvent(event);
}

ValueSlider::ValueSlider(const QString& title, double minimum, double maximum, double value, int decimals,
                         bool compact, QWidget* parent)
    : QWidget(parent), _decimals(decimals), _scale(std::pow(10.0, decimals)),
      _unit(decimals > 0 ? QStringLiteral("%") : QString::fromUtf8("°C"))
{
    setMinimumWidth(100);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(2);
    title_label = label(title, QStringLiteral("faint"));
    value_label = new QLabel;
    value_label->setTextFormat(Qt::PlainText);
    const int size = compact ? 14 : 18;
    const theme::TokenColor ink = theme::color("INK");
    theme::bind_style(value_label, [size, ink] { return mono(size, ink); });
    slider = new SingleStepSlider(Qt::Horizontal);
    // The slider counts in integers, so positions are values times ten to the power of decimals:
    // with one decimal, 0 to 100 becomes 0 to 1000. Rounding matters because 0.29 * 100 is
    // slightly below 29 in floating point and a plain cast would give 28.
    slider->setRange(int(round_to_int(minimum * _scale)), int(round_to_int(maximum * _scale)));
    slider->setSingleStep(1);
    // Counted in positions, not units: with one decimal a page moves 1.0, with none it moves 5.
    slider->setPageStep(decimals > 0 ? 10 : 5);
    slider->setMinimumHeight(26);
    slider->setAccessibleName(_(title));
    setAccessibleName(_(title));
    const theme::TokenColor line = theme::color("LINE"), ember = theme::color("EMBER");
    theme::bind_style(slider, [line, ember, ink] {
        return QStringLiteral("QSlider::groove:horizontal { height: 6px; background: ") + line.text()
               + QStringLiteral("; border-radius: 3px; }\nQSlider::sub-page:horizontal { background: ") + ember.text()
               + QStringLiteral("; border-radius: 3px; }\nQSlider::handle:horizontal { width: 22px; height: 22px; "
                                "margin: -8px 0; border-radius: 11px; background: ")
               + ink.text() + QStringLiteral("; border: 2px solid ") + ember.text() + QStringLiteral("; }");
    });
    hint_label = label(QString(), QStringLiteral("faint"));
    layout->addWidget(title_label);
    layout->addWidget(value_label);
    layout->addWidget(slider);
    layout->addWidget(hint_label);
    // The compact form hides these labels but keeps them in place, so setAutomaticHint can write
    // to hint_label in either form.
    if (compact) {
        title_label->hide();
        hint_label->hide();
    }
    connect(slider, &QSlider::valueChanged, this, &ValueSlider::on_slider);
    setValue(value);
    // Needed although on_slider writes the same text: QSlider signals only a changed position, so
    // a start value equal to the position left by setRange would leave the label empty.
    value_label->setText(value_text(this->value()));
}

QString ValueSlider::value_text(double v) const
{
    return QString::fromStdString(py_fixed(v, _decimals)) + QLatin1Char(' ') + _unit;
}

// Drags, wheel steps and setValue all end here, which keeps label and signal in step with the
// slider. With one decimal, position 655 is shown and emitted as 65.5.
void ValueSlider::on_slider(int position)
{
    const double v = position / _scale;
    value_label->setText(value_text(v));
    Q_EMIT valueChanged(v);
}

double ValueSlider::value() const { return slider->value() / _scale; }

void ValueSlider::setValue(double v)
{
    // NaN would pass through std::clamp and infinities would jump to an end of the range; both are
    // dropped and the old value stays.
    if (!std::isfinite(v)) return;
    // Clamp before converting so a huge value cannot overflow the slider's int.
    const double scaled = std::clamp(v * _scale, double(slider->minimum()), double(slider->maximum()));
    slider->setValue(int(round_to_int(scaled)));
}

// Only this widget's signals are blocked, not the slider's: on_slider still runs and refreshes the
// label, but valueChanged does not reach listeners, who could take it for an operator's change.
// The previous blocking state is restored, so a caller's own block survives.
void ValueSlider::setAutomaticValue(double v)
{
    const bool was = blockSignals(true);
    setValue(v);
    blockSignals(was);
}

void ValueSlider::setAutomaticHint(double v)
{
    hint_label->setText(_("자동값 {value}", {{"value", value_text(v)}}));
}

// ---- Card ----

Card::Card(const QString& title, const QString& tag, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("card"));
    body = new QVBoxLayout(this);
    body->setContentsMargins(14, 12, 14, 12);
    body->setSpacing(8);
    // A card with neither title nor tag gets no header row at all; set_tag checks for that case.
    if (!title.isEmpty() || !tag.isEmpty()) {
        auto* head = new QHBoxLayout;
        head->setSpacing(8);
        title_label = label(title, QStringLiteral("title"));
        tag_label = steady_label(tag, QStringLiteral("tag"));
        head->addWidget(title_label);
        head->addStretch(1);
        head->addWidget(tag_label);
        body->addLayout(head);
    }
}

void Card::set_tag(const QString& text, const std::optional<theme::TokenColor>& color)
{
    if (!tag_label) return;
    tag_label->setText(_(text));
    // Rebinding on every call also clears: without a colour the expression yields an empty sheet,
    // and the colour of an earlier call gives way to the application's style.
    theme::bind_style(tag_label, [color] {
        return color ? QStringLiteral("color: ") + color->text() + QStringLiteral(";") : QString();
    });
}

// ---- Readout ----

Readout::Readout(const QString& caption_text, const QString& sub_text, const theme::TokenColor& color, bool accent,
                 QWidget* parent)
    : QFrame(parent), _color(or_ink(color))
{
    setObjectName(QStringLiteral("card"));
    const theme::TokenColor ember = theme::color("EMBER");
    if (accent) {
        theme::bind_style(this, [ember] {
            return QStringLiteral("QFrame#card { background: ") + theme::rgba(ember, 0.1)
                   + QStringLiteral("; border: 1px solid ") + ember.text() + QStringLiteral("; }");
        });
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(0);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);   // a caption never runs into its sub line
    caption = steady_label(caption_text, QStringLiteral("tag"));
    if (accent) theme::bind_style(caption, [ember] { return QStringLiteral("color: ") + ember.text() + QStringLiteral(";"); });
    sub = steady_label(sub_text, QStringLiteral("faint"));
    head->addWidget(caption);
    head->addStretch(1);
    head->addWidget(sub);
    layout->addLayout(head);
    value = new SteadyLabel(no_value());
    value->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(value);
    bind_value_style();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The card paints its own background (paintEvent).
    setAttribute(Qt::WA_NoSystemBackground);
}

void Readout::paintEvent(QPaintEvent* event)
{
    // The style sheet fills the card's rounded outline and strokes its border on every paint, a path as large
    // as the card however small the region; a changed value repaints only the flat middle, where the same
    // pixels are the background brush alone.
    // Without a style sheet there is no background to paint, as Qt would paint none.
    const int corner = theme::CARD_RADIUS_PX + 1, edge = 2;
    const QRect r = rect();
    // Two overlapping rectangles form a cross that leaves out the border strip and the four corner
    // squares. With a corner of 13 and an edge of 2, a 200 by 80 card gives 174 by 76 and 196 by
    // 54.
    const QRegion middle = QRegion(r.adjusted(corner, edge, -corner, -edge)) + QRegion(r.adjusted(edge, corner, -edge, -corner));
    if (testAttribute(Qt::WA_StyledBackground)) {
        QPainter p(this);
        // A single dirty pixel outside the cross sends the whole paint down the full path. In the
        // short path the bounding rectangle is enough, because Qt clips the painter to the event's
        // region.
        if ((event->region() - middle).isEmpty()) {
            p.fillRect(event->rect(), palette().brush(QPalette::Window));
        } else {
            QStyleOption opt;
            opt.initFrom(this);
            style()->drawPrimitive(QStyle::PE_Widget, &opt, &p, this);
        }
    }
    QFrame::paintEvent(event);
}

void Readout::bind_value_style()
{
    const theme::TokenColor c = _color;
    theme::bind_style(value, [c] { return mono(44, c); });
}

// The value is shown as given, while the sub line is translated. Leaving out the sub text or the
// colour keeps what is there.
void Readout::set(const QString& value_text, const std::optional<QString>& sub_text,
                  const std::optional<theme::TokenColor>& color)
{
    value->setText(value_text);
    if (sub_text) sub->setText(_(*sub_text));
    // Compares snapshots, so a repeated colour costs no rebinding. After a palette change a
    // freshly read token usually differs from the stored one and is bound once more.
    if (color && !(*color == _color)) {
        _color = *color;
        bind_value_style();
    }
}

// Works on a readout built without an accent too, since each bind_style replaces the earlier
// binding of its widget. The value text is passed back unchanged, so only its colour can change.
void Readout::set_accent(const theme::TokenColor& color)
{
    set(value->text(), std::nullopt, color);
    theme::bind_style(caption, [color] { return QStringLiteral("color: ") + color.text() + QStringLiteral(";"); });
    theme::bind_style(this, [color] {
        return QStringLiteral("QFrame#card { background: ") + theme::rgba(color, 0.1)
               + QStringLiteral("; border: 1px solid ") + color.text() + QStringLiteral("; }");
    });
}

// ---- ToggleGroup ----

ToggleGroup::ToggleGroup(const std::vector<std::pair<QString, QString>>& options, std::optional<int> columns,
                         const std::map<QString, QString>& sub, QWidget* parent)
    : QWidget(parent)
{
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);
    group = new QButtonGroup(this);
    group->setExclusive(true);
    // At least one column, because the loop divides by this number. Without a column count the
    // options share one row; five options in three columns put index 4 at row 1, column 1.
    const int cols = std::max(1, columns.value_or(int(options.size())));
    for (int i = 0; i < int(options.size()); ++i) {
        const auto& [key, caption] = options[size_t(i)];
        QString text = caption;
        if (const auto it = sub.find(key); it != sub.end()) text += QLatin1Char('\n') + it->second;
        auto* b = new QPushButton(button_text(text));
        b->setCheckable(true);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(b);
        buttons.emplace_back(key, b);
        grid->addWidget(b, i / cols, i % cols);
        // An own copy for the lambda: key refers into the caller's list, which may be gone when
        // the button is clicked.
        const QString k = key;
        // Listens to clicked, not toggled, so select() changes the buttons without emitting
        // changed. A click on the option that is already chosen does emit it again.
        connect(b, &QPushButton::clicked, this, [this, k] { Q_EMIT changed(k); });
    }
}

QPushButton* ToggleGroup::button(const QString& key) const
{
    for (const auto& [k, b] : buttons)
        if (k == key) return b;
    return nullptr;
}

// An unknown key leaves the selection alone. The exclusive group unchecks the previous button.
void ToggleGroup::select(const QString& key)
{
    if (QPushButton* b = button(key); b && !b->isChecked()) b->setChecked(true);
}

// Empty until something is clicked or selected, as the constructor checks no button.
std::optional<QString> ToggleGroup::selected() const
{
    for (const auto& [k, b] : buttons)
        if (b->isChecked()) return k;
    return std::nullopt;
}

// ---- ControlRow ----

ControlRow::ControlRow(const QString& name_text, const theme::TokenColor& color, std::function<void(double)> on_step,
                       double step, QWidget* parent)
    : QWidget(parent), _color(or_ink(color))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    name = label(name_text, QStringLiteral("soft"));
    // Applies the application's style sheet now; otherwise the width below would be measured in
    // the font the label had before styling.
    name->ensurePolished();
    // Every row reserves the width of this one caption in the current language, so the buttons of
    // stacked rows line up as long as no name is wider.
    name->setMinimumWidth(name->fontMetrics().horizontalAdvance(_("드럼 속도")) + 4);

    const FmtArgs args{{"name", _(name_text)}, {"step", step}};
    down = new QPushButton(MINUS);
    down->setObjectName(QStringLiteral("step"));
    down->setAccessibleName(_("{name} {step:g}% 낮추기", args));
    up = new QPushButton(QStringLiteral("+"));
    up->setObjectName(QStringLiteral("step"));
    up->setAccessibleName(_("{name} {step:g}% 높이기", args));

    auto* centre = new QVBoxLayout;
    centre->setSpacing(0);
    recommendation = label("권장", QStringLiteral("soft"));
    recommendation->hide();
    value = new SteadyLabel(no_value());
    const theme::TokenColor c = _color;
    theme::bind_style(value, [c] { return mono(24, c); });
    tag = new SteadyLabel(QStringLiteral("AUTO"));
    const theme::TokenColor ok = theme::color("OK");
    theme::bind_style(tag, [ok] { return mono(10, ok, 500); });
    recorded = steady_label(QString(), QStringLiteral("faint"));
    const theme::TokenColor soft = theme::color("INK_SOFT");
    theme::bind_style(recorded, [soft] { return mono(11, soft, 500); });
    recorded->hide();
    for (QLabel* l : std::initializer_list<QLabel*>{recommendation, value, tag, recorded}) {
        l->setAlignment(Qt::AlignCenter);
        centre->addWidget(l, 0, Qt::AlignHCenter);
    }

    row->addWidget(name);
    row->addWidget(down);
    row->addLayout(centre, 1);
    row->addWidget(up);
    // The buttons only report the signed step and leave the displayed value alone; the row shows a
    // new number once set() is called. An empty callback makes them do nothing.
    connect(down, &QPushButton::clicked, this, [on_step, step] { if (on_step) on_step(-step); });
    connect(up, &QPushButton::clicked, this, [on_step, step] { if (on_step) on_step(step); });
}

// A display_value wins over the number and is shown untouched. Otherwise 62.4 is shown as 62%, and
// a missing or non-finite number as the no-value text.
void ControlRow::set(std::optional<double> v, const QString& tag_text, bool manual,
                     const std::optional<QString>& display_value)
{
    if (display_value)
        value->setText(*display_value);
    else if (!v || !std::isfinite(*v))
        value->setText(no_value());
    else
        value->setText(int_text(round_to_int(*v)) + QLatin1Char('%'));
    tag->setText(_(tag_text));
    const theme::TokenColor c = theme::color(manual ? "EMBER" : "OK");
    theme::bind_style(tag, [c] { return mono(10, c, 500); });
}

// Only a title that consists entirely of the batch pattern is rebuilt in the current language:
// "Batch 2/5" reads "배치 2/5" in a Korean window. Any other title is returned as stored.
QString log_title_text(const QString& title)
{
    // Stored in the language of the window that roasted it (older logs always in Korean).
    static const QRegularExpression queued(QStringLiteral("^(?:배치|Batch) (\\d+)/(\\d+)$"));
    const QRegularExpressionMatch m = queued.match(title);
    if (!m.hasMatch()) return title;
    return _("배치 {i}/{n}", {{"i", std::int64_t(m.captured(1).toLongLong())}, {"n", std::int64_t(m.captured(2).toLongLong())}});
}

// Gives the part of a title worth showing next to the coffee's name, or nothing when the title is
// empty or just repeats it. For the coffee "Kenya AA", the title "Kenya AA dark" leaves "dark".
std::optional<QString> log_title_beside_coffee(const QString& title, const QString& coffee)
{
    const QString t = title.trimmed(), c = coffee.trimmed();
    if (t.isEmpty() || t == c) return std::nullopt;
    // The character after the name must be a space, so "Kenyan" is not cut for the coffee "Kenya".
    // Reading it is within bounds because the title starts with the name and equality was ruled
    // out above.
    if (c.isEmpty() || !t.startsWith(c) || !t.at(c.size()).isSpace()) return log_title_text(t);
    static const QRegularExpression position(QStringLiteral("^\\d+/\\d+$"));
    const QString rest = t.mid(c.size()).trimmed();
    // A bare position such as 2/5 gets the Korean prefix only to match the pattern in
    // log_title_text, which then puts it into the current language.
    return position.match(rest).hasMatch() ? log_title_text(QStringLiteral("배치 ") + rest) : rest;
}

} // namespace kt
