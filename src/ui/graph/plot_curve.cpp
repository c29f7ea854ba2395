#include "ui/graph/plot_curve.h"

#include "ui/graph/curve_spans.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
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

// Returns where in `out` the points were made again.
qsizetype drop_collinear_from(const QVector<QPointF>& pts, CollinearDrop& d, qsizetype changed, double tolerance = 0.15) {
    const qsizetype n = pts.size();
    if (n < 3) {
        d.out = pts;
        d.before.clear();
        d.whole = true;
        return 0;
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
    return start > 0 ? d.before[std::size_t(start)].out_size : 0;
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
// Strokes made only of points this many or more before the end of the line are kept in the curve's image: the
// last points of a growing curve are made again as it grows (its last pixel column, a bridged gap).
constexpr qsizetype SETTLE_POINTS = 24;
// Rows of the image per band whose drawn columns are kept: the image reaches the screen band by band, only
// where something was drawn.
constexpr int IMAGE_BAND = 16;

bool curve_images = true;

bool same_point(const QPointF& a, const QPointF& b) { return a.x() == b.x() && a.y() == b.y(); }

QPointF unit(const QPointF& from, const QPointF& to) {
    const QPointF d = to - from;
    const double len = std::hypot(d.x(), d.y());
    return len > 0.0 ? d / len : QPointF();
}

// Where the stroking of a line goes on: at a point with no stroke under way from there on.
struct StrokeResume {
    qsizetype run = 0;  // solid: where the run (between gaps) being stroked starts
    qsizetype at = 0;   // solid: where the next piece starts; dashed: the end of the next segment
    std::size_t k = 0;  // dashed: index into the pattern
    double left = -1.0; // dashed: length left of the pattern's piece (below 0: the pattern's start)
    QPolygonF dash;     // dashed: the dash under way
};

// What a curve keeps of its stroke: an image of the strokes made of points that stand (transparent elsewhere,
// device pixels of the clip), valid while the pen, the clip, the painter's transform and those points stand.
// A pixel one stroke covers holds what that stroke blends over whatever lies below (source-over of a premultiplied
// colour, as the rasterizer blends it), so the image set over the screen gives the screen's own pixel. A pixel
// more strokes cover (the joints of pieces and of dash groups) would round otherwise when blended once: it stays
// clear in the image and keeps each stroke's colour, blended over the screen one by one as the strokes would be.
// One case stays a rounding step apart: a pixel that Qt's fill of a single dash group blends twice.
struct StrokeImage {
    QImage image;
    std::unordered_map<int, std::vector<QRgb>> layered;  // pixel index -> the colour each stroke left, in order
    QRect clip;
    QTransform transform;
    QPen pen;
    bool antialiased = false;
    QVector<QPointF> made_of;          // the first points of the line, which the strokes in the image were made of
    StrokeResume resume;               // where the strokes in the image end
    std::vector<std::pair<int, int>> bands;  // per band: the columns drawn into, [first, last)
    bool valid = false;
};

// The strokes of one curve as they are made, in order. Without an image each goes to the screen; with one, the
// strokes before the last mark made of points before `settle_below` go into the image, which reaches the
// screen before the first stroke that does not, and everything after it goes to the screen: the pixels are those
// of the strokes made on the screen one after another (source-over of each stroke's coverage either way).
class StrokeOut {
public:
    StrokeOut(QCPPainter* screen, StrokeImage* image, qsizetype settle_below)
        : _screen(screen), _image(image), _settleBelow(settle_below) {}
    ~StrokeOut() { finish(); }
    StrokeOut(const StrokeOut&) = delete;
    StrokeOut& operator=(const StrokeOut&) = delete;

    void polyline(const QPen& pen, const QPointF* pts, qsizetype n) { put(pen, QPolygonF(QList<QPointF>(pts, pts + n)), {}); }
    void polyline(const QPen& pen, const QPolygonF& poly) { put(pen, poly, {}); }
    void path(const QPen& pen, const QPainterPath& path) { put(pen, {}, path); }
    bool marking() const { return _image && !_onScreen; }
    // Stroking could go on from `r`, and the strokes so far were made of the points before `below`.
    void mark(const StrokeResume& r, qsizetype below) {
        if (!marking()) return;
        if (below > _settleBelow) {
            to_screen();
            return;
        }
        for (const Op& op : _pending) into_image(op);
        _pending.clear();
        _image->resume = r;
        _settledBelow = std::max(_settledBelow, below);
    }
    // The points the image's strokes are made of now end before this.
    qsizetype settled_below() const { return _settledBelow; }
    void finish() {
        if (_image && !_onScreen) to_screen();
        _painter.reset();
    }

private:
    struct Op {
        QPen pen;
        QPolygonF poly;
        QPainterPath path;
    };
    QCPPainter* _screen;
    StrokeImage* _image;
    std::optional<QPainter> _painter;  // on the scratch image, while strokes go into the image
    qsizetype _settleBelow;
    qsizetype _settledBelow = 0;
    bool _onScreen = false;
    std::vector<Op> _pending;

    void put(const QPen& pen, const QPolygonF& poly, const QPainterPath& path) {
        if (marking()) _pending.push_back({pen, poly, path});
        else draw(*_screen, {pen, poly, path});
    }
    static void draw(QPainter& painter, const Op& op) {
        if (painter.pen() != op.pen) painter.setPen(op.pen);
        if (op.path.isEmpty()) painter.drawPolyline(op.poly);
        else painter.drawPath(op.path);
    }
    // The scratch image every curve strokes into alone, one stroke at a time (main thread only): clear but for
    // the stroke being taken.
    static QImage& scratch() {
        static QImage image;
        return image;
    }
    // The stroke is made alone on the clear scratch image, which then holds the colour it leaves in each pixel.
    void into_image(const Op& op) {
        QImage& image = _image->image;
        QImage& alone = scratch();
        if (!_painter) {
            if (alone.width() < image.width() || alone.height() < image.height()) {
                alone = QImage(std::max(alone.width(), image.width()), std::max(alone.height(), image.height()),
                               QImage::Format_ARGB32_Premultiplied);
                alone.fill(Qt::transparent);
            }
            _painter.emplace(&alone);
            _painter->setClipRect(image.rect());
            _painter->setTransform(_image->transform);
            _painter->setRenderHint(QPainter::Antialiasing, _image->antialiased);
        }
        draw(*_painter, op);
        const double reach = op.pen.widthF() * std::max(1.0, op.pen.miterLimit()) + 2.0;
        const QRectF bounds = op.path.isEmpty() ? op.poly.boundingRect() : op.path.controlPointRect();
        const QRect r = _image->transform.mapRect(bounds.adjusted(-reach, -reach, reach, reach)).toAlignedRect() & image.rect();
        if (r.isEmpty()) return;
        for (int band = r.top() / IMAGE_BAND; band <= r.bottom() / IMAGE_BAND; ++band) {
            auto& [first, last] = _image->bands[std::size_t(band)];
            first = std::min(first, r.left());
            last = std::max(last, r.right() + 1);
        }
        for (int y = r.top(); y <= r.bottom(); ++y) {
            auto* from = reinterpret_cast<QRgb*>(alone.scanLine(y));
            auto* to = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = r.left(); x <= r.right(); ++x) {
                const QRgb c = from[x];
                if (c == 0) continue;
                from[x] = 0;
                const int at = y * image.width() + x;
                if (auto it = _image->layered.find(at); it != _image->layered.end()) {
                    it->second.push_back(c);
                } else if (to[x] != 0) {
                    _image->layered.emplace(at, std::vector<QRgb>{to[x], c});
                    to[x] = 0;
                } else {
                    to[x] = c;
                }
            }
        }
    }
    // Source-over of a premultiplied colour, rounded as the raster engine rounds it.
    static QRgb byte_mul(QRgb x, uint a) {
        quint64 t = ((quint64(x) | (quint64(x) << 24)) & 0x00ff00ff00ff00ffULL) * a;
        t = (t + ((t >> 8) & 0x00ff00ff00ff00ffULL) + 0x0080008000800080ULL) >> 8;
        t &= 0x00ff00ff00ff00ffULL;
        return QRgb(uint(t) | uint(t >> 24));
    }
    // The image reaches the screen (in device pixels) and the strokes from here on are made there.
    void to_screen() {
        _onScreen = true;
        _painter.reset();
        _screen->save();
        _screen->resetTransform();
        const QImage& image = _image->image;
        for (std::size_t band = 0; band < _image->bands.size(); ++band) {
            const auto [first, last] = _image->bands[band];
            if (first >= last) continue;
            const QRect from(first, int(band) * IMAGE_BAND, last - first, std::min(IMAGE_BAND, image.height() - int(band) * IMAGE_BAND));
            _screen->drawImage(from.topLeft() + _image->clip.topLeft(), image, from);
        }
        _screen->restore();
        if (!_image->layered.empty()) {
            // The screen's own buffer (the fit for an image checked that the painter draws on one such).
            QImage& device = *static_cast<QImage*>(_screen->device());
            const QRect inside = device.rect();
            for (const auto& [at, colours] : _image->layered) {
                const QPoint p(_image->clip.left() + at % image.width(), _image->clip.top() + at / image.width());
                if (!inside.contains(p)) continue;
                QRgb& d = reinterpret_cast<QRgb*>(device.scanLine(p.y()))[p.x()];
                for (QRgb c : colours) d = c + byte_mul(d, qAlpha(~c));
            }
        }
        for (const Op& op : _pending) draw(*_screen, op);
        _pending.clear();
    }
};

// Strokes one gap-free polyline of a solid antialiased pen in short pieces that together cover exactly the
// pixels of the one stroke: inner ends are flat, each piece starts up to one pixel back on the segment
// before it (so the join there is drawn whole and no seam shows), and a square cap at either end of the
// curve is drawn by lengthening its end segment by half the width, as Qt does.
// `half` is half the pen's width in the painter's logical units; `offset` is where the polyline starts in the
// line, `from` the piece it starts from (a multiple of PIECE_POINTS).
void stroke_in_pieces(StrokeOut& out, const QPen& pen, const QPointF* pts, qsizetype n, double half, qsizetype offset,
                      qsizetype from) {
    if (n <= PIECE_POINTS + 1) {
        out.polyline(pen, pts, n);
        return;
    }
    qsizetype first = 1, last = n - 2;  // the nearest points that differ from either end
    while (first < n && same_point(pts[first], pts[0])) ++first;
    while (last >= 0 && same_point(pts[last], pts[n - 1])) --last;
    if (first >= n) {
        out.polyline(pen, pts, n);
        return;
    }
    const bool square = pen.capStyle() == Qt::SquareCap;
    QPen flat = pen;
    flat.setCapStyle(Qt::FlatCap);
    QPolygonF piece;
    for (qsizetype s = from; s < n - 1; s += PIECE_POINTS) {
        const qsizetype e = std::min(n - 1, s + PIECE_POINTS);
        piece = QPolygonF();
        piece.reserve(PIECE_POINTS + 3);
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
        out.polyline(flat, piece);
        // The piece was made of the points up to the one after its end (which tells that it is not the last).
        if (e < n - 1) out.mark({offset, offset + e, 0, -1.0, {}}, std::max(offset + e + 2, s == 0 ? offset + first + 1 : 0));
    }
}

bool gap(const QPointF& p) { return qIsNaN(p.x()) || qIsNaN(p.y()) || qIsInf(p.y()); }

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
        _spans.changed_from(index);
    }
    // The extremes kept per block, once the data setters tell this curve of its changes.
    CurveSpans* spans() { return _told ? &_spans : nullptr; }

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
            const qsizetype remade =
                drop_collinear_from(c.reduced.out, c.lines, reduce_columns_from(c.all, dpr, c.reduced, qsizetype(kept)));
            _linesChangedFrom = std::min(_linesChangedFrom, remade);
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
        stroke(painter, c.lines.out, true);
    }

    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& all) const override {
        // Stroking thick antialiased lines dominates a redraw; points that lie within a fraction of a
        // pixel of the line through their neighbours change no pixel and are left out of the stroke
        // (the data itself is untouched, so read-outs and gaps are exact).
        // Vector output (PDF, SVG) keeps every point; on screen each pixel column is reduced first, since a
        // long batch has several samples per column. A curve drawn upright (time running down) keeps them.
        const bool vector = painter->modes().testFlag(QCPPainter::pmVectorized);
        const bool reduce = !vector && keyAxis()->orientation() == Qt::Horizontal;
        const_cast<Curve*>(this)->stroke(
            painter, reduce ? drop_collinear(reduce_columns(all, painter->device() ? painter->device()->devicePixelRatioF() : 1.0)) : all,
            false);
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
    CurveSpans _spans;
    StrokeImage _image;
    qsizetype _linesChangedFrom = 0;  // where the stroked line changed since the image last took strokes

    // The image for this stroke, ready to take strokes made of `lines`, or null where strokes are made on the
    // screen alone: a painter that scales, blends otherwise or clips to other than a rectangle of whole pixels.
    StrokeImage* image_for(QCPPainter* painter, const QVector<QPointF>& lines) {
        const QTransform& t = painter->deviceTransform();
        const QRectF clip = t.mapRect(painter->clipBoundingRect());
        const QRect whole = clip.toRect();
        QPaintDevice* const device = painter->device();
        const bool fit = curve_images && device && device->devType() == QInternal::Image &&
                         static_cast<QImage*>(device)->format() == QImage::Format_ARGB32_Premultiplied && painter->hasClipping() && t.type() <= QTransform::TxTranslate && t == painter->worldTransform() &&
                         painter->opacity() == 1.0 && painter->compositionMode() == QPainter::CompositionMode_SourceOver &&
                         !whole.isEmpty() && QRectF(whole) == clip && painter->clipRegion().rectCount() == 1;
        StrokeImage& im = _image;
        if (!fit) {
            im = StrokeImage();
            return nullptr;
        }
        const QTransform into = t * QTransform::fromTranslate(-whole.left(), -whole.top());
        const bool same = im.valid && im.clip == whole && im.transform == into && im.pen == painter->pen() &&
                          im.antialiased == painter->testRenderHint(QPainter::Antialiasing);
        const qsizetype made = im.made_of.size();
        const qsizetype from = std::min(_linesChangedFrom, made);
        const bool standing = same && lines.size() >= made &&
                              std::memcmp(lines.constData() + from, im.made_of.constData() + from, std::size_t(made - from) * sizeof(QPointF)) == 0;
        _linesChangedFrom = lines.size();
        if (standing) return &im;
        if (im.image.size() != whole.size()) im.image = QImage(whole.size(), QImage::Format_ARGB32_Premultiplied);
        im.image.fill(Qt::transparent);
        im.clip = whole;
        im.transform = into;
        im.pen = painter->pen();
        im.antialiased = painter->testRenderHint(QPainter::Antialiasing);
        im.made_of.clear();
        im.layered.clear();
        im.resume = StrokeResume();
        im.bands.assign(std::size_t((whole.height() + IMAGE_BAND - 1) / IMAGE_BAND), {std::numeric_limits<int>::max(), 0});
        im.valid = true;
        return &im;
    }

    void stroke(QCPPainter* painter, const QVector<QPointF>& lines, bool keep) {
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
        if (pen.style() == Qt::SolidLine && !pieces) {
            drawPolyline(painter, lines);
            return;
        }
        std::vector<double> pattern;
        if (pen.style() != Qt::SolidLine) {
            const double unit = std::max(1.0, pen.widthF());
            for (qreal p : pen.dashPattern()) pattern.push_back(std::max(0.1, p * unit));
            if (pattern.size() < 2) {
                QCPGraph::drawLinePlot(painter, lines);
                return;
            }
        }
        // A pen of a pixel or less is drawn by Qt's thin-line stroker, which blends a pixel twice where segments
        // meet: only an outline filled once a stroke leaves each pixel what the image can hold.
        StrokeImage* const image = keep && pen.widthF() > 1.0 ? image_for(painter, lines) : nullptr;
        const StrokeResume resume = image ? image->resume : StrokeResume();
        std::optional<StrokeOut> out_;
        out_.emplace(painter, image, lines.size() - SETTLE_POINTS);
        StrokeOut& out = *out_;
        if (pen.style() == Qt::SolidLine) {
            // Runs between gaps, as the library breaks them (NaN anywhere, or an infinite value).
            const double half = pen.widthF() / 2.0 / scale;
            qsizetype start = resume.run, from = resume.at - resume.run;
            for (qsizetype i = resume.at; i <= lines.size(); ++i) {
                if (i < lines.size() && !gap(lines[i])) continue;
                if (i - start >= 2) stroke_in_pieces(out, pen, lines.constData() + start, i - start, half, start, from);
                start = i + 1;
                from = 0;
                if (i < lines.size()) out.mark({start, start, 0, -1.0, {}}, i + 1);
            }
        } else {
            stroke_dashes(out, pen, pattern, lines, resume);
        }
        const qsizetype settled = out.settled_below();
        out_.reset();
        painter->setPen(pen);
        if (image && settled > image->made_of.size())
            image->made_of.append(lines.mid(image->made_of.size(), settled - image->made_of.size()));
    }

    static void stroke_dashes(StrokeOut& out, const QPen& pen, const std::vector<double>& pattern, const QVector<QPointF>& lines,
                              const StrokeResume& resume) {
        QPen solid = pen;
        solid.setStyle(Qt::SolidLine);
        std::size_t k = resume.left < 0.0 ? 0 : resume.k;  // index into the pattern: even = dash, odd = space
        double left = resume.left < 0.0 ? pattern[0] : resume.left;  // length left of the current pattern piece
        QPolygonF dash = resume.dash;
        // Dashes are stroked a few at a time: one path of every dash costs three times as much, since the
        // rasterizer then sweeps the whole curve's bounds, and one stroke per dash pays the set-up of a
        // stroke hundreds of times.
        std::vector<QPolygonF> group;
        qsizetype grouped = 0;  // points in the group
        auto draw_group = [&] {
            if (group.size() == 1) {
                out.polyline(solid, group.front());
            } else if (group.size() > 1) {
                QPainterPath path;
                for (const QPolygonF& d : group) path.addPolygon(d);
                out.path(solid, path);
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
        for (qsizetype i = std::max<qsizetype>(1, resume.at); i < lines.size(); ++i) {
            // Nothing waits to be stroked but the dash under way, which the points before this one made.
            if (group.empty() && out.marking()) out.mark({0, i, k, left, dash}, i);
            const QPointF a = lines[i - 1], b = lines[i];
            if (qIsNaN(a.x()) || qIsNaN(b.x()) || gap(a) || gap(b)) {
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

std::optional<std::pair<double, double>> curve_values_between(QCPGraph* curve, double x0, double x1) {
    if (auto* c = dynamic_cast<Curve*>(curve); c && c->spans()) return c->spans()->between(*curve->data(), x0, x1);
    std::optional<std::pair<double, double>> values;
    const auto data = curve->data();
    for (auto it = data->findBegin(x0, true), end = data->findEnd(x1, true); it != end; ++it) {
        const double v = it->value;
        if (!std::isfinite(v)) continue;
        values = values ? std::pair{std::min(values->first, v), std::max(values->second, v)} : std::pair{v, v};
    }
    return values;
}

void set_curve_images(bool on) { curve_images = on; }

} // namespace kt
