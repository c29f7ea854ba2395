#pragma once
// Where the roast graph's event chips go in its temperature panel: each starts at its event line, stays inside
// the panel under its title, keeps off the BT and ET curves where it can and never covers another chip.
// Plain geometry in plot pixels, so that it is tested over panel sizes and event spacings without a plot.

#include <QRectF>
#include <QSizeF>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kt {

struct ChipRequest {
    QSizeF size;
    double anchor_x = 0.0;            // the event line
    std::optional<double> anchor_y;   // a chip's own top (TP under its BT); otherwise a row under the title
    int row = 0;                      // even rows right under the title, odd ones a chip lower
    bool below_curves_first = false;  // TP names the curves' low point: below them rather than above
};

// The pixel rows (top, bottom) that BT and ET cover between two pixel columns, or no value where they show none.
using CurveRows = std::function<std::optional<std::pair<double, double>>(double left, double right)>;

inline constexpr double CHIP_GAP = 3.0;    // between stacked chips, and between a chip and a curve
inline constexpr double CHIP_INSET = 2.0;  // between a chip and the panel's edge

// One place per chip, in order: its rectangle, or no value when no free place in the panel is left for it (it is
// then hidden, since a chip over another makes both unreadable). `title` is the panel title's rectangle (empty
// for none); chips stay below it.
std::vector<std::optional<QRectF>> place_event_chips(const QRectF& panel, const QRectF& title,
                                                     const std::vector<ChipRequest>& chips, const CurveRows& curves);

} // namespace kt
