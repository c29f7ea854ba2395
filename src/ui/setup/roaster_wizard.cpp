#include "ui/setup/roaster_wizard.h"

#include "cloud/cloud_service.h"
#include "cloud/machines.h"
#include "core/case_fold.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/driver_registry.h"
#include "catalog/site_settings.h"
#include "ui/kit/catalog_labels.h"
#include "ui/setup/connection_fields.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/setup/connection_guide.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/input_rules.h"
#include "ui/setup/manual_units.h"
#include "ui/setup/roast_settings.h"
#include "ui/setup/site_settings_dialog.h"
#include "ui/kit/theme.h"
#include "core/utc_time.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QKeyEvent>
#include <QTimer>
#include <QTreeWidget>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

namespace kt {

namespace {

constexpr int ENTRY_ROLE = Qt::UserRole + 1; // index into the wizard's shown entries; -1 on group items

// Model items draw no text of their own: their CatalogRow widget shows the model.
class BlankModelDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.parent().isValid()) option->text.clear();
    }
};

QString text_of(const Json& data, const char* key)
{
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? qs(it->get_ref<const std::string&>()) : QString();
}

std::optional<double> grams(const Json& data, const char* key)
{
    auto cap = data.find("capacity");
    if (cap == data.end() || !cap->is_object()) return std::nullopt;
    auto it = cap->find(key);
    if (it == cap->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string transport_driver(const CatalogEntry& entry)
{
    const Json& data = entry.data();
    auto t = data.find("transport");
    if (t == data.end() || !t->is_object()) return {};
    auto d = t->find("driver");
    return d != t->end() && d->is_string() ? d->get<std::string>() : std::string();
}

Json connection_defaults(const CatalogEntry& entry)
{
    const Json& data = entry.data();
    auto it = data.find("connection_defaults");
    return it != data.end() && it->is_object() ? *it : Json::object();
}

bool has_remote_control(const CatalogEntry& entry)
{
    const Json& data = entry.data();
    auto controls = data.find("controls");
    if (controls == data.end() || !controls->is_object()) return false;
    for (const auto& [word, record] : controls->items())
        if (record.is_object() && record.value("capability", Json()) == "app_write") return true;
    return false;
}

QString sources_text(const CatalogEntry& entry)
{
    const Json& data = entry.data();
    auto list = data.find("sources");
    if (list == data.end() || !list->is_array()) return {};
    QStringList blocks;
    for (const Json& s : *list) {
        if (!s.is_object()) continue;
        const QString kind = text_of(s, "kind");
        if (kind == QLatin1String("artisan_reference"))
            blocks << text_of(s, "path") + QLatin1Char('\n') + text_of(s, "snapshot") + QStringLiteral(" · SHA-256 ")
                          + text_of(s, "sha256");
        else if (kind == QLatin1String("manufacturer"))
            blocks << _("제조사 안내서 참조");
        else if (kind == QLatin1String("vendor_app"))
            blocks << _("세로피 앱 상호운용 분석 (vendor_app)") + QLatin1Char('\n') + _(text_of(s, "document"))
                          + QStringLiteral("\nSHA-256 ") + text_of(s, "sha256");
        else if (kind == QLatin1String("kalvo"))
            blocks << _("앱에서 작성한 시뮬레이터 사양");
        else if (kind == QLatin1String("user_report"))
            blocks << _("실기 소유자 확인") + QStringLiteral(" · ") + text_of(s, "date");
        else
            blocks << _("앱 기본값");
    }
    return blocks.join(QLatin1Char('\n'));
}

QString shown_error(const std::exception& e)
{
    if (const auto* u = dynamic_cast<const UserError*>(&e)) return _(u->message());
    return _(QString::fromUtf8(e.what()));
}

QLabel* wrapped(const QString& text, const QString& name = {})
{
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (!name.isEmpty()) l->setObjectName(name);
    return l;
}

// A page whose content scrolls, so that the wizard can shrink to a small screen and keep its buttons.
QVBoxLayout* scrolled_content(QWizardPage* page)
{
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget;
    scroll->setWidget(inner);
    outer->addWidget(scroll);
    return new QVBoxLayout(inner);
}

} // namespace

// ---- page ----

WizardPage::WizardPage(std::function<bool()> rule, QWidget* parent) : QWizardPage(parent), _rule(std::move(rule)) {}

bool WizardPage::isComplete() const { return _rule(); }

void WizardPage::announce()
{
    const bool now = _rule();
    if (_announced && *_announced == now) return;
    _announced = now;
    Q_EMIT completeChanged();
}

// ---- construction ----

RoasterWizard::RoasterWizard(ProfileStore& store, QWidget* parent, std::shared_ptr<const Clock> clock,
                             DriverFactory factory, CloudService* cloud)
    : QWizard(parent),
      _store(store),
      _cloud(cloud),
      _clock(clock ? std::move(clock) : std::shared_ptr<const Clock>(std::shared_ptr<const Clock>(), &SystemClock::instance())),
      _support_mode(support_mode()),
      _catalog(catalog_entries())
{
    setObjectName(QStringLiteral("roasterWizard"));
    // Its pages are scenes: a double click on Next or a held Return moves one page, not past the load check.
    InputGuard::install();
    QString hex = QUuid::createUuid().toString(QUuid::Id128);
    _instance_id = "roaster-" + u8(hex.left(16));
    setWindowTitle(_("로스터기 추가"));
    resize(1100, 680);
    fit_to_screen(parent);
    setWizardStyle(QWizard::ModernStyle);
    setButtonText(QWizard::NextButton, _("다음"));
    setButtonText(QWizard::BackButton, _("이전"));
    setButtonText(QWizard::CancelButton, _("취소"));
    setButtonText(QWizard::FinishButton, _("저장"));
    setOption(QWizard::NoBackButtonOnStartPage, true);

    runner = new ProbeRunner("catalog-read-test", this, std::move(factory), _clock);
    connect(runner, &ProbeRunner::finished, this,
            [this](const std::shared_ptr<const ReadProbe>& probe, const QString& failure) { test_finished(probe, failure); });

    build_catalog_page();
    build_connection_page();
    build_test_page();
    build_name_page();
    for (WizardPage* p : pages) addPage(p);

    run_search();
    _age_timer = new QTimer(this);
    _age_timer->setInterval(1000);
    connect(_age_timer, &QTimer::timeout, this, &RoasterWizard::refresh_age);
    _age_timer->start();
    if (_cloud) {
        connect(_cloud, &CloudService::machinesChanged, this, [this](kt::MachineListPtr) { refresh_cloud_import(); });
        connect(_cloud, &CloudService::statusChanged, this, [this](const QString&, const QString&) { refresh_cloud_import(); });
    }
    refresh_cloud_import();
    invalidate();
}

RoasterWizard::~RoasterWizard() { runner->cancel(); }

void RoasterWizard::fit_to_screen(QWidget* near)
{
    QScreen* screen = near ? near->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // Room for a window frame; without it a wizard as large as the screen pushes its buttons off the bottom.
    const QRect area = screen->availableGeometry().adjusted(0, 0, -16, -40);
    if (width() <= area.width() && height() <= area.height()) return;
    resize(std::min(width(), area.width()), std::min(height(), area.height()));
    move(area.topLeft() + QPoint((area.width() - width()) / 2, (area.height() - height()) / 2));
}

bool RoasterWizard::support_now() const { return _support_mode && support_mode(); }

void RoasterWizard::build_catalog_page()
{
    auto* page = new WizardPage([this] { return _entry.has_value(); });
    page->setTitle(_("1 · 지원 가능 목록"));
    page->setSubTitle(_("기기는 읽기만으로 시작합니다. 연결마다 제어를 따로 허용하세요."));
    auto* lay = new QVBoxLayout(page);
    search = new QLineEdit;
    search->setObjectName(QStringLiteral("catalogSearch"));
    search->setPlaceholderText(_("브랜드 · 모델 · 별칭 · variant 검색"));
    lay->addWidget(search);

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(_("통신 방식")));
    transport_filter = new QComboBox;
    transport_filter->setObjectName(QStringLiteral("transportFilter"));
    transport_filter->addItem(_("전체"), QString());
    transport_filter->addItem(QStringLiteral("Modbus"), QStringLiteral("modbus"));
    transport_filter->addItem(QStringLiteral("S7"), QStringLiteral("s7"));
    transport_filter->addItem(QStringLiteral("WebSocket"), QStringLiteral("websocket"));
    transport_filter->addItem(QStringLiteral("CEROFFEE TCP"), QStringLiteral("ceroffee"));
    filters->addWidget(transport_filter);
    remote_filter = new QCheckBox(_("원격 제어 가능"));
    remote_filter->setObjectName(QStringLiteral("remoteFilter"));
    filters->addWidget(remote_filter);
    filters->addStretch(1);
    lay->addLayout(filters);

    // Offered only while a cloud service reports machines.
    import_button = new QPushButton(_("클라우드에서 가져오기"));
    import_button->setObjectName(QStringLiteral("cloudImport"));
    import_button->hide();
    lay->addWidget(import_button, 0, Qt::AlignLeft);
    connect(import_button, &QPushButton::clicked, this, [this] { import_from_cloud(); });

    summary = wrapped({}, QStringLiteral("catalogSummary"));
    lay->addWidget(summary);
    catalog_list = new QTreeWidget;
    catalog_list->setObjectName(QStringLiteral("catalogList"));
    catalog_list->setColumnCount(1);
    catalog_list->setHeaderHidden(true);
    catalog_list->setItemDelegate(new BlankModelDelegate(catalog_list));
    theme::bind_style(catalog_list, [] {
        // The row's own border marks the chosen model; the view's highlight would only frame it.
        return "QTreeWidget::item { padding: 8px; } QTreeWidget::item:disabled { color: "
               + theme::color("INK_FAINT").text() + "; } QTreeWidget::item:selected { background: transparent; }";
    });
    lay->addWidget(catalog_list, 1);
    empty_note = wrapped(_("목록에 없는 기기는 아직 지원하지 않습니다. 지원이 필요하면 Kalvo에 문의하세요."),
                         QStringLiteral("catalogEmptyNote"));
    lay->addWidget(empty_note);

    connect(search, &QLineEdit::textChanged, this, [this] { run_search(); });
    connect(transport_filter, &QComboBox::currentIndexChanged, this, [this] { run_search(); });
    connect(remote_filter, &QCheckBox::toggled, this, [this] { run_search(); });
    connect(catalog_list, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item, QTreeWidgetItem*) { select_item(item); });
    connect(catalog_list, &QTreeWidget::itemExpanded, this, [this] { build_rows(); });
    connect(catalog_list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { build_rows(); });
    catalog_list->viewport()->installEventFilter(this);
    search->installEventFilter(this);
    pages[0] = page;
}

