#include "cloud/cloud_service.h"

#include "cloud/roast_record.h"
#include "core/case_fold.h"
#include "core/logging.h"
#include "core/settings.h"
#include "logfile/ktlog.h"
#include "logfile/roast_log.h"

#include <QDate>
#include <QJsonDocument>
#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <set>

namespace fs = std::filesystem;

namespace kt {

namespace {

const char* LOGGER = "kt.cloud";

std::string folded(const QString& email) { return full_case_fold(email.trimmed()).toStdString(); }

// One file however its paths are written; paths of a file that is gone compare as written.
bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return ec ? a.lexically_normal() == b.lexically_normal() : same;
}


QVariantList to_variant_list(const Json& list)
{
    QVariantList out;
    if (!list.is_array()) return out;
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(item.dump())).toVariant());
    }
    return out;
}

} // namespace

CloudService::CloudService(Settings& settings, fs::path outbox_folder, CloudServiceDeps deps, QString initial_machine,
                           QObject* parent)
    : QObject(parent), _settings(settings), _deps(std::move(deps))
{
    qRegisterMetaType<kt::InventoryPtr>("kt::InventoryPtr");
    if (!_deps.clock) _deps.clock = &SystemClock::instance();
    _tokens = _deps.token_store ? _deps.token_store : std::make_shared<KeychainTokenStore>();

    // 1. The stored token, masked in the log from here on; the client reports every change of it. A store
    // still reading hands its token over when it answers (stored_token_read), so start-up never waits on it.
    const bool read = _tokens->read_done();
    const std::optional<std::string> token = read ? _tokens->stored() : std::nullopt;
    if (token && !token->empty()) register_secret(*token);
    auto on_token = [this](const std::optional<std::string>& t) {
        const bool present = t && !t->empty();
        if (present) register_secret(*t);
        _hasToken.store(present);
        Q_EMIT _tokenFromWorker(present ? QString::fromStdString(*t) : QString(), present, QPrivateSignal());
    };
    if (_deps.client_factory) _client = _deps.client_factory(token, on_token);
    else _client = std::make_unique<CloudClient>(std::nullopt, std::make_shared<CurlTransport>(), token, on_token);
    _hasToken.store(_client->logged_in());

    // 2-3. Outbox, cache, account.
    Clock* clock = _deps.clock;
    _outbox = std::make_unique<Outbox>(outbox_folder, [clock] { return clock->wall(); });
    // Only the program's own batches are rebuilt (the outbox sends curves from the roasts folder alone).
    _outbox->set_record_source([clock](const fs::path& curve) -> std::optional<Json> {
        const RoastLog log = read_log(curve);
        return roast_record(log, log.roaster_name, clock->wall());
    });
    _cache = std::make_unique<CloudProfileCache>(outbox_folder.parent_path() / "cloud_profiles");
    const Json stored_email = _settings.get("cloud_email", "");
    _email = stored_email.is_string() ? QString::fromStdString(stored_email.get<std::string>()) : QString();
    if (!_email.isEmpty()) _outbox->set_machine_account(folded(_email));
    else if (_hasToken.load()) _outbox->set_machine_account(std::nullopt);
    else _outbox->set_machine_account(std::string());

    // 4. Machine items queued before accounts were recorded belong to this account: stamped by the worker before
    // its first flush, since it reads the whole queue, which start-up must not wait for.
    if (!_email.isEmpty()) _stampAccount = folded(_email);
    // 5.
    if (!_email.isEmpty()) {
        _cache->bind_account(_email);
        _cacheAccount = _email;
    }
    // 6.
    _status = _hasToken.load() ? QStringLiteral("online") : QStringLiteral("offline");
    _machine = std::make_shared<const MachinePair>(MachinePair{initial_machine, std::nullopt});
    _user = std::make_shared<const Json>(Json::object());

    // 7. Worker results reach the main thread by queued connections only.
    connect(this, &CloudService::_statusFromWorker, this,
            [this](const QString& status, const QString& message) {
                _status = status;
                // A logout whose token could not be deleted keeps saying so.
                _statusMessage = status == QStringLiteral("offline") && !_tokenNotice.isEmpty() ? _tokenNotice : message;
                Q_EMIT statusChanged(status, _statusMessage);
            },
            Qt::QueuedConnection);
    connect(this, &CloudService::_inventoryFromWorker, this,
            [this](kt::InventoryPtr inv) {
                {
                    std::lock_guard g(_mutex);
                    _inventory = inv;
                }
                Q_EMIT inventoryChanged(inv);
            },
            Qt::QueuedConnection);
    connect(this, &CloudService::_notificationsFromWorker, this, &CloudService::notificationsArrived, Qt::QueuedConnection);
    connect(this, &CloudService::_outboxFromWorker, this, &CloudService::outboxChanged, Qt::QueuedConnection);
    connect(this, &CloudService::_loginFromWorker, this, &CloudService::loginFinished, Qt::QueuedConnection);
    connect(this, &CloudService::_referenceFromWorker, this, &CloudService::referenceResult, Qt::QueuedConnection);
    connect(this, &CloudService::_cacheClearedFromWorker, this, &CloudService::profileCacheCleared, Qt::QueuedConnection);
    connect(this, &CloudService::_signupFromWorker, this, &CloudService::signupReady, Qt::QueuedConnection);
    connect(this, &CloudService::_tokenFromWorker, this,
            [this](const QString& t, bool present) {
                if (present) {
                    _tokenNotice.clear();
                    _tokens->save(t.toStdString());
                } else {
                    _tokens->remove();
                }
            },
            Qt::QueuedConnection);
    _tokens->on_removal_failed([this](const QString&) {
        _tokenNotice = QStringLiteral("로그아웃했지만 저장된 로그인 정보를 지우지 못했습니다 · 다음 시작 때 이 계정으로 다시 로그인될 수 있습니다");
        _statusMessage = _tokenNotice;
        Q_EMIT statusChanged(_status, _statusMessage);
    });
    // Counted off the main thread, which must not wait on the outbox, and by the sync thread, which no server holds
    // up: a queued batch is counted at once, not after a flush that may hang on the network.
    connect(this, &CloudService::_countsLater, this, [this] {
        {
            std::lock_guard g(_mutex);
            _syncs.push_back({"counts"});
        }
        _syncWake.notify_all();
    }, Qt::QueuedConnection);
    connect_machine_signals();
    if (!read) _tokens->on_read([this] { stored_token_read(); });
}

