// Outbox figures against their targets, through an in-process server that accepts everything at
// once, so what is measured is the outbox's own work (listing, reading, ordering, deleting) plus the
// client's encoding: the work of one step while the queue holds N items, and the drain rate of N.
#include "cloud/outbox.h"
#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/pyformat.h"
#include "catalog/startup_hooks.h"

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

// The batch-end hand-over while `items` wait: the queue's own work for one more batch (its record and its curve),
// and the upload counts that follow it. The queue is filled by writing its item files directly.
void handover(int items, int repeats)
{
    QTemporaryDir dir;
    const fs::path root{dir.path().toStdString()};
    const fs::path curve = root / "roasts" / "curve.ktlog";
    write_file_atomic(curve, std::string(20000, 'x'));
    for (int i = 0; i < items; ++i) {
        const std::string id = "f" + std::to_string(i / 2);
        const Json item{{"kind", i % 2 ? "profile" : "record"}, {"roast_id", id}, {"attempts", 0}, {"next_try", 0.0},
                        {"payload", {{"roast_id", id}}}};
        char name[40];
        std::snprintf(name, sizeof name, "%08d-%08x.json", i + 1, unsigned(i));
        write_file_atomic(root / "outbox" / name, json_dumps(item));
    }
    Outbox outbox(root / "outbox");
    (void)outbox.pending_uploads();   // the worker's first pass
    std::vector<double> add, counts;
    for (int i = 0; i < repeats; ++i) {
        const Json record = {{"roast_id", "h" + std::to_string(i)}, {"amount", 1.234}, {"notes", std::string(500, 'n')}};
        auto t0 = std::chrono::steady_clock::now();
        outbox.add_roast(record, curve);
        add.push_back(ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        (void)outbox.pending_uploads();
        (void)outbox.failed_uploads();
        counts.push_back(ms_since(t0));
    }
    std::sort(add.begin(), add.end());
    std::sort(counts.begin(), counts.end());
    const std::string n = std::to_string(items);
    say("batch-end hand-over at " + n + " pending items, the queue's work for one batch, ms: median " +
        py_fixed(add[add.size() / 2], 3) + ", best " + py_fixed(add.front(), 3) + " (" + std::to_string(repeats) + " batches)");
    say("upload counts at " + n + " pending items, ms: median " + py_fixed(counts[counts.size() / 2], 3) +
        " (counted on the main thread after each hand-over unless the cloud worker counts)");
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
                "  --handover N: instead, times the batch-end hand-over and the upload counts while N items wait.");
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
