/*
 * Builds the log analysis page and runs its archive jobs: scans, imports and deletions work on a
 * background thread, and their outcome is shown on the main thread. A job goes through _launch,
 * reports by calls queued with post_to, and ends in _on_finished, which takes over its rows,
 * filter keys and source paths and then starts whatever was held back meanwhile. _draw_listing
 * turns those rows and the filter fields into one page of the listing, and the path stored in a
 * listing row is what opening, deleting and comparing work from. _task stands for the running job:
 * while it is set, reload and import_paths postpone or refuse a request. The constructor launches
 * the first scan before the widgets exist, which works because queued calls wait for the event
 * loop.
 */
#include "ui/analysis/analysis_screen.h"

#include "core/i18n.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/driver.h"
#include "engine/ror.h"
#include "logfile/ktlog.h"
#include "ui/analysis/compare_plots.h"
#include "ui/analysis/log_detail.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace kt {

namespace {

// Two groups in one row while they fit, one above the other on a narrow page, so neither is cut off.
class FoldingBar : public QWidget {
public:
    // The second widget gets the stretch, so spare width goes to it while the first keeps its
    // preferred size.
    FoldingBar(QWidget* first, QWidget* second)
    {
        _first = first;
        _second = second;
        _box = new QBoxLayout(QBoxLayout::LeftToRight, this);
        _box->setContentsMargins(0, 0, 0, 0);
        _box->setSpacing(12);
        // The layout must not impose the width of a full row on the widget, which has to be able
        // to get narrower than that for the fold to happen.
        _box->setSizeConstraint(QLayout::SetNoConstraint);
        _box->addWidget(first);
        _box->addWidget(second, 1);
    }
    // Answers for the stacked form even while the two stand side by side: the parent may then
    // shrink the bar to the wider of the two, and the height for both is kept. Minimums of 150x30
    // and 300x28 with a spacing of 12 give 300x70.
    QSize minimumSizeHint() const override
    {
        const QSize a = _first->minimumSizeHint(), b = _second->minimumSizeHint();
        return {std::max(a.width(), b.width()), a.height() + _box->spacing() + b.height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        const auto direction = fold(event->size().width()) ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
        // Changed only when the answer differs, since a new direction lays the widgets out again.
        // updateGeometry() then tells the parent layout that the height this bar wants is another
        // one.
        if (_box->direction() != direction) {
            _box->setDirection(direction);
            updateGeometry();
        }
    }

private:
    // Measured from the preferred widths of the two widgets and not from the current layout, so
    // the answer is the same in both directions and the bar does not flip back and forth. With
    // hints of 200 and 400 and a spacing of 12 the limit is 612: a width of 611 folds, 612 does
    // not.
    bool fold(int width) const
    {
        return width < _first->sizeHint().width() + _box->spacing() + _second->sizeHint().width();
    }
    QWidget* _first;
    QWidget* _second;
    QBoxLayout* _box;
};

// Thousands are separated by commas: 1234567 becomes 1,234,567.
QString grouped(std::int64_t n) { return qs(format_value(FmtValue(n), ",")); }

// Queues `call` to the main thread, where it reaches the screen unless the screen has gone meanwhile.
template <class Handle>
void post_to(const std::weak_ptr<Handle>& weak, std::function<void(AnalysisScreen*)> call) {
    // The application object is the receiver because the screen may be destroyed before the call
    // is delivered. The worker carries the weak handle along and leaves looking inside it to the
    // main thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [weak, call = std::move(call)] {
        // Both tests are needed: the handle may be gone, or still be held somewhere with its
        // screen already cleared. The destructor clears it on this same thread, so the screen
        // cannot vanish between the test and the call.
        if (auto h = weak.lock(); h && h->screen) call(h->screen);
    }, Qt::QueuedConnection);
}


} // namespace


// The main thread's side of a running job.
struct AnalysisScreen::Task {
    // Decides whether an import may wait for this job, and whether rows reported early are
    // accepted.
    JobKind kind;
    bool listed = false;   // a scan's rows were shown before the scan ended
    // An import asked for meanwhile (paths, folder), started when the scan ends; dropped when it is cancelled.
    std::optional<std::pair<std::vector<std::filesystem::path>, bool>> import;
    // Shared with the worker's closure, so the flag stays valid for a thread that outlives this
    // task.
    std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>();
    OwnedThread thread;
};

// What a worker's queued calls reach the screen through; cleared when the screen goes, so late calls are dropped.
struct AnalysisScreen::Handle {
    AnalysisScreen* screen;   // read and cleared on the main thread only
};

