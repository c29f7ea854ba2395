// Outbox figures against their targets, through an in-process server that accepts everything at
// once, so what is measured is the outbox's own work (listing, reading, ordering, deleting) plus the
// client's encoding: the work of one step while the queue holds N items, and the drain rate of N.
#include "app/shell/upload_handover.h"
#include "cloud/cloud_service.h"
#include "cloud/outbox.h"
#include "cloud/roast_record.h"
#include "core/settings.h"
#include "logfile/ktlog.h"
#include "support/fixtures/choice_fixtures.h"
#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/pyformat.h"
#include "catalog/startup_hooks.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fmt/format.h>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace kt;
namespace fs = std::filesystem;

namespace {

class AcceptAll final : public HttpTransport {
public:
    HttpResponse send(const HttpRequest&) override { return {200, {}, R"({"success": true, "result": {}})"}; }
    void abort() override {}
    void reset() override {}
};

// Logged in with failures among the items: every other record is refused for good (its curve follows it to the
// failed folder), everything else accepted.
class RefuseHalf final : public HttpTransport {
public:
    HttpResponse send(const HttpRequest& r) override
    {
        if (r.url.ends_with("/kroast") && (_records++ % 2 == 0))
            return {422, {}, R"({"success": false, "error": "형식 오류"})"};
        return {200, {}, R"({"success": true, "result": {}})"};
    }
    void abort() override {}
    void reset() override {}

private:
    std::atomic<long> _records{0};
};

void say(const std::string& s) { std::fputs((s + "\n").c_str(), stdout); }

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A data folder with `items` pending items: half records, half their curves (in roasts/).
struct Queue {
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    Outbox outbox{root / "outbox"};
    fs::path curve = root / "roasts" / "curve.ktlog";
    Json record = {{"roast_id", ""}, {"amount", 1.234}, {"notes", std::string(500, 'n')}};
    int next = 0;
    explicit Queue(int items)
    {
        write_file_atomic(curve, std::string(20000, 'x'));
        for (int i = 0; i < items / 2; ++i) add_batch();
    }
    void add_batch()
    {
        record["roast_id"] = "r" + std::to_string(next++);
        outbox.add_roast(record, curve);
    }
};

struct Round {
    double median_ms = 0, p99_ms = 0, rate = 0;
    std::size_t left = 0;
};

Round run_round(int items, int steps)
{
    CloudClient client(QStringLiteral("https://127.0.0.1:1"), std::make_shared<AcceptAll>(), std::string("t"));
    Round r;
    {
        // One step at a time while the queue stays at `items`: each sent batch is queued again.
        Queue q(items);
        std::vector<double> times;
        for (int i = 0; i < steps; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            (void)q.outbox.process_once(client);
            times.push_back(ms_since(t0));
            if (i % 2 == 1) q.add_batch();
        }
        std::sort(times.begin(), times.end());
        r.median_ms = times[times.size() / 2];
        r.p99_ms = times[times.size() * 99 / 100];
    }
    {
        // The whole queue drained as the cloud worker does it: flushes of up to 100 steps.
        Queue q(items);
        const auto t0 = std::chrono::steady_clock::now();
        while (q.outbox.flush(client) == OutboxStatus::Sent) {
        }
        r.rate = double(items) / (ms_since(t0) / 1000.0);
        r.left = q.outbox.size();
    }
    return r;
}

// `items` pending items as the queue stores them, half records and half their curves, written directly.
void fill_queue(const fs::path& root, int items)
{
    for (int i = 0; i < items; ++i) {
        const std::string id = "f" + std::to_string(i / 2);
        const Json item{{"kind", i % 2 ? "profile" : "record"}, {"roast_id", id}, {"attempts", 0}, {"next_try", 0.0},
                        {"payload", {{"roast_id", id}}}};
        char name[40];
        std::snprintf(name, sizeof name, "%08d-%08x.json", i + 1, unsigned(i));
        write_file_atomic(root / "outbox" / name, json_dumps(item));
    }
}

std::string median_text(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return "median " + py_fixed(v[v.size() / 2], 3) + ", best " + py_fixed(v.front(), 3);
}

// The batch-end hand-over while `items` wait, as the main window makes it: the promise, the log written, the
// hand-over to the running cloud service (logged out, so the queue keeps its length), and the promise ended once
// the worker has the items on disk. Beside it, the queue's own synced work for one batch and the upload counts.
void handover(int items, int repeats, bool failing)
{
    QTemporaryDir dir;
    const fs::path root{dir.path().toStdString()};
    const fs::path curve = root / "roasts" / "curve.ktlog";
    write_file_atomic(curve, std::string(20000, 'x'));
    fill_queue(root, items);
    Settings settings(root / "settings.json");
    CloudServiceDeps deps;
    deps.token_store = std::make_shared<MemoryTokenStore>(failing ? std::optional<std::string>("t") : std::nullopt);
    deps.client_factory = [failing](const std::optional<std::string>& t, CloudClient::TokenCallback cb) {
        std::shared_ptr<HttpTransport> transport;
        if (failing) transport = std::make_shared<RefuseHalf>();
        else transport = std::make_shared<AcceptAll>();
        return std::make_unique<CloudClient>(QStringLiteral("https://127.0.0.1:1"), transport, t, std::move(cb));
    };
    CloudService service(settings, root / "outbox", deps);
    UploadHandover uploads(settings, &service, root / "roasts");
    int reports = 0;
    QObject::connect(&service, &CloudService::outboxChanged, [&] { ++reports; });
    service.start();
    // The worker's first pass ends with its first count.
    while (reports == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const RoastLog base = test::finished_log(QStringLiteral("Bench"), 1000.0, true, 120);
    std::vector<double> promise, hand, durable;
    for (int i = 0; i < repeats; ++i) {
        RoastLog log = base;
        log.roast_id = QString::fromStdString(fmt::format("{:032x}", i + 1));
        const fs::path path = root / "roasts" / ("h" + std::to_string(i) + ".ktlog");
        auto t0 = std::chrono::steady_clock::now();
        uploads.promise(path);
        promise.push_back(ms_since(t0));
        write_log(path, log);
        t0 = std::chrono::steady_clock::now();
        if (!uploads.hand_over(log, path, QStringLiteral("Bench"), false)) {
            say("bench_outbox: the queue refused a batch");
            std::exit(1);
        }
        hand.push_back(ms_since(t0));
        while (!uploads.marks().empty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        durable.push_back(ms_since(t0));
    }
    std::vector<double> add, counts;
    for (int i = 0; i < repeats; ++i) {
        const Json record = {{"roast_id", "q" + std::to_string(i)}, {"amount", 1.234}, {"notes", std::string(500, 'n')}};
        auto t0 = std::chrono::steady_clock::now();
        service.outbox().add_roast(record, curve);
        add.push_back(ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        (void)service.outbox().pending_uploads();
        (void)service.outbox().failed_uploads();
        counts.push_back(ms_since(t0));
    }
    if (!service.stop(3.0)) std::fputs("the cloud worker did not stop within 3 s\n", stderr);
    const std::string n = std::to_string(items), r = " (" + std::to_string(repeats) + " batches)";
    if (failing) {
        const std::size_t failed = service.outbox().failed_uploads();
        say("batch-end hand-over at " + n + " pending items, logged in, every other record refused, on the main thread, ms: " +
            median_text(hand) + ", worst " + py_fixed(*std::max_element(hand.begin(), hand.end()), 3) + r + "; " +
            std::to_string(failed) + " failed uploads meanwhile");
        return;
    }
    say("batch-end hand-over at " + n + " pending items, on the main thread, ms: " + median_text(hand) + r);
    say("promise before the log is written at " + n + " pending items, ms: " + median_text(promise));
    say("hand-over to the promise ended (items synced by the cloud worker) at " + n + " pending items, ms: " +
        median_text(durable));
    say("the queue's synced work for one batch at " + n + " pending items, ms: " + median_text(add));
    say("upload counts at " + n + " pending items, ms: " + median_text(counts) + " (the cloud worker counts)");
}

// `batches` real batches as the queue stores them, each a record built from a finished log and its curve.
void fill_real_queue(const fs::path& root, int batches)
{
    const RoastLog log = test::finished_log(QStringLiteral("Bench"), 1000.0, true, 600);
    const fs::path curve = root / "roasts" / "curve.ktlog";
    write_log(curve, log);
    Json record = roast_record(log, QStringLiteral("Bench"), 1.7e9);
    for (int i = 0; i < batches; ++i) {
        const std::string id = fmt::format("{:032x}", i + 1);
        record["roast_id"] = id;
        const Json items[2] = {
            Json{{"kind", "record"}, {"roast_id", id}, {"payload", record}, {"idempotency_key", fmt::format("{:032x}", i + 7)}},
            Json{{"kind", "profile"}, {"roast_id", id}, {"profile_path", curve.string()}}};
        for (int k = 0; k < 2; ++k)
            write_file_atomic(root / "outbox" / fmt::format("{:08d}-{:08x}.json", 2 * i + k + 1, unsigned(2 * i + k)),
                              json_dumps(items[k]));
    }
}

// Batch-end hand-overs while the cloud worker's first pass over `items` real items is under way, with a timer on
// the main thread that reports how long the window would have waited; and the start's take-over of one promise an
// earlier run left, made once the worker has read the queue.
void first_pass(int items)
{
    QTemporaryDir dir;
    const fs::path root{dir.path().toStdString()};
    fill_real_queue(root, items / 2);
    Settings settings(root / "settings.json");
    CloudServiceDeps deps;
    deps.token_store = std::make_shared<MemoryTokenStore>(std::nullopt);
    CloudService service(settings, root / "outbox", deps);
    UploadHandover uploads(settings, &service, root / "roasts");
    // The promise a kill left: its log is saved, nothing queued.
    const RoastLog base = test::finished_log(QStringLiteral("Bench"), 1000.0, true, 600);
    RoastLog left = base;
    left.roast_id = QString::fromStdString(fmt::format("{:032x}", 999999));
    const fs::path left_path = root / "roasts" / "left.ktlog";
    uploads.promise(left_path);
    write_log(left_path, left);

    double longest_gap = 0;
    QElapsedTimer since;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest_gap = std::max(longest_gap, double(since.nsecsElapsed()) / 1e6);
        since.restart();
    });
    bool read = false;
    double takeover_ms = 0;
    const auto take_over = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        uploads.requeue_marked();
        takeover_ms = ms_since(t0);
    };
#ifdef KT_BENCH_QUEUE_READ
    // The window takes the marks over once the worker has read the queue.
    QObject::connect(&service, &CloudService::queueRead, [&] {
        take_over();
        read = true;
    });
    service.start();
#else
    // A tree without that report: the window takes them over at its start; the pass ends with the first count.
    QObject::connect(&service, &CloudService::outboxChanged, [&] { read = true; });
    service.start();
    take_over();
#endif
    since.start();
    probe.start();
    const auto started = std::chrono::steady_clock::now();
    std::vector<double> hand;
    double worst_promise = 0, worst_write = 0;
    int during = 0;
    for (int i = 0; !read || i < 21; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (i >= 1000 && read) break;
        RoastLog log = base;
        log.roast_id = QString::fromStdString(fmt::format("{:032x}", 500000 + i));
        const fs::path path = root / "roasts" / ("h" + std::to_string(i) + ".ktlog");
        auto t0 = std::chrono::steady_clock::now();
        uploads.promise(path);
        worst_promise = std::max(worst_promise, ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        write_log(path, log);
        worst_write = std::max(worst_write, ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        if (!uploads.hand_over(log, path, QStringLiteral("Bench"), false)) {
            say("bench_outbox: the queue refused a batch");
            std::exit(1);
        }
        hand.push_back(ms_since(t0));
        if (!read) ++during;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    const double pass_ms = ms_since(started);
    probe.stop();
    if (!service.stop(3.0)) std::fputs("the cloud worker did not stop within 3 s\n", stderr);
    const auto worst_at = std::max_element(hand.begin(), hand.end()) - hand.begin();
    std::sort(hand.begin(), hand.end());
    const std::string n = std::to_string(items);
    say("first pass over " + n + " pending items: " + py_fixed(pass_ms, 0) + " ms, " + std::to_string(during) +
        " batch-end hand-overs during it");
    say("batch-end hand-over during the first pass at " + n + " pending items, ms: " + median_text(hand) + ", worst " +
        py_fixed(hand.back(), 3) + " (hand-over " + std::to_string(worst_at + 1) + ")");
    say("longest main-thread wait during the first pass at " + n + " pending items, ms: " + py_fixed(longest_gap, 1) +
        " (target under 50)");
    say("of which the batch's own promise (synced), worst ms: " + py_fixed(worst_promise, 1) + "; its log written, worst ms: " +
        py_fixed(worst_write, 1));
    say("start's take-over of a promise left by a kill at " + n + " pending items, ms: " + py_fixed(takeover_ms, 3));
}

#ifdef KT_APP_BINARY
// The program itself on a home with `items` real pending items, until it quits: its peak resident memory.
void program_memory(int items, double seconds, const std::string& binary)
{
    QTemporaryDir home;
    const fs::path root{home.path().toStdString()};
    fill_real_queue(root, items / 2);
    const std::string home_env = "KALVO_TVL_HOME=" + root.string();
    const std::string quit = py_fixed(seconds, 1);
    std::vector<std::string> args{binary, "--lang", "ko", "--quit-after", quit};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{home_env, "QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("KALVO_TVL_HOME=", 0) != 0 && std::string_view(*e).rfind("QT_QPA_PLATFORM=", 0) != 0)
            env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        say("bench_outbox: the program did not start");
        std::exit(1);
    }
    int status = 0;
    struct rusage use {};
    ::wait4(pid, &status, 0, &use);
    // What the worker's first pass left to be read: the queue must have been read before the quit.
    say("program peak memory with " + std::to_string(items) + " pending items (quit after " + quit + " s), MB: " +
        py_fixed(double(use.ru_maxrss) / 1024.0, 1) + " (target under 200 at 40000)" +
        (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (the program did not quit cleanly)"));
}
#endif

} // namespace

int main(int argc, char** argv)
{
    int items = 2000, rounds = 3, steps = 400, handover_items = 0, first_pass_items = 0, memory_items = 0;
    bool failing = false;
#ifdef KT_APP_BINARY
    std::string binary = KT_APP_BINARY;
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            say("usage: bench_outbox [--items N] [--rounds R] [--steps S] [--handover N]\n"
                "  N pending items, half records and half curves (default 2000); the best of R rounds (default 3);\n"
                "  S steps timed while the queue holds N (default 400). Prints the figures against their targets.\n"
                "  --handover N: instead, times the batch-end hand-over as the main window makes it, the queue's synced work\n"
                "  and the upload counts while N items wait; with --failing, logged in while every other record is refused.\n"
                "  --first-pass N: batch-end hand-overs during the cloud worker's first pass over N real items, and the\n"
                "  window's longest wait meanwhile. --program-memory N [--binary PATH]: the program's peak memory with N\n"
                "  real items.");
            return 0;
        }
#ifdef KT_APP_BINARY
        if (a == "--binary" && i + 1 < argc) {
            binary = argv[++i];
            continue;
        }
#endif
        if (a == "--failing") {
            failing = true;
            continue;
        }
        int* target = a == "--items" ? &items : a == "--rounds" ? &rounds : a == "--steps" ? &steps
                    : a == "--handover" ? &handover_items : a == "--first-pass" ? &first_pass_items
                    : a == "--program-memory" ? &memory_items : nullptr;
        if (target && i + 1 < argc) {
            *target = std::atoi(argv[++i]);
            if (*target > 0) continue;
        }
        std::cerr << "bench_outbox: bad argument " << a << "\n";
        return 2;
    }
    QCoreApplication app(argc, argv);
    install_startup_hooks();
    if (handover_items) {
        handover(handover_items, 21, failing);
        return 0;
    }
    if (first_pass_items) {
        first_pass(first_pass_items);
        return 0;
    }
    if (memory_items) {
#ifdef KT_APP_BINARY
        program_memory(memory_items, 4.0 + memory_items / 4000.0, binary);
        return 0;
#else
        say("bench_outbox: built without the program");
        return 2;
#endif
    }
    items = std::max(2, items - items % 2);
    Round best;
    best.median_ms = best.p99_ms = 1e9;
    std::size_t left = 0;
    for (int i = 0; i < rounds; ++i) {
        const Round r = run_round(items, steps);
        best.median_ms = std::min(best.median_ms, r.median_ms);
        best.p99_ms = std::min(best.p99_ms, r.p99_ms);
        best.rate = std::max(best.rate, r.rate);
        left = std::max(left, r.left);
    }
    const std::string n = std::to_string(items);
    say("outbox work per step at " + n + " pending items, ms: median " + py_fixed(best.median_ms, 3) + ", p99 "
        + py_fixed(best.p99_ms, 3) + " (target under 2; best of " + std::to_string(rounds) + ")");
    say("outbox drain of " + n + " items, items per second: " + py_fixed(best.rate, 1) + " (target over 500; best of "
        + std::to_string(rounds) + ")");
    say("left in the queue: " + std::to_string(left));
    return left == 0 ? 0 : 1;
}
