/*
 * Tests a roaster's connection by reading it twice and hands the outcome to the user interface
 * without blocking it. read_probe does the work on a thread of its own; ProbeRunner starts that
 * thread and emits the result on the main thread. A process-wide set of busy endpoints keeps two
 * tests off the same device: a runner that finds its endpoint taken keeps its job and tries again
 * when an endpoint is released. Generation numbers discard results that were cancelled or
 * replaced, and a shared mailbox lets a thread outlive its runner.
 */
#include "ui/setup/read_probe.h"

#include "core/logging.h"
#include "core/net_text.h"
#include "core/strformat.h"
#include "core/json_text.h"
#include "devices/driver_registry.h"
#include "devices/owned_thread.h"
#include "engine/probe_check.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

namespace kt {

namespace {
const Logger PROBE_LOG{"kt.ui.read_probe"};
} // namespace

// ---- the test itself ----

bool ReadProbe::fresh(double now) const
{
    // A negative age means the given time lies before the reading, and such a probe isn't fresh
    // either.
    const double age = now - received_at;
    return responses >= 2 && age >= 0.0 && age <= MAX_TEST_AGE;
}

namespace {
std::optional<double> find(const SignalValues& values, const std::string& signal)
{
    for (const auto& [name, v] : values)
        if (name == signal) return v;
    return std::nullopt;
}

SignalValues named(const Readings& readings)
{
    SignalValues out;
    for (const auto& [signal, v] : readings) out.emplace_back(std::string(to_string(signal)), v);
    return out;
}
} // namespace

std::optional<double> ReadProbe::value(const std::string& signal) const { return find(values, signal); }
std::optional<double> ReadProbe::raw(const std::string& signal) const { return find(raw_values, signal); }

DriverFactory default_driver_factory()
{
    return [](const ConnectionConfig& c) { return create_driver(c); };
}

// Connects, reads twice and checks both rounds, then returns the second round's values. It blocks
// until the driver is done and reports failure by exception, so the runner calls it on a test
// thread.
ReadProbe read_probe(const RoasterProfile& profile, const DriverFactory& factory, const Clock& clock)
{
    std::unique_ptr<Driver> driver = factory(profile.connection());
    if (!driver) throw DeviceError(QStringLiteral("연결 방식을 만들 수 없습니다"));
    driver->bind_profile(profile.share());
    const double start = clock.now();
    // From the connect on the driver is closed whatever happens.
    struct Closer {
        Driver& d;
        ~Closer()
        {
            // An exception leaving a destructor would end the program, so a failed close is only
            // logged and the test's own result or error stands.
            try {
                d.close();
            } catch (const std::exception& e) {
                PROBE_LOG.warning(std::string("읽기 시험 연결 닫기 실패: ") + e.what());
            }
        }
    } closer{*driver};
    driver->connect();
    // A set, so a warning raised in both rounds is reported once.
    std::set<QString> warnings;
    Readings last;
    SignalValues corrected;
    for (int round = 0; round < 2; ++round) {
        last = driver->read();
        std::map<std::string, double> checked;
        corrected.clear();
        for (const auto& [signal, v] : last) {
            // The check sees corrected values: a reading of 200 with an offset of -1.5 is judged
            // as 198.5. The uncorrected readings stay in last and become probe.values.
            const double c = v + profile.sensor_offset(signal);
            checked[std::string(to_string(signal))] = c;
            corrected.emplace_back(std::string(to_string(signal)), c);
        }
        try {
            for (const QString& w : validate_probe_readings(profile, checked)) warnings.insert(w);
        } catch (const ProbeValidationError& e) {
            throw DeviceError(e.message());
        }
    }
    const double received = clock.now();
    const double elapsed = received - start;
    // The time covers connecting and both reads. A sampling interval of 2 s allows 10 s, since 3 ×
    // 2 is below the floor; 5 s allows 15 s.
    const double limit = std::max(10.0, 3.0 * profile.data().sampling_interval);
    if (elapsed > limit)
        throw DeviceError(format_named(QStringLiteral("읽기 응답이 늦습니다 ({elapsed:.1f}초). 연결과 샘플 간격을 확인하세요"),
                                       {{"elapsed", elapsed}}));
    ReadProbe probe;
    probe.values = named(last);
    probe.received_at = received;
    probe.elapsed_s = elapsed;
    probe.responses = 2;
    probe.warnings = QStringList(warnings.begin(), warnings.end());
    probe.raw_values = named(driver->last_raw());
    probe.corrected_values = std::move(corrected);
    return probe;
}

// Names the physical endpoint of a connection, so that different profiles for one device get the
// same key and aren't tested at once. A host takes precedence over a serial port.
std::string endpoint_key(const ConnectionConfig& connection)
{
    const Json& p = connection.params;
    const auto text = [&](const char* key) -> std::string {
        if (!p.is_object() || !p.contains(key)) return {};
        const Json& v = p[key];
        // Strings are used bare, without JSON quotes; other values, such as a numeric port, are
        // written as JSON text.
        return v.is_string() ? v.get<std::string>() : json_canonical(v);
    };
    if (connection.driver == "websocket") {
        // Without a port in the URL the scheme's default is used, 443 for wss and 80 otherwise, so
        // an address with and without its default port gives one key. A URL that can't be split
        // falls through to the rules below.
        if (const auto url = split_url(text("url"))) {
            const int port = url->port.value_or(url->scheme == "wss" ? 443 : 80);
            return "tcp:" + url->hostname + ":" + std::to_string(port);
        }
    }
    const std::string host = text("host");
    if (!host.empty()) return "tcp:" + host + ":" + text("port");
    const std::string port = text("port");
    if (!port.empty()) return "line:" + port;
    // With neither host nor port, the driver name and its full parameters form the key, so only
    // identical connections exclude each other.
    return connection.driver + ":" + json_canonical(p.is_null() ? Json::object() : p);
}

// ---- endpoints in use, process-wide ----

namespace {
// Tells runners on the main thread that an endpoint was freed.
class EndpointBoard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void released();
};

struct Endpoints {
    std::mutex mutex; // guards busy
    std::multiset<std::string> busy;
};
Endpoints& endpoints()
{
    static auto* e = new Endpoints; // never destroyed: detached test threads may release after main ends
    return *e;
}
EndpointBoard* board()
{
    static auto* b = new EndpointBoard; // made on the main thread by the first runner; never destroyed
    return b;
}
bool try_take(const std::string& key)
{
    // Looking and inserting happen under one lock; otherwise two callers could both find the key
    // free.
    std::lock_guard lock(endpoints().mutex);
    if (endpoints().busy.count(key)) return false;
    endpoints().busy.insert(key);
    return true;
}
void give_back(const std::string& key)
{
    {
        std::lock_guard lock(endpoints().mutex);
        if (auto it = endpoints().busy.find(key); it != endpoints().busy.end()) endpoints().busy.erase(it);
    }
    // Called from test threads too, so the signal is queued to the board's thread and runners
    // retry there. Without an application object nothing is posted.
    if (QCoreApplication::instance())
        QMetaObject::invokeMethod(board(), [] { Q_EMIT board()->released(); }, Qt::QueuedConnection);
}
} // namespace

