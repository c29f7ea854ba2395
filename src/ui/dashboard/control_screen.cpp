/*
 * Builds the dashboard page and keeps one selection (roaster, level, load, adjustments, stock,
 * reference) that its parts read and change through the methods here. A change of level or load
 * runs through refresh_plan(), which computes the plan, passes it to the parts and decides whether
 * a start is blocked, and then through emit_selection(). Slider moves are collected behind a
 * pending flag and a timer, so that a whole drag ends in one selectionChanged. Starts leave as
 * signals carrying a BatchValues snapshot. build() has to run before the methods that touch the
 * parts, because it creates them. On a low page the queue card moves from the summary to a tab of
 * its own.
 */
#include "ui/dashboard/control_screen.h"

#include "core/i18n.h"
#include "engine/roast_presets.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/kit/catalog_labels.h"
#include "ui/kit/drag_spin.h"
#include "ui/dashboard/batch_summary.h"
#include "ui/dashboard/coffee_picker.h"
#include "ui/dashboard/dashboard_header.h"
#include "ui/dashboard/dashboard_plan_card.h"
#include "ui/dashboard/dashboard_widgets.h"
#include "ui/dashboard/level_load_inputs.h"
#include "ui/dashboard/preset_panel.h"
#include "ui/dashboard/queue_panel.h"
#include "ui/dashboard/reference_picker.h"
#include "ui/dashboard/roaster_picker.h"
#include "ui/dashboard/state_bands.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// The column is 20 px wider than its content, which leaves room for the vertical scroll bar beside
// the cards.
constexpr int LEFT_WIDTH = 490;
constexpr int CONTENT_WIDTH = 470;
// Below this page height the queue card moves to its own tab and the tab bar appears.
constexpr int SMALL_HEIGHT = 980;
// Below this page width the summary column folds its wide rows (a 1024 px screen leaves it about 460 px).
constexpr int NARROW_WIDTH = 1280;
// Slider ticks settle into one selection change after this pause (or on release).
constexpr int SELECTION_SETTLE_MS = 400;

} // namespace

// ---------------------------------------------------------------- construction

ControlScreen::ControlScreen(std::vector<RoasterProfile> list, std::optional<std::filesystem::path> recent,
                             QWidget* parent, std::shared_ptr<ProfileLibrary> lib, std::shared_ptr<PresetStore> store,
                             double speed)
    : QWidget(parent), profiles(std::move(list)), simulator_speed(speed), recent_dir(std::move(recent)),
      library(std::move(lib)), preset_store(std::move(store))
{
    if (!preset_store) preset_store = PresetPanel::default_store(recent_dir);
    // The roaster and its half load are set before build(), since several parts are constructed
    // with a reference to this screen.
    if (!profiles.empty()) {
        profile = profiles.front();
        _load_g = profile->data().max_load_g * 0.5;
    }
    selection_timer = new QTimer(this);
    selection_timer->setSingleShot(true);
    selection_timer->setInterval(SELECTION_SETTLE_MS);
    connect(selection_timer, &QTimer::timeout, this, [this] {
        // With the handle still held the pending flag stays set, so the flush on release emits the
        // change even though this timeout did nothing.
        if (inputs && inputs->load_slider->isSliderDown()) return;  // the release settles it
        flush_selection();
    });
    build();
    // Until this is set, set_stock() skips refresh_plan(), which uses parts that build() may not
    // have created yet.
    _built = true;
    // Every selection change makes outstanding cloud-reference answers stale.
    connect(this, &ControlScreen::selectionChanged, references, &ReferencePicker::invalidate_cloud_requests);
    // The schedule is drawn again from a fresh plan when the theme changes; the selection itself
    // does not change, so nothing is emitted.
    connect(theme::changes(), &theme::ThemeChanges::changed, this, [this] {
        if (profile) plan_card->render_schedule(plan());
    });
    if (profile) {
        roasters->fill();
        // A copy, because select_roaster() takes the id by reference and assigns profile while it
        // runs.
        const std::string first = profile->id();
        select_roaster(first);
        // The load assigned before build() reached no widget. Setting it again through
        // set_load_pct() brings the slider, the queue card's total and the plan in line with it.
        set_load_pct(50);
    } else {
        // Without a roaster refresh_plan() takes its empty path, which blocks the start and clears
        // the inputs.
        roasters->fill();
        refresh_plan();
    }
    update_empty_state();
    presets->refresh();   // the stored presets of the first roaster
}

ControlScreen::~ControlScreen() = default;

