// Dashboard choice lists at scale: 200 presets, a 200-file reference library and 5,000 logs in the roasts
// folder. Prints the time to rebuild the preset list and the reference list (first and repeated rebuilds).
// With --shots DIR it also saves screenshots of the coffee lists with the stock notice, the step-table
// editor with a warning, the preset manager and the reference drop-down, in the three palettes.
// Usage: bench_dashboard_choices [--presets N] [--library N] [--logs N] [--runs N] [--shots DIR]

#include "cloud/cloud_data.h"
#include "core/i18n.h"
#include "core/json_text.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/roast_library.h"
#include "engine/roast_presets.h"
#include "logfile/ktlog.h"
#include "roasters/profile_file.h"
#include "catalog/startup_hooks.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/plan_table_editor.h"
#include "support/plan_table_probe.h"
#include "ui/dashboard/preset_manager.h"
#include "ui/dashboard/coffee_picker.h"
#include "ui/dashboard/preset_panel.h"
#include "ui/dashboard/reference_picker.h"
#include "ui/kit/theme.h"
#include "support/fixtures/catalog_fixtures.h"
#include "support/fixtures/choice_fixtures.h"
#include "tool_cli.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPixmap>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace kt;

namespace {

using kt::tool::print_line;
using kt::tool::usage_error;

// A value that is not a whole number, such as "12x" or an empty text, leaves ok false, and one
// below least is refused too; both end in the same usage message naming the option.
int int_option(const QCommandLineParser& p, const char* name, int least)
{
    bool ok = false;
    const int v = p.value(QString::fromLatin1(name)).toInt(&ok);
    if (!ok || v < least) usage_error(std::string("--") + name + " must be an integer of at least " + std::to_string(least));
    return v;
}

RoastLog batch(const QString& title, int samples = 620) { return test::finished_log(title, 600.0, true, samples); }

QString ms_text(double ms) { return qs(py_fixed(ms, 2)) + QStringLiteral(" ms"); }

// All figures are in milliseconds. The median and the worst leave the first run out, unless it is
// the only one.
struct Timing {
    double first = 0.0;
    double median = 0.0;
    double worst = 0.0;
};

// Calls f runs times and times each call on its own. runs must be at least 1, since front() and
// the median index need an element. With 20 runs the first is set apart and 19 are sorted, so the
// median is rest[9], the tenth smallest; with an even number left, such as 4, it is the upper of
// the middle two.
template <class F>
Timing time_runs(int runs, F&& f)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        // Nanoseconds divided by 1e6 keep the fraction of a millisecond that
        // QElapsedTimer::elapsed() would drop.
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    Timing r;
    r.first = ms.front();
    // A single run stays in rest, so that all three figures are then equal and rest.back() has
    // something to return.
    std::vector<double> rest(ms.begin() + (ms.size() > 1 ? 1 : 0), ms.end());
    std::sort(rest.begin(), rest.end());
    r.median = rest[rest.size() / 2];
    r.worst = rest.back();
    return r;
}

void report(const char* what, const Timing& t)
{
    print_line(std::string(what) + ": first " + u8(ms_text(t.first)) + ", repeated median " + u8(ms_text(t.median)) + ", worst "
        + u8(ms_text(t.worst)));
}

// The two stock entries of C1 add up to 42.5 + 8 = 50.5, less than the amount of 60 in the
// schedule item that uses it. save_shots finds that item by its title "Big order" and puts the
// profile's name in place of @ME@ before parsing, so both texts must stay in step with that
// method.
const char* INVENTORY = R"({"serverTime": 1,
  "coffees": [
    {"hr_id": "C1", "label": "Ethiopia Guji", "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 42.5},
                                                      {"location_hr_id": "W2", "location_label": "Annex", "amount": 8}]},
    {"hr_id": "C2", "label": "Colombia Huila", "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 10}]}],
  "blends": [{"hr_id": "B1", "label": "House blend", "ingredients": [{"coffee": "C1", "ratio": 0.6}, {"coffee": "C2", "ratio": 0.4}]}],
  "schedule": [{"_id": "S1", "date": "2026-12-15", "title": "Big order", "count": 20, "amount": 60, "coffee": "C1", "machine": "@ME@"}]})";

