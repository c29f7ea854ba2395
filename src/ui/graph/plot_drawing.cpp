#include "ui/graph/plot_drawing.h"

#include "ui/graph/buffered_plot.h"
#include "ui/kit/widgets.h"

#include <QEvent>
#include <QImage>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

theme::TokenColor token_colour(const char* name) { return theme::color(QString::fromLatin1(name)); }

// Value ticks of a panel: the top of the range is always labelled (250, 30, 100), the spacing follows the
// panel's height, and a label of a lower panel that would reach above its top margin, into the last label
// of the panel above, is left out.
class ValueTicker : public QCPAxisTicker {
public:
    explicit ValueTicker(QCPAxis* axis) : _axis(axis) {}

protected:
    QVector<double> createTickVector(double tickStep, const QCPRange& range) override {
        QVector<double> ticks = QCPAxisTicker::createTickVector(tickStep, range);
        ticks.erase(std::remove_if(ticks.begin(), ticks.end(),
                                   [&](double v) { return v > range.upper + 1e-9 || v < range.lower - 1e-9; }),
                    ticks.end());
        const double top = range.upper;
        // A tick within a few percent of the top stands for it (100 of a 102 % panel).
        if (!ticks.isEmpty() && top - ticks.last() <= 0.05 * range.size()) return ticks;
        // A last tick closer than half a step to the top would crowd its label: the top takes its place.
        // A top that is no whole number (a range fitted to data, as in the log detail) would need a label
        // wider than the fixed axis; it stays unlabelled.
        if (top != std::floor(top)) return ticks;
        if (!ticks.isEmpty() && top - ticks.last() < 0.5 * tickStep) ticks.removeLast();
        ticks.append(top);
        return ticks;
    }
    QVector<QString> createLabelVector(const QVector<double>& ticks, const QLocale& locale, QChar formatChar,
                                       int precision) override {
        QVector<QString> labels = QCPAxisTicker::createLabelVector(ticks, locale, formatChar, precision);
        const double half = QFontMetricsF(_axis->tickLabelFont()).height() / 2.0;
        const double top = _axis->axisRect()->outerRect().top();
        for (qsizetype i = 0; i < ticks.size(); ++i)
            if (_axis->coordToPixel(ticks[i]) - half < top - 0.5) labels[i].clear();
        // Labels closer than a line of their own text run into each other (275 over 250 on the short panel of
        // a 1024 px screen): from the top down, one too close to the label kept above it is left out, so the
        // top keeps its label and the grid its lines.
        std::optional<double> above;
        for (qsizetype i = ticks.size() - 1; i >= 0; --i) {
            if (labels[i].isEmpty()) continue;
            const double y = _axis->coordToPixel(ticks[i]);
            if (above && std::abs(y - *above) < 2.0 * half + 2.0) labels[i].clear();
            else above = y;
        }
        return labels;
    }

private:
    QCPAxis* _axis;
};

// Room above a panel for the upper half of a label centred on its top value, which lies on the row above the
// panel's first one, so that ValueTicker keeps that label. It is measured on the axis's font: a room fitted
// to DejaVu Sans Mono dropped the top label wherever the monospace family is taller (Noto Sans Mono, Nimbus
// Mono PS).
int tick_label_room(const QFont& font) { return int(std::ceil(QFontMetricsF(font).height() / 2.0 + 0.5)); }

void fit_tick_label_room(QCPAxisRect* area) {
    QMargins m = area->margins();
    m.setTop(tick_label_room(area->axis(QCPAxis::atLeft)->tickLabelFont()));
    if (m != area->margins()) area->setMargins(m);
}


// Fills the rectangle with the colour in runs of at most FILL_ROWS rows.
void fill_in_runs(QCPPainter* painter, const QRect& rect, const QColor& color) {
    for (int top = rect.top(); top <= rect.bottom(); top += FILL_ROWS)
        painter->fillRect(QRect(rect.left(), top, rect.width(), std::min(FILL_ROWS, rect.bottom() - top + 1)), color);
}

