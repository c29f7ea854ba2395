#pragma once
// The reference card's recent logs: the ten newest saved logs of a folder, listed on a thread of its own, so that a
// roasts folder of tens of thousands of logs never holds up the window. A listing is kept while the folder's time
// is the one it was taken at, if that time had settled then. Main thread only, apart from the thread it owns.

#include "devices/owned_thread.h"
#include "engine/job_control.h"

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kt {

// What one listing of a folder's saved logs (".ktlog" regular files) gave.
struct LogListing {
    std::filesystem::file_time_type stamp;   // the folder's time before it was listed
    // The time was older than a couple of seconds: one changed within the same tick of the file system's clock may
    // change again without a new time, so only a settled time vouches for the listing later.
    bool settled = false;
    // The ten greatest names (saved logs are named after their start time: the newest), greatest first.
    std::vector<std::filesystem::path> newest;
};
// The folder's time and whether it has settled now; nothing when it cannot be read.
[[nodiscard]] std::optional<std::pair<std::filesystem::file_time_type, bool>> folder_stamp(const std::filesystem::path& folder);

class RecentLogs : public QObject {
    Q_OBJECT
public:
    explicit RecentLogs(std::optional<std::filesystem::path> folder, QObject* parent = nullptr);
    ~RecentLogs() override;
    RecentLogs(const RecentLogs&) = delete;
    RecentLogs& operator=(const RecentLogs&) = delete;

    struct Shown {
        std::vector<std::filesystem::path> logs;   // while a listing is on its way: the last one
        bool loading = false;                      // none has come yet
    };
    // What the card shows now. Without a listing that still holds, one is started at the next turn of the event
    // loop (unless one is on its way); `arrived` tells when it is in, and the first call after that shows it as
    // it came.
    Shown shown();
    // A listing is on its way.
    bool loading() const { return _running || _awaiting || _start_queued; }
    // Another part lists the folder now and hands its listing over: no listing of our own until then.
    void await_listing();
    // The listing another part took (nothing: it took none, so the folder is listed here when next asked).
    void take_listing(std::optional<LogListing> listing);
    // Bounded wait for a listing thread still running; true when none is left.
    [[nodiscard]] bool wait_idle(double timeout_s);

Q_SIGNALS:
    void arrived();

private:
    struct Mailbox;
    void start_queued();
    void deliver(std::optional<LogListing> listing);

    std::optional<std::filesystem::path> _folder;
    std::optional<LogListing> _listing;
    bool _fresh = false;          // the listing just arrived: the next call shows it as it came
    bool _awaiting = false;
    bool _start_queued = false;
    bool _running = false;
    std::shared_ptr<Mailbox> _mailbox;
    std::shared_ptr<CancelFlag> _cancel = std::make_shared<CancelFlag>();
    OwnedThread _thread;
};

// Lists `folder` once for its saved logs, handing every entry to `each` as well (the start-up sweep finds its
// interrupted saves in the same pass). Nothing when cancelled or when the folder cannot be listed; a folder whose time
// changed while it was listed gives a listing that is not settled. Any thread.
[[nodiscard]] std::optional<LogListing> list_saved_logs(const std::filesystem::path& folder,
                                                        const CancelFlag* cancel = nullptr,
                                                        const std::function<void(const std::filesystem::directory_entry&)>& each = {});

} // namespace kt