// The order matters for the connections: build_conditions() creates presets and the
// ReferencePicker follows it, and both must exist before the summary's signals are connected to
// them. The queue panel and the spin filter must exist before the summary, which takes them in its
// constructor.
void ControlScreen::build()
{
    _spin_filter = new SpinDragFilter(this);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    header = new DashboardHeader(this);
    cloud = header->cloud;
    analysis_btn = header->analysis_btn;
    devices_btn = header->devices_btn;
    settings_btn = header->settings_btn;
    connect(cloud, &QPushButton::clicked, this, &ControlScreen::cloudRequested);
    connect(analysis_btn, &QPushButton::clicked, this, &ControlScreen::analysisRequested);
    connect(devices_btn, &QPushButton::clicked, this, &ControlScreen::devicesRequested);
    connect(settings_btn, &QPushButton::clicked, this, &ControlScreen::appSettingsRequested);
    root->addWidget(header);

    active_band = new ActiveBand(this);
    active_label = active_band->label;
    cancel_btn = active_band->cancel_btn;
    band_devices_btn = active_band->devices_btn;
    connect(active_band->operate_btn, &QPushButton::clicked, this, &ControlScreen::operateRequested);
    connect(cancel_btn, &QPushButton::clicked, this, &ControlScreen::cancelRequested);
    connect(band_devices_btn, &QPushButton::clicked, this, &ControlScreen::deviceSettingsDuringRoastRequested);
    root->addWidget(active_band);
    recovery = new RecoveryBand(this);
    recovery_band = recovery;
    recovery_text = recovery->text;
    recovery_restore_btn = recovery->restore_btn;
    recovery_discard_btn = recovery->discard_btn;
    connect(recovery_restore_btn, &QPushButton::clicked, this, &ControlScreen::recoveryRestoreRequested);
    connect(recovery_discard_btn, &QPushButton::clicked, this, &ControlScreen::recoveryDiscardRequested);
    root->addWidget(recovery_band);

    auto* body = new QHBoxLayout();
    body->setContentsMargins(20, 14, 20, 18);
    body->setSpacing(16);
    root->addLayout(body, 1);

    auto* left = new QWidget(this);
    left->setFixedWidth(LEFT_WIDTH);
    auto* leftLay = new QVBoxLayout(left);
    leftLay->setContentsMargins(0, 0, 0, 0);
    leftLay->setSpacing(12);
    start_btn = new QPushButton(_("로스팅 시작"));
    start_btn->setObjectName(QStringLiteral("primary"));
    start_btn->setFixedSize(CONTENT_WIDTH, 56);
    start_btn->setStyleSheet(QStringLiteral("min-height: 54px; max-height: 54px; font-size: 17px;"));
    connect(start_btn, &QPushButton::clicked, this, [this] {
        // batch_values() dereferences profile, so the empty state has to be turned away here
        // whatever the button's enabled state.
        if (!profile || _blocked || active) return;
        Q_EMIT startRequested(batch_values());
    });
    leftLay->addWidget(start_btn, 0, Qt::AlignHCenter);
    _start_hint = faint(QStringLiteral("투입 전이면 로스팅을 취소하고 바꿀 수 있습니다"));
    // set_active() shows this hint while a batch or a queue runs.
    _start_hint->hide();
    leftLay->addWidget(_start_hint);
    auto* scroll = new QScrollArea(left);
    scroll->setObjectName(QStringLiteral("dashboardColumn"));
    scroll->setFixedWidth(LEFT_WIDTH);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    // The columns scroll to whatever takes the focus inside them; as Tab stops of their own they would only
    // hold the focus where nothing shows it.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget();
    content->setFixedWidth(CONTENT_WIDTH);
    auto* contentLay = new QVBoxLayout(content);
    contentLay->setContentsMargins(0, 0, 0, 0);
    contentLay->setSpacing(12);
    // In the scroll area before its cards: a filled column moved in would have every card restyled once more.
    scroll->setWidget(content);
    contentLay->addWidget(build_conditions());
    plan_card = new PlanCard(*this);
    connect(plan_card, &PlanCard::clearAdjustRequested, this, &ControlScreen::clear_adjust);
    contentLay->addWidget(plan_card);
    references = new ReferencePicker(*this);
    contentLay->addWidget(references);
    contentLay->addStretch(1);
    leftLay->addWidget(scroll, 1);
    body->addWidget(left);

    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("dashboardTabs"));
    tabs->setDocumentMode(true);
    auto* summaryScroll = new QScrollArea();
    // Like the left column: the column scrolls down, never sideways; its cards shrink to the width.
    summaryScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    summaryScroll->setWidgetResizable(true);
    summaryScroll->setFocusPolicy(Qt::NoFocus);
    // Created without a parent: the summary receives it first and apply_layout_mode() later moves
    // it between summary and tab. The connections belong to the panel itself, so they survive each
    // move.
    queue_panel = new QueuePanel();
    connect(queue_panel, &QueuePanel::quantityChanged, this, &ControlScreen::queue_quantity_changed);
    connect(queue_panel, &QueuePanel::startQueue, this, &ControlScreen::start_queue);
    connect(queue_panel, &QueuePanel::pauseToggled, this, &ControlScreen::queuePauseToggled);
    connect(queue_panel, &QueuePanel::stopAfterCurrent, this, &ControlScreen::queueStopAfterCurrent);
    connect(queue_panel, &QueuePanel::stopQueue, this, &ControlScreen::queueStopRequested);
    connect(queue_panel, &QueuePanel::advanceNow, this, &ControlScreen::queueAdvanceRequested);
    summary = new BatchSummary(*this, queue_panel, _spin_filter);
    result_form = summary->result_form;
    result_weight_out = result_form->weight_out;
    result_status = result_form->status;
    connect(result_form, &ResultForm::saveRequested, this, &ControlScreen::resultSaveRequested);
    connect(result_form, &ResultForm::pendingRequested, this, &ControlScreen::pendingResultRequested);
    connect(summary, &BatchSummary::saveLogAsPresetRequested, presets, &PresetPanel::save_log_as_preset_dialog);
    connect(summary, &BatchSummary::pinReferenceClicked, references, &ReferencePicker::pin_reference_clicked);
    summaryScroll->setWidget(summary);
    tabs->addTab(summaryScroll, _("배치 요약"));
    _queue_tab = new QWidget();
    auto* queueLay = new QVBoxLayout(_queue_tab);
    queueLay->setContentsMargins(0, 0, 0, 0);
    // The stretch keeps the queue card at the top of the tab; apply_layout_mode() inserts the card
    // at index 0, ahead of it.
    queueLay->addStretch(1);
    tabs->addTab(_queue_tab, _("배치 큐"));
    // Hidden until a resize finds the page lower than SMALL_HEIGHT.
    tabs->tabBar()->hide();
    body->addWidget(tabs, 1);
}

