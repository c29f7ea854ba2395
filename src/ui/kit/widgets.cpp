#include "ui/kit/widgets.h"

#include "core/errors.h"
#include "core/i18n.h"
#include "core/pyformat.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStyleOption>
#include <QStyle>
#include <QStylePainter>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>
#include <cmath>

namespace kt {

namespace {

QString no_value() { return QString::fromUtf16(NO_VALUE); }
const QString MINUS = QString::fromUtf8("−");  // U+2212
const QString WIDGETS_SEP = QString::fromUtf8(" · ");

QString int_text(std::int64_t v) { return QString::fromStdString(std::to_string(v)); }

theme::TokenColor or_ink(const theme::TokenColor& c)
{
    return c.snapshot().isEmpty() ? theme::color("INK") : c;
}

// Buttons read "&" as a mnemonic marker; captions from outside must show it as typed.
QString button_text(const QString& s)
{
    QString out = s;
    return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

QString fmt_time(std::optional<double> seconds, bool signed_)
{
    if (!seconds || !std::isfinite(*seconds)) return no_value();
    const double s = *seconds;
    try {
        QString sign;
        if (signed_) {
            if (round_to_int(s) == 0) return QString::fromUtf8("±0:00");
            sign = s > 0 ? QStringLiteral("+") : MINUS;
        } else if (s < 0) {
            sign = MINUS;
        }
        const std::int64_t t = round_to_int(std::fabs(s));
        const std::int64_t secs = t % 60;
        return sign + int_text(t / 60) + QLatin1Char(':') + (secs < 10 ? QStringLiteral("0") : QString()) + int_text(secs);
    } catch (const FormatError&) {
        return no_value();  // beyond the integer range: nothing sensible to show
    }
}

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
    return (v >= 0 ? QStringLiteral("+") : MINUS) + QString::fromStdString(py_fixed(std::fabs(v), digits));
}

namespace {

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
        setAttribute(Qt::WA_WState_Hidden, true);
        QLabel::setText(t);
        setAttribute(Qt::WA_WState_Hidden, false);
        if (_box(t) != before) updateGeometry();
        return;
    }
    const QSize hint = sizeHint(), least = minimumSizeHint();
    const bool wraps = wordWrap();
    const int tall = wraps ? heightForWidth(width()) : 0;
    setAttribute(Qt::WA_WState_Hidden, true);
    QLabel::setText(t);
    setAttribute(Qt::WA_WState_Hidden, false);
    if (sizeHint() != hint || minimumSizeHint() != least || (wraps && heightForWidth(width()) != tall)) updateGeometry();
}

QSize SteadyLabel::_box(const QString& t)
{
    const QFont f = font();
    if (_boxKept && t == _boxText && f == _boxFont) return _boxSize;
    // As QLabel measures it: centring left out, and the width does not matter to a line that never wraps.
    const int flags = int(alignment()) & ~int(Qt::AlignVCenter | Qt::AlignHCenter);
    _boxSize = fontMetrics().boundingRect(0, 0, 2000, 2000, flags, t).size();
    _boxText = t;
    _boxFont = f;
    _boxKept = true;
    return _boxSize;
}

void SteadyLabel::setWordWrap(bool on)
{
    if (on != wordWrap()) QLabel::setWordWrap(on);
}

QString mono(int size, const theme::TokenColor& color, int weight)
{
    return QStringLiteral("font-family: \"") + theme::Fonts::mono() + QStringLiteral("\"; font-size: ") + int_text(size)
           + QStringLiteral("px; font-weight: ") + int_text(weight) + QStringLiteral("; color: ") + or_ink(color).text()
           + QStringLiteral(";");
}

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
        event->ignore();
        return;
    }
    int delta = event->angleDelta().y();
    if (delta == 0) delta = event->angleDelta().x();
    if (delta > 0)
        triggerAction(QAbstractSlider::SliderSingleStepAdd);
    else if (delta < 0)
        triggerAction(QAbstractSlider::SliderSingleStepSub);
    event->accept();
}

