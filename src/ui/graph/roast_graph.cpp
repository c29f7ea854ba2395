/*
 * Draws a roast as three stacked panels in one plot: temperatures, ROR and the controls in
 * percent. The setters fit their data to the times, hand it to the curves, widen the value ranges
 * where needed and schedule a replot, so that several changes in a row are drawn once. The time
 * axis of the temperature panel leads and the other two follow it. Live data arrives whole through
 * set_live or grows through append_live, which works on the batch kept in _live. A change of theme
 * sets the pens again and rebuilds the bands, events and step lines.
 */
#include "ui/graph/roast_graph.h"

#include "core/i18n.h"
#include "engine/ror.h"
#include "ui/graph/buffered_plot.h"
#include "ui/graph/graph_util.h"
#include "ui/graph/rich_text_item.h"

#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace kt {

using namespace graph_util;

namespace {

// Stands for a missing value; the range code skips it through isfinite, and padding with it keeps
// every series as long as its times.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Kept untranslated; refresh_theme passes it through _() whenever it sets the axis label.
const char* const POWER_AXIS_LABEL = "전력 (W, 추정)";

// The first n values, padded with NaN: every curve that follows the times is fitted so.
QVector<double> fit(const Series& values, std::size_t n) {
    // Three values fitted to five times end in two NaN; seven values fitted to five times lose the
    // last two.
    QVector<double> out(qsizetype(n), NaN);
    const std::size_t m = std::min(values.size(), n);
    for (std::size_t i = 0; i < m; ++i) out[qsizetype(i)] = values[i];
    return out;
}

QVector<double> keys_of(const Series& xs) { return QVector<double>(xs.begin(), xs.end()); }

void set_curve(QCPGraph* graph, const QVector<double>& keys, const QVector<double>& values) {
    set_curve_data(graph, keys, values);
}

// The values from `from` on, as the tail of a curve's data.
QVector<double> tail_of(const Series& values, std::size_t from) {
    // A start at or past the end gives an empty tail; an iterator moved beyond end() would be
    // undefined.
    return from < values.size() ? QVector<double>(values.begin() + std::ptrdiff_t(from), values.end()) : QVector<double>();
}

// The series fitted to n values (missing ones NaN), or left empty when not given.
Series fitted(const Series& values, std::size_t n) {
    // Staying empty keeps "not given" apart from "all missing": append_live compares exactly this
    // for drum and aux.
    if (values.empty()) return {};
    Series out(values.begin(), values.begin() + std::ptrdiff_t(std::min(values.size(), n)));
    out.resize(n, NaN);
    return out;
}

} // namespace

// Chooses the value range of the ROR panel in steps of 5, with at least 0 to 30 in view. A highest
// value of 42 gives 46.2 with its tenth of headroom and so a top of 50; one of 29 keeps 30. A
// lowest value of -4 takes the minimum room of 1 and gives -5; one of -20 takes a tenth, 2, and
// gives -25. With no finite value the range is 0 to 30.
std::pair<double, double> calculate_ror_y_range(const std::vector<double>& values) {
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        any = true;
        // Both ends start from 0, so zero stays in the range even when all values lie on one side
        // of it.
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (!any) return {0.0, 30.0};
    const double top = hi <= 30.0 ? 30.0 : std::ceil(hi * 1.1 / 5.0) * 5.0;
    const double bottom = lo >= 0.0 ? 0.0 : std::floor((lo - std::max(1.0, std::abs(lo) * 0.1)) / 5.0) * 5.0;
    return {bottom, top};
}

// ---------------------------------------------------------------- RoastGraph

const std::array<RoastEvent, 7> RoastGraph::EVENTS_DRAWN = {
    RoastEvent::CHARGE, RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::FC_START,
    RoastEvent::FC_END, RoastEvent::SC_START, RoastEvent::DROP};

