#include "ui/graph/roast_graph.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/ror.h"
#include "ui/graph/buffered_plot.h"
#include "ui/graph/event_chips.h"
#include "ui/graph/rich_text_item.h"
#include "ui/kit/widgets.h"

#include <QEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace kt {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const QString LAYER_BANDS = QStringLiteral("bands");
const QString LAYER_EVENTS = QStringLiteral("events");
const QString LAYER_STEPS = QStringLiteral("steps");
const QString LAYER_MAIN = QStringLiteral("main");
const QString LAYER_CHIPS = QStringLiteral("chips");
const QString LAYER_TITLES = QStringLiteral("titles");
const QString LAYER_PREHEAT = QStringLiteral("preheat");
const QString LAYER_CURSOR = QStringLiteral("cursor");

const char* const POWER_AXIS_LABEL = "전력 (W, 추정)";

theme::TokenColor tok(const char* name) { return theme::color(QString::fromLatin1(name)); }

// The first n values, padded with NaN: every curve that follows the times is fitted so.
QVector<double> fit(const Series& values, std::size_t n) {
    QVector<double> out(qsizetype(n), NaN);
    const std::size_t m = std::min(values.size(), n);
    for (std::size_t i = 0; i < m; ++i) out[qsizetype(i)] = values[i];
    return out;
}

QVector<double> keys_of(const Series& xs) { return QVector<double>(xs.begin(), xs.end()); }

void set_curve(QCPGraph* graph, const QVector<double>& keys, const QVector<double>& values) {
    graph->setData(keys, values, std::is_sorted(keys.begin(), keys.end()));
}


