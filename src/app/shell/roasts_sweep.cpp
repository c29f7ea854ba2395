#include "app/shell/roasts_sweep.h"

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"

#include <QString>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace kt {

namespace fs = std::filesystem;

namespace {

Logger SWEEP_LOG("kt.ui.main_window");

// The temporary is newer than its target, or the target is missing: it holds the latest state.
bool takes_place_of(const fs::path& target, fs::file_time_type temporary_time)
{
    std::error_code ec;
    const auto target_time = fs::last_write_time(target, ec);
    return ec || temporary_time > target_time;
}

} // namespace

std::optional<InterruptedSave> whole_interrupted_save(const fs::directory_entry& entry)
{
    const auto target_name = temporary_target(entry.path().filename().string());
    if (!target_name || !QString::fromStdString(*target_name).endsWith(QLatin1String(KTLOG_EXTENSION))) return std::nullopt;
    std::error_code ec;
    if (!entry.is_regular_file(ec)) return std::nullopt;
    const auto time = fs::last_write_time(entry.path(), ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(entry.path(), ec);
    if (ec) return std::nullopt;
    const fs::path target = entry.path().parent_path() / *target_name;
    if (!takes_place_of(target, time)) return std::nullopt;
    try {
        (void)read_log(entry.path());
    } catch (const std::exception&) {
        return std::nullopt;   // cut short: the ordinary sweep deals with it
    }
    return InterruptedSave{entry.path(), target, time, size};
}

std::size_t take_place(const std::vector<InterruptedSave>& saves, const std::string& failed, const std::string& done)
{
    std::size_t moved = 0;
    for (const InterruptedSave& s : saves) {
        std::error_code ec;
        const auto time = fs::last_write_time(s.temporary, ec);
        if (ec || time != s.time || fs::file_size(s.temporary, ec) != s.size || ec || !takes_place_of(s.target, s.time)) continue;
        fs::rename(s.temporary, s.target, ec);
        if (ec) {
            SWEEP_LOG.warning(failed + u8(path_text(s.temporary.filename())) + ": " + ec.message());
        } else {
            SWEEP_LOG.info(done + u8(path_text(s.target.filename())));
            ++moved;
        }
    }
    return moved;
}

// What the thread hands the main thread; the mailbox is cleared when the sweep goes, so a late call is dropped.
struct RoastsSweep::State {
    std::mutex mutex;                    // guards every field below
    RoastsSweep* target = nullptr;
    std::vector<InterruptedSave> saves;
    std::optional<LogListing> listing;
    std::optional<FolderTally> tally;
    bool cleaned = false;
    bool found = false;
    std::condition_variable cv;          // tells `found`
};

namespace {

void clean(const std::vector<fs::path>& folders, const CancelFlag& cancel)
{
    for (const auto& folder : folders)
        if (!cancel.is_set()) (void)clean_stale_temporaries(folder);
}

} // namespace

RoastsSweep::RoastsSweep(fs::path roasts, fs::path imported, bool with_times, QObject* parent)
    : QObject(parent), _roasts(std::move(roasts)), _imported(std::move(imported)), _state(std::make_shared<State>())
{
    _state->target = this;
    // A fresh thread: nothing else runs on it yet.
    (void)_thread.start("roasts-sweep", [roasts = _roasts, imported = _imported, with_times, cancel = _cancel, state = _state] {
        std::vector<InterruptedSave> saves;
        // The next batch number and the restore's check count on the same listing.
        FolderTally tally;
        if (with_times) tally.times.emplace();
        std::optional<LogListing> listing = list_saved_logs(roasts, cancel.get(), [&](const fs::directory_entry& e) {
            if (auto save = whole_interrupted_save(e)) saves.push_back(std::move(*save));
            tally.count(e);
        });
        if (listing) tally.finish(*listing);
        // Without a save to put in place (nearly always) nothing waits for the main thread before the cleaning.
        const bool cleaned = saves.empty();
        if (cleaned) clean({roasts, imported}, *cancel);
        std::lock_guard lock(state->mutex);
        state->saves = std::move(saves);
        if (listing) state->tally = std::move(tally);
        state->listing = std::move(listing);
        state->cleaned = cleaned;
        state->found = true;
        state->cv.notify_all();
        if (RoastsSweep* target = state->target)
            QMetaObject::invokeMethod(target, [target] { target->found(); }, Qt::QueuedConnection);
    });
}

RoastsSweep::~RoastsSweep()
{
    {
        std::lock_guard lock(_state->mutex);
        _state->target = nullptr;
    }
    // Only without a close (the close lets the sweep end): whatever is left is found again at the next start.
    _cancel->set();
    if (!_thread.join_for(1.0)) _thread.release();
}

void RoastsSweep::found()
{
    if (!_settled) apply();
}

bool RoastsSweep::settle(double timeout_s)
{
    if (_settled) return true;
    if (!_thread.join_for(timeout_s)) return false;
    apply();
    return true;
}

void RoastsSweep::apply()
{
    _settled = true;
    std::vector<InterruptedSave> saves;
    std::optional<LogListing> listing;
    std::optional<FolderTally> tally;
    bool cleaned = false;
    {
        std::lock_guard lock(_state->mutex);
        saves = std::move(_state->saves);
        listing = std::move(_state->listing);
        tally = std::move(_state->tally);
        cleaned = _state->cleaned;
    }
    // A batch's final save (or a restore) killed before its rename: the whole log becomes the file it was to be, so
    // the batch is saved once under its own name; its snapshot is then found saved rather than saved again. An edit
    // of a saved batch killed so is newer than the log it was to replace and takes its place alike: its upload
    // promise then hands over the edited batch.
    const bool moved = take_place(saves, "중단된 로스트 로그 저장을 이어받지 못했습니다: ", "중단된 로스트 로그 저장을 이어받음: ") > 0;
    if (!moved) {
        _listing = std::move(listing);
        _tally = std::move(tally);
    }
    // Else the cleaning waited for the moves; the listing's thread has handed its result over and is ending.
    if (!cleaned && !(_thread.join_for(1.0) && _thread.start("roasts-sweep", [roasts = _roasts, imported = _imported, cancel = _cancel] {
            clean({roasts, imported}, *cancel);
        })))
        SWEEP_LOG.warning("로스트 로그 폴더의 오래된 임시 파일 정리를 다음 시작으로 미룹니다");
    Q_EMIT swept(moved);
    for (auto& fn : std::exchange(_after, {})) fn();
}

void RoastsSweep::after_settled(std::function<void()> fn)
{
    if (_settled) fn();
    else _after.push_back(std::move(fn));
}

bool RoastsSweep::wait_found(double timeout_s)
{
    std::unique_lock lock(_state->mutex);
    return _state->cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return _state->found; });
}

bool RoastsSweep::stop(double timeout_s)
{
    if (!settle(timeout_s)) return false;
    return _thread.join_for(timeout_s);
}

} // namespace kt