// Without data_dir the application's data folder is used. The folder of imported copies and the
// archive's cache file both lie under whichever is taken.
AnalysisScreen::AnalysisScreen(std::filesystem::path roasts, ProfileLibrary& lib, QWidget* parent,
                               std::optional<std::filesystem::path> data_dir)
    : QWidget(parent), roasts_dir(std::move(roasts)), library(&lib) {
    setObjectName(QStringLiteral("analysisScreen"));
    std::filesystem::path data = data_dir ? *data_dir : app_data_dir();
    // Made here when missing, never required: without it only the import is refused.
    std::filesystem::path imported = data / "imported";
    std::error_code ec;
    std::filesystem::create_directories(imported, ec);
    // Links and dot parts are resolved because _in_imported and open_detail compare parent folders
    // with this path for equality. weakly_canonical accepts a folder that does not exist, so a
    // failed creation above still gives a usable path; if resolving itself fails, the absolute
    // path stands in.
    _importedResolved = std::filesystem::weakly_canonical(imported, ec);
    if (ec) _importedResolved = std::filesystem::absolute(imported);
    // The archive and the handle have to exist before the scan is launched, because the job takes
    // its own copy of the first and a weak pointer to the second.
    archive = std::make_shared<LogArchive>(roasts_dir, library->dir(), imported, data / "analysis-cache.json");
    _handle = std::make_shared<Handle>(Handle{this});
    // The first scan (reading the cache file is most of a warm start) runs while the widgets are built.
    _launch_scan();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("analysisHeader"));
    theme::bind_style(header, [] {
        return QStringLiteral("#analysisHeader { border-bottom: 1px solid %1; }").arg(theme::color("LINE").text());
    });
    auto* hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(20, 8, 20, 8);
    auto* title = label(QStringLiteral("분석"));
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    auto* tag = label(QStringLiteral("ANALYSIS"));
    theme::bind_style(tag, [] { return mono(11, theme::color("EMBER"), 600) + QStringLiteral(" letter-spacing: 1.4px;"); });
    import_btn = new QPushButton(_("로그 가져오기"));
    folder_btn = new QPushButton(_("폴더 불러오기"));
    reload_btn = new QPushButton(_("새로고침"));
    back_btn = new QPushButton(_("대시보드"));
    import_btn->setObjectName(QStringLiteral("analysisImport"));
    folder_btn->setObjectName(QStringLiteral("analysisImportFolder"));
    reload_btn->setObjectName(QStringLiteral("analysisReload"));
    back_btn->setObjectName(QStringLiteral("analysisBack"));
    hrow->addWidget(title);
    hrow->addWidget(tag);
    hrow->addStretch(1);
    for (QPushButton* b : {import_btn, folder_btn, reload_btn, back_btn}) hrow->addWidget(b);
    root->addWidget(header);

    progress_row = new QWidget;
    auto* prow = new QHBoxLayout(progress_row);
    prow->setContentsMargins(20, 4, 20, 4);
    progress_label = label({}, QStringLiteral("soft"));
    progress = new QProgressBar;
    progress->setTextVisible(false);
    cancel_btn = new QPushButton(_("취소"));
    cancel_btn->setObjectName(QStringLiteral("analysisCancel"));
    prow->addWidget(progress_label);
    prow->addWidget(progress, 1);
    prow->addWidget(cancel_btn);
    progress_row->hide();
    root->addWidget(progress_row);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(20, 14, 20, 18);
    body->setSpacing(16);
    auto* left = new QVBoxLayout;
    search = new QLineEdit;
    search->setObjectName(QStringLiteral("analysisSearch"));
    search->setPlaceholderText(_("제목 · 생두 · 메모 검색"));
    coffee = new QLineEdit;
    coffee->setPlaceholderText(_("생두"));
    roaster = new QLineEdit;
    roaster->setPlaceholderText(_("로스터기"));
    batch = new QLineEdit;
    batch->setPlaceholderText(_("배치 번호 · 접두"));
    source = new QComboBox;
    // The empty data of this entry is what query() passes as the source while no single source is
    // picked.
    source->addItem(_("모든 출처"), QString());
    // The item shows the translated heading but carries the untranslated word, the same one
    // _draw_listing compares with a row's source.
    for (const auto& s : ARCHIVE_SOURCES) source->addItem(_(s.heading), QString::fromLatin1(s.word));
    left->addWidget(search);
    auto* r1 = new QHBoxLayout;
    r1->addWidget(coffee, 1);
    r1->addWidget(roaster, 1);
    left->addLayout(r1);
    auto* r2 = new QHBoxLayout;
    r2->addWidget(batch, 1);
    r2->addWidget(source, 1);
    left->addLayout(r2);
    auto* r3 = new QHBoxLayout;
    dates = new QCheckBox(_("날짜"));
    // Room for the translated text plus 8 px, and at least 64 px: a hint of 40 gives 64, a hint of
    // 70 gives 78.
    dates->setFixedWidth(std::max(64, dates->sizeHint().width() + 8));
    start_date = new QDateEdit(QDate::currentDate().addYears(-1));
    end_date = new QDateEdit(QDate::currentDate());
    for (QDateEdit* d : {start_date, end_date}) {
        d->setCalendarPopup(true);
        d->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        // Matches the unticked date box; its toggled handler below switches both fields on and
        // off.
        d->setEnabled(false);
    }
    r3->addWidget(dates);
    r3->addWidget(start_date);
    r3->addWidget(end_date);
    left->addLayout(r3);
    count = label(QStringLiteral("기록을 읽고 있습니다…"), QStringLiteral("soft"));
    // The pages are turned beside their count, so a 768 px window keeps its height for the listing's rows.
    auto* r4 = new QHBoxLayout;
    prev_btn = new QPushButton(_("이전"));
    next_btn = new QPushButton(_("다음"));
    r4->addWidget(count, 1);
    r4->addWidget(prev_btn);
    r4->addWidget(next_btn);
    left->addLayout(r4);
    listing = new QListWidget;
    listing->setObjectName(QStringLiteral("analysisListing"));
    listing->setFixedWidth(320);
    // A row's date, coffee and batch wrap onto a further line rather than end in "…" in the fixed column.
    listing->setWordWrap(true);
    listing->setResizeMode(QListView::Adjust);
    left->addWidget(listing, 1);
    auto* r5 = new QHBoxLayout;
    detail_btn = new QPushButton(_("상세"));
    delete_btn = new QPushButton(_("불러온 로그 지우기"));
    detail_btn->setObjectName(QStringLiteral("analysisDetail"));
    // Both row buttons start off and are set by _current_changed from the row that is current.
    detail_btn->setEnabled(false);
    delete_btn->setEnabled(false);
    r5->addWidget(detail_btn);
    r5->addWidget(delete_btn);
    left->addLayout(r5);
    left->addWidget(label(_("최대 {count}개까지 골라 비교합니다. 첫 번째로 고른 것이 기준입니다.", {{"count", MAX_COMPARE}}),
                          QStringLiteral("faint"), true));
    body->addLayout(left);

    tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("analysisTabs"));
    auto* compare = new QWidget;
    auto* cbox = new QVBoxLayout(compare);
    cbox->setContentsMargins(0, 10, 0, 0);
    cbox->setSpacing(12);
    // The keys come back through the changed signal, where "fcs" selects the first-crack alignment
    // and any other key the charge alignment.
    auto* alignGroup = new ToggleGroup({{QStringLiteral("charge"), _("투입 기준")}, {QStringLiteral("fcs"), _("1차팝 기준")}});
    alignGroup->select(QStringLiteral("charge"));
    auto* baseRow = new QWidget;
    auto* bar = new QHBoxLayout(baseRow);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->addWidget(label(QStringLiteral("기준"), QStringLiteral("soft")));
    base_choice = new QComboBox;
    base_choice->setObjectName(QStringLiteral("analysisBase"));
    base_choice->setMinimumWidth(160);
    bar->addWidget(base_choice, 1);
    save_reference_btn = new QPushButton(_("기준 프로파일로 저장"));
    save_reference_btn->setEnabled(false);
    bar->addWidget(save_reference_btn);
    cbox->addWidget(new FoldingBar(alignGroup, baseRow));
    auto* checks = new QHBoxLayout;
    aux_check = new QCheckBox(_("보조 온도 보이기"));
    aux_check->setObjectName(QStringLiteral("compareAux"));
    // Set before toggled is connected in the loop below, so building the page does not trigger a
    // refresh().
    aux_check->setChecked(true);
    aux_check->hide();
    et_check = new QCheckBox(_("ET 보이기"));
    et_check->setObjectName(QStringLiteral("compareEt"));
    controls_check = new QCheckBox(_("제어선 보이기 (화력 · 배기 · 드럼 속도 %)"));
    controls_check->setObjectName(QStringLiteral("compareControls"));
    for (QCheckBox* c : {aux_check, et_check, controls_check}) {
        checks->addWidget(c);
        connect(c, &QCheckBox::toggled, this, [this] { refresh(); });
    }
    checks->addStretch(1);
    cbox->addLayout(checks);
    auto* plotCard = new Card(QStringLiteral("곡선 비교"), QStringLiteral("BT / RoR"));
    plots = new ComparePlots;
    plots->setMinimumHeight(260);
    legend = new QLabel;
    legend->setObjectName(QStringLiteral("compareLegend"));
    legend->setTextFormat(Qt::RichText);
    legend->setWordWrap(true);
    plotCard->body->addWidget(plots, 1);
    plotCard->body->addWidget(legend);
    cbox->addWidget(plotCard, 1);
    auto* card = new Card(QStringLiteral("기준 대비"), QStringLiteral("DELTA · DIAGNOSIS"));
    static const char* const COLUMNS[] = {"이름", "총 시간", "TP", "마이야르", "1C", "배출", "DTR", "손실", "진단",
                                          "Δ 총 시간", "Δ 1C 시간", "Δ DTR", "Δ 손실", "Δ 배출 BT", "Δ BT@마이야르",
                                          "Δ BT@1C", "Δ BT@배출", "Agtron"};
    QStringList headers;
    for (const char* c : COLUMNS) headers << _(c);
    // The column count comes from the header list, so a column added to COLUMNS widens the table
    // by itself; the code that fills the rows has to follow the same order.
    compare_table = new ComparisonTable(int(headers.size()));
    compare_table->setObjectName(QStringLiteral("analysisCompareTable"));
    compare_table->setHorizontalHeaderLabels(headers);
    compare_table->verticalHeader()->setVisible(false);
    compare_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    compare_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Set after the mode for the whole header, which would otherwise overwrite it: the name column
    // can be dragged while the others fit their contents.
    compare_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    // The height is fixed for the largest number of logs that can be compared, so the page does
    // not shift as logs are added. A MAX_COMPARE of 4, say, would give 52 + 120 = 172 px.
    compare_table->setFixedHeight(52 + 30 * MAX_COMPARE);
    status = label({}, QStringLiteral("soft"), true);
    status->setObjectName(QStringLiteral("analysisStatus"));
    // The line shows error texts and file names, where characters that look like markup must
    // appear as they are.
    status->setTextFormat(Qt::PlainText);
    card->body->addWidget(compare_table);
    card->body->addWidget(status);
    cbox->addWidget(card);
    // On a short screen the page scrolls down: squeezed, the plot would sink under the table below it.
    auto* compareScroll = new QScrollArea;
    compareScroll->setObjectName(QStringLiteral("analysisComparePage"));
    compareScroll->setFrameShape(QFrame::NoFrame);
    compareScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    compareScroll->setWidgetResizable(true);
    compareScroll->setWidget(compare);
    // Tabs are switched by position elsewhere: 0 is the comparison, 1 the detail opened by
    // open_detail, 2 the import results shown by _on_finished. Changing the order of the addTab
    // calls means changing those numbers too.
    tabs->addTab(compareScroll, _("비교"));
    detail = new LogDetail;
    tabs->addTab(detail, _("상세 보기"));
    auto* results = new QWidget;
    auto* rbox = new QVBoxLayout(results);
    import_summary = label(QStringLiteral("불러오기 결과가 여기에 표시됩니다."), QStringLiteral("soft"), true);
    import_summary->setObjectName(QStringLiteral("analysisImportSummary"));
    import_table = read_only_table({_("파일"), _("결과"), _("사유"), _("원본 경로")});
    import_table->horizontalHeader()->setStretchLastSection(false);
    import_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    import_table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Interactive);
    import_table->setColumnWidth(3, 220);
    // The file and result columns are fitted once per import, to its first rows: measuring every row blocked the
    // page for as long as the import took to show, and a column fitted on every layout measured them again on
    // each show and resize of the table.
    import_table->horizontalHeader()->setResizeContentsPrecision(200);
    import_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    import_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Interactive);
    rbox->addWidget(import_summary);
    rbox->addWidget(import_table, 1);
    tabs->addTab(results, _("불러오기 결과"));
    body->addWidget(tabs, 1);
    root->addLayout(body, 1);

    _filter_timer.setSingleShot(true);
    // Typing restarts the timer at each change, so the listing is redrawn once, 250 ms after the
    // last keystroke. The source and the dates change in single steps and are applied at once.
    _filter_timer.setInterval(250);
    connect(&_filter_timer, &QTimer::timeout, this, &AnalysisScreen::apply_filters);
    for (QLineEdit* e : {search, coffee, roaster, batch})
        connect(e, &QLineEdit::textChanged, this, [this] { _filter_timer.start(); });
    // Connected after the fields got their starting values, so filling them does not redraw the
    // listing.
    connect(source, &QComboBox::currentIndexChanged, this, &AnalysisScreen::apply_filters);
    connect(start_date, &QDateEdit::dateChanged, this, &AnalysisScreen::apply_filters);
    connect(end_date, &QDateEdit::dateChanged, this, &AnalysisScreen::apply_filters);
    connect(dates, &QCheckBox::toggled, this, [this](bool on) {
        start_date->setEnabled(on);
        end_date->setEnabled(on);
        apply_filters();
    });
    connect(prev_btn, &QPushButton::clicked, this, [this] {
        _page = std::max(0, _page - 1);
        _draw_listing();
    });
    connect(next_btn, &QPushButton::clicked, this, [this] {
        // The page may run past the end here; _draw_listing brings it back to the last one.
        ++_page;
        _draw_listing();
    });
    // Leaving the page leaves the log detail's typed edits behind: they are saved or dropped first.
    connect(back_btn, &QPushButton::clicked, this, [this] {
        if (detail->confirm_leave()) Q_EMIT backRequested();
    });
    connect(reload_btn, &QPushButton::clicked, this, &AnalysisScreen::reload);
    connect(cancel_btn, &QPushButton::clicked, this, &AnalysisScreen::cancel_work);
    connect(import_btn, &QPushButton::clicked, this, [this] {
        const QStringList files = QFileDialog::getOpenFileNames(this, _("로그 가져오기"), QString(),
                                                                _("로스트 로그 (*.ktlog *.alog)"));
        std::vector<std::filesystem::path> paths;
        for (const QString& f : files) paths.push_back(to_path(f));
        // Refused only while a job runs, when these buttons are off.
        if (!paths.empty()) (void)import_paths(paths);
    });
    connect(folder_btn, &QPushButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(this, _("폴더 불러오기"));
        if (!dir.isEmpty()) (void)import_paths({to_path(dir)}, true);   // as above
    });
    connect(listing, &QListWidget::currentItemChanged, this, [this] { _current_changed(); });
    connect(listing, &QListWidget::itemChanged, this, &AnalysisScreen::_checked);
    connect(listing, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        // The section headings in the listing carry no path, so a double click on one ends here
        // with an empty string.
        const QString p = item->data(Qt::UserRole).toString();
        // Not opened: the operator kept editing the open log, or the reason is shown.
        if (!p.isEmpty()) (void)open_detail(p);
    });
    connect(detail_btn, &QPushButton::clicked, this, [this] {
        if (auto* item = listing->currentItem(); item && !item->data(Qt::UserRole).toString().isEmpty())
            (void)open_detail(item->data(Qt::UserRole).toString());   // as above
    });
    connect(delete_btn, &QPushButton::clicked, this, &AnalysisScreen::_delete_current);
    connect(detail, &LogDetail::compareRequested, this, [this](const QString& p) {
        // A redraw brings the ticks in line with _selected_paths. On a refusal the status text is
        // copied to the detail page, because the status line itself sits on the comparison tab,
        // which is not in view then.
        if (add_log(p)) {
            tabs->setCurrentIndex(0);
            _draw_listing();
        } else {
            detail->message->setText(status->text());
        }
    });
    connect(detail, &LogDetail::saved, this, &AnalysisScreen::relist);
    connect(detail, &LogDetail::referenceRequested, this, [this](const RoastLog& log) { save_reference(log); });
    connect(alignGroup, &ToggleGroup::changed, this, [this](const QString& key) {
        _set_align(key == QStringLiteral("fcs") ? CompareAlign::FCS : CompareAlign::CHARGE);
    });
    connect(base_choice, &QComboBox::currentIndexChanged, this, [this](int i) {
        // The entries are taken to stand in the order of _selected_paths, so the index alone finds
        // the path. An emptied box reports -1, which leaves the base path as it was.
        if (i >= 0 && i < int(_selected_paths.size())) _base_path = _selected_paths[std::size_t(i)];
        refresh();
    });
    connect(save_reference_btn, &QPushButton::clicked, this, [this] {
        // There may be no base to save, for which base() gives a null pointer.
        if (const CompareEntry* b = base()) save_reference(b->log);
    });
    connect(theme::changes(), &theme::ThemeChanges::changed, this, &AnalysisScreen::refresh_theme);
    // The scan launched at the top touched no widget, so its progress row and button states are
    // set now that they exist.
    _show_started();
}

