#include "ui/dashboard/control_screen.h"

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
#include "ui/kit/control_values.h"
#include "ui/kit/drag_spin.h"
#include "ui/graph/roast_graph.h"
#include "ui/dashboard/queue_panel.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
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

const QString DASH = QString::fromUtf16(NO_VALUE);
const Logger screen_log{"kt.ui.control"};
constexpr int LEFT_WIDTH = 490;
constexpr int CONTENT_WIDTH = 470;
constexpr int SMALL_HEIGHT = 980;
// Below this page width the summary column folds its wide rows (a 1024 px screen leaves it about 460 px).
constexpr int NARROW_WIDTH = 1280;
// Slider ticks settle into one selection change after this pause (or on release).
constexpr int SELECTION_SETTLE_MS = 400;

bool english() { return language() == QLatin1String("en"); }

QString screen_fmt(const char* tmpl, const FmtArgs& args) { return format_named(QString::fromUtf8(tmpl), args); }

QString g_text(double v) { return qs(py_g(v, 6)); }

QLabel* faint(const QString& text, bool wrap = true) { return label(text, QStringLiteral("faint"), wrap); }

QHBoxLayout* section(Card* card, const QString& title, QLabel* value = nullptr)
{
    auto* row = new QHBoxLayout();
    row->addWidget(label(title, QStringLiteral("soft")));
    row->addStretch(1);
    if (value) row->addWidget(value);
    card->body->addLayout(row);
    return row;
}

QLabel* tag_label(const QString& text = {})
{
    auto* l = new QLabel(text);
    l->setObjectName(QStringLiteral("tag"));
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Return in a result input asks for a save even when nothing changed.
class ReturnFilter : public QObject {
public:
    ReturnFilter(QObject* parent, std::function<void()> on_return) : QObject(parent), _onReturn(std::move(on_return)) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                _onReturn();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> _onReturn;
};

// A layout holder inside a card: the card's surface shows through it.
QWidget* transparent_box()
{
    auto* w = new QWidget();
    w->setObjectName(QStringLiteral("cardBox"));
    w->setStyleSheet(QStringLiteral("QWidget#cardBox { background: transparent; }"));
    return w;
}

bool close_to(double a, double b) { return std::fabs(a - b) <= 1e-9; }

} // namespace

// ---------------------------------------------------------------- KpiCard

KpiCard::KpiCard(const QString& caption_text, QWidget* parent) : QFrame(parent), _caption(caption_text)
{
    setObjectName(QStringLiteral("card"));
    setAttribute(Qt::WA_StyledBackground, true);
    theme::bind_style(this, [] {
        return "QFrame#card { background: " + theme::color("SURFACE").text() + "; border: 1px solid "
               + theme::color("LINE").text() + "; border-radius: 10px; } QFrame#card QLabel { background: transparent; }";
    });
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(14, 10, 14, 10);
    lay->setSpacing(2);
    const bool below = caption_text == QStringLiteral("로스팅 진단") || caption_text == QStringLiteral("Agtron / 배전도");
    value = new QLabel(DASH, this);
    value->setTextFormat(Qt::PlainText);
    if (caption_text == QStringLiteral("Agtron / 배전도")) value->setWordWrap(true);
    extra = new QLabel(this);
    extra->setTextFormat(Qt::PlainText);
    extra->setWordWrap(below);
    theme::bind_style(extra, [] { return mono(12, theme::color("INK_SOFT"), 500); });
    extra->hide();
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(value);
    if (!below) row->addWidget(extra, 0, Qt::AlignBottom);
    row->addStretch(1);
    lay->addLayout(row);
    if (below) lay->addWidget(extra);
    caption = faint(caption_text, false);
    lay->addWidget(caption);
    set(DASH);
}

int KpiCard::value_size() const { return _caption == QStringLiteral("Agtron / 배전도") ? 18 : 22; }

