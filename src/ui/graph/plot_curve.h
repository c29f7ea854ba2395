#pragma once
// The curves of the roast graph and the comparison plots, drawn on screen from each pixel column's entry,
// extremes and exit with their dashes cut by hand, and redrawn from what they kept when only some of their
// points changed. Main thread only.

#include "ui/graph/qcp.h"

#include <QVector>
#include <cstddef>
#include <optional>
#include <utility>

namespace kt {

// A curve on the area's bottom and left axes (or `value_axis`): drawn on screen from each pixel column's
// entry, extremes and exit (vector output keeps every sample), breaks at NaN, dashes cut by hand (Qt
// strokes long dashed antialiased polylines slowly).
QCPGraph* make_curve(QCPAxisRect* area, QCPAxis* value_axis = nullptr);
// Data of a curve: whole, from an index on (the points before it stay), or none. A curve made by make_curve
// set only through these redraws from what it kept and makes only the points that changed.
void set_curve_data(QCPGraph* curve, const QVector<double>& keys, const QVector<double>& values);
void set_curve_tail(QCPGraph* curve, std::size_t from, const QVector<double>& keys, const QVector<double>& values);
void clear_curve(QCPGraph* curve);
// The lowest and highest finite values of a curve from its sample at or before `x0` to the one at or after `x1`, or
// no value where none is finite. A curve made by make_curve and set through the setters above answers from the
// extremes it keeps per block of samples, at a cost that does not grow with its length; any other scans them.
[[nodiscard]] std::optional<std::pair<double, double>> curve_values_between(QCPGraph* curve, double x0, double x1);
// Whether curves keep the strokes of their points that stand in an image and stroke only what is new (on by
// default). Off, every redraw strokes every curve whole: the same pixels, but where Qt's fill of one dash group
// blends a pixel twice, which the image holds one rounding step apart.
void set_curve_images(bool on);

} // namespace kt
