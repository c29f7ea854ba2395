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

// Generates roast logs of chosen sizes, spells each as literal and JSON text, and times reading
// that text, with parsing and conversion also timed apart. Every timed text is kept in memory for
// our reader and written to a temporary file for Python, which runs as one process after our own
// readings are finished. Its output lines are matched to the cases by position, and the ratio of
// the best times is set against a target. Results of the timed reads go into a checksum that is
// printed at the end. A missed target is reported in the output and leaves the exit code at 0.
const char* const USAGE =
    "usage: bench_logfile [--runs N] [--min-seconds S] [--sizes KB,KB,...] [--form NAME]\n"
    "  Reads generated Artisan files of each size in both text forms and prints, per size and form,\n"
    "  the best time of reading the text in memory to a roast log (a LogReader reused, as the cloud\n"
    "  service reads downloaded logs; the id derived where the file has none) with the spread (slowest -\n"
    "  best), the best time of Python's own reader on the same text, their ratio and, from 13 KB (real\n"
    "  recordings are 13-400 KB), its target: the literal form at least 30x ast.literal_eval, the JSON\n"
    "  forms at least 2x json.loads. Both readers\n"
    "  run each text at least N times (default 7) and for at least S seconds in all (default 0.25; 0 for\n"
    "  N runs only), as Python's timeit does, so a sub-millisecond read is not judged on a single\n"
    "  millisecond of the machine's time. Default sizes: 2,13,20,200,2000,20000.\n"
    "  Forms: literal (our own text), json (Python's json.dump defaults), json-compact (separators ','\n"
    "  and ':') and json-indented (indent=2), the two that Artisan writes. Plain forms carry no usable\n"
    "  roast id (the reader derives one from the content); the forms marked +id carry one.\n"
    "  --form NAME times only the forms of that exact name (\"json recording\", say).\n";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Uses fputs, so percent signs in the text are not taken as a format.
void line(const std::string& text) { std::fputs((text + "\n").c_str(), stdout); }

// Builds a deterministic log: the same sample count gives the same content, so texts and sizes
// repeat between runs. It needs at least two samples, because the DROP index is computed as
// samples - 2 in an unsigned type; the smallest log main asks for has four.
RoastLog generated_log(std::size_t samples) {
    RoastLog log;
    log.title = QStringLiteral("벤치마크 로스팅");
    log.roaster_name = QStringLiteral("시뮬레이터");
    for (std::size_t i = 0; i < samples; ++i) {
        // The small offset gives the times decimals to print and parse while they still increase:
        // sample 6 is at 6.006, sample 7 at 7.0 and sample 8 at 8.001.
        const double t = double(i) + 0.001 * double(i % 7);
        const double x = double(i) / double(samples);
        log.timex.push_back(t);
        // One BT reading in 97 is not a number, the first at index 5, so logs longer than five
        // samples also carry missing values through writing and reading.
        log.bt.push_back(i % 97 == 5 ? std::nan("") : 80.0 + 130.0 * x + std::sin(t / 9.0));
        log.et.push_back(200.0 + 30.0 * x + std::cos(t / 13.0));
    }
    // Every curve made here has one value per sample, which keeps it the same length as the time
    // list.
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
    // Steps fall on 10, 40, 70, 100 and so on, alternating between heat (10, 70) and air (40,
    // 100). The value is the index modulo 100, so the step at 100 has value 0.
    for (std::size_t i = 10; i < samples; i += 30)
        log.controls.push_back({std::int64_t(i), i % 60 == 10 ? Control::HEAT : Control::AIR, double(i % 100), false, "auto_step"});
    // Positions are sample indexes that scale with the length: 1200 samples put TP at 60, DRY_END
    // at 400, FC_START at 900 and DROP at 1198.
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
    // main later overwrites this key with 32 hexadecimal digits for the +id forms; the rest of the
    // mapping stays equal, so the two groups differ only in the id.
    m["roastUUID"] = "";
    return m;
}