std::optional<double> finite_or_none(std::optional<double> v) {
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

QString bt_text(double bt) { return qs(py_fixed(bt, 0)); }

void set_plot_coords(QCPItemPosition* pos, const RoastGraph::Panel& panel) {
    pos->setType(QCPItemPosition::ptPlotCoords);
    pos->setAxes(panel.x(), panel.y());
}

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

bool finite_point(const QPointF& p) { return qIsFinite(p.x()) && qIsFinite(p.y()); }

// Reduces a polyline in pixels to at most four points per pixel column: where it enters the column, its
// lowest and highest points there (in their order) and where it leaves. The stroke covers the same pixels,
// a one-sample spike included, and the work of drawing follows the width instead of the samples.
// Non-finite points (gaps) pass through, so breaks stay where they are.
// `scale` is the device pixels per logical pixel.
QVector<QPointF> reduce_columns(const QVector<QPointF>& pts, double scale) {
    const qsizetype n = pts.size();
    if (n < 5) return pts;
    QVector<QPointF> out;
    out.reserve(n);
    qsizetype i = 0;
    while (i < n) {
        if (!finite_point(pts[i])) {
            out << pts[i++];
            continue;
        }
        const double column = std::floor(pts[i].x() * scale);
        qsizetype last = i, lo = i, hi = i;
        while (last + 1 < n && finite_point(pts[last + 1]) && std::floor(pts[last + 1].x() * scale) == column) {
            ++last;
            if (pts[last].y() < pts[lo].y()) lo = last;
            if (pts[last].y() > pts[hi].y()) hi = last;
        }
        const qsizetype first_extreme = std::min(lo, hi), second_extreme = std::max(lo, hi);
        out << pts[i];
        if (first_extreme != i && first_extreme != last) out << pts[first_extreme];
        if (second_extreme != i && second_extreme != last && second_extreme != first_extreme) out << pts[second_extreme];
        if (last != i) out << pts[last];
        i = last + 1;
    }
    return out;
}

// Removes points closer than `tolerance` pixels to the segment joining the kept points around them.
// NaN points (gaps) are kept, with the points on either side, so breaks stay where they are.
QVector<QPointF> drop_collinear(const QVector<QPointF>& pts, double tolerance = 0.15) {
    const qsizetype n = pts.size();
    if (n < 3) return pts;
    auto bad = [](const QPointF& p) { return !finite_point(p); };
    QVector<QPointF> out;
    out.reserve(n);
    // Bounds the work per point on long straight runs (each point is checked against every point since the
    // anchor): one kept point more per 16 costs the stroke less than the longer checks cost here.
    constexpr qsizetype MAX_RUN = 16;
    qsizetype anchor = -1;            // index of the last kept finite point
    for (qsizetype i = 0; i < n; ++i) {
        const QPointF& p = pts[i];
        if (bad(p)) {
            if (anchor >= 0 && anchor != i - 1 && !bad(pts[i - 1])) out << pts[i - 1];
            out << p;
            anchor = -1;
            continue;
        }
        if (anchor < 0) {
            out << p;
            anchor = i;
            continue;
        }
        if (i == n - 1 || bad(pts[i + 1]) || i - anchor >= MAX_RUN) {
            out << p;
            anchor = i;
            continue;
        }
        // Keep p when any point from the anchor up to p strays from the chord anchor -> next point.
        const QPointF a = pts[anchor], b = pts[i + 1];
        const double dx = b.x() - a.x(), dy = b.y() - a.y();
        const double len2 = dx * dx + dy * dy;
        const double limit = tolerance * tolerance * len2; // compare squared: no root, no division
        bool keep = false;
        for (qsizetype k = anchor + 1; k <= i && !keep; ++k) {
            const QPointF q = pts[k];
            if (len2 > 0.0) {
                const double cross = dx * (a.y() - q.y()) - dy * (a.x() - q.x());
                keep = cross * cross > limit;
            } else {
                const double ex = q.x() - a.x(), ey = q.y() - a.y();
                keep = ex * ex + ey * ey > tolerance * tolerance;
            }
        }
        if (keep) {
            out << p;
            anchor = i;
        }
    }
    return out;
}

// Points per stroke on screen. The rasterizer's work for one stroke grows with the area it spans as well as
// with its length (it sweeps the stroke's bounds band by band, each band walking the whole outline), so a
// curve across the panel costs several times what its short pieces cost together.
constexpr qsizetype PIECE_POINTS = 12;
constexpr qsizetype DASH_POINTS = 6;

bool same_point(const QPointF& a, const QPointF& b) { return a.x() == b.x() && a.y() == b.y(); }

QPointF unit(const QPointF& from, const QPointF& to) {
    const QPointF d = to - from;
    const double len = std::hypot(d.x(), d.y());
    return len > 0.0 ? d / len : QPointF();
}

// Strokes one gap-free polyline of a solid antialiased pen in short pieces that together cover exactly the
// pixels of the one stroke: inner ends are flat, each piece starts up to one pixel back on the segment
// before it (so the join there is drawn whole and no seam shows), and a square cap at either end of the
// curve is drawn by lengthening its end segment by half the width, as Qt does.
// `half` is half the pen's width in the painter's logical units.
void stroke_in_pieces(QCPPainter* painter, const QPointF* pts, qsizetype n, double half) {
    if (n <= PIECE_POINTS + 1) {
        painter->drawPolyline(pts, int(n));
        return;
    }
    const QPen pen = painter->pen();
    qsizetype first = 1, last = n - 2;  // the nearest points that differ from either end
    while (first < n && same_point(pts[first], pts[0])) ++first;
    while (last >= 0 && same_point(pts[last], pts[n - 1])) --last;
    if (first >= n) {
        painter->drawPolyline(pts, int(n));
        return;
    }
    const bool square = pen.capStyle() == Qt::SquareCap;
    QPen flat = pen;
    flat.setCapStyle(Qt::FlatCap);
    painter->setPen(flat);
    QPolygonF piece;
    piece.reserve(PIECE_POINTS + 3);
    for (qsizetype s = 0; s < n - 1; s += PIECE_POINTS) {
        const qsizetype e = std::min(n - 1, s + PIECE_POINTS);
        piece.clear();
        if (s == 0) {
            piece << (square ? pts[0] + unit(pts[first], pts[0]) * half : pts[0]);
        } else {
            qsizetype back = s - 1;
            while (back > 0 && same_point(pts[back], pts[s])) --back;
            const QPointF d = pts[s] - pts[back];
            const double len = std::hypot(d.x(), d.y());
            if (len > 0.0) piece << pts[s] - d * (std::min(len, 1.0) / len);
        }
        for (qsizetype i = s + (s == 0 ? 1 : 0); i < e; ++i) piece << pts[i];
        if (e == n - 1 && square && last >= 0) piece << pts[e] + unit(pts[last], pts[e]) * half;
        else piece << pts[e];
        painter->drawPolyline(piece);
    }
    painter->setPen(pen);
}

// A curve that draws its dashes itself: Qt strokes a dashed antialiased polyline of a few thousand points
// several times slower than the solid dash pieces cut here, and most curves of the graph are dashed or
// dotted. The pattern and caps are the pen's own, so the look is Qt's.
class Curve : public QCPGraph {
public:
    using QCPGraph::QCPGraph;

protected:
    // The plain case (a line, no fill, no marks, linear axes, time across, on screen) draws from points
    // kept since the last draw when neither the data in view nor the axes changed: a reference or a finished
    // batch then costs only its stroke. Everything else is the library's own drawing.
    void draw(QCPPainter* painter) override {
        QCPAxis* const k = keyAxis();
        QCPAxis* const v = valueAxis();
        const bool plain = k && v && !painter->modes().testFlag(QCPPainter::pmVectorized) &&
                           k->orientation() == Qt::Horizontal && lineStyle() == lsLine && scatterStyle().isNone() &&
                           brush().style() == Qt::NoBrush && selection().isEmpty() &&
                           k->scaleType() == QCPAxis::stLinear && v->scaleType() == QCPAxis::stLinear &&
                           !k->rangeReversed();
        if (!plain) {
            QCPGraph::draw(painter);
            return;
        }
        if (k->range().size() <= 0 || data()->isEmpty()) return;
        const auto begin = data()->findBegin(k->range().lower), end = data()->findEnd(k->range().upper);
        const double dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const std::size_t count = std::size_t(end - begin);
        LineCache& c = _cache;
        const bool same = c.valid && c.keys == k->range() && c.values == v->range() && c.rect == k->axisRect()->rect() &&
                          c.value_rect == v->axisRect()->rect() && c.value_reversed == v->rangeReversed() &&
                          c.dpr == dpr && c.data.size() == count &&
                          (count == 0 || std::memcmp(c.data.data(), &*begin, count * sizeof(QCPGraphData)) == 0);
        if (!same) {
            c.data.assign(begin, end);
            QVector<QPointF> all(static_cast<qsizetype>(count));
            for (std::size_t i = 0; i < count; ++i)
                all[qsizetype(i)] = QPointF(k->coordToPixel(c.data[i].key), v->coordToPixel(c.data[i].value));
            c.lines = drop_collinear(reduce_columns(all, dpr));
            c.keys = k->range();
            c.values = v->range();
            c.rect = k->axisRect()->rect();
            c.value_rect = v->axisRect()->rect();
            c.value_reversed = v->rangeReversed();
            c.dpr = dpr;
            c.valid = true;
        }
        painter->setBrush(Qt::NoBrush);
        painter->setPen(pen());
        stroke(painter, c.lines);
    }

    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& all) const override {
        // Stroking thick antialiased lines dominates a redraw; points that lie within a fraction of a
        // pixel of the line through their neighbours change no pixel and are left out of the stroke
        // (the data itself is untouched, so read-outs and gaps are exact).
        // Vector output (PDF, SVG) keeps every point; on screen each pixel column is reduced first, since a
        // long batch has several samples per column. A curve drawn upright (time running down) keeps them.
        const bool vector = painter->modes().testFlag(QCPPainter::pmVectorized);
        const bool reduce = !vector && keyAxis()->orientation() == Qt::Horizontal;
        stroke(painter, reduce ? drop_collinear(reduce_columns(all, painter->device() ? painter->device()->devicePixelRatioF() : 1.0)) : all);
    }

private:
    struct LineCache {
        std::vector<QCPGraphData> data;  // the data in view when the points were made
        QCPRange keys, values;
        QRect rect, value_rect;
        bool value_reversed = false;
        double dpr = 1.0;
        QVector<QPointF> lines;  // reduced, in pixels
        bool valid = false;
    };
    LineCache _cache;

    void stroke(QCPPainter* painter, const QVector<QPointF>& lines) const {
        const bool vector = painter->modes().testFlag(QCPPainter::pmVectorized);
        const QPen pen = painter->pen();
        if (pen.style() == Qt::NoPen || pen.color().alpha() == 0) return;
        if (vector || pen.style() == Qt::CustomDashLine) {
            QCPGraph::drawLinePlot(painter, lines);
            return;
        }
        applyDefaultAntialiasingHint(painter);
        // Half the width in logical units: a cosmetic width is in device pixels.
        const QTransform& device = painter->deviceTransform();
        const double scale = pen.isCosmetic() ? std::sqrt(std::abs(device.determinant())) : 1.0;
        const bool pieces = painter->antialiasing() && pen.widthF() > 1.0 && scale > 0.0 &&
                            device.type() <= QTransform::TxScale && device.m11() == device.m22() &&
                            (pen.capStyle() == Qt::SquareCap || pen.capStyle() == Qt::FlatCap) &&
                            pen.joinStyle() == Qt::BevelJoin;
        if (pen.style() == Qt::SolidLine) {
            if (!pieces) {
                drawPolyline(painter, lines);
                return;
            }
            // Runs between gaps, as the library breaks them (NaN anywhere, or an infinite value).
            const double half = pen.widthF() / 2.0 / scale;
            qsizetype start = 0;
            for (qsizetype i = 0; i <= lines.size(); ++i) {
                if (i < lines.size() && !qIsNaN(lines[i].x()) && !qIsNaN(lines[i].y()) && !qIsInf(lines[i].y())) continue;
                if (i - start >= 2) stroke_in_pieces(painter, lines.constData() + start, i - start, half);
                start = i + 1;
            }
            return;
        }
        const double unit = std::max(1.0, pen.widthF());
        std::vector<double> pattern;
        for (qreal p : pen.dashPattern()) pattern.push_back(std::max(0.1, p * unit));
        if (pattern.size() < 2) {
            QCPGraph::drawLinePlot(painter, lines);
            return;
        }
        QPen solid = pen;
        solid.setStyle(Qt::SolidLine);
        painter->setPen(solid);
        std::size_t k = 0;          // index into the pattern: even = dash, odd = space
        double left = pattern[0];   // length left of the current pattern piece
        QPolygonF dash;
        // Dashes are stroked a few at a time: one path of every dash costs three times as much, since the
        // rasterizer then sweeps the whole curve's bounds, and one stroke per dash pays the set-up of a
        // stroke hundreds of times.
        std::vector<QPolygonF> group;
        qsizetype grouped = 0;  // points in the group
        auto draw_group = [&] {
            if (group.size() == 1) {
                painter->drawPolyline(group.front());
            } else if (group.size() > 1) {
                QPainterPath path;
                for (const QPolygonF& d : group) path.addPolygon(d);
                painter->drawPath(path);
            }
            group.clear();
            grouped = 0;
        };
        auto flush = [&] {
            if (dash.size() >= 2) {
                grouped += dash.size();
                group.push_back(dash);
                if (grouped >= DASH_POINTS) draw_group();
            }
            dash.clear();
        };
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QPointF a = lines[i - 1], b = lines[i];
            if (qIsNaN(a.x()) || qIsNaN(a.y()) || qIsNaN(b.x()) || qIsNaN(b.y()) || qIsInf(a.y()) || qIsInf(b.y())) {
                flush();
                continue;
            }
            const double len = std::hypot(b.x() - a.x(), b.y() - a.y());
            double pos = 0.0;
            auto at = [&](double d) { return len > 0.0 ? a + (b - a) * (d / len) : a; };
            if (k % 2 == 0 && dash.isEmpty()) dash << a;
            while (len - pos > left) {
                pos += left;
                if (k % 2 == 0) {
                    dash << at(pos);
                    flush();
                } else {
                    dash << at(pos);
                }
                k = (k + 1) % pattern.size();
                left = pattern[k];
            }
            left -= len - pos;
            if (k % 2 == 0) dash << b;
        }
        flush();
        draw_group();
        painter->setPen(pen);
    }
};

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