void SingleStepSlider::mousePressEvent(QMouseEvent* event)
{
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
    slider->setRange(int(round_to_int(minimum * _scale)), int(round_to_int(maximum * _scale)));
    slider->setSingleStep(1);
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
    if (compact) {
        title_label->hide();
        hint_label->hide();
    }
    connect(slider, &QSlider::valueChanged, this, &ValueSlider::on_slider);
    setValue(value);
    value_label->setText(value_text(this->value()));
}

QString ValueSlider::value_text(double v) const
{
    return QString::fromStdString(py_fixed(v, _decimals)) + QLatin1Char(' ') + _unit;
}

void ValueSlider::on_slider(int position)
{
    const double v = position / _scale;
    value_label->setText(value_text(v));
    Q_EMIT valueChanged(v);
}

double ValueSlider::value() const { return slider->value() / _scale; }

void ValueSlider::setValue(double v)
{
    if (!std::isfinite(v)) return;
    // Clamp before converting so a huge value cannot overflow the slider's int.
    const double scaled = std::clamp(v * _scale, double(slider->minimum()), double(slider->maximum()));
    slider->setValue(int(round_to_int(scaled)));
}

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
    const QRegion middle = QRegion(r.adjusted(corner, edge, -corner, -edge)) + QRegion(r.adjusted(edge, corner, -edge, -corner));
    if (testAttribute(Qt::WA_StyledBackground)) {
        QPainter p(this);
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

void Readout::set(const QString& value_text, const std::optional<QString>& sub_text,
                  const std::optional<theme::TokenColor>& color)
{
    value->setText(value_text);
    if (sub_text) sub->setText(_(*sub_text));
    if (color && !(*color == _color)) {
        _color = *color;
        bind_value_style();
    }
}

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
        const QString k = key;
        connect(b, &QPushButton::clicked, this, [this, k] { Q_EMIT changed(k); });
    }
}

QPushButton* ToggleGroup::button(const QString& key) const
{
    for (const auto& [k, b] : buttons)
        if (k == key) return b;
    return nullptr;
}

void ToggleGroup::select(const QString& key)
{
    if (QPushButton* b = button(key); b && !b->isChecked()) b->setChecked(true);
}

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
    name->ensurePolished();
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
    connect(down, &QPushButton::clicked, this, [on_step, step] { if (on_step) on_step(-step); });
    connect(up, &QPushButton::clicked, this, [on_step, step] { if (on_step) on_step(step); });
}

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

// ---- EventButton ----

EventButton::EventButton(const QString& title_text, QWidget* parent) : QPushButton(parent)
{
    QStringList lines = title_text.split(QLatin1Char('\n'));
    for (QString& line : lines) line = _(line);
    title = lines.join(QLatin1Char('\n'));
    setMinimumHeight(72);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    set_state(QStringLiteral("누르기"), QStringLiteral("idle"));
}

void EventButton::set_state(const QString& sub, const QString& state)
{
    _sub = sub;
    _state = state;
    const QString caption = title + QLatin1Char('\n') + _(sub);
    setText(button_text(caption));
    setToolTip(plain_tooltip(caption));
    const char* subColor = state == QLatin1String("next")   ? "EMBER"
                           : state == QLatin1String("done") ? "OK"
                                                            : "INK_FAINT";
    setProperty("subColor", theme::color(subColor).text());
    theme::bind_style(this, [this] {
        QString border, background;
        if (_state == QLatin1String("next")) {
            border = theme::color("EMBER");
            background = theme::rgba(theme::color("EMBER"), 0.16);
        } else if (_state == QLatin1String("done")) {
            border = theme::color("OK_BORDER");
            background = theme::rgba(theme::color("OK"), 0.08);
        } else {
            border = theme::color("LINE_STRONG");
            background = QStringLiteral("transparent");
        }
        const QString pad = _compact ? QStringLiteral("6px") : QStringLiteral("14px");
        const QString font = _compact ? QStringLiteral("16px") : QStringLiteral("18px");
        return QStringLiteral("QPushButton { border: 2px solid ") + border + QStringLiteral("; border-radius: 12px; background: ")
               + background + QStringLiteral("; text-align: left; padding: 8px ") + pad + QStringLiteral("; font-size: ") + font
               + QStringLiteral("; font-weight: 700; }\nQPushButton:disabled { color: ") + theme::color("INK_DISABLED").text()
               + QStringLiteral("; }");
    });
}

