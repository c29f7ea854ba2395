#pragma once
// A batch on the operate screen: a real roast operation on virtual time, fed either by a real device link
// (the simulated roaster, or a scripted driver that needs grants) or sample by sample.

#include "support/fixtures/catalog_fixtures.h"
#include "core/clock.h"
#include "devices/device_fixtures.h"
#include "devices/device_link.h"
#include "engine/link_feed.h"
#include "engine/roast_operation.h"
#include "ui/kit/alarm_sound.h"
#include "support/operate_probe.h"
#include "ui/operate/operate_screen.h"

#include <memory>
#include <optional>
#include <vector>

namespace kt::test {

// Counts what the screen asks of its alarm sound.
class CountingSink : public AlarmSink {
public:
    Status status() const override { return Status::Ready; }
    void play() override { ++plays; }
    void stop() override { ++stops; }
    int plays = 0;
    int stops = 0;
};


struct ScreenRigOptions {
    std::optional<RoastLog> reference;
    std::shared_ptr<PreheatAlarm> alarm;
    CurveDiagnosis diagnosis;
    std::optional<QString> queue_id;
    double load_g = 600.0;
    double simulator_speed = 1.0;
};

// Without a link: samples go straight to the operation, as a link's feed hands them over.
class SampleRig {
public:
    explicit SampleRig(RoasterProfile profile = tested_simulator(), ScreenRigOptions o = {});
    ~SampleRig();

    ManualClock clock{0.0, 1.7e9};
    CountingSink* sink = nullptr;
    std::unique_ptr<RoastOperation> op;
    std::unique_ptr<OperateScreen> screen;
    double t = 0.0;   // session time of the last sample

    // One sample at session time t (ET = BT + 20 unless given), then the event loop runs once.
    void feed(double t, std::optional<double> bt, std::optional<double> et = std::nullopt, bool pump = true);
    // Samples each second from the last one to t1, following the synthetic roast curve.
    void run_to(double t1, double charge_s = 30.0, double drop_s = 600.0);
    // Starts, feeds to 30 s, charges and runs on to `until`.
    void run_charged(double until);
    // A connection report as a link gives it: to the operation first, then to the screen.
    void connection(const QString& state, const QString& message);
    static void pump();
};

// A real link on virtual time around a driver, an operation bound to the link as a batch binds it
// (give_link_access, bind_batch_link), and the screen.
class LinkRig {
public:
    // The simulated roaster.
    explicit LinkRig(double speed = 1.0, ScreenRigOptions o = {});
    // A scripted driver of the given name whose writes need grants; `tested` as the profile's connection.
    LinkRig(const std::string& driver_name, bool tested, ScreenRigOptions o = {});
    ~LinkRig();

    std::shared_ptr<VirtualWaiter> waiter = std::make_shared<VirtualWaiter>(0.0);
    std::shared_ptr<FakeScript> script;   // the scripted driver's, else null
    std::shared_ptr<const RoasterProfile> profile;
    std::shared_ptr<Driver> driver;
    std::unique_ptr<DeviceLink> link;
    CountingSink* sink = nullptr;
    std::unique_ptr<RoastOperation> op;
    std::unique_ptr<OperateScreen> screen;
    std::vector<QMetaObject::Connection> feed;   // the link's reports to the operation

    // Puts `fresh` in place of the link as the batch does on a reconnect: the operation is bound to it, then
    // the screen listens to it.
    void attach(DeviceLink* fresh);

    // Moves virtual time to t (one poll at a time) and lets the main thread handle every report.
    bool run(double t);
    double now() const { return waiter->now(); }

private:
    void build(ScreenRigOptions o);
};

// The synthetic roast: 200 °C until charge, a fall to 90 °C 60 s later, a rise to 208 °C at drop and then
// 5 °C less per second.
double roast_bt(double t, double charge_s = 30.0, double drop_s = 600.0);

} // namespace kt::test
