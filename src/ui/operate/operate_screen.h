#pragma once
// The live screen of one batch: header, connection band, alert band, six big readouts, the roast graph with
// the controls and TP cards beside it, and the event buttons. It renders the batch's RoastOperation and hands
// the operator's input to it; it sets nothing on the operation. What passes between the operation and the link
// (its reports, write policy, CEROFFEE write guard, device callables) is bound by the batch's owner
// (bind_batch_link, give_link_access) before the screen hears the link. It sends nothing to the roaster itself
// (values, events and actions leave through the operation's device callables, grants through the link).
// Main thread only. Redraws are coalesced: however many changes the operation reports in one turn of the
// event loop, the screen redraws once, from the operation's current state.

#include "core/signals.h"
#include "devices/device_link.h"
#include "engine/preheat_alarm.h"
#include "engine/roast_operation.h"
#include "ui/operate/operate_alerts.h"
#include "ui/kit/widgets.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace kt {

class AlarmSound;
class RoastGraph;

struct OperateOptions {
    // Monotonic seconds for the alarm tick; the system clock when empty.
    std::function<double()> clock;
    // The live curve diagnosis, run on every fifth sample; none gives no curve findings.
    CurveDiagnosis curve_diagnosis;
    // The alarm sound; a new one (parented to the screen) when null.
    AlarmSound* alarm_sound = nullptr;
};

class OperateScreen : public QWidget {
    Q_OBJECT

public:
    using Options = OperateOptions;

    // `link` may be null (a roaster without connection settings). `preheat_alarm` is the previous screen's
    // alarm when the main window carries it over to the next queued batch.
    OperateScreen(RoastOperation& op, DeviceLink* link, QWidget* parent = nullptr,
                  std::shared_ptr<PreheatAlarm> preheat_alarm = nullptr, Options options = {});
    ~OperateScreen() override;

    void attach_link(DeviceLink* link);
    void shutdown();
    void refresh_preparation();
    void set_queue_status(const QString& text);
    void set_post_drop_next(std::optional<std::int64_t> batch_number, std::optional<double> charge_temp);
    bool preparing() const;
    // The preheat alarm's waiting context of a batch before CHARGE; the main window hands a carried alarm over
    // with it so that its waiting time and silence survive the change of screens.
    static Json preheat_context(const RoastOperation& op);

    void refresh_all();
    void refresh_settings();
    void refresh_header();
    void refresh_events();
    void refresh_controls();
    void refresh_live();
    void refresh_graph();
    // Runs a pending coalesced redraw now (also done by the event loop).
    void flush_redraw();

    // Silences one safety alarm (the main window's band buttons too).
    void silence_safety(const QString& key);
    // Runs the shortcut of a key press, as keyPressEvent does; the main window hands it the presses that no
    // widget of the window took. True when the key acted.
    [[nodiscard]] bool take_key(QKeyEvent* event);
    static constexpr double REPEAT_PRESS_S = 1.0;
    // The untranslated tag of what the alert band shows; empty while it is hidden.
    const QString& band_key() const { return _bandTag; }
    const QString& band_action_key() const { return _bandAction; }
    // The next queued batch (number, charge temperature) this screen prepared the roaster for after DROP.
    const std::optional<std::pair<std::int64_t, double>>& post_drop_next() const { return _post_drop_next; }

    RoastOperation& op;
    QPointer<DeviceLink> link;
    std::vector<Diagnosis> alerts;
    std::shared_ptr<PreheatAlarm> preheat_alarm;
    AlarmSound* alarm_sound = nullptr;
    QTimer* alarm_timer = nullptr;
    std::vector<std::pair<QString, QPushButton*>> safety_buttons;

