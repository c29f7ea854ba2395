#pragma once
// The cloud login token in the operating system's credential store. Never a plaintext fallback:
// without a store the login lasts for the run only.

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kt {

class TokenStore {
public:
    virtual ~TokenStore() = default;
    // The token read at construction (nullopt: none stored, no store, or the read has not answered yet).
    virtual std::optional<std::string> stored() const = 0;
    // False while the read begun at construction has not answered (nor given up).
    virtual bool read_done() const { return true; }
    // Told once (main thread) when that read ends; never told when it had already ended.
    void on_read(std::function<void()> listener) { _read = std::move(listener); }
    virtual void save(const std::string& token) = 0;
    virtual void remove() = 0;
    virtual bool available() const = 0;
    // Told (main thread) when a removal failed: the token may still be stored, so the next start
    // could log in as that account again.
    void on_removal_failed(std::function<void(const QString& why)> listener) { _removalFailed = std::move(listener); }

protected:
    void removal_failed(const QString& why) const
    {
        if (_removalFailed) _removalFailed(why);
    }
    void read_finished()
    {
        if (!_read) return;
        const auto told = std::move(_read);
        _read = {};
        told();
    }

private:
    std::function<void(const QString&)> _removalFailed;
    std::function<void()> _read;
};

// Only this run's memory; for tests and for a machine without a credential store.
class MemoryTokenStore final : public TokenStore {
public:
    explicit MemoryTokenStore(std::optional<std::string> token = std::nullopt, bool available = true)
        : _token(std::move(token)), _available(available) {}
    std::optional<std::string> stored() const override { return _token; }
    void save(const std::string& token) override { _token = token; }
    void remove() override { _token.reset(); }
    bool available() const override { return _available; }

private:
    std::optional<std::string> _token;
    bool _available;
};

// The credential store's three jobs on one entry. Each answers once, later, on the main thread.
class CredentialBackend {
public:
    enum class Outcome { Ok, NotFound, NoStore, Failed };
    struct Answer {
        Outcome outcome = Outcome::Ok;
        QString text;  // the token read
        QString error; // the store's own description of a failure
    };
    using Done = std::function<void(const Answer&)>;
    virtual ~CredentialBackend() = default;
    virtual void read(Done done) = 0;
    virtual void write(const QString& token, Done done) = 0;
    virtual void remove(Done done) = 0;
};

// QtKeychain's jobs on the entry `key` of `service`.
std::unique_ptr<CredentialBackend> make_keychain_backend(QString service, QString key);

// A credential store underneath (QtKeychain by default). Main thread only: jobs run one at a time
// in call order, so a remove queued after a save cannot overtake it. Construction begins the read and
// returns at once (a secret service can take a long while to answer, and start-up must not wait for it);
// the read is the first job and is given up after read_timeout_ms. A store that cannot be reached then
// is left alone for the run; a single job that fails later changes nothing for the jobs after it.
class KeychainTokenStore final : public QObject, public TokenStore {
    Q_OBJECT
public:
    explicit KeychainTokenStore(QString service = QStringLiteral("kalvo-torvela"),
                                QString key = QStringLiteral("cloud-login-token"), int read_timeout_ms = 5000,
                                QObject* parent = nullptr);
    explicit KeychainTokenStore(std::unique_ptr<CredentialBackend> backend, int read_timeout_ms = 5000,
                                QObject* parent = nullptr);
    ~KeychainTokenStore() override;

    std::optional<std::string> stored() const override { return _stored; }
    bool read_done() const override { return !_reading; }
    void save(const std::string& token) override;
    void remove() override;
    bool available() const override { return _available; }
    // Waits (bounded) until the read and every queued job have finished; for orderly shutdown and tests.
    [[nodiscard]] bool wait_idle(int timeout_ms);

private:
    struct Job {
        bool write;
        std::string token;
    };
    // a: the store's answer, null when it gave none in time.
    void read_answered(const CredentialBackend::Answer* a);
    void run_next();
    void note_unavailable(const QString& why);

    std::unique_ptr<CredentialBackend> _backend;
    std::optional<std::string> _stored;
    bool _available = true;
    bool _mayHold = false; // the store may hold a token: a removal must be tried
    bool _warned = false;
    bool _busy = false;
    bool _reading = false;
    bool _changed = false; // saved or removed while the read was under way: the read's token is stale
    std::deque<Job> _jobs;
};

} // namespace kt
