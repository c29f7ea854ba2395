#pragma once
// A cloud service on the in-process fake cloud, a settings file and a roaster store in a temporary
// folder, with a barrier that waits until queued uploads are sent and every list is synced.

#include "cloud/cloud_service.h"
#include "cloud/fake_machine_cloud.h"
#include "core/clock.h"
#include "core/settings.h"
#include "catalog/catalog.h"
#include "roasters/profile_store.h"

#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <memory>

namespace kt::test {

inline const char* ACCOUNT = "op@example.com";

inline RoasterProfile tcp_profile(const std::string& id, const QString& name, bool share, const char* host = "192.168.0.5")
{
    ProfileData d = catalog_entry("generic-modbus-tcp")->to_profile(id, name, 1200.0, Method::DIRECT, Json{{"host", host}}).data();
    d.cloud_share_connection = share;
    return RoasterProfile::create(std::move(d));
}

inline RoasterProfile serial_profile(const std::string& id, const QString& name, bool share)
{
    ProfileData d =
        catalog_entry("generic-serial-line")->to_profile(id, name, 800.0, Method::HOT_AIR, Json{{"port", "/dev/ttyUSB3"}}).data();
    d.cloud_share_connection = share;
    return RoasterProfile::create(std::move(d));
}


struct MachineServiceFixture {
    QTemporaryDir dir;
    std::filesystem::path root{dir.path().toStdString()};
    std::shared_ptr<FakeMachineCloud> cloud = std::make_shared<FakeMachineCloud>();
    ManualClock clock{0.0, 1.7656e9}; // 2025-12-13 in UTC wall time
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ProfileStore> store;
    std::unique_ptr<CloudService> service;
    int lists = 0; // machine-list results received
    QStringList errors; // messages of every "error" status, across restarts
    int lists_offset = 0; // list requests answered before this service started

    MachineServiceFixture()
    {
        settings = std::make_unique<Settings>(root / "settings.json");
        settings->set("cloud_email", ACCOUNT);
        store = std::make_unique<ProfileStore>(root / "roasters");
    }
    ~MachineServiceFixture() { stop(); }

    void start(bool logged_in = true)
    {
        CloudServiceDeps deps;
        auto transport = cloud;
        deps.client_factory = [transport](const std::optional<std::string>& token, CloudClient::TokenCallback cb) {
            return std::make_unique<CloudClient>(QStringLiteral("https://127.0.0.1:9/api/v1"), transport, token, std::move(cb));
        };
        deps.token_store = std::make_shared<MemoryTokenStore>(logged_in ? std::optional<std::string>("tok") : std::nullopt);
        deps.clock = &clock;
        lists_offset = cloud->count("GET", "/kmachines?");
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
    void restart()
    {
        stop();
        lists = 0;
        start();
    }
    // Every list the fake has answered since the start has reached the main thread.
    int answered() const { return cloud->count("GET", "/kmachines?") - lists_offset; }
    // Machine lists until the outbox holds nothing pending, then one more: every upload queued
    // before has been sent, and every list fetched so far has been received and synced.
    [[nodiscard]] bool cycle()
    {
        for (int round = 0; round < 6; ++round) {
            const int asked = answered();
            const bool empty = service->outbox().size() == 0;
            service->refresh_machines();
            if (!QTest::qWaitFor([&] { return answered() > asked && lists == answered(); }, 10000)) return false;
            if (empty && service->outbox().size() == 0) return true;
        }
        return false;
    }
    [[nodiscard]] bool first_list()
    {
        return QTest::qWaitFor([&] { return lists > 0 && lists == answered(); }, 10000);
    }
    RoasterProfile stored(const std::string& id) const { return *store->get(id); }
    std::optional<std::string> machine_id(const std::string& id) const
    {
        const Json m = stored(id).data().cloud_machine_id;
        return m.is_string() ? std::optional<std::string>(m.get<std::string>()) : std::nullopt;
    }
};


} // namespace kt::test
