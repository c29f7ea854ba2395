#pragma once
// The batch queue: a quantity of green coffee split into equal batches roasted one after another,
// with waits, pause and resume, a results table and inter-batch charge compensation.
// An in-memory model on the main thread; time only from the injected clock.

#include "core/errors.h"
#include "core/json_text.h"
#include "engine/plan_model.h"
#include "engine/run_setup.h"
#include "logfile/roast_log.h"
#include "roasters/roaster_profile.h"

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kt {

inline constexpr double DEFAULT_LOSS_PCT = 15.0;
inline constexpr double RECOMMENDED_MAX_PCT = 80.0;
inline constexpr double COMP_SEC_PER_DEGREE = 10.0;
inline constexpr double COMP_DEADBAND_S = 5.0;
inline constexpr double COMP_RANGE_C = 8.0;
inline constexpr double COMP_ROR_DROP = 2.0;
inline constexpr double DEFAULT_BATCH_S = 540.0;

enum class QueueState : std::uint8_t { IDLE, ROASTING, WAITING, PAUSED, DONE, STOPPED };
std::string_view to_string(QueueState s);            // "idle", "roasting", ...
QString queue_state_label(QueueState s);             // QUEUE_STATE_LABELS (Korean source text)

// An operation the queue's state does not allow, or a blocked start.
KT_DECLARE_USER_ERROR(QueueError, UserError, "This batch queue action is not available.");

struct QuantityCheck {
    double per_batch_g = 0.0;
    double load_pct = 0.0;
    bool blocked = false;
    QStringList messages;          // Korean source texts, already filled
    std::int64_t recommended_batches = 1;
};

QuantityCheck check_quantity(double total_kg, double batches, double max_load_g, std::optional<double> stock_kg);

struct QueueConfig {
    explicit QueueConfig(RoasterProfile p, RoastLevel l, double total, std::int64_t n)
        : profile(std::move(p)), level(l), total_kg(total), batches(n) {}

    RoasterProfile profile;
    RoastLevel level;
    double total_kg;
    std::int64_t batches;
    std::optional<RoastLog> reference;
    QString reference_name;
    bool pin_reference = true;
    std::optional<double> stock_kg;
    std::optional<QString> coffee_code;
    QString coffee_label;
    std::optional<QString> location_code;
    QString location_label;
    Json blend;                                // carried unread; null: none
    std::optional<QString> schedule_id;
    std::optional<PlanAdjust> adjust;
    std::optional<QString> preset_id;
    std::optional<QString> preset_name;
    QString batch_prefix;
    std::int64_t first_batch_number = 1;
    std::optional<double> wait_s;
    // The plan card's expected total of one batch: the estimate where no reference gives one.
    std::optional<double> plan_total_s;
    bool compensate = false;
    QString ceroffee_program = QStringLiteral("CS");

    double per_batch_g() const;
    QuantityCheck check() const;
};

// Status words of a result row.
inline constexpr const char* RESULT_WAITING = "대기";
inline constexpr const char* RESULT_ACTIVE = "진행 중";
inline constexpr const char* RESULT_DONE = "완료";
inline constexpr const char* RESULT_STOPPED = "중지";
inline constexpr const char* RESULT_CANCELLED = "투입 전 취소";

struct BatchResult {
    std::int64_t n = 0;
    QString status;
    QString reference_name;
    double grams = 0.0;
    std::optional<double> charge_bt;
    std::optional<double> fc_s;
    std::optional<double> drop_bt;
    std::optional<double> total_s;
    std::optional<double> dtr;
    std::optional<double> loss_pct;
    std::optional<double> deviation_s;
    double charge_offset = 0.0;
    std::optional<QString> roast_id;
    std::optional<QString> path;
};

// The accumulated charge offset for the next batch from the first-crack delay of `log` against the reference.
double next_charge_offset(double current, const RoastLog& log, const RoastLog* reference);

class BatchQueue {
public:
    using ClockFn = std::function<double()>;
    explicit BatchQueue(QueueConfig config, ClockFn clock = {});

    QueueConfig& config() { return _config; }
    const QueueConfig& config() const { return _config; }
    const QString& queue_id() const { return _queueId; }
    QueueState state() const { return _state; }
    std::int64_t index() const { return _index; }
    bool stop_after_current() const { return _stopAfterCurrent; }
    const QString& cancellation_message() const { return _cancellationMessage; }
    bool connection_waiting() const { return _connectionWaiting; }
    const std::vector<BatchResult>& results() const { return _results; }
    double charge_offset() const { return _chargeOffset; }
    const std::optional<RoastLog>& last_log() const { return _lastLog; }

    double wait_s() const;
    bool finished() const { return _state == QueueState::DONE || _state == QueueState::STOPPED; }
    std::int64_t completed() const;
    // (reference log or none, its name). The pointer lives as long as the queue's config and last log.
    std::pair<const RoastLog*, QString> reference_for_next() const;
    std::optional<double> remaining_wait() const;
    bool ready() const;
    double eta_s(std::optional<double> elapsed = std::nullopt) const;
    double expected_roasted_kg() const;
    std::optional<double> stock_after_kg() const;
    RunSetup next_setup() const;

    RunSetup start();
    void batch_finished(const RoastLog& log, const std::optional<QString>& path = std::nullopt);
    RunSetup advance();
    void batch_start_failed(bool connection_waiting = false, bool stop_on_failure = true);
    void pause();
    void resume();
    void request_stop_after_current(bool enabled = true);
    void stop();
    void cancel_preparation();
    void update_result(const RoastLog& log);

private:
    QString reference_label(std::int64_t i) const;
    double now() const { return _clock(); }

    QueueConfig _config;
    ClockFn _clock;
    QString _queueId;
    QueueState _state = QueueState::IDLE;
    std::int64_t _index = 0;
    bool _stopAfterCurrent = false;
    QString _cancellationMessage;
    bool _connectionWaiting = false;
    std::vector<BatchResult> _results;
    double _chargeOffset = 0.0;
    std::optional<RoastLog> _lastLog;
    std::optional<double> _deadline;
    std::optional<double> _pausedRemainder;
};

} // namespace kt
