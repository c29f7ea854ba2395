/*
 * Lays out a settings page for roaster profiles and connects it: a list on the left and a
 * scrolling form for the selected profile on the right. Plain edits run validate_form(), edits
 * that touch the connection run connection_changed(), and buttons save, delete, reset or start a
 * read test, whose result comes back from runner to test_finished(). _loading separates the
 * operator's edits from values written by code. The order matters: widgets first, then
 * connections, then the first dashboard choice, and reload() near the end, so that it meets a
 * finished page.
 */
#include "ui/setup/device_settings.h"
#include "ui/setup/device_settings_impl.h"

#include "catalog/dashboard_policy.h"
#include "cloud/cloud_service.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "devices/ceroffee/ceroffee_journal.h"
#include "engine/plan_model.h"
#include "roasters/profile_file.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/kit/catalog_labels.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"
#include "ui/setup/connection_guide.h"
#include "ui/setup/manual_units.h"
#include "ui/setup/roast_settings.h"
#include "ui/setup/site_settings_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace kt {

namespace {

// The box has no parent yet; it gets one from the layout it is added to. A new box holds 0 moved
// into the range, so one ranged 80 to 300 starts at 80. Decimals and step must fit together: with
// 0 decimals a step of 0.1 would round back to the same value.
QDoubleSpinBox* number_box(double low, double high, int decimals, const QString& suffix, double step = 1.0)
{
    auto* box = new QDoubleSpinBox();
    box->setRange(low, high);
    box->setDecimals(decimals);
    box->setSingleStep(step);
    box->setSuffix(suffix);
    return box;
}

} // namespace

using device_settings_impl::error_text_of;

// ---- construction ----