    // Header.
    QWidget* header = nullptr;
    QLabel* phase_pill = nullptr;
    QLabel* info = nullptr;
    QLabel* queue_label = nullptr;
    QLabel* speed_badge = nullptr;
    QLabel* conn = nullptr;
    QLabel* permission_badge = nullptr;
    QPushButton* cancel_btn = nullptr;
    QPushButton* finish_btn = nullptr;
    QPushButton* back_btn = nullptr;
    // Bands.
    AlertBand* connection_band = nullptr;
    QPushButton* device_settings_btn = nullptr;
    AlertBand* band = nullptr;
    // Readouts.
    QVBoxLayout* main_layout = nullptr;
    Readout *r_time = nullptr, *r_bt = nullptr, *r_ror = nullptr, *r_et = nullptr, *r_dev = nullptr,
            *r_next = nullptr;
    SteadyLabel* development_target = nullptr;
    // Graph card.
    SteadyLabel* next_line = nullptr;
    SteadyLabel* drop_summary = nullptr;
    RoastGraph* graph = nullptr;
    SteadyLabel* fc_expected_hint = nullptr;
    QGridLayout* legend_layout = nullptr;
    std::vector<QLabel*> legend_items;
    // Aside.
    QVBoxLayout* aside_layout = nullptr;
    Card* ctl_card = nullptr;
    SteadyLabel* device_mode = nullptr;
    QCheckBox* eject_permission = nullptr;
    QPushButton* eject_button = nullptr;
    QPushButton* remote_toggle = nullptr;
    QLabel* remote_caption = nullptr;
    QLabel* remote_reason = nullptr;
    std::map<Control, QCheckBox*> remote_choices;
    std::map<Control, QLabel*> remote_manual;
    std::map<Control, ControlRow*> ctl_rows;
    std::map<Control, QPushButton*> record_buttons;
    QPushButton* revert_btn = nullptr;
    SteadyLabel* ctl_note = nullptr;
    SteadyLabel* electrical_readout = nullptr;
    Card* tp_card = nullptr;
    QWidget* tp_details = nullptr;
    SteadyLabel* tp_ref = nullptr;
    SteadyLabel* tp_cur = nullptr;
    ToggleGroup* align = nullptr;
    QCheckBox* tp_comp = nullptr;
    QWidget* next_box = nullptr;
    SteadyLabel* next_k = nullptr;
    SteadyLabel* next_v = nullptr;
    // Event row.
    std::map<RoastEvent, EventButton*> event_buttons;

Q_SIGNALS:
    void programStartFailed(const QString& text);
    void cancelRequested();
    void reconnectRequested();
    void deviceSettingsRequested();
    void finishRequested();
    void backRequested();
    void safetyChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The tests' seam into the screen's slots and state.
    friend class OperateScreenProbe;

    void _silence_alarm();
    void _preheat_tick(std::optional<double> time = std::nullopt);
    // An event key or button: a repeat of the same event within REPEAT_PRESS_S is ignored, and a press that
    // would remove a recorded event asks first. `by_key`: the press came from the keyboard (the DROP band
    // says so).
    void _press(RoastEvent event, bool by_key = false);
    void _record_physical(Control control);
    std::optional<double> _feedback_value(Signal series) const;
    static bool _is_text_input(QWidget* widget);
    // The preheat line's time to the target: where BT stands once it is within (tolerance) or above the ready
    // band, else the estimate in whole minutes rounded up, or "—" without one.
    static QString _preheat_eta_text(double target, std::optional<double> bt, double tolerance, std::optional<double> eta);

    // Device link slots.
    void _on_connection(const QString& state, const QString& message);
    void _on_health(int failures, const QString& message);
    void _on_write(kt::Control control, double raw, const kt::OptionalText& error);
    void _on_device_status(const kt::StatusPtr& status);
    void _on_action_result(kt::DeviceAction action, const kt::OptionalText& error);


    std::optional<std::pair<std::int64_t, double>> _post_drop_next;
    std::set<Control> _control_errors;
    std::vector<std::pair<Control, QString>> _control_error_messages;   // oldest first
    std::optional<QString> _connection_error_message;
    std::vector<Diagnosis> _curve_alerts;
    bool _alarm_handoff = false;
    std::map<int, std::function<void()>> _shortcut_actions;

    enum Dirty : unsigned { DIRTY_NONE = 0, DIRTY_LIVE = 1, DIRTY_CONTROLS = 2, DIRTY_ALL = 4 };

    void _build_header(QVBoxLayout* root);
    void _build_readouts();
    QWidget* _build_graph_card();
    QWidget* _build_aside();
    void _build_event_row();
    void _bind_link(DeviceLink* link, bool connect);
    void _install_shortcuts();
    void _keep_focus(QWidget* old, QWidget* now);
    void _on_change(std::string_view kind);
    void _schedule(unsigned dirty);

