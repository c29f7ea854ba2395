#include "ui/graph/plot_curve.h"

#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace kt {

namespace {

bool finite_point(const QPointF& p) { return qIsFinite(p.x()) && qIsFinite(p.y()); }

// Reduces a polyline in pixels to at most four points per pixel column: where it enters the column, its
// lowest and highest points there (in their order) and where it leaves. The stroke covers the same pixels,
// a one-sample spike included, and the work of drawing follows the width instead of the samples.
// Non-finite points (gaps) pass through, so breaks stay where they are.
// `scale` is the device pixels per logical pixel.
// Resumable: `groups` holds where each column's run starts in the input and in `out`. A run is decided by
// the points from its start on, so input changed from `changed` on is reduced again from the start of the
// last run that began before it, and everything before that stands.
struct ColumnReduction {
    QVector<QPointF> out;
    std::vector<std::pair<qsizetype, qsizetype>> groups;  // (input index, output index) of each run
    bool whole = false;  // out is the input itself (fewer than five points)
};

// Returns where in `out` the points were made again.
qsizetype reduce_columns_from(const QVector<QPointF>& pts, double scale, ColumnReduction& r, qsizetype changed) {
    const qsizetype n = pts.size();
    if (n < 5) {
        r.out = pts;
        r.groups.clear();
        r.whole = true;
        return 0;
    }
    qsizetype i = 0;
    if (r.whole) changed = 0;
    r.whole = false;
    while (!r.groups.empty() && r.groups.back().first >= changed) r.groups.pop_back();
    if (!r.groups.empty()) {
        i = r.groups.back().first;
        r.out.resize(r.groups.back().second);
        r.groups.pop_back();
    } else {
        r.out.clear();
    }
    const qsizetype remade = r.out.size();
    if (remade == 0) r.out.reserve(n);
    while (i < n) {
        r.groups.emplace_back(i, r.out.size());
        if (!finite_point(pts[i])) {
            r.out << pts[i++];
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
        r.out << pts[i];
        if (first_extreme != i && first_extreme != last) r.out << pts[first_extreme];
        if (second_extreme != i && second_extreme != last && second_extreme != first_extreme) r.out << pts[second_extreme];
        if (last != i) r.out << pts[last];
        i = last + 1;
    }
    return remade;
}

QVector<QPointF> reduce_columns(const QVector<QPointF>& pts, double scale) {
    ColumnReduction r;
    reduce_columns_from(pts, scale, r, 0);
    return r.out;
}

// Removes points closer than `tolerance` pixels to the segment joining the kept points around them.
// NaN points (gaps) are kept, with the points on either side, so breaks stay where they are.
// Resumable: the decision on a point reads the point after it, so input changed from `changed` on is decided
// again from the point before it, with the output length and anchor kept from that point.
struct CollinearDrop {
    QVector<QPointF> out;
    struct Before {
        qsizetype out_size;
        qsizetype anchor;
    };
    std::vector<Before> before;  // per input point: the state the loop met it in
    bool whole = false;          // out is the input itself (fewer than three points)
};

void drop_collinear_from(const QVector<QPointF>& pts, CollinearDrop& d, qsizetype changed, double tolerance = 0.15) {
    const qsizetype n = pts.size();
    if (n < 3) {
        d.out = pts;
        d.before.clear();
        d.whole = true;
        return;
    }
    if (d.whole) changed = 0;
    d.whole = false;
    auto bad = [](const QPointF& p) { return !finite_point(p); };
    // Bounds the work per point on long straight runs (each point is checked against every point since the
    // anchor): one kept point more per 16 costs the stroke less than the longer checks cost here.
    constexpr qsizetype MAX_RUN = 16;
    const qsizetype start = d.before.empty() ? 0 : std::clamp<qsizetype>(changed - 1, 0, qsizetype(d.before.size()) - 1);
    qsizetype anchor = -1;            // index of the last kept finite point
    if (start > 0) {
        d.out.resize(d.before[std::size_t(start)].out_size);
        anchor = d.before[std::size_t(start)].anchor;
    } else {
        d.out.clear();
    }
    d.before.resize(std::size_t(start));
    if (start == 0) {
        d.before.reserve(std::size_t(n));
        d.out.reserve(n);
    }
    QVector<QPointF>& out = d.out;
    for (qsizetype i = start; i < n; ++i) {
        d.before.push_back({out.size(), anchor});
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
}

QVector<QPointF> drop_collinear(const QVector<QPointF>& pts) {
    CollinearDrop d;
    drop_collinear_from(pts, d, 0);
    return d.out;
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

    // Told by the data setters below: the points from `index` on changed, those before it stand. From the first
    // such call on, the drawing trusts this instead of comparing the data in view with what it drew.
    void changed_from(std::size_t index) {
        _told = true;
        _changedFrom = std::min(_changedFrom, index);
    }

protected:
    // The plain case (a line, no fill, no marks, linear axes, time across, on screen) draws from points
    // kept since the last draw when neither the data in view nor the axes changed: a reference or a finished
    // batch then costs only its stroke, and a live curve that grew costs its new points. Everything else is
    // the library's own drawing.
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
        const std::size_t first = std::size_t(begin - data()->constBegin());
        LineCache& c = _cache;
        const bool same_view = c.valid && c.keys == k->range() && c.values == v->range() && c.rect == k->axisRect()->rect() &&
                               c.value_rect == v->axisRect()->rect() && c.value_reversed == v->rangeReversed() &&
                               c.dpr == dpr && c.first == first;
        // How many of the points in view are drawn as they stand: all of them when nothing changed, none when
        // the view or anything before it changed.
        std::size_t kept = 0;
        if (same_view && _told) {
            kept = _changedFrom <= first ? 0 : std::min(_changedFrom - first, std::min(count, c.count));
        } else if (same_view && c.data.size() == count &&
                   (count == 0 || std::memcmp(c.data.data(), &*begin, count * sizeof(QCPGraphData)) == 0)) {
            kept = count;
        }
        if (!(same_view && kept == count && c.count == count)) {
            if (!_told) c.data.assign(begin, end);
            c.all.resize(qsizetype(kept));
            if (kept == 0) c.all.reserve(qsizetype(count));
            for (auto it = begin + std::ptrdiff_t(kept); it != end; ++it)
                c.all.append(QPointF(k->coordToPixel(it->key), v->coordToPixel(it->value)));
            if (kept == 0) c.reduced = {}, c.lines = {};
            drop_collinear_from(c.reduced.out, c.lines, reduce_columns_from(c.all, dpr, c.reduced, qsizetype(kept)));
            c.keys = k->range();
            c.values = v->range();
            c.rect = k->axisRect()->rect();
            c.value_rect = v->axisRect()->rect();
            c.value_reversed = v->rangeReversed();
            c.dpr = dpr;
            c.first = first;
            c.count = count;
            c.valid = true;
        }
        _changedFrom = std::numeric_limits<std::size_t>::max();
        painter->setBrush(Qt::NoBrush);
        painter->setPen(pen());
        stroke(painter, c.lines.out);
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
        std::vector<QCPGraphData> data;  // the data in view when the points were made (curves not told)
        QCPRange keys, values;
        QRect rect, value_rect;
        bool value_reversed = false;
        double dpr = 1.0;
        std::size_t first = 0, count = 0;  // the points in view: index of the first, how many
        QVector<QPointF> all;       // every point in view, in pixels
        ColumnReduction reduced;    // reduced to pixel columns
        CollinearDrop lines;        // what is stroked
        bool valid = false;
    };
    LineCache _cache;
    bool _told = false;
    std::size_t _changedFrom = std::numeric_limits<std::size_t>::max();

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

} // namespace

QCPGraph* make_curve(QCPAxisRect* area, QCPAxis* value_axis) {
    auto* graph = new Curve(area->axis(QCPAxis::atBottom), value_axis ? value_axis : area->axis(QCPAxis::atLeft));
    // Every sample reaches the drawing, which keeps each pixel column's extremes: QCustomPlot's own
    // adaptive sampling can drop a one-sample spike, and the curve is what the operator reads.
    graph->setAdaptiveSampling(false);
    graph->setSelectable(QCP::stNone);
    return graph;
}

namespace {

struct GraphDataAccess : QCPGraphDataContainer {
    static QVector<QCPGraphData>& points(QCPGraphDataContainer& c) { return c.*(&GraphDataAccess::mData); }
    static int reserved(const QCPGraphDataContainer& c) { return c.*(&GraphDataAccess::mPreallocSize); }
};

void tell_changed(QCPGraph* curve, std::size_t from) {
    if (auto* c = dynamic_cast<Curve*>(curve)) c->changed_from(from);
}

} // namespace

void set_curve_data(QCPGraph* curve, const QVector<double>& keys, const QVector<double>& values) {
    curve->setData(keys, values, std::is_sorted(keys.begin(), keys.end()));
    tell_changed(curve, 0);
}

void set_curve_tail(QCPGraph* curve, std::size_t from, const QVector<double>& keys, const QVector<double>& values) {
    QCPGraphDataContainer& data = *curve->data();
    const std::size_t held = std::size_t(data.size());
    const bool in_order = from <= held && std::is_sorted(keys.begin(), keys.end()) &&
                          (from == 0 || keys.isEmpty() || !(keys.first() < (data.constBegin() + std::ptrdiff_t(from - 1))->key));
    if (!in_order) {
        // Not a tail of what is held: the whole data from what is held and the new points, sorted.
        QVector<double> all_keys, all_values;
        for (auto it = data.constBegin(); it != data.constBegin() + std::ptrdiff_t(std::min(from, held)); ++it) {
            all_keys.append(it->key);
            all_values.append(it->value);
        }
        all_keys += keys;
        all_values += values.mid(0, keys.size());
        set_curve_data(curve, all_keys, all_values);
        return;
    }
    QVector<QCPGraphData>& points = GraphDataAccess::points(data);
    points.resize(GraphDataAccess::reserved(data) + qsizetype(from));
    const qsizetype n = std::min(keys.size(), values.size());
    for (qsizetype i = 0; i < n; ++i) points.append(QCPGraphData(keys[i], values[i]));
    tell_changed(curve, from);
}

void clear_curve(QCPGraph* curve) {
    curve->data()->clear();
    tell_changed(curve, 0);
}

} // namespace kt
