#pragma once
// The read-only view of one saved roast log: graph, key figures, events, control changes, diagnosis and the
// three editable properties, which it hands to its owner to write. Main thread only.

#include "engine/roast_compare.h"
#include "logfile/roast_log.h"
#include "roasters/roaster_profile.h"

#include <QStringList>
#include <QWidget>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace kt {

class RoastGraph;

QTableWidget* read_only_table(const QStringList& headers, QWidget* parent = nullptr);
void fill_rows(QTableWidget* table, const std::vector<QStringList>& rows);

class LogDetail : public QWidget {
    Q_OBJECT
public:
    explicit LogDetail(QWidget* parent = nullptr);

    // Shows a log. Throws RoastLogError, changing nothing, for a log without CHARGE or whose DROP precedes it.
    void open_log(const std::filesystem::path& path, const RoastLog& log, const QString& original = {});
    void set_cloud_reference_access(bool enabled, const QString& reason = {});
    void save_completed(const RoastLog& log);
    void save_failed(const QString& message);
    // Without a destination asks with a file dialog.
    void export_csv(const std::optional<std::filesystem::path>& destination = std::nullopt);
    void show_original();
    // Title, coffee or memo typed and not yet saved into the open log (blanks around the title and coffee,
    // which the save trims, do not count).
    bool has_unsaved_edits() const;
    // Before the typed edits would be left behind: asks to save them, discard them (the fields show the log
    // again) or keep editing. True when there is nothing to keep or it was saved or discarded.
    [[nodiscard]] bool confirm_leave(bool closing = false);
    // Device-unit conversions of the log's controls from the built-in catalog: only for controls that were
    // app-written then and still are, and only while the catalog entry has the log's revision.
    static std::map<Control, ControlSpec> _catalog_specs(const RoastLog& log);

    std::optional<std::filesystem::path> path;
    QString original;
    std::optional<CompareEntry> entry;
    std::map<Control, ControlSpec> _specs;

    QLabel* heading;
    QLabel* import_warning;
    QPushButton* compare_btn;
    QPushButton* reference_btn;
    QPushButton* cloud_reference_btn;
    QPushButton* csv_btn;
    QPushButton* original_btn;
    RoastGraph* graph;
    QLabel* aux_legend;
    QCheckBox* power_legend;
    QTabWidget* panels;
    QTableWidget* summary_table;
    QTableWidget* event_table;
    QTableWidget* control_table;
    QPlainTextEdit* diagnosis;
    QWidget* metadata_editor;
    QLineEdit* title_edit;
    QLineEdit* coffee_edit;
    QPlainTextEdit* notes;
    QLabel* save_status;
    QLabel* read_only_note;   // why the fields of a file that cannot be saved are read only
    QPushButton* save_btn;
    QLabel* message;

Q_SIGNALS:
    void compareRequested(const QString& path);
    void referenceRequested(const kt::RoastLog& log);
    void cloudReferenceRequested(const kt::RoastLog& log, const QString& path);
    void saveRequested(const kt::RoastLog& log, const QString& path);
    // The open log's file was rewritten with the typed edits (resolved path).
    void saved(const QString& path);

private:
    void _enable(bool enabled);
    void _update_cloud_reference_button();
    void _save_edits();
    void _cursor(std::optional<double> x);
    void _show_properties(const RoastLog& log);
    // "저장 안 됨" while the fields differ from what the open log filled them with.
    void _refresh_unsaved();

    bool _cloudReferenceAccess = false;
    QString _cloudReferenceReason;
    QString _shownTitle, _shownCoffee, _shownNotes;   // the edit fields as the open log filled them
};

} // namespace kt
