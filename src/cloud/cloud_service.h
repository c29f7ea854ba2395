#pragma once
// The one object through which the application uses the cloud: login state, inventory,
// notifications and the upload queue. Every request runs on its worker thread "cloud"; results
// reach the main thread through queued signals. QtCore only.

#include "cloud/cloud_api.h"
#include "cloud/cloud_data.h"
#include "cloud/outbox.h"
#include "cloud/profile_cache.h"
#include "cloud/token_store.h"
#include "core/clock.h"
#include "logfile/ktlog.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kt {

class Settings;
struct RoastLog;
class ProfileStore;
class RoasterProfile;

// One machine-list download: the account it was made for, whether the server offers machines,
// its valid records in the server's order and a status text per machine id.
struct MachineList {
    std::string account;
    std::optional<bool> supported;
    std::vector<Json> machines;
    std::map<std::string, QString> statuses;
};
using MachineListPtr = std::shared_ptr<const MachineList>;
using RoastLogPtr = std::shared_ptr<const RoastLog>;

inline constexpr double CLOUD_FLUSH_INTERVAL_S = 15.0;
inline constexpr double CLOUD_MACHINES_INTERVAL_S = 60.0;
inline constexpr double CLOUD_LOCK_INTERVAL_S = 600.0;
inline constexpr double CLOUD_MIN_WAIT_S = 0.1;

using CloudClientFactory = std::function<std::unique_ptr<CloudClient>(const std::optional<std::string>& token,
                                                                 CloudClient::TokenCallback on_token)>;
// What tests replace: the client, the credential store and the clock. Defaults: a CloudClient
// over libcurl with the stored token, the system's credential store, the system clock.
struct CloudServiceDeps {
    CloudClientFactory client_factory;
    std::shared_ptr<TokenStore> token_store;
    Clock* clock = nullptr;
};


class CloudService : public QObject {
    Q_OBJECT
public:
    CloudService(Settings& settings, std::filesystem::path outbox_folder, CloudServiceDeps deps = {},
                 QString initial_machine = {}, QObject* parent = nullptr);
    ~CloudService() override;
    CloudService(const CloudService&) = delete;
    CloudService& operator=(const CloudService&) = delete;

    void start();
    // True when the worker has ended. A hanging request is cut after min(timeout, 0.5) s.
    [[nodiscard]] bool stop(double timeout_s = 3.0);

    // ---- operations (main thread; results by signals) ----
    void login(const QString& email, const QString& password);
    void logout();
    void request_signup();
    void refresh_inventory();
    void set_machine(const QString& name, const std::optional<QString>& machine_id);
    // `handover`: the batch's hand-over kept by the caller across retries (Outbox::add_roast). With `durable`, the
    // items are written without waiting for the disk and the worker syncs them; `durable` then runs on the main
    // thread (or within stop), never for items a kill could still lose.
    void enqueue_roast(const RoastLog& log, const std::filesystem::path& path, const QString& machine,
                       RoastHandover* handover = nullptr, std::function<void()> durable = {});
    void update_roast(const RoastLog& log, const std::filesystem::path& path, const QString& machine,
                      RoastHandover* handover = nullptr, std::function<void()> durable = {});
    void set_reference_for_roast(const QString& coffee, const QString& roast_id, const RoastLog& log,
                                 const std::filesystem::path& path, const QString& machine);
    void set_schedule_lock(const std::optional<QString>& iso_date);
    int retry_failed();
    int delete_failed(const std::vector<std::filesystem::path>& paths);
    void notify_outbox_changed();

    // ---- properties (main thread) ----
    QString status() const { return _status; }
    QString status_message() const { return _statusMessage; }
    QString email() const { return _email; }
    InventoryPtr inventory() const;
    Outbox& outbox() { return *_outbox; }
    CloudProfileCache& profile_cache() { return *_cache; }
    std::int64_t outbox_revision() const { return _outboxRevision; }
    // Whether queueRead() was reported already (main thread).
    bool queue_read() const { return _queueRead; }
    Settings& settings() { return _settings; }
    bool can_set_reference() const;
    QString reference_permission_reason() const;
    bool credential_store_available() const { return _tokens->available(); }
    bool logged_in() const { return _hasToken.load(); }
    // Seconds from now to the flush after this one: 15, or sooner for a pending item whose retry
    // time lies ahead (never under 0.1). Items held after a 401, and machine items while the server
    // has no machine service, do not count.
    double next_flush_delay();