// The premultiplied pixel Qt blends for a colour: the colour painted over a transparent pixel. Main thread.
quint32 blended_pixel(const QColor& color) {
    static QColor last;
    static quint32 pixel = 0;
    if (!last.isValid() || color != last) {
        QImage one(1, 1, QImage::Format_ARGB32_Premultiplied);
        one.fill(0);
        QPainter(&one).fillRect(QRect(0, 0, 1, 1), color);
        pixel = reinterpret_cast<const quint32*>(one.constBits())[0];
        last = color;
    }
    return pixel;
}

// x * a / 255 on the four channels of a pixel, rounded as Qt's blending rounds it.
quint32 byte_mul(quint32 x, quint32 a) {
    quint32 t = (x & 0xff00ff) * a;
    t = ((t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = (x + ((x >> 8) & 0xff00ff) + 0x800080) & 0xff00ff00;
    return x | t;
}

// Blends the colour over a column one pixel wide. Qt blends a column span by span, a call per row; into an
// image in the buffers' format, painted unscaled, the same arithmetic runs here row by row and sets the
// pixels Qt would. Anything else is Qt's fill.
void fill_column(QCPPainter* painter, const QRect& rect, const QColor& color) {
    QPaintDevice* device = painter->device();
    auto* image = device && device->devType() == QInternal::Image ? static_cast<QImage*>(device) : nullptr;
    const QTransform& to_device = painter->deviceTransform();
    const bool direct = image && rect.width() == 1 && image->format() == QImage::Format_ARGB32_Premultiplied &&
                        image->isDetached() && painter->compositionMode() == QPainter::CompositionMode_SourceOver &&
                        painter->opacity() == 1.0 && to_device.type() <= QTransform::TxTranslate &&
                        to_device.dx() == std::floor(to_device.dx()) && to_device.dy() == std::floor(to_device.dy());
    const QRegion clip = direct && painter->hasClipping() ? painter->clipRegion() : QRegion();
    if (!direct || clip.rectCount() > 1) {
        fill_in_runs(painter, rect, color);
        return;
    }
    QRect area = painter->hasClipping() ? rect & clip.boundingRect() : rect;
    area = area.translated(int(to_device.dx()), int(to_device.dy())) & image->rect();
    if (area.isEmpty()) return;
    const quint32 pixel = blended_pixel(color);
    const quint32 keep = 255 - qAlpha(pixel);
    uchar* const bits = image->bits();
    const qsizetype stride = image->bytesPerLine();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        auto* p = reinterpret_cast<quint32*>(bits + y * stride) + area.left();
        *p = pixel + byte_mul(*p, keep);
    }
}

// A shaded region drawn as the library draws it, once per run of SMOOTH_FILL_ROWS rows, each time clipped to
// that run.
class BandRect : public QCPItemRect {
public:
    using QCPItemRect::QCPItemRect;

protected:
    void draw(QCPPainter* painter) override {
        // Runs of whole device rows only where logical pixels are device pixels.
        if (painter->modes().testFlag(QCPPainter::pmVectorized) || painter->deviceTransform().type() > QTransform::TxTranslate) {
            QCPItemRect::draw(painter);
            return;
        }
        // The runs cover the clip the layer set.
        const QRect clip = painter->hasClipping() ? painter->clipBoundingRect().toAlignedRect() : clipRect();
        for (int top = clip.top(); top <= clip.bottom(); top += SMOOTH_FILL_ROWS) {
            painter->save();
            painter->setClipRect(QRect(clip.left(), top, clip.width(), std::min(SMOOTH_FILL_ROWS, clip.bottom() - top + 1)),
                                 Qt::IntersectClip);
            QCPItemRect::draw(painter);
            painter->restore();
        }
    }
};

// The grid lines of one axis, drawn in the library's order with the library grid's pens (the QCPGrid keeps
// them and draws nothing). Qt strokes a one-pixel aliased line pixel by pixel; a line across a panel costs
// as much as a curve. Where such a line is level or upright on whole device pixels it covers exactly the
// pixels of a one-pixel-wide rectangle, which is filled in one span per row.
class GridLines : public QCPLayerable {
public:
    // On the grid's layer, right after it, where the library draws it.
    explicit GridLines(QCPAxis* axis) : QCPLayerable(axis->parentPlot()), _axis(axis) { setLayer(axis->grid()->layer()); }

    // The library's grids of the area's bottom and left axes move to a hidden layer: still visible
    // themselves, so that the axes keep their ticks up to date even where they show none, and drawn by these
    // lines in their place. What the library drew after them on their layer (the area's top and right axes)
    // moves behind the lines, so the order stays.
    static void take_over(QCPAxisRect* area) {
        QCustomPlot* plot = area->parentPlot();
        const QString hidden = QStringLiteral("library grids");
        if (!plot->layer(hidden)) {
            // At the bottom, sharing the first paint buffer: on top, above a buffered layer, it would get a
            // buffer of its own to clear and composite on every redraw.
            plot->addLayer(hidden, plot->layer(0), QCustomPlot::limBelow);
            plot->layer(hidden)->setVisible(false);
        }
        QCPLayer* layer = area->axis(QCPAxis::atBottom)->grid()->layer();
        for (QCPAxis* axis : {area->axis(QCPAxis::atBottom), area->axis(QCPAxis::atLeft)}) {
            new GridLines(axis);
            axis->grid()->setLayer(hidden);
        }
        for (QCPAxis* axis : area->axes(QCPAxis::atTop | QCPAxis::atRight)) {
            for (QCPLayerable* l : {static_cast<QCPLayerable*>(axis), static_cast<QCPLayerable*>(axis->grid())}) {
                if (l->layer() != layer) continue;
                l->setLayer(plot->layer(hidden));
                l->setLayer(layer);
            }
        }
    }

protected:
    void applyDefaultAntialiasingHint(QCPPainter* painter) const override {
        applyAntialiasingHint(painter, _axis->grid()->antialiased(), QCP::aeGrid);
    }

    void draw(QCPPainter* painter) override {
        const QCPGrid* grid = _axis->grid();
        if (!grid->visible()) return;
        const QVector<double> ticks = _axis->tickVector();
        const QRect r = _axis->axisRect()->rect();
        const bool horizontal = _axis->orientation() == Qt::Horizontal;
        const auto line = [&](double t) {
            return horizontal ? QLineF(t, r.bottom(), t, r.top()) : QLineF(r.left(), t, r.right(), t);
        };
        int zero = -1;
        const QCPRange range = _axis->range();
        if (grid->zeroLinePen().style() != Qt::NoPen && range.lower < 0 && range.upper > 0) {
            applyAntialiasingHint(painter, grid->antialiasedZeroLine(), QCP::aeZeroLine);
            const double epsilon = range.size() * 1e-6;
            for (qsizetype i = 0; i < ticks.size(); ++i) {
                if (std::abs(ticks[i]) >= epsilon) continue;
                zero = int(i);
                draw_line(painter, grid->zeroLinePen(), line(_axis->coordToPixel(ticks[i])));
                break;
            }
        }
        applyDefaultAntialiasingHint(painter);
        for (qsizetype i = 0; i < ticks.size(); ++i)
            if (i != zero) draw_line(painter, grid->pen(), line(_axis->coordToPixel(ticks[i])));
    }

private:
    static void draw_line(QCPPainter* painter, const QPen& pen, const QLineF& line) {
        const bool plain = !painter->antialiasing() && !painter->modes().testFlag(QCPPainter::pmVectorized) &&
                           pen.style() == Qt::SolidLine && pen.brush().style() == Qt::SolidPattern &&
                           pen.widthF() <= 1.0 && (pen.isCosmetic() || pen.widthF() == 0.0) &&
                           painter->deviceTransform().type() <= QTransform::TxTranslate;
        if (!plain) {
            painter->setPen(pen);
            painter->drawLine(line);
            return;
        }
        // As QCPPainter rounds an aliased line to whole pixels; both ends are drawn.
        const QLine l = line.toLine();
        if (l.x1() != l.x2() && l.y1() != l.y2()) {
            painter->setPen(pen);
            painter->drawLine(line);
            return;
        }
        fill_column(painter,
                    QRect(QPoint(std::min(l.x1(), l.x2()), std::min(l.y1(), l.y2())),
                          QPoint(std::max(l.x1(), l.x2()), std::max(l.y1(), l.y2()))),
                    pen.color());
    }

    QCPAxis* _axis;
};

// Room for the pictures of every tick label of an axis. The library keeps those of 16 labels per axis; a
// time axis across a wide graph shows more, and taking them in turn then drew each label again on every
// redraw.
constexpr qsizetype TICK_LABEL_PICTURES = 64;

struct AxisPainterAccess : QCPAxisPainterPrivate {
    static void keep_labels(QCPAxisPainterPrivate* painter, qsizetype count) {
        (painter->*(&AxisPainterAccess::mLabelCache)).setMaxCost(count);
    }
};

struct AxisAccess : QCPAxis {
    static QCPAxisPainterPrivate* painter(QCPAxis* axis) { return axis->*(&AxisAccess::mAxisPainter); }
};

void keep_tick_label_pictures(QCPAxisRect* area) {
    for (QCPAxis* axis : area->axes())
        if (QCPAxisPainterPrivate* painter = AxisAccess::painter(axis)) AxisPainterAccess::keep_labels(painter, TICK_LABEL_PICTURES);
}


} // namespace

