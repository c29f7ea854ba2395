#include "ui/dashboard/control_screen.h"

#include "cloud/cloud_api.h"
#include "core/build_info.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/paths.h"
#include "engine/roast_library.h"
#include "engine/roast_presets.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "catalog/catalog.h"
#include "ui/kit/catalog_labels.h"
#include "ui/kit/drag_spin.h"
#include "ui/dashboard/batch_summary.h"
#include "ui/dashboard/coffee_picker.h"
#include "ui/dashboard/dashboard_plan_card.h"
#include "ui/dashboard/dashboard_widgets.h"
#include "ui/dashboard/preset_panel.h"
#include "ui/dashboard/queue_panel.h"
#include "ui/dashboard/reference_picker.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

const Logger screen_log{"kt.ui.control"};
constexpr int LEFT_WIDTH = 490;
constexpr int CONTENT_WIDTH = 470;
constexpr int SMALL_HEIGHT = 980;
// Below this page width the summary column folds its wide rows (a 1024 px screen leaves it about 460 px).
constexpr int NARROW_WIDTH = 1280;
// Slider ticks settle into one selection change after this pause (or on release).
constexpr int SELECTION_SETTLE_MS = 400;

QString g_text(double v) { return qs(py_g(v, 6)); }

} // namespace

// ---------------------------------------------------------------- construction

namespace {

std::filesystem::path default_preset_dir(const std::optional<std::filesystem::path>& recent_dir)
{
    if (!recent_dir) return app_data_dir() / "presets";
    std::filesystem::path dir = *recent_dir;
    if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator names the same folder
    if (dir.filename() == "roasts") return dir.parent_path() / "presets";
    return dir / "presets";
}

} // namespace

ControlScreen::ControlScreen(std::vector<RoasterProfile> list, std::optional<std::filesystem::path> recent,
                             QWidget* parent, std::shared_ptr<ProfileLibrary> lib, std::shared_ptr<PresetStore> store,
                             double speed)
    : QWidget(parent), profiles(std::move(list)), simulator_speed(speed), recent_dir(std::move(recent)),
      library(std::move(lib)), preset_store(std::move(store)), cloud_host(QUrl(api_base()).host())
{
    if (!preset_store) {
        try {
            preset_store = std::make_shared<PresetStore>(default_preset_dir(recent_dir));
        } catch (const std::exception& e) {
            screen_log.error(std::string("preset folder unavailable: ") + e.what());
        }
    }
    if (!profiles.empty()) {
        profile = profiles.front();
        _load_g = profile->data().max_load_g * 0.5;
    }
    selection_timer = new QTimer(this);
    selection_timer->setSingleShot(true);
    selection_timer->setInterval(SELECTION_SETTLE_MS);
    connect(selection_timer, &QTimer::timeout, this, [this] {
        if (load_slider && load_slider->isSliderDown()) return;  // the release settles it
        flush_selection();
    });
    build();
    _built = true;
    // Every selection change makes outstanding cloud-reference answers stale.
    connect(this, &ControlScreen::selectionChanged, references, &ReferencePicker::invalidate_cloud_requests);
    connect(theme::changes(), &theme::ThemeChanges::changed, this, [this] {
        if (profile) plan_card->render_schedule(plan());
    });
    if (profile) {
        fill_roasters();
        const std::string first = profile->id();
        select_roaster(first);
        set_load_pct(50);
    } else {
        fill_roasters();
        refresh_plan();
    }
    update_empty_state();
    presets->refresh();   // the stored presets of the first roaster
}

ControlScreen::~ControlScreen() = default;

