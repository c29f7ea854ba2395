#pragma once
// The three-panel roast graph (temperatures, rate of rise, controls on one shared time axis) of the operate
// screen, the dashboard and the log detail, with its event chips, phase bands, preheat marks and hover
// cursor; and the rate-of-rise range rule that the comparison plots share (their drawing layer is
// plot_drawing.h).
// Main thread only. Units throughout: x in seconds from CHARGE (negative before it), temperatures °C,
// rate of rise °C/min, controls percent, power watts. Missing values are NaN and break the curves.
// The graph takes plain series: callers convert a roast log or a running batch into them.

#include "core/events.h"
#include "core/signals.h"
#include "ui/kit/theme.h"

#include "ui/graph/plot_drawing.h"

#include <QPen>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kt {

class RichTextItem;

// The rate-of-rise view (bottom, top) in °C/min for the values: 0 always inside, room above the peak and
// below a crash, both ends on multiples of 5; (0, 30) when no value is finite.
std::pair<double, double> calculate_ror_y_range(const std::vector<double>& values);

using Series = std::vector<double>;

// The main curves, one value per time; shorter series are padded with NaN, longer ones cut.
// An empty series means "not given" (all missing).
struct LiveCurves {
    Series xs, bt, et, ror;
    Series drum;
    Series aux;
    int bridge_samples = 0;  // interior gaps of at most this many samples are bridged in the temperatures
};

// One event mark: its time and, when known, the BT there.
struct EventMark {
    double x = 0.0;
    std::optional<double> bt;
};
using EventMarks = std::map<RoastEvent, EventMark>;

// Requested control values as (x, percent) points per control.
using ControlSteps = std::map<Control, std::vector<std::pair<double, double>>>;

class RoastGraph : public QWidget {
    Q_OBJECT
public:
    // The events that get lines and chips, in drawing order.
    static const std::array<RoastEvent, 7> EVENTS_DRAWN;

    struct Panel {
        QCPAxisRect* rect = nullptr;
        QCPItemText* panel_title = nullptr;
        QCPAxis* x() const { return rect->axis(QCPAxis::atBottom); }
        QCPAxis* y() const { return rect->axis(QCPAxis::atLeft); }
    };

    // What an event chip stands for, kept for its placement.
    struct ChipInfo {
        RoastEvent event;
        double x;
        std::optional<double> bt;
        int row;
    };
    struct Decor {
        QCPAxisRect* panel;
        QCPAbstractItem* item;
        std::optional<ChipInfo> chip;  // set for the chips, empty for the event lines
    };
    enum class Band { DRY, BROWNING, DEVELOP };

    explicit RoastGraph(QWidget* parent = nullptr, bool show_drum = true);
    ~RoastGraph() override;

    void refresh_theme();

    void set_x_range(double lo, double hi);
    void ensure_visible(double x_now, std::optional<double> y_max = std::nullopt);
    void set_pending_steps(const std::vector<double>& temperatures);
    void set_live(const LiveCurves& curves);
    // The main curves grown by `added` (the times and values after those last drawn; the same series given
    // or not given as before): what set_live with the whole series would draw, at the cost of the new points.
    void append_live(const LiveCurves& added);
    void set_aux_label(const QString& label);
    void set_precharge(const Series& xs, const Series& bt, const Series& et, const Series& drum,
                       const Series& aux);
    void set_preheat(double bt, double et, double aux = std::numeric_limits<double>::quiet_NaN());
    void set_reference(const Series& xs, const Series& bt, const Series& ror, int bridge_samples = 0);
    void clear_reference();
    std::pair<double, double> ror_y_range() const { return _rorYRange; }
    void reset_ror_range();
    void set_controls(const ControlSteps& steps, double x_end);
    void set_reported_heat(const Series& xs, const Series& values);
    void set_power_curve(const Series& xs, const Series& values);
    void set_power_visible(bool visible);
    void set_events(const EventMarks& events, std::optional<double> x_now,
                    const std::set<RoastEvent>& auto_events = {});
    void set_cursor_info(const std::optional<QString>& html);

    QCustomPlot* plot() const { return _plot; }
    const QString& aux_label() const { return _auxLabel; }
    const std::vector<Decor>& decor() const { return _decor; }
    // The shaded regions of a band (one per panel), or nullptr entries when the band is not drawn.
    std::array<QCPItemRect*, 3> band(Band band) const;
    const std::vector<int>& pending_step_temps() const { return _pendingStepTemps; }
    const std::vector<QCPItemStraightLine*>& step_lines() const { return _stepLines; }
    std::optional<double> cursor_x() const { return _cursorX; }
    // The read-out last handed to set_cursor_info (shown while the mouse is over a panel).
    const std::optional<QString>& cursor_info() const { return _cursorHtml; }
    // The dots' logical points and display offsets (the preheat marks draw them shifted to the right).
    std::optional<QPointF> now_dot_point() const { return _nowDotPoint; }
    std::optional<QPointF> et_dot_point() const { return _etDotPoint; }
    double now_dot_offset() const { return _nowDotOffset; }
    double et_dot_offset() const { return _etDotOffset; }
    // Runs the chip, label and title placement now on the current geometry (also done on every layout).
    void place_annotations();
    // Redraws only the cursor layer (line and chip), reusing the buffered rest of the graph.
    void repaint_cursor();