void EventButton::set_compact(bool compact)
{
    if (compact == _compact) return;
    _compact = compact;
    set_state(_sub, _state);
}

QStyleOptionButton EventButton::_option() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    return option;
}

int EventButton::_content_width() const
{
    const QStyleOptionButton option = _option();
    return style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
}

QFont EventButton::_sub_font() const
{
    QFont f = font();
    f.setPixelSize(_compact ? 12 : 13);
    f.setWeight(QFont::DemiBold);
    return f;
}

QStringList EventButton::_sub_lines(int width) const
{
    const QString sub = _(_sub);
    const QFontMetrics fm(_sub_font());
    if (fm.horizontalAdvance(sub) <= width) return {sub};
    // The first line takes as many parts as fit, the second the rest; only what still does not fit is elided.
    const QString dot = QStringLiteral(" · ");
    const QStringList parts = sub.split(dot);
    QString first = parts.front();
    qsizetype i = 1;
    while (i < parts.size() && fm.horizontalAdvance(first + dot + parts[i]) <= width) first += dot + parts[i++];
    QStringList lines{first};
    if (i < parts.size()) lines << parts.mid(i).join(dot);
    for (QString& line : lines) line = fm.elidedText(line, Qt::ElideRight, width);
    return lines;
}

namespace {
// A name's painted width: the painter elides on fractional widths, which a rounded width can fall short of.
int name_width(const QFont& font, const QString& line) { return int(std::ceil(QFontMetricsF(font).horizontalAdvance(line))); }
} // namespace

QSize EventButton::sizeHint() const
{
    ensurePolished();
    const QFontMetrics name(font()), hint(_sub_font());
    const QStringList names = title.split(QLatin1Char('\n'));
    int width = hint.horizontalAdvance(_(_sub));
    for (const QString& line : names) width = std::max(width, name_width(font(), line));
    // Room for two hint lines always, so that a button does not change its height when its hint wraps.
    const int height = int(names.size()) * name.height() + 2 * hint.height();
    const QStyleOptionButton option = _option();
    const QSize size = style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(width, height), this);
    return {std::max(size.width(), width + _frame_width()), size.height()};
}

int EventButton::_frame_width() const
{
    // The style sheet's border and padding as painting takes them off: the style's size from contents leaves
    // some of them out, and a name given that size was painted shortened.
    return width() - _content_width();
}

QSize EventButton::minimumSizeHint() const
{
    ensurePolished();
    const QSize hint = sizeHint();
    const QFontMetrics fm = fontMetrics();
    int name = fm.horizontalAdvance(QStringLiteral("…"));
    for (const QString& line : title.split(QLatin1Char('\n'))) name = std::max(name, name_width(font(), line));
    const QStyleOptionButton option = _option();
    const int width = style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(name, fm.height()), this).width();
    return {std::min(std::max(width, name + _frame_width()), hint.width()), hint.height()};
}

bool EventButton::elided() const
{
    const int room = _content_width();
    for (const QString& line : title.split(QLatin1Char('\n')))
        if (name_width(font(), line) > room) return true;
    QString shown = _sub_lines(room).join(QStringLiteral(" · "));
    return shown != _(_sub);
}

QString EventButton::shown_text() const
{
    const int room = _content_width();
    QStringList names = title.split(QLatin1Char('\n'));
    for (QString& line : names) line = fontMetrics().elidedText(line, Qt::ElideRight, room);
    return names.join(QLatin1Char('\n')) + QLatin1Char('\n') + _sub_lines(room).join(QLatin1Char('\n'));
}