Card* ControlScreen::build_conditions()
{
    auto* card = new Card(QStringLiteral("로스팅 조건"), QStringLiteral("ROAST CONTROLS"));
    presets = new PresetPanel(*this);
    card->body->addWidget(presets);
    coffee = new CoffeePicker(*this);
    // The notice is a member of the coffee picker but sits above the explanatory text, so the
    // picker has to be constructed before either is added.
    card->body->addWidget(coffee->stock_notice);
    card->body->addWidget(faint(QStringLiteral(
        "로스터기·배전도 목표·투입량을 고르면 그 기기에 맞는 화력·배기·드럼 속도가 자동으로 맞춰집니다. "
        "로스팅 중 직접 조작하면 수동으로 바뀌고 이벤트로 남습니다.")));
    card->body->addWidget(coffee);
    coffee_name = new QLineEdit();
    coffee_name->setObjectName(QStringLiteral("coffeeName"));
    coffee_name->setPlaceholderText(_("생두 이름 (클라우드 연결 후 재고에서 선택)"));
    card->body->addWidget(coffee_name);

    // The picker is told the width left inside the card: with body margins of 16 px on both sides,
    // for example, 470 - 32 - 2 = 436.
    roasters = new RoasterPicker(*this, CONTENT_WIDTH - card->body->contentsMargins().left()
                                            - card->body->contentsMargins().right() - 2);
    connect(roasters->add_roaster_btn, &QPushButton::clicked, this, &ControlScreen::roasterAddRequested);
    card->body->addWidget(roasters);

    inputs = new LevelLoadInputs();
    levels = inputs->levels;
    connect(levels, &ToggleGroup::changed, this, [this](const QString& key) { set_level(key); });
    // A step starts from the current percentage, which may have decimals after an exact load in
    // grams. From 47.3 one step down asks for 42.3 and set_load_pct() makes it 42; from 22 it asks
    // for 17 and gets the lower limit of 20.
    connect(inputs->load_down, &QPushButton::clicked, this, [this] { set_load_pct(load_pct() - LOAD_STEP_PCT); });
    connect(inputs->load_up, &QPushButton::clicked, this, [this] { set_load_pct(load_pct() + LOAD_STEP_PCT); });
    // Blocking this screen's signals makes emit_selection() return early inside set_load_pct().
    // Without the block each tick would announce a change and also clear the pending flag and stop
    // the timer.
    connect(inputs->load_slider, &QSlider::valueChanged, this, [this](int v) {
        // Moves settle into one selection change; the load itself follows every tick.
        const QSignalBlocker hold(this);
        set_load_pct(v);
        _selection_pending = true;
        // Starting a running timer restarts it, so the pause counts from the last tick: ticks at
        // 0, 300 and 600 ms lead to a timeout at about 1000 ms.
        selection_timer->start();
        // The operator's load outranks any cloud answer asked for before it, though the change itself is
        // announced only when the move settles.
        references->drop_held_cloud_load();
        references->invalidate_cloud_requests();
    });
    connect(inputs->load_slider, &QSlider::sliderReleased, this, [this] {
        // A cloud load that arrived during the drag waits until the handle is free. Any later tick
        // drops it, so what is taken here came after the operator's last movement.
        if (const auto grams = references->take_held_cloud_load()) {
            set_load_in_step(*grams);
            refresh_plan();
            // The held load changes the selection even if the timer had nothing left to announce;
            // the flag makes the flush below emit for it.
            _selection_pending = true;
        }
        flush_selection();
    });
    card->body->addWidget(inputs);
    return card;
}