// ---------------------------------------------------------------- TimeAxis

TimeAxis::TimeAxis() { setTickCount(5); }

double TimeAxis::getTickStep(const QCPRange& range) {
    // Steps that read well in m:ss; the one nearest (by ratio) to the automatic spacing wins.
    static const double STEPS[] = {1, 2, 5, 10, 15, 20, 30, 60, 120, 180, 300, 600, 900, 1200, 1800, 3600};
    const double target = range.size() / double(tickCount() + 1e-10);
    if (!(target > 0.0) || target > 2 * STEPS[std::size(STEPS) - 1]) return QCPAxisTicker::getTickStep(range);
    std::size_t best = 0;
    for (std::size_t i = 0; i < std::size(STEPS); ++i)
        if (std::abs(std::log(STEPS[i] / target)) < std::abs(std::log(STEPS[best] / target))) best = i;
    // A narrow axis asks for one tick; two labels still show where the time stands.
    const auto labels = [&](double s) { return std::floor(range.upper / s) - std::ceil(range.lower / s) + 1; };
    while (best > 0 && labels(STEPS[best]) < 2) --best;
    return STEPS[best];
}

int TimeAxis::getSubTickCount(double tickStep) {
    if (tickStep >= 120 && std::fmod(tickStep, 60.0) == 0.0) return std::min(int(tickStep / 60.0) - 1, 4);
    return 1;
}