void EventButton::paintEvent(QPaintEvent*)
{
    // The frame as the style sheet draws it, then the name and the hint in their own sizes.
    QStylePainter painter(this);
    QStyleOptionButton option = _option();
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
    const QRect r = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    const QFont hintFont = _sub_font();
    const QFontMetrics name(font()), hint(hintFont);
    const QStringList names = title.split(QLatin1Char('\n'));
    const QStringList hints = _sub_lines(r.width());
    int y = r.top() + (r.height() - int(names.size()) * name.height() - int(hints.size()) * hint.height()) / 2;
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    const int flags = int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine);
    for (const QString& line : names) {
        painter.drawText(QRect(r.left(), y, r.width(), name.height()), flags, name.elidedText(line, Qt::ElideRight, r.width()));
        y += name.height();
    }
    painter.setFont(hintFont);
    for (const QString& line : hints) {
        painter.drawText(QRect(r.left(), y, r.width(), hint.height()), flags, line);
        y += hint.height();
    }
}

// ---- AlertText ----

AlertText::AlertText(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void AlertText::setText(const QString& t)
{
    QLabel::setText(t);
    setToolTip(plain_tooltip(t));
}

QSize AlertText::sizeHint() const { return {QLabel::sizeHint().width(), fontMetrics().height()}; }
QSize AlertText::minimumSizeHint() const { return {0, fontMetrics().height()}; }
int AlertText::heightForWidth(int) const { return fontMetrics().height(); }

void AlertText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect rect = contentsRect();
    QString line = text();
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString elided = fontMetrics().elidedText(line, Qt::ElideRight, rect.width());
    style()->drawItemText(&painter, rect, int(Qt::AlignLeft | Qt::AlignVCenter), palette(), isEnabled(), elided,
                          foregroundRole());
}

// ---- ElidedLabel ----

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {}

QSize ElidedLabel::minimumSizeHint() const
{
    return {fontMetrics().horizontalAdvance(QChar(0x2026)), QLabel::minimumSizeHint().height()};
}

std::unique_ptr<QTextDocument> ElidedLabel::document() const
{
    auto doc = std::make_unique<QTextDocument>();
    doc->setDefaultFont(font());
    doc->setDocumentMargin(0);
    const bool rich = textFormat() == Qt::RichText || (textFormat() == Qt::AutoText && Qt::mightBeRichText(text()));
    if (rich) doc->setHtml(text());
    else doc->setPlainText(text());
    return doc;
}

QString ElidedLabel::plain_text() const { return document()->toPlainText(); }

bool ElidedLabel::elided() const
{
    // Wrapped, it shows its whole text as long as it gets the height its lines need.
    if (wordWrap()) return heightForWidth(width()) > height();
    return sizeHint().width() > width();
}

std::unique_ptr<QTextDocument> ElidedLabel::fitted(int width) const
{
    const std::unique_ptr<QTextDocument> whole = document();
    const QString plain = whole->toPlainText();
    // The longest head of the text that fits with the ellipsis; the ellipsis takes the format of the last
    // character kept, so a coloured mark keeps its colour.
    auto cut = [&](int keep) {
        std::unique_ptr<QTextDocument> doc(whole->clone());
        QTextCursor c(doc.get());
        while (keep > 0 && plain.at(keep - 1).isSpace()) --keep;
        c.setPosition(keep);
        c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        c.removeSelectedText();
        c.insertText(QString(QChar(0x2026)));
        return doc;
    };
    int lo = 0;
    int hi = int(plain.size()) - 1;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (cut(mid)->idealWidth() <= width) lo = mid;
        else hi = mid - 1;
    }
    return cut(lo);
}

QString ElidedLabel::shown_text() const
{
    return elided() ? fitted(contentsRect().width())->toPlainText() : plain_text();
}

