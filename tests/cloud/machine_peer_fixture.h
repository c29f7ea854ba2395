#pragma once
// A cloud service over the real HTTPS transport against the fake cloud peer, with a settings file
// and a roaster store in a temporary folder. Machine lists are counted in-process as the worker
// receives them, so a barrier waits for "every upload sent, every list synced" without polling
// the peer.

#include "cloud/cloud_service.h"
#include "cloud/fake_cloud_peer.h"
#include "core/clock.h"
#include "core/settings.h"
#include "catalog/catalog.h"
#include "roasters/profile_store.h"

#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <memory>

namespace kt::test {

inline const char* PEER_ACCOUNT = "op@example.com";
inline const char* PEER_PASSWORD = "pw-Zq81!x";
inline const char* PEER_TOKEN = "tok-5be0c3";

// CurlTransport that counts machine lists answered with 200.
class CountingTransport final : public HttpTransport {
public:
    HttpResponse send(const HttpRequest& request) override
    {
        HttpResponse r = _inner.send(request);
        if (request.method == "GET" && request.url.find("/kmachines?") != std::string::npos && r.status == 200) ++lists;
        return r;
    }
    void abort() override { _inner.abort(); }
    void reset() override { _inner.reset(); }
    std::atomic<int> lists{0};

private:
    CurlTransport _inner;
};

inline RoasterProfile peer_tcp_profile(const std::string& id, const QString& name, bool share, const char* host = "192.168.0.5")
{
    ProfileData d = catalog_entry("generic-modbus-tcp")->to_profile(id, name, 1200.0, Method::DIRECT, Json{{"host", host}}).data();
    d.cloud_share_connection = share;
    return RoasterProfile::create(std::move(d));
}

inline RoasterProfile peer_serial_profile(const std::string& id, const QString& name, bool share)
{
    ProfileData d =
        catalog_entry("generic-serial-line")->to_profile(id, name, 800.0, Method::HOT_AIR, Json{{"port", "/dev/ttyUSB3"}}).data();
    d.cloud_share_connection = share;
    return RoasterProfile::create(std::move(d));
}

struct MachinePeerFixture {
    FakeCloud& cloud;
    QTemporaryDir dir;
    std::filesystem::path root{dir.path().toStdString()};
    ManualClock clock{0.0, 1.7656e9}; // 2025-12-13 in UTC wall time
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ProfileStore> store;
    std::shared_ptr<CountingTransport> transport;
    std::unique_ptr<CloudService> service;
    int lists = 0;      // machine-list results received on the main thread
    QStringList errors; // messages of every "error" status, across restarts

    explicit MachinePeerFixture(FakeCloud& c) : cloud(c)
    {
        settings = std::make_unique<Settings>(root / "settings.json");
        settings->set("cloud_email", PEER_ACCOUNT);
        store = std::make_unique<ProfileStore>(root / "roasters");
    }
    ~MachinePeerFixture() { stop(); }

    void start(bool logged_in = true)
    {
        transport = std::make_shared<CountingTransport>();
        CloudServiceDeps deps;
        const QString base = cloud.base();
        auto t = transport;
        deps.client_factory = [base, t](const std::optional<std::string>& token, CloudClient::TokenCallback cb) {
            return std::make_unique<CloudClient>(base, t, token, std::move(cb), 5.0);
        };
        deps.token_store = std::make_shared<MemoryTokenStore>(logged_in ? std::optional<std::string>(PEER_TOKEN) : std::nullopt);
        deps.clock = &clock;
        lists = 0;
        service = std::make_unique<CloudService>(*settings, root / "outbox", deps);
        QObject::connect(service.get(), &CloudService::machinesChanged, [this](kt::MachineListPtr r) {
            if (r) ++lists;
        });
        QObject::connect(service.get(), &CloudService::statusChanged, [this](const QString& status, const QString& message) {
            if (status == QLatin1String("error")) errors << message;
        });
        service->bind_machine_store(*store);
        service->start();
    }
    void stop()
    {
        if (service) (void)service->stop(3.0);   // a worker past the bound is the destructor's to report and wait for
        service.reset();
    }
    // The store is read again from its folder, as the next run would.
    void restart()
    {
        stop();
        store = std::make_unique<ProfileStore>(root / "roasters");
        start();
    }
    int answered() const { return transport ? transport->lists.load() : 0; }
    // Machine lists until the outbox holds nothing pending, then one more: every upload queued
    // before has been sent, and every list fetched so far has been received and synced.
    [[nodiscard]] bool cycle()
    {
        for (int round = 0; round < 6; ++round) {
            const int asked = answered();
            const bool empty = service->outbox().size() == 0;
            service->refresh_machines();
            if (!QTest::qWaitFor([&] { return answered() > asked && lists == answered(); }, 15000)) return false;
            if (empty && service->outbox().size() == 0) return true;
        }
        return false;
    }
    [[nodiscard]] bool first_list()
    {
        return QTest::qWaitFor([&] { return lists > 0 && lists == answered(); }, 15000);
    }
    RoasterProfile stored(const std::string& id) const { return *store->get(id); }
    std::optional<std::string> machine_id(const std::string& id) const
    {
        const Json m = stored(id).data().cloud_machine_id;
        return m.is_string() ? std::optional<std::string>(m.get<std::string>()) : std::nullopt;
    }
    // The machine uploads in the peer's journal, optionally of one machine id.
    std::vector<Json> puts(const std::string& id = {})
    {
        std::vector<Json> out;
        for (const Json& e : cloud.journal()) {
            const std::string path = e["path"].get<std::string>();
            if (e["method"] == "PUT" && path.rfind("/kmachines/", 0) == 0 && (id.empty() || path == "/kmachines/" + id))
                out.push_back(e);
        }
        return out;
    }
    std::optional<Json> record(const std::string& id)
    {
        const Json machines = cloud.state()["machines"];
        if (!machines.contains(id)) return std::nullopt;
        return machines[id];
    }
};

// A server record as another computer's upload leaves it.
inline Json peer_record(const std::string& machine_id, const Json& body, int revision, bool retired = false)
{
    Json r = body;
    r["machine_id"] = machine_id;
    r["revision"] = revision;
    r["retired"] = retired;
    return r;
}

} // namespace kt::test