QString TimeAxis::getTickLabel(double tick, const QLocale&, QChar, int) { return fmt_time(tick); }

QVector<double> TimeAxis::createTickVector(double tickStep, const QCPRange& range) {
    QVector<double> ticks = QCPAxisTicker::createTickVector(tickStep, range);
    ticks.erase(std::remove_if(ticks.begin(), ticks.end(), [](double v) { return v < 0.0; }), ticks.end());
    if (range.lower <= 0.0 && 0.0 <= range.upper &&
        std::none_of(ticks.begin(), ticks.end(), [](double v) { return std::abs(v) < 1e-9; })) {
        ticks.append(0.0);
        std::sort(ticks.begin(), ticks.end());
    }
    return ticks;
}

QVector<double> TimeAxis::createSubTickVector(int subTickCount, const QVector<double>& ticks) {
    QVector<double> subs = QCPAxisTicker::createSubTickVector(subTickCount, ticks);
    subs.erase(std::remove_if(subs.begin(), subs.end(), [](double v) { return v < 0.0; }), subs.end());
    return subs;
}

// ---------------------------------------------------------------- helpers

QPen _pen(const theme::TokenColor& colour, double width, Qt::PenStyle style, double alpha) {
    QPen pen(theme::qcolor(colour, alpha));
    pen.setWidthF(width);
    pen.setStyle(style);
    pen.setCosmetic(true);
    return pen;
}

// ---------------------------------------------------------------- shared plot areas

