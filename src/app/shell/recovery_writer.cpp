/*
 * Writes recovery snapshots on a background thread, with one slot for the job that waits. The
 * object and its thread share one State, whose mutex guards that slot, the id being written, the
 * blocked ids and the owner pointer. submit() fills the slot and run() empties it, writes the file
 * and reports a failure through the owner. remove() blocks the roast id first, then deletes the
 * file itself or, when a write outlasts its wait, leaves that to run().
 */
#include "app/shell/recovery_writer.h"

#include "core/errors.h"
#include "core/failure_report.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace kt {

namespace {

Logger WRITER_LOG("kt.ui.recovery");

std::string file_name(const std::filesystem::path& path) { return u8(path_text(path.filename())); }

// A missing file is no error; any other failure of the deletion is.
void delete_file(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw FileError(QStringLiteral("복구 파일을 지우지 못했습니다"), path.string() + ": " + ec.message(), ec.value());
}

} // namespace

RecoveryWriter::RecoveryWriter(QObject* parent, WriteFn write, double remove_timeout_s)
    : QObject(parent), _state(std::make_shared<State>()), _removeTimeout(remove_timeout_s)
{
    // Owner and write function are set before the thread starts, because run() calls the write
    // function without the lock.
    _state->owner = this;
    _state->write = write ? std::move(write) : WriteFn([](const std::filesystem::path& p, const RoastLog& log) {
        write_log(p, log);
    });
    std::shared_ptr<State> state = _state;
    // A thread not started yet has no earlier one alive, the only reason a start is refused.
    (void)_thread.start("torvela-recovery-writer", [state] { run(state); });
}

RecoveryWriter::~RecoveryWriter()
{
    if (!stop(0.3)) {
        // The thread is stuck in a write: it keeps its state alive, but may no longer signal this object.
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->owner = nullptr;
    }
}

bool RecoveryWriter::submit(const std::filesystem::path& path, std::unique_ptr<const RoastLog> log)
{
    if (!log) return false;
    std::lock_guard<std::mutex> lock(_state->mutex);
    // Without the check of blocked ids, a late autosave would bring back a file that remove() has
    // deleted.
    if (_state->stopping || _state->blocked.count(log->roast_id.toLower())) return false;
    // Replaces a job not yet started, whatever its roast: with A being written, submitting B and
    // then C leaves only C to follow A.
    _state->pending = Pending{path, std::move(log)};
    _state->cv.notify_all();
    return true;
}

void RecoveryWriter::remove(const std::filesystem::path& path, const QString& roast_id)
{
    const QString id = roast_id.toLower();
    {
        std::unique_lock<std::mutex> lock(_state->mutex);
        // Blocked before the wait, so no new snapshot of this roast gets in and run() finds the
        // block after its write.
        _state->blocked.insert(id);
        if (_state->pending && _state->pending->log->roast_id.toLower() == id) _state->pending.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_removeTimeout);
        ++_state->remove_waiters;
        // An empty active id also differs from id, so an idle thread or another roast's write ends
        // the wait at once.
        const bool idle = _state->cv.wait_until(lock, deadline, [&] { return _state->active_roast_id != id; });
        --_state->remove_waiters;
        if (!idle) {
            WRITER_LOG.warning("복구 로그 쓰기 대기 시간 초과; 완료 후 삭제합니다: " + file_name(path));
            return;
        }
    }
    // Outside the lock, so a slow deletion does not hold up submit(); a failure throws to the
    // caller and the id stays blocked.
    delete_file(path);
}

bool RecoveryWriter::wait_until_idle(double timeout_s)
{
    std::unique_lock<std::mutex> lock(_state->mutex);
    return _state->cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                               [&] { return !_state->pending && !_state->active_roast_id; });
}

bool RecoveryWriter::stop(double timeout_s)
{
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        // A job already in the slot is still written: run() returns only once the slot is empty.
        _state->stopping = true;
        _state->cv.notify_all();
    }
    return _thread.join_for(timeout_s);
}

bool RecoveryWriter::is_alive() const { return _thread.running(); }

bool RecoveryWriter::remove_waiting() const
{
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->remove_waiters > 0;
}

void RecoveryWriter::run(const std::shared_ptr<State>& state)
{
    for (;;) {
        Pending job;
        QString id;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->cv.wait(lock, [&] { return state->pending || state->stopping; });
            if (!state->pending) return;
            job = std::move(*state->pending);
            // A moved-from optional still holds a value; without the reset the next pass would
            // take the emptied job.
            state->pending.reset();
            id = job.log->roast_id.toLower();
            if (state->blocked.count(id)) {
                state->cv.notify_all();
                continue;
            }
            state->active_roast_id = id;
        }
        try {
            // Runs unlocked, so submit() and remove() can take the mutex during a slow write.
            state->write(job.path, *job.log);
            WRITER_LOG.info("자동 복구 로그 저장: " + file_name(job.path));
        } catch (...) {
            WRITER_LOG.error("자동 복구 로그 저장 실패: " + file_name(job.path), current_failure_text());
            std::lock_guard<std::mutex> lock(state->mutex);
            // Queued to the owner's thread; under the lock so the owner cannot vanish meanwhile.
            if (state->owner) Q_EMIT state->owner->saveFailed(path_text(job.path.filename()));
        }
        bool blocked = false;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            blocked = state->blocked.count(id) != 0;
        }
        // Also reached after a failed write. The active id is cleared only afterwards, so a
        // waiting remove() wakes when this deletion is over and accepts a missing file.
        if (blocked) {
            try {
                delete_file(job.path);
            } catch (...) {
                WRITER_LOG.error("복구 로그 쓰기 뒤 삭제 실패: " + file_name(job.path), current_failure_text());
            }
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->active_roast_id.reset();
        state->cv.notify_all();
    }
}

} // namespace kt
