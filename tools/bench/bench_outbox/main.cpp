// Drains a queue of pending outbox items through an in-process server that accepts everything at
// once, so the figures are the outbox's own work per step (listing, reading, ordering, deleting).
#include "cloud/outbox.h"
#include "core/atomic_file.h"
#include "core/pyformat.h"
#include "roasters/startup_hooks.h"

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

} // namespace

int main(int argc, char** argv)
{
    int items = 2000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            say("usage: bench_outbox [--items N]   (N pending items, half records and half curves; default 2000)");
            return 0;
        }
        if (a == "--items" && i + 1 < argc) {
            items = std::atoi(argv[++i]);
            if (items > 0) continue;
        }
        std::cerr << "bench_outbox: bad argument " << a << "\n";
        return 2;
    }
    install_startup_hooks();
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    Outbox outbox(root / "outbox");
    const fs::path curve = root / "curve.ktlog";
    write_file_atomic(curve, std::string(20000, 'x'));
    Json record = {{"roast_id", ""}, {"amount", 1.234}, {"notes", std::string(500, 'n')}};
    for (int i = 0; i < items / 2; ++i) {
        record["roast_id"] = "r" + std::to_string(i);
        outbox.add_roast(record, curve);
    }
    CloudClient client(QStringLiteral("https://127.0.0.1:1"), std::make_shared<AcceptAll>(), std::string("t"));
    std::vector<double> steps;
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const auto t0 = std::chrono::steady_clock::now();
        const OutboxStatus s = outbox.process_once(client);
        steps.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (s != OutboxStatus::Sent) break;
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    steps.pop_back(); // the final "idle" step
    std::vector<double> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : steps) sum += v;
    say("items drained: " + std::to_string(steps.size()) + " (queued " + std::to_string(items) + ")");
    say("items per second: " + py_fixed(double(steps.size()) / total, 1) + " (target 100)");
    say("outbox work per step, ms: mean " + py_fixed(sum / double(steps.size()), 3) + ", median "
        + py_fixed(sorted[sorted.size() / 2], 3) + ", p99 " + py_fixed(sorted[sorted.size() * 99 / 100], 3) + ", max "
        + py_fixed(sorted.back(), 3) + " (target under 2)");
    say("left in the queue: " + std::to_string(outbox.size()));
    return outbox.size() == 0 ? 0 : 1;
}