void RoasterWizard::build_connection_page()
{
    auto* page = new WizardPage([this] { return connection_ok(); });
    page->setTitle(_("2 · 연결 정보와 최대 투입량 확인"));
    page->setSubTitle(_("용량과 가열 방식은 실제 기기를 확인해 입력하세요. 주소/명령은 자동 수정하지 않습니다."));
    auto* outer = new QVBoxLayout(page);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget;
    auto* lay = new QVBoxLayout(inner);
    description = wrapped({}, QStringLiteral("entryDescription"));
    lay->addWidget(description);
    guide = new ConnectionGuide;
    lay->addWidget(guide);
    fields = new ConnectionFields;
    lay->addWidget(fields);

    auto* form = new QFormLayout;
    load = new QSpinBox;
    load->setObjectName(QStringLiteral("maxLoad"));
    load->setRange(0, 1000000);
    load->setSuffix(QStringLiteral(" g"));
    form->addRow(_("최대 투입량 (나중에 장치 설정에서 바꿀 수 있음)"), load);
    method = new QComboBox;
    method->setObjectName(QStringLiteral("method"));
    method->addItem(_("가열 방식을 선택하세요"), QString());
    for (Method m : ALL_METHODS) method->addItem(_(method_choice_label(m)), qs(to_string(m)));
    form->addRow(_("가열 방식"), method);
    lay->addLayout(form);
    load_hint = wrapped({}, QStringLiteral("loadHint"));
    lay->addWidget(load_hint);
    manual_units = new ManualUnitsEditor;
    manual_units->hide();
    lay->addWidget(manual_units);
    later_note = wrapped(_("연결 정보는 나중에 장치 설정에서 입력할 수 있습니다"), QStringLiteral("laterNote"));
    lay->addWidget(later_note);
    lay->addStretch(1);
    scroll->setWidget(inner);
    outer->addWidget(scroll);

    connect(fields, &ConnectionFields::changed, this, [this] { invalidate(); });
    connect(load, &QSpinBox::valueChanged, this, [this] { invalidate(); });
    connect(method, &QComboBox::currentIndexChanged, this, [this] { invalidate(); });
    connect(manual_units, &ManualUnitsEditor::changed, this, [this] {
        if (pages[1]) pages[1]->announce();
    });
    pages[1] = page;
}