void KpiCard::set(const QString& v, const QString& x, const theme::TokenColor& colour,
                  const std::optional<QString>& new_caption, const QString& tooltip)
{
    value->setText(v);
    const theme::TokenColor c = colour.snapshot().isEmpty() ? theme::color("EMBER") : colour;
    const int size = value_size();
    theme::bind_style(value, [c, size] { return mono(size, c); });
    extra->setText(x);
    extra->setVisible(!x.isEmpty());
    if (new_caption) caption->setText(_(*new_caption));
    const QString tip = tooltip.isEmpty() ? QString() : plain_tooltip(tooltip);
    for (QWidget* w : std::initializer_list<QWidget*>{this, value, extra, caption}) w->setToolTip(tip);
}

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
                             QWidget* parent, std::shared_ptr<ProfileLibrary> lib, std::shared_ptr<PresetStore> presets,
                             double speed)
    : QWidget(parent), profiles(std::move(list)), simulator_speed(speed), recent_dir(std::move(recent)),
      library(std::move(lib)), preset_store(std::move(presets))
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
    connect(this, &ControlScreen::selectionChanged, this, &ControlScreen::_invalidate_cloud_requests);
    connect(theme::changes(), &theme::ThemeChanges::changed, this, [this] {
        if (profile) render_schedule(plan());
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
    _set_result_inputs(nullptr);
    update_empty_state();
    _refresh_presets();   // the stored presets of the first roaster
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
    contentLay->addWidget(build_plan_card());
    contentLay->addWidget(build_reference_card());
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
    summaryScroll->setWidget(build_summary_column());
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
    build_preset_widgets(card);
    card->body->addWidget(faint(QStringLiteral(
        "로스터기·배전도 목표·투입량을 고르면 그 기기에 맞는 화력·배기·드럼 속도가 자동으로 맞춰집니다. "
        "로스팅 중 직접 조작하면 수동으로 바뀌고 이벤트로 남습니다.")));
    build_coffee_widgets(card);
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
        _held_cloud_load.reset();
        _invalidate_cloud_requests();
    });
    connect(load_slider, &QSlider::sliderReleased, this, [this] {
        if (_held_cloud_load) {
            const double grams = *_held_cloud_load;
            _held_cloud_load.reset();
            set_load_in_step(grams);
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

Card* ControlScreen::build_plan_card()
{
    plan_card = new Card(QStringLiteral("자동 설정"), QStringLiteral("AUTO"));
    auto* row = new QHBoxLayout();
    edit_schedule_btn = new QPushButton(_("단계표 편집…"));
    edit_schedule_btn->setObjectName(QStringLiteral("editSchedule"));
    connect(edit_schedule_btn, &QPushButton::clicked, this, &ControlScreen::_edit_schedule);
    clear_adjust_btn = new QPushButton(_("자동값으로"));
    connect(clear_adjust_btn, &QPushButton::clicked, this, &ControlScreen::_clear_adjust);
    row->addWidget(edit_schedule_btn);
    row->addWidget(clear_adjust_btn);
    row->addStretch(1);
    adjust_count_tag = tag_label();
    row->addWidget(adjust_count_tag);
    plan_card->body->addLayout(row);
    adjust_error = faint({});
    adjust_error->setObjectName(QStringLiteral("adjustError"));
    theme::bind_style(adjust_error, [] { return "color: " + theme::color("ERR_TEXT").text() + "; font-size: 12px;"; });
    adjust_error->hide();
    plan_card->body->addWidget(adjust_error);
    adjust_notice = faint({});
    adjust_notice->hide();
    plan_card->body->addWidget(adjust_notice);
    adjust_notice_timer = new QTimer(this);
    adjust_notice_timer->setSingleShot(true);
    adjust_notice_timer->setInterval(3500);
    connect(adjust_notice_timer, &QTimer::timeout, this, &ControlScreen::_clear_adjustment_notice);

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    const std::pair<const char*, const char*> cells[] = {{"charge", "투입 온도"}, {"drop", "배출 목표"},
                                                         {"dtr", "DTR 목표"},    {"maillard", "마이야르 기준"},
                                                         {"fc", "1차팝 예상"},   {"total", "총 시간 예상"}};
    int i = 0;
    for (const auto& [key, caption] : cells) {
        auto* box = new QVBoxLayout();
        box->setSpacing(2);
        auto* value = new QLabel(DASH);
        value->setTextFormat(Qt::PlainText);
        theme::bind_style(value, [] { return mono(20, theme::color("EMBER")); });
        plan_values[QString::fromLatin1(key)] = value;
        box->addWidget(value);
        QLabel* cap = faint(QString::fromUtf8(caption), true);   // three to a row in a fixed column: English wraps
        box->addWidget(cap);
        if (QLatin1String(key) == QLatin1String("fc")) fc_caption = cap;
        if (QLatin1String(key) == QLatin1String("charge")) {
            charge_hint = faint(QStringLiteral("시작할 때 로스터기 PH01로 보냅니다"));
            charge_hint->hide();
            box->addWidget(charge_hint);
        }
        box->addStretch(1);
        grid->addLayout(box, i / 3, i % 3);
        ++i;
    }
    plan_card->body->addLayout(grid);

    schedule_table = new QTableWidget(0, 5);
    schedule_table->setObjectName(QStringLiteral("scheduleTable"));
    const QStringList headers = english()
        ? QStringList{"Step", "Condition", "Heat %", "Air %", "Drum %"}
        : QStringList{QStringLiteral("단계"), QStringLiteral("조건"), QStringLiteral("화력 %"), QStringLiteral("배기 %"),
                      QStringLiteral("드럼 속도 %")};
    schedule_table->setHorizontalHeaderLabels(headers);
    schedule_table->verticalHeader()->hide();
    schedule_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    schedule_table->setSelectionMode(QAbstractItemView::NoSelection);
    schedule_table->setFocusPolicy(Qt::NoFocus);
    schedule_table->horizontalHeader()->setStretchLastSection(true);
    // Each column at least as wide as its title needs (translations differ); the condition column gives way.
    int widths[] = {52, 142, 58, 58, 82};
    for (int c = 0; c < 5; ++c) {
        const int need = schedule_table->horizontalHeader()->sectionSizeHint(c);
        if (c != 1 && need > widths[c]) {
            widths[1] -= need - widths[c];
            widths[c] = need;
        }
    }
    for (int c = 0; c < 5; ++c) schedule_table->setColumnWidth(c, widths[c]);
    schedule_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    schedule_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    schedule_table->setFixedHeight(169);
    plan_card->body->addWidget(schedule_table);
    plan_note = faint(QStringLiteral(
        "조건이 여러 개 지나면 표에서 아래 단계 값이 적용됩니다 · 직접 조작한 제어는 수동으로 남습니다"));
    plan_note->setObjectName(QStringLiteral("planNote"));
    plan_card->body->addWidget(plan_note);
    return plan_card;
}

QWidget* ControlScreen::build_summary_column()
{
    auto* column = new QWidget();
    _summary_column = new QVBoxLayout(column);
    _summary_column->setContentsMargins(0, 0, 0, 0);
    _summary_column->setSpacing(12);

    auto* status = new Card();
    auto* head = new QHBoxLayout();
    auto* title = new QLabel(_("완료 배치 없음"));
    title->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 700;"));
    // A long English title ("Finished · Simulator · No green coffee") wraps: kept on one line it made the column
    // wider than its viewport at 1024 px, and the cards' right edges were cut.
    title->setWordWrap(true);
    head->addWidget(title, 1);
    auto* levelText = new QLabel();
    theme::bind_style(levelText, [] { return mono(13, theme::color("INK_SOFT")); });
    head->addWidget(levelText, 0, Qt::AlignTop);
    status->body->addLayout(head);
    status_title = title;
    status_level = levelText;
    auto* statusButtons = new QHBoxLayout();
    _status_buttons = statusButtons;
    statusButtons->addStretch(1);
    save_preset_btn = new QPushButton(_("이 배치로 프리셋 저장…"));
    save_preset_btn->setObjectName(QStringLiteral("saveLogPreset"));
    save_preset_btn->setEnabled(false);
    connect(save_preset_btn, &QPushButton::clicked, this, &ControlScreen::_save_log_as_preset_dialog);
    statusButtons->addWidget(save_preset_btn);
    pin_reference_btn = new QPushButton(_("이 배치를 생두 기준으로 지정"));
    pin_reference_btn->setObjectName(QStringLiteral("pinReference"));
    pin_reference_btn->setEnabled(false);
    pin_reference_btn->setToolTip(_("클라우드 연결이 필요합니다."));
    connect(pin_reference_btn, &QPushButton::clicked, this, &ControlScreen::_pin_reference_clicked);
    statusButtons->addWidget(pin_reference_btn);
    status->body->addLayout(statusButtons);
    notice_label = label({}, QStringLiteral("soft"), true);
    theme::bind_style(notice_label, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    notice_label->hide();
    status->body->addWidget(notice_label);
    _summary_column->addWidget(status);
    _summary_cards.push_back(status);

    queue_panel = new QueuePanel();
    connect(queue_panel, &QueuePanel::quantityChanged, this, &ControlScreen::_queue_quantity_changed);
    connect(queue_panel, &QueuePanel::startQueue, this, &ControlScreen::_start_queue);
    connect(queue_panel, &QueuePanel::pauseToggled, this, &ControlScreen::queuePauseToggled);
    connect(queue_panel, &QueuePanel::stopAfterCurrent, this, &ControlScreen::queueStopAfterCurrent);
    connect(queue_panel, &QueuePanel::stopQueue, this, &ControlScreen::queueStopRequested);
    connect(queue_panel, &QueuePanel::advanceNow, this, &ControlScreen::queueAdvanceRequested);
    _summary_column->addWidget(queue_panel);
    _summary_cards.push_back(queue_panel);

    auto* grid = new QGridLayout();
    grid->setSpacing(10);
    _kpi_grid = grid;
    const char* captions[] = {"총 시간 · 배출", "TP 시간 / 온도", "1차 크랙 시작", "디벨롭 절대 초 / DTR",
                              "배출 온도",      "중량 손실",      "Agtron / 배전도", "로스팅 진단"};
    for (int i = 0; i < 8; ++i) kpis.push_back(new KpiCard(QString::fromUtf8(captions[i])));
    layout_kpis(4);
    _summary_column->addLayout(grid);

    _summary_column->addWidget(build_graph_card(), 1);

    auto* phase = new Card(QStringLiteral("로스팅 구간"), QStringLiteral("PHASE TIMELINE · DTR = 1C START → DROP"));
    auto* phases = new QHBoxLayout();
    phases->setSpacing(10);
    const std::pair<const char*, const char*> boxes[] = {{"건조 · 마이야르까지", "PHASE_DRY"},
                                                         {"갈변 · 1C까지", "PHASE_BROWNING"},
                                                         {"디벨롭먼트", "PHASE_DEVELOP"}};
    for (const auto& [caption, token] : boxes) {
        auto* box = new QFrame();
        box->setObjectName(QStringLiteral("phaseBox"));
        const QString tok = QString::fromLatin1(token);
        theme::bind_style(box, [tok] {
            return "QFrame#phaseBox { background: " + theme::rgba(theme::tint(tok).color, 0.18)
                   + "; border-radius: 8px; } QFrame#phaseBox QLabel { background: transparent; }";
        });
        auto* lay = new QVBoxLayout(box);
        lay->setContentsMargins(12, 8, 12, 8);
        auto* v = new QLabel(DASH);
        theme::bind_style(v, [] { return mono(18); });
        lay->addWidget(v);
        phase_values.push_back(v);
        auto* c = new QLabel(_(QString::fromUtf8(caption)));
        theme::bind_style(c, [] { return "font-size: 12px; color: " + theme::color("INK_SOFT").text() + ";"; });
        lay->addWidget(c);
        phases->addWidget(box, 1);
    }
    phase->body->addLayout(phases);
    _summary_column->addWidget(phase);
    _summary_cards.push_back(phase);

    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(12);
    _bottom_row = bottom;
    auto* sentence = new Card(QStringLiteral("기계 독립 기록"), QStringLiteral("WHAT TO WRITE DOWN"));
    auto* text = label(QStringLiteral("배치를 마치면 여기에 기록 문장이 생깁니다."), QStringLiteral("soft"), true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sentence->body->addWidget(text);
    sentence_label = text;
    auto* buttons = new QHBoxLayout();
    copy_sentence_btn = new QPushButton(_("기록 문장 복사"));
    copy_sentence_btn->setObjectName(QStringLiteral("copySentence"));
    csv_btn = new QPushButton(_("CSV 내려받기"));
    csv_btn->setObjectName(QStringLiteral("saveCsv"));
    copy_sentence_btn->setEnabled(false);
    csv_btn->setEnabled(false);
    connect(copy_sentence_btn, &QPushButton::clicked, this, &ControlScreen::_copy_sentence);
    connect(csv_btn, &QPushButton::clicked, this, &ControlScreen::_save_csv);
    buttons->addWidget(copy_sentence_btn);
    buttons->addWidget(csv_btn);
    buttons->addStretch(1);
    sentence->body->addLayout(buttons);
    auto* events = new Card(QStringLiteral("이벤트 기록"), QString());
    event_list = new QVBoxLayout();
    event_list->setSpacing(0);
    events->body->addLayout(event_list);
    bottom->addWidget(sentence, 3);
    bottom->addWidget(events, 2);
    _summary_column->addLayout(bottom);
    _summary_cards.push_back(sentence);
    _summary_cards.push_back(events);
    return column;
}

Card* ControlScreen::build_graph_card()
{
    _graph_card = new Card(QStringLiteral("열 프로파일"), QStringLiteral("DRUM / ET / BT / RoR / HEAT"));
    _summary_cards.push_back(_graph_card);
    auto spin = [this](const QString& name, int decimals, double maximum, const QString& suffix, bool dash_at_zero) {
        auto* s = new QDoubleSpinBox();
        s->setObjectName(name);
        s->setDecimals(decimals);
        s->setRange(0.0, maximum);
        s->setSingleStep(1.0);
        s->setSuffix(suffix);
        if (dash_at_zero) s->setSpecialValueText(DASH);
        s->setMinimumWidth(0);
        s->setFixedHeight(32);
        s->setStyleSheet(QStringLiteral("min-height: 30px; max-height: 30px; padding: 0 6px;"));
        _spin_filter->install(s);
        // Keys reach the inner line edit when it has the focus, the box itself otherwise.
        auto* on_return = new ReturnFilter(s, [this] { Q_EMIT resultSaveRequested(); });
        s->installEventFilter(on_return);
        if (auto* edit = s->findChild<QLineEdit*>()) edit->installEventFilter(on_return);
        connect(s, &QDoubleSpinBox::valueChanged, this, [this] { refresh_result_state(); });
        return s;
    };
    result_weight_in = spin(QStringLiteral("resultWeightIn"), 0, MAX_WEIGHT_G, QStringLiteral(" g"), false);
    result_weight_out = spin(QStringLiteral("resultWeightOut"), 1, MAX_WEIGHT_G, QStringLiteral(" g"), true);
    result_agtron = spin(QStringLiteral("resultAgtron"), 0, 150.0, {}, true);
    result_agtron_ground = spin(QStringLiteral("resultAgtronGround"), 0, 150.0, {}, true);
    result_loss = new QLabel(DASH);
    result_loss->setObjectName(QStringLiteral("resultLoss"));
    result_loss->setFixedHeight(32);
    result_save_btn = new QPushButton(_("저장"));
    result_save_btn->setObjectName(QStringLiteral("resultSave"));
    result_save_btn->setFixedHeight(32);
    connect(result_save_btn, &QPushButton::clicked, this, &ControlScreen::resultSaveRequested);

    const std::pair<QString, QWidget*> fields[] = {
        {QStringLiteral("투입 (g)"), result_weight_in}, {QStringLiteral("배출 (g)"), result_weight_out},
        {QStringLiteral("손실"), result_loss},          {QStringLiteral("Agtron 홀빈"), result_agtron},
        {QStringLiteral("Agtron 분쇄"), result_agtron_ground}, {QString(), result_save_btn}};
    for (const auto& [heading, widget] : fields) {
        auto* box = transparent_box();
        auto* lay = new QVBoxLayout(box);
        lay->setContentsMargins(0, 0, 0, 0);
        lay->setSpacing(1);
        QLabel* h = faint(heading, false);
        h->setFixedHeight(16);
        lay->addWidget(h);
        lay->addWidget(widget);
        _result_fields.push_back(box);
    }
    _result_grid = new QGridLayout();
    _result_grid->setSpacing(4);
    _graph_card->body->addLayout(_result_grid);
    layout_result_inputs();

    auto* statusRow = new QHBoxLayout();
    result_status = faint(QStringLiteral("완료 배치 없음"), false);
    result_status->setObjectName(QStringLiteral("resultStatus"));
    statusRow->addWidget(result_status);
    statusRow->addStretch(1);
    pending_result_btn = new QPushButton(_("새 결과 보기"));
    pending_result_btn->setMinimumHeight(32);
    pending_result_btn->hide();
    connect(pending_result_btn, &QPushButton::clicked, this, &ControlScreen::pendingResultRequested);
    statusRow->addWidget(pending_result_btn);
    _graph_card->body->addLayout(statusRow);

    graph = new RoastGraph();
    connect(graph, &RoastGraph::hovered, this, &ControlScreen::_hover);
    graph->setMinimumHeight(360);
    _graph_card->body->addWidget(graph, 1);

    auto* strip = new QHBoxLayout();
    strip->setSpacing(18);
    _hover_strip = strip;
    const std::pair<const char*, const char*> keys[] = {{"TIME", "INK"}, {"BT", "EMBER"}, {"ET", "BLUE"},
                                                        {"AUX_TEMP", "AUX"}, {"DRUM", "DRUM_TEMP"}, {"ROR", "GREEN"},
                                                        {"HEAT", "AMBER"}};
    for (const auto& [key, token] : keys) {
        auto* box = transparent_box();
        auto* lay = new QVBoxLayout(box);
        lay->setContentsMargins(0, 0, 0, 0);
        lay->setSpacing(0);
        auto* cap = new QLabel(QString::fromLatin1(key));
        theme::bind_style(cap, [] { return mono(10, theme::color("INK_FAINT"), 500); });
        auto* val = new QLabel(DASH);
        const QString tok = QString::fromLatin1(token);
        theme::bind_style(val, [tok] { return mono(18, theme::color(tok)); });
        lay->addWidget(cap);
        lay->addWidget(val);
        strip->addWidget(box);
        hover_values[QString::fromLatin1(key)] = val;
        if (QLatin1String(key) == QLatin1String("AUX_TEMP")) {
            _aux_readout = box;
            _aux_caption = cap;
            _aux_value = val;
            box->hide();
        }
    }
    strip->addStretch(1);
    auto* hint = faint(QStringLiteral("그래프 위를 문지르면 그 시점 값을 읽습니다"), false);
    _graph_hint = hint;
    strip->addWidget(hint);
    _graph_card->body->addLayout(strip);
    return _graph_card;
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
        current_preset.reset();
        preset_dirty = false;
        _clear_preset_banner();
        _refresh_presets();
    }
    adjust = drop_unsupported_controls(adjust, *profile);
    _fill_schedule();
    if (changed && _dashboard_ids) fill_roasters();
    for (auto& [bid, button] : roaster_buttons) button->setChecked(bid == id);
    roaster_tag->setText(method_label_en(profile->method()));
    set_remote_permission(false);
    load_max_label->setText(screen_fmt("{g:,.0f} g", {{"g", profile->data().max_load_g}}));
    if (changed || capacity_changed) {
        set_load_pct(old_pct);
    } else {
        _refresh_queue_limits();
        refresh_plan();
    }
    if (!last_log) {
        if (profile->measurement("AUX_TEMP")) set_graph_aux_label(_(profile->measurement_label("AUX_TEMP")));
        else set_graph_aux_label(std::nullopt);
    }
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
    _mark_preset_dirty();
    const RoastPlan p = refresh_plan();
    _show_adjustment_notice(p);
    emit_selection();
}

void ControlScreen::set_load_pct(double pct)
{
    if (!profile) return;
    double whole = round_half_even(pct, 0);
    whole = std::clamp(whole, 20.0, 100.0);
    _load_g = profile->data().max_load_g * whole / 100.0;
    _mark_preset_dirty();
    sync_slider();
    const int n = queue_panel->quantity().second;
    queue_panel->set_quantity(round_half_even(_load_g * n / 1000.0, 2), n);
    _refresh_queue_limits();
    const RoastPlan p = refresh_plan();
    _show_adjustment_notice(p);
    emit_selection();
}

void ControlScreen::set_load_g(double grams)
{
    if (!profile) return;
    _load_g = grams;
    _mark_preset_dirty();
    sync_slider();
    const RoastPlan p = refresh_plan();
    _show_adjustment_notice(p);
    emit_selection();
}

void ControlScreen::sync_slider()
{
    const QSignalBlocker block(load_slider);
    load_slider->setValue(int(std::clamp(round_half_even(load_pct(), 0), 20.0, 100.0)));
}

void ControlScreen::_queue_quantity_changed(double total_kg, int batches)
{
    set_load_g(total_kg * 1000.0 / std::max(1, batches));
}

void ControlScreen::_refresh_queue_limits()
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
        for (auto& [k, v] : plan_values) v->setText(DASH);
        schedule_table->setRowCount(0);
        load_value->clear();
        level_tag->clear();
        load_warning->hide();
        adjust_error->hide();
        return RoastPlan{};
    }
    adjust = drop_unsupported_controls(adjust, *profile);
    const RoastPlan p = plan();

    levels->select(qs(to_string(level)));
    level_tag->setText(QString::fromUtf8(level_spec(level).en) + QStringLiteral(" · DTR ")
                       + qs(py_fixed(p.level.dtr, 0)) + '%');
    load_value->setText(screen_fmt("{pct:.0f}% · {g:,.0f} g", {{"pct", load_pct()}, {"g", load_g()}}));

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

    QString name = profile->name();
    if (english()) {
        if (profile->id() == "simulator") {
            name = QStringLiteral("Simulator");
        } else {
            const auto entry = catalog_entry(profile->data().catalog_id_text().value_or(profile->id()));
            if (entry) {
                const auto& d = entry->data();
                const QString brand = d.contains("brand") && d["brand"].is_string() ? qs(d["brand"].get<std::string>()) : QString();
                const QString model = d.contains("model") && d["model"].is_string() ? qs(d["model"].get<std::string>()) : QString();
                name = brand + ' ' + model;
            }
        }
    }
    plan_card->set_tag(QStringLiteral("AUTO · ") + name);
    const bool ceroffee = profile->connection().driver == "ceroffee";
    charge_hint->setText(ceroffee_program == QLatin1String("CS") ? _("시작할 때 로스터기 PH01로 보냅니다")
                                                                 : _("로스터기 PH01과 같게 맞추세요"));
    charge_hint->setVisible(ceroffee);
    plan_values["charge"]->setText(qs(py_fixed(p.charge_temp, 0)) + QStringLiteral("°C"));
    plan_values["drop"]->setText(qs(py_fixed(p.drop_bt, 0)) + QStringLiteral("°C"));
    plan_values["dtr"]->setText(qs(py_fixed(p.level.dtr, 1)) + '%');
    plan_values["maillard"]->setText(screen_fmt("BT {temperature:.0f}°C", {{"temperature", p.maillard_bt}}));
    plan_values["fc"]->setText(screen_fmt("BT {temperature:.0f}°C", {{"temperature", p.fc_bt}}));
    fc_caption->setText(_("1차팝 예상 · 약 {time}", {{"time", fmt_time(p.fc_s)}}));
    plan_values["total"]->setText(fmt_time(p.total_s));
    queue_panel->set_plan_total(p.total_s);

    render_schedule(p);

    const int count = p.adjustment_count();
    adjust_count_tag->setText(count > 0 ? _("조정 {count}개", {{"count", count}}) : _("자동"));

    if (!errors.isEmpty()) {
        adjust_error->setText(errors.join('\n'));
        adjust_error->show();
    } else {
        const ControlSchedule& table = adjust.schedule ? *adjust.schedule : p.schedule;
        const QStringList warnings = schedule_warnings(table, _expected_event_bt(&table));
        if (warnings.isEmpty()) {
            adjust_error->clear();
            adjust_error->hide();
        } else {
            adjust_error->setText(_("경고 · ") + warnings.join(' '));
            adjust_error->show();
        }
    }

    edit_schedule_btn->setEnabled(!active);
    refresh_preset_buttons();
    clear_adjust_btn->setVisible(count > 0);
    clear_adjust_btn->setEnabled(count > 0 && !active);
    if (adjust_notice->text().isEmpty()) adjust_notice->hide();

    QStringList note{_("조건이 여러 개 지나면 표에서 아래 단계 값이 적용됩니다 · 직접 조작한 제어는 수동으로 남습니다")};
    for (const auto& n : p.notes) note << _(n);
    if (current_preset && current_preset->fields().load_g && profile->data().max_load_g > 0) {
        const double preset_g = *current_preset->fields().load_g;
        if (std::fabs(load_pct() - preset_g / profile->data().max_load_g * 100.0) > 10.0)
            note << _("프리셋은 {weight:g} g 기준입니다 · 단계 값을 확인하세요", {{"weight", preset_g}});
    }
    plan_note->setText(note.join(' '));

    _blocked = blocked;
    start_btn->setEnabled(!blocked && !active);
    return p;
}

std::map<StepTrigger, double> ControlScreen::_expected_event_bt(const ControlSchedule* table) const
{
    std::map<StepTrigger, double> out;
    if (!profile) return out;
    bool need_dry = !table, need_fc = !table;
    if (table) {
        const auto& steps = table->steps();
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            if (steps[i + 1].trigger() != StepTrigger::BT) continue;
            if (steps[i].trigger() == StepTrigger::DRY_END) need_dry = true;
            if (steps[i].trigger() == StepTrigger::FC_START) need_fc = true;
        }
    }
    if (need_dry) {
        if (adjust.maillard_bt) {
            out[StepTrigger::DRY_END] = *adjust.maillard_bt;
        } else {
            out[StepTrigger::DRY_END] = profile->maillard_threshold(plan().charge_temp);
        }
    }
    if (need_fc) out[StepTrigger::FC_START] = expected_fc_bt(*profile, &adjust, reference ? &*reference : nullptr).first;
    return out;
}

void ControlScreen::render_schedule(const RoastPlan& p)
{
    if (!profile) return;
    const QSignalBlocker block(schedule_table);
    const Control controls[] = {Control::HEAT, Control::AIR, Control::DRUM};
    for (int i = 0; i < 3; ++i)
        schedule_table->setColumnHidden(2 + i, profile->capability(controls[i]) == Capability::UNAVAILABLE);

    const ControlSchedule& source = adjust.schedule ? *adjust.schedule : p.auto_schedule;
    using Cond = std::pair<StepTrigger, std::optional<std::int64_t>>;
    auto cond = [](const ControlStep& s) { return Cond{s.trigger(), s.bt_c()}; };
    const auto& autos = p.auto_schedule.steps();
    auto find_auto = [&](const Cond& c) -> const ControlStep* {
        for (const auto& s : autos)
            if (cond(s) == c) return &s;
        return nullptr;
    };
    std::vector<Cond> common_auto, common_source;
    for (const auto& s : autos) {
        for (const auto& t : source.steps())
            if (cond(t) == cond(s)) { common_auto.push_back(cond(s)); break; }
    }
    for (const auto& t : source.steps())
        if (find_auto(cond(t))) common_source.push_back(cond(t));
    std::set<Cond> reordered;
    if (common_auto != common_source)
        for (std::size_t i = 0; i < common_source.size(); ++i)
            if (common_auto[i] != common_source[i]) reordered.insert(common_source[i]);

    const QColor amber = theme::qcolor(theme::color("AMBER"));
    const auto& rows = source.steps();
    schedule_table->setRowCount(int(rows.size()));
    const QFontMetrics fm(schedule_table->font());
    auto wrapped = [&](const QString& text, int width) {
        return fm.boundingRect(QRect(0, 0, std::max(1, width), 10000), Qt::TextWordWrap, text).height();
    };
    for (int r = 0; r < int(rows.size()); ++r) {
        const ControlStep& row = rows[r];
        const ControlStep* base = find_auto(cond(row));
        const bool added = !base;
        std::set<Control> changed_cells;
        bool pause_changed = false;
        if (base) {
            for (Control c : controls)
                if (row.cell(c) != base->cell(c)) changed_cells.insert(c);
            pause_changed = row.pause_s() != base->pause_s();
        }
        const bool is_reordered = reordered.count(cond(row)) > 0;
        const bool changed = added || !changed_cells.empty() || pause_changed || is_reordered;

        auto* step = new QTableWidgetItem(qs(std::to_string(r + 1)) + (changed ? QStringLiteral(" ●") : QString()));
        step->setTextAlignment(Qt::AlignCenter);
        if (changed) {
            step->setForeground(amber);
            step->setToolTip(is_reordered ? _("표 순서를 조정한 단계") : _("자동값과 다른 단계"));
        }
        schedule_table->setItem(r, 0, step);

        QString condition;
        switch (row.trigger()) {
        case StepTrigger::BT: condition = QStringLiteral("BT ≥ ") + qs(std::to_string(row.bt_c().value_or(0))) + QStringLiteral("°C"); break;
        case StepTrigger::START: condition = _("투입"); break;
        case StepTrigger::DRY_END: condition = _("마이야르 · BT {temperature:.0f}°C", {{"temperature", p.maillard_bt}}); break;
        case StepTrigger::FC_START:
            condition = _("1차팝 시점 · BT {temperature:.0f}°C · 약 {time}", {{"temperature", p.fc_bt}, {"time", fmt_time(p.fc_s)}});
            break;
        }
        auto* condItem = new QTableWidgetItem(condition);
        if (added) {
            condItem->setForeground(amber);
            condItem->setToolTip(_("추가한 단계"));
        }
        schedule_table->setItem(r, 1, condItem);

        QString heat_text;
        for (int i = 0; i < 3; ++i) {
            const Control c = controls[i];
            const auto v = row.cell(c);
            QString text = v ? qs(std::to_string(*v)) : (r == 0 ? _("자동") : _("유지"));
            if (c == Control::HEAT && row.pause_s())
                text = _("0% {seconds}초 → {heat}", {{"seconds", *row.pause_s()}, {"heat", text}});
            const bool cell_changed = changed_cells.count(c) || (c == Control::HEAT && pause_changed) || (added && v);
            if (cell_changed) text += QStringLiteral(" ●");
            auto* item = new QTableWidgetItem(text);
            item->setTextAlignment(Qt::AlignCenter);
            if (cell_changed) item->setForeground(amber);
            QStringList tip;
            if (v && profile->display_spec(c)) tip << _("Device display · {value}", {{"value", control_value_text(double(*v), profile->display_spec(c))}});
            if (base && changed_cells.count(c)) {
                const auto old = base->cell(c);
                tip << _("Automatic {old} → adjusted {value}",
                         {{"old", old ? qs(std::to_string(*old)) : _("유지")}, {"value", v ? qs(std::to_string(*v)) : _("유지")}});
            } else if (added) {
                tip << _("추가한 단계");
            } else if (!v && r == 0) {
                tip << _("Using the automatically calculated value");
            }
            item->setToolTip(tip.join(QStringLiteral(" · ")));
            schedule_table->setItem(r, 2 + i, item);
            if (c == Control::HEAT) heat_text = text;
        }
        const int h = std::max({27, wrapped(condition, schedule_table->columnWidth(1) - 12) + 8,
                                wrapped(heat_text, schedule_table->columnWidth(2) - 12) + 8});
        schedule_table->setRowHeight(r, h);
    }
    const int visible = std::min<int>(int(rows.size()), std::min(5, std::max(3, int(rows.size()))));
    // 34 px is the header of the default style; a taller styled header must not hide the last row.
    int height = std::max(34, schedule_table->horizontalHeader()->sizeHint().height()) + 2 * schedule_table->frameWidth();
    for (int r = 0; r < visible; ++r) height += schedule_table->rowHeight(r);
    schedule_table->setFixedHeight(height);
}

void ControlScreen::_clear_adjust()
{
    adjust = PlanAdjust{};
    adjust_error->clear();
    _clear_adjustment_notice();
    _mark_preset_dirty();
    refresh_plan();
    emit_selection();
}

void ControlScreen::_show_adjustment_notice(const std::optional<RoastPlan>& given)
{
    if (!profile) return;
    const RoastPlan p = given ? *given : plan();
    const int count = p.adjustment_count();
    if (count <= 0) return;
    adjust_notice->setText(_("조정값 {count}개가 유지됩니다", {{"count", count}}));
    adjust_notice->show();
    adjust_notice_timer->start();
}

void ControlScreen::_clear_adjustment_notice()
{
    adjust_notice_timer->stop();
    adjust_notice->clear();
    adjust_notice->hide();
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
    fill_choice_values(v);
    return v;
}

void ControlScreen::set_stock(std::optional<double> kg)
{
    stock_kg = kg;
    _refresh_queue_limits();
    if (_built) refresh_plan();
}

void ControlScreen::_start_queue()
{
    if (!profile) return;
    const auto [total, n] = queue_panel->quantity();
    const double per_batch = total * 1000.0 / std::max(1, n);
    const std::optional<PlanAdjust> adj = adjust.is_empty() ? std::nullopt : std::optional<PlanAdjust>(adjust);
    const RoastPlan p = make_plan(*profile, level, per_batch, 0.0, adj, reference ? &*reference : nullptr);
    const QStringList errors = validate_adjust(adjust, *profile, &p, &p.auto_schedule);
    if (active || queue_panel->check().blocked || !errors.isEmpty()) {
        if (!errors.isEmpty()) {
            adjust_error->setText(errors.join('\n'));
            adjust_error->show();
        }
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
                                                      add_roaster_btn, revision_card->action, coffee_combo,
                                                      location_combo, schedule_combo, preset_combo})
        w->setEnabled(!active);
    ref_combo->setEnabled(!active && !_reference_locked);
    save_preset_btn->setEnabled(last_log.has_value() && !active);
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

void ControlScreen::set_graph_aux_label(const std::optional<QString>& text)
{
    graph->set_aux_label(text.value_or(QString()));
    _aux_caption->setText(text ? _(*text) : _("보조 온도"));
    _aux_readout->setVisible(text.has_value());
    _aux_value->setText(DASH);
    _graph_card->set_tag(QStringLiteral("DRUM / ET / BT / RoR / HEAT") + (text ? QStringLiteral(" / ") + *text : QString()));
}

void ControlScreen::set_notice(const QString& text)
{
    notice_label->setText(_("알림 · {text}", {{"text", text}}));
    notice_label->setVisible(!text.isEmpty());
}

// ---------------------------------------------------------------- batch result inputs

ControlScreen::ResultValues ControlScreen::_result_values() const
{
    // An input the operator left alone gives back the stored value, not its rounded display.
    ResultValues v;
    v.weight_in = result_weight_in->value();
    v.weight_out = result_weight_out->value();
    if (result_agtron->value() > 0) v.agtron = result_agtron->value();
    if (result_agtron_ground->value() > 0) v.agtron_ground = result_agtron_ground->value();
    if (_result_base && _result_stored) {
        if (close_to(v.weight_in, _result_base->weight_in)) v.weight_in = _result_stored->weight_in;
        if (close_to(v.weight_out, _result_base->weight_out)) v.weight_out = _result_stored->weight_out;
        auto keep = [](std::optional<double>& now, const std::optional<double>& base, const std::optional<double>& stored) {
            if (now.has_value() == base.has_value() && (!now || close_to(*now, *base))) now = stored;
        };
        keep(v.agtron, _result_base->agtron, _result_stored->agtron);
        keep(v.agtron_ground, _result_base->agtron_ground, _result_stored->agtron_ground);
    }
    return v;
}

bool ControlScreen::result_is_dirty() const
{
    if (!last_log || !_result_stored) return false;
    const ResultValues now = _result_values();
    auto differs = [](const std::optional<double>& a, const std::optional<double>& b) {
        if (a.has_value() != b.has_value()) return true;
        return a && std::fabs(*a - *b) > 0.001;
    };
    return differs(now.weight_in, _result_stored->weight_in) || differs(now.weight_out, _result_stored->weight_out)
           || differs(now.agtron, _result_stored->agtron) || differs(now.agtron_ground, _result_stored->agtron_ground);
}

void ControlScreen::_set_result_inputs(const RoastLog* log)
{
    QDoubleSpinBox* spins[] = {result_weight_in, result_weight_out, result_agtron, result_agtron_ground};
    for (auto* s : spins) s->blockSignals(true);
    if (log) {
        last_log = *log;
        ResultValues stored{log->weight_in_g, log->weight_out_g, log->agtron, log->agtron_ground};
        _result_stored = stored;
        result_weight_in->setValue(log->weight_in_g);
        result_weight_out->setValue(log->weight_out_g);
        result_agtron->setValue(log->agtron.value_or(0.0));
        result_agtron_ground->setValue(log->agtron_ground.value_or(0.0));
        // The base is what the inputs show, so an untouched log never counts as changed.
        ResultValues base;
        base.weight_in = result_weight_in->value();
        base.weight_out = result_weight_out->value();
        if (result_agtron->value() > 0) base.agtron = result_agtron->value();
        if (result_agtron_ground->value() > 0) base.agtron_ground = result_agtron_ground->value();
        _result_base = base;
    } else {
        last_log.reset();
        _result_stored.reset();
        _result_base.reset();
        for (auto* s : spins) s->setValue(0.0);
    }
    for (auto* s : spins) {
        s->setEnabled(log != nullptr);
        s->blockSignals(false);
    }
    refresh_result_state();
}

void ControlScreen::refresh_result_state()
{
    const double in = result_weight_in->value();
    const double out = result_weight_out->value();
    if (out > in) {
        result_loss->setText(_("오류 · 배출 > 투입"));
        theme::bind_style(result_loss, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    } else {
        result_loss->setText(in > 0 && out > 0 ? qs(py_fixed((in - out) / in * 100.0, 1)) + '%' : DASH);
        theme::bind_style(result_loss, [] { return QString(); });
    }
    const bool dirty = result_is_dirty();
    result_status->setText(dirty ? _("저장 안 됨") : (last_log ? _("저장됨") : _("완료 배치 없음")));
    result_save_btn->setEnabled(dirty);
    theme::bind_style(result_save_btn, [dirty] {
        QString s = QStringLiteral("min-height: 30px; max-height: 30px; padding: 0 12px;");
        if (dirty)
            s += " background: " + theme::color("AMBER").text() + "; color: " + theme::color("PRIMARY_TEXT").text()
                 + "; font-weight: 700;";
        return s;
    });
}

void ControlScreen::set_result_error(const QString& message)
{
    result_status->setText(error_message(message, QStringLiteral("Could not save the batch result.")));
    theme::bind_style(result_status, [] { return "color: " + theme::color("AMBER").text() + "; font-size: 12px;"; });
}

void ControlScreen::show_result_saved()
{
    // A newer batch kept back while these inputs were unsaved can now be opened for its own weights.
    result_status->setText(_pending_result_log ? _("저장됨 · 새 배치 결과가 있습니다") : _("저장됨"));
    theme::bind_style(result_status, [] { return "color: " + theme::color("OK").text() + "; font-size: 12px;"; });
    pending_result_btn->setVisible(_pending_result_log.has_value());
}

// ---------------------------------------------------------------- layout

void ControlScreen::layout_result_inputs()
{
    int widest = 0;
    for (QWidget* f : _result_fields) widest = std::max(widest, f->minimumSizeHint().width());
    const int needed = 6 * widest + 20;
    const int width = _graph_card ? _graph_card->contentsRect().width() : 0;
    const int cols = width >= needed ? 6 : 3;
    if (cols == _result_columns) return;
    _result_columns = cols;
    for (QWidget* f : _result_fields) _result_grid->removeWidget(f);
    for (int c = 0; c < 6; ++c) {
        _result_grid->setColumnStretch(c, c < cols ? 1 : 0);
        _result_grid->setColumnMinimumWidth(c, 0);
    }
    for (int i = 0; i < int(_result_fields.size()); ++i) _result_grid->addWidget(_result_fields[i], i / cols, i % cols);
}

void ControlScreen::layout_kpis(int columns)
{
    if (columns == _kpi_columns) return;
    _kpi_columns = columns;
    for (KpiCard* k : kpis) _kpi_grid->removeWidget(k);
    for (int c = 0; c < 4; ++c) _kpi_grid->setColumnStretch(c, c < columns ? 1 : 0);
    for (int i = 0; i < int(kpis.size()); ++i) _kpi_grid->addWidget(kpis[i], i / columns, i % columns);
}

void ControlScreen::apply_layout_mode()
{
    const bool narrow = width() < NARROW_WIDTH;
    layout_kpis(narrow ? 2 : 4);
    const auto fold = narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    _status_buttons->setDirection(fold);
    _bottom_row->setDirection(fold);
    _hover_strip->setSpacing(narrow ? 10 : 18);
    _header_row->setSpacing(narrow ? 8 : 16);
    _header_row->setContentsMargins(narrow ? QMargins(12, 8, 12, 8) : QMargins(20, 8, 20, 8));
    for (QPushButton* b : _header_buttons)
        b->setStyleSheet(narrow ? QStringLiteral("padding: 0 8px;") : QString());
    if (narrow != _narrow_header) {
        _narrow_header = narrow;
        _style_cloud_button();
    }

    const bool small = height() < SMALL_HEIGHT;
    tabs->tabBar()->setVisible(small);
    // A hidden tab bar would still take the Tab key's focus and hold it where nothing shows it.
    tabs->setFocusPolicy(small ? Qt::TabFocus : Qt::NoFocus);
    tabs->tabBar()->setFocusPolicy(small ? Qt::TabFocus : Qt::NoFocus);
    auto* queueLay = static_cast<QVBoxLayout*>(_queue_tab->layout());
    if (small) {
        if (queue_panel->parentWidget() != _queue_tab) {
            _summary_column->removeWidget(queue_panel);
            queueLay->insertWidget(0, queue_panel);
        }
    } else {
        tabs->setCurrentIndex(0);
        if (queue_panel->parentWidget() == _queue_tab) {
            queueLay->removeWidget(queue_panel);
            _summary_column->insertWidget(1, queue_panel);
        }
    }
    _summary_column->setSpacing(small ? 6 : 12);
    const int h = height();
    // Below 800 px the graph keeps its 220: less leaves the temperature panel too low for its chips above BT.
    graph->setMinimumHeight(h < 800 ? 220 : small ? 220 : 360);
    graph->setMaximumHeight(h < 800 ? 220 : small ? 300 : QWIDGETSIZE_MAX);
    _graph_hint->setVisible(!small);
    for (Card* c : _summary_cards) {
        c->body->setContentsMargins(small ? QMargins(12, 5, 12, 5) : QMargins(12, 12, 12, 12));
        c->body->setSpacing(small ? 4 : 8);
    }
    for (KpiCard* k : kpis) k->layout()->setContentsMargins(small ? QMargins(10, 3, 10, 3) : QMargins(10, 10, 10, 10));
}

void ControlScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    schedule_table->ensurePolished();
    if (profile) render_schedule(plan());
    layout_result_inputs();
}

void ControlScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layout_result_inputs();
    QTimer::singleShot(0, this, [this] { layout_result_inputs(); });
    apply_layout_mode();
}

} // namespace kt