std::pair<double, double> calculate_ror_y_range(const std::vector<double>& values) {
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        any = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (!any) return {0.0, 30.0};
    const double top = hi <= 30.0 ? 30.0 : std::ceil(hi * 1.1 / 5.0) * 5.0;
    const double bottom = lo >= 0.0 ? 0.0 : std::floor((lo - std::max(1.0, std::abs(lo) * 0.1)) / 5.0) * 5.0;
    return {bottom, top};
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
    const QPen grid = _pen(tok("INK_FAINT"), 1.0, Qt::SolidLine, grid_alpha);
    for (QCPAxis* axis : {area->axis(QCPAxis::atBottom), area->axis(QCPAxis::atLeft)}) {
        axis->grid()->setPen(grid);
        axis->grid()->setZeroLinePen(grid);
        const QPen line = _pen(tok("LINE"));
        axis->setBasePen(line);
        axis->setTickPen(line);
        axis->setSubTickPen(line);
        axis->setTickLabelColor(theme::qcolor(tok("INK_FAINT")));
        axis->setLabelColor(theme::qcolor(tok("INK_FAINT")));
    }
}

QCPGraph* make_curve(QCPAxisRect* area, QCPAxis* value_axis) {
    auto* graph = new Curve(area->axis(QCPAxis::atBottom), value_axis ? value_axis : area->axis(QCPAxis::atLeft));
    // Every sample reaches the drawing, which keeps each pixel column's extremes: QCustomPlot's own
    // adaptive sampling can drop a one-sample spike, and the curve is what the operator reads.
    graph->setAdaptiveSampling(false);
    graph->setSelectable(QCP::stNone);
    return graph;
}

// ---------------------------------------------------------------- RoastGraph

const std::array<RoastEvent, 7> RoastGraph::EVENTS_DRAWN = {
    RoastEvent::CHARGE, RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::FC_START,
    RoastEvent::FC_END, RoastEvent::SC_START, RoastEvent::DROP};