// ---------------------------------------------------------------- roaster, level, load

double ControlScreen::load_pct() const
{
    // Returns 0 without a roaster or with a maximum of 0, which would otherwise be a division by
    // zero. A load of 1000 g on a 3000 g roaster gives 33.333.
    if (!profile || profile->data().max_load_g <= 0) return 0.0;
    return round_half_even(_load_g / profile->data().max_load_g * 100.0, 3);
}

// Only the returned value is rounded; _load_g keeps its full precision for the percentage and the
// queue total.
double ControlScreen::load_g() const { return round_half_even(_load_g, 1); }

// Replaces the roaster list and keeps as much of the selection as the new list allows. An empty
// list leads to the empty state, an unchanged current roaster keeps everything, an edited one is
// selected again, and a removed one gives way to the first of the list.
void ControlScreen::set_profiles(std::vector<RoasterProfile> list)
{
    // A copy of the current roaster, needed to compare it with the new entries after the list has
    // been replaced.
    const std::optional<RoasterProfile> old = profile;
    profiles = std::move(list);
    if (profiles.empty()) {
        profile.reset();
        roasters->fill();
        refresh_plan();
        update_empty_state();
        return;
    }
    roasters->fill();
    if (old) {
        for (const auto& p : profiles) {
            // An entry equal in every compared field skips select_roaster(), which would also
            // withdraw the remote permission and reset the load to a whole percentage.
            if (p.id() == old->id() && p == *old) {
                profile = p;
                update_empty_state();
                return;
            }
        }
    }
    if (!old) {
        // Out of the empty state: the first roaster at half load, as at construction.
        select_roaster(profiles.front().id());
        // select_roaster() alone would end at 20 %: without an earlier roaster the old percentage
        // is 0, and set_load_pct() raises that to its lower limit.
        set_load_pct(50);
        update_empty_state();
        return;
    }
    // The first roaster is the fallback; the loop replaces it when the current id still exists in
    // the new list.
    std::string id = profiles.front().id();
    for (const auto& p : profiles)
        if (p.id() == old->id()) id = p.id();
    select_roaster(id);
    update_empty_state();
}

// Makes the roaster with this id current; an unknown id changes nothing. The load carries over as
// a percentage rather than in grams. The emit argument governs roasterChanged alone, while
// selectionChanged can still go out through set_load_pct().
void ControlScreen::select_roaster(const std::string& id, bool emit)
{
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const RoasterProfile& p) { return p.id() == id; });
    if (it == profiles.end()) return;
    // These three values describe the roaster being left and must be read before profile is
    // overwritten.
    const bool changed = !profile || profile->id() != id;
    const bool capacity_changed = !profile || profile->data().max_load_g != it->data().max_load_g;
    const double old_pct = load_pct();
    profile = *it;
    refresh_simulator_speed();
    if (changed) {
        // Adjustments and the current preset belong to the roaster they were made for, so a
        // different id starts without them.
        adjust = PlanAdjust{};
        presets->forget_current();
        presets->clear_banner();
        presets->refresh();
    }
    // Matters for a roaster edited under the same id: its adjustments stay, apart from those for
    // controls it no longer supports.
    adjust = drop_unsupported_controls(adjust, *profile);
    coffee->fill_schedule();
    roasters->show_current(changed);
    // Every successful selection withdraws the remote permission, even when the same roaster is
    // selected again; it has to be granted anew through set_remote_permission().
    set_remote_permission(false);
    inputs->set_max_load(profile->data().max_load_g);
    if (changed || capacity_changed) {
        // Going from a 1000 g roaster loaded with 500 g to a 5000 g one keeps 50 % and so gives
        // 2500 g. This call also refreshes the queue limits and the plan and announces the
        // selection; the other branch does the two refreshes without announcing anything.
        set_load_pct(old_pct);
    } else {
        refresh_queue_limits();
        refresh_plan();
    }
    // The auxiliary label follows the selected roaster only while no finished batch is on show.
    if (!last_log) summary->show_roaster_aux_label();
    update_empty_state();
    if (emit && changed) Q_EMIT roasterChanged(*profile);
}