DeviceSettingsScreen::DeviceSettingsScreen(ProfileStore& store_, QWidget* parent, Options options)
    : QWidget(parent), store(store_), cloud(options.cloud), _options(std::move(options))
{
    setObjectName(QStringLiteral("device_settings"));
    // Settings passed in are only borrowed and must outlive the screen. Without them the screen
    // owns a Settings object on settings.json beside the profile directory: a store in
    // data/roasters gives data/settings.json.
    if (_options.settings) {
        _settings = _options.settings;
    } else {
        _ownSettings = std::make_unique<Settings>(store.directory().parent_path() / "settings.json");
        _settings = _ownSettings.get();
    }
    // support_mode() reads the environment at every call. Keeping one answer makes the id row and
    // the JSON button agree with each other.
    support_mode_at_start = support_mode();
    // Collected once, so that a built-in preset can be recognised by its id without building the
    // presets again.
    for (const RoasterProfile& p : builtin_presets()) _builtinIds.insert(p.id());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("device_header"));
    // The selector names the object because QLabel is a QFrame too: a bare QFrame rule would also
    // draw the line under the title and the tag. The style is a function, so the colour is looked
    // up when it is called.
    theme::bind_style(header, [] { return QStringLiteral("QFrame#device_header { border-bottom: 1px solid %1; }").arg(theme::color(QStringLiteral("LINE")).text()); });
    auto* head = new QHBoxLayout(header);
    head->setContentsMargins(20, 8, 20, 8);
    auto* title = label(QStringLiteral("장치 설정"), {}, false, header);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    head->addWidget(title);
    auto* tag = new QLabel(QStringLiteral("ROASTERS"), header);
    theme::bind_style(tag, [] { return mono(11, theme::color(QStringLiteral("EMBER"))) + QStringLiteral(" letter-spacing: 1.4px;"); });
    head->addWidget(tag);
    head->addStretch(1);
    back_btn = new QPushButton(_("대시보드"), header);
    back_btn->setObjectName(QStringLiteral("back"));
    head->addWidget(back_btn);
    outer->addWidget(header);

    auto* columns = new QHBoxLayout();
    columns->setContentsMargins(20, 14, 20, 18);
    columns->setSpacing(16);
    outer->addLayout(columns, 1);

    auto* left = new QVBoxLayout();
    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("roaster_list"));
    list->setFixedWidth(320);
    list->setWordWrap(true);
    // With a fixed width and no horizontal scroll bar, long entries have to wrap to stay readable.
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    theme::bind_style(list, [] {
        const QString line = theme::color(QStringLiteral("LINE")).text();
        // The four values are filled in together; %2, the line colour, is used both for the frame
        // and for the line between items.
        return QStringLiteral("QListWidget { background: %1; border: 1px solid %2; border-radius: 12px; }"
                              "QListWidget::item { padding: 10px; border-bottom: 1px solid %2; }"
                              "QListWidget::item:selected { background: %3; color: %4; }")
            .arg(theme::color(QStringLiteral("SURFACE")).text(), line,
                 theme::rgba(theme::color(QStringLiteral("EMBER")), 0.14), theme::color(QStringLiteral("INK")).text());
    });
    left->addWidget(list, 1);
    add_btn = new QPushButton(_("+ 로스터기 추가"), this);
    add_btn->setObjectName(QStringLiteral("add_roaster"));
    left->addWidget(add_btn);
    import_btn = new QPushButton(_("클라우드에서 가져오기"), this);
    import_btn->setObjectName(QStringLiteral("cloud_import"));
    import_btn->hide();
    left->addWidget(import_btn);
    columns->addLayout(left);

    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget(scroll);
    auto* body = new QVBoxLayout(page);
    body->setSpacing(12);
    // The page already has its layout here. A layout added after setWidget() would leave the page
    // invisible in the scroll area.
    scroll->setWidget(page);
    columns->addWidget(scroll, 1);

    // 1. Connection notice.
    notice = new Card(QStringLiteral("연결 확인"), {}, page);
    notice->setObjectName(QStringLiteral("card"));
    notice_text = label({}, QStringLiteral("soft"), true, notice);
    notice_text->setObjectName(QStringLiteral("notice_text"));
    notice->body->addWidget(notice_text);
    notice_test_btn = new QPushButton(_("연결 시험"), notice);
    notice_test_btn->setObjectName(QStringLiteral("notice_test"));
    notice->body->addWidget(notice_test_btn, 0, Qt::AlignLeft);
    body->addWidget(notice);
    // 2-4.
    dashboard_check = new QCheckBox(_("대시보드에 표시"), page);
    dashboard_check->setObjectName(QStringLiteral("dashboard_check"));
    body->addWidget(dashboard_check);
    unlisted_note = label({}, QStringLiteral("faint"), true, page);
    unlisted_note->setObjectName(QStringLiteral("faint"));
    body->addWidget(unlisted_note);
    revision_card = new CatalogRevisionCard(page);
    body->addWidget(revision_card);
    // 5. Basic information.
    auto* basic = new Card(QStringLiteral("기본 정보"), {}, page);
    auto* basic_form = new QFormLayout();
    name_edit = new QLineEdit(basic);
    name_edit->setObjectName(QStringLiteral("name"));
    id_edit = new QLineEdit(basic);
    id_edit->setObjectName(QStringLiteral("id"));
    model_edit = new QLineEdit(basic);
    model_edit->setObjectName(QStringLiteral("model"));
    method_box = new QComboBox(basic);
    method_box->setObjectName(QStringLiteral("method"));
    // The item data is the method's fixed key, so reading the choice back does not depend on the
    // translated label.
    for (Method m : ALL_METHODS) method_box->addItem(_(method_choice_label(m)), qs(to_string(m)));
    // Starts at 1 g, so a maximum load of zero cannot be entered. The arrows move by 50 g, for
    // example from 1000 to 1050.
    max_load = number_box(1, 1000000, 0, QStringLiteral(" g"), 50);
    max_load->setObjectName(QStringLiteral("max_load"));
    wait_box = new QSpinBox(basic);
    wait_box->setObjectName(QStringLiteral("wait"));
    wait_box->setRange(0, 3600);
    wait_box->setSuffix(_(" 초"));
    registration = new MachineRegistration(cloud, basic);
    auto* name_row = new QHBoxLayout();
    name_row->addWidget(name_edit, 1);
    // The conflict widget is a member of MachineRegistration but is shown beside the name it
    // refers to, while the rest of that widget sits below the form.
    name_row->addWidget(registration->name_conflict);
    basic_form->addRow(_("이름"), name_row);
    basic_form->addRow(_("id"), id_edit);
    // The row is found through its field, so it must be added first. Outside support mode the
    // caption and the field are hidden together, but id_edit still exists and can hold the id.
    basic_form->setRowVisible(id_edit, support_mode_at_start);
    basic_form->addRow(_("모델"), model_edit);
    basic_form->addRow(_("방식"), method_box);
    basic_form->addRow(_("최대 투입량"), max_load);
    basic_form->addRow(_("최소 다음 배치 대기"), wait_box);
    basic->body->addLayout(basic_form);
    basic->body->addWidget(registration);
    body->addWidget(basic);
    // 6. Site settings.
    auto* site = new Card(QStringLiteral("현장 맞춤 설정"), QStringLiteral("SITE SETTINGS"), page);
    auto* interval_row = new QHBoxLayout();
    interval_caption = new QLabel(_("샘플 간격 (0.5–5초)"), site);
    interval_caption->setObjectName(QStringLiteral("interval_caption"));
    interval_box = new QComboBox(site);
    interval_box->setObjectName(QStringLiteral("interval"));
    // An editable box takes typed text as well as a listed choice, which is why two of its signals
    // are connected to the validation below.
    interval_box->setEditable(true);
    interval_reset = new QPushButton(_("기종 기본값으로"), site);
    interval_reset->setObjectName(QStringLiteral("interval_reset"));
    interval_row->addWidget(interval_caption);
    interval_row->addWidget(interval_box, 1);
    interval_row->addWidget(interval_reset);
    site->body->addLayout(interval_row);
    connection_guide = new ConnectionGuide(site);
    site->body->addWidget(connection_guide);
    connection_fields = new ConnectionFields(site, _options.ports);
    site->body->addWidget(connection_fields);
    // The editor is given the connection_fields widget to work with, so that widget has to be
    // built first.
    site_editor = new SiteSettingsEditor(connection_fields, site);
    site->body->addWidget(site_editor);
    site_note = label({}, QStringLiteral("faint"), true, site);
    site_note->setObjectName(QStringLiteral("faint"));
    site->body->addWidget(site_note);
    troubleshooting = new TroubleshootingHelp(site);
    site->body->addWidget(troubleshooting);
    connect(troubleshooting, &TroubleshootingHelp::requested, this, &DeviceSettingsScreen::focus_symptom);
    body->addWidget(site);
    // 7. Operation.
    auto* operation = new Card(QStringLiteral("운영"), QStringLiteral("OPERATION"), page);
    roast_settings = new RoastSettingsEditor(operation);
    operation->body->addWidget(roast_settings);
    body->addWidget(operation);
    // 8. Sensor offsets.
    auto* sensors = new Card(QStringLiteral("센서 보정"), QStringLiteral("SENSOR OFFSET"), page);
    auto* sensor_form = new QFormLayout();
    sensor_form->setObjectName(QStringLiteral("sensorForm"));
    // The step of 0.1 matches the single decimal, so each arrow press changes the offset by the
    // smallest amount the box can hold, within 20 degrees either way.
    offset_bt = number_box(-20, 20, 1, QStringLiteral(" °C"), 0.1);
    offset_bt->setObjectName(QStringLiteral("offset_bt"));
    offset_et = number_box(-20, 20, 1, QStringLiteral(" °C"), 0.1);
    offset_et->setObjectName(QStringLiteral("offset_et"));
    preview_bt = label({}, QStringLiteral("soft"), false, sensors);
    preview_bt->setObjectName(QStringLiteral("preview_bt"));
    preview_et = label({}, QStringLiteral("soft"), false, sensors);
    preview_et->setObjectName(QStringLiteral("preview_et"));
    sensor_form->addRow(QStringLiteral("BT"), offset_bt);
    sensor_form->addRow(_("현재 값"), preview_bt);
    sensor_form->addRow(QStringLiteral("ET"), offset_et);
    sensor_form->addRow(_("현재 값"), preview_et);
    sensors->body->addLayout(sensor_form);
    read_now_btn = new QPushButton(_("현재 값 읽기"), sensors);
    read_now_btn->setObjectName(QStringLiteral("read_now"));
    sensors->body->addWidget(read_now_btn, 0, Qt::AlignLeft);
    body->addWidget(sensors);
    // 9-10. Baseline.
    baseline_toggle = new QPushButton(_("고급 · 자동 설정 기준값 ▸"), page);
    baseline_toggle->setObjectName(QStringLiteral("baseline_toggle"));
    baseline_toggle->setCheckable(true);
    body->addWidget(baseline_toggle, 0, Qt::AlignLeft);
    baseline_card = new Card(QStringLiteral("기준값 · 미디엄 · 최대 대비 50% 투입"), QStringLiteral("BASELINE"), page);
    auto* grid = new QGridLayout();
    charge_caption = new QLabel(_("투입 온도"), baseline_card);
    grid->addWidget(new QLabel(_("화력"), baseline_card), 0, 1);
    grid->addWidget(new QLabel(_("배기"), baseline_card), 0, 2);
    grid->addWidget(new QLabel(_("드럼 속도"), baseline_card), 0, 3);
    grid->addWidget(charge_caption, 0, 4);
    base_heat = number_box(0, 100, 0, QStringLiteral(" %"));
    base_air = number_box(0, 100, 0, QStringLiteral(" %"));
    base_drum = number_box(0, 100, 0, QStringLiteral(" %"));
    base_charge = number_box(80, 300, 0, QStringLiteral(" °C"));
    // Corrections are signed, so a larger load can also lower a value. As the caption below says,
    // they cover the step from half to full load: a heat baseline of 60 with a correction of 10
    // means 60 at 50% of the maximum load and 70 at 100%.
    coef_heat = number_box(-100, 100, 0, QStringLiteral(" %p"));
    coef_air = number_box(-100, 100, 0, QStringLiteral(" %p"));
    coef_drum = number_box(-100, 100, 0, QStringLiteral(" %p"));
    coef_charge = number_box(-100, 100, 0, QStringLiteral(" °C"));
    const std::pair<QDoubleSpinBox*, const char*> named[] = {
        {base_heat, "base_heat"}, {base_air, "base_air"}, {base_drum, "base_drum"}, {base_charge, "base_charge"},
        {coef_heat, "coef_heat"}, {coef_air, "coef_air"}, {coef_drum, "coef_drum"}, {coef_charge, "coef_charge"}};
    // The object names repeat the member names, so each box can be found by name among the
    // children of the page.
    for (const auto& [box, name] : named) box->setObjectName(QString::fromUtf8(name));
    grid->addWidget(new QLabel(_("기준값"), baseline_card), 1, 0);
    grid->addWidget(base_heat, 1, 1);
    grid->addWidget(base_air, 1, 2);
    grid->addWidget(base_drum, 1, 3);
    grid->addWidget(base_charge, 1, 4);
    grid->addWidget(new QLabel(_("투입량 보정"), baseline_card), 2, 0);
    grid->addWidget(coef_heat, 2, 1);
    grid->addWidget(coef_air, 2, 2);
    grid->addWidget(coef_drum, 2, 3);
    grid->addWidget(coef_charge, 2, 4);
    baseline_card->body->addLayout(grid);
    baseline_card->body->addWidget(label(QStringLiteral("투입량 보정: 투입량이 최대 대비 50%에서 100%로 늘 때 더하는 값"),
                                         QStringLiteral("faint"), true, baseline_card));
    auto* calc_row = new QHBoxLayout();
    level_box = new QComboBox(baseline_card);
    level_box->setObjectName(QStringLiteral("level"));
    // This row asks for the level recorded in the log itself; the rows after it each name a fixed
    // roast level.
    level_box->addItem(_("배전도: 로그에 적힌 값"), QString());
    // The level name is translated first and then placed in the translated row text. The item data
    // keeps the untranslated key.
    for (const LevelSpec& spec : LEVELS)
        level_box->addItem(_("배전도: {level}", {{"level", _(QString::fromUtf8(spec.ko))}}), qs(to_string(spec.level)));
    calculate_btn = new QPushButton(_("잘 나온 배치 로그로 기준값 계산"), baseline_card);
    calculate_btn->setObjectName(QStringLiteral("calculate"));
    calc_row->addWidget(level_box);
    calc_row->addWidget(calculate_btn);
    calc_row->addStretch(1);
    baseline_card->body->addLayout(calc_row);
    baseline_reset = new QPushButton(_("기종 기본값으로 되돌리기"), baseline_card);
    baseline_reset->setObjectName(QStringLiteral("baseline_reset"));
    baseline_card->body->addWidget(baseline_reset, 0, Qt::AlignLeft);
    // Hidden to match the unchecked toggle button, whose toggled signal shows and hides the card
    // from then on.
    baseline_card->hide();
    body->addWidget(baseline_card);
    // 11-14.
    manual_units = new ManualUnitsEditor(page);
    body->addWidget(manual_units);
    json_toggle = new QPushButton(_("고급 · 지원 담당용 연결 사양 편집 ▸"), page);
    json_toggle->setObjectName(QStringLiteral("json_toggle"));
    json_toggle->setCheckable(true);
    json_toggle->setVisible(support_mode_at_start);
    body->addWidget(json_toggle, 0, Qt::AlignLeft);
    notes_edit = new QPlainTextEdit(page);
    notes_edit->setObjectName(QStringLiteral("notes"));
    notes_edit->setFixedHeight(70);
    notes_edit->setPlaceholderText(_("메모"));
    body->addWidget(notes_edit);
    json_card = new Card(QStringLiteral("연결 설정"), QStringLiteral("CONNECTION · JSON"), page);
    json_card->body->addWidget(label(QStringLiteral("driver(simulator·modbus·s7·websocket·serial·phidgets), params(포트·주소), "
                                                    "channels(신호별 주소·배율), controls(화력·배기·드럼 속도 명령과 원시값 범위). "
                                                    "형식은 프리셋을 참고하세요."),
                                     QStringLiteral("faint"), true, json_card));
    json_edit = new QPlainTextEdit(json_card);
    json_edit->setObjectName(QStringLiteral("json"));
    json_edit->setMinimumHeight(260);
    theme::bind_style(json_edit, [] { return QStringLiteral("font-family: \"%1\"; font-size: 12px;").arg(theme::Fonts::mono()); });
    json_card->body->addWidget(json_edit);
    json_card->hide();
    body->addWidget(json_card);
    // 15-16. Actions and status.
    auto* actions = new QHBoxLayout();
    test_btn = new QPushButton(_("연결 시험"), page);
    test_btn->setObjectName(QStringLiteral("test"));
    delete_btn = new QPushButton(_("삭제"), page);
    delete_btn->setObjectName(QStringLiteral("delete"));
    save_btn = new QPushButton(_("저장"), page);
    save_btn->setObjectName(QStringLiteral("primary"));
    // Disabled from the start, because no profile has been loaded into the form yet.
    save_btn->setEnabled(false);
    journal_btn = new QPushButton(_("통신 기록 폴더 열기"), page);
    journal_btn->setObjectName(QStringLiteral("journal_folder"));
    journal_btn->hide();
    connect(journal_btn, &QPushButton::clicked, this, [this] {
        // Checked at the click, since the selection can change after the button was made. The test
        // for no selection comes first because the driver is read through current.
        if (!current || current->connection().driver != "ceroffee") return;
        const std::filesystem::path dir = CommunicationJournal::communication_log_dir();
        // A folder opener from the options replaces the desktop's. Only the desktop path needs an
        // absolute directory, because a file URL has no working directory to resolve a relative
        // one against.
        if (_options.open_folder) _options.open_folder(dir);
        else QDesktopServices::openUrl(QUrl::fromLocalFile(path_text(std::filesystem::absolute(dir))));
    });
    actions->addWidget(test_btn);
    actions->addWidget(journal_btn);
    actions->addStretch(1);
    actions->addWidget(delete_btn);
    actions->addWidget(save_btn);
    body->addLayout(actions);
    status = new QLabel(page);
    status->setObjectName(QStringLiteral("status"));
    status->setWordWrap(true);
    // The tone is read through this each time the function runs, so the label can change colour
    // without binding a new style.
    theme::bind_style(status, [this] { return device_settings_impl::status_style(_tone); });
    // The hint takes its numbers from the default limits, so it follows them when they change.
    // Seconds are divided by 86400 and bytes by 1048576: 604800 s shows as 7 days and 52428800
    // bytes as 50 MB. The cast to double keeps fractions, so 1572864 bytes shows as 1.5.
    const JournalLimits limits;
    journal_hint = label({}, QStringLiteral("faint"), true, page);
    journal_hint->setText(_("로스터기와 주고받은 통신 기록 · {days:g}일·{megabytes:g}MB까지 보관 · 실기 뒤 복사하세요",
                            {{"days", limits.max_age_s / 86400.0},
                             {"megabytes", double(limits.max_total_bytes) / 1048576.0}}));
    journal_hint->hide();
    body->addWidget(journal_hint);
    body->addWidget(status);
    body->addWidget(label(QString::fromUtf8(DISPLAY_TEMPERATURE_NOTE), QStringLiteral("soft"), true, page));
    body->addStretch(1);

    // One runner serves all three test buttons. The driver factory and the clock come from the
    // options, so the caller can substitute both.
    runner = new ProbeRunner("connection-test", this, _options.driver_factory, _options.clock);
    gate_timer = new QTimer(this);
    // A one-second tick for evaluate_gate(). The timer is only set up here, not started.
    gate_timer->setInterval(1000);

    // Wiring.
    connect(back_btn, &QPushButton::clicked, this, [this] {
        // The request to go back is sent only after confirm_leave() agrees; otherwise the screen
        // stays as it is.
        if (confirm_leave()) Q_EMIT backRequested();
    });
    connect(add_btn, &QPushButton::clicked, this, &DeviceSettingsScreen::roasterAddRequested);
    connect(revision_card->action, &QPushButton::clicked, this, [this] {
        if (current) Q_EMIT roasterReaddRequested(*current);
    });
    connect(list, &QListWidget::currentRowChanged, this, &DeviceSettingsScreen::selected);
    connect(dashboard_check, &QCheckBox::toggled, this, &DeviceSettingsScreen::dashboard_toggled);
    // Takes no arguments, so one lambda fits signals that carry text, numbers, indexes or flags.
    // Each connection keeps its own copy, which is why a local variable is enough.
    const auto validate = [this] { validate_form(); };
    for (QLineEdit* e : {name_edit, id_edit, model_edit}) connect(e, &QLineEdit::textChanged, this, validate);
    connect(notes_edit, &QPlainTextEdit::textChanged, this, validate);
    connect(method_box, &QComboBox::currentIndexChanged, this, validate);
    connect(max_load, &QDoubleSpinBox::valueChanged, this, validate);
    connect(wait_box, &QSpinBox::valueChanged, this, validate);
    // The index signal reports a choice from the list, the text signal reports typing, which need
    // not change the index. Both are needed to notice every edit.
    connect(interval_box, &QComboBox::currentIndexChanged, this, validate);
    connect(interval_box, &QComboBox::editTextChanged, this, validate);
    for (QDoubleSpinBox* b : {offset_bt, offset_et, base_heat, base_air, base_drum, base_charge, coef_heat, coef_air,
                              coef_drum, coef_charge})
        connect(b, &QDoubleSpinBox::valueChanged, this, validate);
    // A second connection beside validate: the offsets also change the preview labels. Slots run
    // in the order they were connected, so the validation comes first.
    connect(offset_bt, &QDoubleSpinBox::valueChanged, this, [this] { refresh_preview(); });
    connect(offset_et, &QDoubleSpinBox::valueChanged, this, [this] { refresh_preview(); });
    // Filling the box from code emits valueChanged too. Without the _loading test, merely opening
    // a profile would count as an edit of the charge baseline.
    connect(base_charge, &QDoubleSpinBox::valueChanged, this, [this] {
        if (!_loading) _chargeBaseEdited = true;
    });
    connect(roast_settings->mode, &QComboBox::currentIndexChanged, this, validate);
    connect(roast_settings->sensitivity, &QComboBox::currentIndexChanged, this, validate);
    connect(roast_settings->alarm, &QSpinBox::valueChanged, this, validate);
    for (QDoubleSpinBox* b : {roast_settings->maillard_ref_charge, roast_settings->maillard_bt, roast_settings->fc_bt})
        connect(b, &QDoubleSpinBox::valueChanged, this, validate);
    connect(manual_units, &ManualUnitsEditor::changed, this, validate);
    connect(site_editor->control_confirm, &QCheckBox::toggled, this, validate);
    // Form fields, site editor and JSON text all describe the same connection, so their edits
    // share one handler instead of going straight to validate.
    connect(connection_fields, &ConnectionFields::changed, this, &DeviceSettingsScreen::connection_changed);
    connect(site_editor, &SiteSettingsEditor::changed, this, &DeviceSettingsScreen::connection_changed);
    connect(json_edit, &QPlainTextEdit::textChanged, this, &DeviceSettingsScreen::connection_changed);
    // The interval box lies outside the site editor, so the editor's reset request is passed on
    // here to the same handler as the interval's own button.
    connect(site_editor, &SiteSettingsEditor::resetRequested, this, &DeviceSettingsScreen::reset_interval);
    connect(interval_reset, &QPushButton::clicked, this, &DeviceSettingsScreen::reset_interval);
    connect(baseline_reset, &QPushButton::clicked, this, &DeviceSettingsScreen::reset_baseline);
    connect(baseline_toggle, &QPushButton::toggled, baseline_card, &QWidget::setVisible);
    // Support mode must hold both at the start and at the click. If the variable is cleared while
    // the screen is open, the button stays visible but the card no longer opens.
    connect(json_toggle, &QPushButton::toggled, this,
            [this](bool on) { json_card->setVisible(on && support_mode_at_start && support_mode()); });
    // The lambda drops the checked flag that clicked carries, so it cannot end up as the argument
    // of save(). Only the recreate request passes true.
    connect(save_btn, &QPushButton::clicked, this, [this] { save(); });
    connect(registration, &MachineRegistration::recreateRequested, this, [this] { save(true); });
    // The cloud refuses some names only while registering: ticking or unticking changes the form's verdict.
    connect(registration->register_, &QCheckBox::toggled, this, validate);
    connect(import_btn, &QPushButton::clicked, this, [this] { import_from_cloud(); });
    // The screen also works without a cloud service; then none of these updates are connected. The
    // first two signals only prompt a fresh look at the state, so their arguments are ignored.
    if (cloud) {
        connect(cloud, &CloudService::machinesChanged, this, [this](kt::MachineListPtr) { refresh_cloud_actions(); });
        connect(cloud, &CloudService::statusChanged, this, [this](const QString&, const QString&) { refresh_cloud_actions(); });
        connect(cloud, &CloudService::machineProfilesChanged, this, &DeviceSettingsScreen::machine_profiles_synced);
    }
    connect(delete_btn, &QPushButton::clicked, this, [this] { delete_current(); });
    // The notice, the sensor card and the action row all start the same read test.
    for (QPushButton* b : {test_btn, notice_test_btn, read_now_btn})
        connect(b, &QPushButton::clicked, this, &DeviceSettingsScreen::start_test);
    connect(calculate_btn, &QPushButton::clicked, this, [this] { calculate_baseline(); });
    connect(runner, &ProbeRunner::finished, this, &DeviceSettingsScreen::test_finished);
    connect(gate_timer, &QTimer::timeout, this, &DeviceSettingsScreen::evaluate_gate);

    // Runs only while no dashboard choice has been stored. An empty list is not null, so an
    // operator who has hidden every roaster does not get them back.
    if (_settings->get("dashboard_roasters").is_null()) {
        try {
            std::optional<std::string> last;
            const Json sel = _settings->get("dashboard_selection");
            // The order of the tests matters: on a const value, reading a missing key is
            // undefined, and get() throws on a non-string. A selection with roaster_id "r2" gives
            // last = "r2"; any other form leaves it unset.
            if (sel.is_object() && sel.contains("roaster_id") && sel["roaster_id"].is_string())
                last = sel["roaster_id"].get<std::string>();
            // The listing is kept in a member, not a local, so it remains available after this
            // block.
            _prefetched = list_store();
            const auto ids = initial_dashboard_roasters(_prefetched->profiles, last);
            _settings->set("dashboard_roasters", Json(ids));
        } catch (const std::exception& e) {
            // A failure is shown in the status line and construction goes on. This needs the
            // status label, so the block has to come after the layout.
            set_status(_("대시보드 표시 설정을 저장하지 못했습니다: {ex}", {{"ex", error_text_of(e)}}), Tone::ERROR);
        }
    }
    // The flag is set for this first reload only; later calls find it false whatever the option
    // says.
    _defer = _options.defer_initial_form;
    reload();
    _defer = false;
    // Called once directly, because the cloud signals report only later changes and are not
    // connected at all without a service.
    refresh_cloud_actions();
}

// Defined where core/settings.h is included, because destroying the owned Settings needs the
// complete type. Members are destroyed before the QWidget base deletes the child widgets, so a
// child's destructor must not use _ownSettings.
DeviceSettingsScreen::~DeviceSettingsScreen() = default;

} // namespace kt
