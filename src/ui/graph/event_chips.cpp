#include "ui/graph/event_chips.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace kt {

namespace {

using Span = std::optional<std::pair<double, double>>;

bool on_curves(const QRectF& r, const Span& span) {
    return span && r.bottom() + CHIP_GAP >= span->first && r.top() - CHIP_GAP <= span->second;
}

} // namespace

std::vector<std::optional<QRectF>> place_event_chips(const QRectF& panel, const QRectF& title,
                                                     const std::vector<ChipRequest>& chips, const CurveRows& curves) {
    const QRectF bounds = panel.adjusted(CHIP_INSET, CHIP_INSET, -CHIP_INSET, -CHIP_INSET);
    const double top = title.isEmpty() ? bounds.top() : std::max(bounds.top(), title.bottom() + CHIP_GAP);
    const double bottom = bounds.bottom();
    std::vector<std::optional<QRectF>> out;
    out.reserve(chips.size());
    std::vector<QRectF> placed;
    for (const ChipRequest& chip : chips) {
        const double w = chip.size.width(), h = chip.size.height();
        if (!(w > 0.0 && h > 0.0) || w > bounds.width() || h > bottom - top) {
            out.emplace_back(std::nullopt);
            continue;
        }
        const auto clamp_x = [&](double x) { return std::clamp(x, bounds.left(), bounds.right() - w); };
        const auto clamp_y = [&](double y) { return std::clamp(y, top, bottom - h); };
        const auto span_at = [&](double x) { return curves ? curves(x, x + w) : Span{}; };
        const auto free = [&](const QRectF& r) {
            return std::none_of(placed.begin(), placed.end(), [&](const QRectF& o) { return r.intersects(o); });
        };

        // The first place: at the event line, in its row (or its own height), moved off BT and ET to the side
        // that has room, above them unless the chip belongs below.
        const double x0 = std::isfinite(chip.anchor_x) ? clamp_x(chip.anchor_x) : bounds.left();
        QRectF first(x0, clamp_y(chip.anchor_y.value_or(top + (h + CHIP_GAP) * (chip.row % 2))), w, h);
        const Span span0 = span_at(x0);
        if (on_curves(first, span0)) {
            const bool above_fits = span0->first - CHIP_GAP - h >= top;
            const bool below_fits = span0->second + CHIP_GAP + h <= bottom;
            if (above_fits && !(chip.below_curves_first && below_fits)) first.moveBottom(span0->first - CHIP_GAP);
            else if (below_fits) first.moveTop(span0->second + CHIP_GAP);
        }
        if (free(first)) {
            placed.push_back(first);
            out.emplace_back(first);
            continue;
        }

        // Taken: the free place nearest to it among the edges of the chips placed, the title row and the curves'
        // edges. Staying at the event line counts most, then staying off the curves, then the distance; on a
        // tie downwards wins, so crowded chips stack down.
        std::vector<double> xs{x0};
        for (const QRectF& o : placed) {
            xs.push_back(clamp_x(o.right() + CHIP_GAP));
            xs.push_back(clamp_x(o.left() - CHIP_GAP - w));
        }
        std::optional<QRectF> best;
        std::tuple<bool, bool, double, bool> best_score{};
        for (const double x : xs) {
            const Span span = x == x0 ? span0 : span_at(x);
            std::vector<double> ys{top, first.top()};
            for (const QRectF& o : placed) {
                ys.push_back(o.bottom() + CHIP_GAP);
                ys.push_back(o.top() - CHIP_GAP - h);
            }
            if (span) {
                ys.push_back(span->first - CHIP_GAP - h);
                ys.push_back(span->second + CHIP_GAP);
            }
            for (const double y : ys) {
                const QRectF r(x, clamp_y(y), w, h);
                if (!free(r)) continue;
                const std::tuple<bool, bool, double, bool> score{
                    x != x0, on_curves(r, span), std::abs(x - x0) + std::abs(r.top() - first.top()), r.top() < first.top()};
                if (!best || score < best_score) {
                    best = r;
                    best_score = score;
                }
            }
        }
        if (best) placed.push_back(*best);
        out.push_back(best);
    }
    return out;
}

} // namespace kt