void ControlScreen::build()
{
    _spin_filter = new SpinDragFilter(this);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(build_header());

    _active_band = new QWidget(this);
    auto* band = new QHBoxLayout(_active_band);
    band->setContentsMargins(20, 6, 20, 6);
    active_label = label(QStringLiteral("로스팅 중"));
    band->addWidget(active_label, 1);
    _operate_btn = new QPushButton(_("운전 화면으로"));
    _operate_btn->setObjectName(QStringLiteral("primary"));
    connect(_operate_btn, &QPushButton::clicked, this, &ControlScreen::operateRequested);
    band->addWidget(_operate_btn);
    cancel_btn = new QPushButton(_("로스팅 취소"));
    cancel_btn->setObjectName(QStringLiteral("cancelPreparation"));
    cancel_btn->hide();
    connect(cancel_btn, &QPushButton::clicked, this, &ControlScreen::cancelRequested);
    band->addWidget(cancel_btn);
    band_devices_btn = new QPushButton(_("장치 설정"));
    band_devices_btn->hide();
    connect(band_devices_btn, &QPushButton::clicked, this, &ControlScreen::deviceSettingsDuringRoastRequested);
    band->addWidget(band_devices_btn);
    _active_band->hide();
    root->addWidget(_active_band);

    recovery_band = new QFrame(this);
    recovery_band->setObjectName(QStringLiteral("recoveryBand"));
    theme::bind_style(recovery_band, [] {
        return "QFrame#recoveryBand { background: " + theme::rgba(theme::color("AMBER"), 0.12) + "; }"
               " QFrame#recoveryBand QLabel { background: transparent; }";
    });
    auto* rec = new QHBoxLayout(recovery_band);
    rec->setContentsMargins(20, 8, 20, 8);
    rec->setSpacing(10);
    recovery_text = label(QStringLiteral("저장하지 못한 배치가 있습니다"), {}, true);
    rec->addWidget(recovery_text, 1);
    auto* restore = new QPushButton(_("복구해 저장"));
    recovery_restore_btn = restore;
    restore->setObjectName(QStringLiteral("primary"));
    connect(restore, &QPushButton::clicked, this, &ControlScreen::recoveryRestoreRequested);
    rec->addWidget(restore);
    auto* discard = new QPushButton(_("버리기"));
    recovery_discard_btn = discard;
    connect(discard, &QPushButton::clicked, this, &ControlScreen::recoveryDiscardRequested);
    rec->addWidget(discard);
    recovery_band->hide();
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
        if (!profile || _blocked || active) return;
        Q_EMIT startRequested(_values());
    });
    leftLay->addWidget(start_btn, 0, Qt::AlignHCenter);
    _start_hint = faint(QStringLiteral("투입 전이면 로스팅을 취소하고 바꿀 수 있습니다"));
    _start_hint->hide();
    leftLay->addWidget(_start_hint);
    auto* scroll = new QScrollArea(left);
    scroll->setObjectName(QStringLiteral("dashboardColumn"));
    scroll->setFixedWidth(LEFT_WIDTH);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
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
    queueLay->addStretch(1);
    tabs->addTab(_queue_tab, _("배치 큐"));
    tabs->tabBar()->hide();
    body->addWidget(tabs, 1);
}

QWidget* ControlScreen::build_header()
{
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("dashboardHeader"));
    theme::bind_style(header, [] {
        return "QFrame#dashboardHeader { border: none; border-bottom: 1px solid " + theme::color("LINE").text() + "; }";
    });
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(16);
    _header_row = row;
    auto* brand = new QLabel(QStringLiteral("Kalvo"));
    brand->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    row->addWidget(brand);
    auto* dash = new QLabel(QStringLiteral("DASHBOARD"));
    theme::bind_style(dash, [] { return mono(11, theme::color("EMBER")) + " letter-spacing: 1.4px;"; });
    row->addWidget(dash);
    auto* version = new QPushButton(QStringLiteral("v") + QString::fromLatin1(PROGRAM_VERSION));
    version->setObjectName(QStringLiteral("versionButton"));
    version->setToolTip(_("앱 정보 · 버전, 빌드, 폴더, 라이선스"));
    version->setFixedHeight(24);
    theme::bind_style(version, [] {
        return mono(12, theme::color("INK_FAINT"), 500) + " border: none; min-height: 24px; max-height: 24px; padding: 0 4px;";
    });
    row->addWidget(version);
    connection_label = new ElidedLabel();
    connection_label->setObjectName(QStringLiteral("connectionLabel"));
    connection_label->setWordWrap(true);   // a narrow header gives it a second line rather than cut it
    // A wrapping label asks for a narrow, squarish size: given the header's free width instead, it stays on one
    // line wherever that fits and wraps only in a narrow header.
    connection_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    connection_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(connection_label, 1);
    speed_badge = tag_label();
    speed_badge->hide();
    row->addWidget(speed_badge);
    cloud = new QPushButton(_("CLOUD 로그인"));
    cloud->setObjectName(QStringLiteral("cloudButton"));
    cloud->setToolTip(_("클라우드에 로그인하면 재고에서 생두를 고르고 배치 기록을 자동으로 올립니다"));
    connect(cloud, &QPushButton::clicked, this, &ControlScreen::cloudRequested);
    row->addWidget(cloud);
    analysis_btn = new QPushButton(_("분석"));
    analysis_btn->setObjectName(QStringLiteral("analysisButton"));
    connect(analysis_btn, &QPushButton::clicked, this, &ControlScreen::analysisRequested);
    row->addWidget(analysis_btn);
    devices_btn = new QPushButton(_("장치 설정"));
    connect(devices_btn, &QPushButton::clicked, this, &ControlScreen::devicesRequested);
    row->addWidget(devices_btn);
    settings_btn = new QPushButton(_("설정"));
    settings_btn->setToolTip(_("앱 설정 · 화면 테마"));
    connect(settings_btn, &QPushButton::clicked, this, &ControlScreen::appSettingsRequested);
    row->addWidget(settings_btn);
    _header_buttons = {analysis_btn, devices_btn, settings_btn};   // the cloud button's style is bound to its state
    return header;
}

