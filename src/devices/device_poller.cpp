/*
 * Drives one device through a cycle of connect, timed reads and, between reads, queued commands
 * and paced control writes. Callers hand work over in a command queue and in a list of pending
 * writes, each under its own mutex. A command carries the generation current when it was made, so
 * a discard invalidates those made earlier; a pending write carries a token obtained from the
 * driver. Results return through callbacks behind a gate that the destructor closes first. start
 * resets the counters and launches run, which calls read_loop for each connection until a stop is
 * requested or too many silent failures force a reconnect.
 */
#include "devices/device_poller.h"

#include "core/logging.h"
#include "core/strformat.h"
#include "devices/owned_thread.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

namespace kt {

namespace {

const Logger POLLER_LOG{"kt.devices.poller"};
// This text and the next double as markers: write_replaced and write_dropped compare the whole
// string, so the two must stay different and reach the callback unaltered.
const char* const REPLACED = "더 최근의 조작값으로 대체된 대기 쓰기입니다";
const char* const DROPPED = "연결/허용 변경으로 대기 쓰기를 폐기했습니다";
// What a driver threw when it was not a std::exception and so carries no text of its own.
const char* const UNKNOWN_ERROR = "알 수 없는 오류";
// How long the destructor waits for a healthy thread to close its driver before letting it go.
constexpr double DESTRUCTOR_JOIN_S = 0.5;
// Stands for "nothing pending" in earliest_pending and, negated, for "no earlier write" in
// set_control, so std::min and std::max need no special case.
constexpr double INF = std::numeric_limits<double>::infinity();

// Decodes the literal as UTF-8, so the compiler has to store narrow literals in that encoding.
QString ko(const char* text) { return QString::fromUtf8(text); }

// WRITE carries no value: it wakes the loop, while the values wait in Impl::pending. WAKE does
// nothing when run and is exempt from the generation check.
enum class Kind : std::uint8_t { WRITE, ACTION, PROFILES, EVENT, BATCH, WAKE };

// One struct serves every kind and each fills only its own fields: ACTION uses action, value,
// token and reason, PROFILES the request and session ids, EVENT the event, BATCH the load.
struct Command {
    Kind kind = Kind::WAKE;
    // Compared with commandGeneration before the command runs; on a mismatch the command is
    // skipped without any report.
    std::uint64_t generation = 0;
    DeviceAction action = DeviceAction::START;
    ActionValue value;
    std::optional<WriteToken> token;
    QString reason;
    QString request_id;
    std::string session_id;
    RoastEvent event = RoastEvent::CHARGE;
    double load_g = 0.0;
};

// An accepted write that waits for its time. The token comes from the driver at acceptance and is
// handed back to it with the write.
struct Pending {
    Control control;
    double pct;
    WriteToken token;
    // An absolute time on the waiter's clock, not a delay.
    double ready_at;
    QString reason;
    WriteTicket ticket;
};

// Shared by all pollers in the process, so two of them do not hand out the same ticket; the first
// ticket is 1.
std::atomic<WriteTicket> lastTicket{0};

// Not modified once published: a change swaps the whole object, so a reader gets three values that
// belong together.
struct RetryPolicy {
    int failure_tolerance;
    double reconnect_delay;
    double max_reconnect_delay;
};

} // namespace

struct DevicePoller::Impl {
    using State = DevicePoller::ConnectionState;

    std::shared_ptr<Driver> driver;
    double interval;
    Callbacks cb;
    std::shared_ptr<Waiter> waiter;
    double time_scale;

    mutable std::mutex policyMutex;               // guards policy (the pointer)
    std::shared_ptr<const RetryPolicy> policy;
    // Length of the next reconnect wait. Each wait doubles it up to the maximum; a good read, a
    // start or a new policy resets it.
    std::atomic<double> backoff{2.0};
    // Counts failed reads in a row, busy answers included; this is the number on_health reports.
    std::atomic<int> failures{0};
    // Consecutive failed reads the device did not answer at all; only these end a connection. A busy
    // answer proves the link and clears it.
    std::atomic<int> silentFailures{0};
    // Counts control writes that were not suppressed plus successful actions. start does not reset
    // it.
    std::atomic<std::int64_t> writesSent{0};
    std::atomic<State> state{State::STOPPED};
    // The clock value that maps to sample time zero.
    std::atomic<double> t0{0.0};

