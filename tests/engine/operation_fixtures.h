#pragma once
// A roast operation on virtual time with recording device callables, for the operation tests.

#include "core/clock.h"
#include "engine/roast_operation.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt::test {

// Simulator driver, tested connection, heat/air/drum written by the app, 1,000 g, baseline 55/50/50, 200 °C.
ProfileData operation_profile_data();
// The same with a HEAT feedback channel mapped.
ProfileData heat_feedback_profile_data();
RoasterProfile operation_profile(Capability air = Capability::APP_WRITE);

struct SentWrite {
    Control control;
    double value;
    QString reason;
};

// BT of a synthetic batch at 1 s: 200 °C until charge_s, a fall to 90 °C 60 s later, a rise to 208 °C
// at end_s and then a fall of 5 °C per second (the discharge).
double roast_bt(double t, double charge_s = 30.0, double end_s = 600.0);

class OperationHarness {
public:
    explicit OperationHarness(RunSetup setup, OperationOptions extra = {}, bool with_sender = true);
    explicit OperationHarness(double load_g = 500.0);

    ManualClock clock{0.0, 1.7e9};
    double wall = 1000.0;
    std::vector<SentWrite> sent;
    std::vector<RoastEvent> notified;
    std::vector<std::string> kinds;
    std::optional<bool> answer = true;   // what the sender returns
    bool policy = true;                  // write policy
    // The roaster confirms every accepted write before the next sample (as the link reports it) or at settle().
    bool confirm = false;
    std::vector<std::pair<Control, double>> unreported;
    // The roaster's own heat reading, given with every sample while set (a mapped HEAT channel).
    std::optional<double> heat_feedback;
    std::unique_ptr<RoastOperation> op;

    // Reports every write waiting for confirmation as delivered.
    void settle();
    // One sample at session time t with the given BT (ET = BT + 20); the clock follows t.
    std::optional<SessionUpdate> feed(double t, std::optional<double> bt);
    // Samples from t0 to t1 (inclusive) at 1 s following roast_bt.
    void run(double t0, double t1, double charge_s = 30.0, double end_s = 600.0);
    // Starts recording, feeds 0..30 s, presses CHARGE at 30 s and feeds on to `until`.
    void run_charged(double until);
    int count(const std::string& kind) const;
    const ControlChange* last_record(Control c) const;
    std::vector<const ControlChange*> records(const std::string& origin) const;
    bool has_message(const QString& text) const;
};

} // namespace kt::test