// Builds everything once, in an order that counts: layers before the items put on them, panels
// before their curves, curves before the style table that points at them. refresh_theme comes last
// because it styles all of these. Without show_drum no drum curves are made, so code that uses
// them has to test for that first.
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

    // This installs its wheel filter after the graph's own filter above. Qt runs the filter
    // installed last first, and that one stops wheel events, so the graph's filter does not get
    // them.
    prepare_plot(_plot);

    // Each layer goes right above the one it names, which must already exist. From the bottom up
    // this gives grid, bands, events and steps, then the library's main and axes layers, then
    // chips, titles and preheat labels, with the cursor above the overlay.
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

    // One margin group gives the three panels the same right margin. When the power axis takes
    // room beside the temperature panel, the other two give up as much, and equal times stay above
    // each other.
    auto* rightGroup = new QCPMarginGroup(_plot);
    temp = _make_plot(0, QStringLiteral("BT / ET / DRUM °C"), false);
    ror = _make_plot(1, QStringLiteral("ROR °C/MIN"), false);
    heat = _make_plot(2, QStringLiteral("HEAT %"), true);
    for (Panel* p : {&temp, &ror, &heat}) p->rect->setMarginGroup(QCP::msRight, rightGroup);
    // The same shares, 60, 18 and 15 of 93, are used in _fit_tick_counts to work out each panel's
    // height; a change here has to be made there too.
    _plot->plotLayout()->setRowStretchFactors({60.0, 18.0, 15.0});

    temp.y()->setRange(50.0, 250.0);
    ror.y()->setRange(0.0, 30.0);
    // Two percent of room at either end keeps a line at 0 or 100 inside the panel instead of on
    // its edge.
    heat.y()->setRange(-2.0, 102.0);
    // The link runs one way: a new time range has to be set on temp.x(), since one set on a lower
    // panel would not reach the others.
    connect(temp.x(), qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this, [this](const QCPRange& r) {
        ror.x()->setRange(r);
        heat.x()->setRange(r);
    });

    _plot->setCurrentLayer(LAYER_MAIN);
    // Curves on one layer are drawn in the order they join it, so the reference lies under the
    // live curves, BT over ET, and the dots on top of both.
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
    // A dot is a graph of a single point: it has no line, just the scatter circle refresh_theme
    // gives it.
    for (QCPGraph* dot : {now_dot, et_dot}) dot->setLineStyle(QCPGraph::lsNone);
    ref_ror = _make_curve(ror.rect);
    ror_curve = _make_curve(ror.rect);
    for (Control c : {Control::HEAT, Control::AIR, Control::DRUM}) {
        control_curves[c] = _make_curve(heat.rect);
        // Each value holds from its own time to the next point's, so one point per change is
        // enough.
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

    // The look of each curve in one table; refresh_theme makes the pens from it, with the widths
    // multiplied by GRAPH_WIDTH. The precharge curves repeat the entries of their live
    // counterparts, so a signal looks the same on both sides of the charge. Change such entries in
    // pairs.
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
    // Without the drum its two entries hold null, and refresh_theme uses every graph in the table
    // without a test.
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
    // Unclipped, the chip may reach past the temperature panel; its clip rectangle is then the
    // plot's whole viewport.
    cursor_chip->setClipToAxisRect(false);
    set_plot_coords(cursor_chip->position, temp);
    cursor_chip->set_font(_mono(8));
    cursor_chip->setVisible(false);

    // Set after the rangeChanged connection above, so this first range reaches the two lower
    // panels as well.
    set_x_range(0.0, 600.0);

    // At this point the panels have their new pixel rectangles and nothing is painted yet, so the
    // annotations are placed on the geometry this replot will show.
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
    // Before the replot, because the library makes its ticks from these counts while replotting.
    connect(_plot, &QCustomPlot::beforeReplot, this, &RoastGraph::_fit_tick_counts);
    connect(_plot, &QCustomPlot::beforeReplot, this, [this] {
        // The timer started by _schedule_replot finds the flag down and leaves out its own replot.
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
    // A place in pixels, not in axis coordinates: the title stays where it is when the ranges
    // change, and has to be placed again when its panel moves.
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
    // A zero timer fires once control is back in the event loop, so all setters called in one go
    // share its replot. With this graph as its context the call is dropped if the graph is
    // destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (_replotPending) _plot->replot();
    });
}