// Leaves the page without waiting for a running job. The worker holds its own share of the archive
// and the cancel flag and reaches the screen through the handle alone, so it can finish after the
// screen is gone.
AnalysisScreen::~AnalysisScreen() {
    // Cleared first: calls already queued, and those the worker still posts, then find no screen
    // and do nothing.
    _handle->screen = nullptr;
    if (_task) {
        _task->cancel->set();
        // A zero wait merely asks whether the thread has ended; one still busy is let go instead
        // of holding up the main thread.
        if (!_task->thread.join_for(0.0)) _task->thread.release();
    }
}

// Tests the direct parent folder, so a file in a subfolder does not count. The path is compared as
// given, without resolving links, and so has to be in resolved form already, as _importedResolved
// is.
bool AnalysisScreen::_in_imported(const QString& path) const {
    return to_path(path).parent_path() == _importedResolved;
}

void AnalysisScreen::reload() {
    if (_stopping) return;
    if (_task) {
        // One flag holds any number of requests: three calls during a job lead to a single scan
        // when it ends.
        _reload_pending = true;
        return;
    }
    _launch_scan();
    _show_started();
}

void AnalysisScreen::_launch_scan() {
    // Counts the scans launched here, not the ones that import and delete jobs run at their end.
    ++scans_started;
    auto arch = archive;
    std::weak_ptr<Handle> weak = _handle;
    _launch(JobKind::SCAN, [arch, weak](const CancelFlag& cancel, const ProgressFn& progress) {
        // The rows are shown as soon as they are read; the job ends once their hashes are in.
        const auto listed = [weak](std::vector<LogMetadata> rows, std::vector<FilterKeys> keys) {
            // Held by pointer because std::function copies what it captures: copies of the call
            // share the one set of rows instead of duplicating it.
            auto shown = std::make_shared<JobResult>();
            shown->rows = std::move(rows);
            shown->keys = std::move(keys);
            post_to(weak, [shown](AnalysisScreen* s) { s->_on_listed(std::move(*shown)); });
        };
        JobResult r;
        r.rows = arch->scan(&cancel, progress, listed, &r.keys);
        // Caught apart from the scan so that a failing index does not cost the rows already read.
        // An exception from scan() itself goes up to _launch and ends the job as failed.
        try {
            r.index = arch->index();
        } catch (const std::exception&) {
            r.index = Json::object();   // a damaged index still lists every file, without source paths
        }
        return r;
    });
}