    std::mutex queueMutex;                        // guards commands and stopFlag
    std::condition_variable queueCv;
    std::deque<Command> commands;
    bool stopFlag = false;
    std::atomic<bool> stopping{false};            // a lock-free copy of stopFlag for the loops

    std::mutex executionMutex;                    // held while a command or a write flush executes
    std::atomic<std::uint64_t> commandGeneration{0};

    std::mutex writesMutex;                       // guards pending and lastWriteAt
    // Holds at most one entry per control, because set_control overwrites an existing one in
    // place.
    std::vector<Pending> pending;                 // in the order controls first became pending
    // Emptied at each new connection, so the minimum spacing applies only within one connection.
    std::map<Control, double> lastWriteAt;

    mutable std::mutex guardMutex;                // guards guard (the pointer)
    std::shared_ptr<const std::function<bool(Control)>> guard;

    std::shared_mutex gateMutex;                  // guards gateOpen; held shared while a callback runs
    bool gateOpen = true;

    double now() const { return waiter->clock().now(); }

    // The shared lock lets callbacks on the poller thread and on caller threads run side by side,
    // while close_gate can still wait for all of them. An unset callback is skipped.
    template <typename F, typename... A>
    void call(const F& f, A&&... args)
    {
        std::shared_lock<std::shared_mutex> lock(gateMutex);
        if (gateOpen && f) f(std::forward<A>(args)...);
    }

    // The exclusive lock waits until running callbacks have returned, and none starts afterwards.
    // It must therefore not be called from inside a callback, which would wait for itself.
    void close_gate()
    {
        std::unique_lock<std::shared_mutex> lock(gateMutex);
        gateOpen = false;
    }

    std::shared_ptr<const RetryPolicy> retry() const
    {
        std::lock_guard<std::mutex> lock(policyMutex);
        return policy;
    }

    // ---- queue ----

    void push(Command c)
    {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            commands.push_back(std::move(c));
        }
        waiter->notify(queueCv);
    }

    Command make(Kind kind) const
    {
        Command c;
        c.kind = kind;
        c.generation = kind == Kind::WAKE ? 0 : commandGeneration.load();
        return c;
    }

    void request_stop()
    {
        {
            // The flag changes under the queue lock so that a thread between testing its wait
            // condition and going to sleep cannot miss the notification.
            std::lock_guard<std::mutex> lock(queueMutex);
            stopFlag = true;
            stopping = true;
            commands.push_back(make(Kind::WAKE));
        }
        waiter->notify(queueCv);
    }