// Redraws the cursor's layer alone. That relies on the layer being buffered: for any other layer
// the library's replot of one layer redraws the whole plot. While _inHover is set the call does
// nothing.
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
    // The palette in use so far is needed further down: the chip's HTML has colours written into
    // it, which are remapped from the old palette to the new one.
    const theme::Palette previous = _themePalette;
    _themePalette = theme::current();
    _plot->setBackground(QBrush(theme::qcolor(tok("SURFACE"))));
    const double factor = theme::number(QStringLiteral("GRAPH_WIDTH"));
    for (Panel* p : {&temp, &ror, &heat}) _style_panel(*p, factor);

    for (const CurveStyle& s : _curveStyles) s.graph->setPen(_pen(tok(s.token), s.width * factor, s.style, s.alpha));
    // The loop has just made the HEAT curve solid again. While the reported heat is shown it has
    // to be dashed, as set_reported_heat leaves it, so this must follow the loop.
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
    // A copy, so that set_events can write _lastEvents without changing the arguments it is
    // working from.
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

// Widens the view when a point comes near its edge, and does not narrow it. With the time axis
// ending at 600, a point at 571 moves the end to 691; the start goes through set_x_range again and
// shifts from -36 to about -43.6. With a top of 250, a value of 246 raises it to 275, the next
// multiple of 25 above 261. Values that are not finite change nothing.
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
    // Before the first layout gives the panel a width, the plot's width less 60 px stands in for
    // it.
    const double width = laid > 0 ? laid : std::max(0, _plot->width() - 60);
    // An axis 720 px wide gets 8 labels, and one of 60 px still gets 1.
    const int xTicks = std::clamp(int(width / 90.0), 1, 20);
    const double height = std::max(0, _plot->height());
    const std::pair<Panel*, double> shares[] = {{&temp, 60.0 / 93.0}, {&ror, 18.0 / 93.0}, {&heat, 15.0 / 93.0}};
    for (const auto& [panel, share] : shares) {
        panel->x()->ticker()->setTickCount(xTicks);
        // In a plot 558 px high the shares are 360, 108 and 90 px: the temperatures would get 9
        // labels and are held at 8, while the two low panels get 2 each.
        panel->y()->ticker()->setTickCount(std::clamp(int(height * share / 38.0), 2, 8));
    }
}

void RoastGraph::_fit_temperatures(std::initializer_list<const Series*> series) {
    // Every drawn temperature curve stays in view, ET and the reference included, not BT alone.
    double peak = -std::numeric_limits<double>::infinity();
    for (const Series* s : series)
        for (double v : *s)
            if (std::isfinite(v)) peak = std::max(peak, v);
    // Minus infinity is not finite, so ensure_visible leaves the time axis alone and looks at the
    // peak only.
    if (std::isfinite(peak)) ensure_visible(-std::numeric_limits<double>::infinity(), peak);
    // A cold charge takes BT (the first series) under the usual 50 °C floor; the floor follows it down, in
    // whole 25 °C steps and only downwards, so the turning point stays on the panel.
    double low = std::numeric_limits<double>::infinity();
    // Just the first series counts for the floor, so callers have to pass BT first.
    if (series.size() > 0)
        for (double v : **series.begin())
            if (std::isfinite(v)) low = std::min(low, v);
    if (std::isfinite(low) && low < temp.y()->range().lower + 5.0) {
        // With a floor of 50, a lowest BT of 40 or of 54 gives a new floor of 25. As it lies at
        // least 15 below the lowest value, which is less than 5 above the old floor, the new floor
        // is always lower than the old one.
        temp.y()->setRange(std::floor((low - 15.0) / 25.0) * 25.0, temp.y()->range().upper);
        _schedule_replot();
    }
}