RoastGraph::RoastGraph(QWidget* parent, bool show_drum) : QWidget(parent), _showDrum(show_drum) {
    setObjectName(QStringLiteral("roastGraph"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    _plot = new BufferedPlot(this);
    // A replot marks the widget for the next paint instead of painting at once: the screen around it
    // paints in the same pass, so the plot is painted once per redraw rather than twice.
    _plot->setPlottingHint(QCP::phImmediateRefresh, false);
    box->addWidget(_plot);
    _plot->setMouseTracking(true);
    _plot->installEventFilter(this);

    prepare_plot(_plot);

    _plot->addLayer(LAYER_BANDS, _plot->layer(QStringLiteral("grid")), QCustomPlot::limAbove);
    _plot->addLayer(LAYER_EVENTS, _plot->layer(LAYER_BANDS), QCustomPlot::limAbove);
    _plot->addLayer(LAYER_STEPS, _plot->layer(LAYER_EVENTS), QCustomPlot::limAbove);
    _plot->addLayer(LAYER_CHIPS, _plot->layer(QStringLiteral("axes")), QCustomPlot::limAbove);
    _plot->addLayer(LAYER_TITLES, _plot->layer(LAYER_CHIPS), QCustomPlot::limAbove);
    _plot->addLayer(LAYER_PREHEAT, _plot->layer(LAYER_TITLES), QCustomPlot::limAbove);
    _plot->addLayer(LAYER_CURSOR, _plot->layer(QStringLiteral("overlay")), QCustomPlot::limAbove);
    // The cursor has a buffer of its own, so a mouse move repaints only the cursor.
    _cursorLayer = _plot->layer(LAYER_CURSOR);
    _cursorLayer->setMode(QCPLayer::lmBuffered);

    auto* rightGroup = new QCPMarginGroup(_plot);
    temp = _make_plot(0, QStringLiteral("BT / ET / DRUM °C"), false);
    ror = _make_plot(1, QStringLiteral("ROR °C/MIN"), false);
    heat = _make_plot(2, QStringLiteral("HEAT %"), true);
    for (Panel* p : {&temp, &ror, &heat}) p->rect->setMarginGroup(QCP::msRight, rightGroup);
    _plot->plotLayout()->setRowStretchFactors({60.0, 18.0, 15.0});

    temp.y()->setRange(50.0, 250.0);
    ror.y()->setRange(0.0, 30.0);
    heat.y()->setRange(-2.0, 102.0);
    connect(temp.x(), qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this, [this](const QCPRange& r) {
        ror.x()->setRange(r);
        heat.x()->setRange(r);
    });

    _plot->setCurrentLayer(LAYER_MAIN);
    ref_bt = _make_curve(temp.rect);
    if (_showDrum) drum_curve = _make_curve(temp.rect);
    aux_curve = _make_curve(temp.rect);
    aux_curve->setVisible(false);
    et_curve = _make_curve(temp.rect);
    bt_curve = _make_curve(temp.rect);
    precharge_curves[Signal::BT] = _make_curve(temp.rect);
    precharge_curves[Signal::ET] = _make_curve(temp.rect);
    if (_showDrum) precharge_curves[Signal::DRUM_TEMP] = _make_curve(temp.rect);
    precharge_curves[Signal::AUX_TEMP] = _make_curve(temp.rect);
    precharge_curves[Signal::AUX_TEMP]->setVisible(false);
    now_dot = _make_curve(temp.rect);
    et_dot = _make_curve(temp.rect);
    for (QCPGraph* dot : {now_dot, et_dot}) dot->setLineStyle(QCPGraph::lsNone);
    ref_ror = _make_curve(ror.rect);
    ror_curve = _make_curve(ror.rect);
    for (Control c : {Control::HEAT, Control::AIR, Control::DRUM}) {
        control_curves[c] = _make_curve(heat.rect);
        control_curves[c]->setLineStyle(QCPGraph::lsStepLeft);
        control_curves[c]->setAntialiased(false);  // level and upright lines only: crisp without it
    }
    reported_heat_curve = _make_curve(heat.rect);
    reported_heat_curve->setVisible(false);
    QCPAxis* powerAxis = temp.rect->axis(QCPAxis::atRight);
    power_curve = _make_curve(temp.rect, powerAxis);
    power_curve->setVisible(false);
    powerAxis->setVisible(false);
    powerAxis->setTickLabelFont(_mono(9));
    powerAxis->setLabelFont(_mono(9));
    powerAxis->grid()->setVisible(false);
    powerAxis->setRange(0.0, 100.0);

    _curveStyles = {
        {ref_bt, "INK", 1.5, Qt::DotLine, 0.7},
        {drum_curve, "DRUM_TEMP", 1.2, Qt::SolidLine, 1.0},
        {aux_curve, "AUX", 1.2, Qt::DotLine, 1.0},
        {et_curve, "BLUE", 1.6, Qt::DashLine, 1.0},
        {bt_curve, "EMBER", 3.0, Qt::SolidLine, 1.0},
        {precharge_curves[Signal::BT], "EMBER", 3.0, Qt::SolidLine, 1.0},
        {precharge_curves[Signal::ET], "BLUE", 1.6, Qt::DashLine, 1.0},
        {_showDrum ? precharge_curves[Signal::DRUM_TEMP] : nullptr, "DRUM_TEMP", 1.2, Qt::SolidLine, 1.0},
        {precharge_curves[Signal::AUX_TEMP], "AUX", 1.2, Qt::DotLine, 1.0},
        {ref_ror, "GREEN", 1.4, Qt::DotLine, 0.8},
        {ror_curve, "GREEN", 2.0, Qt::SolidLine, 1.0},
        {control_curves[Control::HEAT], "AMBER", 2.0, Qt::SolidLine, 1.0},
        {control_curves[Control::AIR], "BLUE", 1.3, Qt::SolidLine, 1.0},
        {control_curves[Control::DRUM], "DRUM", 1.3, Qt::SolidLine, 1.0},
        {reported_heat_curve, "AMBER", 3.0, Qt::SolidLine, 1.0},
        {power_curve, "AUX", 1.6, Qt::SolidLine, 1.0},
    };
    std::erase_if(_curveStyles, [](const CurveStyle& s) { return s.graph == nullptr; });

    for (QCPItemText** label : {&preheat_bt_label, &preheat_et_label}) {
        auto* item = new QCPItemText(_plot);
        item->setLayer(LAYER_PREHEAT);
        item->setClipAxisRect(temp.rect);
        set_plot_coords(item->position, temp);
        item->setPositionAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        item->setFont(_mono(8));
        item->setVisible(false);
        item->setSelectable(false);
        *label = item;
    }

    cursor = new QCPItemStraightLine(_plot);
    cursor->setLayer(LAYER_CURSOR);
    cursor->setClipAxisRect(temp.rect);
    set_plot_coords(cursor->point1, temp);
    set_plot_coords(cursor->point2, temp);
    cursor->setSelectable(false);
    cursor->setAntialiased(false);
    cursor->setVisible(false);

    cursor_chip = new RichTextItem(_plot);
    cursor_chip->setLayer(LAYER_CURSOR);
    cursor_chip->setClipToAxisRect(false);
    set_plot_coords(cursor_chip->position, temp);
    cursor_chip->set_font(_mono(8));
    cursor_chip->setVisible(false);

    set_x_range(0.0, 600.0);

    connect(_plot, &QCustomPlot::afterLayout, this, &RoastGraph::place_annotations);
    connect(_plot, &QCustomPlot::afterLayout, this, [this] {
        // A replot picks its tick labels before it lays the panels out, on their previous geometry: after a
        // change of geometry (the first show, a resize) they are picked again here, on the new one, for this
        // same replot; a graph that redraws no more (the log detail) would keep the labels of its first size,
        // and a second replot for them cost the detail a third of its opening time.
        const std::array<QRect, 3> now{temp.rect->outerRect(), ror.rect->outerRect(), heat.rect->outerRect()};
        if (now == _laidOut) return;
        _laidOut = now;
        for (Panel* p : {&temp, &ror, &heat}) p->rect->update(QCPLayoutElement::upPreparation);
    });
    connect(_plot, &QCustomPlot::beforeReplot, this, &RoastGraph::_fit_tick_counts);
    connect(_plot, &QCustomPlot::beforeReplot, this, [this] {
        _replotPending = false;
        _refresh_hover();
    });
    connect(_plot, &QCustomPlot::mouseMove, this, [this](QMouseEvent* e) { _on_mouse_move(e->position()); });
    connect(theme::changes(), &theme::ThemeChanges::changed, this, [this] { refresh_theme(); });
    refresh_theme();
}

RoastGraph::~RoastGraph() = default;

QFont RoastGraph::_mono(double points) const { return plot_mono(points); }

RoastGraph::Panel RoastGraph::_make_plot(int row, const QString& title, bool bottom) {
    Panel panel;
    panel.rect = add_plot_area(_plot, row, nullptr, bottom);
    panel.panel_title = new QCPItemText(_plot);
    panel.panel_title->setLayer(LAYER_TITLES);
    panel.panel_title->setClipAxisRect(panel.rect);
    panel.panel_title->position->setType(QCPItemPosition::ptAbsolute);
    panel.panel_title->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
    panel.panel_title->setFont(_mono(8));
    panel.panel_title->setText(title);
    panel.panel_title->setSelectable(false);
    return panel;
}

QCPGraph* RoastGraph::_make_curve(QCPAxisRect* rect, QCPAxis* value_axis) {
    QCPGraph* graph = make_curve(rect, value_axis);
    graph->setLayer(LAYER_MAIN);
    return graph;
}

void RoastGraph::_schedule_replot() {
    // QCustomPlot's own queued replot runs even when a replot came in between (the one of a resize, when the
    // graph is first shown), which drew the graph twice; a replot of any kind settles what was scheduled.
    if (_replotPending) return;
    _replotPending = true;
    QTimer::singleShot(0, this, [this] {
        if (_replotPending) _plot->replot();
    });
}

void RoastGraph::repaint_cursor() {
    if (_inHover) return;
    _cursorLayer->replot();
}

// ---------------------------------------------------------------- theme

void RoastGraph::_style_panel(Panel& panel, double factor) {
    panel.panel_title->setColor(theme::qcolor(tok("INK_FAINT")));
    // Curves at the top of a panel pass under its title instead of through its letters.
    panel.panel_title->setBrush(QBrush(theme::qcolor(tok("SURFACE"))));
    style_plot_area(panel.rect, grid_alpha_for(factor));
}

void RoastGraph::refresh_theme() {
    const theme::Palette previous = _themePalette;
    _themePalette = theme::current();
    _plot->setBackground(QBrush(theme::qcolor(tok("SURFACE"))));
    const double factor = theme::number(QStringLiteral("GRAPH_WIDTH"));
    for (Panel* p : {&temp, &ror, &heat}) _style_panel(*p, factor);

    for (const CurveStyle& s : _curveStyles) s.graph->setPen(_pen(tok(s.token), s.width * factor, s.style, s.alpha));
    if (reported_heat_curve->visible())
        control_curves[Control::HEAT]->setPen(_pen(tok("AMBER"), 2.0 * factor, Qt::DashLine));

    QCPAxis* powerAxis = temp.rect->axis(QCPAxis::atRight);
    powerAxis->setBasePen(_pen(tok("AUX")));
    powerAxis->setTickPen(_pen(tok("AUX")));
    powerAxis->setSubTickPen(_pen(tok("AUX")));
    powerAxis->setTickLabelColor(theme::qcolor(tok("INK_SOFT")));
    powerAxis->setLabel(_(POWER_AXIS_LABEL));
    powerAxis->setLabelColor(theme::qcolor(tok("AUX")));

    now_dot->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, Qt::NoPen, theme::qcolor(tok("EMBER")), 10));
    et_dot->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, Qt::NoPen, theme::qcolor(tok("BLUE")), 10));
    preheat_bt_label->setColor(theme::qcolor(tok("EMBER")));
    preheat_et_label->setColor(theme::qcolor(tok("BLUE")));

    cursor->setPen(_pen(tok("INK_SOFT"), 1.0 * factor, Qt::DashLine, 0.6));
    cursor_chip->set_brush(QBrush(theme::qcolor(tok("MIST"), 0.96)));
    cursor_chip->set_pen(_pen(tok("LINE")));
    cursor_chip->set_default_color(theme::qcolor(tok("INK")));
    if (_cursorHtml) {
        _cursorHtml = theme::remap_text(*_cursorHtml, previous, _themePalette);
        cursor_chip->set_html(*_cursorHtml);
    }

    _remove_bands();
    _eventSig.reset();
    const LastEvents last = _lastEvents;
    set_events(last.events, last.x_now, last.autos);
    _redraw_step_lines();
    _schedule_replot();
}