CloudService::~CloudService()
{
    _tokens->on_read({});
    _tokens->on_removal_failed({});
    if (!stop(3.0)) {
        log_message(LogLevel::CRITICAL, LOGGER, "클라우드 작업 스레드가 끝나지 않았습니다");
        if (_thread.joinable()) _thread.join();
    }
}

double CloudService::now() const { return _deps.clock->now(); }

void CloudService::stored_token_read()
{
    // A login or logout begun meanwhile decides the login state; the old token no longer counts.
    if (_sessionChanged) return;
    const std::optional<std::string> token = _tokens->stored();
    if (!token || token->empty()) return;
    register_secret(*token);
    _hasToken.store(true);
    if (_email.isEmpty()) _outbox->set_machine_account(std::nullopt);
    queue({"stored_token", QString::fromStdString(*token)});
    // What start() queues for a token it holds, and the flush that start's first turn made without one.
    if (_running.load()) {
        queue({"inventory"});
        queue({"machines"});
        queue({"flush"});
    }
    _status = QStringLiteral("online");
    _statusMessage.clear();
    Q_EMIT statusChanged(_status, _statusMessage);
}

void CloudService::start()
{
    if (_running.exchange(true)) return;
    _thread = std::thread([this] {
#ifdef __linux__
        pthread_setname_np(pthread_self(), "cloud");
#endif
        worker_loop();
        {
            std::lock_guard g(_mutex);
            _finished.store(true);
        }
        _doneCv.notify_all();
    });
    _syncThread = std::thread([this] {
#ifdef __linux__
        pthread_setname_np(pthread_self(), "cloud-sync");
#endif
        sync_loop();
    });
    // The worker begins with the event loop: the window is built and shown before the first pass over a long queue
    // competes with it for the processor and the disk.
    QMetaObject::invokeMethod(this, [this] {
        {
            std::lock_guard g(_mutex);
            _begun = true;
        }
        _wake.notify_all();
    }, Qt::QueuedConnection);
    if (_hasToken.load()) {
        queue({"inventory"});
        queue({"machines"});
    }
}