    // Waits up to `deadline` for a command (or only takes one already queued when `block` is false).
    std::optional<Command> take(double deadline, bool block)
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        // A stop ends the wait as well. A command still in the queue is then handed out all the
        // same; with an empty queue the answer is nullopt.
        if (block) waiter->wait_until(lock, queueCv, deadline, [&] { return stopFlag || !commands.empty(); });
        if (commands.empty()) return std::nullopt;
        Command c = std::move(commands.front());
        commands.pop_front();
        return c;
    }

    // Ends early only when stopping; commands stay queued.
    void sleep_until(double deadline)
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        waiter->wait_until(lock, queueCv, deadline, [&] { return stopFlag; });
    }

    // ---- writes ----

    void drop_pending()
    {
        // The list is swapped out under the lock and reported after it is released, so a callback
        // may call set_control, which takes the same lock.
        std::vector<Pending> taken;
        {
            std::lock_guard<std::mutex> lock(writesMutex);
            taken.swap(pending);
        }
        for (const Pending& p : taken) call(cb.on_delivery, p.control, p.pct, std::optional<QString>(ko(DROPPED)), p.ticket);
    }

    double earliest_pending()
    {
        std::lock_guard<std::mutex> lock(writesMutex);
        double t = INF;
        for (const Pending& p : pending) t = std::min(t, p.ready_at);
        return t;
    }

    // On the poller thread, under the execution lock.
    void flush_due()
    {
        // One time is used for the whole pass: a write that becomes ready while others are being
        // sent waits for the next pass.
        const double t = now();
        std::vector<Pending> due;
        {
            std::lock_guard<std::mutex> lock(writesMutex);
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->ready_at <= t) {
                    due.push_back(std::move(*it));
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const Pending& p : due) {
            std::optional<QString> error;
            double raw = std::nan("");
            try {
                // Copying the pointer keeps this guard alive while it runs, even if
                // set_write_guard replaces it meanwhile, and lets it run without the lock. It is
                // fetched anew for each write, so a replacement takes effect within the pass.
                std::shared_ptr<const std::function<bool(Control)>> g;
                {
                    std::lock_guard<std::mutex> lock(guardMutex);
                    g = guard;
                }
                if (g && !(*g)(p.control)) throw DeviceError(ko("현재 운전 조건에서 원격 제어가 잠겼습니다"));
                raw = driver->write(p.control, p.pct, p.token, p.reason);
            } catch (const DeviceError& e) {
                error = e.message();
            } catch (const std::exception& e) {
                POLLER_LOG.error(std::string("control write failed: ") + e.what());
                error = error_text(e);
            } catch (...) {
                POLLER_LOG.error("control write failed with an error of unknown type");
                error = ko(UNKNOWN_ERROR);
            }
            if (error) {
                // A failed write is reported but not retried, and it leaves lastWriteAt alone, so
                // it does not delay the next attempt on this control.
                call(cb.on_delivery, p.control, p.pct, error, p.ticket);
                call(cb.on_write, p.control, std::nan(""), error);
                continue;
            }
            // A value the device already held was not sent: its write result carries no raw value.
            const bool suppressed = driver->take_write_suppressed();
            if (suppressed) raw = std::nan("");
            else writesSent.fetch_add(1);
            {
                std::lock_guard<std::mutex> lock(writesMutex);
                // Taken after the driver call returns, so the spacing runs from the end of the
                // write. A suppressed write starts the spacing too.
                lastWriteAt[p.control] = now();
            }
            call(cb.on_delivery, p.control, p.pct, std::optional<QString>(), p.ticket);
            call(cb.on_write, p.control, raw, std::optional<QString>());
        }
    }

    // ---- permissions ----

    void revoke_controls()
    {
        driver->revoke_writes();
        // A simulated driver keeps its pending writes through a revoke; for any other driver each
        // one is reported as dropped.
        if (!driver->simulated()) drop_pending();
    }

    // Does not wait for a command or write in progress (a hanging transaction would freeze its caller): the revoke
    // fails that one's next attempt, and the new generation stops every queued command before it starts.
    void discard_commands()
    {
        driver->revoke_writes();
        // Raised as well as clearing the queue, because a command that take has already handed out
        // is no longer there; only the generation checks can still catch it.
        commandGeneration.fetch_add(1);
        drop_pending();
        std::lock_guard<std::mutex> lock(queueMutex);
        // This may also remove the WAKE of a stop request, but the stop still holds because the
        // waits test stopFlag themselves.
        commands.clear();
    }

    // ---- thread ----

    void enter(State s, const QString& message = {})
    {
        // Permissions go before the state is published, so a listener that hears of the new state
        // finds them already revoked. Only CONNECTED leaves them as they are.
        if (s != State::CONNECTED) revoke_controls();
        state = s;
        call(cb.on_state, s, message);
    }

    // Called after a failed connect and possibly several times in a row, so a driver's close has
    // to accept a link that is not open.
    void safe_close()
    {
        try {
            driver->close();
        } catch (const std::exception& e) {
            POLLER_LOG.warning(std::string("closing the driver failed: ") + e.what());
        }
    }

    void reconnect_wait()
    {
        const double wait = backoff.load();
        const auto p = retry();
        // With a delay of 2 and a maximum of 10, successive waits last 2, 4, 8, 10 and 10 seconds.
        // A stop cuts the wait short; a new command does not.
        backoff = std::min(p->max_reconnect_delay, 2.0 * wait);
        sleep_until(now() + wait);
    }

    // A failing drain is only logged, so it costs the events of this pass but not the connection.
    void deliver_events()
    {
        std::vector<RoastEvent> events;
        try {
            events = driver->drain_events();
        } catch (const std::exception& e) {
            POLLER_LOG.error(std::string("reading device events failed: ") + e.what());
            return;
        } catch (...) {
            POLLER_LOG.error("reading device events failed with an error of unknown type");
            return;
        }
        for (RoastEvent e : events) call(cb.on_event, e);
    }

    void run()
    {
        try {
            while (!stopping) {
                enter(State::CONNECTING);
                std::optional<QString> failure;
                try {
                    driver->connect();
                } catch (const DeviceError& e) {
                    failure = e.message();
                } catch (const std::exception& e) {
                    POLLER_LOG.error(std::string("connect failed unexpectedly: ") + e.what());
                    failure = error_text(e);
                } catch (...) {
                    // Not a std::exception: still a failed attempt, reported and retried like any other.
                    POLLER_LOG.error("connect failed with an error of unknown type");
                    failure = format_named(ko("장치 연결 중 예기치 않은 오류: {error}"), {{"error", ko(UNKNOWN_ERROR)}});
                }
                if (failure) {
                    enter(State::ERROR, *failure);
                    safe_close();
                    reconnect_wait();
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(writesMutex);
                    // Without old times the first write to a control on this connection waits only
                    // for its own delay.
                    lastWriteAt.clear();
                }
                // CONNECTED waits for the first good read (read_loop): a device that accepts the socket but
                // never answers stays "connecting" instead of flapping to connected at every attempt.
                read_loop();
                safe_close();
            }
        } catch (const std::exception& e) {
            POLLER_LOG.critical(std::string("device poller thread ended by an error: ") + e.what());
        } catch (...) {
            POLLER_LOG.critical("device poller thread ended by an unknown error");
        }
        // Reached after a normal stop and after an escaped exception alike, so both paths close
        // the driver and report STOPPED.
        safe_close();
        try {
            enter(State::STOPPED);
        } catch (const std::exception& e) {
            POLLER_LOG.critical(std::string("device poller stop report failed: ") + e.what());
        }
    }

    // Serves one connection and returns when a stop is requested or the silent failures reach the
    // tolerance. In the second case it has already closed the driver and waited, so run can
    // connect again at once.
    void read_loop()
    {
        bool answered = false;
        double next_tick = now();
        while (!stopping) {
            Readings values;
            std::optional<QString> failure;
            bool answered_busy = false;
            try {
                values = driver->read(true);
            } catch (const DeviceBusyError& e) {
                failure = e.message();
                answered_busy = true;
            } catch (const DeviceError& e) {
                failure = e.message();
            } catch (const std::exception& e) {
                POLLER_LOG.error(std::string("unexpected read error: ") + e.what());
                failure = format_named(ko("장치 읽기 중 예기치 않은 오류: {error}"), {{"error", error_text(e)}});
            } catch (...) {
                POLLER_LOG.error("unexpected read error of unknown type");
                failure = format_named(ko("장치 읽기 중 예기치 않은 오류: {error}"), {{"error", ko(UNKNOWN_ERROR)}});
            }
            if (!failure) {
                if (failures.load() > 0) call(cb.on_health, 0, QString());
                failures = 0;
                silentFailures = 0;
                // Reset by a good read, not by a successful connect: a device that connects but
                // does not answer keeps getting longer waits.
                backoff = retry()->reconnect_delay;
                if (!answered) enter(State::CONNECTED);
                answered = true;
            } else {
                // Events are drained here too because the return below would skip the later call
                // and lose them for this connection.
                deliver_events();
                const int count = failures.fetch_add(1) + 1;
                call(cb.on_health, count, *failure);
                // The count survives reconnects, so only ">=" ends a connection that fails at once again.
                const int silent = answered_busy ? (silentFailures = 0) : silentFailures.fetch_add(1) + 1;
                // With a tolerance of 3, the reads silent, silent, busy, silent leave failures at
                // 4 but the silent count at 1, so the connection is kept. Three silent reads in a
                // row end it.
                if (silent >= retry()->failure_tolerance) {
                    enter(State::ERROR, *failure);
                    safe_close();
                    reconnect_wait();
                    return;
                }
                // A tolerated failure still yields a sample, with NaN for each configured channel
                // whose signal name is known, so listeners see a gap at this time rather than old
                // values.
                values.clear();
                for (const ChannelSpec& ch : driver->config().channels)
                    if (auto sig = signal_from_string(ch.signal)) values[*sig] = std::nan("");
            }
            const double t = now();
            // Seconds since the origin, stretched by the scale: a clock of 130 with an origin of
            // 100 and a scale of 2 gives 60.
            Sample sample((t - t0.load()) * time_scale);
            for (const auto& [sig, v] : values) sample = sample.with(sig, v);
            call(cb.on_status, driver->device_status());
            call(cb.on_sample, sample);
            deliver_events();
            // Counted from the planned tick, so read time does not add up as drift. With an
            // interval of 1 and a tick at 10, a pass ending at 10.3 waits until 11; one ending at
            // 12.5 moves the tick to 12.5 and reads again after the queued work.
            next_tick += interval;
            const double after = now();
            if (next_tick < after) next_tick = after;   // re-based: no burst of catch-up reads
            wait_between_ticks(next_tick);
        }
    }

    // Alternates between sending due writes and running one command until the tick arrives and the
    // queue is empty. Commands already queued are run even when the tick is overdue, so a slow
    // device cannot starve them.
    void wait_between_ticks(double deadline)
    {
        while (!stopping) {
            {
                std::lock_guard<std::mutex> exec(executionMutex);
                flush_due();
            }
            const double earliest = earliest_pending();
            const double t = now();
            const bool time_left = deadline > t;
            std::optional<Command> c;
            // Sleeps until the tick or the next due write, whichever is first: at 10.0 with a
            // write ready at 10.3 and a tick at 11, until 10.3. The extra millisecond keeps a
            // write that has just come due from giving a deadline in the past.
            if (time_left) c = take(std::min(deadline, std::max(earliest, t + 0.001)), true);
            else c = take(deadline, false);
            if (!c) {
                // The wait may have ended for a write rather than for the tick, so go round again
                // to flush it.
                if (time_left && earliest < deadline) continue;
                return;
            }
            execute(*c);
        }
    }

    void execute(const Command& c)
    {
        // Reading programs and starting one run without the execution lock, which is held just for
        // the generation check. Both therefore check again after the driver call whether their
        // result still counts.
        const bool long_transaction = c.kind == Kind::PROFILES
                                      || (c.kind == Kind::ACTION && std::holds_alternative<ProgramStart>(c.value));
        if (long_transaction) {
            {
                std::lock_guard<std::mutex> exec(executionMutex);
                if (c.generation != commandGeneration.load()) return;
            }
            run_command(c);
            return;
        }
        std::lock_guard<std::mutex> exec(executionMutex);
        // WAKE carries generation 0 and would look outdated after the first discard, hence the
        // exception.
        if (c.kind != Kind::WAKE && c.generation != commandGeneration.load()) return;
        run_command(c);
    }

    void run_command(const Command& c)
    {
        switch (c.kind) {
        case Kind::WAKE:
            return;
        case Kind::WRITE:
            // Usually the entry is not due yet; the command's real effect is that the loop then
            // computes its wait from the new ready time.
            flush_due();
            return;
        case Kind::EVENT:
            driver->notify_event(c.event);   // errors end the thread
            return;
        case Kind::BATCH:
            // Not caught here: an exception travels up to run and ends the thread, as with
            // notify_event.
            driver->prepare_batch(c.load_g);
            return;
        case Kind::PROFILES:
            read_programs(c);
            return;
        case Kind::ACTION:
            break;
        }
        const bool program = std::holds_alternative<ProgramStart>(c.value);
        if (program) call(cb.on_program, Json{{"in_progress", true}});
        std::optional<QString> error;
        try {
            driver->request_action(c.action, c.value, c.token, c.reason);
        } catch (const DeviceError& e) {
            error = e.message();
        } catch (const std::exception& e) {
            POLLER_LOG.error(std::string("device action failed unexpectedly: ") + e.what());
            error = error_text(e);
        } catch (...) {
            POLLER_LOG.error("device action failed with an error of unknown type");
            error = ko(UNKNOWN_ERROR);
        }
        if (program) {
            // After a discard during the transaction neither on_program nor on_action reports the
            // outcome.
            if (c.generation != commandGeneration.load()) return;   // cancelled during the transaction
            call(cb.on_program, driver->program_result());
        }
        if (!error) writesSent.fetch_add(1);
        call(cb.on_action, c.action, error);
    }

    void read_programs(const Command& c)
    {
        // Any other driver, or a session that changed since the request, ends the request without
        // a callback.
        if (driver->driver_name() != "ceroffee" || driver->session_id() != c.session_id) return;
        Json records;
        try {
            records = driver->read_programs();
        } catch (const std::exception& e) {
            POLLER_LOG.warning(std::string("reading device programs failed: ") + e.what());
            return;
        }
        // The session is compared again because the link may have changed during the read, and the
        // records would then be filed under the wrong session.
        if (driver->session_id() == c.session_id)
            call(cb.on_profiles, c.request_id, QString::fromStdString(c.session_id), records);
    }
};

