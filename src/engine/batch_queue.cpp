/*
 * Moves the batches through one state machine and hands out a RunSetup for each. start() leads
 * from IDLE to ROASTING, batch_finished() on to WAITING, DONE or STOPPED, and advance() from
 * WAITING or PAUSED back to ROASTING; in other states these three throw QueueError. _index is the
 * zero-based row of the batch being roasted or, while waiting, of the one to come, and row status
 * is kept in step with the state. Each finished log can become the next reference and shift the
 * next charge offset. The end of a wait starts nothing by itself: ready() only reports it.
 */
#include "engine/batch_queue.h"

#include "core/clock.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/auto_plan.h"
#include "engine/roast_summary.h"

#include <QUuid>
#include <algorithm>
#include <cmath>

namespace kt {

std::string_view to_string(QueueState s)
{
    switch (s) {
    case QueueState::IDLE: return "idle";
    case QueueState::ROASTING: return "roasting";
    case QueueState::WAITING: return "waiting";
    case QueueState::PAUSED: return "paused";
    case QueueState::DONE: return "done";
    case QueueState::STOPPED: return "stopped";
    }
    return "idle";
}

QString queue_state_label(QueueState s)
{
    switch (s) {
    case QueueState::IDLE: return QStringLiteral("대기");
    case QueueState::ROASTING: return QStringLiteral("진행 중");
    case QueueState::WAITING: return QStringLiteral("다음 배치 준비");
    case QueueState::PAUSED: return QStringLiteral("일시정지");
    case QueueState::DONE: return QStringLiteral("완료");
    case QueueState::STOPPED: return QStringLiteral("중지됨");
    }
    return {};
}

// Load problems and the stock shortage are judged separately, so one result can carry two
// messages. A load warning that does not block is passed on as a message only.
QuantityCheck check_quantity(double total_kg, double batches, double max_load_g, std::optional<double> stock_kg)
{
    QuantityCheck q;
    // A fractional count is floored, 3.7 to 3, and a count below 1 or not finite becomes 1, so the
    // division below never meets zero.
    const double count = std::isfinite(batches) ? std::max(1.0, std::floor(batches)) : 1.0;
    const bool positive = std::isfinite(total_kg) && total_kg > 0.0;
    q.per_batch_g = positive ? total_kg * 1000.0 / count : 0.0;
    if (positive && max_load_g > 0.0) {
        // A hair of tolerance so an exact quotient such as 2.0 is not rounded up by float noise.
        const double ratio = total_kg * 1000.0 / (RECOMMENDED_MAX_PCT / 100.0 * max_load_g);
        // With 6 kg and a 2000 g maximum the ratio is 6000 / 1600 = 3.75, giving 4 batches. The
        // 1e9 cap keeps the cast within the integer's range, and a tiny total still gives 1.
        q.recommended_batches = std::max<std::int64_t>(1, std::int64_t(std::ceil(std::min(ratio - 1e-9, 1e9))));
    }
    const LoadCheck load = check_load(q.per_batch_g, max_load_g);
    q.load_pct = load.load_pct;
    // Only the first match in this chain is reported. A missing total comes first, as its 0 g per
    // batch says nothing about the split.
    if (!positive) {
        q.blocked = true;
        q.messages << QStringLiteral("총 생두량을 입력하세요.");
    } else if (load.load_pct > 100.0) {
        q.blocked = true;
        q.messages << format_named(
            QStringLiteral("배치당 {per:,.0f} g은 최대 {max_load_g:,.0f} g을 넘습니다. {rec}배치 이상으로 나누세요."),
            {{"per", q.per_batch_g}, {"max_load_g", max_load_g}, {"rec", q.recommended_batches}});
    } else if (load.load_pct < MIN_LOAD_PCT) {
        q.blocked = true;
        q.messages << format_named(QStringLiteral("배치당 {per:,.0f} g은 최대 대비 20% 미만이라 투입할 수 없습니다."),
                                   {{"per", q.per_batch_g}});
    } else if (!load.message.isEmpty()) {
        q.messages << load.message;
    }
    // The tolerance lets a total equal to the stock pass despite rounding in the subtraction.
    if (stock_kg && positive && total_kg - *stock_kg > 1e-9) {
        q.blocked = true;
        q.messages << format_named(QStringLiteral("총량 {total_kg:.1f} kg이 선택한 생두 재고 {stock_kg:.1f} kg보다 많습니다."),
                                   {{"total_kg", total_kg}, {"stock_kg", *stock_kg}});
    }
    return q;
}

// The count is held to at least 1 here as well, because a config can be asked before a BatchQueue
// has corrected it.
double QueueConfig::per_batch_g() const { return total_kg * 1000.0 / double(std::max<std::int64_t>(1, batches)); }

QuantityCheck QueueConfig::check() const
{
    return check_quantity(total_kg, double(batches), profile.data().max_load_g, stock_kg);
}

// A late first crack raises the offset and an early one lowers it. With the crack 24 s late, 24 /
// 10 rounds to +2; if the rate of rise at the crack is also more than 2.0 below the reference,
// that makes +3. From a current 6.5 this gives 9.5, clamped to 8. Without a reference, or without
// a first crack in both logs, the offset stays as it is.
double next_charge_offset(double current, const RoastLog& log, const RoastLog* reference)
{
    if (!reference) return current;
    const auto fc = log.event_time(RoastEvent::FC_START);
    const auto ref_fc = reference->event_time(RoastEvent::FC_START);
    if (!fc || !ref_fc) return current;
    const double delay = *fc - *ref_fc;
    // Delays up to and including 5 s count as none, so ordinary scatter between batches does not
    // move the charge.
    double change = std::fabs(delay) > COMP_DEADBAND_S ? round_half_even(delay / COMP_SEC_PER_DEGREE) : 0.0;
    const auto ror = summarize(log).fc_ror;
    const auto ref_ror = summarize(*reference).fc_ror;
    if (ror && ref_ror && *ref_ror - *ror > COMP_ROR_DROP) change += 1.0;
    return std::clamp(current + change, -COMP_RANGE_C, COMP_RANGE_C);
}

namespace {

QString previous_batch_label(std::int64_t i) { return _(QStringLiteral("배치 {i} 로그"), {{"i", i}}); }

std::optional<double> total_of(const RoastLog* log) { return log ? log->total_time() : std::nullopt; }

} // namespace

// Creates one waiting row per batch up front. The rows are later updated in place, and their
// number does not change.
BatchQueue::BatchQueue(QueueConfig config, ClockFn clock)
    : _config(std::move(config)), _clock(std::move(clock)),
      _queueId(QUuid::createUuid().toString(QUuid::Id128).toLower())
{
    if (!_clock) _clock = [] { return SystemClock::instance().now(); };
    // At least one row must exist, since start() writes to the row at _index 0.
    if (_config.batches < 1) _config.batches = 1;
    // Done once here, so that the check in start() and the setups from next_setup() work with the
    // same reduced adjustment.
    if (_config.adjust) _config.adjust = drop_unsupported_controls(*_config.adjust, _config.profile);
    for (std::int64_t i = 0; i < _config.batches; ++i) {
        BatchResult r;
        r.n = i + 1;
        r.status = QString::fromUtf8(RESULT_WAITING);
        r.grams = _config.per_batch_g();
        // Only a forecast: batch_finished() overwrites it with the name of the reference the batch
        // really followed, if that has one.
        r.reference_name = reference_label(i);
        _results.push_back(std::move(r));
    }
}

QString BatchQueue::reference_label(std::int64_t i) const
{
    if (_config.pin_reference || i == 0) {
        if (!_config.reference_name.isEmpty()) return _config.reference_name;
        return _config.reference ? _(QStringLiteral("기준")) : _(QStringLiteral("기준 없음"));
    }
    // i is zero-based, so it equals the one-based number of the batch before: the third row has i
    // = 2 and names batch 2.
    return previous_batch_label(i);
}

double BatchQueue::wait_s() const
{
    // A configured wait wins even when it is zero; only an unset one falls back to the profile.
    return _config.wait_s ? *_config.wait_s : double(_config.profile.data().inter_batch_wait_s);
}

std::int64_t BatchQueue::completed() const
{
    return std::count_if(_results.begin(), _results.end(),
                         [](const BatchResult& r) { return r.status == QString::fromUtf8(RESULT_DONE); });
}

// The log of the batch before is used only when the reference is not pinned and a batch has
// finished. The label relies on _index standing one past the batch that _lastLog came from, which
// holds while a batch is waiting or roasting.
std::pair<const RoastLog*, QString> BatchQueue::reference_for_next() const
{
    if (_config.pin_reference || !_lastLog)
        return {_config.reference ? &*_config.reference : nullptr, _config.reference_name};
    return {&*_lastLog, previous_batch_label(_index)};
}

// A pause returns the frozen remainder, a wait counts down to zero and stays there, and other
// states have no value.
std::optional<double> BatchQueue::remaining_wait() const
{
    if (_state == QueueState::PAUSED) return _pausedRemainder;
    if (_state == QueueState::WAITING && _deadline) return std::max(0.0, *_deadline - now());
    return std::nullopt;
}

bool BatchQueue::ready() const
{
    if (_state != QueueState::WAITING) return false;
    const auto r = remaining_wait();
    // The exact comparison works because remaining_wait() clamps an expired wait to 0.0.
    return r && *r == 0.0;
}

double BatchQueue::eta_s(std::optional<double> elapsed) const
{
    if (finished()) return 0.0;
    const auto total = total_of(reference_for_next().first);
    // The length of one batch comes from the reference, then from the plan's estimate, then from
    // the 540 s default. A reference total of zero counts as unknown.
    const double batch = total && *total != 0.0                                  ? *total
                         : _config.plan_total_s && *_config.plan_total_s > 0.0 ? *_config.plan_total_s
                                                                               : DEFAULT_BATCH_S;
    const double wait = wait_s();
    const double n = double(_config.batches);
    const double done = double(completed());
    switch (_state) {
    // Waits fall only between batches: four batches of 600 s with 120 s waits take 2400 + 360 =
    // 2760 s.
    case QueueState::IDLE: return n * batch + std::max(0.0, n - 1.0) * wait;
    case QueueState::ROASTING: {
        // m is the number of batches after the current one. With n = 4, one done and 200 s
        // elapsed, the same figures give 400 + 2 * 720 = 1840 s. A batch running over its estimate
        // adds zero, not a negative time.
        const double m = _stopAfterCurrent ? 0.0 : n - done - 1.0;
        return std::max(0.0, batch - elapsed.value_or(0.0)) + m * (wait + batch);
    }
    case QueueState::WAITING:
    case QueueState::PAUSED:
        // The next batch is counted with what is left of its wait, so only the batches after it
        // bring a full wait.
        return remaining_wait().value_or(0.0) + batch + std::max(0.0, n - done - 1.0) * (wait + batch);
    default: return 0.0;
    }
}

// Takes the plain mean of the losses known so far and applies it to the whole total: losses of 14%
// and 16% on 10 kg give 8.5 kg. The default loss stands in until a row has one.
double BatchQueue::expected_roasted_kg() const
{
    double sum = 0.0;
    int count = 0;
    for (const BatchResult& r : _results)
        if (r.loss_pct) {
            sum += *r.loss_pct;
            ++count;
        }
    const double loss = count ? sum / count : DEFAULT_LOSS_PCT;
    return _config.total_kg * (1.0 - loss / 100.0);
}

// Subtracts the whole planned total however many batches are done, and goes negative when the plan
// exceeds the stock.
std::optional<double> BatchQueue::stock_after_kg() const
{
    if (!_config.stock_kg) return std::nullopt;
    return *_config.stock_kg - _config.total_kg;
}

// Describes the batch at _index without changing the queue. The reference log is copied into the
// setup, so it outlives a later change of _lastLog.
RunSetup BatchQueue::next_setup() const
{
    RunSetup s(_config.profile);
    s.level = _config.level;
    s.load_g = round_half_even(_config.per_batch_g(), 1);
    const auto [ref, name] = reference_for_next();
    if (ref) s.reference = *ref;
    s.reference_name = name;
    // Stored as the operator reads it: an English window's log is searched for "Batch 3".
    s.title = (_config.coffee_label.isEmpty() ? _("배치") : _config.coffee_label) + QLatin1Char(' ') +
              format_named(QStringLiteral("{i}/{n}"), {{"i", _index + 1}, {"n", _config.batches}});
    s.coffee_code = _config.coffee_code;
    s.coffee_label = _config.coffee_label;
    s.location_code = _config.location_code;
    s.location_label = _config.location_label;
    s.blend = _config.blend;
    s.schedule_id = _config.schedule_id;
    s.queue_id = _queueId;
    s.batch_prefix = _config.batch_prefix;
    // The number continues from the configured first one while the position restarts at 1: with a
    // first number of 12, the third batch is number 14 at position 3.
    s.batch_number = _config.first_batch_number + _index;
    s.batch_pos = _index + 1;
    s.charge_offset = _chargeOffset;
    s.adjust = _config.adjust;
    s.preset_id = _config.preset_id;
    s.preset_name = _config.preset_name;
    return s;
}

// All checks run before the state changes, so a refused start leaves the queue IDLE and it can be
// tried again.
RunSetup BatchQueue::start()
{
    if (_state != QueueState::IDLE) throw QueueError(QStringLiteral("이미 시작한 큐입니다"));
    const QuantityCheck q = _config.check();
    if (q.blocked) {
        QStringList t;
        for (const QString& m : q.messages) t << _(m);
        throw QueueError(t.join(QLatin1Char(' ')));
    }
    if (_config.adjust) {
        // This plan serves only to validate the adjustment against and is then dropped.
        const RoastPlan plan = make_plan(_config.profile, _config.level, _config.per_batch_g(), 0.0, _config.adjust,
                                         _config.reference ? &*_config.reference : nullptr);
        const QStringList errors = validate_adjust(*_config.adjust, _config.profile, &plan);
        if (!errors.isEmpty()) throw QueueError(errors.join(QLatin1Char(' ')));
    }
    _state = QueueState::ROASTING;
    _results[std::size_t(_index)].status = QString::fromUtf8(RESULT_ACTIVE);
    return next_setup();
}

// Order matters here: the row is filled and the offset worked out against the reference this batch
// followed, and only then does its log become _lastLog and _index move on.
void BatchQueue::batch_finished(const RoastLog& log, const std::optional<QString>& path)
{
    if (_state != QueueState::ROASTING) throw QueueError(QStringLiteral("진행 중인 배치가 없습니다"));
    BatchResult& r = _results[std::size_t(_index)];
    const RoastSummary s = summarize(log);
    r.status = QString::fromUtf8(RESULT_DONE);
    r.charge_bt = log.event_bt(RoastEvent::CHARGE);
    r.fc_s = s.fc_s;
    r.drop_bt = s.drop_bt;
    r.total_s = s.total_s;
    r.dtr = s.dtr;
    r.loss_pct = s.weight_loss_pct;

    // The reference this batch followed, taken before the log becomes the last log. Copied: the
    // last log it may point to is replaced below.
    const auto [ref_ptr, ref_name] = reference_for_next();
    std::optional<RoastLog> followed;
    if (ref_ptr) followed = *ref_ptr;
    if (!ref_name.isEmpty()) r.reference_name = ref_name;
    const auto ref_total = followed ? summarize(*followed).total_s : std::nullopt;
    // Positive when the batch ran longer than its reference: 560 s against 540 s gives 20. Unset
    // when either total is missing.
    r.deviation_s = s.total_s && ref_total ? std::optional<double>(*s.total_s - *ref_total) : std::nullopt;
    r.roast_id = log.roast_id;
    r.path = path;
    // Records the offset this batch was roasted with, so it must come before the compensation
    // below.
    r.charge_offset = _chargeOffset;
    if (_config.compensate) _chargeOffset = next_charge_offset(_chargeOffset, log, followed ? &*followed : nullptr);
    _lastLog = log;

    // Tested before the stop request, so a queue whose last batch finishes ends as DONE even if a
    // stop was asked for.
    if (_index + 1 >= _config.batches) {
        _state = QueueState::DONE;
    } else if (_stopAfterCurrent) {
        _state = QueueState::STOPPED;
        for (std::size_t i = std::size_t(_index) + 1; i < _results.size(); ++i)
            _results[i].status = QString::fromUtf8(RESULT_STOPPED);
    } else {
        // _index moves only when another batch follows; after the end it stays on the last batch
        // roasted.
        ++_index;
        _results[std::size_t(_index)].reference_name = reference_label(_index);
        _state = QueueState::WAITING;
        _deadline = now() + wait_s();
        _pausedRemainder.reset();
    }
}

// Does not ask whether the wait has run out, so the next batch can be started early or straight
// from a pause.
RunSetup BatchQueue::advance()
{
    if (_state != QueueState::WAITING && _state != QueueState::PAUSED)
        throw QueueError(QStringLiteral("다음 배치를 기다리는 중이 아닙니다"));
    _state = QueueState::ROASTING;
    _connectionWaiting = false;
    _deadline.reset();
    _pausedRemainder.reset();
    _results[std::size_t(_index)].status = QString::fromUtf8(RESULT_ACTIVE);
    return next_setup();
}

// Takes back the switch to ROASTING made by start() or advance(), leaving _index alone so the same
// batch can be tried again.
void BatchQueue::batch_start_failed(bool connection_waiting, bool stop_on_failure)
{
    if (_state != QueueState::ROASTING) throw QueueError(QStringLiteral("진행 중으로 전환한 배치가 없습니다"));
    _results[std::size_t(_index)].status = QString::fromUtf8(RESULT_WAITING);
    _state = QueueState::PAUSED;
    // A zero remainder makes the batch ready as soon as resume() is called, with no second wait.
    _pausedRemainder = 0.0;
    _deadline.reset();
    _connectionWaiting = connection_waiting;
    // Must follow the change to PAUSED: in ROASTING, stop() would only set the flag and wait for a
    // batch that never began.
    if (!connection_waiting && stop_on_failure) stop();
}

void BatchQueue::pause()
{
    if (_state != QueueState::WAITING) throw QueueError(QStringLiteral("대기 중일 때만 일시정지할 수 있습니다"));
    // Read before the deadline is cleared and the state changes, as remaining_wait() depends on
    // both.
    _pausedRemainder = remaining_wait();
    _deadline.reset();
    _state = QueueState::PAUSED;
}

void BatchQueue::resume()
{
    if (_state != QueueState::PAUSED) throw QueueError(QStringLiteral("일시정지 상태가 아닙니다"));
    // Rebuilds the deadline from the present time, so time spent paused does not count: 50 s left
    // at the pause are 50 s left now.
    _deadline = now() + _pausedRemainder.value_or(0.0);
    _pausedRemainder.reset();
    _state = QueueState::WAITING;
    _connectionWaiting = false;
}

void BatchQueue::request_stop_after_current(bool enabled)
{
    _stopAfterCurrent = enabled;
    // Between batches there is no current one to wait for, so the queue stops at once. Set while
    // IDLE, the flag lets one batch run after start().
    if (enabled && (_state == QueueState::WAITING || _state == QueueState::PAUSED)) stop();
}

void BatchQueue::stop()
{
    if (finished()) return;
    for (BatchResult& r : _results)
        if (r.status == QString::fromUtf8(RESULT_WAITING)) r.status = QString::fromUtf8(RESULT_STOPPED);
    // The batch in progress keeps its active row and may finish; batch_finished() then sets the
    // final state.
    if (_state == QueueState::ROASTING) {
        _stopAfterCurrent = true;
        return;
    }
    _state = QueueState::STOPPED;
    _connectionWaiting = false;
    _deadline.reset();
    _pausedRemainder.reset();
}

// Also accepted in ROASTING, because start() and advance() switch to it as they hand out the
// setup. Unlike stop(), it ends the queue at once and does not wait for batch_finished().
void BatchQueue::cancel_preparation()
{
    if (_state != QueueState::WAITING && _state != QueueState::PAUSED && _state != QueueState::ROASTING)
        throw QueueError(QStringLiteral("취소할 준비 배치가 없습니다"));
    _cancellationMessage = qs(format_value(FmtValue(_index + 1), "")) + QStringLiteral("번째 배치 투입 전 취소");
    _results[std::size_t(_index)].status = QString::fromUtf8(RESULT_CANCELLED);
    for (std::size_t i = std::size_t(_index) + 1; i < _results.size(); ++i)
        if (_results[i].status == QString::fromUtf8(RESULT_WAITING)) _results[i].status = QString::fromUtf8(RESULT_STOPPED);
    _state = QueueState::STOPPED;
    _stopAfterCurrent = true;
    _connectionWaiting = false;
    _deadline.reset();
    _pausedRemainder.reset();
}

// Brings in a weight loss that became known after the batch finished, matched by roast id. It then
// counts in expected_roasted_kg(); a log from outside this queue changes nothing.
void BatchQueue::update_result(const RoastLog& log)
{
    for (BatchResult& r : _results)
        if (r.roast_id && *r.roast_id == log.roast_id) r.loss_pct = log.weight_loss_pct();
}

} // namespace kt