void ControlScreen::set_remote_permission(bool enabled) { roasters->set_remote_permission(enabled); }

void ControlScreen::set_dashboard_visibility(const std::set<std::string>& ids,
                                             const std::optional<std::set<std::string>>& active_ids)
{
    roasters->set_visibility(ids, active_ids);
}

void ControlScreen::set_level(const QString& word)
{
    // A word that names no level is ignored and the current level stays.
    if (auto l = level_from_string(u8(word))) set_level(*l);
}

void ControlScreen::set_level(RoastLevel l)
{
    level = l;
    // The preset is marked as changed first, because refresh_plan() also refreshes the preset
    // buttons.
    presets->mark_dirty();
    const RoastPlan p = refresh_plan();
    plan_card->show_adjustment_notice(p);
    emit_selection();
}

// Sets the load as a whole percentage between 20 and 100 of the roaster's maximum. With a maximum
// of 1200 g, a request for 47.3 becomes 47 % and 564 g. Does nothing without a roaster.
void ControlScreen::set_load_pct(double pct)
{
    if (!profile) return;
    double whole = round_half_even(pct, 0);
    whole = std::clamp(whole, 20.0, 100.0);
    _load_g = profile->data().max_load_g * whole / 100.0;
    presets->mark_dirty();
    sync_slider();
    // The number of batches stays and the total follows the load, rounded to 0.01 kg: 564 g in 3
    // batches is 1.692 kg, passed on as 1.69.
    const int n = queue_panel->quantity().second;
    queue_panel->set_quantity(round_half_even(_load_g * n / 1000.0, 2), n);
    refresh_queue_limits();
    const RoastPlan p = refresh_plan();
    plan_card->show_adjustment_notice(p);
    emit_selection();
}

// Takes the grams as given, without the whole-percent rounding and limits of set_load_pct(). It
// leaves the queue card's quantity alone, because queue_quantity_changed() and start_queue()
// derive the grams from that quantity.
void ControlScreen::set_load_g(double grams)
{
    if (!profile) return;
    _load_g = grams;
    presets->mark_dirty();
    sync_slider();
    const RoastPlan p = refresh_plan();
    plan_card->show_adjustment_notice(p);
    emit_selection();
}

void ControlScreen::sync_slider()
{
    inputs->show_load_pct(load_pct());
}

void ControlScreen::queue_quantity_changed(double total_kg, int batches)
{
    // A total of 12.5 kg in 5 batches gives 2500 g each. The lower bound of 1 prevents a division
    // by zero.
    set_load_g(total_kg * 1000.0 / std::max(1, batches));
}

void ControlScreen::set_load_in_step(double grams)
{
    // The caller has to refresh the plan and announce the change afterwards, as the slider's
    // release handler does.
    _load_g = grams;
    sync_slider();
    const int n = queue_panel->quantity().second;
    queue_panel->set_quantity(round_half_even(_load_g * n / 1000.0, 2), n);
    refresh_queue_limits();
}

// The limits depend on the roaster, the stock, the load and the reference's total time, so a
// change to one of these has to be followed by this call.
void ControlScreen::refresh_queue_limits()
{
    if (!profile) return;
    queue_panel->set_limits(profile->data().max_load_g, stock_kg, double(profile->data().inter_batch_wait_s),
                            reference ? reference->total_time() : std::nullopt);
}

void ControlScreen::emit_selection()
{
    if (signalsBlocked()) return;  // a slider move: its timer or release emits once
    // This announcement covers a slider move still waiting, so its flag and timer are cleared and
    // the same change is not emitted twice.
    _selection_pending = false;
    selection_timer->stop();
    Q_EMIT selectionChanged();
}

void ControlScreen::flush_selection()
{
    selection_timer->stop();
    if (!_selection_pending) return;
    // Cleared before emitting, so that a slot which calls back into this method finds nothing
    // pending.
    _selection_pending = false;
    Q_EMIT selectionChanged();
}

// ---------------------------------------------------------------- plan card

RoastPlan ControlScreen::plan() const
{
    // An empty plan stands for the empty state. Otherwise the plan is computed from the current
    // selection without touching a widget, which lets the theme and show handlers redraw from it.
    if (!profile) return RoastPlan{};
    // An adjustment set with nothing in it is passed as none, and the reference goes in as a
    // pointer to this screen's own copy.
    return make_plan(*profile, level, load_g(), 0.0, adjust.is_empty() ? std::nullopt : std::optional<PlanAdjust>(adjust),
                     reference ? &*reference : nullptr);
}