Card* ControlScreen::build_conditions()
{
    auto* card = new Card(QStringLiteral("로스팅 조건"), QStringLiteral("ROAST CONTROLS"));
    presets = new PresetPanel(*this);
    card->body->addWidget(presets);
    coffee = new CoffeePicker(*this);
    card->body->addWidget(coffee->stock_notice);
    card->body->addWidget(faint(QStringLiteral(
        "로스터기·배전도 목표·투입량을 고르면 그 기기에 맞는 화력·배기·드럼 속도가 자동으로 맞춰집니다. "
        "로스팅 중 직접 조작하면 수동으로 바뀌고 이벤트로 남습니다.")));
    card->body->addWidget(coffee);
    coffee_name = new QLineEdit();
    coffee_name->setObjectName(QStringLiteral("coffeeName"));
    coffee_name->setPlaceholderText(_("생두 이름 (클라우드 연결 후 재고에서 선택)"));
    card->body->addWidget(coffee_name);

    roaster_tag = tag_label();
    section(card, QStringLiteral("로스터기"), roaster_tag);
    _roaster_grid = new QGridLayout();
    _roaster_grid->setSpacing(8);
    _roaster_grid->setSizeConstraint(QLayout::SetMinimumSize);
    card->body->addLayout(_roaster_grid);
    empty_label = label(QStringLiteral("표시할 로스터기가 없습니다 · 로스터기를 추가하세요"), QStringLiteral("soft"), true);
    empty_label->setObjectName(QStringLiteral("soft"));
    theme::bind_style(empty_label, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    empty_label->hide();
    card->body->addWidget(empty_label);
    roaster_hint = label(QStringLiteral("장치 설정에서 대시보드에 표시할 기기를 고르세요"), QStringLiteral("soft"), true);
    roaster_hint->hide();
    card->body->addWidget(roaster_hint);
    capability_label = label({}, QStringLiteral("soft"), true);
    capability_label->setStyleSheet(QStringLiteral("font-size: 12px;"));
    card->body->addWidget(capability_label);
    revision_card = new CatalogRevisionCard();
    connect(revision_card->action, &QPushButton::clicked, this, [this] {
        if (profile) Q_EMIT roasterReaddRequested(*profile);
    });
    card->body->addWidget(revision_card);
    add_roaster_btn = new QPushButton(_("+ 로스터기 추가"));
    connect(add_roaster_btn, &QPushButton::clicked, this, &ControlScreen::roasterAddRequested);
    card->body->addWidget(add_roaster_btn);

    level_tag = tag_label();
    section(card, QStringLiteral("배전도 목표"), level_tag);
    std::vector<std::pair<QString, QString>> options;
    for (const auto& spec : LEVELS) {
        const QString ko = QString::fromUtf8(spec.ko);
        const QString caption = english() ? _(ko) : ko + '\n' + QString::fromUtf8(spec.en);
        options.emplace_back(qs(to_string(spec.level)), caption);
    }
    levels = new ToggleGroup(options);
    for (const auto& [key, button] : levels->buttons) {
        const auto l = level_from_string(u8(key));
        const QString tip = _("배전도: {level}", {{"level", _(QString::fromUtf8(level_spec(*l).ko))}});
        button->setToolTip(tip);
        button->setAccessibleName(tip);
    }
    connect(levels, &ToggleGroup::changed, this, [this](const QString& key) { _set_level(key); });
    card->body->addWidget(levels);

    load_value = new QLabel();
    load_value->setObjectName(QStringLiteral("loadValue"));
    theme::bind_style(load_value, [] { return mono(13); });
    section(card, QStringLiteral("투입량 (최대 대비)"), load_value);
    auto* loadRow = new QHBoxLayout();
    load_down = new QPushButton(QString::fromUtf8("−"));
    load_down->setObjectName(QStringLiteral("step"));
    load_down->setAccessibleName(_("투입량 5% 줄이기"));
    load_up = new QPushButton(QStringLiteral("+"));
    load_up->setObjectName(QStringLiteral("step"));
    load_up->setAccessibleName(_("투입량 5% 늘리기"));
    load_slider = new SingleStepSlider(Qt::Horizontal);
    load_slider->setObjectName(QStringLiteral("loadSlider"));
    load_slider->setRange(20, 100);
    load_slider->setSingleStep(1);
    load_slider->setPageStep(int(LOAD_STEP_PCT));
    connect(load_down, &QPushButton::clicked, this, [this] { set_load_pct(load_pct() - LOAD_STEP_PCT); });
    connect(load_up, &QPushButton::clicked, this, [this] { set_load_pct(load_pct() + LOAD_STEP_PCT); });
    connect(load_slider, &QSlider::valueChanged, this, [this](int v) {
        // Moves settle into one selection change; the load itself follows every tick.
        const QSignalBlocker hold(this);
        set_load_pct(v);
        _selection_pending = true;
        selection_timer->start();
        // The operator's load outranks any cloud answer asked for before it, though the change itself is
        // announced only when the move settles.
        references->drop_held_cloud_load();
        references->invalidate_cloud_requests();
    });
    connect(load_slider, &QSlider::sliderReleased, this, [this] {
        if (const auto grams = references->take_held_cloud_load()) {
            set_load_in_step(*grams);
            refresh_plan();
            _selection_pending = true;
        }
        flush_selection();
    });
    loadRow->addWidget(load_down);
    loadRow->addWidget(load_slider, 1);
    loadRow->addWidget(load_up);
    card->body->addLayout(loadRow);
    auto* scale = new QHBoxLayout();
    scale->addWidget(faint(QStringLiteral("20%"), false));
    scale->addStretch(1);
    scale->addWidget(faint(QStringLiteral("권장 50–80%"), false));
    scale->addStretch(1);
    load_max_label = faint({}, false);
    scale->addWidget(load_max_label);
    card->body->addLayout(scale);
    load_warning = faint({});
    load_warning->setObjectName(QStringLiteral("loadWarning"));
    load_warning->hide();
    card->body->addWidget(load_warning);
    _conditions_card = card;
    return card;
}

// ---------------------------------------------------------------- roaster, level, load

double ControlScreen::load_pct() const
{
    if (!profile || profile->data().max_load_g <= 0) return 0.0;
    return round_half_even(_load_g / profile->data().max_load_g * 100.0, 3);
}

double ControlScreen::load_g() const { return round_half_even(_load_g, 1); }

QString ControlScreen::display_name(const RoasterProfile& p) const
{
    if (!english()) return p.name();
    if (p.id() == "simulator") return _("시뮬레이터");
    return profile_name(p);
}

void ControlScreen::fill_roasters()
{
    while (QLayoutItem* item = _roaster_grid->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    roaster_buttons.clear();
    std::vector<QPushButton*> buttons;
    for (const auto& p : profiles) {
        const bool current = profile && p.id() == profile->id();
        if (_dashboard_ids && !_dashboard_ids->count(p.id()) && !_active_profile_ids.count(p.id()) && !current) continue;
        QString text = display_name(p) + '\n' + _(method_label_ko(p.method())) + QStringLiteral(" · ")
                       + _("최대 {load:,.0f} g", {{"load", p.data().max_load_g}});
        if (!p.listed()) text += '\n' + _("목록 외 기기");
        if (_dashboard_ids && !_dashboard_ids->count(p.id())) text += QStringLiteral(" · ") + _("현재 사용");
        auto* b = new QPushButton(text);
        b->setObjectName(QStringLiteral("roasterButton"));
        b->setCheckable(true);
        b->setChecked(current);
        b->setStyleSheet(QStringLiteral("font-size: 11px; padding: 6px; text-align: left;"));
        b->setMinimumHeight(std::max(p.listed() ? 52 : 68, b->sizeHint().height()));
        b->setToolTip(plain_tooltip(profile_badges(p)));
        const std::string id = p.id();
        connect(b, &QPushButton::clicked, this, [this, id] { select_roaster(id, true); });
        roaster_buttons[id] = b;
        buttons.push_back(b);
    }
    const QMargins m = _conditions_card->body->contentsMargins();
    const int usable = CONTENT_WIDTH - m.left() - m.right() - 2;
    const int column = (usable - 8) / 2;
    bool one = false;
    for (auto* b : buttons)
        if (b->sizeHint().width() + 8 > column) one = true;
    const int cols = one ? 1 : 2;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (!one) buttons[i]->setMaximumWidth(column);
        _roaster_grid->addWidget(buttons[i], int(i) / cols, int(i) % cols);
    }
}

void ControlScreen::set_dashboard_visibility(const std::set<std::string>& ids,
                                             const std::optional<std::set<std::string>>& active_ids)
{
    std::set<std::string> valid;
    for (const auto& p : profiles)
        if (ids.count(p.id())) valid.insert(p.id());
    const std::set<std::string> act = active_ids.value_or(std::set<std::string>{});
    if (!_dashboard_ids || valid != *_dashboard_ids || act != _active_profile_ids) {
        _dashboard_ids = valid;
        _active_profile_ids = act;
        fill_roasters();
    }
    roaster_hint->setVisible(valid.empty());
}

void ControlScreen::set_profiles(std::vector<RoasterProfile> list)
{
    const std::optional<RoasterProfile> old = profile;
    profiles = std::move(list);
    if (profiles.empty()) {
        profile.reset();
        fill_roasters();
        refresh_plan();
        update_empty_state();
        return;
    }
    fill_roasters();
    if (old) {
        for (const auto& p : profiles) {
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
        set_load_pct(50);
        update_empty_state();
        return;
    }
    std::string id = profiles.front().id();
    for (const auto& p : profiles)
        if (p.id() == old->id()) id = p.id();
    select_roaster(id);
    update_empty_state();
}

void ControlScreen::select_roaster(const std::string& id, bool emit)
{
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const RoasterProfile& p) { return p.id() == id; });
    if (it == profiles.end()) return;
    const bool changed = !profile || profile->id() != id;
    const bool capacity_changed = !profile || profile->data().max_load_g != it->data().max_load_g;
    const double old_pct = load_pct();
    profile = *it;
    refresh_simulator_speed();
    if (changed) {
        adjust = PlanAdjust{};
        presets->forget_current();
        presets->clear_banner();
        presets->refresh();
    }
    adjust = drop_unsupported_controls(adjust, *profile);
    coffee->fill_schedule();
    if (changed && _dashboard_ids) fill_roasters();
    for (auto& [bid, button] : roaster_buttons) button->setChecked(bid == id);
    roaster_tag->setText(method_label_en(profile->method()));
    set_remote_permission(false);
    load_max_label->setText(fmt_text("{g:,.0f} g", {{"g", profile->data().max_load_g}}));
    if (changed || capacity_changed) {
        set_load_pct(old_pct);
    } else {
        refresh_queue_limits();
        refresh_plan();
    }
    if (!last_log) summary->show_roaster_aux_label();
    update_empty_state();
    if (emit && changed) Q_EMIT roasterChanged(*profile);
}