void RoasterWizard::build_test_page()
{
    auto* page = new WizardPage([] { return true; });
    page->setTitle(_("3 · 읽기 연결 시험 (선택)"));
    page->setSubTitle(_("출력 생성·원격 쓰기 없이 BT와 선언된 온도 채널의 새 응답 두 건을 확인합니다."));
    QVBoxLayout* lay = scrolled_content(page);
    auto* buttons = new QHBoxLayout;
    test_button = new QPushButton(_("읽기 연결 시험"));
    test_button->setObjectName(QStringLiteral("readTest"));
    later_button = new QPushButton(_("나중에 시험하고 다음"));
    later_button->setObjectName(QStringLiteral("testLater"));
    buttons->addWidget(test_button);
    buttons->addWidget(later_button);
    buttons->addStretch(1);
    lay->addLayout(buttons);
    result = wrapped(_("아직 시험하지 않았습니다."), QStringLiteral("testResult"));
    set_result(result->text(), QStringLiteral("INK"));
    lay->addWidget(result);
    lay->addWidget(wrapped(_(DISPLAY_TEMPERATURE_NOTE)));
    age = wrapped({}, QStringLiteral("testAge"));
    lay->addWidget(age);
    troubleshooting = new TroubleshootingHelp;
    lay->addWidget(troubleshooting);
    lay->addStretch(1);

    connect(test_button, &QPushButton::clicked, this, [this] { start_test(); });
    connect(later_button, &QPushButton::clicked, this, [this] {
        runner->cancel();
        next();
    });
    connect(troubleshooting, &TroubleshootingHelp::requested, this, [this](const QString& k) { open_site_settings(k); });
    pages[2] = page;
}