bool CloudService::stop(double timeout_s)
{
    if (!_running.load()) return true;
    _stopRequested.store(true);
    {
        std::lock_guard g(_mutex);
        _stopping = true;
        _tasks.push_back({"wake"});
    }
    _wake.notify_all();
    auto wait_for = [this](double seconds) {
        std::unique_lock lock(_mutex);
        return _doneCv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [this] { return _finished.load(); });
    };
    const double first = std::min(timeout_s, 0.5);
    bool done = wait_for(first);
    if (!done) {
        _client->transport().abort(); // cuts a hanging request; the worker sees the stop flag next
        done = wait_for(timeout_s - first);
    }
    if (done && _thread.joinable()) _thread.join();
    {
        std::lock_guard g(_mutex);
        _syncStopping = true;
    }
    _syncWake.notify_all();
    // Only the disk holds it up: the syncs are bounded by the disk as every save is.
    if (_syncThread.joinable()) _syncThread.join();
    if (done) {
        // Hand-overs synced and not yet reported, and those the sync thread had no turn for, end their promises
        // here: a report still travelling to the event loop would die with this object.
        report_synced();
        std::deque<Task> left;
        {
            std::lock_guard g(_mutex);
            left.swap(_syncs);
        }
        for (Task& t : left) {
            if (t.word == "counts") continue;   // nothing left to show them
            Outbox::sync_items(t.paths);
            if (t.then) t.then();
        }
    }
    return done;
}

void CloudService::queue(Task task)
{
    {
        std::lock_guard g(_mutex);
        _tasks.push_back(std::move(task));
    }
    _wake.notify_all();
}

// ---- main-thread operations ----

void CloudService::login(const QString& email, const QString& password)
{
    _sessionChanged = true;
    register_secret(password);
    _email = email;
    try {
        _settings.set("cloud_email", email.toStdString());
    } catch (const std::exception& e) {
        // The login goes on: the address serves this run, and only the next start has to be told it again.
        log_message(LogLevel::WARNING, LOGGER, "클라우드 계정 주소를 설정 파일에 저장하지 못했습니다", e.what());
    }
    {
        std::lock_guard g(_mutex);
        _inventory.reset();
    }
    clear_machines();
    _outbox->set_machine_account(std::string()); // machine items wait until the login ends
    queue({"login", email, password});
}

void CloudService::logout()
{
    _sessionChanged = true;
    _status = QStringLiteral("offline");
    _statusMessage.clear();
    {
        std::lock_guard g(_mutex);
        _inventory.reset();
    }
    Q_EMIT inventoryChanged(nullptr);
    clear_machines();
    _outbox->set_machine_account(std::string());
    queue({"logout"});
    Q_EMIT statusChanged(QStringLiteral("offline"), QStringLiteral("로그아웃했습니다"));
}

void CloudService::request_signup() { queue({"signup"}); }

void CloudService::refresh_inventory() { queue({"inventory"}); }