// True means the import was started or is held until the running scan ends. False means it was
// refused: the screen is stopping, another kind of job runs, the scan has not shown its rows yet,
// or an import is waiting already.
bool AnalysisScreen::import_paths(const std::vector<std::filesystem::path>& paths, bool folder) {
    if (_stopping) return false;
    if (_task) {
        // A scan whose rows are shown is still hashing them: the import, which skips known content by those
        // hashes, starts once the scan has ended.
        if (_task->kind != JobKind::SCAN || !_task->listed || _task->import) return false;
        _task->import = {paths, folder};
        // A scan can hold one import, so no second one is offered until _on_finished switches the
        // buttons on again.
        for (QPushButton* b : {import_btn, folder_btn}) b->setEnabled(false);
        return true;
    }
    auto arch = archive;
    _start_task(JobKind::IMPORT, [arch, paths, folder](const CancelFlag& cancel, const ProgressFn& progress) {
        JobResult r;
        r.results = arch->import_logs(paths, folder, &cancel, progress);
        // Scanned without the cancel flag on purpose: after a cancelled import the copies made so
        // far are in the folder, and the listing has to show them.
        r.rows = arch->scan(nullptr, progress, {}, &r.keys);
        r.index = arch->index();
        return r;
    });
    return true;
}

void AnalysisScreen::_start_task(JobKind kind, std::function<JobResult(const CancelFlag&, const ProgressFn&)> job) {
    _launch(kind, std::move(job));
    _show_started();
}

