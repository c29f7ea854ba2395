/*
 * Stacks three plot areas, draws curves in them and restyles them on a theme change. The time axes
 * are linked one way: a range set on the BT area is copied to the other two, not back. Curves add
 * up until clear() removes them, so a redraw runs clear(), add_curve() and then replot().
 */
#include "ui/analysis/compare_plots.h"

#include "ui/kit/theme.h"

#include <QVBoxLayout>

namespace kt {

ComparePlots::ComparePlots(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("comparePlots"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    _plot = new QCustomPlot(this);
    box->addWidget(_plot);
    prepare_plot(_plot);
    auto* right = new QCPMarginGroup(_plot);
    bt = add_plot_area(_plot, 0, right, false);
    ror = add_plot_area(_plot, 1, right, true);
    controls = add_plot_area(_plot, 2, right, true);
    bt->axis(QCPAxis::atLeft)->setRange(50.0, 250.0);
    ror->axis(QCPAxis::atLeft)->setRange(0.0, 30.0);
    controls->axis(QCPAxis::atLeft)->setRange(-2.0, 102.0);
    // The two short areas get fewer value labels, so they do not crowd each other.
    for (QCPAxisRect* area : {ror, controls}) area->axis(QCPAxis::atLeft)->ticker()->setTickCount(3);
    connect(bt->axis(QCPAxis::atBottom), qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this](const QCPRange& r) {
                ror->axis(QCPAxis::atBottom)->setRange(r);
                controls->axis(QCPAxis::atBottom)->setRange(r);
            });
    // Until a log is chosen the time axis spans a roast, as the emptied comparison does, not the plot's 0-5 s.
    bt->axis(QCPAxis::atBottom)->setRange(0.0, 600.0);
    // The flag starts true and the area already sits in row 2, so this call takes it out instead
    // of returning early.
    set_controls_visible(false);
    refresh_theme();
}

void ComparePlots::clear() { _plot->clearGraphs(); }

QCPGraph* ComparePlots::add_curve(QCPAxisRect* area, const Series& xs, const Series& ys, const QPen& pen, bool steps) {
    QCPGraph* g = make_curve(area);
    // Unequal lengths are cut to the shorter: 5 times and 3 values give 3 points.
    const qsizetype n = qsizetype(std::min(xs.size(), ys.size()));
    QVector<double> keys(xs.begin(), xs.begin() + n), values(ys.begin(), ys.begin() + n);
    // The last argument tells QCustomPlot whether it may skip sorting; a wrong true would upset
    // its key lookups.
    g->setData(keys, values, std::is_sorted(keys.begin(), keys.end()));
    g->setPen(pen);
    if (steps) {
        g->setLineStyle(QCPGraph::lsStepLeft);
        g->setAntialiased(false);
    }
    return g;
}

void ComparePlots::set_controls_visible(bool visible) {
    if (visible == _controlsShown) return;
    _controlsShown = visible;
    QCPLayoutGrid* layout = _plot->plotLayout();
    if (visible) {
        layout->addElement(2, 0, controls);
        layout->setRowStretchFactors({3.0, 1.0, 1.0});
    } else {
        // take() releases the area without deleting it, so it can return later; simplify() drops
        // the empty row, leaving two rows for two factors.
        layout->take(controls);
        layout->simplify();
        layout->setRowStretchFactors({3.0, 1.0});
    }
    controls->setVisible(visible);
    show_time_labels(ror, !visible);
}

void ComparePlots::refresh_theme() {
    _plot->setBackground(QBrush(theme::qcolor(theme::color(QStringLiteral("SURFACE")))));
    const double alpha = grid_alpha_for(theme::number(QStringLiteral("GRAPH_WIDTH")));
    for (QCPAxisRect* area : {bt, ror, controls}) style_plot_area(area, alpha);
}

// Queued, so several calls in one event-loop pass cost one repaint.
void ComparePlots::replot() { _plot->replot(QCustomPlot::rpQueuedReplot); }

} // namespace kt