void CloudService::set_machine(const QString& name, const std::optional<QString>& machine_id)
{
    {
        std::lock_guard g(_mutex);
        _machine = std::make_shared<const MachinePair>(MachinePair{name, machine_id});
    }
    queue({"notifications"});
}

void CloudService::set_reference_for_roast(const QString& coffee, const QString& roast_id, const RoastLog& log,
                                           const fs::path& path, const QString& machine)
{
    // The waiting record is rebuilt only from its own batch's file: a copy of that batch elsewhere (an
    // imported one) pins the roast but never takes the record's place.
    const Outbox::PendingBatch batch = _outbox->pending_batch(roast_id.toStdString());
    const bool own = batch.curve ? same_file(*batch.curve, path) : _outbox->inside_roasts(path);
    if (batch.record && own) enqueue_record(log, path, machine);
    const fs::path pin = _outbox->add_reference(coffee.toStdString(), roast_id.toStdString());
    {
        // A flush already running may send this pin from its own listing; it must still be answered.
        std::lock_guard g(_mutex);
        _pinsAwaiting[pin.filename().string()] = {coffee.toStdString(), roast_id.toStdString()};
    }
    queue({"flush"});
    Q_EMIT _countsLater(QPrivateSignal());
}

void CloudService::set_schedule_lock(const std::optional<QString>& iso_date)
{
    {
        std::lock_guard g(_mutex);
        _lockDate = iso_date;
        _nextLock = 0.0;
    }
    queue({"wake"});
}

int CloudService::retry_failed()
{
    const int n = _outbox->retry_failed();
    notify_outbox_changed();
    return n;
}

int CloudService::delete_failed(const std::vector<fs::path>& paths)
{
    const int n = _outbox->delete_failed(paths);
    notify_outbox_changed();
    return n;
}

void CloudService::notify_outbox_changed()
{
    ++_outboxRevision;
    emit_counts();
    queue({"flush"});
}

void CloudService::emit_counts()
{
    Q_EMIT outboxChanged(int(_outbox->pending_uploads()), int(_outbox->failed_uploads()));
}

InventoryPtr CloudService::inventory() const
{
    std::lock_guard g(_mutex);
    return _inventory;
}

bool CloudService::can_set_reference() const { return reference_permission_reason().isEmpty(); }

QString CloudService::reference_permission_reason() const
{
    if (!_hasToken.load()) return QStringLiteral("클라우드에 로그인해야 생두 기준으로 지정할 수 있습니다.");
    if (_status != QStringLiteral("online")) return QStringLiteral("온라인 상태에서 생두 기준으로 지정할 수 있습니다.");
    std::shared_ptr<const Json> user;
    std::optional<bool> permission;
    {
        std::lock_guard g(_mutex);
        user = _user;
        permission = _referencePermission;
    }
    bool listed = true;
    if (user && user->is_object() && user->contains("permissions") && (*user)["permissions"].is_array()) {
        const Json& p = (*user)["permissions"];
        listed = std::find(p.begin(), p.end(), Json("reference_profile")) != p.end();
    }
    if (!listed || (permission && !*permission)) return QStringLiteral("reference_profile 권한이 없습니다.");
    return {};
}

// ---- worker ----

void CloudService::set_status_w(const QString& status, const QString& message)
{
    {
        std::lock_guard g(_mutex);
        _workerStatus = std::make_shared<const QString>(status);
    }
    // Shown as the cloud button's tooltip; the nickname is the server's too.
    Q_EMIT _statusFromWorker(status, qs(redact(message.toStdString())), QPrivateSignal());
}

double CloudService::next_flush_delay()
{
    const double wall = _deps.clock->wall();
    double delay = CLOUD_FLUSH_INTERVAL_S;
    const bool no_machines = _client->machines_supported && !*_client->machines_supported;
    if (const auto retry = _outbox->next_retry(wall, no_machines)) delay = std::min(delay, *retry - wall);
    return std::max(CLOUD_MIN_WAIT_S, delay);
}