QFont plot_mono(double points) {
    QFont font(theme::Fonts::mono());
    font.setStyleHint(QFont::Monospace);
    font.setPointSizeF(points);
    return font;
}

namespace {

// The plots neither zoom nor scroll, yet the library takes every wheel event: ignored, the wheel goes on to the
// page around them, which then scrolls over a plot as anywhere else.
class WheelPassesOn : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        event->ignore();
        return true;
    }
};

} // namespace

void prepare_plot(QCustomPlot* plot) {
    plot->installEventFilter(new WheelPassesOn(plot));
    plot->setAttribute(Qt::WA_NoMousePropagation, false);   // the library's own mouse events stay accepted
    plot->plotLayout()->clear();
    plot->plotLayout()->setAutoMargins(QCP::msNone);
    plot->plotLayout()->setMargins(QMargins(4, 4, 8, 4));
    plot->plotLayout()->setRowSpacing(2);
    plot->setInteractions(QCP::Interactions());
    plot->setContextMenuPolicy(Qt::NoContextMenu);
}

void show_time_labels(QCPAxisRect* area, bool shown) {
    QCPAxis* x = area->axis(QCPAxis::atBottom);
    x->setTickLabels(shown);
    x->setTicks(shown);
    area->setAutoMargins(shown ? (QCP::msRight | QCP::msBottom) : QCP::msRight);
    QMargins m = area->margins();
    if (!shown) m.setBottom(4);
    area->setMargins(m);
}

QCPAxisRect* add_plot_area(QCustomPlot* plot, int row, QCPMarginGroup* right, bool time_labels) {
    auto* area = new QCPAxisRect(plot, true);
    plot->plotLayout()->addElement(row, 0, area);
    area->setMinimumMargins(QMargins(0, 0, 0, 0));
    // A floor of the library's own (50 px) on every panel took the short plots' height (the dashboard's summary
    // at 1024 x 768) out of the temperature panel; a low one keeps a lower panel's title and curve readable.
    area->setMinimumSize(0, 24);
    area->setMargins(QMargins(44, 0, 0, 0));
    if (right) area->setMarginGroup(QCP::msRight, right);
    QCPAxis* x = area->axis(QCPAxis::atBottom);
    QCPAxis* y = area->axis(QCPAxis::atLeft);
    for (QCPAxis* axis : {x, y}) {
        axis->grid()->setVisible(true);
        axis->grid()->setSubGridVisible(false);
        axis->setTickLabelFont(plot_mono(9));
        axis->setLayer(QStringLiteral("axes"));
    }
    GridLines::take_over(area);
    keep_tick_label_pictures(area);
    x->setTicker(QSharedPointer<QCPAxisTicker>(new TimeAxis));
    y->setTicker(QSharedPointer<QCPAxisTicker>(new ValueTicker(y)));
    show_time_labels(area, time_labels);
    fit_tick_label_room(area);
    // Before each replot's layout, so that a tick label font set later is measured too.
    QObject::connect(plot, &QCustomPlot::beforeReplot, area, [area] { fit_tick_label_room(area); });
    return area;
}

double grid_alpha_for(double graph_width) { return graph_width > 1.0 ? 0.22 : 0.12; }

void style_plot_area(QCPAxisRect* area, double grid_alpha) {
    const QPen grid = _pen(token_colour("INK_FAINT"), 1.0, Qt::SolidLine, grid_alpha);
    for (QCPAxis* axis : {area->axis(QCPAxis::atBottom), area->axis(QCPAxis::atLeft)}) {
        axis->grid()->setPen(grid);
        axis->grid()->setZeroLinePen(grid);
        const QPen line = _pen(token_colour("LINE"));
        axis->setBasePen(line);
        axis->setTickPen(line);
        axis->setSubTickPen(line);
        axis->setTickLabelColor(theme::qcolor(token_colour("INK_FAINT")));
        axis->setLabelColor(theme::qcolor(token_colour("INK_FAINT")));
    }
}


QCPItemRect* make_band(QCustomPlot* plot) { return new BandRect(plot); }


} // namespace kt