// ---------------------------------------------------------------- ranges

void RoastGraph::set_x_range(double lo, double hi) {
    _xMax = hi;
    double start = lo;
    if (lo <= 0.0 && 0.0 <= hi) start = std::min(lo, -std::max(30.0, (hi - lo) * 0.06));
    temp.x()->setRange(start, hi);
    _schedule_replot();
}

void RoastGraph::ensure_visible(double x_now, std::optional<double> y_max) {
    if (std::isfinite(x_now) && x_now > _xMax - 30.0) set_x_range(temp.x()->range().lower, x_now + 120.0);
    if (y_max && std::isfinite(*y_max) && *y_max > temp.y()->range().upper - 5.0) {
        temp.y()->setRange(temp.y()->range().lower, std::ceil((*y_max + 15.0) / 25.0) * 25.0);
        _schedule_replot();
    }
}

void RoastGraph::_fit_tick_counts() {
    // Tick spacing from the panels' size: about one time label per 90 px and one value label per 38 px.
    // The time axis's own width once laid out: a graph squeezed beside a table has far less than the
    // plot's, and a floor of several ticks there crowds the labels into each other.
    const int laid = temp.x()->axisRect() ? temp.x()->axisRect()->width() : 0;
    const double width = laid > 0 ? laid : std::max(0, _plot->width() - 60);
    const int xTicks = std::clamp(int(width / 90.0), 1, 20);
    const double height = std::max(0, _plot->height());
    const std::pair<Panel*, double> shares[] = {{&temp, 60.0 / 93.0}, {&ror, 18.0 / 93.0}, {&heat, 15.0 / 93.0}};
    for (const auto& [panel, share] : shares) {
        panel->x()->ticker()->setTickCount(xTicks);
        panel->y()->ticker()->setTickCount(std::clamp(int(height * share / 38.0), 2, 8));
    }
}

void RoastGraph::_fit_temperatures(std::initializer_list<const Series*> series) {
    // Every drawn temperature curve stays in view, ET and the reference included, not BT alone.
    double peak = -std::numeric_limits<double>::infinity();
    for (const Series* s : series)
        for (double v : *s)
            if (std::isfinite(v)) peak = std::max(peak, v);
    if (std::isfinite(peak)) ensure_visible(-std::numeric_limits<double>::infinity(), peak);
    // A cold charge takes BT (the first series) under the usual 50 °C floor; the floor follows it down, in
    // whole 25 °C steps and only downwards, so the turning point stays on the panel.
    double low = std::numeric_limits<double>::infinity();
    if (series.size() > 0)
        for (double v : **series.begin())
            if (std::isfinite(v)) low = std::min(low, v);
    if (std::isfinite(low) && low < temp.y()->range().lower + 5.0) {
        temp.y()->setRange(std::floor((low - 15.0) / 25.0) * 25.0, temp.y()->range().upper);
        _schedule_replot();
    }
}

void RoastGraph::_grow_ror_range(const Series& values) {
    std::vector<double> joined(values);
    for (auto it = ref_ror->data()->constBegin(); it != ref_ror->data()->constEnd(); ++it) joined.push_back(it->value);
    const auto [bottom, top] = calculate_ror_y_range(joined);
    const std::pair<double, double> next{std::min(_rorYRange.first, bottom), std::max(_rorYRange.second, top)};
    if (next == _rorYRange) return;
    _rorYRange = next;
    ror.y()->setRange(next.first, next.second);
    _schedule_replot();
}

void RoastGraph::reset_ror_range() {
    _rorYRange = {0.0, 30.0};
    ror.y()->setRange(0.0, 30.0);
    _grow_ror_range({});
    _schedule_replot();
}

// ---------------------------------------------------------------- curves

void RoastGraph::_set_dot(QCPGraph* dot, std::optional<QPointF> point, double offset) {
    (dot == now_dot ? _nowDotPoint : _etDotPoint) = point;
    (dot == now_dot ? _nowDotOffset : _etDotOffset) = offset;
    if (point) dot->setData(QVector<double>{point->x() + offset}, QVector<double>{point->y()}, true);
    else dot->data()->clear();
}

void RoastGraph::set_live(const LiveCurves& c) {
    _tempTitleOffset = QPointF(4.0, 1.0);
    _place_title(temp, _tempTitleOffset);
    const std::size_t n = c.xs.size();
    const QVector<double> x = keys_of(c.xs);
    const Series drawn_bt = bridge_curve(c.xs, c.bt, c.bridge_samples);
    const QVector<double> bt = fit(drawn_bt, n);
    set_curve(bt_curve, x, bt);
    set_curve(aux_curve, x, fit(bridge_curve(c.xs, c.aux, c.bridge_samples), n));
    set_curve(et_curve, x, fit(bridge_curve(c.xs, c.et, c.bridge_samples), n));
    const Series ror_values = ror_beside(c.ror, drawn_bt);
    set_curve(ror_curve, x, fit(ror_values, n));
    _grow_ror_range(ror_values);
    _fit_temperatures({&c.bt, &c.et, &c.drum, &c.aux});
    _set_dot(et_dot, std::nullopt, 0.0);
    _nowDotOffset = 0.0;
    preheat_bt_label->setVisible(false);
    preheat_et_label->setVisible(false);
    if (drum_curve) set_curve(drum_curve, x, fit(bridge_curve(c.xs, c.drum, c.bridge_samples), n));
    if (n > 0 && std::isfinite(bt.last())) _set_dot(now_dot, QPointF(x.last(), bt.last()), 0.0);
    else _set_dot(now_dot, std::nullopt, 0.0);
    _schedule_replot();
}

void RoastGraph::set_aux_label(const QString& label) {
    _auxLabel = label;
    aux_curve->setVisible(!_auxLabel.isEmpty());
    precharge_curves[Signal::AUX_TEMP]->setVisible(!_auxLabel.isEmpty());
    _schedule_replot();
}

void RoastGraph::set_precharge(const Series& xs, const Series& bt, const Series& et, const Series& drum,
                               const Series& aux) {
    const QVector<double> x = keys_of(xs);
    set_curve(precharge_curves[Signal::BT], x, fit(bt, xs.size()));
    set_curve(precharge_curves[Signal::ET], x, fit(et, xs.size()));
    if (_showDrum) set_curve(precharge_curves[Signal::DRUM_TEMP], x, fit(drum, xs.size()));
    set_curve(precharge_curves[Signal::AUX_TEMP], x, fit(aux, xs.size()));
    _fit_temperatures({&bt, &et, &drum, &aux});
    _schedule_replot();
}

void RoastGraph::set_preheat(double bt, double et, double aux) {
    reset_ror_range();
    set_precharge({}, {}, {}, {}, {});
    set_live({});
    if (!_auxLabel.isEmpty() && std::isfinite(aux))
        aux_curve->setData(QVector<double>{-1.0, 0.0}, QVector<double>{aux, aux}, true);
    set_controls({}, 0.0);
    if (std::isfinite(bt)) {
        _set_dot(now_dot, QPointF(0.0, bt), 8.0);
        preheat_bt_label->setText(QStringLiteral("BT ") + bt_text(bt) + QStringLiteral("°"));
        preheat_bt_label->position->setCoords(18.0, bt);
        preheat_bt_label->setVisible(true);
    }
    if (std::isfinite(et)) {
        _set_dot(et_dot, QPointF(0.0, et), 8.0);
        preheat_et_label->setText(QStringLiteral("ET ") + bt_text(et) + QStringLiteral("°"));
        preheat_et_label->position->setCoords(18.0, et);
        preheat_et_label->setVisible(true);
    }
    _place_preheat_labels();
    _schedule_replot();
}

