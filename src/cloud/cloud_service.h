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

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kt {

class Settings;
struct RoastLog;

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
    bool stop(double timeout_s = 3.0);

    // ---- operations (main thread; results by signals) ----
    void login(const QString& email, const QString& password);
    void logout();
    void request_signup();
    void refresh_inventory();
    void set_machine(const QString& name, const std::optional<QString>& machine_id);
    void enqueue_roast(const RoastLog& log, const std::filesystem::path& path, const QString& machine);
    void update_roast(const RoastLog& log, const std::filesystem::path& path, const QString& machine);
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
    Settings& settings() { return _settings; }
    bool can_set_reference() const;
    QString reference_permission_reason() const;
    bool credential_store_available() const { return _tokens->available(); }
    bool logged_in() const { return _hasToken.load(); }
    // Seconds from now to the flush after this one: 15, or sooner for a pending item whose retry
    // time lies ahead (never under 0.1). Items held after a 401, and machine items while the server
    // has no machine service, do not count.
    double next_flush_delay();

Q_SIGNALS:
    void statusChanged(const QString& status, const QString& message);
    void inventoryChanged(kt::InventoryPtr inventory);
    void notificationsArrived(const QVariantList& notifications);
    void outboxChanged(int pending, int failed);
    void loginFinished(bool success, const QString& message);
    void referenceResult(const QString& coffee, const QString& roast_id, bool success, const QString& message);
    void profileCacheCleared();
    void signupReady(const QString& url, const QString& error);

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

private:
    struct Task {
        std::string word;
        QString a, b;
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
    void enqueue_record(const RoastLog& log, const std::filesystem::path& path, const QString& machine);
    double now() const;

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
    std::int64_t _outboxRevision = 0;

    // Guards everything below until the thread members: values the worker reads are published
    // here whole and read as snapshots.
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Task> _tasks;
    bool _stopping = false;
    InventoryPtr _inventory;
    std::shared_ptr<const MachinePair> _machine;
    std::optional<QString> _lockDate;
    double _nextLock = 0.0;
    std::optional<bool> _referencePermission;
    std::shared_ptr<const Json> _user;
    QString _cacheAccount;                          // worker thread

    std::thread _thread;
    std::atomic<bool> _hasToken{false};
    std::atomic<bool> _running{false};
    std::condition_variable _doneCv;
    std::atomic<bool> _finished{false};
};

} // namespace kt

Q_DECLARE_METATYPE(kt::InventoryPtr)
