/*
 * Holds one login token in memory and mirrors it to the system keychain through asynchronous jobs.
 * The constructor starts a read; save and remove change the memory copy at once and queue a job,
 * and run_next works the queue in order, one job at a time. _busy covers the first read as well,
 * so no job starts until that read has answered or timed out. _available and _mayHold then decide
 * whether a queued job is still worth trying.
 */
#include "cloud/token_store.h"

#include "core/logging.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace kt {

namespace {

const char* LOGGER = "kt.cloud.token";

class QtKeychainBackend final : public CredentialBackend {
public:
    QtKeychainBackend(QString service, QString key) : _service(std::move(service)), _key(std::move(key)) {}
    void read(Done done) override { start(new QKeychain::ReadPasswordJob(_service), std::move(done)); }
    void write(const QString& token, Done done) override
    {
        auto* job = new QKeychain::WritePasswordJob(_service);
        job->setTextData(token);
        start(job, std::move(done));
    }
    void remove(Done done) override { start(new QKeychain::DeletePasswordJob(_service), std::move(done)); }

private:
    void start(QKeychain::Job* job, Done done)
    {
        // The job deletes itself after finishing, which is why the raw pointers made by read,
        // write and remove are not deleted here.
        job->setAutoDelete(true);
        // With the fallback off, QtKeychain reports an error rather than keeping the token in
        // plain text when there is no keychain.
        job->setInsecureFallback(false);
        job->setKey(_key);
        QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)](QKeychain::Job* j) {
            Answer a;
            switch (j->error()) {
            case QKeychain::NoError:
                a.outcome = Outcome::Ok;
                if (auto* r = qobject_cast<QKeychain::ReadPasswordJob*>(j)) a.text = r->textData();
                break;
            case QKeychain::EntryNotFound: a.outcome = Outcome::NotFound; break;
            case QKeychain::NoBackendAvailable:
            // Kept apart from Failed because read_answered concludes differently: an absent store
            // holds no token, a failing one may.
            case QKeychain::NotImplemented: a.outcome = Outcome::NoStore; break;
            default: a.outcome = Outcome::Failed; break;
            }
            a.error = j->errorString();
            done(a);
        });
        job->start();
    }

    QString _service;
    QString _key;
};

} // namespace

std::unique_ptr<CredentialBackend> make_keychain_backend(QString service, QString key)
{
    return std::make_unique<QtKeychainBackend>(std::move(service), std::move(key));
}

KeychainTokenStore::KeychainTokenStore(QString service, QString key, int read_timeout_ms, QObject* parent)
    : KeychainTokenStore(make_keychain_backend(std::move(service), std::move(key)), read_timeout_ms, parent)
{
}

KeychainTokenStore::KeychainTokenStore(std::unique_ptr<CredentialBackend> backend, int read_timeout_ms, QObject* parent)
    : QObject(parent), _backend(std::move(backend))
{
    // Both flags are set before the read because a backend may answer inside the call;
    // read_answered then clears them and no timer is started.
    _busy = true;
    _reading = true;
    // The QPointer turns null once the store is destroyed, so a late answer is dropped instead of
    // reaching a dead object.
    QPointer<KeychainTokenStore> self(this);
    _backend->read([self](const CredentialBackend::Answer& a) {
        // An answer after the time-out no longer counts.
        if (self && self->_reading) self->read_answered(&a);
    });
    if (_reading)
        QTimer::singleShot(read_timeout_ms, this, [this] {
            if (_reading) read_answered(nullptr);
        });
}

KeychainTokenStore::~KeychainTokenStore()
{
    // A read still under way has nothing to finish; jobs queued behind it do.
    // A destructor has no one to tell: a job still running after the bound is left to the keychain's own thread.
    if (!_reading || !_jobs.empty()) (void)wait_idle(3000);
}

// A null answer stands for the time-out.
void KeychainTokenStore::read_answered(const CredentialBackend::Answer* answer)
{
    _reading = false;
    _busy = false;
    using O = CredentialBackend::Outcome;
    if (!answer) {
        // A token of an earlier run may still be there.
        _mayHold = true;
        note_unavailable(QStringLiteral("no answer from the credential store"));
    } else if (answer->outcome == O::Ok) {
        if (!answer->text.isEmpty()) {
            register_secret(answer->text);
            // A save or remove made while the read was under way is newer than what the read
            // found, so it wins.
            if (!_changed) _stored = answer->text.toStdString();
            _mayHold = true;
        }
    } else if (answer->outcome != O::NotFound) {
        _mayHold = answer->outcome == O::Failed; // a store that failed once may hold an earlier run's token
        note_unavailable(answer->error);
    }
    read_finished();
    run_next();
}

void KeychainTokenStore::note_unavailable(const QString& why)
{
    // Nothing here sets this back to true, so later tokens stay in memory for the rest of the run.
    _available = false;
    if (_warned) return;
    _warned = true;
    log_message(LogLevel::WARNING, LOGGER,
                "자격 증명 저장소를 쓸 수 없어 클라우드 로그인은 이번 실행 동안만 유지됩니다: " + why.toStdString());
}

void KeychainTokenStore::save(const std::string& token)
{
    register_secret(token);
    _stored = token;
    _changed = _changed || _reading;
    if (!_available) return;
    _jobs.push_back({true, token});
    run_next();
}

void KeychainTokenStore::remove()
{
    _stored.reset();
    _changed = _changed || _reading;
    // A removal is still tried on an unavailable store that may hold a token, since that token
    // could otherwise be read again at the next start.
    if (!_available && !_mayHold) return;
    _jobs.push_back({false, {}});
    run_next();
}

void KeychainTokenStore::run_next()
{
    Job next;
    // Discards jobs that lost their point. After a time-out _available is false and _mayHold true,
    // so a queued save is dropped and a queued removal still runs.
    do {
        if (_busy || _jobs.empty()) return;
        next = std::move(_jobs.front());
        _jobs.pop_front();
        // Queued while the read was under way: what the read found decides whether the job is worth trying.
    } while (next.write ? !_available : !_available && !_mayHold);
    _busy = true;
    const bool write = next.write;
    QPointer<KeychainTokenStore> self(this);
    auto finished = [self, write](const CredentialBackend::Answer& a) {
        if (!self) return;
        self->_busy = false;
        using O = CredentialBackend::Outcome;
        // A removal that finds no entry has reached its goal, so it counts as done.
        const bool ok = a.outcome == O::Ok || (a.outcome == O::NotFound && !write);
        // A stored token sets the flag and a removal clears it; a failure leaves it as it was.
        if (ok) self->_mayHold = write;
        if (!ok) {
            // One failed job leaves the store in use: a later removal must still be tried.
            log_message(LogLevel::WARNING, LOGGER,
                        std::string(write ? "로그인 정보를 자격 증명 저장소에 저장하지 못했습니다: "
                                          : "저장된 로그인 정보를 자격 증명 저장소에서 지우지 못했습니다: ")
                            + a.error.toStdString());
            if (!write) self->removal_failed(a.error);
        }
        self->run_next();
    };
    if (write) _backend->write(QString::fromStdString(next.token), finished);
    else _backend->remove(finished);
}

// Answers arrive through the event loop, so the wait runs nested loops of about 20 ms. User input
// is held back, but other events and their slots can run meanwhile. Returns false if work remains
// at the time-out.
bool KeychainTokenStore::wait_idle(int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while ((_busy || !_jobs.empty()) && timer.elapsed() < timeout_ms) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return !_busy && _jobs.empty();
}

} // namespace kt
