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
    // The token read at construction (nullopt: none stored, or no store).
    virtual std::optional<std::string> stored() const = 0;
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

private:
    std::function<void(const QString&)> _removalFailed;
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
// in call order, so a remove queued after a save cannot overtake it. The read at construction waits
// at most read_timeout_ms. A store that cannot be reached then is left alone for the run; a single
// job that fails later changes nothing for the jobs after it.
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
    void save(const std::string& token) override;
    void remove() override;
    bool available() const override { return _available; }
    // Waits (bounded) until every queued job has finished; for orderly shutdown and tests.
    bool wait_idle(int timeout_ms);

private:
    struct Job {
        bool write;
        std::string token;
    };
    void run_next();
    void note_unavailable(const QString& why);

    std::unique_ptr<CredentialBackend> _backend;
    std::optional<std::string> _stored;
    bool _available = true;
    bool _mayHold = false; // the store may hold a token: a removal must be tried
    bool _warned = false;
    bool _busy = false;
    std::deque<Job> _jobs;
};

} // namespace kt