void RoastGraph::_grow_ror_range(const Series& values) {
    // The range of the values joined with the reference's is the wider of the two ranges (the rule is
    // monotone in the lowest and the highest value), so the reference's range is kept, not its data joined.
    auto [bottom, top] = calculate_ror_y_range(values);
    if (_refRorRange) {
        bottom = std::min(bottom, _refRorRange->first);
        top = std::max(top, _refRorRange->second);
    }
    // Joined with the range already shown, so a calmer batch does not shrink the panel and make
    // the curve jump; reset_ror_range narrows it.
    const std::pair<double, double> next{std::min(_rorYRange.first, bottom), std::max(_rorYRange.second, top)};
    if (next == _rorYRange) return;
    _rorYRange = next;
    ror.y()->setRange(next.first, next.second);
    _schedule_replot();
}

void RoastGraph::reset_ror_range() {
    _rorYRange = {0.0, 30.0};
    ror.y()->setRange(0.0, 30.0);
    // An empty series stands for 0 to 30, so this call brings back just what the reference needs.
    _grow_ror_range({});
    _schedule_replot();
}

// ---------------------------------------------------------------- curves

void RoastGraph::_set_dot(QCPGraph* dot, std::optional<QPointF> point, double offset) {
    (dot == now_dot ? _nowDotPoint : _etDotPoint) = point;
    (dot == now_dot ? _nowDotOffset : _etDotOffset) = offset;
    // The stored point keeps its true time and the offset moves the drawn dot alone: time 0 with
    // an offset of 8 is drawn at 8. The last argument tells the library that the keys are already
    // sorted.
    if (point) dot->setData(QVector<double>{point->x() + offset}, QVector<double>{point->y()}, true);
    else dot->data()->clear();
}

// Takes the temperature panel out of the state set_preheat puts it in: title back at its usual
// offset, ET dot and both labels gone. The BT dot's point is left as it is, because set_live and
// append_live set or clear it right after this call.
void RoastGraph::_take_down_preheat_marks() {
    _tempTitleOffset = QPointF(4.0, 1.0);
    _place_title(temp, _tempTitleOffset);
    _set_dot(et_dot, std::nullopt, 0.0);
    _nowDotOffset = 0.0;
    preheat_bt_label->setVisible(false);
    preheat_et_label->setVisible(false);
}

// Replaces the whole live batch. _live keeps the values fitted to the times but not bridged, so
// that append_live can bridge the end again once more points are there; the curves get the bridged
// values. The ranges are widened where needed, not reset.
void RoastGraph::set_live(const LiveCurves& c) {
    const std::size_t n = c.xs.size();
    _live = {c.xs, fitted(c.bt, n), fitted(c.et, n), fitted(c.ror, n), fitted(c.drum, n), fitted(c.aux, n), c.bridge_samples};
    // These three are filled up even when not given: append_live reads ROR by index over the
    // length of the times. Drum and aux may stay empty.
    for (Series* s : {&_live.bt, &_live.et, &_live.ror})
        if (s->empty()) s->assign(n, NaN);
    const QVector<double> x = keys_of(c.xs);
    const Series drawn_bt = bridge_curve(c.xs, c.bt, c.bridge_samples);
    const QVector<double> bt = fit(drawn_bt, n);
    set_curve(bt_curve, x, bt);
    set_curve(aux_curve, x, fit(bridge_curve(c.xs, c.aux, c.bridge_samples), n));
    set_curve(et_curve, x, fit(bridge_curve(c.xs, c.et, c.bridge_samples), n));
    const Series ror_values = ror_beside(c.ror, drawn_bt);
    set_curve(ror_curve, x, fit(ror_values, n));
    _grow_ror_range(ror_values);
    // The values as given are enough here, and BT has to come first, as it alone decides the
    // floor.
    _fit_temperatures({&c.bt, &c.et, &c.drum, &c.aux});
    _take_down_preheat_marks();
    if (drum_curve) set_curve(drum_curve, x, fit(bridge_curve(c.xs, c.drum, c.bridge_samples), n));
    // last() needs a value, hence the test of n. When the newest BT is missing the dot goes away
    // instead of staying at an older reading.
    if (n > 0 && std::isfinite(bt.last())) _set_dot(now_dot, QPointF(x.last(), bt.last()), 0.0);
    else _set_dot(now_dot, std::nullopt, 0.0);
    _schedule_replot();
}