// Recomputes the plan, hands it to the inputs, plan card and queue card, and settles whether a
// batch may start. It emits nothing, so callers that change the selection announce it themselves.
RoastPlan ControlScreen::refresh_plan()
{
    if (!profile) {
        _blocked = true;
        start_btn->setEnabled(false);
        plan_card->show_empty();
        inputs->clear();
        return RoastPlan{};
    }
    // Cleaned before planning, so that the plan and the validation below see the same adjustments.
    adjust = drop_unsupported_controls(adjust, *profile);
    const RoastPlan p = plan();

    inputs->show_selection(level, p.level.dtr, load_pct(), load_g());

    QString message = p.check.message;
    const QStringList errors = validate_adjust(adjust, *profile, &p, &p.auto_schedule);
    // Loads are in grams and stock in kilograms; the small tolerance keeps rounding noise from
    // blocking an exact match. With 2.5 kg in stock, 2500 g passes and 2500.1 g is blocked.
    const bool stock_blocks = stock_kg && load_g() / 1000.0 > *stock_kg + 1e-9;
    const bool blocked = p.check.blocked || stock_blocks || !errors.isEmpty();
    // The stock message takes precedence over the plan check's own. It stays a template here
    // because the template is the translation key; the numbers are filled in with the translated
    // text below.
    if (stock_blocks)
        message = QStringLiteral("투입량 {load:.2f} kg이 선택한 창고 재고 {stock:.2f} kg보다 많습니다.");
    inputs->show_warning(message.isEmpty() ? QString()
                         : stock_blocks ? _(message, {{"load", load_g() / 1000.0}, {"stock", *stock_kg}})
                                        : _(message),
                         blocked);

    // Adjustment errors are shown on the plan card, so a start can be blocked while the warning
    // beside the load is empty.
    plan_card->show_plan(p, errors);
    queue_panel->set_plan_total(p.total_s);
    presets->refresh_buttons();

    // Stored without regard to a running batch: start_blocked() reports problems of the selection,
    // while the button also requires that nothing is active.
    _blocked = blocked;
    start_btn->setEnabled(!blocked && !active);
    return p;
}

void ControlScreen::clear_adjust()
{
    adjust = PlanAdjust{};
    // Errors and notice refer to the adjustments just dropped, so they go before the plan is shown
    // again.
    plan_card->clear_errors();
    plan_card->clear_adjustment_notice();
    presets->mark_dirty();
    refresh_plan();
    emit_selection();
}

// ---------------------------------------------------------------- batch values

BatchValues ControlScreen::batch_values() const
{
    // Copies the selection, so later changes on the screen do not reach a batch already requested.
    // The queue members stay unset; start_queue() fills them.
    BatchValues v{*profile};
    v.level = level;
    v.load_g = load_g();
    v.adjust = drop_unsupported_controls(adjust, *profile);
    v.reference = reference;
    v.reference_name = reference ? reference_name : QString();
    v.coffee_label = coffee_name->text().trimmed();
    // Runs last, so anything the coffee picker writes into the record stands over the fields set
    // above.
    coffee->fill_choice_values(v);
    return v;
}

void ControlScreen::set_stock(std::optional<double> kg)
{
    stock_kg = kg;
    // The queue card checks against the stock as well, so its limits follow before the plan is
    // judged again.
    refresh_queue_limits();
    if (_built) refresh_plan();
}

// Checks a plan at the queue's load per batch before changing the selection, so a refused start
// leaves the current load as it was. Accepted, it makes that load the selected one and sends the
// batch values with the queue members set.
void ControlScreen::start_queue()
{
    if (!profile) return;
    const auto [total, n] = queue_panel->quantity();
    const double per_batch = total * 1000.0 / std::max(1, n);
    const std::optional<PlanAdjust> adj = adjust.is_empty() ? std::nullopt : std::optional<PlanAdjust>(adjust);
    const RoastPlan p = make_plan(*profile, level, per_batch, 0.0, adj, reference ? &*reference : nullptr);
    const QStringList errors = validate_adjust(adjust, *profile, &p, &p.auto_schedule);
    if (active || queue_panel->check().blocked || !errors.isEmpty()) {
        // Only adjustment errors are put on the plan card here; a queue that is active or blocked
        // by its own check simply returns.
        if (!errors.isEmpty()) plan_card->show_errors(errors);
        return;
    }
    // Must come before batch_values(), which reads the load from the selection. For 10 kg in 3
    // batches the record carries 3333.3 g per batch and still the full 10 kg as total.
    set_load_g(per_batch);
    BatchValues v = batch_values();
    v.total_kg = total;
    v.batches = n;
    v.pin = queue_panel->pin->isChecked();
    v.comp = queue_panel->comp->isChecked();
    Q_EMIT queueStartRequested(v);
}