void ControlScreen::set_remote_permission(bool enabled)
{
    if (!profile) return;
    const QString badges = profile_badges(*profile, enabled);
    capability_label->setText(badges);
    revision_card->set_profile(*profile);
    auto it = roaster_buttons.find(profile->id());
    if (it != roaster_buttons.end()) it->second->setToolTip(plain_tooltip(badges));
}

void ControlScreen::_set_level(const QString& word)
{
    if (auto l = level_from_string(u8(word))) _set_level(*l);
}

void ControlScreen::_set_level(RoastLevel l)
{
    level = l;
    presets->mark_dirty();
    const RoastPlan p = refresh_plan();
    plan_card->show_adjustment_notice(p);
    emit_selection();
}

void ControlScreen::set_load_pct(double pct)
{
    if (!profile) return;
    double whole = round_half_even(pct, 0);
    whole = std::clamp(whole, 20.0, 100.0);
    _load_g = profile->data().max_load_g * whole / 100.0;
    presets->mark_dirty();
    sync_slider();
    const int n = queue_panel->quantity().second;
    queue_panel->set_quantity(round_half_even(_load_g * n / 1000.0, 2), n);
    refresh_queue_limits();
    const RoastPlan p = refresh_plan();
    plan_card->show_adjustment_notice(p);
    emit_selection();
}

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
    const QSignalBlocker block(load_slider);
    load_slider->setValue(int(std::clamp(round_half_even(load_pct(), 0), 20.0, 100.0)));
}