// ---- facade ----

DevicePoller::DevicePoller(std::shared_ptr<Driver> driver, double interval, Callbacks callbacks, Options options)
    : _impl(std::make_shared<Impl>())
{
    if (!driver) throw std::invalid_argument("DevicePoller needs a driver");
    if (!std::isfinite(interval) || interval <= 0) throw std::invalid_argument("interval은 0보다 큰 유한한 값이어야 합니다");
    if (!std::isfinite(options.time_scale) || options.time_scale <= 0)
        throw std::invalid_argument("time_scale은 0보다 큰 유한한 값이어야 합니다");
    if (options.failure_tolerance < 1) throw std::invalid_argument("failure_tolerance는 양의 정수여야 합니다");
    // Written as a negated condition so that NaN, for which every comparison is false, is rejected
    // too. A delay of 2 with a maximum of 10 passes; 12 with 10 throws.
    if (!(options.reconnect_delay > 0 && options.reconnect_delay <= options.max_reconnect_delay
          && std::isfinite(options.max_reconnect_delay)))
        throw std::invalid_argument("재연결 백오프 범위 오류");
    _impl->driver = std::move(driver);
    _impl->interval = interval;
    _impl->cb = std::move(callbacks);
    _impl->waiter = options.waiter ? std::move(options.waiter) : std::make_shared<SystemWaiter>();
    _impl->time_scale = options.time_scale;
    _impl->policy = std::make_shared<const RetryPolicy>(
        RetryPolicy{options.failure_tolerance, options.reconnect_delay, options.max_reconnect_delay});
    _impl->backoff = options.reconnect_delay;
    // Has to follow the waiter's assignment, since now() reads the clock through it.
    _impl->t0 = _impl->now();
}