void RoasterWizard::build_name_page()
{
    auto* page = new WizardPage([this] { return !name->text().trimmed().isEmpty(); });
    page->setTitle(_("4 · 이름 지정과 저장"));
    QVBoxLayout* lay = scrolled_content(page);
    roast_settings = new RoastSettingsEditor;
    lay->addWidget(roast_settings);
    lay->addWidget(new QLabel(_("내 로스터기 이름")));
    name = new QLineEdit;
    name->setObjectName(QStringLiteral("roasterName"));
    registration = new MachineRegistration(_cloud);
    auto* name_row = new QHBoxLayout;
    name_row->addWidget(name, 1);
    name_row->addWidget(registration->name_conflict);
    lay->addLayout(name_row);
    lay->addWidget(registration);
    connect(registration, &MachineRegistration::recreateRequested, this, [this] {
        if (save(true)) QWizard::accept();
    });
    save_status = wrapped(_(SAVE_PERMISSION_NOTE), QStringLiteral("saveStatus"));
    lay->addWidget(save_status);
    sources = wrapped({}, QStringLiteral("entrySources"));
    sources->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lay->addWidget(sources);
    lay->addStretch(1);
    connect(name, &QLineEdit::textChanged, this, [this] { pages[3]->announce(); });
    pages[3] = page;
}

// ---- catalog list ----

void RoasterWizard::run_search()
{
    {
        const QSignalBlocker block(catalog_list);
        catalog_list->clear();
    }
    model_items.clear();
    select_item(nullptr);

    const bool whole = support_now();
    const QString query = search->text();
    const std::string driver = u8(transport_filter->currentData().toString());
    const bool remote = remote_filter->isChecked();

    std::map<QString, std::vector<const CatalogEntry*>> groups; // by case-folded brand
    std::map<QString, QString> brand_of;
    for (const CatalogEntry& e : _catalog) {
        if (!whole && !e.listed()) continue;
        if (!matches_search(e, query)) continue;
        if (!driver.empty() && transport_driver(e) != driver) continue;
        if (remote && !has_remote_control(e)) continue;
        const QString brand = text_of(e.data(), "brand");
        const QString key = full_case_fold(brand);
        groups[key].push_back(&e);
        brand_of.emplace(key, brand);
    }

    const QSignalBlocker block(catalog_list);
    for (auto& [key, members] : groups) {
        std::stable_sort(members.begin(), members.end(), [](const CatalogEntry* a, const CatalogEntry* b) {
            const QString ma = full_case_fold(text_of(a->data(), "model")), mb = full_case_fold(text_of(b->data(), "model"));
            return ma != mb ? ma < mb : a->id() < b->id();
        });
        const QString brand = brand_of[key];
        auto* group = new QTreeWidgetItem(catalog_list);
        group->setText(0, _n(QStringLiteral("{brand} · 1종"), QStringLiteral("{brand} · {count}종"), std::int64_t(members.size()), {{"brand", brand}}));
        group->setData(0, ENTRY_ROLE, -1);
        group->setFlags(Qt::ItemIsEnabled);
        for (const CatalogEntry* e : members) {
            auto* child = new QTreeWidgetItem(group);
            child->setText(0, entry_text(*e));
            child->setData(0, ENTRY_ROLE, int(e - _catalog.data()));
            child->setData(0, CATALOG_ID_ROLE, qs(e->id()));
            if (!e->selectable()) child->setFlags(Qt::NoItemFlags);
            child->setSizeHint(0, QSize(0, _row_height)); // until its row is built
            model_items.push_back(child);
        }
    }
    for (int i = 0; i < catalog_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* group = catalog_list->topLevelItem(i);
        const auto& first = _catalog[size_t(group->child(0)->data(0, ENTRY_ROLE).toInt())];
        if (!query.isEmpty() || text_of(first.data(), "brand") == QLatin1String("Kalvo")) group->setExpanded(true);
    }
    build_rows();
    // Counted words agree with their numbers, and the arrow hint is left out once every brand is open.
    bool all_open = true;
    for (int i = 0; i < catalog_list->topLevelItemCount(); ++i) all_open = all_open && catalog_list->topLevelItem(i)->isExpanded();
    QString text = _n(QStringLiteral("지원 가능 1종"), QStringLiteral("지원 가능 {count}종"), std::int64_t(model_items.size()))
                   + QStringLiteral(" · ") + _n(QStringLiteral("1개 브랜드"), QStringLiteral("{count}개 브랜드"), std::int64_t(groups.size()));
    if (!all_open) text += QStringLiteral(" · ") + _("브랜드 화살표를 눌러 펼치세요");
    summary->setText(text);
    empty_note->setVisible(model_items.empty());
}

