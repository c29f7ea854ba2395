#pragma once
// The dashboard's summary column: the last finished batch (status, key figures, graph with the result
// form, phases, record sentence, events), hover read-outs, copy and CSV. Main thread only.

#include "logfile/roast_log.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QFrame>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <vector>

class QBoxLayout;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kt {

class ControlScreen;
class ResultForm;
class RoastGraph;
class SpinDragFilter;

// One key-figure tile.
class KpiCard : public QFrame {
    Q_OBJECT
public:
    explicit KpiCard(const QString& caption, QWidget* parent = nullptr);
    void set(const QString& value, const QString& extra = {}, const theme::TokenColor& colour = {},
             const std::optional<QString>& caption = std::nullopt, const QString& tooltip = {});

    QLabel* value;
    QLabel* extra;
    QLabel* caption;

private:
    int value_size() const;
    QString _caption;
};

class BatchSummary : public QWidget {
    Q_OBJECT
public:
    // The queue panel is placed second in the column (the screen moves it to a tab of its own when low).
    BatchSummary(ControlScreen& screen, Card* queue_panel, SpinDragFilter* spin_filter, QWidget* parent = nullptr);

    // Shows the batch (none: the empty view) in the tiles, graph, phases, sentence and events.
    void show_log(const std::optional<RoastLog>& log);
    // The caption of the auxiliary temperature, none when the roaster has none.
    void set_graph_aux_label(const std::optional<QString>& text);
    // That of the current roaster.
    void show_roaster_aux_label();
    void set_notice(const QString& text);
    void hover(std::optional<double> time);
    void copy_sentence();
    void save_csv();
    // Folds the wide rows (narrow) and tightens the cards (small) as the page's size asks.
    void apply_layout(bool narrow, bool small, int page_height);
    void relayout_result_form();
    // The queue panel sits in the column when the page is tall enough, on a tab of its own when not.
    void restore_queue_panel(QWidget* queue_panel);
    void release_queue_panel(QWidget* queue_panel);

    ResultForm* result_form = nullptr;
    RoastGraph* graph = nullptr;
    QLabel* status_title = nullptr;
    QLabel* status_level = nullptr;
    QPushButton* save_preset_btn = nullptr;
    QPushButton* pin_reference_btn = nullptr;
    QLabel* notice_label = nullptr;
    std::vector<KpiCard*> kpis;
    std::vector<QLabel*> phase_values;      // drying, Maillard, development
    QLabel* sentence_label = nullptr;
    QPushButton* copy_sentence_btn = nullptr;
    QPushButton* csv_btn = nullptr;
    QVBoxLayout* event_list = nullptr;
    std::map<QString, QLabel*> hover_values; // TIME, BT, ET, AUX_TEMP, DRUM, ROR, HEAT

Q_SIGNALS:
    void saveLogAsPresetRequested();
    void pinReferenceClicked();

private:
    Card* build_graph_card(SpinDragFilter* spin_filter);
    void draw_log(const RoastLog& log);
    void layout_kpis(int columns);

    ControlScreen& _screen;
    std::optional<RoastLog> _log;            // drawn in the graph
    std::vector<double> _xs;                 // drawn times, seconds from CHARGE
    std::int64_t _log_start_idx = 0;
    std::int64_t _log_end_idx = -1;
    std::vector<double> _ror;                // of the whole log
    QVBoxLayout* _column = nullptr;
    QBoxLayout* _status_buttons = nullptr;
    QBoxLayout* _bottom_row = nullptr;
    QGridLayout* _kpi_grid = nullptr;
    QHBoxLayout* _hover_strip = nullptr;
    int _kpi_columns = 0;
    QWidget* _graph_hint = nullptr;
    QWidget* _aux_readout = nullptr;
    QLabel* _aux_caption = nullptr;
    QLabel* _aux_value = nullptr;
    Card* _graph_card = nullptr;
    std::vector<Card*> _cards;
};

} // namespace kt
