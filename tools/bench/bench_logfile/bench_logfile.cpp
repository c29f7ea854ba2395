// Prints how fast roast logs are read, converted and written, with Python's literal_eval on the
// same text for comparison. Figures only; nothing is asserted.
#include "core/pyformat.h"
#include "logfile/logfile.h"
#include "roasters/startup_hooks.h"
#include "tool_cli.h"

#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

using namespace kt;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void line(const std::string& text) { std::fputs((text + "\n").c_str(), stdout); }

RoastLog generated_log(std::size_t samples) {
    RoastLog log;
    log.title = QStringLiteral("벤치마크 로스팅");
    log.roaster_name = QStringLiteral("시뮬레이터");
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = double(i) + 0.001 * double(i % 7);
        const double x = double(i) / double(samples);
        log.timex.push_back(t);
        log.bt.push_back(i % 97 == 5 ? std::nan("") : 80.0 + 130.0 * x + std::sin(t / 9.0));
        log.et.push_back(200.0 + 30.0 * x + std::cos(t / 13.0));
    }
    auto curve = [&](double base, double amp) {
        std::vector<double> c;
        for (std::size_t i = 0; i < samples; ++i) c.push_back(base + amp * std::sin(double(i) / 31.0));
        return c;
    };
    log.drum_temp = curve(180.0, 12.345);
    log.aux_temp = curve(150.0, 20.5);
    for (const char* name : {"HEAT", "AIR", "DRUM_SPEED", "HEAT_OUT"}) log.extra_curves.set(name, curve(50.0, 40.0));
    log.extra_curves.set("POWER_W", curve(2500.0, 900.0));
    log.extra_curves.set("CURRENT_A", curve(10.0, 3.3));
    for (std::size_t i = 10; i < samples; i += 30)
        log.controls.push_back({std::int64_t(i), i % 60 == 10 ? Control::HEAT : Control::AIR, double(i % 100), false, "auto_step"});
    log.events = {{RoastEvent::CHARGE, 0}, {RoastEvent::TP, std::int64_t(samples / 20)},
                  {RoastEvent::DRY_END, std::int64_t(samples / 3)}, {RoastEvent::FC_START, std::int64_t(samples * 3 / 4)},
                  {RoastEvent::DROP, std::int64_t(samples - 2)}};
    log.weight_in_g = 12000;
    log.weight_out_g = 10300;
    return log;
}

} // namespace

int main(int argc, char** argv) {
    kt::tool::plain_arguments(argc, argv,
                              "usage: bench_logfile\n"
                              "  Prints how fast a one-hour roast log is read, converted and written, beside Python's\n"
                              "  literal_eval of the same text.\n");
    kt::install_startup_hooks();
    const RoastLog hour = generated_log(3600);
    const std::string text = dumps(to_alog(hour));
    const double mb = double(text.size()) / 1e6;

    const int reps = 20;
    auto start = Clock::now();
    std::size_t samples = 0;
    for (int i = 0; i < reps; ++i) samples += loads(text).size();
    const double parse_ms = ms_since(start) / reps;
    start = Clock::now();
    for (int i = 0; i < reps; ++i) samples += from_alog(loads(text)).sample_count();
    const double read_ms = ms_since(start) / reps;

    QTemporaryDir dir;
    const std::string path = (dir.path() + QStringLiteral("/hour.alog")).toStdString();
    write_dict(path, loads(text));
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import ast, sys, time\n"
                             "t = open(sys.argv[1], encoding='utf-8').read()\n"
                             "best = min((lambda s: (ast.literal_eval(t), time.perf_counter() - s)[1])(time.perf_counter()) for _ in range(5))\n"
                             "print(best * 1000)\n"),
              QString::fromStdString(path)});
    py.waitForFinished(120000);
    const std::string py_out = py.readAllStandardOutput().trimmed().toStdString();
    const double py_ms = py_out.empty() ? std::nan("") : std::stod(py_out);

    const RoastLog batch = generated_log(1200);
    start = Clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < reps; ++i) bytes += dumps(to_alog(batch)).size();
    const double build_ms = ms_since(start) / reps;
    const std::string target = (dir.path() + QStringLiteral("/batch.ktlog")).toStdString();
    start = Clock::now();
    for (int i = 0; i < 5; ++i) write_log(target, batch);
    const double write_ms = ms_since(start) / 5;

    line("one-hour log (3600 samples, all channels): " + py_fixed(mb, 3) + " MB of text");
    line("  loads:               " + py_fixed(parse_ms, 2) + " ms  (" + py_fixed(mb / (parse_ms / 1000.0), 1) + " MB/s)");
    line("  loads + from_alog:   " + py_fixed(read_ms, 2) + " ms  (" + py_fixed(mb / (read_ms / 1000.0), 1) + " MB/s)");
    line("  python literal_eval: " + py_fixed(py_ms, 2) + " ms  (best of 5)");
    line("  speed-up of loads + from_alog over literal_eval: " + py_fixed(py_ms / read_ms, 1) + "x");
    line("1200-sample log: to_alog + dumps " + py_fixed(build_ms, 2) + " ms; write_log with sync " + py_fixed(write_ms, 2) + " ms");
    line("(checksum " + std::to_string(samples + bytes) + ")");
    return 0;
}