void ControlScreen::queue_quantity_changed(double total_kg, int batches)
{
    set_load_g(total_kg * 1000.0 / std::max(1, batches));
}

void ControlScreen::set_load_in_step(double grams)
{
    _load_g = grams;
    sync_slider();
    const int n = queue_panel->quantity().second;
    queue_panel->set_quantity(round_half_even(_load_g * n / 1000.0, 2), n);
    refresh_queue_limits();
}

void ControlScreen::refresh_queue_limits()
{
    if (!profile) return;
    queue_panel->set_limits(profile->data().max_load_g, stock_kg, double(profile->data().inter_batch_wait_s),
                            reference ? reference->total_time() : std::nullopt);
}

void ControlScreen::emit_selection()
{
    if (signalsBlocked()) return;  // a slider move: its timer or release emits once
    _selection_pending = false;
    selection_timer->stop();
    Q_EMIT selectionChanged();
}

void ControlScreen::flush_selection()
{
    selection_timer->stop();
    if (!_selection_pending) return;
    _selection_pending = false;
    Q_EMIT selectionChanged();
}

// ---------------------------------------------------------------- plan card

RoastPlan ControlScreen::plan() const
{
    if (!profile) return RoastPlan{};
    return make_plan(*profile, level, load_g(), 0.0, adjust.is_empty() ? std::nullopt : std::optional<PlanAdjust>(adjust),
                     reference ? &*reference : nullptr);
}

