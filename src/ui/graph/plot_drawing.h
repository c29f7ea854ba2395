#pragma once
// The drawing layer under the roast graph and the comparison plots: plot areas laid out and styled alike,
// the time and value tickers, grid lines and shaded regions that draw what the library would at a fraction
// of its cost on screen, and the pen maker; the curves are plot_curve's. Main thread only.

#include "ui/kit/theme.h"

#include "ui/graph/plot_curve.h"
#include "ui/graph/qcp.h"

#include <QFont>
#include <QPen>

namespace kt {

// Time axis ticks in seconds, labelled m:ss: no tick at a negative time, and a major tick at 0:00
// whenever 0 is in view.
class TimeAxis : public QCPAxisTicker {
public:
    TimeAxis();

protected:
    double getTickStep(const QCPRange& range) override;
    int getSubTickCount(double tickStep) override;
    QString getTickLabel(double tick, const QLocale& locale, QChar formatChar, int precision) override;
    QVector<double> createTickVector(double tickStep, const QCPRange& range) override;
    QVector<double> createSubTickVector(int subTickCount, const QVector<double>& ticks) override;
};

// A cosmetic pen (width in screen pixels) of a palette colour, read now, with the alpha applied.
QPen _pen(const theme::TokenColor& colour, double width = 1.5, Qt::PenStyle style = Qt::SolidLine,
          double alpha = 1.0);

// Plot areas as the roast graph lays them out, shared with the comparison plots so that both look and
// line up alike. The caller's plot gets no automatic outer margins (4, 4, 8, 4) and 2 px between rows.
void prepare_plot(QCustomPlot* plot);
// One plot area in column 0 of the plot's layout: left axis a fixed 44 px wide so stacked areas line up,
// right margin in `right` (when given), grid on both axes, monospace tick labels, a TimeAxis below whose
// labels show only with `time_labels`. Nothing ranges itself and no mouse interaction is on.
QCPAxisRect* add_plot_area(QCustomPlot* plot, int row, QCPMarginGroup* right, bool time_labels);
// Shows or hides the time labels of an area's bottom axis; the bottom margin follows.
void show_time_labels(QCPAxisRect* area, bool shown);
// Axis lines in LINE, tick texts in INK_FAINT, the grid in INK_FAINT at `grid_alpha`, read now.
void style_plot_area(QCPAxisRect* area, double grid_alpha);
// The grid alpha of the current palette: stronger where lines are drawn wider (high contrast).
double grid_alpha_for(double graph_width);
// The monospace family at a point size, for tick labels and chips.
QFont plot_mono(double points);

// A shaded x region (a phase band) on the plot, drawn in runs of rows as the buffers want it.
QCPItemRect* make_band(QCustomPlot* plot);

} // namespace kt