// ---------------------------------------------------------------- header and active state

void ControlScreen::set_connection(const QString& state, const QString& message)
{
    header->set_connection(state, message,
                           profile ? (english() ? profile_name(*profile) : profile->name()) : QString());
    refresh_simulator_speed();
}

void ControlScreen::refresh_simulator_speed()
{
    // Without a header there is nothing to show the speed on.
    if (!header) return;
    // Shown only when the roaster uses the simulator driver and the speed differs from 1.0.
    header->show_simulator_speed(simulator_speed, profile && profile->connection().driver == "simulator"
                                                      && simulator_speed != 1.0);
}

void ControlScreen::set_cloud_status(const QString& status, const QString& message, int pending, int failed,
                                     const QString& email, const QStringList& failure_lines)
{
    header->set_cloud_status(status, message, pending, failed, email, failure_lines);
    references->update_cloud_reference_action();
}

// Locks the choices while a batch roasts or a queue is running. Between two batches of a queue the
// choices stay locked, but the band is hidden and the queue card is unlocked, because those two
// follow roasting alone.
void ControlScreen::set_active(bool roasting, bool queue_running)
{
    active = roasting || queue_running;
    active_band->setVisible(roasting);
    _start_hint->setVisible(active);
    roasters->set_active(active);
    inputs->set_inputs_enabled(!active);
    for (QWidget* w : std::initializer_list<QWidget*>{coffee_name, devices_btn,
                                                      coffee->coffee_combo, coffee->location_combo,
                                                      coffee->schedule_combo, presets->preset_combo})
        w->setEnabled(!active);
    // The reference list has a lock of its own, which must outlast the end of a batch.
    references->ref_combo->setEnabled(!active && !_reference_locked);
    summary->save_preset_btn->setEnabled(last_log.has_value() && !active);
    queue_panel->set_locked(roasting);
    // Comes after active has been updated, since the start button's state is derived from it.
    refresh_plan();
}

void ControlScreen::update_empty_state()
{
    const bool empty = !profile;
    roasters->show_empty(empty);
    // Both conditions are needed: a roaster list that changes during a batch must not unlock the
    // inputs.
    inputs->set_inputs_enabled(!empty && !active);
    if (empty) inputs->load_max_label->clear();
    queue_panel->setEnabled(!empty);
}

void ControlScreen::set_notice(const QString& text) { summary->set_notice(text); }

// ---------------------------------------------------------------- reference, coffee and cloud

bool ControlScreen::set_reference(std::optional<RoastLog> log, const QString& name, const RefKey& key)
{
    // A log without a charge event is refused and the earlier reference stays in place. Passing no
    // log is valid and clears the reference with its name and key.
    if (log && !log->charge_index()) {
        references->show_info(_("투입 이벤트가 없는 로그는 기준으로 쓸 수 없습니다 · 기존 기준을 유지합니다."));
        return false;
    }
    // Read before the log is moved into reference on the next line.
    const bool has = log.has_value();
    reference = std::move(log);
    reference_name = has ? name : QString();
    if (has) ref_key = key;
    else ref_key.reset();
    // The list is filled after the reference and its key are in place. This method does not itself
    // call refresh_plan() or emit_selection().
    references->fill();
    refresh_queue_limits();
    references->show_info();
    return true;
}

void ControlScreen::refresh_references() { references->fill(); }

void ControlScreen::set_reference_locked(bool locked)
{
    _reference_locked = locked;
    references->lock_changed();
}

bool ControlScreen::reference_locked() const { return _reference_locked; }

void ControlScreen::set_inventory(std::optional<Inventory> inv) { coffee->set_inventory(std::move(inv)); }

std::optional<QString> ControlScreen::schedule_id() const { return coffee->schedule_id(); }

void ControlScreen::bind_cloud_service(CloudService* service) { references->bind_cloud_service(service); }

// ---------------------------------------------------------------- application state and the last batch

void ControlScreen::set_preparation(bool preparing, bool queue, bool disconnected)
{
    // The band is worded from the active flag as it stands, hence the need for set_active()
    // beforehand.
    active_band->show_state(active, preparing, queue, disconnected);
}

void ControlScreen::set_recovery_summary(int count, const QString& text, bool can_restore)
{
    recovery->show_summary(count, text, can_restore);
}