void RoastGraph::set_reference(const Series& xs, const Series& bt, const Series& ror_values, int bridge_samples) {
    const QVector<double> x = keys_of(xs);
    const Series drawn_bt = bridge_curve(xs, bt, bridge_samples);
    const Series drawn_ror = ror_beside(ror_values, drawn_bt);
    set_curve(ref_bt, x, fit(drawn_bt, xs.size()));
    set_curve(ref_ror, x, fit(drawn_ror, xs.size()));
    _grow_ror_range(drawn_ror);
    _fit_temperatures({&bt});
    _schedule_replot();
}

void RoastGraph::clear_reference() {
    ref_bt->data()->clear();
    ref_ror->data()->clear();
    _schedule_replot();
}

void RoastGraph::set_controls(const ControlSteps& steps, double x_end) {
    for (Control c : {Control::HEAT, Control::AIR, Control::DRUM}) {
        std::vector<std::pair<double, double>> points;
        if (auto it = steps.find(c); it != steps.end()) points = it->second;
        // By time alone: of two records at one time the later stays in force, whatever their values.
        std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        QCPGraph* curve = control_curves[c];
        if (points.empty()) {
            curve->data()->clear();
            continue;
        }
        QVector<double> keys, values;
        for (const auto& [t, v] : points) {
            keys.append(t);
            values.append(v);
        }
        keys.append(std::max(x_end, points.back().first));
        values.append(points.back().second);
        curve->setData(keys, values, true);
    }
    _schedule_replot();
}

void RoastGraph::set_reported_heat(const Series& xs, const Series& values) {
    const double factor = theme::number(QStringLiteral("GRAPH_WIDTH"));
    control_curves[Control::HEAT]->setPen(
        _pen(tok("AMBER"), 2.0 * factor, xs.empty() ? Qt::SolidLine : Qt::DashLine));
    reported_heat_curve->setPen(_pen(tok("AMBER"), 3.0 * factor));
    const std::size_t n = std::min(xs.size(), values.size());
    set_curve(reported_heat_curve, keys_of(Series(xs.begin(), xs.begin() + std::ptrdiff_t(n))), fit(values, n));
    reported_heat_curve->setVisible(!xs.empty());
    _schedule_replot();
}

void RoastGraph::set_power_curve(const Series& xs, const Series& values) {
    set_power_visible(false);
    const std::size_t n = std::min(xs.size(), values.size());
    set_curve(power_curve, keys_of(Series(xs.begin(), xs.begin() + std::ptrdiff_t(n))), fit(values, n));
    double peak = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(values[i])) peak = std::max(peak, values[i]);
    temp.rect->axis(QCPAxis::atRight)->setRange(0.0, std::max(100.0, 1.1 * peak));
    _schedule_replot();
}

void RoastGraph::set_power_visible(bool visible) {
    power_curve->setVisible(visible);
    temp.rect->axis(QCPAxis::atRight)->setVisible(visible);
    if (visible) _fit_power_overlay();
    _schedule_replot();
}

void RoastGraph::_fit_power_overlay() {
    // The power curve shares the temperature panel's rectangle and time axis (its own right-hand value
    // axis), so it is always laid exactly over that panel; nothing is left to fit.
}

void RoastGraph::set_pending_steps(const std::vector<double>& temperatures) {
    std::vector<int> whole;
    for (double t : temperatures)
        if (std::isfinite(t) && std::abs(t) < 1e9) whole.push_back(int(std::trunc(t)));
    std::sort(whole.begin(), whole.end());
    whole.erase(std::unique(whole.begin(), whole.end()), whole.end());
    if (whole == _pendingStepTemps) return;
    _pendingStepTemps = std::move(whole);
    _redraw_step_lines();
    _schedule_replot();
}

void RoastGraph::_redraw_step_lines() {
    for (QCPItemStraightLine* line : _stepLines) _plot->removeItem(line);
    _stepLines.clear();
    for (int t : _pendingStepTemps) {
        auto* line = new QCPItemStraightLine(_plot);
        line->setLayer(LAYER_STEPS);
        line->setClipAxisRect(temp.rect);
        line->setSelectable(false);
        set_plot_coords(line->point1, temp);
        set_plot_coords(line->point2, temp);
        line->point1->setCoords(0.0, t);
        line->point2->setCoords(1.0, t);
        line->setPen(_pen(tok("AMBER"), 1.2, Qt::DotLine, 0.38));
        line->setAntialiased(false);
        _stepLines.push_back(line);
    }
}

// ---------------------------------------------------------------- events and bands

std::array<QCPItemRect*, 3> RoastGraph::band(Band b) const { return _bands[std::size_t(b)]; }

void RoastGraph::_remove_bands() {
    for (auto& regions : _bands) {
        for (QCPItemRect*& r : regions) {
            if (r) _plot->removeItem(r);
            r = nullptr;
        }
    }
}

void RoastGraph::_update_bands(const EventMarks& events, std::optional<double> x_now) {
    std::array<std::optional<std::pair<double, double>>, 3> wanted;
    auto at = [&](RoastEvent e) -> std::optional<double> {
        auto it = events.find(e);
        return it == events.end() ? std::nullopt : std::optional<double>(it->second.x);
    };
    if (auto charge = at(RoastEvent::CHARGE)) {
        std::optional<double> end = events.count(RoastEvent::DROP) ? at(RoastEvent::DROP) : x_now;
        if (!end || *end == 0.0) end = x_now;
        if (!end || *end == 0.0) end = charge;
        const auto dry = at(RoastEvent::DRY_END);
        const auto fcs = at(RoastEvent::FC_START);
        wanted[0] = std::pair{*charge, dry.value_or(*end)};
        if (dry) wanted[1] = std::pair{*dry, fcs.value_or(*end)};
        if (fcs) wanted[2] = std::pair{*fcs, *end};
    }
    static const char* const TOKENS[3] = {"PHASE_DRY", "PHASE_BROWNING", "PHASE_DEVELOP"};
    for (std::size_t b = 0; b < 3; ++b) {
        if (!wanted[b]) {
            for (QCPItemRect*& r : _bands[b]) {
                if (r) _plot->removeItem(r);
                r = nullptr;
            }
        }
    }
    const Panel* panels[3] = {&temp, &ror, &heat};
    for (std::size_t b = 0; b < 3; ++b) {
        if (!wanted[b]) continue;
        const double lo = wanted[b]->first;
        const double hi = std::max(lo, wanted[b]->second);
        if (!_bands[b][0]) {
            const theme::Tint tint = theme::tint(QString::fromLatin1(TOKENS[b]));
            for (std::size_t p = 0; p < 3; ++p) {
                auto* r = new BandRect(_plot);
                r->setLayer(LAYER_BANDS);
                r->setClipAxisRect(panels[p]->rect);
                r->setSelectable(false);
                for (QCPItemPosition* pos : {r->topLeft, r->bottomRight}) {
                    pos->setAxes(panels[p]->x(), panels[p]->y());
                    pos->setAxisRect(panels[p]->rect);
                    pos->setTypeX(QCPItemPosition::ptPlotCoords);
                    pos->setTypeY(QCPItemPosition::ptAxisRectRatio);
                }
                r->setPen(Qt::NoPen);
                r->setBrush(QBrush(theme::qcolor(tint.color, tint.alpha)));
                _bands[b][p] = r;
            }
        }
        for (QCPItemRect* r : _bands[b]) {
            r->topLeft->setCoords(lo, 0.0);
            r->bottomRight->setCoords(hi, 1.0);
        }
    }
}