// ---- the runner ----

struct ProbeRunner::Mailbox {
    std::mutex mutex;              // guards target
    ProbeRunner* target = nullptr; // nulled by the runner's destructor
    std::vector<std::unique_ptr<OwnedThread>> threads; // main thread only
};

// With no clock given, the system clock is wrapped in a shared pointer that owns nothing, so the
// singleton is never deleted through it.
ProbeRunner::ProbeRunner(std::string thread_name, QObject* parent, DriverFactory factory,
                         std::shared_ptr<const Clock> clock)
    : QObject(parent), _threadName(std::move(thread_name)), _factory(std::move(factory)),
      _clock(clock ? std::move(clock)
                   : std::shared_ptr<const Clock>(std::shared_ptr<void>(), &SystemClock::instance())),
      _mailbox(std::make_shared<Mailbox>())
{
    qRegisterMetaType<std::shared_ptr<const kt::ReadProbe>>();
    _mailbox->target = this;
    _boardConnection = connect(board(), &EndpointBoard::released, this, &ProbeRunner::try_start);
}

ProbeRunner::~ProbeRunner()
{
    disconnect(_boardConnection);
    {
        // Taking the lock waits for a thread that is just posting its result; threads that come
        // later find a null target and post nothing.
        std::lock_guard lock(_mailbox->mutex);
        _mailbox->target = nullptr;
    }
    // Threads still in their driver's time-outs finish on their own; they hold what they touch.
    for (auto& t : _mailbox->threads)
        if (!t->join_for(0.0)) t->release();
}

