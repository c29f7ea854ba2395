#pragma once
// The dashboard's batch queue card: the quantity inputs with their check, recommendation and estimates
// before a queue, and the running queue's state, countdown and results. It only shows the main window's
// queue and never changes it: every operation leaves as a signal. Main thread only.

#include "engine/batch_queue.h"
#include "ui/kit/widgets.h"

#include <QString>
#include <memory>
#include <optional>
#include <utility>

class QCheckBox;
class QDoubleSpinBox;
class QSpinBox;
class QTableWidget;

namespace kt {

inline constexpr int MAX_BATCHES = 200;

// "{hours}시간 {minutes}분" from an hour up, else "{minutes}분"; minutes rounded half to even.
QString queue_duration_text(double seconds);

class QueuePanel : public Card {
    Q_OBJECT
public:
    explicit QueuePanel(QWidget* parent = nullptr);

    void set_limits(double max_load_g, std::optional<double> stock_kg, double wait_s, std::optional<double> ref_total_s);
    // Sets both inputs without emitting quantityChanged.
    void set_quantity(double total_kg, int batches);
    std::pair<double, int> quantity() const;
    QuantityCheck check() const;
    void set_locked(bool locked);
    void set_plan_total(std::optional<double> seconds);
    // The card keeps the queue alive until the next set_queue, so a dropped queue is never read after its end.
    void set_queue(std::shared_ptr<const BatchQueue> queue, std::optional<double> elapsed_s = std::nullopt);
    void refresh();

    double max_load_g = 1000.0;
    std::optional<double> stock_kg;
    double wait_s = 0.0;
    std::optional<double> ref_total_s;
    std::optional<double> plan_total_s;   // the plan card's expected total of one batch
    std::shared_ptr<const BatchQueue> queue;
    bool locked = false;
    std::optional<double> elapsed_s;

    QDoubleSpinBox* total;
    QSpinBox* batches;
    QCheckBox* pin;
    QCheckBox* comp;
    QCheckBox* auto_charge;
    QLabel* status;
    QPushButton* start_btn;
    QPushButton* pause_btn;
    QPushButton* stop_after_btn;
    QPushButton* stop_btn;
    QFrame* wait_box;
    QLabel* countdown;
    QPushButton* advance_btn;
    QLabel* stock_text;
    QLabel* per_batch;
    // Says that an operator's change of the total or the count moved the batch load (the dashboard's load follows it).
    QLabel* load_note;
    QPushButton* recommend_btn;
    QLabel* message;
    QLabel* eta_value;
    QLabel* roasted_value;
    QLabel* stock_after_value;
    QLabel* wait_value;
    QTableWidget* table;

Q_SIGNALS:
    void startQueue();
    void pauseToggled();
    void stopAfterCurrent(bool stop);
    void stopQueue();
    void advanceNow();
    void quantityChanged(double total_kg, int batches);

private:
    bool running() const;
    int recommended() const;
    void fill_table();
    void operator_changed();
    double _shown_per_batch_g = 0.0;   // the per-batch load the card showed last, to tell a move of it
};

} // namespace kt
