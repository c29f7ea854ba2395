#pragma once
// The comparison's three stacked plot areas (BT, rate of rise, controls) on one time axis in seconds from
// the alignment event, laid out and styled as the roast graph's panels. Main thread only; it holds curves,
// never logs: the analysis screen clears and redraws it on every refresh.

#include "ui/graph/roast_graph.h"

#include <QWidget>

namespace kt {

class ComparePlots : public QWidget {
    Q_OBJECT
public:
    explicit ComparePlots(QWidget* parent = nullptr);

    QCustomPlot* plot() const { return _plot; }
    // Removes every curve of the three areas.
    void clear();
    // A curve of (xs, ys) in an area; NaN values break it. `steps` holds each value until the next point.
    QCPGraph* add_curve(QCPAxisRect* area, const Series& xs, const Series& ys, const QPen& pen, bool steps = false);
    // The controls area takes its row below the RoR area only while shown; the RoR area carries the time
    // labels while it is the lowest one.
    void set_controls_visible(bool visible);
    bool controls_visible() const { return _controlsShown; }
    // Background, grid and axis pens in the current palette.
    void refresh_theme();
    void replot();

    QCPAxisRect* bt = nullptr;
    QCPAxisRect* ror = nullptr;
    QCPAxisRect* controls = nullptr;

private:
    QCustomPlot* _plot;
    bool _controlsShown = true;
};

} // namespace kt
