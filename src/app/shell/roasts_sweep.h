#pragma once
// The start-up sweep of the roasts and imported folders, kept off the main thread: a roasts folder of tens of
// thousands of logs is listed on a thread of its own, once, for the reference card's recent logs too.
//
// The whole saves a kill cut short before their rename are found there and put in place on the main thread. Every
// save into the roasts folder runs on the main thread and is done (renamed or removed) before it returns to the
// event loop, so none of this run's saves is ever half done when they move; each is checked again there to be as it
// was found, against a save of this run that wrote its file meanwhile. Only then are the stale temporaries of both
// folders cleaned, on the thread again: those an hour old, which no save of this run leaves.

#include "app/shell/roasts_tally.h"
#include "devices/owned_thread.h"
#include "engine/job_control.h"
#include "ui/dashboard/recent_logs.h"

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kt {

// How long an operator's action that must see the roasts folder swept waits for the listing at most.
inline constexpr double SWEEP_SETTLE_TIMEOUT_S = 2.0;

// A roast log written whole by a save killed before its rename, and the file it was to become.
struct InterruptedSave {
    std::filesystem::path temporary;
    std::filesystem::path target;
    std::filesystem::file_time_type time;   // of the temporary, as found
    std::uintmax_t size = 0;
};
// `entry` when it is such a save whose target is missing or older than it. Any thread.
[[nodiscard]] std::optional<InterruptedSave> whole_interrupted_save(const std::filesystem::directory_entry& entry);
// Renames each save still as it was found over its target, logging each with `failed` or `done` and the file name;
// the number moved. The caller owns the folder's saves: none of them may be under way.
std::size_t take_place(const std::vector<InterruptedSave>& saves, const std::string& failed, const std::string& done);

class RoastsSweep : public QObject {
    Q_OBJECT
public:
    // With `with_times` the tally of the roasts folder holds its logs' modification times too.
    RoastsSweep(std::filesystem::path roasts, std::filesystem::path imported, bool with_times = false, QObject* parent = nullptr);
    ~RoastsSweep() override;
    RoastsSweep(const RoastsSweep&) = delete;
    RoastsSweep& operator=(const RoastsSweep&) = delete;

    // The interrupted saves have taken their places (or the folder could not be listed).
    bool settled() const { return _settled; }
    // For what must see the folder as the sweep leaves it (the next batch number, the already-saved check of a
    // restore): waits for the listing at most `timeout_s` and puts the saves in place now. False after the timeout.
    [[nodiscard]] bool settle(double timeout_s = SWEEP_SETTLE_TIMEOUT_S);
    // Runs `fn` once settled: at once when it is, else right after `settled` is emitted.
    void after_settled(std::function<void()> fn);
    // The listing of the roasts folder's saved logs, while it still holds (none once a save was moved into it).
    const std::optional<LogListing>& listing() const { return _listing; }
    // The roasts folder's tally from the same listing, once, while it still holds as listing() does.
    [[nodiscard]] std::optional<FolderTally> take_tally() { return std::exchange(_tally, std::nullopt); }
    // Waits at most `timeout_s` for the folder to be listed and its interrupted saves found, without putting them in
    // place (tests put a save of their own between the two with it).
    [[nodiscard]] bool wait_found(double timeout_s);
    // Bounded wait for the whole sweep, the cleaning included; true when nothing of it is left (the close retries).
    [[nodiscard]] bool stop(double timeout_s);

Q_SIGNALS:
    // On the main thread, once the saves are in place; `moved` when one was.
    void swept(bool moved);

private:
    struct State;
    void found();
    void apply();

    std::filesystem::path _roasts;
    std::filesystem::path _imported;
    std::shared_ptr<State> _state;
    std::shared_ptr<CancelFlag> _cancel = std::make_shared<CancelFlag>();
    bool _settled = false;
    std::optional<LogListing> _listing;
    std::optional<FolderTally> _tally;
    std::vector<std::function<void()>> _after;
    OwnedThread _thread;
};

} // namespace kt