void CloudService::worker_loop()
{
    // Names only, a moment's work: a batch handed over right after the start must not list a long queue itself.
    try {
        _outbox->list_pending();
    } catch (const std::exception& e) {
        log_message(LogLevel::ERROR, LOGGER, "클라우드 작업 실패: load", e.what());
    }
    {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [this] { return _begun || _stopping; });
        if (_stopping) return;
    }
    // The first pass over the queue, read in small steps and given up at a stop: a long queue neither holds the lock
    // for the main thread's hand-overs nor keeps a quitting program waiting.
    try {
        if (_outbox->load([this] { return _stopRequested.load(); })) {
            QMetaObject::invokeMethod(this, [this] {
                _queueRead = true;
                Q_EMIT queueRead();
            }, Qt::QueuedConnection);
            if (!_stampAccount.empty()) {
                _outbox->stamp_machine_account(_stampAccount);
                _outbox->repair_machine_requests();
            }
        }
    } catch (const std::exception& e) {
        log_message(LogLevel::ERROR, LOGGER, "클라우드 작업 실패: load", e.what());
    }
    double next_flush = now();
    double next_machines = now() + CLOUD_MACHINES_INTERVAL_S;
    while (true) {
        Task task;
        {
            std::unique_lock lock(_mutex);
            if (_stopping) break;
            double until = next_flush;
            if (_lockDate && _hasToken.load()) until = std::min(until, _nextLock);
            until = std::min(until, next_machines);
            const double wait = std::max(CLOUD_MIN_WAIT_S, until - now());
            _wake.wait_for(lock, std::chrono::duration<double>(wait), [this] { return _stopping || !_tasks.empty(); });
            if (_stopping) break;
            if (_tasks.empty()) task.word = "tick";
            else {
                task = std::move(_tasks.front());
                _tasks.pop_front();
            }
        }
        try {
            run_task(task);
        } catch (const std::exception& e) {
            log_message(LogLevel::ERROR, LOGGER, "클라우드 작업 실패: " + task.word, e.what());
        }
        try {
            if (now() >= next_machines) {
                do_machines();
                next_machines = now() + CLOUD_MACHINES_INTERVAL_S;
            }
            if (task.word == "flush" || task.word == "tick" || task.word == "login" || now() >= next_flush) {
                if (task.word != "login") do_flush(); // a login flushes as its last step
                next_flush = now() + next_flush_delay();
            }
            std::optional<QString> date;
            bool due = false;
            {
                std::lock_guard g(_mutex);
                date = _lockDate;
                due = date && _hasToken.load() && now() >= _nextLock;
                if (due) _nextLock = now() + CLOUD_LOCK_INTERVAL_S;
            }
            if (due) {
                try {
                    _client->lock_schedule(date->toStdString());
                } catch (const CloudError& e) {
                    log_message(LogLevel::INFO, LOGGER, "스케줄 잠금 갱신 실패: " + e.text().toStdString());
                }
            }
        } catch (const std::exception& e) {
            log_message(LogLevel::ERROR, LOGGER, "클라우드 작업 실패: " + task.word, e.what());
        }
    }
}

void CloudService::run_task(const Task& task)
{
    const std::string& w = task.word;
    if (run_download_task(task)) return;
    if (w == "login") {
        do_login(task.a, task.b);
    } else if (w == "stored_token") {
        if (!_client->logged_in()) _client->adopt_stored_token(task.a.toStdString());
    } else if (w == "signup") {
        QString name;
        {
            std::lock_guard g(_mutex);
            name = _machine->name;
        }
        try {
            const std::string url = _client->signup_ticket(name);
            Q_EMIT _signupFromWorker(QString::fromStdString(url), QString(), QPrivateSignal());
        } catch (const CloudError& e) {
            Q_EMIT _signupFromWorker(QString(), e.text(), QPrivateSignal());
        }
    } else if (w == "logout") {
        _client->logout();
        _cache->clear();
        _cacheAccount.clear();
        {
            std::lock_guard g(_mutex);
            _referencePermission.reset();
            _user = std::make_shared<const Json>(Json::object());
        }
        Q_EMIT _cacheClearedFromWorker(QPrivateSignal());
        set_status_w(QStringLiteral("offline"), QStringLiteral("로그아웃했습니다"));
    } else if (w == "machines") {
        do_machines();
    } else if (w == "notifications") {
        do_notifications();
    } else if (w == "inventory") {
        do_inventory();
    }
    // "flush", "tick" and "wake" do their work in the periodic step.
}