// Saves the widget as, for example, dashboard-coffee-dark.png. The folder must exist already; main
// creates it. A file that cannot be written is reported through usage_error.
void grab(QWidget* w, const QString& dir, const QString& name, const char* palette)
{
    // Showing a widget or changing the palette leaves layout and paint events queued; several
    // rounds are run because handling one event can post further ones.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const QString file = dir + QLatin1Char('/') + name + QLatin1Char('-') + QString::fromLatin1(palette) + QStringLiteral(".png");
    if (!w->grab().save(file)) usage_error("cannot write " + u8(file));
    print_line("wrote " + u8(file));
}

// Fills the screen with the sample inventory once, then goes through the same four pictures for
// each palette. The palette is applied before the dialogs are built, and the screen must be shown
// first because the editor, the manager and the drop-down open over it.
void save_shots(ControlScreen& screen, QApplication& app, const QString& dir)
{
    std::string text = INVENTORY;
    const std::string me = screen.profile->name().toStdString();
    // The name is put into raw JSON text, so it must not hold a quote or a backslash. Each search
    // starts again from the beginning, so the name must not contain the marker either.
    for (std::size_t at; (at = text.find("@ME@")) != std::string::npos;) text.replace(at, 4, me);
    screen.set_inventory(parse_inventory(parse_json(text)));
    screen.resize(1400, 1000);
    screen.show();
    for (const char* palette : {"dark", "light", "high_contrast"}) {
        theme::apply(palette, &app);
        // The schedule item that needs more than the queue card holds: the stock notice says so.
        for (int i = 0; i < screen.coffee->schedule_combo->count(); ++i)
            if (screen.coffee->schedule_combo->itemText(i).contains(QStringLiteral("Big order"))) {
                screen.coffee->schedule_combo->setCurrentIndex(i);
                // setCurrentIndex does not emit activated, and it emits no change signal when the
                // index is already i, so the choice is also made by a direct call.
                screen.coffee->choose_schedule(i);
            }
        grab(&screen, dir, QStringLiteral("dashboard-coffee"), palette);

        // The editor with a BT row right after first crack: the skip warning.
        {
            const RoastPlan p = screen.plan();
            // The dialog is opened with show(), which returns at once, so the code can go on to
            // edit and picture it. The block destroys it before the next dialog is built.
            ScheduleEditDialog editor(&screen, *screen.profile, p, {}, nullptr, QSize(1400, 1000));
            editor.show();
            probe(editor).add_bt_step();
            const int last = int(editor.rows().size()) - 1;
            // The added row is the last one. If fc_bt reads 196, its slider is set to 198. Where
            // the row has no BT slider the picture is taken without this change.
            if (ValueSlider* s = editor.bt_slider(last)) s->setValue(probe(editor).scalar_spins()["fc_bt"]->value() + 2);
            grab(&editor, dir, QStringLiteral("step-editor"), palette);
        }
        {
            PresetManagerDialog manager(screen.preset_store, [&](const RoastPreset& pr) { return screen.presets->adjustment_count(pr); },
                                        {}, &screen);
            manager.show();
            // With --presets 0 the list can be empty, and then there is no row to select.
            if (manager.list->count() > 0) manager.list->setCurrentRow(0);
            grab(&manager, dir, QStringLiteral("preset-manager"), palette);
        }
        screen.references->ref_combo->showPopup();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        // The popup is a top-level window of its own and would be absent from a grab of the
        // screen, so the window around the combo box's view is grabbed instead.
        grab(screen.references->ref_combo->view()->window(), dir, QStringLiteral("reference-dropdown"), palette);
        screen.references->ref_combo->hidePopup();
    }
    theme::apply("dark", &app);
}

} // namespace