// An Artisan recording as Artisan writes one: its many keys of settings and metadata, BT, ET and
// two extra devices of two channels sampled every 3 s, events and special events.
Json artisan_recording(std::size_t samples) {
    // Parses short JSON texts, so fixed lists and objects can be written the way they stand in a
    // file.
    const auto p = [](const char* text) { return Json::parse(text); };
    Json m = Json::object();
    m["recording_version"] = "2.8.4";
    m["version"] = "2.8.4";
    m["revision"] = "";
    m["build"] = "";
    m["artisan_os"] = "Windows";
    m["artisan_os_version"] = "10";
    m["artisan_os_arch"] = "AMD64";
    m["mode"] = "C";
    m["viewerMode"] = false;
    // Turns a share of the recording into a sample index, cut to a whole number, so events keep
    // their relative place at any length: with 200 samples 0.4 gives 80 and 0.75 gives 150.
    const auto at = [&](double share) { return std::int64_t(double(samples) * share); };
    m["timeindex"] = Json::array({at(0.02), at(0.4), at(0.75), at(0.82), 0, 0, at(0.95), 0});
    m["flavors"] = p("[5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0]");
    m["flavors_total_correction"] = 0.0;
    m["flavorlabels"] = p(R"(["Acidity", "Aftertaste", "Clean Cup", "Head", "Fragrance", "Sweetness", "Aroma", "Balance", "Body"])");
    m["flavorstartangle"] = 90;
    m["flavoraspect"] = 1.0;
    m["title"] = "Guji natural 12";
    m["locale"] = "en";
    m["beans"] = "Ethiopia Guji";
    m["weight"] = p(R"([1200.0, 1020.0, "g"])");
    m["volume"] = p(R"([0, 0, "l"])");
    m["density"] = p(R"([0, "g", 0, "l"])");
    m["density_roasted"] = p(R"([0, "g", 0, "l"])");
    m["roastertype"] = "Line 2";
    m["roastersize"] = 1.2;
    m["roasterheating"] = 3;
    m["machinesetup"] = "";
    m["operator"] = "";
    m["organization"] = "";
    m["drumspeed"] = "";
    m["heavyFC"] = false;
    m["lowFC"] = false;
    m["lightCut"] = false;
    m["darkCut"] = false;
    m["drops"] = false;
    m["oily"] = false;
    m["uneven"] = false;
    m["tipping"] = false;
    m["scorching"] = false;
    m["divots"] = false;
    m["whole_color"] = 0;
    m["ground_color"] = 0;
    m["color_system"] = "";
    m["volumeCalcWeightIn"] = "";
    m["volumeCalcWeightOut"] = "";
    m["roastdate"] = "Tue Sep 15 2020";
    m["roastisodate"] = "2020-09-15";
    m["roasttime"] = "12:00:00";
    m["roastepoch"] = 1600164000;
    m["roasttzoffset"] = -7200;
    m["roastbatchnr"] = 12;
    m["roastbatchprefix"] = "";
    m["roastbatchpos"] = 1;
    m["roastUUID"] = "";
    m["beansize"] = "0";
    m["beansize_min"] = "0";
    m["beansize_max"] = "0";
    m["specialevents"] = Json::array();
    m["specialeventstype"] = Json::array();
    m["specialeventsvalue"] = Json::array();
    m["specialeventsStrings"] = Json::array();
    // The step is a twelfth of the samples, so the number of special events stays about the same
    // while the curves grow: 200 samples give a step of 16 and 12 events, at 10 to 186. Below 12
    // samples the division gives 0, and the minimum of 1 keeps the loop advancing.
    for (std::size_t i = std::size_t(at(0.05)); i < std::size_t(at(0.95)); i += std::max<std::size_t>(1, samples / 12)) {
        m["specialevents"].push_back(i);
        m["specialeventstype"].push_back(3);
        // The stored value is one more than the tens in its label: index 10 gives 6 here and "50%"
        // in the text below. The four event lists must grow together, as one event is spread over
        // the same position in each.
        m["specialeventsvalue"].push_back(double(i % 7 + 3));
        m["specialeventsStrings"].push_back(std::to_string((i % 7 + 2) * 10) + "%");
    }
    m["etypes"] = p(R"(["Air", "Drum", "Damper", "Burner", "--"])");
    m["default_etypes"] = p("[true, true, true, true, true]");
    m["default_etypes_set"] = p("[0, 0, 0, 0, 0]");
    m["roastingnotes"] = "";
    m["cuppingnotes"] = "";
    m["timex"] = Json::array();
    m["temp1"] = Json::array();
    m["temp2"] = Json::array();
    Json x1 = Json::array(), x2 = Json::array(), x3 = Json::array(), x4 = Json::array();
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = 3.0 * double(i) + 0.01 * double(i % 3);
        const double x = double(i) / double(samples);
        // Rounding to two decimals, and to one for the temperatures, keeps the numbers as short as
        // recorded ones. Unrounded sums would print many more digits and raise the bytes per
        // sample, so a file of a given size would hold fewer samples.
        m["timex"].push_back(std::round(t * 100.0) / 100.0);
        m["temp1"].push_back(std::round((230.0 + 12.0 * std::sin(t / 300.0)) * 10.0) / 10.0);
        m["temp2"].push_back(std::round((x < 0.1 ? 200.0 - 1000.0 * x : 100.0 + 120.0 * std::pow(x, 0.8)) * 10.0) / 10.0);
        x1.push_back(std::round((180.0 + 10.0 * std::sin(t / 90.0)) * 10.0) / 10.0);
        x2.push_back(std::round((40.0 + 25.0 * std::sin(t / 120.0)) * 10.0) / 10.0);
        x3.push_back(std::round(55.0 + 5.0 * std::cos(t / 60.0)));
        x4.push_back(std::round(60.0 + 5.0 * std::sin(t / 45.0)));
    }
    m["extradevices"] = p("[25, 26]");
    m["extraname1"] = p(R"(["Exhaust", "Burner"])");
    m["extraname2"] = p(R"(["Inlet", "Fan"])");
    // Holds one time list per extra device, both copies of the main one, so it has to be set after
    // the loop has filled timex.
    m["extratimex"] = Json::array({m["timex"], m["timex"]});
    // Grouped by channel, not by device: this list has the first channel of both devices and the
    // next has the second, so x1 pairs with x2 and x3 with x4.
    m["extratemp1"] = Json::array({x1, x3});
    m["extratemp2"] = Json::array({x2, x4});
    m["extramathexpression1"] = p(R"(["", ""])");
    m["extramathexpression2"] = p(R"(["", ""])");
    m["extradevicecolor1"] = p(R"(["black", "orange"])");
    m["extradevicecolor2"] = p(R"(["black", "blue"])");
    m["extraLCDvisibility1"] = p("[true, true]");
    m["extraLCDvisibility2"] = p("[true, true]");
    m["extraCurveVisibility1"] = p("[true, false]");
    m["extraCurveVisibility2"] = p("[true, false]");
    m["extraDelta1"] = p("[false, false]");
    m["extraDelta2"] = p("[false, false]");
    m["extraFill1"] = p("[0, 0]");
    m["extraFill2"] = p("[0, 0]");
    m["extramarkersizes1"] = p("[6.0, 6.0]");
    m["extramarkersizes2"] = p("[6.0, 6.0]");
    m["extramarkers1"] = p(R"(["None", "None"])");
    m["extramarkers2"] = p(R"(["None", "None"])");
    m["extralinewidths1"] = p("[1.0, 1.0]");
    m["extralinewidths2"] = p("[1.0, 1.0]");
    m["extralinestyles1"] = p(R"(["-", "-"])");
    m["extralinestyles2"] = p(R"(["-", "-"])");
    m["extradrawstyles1"] = p(R"(["default", "default"])");
    m["extradrawstyles2"] = p(R"(["default", "default"])");
    m["externalprogram"] = "test.py";
    m["externaloutprogram"] = "out.py";
    m["alarmsetlabel"] = "";
    m["phases"] = p("[150, 150, 200, 230]");
    m["zmax"] = 100;
    m["zmin"] = 0;
    m["ymax"] = 275;
    m["ymin"] = 0;
    m["xmin"] = -30.0;
    m["xmax"] = 900.0;
    m["ambientTemp"] = 21.0;
    m["ambient_humidity"] = 40.0;
    m["ambient_pressure"] = 0.0;
    m["moisture_greens"] = 0.0;
    m["moisture_roasted"] = 0.0;
    m["greens_temp"] = 0.0;
    m["samplinginterval"] = 3.0;
    m["oversampling"] = false;
    m["svLabel"] = "SV";
    m["devices"] = p(R"(["Phidget 1048", "+Phidget 1048_34"])");
    // These figures are constants and do not follow the sample count or the generated curves.
    m["computed"] = p(R"({"CHARGE_ET": 230.0, "CHARGE_BT": 200.0, "TP_idx": 6, "TP_time": 18.0, "TP_ET": 231.5, "TP_BT": 99.8, "MET": 242.1, "DRY_time": 300.0, "DRY_ET": 238.2, "DRY_BT": 150.0, "FCs_time": 540.0, "FCs_ET": 240.0, "FCs_BT": 196.0, "DROP_time": 690.0, "DROP_ET": 236.4, "DROP_BT": 212.3, "totaltime": 690.0, "dryphasetime": 300.0, "midphasetime": 240.0, "finishphasetime": 150.0, "dry_phase_ror": 10.1, "mid_phase_ror": 11.5, "finish_phase_ror": 6.5, "total_ror": 16.3, "fcs_ror": 8.9, "weight_loss": 15.0, "AUC": 312, "AUCbegin": "TP", "AUCbase": 0.0})");
    m["anno_positions"] = p("[[-1, 200.0, -0.0, 185.0, 0.0, 210.0], [0, 100.0, 18.0, 110.0, 18.0, 90.0]]");
    m["flag_positions"] = Json::array();
    m["legendloc_pos"] = p("[0.01, 0.7]");
    return m;
}

