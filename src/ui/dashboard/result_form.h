#pragma once
// The dashboard's result form: green and roasted weight and Agtron of the last finished batch, whether they
// differ from what is stored, and the question asked before another batch replaces unsaved inputs.
// Main thread only.

#include "logfile/roast_log.h"

#include <QWidget>
#include <optional>
#include <vector>

class QDoubleSpinBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kt {

class SpinDragFilter;

struct ResultFormValues {
    double weight_in = 0.0;
    double weight_out = 0.0;
    std::optional<double> agtron;
    std::optional<double> agtron_ground;
};

class ResultForm : public QWidget {
    Q_OBJECT
public:
    explicit ResultForm(SpinDragFilter* spin_filter, QWidget* parent = nullptr);

    // The inputs as typed, except that an input left alone gives back the stored value.
    ResultFormValues values() const;
    // Differs from the shown log's stored values; never without a log.
    bool is_dirty() const;
    // Fills the inputs from the log (none: cleared and disabled).
    void show_log(const RoastLog* log);
    // Another batch finished while these inputs differ: answers whether it may replace them now. Without
    // asking (confirm false) or when the operator keeps editing, the batch is kept pending; "save" asks the
    // owner to save first (saveRequested) and reads the state afresh.
    [[nodiscard]] bool accept_replacement(const RoastLog& newer, bool confirm, const RoastLog& shown);
    // After the same batch was shown again: keeps what was typed, the pending batch still offered.
    struct Typed {
        std::vector<std::pair<QDoubleSpinBox*, double>> inputs;
    };
    Typed typed_inputs() const;
    void restore_typed(const Typed& typed);
    // The batch kept back, if any; a different batch shown drops it.
    const std::optional<RoastLog>& pending() const { return _pending; }
    void drop_pending();
    void show_pending_state();
    void set_error(const QString& message);
    void show_saved();
    // Six inputs to a row where the width allows, else three.
    void relayout(int available_width);
    void set_compact(bool compact);

    QDoubleSpinBox* weight_in = nullptr;
    QDoubleSpinBox* weight_out = nullptr;
    QLabel* loss = nullptr;
    QDoubleSpinBox* agtron = nullptr;
    QDoubleSpinBox* agtron_ground = nullptr;
    QPushButton* save_btn = nullptr;
    QLabel* status = nullptr;
    QPushButton* pending_btn = nullptr;

Q_SIGNALS:
    void saveRequested();
    void pendingRequested();

private:
    void refresh_state();
    std::optional<ResultFormValues> _base;     // at the inputs' precision
    std::optional<ResultFormValues> _stored;   // the shown log's own values
    std::optional<RoastLog> _pending;
    QGridLayout* _grid = nullptr;
    QVBoxLayout* _lay = nullptr;
    std::vector<QWidget*> _fields;
    int _columns = 0;
};

} // namespace kt
