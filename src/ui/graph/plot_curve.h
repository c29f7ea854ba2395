#pragma once
// The curves of the roast graph and the comparison plots, drawn on screen from each pixel column's entry,
// extremes and exit with their dashes cut by hand, and redrawn from what they kept when only some of their
// points changed. Main thread only.

#include "ui/graph/qcp.h"

#include <QVector>
#include <cstddef>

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
// Whether curves keep the strokes of their points that stand in an image and stroke only what is new (on by
// default). Off, every redraw strokes every curve whole: the same pixels, but where Qt's fill of one dash group
// blends a pixel twice, which the image holds one rounding step apart.
void set_curve_images(bool on);

} // namespace kt