// Puts the page into its working state; _on_finished takes it back.
void AnalysisScreen::_show_started() {
    progress_row->show();
    // A range of 0 to 0 makes the bar a busy indicator until the first progress call brings a real
    // total.
    progress->setRange(0, 0);
    progress_label->setText(_("준비 중…"));
    for (QPushButton* b : {import_btn, folder_btn, reload_btn, delete_btn}) b->setEnabled(false);
    // A cancelled job before this one will have left the button disabled.
    cancel_btn->setEnabled(true);
}

// Touches no widget: the first scan is launched before the page's widgets exist. The worker's calls are queued to
// the main thread, so they reach the screen only once it is built.
void AnalysisScreen::_launch(JobKind kind, std::function<JobResult(const CancelFlag&, const ProgressFn&)> job) {
    // Replaces the task held so far, so none may be running: reload() and import_paths() return
    // early while one is, and _on_finished resets it before starting the next job.
    _task = std::make_unique<Task>();
    _task->kind = kind;
    std::weak_ptr<Handle> weak = _handle;
    // The worker gets the flag itself and not the task, which belongs to the main thread and may
    // be destroyed first.
    auto cancel = _task->cancel;
    auto post = [weak](std::function<void(AnalysisScreen*)> call) { post_to(weak, std::move(call)); };
    ProgressFn progressFn = [post](std::int64_t done, std::int64_t total, const QString& stage) {
        post([done, total, stage](AnalysisScreen* s) { s->_on_progress(done, total, stage); });
    };
    // Texts are translated on the main thread: the worker only carries the raw error text.
    // A fresh task's thread has no earlier one alive, the only reason a start is refused.
    (void)_task->thread.start("analysis-archive", [job = std::move(job), cancel, progressFn, post, kind, arch = archive] {
        // Stays empty when the job throws, which _on_finished reads as a failure.
        std::optional<JobResult> result;
        QString error;
        try {
            result = job(*cancel, progressFn);
            result->notices = arch->take_notices();
        } catch (const std::exception& ex) {
            error = error_text(ex);
            // An exception without text still has to leave a non-empty error: when take_notices()
            // throws, result is already filled and the error is all that marks the failure.
            if (error.isEmpty()) error = QStringLiteral("?");
        } catch (...) {
            error = QStringLiteral("?");
        }
        const bool cancelled = cancel->is_set();
        // This is the worker's last step, queued after its progress calls, so the main thread sees
        // them in that order.
        post([kind, cancelled, result = std::move(result), error](AnalysisScreen* s) mutable {
            s->_on_finished(kind, cancelled, std::move(result), error);
        });
    });
}