// Fills a temporary folder with presets, library files and logs, builds the dashboard over it and
// times the rebuilds. The files have to be in place before the screen is made, and the pictures
// come last because they change its inventory, selection and palette.
int main(int argc, char** argv)
{
    // Qt reads the platform when QApplication is constructed, so this must come first. A platform
    // set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Rebuild times of the dashboard's preset and reference lists."));
    parser.addHelpOption();
    parser.addOption({"presets", "Presets in the preset folder.", "n", "200"});
    parser.addOption({"library", "Files in the reference library.", "n", "200"});
    parser.addOption({"logs", "Roast logs in the roasts folder.", "n", "5000"});
    parser.addOption({"runs", "Rebuilds timed per list.", "n", "20"});
    parser.addOption({"shots", "Folder for screenshots (1400x1000, three palettes).", "dir"});
    parser.process(app);
    const int n_presets = int_option(parser, "presets", 0);
    const int n_library = int_option(parser, "library", 0);
    const int n_logs = int_option(parser, "logs", 0);
    // At least 2, so that there is a repeated run besides the first for the median and the worst.
    const int runs = int_option(parser, "runs", 2);
    const QString shots = parser.value("shots");
    if (!shots.isEmpty() && !QDir().mkpath(shots)) usage_error("cannot create " + u8(shots));

    install_startup_hooks();
    theme::Fonts::init();
    theme::apply("dark", &app);
    // The folder is deleted with this object. It is declared ahead of the stores and the screen,
    // so it is destroyed after them.
    QTemporaryDir tmp;
    if (!tmp.isValid()) usage_error("cannot make a temporary folder");
    const std::filesystem::path root = to_path(tmp.path());
    const auto roasts = root / "roasts";
    std::filesystem::create_directories(roasts);

    const RoasterProfile sim = test::sim_profile();
    auto store = std::make_shared<PresetStore>(root / "presets");
    // The remainders vary the presets in a repeatable way. For i = 8 the level is ALL_LEVELS[2],
    // the load 400 + 3 * 50 = 550 g, the dtr adjustment 18 + 2 = 20 and the coffee C1; an odd i
    // gets neither a coffee nor a dtr adjustment.
    for (int i = 0; i < n_presets; ++i) {
        PresetFields f;
        f.name = QStringLiteral("Preset %1").arg(i, 3, 10, QChar('0'));
        f.roaster_id = qs(sim.data().id);
        f.roaster_name = sim.name();
        f.level = ALL_LEVELS[std::size_t(i % 3)];
        f.load_g = 400.0 + (i % 5) * 50.0;
        if (i % 4 == 0) f.adjust.dtr = 18.0 + (i % 3);
        if (i % 2 == 0) {
            f.coffee_code = QStringLiteral("C%1").arg(i % 7);
            f.coffee_label = QStringLiteral("Coffee %1").arg(i % 7);
        }
        store->save(RoastPreset::create(f));
    }
    auto library = std::make_shared<ProfileLibrary>(root / "profiles");
    for (int i = 0; i < n_library; ++i) library->save(batch(QStringLiteral("Library %1").arg(i), 120), QStringLiteral("Library %1").arg(i));
    if (n_logs > 0) {
        const auto first = roasts / "2026-01-01_000000_0001.ktlog";
        write_log(first, batch(QStringLiteral("Log"), 120));
        // One log is encoded and the rest are copies of it under other names. For i = 13 the name
        // is 2026-02-14_000013_0013.ktlog. The day stays within 28, valid in each month, and i
        // itself keeps the names distinct, which copy_file needs because it throws when the target
        // exists.
        for (int i = 1; i < n_logs; ++i) {
            const auto name = QStringLiteral("2026-%1-%2_%3_%4.ktlog")
                                  .arg(1 + i % 12, 2, 10, QChar('0'))
                                  .arg(1 + i % 28, 2, 10, QChar('0'))
                                  .arg(i, 6, 10, QChar('0'))
                                  .arg(i, 4, 10, QChar('0'));
            std::filesystem::copy_file(first, roasts / name.toStdString());
        }
        // A folder written a moment ago may still change within its clock tick, so its listing is not kept; the
        // operator's folder was written long before: dated back as it would be.
        std::filesystem::last_write_time(roasts, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    }
    // The preset count is read back from the store, while the other two are the numbers asked for.
    print_line("presets " + std::to_string(store->list().size()) + ", library files " + std::to_string(n_library) + ", roast logs "
        + std::to_string(n_logs));

    ControlScreen screen({sim}, roasts, nullptr, library, store);
    // A fresh library object reads every file once; later rebuilds find them unchanged.
    screen.library = std::make_shared<ProfileLibrary>(root / "profiles");
    // One run, so its three figures are equal. It takes the first reading of the files out of the
    // reference list timing below, whose own first run then already finds them read.
    report("reference list, library read afresh", time_runs(1, [&] { screen.references->fill(); }));
    report("preset list", time_runs(runs, [&] { screen.presets->refresh(); }));
    report("reference list", time_runs(runs, [&] { screen.references->fill(); }));
    print_line("preset entries " + std::to_string(screen.presets->preset_combo->count()) + ", reference entries "
        + std::to_string(screen.references->ref_combo->count()));

    if (!shots.isEmpty()) save_shots(screen, app, shots);
    return 0;
}