// A row is a styled widget with a dozen children: building one for each of hundreds of models at
// every keystroke would stall typing. Rows are built for the models of open groups that are on
// screen or within one screen of it, each once, as the list opens, scrolls or grows.
void RoasterWizard::build_rows()
{
    const QRect view = catalog_list->viewport()->rect();
    const QRect near = view.adjusted(0, -view.height(), 0, view.height());
    for (QTreeWidgetItem* child : model_items) {
        if (!child->parent() || !child->parent()->isExpanded() || catalog_list->itemWidget(child, 0)) continue;
        const QRect rect = catalog_list->visualItemRect(child);
        if (rect.top() > near.bottom()) break;
        if (!rect.intersects(near)) continue;
        const CatalogEntry& e = _catalog[size_t(child->data(0, ENTRY_ROLE).toInt())];
        auto* row = new CatalogRow(e);
        row->setEnabled(e.selectable());
        row->set_selected(child == catalog_list->currentItem());
        row->ensurePolished();
        catalog_list->setItemWidget(child, 0, row);
        const QSize hint = row->sizeHint();
        child->setSizeHint(0, hint);
        _row_height = hint.height();
    }
}

bool RoasterWizard::eventFilter(QObject* watched, QEvent* event)
{
    // Down from the search box goes on into the models it found, as from a combo box's text into its list.
    if (watched == search && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down) {
        // Before the focus: a list that gets it without a current row makes its first heading current.
        if (!catalog_list->currentItem())
            for (QTreeWidgetItem* item : model_items)
                if (!item->isHidden() && item->parent() && item->parent()->isExpanded() && !item->parent()->isHidden()
                    && (item->flags() & Qt::ItemIsSelectable)) {
                    catalog_list->setCurrentItem(item);
                    break;
                }
        catalog_list->setFocus(Qt::TabFocusReason);
        return true;
    }
    if (watched == catalog_list->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        QTimer::singleShot(0, this, [this] { build_rows(); });
    return QWizard::eventFilter(watched, event);
}

void RoasterWizard::select_item(QTreeWidgetItem* item)
{
    _entry.reset();
    if (item) {
        const int index = item->data(0, ENTRY_ROLE).toInt();
        if (index >= 0 && size_t(index) < _catalog.size() && (item->flags() & Qt::ItemIsSelectable))
            _entry = _catalog[size_t(index)];
        if (QTreeWidgetItem* group = item->parent(); group && !group->isExpanded()) group->setExpanded(true);
    }
    for (QTreeWidgetItem* child : model_items)
        if (auto* row = qobject_cast<CatalogRow*>(catalog_list->itemWidget(child, 0)))
            row->set_selected(child == item);
    _site_profile.reset();
    _imported_profile.reset();
    registration->profile.reset();
    registration->register_->setChecked(true);
    registration->share->setChecked(true);
    registration->refresh();
    invalidate();
    pages[0]->announce();
    if (_entry) load_entry();
}

void RoasterWizard::load_entry()
{
    const CatalogEntry& e = *_entry;
    const Json defaults = connection_defaults(e);
    const std::string driver = transport_driver(e);
    description->setText(entry_text(e));
    fields->load(e);
    guide->load(e, driver, defaults);

    const auto nominal = grams(e.data(), "nominal_g");
    const auto maximum = grams(e.data(), "max_load_g");
    const std::optional<double> suggested = nominal ? nominal : maximum;
    {
        const QSignalBlocker block(load);
        load->setMaximum(maximum ? int(std::min(*maximum, 1e6)) : 1000000);
        load->setValue(suggested ? int(round_to_int(*suggested)) : 0);
    }
    if (driver == "ceroffee" && suggested)
        load_hint->setText(_("세로피 앱의 배치 입력 상한 {maximum:g} g · 제조사 정격이 아닙니다. 실기 최대 투입량을 확인하세요.",
                             {{"maximum", *suggested}}));
    else if (suggested)
        load_hint->setText(_("명목 용량 제안: {nominal:g} g · 실제 최대 투입량 확인이 필요합니다.", {{"nominal", *suggested}}));
    else
        load_hint->setText(_("최대 투입량을 추정하지 않습니다. 제조사/기기 값을 확인하세요."));

    const QString entry_method = text_of(e.data(), "roasting_method");
    {
        const QSignalBlocker block(method);
        const int idx = entry_method.isEmpty() ? 0 : method->findData(entry_method);
        method->setCurrentIndex(std::max(idx, 0));
        method->setEnabled(_support_mode || entry_method.isEmpty());
    }
    name->setText(catalog_name(e));

    try {
        const RoasterProfile provisional = e.to_profile(_instance_id, name->text(), suggested.value_or(1.0), Method::DIRECT);
        manual_units->load(provisional);
        roast_settings->load(provisional);
        bool manual = false;
        for (Control c : ROAST_CONTROLS) manual = manual || provisional.capability(c) == Capability::DEVICE_MANUAL;
        manual_units->setVisible(_support_mode && manual);
    } catch (const std::exception& ex) {
        log_message(LogLevel::WARNING, "ui.wizard", std::string("provisional profile failed: ") + ex.what());
    }
    sources->setText(sources_text(e));
    invalidate();
}

// ---- rules ----

std::optional<Method> RoasterWizard::chosen_method() const
{
    const QString word = method->currentData().toString();
    if (word.isEmpty()) return std::nullopt;
    return method_from_string(u8(word));
}

bool RoasterWizard::connection_ok() const
{
    try {
        (void)manual_units->values();
    } catch (const ProfileError&) {
        return false;
    }
    if (!_entry || load->value() <= 0 || !chosen_method()) return false;
    try {
        (void)fields->params(true);
    } catch (const ProfileError&) {
        return false;
    }
    return true;
}

bool RoasterWizard::configured() const
{
    if (!_entry) return false;
    try {
        (void)fields->values(false);
        return true;
    } catch (const ProfileError&) {
        return false;
    }
}

// ---- invalidation, test and age ----

void RoasterWizard::set_result(const QString& text, const QString& token)
{
    result->setText(text);
    _result_token = token;
    theme::bind_style(result, [this] {
        return "font-size: 17px; padding: 12px; color: " + theme::color(_result_token).text() + ";";
    });
}

void RoasterWizard::invalidate()
{
    runner->cancel();
    _probe.reset();
    _testing_profile.reset();
    _tested_at.clear();
    _tested_fingerprint.clear();
    _expiry_notified = false;
    save_status->setText(_(SAVE_PERMISSION_NOTE));
    const bool ready = configured();
    test_button->setEnabled(connection_ok() && ready);
    later_note->setVisible(!ready);
    result->setText(_("읽기 연결 시험은 선택입니다. 나중에 시험하고 저장할 수 있습니다."));
    refresh_age();
    pages[1]->announce();
}

void RoasterWizard::refresh_age()
{
    if (_probe) {
        const double a = _clock->now() - _probe->received_at;
        QString word = QStringLiteral("시험 유효");
        if (a > MAX_TEST_AGE)
            word = QStringLiteral("시간 경과: 다시 시험하세요");
        else if (a < 0 || _probe->responses < 2)
            word = QStringLiteral("시험 무효: 다시 시험하세요");
        age->setText(_(QStringLiteral("마지막 응답 ") + qs(py_fixed(a, 1)) + QStringLiteral("초 전 · ") + _(word)
                       + QStringLiteral("\n신선도는 이번 연결의 응답 수신 시각 기준입니다. 센서 내부 갱신 시각은 이 "
                                        "프로토콜로 확인할 수 없습니다.")));
        if (a > MAX_TEST_AGE && !_expiry_notified) {
            save_status->setText(_(TEST_EXPIRED_MESSAGE));
            _expiry_notified = true;
        }
    } else {
        age->clear();
    }
    pages[2]->announce();
    pages[3]->announce();
}

void RoasterWizard::start_test()
{
    std::optional<RoasterProfile> built;
    try {
        built = profile();
        if (!has_connection_info(built->connection())) throw ProfileError(QStringLiteral("포트·IP를 입력한 뒤 연결 시험하세요"));
    } catch (const std::exception& ex) {
        result->setText(shown_error(ex));
        return;
    }
    // A new test voids the previous one: a failed retest must not leave the last success counting.
    _probe.reset();
    _tested_at.clear();
    _tested_fingerprint.clear();
    _expiry_notified = false;
    save_status->setText(_(SAVE_PERMISSION_NOTE));
    // Disabled while focused, the button would pass the focus on to "test later", which one Enter then skips.
    if (test_button->hasFocus()) result->setFocus(Qt::OtherFocusReason);
    test_button->setEnabled(false);
    result->setText(_("읽기 연결 중… 출력/쓰기 허용 없음"));
    refresh_age();
    _testing_profile = built;
    _testing_fingerprint = built->fingerprint();
    runner->run(*built);
}

void RoasterWizard::test_finished(const std::shared_ptr<const ReadProbe>& probe, const QString& failure)
{
    test_button->setEnabled(true);
    if (result->hasFocus()) test_button->setFocus(Qt::OtherFocusReason);
    if (!probe) {
        _probe.reset();
        set_result(_("읽기 시험 실패\n{failure}", {{"failure", _(failure)}}), QStringLiteral("ERR_TEXT"));
        refresh_age();
        return;
    }
    _probe = probe;
    if (probe->fresh(_clock->now()) && connection_ok() && _testing_profile) {
        _tested_fingerprint = _testing_fingerprint;
        _tested_at = utc_now(*_clock);
    } else {
        _tested_fingerprint.clear();
        _tested_at.clear();
    }
    _expiry_notified = false;
    save_status->setText(_(SAVE_PERMISSION_NOTE));

    // Every part is translated before it is joined: a pattern match of the whole would carry the parts over as
    // they stand.
    QStringList lines;
    for (const char* signal : {"BT", "ET", "DRUM_TEMP", "AUX_TEMP"}) {
        const std::optional<double> value = probe->value(signal);
        if (!value) continue;
        const QString label = _testing_profile ? _(_testing_profile->measurement_label(signal)) : QString::fromLatin1(signal);
        lines << _("{label}: {value} °C · 유한한 응답 확인", {{"label", _(label)}, {"value", qs(py_fixed(*value, 1))}});
    }
    QStringList warnings;
    for (const QString& w : probe->warnings) warnings << _("경고: {warnings}", {{"warnings", _(w)}});
    const QString text = _("읽기 시험 성공 · 새 응답 {responses}건 · {elapsed}초\n{details}\n{warnings}\n원격 쓰기는 허용하지 않았습니다.",
                           {{"responses", qs(std::to_string(probe->responses))},
                            {"elapsed", qs(py_fixed(probe->elapsed_s, 2))},
                            {"details", lines.join(QLatin1Char('\n'))},
                            {"warnings", warnings.join(QLatin1Char('\n'))}});
    set_result(text, probe->warnings.isEmpty() ? QStringLiteral("INK") : QStringLiteral("AMBER"));
    refresh_age();
}

void RoasterWizard::open_site_settings(const QString& key)
{
    std::optional<RoasterProfile> built;
    try {
        built = profile();
    } catch (const std::exception& ex) {
        result->setText(shown_error(ex));
        return;
    }
    SiteSettingsDialog dialog(*built, _entry, this, key);
    if (dialog.exec() != QDialog::Accepted || !dialog.result_profile) return;
    _site_profile = dialog.result_profile;
    fields->load(_entry, _site_profile->connection().params);
    invalidate();
}

// ---- profile and save ----

RoasterProfile RoasterWizard::profile() const
{
    if (_entry && !_entry->listed() && !support_now())
        throw ProfileError(QStringLiteral("지원 목록에 없는 기기는 일반 모드에서 등록할 수 없습니다"));
    if (!_entry || !connection_ok()) throw ProfileError(QStringLiteral("기종·이름·최대 투입량·가열 방식을 완료하세요"));
    const Method chosen = *chosen_method();
    const QString entry_method = text_of(_entry->data(), "roasting_method");
    if (!entry_method.isEmpty() && !support_now() && qs(to_string(chosen)) != entry_method)
        throw ProfileError(QStringLiteral("기종의 가열 방식은 변경할 수 없습니다"));

    const Json params = fields->params(true);
    RoasterProfile base = _entry->to_profile(_instance_id, name->text().trimmed(), double(load->value()), chosen, params);
    if (_site_profile) {
        Json d = base.to_dict();
        const Json s = _site_profile->to_dict();
        Json conn = s.at("connection");
        conn["params"] = params;
        d["connection"] = conn;
        d["control_capabilities"] = s.value("control_capabilities", Json::object());
        d["sampling_interval"] = s.at("sampling_interval");
        d["field_defaults"] = s.value("field_defaults", Json::object());
        d["field_overrides"] = override_values(d["field_defaults"], conn, d["sampling_interval"]);
        base = RoasterProfile::from_dict(d);
    }
    ProfileData data = base.data();
    const Json settings = roast_settings->values();
    data.auto_drop = settings.at("auto_drop").get<bool>();
    if (!settings.at("drop_sensitivity").is_number())
        throw ProfileError(QStringLiteral("기종·이름·최대 투입량·가열 방식을 완료하세요"));
    data.drop_sensitivity = settings.at("drop_sensitivity").get<double>();
    data.preheat_alarm_min = settings.at("preheat_alarm_min").get<std::int64_t>();
    data.fc_bt_c = settings.at("fc_bt_c").get<double>();
    data.maillard_bt_c = settings.at("maillard_bt_c").get<double>();
    data.maillard_ref_charge_c = settings.at("maillard_ref_charge_c").get<double>();
    if (registration->profile) {
        const RoasterProfile carried = own_cloud_identity(*registration->profile);
        const ProfileData& c = carried.data();
        data.cloud_account = c.cloud_account;
        data.cloud_sync_hash = c.cloud_sync_hash;
        data.cloud_sync_revision = c.cloud_sync_revision;
        data.cloud_machine_id = c.cloud_machine_id;
        data.cloud_registered = c.cloud_registered;
        data.cloud_share_connection = c.cloud_share_connection;
        data.last_connected_at = c.last_connected_at;
    }
    if (_imported_profile) {
        data.sensor_offsets = _imported_profile->data().sensor_offsets;
        data.last_connected_at = _imported_profile->data().last_connected_at;
    }
    if (_cloud) registration->apply(data);
    data.connection_overrides = fields->overrides(true);
    data.connection_tested_at = _tested_at.isEmpty() ? Json() : Json(u8(_tested_at));
    data.connection_tested_fingerprint = _tested_fingerprint.empty() ? Json() : Json(_tested_fingerprint);
    if (support_now()) {
        for (const auto& [word, unit] : manual_units->values()) {
            auto it = std::find_if(data.manual_control_units.begin(), data.manual_control_units.end(),
                                   [&](const auto& p) { return p.first == word; });
            if (it != data.manual_control_units.end())
                it->second = unit;
            else
                data.manual_control_units.emplace_back(word, unit);
        }
    }
    RoasterProfile built = RoasterProfile::create(std::move(data));
    if (has_connection_info(built.connection())) (void)create_driver(built.connection());
    return built;
}

RoasterProfile RoasterWizard::own_cloud_identity(const RoasterProfile& carried) const
{
    const std::optional<std::string> id = machine_id_of(carried);
    if (!id) return carried;
    const ProfileListing stored = _store.list();
    const bool held = std::any_of(stored.profiles.begin(), stored.profiles.end(), [&](const RoasterProfile& p) {
        return p.id() != _instance_id && machine_id_of(p) == id;
    });
    if (!held) return carried;
    // The registration choices stay; the machine, its account and its sync marks stay with the profile that has them.
    ProfileData d = carried.data();
    d.cloud_machine_id = Json();
    d.cloud_account = Json();
    d.cloud_sync_hash = Json();
    d.cloud_sync_revision = Json();
    d.cloud_last_put_at = Json();
    return RoasterProfile::create(std::move(d));
}

bool RoasterWizard::save(bool recreate)
{
    try {
        RoasterProfile built = profile();
        _store.save(built);
        if (_cloud) {
            if (!_tested_at.isEmpty()) {
                ProfileData data = built.data();
                data.last_connected_at = u8(_tested_at);
                built = RoasterProfile::create(std::move(data));
            }
            _store.save(built);
            _cloud->register_machine(built, _store, recreate);
        }
        runner->cancel();
        Q_EMIT saved(built);
        return true;
    } catch (const std::exception& ex) {
        save_status->setText(_(QStringLiteral("저장 실패: ") + shown_error(ex)));
        return false;
    }
}

void RoasterWizard::accept()
{
    if (save()) QWizard::accept();
}

void RoasterWizard::reject()
{
    // Past the list, something was chosen or typed: leaving asks as every form with edits does.
    if (currentId() > 0 && _entry) {
        bool saved = false;
        const auto save_entry = [this, &saved] {
            saved = save();
            if (!saved) show_warning(this, _("저장되지 않은 로스터기 추가"), save_status->text());
        };
        if (!settle_unsaved_edits(this, _("저장되지 않은 로스터기 추가"),
                                  _("추가 중인 로스터기가 저장되지 않았습니다. 어떻게 할까요?"), true,
                                  {save_entry, {}, [&saved] { return !saved; }}))
            return;
        if (saved) {
            QWizard::accept();
            return;
        }
    }
    runner->cancel();
    QWizard::reject();
}

// ---- prefill ----

void RoasterWizard::prefill(const RoasterProfile& profile)
{
    const std::string key = profile.data().catalog_id_text().value_or(profile.id());
    const std::optional<CatalogEntry> found = catalog_entry(key);
    if (!found || !found->listed()) throw ProfileError(QStringLiteral("같은 기종의 지원 사양을 찾을 수 없습니다"));

    // Filters left set would hide the entry; the search also lists models whose texts merely contain
    // the id, so the item is picked by its entry id, not by its place in the list.
    {
        const QSignalBlocker b1(transport_filter), b2(remote_filter), b3(search);
        transport_filter->setCurrentIndex(0);
        remote_filter->setChecked(false);
        search->setText(qs(found->id()));
    }
    run_search();
    for (QTreeWidgetItem* item : model_items)
        if (_catalog[size_t(item->data(0, ENTRY_ROLE).toInt())].id() == found->id()) {
            catalog_list->setCurrentItem(item);
            break;
        }
    if (!_entry) throw ProfileError(QStringLiteral("같은 기종의 지원 사양을 찾을 수 없습니다"));

    Json params = connection_defaults(*_entry);
    const Json& stored = profile.connection().params;
    if (auto decl = _entry->data().find("connection_fields"); decl != _entry->data().end() && decl->is_array())
        for (const Json& f : *decl)
            if (f.is_object() && f.contains("name") && f["name"].is_string()) {
                const std::string n = f["name"].get<std::string>();
                if (stored.is_object() && stored.contains(n)) params[n] = stored[n];
            }
    if (profile.connection().driver == "websocket" && stored.is_object() && stored.contains("url"))
        params["url"] = stored["url"];
    fields->load(_entry, params);
    name->setText(profile.name());
    registration->load(own_cloud_identity(profile));
    load->setValue(int(std::min<double>(round_to_int(profile.data().max_load_g), load->maximum())));
    restart();
    next();
    invalidate();
}

// ---- cloud ----

void RoasterWizard::refresh_cloud_import()
{
    import_button->setVisible(_cloud && _cloud->machines_available());
}

void RoasterWizard::prefill_cloud(const RoasterProfile& imported)
{
    prefill(imported);
    _imported_profile = imported;
    _site_profile = imported;
    fields->load(_entry, imported.connection().params);
    registration->load(own_cloud_identity(imported));
    invalidate();
}

void RoasterWizard::import_from_cloud()
{
    if (!_cloud || !_cloud->machines_available()) return;
    MachineImportDialog dialog(*_cloud, _store, this);
    if (dialog.exec() != QDialog::Accepted || !dialog.imported_profile) return;
    try {
        prefill_cloud(*dialog.imported_profile);
    } catch (const ProfileError& e) {
        show_warning(this, QStringLiteral("로스터기를 추가할 수 없습니다"), e.message());
    }
}

} // namespace kt