    Panel temp, ror, heat;

    QCPGraph* ref_bt = nullptr;
    QCPGraph* drum_curve = nullptr;  // nullptr when built without drum
    QCPGraph* aux_curve = nullptr;
    QCPGraph* et_curve = nullptr;
    QCPGraph* bt_curve = nullptr;
    std::map<Signal, QCPGraph*> precharge_curves;  // BT, ET, DRUM_TEMP (with drum), AUX_TEMP
    QCPGraph* now_dot = nullptr;
    QCPGraph* et_dot = nullptr;
    QCPGraph* ref_ror = nullptr;
    QCPGraph* ror_curve = nullptr;
    std::map<Control, QCPGraph*> control_curves;  // HEAT, AIR, DRUM
    QCPGraph* reported_heat_curve = nullptr;
    QCPGraph* power_curve = nullptr;
    QCPItemText* preheat_bt_label = nullptr;
    QCPItemText* preheat_et_label = nullptr;
    QCPItemStraightLine* cursor = nullptr;
    RichTextItem* cursor_chip = nullptr;

Q_SIGNALS:
    // The cursor time in seconds while the mouse is over a panel; no value when it is over none.
    void hovered(std::optional<double> x);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct CurveStyle {
        QCPGraph* graph;
        const char* token;
        double width;
        Qt::PenStyle style;
        double alpha;
    };
    struct EventSignature {
        std::vector<std::tuple<std::string, double, std::optional<double>>> events;
        std::vector<std::string> autos;
        double y0 = 0.0, y1 = 0.0;
        bool operator==(const EventSignature&) const = default;
    };

    Panel _make_plot(int row, const QString& title, bool bottom);
    QCPGraph* _make_curve(QCPAxisRect* rect, QCPAxis* value_axis = nullptr);
    void _style_panel(Panel& panel, double factor);
    void _schedule_replot();
    void _grow_ror_range(const Series& values);
    void _take_down_preheat_marks();
    void _fit_temperatures(std::initializer_list<const Series*> series);
    void _fit_tick_counts();
    void _set_dot(QCPGraph* dot, std::optional<QPointF> point, double offset);
    void _update_bands(const EventMarks& events, std::optional<double> x_now);
    void _remove_bands();
    void _rebuild_decor(const EventMarks& events, const std::set<RoastEvent>& autos);
    void _clear_decor();
    void _redraw_step_lines();
    void _place_title(Panel& panel, const QPointF& offset);
    QRectF _text_rect(const QCPItemText* item) const;
    void _place_preheat_labels();
    void _place_event_chips();
    void _make_room_for_last_chips();
    std::optional<std::pair<double, double>> _curves_between(double left, double right) const;
    void _place_cursor_chip();
    void _fit_power_overlay();
    void _on_mouse_move(const QPointF& pos);
    void _leave_panels();
    void _hover_at(double x);
    void _refresh_hover();
    QFont _mono(double points) const;

    QCustomPlot* _plot = nullptr;
    QCPLayer* _cursorLayer = nullptr;
    bool _showDrum = true;
    bool _replotPending = false; // a replot is scheduled and none has run since
    std::vector<CurveStyle> _curveStyles;

    QString _auxLabel;
    std::pair<double, double> _rorYRange{0.0, 30.0};
    std::optional<std::pair<double, double>> _refRorRange;  // the rule's range of the reference RoR drawn
    LiveCurves _live;  // the series last drawn by set_live and append_live, fitted (drum and aux empty when not given)
    double _xMax = 600.0;
    std::vector<int> _pendingStepTemps;
    std::vector<QCPItemStraightLine*> _stepLines;
    theme::Palette _themePalette;

    std::optional<QPointF> _nowDotPoint, _etDotPoint;
    double _nowDotOffset = 0.0, _etDotOffset = 0.0;
    QPointF _tempTitleOffset{4.0, 1.0};

    std::vector<Decor> _decor;
    std::array<std::array<QCPItemRect*, 3>, 3> _bands{};
    std::optional<EventSignature> _eventSig;
    struct LastEvents {
        EventMarks events;
        std::optional<double> x_now;
        std::set<RoastEvent> autos;
    } _lastEvents;
    std::optional<double> _cursorX;
    std::optional<QPointF> _cursorPos;   // the pointer over a panel, in plot pixels
    std::array<QRect, 3> _laidOut;        // the panels' outer rectangles at the last layout
    std::optional<QString> _cursorHtml;
    bool _inHover = false;
    // A text item's box in pixels with what it was laid out from.
    struct TextBox {
        QString text;
        QFont font;
        QPointF position;
        Qt::Alignment position_alignment, text_alignment;
        QMargins padding;
        double rotation = 0.0;
        QRectF rect;
        bool same_layout(const TextBox& o) const {
            return text == o.text && position == o.position && position_alignment == o.position_alignment &&
                   text_alignment == o.text_alignment && padding == o.padding && rotation == o.rotation && font == o.font;
        }
    };
    mutable std::map<const QCPItemText*, TextBox> _textBoxes;
};

} // namespace kt