void CloudService::do_login(const QString& email, const QString& password)
{
    if (!_cacheAccount.isEmpty() && full_case_fold(_cacheAccount) != full_case_fold(email)) {
        _cache->clear();
        Q_EMIT _cacheClearedFromWorker(QPrivateSignal());
    }
    _cache->bind_account(email);
    _cacheAccount = email;
    {
        std::lock_guard g(_mutex);
        _referencePermission.reset();
    }
    _client->logout();
    Json user;
    try {
        user = _client->login(email, password);
    } catch (const CloudError& e) {
        // A refusal may repeat the password, which may be too short for the registry: masked as sent.
        const QString told = qs(redact(e.text().toStdString(), {password.toStdString()}));
        Q_EMIT _loginFromWorker(false, told, QPrivateSignal());
        const int s = e.status;
        const bool relogin = s == 0 || s == 401 || s == 403 || s == 404;
        set_status_w(relogin ? QStringLiteral("need_login") : QStringLiteral("error"), told);
        return;
    }
    {
        std::lock_guard g(_mutex);
        _user = std::make_shared<const Json>(user);
    }
    Q_EMIT _loginFromWorker(true, QStringLiteral("로그인했습니다"), QPrivateSignal());
    _outbox->set_machine_account(folded(email));
    _outbox->repair_machine_requests();
    const QString nickname =
        user.is_object() && user.contains("nickname") && user["nickname"].is_string() ? QString::fromStdString(user["nickname"]) : QString();
    set_status_w(QStringLiteral("online"), nickname);
    log_message(LogLevel::INFO, LOGGER, "클라우드 로그인 완료");
    do_inventory();
    do_machines();
    do_flush();
}

void CloudService::do_inventory()
{
    if (!_client->logged_in()) return;
    InventoryPtr held;
    {
        std::lock_guard g(_mutex);
        held = _inventory;
    }
    std::optional<Json> result;
    try {
        result = _client->inventory(QDate::currentDate().toString(Qt::ISODate).toStdString(), held ? held->server_time : 0);
    } catch (const CloudError& e) {
        set_status_w(e.status == 401 ? QStringLiteral("need_login") : QStringLiteral("error"), e.text());
        return;
    }
    if (result) {
        auto inv = std::make_shared<const Inventory>(parse_inventory(*result));
        {
            // Published at once so the next incremental download asks from this one.
            std::lock_guard g(_mutex);
            _inventory = inv;
        }
        Q_EMIT _inventoryFromWorker(inv, QPrivateSignal());
    }
    set_status_w(QStringLiteral("online"), QString());
    do_notifications();
}

void CloudService::do_notifications()
{
    if (!_client->logged_in()) return;
    std::shared_ptr<const MachinePair> m;
    {
        std::lock_guard g(_mutex);
        m = _machine;
    }
    if (!_client->notifications().pending_for(m->name, m->id)) return;
    try {
        const Json list = _client->fetch_notifications(m->name.isEmpty() ? std::nullopt : std::optional<QString>(m->name), m->id);
        const QVariantList items = to_variant_list(list);
        if (!items.isEmpty()) Q_EMIT _notificationsFromWorker(items, QPrivateSignal());
    } catch (const CloudError&) {
        // A notification check that fails is tried again with the next answer that announces one.
    }
}