// Adds points to the live batch and redraws just the end of each curve. When drum or aux appears
// or disappears, when bridge_samples differs, or when the new times start before the last one
// known, the joined batch goes through set_live instead. After an emptied batch, a first call that
// brings drum values takes that way too. A new time equal to the last one counts as growth.
void RoastGraph::append_live(const LiveCurves& added) {
    const std::size_t old_n = _live.xs.size(), add = added.xs.size();
    const bool same_given = added.drum.empty() == _live.drum.empty() && added.aux.empty() == _live.aux.empty() &&
                            added.bridge_samples == _live.bridge_samples;
    // Series not given stay empty; the others are fitted and joined.
    const auto join = [&](LiveCurves& to) {
        to.xs.insert(to.xs.end(), added.xs.begin(), added.xs.end());
        for (auto [series, more, optional] : {std::tuple{&to.bt, &added.bt, false}, {&to.et, &added.et, false},
                                              {&to.ror, &added.ror, false}, {&to.drum, &added.drum, true},
                                              {&to.aux, &added.aux, true}}) {
            if (optional && series->empty() && more->empty()) continue;
            // A series seen for the first time gets NaN for all earlier points, so that its values
            // stay beside their times.
            if (series->empty()) series->assign(old_n, NaN);
            const Series tail = more->empty() ? Series(add, NaN) : fitted(*more, add);
            series->insert(series->end(), tail.begin(), tail.end());
        }
    };
    if (!same_given || (old_n > 0 && add > 0 && added.xs.front() < _live.xs.back())) {
        // Not the same batch grown: drawn whole, as set_live draws it.
        LiveCurves whole = _live;
        // Joined on a copy, because set_live rebuilds _live while it is still reading its
        // argument.
        join(whole);
        whole.bridge_samples = added.bridge_samples;
        set_live(whole);
        return;
    }
    if (add == 0) return;
    join(_live);
    // New points can close a trailing gap of up to bridge_samples points, so the drawing is made again from
    // that far back, bridged over a window that starts as far again before it: a gap reaching past the window
    // is longer than bridge_samples, unbridged either way.
    const std::size_t n = _live.xs.size(), reach = std::size_t(std::max(0, _live.bridge_samples)) + 1;
    // With bridge_samples 5 and 100 old points, reach is 6: the curves are replaced from index 94
    // on, and the bridging starts at index 88. Both starts stop at 0 in a short batch.
    const std::size_t from = old_n > reach ? old_n - reach : 0;
    const std::size_t window = from > reach ? from - reach : 0;
    const std::span<const double> times(_live.xs.data() + window, n - window);
    const auto drawn = [&](const Series& values) {
        // A series not given still yields a value per time, all NaN, so its curve keeps the same
        // length as the others.
        if (values.empty()) return Series(n - window, NaN);
        return bridge_curve(times, std::span<const double>(values.data() + window, n - window), _live.bridge_samples);
    };
    const QVector<double> x = tail_of(_live.xs, from);
    // Drops the points that only gave the bridging its context: 6 in the example above.
    const std::size_t skip = from - window;
    const Series drawn_bt = drawn(_live.bt);
    set_curve_tail(bt_curve, from, x, tail_of(drawn_bt, skip));
    set_curve_tail(aux_curve, from, x, tail_of(drawn(_live.aux), skip));
    set_curve_tail(et_curve, from, x, tail_of(drawn(_live.et), skip));
    const Series ror_values = ror_beside(std::span<const double>(_live.ror.data() + window, n - window), drawn_bt);
    set_curve_tail(ror_curve, from, x, tail_of(ror_values, skip));
    // Just the redrawn part is looked at; what lies before it has widened the range already.
    _grow_ror_range(Series(ror_values.begin() + std::ptrdiff_t(skip), ror_values.end()));
    // The views only grow: the new values decide as all of them would.
    _fit_temperatures({&added.bt, &added.et, &added.drum, &added.aux});
    _take_down_preheat_marks();
    if (drum_curve) set_curve_tail(drum_curve, from, x, tail_of(drawn(_live.drum), skip));
    const double last_bt = drawn_bt.empty() ? NaN : drawn_bt.back();
    if (std::isfinite(last_bt)) _set_dot(now_dot, QPointF(_live.xs.back(), last_bt), 0.0);
    else _set_dot(now_dot, std::nullopt, 0.0);
    _schedule_replot();
}

