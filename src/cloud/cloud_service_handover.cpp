// The hand-over of batches to the queue: written on the calling thread, made durable and counted on the sync
// thread, which no server holds up.
#include "cloud/cloud_service.h"

#include "cloud/roast_record.h"
#include "core/logging.h"
#include "logfile/roast_log.h"

#include <QMetaObject>

namespace fs = std::filesystem;

namespace kt {

namespace {

const char* HANDOVER_LOGGER = "kt.cloud";

} // namespace

void CloudService::report_synced()
{
    std::vector<std::function<void()>> synced;
    {
        std::lock_guard g(_mutex);
        synced.swap(_synced);
    }
    for (const auto& then : synced) then();
}

void CloudService::sync_loop()
{
    while (true) {
        Task task;
        {
            std::unique_lock lock(_mutex);
            _syncWake.wait(lock, [this] { return _syncStopping || !_syncs.empty(); });
            if (_syncStopping) return; // what is left is synced by stop() on its caller
            task = std::move(_syncs.front());
            _syncs.pop_front();
        }
        if (task.word == "counts") {
            counts_to_main();
            continue;
        }
        Outbox::sync_items(task.paths);
        if (!task.then) continue;
        {
            std::lock_guard g(_mutex);
            _synced.push_back(task.then);
        }
        QMetaObject::invokeMethod(this, [this] { report_synced(); }, Qt::QueuedConnection);
    }
}

void CloudService::enqueue_record(const RoastLog& log, const fs::path& path, const QString& machine,
                                  RoastHandover* handover, std::vector<fs::path>* unsynced)
{
    const Json record = roast_record(log, machine, _deps.clock->wall());
    _outbox->add_roast(record, path.empty() ? std::nullopt : std::optional<fs::path>(path), handover, unsynced);
    log_message(LogLevel::INFO, HANDOVER_LOGGER, "클라우드 업로드 대기열 추가: " + log.roast_id.toStdString());
}

void CloudService::enqueue_roast(const RoastLog& log, const fs::path& path, const QString& machine,
                                 RoastHandover* handover, std::function<void()> durable)
{
    if (durable) {
        // The disk is waited for on the sync thread: a batch's end must not wait on it.
        std::vector<fs::path> written;
        try {
            enqueue_record(log, path, machine, handover, &written);
        } catch (...) {
            // Half done: the caller's mark says the record is queued, so it must outlast a power loss.
            Outbox::sync_items(written);
            throw;
        }
        Task sync{"sync"};
        sync.paths = std::move(written);
        sync.then = std::move(durable);
        {
            std::lock_guard g(_mutex);
            _syncs.push_back(std::move(sync));
        }
        _syncWake.notify_all();
    } else {
        enqueue_record(log, path, machine, handover);
    }
    queue({"flush"});
    Q_EMIT _countsLater(QPrivateSignal());
}

void CloudService::update_roast(const RoastLog& log, const fs::path& path, const QString& machine,
                                RoastHandover* handover, std::function<void()> durable)
{
    enqueue_roast(log, path, machine, handover, std::move(durable));
}

void CloudService::counts_to_main()
{
    Q_EMIT _outboxFromWorker(int(_outbox->pending_uploads()), int(_outbox->failed_uploads()), QPrivateSignal());
}

} // namespace kt