DevicePoller::~DevicePoller()
{
    // Closed before the stop request, so not even the final STOPPED report reaches an owner that
    // is being destroyed. This step has no time limit: it lasts as long as a callback in progress.
    _impl->close_gate();
    _impl->request_stop();
    // A healthy thread closes its driver within the bound, so a serial port is free for the next link;
    // only a thread stuck in a driver call is let go.
    if (_thread) (void)_thread->join_for(DESTRUCTOR_JOIN_S);
    _thread.reset();
}

void DevicePoller::start(std::optional<double> time_origin)
{
    if (running()) return;
    {
        std::lock_guard<std::mutex> lock(_impl->queueMutex);
        // Only the flags are reset. Commands queued before the start stay in the queue and get
        // their turn between reads.
        _impl->stopFlag = false;
        _impl->stopping = false;
    }
    _impl->failures = 0;
    _impl->silentFailures = 0;
    _impl->backoff = reconnect_delay();
    // Set before the thread starts, so the first sample is already measured from the new origin.
    _impl->t0 = time_origin ? *time_origin : _impl->now();
    if (!_thread) _thread = std::make_unique<OwnedThread>();
    // running() was false just above and only this thread starts the poller: a refusal cannot happen.
    if (!_thread->start("device-poller", [impl = _impl] { impl->run(); }))
        POLLER_LOG.error("the polling thread did not start: an earlier one is still alive");
}

