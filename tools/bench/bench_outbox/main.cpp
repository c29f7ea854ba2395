// Outbox figures against their targets, through an in-process server that accepts everything at
// once, so what is measured is the outbox's own work (listing, reading, ordering, deleting) plus the
// client's encoding: the work of one step while the queue holds N items, and the drain rate of N.
#include "app/shell/upload_handover.h"
#include "cloud/cloud_service.h"
#include "cloud/outbox.h"
#include "core/settings.h"
#include "logfile/ktlog.h"
#include "support/fixtures/choice_fixtures.h"
#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/pyformat.h"
#include "catalog/startup_hooks.h"

#include <QCoreApplication>
#include <fmt/format.h>
#include <QTemporaryDir>
#include <algorithm>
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
void handover(int items, int repeats)
{
    QTemporaryDir dir;
    const fs::path root{dir.path().toStdString()};
    const fs::path curve = root / "roasts" / "curve.ktlog";
    write_file_atomic(curve, std::string(20000, 'x'));
    fill_queue(root, items);
    Settings settings(root / "settings.json");
    CloudServiceDeps deps;
    deps.token_store = std::make_shared<MemoryTokenStore>(std::nullopt);
    deps.client_factory = [](const std::optional<std::string>& t, CloudClient::TokenCallback cb) {
        return std::make_unique<CloudClient>(QStringLiteral("https://127.0.0.1:1"), std::make_shared<AcceptAll>(), t,
                                             std::move(cb));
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
    say("batch-end hand-over at " + n + " pending items, on the main thread, ms: " + median_text(hand) + r);
    say("promise before the log is written at " + n + " pending items, ms: " + median_text(promise));
    say("hand-over to the promise ended (items synced by the cloud worker) at " + n + " pending items, ms: " +
        median_text(durable));
    say("the queue's synced work for one batch at " + n + " pending items, ms: " + median_text(add));
    say("upload counts at " + n + " pending items, ms: " + median_text(counts) + " (the cloud worker counts)");
}

} // namespace

int main(int argc, char** argv)
{
    int items = 2000, rounds = 3, steps = 400, handover_items = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            say("usage: bench_outbox [--items N] [--rounds R] [--steps S] [--handover N]\n"
                "  N pending items, half records and half curves (default 2000); the best of R rounds (default 3);\n"
                "  S steps timed while the queue holds N (default 400). Prints the figures against their targets.\n"
                "  --handover N: instead, times the batch-end hand-over as the main window makes it, the queue's synced work\n"
                "  and the upload counts while N items wait.");
            return 0;
        }
        int* target = a == "--items" ? &items : a == "--rounds" ? &rounds : a == "--steps" ? &steps
                    : a == "--handover" ? &handover_items : nullptr;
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
        handover(handover_items, 21);
        return 0;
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
