#pragma once
// The fake CEROFFEE roaster as a test peer, a driver bound to a tested profile, and a clock whose
// waits advance it instead of sleeping.

#include "devices/ceroffee/ceroffee_driver.h"
#include "device_fixtures.h"
#include "peer_process.h"

#include <QTemporaryDir>
#include <atomic>
#include <functional>

namespace kt::test {

// Real monotonic time plus an offset the driver's waits add to: nothing sleeps.
struct SkipClock {
    std::atomic<double> offset{0.0};
    std::vector<double> waits;
    std::function<void()> on_wait;   // runs inside each wait (to act "while the driver waits")
    double now() const { return SystemClock::instance().now() + offset.load(); }
    void wait(double s)
    {
        waits.push_back(s);
        if (on_wait) on_wait();
        offset = offset.load() + s;
    }
};

inline ConnectionConfig ceroffee_connection(int port, Json extra = Json::object())
{
    ConnectionConfig c;
    c.driver = "ceroffee";
    c.params = Json{{"host", "127.0.0.1"}, {"port", port}, {"timeout", 0.5}, {"handshake_timeout", 3.0},
                    {"expected_model", "CRF-800"}};
    for (const auto& [k, v] : extra.items()) c.params[k] = v;
    ChannelSpec bt;
    bt.signal = "BT";
    bt.address = Json{{"field", "tempSensor1"}};
    ChannelSpec drum;
    drum.signal = "DRUM_TEMP";
    ChannelSpec heat;
    heat.signal = "HEAT";
    heat.unit = QString();
    c.channels = {bt, drum, heat};
    ControlSpec h;
    h.control = Control::HEAT;
    h.command = Json{{"op", "heat"}};
    c.controls = {h};
    return c;
}

// A fake roaster process and a driver connected to it.
struct CeroffeeBench {
    std::unique_ptr<JsonPeer> peer;
    SkipClock clock;
    QTemporaryDir journal_dir;
    ConnectionConfig connection;
    std::shared_ptr<const RoasterProfile> profile;
    std::shared_ptr<CeroffeeDriver> driver;

    explicit CeroffeeBench(Json extra = Json::object())
    {
        peer = std::make_unique<JsonPeer>(peer_script("fake_ceroffee.py"), QStringList{});
        connection = ceroffee_connection(peer->port(), std::move(extra));
        profile = make_profile(connection);
        JournalOptions j;
        const std::filesystem::path dir = journal_dir.path().toStdString();
        j.dir = [dir] { return dir; };
        driver = std::make_shared<CeroffeeDriver>(connection, [this] { return clock.now(); },
                                                  [this](double s) { clock.wait(s); }, j);
        driver->bind_profile(profile);
    }
    Json cmd(Json c) { return peer->command(c); }
    void set(Json fields) { cmd(Json{{"cmd", "set"}, {"fields", std::move(fields)}}); }
    void fault(Json f)
    {
        f["cmd"] = "fault";
        cmd(std::move(f));
    }
    // Letters (with payload) of every frame received since the last clear, e.g. "O", "RB", "P040".
    std::vector<std::string> frames()
    {
        std::vector<std::string> out;
        const Json all = cmd(Json{{"cmd", "frames"}});
        if (getenv("KT_DEBUG_FRAMES")) fprintf(stderr, "%s\n", all.dump().c_str());
        for (const Json& f : all["frames"]) {
            const QByteArray b = QByteArray::fromHex(QByteArray::fromStdString(f["hex"].get<std::string>()));
            out.push_back(b.size() > 200 ? std::string("W") : b.mid(1, b.size() - 2).toStdString());
        }
        return out;
    }
    QString seq()
    {
        QStringList parts;
        for (const std::string& f : frames()) parts << QString::fromStdString(f);
        return parts.join(QLatin1Char(' '));
    }
    Json violations() { return cmd(Json{{"cmd", "frames"}})["violations"]; }
    void clear() { cmd(Json{{"cmd", "clear"}}); }
};

inline QString failure_of(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return error_text(e);
    }
    return {};
}

} // namespace kt::test