void AnalysisScreen::_on_progress(std::int64_t current, std::int64_t total, const QString& stage) {
    // Without a task there is no progress row to update.
    if (!_task) return;
    progress_label->setText(_("{stage} · {current} / {total}개",
                              {{"stage", _(stage)}, {"current", grouped(current)}, {"total", grouped(total)}}));
    // A total of 0 would give the range 0 to 0, which is the busy indicator, so the upper end is
    // at least 1.
    progress->setRange(0, int(std::max<std::int64_t>(1, total)));
    progress->setValue(int(current));
}

// Shows a scan's rows while it is still working on their hashes. From here on import_paths accepts
// an import to be held; the reload and delete buttons stay off because the task is still set.
void AnalysisScreen::_on_listed(JobResult shown) {
    if (!_task || _task->kind != JobKind::SCAN) return;
    _task->listed = true;
    for (QPushButton* b : {import_btn, folder_btn}) b->setEnabled(true);
    metadata = std::move(shown.rows);
    metadata_keys = std::move(shown.keys);
    // Comes before the redraw, which takes the ticks from the selected paths.
    _prune_selection();
    apply_filters();
}

void AnalysisScreen::_on_finished(JobKind kind, bool cancelledAtEnd, std::optional<JobResult> result, const QString& error) {
    // The flag is looked at again because the operator may have pressed cancel after the worker
    // read it, while this call was still waiting in the queue.
    const bool cancelled = cancelledAtEnd || (_task && _task->cancel->is_set());
    // The rows already shown come back with their hashes: the page the operator turned to stays.
    const bool listed = _task && _task->listed;
    std::optional<std::pair<std::vector<std::filesystem::path>, bool>> import;
    // What the task holds is taken out before it is reset. The reset has to come before the calls
    // further down, since _current_changed, reload and import_paths all take a set _task for a
    // running job.
    if (_task) {
        import = std::move(_task->import);
        (void)_task->thread.join_for(1.0);
        _task.reset();
    }
    progress_row->hide();
    // The delete button is left out: whether it may be used depends on the current row, which
    // _current_changed works out after the redraw.
    for (QPushButton* b : {import_btn, folder_btn, reload_btn}) b->setEnabled(true);
    if (!error.isEmpty() || !result) {
        QString msg = _(error);
        // A Korean text left after translation has no English entry, so an English page shows a
        // general sentence instead of a mixed one. The rows shown so far stay as they are after a
        // failure.
        if (language() == QStringLiteral("en") && has_hangul(msg))
            msg = _("The requested analysis task failed. Check the selected files and try again.");
        status->setText(_("기록 작업 실패: {error}", {{"error", msg}}));
    } else {
        // A cancelled scan may have stopped partway, so its rows do not replace the ones on the
        // page. Import and delete jobs scan without the cancel flag and are taken over even when
        // cancelled.
        if (!(kind == JobKind::SCAN && cancelled)) {
            metadata = std::move(result->rows);
            metadata_keys = std::move(result->keys);
            _provenance.clear();
            // Maps the file name of a copy to the path it came from, for open_detail. An index
            // that is no object leaves the map empty, and an entry without a text source is stored
            // with an empty path.
            if (result->index.is_object())
                for (auto it = result->index.begin(); it != result->index.end(); ++it) {
                    const Json& v = it.value();
                    QString src;
                    if (v.is_object() && v.contains("source") && v["source"].is_string()) src = qs(v["source"].get<std::string>());
                    _provenance[qs(it.key())] = src;
                }
        }
        if (kind == JobKind::IMPORT) {
            import_results = std::move(result->results);
            int imported = 0, skipped = 0, failed = 0;
            std::vector<QStringList> rows;
            for (const auto& r : import_results) {
                // A result with a status other than these three is listed in the table but not
                // counted in the summary.
                if (r.status == QString::fromUtf8(IMPORT_DONE)) ++imported;
                else if (r.status == QString::fromUtf8(IMPORT_SKIPPED)) ++skipped;
                else if (r.status == QString::fromUtf8(IMPORT_FAILED)) ++failed;
                // A done import's reason joins finished sentences (the copy, then the log's warnings), each its own key.
                QString reason = _(r.reason);
                if (r.status == QString::fromUtf8(IMPORT_DONE)) {
                    QStringList parts;
                    for (const QString& part : r.reason.split(QStringLiteral(" · "))) parts << _(part);
                    reason = parts.join(QStringLiteral(" · "));
                }
                // The order of the four values is the order of the headers given to import_table.
                rows.push_back({path_text(to_path(r.source).filename()), _(r.status), reason, r.source});
            }
            import_summary->setText(_("{prefix}불러옴 {imported}개 · 건너뜀 {skipped}개 · 실패 {failed}개",
                                      {{"prefix", cancelled ? _("취소됨 · ") : QString()},
                                       {"imported", imported}, {"skipped", skipped}, {"failed", failed}}));
            fill_rows(import_table, rows);
            tabs->setCurrentIndex(2);
            import_table->resizeColumnToContents(0);
            import_table->resizeColumnToContents(1);
        }
        // A cancelled import says so in its own summary above, so the status line is left to the
        // other kinds of job.
        if (cancelled && kind != JobKind::IMPORT) status->setText(_("기록 탐색을 취소했습니다."));
        QStringList notices;
        for (const ArchiveNotice& n : result->notices) {
            QString why = _(n.error);
            // The cause is added in brackets unless the message already contains it: "cannot read"
            // with the cause "access denied" becomes "cannot read (access denied)", while a
            // message that names the cause stays as it is.
            if (!n.cause.isEmpty() && !why.contains(n.cause)) why += QStringLiteral(" (") + n.cause + QLatin1Char(')');
            notices << _(n.text, {{"file", n.file}, {"error", why}});
        }
        // Notices go one to a line and replace the text about a cancelled scan, if both are there.
        if (!notices.isEmpty()) status->setText(notices.join(QLatin1Char('\n')));
    }
    _prune_selection();
    if (listed)
        _draw_listing();
    else
        apply_filters();
    // Comes last, when the finished job is fully cleared away, because either branch starts the
    // next one. A held import goes ahead even if the scan failed; cancel_work has already dropped
    // it if the operator cancelled after asking for it.
    if (import && !_stopping) {
        _reload_pending = false;   // the import scans again
        (void)import_paths(import->first, import->second);
    } else if (_reload_pending) {
        _reload_pending = false;
        reload();
    }
}