// The limit applies to each thread in turn, so three busy threads can take three times as long.
// join_for stands left of && so that the remaining threads are still waited for after one has
// failed.
bool ProbeRunner::join(double timeout_s)
{
    bool all = true;
    for (auto& t : _mailbox->threads) all = t->join_for(timeout_s) && all;
    return all;
}

// Doesn't stop a test already running: its thread goes on and holds the endpoint until the driver
// returns. Only its result is dropped, by the raised generation.
void ProbeRunner::cancel()
{
    ++_generation;
    _awaiting = 0;
    _pending.reset();
}

// Replaces the runner's earlier request, so at most one job waits. If the endpoint is busy, the
// job stays pending until try_start is called by a release.
void ProbeRunner::run(const RoasterProfile& profile)
{
    cancel();
    _pending = Pending{_generation, profile.share(), endpoint_key(profile.connection())};
    try_start();
}

void ProbeRunner::try_start()
{
    auto& threads = _mailbox->threads;
    // Finished threads are cleared away here, at each attempt, as nothing else removes them from
    // the list.
    threads.erase(std::remove_if(threads.begin(), threads.end(), [](const auto& t) { return t->join_for(0.0); }),
                  threads.end());
    // The pending check comes first, so no endpoint is taken without a job to use it. If the
    // endpoint is busy, _pending is left untouched for the next release.
    if (!_pending || !try_take(_pending->endpoint)) return;
    Pending job = std::move(*_pending);
    _pending.reset();
    _awaiting = job.generation;
    auto thread = std::make_unique<OwnedThread>();
    // The thread gets its own copies of the mailbox, job, factory and clock and never captures the
    // runner, which may be destroyed while the driver still waits.
    const bool started = thread->start(
        _threadName, [mailbox = _mailbox, job, factory = _factory, clock = _clock] {
            std::shared_ptr<const ReadProbe> probe;
            QString error;
            try {
                probe = std::make_shared<const ReadProbe>(read_probe(*job.profile, factory, *clock));
            } catch (const UserError& e) {
                error = e.message();
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            } catch (...) {
                error = QStringLiteral("알 수 없는 오류");
            }
            // Guarantees that a null probe comes with a text, even if the exception carried an
            // empty message.
            if (!probe && error.isEmpty()) error = QStringLiteral("알 수 없는 오류");
            // read_probe has closed the driver by now, so the endpoint is free for the next test.
            // It is returned before the result is posted, and also when the runner is gone.
            give_back(job.endpoint);
            // Held while posting, so the runner's destructor can't complete between the null check
            // and the call.
            std::lock_guard lock(mailbox->mutex);
            if (ProbeRunner* target = mailbox->target) {
                const std::int64_t gen = job.generation;
                QMetaObject::invokeMethod(
                    target, [target, gen, probe, error] { target->deliver(gen, probe, error); },
                    Qt::QueuedConnection);
            }
        });
    if (!started) {
        // No thread exists to return the endpoint, so it is done here; otherwise its key would
        // stay busy and block later tests of that device.
        give_back(job.endpoint);
        _awaiting = 0;
        Q_EMIT finished(nullptr, QStringLiteral("연결 시험을 시작하지 못했습니다"));
        return;
    }
    threads.push_back(std::move(thread));
}

// Passes on only the result still waited for. If generation 4 is running and run() raises the
// number to 5, the late result of 4 is dropped here.
void ProbeRunner::deliver(std::int64_t generation, std::shared_ptr<const ReadProbe> probe, const QString& error)
{
    if (generation != _generation || generation != _awaiting) return;
    // Cleared before the signal, because a handler may call run() at once; clearing afterwards
    // would wipe the new test's number and lose its result.
    _awaiting = 0;
    Q_EMIT finished(std::move(probe), error);
}

} // namespace kt

#include "read_probe.moc"