void RoastGraph::_clear_decor() {
    for (const Decor& d : _decor) _plot->removeItem(d.item);
    _decor.clear();
}

void RoastGraph::set_events(const EventMarks& events, std::optional<double> x_now,
                            const std::set<RoastEvent>& auto_events) {
    _lastEvents = {events, x_now, auto_events};
    _update_bands(events, x_now);

    EventSignature sig;
    for (const auto& [event, mark] : events) {
        const std::optional<double> bt = finite_or_none(mark.bt);
        sig.events.emplace_back(std::string(to_string(event)), round_half_even(mark.x, 3),
                                bt ? std::optional<double>(round_half_even(*bt, 1)) : std::nullopt);
    }
    std::sort(sig.events.begin(), sig.events.end());
    for (RoastEvent e : auto_events) sig.autos.emplace_back(to_string(e));
    std::sort(sig.autos.begin(), sig.autos.end());
    sig.y0 = round_half_even(temp.y()->range().lower, 1);
    sig.y1 = round_half_even(temp.y()->range().upper, 1);
    if (_eventSig && *_eventSig == sig) {
        _schedule_replot();
        return;
    }
    _eventSig = sig;
    _rebuild_decor(events, auto_events);
    _place_event_chips();
    _place_cursor_chip();
    _schedule_replot();
}

void RoastGraph::_rebuild_decor(const EventMarks& events, const std::set<RoastEvent>& autos) {
    _clear_decor();
    const double y0 = temp.y()->range().lower, y1 = temp.y()->range().upper;
    const QString ink = tok("INK").text();
    const QString faint = tok("INK_FAINT").text();
    int row = 0;
    for (RoastEvent event : EVENTS_DRAWN) {
        auto it = events.find(event);
        if (it == events.end() || !std::isfinite(it->second.x)) continue;
        const double x = it->second.x;
        const std::optional<double> bt = finite_or_none(it->second.bt);
        for (Panel* p : {&temp, &ror, &heat}) {
            auto* line = new QCPItemStraightLine(_plot);
            line->setLayer(LAYER_EVENTS);
            line->setClipAxisRect(p->rect);
            line->setSelectable(false);
            set_plot_coords(line->point1, *p);
            set_plot_coords(line->point2, *p);
            line->point1->setCoords(x, 0.0);
            line->point2->setCoords(x, 1.0);
            line->setPen(_pen(tok("INK_SOFT"), 1.0, Qt::DotLine, 0.7));
            line->setAntialiased(false);  // straight 1 px lines: crisp, and much cheaper dotted
            _decor.push_back({p->rect, line, std::nullopt});
        }
        QString name = _(event_label_ko(event));
        if (autos.count(event) && event != RoastEvent::TP)
            name += event == RoastEvent::DRY_END ? _(" · 자동 추정") : _(" · 자동");
        QString detail = QStringLiteral("· ") + fmt_time(x);
        if (bt) detail += QStringLiteral(" · ") + bt_text(*bt) + QStringLiteral("°C");
        const QString html = QStringLiteral("<span style=\"color:%1\"><b>%2</b> <span style=\"color:%3\">%4</span></span>")
                                 .arg(ink, name.toHtmlEscaped(), faint, detail.toHtmlEscaped());
        auto* chip = new RichTextItem(_plot);
        chip->setLayer(LAYER_CHIPS);
        chip->setClipAxisRect(temp.rect);
        set_plot_coords(chip->position, temp);
        chip->set_alignment(Qt::AlignLeft | Qt::AlignTop);
        chip->set_brush(QBrush(theme::qcolor(tok("MIST"), 0.85)));
        chip->set_pen(_pen(tok("LINE")));
        chip->set_default_color(theme::qcolor(tok("INK")));
        chip->set_font(_mono(8));
        chip->set_html(html);
        if (event == RoastEvent::TP && bt) {
            chip->position->setCoords(x, std::max(y0 + 10.0, *bt - 18.0));
        } else {
            chip->position->setCoords(x, y1 - (y1 - y0) * (0.07 + 0.08 * (row % 2)));
        }
        _decor.push_back({temp.rect, chip, ChipInfo{event, x, bt, row}});
        if (!(event == RoastEvent::TP && bt)) ++row;
    }
}

// ---------------------------------------------------------------- placement

QRectF RoastGraph::_text_rect(const QCPItemText* item) const {
    // Each corner lays the text out again; the placements ask for the same few labels many times a redraw.
    TextBox key{item->text(), item->font(), item->position->pixelPosition(), item->positionAlignment(),
                item->textAlignment(), item->padding(), item->rotation(), {}};
    auto it = _textBoxes.find(item);
    if (it != _textBoxes.end() && it->second.same_layout(key)) return it->second.rect;
    key.rect = QRectF(item->topLeft->pixelPosition(), item->bottomRight->pixelPosition()).normalized();
    _textBoxes[item] = key;
    return key.rect;
}

void RoastGraph::_place_title(Panel& panel, const QPointF& offset) {
    const QRect r = panel.rect->rect();
    QCPItemText* title = panel.panel_title;
    title->position->setCoords(r.left() + offset.x(), r.top() + offset.y());
    // A panel narrower than its title (a graph squeezed beside a table) shows it cut with "…", not clipped
    // mid-letter. The whole text is kept to be cut again when the panel widens; a text set since is new.
    QString whole = title->property("kt_whole_title").toString();
    if (title->text() != title->property("kt_shown_title").toString()) whole = title->text();
    const int room = r.width() - int(std::ceil(offset.x())) - title->padding().left() - title->padding().right() - 2;
    const QString shown = room > 0 ? QFontMetrics(title->font()).elidedText(whole, Qt::ElideRight, room) : whole;
    title->setProperty("kt_whole_title", whole);
    title->setProperty("kt_shown_title", shown);
    if (title->text() != shown) title->setText(shown);
    // A panel hardly taller than its title (the dashboard's short rate panel) keeps its curves over the
    // title rather than hiding most of them under its box.
    const int title_h = QFontMetrics(title->font()).height() + title->padding().top() + title->padding().bottom();
    title->setBrush(r.height() >= 3 * title_h ? QBrush(theme::qcolor(tok("SURFACE"))) : QBrush(Qt::NoBrush));
}

void RoastGraph::place_annotations() {
    _place_title(ror, QPointF(4.0, 1.0));
    _place_title(heat, QPointF(4.0, 1.0));
    _place_preheat_labels();
    _fit_power_overlay();
    _place_event_chips();
    _place_cursor_chip();
}

void RoastGraph::_place_preheat_labels() {
    _tempTitleOffset = QPointF(4.0, 1.0);
    _place_title(temp, _tempTitleOffset);
    struct Mark {
        QCPItemText* label;
        std::optional<QPointF> point;
        double offset;
    };
    const Mark marks[2] = {{preheat_bt_label, _nowDotPoint, _nowDotOffset},
                           {preheat_et_label, _etDotPoint, _etDotOffset}};
    // Laying out the title's text costs more than the rest; without a mark it is not needed.
    if (std::none_of(std::begin(marks), std::end(marks), [](const Mark& m) { return m.label->visible() && m.point; })) return;
    auto centre_of = [this](const Mark& m) {
        return QPointF(temp.x()->coordToPixel(m.point->x() + m.offset), temp.y()->coordToPixel(m.point->y()));
    };
    for (const Mark& m : marks) {
        if (!m.label->visible() || !m.point) continue;
        const QPointF c = centre_of(m);
        if (_text_rect(temp.panel_title).intersects(QRectF(c.x() - 6.0, c.y() - 6.0, 12.0, 12.0))) {
            _tempTitleOffset = QPointF(c.x() + 12.0 - temp.rect->rect().left(), 1.0);
            _place_title(temp, _tempTitleOffset);
        }
    }
    std::vector<QRectF> obstacles{_text_rect(temp.panel_title).adjusted(-4.0, -4.0, 6.0, 6.0)};
    for (const Mark& m : marks) {
        if (!m.label->visible() || !m.point) continue;
        m.label->position->setCoords(18.0, m.point->y());
        QRectF r = _text_rect(m.label);
        for (const QRectF& obstacle : obstacles) {
            if (!r.intersects(obstacle)) continue;
            const double top = obstacle.bottom() + 4.0;
            m.label->position->setCoords(18.0, temp.y()->pixelToCoord(top + r.height() / 2.0));
            r = _text_rect(m.label);
        }
        obstacles.push_back(r);
    }
}

