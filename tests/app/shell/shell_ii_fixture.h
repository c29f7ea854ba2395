#pragma once
// A main window on the simulator over a private folder, and the answering of its modal questions.

#include "core/settings.h"
#include "devices/device_link.h"
#include "devices/device_poller.h"
#include "roasters/profile_store.h"
#include "ui/dashboard/control_screen.h"
#include "app/shell/batch_runner.h"
#include "app/shell/dashboard_link.h"
#include "app/shell/main_window.h"
#include "app/shell/recovery_writer.h"
#include "ui/kit/box_answerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <filesystem>
#include <memory>

namespace kt::test {

// A clock the test moves by hand.
struct VirtualClock {
    std::shared_ptr<double> now = std::make_shared<double>(1000.0);
    std::function<double()> fn() const
    {
        return [n = now] { return *n; };
    }
    void advance(double s) { *now += s; }
};

struct ShellFixture {
    QTemporaryDir dir;
    std::filesystem::path root{dir.path().toStdString()};
    ProfileStore store{root / "roasters"};
    Settings settings{root / "settings.json"};
    VirtualClock clock;
    std::unique_ptr<MainWindow> window;

    explicit ShellFixture(double speed = 50.0) : _speed(speed) { open(); }

    // A fresh window over the same folders: the next start after the previous one ended. Without `connect_device`
    // its roaster is never connected, and a batch starts without waiting for it.
    void open(bool connect_device = true)
    {
        window.reset();
        MainWindowOptions o;
        o.speed = _speed;
        o.connect_device = connect_device;
        o.save_dir = root / "roasts";
        o.recovery_path = root / "recovery";
        o.settings = &settings;
        o.clock = clock.fn();
        window = std::make_unique<MainWindow>(store, o);
    }

    bool connected() const
    {
        return window->link->current() && window->link->current()->state() == PollerState::CONNECTED &&
               window->link->current()->poller().state() == PollerState::CONNECTED;
    }
    std::size_t samples() const { return window->batch->operation() ? window->batch->operation()->session.timex().size() : 0; }
    RunSetup setup() const
    {
        RunSetup s(*window->control->profile);
        s.load_g = 500.0;
        return s;
    }
    std::filesystem::path roasts() const { return root / "roasts"; }
    std::filesystem::path recovery() const { return root / "recovery"; }

private:
    double _speed;
};

// The .ktlog names directly in a folder, sorted.
QStringList ktlogs(const std::filesystem::path& folder);

// The dashboard's values for a queue of this many half-kilo batches, pinned and without compensation.
inline BatchValues queue_values(const ShellFixture& f, int batches)
{
    BatchValues v = f.window->control->batch_values();
    v.total_kg = 0.5 * batches;
    v.batches = batches;
    v.pin = true;
    v.comp = false;
    return v;
}

// Charges once two samples are in and drops two samples later; false where a wait or a press failed.
inline bool charge_and_drop(ShellFixture& f)
{
    if (!QTest::qWaitFor([&] { return f.samples() >= 2; }, 20000)) return false;
    if (!f.window->batch->operation()->press(RoastEvent::CHARGE)) return false;
    const std::size_t at = f.samples();
    if (!QTest::qWaitFor([&] { return f.samples() >= at + 2; }, 20000)) return false;
    return f.window->batch->operation()->press(RoastEvent::DROP);
}

} // namespace kt::test