// The label is also the switch: an empty one hides both aux curves, whose data stays, and makes
// set_preheat leave out the aux line.
void RoastGraph::set_aux_label(const QString& label) {
    _auxLabel = label;
    aux_curve->setVisible(!_auxLabel.isEmpty());
    precharge_curves[Signal::AUX_TEMP]->setVisible(!_auxLabel.isEmpty());
    _schedule_replot();
}

// Draws the readings from before the charge on curves of their own. Unlike set_live it does not
// bridge gaps, so missing values stay missing. Empty series empty the curves, which is how
// set_preheat uses it.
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

// Shows single readings instead of curves. Everything drawn before is emptied first, and set_live
// has to run before the new marks are made, because it takes down dots and labels. A reading that
// is not finite therefore leaves its dot and label off.
void RoastGraph::set_preheat(double bt, double et, double aux) {
    reset_ror_range();
    set_precharge({}, {}, {}, {}, {});
    set_live({});
    if (!_auxLabel.isEmpty() && std::isfinite(aux))
        set_curve_data(aux_curve, QVector<double>{-1.0, 0.0}, QVector<double>{aux, aux});
    set_controls({}, 0.0);
    if (std::isfinite(bt)) {
        _set_dot(now_dot, QPointF(0.0, bt), 8.0);
        preheat_bt_label->setText(QStringLiteral("BT ") + bt_text(bt) + QStringLiteral("°"));
        // The dot is drawn at 8 s and the label starts at 18 s, at the same height, so the text
        // stands to the right of the dot.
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
    const QVector<double> ref_values = fit(drawn_ror, xs.size());
    set_curve(ref_ror, x, ref_values);
    // Cleared first, so that a reference without points does not leave the range of the one before
    // it.
    _refRorRange.reset();
    if (!ref_values.isEmpty()) _refRorRange = calculate_ror_y_range(std::vector<double>(ref_values.begin(), ref_values.end()));
    _grow_ror_range(drawn_ror);
    _fit_temperatures({&bt});
    _schedule_replot();
}

// The panels stay as wide as the reference made them; with its range forgotten, the next
// reset_ror_range no longer takes it into account.
void RoastGraph::clear_reference() {
    clear_curve(ref_bt);
    clear_curve(ref_ror);
    _refRorRange.reset();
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
            // A control without steps loses its old line; otherwise the previous roast's would
            // stay on the panel.
            curve->data()->clear();
            continue;
        }
        QVector<double> keys, values;
        for (const auto& [t, v] : points) {
            keys.append(t);
            values.append(v);
        }
        // One more point carries the last value on to x_end. Steps of 80 at 0 s and 60 at 120 s
        // with an x_end of 300 give the keys 0, 120, 300 and the values 80, 60, 60. An x_end
        // before the last step is replaced by that step's time, so the keys stay in order, as
        // setData is told below.
        keys.append(std::max(x_end, points.back().first));
        values.append(points.back().second);
        curve->setData(keys, values, true);
    }
    _schedule_replot();
}

