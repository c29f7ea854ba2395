// Polls the simulated roaster at 10 Hz for 60 s of virtual time through a real device link and
// prints the latency from the driver read to the delivery on the main thread, and CPU time per sample.

#include "core/pyformat.h"
#include "devices/device_link.h"
#include "devices/simulator/simulator_driver.h"
#include "catalog/startup_hooks.h"
#include "tool_cli.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

using namespace kt;

namespace {

// Converts a POSIX clock reading to seconds, so 2 s and 500,000,000 ns become 2.5. Callers use the
// difference between two readings of the same clock.
double cpu_seconds(clockid_t which)
{
    timespec ts{};
    clock_gettime(which, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The epoch of steady_clock is unspecified, so a value has meaning only when subtracted from
// another. The driver's stamps and the delivery times both come from here, which makes them
// comparable across threads.
double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The simulator with a real-time stamp taken as each read returns.
class StampedSimulator final : public SimulatorDriver {
public:
    using SimulatorDriver::SimulatorDriver;
    std::mutex mutex;                 // guards stamps and thread_cpu
    std::vector<double> stamps;
    std::vector<double> thread_cpu;

protected:
    // The stamp is taken after the base read returns, so the simulator's own work is not part of
    // the latency. CLOCK_THREAD_CPUTIME_ID measures the calling thread, so it has to be read here
    // and not from main. Both pushes happen under one lock, which keeps the two vectors the same
    // length.
    Readings read_raw() override
    {
        Readings r = SimulatorDriver::read_raw();
        std::lock_guard<std::mutex> l(mutex);
        stamps.push_back(steady_seconds());
        thread_cpu.push_back(cpu_seconds(CLOCK_THREAD_CPUTIME_ID));
        return r;
    }
};

ConnectionConfig simulator_connection()
{
    ConnectionConfig c;
    c.driver = "simulator";
    c.params = Json{{"seed", 1}, {"noise", 0.0}, {"speed", 1.0}};
    for (const char* s : {"BT", "ET", "DRUM_TEMP", "HEAT", "AIR", "DRUM_SPEED"}) {
        ChannelSpec ch;
        ch.signal = s;
        c.channels.push_back(ch);
    }
    for (Control ctl : {Control::HEAT, Control::AIR, Control::DRUM}) {
        ControlSpec spec;
        spec.control = ctl;
        c.controls.push_back(spec);
    }
    return c;
}

std::string ms(double seconds) { return py_fixed(seconds * 1e3, 3); }
std::string us(double seconds) { return py_fixed(seconds * 1e6, 1); }

} // namespace

int main(int argc, char** argv)
{
    kt::tool::plain_arguments(argc, argv,
                              "usage: bench_poller\n"
                              "  Polls the simulated roaster at 10 Hz for 60 s of virtual time through a device link and\n"
                              "  prints the latency from driver read to main-thread delivery and the CPU per sample.\n");
    QCoreApplication app(argc, argv);
    kt::install_startup_hooks();
    constexpr double INTERVAL = 0.1;      // 10 Hz
    constexpr double DURATION = 60.0;     // virtual seconds
    // 60.0 / 0.1 gives 600 samples; int() truncates, so an interval that does not divide the
    // duration loses the fraction.
    const int samples_wanted = int(DURATION / INTERVAL);

    auto waiter = std::make_shared<VirtualWaiter>(0.0);
    // The driver's clock comes from the same waiter the link uses, so reads and ticks share one
    // virtual time.
    auto driver = std::make_shared<StampedSimulator>(simulator_connection(), waiter->clock());
    DeviceLink link(driver, INTERVAL, nullptr, 1.0, nullptr, waiter);

    std::vector<double> received;
    received.reserve(std::size_t(samples_wanted) + 1);
    // With no receiver object, Qt runs the lambda directly in the thread that emits the signal.
    // The vector has no lock, so the signal must be emitted on the main thread, which also reads
    // it.
    QObject::connect(&link, &DeviceLink::sampleReceived, [&](const Sample&) { received.push_back(steady_seconds()); });

    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    link.start();
    double tick = 0.0;   // accumulated as the poller plans its ticks, so the doubles match
    // Time advances only after sample k has arrived, so at most one tick is outstanding. Tick 0
    // needs no advance; the last is near 59.9.
    for (int k = 0; k < samples_wanted; ++k) {
        // Let the poller read tick k, then wait on the main thread until its sample is delivered.
        if (k > 0) waiter->set_time(tick += INTERVAL);
        while (int(received.size()) <= k) app.processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Read before stop(), so shutting the link down is not charged to the samples.
    const double cpu1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!link.stop(5.0)) {
        std::fputs("poller did not stop\n", stderr);
        return 1;
    }

    std::vector<double> latency;
    double poller_cpu = 0;
    {
        std::lock_guard<std::mutex> l(driver->mutex);
        // Pairs by position: the k-th delivery must belong to the k-th read.
        for (int k = 0; k < samples_wanted; ++k) latency.push_back(received[std::size_t(k)] - driver->stamps[std::size_t(k)]);
        // The difference between the first and last stamps spans 599 intervals for 600 samples,
        // hence the divisor samples_wanted - 1 below.
        poller_cpu = driver->thread_cpu[std::size_t(samples_wanted - 1)] - driver->thread_cpu[0];
    }
    std::sort(latency.begin(), latency.end());
    const double median = latency[latency.size() / 2];
    // For 600 sorted values the index is 594, leaving five larger ones; min() keeps the index
    // inside the vector.
    const double p99 = latency[std::min(latency.size() - 1, std::size_t(double(latency.size()) * 0.99))];
    std::string out;
    out += "samples: " + std::to_string(samples_wanted) + " (10 Hz, 60 s virtual)\n";
    out += "latency read->main thread: median " + ms(median) + " ms, p99 " + ms(p99) + " ms, max " + ms(latency.back()) + " ms\n";
    out += "cpu per sample: process " + us((cpu1 - cpu0) / samples_wanted) + " us, poller thread " +
           us(poller_cpu / (samples_wanted - 1)) + " us\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}