bool DevicePoller::stop(double timeout_s)
{
    // Revoked on the caller's thread, without waiting for the poller to react; dropped writes are
    // therefore reported from here.
    _impl->revoke_controls();
    _impl->request_stop();
    // A poller that was not started counts as stopped.
    return !_thread || _thread->join_for(timeout_s);
}

Driver& DevicePoller::driver() const { return *_impl->driver; }
const std::shared_ptr<Driver>& DevicePoller::driver_ptr() const { return _impl->driver; }
DevicePoller::ConnectionState DevicePoller::state() const { return _impl->state.load(); }
bool DevicePoller::running() const { return _thread && _thread->running(); }
double DevicePoller::time_origin() const { return _impl->t0.load(); }
double DevicePoller::interval() const { return _impl->interval; }
int DevicePoller::failures() const { return _impl->failures.load(); }
std::int64_t DevicePoller::writes_sent() const { return _impl->writesSent.load(); }

void DevicePoller::set_retry_policy(int failure_tolerance, double reconnect_delay, double max_reconnect_delay)
{
    auto p = std::make_shared<const RetryPolicy>(RetryPolicy{failure_tolerance, reconnect_delay, max_reconnect_delay});
    {
        std::lock_guard<std::mutex> lock(_impl->policyMutex);
        // After the swap p holds the old policy, which is released once the lock is gone.
        _impl->policy.swap(p);
    }
    // Applies from the next reconnect wait; one already in progress keeps its length.
    _impl->backoff = reconnect_delay;
}

