#include "cloud/token_store.h"

#include "core/logging.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace kt {

namespace {
const char* LOGGER = "kt.cloud.token";
}

KeychainTokenStore::KeychainTokenStore(QString service, QString key, int read_timeout_ms, QObject* parent)
    : QObject(parent), _service(std::move(service)), _key(std::move(key))
{
    auto* job = new QKeychain::ReadPasswordJob(_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(_key);
    QEventLoop loop;
    bool done = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QString token;
    connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
        done = true;
        error = j->error();
        errorText = j->errorString();
        if (error == QKeychain::NoError) token = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
        loop.quit();
    });
    QTimer::singleShot(read_timeout_ms, &loop, &QEventLoop::quit);
    job->start();
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!done) {
        // The job finishes later on its own and deletes itself; its answer no longer counts.
        disconnect(job, nullptr, &loop, nullptr);
        note_unavailable(QStringLiteral("no answer from the credential store"));
        return;
    }
    if (error == QKeychain::NoError) {
        if (!token.isEmpty()) {
            register_secret(token);
            _stored = token.toStdString();
        }
    } else if (error != QKeychain::EntryNotFound) {
        note_unavailable(errorText);
    }
}

KeychainTokenStore::~KeychainTokenStore()
{
    wait_idle(3000);
}

void KeychainTokenStore::note_unavailable(const QString& why)
{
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
    if (!_available) return;
    _jobs.push_back({true, token});
    run_next();
}

void KeychainTokenStore::remove()
{
    _stored.reset();
    if (!_available) return;
    _jobs.push_back({false, {}});
    run_next();
}

void KeychainTokenStore::run_next()
{
    if (_busy || _jobs.empty()) return;
    Job next = std::move(_jobs.front());
    _jobs.pop_front();
    _busy = true;
    QKeychain::Job* job = nullptr;
    if (next.write) {
        auto* w = new QKeychain::WritePasswordJob(_service);
        w->setTextData(QString::fromStdString(next.token));
        job = w;
    } else {
        job = new QKeychain::DeletePasswordJob(_service);
    }
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(_key);
    const bool write = next.write;
    connect(job, &QKeychain::Job::finished, this, [this, write](QKeychain::Job* j) {
        _busy = false;
        const auto e = j->error();
        if (e != QKeychain::NoError && !(e == QKeychain::EntryNotFound && !write)) note_unavailable(j->errorString());
        if (!_available) _jobs.clear();
        run_next();
    });
    job->start();
}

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
