#include "app/shell/roasts_tally.h"

#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "ui/dashboard/recent_logs.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <system_error>

namespace kt {

namespace fs = std::filesystem;

void FolderTally::count(const fs::directory_entry& entry)
{
    std::error_code ec;
    if (!entry.is_regular_file(ec)) return;
    // The name from the path's text: a path object made for it parses the whole path again.
    const std::string& whole = entry.path().native();
    const std::string_view name = std::string_view(whole).substr(whole.rfind('/') + 1);
    numbers.count(name);
    if (!times || !name.ends_with(std::string_view(KTLOG_EXTENSION))) return;
    const auto written = fs::last_write_time(entry.path(), ec);
    if (ec) return;
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(written));
    times->push_back({std::int64_t(ms.time_since_epoch().count()), path_text(fs::path(name))});
}

void FolderTally::finish(const LogListing& listing)
{
    stamp = listing.stamp;
    settled = listing.settled;
    if (times)
        std::sort(times->begin(), times->end(), [](const Saved& a, const Saved& b) {
            return a.mtime_ms != b.mtime_ms ? a.mtime_ms < b.mtime_ms : a.name < b.name;
        });
}

std::optional<FolderTally> tally_folder(const fs::path& folder, bool with_times, const CancelFlag* cancel)
{
    FolderTally tally;
    if (with_times) tally.times.emplace();
    const auto listing = list_saved_logs(folder, cancel, [&](const fs::directory_entry& e) { tally.count(e); });
    if (!listing) return std::nullopt;
    tally.finish(*listing);
    return tally;
}

// What the listing thread reaches the tally through; cleared when the tally goes, so a late listing is dropped.
struct RoastsTally::Mailbox {
    std::mutex mutex;   // guards target
    RoastsTally* target = nullptr;
};

RoastsTally::RoastsTally(fs::path folder, QObject* parent)
    : QObject(parent), _folder(std::move(folder)), _mailbox(std::make_shared<Mailbox>())
{
    _mailbox->target = this;
    _settle.setSingleShot(true);
    connect(&_settle, &QTimer::timeout, this, &RoastsTally::start_listing);
}

RoastsTally::~RoastsTally()
{
    {
        std::lock_guard lock(_mailbox->mutex);
        _mailbox->target = nullptr;
    }
    _cancel->set();
    // A listing stuck on a slow disk ends on its own; it holds only what it shares with the mailbox.
    if (!_thread.join_for(1.0)) _thread.release();
}

void RoastsTally::take(std::optional<FolderTally> tally)
{
    if (!tally) return;
    // A tally with times keeps them in the listings that follow.
    _with_times = _with_times || tally->times.has_value();
    _tally = std::move(tally);
}

const FolderTally* RoastsTally::current(bool with_times)
{
    const auto now = folder_stamp(_folder);
    if (_tally && _tally->settled && now && now->first == _tally->stamp && (!with_times || _tally->times)) return &*_tally;
    refresh(with_times);
    return nullptr;
}

void RoastsTally::refresh(bool with_times)
{
    _with_times = _with_times || with_times;
    start_listing();
}

void RoastsTally::start_listing()
{
    if (_cancel->is_set()) return;
    if (_thread.running()) {
        _again = true;
        return;
    }
    // A listing made before the folder's time has settled could not vouch for it.
    if (const auto stamp = folder_stamp(_folder); stamp && !stamp->second) {
        const auto wait = stamp->first + std::chrono::seconds(2) - fs::file_time_type::clock::now();
        _settle.start(int(std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wait).count() + 50, 50, 2100)));
        return;
    }
    if (!_thread.join_for(0.0)) return;   // the last listing's thread, its body done, is joined first
    (void)_thread.start("roasts-tally", [folder = _folder, with_times = _with_times, cancel = _cancel, mailbox = _mailbox] {
        auto tally = std::make_shared<std::optional<FolderTally>>(tally_folder(folder, with_times, cancel.get()));
        std::lock_guard lock(mailbox->mutex);
        if (RoastsTally* target = mailbox->target)
            QMetaObject::invokeMethod(target, [target, tally] {
                (void)target->_thread.join_for(1.0);
                target->take(std::move(*tally));
                if (std::exchange(target->_again, false)) target->start_listing();
            }, Qt::QueuedConnection);
    });
}

bool RoastsTally::stop(double timeout_s)
{
    _cancel->set();
    _settle.stop();
    return _thread.join_for(timeout_s);
}

} // namespace kt
