#pragma once
// What a batch start and a restore must know of the roasts folder, from listings made off the main thread: the
// largest batch number of each prefix among its saved logs' names and, where asked for, their modification times.
//
// A listing vouches for the folder only while the folder's time is still the one read before it was listed, and that
// time had settled then (a change within one tick of the file system's clock may leave the time as it was). Anything
// saved, copied in, renamed or removed since gives the folder a new time: the caller then lists the folder itself,
// and a listing anew is made on a thread once the folder's time has settled.

#include "app/shell/log_naming.h"
#include "devices/owned_thread.h"
#include "engine/job_control.h"
#include "ui/dashboard/recent_logs.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace kt {

struct FolderTally {
    std::filesystem::file_time_type stamp;   // the folder's time before it was listed
    bool settled = false;
    BatchNumbers numbers;
    struct Saved {
        std::int64_t mtime_ms = 0;
        QString name;
    };
    // The ".ktlog" files whose modification time reads, oldest first, then by name; only when asked for.
    std::optional<std::vector<Saved>> times;

    // One entry of the folder's listing.
    void count(const std::filesystem::directory_entry& entry);
    // Once every entry of `listing` is counted: its stamp, and the times in their order.
    void finish(const LogListing& listing);
};

// The folder listed for its tally on the calling thread; nothing when it cannot be listed or the listing is cancelled.
[[nodiscard]] std::optional<FolderTally> tally_folder(const std::filesystem::path& folder, bool with_times,
                                                      const CancelFlag* cancel = nullptr);

class RoastsTally : public QObject {
    Q_OBJECT
public:
    explicit RoastsTally(std::filesystem::path folder, QObject* parent = nullptr);
    ~RoastsTally() override;
    RoastsTally(const RoastsTally&) = delete;
    RoastsTally& operator=(const RoastsTally&) = delete;

    // A tally listed elsewhere (the start-up sweep's) for this folder.
    void take(std::optional<FolderTally> tally);
    // The tally while it vouches for the folder, with the times when `with_times`; else nothing, and a listing anew
    // (with times when asked for) is made once the folder's time has settled.
    const FolderTally* current(bool with_times = false);
    // After this program changed the folder: listed anew once the folder's time has settled.
    void refresh(bool with_times = false);
    // Bounded wait for a listing still running; true when none is left.
    [[nodiscard]] bool stop(double timeout_s);

private:
    struct Mailbox;
    void start_listing();

    std::filesystem::path _folder;
    std::optional<FolderTally> _tally;
    bool _with_times = false;   // the next listing takes the times too
    bool _again = false;        // asked for again while a listing ran
    QTimer _settle;             // until the folder's time has settled
    std::shared_ptr<Mailbox> _mailbox;
    std::shared_ptr<CancelFlag> _cancel = std::make_shared<CancelFlag>();
    OwnedThread _thread;
};

} // namespace kt