void ControlScreen::set_recovery_actions_enabled(bool enabled) { recovery->set_actions_enabled(enabled); }

// The same rule and tolerance as in refresh_plan(); the two have to stay equal, or the screen
// could block a start that this reports as possible.
bool ControlScreen::stock_blocked() const { return stock_kg && load_g() / 1000.0 > *stock_kg + 0.000000001; }

// Shows a batch as the last one, or clears the view when given none. Replacing a different batch
// with unsaved inputs needs the result form's consent, and a refusal returns before anything has
// changed. Clearing does not ask.
bool ControlScreen::set_last_log(const std::optional<RoastLog>& log, bool confirm_unsaved)
{
    // 1. A different batch while the shown one's inputs are unsaved.
    if (log && last_log && log->roast_id != last_log->roast_id && result_form->is_dirty()
        && !result_form->accept_replacement(*log, confirm_unsaved, *last_log))
        return false;
    // 2. The same batch again after a log detail edit written to it: that copy carries the stored weights, so
    // an input the operator changed and has not saved keeps its value.
    const bool same = log && last_log && log->roast_id == last_log->roast_id;
    // The typed inputs are collected before show_log() fills the form from the new copy, and are
    // put back after it.
    const ResultForm::Typed typed = same ? result_form->typed_inputs() : ResultForm::Typed{};
    last_log = log;
    if (!same) {
        // A pending result is dropped once a different batch, or none, takes the view.
        result_form->drop_pending();
        // A low window keeps the queue card on a tab of its own; a batch just finished must not come back
        // behind it, with its result and record sentence out of sight.
        if (log) tabs->setCurrentIndex(0);
    }
    // 3. The last batch is a reference choice and the source of a preset.
    references->fill();
    // These refreshes come after last_log has been replaced, so that the parts reading it from
    // this screen see the new batch.
    presets->refresh_buttons();
    references->update_cloud_reference_action();
    // 4-6.
    summary->copy_sentence_btn->setEnabled(log.has_value());
    summary->csv_btn->setEnabled(log.has_value());
    result_form->show_log(log ? &*log : nullptr);
    if (same) result_form->restore_typed(typed);
    summary->show_log(log);
    return true;
}

// ---------------------------------------------------------------- batch result inputs

ControlScreen::ResultValues ControlScreen::result_values() const { return result_form->values(); }

// Without a last batch nothing counts as unsaved, whatever the form holds.
bool ControlScreen::result_is_dirty() const { return last_log && result_form->is_dirty(); }

void ControlScreen::set_result_error(const QString& message) { result_form->set_error(message); }

void ControlScreen::show_result_saved() { result_form->show_saved(); }

// ---------------------------------------------------------------- layout

void ControlScreen::apply_layout_mode()
{
    const bool narrow = width() < NARROW_WIDTH;
    header->set_narrow(narrow);

    const bool small = height() < SMALL_HEIGHT;
    tabs->tabBar()->setVisible(small);
    // A hidden tab bar would still take the Tab key's focus and hold it where nothing shows it.
    tabs->setFocusPolicy(small ? Qt::TabFocus : Qt::NoFocus);
    tabs->tabBar()->setFocusPolicy(small ? Qt::TabFocus : Qt::NoFocus);
    // The cast relies on build() giving this tab a QVBoxLayout.
    auto* queueLay = static_cast<QVBoxLayout*>(_queue_tab->layout());
    if (small) {
        if (queue_panel->parentWidget() != _queue_tab) {
            // The summary lets go of the card before the tab's layout takes it; the way back below
            // mirrors this order.
            summary->release_queue_panel(queue_panel);
            queueLay->insertWidget(0, queue_panel);
        }
    } else {
        // The tab bar is hidden on a high page, so a user left on the queue tab would have no way
        // back to the summary.
        tabs->setCurrentIndex(0);
        if (queue_panel->parentWidget() == _queue_tab) {
            queueLay->removeWidget(queue_panel);
            summary->restore_queue_panel(queue_panel);
        }
    }
    // Comes last, when the queue card already has its place for this height.
    summary->apply_layout(narrow, small, height());
}

void ControlScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Polishing applies the style to the table before the schedule is rendered into it.
    plan_card->schedule_table->ensurePolished();
    if (profile) plan_card->render_schedule(plan());
    summary->relayout_result_form();
}

void ControlScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    summary->relayout_result_form();
    // A second pass once control returns to the event loop, when the layouts have had the chance
    // to settle at the new size. With this screen as context the call is dropped if the screen is
    // destroyed first.
    QTimer::singleShot(0, this, [this] { summary->relayout_result_form(); });
    apply_layout_mode();
}

} // namespace kt
