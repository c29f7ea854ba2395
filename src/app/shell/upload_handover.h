#pragma once
// The promise that every own batch that is saved, restored or edited reaches the upload queue exactly once: the
// batch is marked in the settings before its log is renamed into place, handed to the queue after it, and the
// mark is cleared once the queue holds it on disk (synced by the cloud worker, so the batch's end never waits on
// the disk). Marked batches are handed over again at the next start with a
// service, batches the queue refused at each later cloud report. Main thread only.

#include "cloud/outbox.h"
#include "logfile/roast_log.h"

#include <QString>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

class CloudService;
class Settings;

class UploadHandover {
public:
    // `cloud` may be null (the service did not start this run); `roasts` is the folder of the own batches.
    UploadHandover(Settings& settings, CloudService* cloud, std::filesystem::path roasts);
    UploadHandover(const UploadHandover&) = delete;
    UploadHandover& operator=(const UploadHandover&) = delete;

    // Before the log at `path` is renamed into place. Marked whenever a cloud address is configured, with or
    // without a service: a kill before the hand-over, or a run without the service, loses no upload. An edit's
    // mark names the log it replaces and the batch's mark before it, so that an edit killed before its log was
    // whole leaves the batch's upload as it was.
    void promise(const std::filesystem::path& path);
    // After the log is written. True when the queue took the batch, or when there is no service (the mark waits
    // for a run with one). False, with the error's text in `error`, when the queue refused it: the batch is kept
    // and offered again at each retry().
    [[nodiscard]] bool hand_over(const RoastLog& log, const std::filesystem::path& path, const QString& machine, bool update,
                   QString* error = nullptr, std::string_view log_line = "클라우드 업로드 대기열 등록 실패");
    // At start: the batches marked by an earlier run, queued where the queue does not hold them yet.
    void requeue_marked();
    // At each cloud report: the refused batches, offered again.
    void retry();

    // Batches waiting in memory for the queue to take them.
    std::size_t waiting() const { return _retries.size(); }
    // The marks as stored: file path text -> the hand-over it promised.
    std::map<std::string, RoastHandover> marks() const;

private:
    struct Mark {
        RoastHandover handover;
        std::optional<std::string> unedited;   // an edit's: the digest of the log it replaces
        std::optional<RoastHandover> before;   // an edit's: the batch's promise before it, if any
    };
    std::map<std::string, Mark> stored_marks() const;
    struct Retry {
        RoastLog log;
        std::filesystem::path path;
        QString machine;
        bool update = false;
        RoastHandover handover;
    };
    // Stores the mark of `path` (with an edit's fields), or removes it without a hand-over.
    void store_mark(const std::filesystem::path& path, const RoastHandover* handover, const Json& edit = {});
    // The same for a hand-over reported after this object is gone; the settings outlive the service.
    static void store_mark_in(Settings& settings, const std::filesystem::path& roasts, const std::filesystem::path& path,
                              const RoastHandover* handover, const Json& edit = {});
    [[nodiscard]] bool try_hand_over(Retry& r, QString* error);
    [[nodiscard]] bool in_queue(const QString& roast_id, bool curve_only);

    Settings& _settings;
    CloudService* _cloud;
    std::filesystem::path _roasts;
    // By mark text: the newest promise or hand-over of that log. Only its own durability ends the mark, so that an
    // earlier hand-over synced late never takes back the promise of an edit made meanwhile. Shared with the reports
    // of hand-overs still being synced, which may come after this object is gone (the service stops later).
    struct Latest {
        std::map<std::string, std::uint64_t> by_mark;
        std::uint64_t sequence = 0;
    };
    std::shared_ptr<Latest> _latest = std::make_shared<Latest>();
    std::map<std::string, RoastHandover> _promised;   // by path text, promised and not yet handed over
    std::vector<Retry> _retries;                      // by roast id, at most one each
    bool _retrying = false;
};

} // namespace kt
