// Prints how fast roast logs are read, converted and written, side by side with /usr/bin/python3
// reading the same text (ast.literal_eval for the Python-literal form, json.loads for the JSON
// form), and each ratio against its target. Figures only; nothing is asserted.
#include "core/json_text.h"
#include "core/pyformat.h"
#include "logfile/logfile.h"
#include "catalog/startup_hooks.h"

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace kt;
using Clock = std::chrono::steady_clock;

namespace {

const char* const USAGE =
    "usage: bench_logfile [--runs N] [--min-seconds S] [--sizes KB,KB,...]\n"
    "  Reads generated Artisan files of each size in both text forms and prints, per size and form,\n"
    "  the best time of reading the text in memory to a roast log (a LogReader reused, as the cloud\n"
    "  service reads downloaded logs; the id derived where the file has none) with the spread (slowest -\n"
    "  best), the best time of Python's own reader on the same text, their ratio and, from 20 KB (real\n"
    "  recordings are 13-400 KB), its target: the literal form at least 30x ast.literal_eval, the JSON\n"
    "  forms at least 2x json.loads. Both readers\n"
    "  run each text at least N times (default 7) and for at least S seconds in all (default 0.25; 0 for\n"
    "  N runs only), as Python's timeit does, so a sub-millisecond read is not judged on a single\n"
    "  millisecond of the machine's time. Default sizes: 2,20,200,2000,20000.\n"
    "  Forms: literal (our own text), json (Python's json.dump defaults), json-compact (separators ','\n"
    "  and ':') and json-indented (indent=2), the two that Artisan writes. Plain forms carry no usable\n"
    "  roast id (the reader derives one from the content); the forms marked +id carry one.\n";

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

// An Artisan file (no product block) of the log: its extra device, its special events, and no
// usable roast id, so the reader derives one.
Json artisan_mapping(std::size_t samples) {
    Json m = to_alog(generated_log(samples));
    m.erase(TVL_KEY);
    m["roastUUID"] = "";
    return m;
}

struct Figure {
    double best = 0.0;
    double spread = 0.0;
    int runs = 0;
};

// At least `runs` runs, and more until they took `min_seconds` in all.
Figure time_runs(int runs, const std::function<void()>& body, double min_seconds = 0.0) {
    std::vector<double> ms;
    double total_ms = 0.0;
    while (int(ms.size()) < runs || total_ms < min_seconds * 1000.0) {
        const auto start = Clock::now();
        body();
        ms.push_back(ms_since(start));
        total_ms += ms.back();
    }
    const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
    return {*lo, *hi - *lo, int(ms.size())};
}

// Four places: a small file reads in a few microseconds.
std::string figure_text(const Figure& f) { return py_fixed(f.best, 4) + " ms (+" + py_fixed(f.spread, 3) + ")"; }
std::string counted_text(const Figure& f) { return figure_text(f) + " [" + std::to_string(f.runs) + "]"; }

// Targets hold from this size on: the smallest real recording is 13 KB.
constexpr int REAL_SIZE_KB = 20;

struct Case {
    std::string form;
    std::string path;
    std::string text;
    std::size_t bytes = 0;
    int kb = 0;
    Figure ours;
    Figure python;
};

// One Python process times every file; a line "best spread" in ms per file.
bool time_python(std::vector<Case>& cases, int runs, double min_seconds) {
    QStringList args{QStringLiteral("-c"),
                     QStringLiteral("import ast, json, sys, time\n"
                                    "runs, min_ms = int(sys.argv[1]), float(sys.argv[2]) * 1000\n"
                                    "for form, path in zip(sys.argv[3::2], sys.argv[4::2]):\n"
                                    "    text = open(path, encoding='utf-8').read()\n"
                                    "    parse = json.loads if form.startswith('json') else ast.literal_eval\n"
                                    "    ms = []\n"
                                    "    while len(ms) < runs or sum(ms) < min_ms:\n"
                                    "        s = time.perf_counter()\n"
                                    "        parse(text)\n"
                                    "        ms.append((time.perf_counter() - s) * 1000)\n"
                                    "    print(min(ms), max(ms) - min(ms), len(ms), flush=True)\n"),
                     QString::number(runs), QString::number(min_seconds)};
    for (const Case& c : cases) args << QString::fromStdString(c.form) << QString::fromStdString(c.path);
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), args);
    if (!py.waitForFinished(30 * 60 * 1000) || py.exitCode() != 0) return false;
    const QStringList lines = QString::fromUtf8(py.readAllStandardOutput()).trimmed().split('\n');
    if (lines.size() != qsizetype(cases.size())) return false;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const QStringList parts = lines[qsizetype(i)].split(' ');
        cases[i].python = {parts.value(0).toDouble(), parts.value(1).toDouble(), parts.value(2).toInt()};
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 7;
    double min_seconds = 0.25;
    std::vector<std::size_t> sizes_kb{2, 20, 200, 2000, 20000};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
            if (runs > 0) continue;
        } else if (arg == "--min-seconds" && i + 1 < argc) {
            char* end = nullptr;
            min_seconds = std::strtod(argv[++i], &end);
            if (end && *end == '\0' && min_seconds >= 0.0 && min_seconds <= 600.0) continue;
        } else if (arg == "--sizes" && i + 1 < argc) {
            sizes_kb.clear();
            for (const QString& part : QString::fromUtf8(argv[++i]).split(',')) {
                bool ok = false;
                const auto kb = part.toULongLong(&ok);
                if (!ok || kb == 0) sizes_kb.clear();
                if (!ok || kb == 0) break;
                sizes_kb.push_back(kb);
            }
            if (!sizes_kb.empty()) continue;
        }
        std::fprintf(stderr, "bench_logfile: bad argument %s\n%s", arg.c_str(), USAGE);
        return 2;
    }
    kt::install_startup_hooks();
    QTemporaryDir dir;

    // Bytes per sample of the generated file, to size each file.
    // Bytes of the keys every file has and per sample, to size each file: a small file is mostly keys.
    const double fixed_bytes = double(dumps(artisan_mapping(4)).size());
    const double per_sample = (double(dumps(artisan_mapping(1004)).size()) - fixed_bytes) / 1000.0;
    const auto samples_for = [&](std::size_t kb) {
        return std::size_t(std::max(0.0, double(kb) * 1000.0 - fixed_bytes) / per_sample) + 4;
    };
    std::vector<Case> cases;
    std::vector<std::string> parts;
    std::size_t checksum = 0;
    for (std::size_t kb : sizes_kb) {
        const auto samples = samples_for(kb);
        Json m = artisan_mapping(samples);
        JsonLayout json_layout;
        json_layout.ensure_ascii = true;   // as Python's json.dump writes it
        JsonLayout compact = json_layout;
        compact.compact_separators = true;
        JsonLayout indented = json_layout;
        indented.indent = 2;
        const auto spellings = [&](const std::string& suffix) {
            return std::vector<std::pair<std::string, std::string>>{
                {"literal" + suffix, dumps(m)}, {"json" + suffix, json_dumps(m, json_layout)},
                {"json-compact" + suffix, json_dumps(m, compact)}, {"json-indented" + suffix, json_dumps(m, indented)}};
        };
        std::vector<std::pair<std::string, std::string>> forms = spellings("");
        m["roastUUID"] = "0123456789abcdef0123456789abcdef";
        for (auto& form : spellings("+id")) forms.push_back(std::move(form));
        for (const auto& [form, text] : forms) {
            Case c;
            c.form = form;
            c.bytes = text.size();
            c.kb = kb;
            c.path = (dir.path() + QStringLiteral("/%1-%2.alog").arg(kb).arg(QString::fromStdString(form))).toStdString();
            FILE* f = std::fopen(c.path.c_str(), "wb");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            c.text = text;
            LogReader reader;
            c.ours = time_runs(runs, [&] { checksum += reader.read_text(c.text).sample_count(); }, min_seconds);
            // Where the time goes: the parse (traced as read_log traces it) and the conversion.
            CanonicalText canonical;
            const Figure parse = time_runs(runs, [&] { checksum += loads(text, canonical).size(); });
            const Json parsed = loads(text, canonical);
            const Figure convert = time_runs(runs, [&] { checksum += from_alog(parsed, canonical).sample_count(); });
            parts.push_back("  " + std::to_string(kb) + " KB " + form + ": loads " + figure_text(parse) + ", from_alog "
                            + figure_text(convert));
            cases.push_back(std::move(c));
        }
    }
    const bool python = time_python(cases, runs, min_seconds);

    line("text in memory read to a roast log (LogReader::read_text), best of at least " + std::to_string(runs) + " runs and "
         + py_fixed(min_seconds, 2) + " s (+ spread to the slowest; runs in brackets)");
    line("python: ast.literal_eval (literal form) or json.loads (JSON form) of the same text");
    int missed = 0;
    for (const Case& c : cases) {
        std::string row = py_fixed(double(c.bytes) / 1000.0, 1) + " KB " + c.form + ": ours " + counted_text(c.ours);
        if (python) {
            const double ratio = c.python.best / c.ours.best;
            row += ", python " + counted_text(c.python) + ", ratio " + py_fixed(ratio, 1) + "x";
            if (c.kb < REAL_SIZE_KB) {
                line(row + " (below real size: no target)");
                continue;
            }
            const double target = c.form.rfind("json", 0) == 0 ? 2.0 : 30.0;
            const bool met = ratio >= target;
            missed += met ? 0 : 1;
            row += " (target " + py_fixed(target, 0) + "x: " + (met ? "met" : "MISSED") + ")";
        }
        line(row);
    }
    if (python) line("targets: " + std::string(missed == 0 ? "met in every row" : std::to_string(missed) + " rows missed"));
    else line("(python timings unavailable)");
    line("parts of the read:");
    for (const std::string& p : parts) line(p);

    // The id derived from the content, on the largest file: the read with and without a usable id.
    {
        const auto samples = samples_for(sizes_kb.back());
        Json m = artisan_mapping(samples);
        const Figure derived = time_runs(runs, [&] { checksum += from_alog(m).sample_count(); });
        // As the archive and the cloud service call it: with the text the mapping was parsed from.
        const std::string text = dumps(m);
        CanonicalText canonical;
        const Json parsed = loads(text, canonical);
        const Figure with_text = time_runs(runs, [&] { checksum += from_alog(parsed, canonical).sample_count(); });
        m["roastUUID"] = "0123456789abcdef0123456789abcdef";
        const Figure stored = time_runs(runs, [&] { checksum += from_alog(m).sample_count(); });
        line("from_alog of the largest mapping: derived id " + figure_text(derived) + ", derived id with its parsed text "
             + figure_text(with_text) + ", stored id " + figure_text(stored));
    }

    const RoastLog batch = generated_log(1200);
    const Figure build = time_runs(runs, [&] { checksum += dumps(to_alog(batch)).size(); });
    const std::string target = (dir.path() + QStringLiteral("/batch.ktlog")).toStdString();
    const Figure write = time_runs(std::min(runs, 5), [&] { write_log(target, batch); });
    line("1200-sample log: to_alog + dumps " + figure_text(build) + "; write_log with sync " + figure_text(write));
    line("(checksum " + std::to_string(checksum) + ")");
    return 0;
}