RoastPlan ControlScreen::refresh_plan()
{
    if (!profile) {
        _blocked = true;
        start_btn->setEnabled(false);
        plan_card->show_empty();
        load_value->clear();
        level_tag->clear();
        load_warning->hide();
        return RoastPlan{};
    }
    adjust = drop_unsupported_controls(adjust, *profile);
    const RoastPlan p = plan();

    levels->select(qs(to_string(level)));
    level_tag->setText(QString::fromUtf8(level_spec(level).en) + QStringLiteral(" · DTR ")
                       + qs(py_fixed(p.level.dtr, 0)) + '%');
    load_value->setText(fmt_text("{pct:.0f}% · {g:,.0f} g", {{"pct", load_pct()}, {"g", load_g()}}));

    QString message = p.check.message;
    const QStringList errors = validate_adjust(adjust, *profile, &p, &p.auto_schedule);
    const bool stock_blocks = stock_kg && load_g() / 1000.0 > *stock_kg + 1e-9;
    const bool blocked = p.check.blocked || stock_blocks || !errors.isEmpty();
    if (stock_blocks)
        message = QStringLiteral("투입량 {load:.2f} kg이 선택한 창고 재고 {stock:.2f} kg보다 많습니다.");
    if (message.isEmpty()) {
        load_warning->hide();
    } else {
        load_warning->setText(stock_blocks ? _(message, {{"load", load_g() / 1000.0}, {"stock", *stock_kg}}) : _(message));
        const char* token = blocked ? "ERR_TEXT" : "AMBER";
        theme::bind_style(load_warning, [token] { return "color: " + theme::color(token).text() + "; font-size: 12px;"; });
        load_warning->show();
    }

    plan_card->show_plan(p, errors);
    queue_panel->set_plan_total(p.total_s);
    presets->refresh_buttons();

    _blocked = blocked;
    start_btn->setEnabled(!blocked && !active);
    return p;
}

void ControlScreen::clear_adjust()
{
    adjust = PlanAdjust{};
    plan_card->clear_errors();
    plan_card->clear_adjustment_notice();
    presets->mark_dirty();
    refresh_plan();
    emit_selection();
}

// ---------------------------------------------------------------- batch values

BatchValues ControlScreen::_values() const
{
    BatchValues v{*profile};
    v.level = level;
    v.load_g = load_g();
    v.adjust = drop_unsupported_controls(adjust, *profile);
    v.reference = reference;
    v.reference_name = reference ? reference_name : QString();
    v.coffee_label = coffee_name->text().trimmed();
    coffee->fill_choice_values(v);
    return v;
}

void ControlScreen::set_stock(std::optional<double> kg)
{
    stock_kg = kg;
    refresh_queue_limits();
    if (_built) refresh_plan();
}

void ControlScreen::start_queue()
{
    if (!profile) return;
    const auto [total, n] = queue_panel->quantity();
    const double per_batch = total * 1000.0 / std::max(1, n);
    const std::optional<PlanAdjust> adj = adjust.is_empty() ? std::nullopt : std::optional<PlanAdjust>(adjust);
    const RoastPlan p = make_plan(*profile, level, per_batch, 0.0, adj, reference ? &*reference : nullptr);
    const QStringList errors = validate_adjust(adjust, *profile, &p, &p.auto_schedule);
    if (active || queue_panel->check().blocked || !errors.isEmpty()) {
        if (!errors.isEmpty()) plan_card->show_errors(errors);
        return;
    }
    set_load_g(per_batch);
    BatchValues v = _values();
    v.total_kg = total;
    v.batches = n;
    v.pin = queue_panel->pin->isChecked();
    v.comp = queue_panel->comp->isChecked();
    Q_EMIT queueStartRequested(v);
}

// ---------------------------------------------------------------- header and active state

void ControlScreen::set_connection(const QString& state, const QString& message)
{
    const char* token = "INK_FAINT";
    QString text = QStringLiteral("연결 안 함");
    if (state == QLatin1String("connected")) { token = "OK"; text = QStringLiteral("장치 연결됨"); }
    else if (state == QLatin1String("connecting")) { token = "AMBER"; text = QStringLiteral("연결 중…"); }
    else if (state == QLatin1String("error")) { token = "ERR_TEXT"; text = QStringLiteral("장치 연결 오류"); }
    const QString name = profile ? (english() ? profile_name(*profile) : profile->name()) : QString();
    // The name may come from a cloud machine import: it is text, never markup.
    const QString caption = QStringLiteral("● ") + _(text) + QStringLiteral(" · ") + name;
    theme::bind_text(connection_label, [token, caption] {
        return "<span style=\"color:" + theme::color(token).text() + "\">●</span>" + caption.mid(1).toHtmlEscaped();
    });
    // The label may be cut in a narrow header: the tooltip always holds the whole caption above the message.
    connection_label->setToolTip(plain_tooltip(message.isEmpty() ? caption : caption + '\n' + _(message)));
    refresh_simulator_speed();
}