    // ---- cloud machines and downloads (cloud_service_machines.cpp; main thread) ----
    // null until the server answered a machine list since the start, login or logout.
    std::optional<bool> machines_supported() const { return _machinesSupported; }
    bool machines_available() const { return logged_in() && _machinesSupported.value_or(false); }
    const std::vector<Json>& machines() const { return _machines; }
    const std::map<std::string, QString>& machine_statuses() const { return _machineStatuses; }
    void refresh_machines();
    // Binds the roaster store (kept by reference; it outlives the service's use) and syncs.
    void bind_machine_store(ProfileStore& store);
    // Queues the profile's machine upload; `profile` takes the saved copy (machine id, stamps).
    // ProfileError for a malformed stored machine id or a bad name.
    void register_machine(RoasterProfile& profile, ProfileStore& store, bool recreate = false);
    void retire_machine(const std::string& machine_id);
    // Stamps a successful connection; uploads at most once per UTC day for connections alone.
    void machine_connected(RoasterProfile& profile, ProfileStore& store);
    std::map<std::string, QString> machine_names() const;
    QString machine_name(const std::string& machine_id) const;
    void request_coffee_profiles(const QString& coffee_code, qint64 request_id = 0);
    void request_cloud_profile(const QString& roast_id, const QString& uploaded_at = {}, qint64 request_id = 0);

Q_SIGNALS:
    void statusChanged(const QString& status, const QString& message);
    void inventoryChanged(kt::InventoryPtr inventory);
    void notificationsArrived(const QVariantList& notifications);
    // Counted as the operator counts uploads: one per batch for its record and curve (Outbox::pending_uploads).
    void outboxChanged(int pending, int failed);
    // The worker's first pass has read every pending item: questions about what the queue holds are answered from
    // memory from now on, without reading the queue on the asking thread.
    void queueRead();
    void loginFinished(bool success, const QString& message);
    void referenceResult(const QString& coffee, const QString& roast_id, bool success, const QString& message);
    void profileCacheCleared();
    void signupReady(const QString& url, const QString& error);
    // The machine-list result, or null when only local statuses changed or the list was cleared.
    void machinesChanged(kt::MachineListPtr result);
    void machineProfilesChanged();
    void coffeeProfilesReady(const QString& coffee_code, qint64 request_id, kt::CoffeeProfilesPtr profiles,
                             bool from_cache, const QString& message);
    void cloudProfileReady(qint64 request_id, const QString& roast_id, kt::RoastLogPtr log, bool from_cache,
                           const QString& message);

    // Worker-side twins, delivered to the main thread by queued connections.
    void _statusFromWorker(const QString& status, const QString& message, QPrivateSignal);
    void _inventoryFromWorker(kt::InventoryPtr inventory, QPrivateSignal);
    void _notificationsFromWorker(const QVariantList& notifications, QPrivateSignal);
    void _outboxFromWorker(int pending, int failed, QPrivateSignal);
    void _loginFromWorker(bool success, const QString& message, QPrivateSignal);
    void _referenceFromWorker(const QString& coffee, const QString& roast_id, bool success, const QString& message,
                              QPrivateSignal);
    void _cacheClearedFromWorker(QPrivateSignal);
    void _signupFromWorker(const QString& url, const QString& error, QPrivateSignal);
    void _tokenFromWorker(const QString& token, bool present, QPrivateSignal);
    void _countsLater(QPrivateSignal);
    void _machinesFromWorker(kt::MachineListPtr result, QPrivateSignal);
    void _coffeeFromWorker(const QString& coffee_code, qint64 request_id, kt::CoffeeProfilesPtr profiles,
                           bool from_cache, const QString& message, QPrivateSignal);
    void _cloudProfileFromWorker(qint64 request_id, const QString& roast_id, kt::RoastLogPtr log, bool from_cache,
                                 const QString& message, QPrivateSignal);

private:
    struct Task {
        std::string word;
        QString a, b;
        qint64 n = 0;
        std::vector<std::filesystem::path> paths;   // "sync": the items to make durable
        std::function<void()> then;                 // "sync": run on the main thread once they are
    };
    void queue(Task task);
    void worker_loop();
    void run_task(const Task& task);
    void periodic(bool force_flush);
    void do_login(const QString& email, const QString& password);
    void do_inventory();
    void do_notifications();
    void do_flush();
    void do_machines();
    void set_status_w(const QString& status, const QString& message);
    void emit_counts();
    // The counts, from a thread other than the main one.
    void counts_to_main();
    void report_synced();
    void sync_loop();
    void stored_token_read();
    void enqueue_record(const RoastLog& log, const std::filesystem::path& path, const QString& machine,
                        RoastHandover* handover = nullptr, std::vector<std::filesystem::path>* unsynced = nullptr);
    double now() const;

