/*
 * Builds the four pages of the roaster registration wizard and wires their controls to the
 * handlers that do the work. Search and filter edits rerun the catalog search, page 1 stays
 * incomplete until a model entry is set, edits to the connection, load or method go to
 * invalidate(), and a read test runs in ProbeRunner and comes back through test_finished(). Each
 * page asks a rule for its completeness, and announce() tells the wizard when that answer has
 * changed. The constructor builds all pages before it runs the first search, cloud refresh and
 * invalidate().
 */
#include "ui/setup/roaster_wizard.h"

#include "cloud/cloud_service.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/kit/input_rules.h"
#include "ui/kit/theme.h"
#include "ui/setup/connection_fields.h"
#include "ui/setup/connection_guide.h"
#include "ui/setup/manual_units.h"
#include "ui/setup/roast_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>

namespace kt {

namespace {

// Model items draw no text of their own: their CatalogRow widget shows the model.
class BlankModelDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        // The base call fills the text from the model, so clearing has to follow it. Items without
        // a parent, the top level of the tree, keep their text; the item's own data is not
        // changed.
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.parent().isValid()) option->text.clear();
    }
};

QLabel* wrapped(const QString& text, const QString& name = {})
{
    auto* l = new QLabel(text);
    // Plain text keeps a stray < or & from being read as markup, which QLabel would otherwise
    // detect by itself.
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
    // The inner widget follows the viewport's width, so word-wrapped labels grow in height and the
    // page needs no horizontal bar.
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

// Asks the rule afresh on each call; the value remembered by announce() only decides whether a
// signal is due.
bool WizardPage::isComplete() const { return _rule(); }

void WizardPage::announce()
{
    const bool now = _rule();
    if (_announced && *_announced == now) return;
    // Stored before the signal, so that a handler which calls announce() again with the same
    // answer returns at once instead of recursing.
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
    // Id128 writes the UUID as 32 hex digits without braces or hyphens; the first 16 and the
    // prefix make an id of 24 characters.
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

    // The runner shares _clock with its test threads. Without a caller's clock that pointer refers
    // to the SystemClock singleton but owns nothing, so the last copy to go deletes nothing.
    runner = new ProbeRunner("catalog-read-test", this, std::move(factory), _clock);
    connect(runner, &ProbeRunner::finished, this,
            [this](const std::shared_ptr<const ReadProbe>& probe, const QString& failure) { test_finished(probe, failure); });

    build_catalog_page();
    build_connection_page();
    build_test_page();
    build_name_page();
    // QWizard numbers pages in the order they are added, so pages[i] gets id i, from 0 to 3.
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
    // Called once directly, since the signals above tell only of later changes.
    refresh_cloud_import();
    invalidate();
}

// The runner is a child and is deleted only by the base destructor, after this class's members are
// gone; cancelling first drops a late report that would reach them.
RoasterWizard::~RoasterWizard() { runner->cancel(); }

void RoasterWizard::fit_to_screen(QWidget* near)
{
    QScreen* screen = near ? near->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // Room for a window frame; without it a wizard as large as the screen pushes its buttons off the bottom.
    const QRect area = screen->availableGeometry().adjusted(0, 0, -16, -40);
    if (width() <= area.width() && height() <= area.height()) return;
    // With 1024 × 768 available, the area is 1008 × 728, so 1100 × 680 becomes 1008 × 680, centred
    // with 24 pixels above it.
    resize(std::min(width(), area.width()), std::min(height(), area.height()));
    move(area.topLeft() + QPoint((area.width() - width()) / 2, (area.height() - height()) / 2));
}

// Needs support mode both when the wizard was opened and at this moment: switching it on later has
// no effect here, switching it off counts at once.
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
    // The view does not take ownership of a delegate, so the list is made its parent to have it
    // deleted.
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
    // The item is null when the list loses its current item, for example on being cleared.
    connect(catalog_list, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item, QTreeWidgetItem*) { select_item(item); });
    // Row widgets are built as they come into view, so expanding a branch and scrolling both ask
    // for the rows now visible.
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
    // The first choice is a prompt with empty data, so no heating method is preselected; the
    // others carry the method's untranslated key, which does not change with the language.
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
    // Unlike the three above, a manual unit change only has the page's rule evaluated again. The
    // null check covers a signal sent before pages[1] is set at the end of this function.
    connect(manual_units, &ManualUnitsEditor::changed, this, [this] {
        if (pages[1]) pages[1]->announce();
    });
    pages[1] = page;
}

void RoasterWizard::build_test_page()
{
    // The test is optional, so this page is complete from the start and a failed or skipped test
    // does not hold up Next.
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
        // Cancelled before moving on, so a test still running cannot report into the page the user
        // has left; its thread ends by itself and closes its driver.
        runner->cancel();
        next();
    });
    connect(troubleshooting, &TroubleshootingHelp::requested, this, [this](const QString& k) { open_site_settings(k); });
    pages[2] = page;
}

void RoasterWizard::build_name_page()
{
    // A name of spaces only does not count. The rule may use the line edit before it is created
    // below because it runs only when asked.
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
        // Goes to QWizard::accept() directly, past this class's own accept(), because the save has
        // just been done here. When save() returns false the wizard stays open.
        if (save(true)) QWizard::accept();
    });
    save_status = wrapped(_(SAVE_PERMISSION_NOTE), QStringLiteral("saveStatus"));
    lay->addWidget(save_status);
    sources = wrapped({}, QStringLiteral("entrySources"));
    sources->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lay->addWidget(sources);
    lay->addStretch(1);
    // Runs on each edit, yet the buttons are re-evaluated only when the name turns from blank to
    // filled or back.
    connect(name, &QLineEdit::textChanged, this, [this] { pages[3]->announce(); });
    pages[3] = page;
}

} // namespace kt