int DevicePoller::failure_tolerance() const { return _impl->retry()->failure_tolerance; }
double DevicePoller::reconnect_delay() const { return _impl->retry()->reconnect_delay; }
double DevicePoller::max_reconnect_delay() const { return _impl->retry()->max_reconnect_delay; }
double DevicePoller::backoff() const { return _impl->backoff.load(); }

void DevicePoller::set_write_guard(std::function<bool(Control)> guard)
{
    std::shared_ptr<const std::function<bool(Control)>> g;
    // An empty function leaves the pointer null, which flush_due takes as "no guard".
    if (guard) g = std::make_shared<const std::function<bool(Control)>>(std::move(guard));
    // Declared after g, so the lock is released first and the old guard, with whatever it
    // captured, is destroyed outside it.
    std::lock_guard<std::mutex> lock(_impl->guardMutex);
    _impl->guard.swap(g);
}

void DevicePoller::allow_controls(const std::set<Control>& controls)
{
    _impl->driver->grant_writes(controls);
    // Writes accepted under the earlier permissions are reported as dropped, for a simulated
    // driver as well, unlike in revoke_controls.
    _impl->drop_pending();
}

void DevicePoller::revoke_controls() { _impl->revoke_controls(); }

void DevicePoller::allow_actions(const std::set<DeviceAction>& actions)
{
    _impl->driver->grant_actions(actions);
    // New action permissions also discard the pending control writes, not just actions.
    _impl->drop_pending();
}