// Asks the job to end and waits for it up to the timeout; false means the worker is still running.
// The screen then starts no reload and no import any more, including an import held behind a scan.
bool AnalysisScreen::stop(double timeout) {
    _stopping = true;
    if (!_task) return true;
    _task->cancel->set();
    return _task->thread.join_for(timeout);
}

void AnalysisScreen::closeEvent(QCloseEvent* event) {
    // Closing sets the same flags as stop() but does not wait for the worker.
    _stopping = true;
    if (_task) _task->cancel->set();
    QWidget::closeEvent(event);
}

// Only asks: the job ends when the worker notices the flag, and until then the task and the
// progress row stay.
void AnalysisScreen::cancel_work() {
    if (!_task) return;
    _task->cancel->set();
    _task->import.reset();
    // Shows that the request was taken; _show_started enables the button again for the next job.
    cancel_btn->setEnabled(false);
    progress_label->setText(_("취소 중… 처리된 사본은 보존합니다."));
}

// Collects the filter fields as they stand, with outer spaces removed from the typed ones. While
// the date box is off, start and end stay unset, whatever the disabled date fields show.
ArchiveFilter AnalysisScreen::query() const {
    ArchiveFilter f;
    f.text = search->text().trimmed();
    f.coffee = coffee->text().trimmed();
    f.roaster = roaster->text().trimmed();
    f.batch = batch->text().trimmed();
    f.source = source->currentData().toString();
    if (dates->isChecked()) {
        f.start = start_date->date().toString(QStringLiteral("yyyy-MM-dd"));
        f.end = end_date->date().toString(QStringLiteral("yyyy-MM-dd"));
    }
    return f;
}

void AnalysisScreen::apply_filters() {
    // A changed filter gives a different set of rows, so the old page number means nothing and the
    // listing starts from the front.
    _page = 0;
    _draw_listing();
}

// Rebuilds the current page of the listing from metadata, the filters and the selection. It keeps
// _page as far as the rows allow, so callers that want to start over go through apply_filters.
void AnalysisScreen::_draw_listing() {
    // The pointers lead into metadata, which therefore must not change while they are used.
    // metadata_keys runs parallel to it, index by index.
    const std::vector<const LogMetadata*> rows = matching_logs(metadata, query(), &metadata_keys);
    // Rounds up, with one page for an empty listing: at a page_size of 50, 100 rows make 2 pages,
    // 101 make 3, and none makes 1.
    const int pages = std::max<int>(1, int((rows.size() + page_size - 1) / page_size));
    _page = std::min(_page, pages - 1);
    count->setText(_("{shown} / {total}개 · {page}/{pages} 페이지",
                     {{"shown", grouped(std::int64_t(rows.size()))}, {"total", grouped(std::int64_t(metadata.size()))},
                      {"page", _page + 1}, {"pages", pages}}));
    prev_btn->setEnabled(_page > 0);
    next_btn->setEnabled(_page + 1 < pages);
    // Remembered as a path because clear() below deletes the items themselves.
    QString current;
    if (auto* item = listing->currentItem()) current = item->data(Qt::UserRole).toString();
    // Setting a check state would otherwise call _checked for rows that are merely being redrawn,
    // and clearing the list would report changes of the current row halfway through.
    listing->blockSignals(true);
    listing->clear();
    QString lastSource;
    const std::size_t first = std::size_t(_page) * page_size;
    for (std::size_t i = first; i < std::min(rows.size(), first + page_size); ++i) {
        const LogMetadata& r = *rows[i];
        // A heading opens each run of rows with the same source, and the first row of a page gets
        // one as well, so a group continued from the page before is still named.
        if (i == first || r.source != lastSource) {
            // A source missing from ARCHIVE_SOURCES is shown under its raw word.
            QString heading = r.source;
            for (const auto& s : ARCHIVE_SOURCES)
                if (r.source == QLatin1String(s.word)) heading = _(s.heading);
            auto* section = new QListWidgetItem(heading, listing);
            // Without flags the heading cannot be selected or ticked.
            section->setFlags(Qt::NoItemFlags);
            section->setForeground(theme::qcolor(theme::color("INK_FAINT")));
        }
        lastSource = r.source;
        const QString stem = path_text(to_path(r.path).stem());
        QString name = stem;
        // A reference profile goes by its title when it has one; other logs go by their file name
        // without the extension.
        if (r.source == QLatin1String("reference") && !r.title.trimmed().isEmpty()) name = r.title.trimmed();
        // The roaster shows as the filter matches it; a fast simulator run names the simulator once, with its speed.
        QString roaster_text = r.roaster_shown();
        QString speed_text;
        // An unset speed and a speed of exactly 1 show nothing. At 2.5 the row reads "시뮬레이터 ×2.5",
        // and a roaster text that says no more than "시뮬레이터" is dropped so the word does not appear
        // twice.
        if (r.simulator_speed && *r.simulator_speed != 1.0) {
            speed_text = _("시뮬레이터 ×{speed}", {{"speed", qs(py_g(*r.simulator_speed, 12))}});
            if (roaster_text == _("시뮬레이터")) roaster_text.clear();
        }
        QStringList sub;
        // Batch number 0 is Artisan's "no batch": its prefix alone names none.
        const QString batch_text = r.batch_number == 0 ? QString() : r.batch().trimmed();
        for (const QString& s : {r.date.trimmed(), r.coffee.trimmed(), roaster_text, batch_text, speed_text})
            if (!s.isEmpty()) sub << s;
        // With no details at all the text would end in the line break; the loop below strips it,
        // so such a row has a single line.
        QString text = name + QLatin1Char('\n') + sub.join(QStringLiteral(" · "));
        while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
        auto* item = new QListWidgetItem(text, listing);
        item->setData(Qt::UserRole, r.path);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        // The ticks come from _selected_paths and not from the old items, so a selection survives
        // turning pages and filtering its rows out of view.
        const bool ticked = std::find(_selected_paths.begin(), _selected_paths.end(), r.path) != _selected_paths.end();
        item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
        if (r.path == current) listing->setCurrentItem(item);
    }
    listing->blockSignals(false);
    // Called by hand because the signals were blocked: the remembered row may have left the page,
    // and the buttons must follow.
    _current_changed();
}