    // Permissions and input.
    void _remote_toggled(bool on);
    void _remote_choice_changed(Control control);
    void _eject_permission_changed(bool ticked);
    std::function<void(double)> _nudger(Control control);
    void _set_alignment(const QString& key);
    void _warn(const QString& text);

    // Alert band.
    void _show_band(const QString& tag, const QString& text, const QString& sub, const QString& kind,
                    const QString& action = {});
    void _show_safety_band(const QStringList& context, const std::optional<QString>& action,
                           const std::optional<QString>& title);
    void _hide_band();
    void _refresh_band_for_events();
    void _check_alerts(std::optional<double> deviation);
    void _show_alert_band();
    bool _unsilenced_safety() const;
    bool _drop_reported_by_roaster() const;

    // Live readouts.
    std::optional<double> _live_bt() const;
    void _refresh_next(const OperationReadouts& r);
    void _refresh_development(std::optional<double> elapsed);
    void _refresh_tp();
    void _refresh_drop_state();
    QString _ambient_text() const;
    void _set_bt_border(bool on, const theme::TokenColor& color);
    void _set_next_accent(const theme::TokenColor& color);

    // Graph.
    void _set_reference_curve();
    void _graph_hover(std::optional<double> x);
    void _update_aside_layout();
    void _set_conn(const theme::TokenColor& color, const QString& caption);

    bool _simulator() const;
    // Seconds of roast time per second of the clock: the simulator speed on the simulator, else 1.
    double _roast_time_scale() const;
    bool _dropped() const;
    bool _press_removes(RoastEvent event) const;
    std::optional<DisplaySpec> _spec(Control c) const;

    std::function<double()> _clock;
    CurveDiagnosis _diagnose;
    int _listener = 0;
    bool _shut = false;
    unsigned _dirty = DIRTY_NONE;
    bool _flushQueued = false;
    std::size_t _diagnosedBlock = 0;   // sample count / 5 at the last curve diagnosis
    QString _bandTag;
    QString _bandAction;
    std::optional<bool> _btBorder;
    std::optional<theme::TokenColor> _nextAccent;
    bool _developmentShown = false;
    QStringList _bandShown;   // what the band shows now, to skip unchanged refreshes
    QString _pillKey;
    std::vector<QMetaObject::Connection> _linkConnections;
    std::map<Control, QWidget*> _choiceRow;
    QHBoxLayout* _headerLayout = nullptr;
    // Below 1200 px the batch and queue lines leave the first row, which keeps the phase and the buttons.
    QHBoxLayout* _headerRow2 = nullptr;
    QVBoxLayout* _queueBox = nullptr;
    QLabel* _brand = nullptr;   // the name and LIVE mark give their room to the queue line in a narrow window
    QLabel* _live = nullptr;
    QVBoxLayout* _ctlBody = nullptr;
    QVBoxLayout* _tpBody = nullptr;
    QWidget* _legend = nullptr;
    QLabel* _refLegend = nullptr;   // shown only while a reference is loaded
    QLabel* _rorLegend = nullptr;   // names the dotted reference RoR only while there is one
    std::vector<Readout*> _readouts;
    std::map<RoastEvent, double> _lastPress;   // clock time of the last press taken, per event
    bool _dropByKey = false;                   // the recorded DROP came from its key, not its button
    // What the graph's main curves were last drawn from: while none of it changes, a refresh hands the graph
    // only the samples recorded since (the session's series only grow), so a sample costs the same at any
    // length of roast. The sample indices of CHARGE, TP and DROP, the bridging and whether the drum curve
    // shows decide the whole drawing.
    struct GraphFeed {
        std::size_t charge = 0, tp = 0, end = 0;
        bool dropped = false, drum = false;
        int bridge = 0;
        bool same_drawing(const GraphFeed& o) const {
            return charge == o.charge && tp == o.tp && dropped == o.dropped && drum == o.drum && bridge == o.bridge;
        }
    };
    std::optional<GraphFeed> _graphFed;
};

} // namespace kt