void ControlScreen::refresh_simulator_speed()
{
    if (!speed_badge) return;
    const QString speed = g_text(simulator_speed);
    speed_badge->setText(_("시뮬레이터 ×{speed}", {{"speed", speed}}));
    speed_badge->setToolTip(_("실제 시간보다 {speed}배 빠르게 진행합니다 · 개발·시험용", {{"speed", speed}}));
    speed_badge->setVisible(profile && profile->connection().driver == "simulator" && simulator_speed != 1.0);
}

void ControlScreen::set_active(bool roasting, bool queue_running)
{
    active = roasting || queue_running;
    _active_band->setVisible(roasting);
    _start_hint->setVisible(active);
    for (auto& [id, b] : roaster_buttons) b->setEnabled(!active);
    for (auto& [key, b] : levels->buttons) b->setEnabled(!active);
    for (QWidget* w : std::initializer_list<QWidget*>{load_slider, load_down, load_up, coffee_name, devices_btn,
                                                      add_roaster_btn, revision_card->action, coffee->coffee_combo,
                                                      coffee->location_combo, coffee->schedule_combo, presets->preset_combo})
        w->setEnabled(!active);
    references->ref_combo->setEnabled(!active && !_reference_locked);
    summary->save_preset_btn->setEnabled(last_log.has_value() && !active);
    queue_panel->set_locked(roasting);
    refresh_plan();
}

void ControlScreen::update_empty_state()
{
    const bool empty = !profile;
    empty_label->setVisible(empty);
    capability_label->setVisible(!empty);
    for (QWidget* w : std::initializer_list<QWidget*>{load_slider, load_down, load_up})
        w->setEnabled(!empty && !active);
    for (auto& [key, b] : levels->buttons) b->setEnabled(!empty && !active);
    if (empty) {
        revision_card->hide();
        capability_label->clear();
        roaster_tag->clear();
        load_max_label->clear();
    }
    queue_panel->setEnabled(!empty);
}

void ControlScreen::set_notice(const QString& text) { summary->set_notice(text); }

// ---------------------------------------------------------------- batch result inputs

// ---------------------------------------------------------------- layout

// ---------------------------------------------------------------- reference, coffee and cloud

