// Screenshots of the device settings page in every theme: simulator, Modbus with the advanced write
// section and a changed field, CEROFFEE, support mode, and a read test that succeeds and one that fails.
#include "core/settings.h"
#include "catalog/catalog.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "ui/setup/device_settings.h"
#include "ui/setup/site_settings_editor.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <fmt/format.h>

using namespace kt;

namespace {

// Makes one picture per pass, three themes by six scenes, each pass building a new
// DeviceSettingsScreen over the same temporary profile store and settings. main saves the made-up
// profiles first, because reload picks a scene's roaster by its id. settle and wait_test run the
// event loop between steps, so that layout and the read test can move on before the grab.
void usage(FILE* to) { std::fputs("usage: device_settings_shots [OUTPUT_DIR]   (default /tmp/device_settings_shots)\n", to); }

// Runs a local event loop for about ms milliseconds; a plain sleep would hold back the layout,
// paint and timer events the screen needs.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Polls up to 100 times at 100 ms, so about ten seconds. An enabled button counts as finished, so
// call this only after start_test.
bool wait_test(DeviceSettingsScreen& s)
{
    for (int i = 0; i < 100 && !s.test_btn->isEnabled(); ++i) settle(100);
    return s.test_btn->isEnabled();
}

RoasterProfile ceroffee()
{
    // Starting from a built-in preset fills every field not replaced below; the preset list must
    // not be empty.
    Json d = builtin_presets().front().to_dict();
    d["id"] = "cero-shot";
    d["name"] = "세로피 로스터";
    // The preset's catalog link, defaults, overrides and recipe are cleared so that they don't
    // carry over to a different driver.
    d["catalog_id"] = nullptr;
    d["catalog_revision"] = nullptr;
    d["field_defaults"] = Json::object();
    d["field_overrides"] = Json::object();
    d["recipe_snapshot"] = Json::object();
    d["connection"]["driver"] = "ceroffee";
    d["connection"]["params"] = Json{{"host", "192.168.0.40"}, {"port", 2500}};
    d["connection"]["controls"] = Json::array();
    d["control_capabilities"] = Json{{"heat", "device_manual"}, {"air", "device_manual"}, {"drum", "device_manual"}};
    return RoasterProfile::from_dict(d);
}

} // namespace

int main(int argc, char** argv)
{
    // Answered before QApplication exists, so help works without a display.
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        usage(stdout);
        return 0;
    }
    if (argc > 2) {
        usage(stderr);
        return 2;
    }
    QApplication app(argc, argv);
    theme::Fonts::init();
    install_startup_hooks();
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/device_settings_shots");
    QDir().mkpath(out);
    // Declared before the store and settings, so the directory is removed only after both are
    // destroyed.
    QTemporaryDir tmp;
    const std::filesystem::path root = tmp.path().toStdString();
    ProfileStore store(root / "roasters");
    Settings settings(root / "settings.json");
    const auto modbus = catalog_entry("generic-modbus-tcp");
    // Port 1 on the loopback address normally has no listener, which is what makes test_fail fail.
    store.save(modbus->to_profile("modbus-shot", QStringLiteral("모드버스 로스터"), 3000.0, Method::HOT_AIR,
                                  Json{{"host", "127.0.0.1"}, {"port", 1}}));
    try {
        store.save(ceroffee());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "CEROFFEE roaster left out: %s\n", e.what());
    }
    int shots = 0;
    for (const char* theme_name : {"dark", "light", "high_contrast"}) {
        theme::apply(theme_name);
        for (const char* scene : {"simulator", "modbus", "ceroffee", "support", "test_ok", "test_fail"}) {
            const std::string sc(scene);
            // Set before the screen is built and cleared at the end of the pass, so it doesn't
            // reach the next scene.
            if (sc == "support") qputenv("KALVO_SUPPORT_MODE", "1");
            DeviceSettingsScreen::Options o;
            o.settings = &settings;
            o.ports = [] { return std::vector<SerialPortEntry>{}; };
            DeviceSettingsScreen s(store, nullptr, o);
            s.resize(1500, 950);
            s.show();
            if (sc == "modbus" || sc == "test_fail") s.reload("modbus-shot");
            else if (sc == "ceroffee") s.reload("cero-shot");
            else s.reload("simulator");
            if (sc == "modbus") {
                // The saved port is 1, so 1502 leaves an unsaved change to show.
                if (auto* port = qobject_cast<QSpinBox*>(s.connection_fields->fields.at("port"))) port->setValue(1502);
                s.site_editor->advanced_toggle->setChecked(true);
                settle(50);
                s.scroll->ensureWidgetVisible(s.site_editor->advanced, 0, 0);
                // Scrolls last, so the port field has the final say over the position.
                s.scroll->ensureWidgetVisible(s.connection_fields->fields.at("port"), 0, 40);
            } else if (sc == "ceroffee") {
                settle(50);   // the page's end: the journal folder button and its retention hint
                s.scroll->verticalScrollBar()->setValue(s.scroll->verticalScrollBar()->maximum());
            } else if (sc == "support") {
                s.json_toggle->setChecked(true);
                settle(50);
                s.scroll->ensureWidgetVisible(s.json_card);
            } else if (sc == "test_ok" || sc == "test_fail") {
                s.start_test();
                // A timeout is only reported; the picture is still taken.
                if (!wait_test(s)) std::fprintf(stderr, "%s: the test did not finish\n", scene);
                s.scroll->verticalScrollBar()->setValue(s.scroll->verticalScrollBar()->maximum());
            }
            settle(100);
            const QString file = out + QStringLiteral("/%1_%2.png").arg(QString::fromUtf8(theme_name), QString::fromUtf8(scene));
            if (!s.grab().save(file)) std::fprintf(stderr, "could not write %s\n", file.toLocal8Bit().constData());
            else ++shots;
            std::printf("%s: %s\n", file.toLocal8Bit().constData(), s.status->text().toUtf8().constData());
            qunsetenv("KALVO_SUPPORT_MODE");
        }
    }
    fmt::print("{} screenshots in {}\n", shots, out.toStdString());
    // 3 themes × 6 scenes = 18; change this number along with either list.
    return shots == 18 ? 0 : 1;
}
