// Registration wizard search timing: a generated catalog of N models over a few brands, one typed
// character that matches every model (so every group expands and builds its rows), measured from
// the keystroke until the list has been painted. Prints the wall time per run and the median.
// Usage: bench_wizard_search [--entries N] [--runs R]

#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "roasters/catalog.h"
#include "roasters/profile_store.h"
#include "roasters/startup_hooks.h"
#include "ui/roaster_wizard.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace kt;

namespace {

void out(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputs("\n", stdout);
}

[[noreturn]] void usage_error(const std::string& text)
{
    std::fputs(("bench_wizard_search: " + text + "\n").c_str(), stderr);
    std::exit(2);
}

Json entry(int i)
{
    const std::string id = "bench-" + std::to_string(i);
    const std::string brand = "Brand " + std::to_string(i % 12);
    return json_parse(R"({
  "schema_version": 1, "catalog_id": ")" + id + R"(", "revision": 1,
  "brand": ")" + brand + R"(", "model": "Model )" + std::to_string(i) + R"(", "variant": null, "aliases": [],
  "kind": "simulator", "support": {"status": "supported"}, "verified": true, "hardware_verified": true,
  "traits": {"capacity": {"nominal_g": {"value": 1000.0, "source": "app_default"}}},
  "roasting_method": "hot_air",
  "controls": {
    "heat": {"capability": "app_write", "command": {}, "raw_min": 0.0, "raw_max": 100.0, "offset": 0.0,
             "integer": true, "unit": "%", "step_pct": 5.0},
    "air": {"capability": "device_manual"}, "drum": {"capability": "unavailable"}},
  "measurements": {
    "BT": {"available": true, "channel": {"address": {}, "scale": 1.0, "offset": 0.0, "unit": "C"}},
    "ET": {"available": true, "channel": {"address": {}, "scale": 1.0, "offset": 0.0, "unit": "C"}},
    "DRUM_TEMP": {"available": false}, "AUX_TEMP": {"available": false}},
  "sources": [{"kind": "kalvo"}],
  "transport": {"driver": "simulator"},
  "connection_defaults": {"seed": 1},
  "connection_fields": [],
  "capacity": {"nominal_g": 1000, "max_load_g": 1200},
  "notes": "벤치마크 모델"
})");
}

} // namespace

int main(int argc, char** argv)
{
    // A benchmark needs no display: offscreen unless the caller chose a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Time from one typed search character to the painted catalog list."));
    parser.addHelpOption();
    parser.addOption({"entries", "Generated catalog models.", "n", "300"});
    parser.addOption({"runs", "Measured keystrokes.", "n", "15"});
    parser.process(app);
    bool ok = false;
    const int entries = parser.value("entries").toInt(&ok);
    if (!ok || entries < 1) usage_error("--entries must be a positive whole number");
    const int runs = parser.value("runs").toInt(&ok);
    if (!ok || runs < 1) usage_error("--runs must be a positive whole number");

    QTemporaryDir dir;
    if (!dir.isValid()) usage_error("no temporary folder");
    qputenv("KALVO_TVL_HOME", dir.filePath(QStringLiteral("home")).toUtf8());
    install_startup_hooks();
    const auto root = to_path(dir.path()) / "catalog";
    std::filesystem::create_directories(root / "entries");
    for (int i = 0; i < entries; ++i)
        write_file_atomic(root / "entries" / ("e" + std::to_string(i) + ".json"), json_pretty(entry(i)));
    write_file_atomic(root / "index.json", catalog_index_text(index_for(read_catalog_folder(root / "entries"))));
    set_catalog_dir(root);
    theme::Fonts::init();
    theme::apply("dark", &app);

    ProfileStore store(to_path(dir.path()) / "roasters");
    RoasterWizard wizard(store);
    wizard.show();
    QApplication::processEvents();

    std::vector<double> ms, searched_ms;
    for (int r = 0; r < runs; ++r) {
        wizard.search->clear();
        QApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        wizard.search->setText(QStringLiteral("m")); // "Model": every entry matches, every group opens
        const double searched = double(timer.nsecsElapsed()) / 1e6;
        wizard.catalog_list->viewport()->repaint();
        QApplication::processEvents();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        searched_ms.push_back(searched);
        if (wizard.model_items.size() != size_t(entries)) usage_error("the search did not list every model");
    }
    for (size_t i = 0; i < ms.size(); ++i)
        out("run " + std::to_string(i + 1) + ": " + py_fixed(ms[i], 2) + " ms (list rebuilt after "
            + py_fixed(searched_ms[i], 2) + " ms)");
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    out("entries: " + std::to_string(entries) + ", median: " + py_fixed(sorted[sorted.size() / 2], 2)
        + " ms, max: " + py_fixed(sorted.back(), 2) + " ms");
    return 0;
}