bool ControlScreen::set_reference(std::optional<RoastLog> log, const QString& name, const RefKey& key)
{
    if (log && !log->charge_index()) {
        references->show_info(_("투입 이벤트가 없는 로그는 기준으로 쓸 수 없습니다 · 기존 기준을 유지합니다."));
        return false;
    }
    const bool has = log.has_value();
    reference = std::move(log);
    reference_name = has ? name : QString();
    if (has) ref_key = key;
    else ref_key.reset();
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

void ControlScreen::set_cloud_status(const QString& status, const QString& message, int pending, int failed,
                                     const QString& email, const QStringList& failure_lines)
{
    _cloud_status = status;
    const char* token = "INK_SOFT";
    QString caption = _("CLOUD");
    if (status == QLatin1String("online")) { caption = _("CLOUD 연결됨"); token = "OK"; }
    else if (status == QLatin1String("error")) { caption = _("CLOUD 재시도 중"); token = "AMBER"; }
    else if (status == QLatin1String("need_login")) { caption = _("CLOUD 다시 로그인"); token = "ERR_TEXT"; }
    else if (status == QLatin1String("offline")) { caption = _("CLOUD 로그인"); token = "INK_FAINT"; }
    if (pending > 0) caption += QStringLiteral(" · ") + _("보낼 기록 {count}", {{"count", pending}});
    if (failed > 0) caption += QStringLiteral(" · ") + _("전송 실패 {count}", {{"count", failed}});
    cloud->setText(QStringLiteral("● ") + caption);
    _cloud_token = token;
    style_cloud_button();

    QStringList lines;
    const bool account = status == QLatin1String("online") || status == QLatin1String("error")
                         || status == QLatin1String("need_login");
    if (!email.isEmpty() && account) lines << _("계정: {email}", {{"email", email}});
    if (!message.isEmpty()) lines << _(message);
    if (lines.isEmpty()) lines << cloud_host + _("에 로그인하면 생두 재고를 고르고 배치 기록을 자동으로 올립니다");
    if (failed > 0) {
        lines << failure_lines;
        lines << _("CLOUD 메뉴에서 내역 보기");
    }
    cloud->setToolTip(plain_tooltip(lines.join('\n')));
    references->update_cloud_reference_action();
}

void ControlScreen::style_cloud_button()
{
    // In a narrow header the cloud button is padded as tightly as its neighbours, or its counts do not fit.
    theme::bind_style(cloud, [token = _cloud_token, narrow = _narrow_header] {
        const QString color = token ? "color: " + theme::color(token).text() + ";" : QString();
        return color + (narrow ? QStringLiteral(" padding: 0 8px;") : QString());
    });
}

// ---------------------------------------------------------------- application state and the last batch

void ControlScreen::set_preparation(bool preparing, bool queue, bool disconnected)
{
    _active_band->setVisible(active);
    active_label->setText(preparing ? _("예열 중 · 투입 전") : _("로스팅 중"));
    cancel_btn->setText(queue ? _("이 배치 취소·큐 중지") : _("로스팅 취소"));
    cancel_btn->setVisible(preparing);
    band_devices_btn->setVisible(preparing && disconnected);
    _operate_btn->setVisible(true);
}

void ControlScreen::set_recovery_summary(int count, const QString& summary, bool can_restore)
{
    recovery_band->setVisible(count > 0);
    recovery_text->setText(summary);
    recovery_text->setToolTip(summary);
    recovery_restore_btn->setVisible(count > 0 && can_restore);
    recovery_discard_btn->setVisible(count > 0);
}

void ControlScreen::set_recovery_actions_enabled(bool enabled)
{
    recovery_restore_btn->setEnabled(enabled);
    recovery_discard_btn->setEnabled(enabled);
}

bool ControlScreen::stock_blocked() const { return stock_kg && load_g() / 1000.0 > *stock_kg + 0.000000001; }

bool ControlScreen::set_last_log(const std::optional<RoastLog>& log, bool confirm_unsaved)
{
    // 1. A different batch while the shown one's inputs are unsaved.
    if (log && last_log && log->roast_id != last_log->roast_id && result_form->is_dirty()
        && !result_form->accept_replacement(*log, confirm_unsaved, *last_log))
        return false;
    // 2. The same batch again after a log detail edit written to it: that copy carries the stored weights, so
    // an input the operator changed and has not saved keeps its value.
    const bool same = log && last_log && log->roast_id == last_log->roast_id;
    const ResultForm::Typed typed = same ? result_form->typed_inputs() : ResultForm::Typed{};
    last_log = log;
    if (!same) {
        result_form->drop_pending();
        // A low window keeps the queue card on a tab of its own; a batch just finished must not come back
        // behind it, with its result and record sentence out of sight.
        if (log) tabs->setCurrentIndex(0);
    }
    // 3. The last batch is a reference choice and the source of a preset.
    references->fill();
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

ControlScreen::ResultValues ControlScreen::_result_values() const { return result_form->values(); }

bool ControlScreen::result_is_dirty() const { return last_log && result_form->is_dirty(); }

void ControlScreen::set_result_error(const QString& message) { result_form->set_error(message); }

void ControlScreen::show_result_saved() { result_form->show_saved(); }

// ---------------------------------------------------------------- layout

void ControlScreen::apply_layout_mode()
{
    const bool narrow = width() < NARROW_WIDTH;
    _header_row->setSpacing(narrow ? 8 : 16);
    _header_row->setContentsMargins(narrow ? QMargins(12, 8, 12, 8) : QMargins(20, 8, 20, 8));
    for (QPushButton* b : _header_buttons)
        b->setStyleSheet(narrow ? QStringLiteral("padding: 0 8px;") : QString());
    if (narrow != _narrow_header) {
        _narrow_header = narrow;
        style_cloud_button();
    }

    const bool small = height() < SMALL_HEIGHT;
    tabs->tabBar()->setVisible(small);
    // A hidden tab bar would still take the Tab key's focus and hold it where nothing shows it.
    tabs->setFocusPolicy(small ? Qt::TabFocus : Qt::NoFocus);
    tabs->tabBar()->setFocusPolicy(small ? Qt::TabFocus : Qt::NoFocus);
    auto* queueLay = static_cast<QVBoxLayout*>(_queue_tab->layout());
    if (small) {
        if (queue_panel->parentWidget() != _queue_tab) {
            summary->release_queue_panel(queue_panel);
            queueLay->insertWidget(0, queue_panel);
        }
    } else {
        tabs->setCurrentIndex(0);
        if (queue_panel->parentWidget() == _queue_tab) {
            queueLay->removeWidget(queue_panel);
            summary->restore_queue_panel(queue_panel);
        }
    }
    summary->apply_layout(narrow, small, height());
}

void ControlScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    plan_card->schedule_table->ensurePolished();
    if (profile) plan_card->render_schedule(plan());
    summary->relayout_result_form();
}

void ControlScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    summary->relayout_result_form();
    QTimer::singleShot(0, this, [this] { summary->relayout_result_form(); });
    apply_layout_mode();
}

} // namespace kt