    // Machines and downloads (cloud_service_machines.cpp).
    void connect_machine_signals();
    void clear_machines();
    void receive_machines(const MachineListPtr& result);
    void sync_machines();
    void do_machine_list();                      // worker
    [[nodiscard]] bool run_download_task(const Task& task);    // worker; false when the task is not a download
    void do_coffee_profiles(const QString& code, qint64 request_id);
    void do_cloud_profile(const QString& roast_id, const QString& uploaded_at, qint64 request_id);
    std::string account() const;                 // the case-folded e-mail

    struct MachinePair {
        QString name;
        std::optional<QString> id;
    };

    Settings& _settings;
    CloudServiceDeps _deps;
    std::shared_ptr<TokenStore> _tokens;
    std::unique_ptr<CloudClient> _client;           // worker thread only (stop aborts its transport)
    std::unique_ptr<Outbox> _outbox;
    std::unique_ptr<CloudProfileCache> _cache;      // worker thread after construction
    QString _email;
    QString _status;
    QString _statusMessage;
    QString _tokenNotice; // set while the last token removal failed
    std::int64_t _outboxRevision = 0;
    std::optional<bool> _machinesSupported;
    std::vector<Json> _machines;
    std::map<std::string, QString> _machineStatuses;
    ProfileStore* _machineStore = nullptr;
    bool _syncing = false;
    bool _queueRead = false;
    bool _sessionChanged = false; // a login or logout was asked for in this run

    // Guards everything below until the thread members: values the worker reads are published
    // here whole and read as snapshots.
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Task> _tasks;
    bool _stopping = false;
    bool _begun = false;                            // the event loop has run: the worker may begin
    std::vector<std::function<void()>> _synced;     // hand-overs made durable, to be reported on the main thread
    InventoryPtr _inventory;
    std::shared_ptr<const MachinePair> _machine;
    std::shared_ptr<const QString> _workerStatus;   // the status as the worker last knows it
    std::optional<QString> _lockDate;
    double _nextLock = 0.0;
    std::optional<bool> _referencePermission;
    std::map<std::string, std::pair<std::string, std::string>> _pinsAwaiting;   // pin file -> (coffee, roast id)
    std::shared_ptr<const Json> _user;
    QString _cacheAccount;                          // worker thread
    LogReader _logReader;                           // worker thread: reference logs downloaded or cached
    std::string _stampAccount;                      // set at construction, read by the worker's first turn

    std::deque<Task> _syncs;                        // hand-overs' items to sync, in order
    bool _syncStopping = false;
    std::condition_variable _syncWake;

    std::thread _thread;
    // Syncs the hand-overs' items as soon as they are written, whatever request the worker waits on: a batch's
    // items stay unsynced for the time of their own sync only.
    std::thread _syncThread;
    std::atomic<bool> _hasToken{false};
    std::atomic<bool> _running{false};
    std::atomic<bool> _stopRequested{false};        // read by the worker's first pass over the outbox
    std::condition_variable _doneCv;
    std::atomic<bool> _finished{false};
};

} // namespace kt

Q_DECLARE_METATYPE(kt::InventoryPtr)
Q_DECLARE_METATYPE(kt::MachineListPtr)
Q_DECLARE_METATYPE(kt::CoffeeProfilesPtr)
Q_DECLARE_METATYPE(kt::RoastLogPtr)