std::optional<std::pair<double, double>> RoastGraph::_curves_between(double left, double right) const {
    // Pixel rows that BT and ET cover between two pixel columns, the points just outside included, so a
    // steep stretch between two samples counts too.
    // The value axis maps values to pixels monotonically, so the lowest and highest values give the rows.
    std::optional<std::pair<double, double>> values;
    const double x0 = temp.x()->pixelToCoord(left), x1 = temp.x()->pixelToCoord(right);
    for (QCPGraph* curve : {bt_curve, et_curve}) {
        if (!curve || !curve->visible()) continue;
        const auto data = curve->data();
        for (auto it = data->findBegin(x0, true), end = data->findEnd(x1, true); it != end; ++it) {
            const double v = it->value;
            if (!std::isfinite(v)) continue;
            values = values ? std::pair{std::min(values->first, v), std::max(values->second, v)} : std::pair{v, v};
        }
    }
    if (!values) return std::nullopt;
    const double a = temp.y()->coordToPixel(values->first), b = temp.y()->coordToPixel(values->second);
    return std::pair{std::min(a, b), std::max(a, b)};
}

void RoastGraph::_place_event_chips() {
    if (std::none_of(_decor.begin(), _decor.end(), [](const Decor& d) { return d.chip.has_value(); })) return;
    _make_room_for_last_chips();
    std::vector<ChipRequest> requests;
    std::vector<RichTextItem*> items;
    for (const Decor& d : _decor) {
        if (!d.chip) continue;
        auto* chip = static_cast<RichTextItem*>(d.item);
        const ChipInfo& info = *d.chip;
        const bool tpAtBt = info.event == RoastEvent::TP && info.bt;
        ChipRequest r;
        r.size = chip->box_size();
        r.anchor_x = temp.x()->coordToPixel(info.x);
        if (tpAtBt) r.anchor_y = temp.y()->coordToPixel(*info.bt - 18.0);
        r.row = info.row;
        r.below_curves_first = tpAtBt;
        requests.push_back(r);
        items.push_back(chip);
    }
    const auto places = place_event_chips(QRectF(temp.rect->rect()), _text_rect(temp.panel_title), requests,
                                          [this](double left, double right) { return _curves_between(left, right); });
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i]->setVisible(places[i].has_value());
        if (places[i])
            items[i]->position->setCoords(temp.x()->pixelToCoord(places[i]->left()), temp.y()->pixelToCoord(places[i]->top()));
    }
}

void RoastGraph::_make_room_for_last_chips() {
    // A chip that does not fit to the right of its line would be pulled left over the lines and chips of
    // earlier events (DROP right after it is marked, in the wider Korean text), so the chips read out of order:
    // the time axis grows until it fits. Only chips up to half the panel wide ask for it, so a narrow graph is
    // not squeezed for them.
    const QRectF area(temp.rect->rect());
    if (area.width() <= 0.0) return;
    const QCPRange xr = temp.x()->range();
    double upper = xr.upper;
    for (const Decor& d : _decor) {
        if (!d.chip || d.chip->x < xr.lower || d.chip->x > xr.upper) continue;
        const double f = (static_cast<RichTextItem*>(d.item)->box_size().width() + 2.0 * CHIP_INSET) / area.width();
        if (f <= 0.0 || f >= 0.5) continue;
        // The line at x with the chip's width of pixels right of it: (upper - x) / (upper - lower) = f.
        upper = std::max(upper, (d.chip->x - f * xr.lower) / (1.0 - f));
    }
    if (upper - xr.upper <= 1e-6 * std::max(1.0, xr.size())) return;
    _xMax = std::max(_xMax, upper);
    temp.x()->setRange(xr.lower, upper);
    _schedule_replot();
}

void RoastGraph::_place_cursor_chip() {
    if (!_cursorX || !cursor_chip->visible()) return;
    const QCPRange xr = temp.x()->range(), yr = temp.y()->range();
    const bool right = *_cursorX > (xr.lower + xr.upper) / 2.0;
    const double y = yr.upper - (yr.upper - yr.lower) * 0.2;
    cursor_chip->set_alignment(Qt::AlignTop | (right ? Qt::AlignRight : Qt::AlignLeft));
    cursor_chip->position->setCoords(*_cursorX + (right ? -10.0 : 10.0), y);
    std::vector<const RichTextItem*> chips;
    for (const Decor& d : _decor)
        if (d.chip && d.item->visible()) chips.push_back(static_cast<const RichTextItem*>(d.item));
    for (std::size_t i = 0; i < chips.size() + 1; ++i) {
        const QRectF mine = cursor_chip->pixel_rect().adjusted(-4.0, -4.0, 4.0, 4.0);
        std::optional<double> lowest;
        for (const RichTextItem* chip : chips) {
            const QRectF r = chip->pixel_rect();
            if (r.intersects(mine)) lowest = std::max(lowest.value_or(r.bottom()), r.bottom());
        }
        if (!lowest) break;
        cursor_chip->position->setCoords(cursor_chip->position->coords().x(), temp.y()->pixelToCoord(*lowest + 8.0));
    }
}

// ---------------------------------------------------------------- cursor

void RoastGraph::_on_mouse_move(const QPointF& pos) {
    for (Panel* p : {&temp, &ror, &heat}) {
        if (!p->rect->outerRect().contains(pos.toPoint())) continue;
        _cursorPos = pos;
        _hover_at(p->x()->pixelToCoord(pos.x()));
        repaint_cursor();
        return;
    }
    _leave_panels();
}

void RoastGraph::_hover_at(double x) {
    _cursorX = x;
    cursor->point1->setCoords(x, 0.0);
    cursor->point2->setCoords(x, 1.0);
    cursor->setVisible(true);
    _inHover = true;
    Q_EMIT hovered(x);
    _inHover = false;
}

void RoastGraph::_refresh_hover() {
    // A resting pointer stands over another time once the view moves, and over new values once samples
    // arrive: before each redraw the owner reads its data again at the time under the pointer. The replot
    // that follows draws the cursor layer too.
    if (!_cursorPos || !_cursorX) return;
    _hover_at(temp.x()->pixelToCoord(_cursorPos->x()));
}

void RoastGraph::_leave_panels() {
    _cursorPos.reset();
    _cursorX.reset();
    cursor->setVisible(false);
    cursor_chip->setVisible(false);
    _inHover = true;
    Q_EMIT hovered(std::nullopt);
    _inHover = false;
    repaint_cursor();
}

void RoastGraph::set_cursor_info(const std::optional<QString>& html) {
    _cursorHtml = html;
    if (!html || !_cursorX) {
        cursor_chip->setVisible(false);
        repaint_cursor();
        return;
    }
    cursor_chip->set_html(*html);
    cursor_chip->setVisible(true);
    _place_cursor_chip();
    repaint_cursor();
}

bool RoastGraph::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _plot && event->type() == QEvent::Leave) _leave_panels();
    return QWidget::eventFilter(watched, event);
}

} // namespace kt
