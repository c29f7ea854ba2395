// Registration wizard search timing: a generated catalog of N models over a few brands, one typed
// character that matches every model (so every group expands and builds its rows), measured from
// the keystroke until the list has been painted. Prints the wall time per run and the median.
// With --shots DIR it instead saves screenshots of every wizard page (the test page after a success
// with a warning and after a failure), the site settings dialog and the device settings page with its
// connection guide, in the three palettes.
// Usage: bench_wizard_search [--entries N] [--runs R] [--shots DIR]

#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "catalog/catalog.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "ui/setup/roaster_wizard.h"
#include "ui/setup/connection_fields.h"
#include "ui/setup/connection_guide.h"
#include "ui/setup/device_settings.h"
#include "ui/setup/read_probe.h"
#include "ui/setup/site_settings_dialog.h"
#include "ui/kit/theme.h"
#include "support/fixtures/catalog_fixtures.h"
#include "support/fixtures/wizard_fixtures.h"
#include "tool_cli.h"
#include "core/settings.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QScrollArea>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace kt;

namespace {

using kt::tool::print_line;
using kt::tool::usage_error;

// Model i of the generated catalog. The remainder of i by 12 picks the brand, so the default 300
// entries give 12 brands of 25 models each, and entry 25 lands in "Brand 1". Every model name
// starts with "Model", which the benchmark relies on when it types "m".
Json entry(int i)
{
    return test::entry_json(Json{{"catalog_id", "bench-" + std::to_string(i)}, {"brand", "Brand " + std::to_string(i % 12)},
                                 {"brand_ko", nullptr}, {"model", "Model " + std::to_string(i)},
                                 {"aliases", Json::array()}, {"notes", "벤치마크 모델"}});
}

// Takes entry(0) and replaces its id, brand, model and notes, so the id must differ for each call
// to keep the models apart in the list. With aux set it also gains an AUX_TEMP measurement; of the
// two Kalvo models only kalvo-a has it, and that is the one tested for the warning screenshot.
Json shot_entry(const std::string& id, const std::string& brand, const std::string& model, bool aux)
{
    Json e = entry(0);
    e["catalog_id"] = id;
    e["brand"] = brand;
    e["model"] = model;
    e["notes"] = "화면 확인용 모델";
    if (aux) e["measurements"]["AUX_TEMP"] = Json{{"available", true}, {"label", "배기 온도"},
                                                  {"channel", {{"address", Json::object()}, {"scale", 1.0}, {"offset", 0.0}, {"unit", "C"}}}};
    return e;
}

// The id given here is the one shots() looks up in the list, so the two must stay the same.
Json shot_modbus()
{
    Json e = test::modbus_entry("shot-modbus");
    e["connection_defaults"]["timeout"] = 0.5;
    e["connection_notes"] = json_parse(R"([{"text": "컨트롤러 통신 메뉴에서 Modbus TCP를 켜고 unit id를 확인하세요.", "source_ids": ["AC-mb", "AT"]}])");
    return e;
}

// Pending show, layout and paint events are handled first, otherwise the picture could show the
// widget before its last change. The folder has to exist already, since saving a pixmap does not
// create it; shots() makes it at its start.
void grab(QWidget& w, const QString& dir, const QString& name)
{
    QApplication::processEvents();
    w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Clicks the test button and waits in a local event loop, so the probe's signals are still
// delivered. The wait ends when the runner finishes or after 20 seconds, whichever comes first,
// and the caller then grabs the page as it stands. The loop is the timer's receiver, so a timer
// still pending on return cannot fire into a destroyed loop.
void run_test(RoasterWizard& w)
{
    QEventLoop loop;
    QObject::connect(w.runner, &ProbeRunner::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    w.test_button->click();
    loop.exec();
}

// Swaps the benchmark's catalog for one of three models, then takes each palette through the same
// path: the Modbus model up to its failed test, back to the list, kalvo-a up to the name page, and
// last the device settings screen over the profile saved on the way.
int shots(QApplication& app, const QString& out_dir, const std::filesystem::path& root)
{
    QDir().mkpath(out_dir);
    const auto cat = root / "shots";
    std::filesystem::create_directories(cat / "entries");
    write_file_atomic(cat / "entries" / "a.json", json_pretty(shot_entry("kalvo-a", "Kalvo", "Studio 1", true)));
    write_file_atomic(cat / "entries" / "b.json", json_pretty(shot_entry("kalvo-b", "Kalvo", "Studio 2", false)));
    write_file_atomic(cat / "entries" / "c.json", json_pretty(shot_modbus()));
    // Built by reading the folder back, so it has to follow the three entry files.
    write_file_atomic(cat / "index.json", catalog_index_text(index_for(read_catalog_folder(cat / "entries"))));
    // Must come before the first wizard is made; main() has already pointed the catalog at the
    // generated models.
    set_catalog_dir(cat);
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    // Read while the server still listens, as serverPort() gives 0 after close().
    const int refused_port = closed.serverPort();
    closed.close();
    for (const char* palette : {"dark", "light", "high_contrast"}) {
        theme::apply(palette, &app);
        const QString t = QString::fromLatin1(palette);
        // A store folder for each palette keeps the profile saved in one round out of the next
        // round's screens.
        ProfileStore store(root / ("store-" + std::string(palette)));
        RoasterWizard w(store);
        w.show();
        w.catalog_list->setCurrentItem(test::model_item(w, "kalvo-a"));
        grab(w, out_dir, "wizard-1-catalog-" + t);
        w.catalog_list->setCurrentItem(test::model_item(w, "shot-modbus"));
        w.next();
        w.guide->toggle->setChecked(true);
        grab(w, out_dir, "wizard-2-connection-" + t);
        // The cast gives null when the editor is of another widget type, and the field then keeps
        // its value.
        if (auto* host = qobject_cast<QLineEdit*>(w.fields->fields.at("host"))) host->setText(QStringLiteral("127.0.0.1"));
        if (auto* port = qobject_cast<QSpinBox*>(w.fields->fields.at("port"))) port->setValue(refused_port);
        w.next();
        run_test(w);
        grab(w, out_dir, "wizard-3-test-failed-" + t);
        // Has to happen here, while the wizard still holds the Modbus model; further down it moves
        // on to kalvo-a.
        store.save(w.profile()); // shown on the device settings page below
        // The site settings dialog the "scale" button opens.
        {
            SiteSettingsDialog dialog(w.profile(), w.entry(), &w, QStringLiteral("scale"));
            dialog.show();
            grab(dialog, out_dir, "site-settings-dialog-" + t);
        }
        // Two steps back lead from the test page over the connection page to the model list, and
        // the two next() calls below retrace them with the other model.
        w.back();
        w.back();
        w.catalog_list->setCurrentItem(test::model_item(w, "kalvo-a"));
        w.next();
        w.next();
        run_test(w);
        grab(w, out_dir, "wizard-3-test-warning-" + t);
        w.next();
        grab(w, out_dir, "wizard-4-name-" + t);
        w.reject();

        // Declared before the screen, which gets a pointer to it, so that it is destroyed after
        // the screen.
        Settings settings(root / ("settings-" + std::string(palette) + ".json"));
        DeviceSettingsScreen::Options o;
        o.settings = &settings;
        DeviceSettingsScreen screen(store, nullptr, o);
        screen.resize(1400, 1000);
        screen.show();
        screen.connection_guide->toggle->setChecked(true);
        screen.scroll->ensureWidgetVisible(screen.troubleshooting);
        grab(screen, out_dir, "device-settings-guide-" + t);
    }
    print_line("screenshots in " + out_dir.toStdString());
    return 0;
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
    parser.addOption({"shots", "Save screenshots of the wizard pages into this folder instead.", "dir"});
    parser.process(app);
    bool ok = false;
    // Text such as "3x" clears ok, while "0" parses but fails the range test.
    const int entries = parser.value("entries").toInt(&ok);
    if (!ok || entries < 1) usage_error("--entries must be a positive whole number");
    const int runs = parser.value("runs").toInt(&ok);
    if (!ok || runs < 1) usage_error("--runs must be a positive whole number");

    QTemporaryDir dir;
    if (!dir.isValid()) usage_error("no temporary folder");
    // Set before the hooks, stores and widgets below, so that a lookup of the data folder through
    // this variable finds the temporary one.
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
    if (parser.isSet("shots")) return shots(app, parser.value("shots"), to_path(dir.path()));

    ProfileStore store(to_path(dir.path()) / "roasters");
    RoasterWizard wizard(store);
    wizard.show();
    // The first show and paint are finished here, outside the measured runs.
    QApplication::processEvents();

    std::vector<double> ms, searched_ms;
    for (int r = 0; r < runs; ++r) {
        // Each run needs an empty field first: setting the same text again emits no change signal,
        // so a second run without this would time no search at all.
        wizard.search->clear();
        QApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        wizard.search->setText(QStringLiteral("m")); // "Model": every entry matches, every group opens
        // Covers only what setText() does before it returns; the full time below includes this
        // part as well.
        const double searched = double(timer.nsecsElapsed()) / 1e6;
        // repaint() paints at once instead of queueing an update, and processEvents() then handles
        // what the rebuild left pending, all before the clock is read.
        wizard.catalog_list->viewport()->repaint();
        QApplication::processEvents();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        searched_ms.push_back(searched);
        // With 300 entries there must be 300 rows, otherwise the time would belong to a smaller
        // list.
        if (wizard.model_items.size() != size_t(entries)) usage_error("the search did not list every model");
    }
    for (size_t i = 0; i < ms.size(); ++i)
        print_line("run " + std::to_string(i + 1) + ": " + py_fixed(ms[i], 2) + " ms (list rebuilt after "
            + py_fixed(searched_ms[i], 2) + " ms)");
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // Index size / 2 is the eighth of 15 sorted times; for an even count such as 4 it is the
    // third, the upper of the middle two.
    print_line("entries: " + std::to_string(entries) + ", median: " + py_fixed(sorted[sorted.size() / 2], 2)
        + " ms, max: " + py_fixed(sorted.back(), 2) + " ms");
    return 0;
}