void RoastGraph::set_reported_heat(const Series& xs, const Series& values) {
    const double factor = theme::number(QStringLiteral("GRAPH_WIDTH"));
    // Both heat curves are drawn in AMBER, so the set value turns dashed while a reported one lies
    // beside it, and solid again when that is empty.
    control_curves[Control::HEAT]->setPen(
        _pen(tok("AMBER"), 2.0 * factor, xs.empty() ? Qt::SolidLine : Qt::DashLine));
    reported_heat_curve->setPen(_pen(tok("AMBER"), 3.0 * factor));
    // Just the points that have both a time and a value are drawn; what is left over in the longer
    // series is dropped.
    const std::size_t n = std::min(xs.size(), values.size());
    set_curve(reported_heat_curve, keys_of(Series(xs.begin(), xs.begin() + std::ptrdiff_t(n))), fit(values, n));
    reported_heat_curve->setVisible(!xs.empty());
    _schedule_replot();
}

void RoastGraph::set_power_curve(const Series& xs, const Series& values) {
    // New data starts hidden; the caller shows it with set_power_visible.
    set_power_visible(false);
    const std::size_t n = std::min(xs.size(), values.size());
    set_curve(power_curve, keys_of(Series(xs.begin(), xs.begin() + std::ptrdiff_t(n))), fit(values, n));
    double peak = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(values[i])) peak = std::max(peak, values[i]);
    // A peak of 1200 gives an axis up to 1320. Small or missing values keep it at 100, so the
    // range does not collapse to nothing.
    temp.rect->axis(QCPAxis::atRight)->setRange(0.0, std::max(100.0, 1.1 * peak));
    _schedule_replot();
}

void RoastGraph::set_power_visible(bool visible) {
    power_curve->setVisible(visible);
    // Curve and axis switch together. The axis takes room at the right, which through the margin
    // group narrows all three panels.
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
    // The bound keeps the conversion to int defined. Fractions are cut off, so 180.4 and 180.9
    // both become 180 and end up as one line.
    for (double t : temperatures)
        if (std::isfinite(t) && std::abs(t) < 1e9) whole.push_back(int(std::trunc(t)));
    std::sort(whole.begin(), whole.end());
    whole.erase(std::unique(whole.begin(), whole.end()), whole.end());
    // The list is sorted and free of duplicates by now, so the same steps in another order compare
    // equal and cost no redraw.
    if (whole == _pendingStepTemps) return;
    _pendingStepTemps = std::move(whole);
    _redraw_step_lines();
    _schedule_replot();
}

void RoastGraph::_redraw_step_lines() {
    // removeItem deletes the line, which the plot owns, so the stored pointers are dropped right
    // after the loop.
    for (QCPItemStraightLine* line : _stepLines) _plot->removeItem(line);
    _stepLines.clear();
    for (int t : _pendingStepTemps) {
        auto* line = new QCPItemStraightLine(_plot);
        line->setLayer(LAYER_STEPS);
        line->setClipAxisRect(temp.rect);
        line->setSelectable(false);
        set_plot_coords(line->point1, temp);
        set_plot_coords(line->point2, temp);
        // Two points at the same height fix a level line; their times do not matter, as a straight
        // line item runs on across the whole panel.
        line->point1->setCoords(0.0, t);
        line->point2->setCoords(1.0, t);
        line->setPen(_pen(tok("AMBER"), 1.2, Qt::DotLine, 0.38));
        line->setAntialiased(false);
        _stepLines.push_back(line);
    }
}

} // namespace kt