std::optional<WriteTicket> DevicePoller::set_control(Control control, double pct, const QString& reason)
{
    Impl& d = *_impl;
    WriteToken token;
    try {
        // Asked before anything is stored, so a refusal leaves an older pending value for this
        // control in place. It is reported through on_write alone, as there is no ticket yet for
        // on_delivery.
        token = d.driver->write_token(control, pct);
    } catch (const DeviceError& e) {
        d.call(d.cb.on_write, control, std::nan(""), std::optional<QString>(e.message()));
        return std::nullopt;
    }
    const WriteTicket ticket = lastTicket.fetch_add(1) + 1;
    const double delay = d.driver->control_delay(control);
    const double spacing = d.driver->control_min_interval(control);
    bool was_empty;
    std::optional<Pending> replaced;
    {
        std::lock_guard<std::mutex> lock(d.writesMutex);
        was_empty = d.pending.empty();
        const auto last = d.lastWriteAt.find(control);
        // The later of two limits wins: at 100 with a delay of 0.3, a last write at 99.8 and a
        // spacing of 1, the write is ready at 100.8.
        const double ready = std::max(d.now() + delay, last == d.lastWriteAt.end() ? -INF : last->second + spacing);
        auto it = std::find_if(d.pending.begin(), d.pending.end(), [&](const Pending& p) { return p.control == control; });
        if (it != d.pending.end()) {
            // The new value keeps the old one's place in the order but its delay starts afresh.
            // With a delay of 0.3, values set at 100.0 and 100.2 result in one write, ready at
            // 100.5.
            replaced = std::move(*it);
            *it = Pending{control, pct, token, ready, reason, ticket};
        } else {
            d.pending.push_back(Pending{control, pct, token, ready, reason, ticket});
        }
    }
    if (replaced)
        d.call(d.cb.on_delivery, control, replaced->pct, std::optional<QString>(ko(REPLACED)), replaced->ticket);
    // One wake is queued when the list stops being empty; later values set before the flush add no
    // further commands, however quickly they come.
    if (was_empty) d.push(d.make(Kind::WRITE));
    return ticket;
}

bool DevicePoller::request_action(DeviceAction action, const ActionValue& value, const QString& reason)
{
    Impl& d = *_impl;
    // The generation is taken before the token is requested, so a discard that falls in between
    // still makes this command outdated.
    Command c = d.make(Kind::ACTION);
    try {
        c.token = d.driver->action_token(action);
    } catch (const DeviceError& e) {
        d.call(d.cb.on_action, action, std::optional<QString>(e.message()));
        return false;
    }
    c.action = action;
    c.value = value;
    c.reason = reason;
    d.push(std::move(c));
    return true;
}

void DevicePoller::read_programs(const QString& request_id)
{
    Command c = _impl->make(Kind::PROFILES);
    c.request_id = request_id;
    // Remembers which session the request was meant for; the poller thread compares it before and
    // after the read.
    c.session_id = _impl->driver->session_id();
    _impl->push(std::move(c));
}

void DevicePoller::notify_event(RoastEvent event)
{
    Command c = _impl->make(Kind::EVENT);
    c.event = event;
    _impl->push(std::move(c));
}

void DevicePoller::prepare_batch(double load_g)
{
    Command c = _impl->make(Kind::BATCH);
    c.load_g = load_g;
    _impl->push(std::move(c));
}

void DevicePoller::discard_commands() { _impl->discard_commands(); }

bool write_replaced(const QString& error) { return error == ko(REPLACED); }
bool write_dropped(const QString& error) { return error == ko(DROPPED); }

std::string_view to_string(PollerState s)
{
    switch (s) {
    case DevicePoller::ConnectionState::STOPPED: return "stopped";
    case DevicePoller::ConnectionState::CONNECTING: return "connecting";
    case DevicePoller::ConnectionState::CONNECTED: return "connected";
    case DevicePoller::ConnectionState::ERROR: return "error";
    }
    // Reached only by a value outside the enumerators, for example one made by a cast.
    return "stopped";
}

std::optional<PollerState> poller_state_from_string(std::string_view word)
{
    // Searches through to_string so the two directions cannot drift apart. The match is exact and
    // case-sensitive, and an unknown word gives nullopt.
    for (auto s : {DevicePoller::ConnectionState::STOPPED, DevicePoller::ConnectionState::CONNECTING,
                   DevicePoller::ConnectionState::CONNECTED, DevicePoller::ConnectionState::ERROR})
        if (to_string(s) == word) return s;
    return std::nullopt;
}

} // namespace kt
