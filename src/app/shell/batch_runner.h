#pragma once
// One batch on the dashboard's roaster: its operation and operate screen from the start to the save, the cancel
// and the reconnect before charge, a save that failed and waits for its retry, the roaster's preparation after
// DROP, and the hand-over of the saved log to the upload queue. The link's deliveries, connection, permissions
// and read health reach the operation from here, whichever screen shows it. Main thread only.

#include "core/json_text.h"
#include "engine/batch_queue.h"
#include "engine/roast_operation.h"
#include "logfile/roast_log.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QStackedWidget;

namespace kt {

class DashboardLink;
class DeviceLink;
class OperateScreen;
class UploadHandover;
struct BatchValues;

// The dashboard's batch values as a run and as a queue: one mapping for both.
RunSetup run_setup(const BatchValues& values);
QueueConfig queue_config(const BatchValues& values);

struct BatchRunnerContext {
    QStackedWidget* stack = nullptr;   // the operate screen joins these pages
    QWidget* window = nullptr;         // parent of the start dialog
    DashboardLink* link = nullptr;
    UploadHandover* uploads = nullptr;
    std::function<double()> clock;     // monotonic seconds
    std::filesystem::path save_dir;
    double speed = 1.0;                // the simulator's speed factor
    bool connect_device = true;        // false: links are built, never started
    // A dialog when interactive, else a line on the status bar.
    std::function<void(const QString& title, const QString& text, bool interactive)> warn;
    // The window's refusal of a roaster whose connection was never tested (it may open the device settings).
    std::function<bool(const RoasterProfile& profile, bool interactive)> require_connection_test;
    // Crash-recovery snapshots of the batch from CHARGE on, and their removal.
    std::function<void(const RoastOperation* op)> save_snapshot;
    std::function<void(const QString& roast_id)> drop_snapshot;
    // The CEROFFEE program the operator confirmed for this setup.
    std::function<void(const RunSetup& setup, const ProgramStart& program)> program_confirmed;
};

class BatchRunner : public QObject {
    Q_OBJECT
public:
    using Context = BatchRunnerContext;
    explicit BatchRunner(Context context, QObject* parent = nullptr);
    ~BatchRunner() override;

    RoastOperation* operation() const { return _operation.get(); }
    OperateScreen* screen() const;
    bool recording() const { return _operation && _operation->session.recording(); }
    // The batch's roast id from its start until it is saved or cancelled.
    const std::optional<std::string>& roast_id() const { return _roast_id; }
    struct PendingSave {
        const RoastOperation* operation = nullptr;
        RoastLog log;
        std::filesystem::path path;
    };
    // A finished batch whose log could not be written yet.
    const std::optional<PendingSave>& pending_save() const { return _pending; }
    bool finishing() const { return _finishing; }
    // The last start was refused because the link was still connecting.
    bool start_waited_for_connection() const { return _start_waits; }
    // The batch is thrown away (the program closes): no snapshot of it is written again.
    void forget_roast_id() { _roast_id.reset(); }
    // A choice made beforehand (the batch queue); the next start takes it once in place of the dialog.
    std::optional<ProgramStart> next_ceroffee_program;

    // Starts the batch with its own operate screen. `dashboard_program`: the CEROFFEE program the dashboard
    // offers when the setup names none.
    [[nodiscard]] bool start(RunSetup setup, bool interactive, const QString& dashboard_program);

    struct Saved {
        RoastLog log;
        std::filesystem::path path;
        std::optional<QString> upload_error;   // the upload queue could not take it yet
    };
    // Stops the batch after DROP and writes its log; a failed write is kept for the next call.
    [[nodiscard]] std::optional<Saved> finish(bool interactive);

    struct Cancelled {
        bool ceroffee = false;    // the roaster goes on preheating by itself
        bool simulated = false;
        bool remote = false;      // a value was written to the roaster during the batch
    };
    // The batch before charge ends unrecorded; the screen stays until retire().
    Cancelled cancel_preparation();
    // A fresh link in place of the current one, before charge; false when there is none to replace.
    [[nodiscard]] bool reconnect();
    // Takes the screen off the pages and deletes it later; the operation lives until the screen is gone.
    void retire();

    // The roaster's values after DROP, once per set of values: the plan's finish values, or the next queued
    // batch's preheat.
    void prepare_finish();
    void prepare_next(std::int64_t batch_number, double charge_temp, double air, double drum);

Q_SIGNALS:
    void startAttempted();                  // the checks passed; the operation is made next
    void screenMade(kt::OperateScreen* screen);
    void eventsChanged();
    void dropped();                         // DROP marked: the window prepares the roaster
    void dropUndone();
    void saveFailed();                      // the log stays pending; the warning follows
    void unsavedBatchWaits();               // a start refused for the pending save: its screen should show
    // Emitted once the log is written, before it is handed over to the upload queue.
    void saved(const kt::RoastLog& log, const std::filesystem::path& path, bool interactive);

private:
    [[nodiscard]] bool start_ceroffee(RoastOperation& op, const ProgramStart& choice, bool interactive);
    [[nodiscard]] std::optional<ProgramStart> confirm_ceroffee(const RoastOperation& op, bool interactive);
    void bind(DeviceLink* link, bool tell_stopped);
    void unbind();
    void events_changed(const RoastOperation* op);
    [[nodiscard]] bool remember_remote_writes();
    void mark_post_drop(const Json& signature);

    Context _ctx;
    std::unique_ptr<RoastOperation> _operation;
    QPointer<OperateScreen> _screen;
    std::vector<QMetaObject::Connection> _feed;
    std::optional<std::string> _roast_id;
    bool _roast_id_removed = false;   // the snapshot went with an undone CHARGE: the next CHARGE takes a new id
    std::optional<PendingSave> _pending;
    bool _finishing = false;
    bool _start_waits = false;
    std::int64_t _write_count = 0;    // the poller's writes before this batch
    const RoastOperation* _post_drop_op = nullptr;
    std::optional<Json> _post_drop_signature;
};

} // namespace kt
