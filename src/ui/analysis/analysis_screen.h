#pragma once
// The analysis page: the archive of own, imported and reference logs with filters and pages, archive jobs
// (scan, import, delete) one at a time on a worker thread, the log detail and the comparison of up to six logs.
// Widgets and members are main-thread only; the worker touches only the archive and the cancel flag it shares.

#include "devices/owned_thread.h"
#include "engine/job_control.h"
#include "engine/log_archive.h"
#include "engine/roast_compare.h"
#include "engine/roast_library.h"

#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace kt {

class ComparePlots;
class LogDetail;

// The comparison table: the name column takes the width the others leave, never under 170 px.
class ComparisonTable : public QTableWidget {
public:
    explicit ComparisonTable(int columns, QWidget* parent = nullptr) : QTableWidget(0, columns, parent) {}
    void fit_name_column();

protected:
    void resizeEvent(QResizeEvent* event) override;
};

class AnalysisScreen : public QWidget {
    Q_OBJECT
public:
    enum class JobKind { SCAN, IMPORT, DELETE };
    struct JobResult {
        std::vector<LogMetadata> rows;
        std::vector<FilterKeys> keys;   // filter_keys(rows), made by the scan on the worker
        Json index = Json::object();
        std::vector<ImportResult> results;
        std::vector<ArchiveNotice> notices;
    };

    AnalysisScreen(std::filesystem::path roasts_dir, ProfileLibrary& library, QWidget* parent = nullptr,
                   std::optional<std::filesystem::path> data_dir = std::nullopt);
    ~AnalysisScreen() override;

    void reload();
    // Bounded wait for a running job; true when no worker is left.
    [[nodiscard]] bool stop(double timeout = 0.3);
    [[nodiscard]] bool import_paths(const std::vector<std::filesystem::path>& paths, bool folder = false);
    [[nodiscard]] bool open_detail(const QString& path);
    ArchiveFilter query() const;
    void apply_filters();
    void cancel_work();
    bool busy() const { return _task != nullptr; }
    // Forgets the cached copy of a file its owner has just rewritten.
    void drop_cached(const std::filesystem::path& path);
    // A listed log its owner has just rewritten: its row, and what the filters match, are read again.
    void relist(const QString& path);

    // Comparison.
    [[nodiscard]] bool add_log(const QString& path);
    const CompareEntry* base() const;
    void refresh();
    void refresh_theme();
    // The BT area's range: 10 °C beyond the drawn temperatures, never inside 50..250.
    std::pair<double, double> bt_range() const;
    void save_reference(const RoastLog& log, const std::optional<QString>& name = std::nullopt);

    std::filesystem::path roasts_dir;
    ProfileLibrary* library;   // not owned; outlives the screen
    std::shared_ptr<LogArchive> archive;
    std::vector<LogMetadata> metadata;
    std::vector<FilterKeys> metadata_keys;   // filter_keys(metadata)
    std::vector<ImportResult> import_results;
    static constexpr int page_size = 100;
    // Resolved path -> (mtime ns, size, log); at most MAX_COMPARE + 2 entries, oldest insertion evicted.
    std::map<QString, std::tuple<std::int64_t, std::int64_t, RoastLog>> _log_cache;
    std::vector<QString> _log_cache_order;
    CompareAlign align = CompareAlign::CHARGE;
    std::vector<CompareEntry> entries;
    std::vector<QString> _selected_paths;
    int scans_started = 0;   // how many scan jobs ran (the pending-reload rule is observable through it)

    LogDetail* detail;
    QTabWidget* tabs;
    QPushButton *import_btn, *folder_btn, *reload_btn, *back_btn, *cancel_btn;
    QWidget* progress_row;
    QLabel* progress_label;
    QProgressBar* progress;
    QLineEdit *search, *coffee, *roaster, *batch;
    QComboBox* source;
    QCheckBox* dates;
    QDateEdit *start_date, *end_date;
    QLabel* count;
    QListWidget* listing;
    QPushButton *prev_btn, *next_btn, *detail_btn, *delete_btn;
    QLabel* import_summary;
    QTableWidget* import_table;
    QComboBox* base_choice;
    QPushButton* save_reference_btn;
    ComparisonTable* compare_table;
    QCheckBox *aux_check, *et_check, *controls_check;
    ComparePlots* plots;
    QLabel* legend;
    QLabel* status;
    int _page = 0;

Q_SIGNALS:
    void backRequested();
    void referenceSaved(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Task;
    struct Handle;
    RoastLog _read_cached(const QString& path);
    void _start_task(JobKind kind, std::function<JobResult(const CancelFlag&, const ProgressFn&)> job);
    void _launch(JobKind kind, std::function<JobResult(const CancelFlag&, const ProgressFn&)> job);
    void _launch_scan();
    void _show_started();
    void _on_progress(std::int64_t current, std::int64_t total, const QString& stage);
    void _on_listed(JobResult shown);
    void _on_finished(JobKind kind, bool cancelled, std::optional<JobResult> result, const QString& error);
    void _draw_listing();
    void _current_changed();
    // After "keep editing": the listing marks the log the detail holds again.
    void _point_listing_at_detail();
    void _checked(QListWidgetItem* item);
    void _delete_current();
    void _prune_selection();
    void _set_align(CompareAlign a);
    void _fill_table();
    bool _in_imported(const QString& path) const;

    std::unique_ptr<Task> _task;
    std::shared_ptr<Handle> _handle;
    std::map<QString, QString> _provenance;
    QString _base_path;   // resolved path of the chosen base; the first entry when it is not compared
    bool _reload_pending = false;
    bool _stopping = false;
    QTimer _filter_timer;
    std::filesystem::path _importedResolved;
};

} // namespace kt
