#include "ui/dashboard/recent_logs.h"

#include "logfile/ktlog.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

namespace kt {

namespace fs = std::filesystem;

std::optional<std::pair<fs::file_time_type, bool>> folder_stamp(const fs::path& folder)
{
    std::error_code ec;
    const auto stamp = fs::last_write_time(folder, ec);
    if (ec) return std::nullopt;
    return std::make_pair(stamp, stamp + std::chrono::seconds(2) < fs::file_time_type::clock::now());
}

std::optional<LogListing> list_saved_logs(const fs::path& folder, const CancelFlag* cancel,
                                          const std::function<void(const fs::directory_entry&)>& each)
{
    const auto before = folder_stamp(folder);
    if (!before) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    // The ten greatest names so far, least first: a folder of tens of thousands of logs is neither kept nor sorted.
    std::vector<fs::path> newest;
    const auto less = [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); };
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (cancelled(cancel)) return std::nullopt;
        if (each) each(*it);
        const fs::path& path = it->path();
        std::error_code type_ec;
        if (path.extension() != KTLOG_EXTENSION || !it->is_regular_file(type_ec)) continue;
        if (newest.size() == 10 && !less(newest.front(), path)) continue;
        newest.insert(std::upper_bound(newest.begin(), newest.end(), path, less), path);
        if (newest.size() > 10) newest.erase(newest.begin());
    }
    if (ec) return std::nullopt;
    std::reverse(newest.begin(), newest.end());
    const auto after = folder_stamp(folder);
    return LogListing{before->first, before->second && after && after->first == before->first, std::move(newest)};
}

// What the listing thread reaches the card through; cleared when the card goes, so a late listing is dropped.
struct RecentLogs::Mailbox {
    std::mutex mutex;              // guards target
    RecentLogs* target = nullptr;
};

RecentLogs::RecentLogs(std::optional<fs::path> folder, QObject* parent)
    : QObject(parent), _folder(std::move(folder)), _mailbox(std::make_shared<Mailbox>())
{
    _mailbox->target = this;
}

RecentLogs::~RecentLogs()
{
    {
        std::lock_guard lock(_mailbox->mutex);
        _mailbox->target = nullptr;
    }
    _cancel->set();
    // A listing stuck on a slow disk ends on its own; it holds only what it shares with the mailbox.
    if (!_thread.join_for(1.0)) _thread.release();
}

RecentLogs::Shown RecentLogs::shown()
{
    Shown out;
    if (_listing) out.logs = _listing->newest;
    if (_fresh) {
        _fresh = false;
        return out;
    }
    if (!_folder) return {};
    std::error_code ec;
    if (!fs::is_directory(*_folder, ec)) {
        _listing.reset();
        return {};
    }
    const auto stamp = folder_stamp(*_folder);
    if (_listing && stamp && _listing->settled && _listing->stamp == stamp->first) return out;
    // A listing anew keeps the last one shown until it is in, so that no item moves under the operator's hand.
    out.loading = !_listing;
    if (!_awaiting && !_running && !_start_queued) {
        // Started from the event loop: a window that lists the folder itself says so before its first turn.
        _start_queued = true;
        QMetaObject::invokeMethod(this, &RecentLogs::start_queued, Qt::QueuedConnection);
    }
    return out;
}

void RecentLogs::await_listing()
{
    _awaiting = true;
    _start_queued = false;   // a start already asked for is dropped
}

void RecentLogs::take_listing(std::optional<LogListing> listing)
{
    _awaiting = false;
    if (listing) {
        _listing = std::move(listing);
        _fresh = true;
    }
    Q_EMIT arrived();
}

void RecentLogs::start_queued()
{
    if (!std::exchange(_start_queued, false) || _awaiting || _running || !_folder) return;
    // The thread of the listing before has delivered, so it is ending or gone.
    if (!_thread.join_for(1.0)) return;
    _running = true;
    const bool started = _thread.start("recent-logs", [folder = *_folder, cancel = _cancel, mailbox = _mailbox] {
        std::optional<LogListing> listing = list_saved_logs(folder, cancel.get());
        std::lock_guard lock(mailbox->mutex);
        if (RecentLogs* target = mailbox->target)
            QMetaObject::invokeMethod(target, [target, listing = std::move(listing)]() mutable { target->deliver(std::move(listing)); },
                                      Qt::QueuedConnection);
    });
    if (!started) _running = false;
}

void RecentLogs::deliver(std::optional<LogListing> listing)
{
    _running = false;
    // A folder that could not be listed shows no logs, as an empty one does.
    _listing = listing ? std::move(listing) : LogListing{};
    _fresh = true;
    Q_EMIT arrived();
}

bool RecentLogs::wait_idle(double timeout_s) { return _thread.join_for(timeout_s); }

} // namespace kt