void ElidedLabel::paintEvent(QPaintEvent* event)
{
    if (!elided()) {
        QLabel::paintEvent(event);
        return;
    }
    const QRect rect = contentsRect();
    const std::unique_ptr<QTextDocument> doc = fitted(rect.width());
    QPainter painter(this);
    painter.translate(rect.left(), rect.top() + (rect.height() - int(doc->size().height())) / 2);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                                             foregroundRole()));
    context.clip = QRectF(0, 0, rect.width(), rect.height());
    doc->documentLayout()->draw(&painter, context);
}

// ---- AlertBand ----

AlertBand::AlertBand(QWidget* parent) : QFrame(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(14);
    tag = new QLabel;
    tag->setTextFormat(Qt::PlainText);
    text = new AlertText;
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    theme::bind_style(text, [] { return QStringLiteral("font-size: 14px; font-weight: 600; background: transparent;"); });
    sub = new QLabel;
    sub->setTextFormat(Qt::PlainText);
    sub->setObjectName(QStringLiteral("soft"));
    sub->setWordWrap(true);
    action = new QPushButton;
    action->hide();
    row->addWidget(tag);
    row->addWidget(text, 1);
    row->addWidget(sub);
    row->addWidget(action);
    hide();
}

void AlertBand::setToolTip(const QString& t)
{
    QFrame::setToolTip(plain_tooltip(t));
    if (!t.isEmpty()) text->setToolTip(plain_tooltip(t));
}

void AlertBand::show_message(const QString& tag_text, const QString& message, const QString& sub_text,
                             const QString& kind, const QString& action_text)
{
    QFrame::setToolTip(QString());
    const char* colour = "BLUE";
    const char* border = "INFO_BORDER";
    double alpha = 0.1;
    if (kind == QLatin1String("ok")) {
        colour = "OK", border = "OK_BORDER", alpha = 0.12;
    } else if (kind == QLatin1String("warn")) {
        colour = "AMBER", border = "WARN_BORDER", alpha = 0.1;
    } else if (kind == QLatin1String("error")) {
        colour = "ERR_TEXT", border = "ERR_BORDER", alpha = 0.12;
    }
    const theme::TokenColor c = theme::color(colour), b = theme::color(border);
    // Qt matches a namespaced class in a type selector with "::" written as "--".
    const QString selector = QString::fromLatin1(metaObject()->className()).replace(QLatin1Char(':'), QLatin1Char('-'));
    theme::bind_style(this, [c, b, alpha, selector] {
        return selector + QStringLiteral(" { background: ") + theme::rgba(c, alpha) + QStringLiteral("; border-bottom: 1px solid ")
               + b.text() + QStringLiteral("; }\nQLabel { background: transparent; }");
    });
    tag->setText(_(tag_text));
    theme::bind_style(tag, [c] { return mono(11, c, 700); });
    text->setText(_(message));
    sub->setText(_(sub_text));
    if (!action_text.isEmpty()) {
        action->setText(button_text(_(action_text)));
        action->show();
    } else {
        action->hide();
    }
    show();
}

void AlertBand::show_safety(const std::vector<Alert>& alerts, const QStringList& context,
                            const std::optional<QString>& action_text, const std::optional<QString>& title)
{
    if (alerts.empty()) return;
    static const std::map<QString, const char*> SHORT = {
        {QStringLiteral("overheat_bt"), "BT 과열"}, {QStringLiteral("overheat_et"), "ET 과열"},
        {QStringLiteral("stale"), "데이터 없음"},   {QStringLiteral("disconnected"), "연결 끊김"},
        {QStringLiteral("preheat_probe"), "BT 프로브"},
    };
    QStringList lines;
    QString heading;
    if (alerts.size() > 1) {
        heading = title ? *title
                        : _(QString::fromUtf8("안전 알람 ") + int_text(std::int64_t(alerts.size())) + QString::fromUtf8("건"));
        QStringList names;
        for (const Alert& a : alerts) {
            QString shortName;
            const bool overheat = a.key == QLatin1String("overheat_bt") || a.key == QLatin1String("overheat_et");
            if (overheat && a.text.contains(QString::fromUtf8("센서 이상"))) {
                shortName = _("{signal} 센서 이상/과열",
                              {{"signal", a.key == QLatin1String("overheat_bt") ? "BT" : "ET"}});
            } else if (const auto it = SHORT.find(a.key); it != SHORT.end()) {
                shortName = QString::fromUtf8(it->second);
            } else {
                const qsizetype cut = a.text.indexOf(WIDGETS_SEP);
                shortName = cut < 0 ? a.text : a.text.left(cut);
            }
            names << _(shortName);
        }
        lines << names.join(WIDGETS_SEP);
    } else {
        const QString alertText = _(alerts.front().text);
        heading = title ? *title : alertText;
        if (title && _(*title) != alertText) lines << alertText;
    }
    for (const QString& c : context) lines << _(c);
    show_message(QStringLiteral("SAFETY"), _(heading), lines.join(QLatin1Char('\n')), QStringLiteral("error"),
                 action_text ? _(*action_text) : QString());
    QStringList all;
    for (const Alert& a : alerts) all << _(a.text);
    setToolTip(all.join(QLatin1Char('\n')));
}