// Times are in milliseconds, and spread is the slowest run minus the best. Our runs and Python's
// are both stored in this form, so they print and compare alike.
struct Figure {
    double best = 0.0;
    double spread = 0.0;
    int runs = 0;
};

// At least `runs` runs, and more until they took `min_seconds` in all.
Figure time_runs(int runs, const std::function<void()>& body, double min_seconds = 0.0) {
    std::vector<double> ms;
    double total_ms = 0.0;
    // Both conditions have to be met before it stops. With 7 runs and 0.25 s, a body of 100 ms
    // runs 7 times, while one of 1 ms runs about 250 times. With the default of 0 s it runs
    // exactly the given number, which must be at least 1 for the minimum below to exist.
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
constexpr int REAL_SIZE_KB = 13;

// One text in one form and size. The text is what our reader gets and path names a file with the
// same bytes for Python; kb is the size asked for, while bytes is the size that came out. The
// python figure stays zero until time_python has succeeded.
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
    // With -c the script's own arguments start at sys.argv[1]: runs, seconds, then alternating
    // form and path from index 3. Its loop repeats the stopping rule of time_runs, and a change to
    // one has to be made in the other for the ratio to stay fair. The file is read before timing
    // starts, so only the parse is counted.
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
    // The limit of 30 minutes covers all cases together. A process that cannot start also ends up
    // here, and main then prints our figures without ratios.
    if (!py.waitForFinished(30 * 60 * 1000) || py.exitCode() != 0) return false;
    const QStringList lines = QString::fromUtf8(py.readAllStandardOutput()).trimmed().split('\n');
    // Results carry no name and are matched by order alone, so a differing line count discards
    // them all.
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
    std::vector<std::size_t> sizes_kb{2, 13, 20, 200, 2000, 20000};
    std::string only_form;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
            // An accepted option continues with the next argument; a value that fails its check
            // falls through to the error below the chain. Text without a leading number reads as 0
            // and is refused that way.
            if (runs > 0) continue;
        } else if (arg == "--min-seconds" && i + 1 < argc) {
            char* end = nullptr;
            min_seconds = std::strtod(argv[++i], &end);
            // The end pointer refuses trailing characters, and the comparisons are false for a
            // value that is not a number, so "nan" is refused too.
            if (end && *end == '\0' && min_seconds >= 0.0 && min_seconds <= 600.0) continue;
        } else if (arg == "--form" && i + 1 < argc) {
            only_form = argv[++i];
            if (!only_form.empty()) continue;
        } else if (arg == "--sizes" && i + 1 < argc) {
            sizes_kb.clear();
            for (const QString& part : QString::fromUtf8(argv[++i]).split(',')) {
                bool ok = false;
                const auto kb = part.toULongLong(&ok);
                // One bad entry empties the list, which makes the whole option invalid: "20,,200"
                // is refused, not read as two sizes.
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
    // The directory and the files in it are removed when main returns.
    QTemporaryDir dir;

    // Bytes per sample of the generated file, to size each file.
    // Bytes of the keys every file has and per sample, to size each file: a small file is mostly keys.
    const double fixed_bytes = double(dumps(artisan_mapping(4)).size());
    // The two mappings differ by exactly 1000 samples, so the keys cancel out and the growth per
    // sample is left.
    const double per_sample = (double(dumps(artisan_mapping(1004)).size()) - fixed_bytes) / 1000.0;
    const auto samples_for = [&](std::size_t kb) {
        // KB means 1000 bytes. The four samples already contained in fixed_bytes are added back:
        // if the keys took 3000 bytes and a sample 100, 13 KB would give 10000 / 100 + 4 = 104. A
        // size smaller than the keys still gives 4. The measure is the literal form, so the JSON
        // forms of the same mapping come out at other sizes.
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
        // Captures m by reference and spells it as it is at the time of the call. The first call
        // must come before the id is set and the second after it, or both groups would have the
        // same content.
        const auto spellings = [&](const std::string& suffix) {
            return std::vector<std::pair<std::string, std::string>>{
                {"literal" + suffix, dumps(m)}, {"json" + suffix, json_dumps(m, json_layout)},
                {"json-compact" + suffix, json_dumps(m, compact)}, {"json-indented" + suffix, json_dumps(m, indented)}};
        };
        std::vector<std::pair<std::string, std::string>> forms = spellings("");
        // A recording as Artisan writes it, of the same size in its JSON form: mostly keys at 13 KB.
        {
            const double one = double(json_dumps(artisan_recording(100), json_layout).size());
            const double two = double(json_dumps(artisan_recording(200), json_layout).size());
            // Two lengths give a straight line: if 100 rows took 12000 bytes and 200 took 20000,
            // the keys would be 4000 and a row 80. A 13 KB file would then get 112 rows, and sizes
            // below the keys get 4.
            const double fixed = 2.0 * one - two, each = (two - one) / 100.0;
            const auto rows = std::size_t(std::max(4.0, (double(kb) * 1000.0 - fixed) / each));
            Json rec = artisan_recording(rows);
            forms.push_back({"json recording", json_dumps(rec, json_layout)});
            forms.push_back({"json-indented recording", json_dumps(rec, indented)});
            forms.push_back({"literal recording", dumps(rec)});
            // The three recordings above are already text, so only the two spelled after this
            // carry the id.
            rec["roastUUID"] = "0123456789abcdef0123456789abcdef";
            forms.push_back({"json recording+id", json_dumps(rec, json_layout)});
            forms.push_back({"json-indented recording+id", json_dumps(rec, indented)});
        }
        m["roastUUID"] = "0123456789abcdef0123456789abcdef";
        for (auto& form : spellings("+id")) forms.push_back(std::move(form));
        for (const auto& spelled : forms) {
            // Named, not bound: the lambdas below take the text.
            const std::string& form = spelled.first;
            const std::string& text = spelled.second;
            // The name must match in full. All spellings are built in any case; the filter only
            // decides which are timed.
            if (!only_form.empty() && form != only_form) continue;
            Case c;
            c.form = form;
            c.bytes = text.size();
            c.kb = kb;
            c.path = (dir.path() + QStringLiteral("/%1-%2.alog").arg(kb).arg(QString::fromStdString(form).replace(' ', '_'))).toStdString();
            FILE* f = std::fopen(c.path.c_str(), "wb");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            c.text = text;
            // One reader serves all runs of a case, so whatever its first read costs extra shows
            // in the spread and not in the best time.
            LogReader reader;
            c.ours = time_runs(runs, [&] { checksum += reader.read_text(c.text).sample_count(); }, min_seconds);
            // Where the time goes: the parse (traced as read_log traces it) and the conversion.
            CanonicalText canonical;
            // Given no minimum time, so the parse and the conversion run exactly the requested
            // number of times, unlike the full read above.
            const Figure parse = time_runs(runs, [&] { checksum += loads(text, canonical).size(); });
            // Parsed once more outside the clock, so the mapping and the canonical text handed to
            // from_alog come from the same call.
            const Json parsed = loads(text, canonical);
            const Figure convert = time_runs(runs, [&] { checksum += from_alog(parsed, canonical).sample_count(); });
            parts.push_back("  " + std::to_string(kb) + " KB " + form + ": loads " + figure_text(parse) + ", from_alog "
                            + figure_text(convert));
            // The case can be moved only here, after the last timed body that refers to it has
            // run.
            cases.push_back(std::move(c));
        }
    }
    // Started after all our readings of the texts, so the two readers do not compete for the
    // machine.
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
            // Decided by the requested size, not by the bytes printed in the row, so all forms of
            // one size are treated alike.
            if (c.kb < REAL_SIZE_KB) {
                line(row + " (below real size: no target)");
                continue;
            }
            // Tests for the same "json" prefix as the Python script, so the target fits the parser
            // that was used: "json recording+id" needs 2x and "literal+id" 30x.
            const double target = c.form.rfind("json", 0) == 0 ? 2.0 : 30.0;
            const bool met = ratio >= target;
            missed += met ? 0 : 1;
            row += " (target " + py_fixed(target, 0) + "x: " + (met ? "met" : "MISSED") + ")";
        }
        line(row);
    }
    // Rows below the real size are not counted as missed. Without Python the count stays 0 as
    // well, so the summary is printed only when there were ratios to judge.
    if (python) line("targets: " + std::string(missed == 0 ? "met in every row" : std::to_string(missed) + " rows missed"));
    else line("(python timings unavailable)");
    line("parts of the read:");
    for (const std::string& p : parts) line(p);

    // The id derived from the content, on the largest file: the read with and without a usable id.
    {
        // Takes the last size in the list, 20000 KB by default, and runs whatever --form selects.
        const auto samples = samples_for(sizes_kb.back());
        Json m = artisan_mapping(samples);
        const Figure derived = time_runs(runs, [&] { checksum += from_alog(m).sample_count(); });
        // As the archive and the cloud service call it: with the text the mapping was parsed from.
        const std::string text = dumps(m);
        CanonicalText canonical;
        const Json parsed = loads(text, canonical);
        const Figure with_text = time_runs(runs, [&] { checksum += from_alog(parsed, canonical).sample_count(); });
        // Set only after the two derived figures and the text are done, so the last figure reads
        // the same mapping with a stored id.
        m["roastUUID"] = "0123456789abcdef0123456789abcdef";
        const Figure stored = time_runs(runs, [&] { checksum += from_alog(m).sample_count(); });
        line("from_alog of the largest mapping: derived id " + figure_text(derived) + ", derived id with its parsed text "
             + figure_text(with_text) + ", stored id " + figure_text(stored));
    }

    const RoastLog batch = generated_log(1200);
    const Figure build = time_runs(runs, [&] { checksum += dumps(to_alog(batch)).size(); });
    const std::string target = (dir.path() + QStringLiteral("/batch.ktlog")).toStdString();
    // Capped at 5 runs, as each one writes the file out with a sync. All runs write to the same
    // path.
    const Figure write = time_runs(std::min(runs, 5), [&] { write_log(target, batch); });
    line("1200-sample log: to_alog + dumps " + figure_text(build) + "; write_log with sync " + figure_text(write));
    // The sum grows with the number of runs, which depends on speed when a minimum time is set, so
    // it is not a value to compare between two invocations.
    line("(checksum " + std::to_string(checksum) + ")");
    return 0;
}
