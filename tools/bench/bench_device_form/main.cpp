// One keystroke in the device settings form runs the whole form-to-profile conversion with the driver
// trial: this measures it with a store of many profiles.
#include "core/settings.h"
#include "catalog/catalog.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "ui/setup/device_settings.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace {

// The stream is the caller's choice: stdout when help was asked for, stderr after a wrong
// argument.
void usage(FILE* to)
{
    std::fputs("usage: bench_device_form [--profiles N] [--keys N]\n"
               "  Times one keystroke's validation in the device settings form (offscreen).\n"
               "  --profiles  stored profiles in the temporary store (default 50)\n"
               "  --keys      keystrokes typed into the name field (default 300)\n",
               to);
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

} // namespace

// Returns 2 for wrong arguments, 1 when the catalog entry is absent or the form turns invalid, and
// 0 after a full run.
int main(int argc, char** argv)
{
    int profiles = 50, keys = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        // An option given last, without a value, does not match here and falls through to the
        // unknown argument message.
        if ((a == "--profiles" || a == "--keys") && i + 1 < argc) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            // Trailing characters, as in "50x", leave *end non-zero. An empty value gives 0 and
            // fails the lower bound. The limits also keep the conversion to int exact, and at
            // least one key keeps the figures at the end defined.
            if (!end || *end || v < 1 || v > 100000) {
                std::fprintf(stderr, "bench_device_form: bad number for %s\n", a.c_str());
                return 2;
            }
            (a == "--profiles" ? profiles : keys) = int(v);
            continue;
        }
        std::fprintf(stderr, "bench_device_form: unknown argument %s\n", a.c_str());
        usage(stderr);
        return 2;
    }
    // Must be set before QApplication is constructed; it replaces a platform set by the caller.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kt::install_startup_hooks();
    QTemporaryDir tmp;
    const std::filesystem::path root = tmp.path().toStdString();
    kt::ProfileStore store(root / "roasters");
    kt::Settings settings(root / "settings.json");
    const auto entry = kt::catalog_entry("generic-modbus-tcp");
    if (!entry) {
        std::fputs("bench_device_form: the catalog has no generic-modbus-tcp entry\n", stderr);
        return 1;
    }
    for (int k = 0; k < profiles; ++k)
        store.save(entry->to_profile(fmt::format("bench-{:03d}", k), QStringLiteral("벤치"), 1000.0, kt::Method::DIRECT,
                                     kt::Json{{"host", "127.0.0.1"}, {"port", 1502 + k}}));
    kt::DeviceSettingsScreen::Options o;
    // The screen is given a pointer, so settings is declared before it and outlives it.
    o.settings = &settings;
    // An empty port list keeps the serial ports of the machine out of the measurement.
    o.ports = [] { return std::vector<kt::SerialPortEntry>{}; };
    auto t0 = std::chrono::steady_clock::now();
    kt::DeviceSettingsScreen screen(store, nullptr, o);
    screen.reload("bench-025");
    fmt::print("{} stored profiles; page built and one roaster loaded in {:.1f} ms\n", profiles,
               ms(std::chrono::steady_clock::now() - t0));
    std::vector<double> times;
    for (int k = 0; k < keys; ++k) {
        const char c = char('a' + k % 26);
        // The key code and the text advance together: k = 27 gives Qt::Key_B with "b".
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A + k % 26, Qt::NoModifier, QString(QChar(c)));
        t0 = std::chrono::steady_clock::now();
        // sendEvent delivers the event directly and returns after it was handled, so the slots
        // that run during the edit fall within the time. A posted event would be handled after the
        // clock was read.
        QApplication::sendEvent(screen.name_edit, &press);
        times.push_back(ms(std::chrono::steady_clock::now() - t0));
        // Checked outside the timed span; a run whose form turns invalid ends without printing
        // figures.
        if (!screen.form_valid()) {
            std::fputs("bench_device_form: the form became invalid\n", stderr);
            return 1;
        }
    }
    // The median and p95 are read by position and the maximum from the back, so the order matters.
    // With 300 keys they are times[150], times[285] and times[299].
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    fmt::print("keystroke validation over {} keys: median {:.2f} ms, mean {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms "
               "(target under 20 ms)\n",
               keys, times[times.size() / 2], sum / double(times.size()), times[times.size() * 95 / 100],
               times.back());
    return 0;
}