QString log_title_text(const QString& title)
{
    // Stored in the language of the window that roasted it (older logs always in Korean).
    static const QRegularExpression queued(QStringLiteral("^(?:배치|Batch) (\\d+)/(\\d+)$"));
    const QRegularExpressionMatch m = queued.match(title);
    if (!m.hasMatch()) return title;
    return _("배치 {i}/{n}", {{"i", std::int64_t(m.captured(1).toLongLong())}, {"n", std::int64_t(m.captured(2).toLongLong())}});
}

std::optional<QString> log_title_beside_coffee(const QString& title, const QString& coffee)
{
    const QString t = title.trimmed(), c = coffee.trimmed();
    if (t.isEmpty() || t == c) return std::nullopt;
    if (c.isEmpty() || !t.startsWith(c) || !t.at(c.size()).isSpace()) return log_title_text(t);
    static const QRegularExpression position(QStringLiteral("^\\d+/\\d+$"));
    const QString rest = t.mid(c.size()).trimmed();
    return position.match(rest).hasMatch() ? log_title_text(QStringLiteral("배치 ") + rest) : rest;
}

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

FlowLayout::~FlowLayout()
{
    for (QLayoutItem* item : _items) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.push_back(item); }

QLayoutItem* FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < int(_items.size()) ? _items[std::size_t(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= int(_items.size())) return nullptr;
    QLayoutItem* item = _items[std::size_t(index)];
    _items.erase(_items.begin() + index);
    return item;
}

QSize FlowLayout::sizeHint() const
{
    // Everything on one line when there is room for it.
    int w = 0, h = 0, n = 0;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        w += s.width() + (n++ ? spacing() : 0);
        h = std::max(h, s.height());
    }
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

QSize FlowLayout::minimumSize() const
{
    // The widest item alone on its line: never narrower, or its caption would be cut.
    QSize s;
    for (QLayoutItem* item : _items)
        if (!item->isEmpty()) s = s.expandedTo(item->sizeHint());
    const QMargins m = contentsMargins();
    return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const bool right = alignment() & Qt::AlignRight;
    int x = area.x(), y = area.y(), line = 0;
    std::vector<std::pair<QLayoutItem*, QRect>> row;
    // A line is placed once it is complete, so that a right-aligned one can be moved over whole.
    auto place = [&] {
        const int shift = right && !row.empty() ? area.right() + 1 - row.back().second.right() - 1 : 0;
        if (apply)
            for (auto& [item, r] : row) item->setGeometry(r.translated(std::max(0, shift), 0));
        row.clear();
    };
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        if (x > area.x() && x + s.width() > area.right() + 1) {
            place();
            x = area.x();
            y += line + spacing();
            line = 0;
        }
        row.emplace_back(item, QRect(QPoint(x, y), s));
        x += s.width() + spacing();
        line = std::max(line, s.height());
    }
    place();
    const QMargins m = contentsMargins();
    return y + line - rect.y() + m.bottom();
}

} // namespace kt