void AnalysisScreen::_current_changed() {
    const QString p = listing->currentItem() ? listing->currentItem()->data(Qt::UserRole).toString() : QString();
    detail_btn->setEnabled(!p.isEmpty());
    // Deleting is offered for copies in the app's import folder and not while a job runs; a log
    // elsewhere can be opened but not deleted here.
    delete_btn->setEnabled(!p.isEmpty() && _in_imported(p) && !_task);
}

void AnalysisScreen::_delete_current() {
    auto* item = listing->currentItem();
    const QString p = item ? item->data(Qt::UserRole).toString() : QString();
    // The conditions of the button are tested again before asking, since the method acts on
    // whatever row is current when it is called.
    if (p.isEmpty() || !_in_imported(p) || _task) return;
    if (!ask_yes_no(this, QStringLiteral("불러온 로그 지우기"),
                    _("{filename}의 앱 폴더 사본을 지울까요? 원본 파일은 보존합니다.",
                      {{"filename", path_text(to_path(p).filename())}})))
        return;
    auto arch = archive;
    // Taken by value, because the redraw at the end of the job deletes the listing item.
    const std::filesystem::path target = to_path(p);
    _start_task(JobKind::DELETE, [arch, target](const CancelFlag& cancel, const ProgressFn& progress) {
        // Cancelling works up to the moment of deletion. The scan afterwards ignores the flag, so
        // the listing matches the folder in either case.
        if (!cancel.is_set()) arch->delete_imported(target);
        JobResult r;
        r.rows = arch->scan(nullptr, progress, {}, &r.keys);
        r.index = arch->index();
        return r;
    });
}

// Updates the single row of a log the detail page has just saved, without a scan. A path that
// matches no row leaves the listing alone.
void AnalysisScreen::relist(const QString& path) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(to_path(path), ec);
    // Rows are found by equal path text, so the path is resolved first; if that fails it is used
    // as it came.
    const QString key = path_text(ec ? to_path(path) : resolved);
    // Done before the row is looked for, so the reading from before the save is dropped even when
    // the log is not listed.
    drop_cached(to_path(key));
    for (std::size_t i = 0; i < metadata.size(); ++i) {
        if (metadata[i].path != key) continue;
        try {
            // The source is carried over from the old row, as it comes from where the log was
            // found and is handed to read() from outside.
            metadata[i] = LogMetadata::read(to_path(key), metadata[i].source);
        } catch (const std::exception& ex) {
            // The row keeps its old texts; the next scan reads the file again.
            log_message(LogLevel::WARNING, "ui.analysis",
                        "could not read the saved log again: " + u8(key) + ": " + u8(error_text(ex)));
            return;
        }
        // The filter keys belong to the old texts and must change together with the row, or a
        // search would still match what was there before.
        if (i < metadata_keys.size()) metadata_keys[i] = filter_keys(metadata[i]);
        // Drawn directly and not through apply_filters, so the page the operator is on stays.
        _draw_listing();
        return;
    }
}

// Returns true when the log is open and its tab is in front. False means it could not be read,
// with the reason in the status line, or that the operator chose to stay with the unsaved log.
bool AnalysisScreen::open_detail(const QString& path) {
    try {
        RoastLog log = _read_cached(path);
        // canonical() throws for a file that no longer exists, which ends in the handler below
        // like a failed read.
        const std::filesystem::path resolved = std::filesystem::canonical(to_path(path));
        QString original;
        // Only a copy in the import folder has a recorded origin, found by its file name;
        // otherwise the original path is passed on empty.
        if (resolved.parent_path() == _importedResolved) {
            auto it = _provenance.find(path_text(resolved.filename()));
            if (it != _provenance.end()) original = it->second;
        }
        // The fields would show the next log over what was typed for this one; a log that cannot be read
        // leaves them as they are without a question.
        if (!detail->confirm_leave()) {
            // The click has already moved the listing to the other log, so it is set back to the
            // one still open.
            _point_listing_at_detail();
            return false;
        }
        // A save just answered may have rewritten this very log: what it holds now is read after the question.
        if (detail->path && *detail->path == resolved) log = _read_cached(path);
        detail->open_log(resolved, log, original);
    } catch (const std::exception& ex) {
        status->setText(_("상세 보기를 열지 못했습니다: {ex}", {{"ex", error_text(ex)}}));
        return false;
    }
    tabs->setCurrentIndex(1);
    return true;
}

// Searches the rows of the page on show; if the open log is on another page or filtered out, the
// current row stays where it is.
void AnalysisScreen::_point_listing_at_detail() {
    if (!detail->path) return;
    for (int i = 0; i < listing->count(); ++i) {
        std::error_code ec;
        // Resolved the same way as the open path, so that two spellings of one file still match. A
        // row whose path cannot be resolved is passed over.
        const auto p = std::filesystem::weakly_canonical(to_path(listing->item(i)->data(Qt::UserRole).toString()), ec);
        if (!ec && p == *detail->path) listing->setCurrentRow(i);
    }
}

// ---------------------------------------------------------------- comparison

} // namespace kt