void CloudService::do_machines() { do_machine_list(); }

void CloudService::do_flush()
{
    const auto counts = [this] { counts_to_main(); };
    // Before sending, so that an item just added shows however long the sending takes.
    counts();
    if (!_client->logged_in() || _outbox->size() == 0) return;
    // Glanced at, not copied: the main thread's hand-overs wait on the queue's lock meanwhile.
    const OutboxGlance before = _outbox->glance();
    if (!_client->machines_supported && before.machine_items) do_machines();
    const std::size_t length = before.length;
    std::set<std::string> failed_before;
    for (const auto& [p, item] : _outbox->failed_with_paths()) failed_before.insert(p.filename().string());
    std::map<std::string, std::pair<std::string, std::string>> pins = before.pins;
    auto awaiting = [this, &pins] {
        std::lock_guard g(_mutex);
        for (const auto& [name, pin] : _pinsAwaiting) pins[name] = pin;
    };
    awaiting();

    const OutboxStatus result = _outbox->flush(*_client);
    awaiting();

    const OutboxGlance after_glance = _outbox->glance();
    std::map<std::string, Json> failed_after;
    for (const auto& [p, item] : _outbox->failed_with_paths()) failed_after[p.filename().string()] = item;
    for (const auto& [name, pin] : pins) {
        if (after_glance.pins.count(name)) continue;
        {
            std::lock_guard g(_mutex);
            _pinsAwaiting.erase(name);
        }
        const QString coffee = QString::fromStdString(pin.first), roast = QString::fromStdString(pin.second);
        auto f = failed_after.find(name);
        if (f != failed_after.end()) {
            if (f->second["error_status"] == 403) {
                std::lock_guard g(_mutex);
                _referencePermission = false;
            }
            Q_EMIT _referenceFromWorker(coffee, roast, false, QString::fromStdString(f->second["last_error"].get<std::string>()),
                                        QPrivateSignal());
        } else {
            {
                std::lock_guard g(_mutex);
                _referencePermission = true;
            }
            Q_EMIT _referenceFromWorker(coffee, roast, true, QStringLiteral("생두 기준으로 지정했습니다"), QPrivateSignal());
        }
    }
    counts();
    const std::size_t after = after_glance.length;
    const bool shrank = after < length;
    bool new_failed = false;
    for (const auto& [name, item] : failed_after)
        if (!failed_before.count(name)) new_failed = true;
    if (shrank || !failed_after.empty()) do_machines();
    if (new_failed) log_message(LogLevel::INFO, LOGGER, "클라우드 업로드 결과: 항목을 영구 실패로 분류");
    else if (shrank) log_message(LogLevel::INFO, LOGGER, "클라우드 업로드 결과: 전송 완료");
    if (shrank) do_inventory();
    switch (result) {
    case OutboxStatus::NeedLogin:
        log_message(LogLevel::INFO, LOGGER, "클라우드 업로드 결과: 다시 로그인해야 합니다");
        set_status_w(QStringLiteral("need_login"), QStringLiteral("다시 로그인하세요"));
        break;
    case OutboxStatus::Waiting:
        if (after > 0) {
            log_message(LogLevel::INFO, LOGGER, "클라우드 업로드 결과: 전송 대기·재시도 예정");
            set_status_w(QStringLiteral("error"), QStringLiteral("서버에 보내지 못한 기록이 있습니다 · 다시 시도 중"));
        }
        break;
    case OutboxStatus::Idle:
        set_status_w(QStringLiteral("online"), QString());
        do_notifications();
        break;
    case OutboxStatus::Held:
        // Only items that wait for another account or for the machine service: nothing to retry.
        set_status_w(QStringLiteral("online"), QString());
        break;
    case OutboxStatus::Sent:
    case OutboxStatus::FailedItem:
        break;
    }
}

} // namespace kt
