#pragma once
// Writes crash-recovery snapshots of the batch being roasted on a thread of its own, so the main thread never
// waits for the disk while roasting. Only the newest snapshot waits; an older one not yet taken is dropped.
// A removed roast id is blocked for the writer's whole life, so no late write can bring its file back.

#include "devices/owned_thread.h"
#include "logfile/roast_log.h"

#include <QObject>
#include <QString>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace kt {

inline constexpr double RECOVERY_REMOVE_TIMEOUT_S = 3.0;

class RecoveryWriter : public QObject {
    Q_OBJECT
public:
    // The writing of one snapshot file; write_log when empty. Called on the writer thread only.
    using WriteFn = std::function<void(const std::filesystem::path&, const RoastLog&)>;

    explicit RecoveryWriter(QObject* parent = nullptr, WriteFn write = {},
                            double remove_timeout_s = RECOVERY_REMOVE_TIMEOUT_S);
    ~RecoveryWriter() override;
    RecoveryWriter(const RecoveryWriter&) = delete;
    RecoveryWriter& operator=(const RecoveryWriter&) = delete;

    // The log belongs to the writer from here on. False when stopping or when its roast id is blocked.
    [[nodiscard]] bool submit(const std::filesystem::path& path, std::unique_ptr<const RoastLog> log);
    // Blocks the id, drops its pending snapshot, waits (at most the remove timeout) while that very id is being
    // written, then deletes the file; a missing file is no error. After a timeout the thread deletes the file
    // right after its write. Throws FileError when the deletion fails.
    void remove(const std::filesystem::path& path, const QString& roast_id);
    [[nodiscard]] bool wait_until_idle(double timeout_s = 5.0);
    // A pending snapshot is still written before the thread ends.
    [[nodiscard]] bool stop(double timeout_s = 0.3);
    bool is_alive() const;
    // Whether a remove is waiting for a write of its id right now (tests order their latches by it).
    bool remove_waiting() const;

Q_SIGNALS:
    // The file name of a snapshot whose write failed; emitted on the writer thread.
    void saveFailed(const QString& file_name);

private:
    struct Pending {
        std::filesystem::path path;
        std::unique_ptr<const RoastLog> log;
    };
    // Shared with the thread: a thread given up at destruction keeps it alive until it ends.
    struct State {
        mutable std::mutex mutex;                // guards every field below
        std::condition_variable cv;
        std::optional<Pending> pending;
        std::optional<QString> active_roast_id;  // being written now
        std::set<QString> blocked;               // lower-case ids, never leave during the writer's life
        bool stopping = false;
        int remove_waiters = 0;
        RecoveryWriter* owner = nullptr;         // cleared when the writer goes away
        WriteFn write;
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> _state;
    double _removeTimeout;
    OwnedThread _thread;
};

} // namespace kt
