#pragma once
// A credential store for tests of the start-up read.

#include "cloud/token_store.h"

#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace kt::test {

// A credential store that answers the read only when the test lets it: a secret service slow to wake up.
class HeldBackend final : public CredentialBackend {
public:
    explicit HeldBackend(std::optional<QString> entry) : _entry(std::move(entry)) {}
    void read(Done done) override { *_read = std::move(done); }
    void write(const QString& token, Done done) override
    {
        _entry = token;
        QTimer::singleShot(0, [done] { done({}); });
    }
    void remove(Done done) override
    {
        _entry.reset();
        QTimer::singleShot(0, [done] { done({}); });
    }
    // The read's answer; stays callable after the store is gone, as a late D-Bus reply would be.
    std::function<void()> answer()
    {
        return [read = _read, entry = _entry] {
            if (!*read) return;
            Answer a{entry ? Outcome::Ok : Outcome::NotFound, entry.value_or(QString()), {}};
            (*read)(a);
        };
    }

private:
    std::optional<QString> _entry;
    std::shared_ptr<Done> _read = std::make_shared<Done>();
};

} // namespace kt::test
