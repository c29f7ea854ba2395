/*
 * Puts a roast batch and its operate screen on virtual time. One rig hands samples straight to the
 * operation and sets the clock to each sample's time; the other runs a device link over a
 * simulated or scripted driver and advances a shared waiter poll by poll. Both build and start the
 * operation before the screen, turn the event loop so the screen catches up with the samples, and
 * destroy the screen first because it refers to the operation.
 */
#include "operate_fixtures.h"

#include "devices/simulator/simulator_driver.h"
#include "roasters/profile_file.h"
#include "catalog/startup_hooks.h"

#include <QCoreApplication>
#include <stdexcept>

namespace kt::test {

double roast_bt(double t, double charge_s, double drop_s)
{
    if (t < charge_s) return 200.0;
    const double since = t - charge_s;
    if (since <= 60.0) return 200.0 - 110.0 * since / 60.0;
    // With the defaults this rises 118 °C over 510 s, about 0.23 °C/s, so the lowest BT is the 90
    // °C at 90 s.
    if (t <= drop_s) return 90.0 + (208.0 - 90.0) * (t - charge_s - 60.0) / (drop_s - charge_s - 60.0);
    return 208.0 - 5.0 * (t - drop_s);
}

namespace {

RunSetup make_setup(const RoasterProfile& profile, const ScreenRigOptions& o)
{
    RunSetup s(profile);
    s.load_g = o.load_g;
    s.title = QStringLiteral("operate test");
    s.reference = o.reference;
    if (o.reference) s.reference_name = QStringLiteral("기준 배치");
    s.queue_id = o.queue_id;
    s.simulator_speed = o.simulator_speed;
    return s;
}

OperateOptions screen_options(CountingSink*& sink, const ScreenRigOptions& o, std::function<double()> clock)
{
    auto owned = std::make_unique<CountingSink>();
    // The raw pointer is taken before the move below; it is valid only while the AlarmSound keeps
    // the sink.
    sink = owned.get();
    OperateOptions so;
    so.clock = std::move(clock);
    so.curve_diagnosis = o.diagnosis;
    so.alarm_sound = new AlarmSound(std::move(owned), [] {});
    return so;
}

} // namespace

// ---------------------------------------------------------------- SampleRig

SampleRig::SampleRig(RoasterProfile profile, ScreenRigOptions o)
{
    OperationOptions opts;
    opts.clock = [this] { return clock.now(); };
    opts.wall_clock = [this] { return clock.wall(); };
    op = std::make_unique<RoastOperation>(make_setup(profile, o), opts);
    op->start();
    give_link_access(*op, nullptr);
    screen = std::make_unique<OperateScreen>(*op, nullptr, nullptr, o.alarm, screen_options(sink, o, [this] { return clock.now(); }));
    screen->resize(1600, 1000);
    pump();
}

SampleRig::~SampleRig() { screen.reset(); }

void SampleRig::pump()
{
    // Several turns, so that work queued while one turn is handled gets a turn of its own.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

void SampleRig::feed(double at, std::optional<double> bt, std::optional<double> et, bool run_loop)
{
    t = at;
    // The clock moves before the sample is handed over, so whatever reads the time while handling
    // it sees the sample's own time.
    clock.set(at);
    Sample s(at);
    if (bt) s = s.with(Signal::BT, *bt);
    if (bt || et) s = s.with(Signal::ET, et.value_or(bt ? *bt + 20.0 : 0.0));
    op->on_sample(s);
    if (run_loop) pump();
}

void SampleRig::run_to(double t1, double charge_s, double drop_s)
{
    // A new session starts with a sample at 0, so run_to(30) feeds 31 samples; a later call goes
    // on one second after the last. The small tolerance keeps t1 itself in.
    for (double x = op->session.timex().empty() ? 0.0 : t + 1.0; x <= t1 + 1e-9; x += 1.0)
        feed(x, roast_bt(x, charge_s, drop_s), std::nullopt, false);
    pump();
}

void SampleRig::run_charged(double until)
{
    run_to(30.0);
    probe(*screen).press(RoastEvent::CHARGE);
    pump();
    run_to(until);
}

void SampleRig::connection(const QString& state, const QString& message)
{
    LinkFeed(*op).state(state);
    probe(*screen).on_connection(state, message);
}

// ---------------------------------------------------------------- LinkRig

LinkRig::LinkRig(double speed, ScreenRigOptions o)
{
    profile = tested_simulator(speed).share();
    driver = std::make_shared<SimulatorDriver>(profile->connection(), waiter->clock());
    build(std::move(o));
}

LinkRig::LinkRig(const std::string& name, bool tested, ScreenRigOptions o)
{
    script = std::make_shared<FakeScript>();
    script->waiter = waiter.get();
    // A network driver's connection needs its host to count as filled in (and so as tested); the scripted
    // driver never dials it.
    Json params = Json::object();
    if (name == "ceroffee") params = Json{{"host", "127.0.0.1"}};
    const ConnectionConfig conn = make_connection(name, {Control::HEAT, Control::AIR}, params);
    profile = make_profile(conn, tested);
    driver = std::make_shared<FakeDriver>(conn, script, waiter->clock());
    build(std::move(o));
}

void LinkRig::build(ScreenRigOptions o)
{
    link = std::make_unique<DeviceLink>(driver, profile->data().sampling_interval, nullptr, 1.0, profile, waiter);
    DeviceLink* l = link.get();
    OperationOptions opts;
    // The closures hold the shared waiter itself, not the rig, so the clock lives as long as they
    // do.
    opts.clock = [w = waiter] { return w->now(); };
    opts.wall_clock = [w = waiter] { return w->clock().wall(); };
    op = std::make_unique<RoastOperation>(make_setup(*profile, o), opts);
    give_link_access(*op, l);
    link->start();
    op->start();
    feed = bind_batch_link(*link, *op, link.get(), false);
    screen = std::make_unique<OperateScreen>(*op, link.get(), nullptr, o.alarm,
                                             screen_options(sink, o, [w = waiter] { return w->now(); }));
    screen->resize(1600, 1000);
    SampleRig::pump();
}

void LinkRig::attach(DeviceLink* fresh)
{
    // The old link is cut off before the new one is bound; otherwise both would feed samples to
    // the one operation.
    for (const auto& c : feed) QObject::disconnect(c);
    feed = bind_batch_link(*fresh, *op, fresh, true);
    give_link_access(*op, fresh);
    screen->attach_link(fresh);
}

LinkRig::~LinkRig()
{
    // The screen goes first, then the feed, so reports made while the link stops no longer reach
    // the operation.
    screen.reset();
    for (const auto& c : feed) QObject::disconnect(c);
    if (script) script->release();
    if (link) (void)link->stop(5.0);
}

bool LinkRig::run(double t)
{
    bool ok = true;
    // One poll at a time, so each sample is handled (and redrawn) before the next is read.
    while (ok && waiter->now() < t - 1e-9) {
        // With a 1 s interval, run(4.6) from 1.5 stops at 2.5, 3.5, 4.5 and 4.6; a failed step
        // ends the loop and is returned.
        const double next = std::min(t, waiter->now() + profile->data().sampling_interval);
        ok = waiter->run_until(next);
        SampleRig::pump();
    }
    SampleRig::pump();
    return ok;
}

} // namespace kt::test
